#include "formats/FormatSupport.h"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <filesystem>

#include "core/text/AsciiCase.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

bool HasExtensionIgnoringCase(const std::string& path, const char* extension) {
  // The extension as the file system library sees it: "x.eml" has one, ".eml" has none.
  return EqualsIgnoreCase(std::filesystem::path(StripTrailingSlashes(path)).extension().string(), extension);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::wstring SafeFolderName(const std::wstring& requested) {
  return MakeSafePathComponent(MakeASCIIFileName(requested));
}

std::wstring LimitUTF8Bytes(std::wstring text, size_t maxBytes) {
  while (!text.empty() && CorvaneStringUtilities::WStringToUTF8(text).size() > maxBytes)
    text.pop_back();
  return text;
}

std::string CanonicalFolderPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? std::string() : StripTrailingSlashes(resolved.string());
}

SourceEntryKind ClassifySourceEntry(const std::string& path, const std::string& canonicalRoot,
                                    const char* sourceWord, std::string& reason) {
  namespace fs = std::filesystem;
  reason.clear();
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) {
    // Gone since it was listed: nothing there to lose.
    if (ec == std::errc::no_such_file_or_directory) return SourceEntryKind::kSkip;
    reason = ec.message();
    return SourceEntryKind::kRefused;
  }
  if (fs::is_symlink(own)) {
    std::error_code targetError;
    // A link to a file, or one that leads nowhere, is no folder.
    if (!fs::is_directory(fs::status(path, targetError)) || targetError) return SourceEntryKind::kSkip;
    const std::string target = CanonicalFolderPath(path);
    if (!canonicalRoot.empty() && !target.empty() &&
        (target == canonicalRoot || target.starts_with(canonicalRoot == "/" ? canonicalRoot : canonicalRoot + "/")))
      return SourceEntryKind::kSkip;
    reason = std::string("a link to a folder outside the ") + sourceWord + ", not followed";
    return SourceEntryKind::kRefused;
  }
  if (!fs::is_directory(own)) return SourceEntryKind::kSkip;
  fs::directory_iterator probe(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return SourceEntryKind::kSkip;
    reason = ec.message();
    return SourceEntryKind::kRefused;
  }
  return SourceEntryKind::kFolder;
}

int32_t ForEachSubdirectory(const std::string& directory, int depth, const PresenterPtr& presenter,
                            const CancelablePtr& cancelable,
                            const std::function<int32_t(const std::string&)>& visit, const std::string& canonicalRoot,
                            const std::function<void(const std::string&, const std::string&)>& refused) {
  if (depth > kMaxFolderScanDepth) {
    ErrorPrintf("ERROR: Folders below %s are nested too deeply; not scanned\n", directory.c_str());
    return 0;
  }
  if (presenter) presenter->PostMessage(PathStringToWString(directory));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsCanceled(cancelable)) return kResultCancelled;
    if (refused) {
      const std::string name = it->path().filename().string();
      std::string reason;
      switch (ClassifySourceEntry(it->path().string(), canonicalRoot, "source", reason)) {
        case SourceEntryKind::kSkip: continue;
        case SourceEntryKind::kRefused:
          // Hidden entries are never read, so they are never missed either.
          if (!name.empty() && name[0] != '.') refused(it->path().string(), reason);
          continue;
        case SourceEntryKind::kFolder: break;
      }
    } else {
      std::error_code statusError;
      if (!it->is_directory(statusError) || it->is_symlink(statusError)) continue;
    }
    if (int32_t r = visit(it->path().string()); r != 0) return r;
  }
  if (ec)
    ErrorPrintf("ERROR: The folder %s could not be listed to its end - %s\n", directory.c_str(), ec.message().c_str());
  return 0;
}

namespace {

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// The type of `path` as lstat (or stat, `follow`) gives it, DT_UNKNOWN with `ec` when the look fails.
unsigned char LookedUpType(const std::string& path, bool follow, std::error_code& ec) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    ec = LastError();
    return DT_UNKNOWN;
  }
  ec.clear();
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  return DT_FIFO;
}

// The type an entry has, a link followed: the listing's, else a look.
unsigned char FollowedType(const ListedEntry& entry, std::error_code& ec) {
  if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) {
    ec.clear();
    return entry.type;
  }
  return LookedUpType(entry.path, true, ec);
}

thread_local ListingMemo::Kept* activeMemo = nullptr;

}  // namespace

struct ListingMemo::Kept {
  std::map<std::string, std::shared_ptr<const DirectoryListing>> listings;
  size_t entries = 0;
};

