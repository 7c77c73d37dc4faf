/*
 * Holds what a store shares across its kinds: location, state database, root folder and open flag.
 * OpenStore runs the fixed sequence of checking the database, preparing the location, loading the
 * tree, setting the flag and notifying; Close drops the tree again but keeps the database. Lookups
 * walk the tree from the root, and the mapping methods find or create the counterpart of another
 * store's folder. One recursive mutex covers opening and closing, a second the tree; where both
 * are needed the state mutex comes first.
 */
#include "core/AssetStoreBase.h"

#include <sqlite3.h>

#include <stdexcept>

#include "core/CVFileSystem.h"
#include "core/ErrorStream.h"
#include "core/FolderWalk.h"
#include "core/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Guards the walk from a source folder up to its store's root.
constexpr int kMaxMapDepth = 1 << 16;

}  // namespace

// An empty state path selects SQLite's in-memory database, whose contents vanish when the
// connection closes.
AssetStoreBase::AssetStoreBase(const std::string& location, const std::wstring& displayName,
                               int32_t storeType, const std::string& stateDbPath)
    : location_(location),
      displayName_(displayName),
      storeType_(storeType),
      stateDbPath_(stateDbPath.empty() ? std::string(":memory:") : stateDbPath) {
  AssetStoreBase::OpenStateDB();
}

AssetStoreBase::~AssetStoreBase() {
  if (stateDb_) {
    // The v2 close accepts a connection with unfinished statements and frees it once the last of
    // them is finalized.
    sqlite3_close_v2(stateDb_);
    stateDb_ = nullptr;
  }
}

int64_t AssetStoreBase::GetSenderTypeId() { return StoreSenderTypeId(); }

// The location has a mutex of its own, so it can be read while a long OpenStore on another thread
// holds the state mutex.
std::string AssetStoreBase::GetLocation() {
  std::lock_guard<std::mutex> lock(locationMutex_);
  return location_;
}

void AssetStoreBase::NotifyStoreOpened() {
  CVNotificationCenter::Instance()->Notify(
      std::make_shared<AssetStoreOpenNotification>(shared_from_this()));
}

void AssetStoreBase::SetRootFolder(const std::shared_ptr<IAssetFolderMutable>& root) {
  Lock lock(folderTreeMutex_);
  root_ = root;
}

// Prepares the state database and fails when its schema is outdated. It does not mark the store
// open; OpenStore does that after the tree is loaded.
int32_t AssetStoreBase::Open(const PresenterPtr& /*presenter*/, const CancelablePtr& cancelable,
                             const LoggerPtr& /*logger*/, bool /*create*/, bool /*reserved*/,
                             const std::shared_ptr<void>& /*reserved1*/,
                             const std::shared_ptr<void>& /*reserved2*/) {
  Lock lock(stateDbMutex_);
  CreateFolderStateTable(stateDb_);
  cancelable_ = cancelable;
  return IsStateDBSchemaOutdated() ? kResultFailed : kResultSuccess;
}

// An open store returns success without loading or notifying again. Exceptions from the steps
// below become kResultFailed, and the open flag is set only after loading has succeeded and was
// not cancelled.
int32_t AssetStoreBase::OpenStore(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                  const LoggerPtr& logger, bool create,
                                  const std::function<bool()>& prepareLocation) {
  Lock lock(stateDbMutex_);
  // Clears the stored cancelable on every way out, including exceptions. It is declared after the
  // lock, so it is destroyed first and the reset still happens under the mutex.
  struct ForgetCancelable {
    std::weak_ptr<ICancelable>& ref;
    ~ForgetCancelable() { ref.reset(); }
  } forget{cancelable_};
  if (IsOpen()) return kResultSuccess;
  try {
    if (AssetStoreBase::Open(presenter, cancelable, logger, create, false, nullptr, nullptr) != 0)
      return kResultFailed;
  } catch (...) {
    return kResultFailed;
  }
  try {
    // A given `prepareLocation` replaces the default step of creating the location as a directory
    // tree.
    if (create) {
      bool ready = prepareLocation ? prepareLocation()
                                   : CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(GetLocation()));
      if (!ready) return kResultFailed;
    }
    if (presenter) presenter->PostFilePath(PathStringToWString(GetLocation()));
    int32_t loaded = LoadFolderTree(presenter, cancelable, logger);
    if (loaded != 0) return loaded;
    if (cancelable && cancelable->IsCanceled()) {
      // A cancelled load may have set a root already, so it is dropped and the store stays closed.
      SetRootFolder(nullptr);
      return kResultCancelled;
    }
    // The flag is set before the notification, so a receiver that asks finds the store open.
    SetOpen(true);
    NotifyStoreOpened();
    return kResultSuccess;
  } catch (...) {
    return kResultFailed;
  }
}

