#include "formats/MBOXAssetStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXAssetFolder.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

std::wstring DefaultDisplayName(const std::wstring& given, int32_t storeType) {
  if (!given.empty()) return given;
  return storeType == kStoreTypeMailboxArchive ? L"Apple Mail Mailbox Archive" : L"MBOX Store";
}

// A directory that is one itself, not through a symbolic link.
bool IsRealDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The folder an export writes holds its mail in "Mails" (beside the log, contacts and
// calendars): opened as a source, its mailboxes are those below "Mails", so that the tree
// exported again is the tree it holds, not one level deeper under a mailbox "Mails". Any
// mailbox of the folder's own (an ".mbox" entry) makes it an ordinary tree.
fs::path MailTreeTop(const fs::path& location, SourceListings* listings) {
  const fs::path mails = location / "Mails";
  if (!IsRealDirectory(mails)) return location;
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(location.string(), listings);
  for (const ListedEntry& entry : listing->entries)
    if (HasExtensionIgnoringCase(entry.Name(), ".mbox")) return location;
  return listing->error ? location : mails;
}

}  // namespace

MBOXAssetStore::MBOXAssetStore(const std::string& location, const std::wstring& displayName,
                               const std::string& stateDbPath, int32_t storeType)
    : AssetStoreBase(location, DefaultDisplayName(displayName, storeType), storeType, stateDbPath) {}

int32_t MBOXAssetStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                             const LoggerPtr& logger, bool create, bool /*reserved*/,
                             const std::shared_ptr<void>& /*reserved1*/,
                             const std::shared_ptr<void>& /*reserved2*/) {
  return OpenStore(presenter, cancelable, logger, create);
}

std::shared_ptr<IAssetFolderMutable> MBOXAssetStore::GetDefaultFolderMutable(int32_t assetType,
                                                                             bool /*create*/) {
  std::lock_guard<std::recursive_mutex> lock(FolderTreeMutex());
  return assetType == kAssetTypeEmail ? GetRootFolderMutable() : nullptr;
}