// What a memo keeps at most, in entries: some tens of MB for a tree of that many files.
constexpr size_t kMemoEntries = 200000;

ListingMemo::ListingMemo() : kept_(std::make_unique<Kept>()), previous_(activeMemo) { activeMemo = kept_.get(); }

ListingMemo::~ListingMemo() { activeMemo = previous_; }

bool ListedEntry::IsLink(std::error_code& ec) const {
  if (type != DT_UNKNOWN) {
    ec.clear();
    return type == DT_LNK;
  }
  return LookedUpType(path, false, ec) == DT_LNK;
}

bool ListedEntry::IsFolder(std::error_code& ec) const { return FollowedType(*this, ec) == DT_DIR; }

bool ListedEntry::IsRegularFile(std::error_code& ec) const { return FollowedType(*this, ec) == DT_REG; }

std::shared_ptr<const DirectoryListing> ListDirectory(const std::string& directory) {
  if (activeMemo) {
    const auto found = activeMemo->listings.find(directory);
    if (found != activeMemo->listings.end()) return found->second;
  }
  auto listing = std::make_shared<DirectoryListing>();
  // Read with getdents64 into a buffer kept per thread: opendir would take a fresh 32 KiB
  // buffer and an fstat for every directory, twice per folder of a walk (its opening and its
  // walk). The flags are opendir's.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) {
    listing->error = LastError();
    return listing;
  }
  listing->opened = true;
  // Joined as std::filesystem joins a directory and a name.
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  constexpr size_t kListingBuffer = 32768;
  alignas(8) thread_local unsigned char buffer[kListingBuffer];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A directory removed while it is read ends as readdir ends it: with what was read.
      if (errno != ENOENT) listing->error = LastError();
      break;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // The kernel's record length; never trusted to stay inside what it gave.
      if (entry->d_reclen == 0 || at + entry->d_reclen > got) {
        listing->error = std::make_error_code(std::errc::io_error);
        break;
      }
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ListedEntry listed;
      listed.path = prefix + name;
      listed.nameAt = prefix.size();
      listed.type = entry->d_type;
      listing->entries.push_back(std::move(listed));
    }
    if (listing->error) break;
  }
  ::close(fd);
  if (activeMemo && activeMemo->entries + listing->entries.size() <= kMemoEntries) {
    activeMemo->entries += listing->entries.size();
    activeMemo->listings.emplace(directory, listing);
  }
  return listing;
}

int32_t ForEachListedSubdirectory(
    const std::string& directory, const DirectoryListing& listing, int depth, const PresenterPtr& presenter,
    const CancelablePtr& cancelable,
    const std::function<int32_t(const std::string&, const DirectoryListing&)>& visit,
    const std::string& canonicalRoot, const std::function<void(const std::string&, const std::string&)>& refused) {
  if (depth > kMaxFolderScanDepth) {
    ErrorPrintf("ERROR: Folders below %s are nested too deeply; not scanned\n", directory.c_str());
    return 0;
  }
  if (presenter) presenter->PostMessage(PathStringToWString(directory));
  for (const ListedEntry& entry : listing.entries) {
    if (IsCanceled(cancelable)) return kResultCancelled;
    const std::string& path = entry.path;
    std::error_code typeError;
    // A plain file (the listing says so) is no folder: no look at it.
    const bool plain = !entry.IsLink(typeError) && !typeError;
    const bool folder = plain && entry.IsFolder(typeError) && !typeError;
    if (plain && !typeError && !folder) continue;
    std::string reason;
    SourceEntryKind kind = SourceEntryKind::kFolder;
    if (!folder) kind = ClassifySourceEntry(path, canonicalRoot, "source", reason);
    std::shared_ptr<const DirectoryListing> below;
    if (kind == SourceEntryKind::kFolder) {
      below = ListDirectory(path);
      if (!below->opened) {
        // Gone since it was listed: nothing there to lose.
        if (below->error == std::errc::no_such_file_or_directory) continue;
        reason = below->error.message();
        kind = SourceEntryKind::kRefused;
      }
    }
    if (kind == SourceEntryKind::kSkip) continue;
    if (kind == SourceEntryKind::kRefused) {
      const std::string name = entry.Name();
      // Hidden entries are never read, so they are never missed either.
      if (!name.empty() && name[0] != '.') refused(path, reason);
      continue;
    }
    if (int32_t r = visit(path, *below); r != 0) return r;
  }
  if (listing.error)
    ErrorPrintf("ERROR: The folder %s could not be listed to its end - %s\n", directory.c_str(),
                listing.error.message().c_str());
  return 0;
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

}  // namespace CorvaneMIMEEngineCommon
