#include "formats/EMLAssetStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io/FilesAhead.h"
#include "core/io/CVFileSystem.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "core/model/WrittenCode.h"
#include "formats/EMLEmailAsset.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

// Room left in a file name for "_<number>", a " (n)" counter and ".eml".
constexpr size_t kMaxTitleBytes = kMaxPathComponentBytes - 40;

}  // namespace

// ---------------------------------------------------------------------------------------
// Store

EMLAssetStore::EMLAssetStore(const std::string& location, const std::wstring& displayName, int keepEmptyFolders,
                             const std::string& stateDbPath)
    : AssetStoreBase(location, displayName.empty() ? L"EML Store" : displayName, kStoreTypeEML, stateDbPath),
      keepEmptyFolders_(static_cast<unsigned char>(keepEmptyFolders)) {}

int32_t EMLAssetStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger,
                            bool create, bool /*reserved*/, const std::shared_ptr<void>& /*reserved1*/,
                            const std::shared_ptr<void>& /*reserved2*/) {
  return OpenStore(presenter, cancelable, logger, create);
}

std::shared_ptr<IAssetFolderMutable> EMLAssetStore::GetDefaultFolderMutable(int32_t assetType, bool /*create*/) {
  std::lock_guard<std::recursive_mutex> lock(FolderTreeMutex());
  return assetType == kAssetTypeEmail ? GetRootFolderMutable() : nullptr;
}

int32_t EMLAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                      const LoggerPtr& /*logger*/) {
  const std::string location = StripTrailingSlashes(GetLocation());
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<EMLAssetFolder>(location, self, std::weak_ptr<IAssetFolderMutable>(), true);
  // One listing of each directory serves its count and its subfolders.
  const WalkOptions walk(presenter, cancelable, CanonicalFolderPath(GetLocation()), LentSourceListings());
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(location, walk.listings);
  root->CountItems(*listing);
  if (root->GetItemCount() > 0) {
    auto top = std::make_shared<EMLAssetFolder>("", self, std::weak_ptr<IAssetFolderMutable>(), true);
    top->AddSubFolder(root);
    root = top;
  }
  SetRootFolder(root);
  const int32_t scanned =
      ScanDirectory(location, *listing, root, 0, walk);
  if (scanned != 0) SetRootFolder(nullptr);  // a cancelled load leaves no half tree
  return scanned;
}

int32_t EMLAssetStore::ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                                     const std::shared_ptr<EMLAssetFolder>& parent, int depth,
                                     const WalkOptions& walk) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return WalkFolder(directory, listing, depth, walk, [&](WalkedEntry& entry) -> int32_t {
    if (entry.kind == SourceEntryKind::kRefused) {
      // A folder that cannot be read is one all the same, named as not read.
      if (entry.Hidden()) return 0;
      auto child =
          std::make_shared<EMLAssetFolder>(entry.Path(), self, std::weak_ptr<IAssetFolderMutable>(parent), false);
      child->SetUnreadReason(PathStringToWString(entry.reason));
      parent->AddSourceSubFolder(child);
      return 0;
    }
    if (entry.kind != SourceEntryKind::kFolder) return 0;
    auto child = std::make_shared<EMLAssetFolder>(entry.Path(), self, std::weak_ptr<IAssetFolderMutable>(parent), false);
    child->CountItems(*entry.listing);
    if (int32_t r = ScanDirectory(entry.Path(), *entry.listing, child, depth + 1, walk); r != 0) return r;
    if (keepEmptyFolders_ != 0 || child->GetItemCount() != 0 || child->GetSubFolderCount() != 0)
      parent->AddSourceSubFolder(child);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------
// Folder

EMLAssetFolder::EMLAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, bool flag, const std::wstring& displayName)
    : AssetFolderBase(displayName, path, std::move(store), std::move(parent), flag) {
  folderType_ = kFolderTypeMail;
}

void EMLAssetFolder::ClaimSourceFiles(ISourceFileClaims& claims) {
  claims.ReadsFilesIn(GetFolderPath(), ISourceFileClaims::kEMLFiles);
}

int32_t EMLAssetFolder::UpdateItemCount() {
  const std::string path = GetFolderPath();
  if (path.empty()) {
    std::lock_guard<std::recursive_mutex> lock(FolderMutex());
    itemCount_ = 0;
    return 0;
  }
  CountItems(*ListDirectory(path));
  return 0;
}

void EMLAssetFolder::CountItems(const DirectoryListing& listing) {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  itemCount_ = 0;
  if (GetFolderPath().empty()) return;
  for (const ListedEntry& entry : listing.entries) {
    // Counted as the walk takes them: hidden files and folders named like items are not items.
    const std::string name = entry.Name();
    std::error_code statusError;
    if (name.empty() || name[0] == '.' || !ShouldHandleThisFile(name) || entry.IsFolder(statusError)) continue;
    ++itemCount_;
  }
}

std::shared_ptr<IAssetIterator> EMLAssetFolder::CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                                    const CancelablePtr& cancelable,
                                                                    const LoggerPtr& logger) {
  if (mode != 0) return nullptr;
  return std::make_shared<EMLAssetFolderIterator>(presenter, cancelable, logger,
                                                  std::static_pointer_cast<EMLAssetFolder>(shared_from_this()));
}