int32_t MBOXAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                       const LoggerPtr& /*logger*/) {
  const std::string location = StripTrailingSlashes(GetLocation());
  const fs::path locationPath(location);
  const std::wstring locationName = PathStringToWString(locationPath.filename().string());
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  std::error_code ec;
  const bool isDirectory = fs::is_directory(locationPath, ec);

  if (isDirectory && !HasExtensionIgnoringCase(location, ".mbox")) {
    // A tree of mailboxes; the root's own messages go to "<location>/<name>.mbox".
    auto root = std::make_shared<MBOXAssetFolder>(location + "/" + locationPath.stem().string() + ".mbox",
                                                  locationName, false, self,
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
    if (int32_t r = root->UpdateItemCount(); r != 0) return r;
    const int32_t scanned = LoadFolderTree(MailTreeTop(locationPath, LentSourceListings()).string(), root, presenter, cancelable);
    SetRootFolder(scanned == 0 ? root : nullptr);  // a cancelled load leaves no half tree
    return scanned;
  }

  // One mbox file or package: a root without messages holding the mailbox.
  auto root = std::make_shared<MBOXAssetFolder>(locationPath.parent_path().string(), locationName, false, self,
                                                std::weak_ptr<IAssetFolderMutable>(), false);
  if (int32_t r = root->UpdateItemCount(); r != 0) return r;
  // The mailbox is named without its ".mbox", which the output adds again: exported once more,
  // "X.mbox" stays "X.mbox".
  const bool mboxName = HasExtensionIgnoringCase(location, ".mbox") && locationPath.stem() != "";
  auto child = std::make_shared<MBOXAssetFolder>(location, mboxName ? PathStringToWString(locationPath.stem().string()) : locationName,
                                                 isDirectory, self,
                                                 std::weak_ptr<IAssetFolderMutable>(root), false);
  if (int32_t r = child->UpdateItemCount(); r != 0) return r;
  root->AddSubFolder(child);
  int32_t scanned = 0;
  if (isDirectory) scanned = ScanLocation(location, child, true, 1, presenter, cancelable);
  SetRootFolder(scanned == 0 ? root : nullptr);
  return scanned;
}

int32_t MBOXAssetStore::LoadFolderTree(const std::string& directory, const std::shared_ptr<MBOXAssetFolder>& parent,
                                       const PresenterPtr& presenter, const CancelablePtr& cancelable) {
  return ScanLocation(directory, parent, false, 0, presenter, cancelable);
}

int32_t MBOXAssetStore::ScanLocation(const std::string& directory, const std::shared_ptr<MBOXAssetFolder>& parent,
                                     bool insidePackage, int depth, const PresenterPtr& presenter,
                                     const CancelablePtr& cancelable) {
  if (!IsRealDirectory(directory)) return 0;
  const WalkOptions walk(presenter, cancelable, CanonicalFolderPath(GetLocation()), LentSourceListings());
  return ScanDirectory(directory, *ListDirectory(directory, walk.listings), parent, insidePackage, depth, walk);
}

int32_t MBOXAssetStore::ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                                      const std::shared_ptr<MBOXAssetFolder>& parent, bool insidePackage, int depth,
                                      const WalkOptions& walk) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const std::string& canonicalRoot = walk.canonicalRoot;

  // Directories to search next, each with its listing and the folder its mailboxes go under
  // (none: the folder is found or made by the directory's name).
  struct Subdirectory {
    std::string path;
    std::shared_ptr<const DirectoryListing> listing;
    std::shared_ptr<MBOXAssetFolder> folder;
  };
  std::vector<Subdirectory> subdirectories;
  // A mailbox or folder that cannot be read is one all the same, named as not read: a link
  // that leads out of the source, a folder that cannot be listed, an mbox file that cannot be
  // opened or is no regular file.
  const auto refuse = [&](const fs::path& entry, const std::string& reason) {
    const bool mbox = HasExtensionIgnoringCase(entry.filename().string(), ".mbox");
    auto folder = std::make_shared<MBOXAssetFolder>(mbox ? entry.string() : entry.string() + ".mbox", L"", false, self,
                                                    std::weak_ptr<IAssetFolderMutable>(parent), false);
    folder->SetUnreadReason(PathStringToWString(reason));
    if (!parent->AddSourceSubFolder(folder))
      ErrorPrintf("ERROR: Mailbox %s has the name of another mailbox in its folder; left out\n",
                  entry.string().c_str());
  };
  const int32_t walked = WalkFolder(directory, listing, depth, walk, [&](WalkedEntry& walked) -> int32_t {
    if (walked.Hidden()) return 0;
    const fs::path entry(walked.Path());
    // The root keeps its own messages in a file of this directory; it is no child of itself.
    if (walked.Path() == parent->GetDataFilePath()) return 0;
    const bool isMboxName = HasExtensionIgnoringCase(walked.Name(), ".mbox");
    if (walked.kind == SourceEntryKind::kRefused) {
      if (isMboxName || !insidePackage) refuse(entry, walked.reason);
      return 0;
    }
    if (isMboxName && walked.kind == SourceEntryKind::kSkip) {
      // An mbox file itself is read only when it is a regular file that opens; a link to one
      // is not followed.
      if (walked.link) {
        std::error_code targetError;
        const fs::file_status target = fs::status(entry, targetError);
        const std::string resolved = CanonicalFolderPath(entry.string());
        if (!fs::exists(target)) return 0;  // a link that leads nowhere holds nothing
        if (!canonicalRoot.empty() && resolved.starts_with(canonicalRoot + "/"))
          return 0;  // read under its own name
        refuse(entry, fs::is_directory(target) ? "a link to a folder outside the source, not followed"
                                               : "a link to a file outside the source, not followed");
        return 0;
      }
      if (walked.type == DT_UNKNOWN) return 0;  // gone since it was listed
      if (walked.type != DT_REG) {
        refuse(entry, "it is not a regular file");
        return 0;
      }
      if (std::FILE* probe = std::fopen(entry.c_str(), "rb")) {
        std::fclose(probe);
      } else {
        refuse(entry, std::strerror(errno));
        return 0;
      }
    }
    const bool isDirectory = walked.kind == SourceEntryKind::kFolder;
    if (isMboxName) {
      std::shared_ptr<MBOXAssetFolder> folder;
      if (isDirectory) {
        // A package. One without an "mbox" file is an empty mailbox (Apple Mail writes such
        // packages for mailboxes that only hold other mailboxes); one whose "mbox" file is
        // not an mbox file is left out.
        const fs::path dataFile = entry / "mbox";
        std::error_code existsError;
        const fs::file_status dataStatus = fs::symlink_status(dataFile, existsError);
        if (!fs::exists(dataStatus) || IsMBOXFile(dataFile.string())) {
          folder = std::make_shared<MBOXAssetFolder>(entry.string(), L"", true, self,
                                                     std::weak_ptr<IAssetFolderMutable>(parent), false);
        } else if (fs::is_symlink(dataStatus)) {
          // Never followed: its messages are named as not read.
          folder = std::make_shared<MBOXAssetFolder>(entry.string(), L"", true, self,
                                                     std::weak_ptr<IAssetFolderMutable>(parent), false);
          folder->SetUnreadReason(L"its file \"mbox\" is a link, not followed");
        } else if (!fs::is_regular_file(dataStatus)) {
          folder = std::make_shared<MBOXAssetFolder>(entry.string(), L"", true, self,
                                                     std::weak_ptr<IAssetFolderMutable>(parent), false);
          folder->SetUnreadReason(L"its file \"mbox\" is not a regular file");
        } else if (std::FILE* probe = std::fopen(dataFile.c_str(), "rb"); !probe) {
          folder = std::make_shared<MBOXAssetFolder>(entry.string(), L"", true, self,
                                                     std::weak_ptr<IAssetFolderMutable>(parent), false);
          folder->SetUnreadReason(L"its file \"mbox\" could not be opened (" +
                                  PathStringToWString(std::strerror(errno)) + L")");
        } else {
          std::fclose(probe);
        }
      } else if (IsMBOXFile(entry.string())) {
        folder = std::make_shared<MBOXAssetFolder>(entry.string(), L"", false, self,
                                                   std::weak_ptr<IAssetFolderMutable>(parent), false);
      }
      if (!folder) return 0;
      if (!parent->AddSourceSubFolder(folder)) {
        ErrorPrintf("ERROR: Mailbox %s has the name of another mailbox in its folder; left out\n",
                    entry.string().c_str());
        return 0;
      }
      if (int32_t r = folder->UpdateItemCount(); r != 0) return r;
      // Apple Mail exports a mailbox's children as packages inside its package.
      if (isDirectory) subdirectories.push_back({walked.Path(), walked.listing, folder});
    } else if (isDirectory && !insidePackage) {
      subdirectories.push_back({walked.Path(), walked.listing, nullptr});
    }
    return 0;
  });
  if (walked != 0) return walked;

  for (const Subdirectory& subdirectory : subdirectories) {
    std::shared_ptr<MBOXAssetFolder> folder = subdirectory.folder;
    const bool package = folder != nullptr;
    if (!folder) {
      // A directory X holds the children of the mailbox X.mbox beside it.
      folder = std::dynamic_pointer_cast<MBOXAssetFolder>(
          parent->FindSubFolderByNameMutable(PathStringToWString(fs::path(subdirectory.path).filename().string())));
      if (!folder) {
        folder = std::make_shared<MBOXAssetFolder>(subdirectory.path + ".mbox", L"",
                                                   GetStoreType() == kStoreTypeMailboxArchive, self,
                                                   std::weak_ptr<IAssetFolderMutable>(parent), false);
        if (!parent->AddSubFolder(folder)) continue;
      }
    }
    if (int32_t r = ScanDirectory(subdirectory.path, *subdirectory.listing, folder, package, depth + 1, walk); r != 0)
      return r;
    if (IsCanceled(walk.cancelable)) return kResultCancelled;
  }
  return 0;
}

