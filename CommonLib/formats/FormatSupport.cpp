#include "formats/FormatSupport.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <filesystem>

#include "core/text/AsciiCase.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

bool HasExtensionIgnoringCase(const std::string& path, const char* extension) {
  // The extension as the file system library sees it ("x.eml" has one; ".eml", "." and ".."
  // have none), read off the string: every entry of a source's listing is asked, and a path
  // object is an allocation and a parse each time.
  std::string_view name(path);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() <= 2 && !name.empty() && name.front() == '.') return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return EqualsIgnoreCase(name.substr(dot), extension);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::wstring SafeFolderName(const std::wstring& requested) {
  return WindowsSafeComponent(MakeSafePathComponent(MakeASCIIFileName(requested)));
}

std::wstring LimitUTF8Bytes(std::wstring text, size_t maxBytes) {
  while (!text.empty() && CorvaneStringUtilities::WStringToUTF8(text).size() > maxBytes)
    text.pop_back();
  return text;
}

std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension, int& fd) {
  int error = 0;
  return CreateUniqueNewFile(directory, stem, extension, fd, error);
}

std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension, int& fd, int& error) {
  fd = -1;
  error = 0;
  try {
    errno = 0;
    std::string path = CreateUniqueOutputFile(directory, stem, extension, fd);
    // The exclusive creation that failed left its reason.
    if (path.empty()) error = errno;
    return path;
  } catch (const std::system_error& e) {
    // nothing lost: no path fails the item (or the folder's file) it was for, which the run
    // names and counts with this reason.
    error = e.code().value();
  } catch (const std::exception&) {
    // nothing lost: as above, without a reason the system gave.
  }
  return {};
}

std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension) {
  int fd = -1;
  std::string path = CreateUniqueNewFile(directory, stem, extension, fd);
  if (fd >= 0) ::close(fd);
  return path;
}

std::shared_ptr<IAssetFolderMutable> RequestedFolders::Find(const std::wstring& requested) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = byRequest_.find(requested);
  return found == byRequest_.end() ? nullptr : found->second.lock();
}

bool RequestedFolders::MadeForAnother(const std::shared_ptr<IAssetFolderMutable>& child,
                                      const std::wstring& requested) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requestOf_.find(child.get());
  return found != requestOf_.end() && found->second != requested;
}

void RequestedFolders::Note(const std::wstring& requested, const std::shared_ptr<IAssetFolderMutable>& child) {
  std::lock_guard<std::mutex> lock(mutex_);
  byRequest_[requested] = child;
  requestOf_[child.get()] = requested;
}

namespace {

struct MadeEntries {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::string> byIdentity;  // the path each was made under
  std::atomic<bool> foldCase{false};
};

MadeEntries& Made() {
  static MadeEntries made;
  return made;
}

// The entry `path` names, as the output's file system finds it: the path itself, or under the
// test hook the first entry of its folder whose name equals it without case. "" when none.
std::string FindOutputEntry(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return path;
  if (!Made().foldCase) return {};
  const fs::path wanted(path);
  std::error_code ec;
  for (fs::directory_iterator it(wanted.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!EqualsIgnoreCase(it->path().filename().string(), wanted.filename().string())) continue;
    const std::string found = it->path().string();
    if (::lstat(found.c_str(), &st) == 0) return found;
  }
  return {};
}

}  // namespace

void NoteMadeOutputEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing lost: an entry gone is met by no later name
  std::lock_guard<std::mutex> lock(Made().mutex);
  Made().byIdentity[{st.st_dev, st.st_ino}] = StripTrailingSlashes(path);
}

bool NothingAtOutputPath(const std::filesystem::file_status& status) {
  return status.type() == fs::file_type::not_found && !Made().foldCase;
}

bool MadeUnderAnotherSpelling(const std::string& path) {
  struct stat st {};
  if (FindOutputEntry(path, st).empty()) return false;
  std::lock_guard<std::mutex> lock(Made().mutex);
  auto made = Made().byIdentity.find({st.st_dev, st.st_ino});
  return made != Made().byIdentity.end() && made->second != StripTrailingSlashes(path);
}

bool OutputEntryExists(const std::string& path) {
  struct stat st {};
  return !FindOutputEntry(path, st).empty();
}

void SetOutputFoldsCaseForTests(bool fold) { Made().foldCase = fold; }

ChildFolderPlace PlaceChildFolder(
    RequestedFolders& requested, const std::wstring& name, const std::string& directory,
    const std::function<std::shared_ptr<IAssetFolderMutable>(const std::wstring&)>& findByName) {
  ChildFolderPlace place;
  if ((place.existing = requested.Find(name))) return place;
  const std::wstring safeName = SafeFolderName(name);
  const std::shared_ptr<IAssetFolderMutable> found = findByName(safeName);
  // Another name's folder has this safe name: merged, two folders of the source would be one.
  const bool clash = found && requested.MadeForAnother(found, name);
  if (found && !clash) {
    requested.Note(name, found);
    place.existing = found;
    return place;
  }
  if (directory.empty()) return place;  // nowhere to make it
  place.path = directory;
  AppendWidePathComponent(place.path, safeName);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(place.path, ec);
  if (clash) {
    place.path = MakeUniqueOutputPath(directory, safeName, L"");
  } else if (fs::exists(status) && !fs::is_directory(status)) {
    // A file or a link already has the name: the folder gets one of its own.
    place.path = MakeUniqueOutputPath(directory, safeName, L"");
  } else if (NothingAtOutputPath(status)) {
    // Under no spelling: neither made by another folder nor there at all (one look, not three).
    place.free = true;
  } else if (MadeUnderAnotherSpelling(place.path)) {
    // Another folder of this run has the name on a file system that folds case ("Inbox" for
    // "INBOX"): this one gets a name of its own, as any other clash does.
    for (int64_t n = 1; OutputEntryExists(place.path); ++n) {
      place.path = directory;
      AppendWidePathComponent(place.path, safeName + L" (" + std::to_wstring(n) + L")");
    }
  }
  // Named as its directory is, so the log's "Saved As" shows the path the output got.
  place.shown = clash ? PathStringToWString(fs::path(place.path).filename().string()) : safeName;
  return place;
}

}  // namespace CorvaneMIMEEngineCommon