// Closing a closed store succeeds and posts nothing. The state database stays connected until the
// destructor, so the same object can be opened again.
int32_t AssetStoreBase::Close(const PresenterPtr& /*presenter*/, const LoggerPtr& /*logger*/) {
  CheckCanceled();
  Lock lock(stateDbMutex_);
  if (IsOpen()) {
    SetRootFolder(nullptr);
    SetOpen(false);
    CVNotificationCenter::Instance()->Notify(
        std::make_shared<AssetStoreCloseNotification>(shared_from_this()));
  }
  return kResultSuccess;
}

void AssetStoreBase::CheckCanceled() {
  if (std::shared_ptr<ICancelable> cancelable = cancelable_.lock()) cancelable->IsCanceled();
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetRootFolderMutable() {
  Lock lock(folderTreeMutex_);
  return root_;
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetRootFolder(int32_t /*folderType*/) {
  return GetRootFolderMutable();
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetDefaultFolder(int32_t assetType) {
  return GetDefaultFolderMutable(assetType, false);
}

// Stores that let MapAssetFolderRelative create folders need an override, because its last resort
// asks for a default folder here.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetDefaultFolderMutable(int32_t /*assetType*/,
                                                                             bool /*create*/) {
  throw std::runtime_error("IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
}

void AssetStoreBase::UnimplementedOperation() {
  throw std::runtime_error("Need to implement in derived class.");
}

// OpenStore calls this with the state mutex held and hands any nonzero result back to its caller.
// An override has to call SetRootFolder, since OpenStore sets no root itself.
int32_t AssetStoreBase::LoadFolderTree(const PresenterPtr& /*presenter*/,
                                       const CancelablePtr& /*cancelable*/,
                                       const LoggerPtr& /*logger*/) {
  return kResultSuccess;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableLocal(
    const std::string& uid, const std::shared_ptr<IAssetFolderMutable>& folder) {
  if (!folder) {
    WriteErrorText("ERROR: RetrieveFolderMutableLocal got a null folder to look\n");
    return nullptr;
  }
  std::shared_ptr<IAssetFolderMutable> found;
  // The starting folder is tested first, then its descendants, parents before children; the walk
  // ends at the first match.
  WalkPreOrder(folder, [&](const std::shared_ptr<IAssetFolderMutable>& f) {
    if (f->GetFolderUID() != uid) return WalkStep::Descend;
    found = f;
    return WalkStep::Stop;
  });
  return found;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutable(
    const std::string& folderUid) {
  Lock lock(folderTreeMutex_);
  return RetrieveFolderMutableLocal(folderUid, root_);
}

std::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolder(const std::string& folderUid) {
  return RetrieveFolderMutable(folderUid);
}

// An empty list gives the root, and {"Inbox", "Work"} the folder Work inside Inbox. A name without
// a match makes the result null.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableByPath(
    const std::vector<std::wstring>& names) {
  Lock lock(folderTreeMutex_);
  std::shared_ptr<IAssetFolderMutable> current = root_;
  for (const std::wstring& name : names) {
    if (!current) break;
    current = current->FindSubFolderByNameMutable(name);
  }
  return current;
}

std::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolderByPath(
    const std::vector<std::wstring>& names) {
  return RetrieveFolderMutableByPath(names);
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::CreateAssetFolder(
    const std::string& parentUid, const std::wstring& name, int32_t folderType,
    const std::string& uid) {
  std::shared_ptr<IAssetFolderMutable> parent = RetrieveFolderMutable(parentUid);
  return parent ? parent->CreateAssetFolder(name, folderType, uid) : nullptr;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolder(
    const std::shared_ptr<IAssetFolder>& source, bool create) {
  return MapAssetFolderRelative(source, nullptr, create);
}

// Finds the folder that stands at the same place below `destinationRoot` as `source` does below
// its own root, making absent levels when `create` is set. A null `destinationRoot` means this
// store's root. The source root itself maps to the destination root, since its chain is empty.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolderRelative(
    const std::shared_ptr<IAssetFolder>& source,
    std::shared_ptr<IAssetFolderMutable> destinationRoot, bool create) {
  if (!source) return nullptr;
  Lock lock(folderTreeMutex_);
  if (!destinationRoot) destinationRoot = GetRootFolderMutable();
  if (!destinationRoot) return nullptr;

  // Without its store the source folder has no root to stop at.
  std::shared_ptr<IAssetStore> sourceStore = source->GetAssetStore();
  if (!sourceStore) return nullptr;
  const std::shared_ptr<IAssetFolder> sourceRoot = sourceStore->GetRootFolder(source->GetFolderType());

  // From the source folder up to the child of the source root.
  std::vector<std::shared_ptr<IAssetFolder>> chain;
  std::shared_ptr<IAssetFolder> current = source;
  while (current && current != sourceRoot && chain.size() < kMaxMapDepth) {
    // For Inbox/Work the chain becomes {Work, Inbox}, so the loop below reads it backwards to go
    // from the top down.
    chain.push_back(current);
    current = current->GetParentFolder();
  }
  if (current != sourceRoot)
    WriteErrorText("ERROR: Failed to traverse to root in MapAssetFolderRelative\n");

  const bool byUid = (GetStoreFlags() & 0xFF) != 0;
  std::shared_ptr<IAssetFolderMutable> cursor = destinationRoot;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::shared_ptr<IAssetFolder>& element = *it;
    const int32_t type = element->GetFolderType();
    std::wstring name;
    // The root returned by the source store never enters the chain, but another folder of root
    // type can; it takes its store's display name.
    if (type == kFolderTypeRoot) {
      std::shared_ptr<IAssetStore> store = element->GetAssetStore();
      if (store) name = store->GetDisplayName();
    } else {
      name = element->GetDisplayName(true);
    }
    const std::string uid = element->GetFolderUID();
    std::shared_ptr<IAssetFolderMutable> child =
        byUid ? cursor->FindSubFolderByUIDMutable(uid) : cursor->FindSubFolderByNameMutable(name);
    if (!child && create) {
      child = cursor->CreateAssetFolder(name, type, uid);
      if (!child) child = cursor->CreateAssetFolder(name, source->GetFolderType(), source->GetFolderUID());
      if (!child) {
        WriteErrorText("ERROR: CreateAssetFolder failed - creating the folder in defaultfolder instead\n");
        // The last resort puts the folder under the default folder for its asset type. Deeper
        // levels then continue below that place, because the cursor moves to the new child.
        std::shared_ptr<IAssetFolderMutable> fallback =
            GetDefaultFolderMutable(FolderTypeToAssetType(type), true);
        if (fallback) child = fallback->CreateAssetFolder(name, type, uid);
      }
    }
    cursor = child;
    if (!cursor) return nullptr;
  }
  return cursor;
}

// Never waits: if another thread holds either mutex, the last total is returned, which may be out
// of date. Folder counts of 5, -1 and 3 add up to 8. A closed store gives 0 and stores that as the
// new cached total.
uint64_t AssetStoreBase::GetTotalItemCount(int32_t assetType) {
  std::unique_lock<std::recursive_mutex> dbLock(stateDbMutex_, std::try_to_lock);
  if (!dbLock.owns_lock()) return cachedItemCount_.load();
  // A folder-tree walk (a mapping during an export) is no reason to wait either.
  std::unique_lock<std::recursive_mutex> treeLock(folderTreeMutex_, std::try_to_lock);
  if (!treeLock.owns_lock()) return cachedItemCount_.load();
  uint64_t total = 0;
  if (IsOpen() && root_) {
    WalkPreOrder(std::shared_ptr<IAssetFolder>(root_), [&](const std::shared_ptr<IAssetFolder>& f) {
      const int64_t count = f->GetItemCount();
      // A folder not counted yet (-1) adds nothing.
      if (count > 0 &&
          (assetType == kAssetTypeAll || FolderTypeToAssetType(f->GetFolderType()) == assetType))
        total += static_cast<uint64_t>(count);
      return WalkStep::Descend;
    });
  }
  cachedItemCount_ = total;
  return total;
}

// Uses only the first location, which must be a StorageLocation. An open store refuses the change,
// because its tree was loaded from the old path.
int32_t AssetStoreBase::SetStoreLocations(
    const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  Lock lock(stateDbMutex_);
  if (IsOpen() || locations.empty()) return kResultFailed;
  auto storage = std::dynamic_pointer_cast<StorageLocation>(locations.front());
  if (!storage) return kResultFailed;
  std::lock_guard<std::mutex> locationLock(locationMutex_);
  location_ = storage->GetPath();
  return kResultSuccess;
}

}  // namespace CorvaneMIMEEngineCommon