bool MBOXAssetStore::IsMBOXFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool empty = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  const int opens = empty ? 1 : OpensWithFromLine(fd);
  ::close(fd);
  return opens == 1;
}

int MBOXAssetStore::OpensWithFromLine(int fd) {
  // Empty lines (LF or CR LF) are passed over, up to a bound: a file of nothing else is no
  // mailbox worth a longer look.
  constexpr uint64_t kMaxBlankBytes = 1 << 20;
  char buffer[4096];
  uint64_t offset = 0;
  while (offset <= kMaxBlankBytes) {
    ssize_t n;
    do {
      n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) return 0;
    size_t i = 0;
    while (i < static_cast<size_t>(n)) {
      if (buffer[i] == '\n') ++i;
      else if (buffer[i] == '\r' && i + 1 < static_cast<size_t>(n) && buffer[i + 1] == '\n') i += 2;
      else break;
    }
    // A CR last in the buffer may begin a CR LF: looked at again with the next bytes.
    const bool crAtEnd = i > 0 && i + 1 == static_cast<size_t>(n) && buffer[i] == '\r';
    if (i < static_cast<size_t>(n) && !crAtEnd) {
      // The first line with text: it may run past the buffer's end.
      char head[5];
      const size_t have = std::min<size_t>(sizeof head, static_cast<size_t>(n) - i);
      std::memcpy(head, buffer + i, have);
      if (have < sizeof head) {
        ssize_t more;
        do {
          more = ::pread(fd, head + have, sizeof head - have, static_cast<off_t>(offset + n));
        } while (more < 0 && errno == EINTR);
        if (more < 0) return -1;
        if (static_cast<size_t>(more) != sizeof head - have) return 0;
      }
      return std::memcmp(head, "From ", 5) == 0 ? 1 : 0;
    }
    offset += i;
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