int32_t EMLAssetFolder::RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& /*reserved1*/,
                                      const std::shared_ptr<void>& /*reserved2*/, std::shared_ptr<IAsset>& out) {
  const std::string folderPath = GetFolderPath();
  if (folderPath.empty() || itemId.empty()) return kResultFailed;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(folderPath, ec);
  if (ec) return kResultFailed;
  const fs::path item = fs::weakly_canonical(itemId, ec);
  if (ec || !fs::is_regular_file(item, ec)) return kResultFailed;
  // Inside means: every component of the folder, then at least one more.
  auto f = folder.begin(), i = item.begin();
  for (; f != folder.end() && !f->empty(); ++f, ++i) {
    if (i == item.end() || *f != *i) return kResultFailed;
  }
  if (i == item.end()) return kResultFailed;
  auto asset = std::make_shared<EMLEmailAsset>(item.string());
  if (asset->ReadFailed()) return kResultFailed;
  out = asset;
  return kResultSuccess;
}

std::string EMLAssetFolder::ContentDirectory() {
  std::string path = GetFolderPath();
  if (!path.empty()) return path;
  std::shared_ptr<IAssetStoreMutable> store = GetAssetStoreMutable();
  return store ? StripTrailingSlashes(store->GetLocation()) : std::string();
}

std::shared_ptr<IAssetFolderMutable> EMLAssetFolder::LocationFolder() {
  const std::string location = ContentDirectory();
  for (const auto& child : GetSubFoldersMutable())
    if (child->GetFolderPath() == location) return child;
  return nullptr;
}

std::shared_ptr<IAssetFolderMutable> EMLAssetFolder::CreateAssetFolder(const std::wstring& name, int32_t folderType,
                                                                       const std::string& /*uid*/) {
  const std::string directory = ContentDirectory();
  const ChildFolderPlace place = PlaceChildFolder(
      requested_, name, directory,
      [this](const std::wstring& safeName) { return AssetFolderBase::FindSubFolderByNameMutable(safeName); });
  if (place.existing) return place.existing;
  if (place.path.empty()) return nullptr;
  const std::string& path = place.path;
  if (place.free || !OutputEntryExists(path)) {
    // A folder that cannot be made is said once, with the system's reason: its items are not
    // tried one by one.
    std::error_code made;
    CVFileSystem::CreateFolder(CVFileSystem::FilePath(path), made);
    if (made) throw OutputTargetError("Making the folder", path, made.value());
    NoteMadeOutputEntry(path);
  }
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  const std::wstring& shown = place.shown;
  auto child = std::make_shared<EMLAssetFolder>(path, GetAssetStoreMutable(), self, false, shown);
  if (!AddSubFolder(child)) return nullptr;
  AssetFolderBase::CreateAssetFolder(shown, folderType, child->GetFolderUID());
  requested_.Note(name, child);
  return child;
}

std::shared_ptr<IAssetFolderMutable> EMLAssetFolder::FindSubFolderByNameMutable(const std::wstring& name) {
  if (std::shared_ptr<IAssetFolderMutable> made = requested_.Find(name)) return made;
  std::shared_ptr<IAssetFolderMutable> found = AssetFolderBase::FindSubFolderByNameMutable(name);
  return found && requested_.MadeForAnother(found, name) ? nullptr : found;
}

std::wstring EMLAssetFolder::MapFileName(const std::shared_ptr<IAsset>& asset) {
  std::wstring title = asset->GetFileTitle();
  if (!title.empty()) title = LimitUTF8Bytes(MakeSafePathComponent(title), kMaxTitleBytes);
  return title + L"_" + std::to_wstring(GetItemCount() + 1) + L".eml";
}

bool EMLAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".eml"); }

bool EMLAssetFolder::PublishMadeFile(PendingOutputFile& pending, const std::string& directory, const std::wstring& stem,
                                     AssetWriteResult& result) {
  struct stat made {};
  const bool known = ::fstat(pending.fd, &made) == 0;
  std::string path;
  try {
    path = PublishPendingOutputFile(pending, directory, stem, L"eml");
  } catch (...) {
    // The file made ahead goes, its hidden name too, before the failure goes on up.
    ::close(pending.fd);
    pending.fd = -1;
    DiscardPendingOutputFile(pending);
    throw;
  }
  if (::close(pending.fd) != 0 && !path.empty()) {
    ::unlink(path.c_str());  // named, yet not whole on the disk
    path.clear();
  }
  pending.fd = -1;
  if (path.empty()) {
    DiscardPendingOutputFile(pending);
    return false;
  }
  result.message = path;
  if (known) {
    result.fileKnown = true;
    result.fileDevice = static_cast<uint64_t>(made.st_dev);
    result.fileInode = static_cast<uint64_t>(made.st_ino);
  }
  return true;
}

AssetWriteResult EMLAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                                          const LoggerPtr& logger, const CancelablePtr& cancelable,
                                          const std::string& itemId) {
  AssetWriteResult result{AssetWritten, ""};
  if (!asset) return {AssetWriteFailed, ""};
  if (GetFolderPath().empty()) {
    // The nameless top folder has no directory: the location's own folder takes the item.
    std::shared_ptr<IAssetFolderMutable> target = LocationFolder();
    if (!target) return {AssetWriteFailed, ""};
    return target->AddAsset(asset, presenter, logger, cancelable, itemId);
  }
  if (auto email = std::dynamic_pointer_cast<IEmailAsset>(asset)) {
    const std::wstring fileName = MapFileName(asset);
    const std::wstring stem = fileName.substr(0, fileName.size() - 4);  // without ".eml"
    const std::string directory = GetFolderPath();
    // Written first without its name, which it gets when whole: a run killed part way leaves
    // no file under a message's name that is not the whole message. The name never replaces a
    // file: a taken one gives a unique name beside it.
    PendingOutputFile pending;
    // The file a read-ahead worker made already, whole: here it only gets its name, in the
    // queue's order. Where it cannot be named (another file system, a refusal), it goes and
    // the item is written here as any other, which names any refusal with its reason.
    if (email->TakeMIMEFile(pending.fd, pending.tempPath) && PublishMadeFile(pending, directory, stem, result)) {
      ++itemCount_;
      result.code = WrittenCode(*asset);
      return result;
    }
    // The files made ahead hold room on the disk before their turn: a refusal for want of room
    // drops them and the item is written again, so the item the disk refuses is the one a run
    // without workers meets.
    for (bool again = true;; again = false) {
      const auto retry = [&](int error) {
        return again && FilesAhead::RoomRefused(error);
      };
      if (!CreatePendingOutputFile(directory, pending)) {
        if (retry(errno)) continue;
        // No file can be made in the folder (read-only, gone, a path too long, a full disk):
        // named with the system's reason, and the folder is not tried again.
        result.code = AssetWriteFailed;
        result.message = directory;
        result.writeErrno = errno ? errno : EIO;
        result.writeError = std::strerror(result.writeErrno);
        result.targetUnusable = true;
        return result;
      }
      const int fd = pending.fd;
      std::string path = directory;
      AppendWidePathComponent(path, MakeSafePathComponent(stem) + L".eml");  // the name it is meant to get
      result.message = path;
      // The file just made, as its descriptor finds it: the run checks at its end that the path
      // still names this very file.
      struct stat made {};
      if (::fstat(fd, &made) == 0) {
        result.fileKnown = true;
        result.fileDevice = static_cast<uint64_t>(made.st_dev);
        result.fileInode = static_cast<uint64_t>(made.st_ino);
      }
      bool written = false;
      std::shared_ptr<CVFileData> file;
      try {
        file = MakeSharedFileData(path, fd);  // takes the descriptor over, or closes it
        written = email->WriteMIME(file);
        written = file->Flush() && written;
      } catch (const std::exception&) {
        written = false;  // nothing lost: the item fails below, and the run names and counts it
      } catch (...) {
        // A stop part way (RunCanceled) goes on up, without this call's partial file.
        file.reset();
        DiscardPendingOutputFile(pending);
        throw;
      }
      if (written) {
        // Named while the descriptor is still open: a file without a name is named through it.
        const std::string named = PublishPendingOutputFile(pending, directory, stem, L"eml");
        if (named.empty()) {
          result.writeErrno = errno ? errno : EIO;
          result.writeError = std::strerror(result.writeErrno);
          written = false;
        } else {
          path = named;
          result.message = path;
        }
      }
      if (!written) {
        const int refused = file && file->WriteErrno() ? file->WriteErrno() : (result.writeErrno ? result.writeErrno : 0);
        if (retry(refused)) {
          file.reset();
          DiscardPendingOutputFile(pending);
          result.writeErrno = 0;
          result.writeError.clear();
          result.fileKnown = false;
          continue;
        }
        // A write the system refused (a full disk) is named with its reason.
        if (file && file->WriteErrno()) {
          result.writeErrno = file->WriteErrno();
          result.writeError = std::strerror(file->WriteErrno());
        }
        file.reset();
        DiscardPendingOutputFile(pending);  // this call's own partial file
        result.code = AssetWriteFailed;
        return result;
      }
      break;
    }
    result.code = WrittenCode(*asset);
  }
  ++itemCount_;
  return result;
}

// ---------------------------------------------------------------------------------------
// Iterator

EMLAssetFolderIterator::EMLAssetFolderIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                               const LoggerPtr& logger, std::shared_ptr<EMLAssetFolder> folder)
    : DirectoryFileIterator(
          presenter, cancelable, logger, folder,
          [folder](const std::string& path) { return folder->ShouldHandleThisFile(path); },
          [](const std::string& path) -> std::shared_ptr<IAsset> {
            auto asset = std::make_shared<EMLEmailAsset>(path);
            if (asset->ReadFailed()) return nullptr;
            return asset;
          }) {}

}  // namespace CorvaneMIMEEngineCommon
