/*
 * Keeps a store's folders as a tree in memory: a folder owns its children through a set ordered by
 * UID and points to its parent and store only weakly. The UID is the escaped full path, so a
 * change of name or parent alters the UIDs of the whole subtree. For that reason renaming and
 * moving take the folder out of its parent's set, rebuild the paths, insert it again and undo the
 * change when the new UID is taken. Each folder has its own recursive mutex, locked parent before
 * child, and notifications are posted after the changing block has let go of its locks.
 */
#include "core/AssetFolderBase.h"

#include "core/ErrorStream.h"
#include "core/OutputNaming.h"
#include "core/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Guards walks up a parent chain against a tree that a faulty store made cyclic.
constexpr int kMaxTreeDepth = 1 << 16;

// True when `target` is `start` or one of its ancestors.
bool IsInParentChain(std::shared_ptr<IAssetFolder> start, const IAssetFolder* target) {
  // Running off the top of the chain leaves `start` null and gives false. A chain still going
  // after 65536 steps gives true, so AddSubFolder and MoveTo refuse the change.
  for (int depth = 0; start && depth < kMaxTreeDepth; ++depth) {
    if (start.get() == target) return true;
    start = start->GetParentFolder();
  }
  return start != nullptr;  // too deep to tell: treat as related
}

void Post(std::shared_ptr<ICVNotification> notification) {
  CVNotificationCenter::Instance()->Notify(std::move(notification));
}

}  // namespace

// The children set sorts by UID and treats two folders with equal UIDs as the same entry. A UID
// may therefore not change its place in the order while the folder is in a set.
bool AssetFolderBase::ByUID::operator()(const std::shared_ptr<AssetFolderBase>& a,
                                        const std::shared_ptr<AssetFolderBase>& b) const {
  return a->GetFolderUID() < b->GetFolderUID();
}

// Links the folder upwards only: the parent does not list it until AddSubFolder is called. Without
// a display name the last path component is used, so "mail/Work" gives "Work", while a path ending
// in a slash gives ".".
AssetFolderBase::AssetFolderBase(const std::wstring& displayName, const std::string& path,
                                 std::weak_ptr<IAssetStoreMutable> store,
                                 std::weak_ptr<IAssetFolderMutable> parent, bool flag)
    : flag_(flag), folderPath_(path), store_(std::move(store)), parent_(std::move(parent)) {
  // Decided once, by whether a parent is alive now; SetParent does not change the type later.
  folderType_ = parent_.lock() ? kFolderTypeSubFolder : kFolderTypeRoot;
  if (!displayName.empty()) {
    displayName_ = displayName;
  } else if (!path.empty() && path.back() == '/') {
    displayName_ = L".";
  } else {
    const size_t slash = path.rfind('/');
    displayName_ = PathStringToWString(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  AssetFolderBase::RebuildFullPath();
}

int64_t AssetFolderBase::GetSenderTypeId() { return FolderSenderTypeId(); }

std::wstring AssetFolderBase::GetDisplayName(bool /*flag*/) {
  Lock lock(mutex_);
  return displayName_;
}

std::wstring AssetFolderBase::GetFullPath() {
  Lock lock(mutex_);
  return fullPath_;
}

std::string AssetFolderBase::GetFolderUID() {
  Lock lock(mutex_);
  return uid_;
}

// Returns an owning reference, so the parent can't go away while the caller uses it. The result is
// null for a root and for a folder whose parent is already gone.
std::shared_ptr<IAssetFolderMutable> AssetFolderBase::LockParent() {
  Lock lock(mutex_);
  return parent_.lock();
}

void AssetFolderBase::SetParent(std::weak_ptr<IAssetFolderMutable> parent) {
  Lock lock(mutex_);
  parent_ = std::move(parent);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::GetParentFolder() { return LockParent(); }

std::shared_ptr<IAssetStore> AssetFolderBase::GetAssetStore() { return store_.lock(); }

std::shared_ptr<IAssetStoreMutable> AssetFolderBase::GetAssetStoreMutable() {
  return store_.lock();
}

// Builds path and UID from the parent's current path, then does the same for the subtree, so a
// parent has to be up to date before its children. Below a root "/", the folder "Inbox" gets
// "/Inbox/" and its child "Work" gets "/Inbox/Work/". An empty display name adds nothing, which
// leaves the parent's path as it is.
void AssetFolderBase::RebuildFullPath() {
  std::shared_ptr<IAssetFolderMutable> parent = LockParent();
  // The parent's path is read before this folder's lock is taken: locks go top-down only.
  const std::wstring parentPath = parent ? parent->GetFullPath() : std::wstring();
  std::vector<std::shared_ptr<AssetFolderBase>> children;
  {
    Lock lock(mutex_);
    if (!parent) {
      fullPath_ = L"/";
    } else {
      fullPath_ = parentPath;
      if (!displayName_.empty()) fullPath_ += displayName_ + L"/";
    }
    uid_ = CorvaneStringUtilities::URLEscape(CorvaneStringUtilities::WStringToUTF8(fullPath_));
    if (!parent) return;  // a root's children are not visited
    // The lock stays held during the recursion. Each child reads this folder's path again through
    // GetFullPath, which works because the mutex is recursive and the thread is the same.
    children = CopyChildren<std::shared_ptr<AssetFolderBase>>();
    // Children keep their relative order: their UIDs share this folder's UID as a prefix.
    for (const auto& child : children) child->RebuildFullPath();
  }
}

template <typename Ptr>
std::vector<Ptr> AssetFolderBase::CopyChildren() {
  Lock lock(mutex_);
  return std::vector<Ptr>(children_.begin(), children_.end());
}

// The base version has nothing to fetch and only sets the mark. The listing and search methods
// call it each time without testing the mark, so an override must cope with repeated calls made
// under this folder's lock.
int32_t AssetFolderBase::LoadSubFolders() {
  Lock lock(mutex_);
  childrenLoaded_ = true;
  return 0;
}

std::vector<std::shared_ptr<IAssetFolder>> AssetFolderBase::GetSubFolders() {
  Lock lock(mutex_);
  LoadSubFolders();
  return CopyChildren<std::shared_ptr<IAssetFolder>>();
}

std::vector<std::shared_ptr<IAssetFolderMutable>> AssetFolderBase::GetSubFoldersMutable() {
  Lock lock(mutex_);
  LoadSubFolders();
  return CopyChildren<std::shared_ptr<IAssetFolderMutable>>();
}

// Counts the children held at this moment, without calling LoadSubFolders first.
uint64_t AssetFolderBase::GetSubFolderCount() {
  Lock lock(mutex_);
  return children_.size();
}

// Tries the direct children one after another in UID order and returns the first match, or null.
// `match` runs under this folder's lock and may lock the child, which keeps to the parent-first
// order.
std::shared_ptr<AssetFolderBase> AssetFolderBase::FindChild(
    const std::function<bool(AssetFolderBase&)>& match) {
  Lock lock(mutex_);
  LoadSubFolders();
  for (const auto& child : children_)
    if (match(*child)) return child;
  return nullptr;
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::FindSubFolderByNameMutable(
    const std::wstring& name) {
  return FindChild([&](AssetFolderBase& c) { return c.GetDisplayName(true) == name; });
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::FindSubFolderByUIDMutable(
    const std::string& uid) {
  return FindChild([&](AssetFolderBase& c) { return c.GetFolderUID() == uid; });
}

std::shared_ptr<IAssetFolder> AssetFolderBase::FindSubFolderByName(const std::wstring& name) {
  return FindSubFolderByNameMutable(name);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::FindSubFolderByUID(const std::string& uid) {
  return FindSubFolderByUIDMutable(uid);
}

// Makes `child` a child of this folder, or returns false with its parent and paths as before. It
// does not take the child out of a former parent's set; the caller does that first, as MoveTo
// does, because the child's UID changes here while the old set is still sorted by it.
bool AssetFolderBase::AddSubFolder(const std::shared_ptr<AssetFolderBase>& child) {
  if (!child) return false;
  if (child->GetAssetStore() != GetAssetStore()) return false;
  std::shared_ptr<AssetFolderBase> self = shared_from_this();  // bad_weak_ptr when not shared
  // A folder may not become its own descendant.
  if (IsInParentChain(self, child.get())) return false;
  Lock lock(mutex_);
  std::weak_ptr<IAssetFolderMutable> previousParent;
  {
    Lock childLock(child->mutex_);
    previousParent = child->parent_;
  }
  child->SetParent(std::weak_ptr<IAssetFolderMutable>(self));
  child->RebuildFullPath();  // its UID is final before it is ordered
  if (children_.insert(child).second) return true;
  child->SetParent(previousParent);  // a child with this UID is present: leave all as it was
  child->RebuildFullPath();
  return false;
}

bool AssetFolderBase::RemoveChild(const std::shared_ptr<AssetFolderBase>& child) {
  Lock lock(mutex_);
  auto it = children_.find(child);
  // The lookup goes by UID, so the entry found may be another folder with an equal UID; that one
  // must stay. The child's UID has to be the one it was inserted under, so callers remove it
  // before they change its name or parent.
  if (it == children_.end() || *it != child) return false;
  children_.erase(it);
  return true;
}

// A zero low byte in the store flags means that names tell siblings apart; a folder without a
// store is treated the same way. Otherwise Rename and MoveTo skip the name check and rely on the
// UID set to reject duplicates.
bool AssetFolderBase::MatchesByName() {
  std::shared_ptr<IAssetStore> store = GetAssetStore();
  return !store || (store->GetStoreFlags() & 0xFF) == 0;
}

// The base version builds no folder: it looks up the direct child with this UID and announces the
// result. A new child has to be in the set already for this lookup to find it.
std::shared_ptr<IAssetFolderMutable> AssetFolderBase::CreateAssetFolder(
    const std::wstring& /*name*/, int32_t /*folderType*/, const std::string& uid) {
  std::shared_ptr<IAssetFolderMutable> child = FindSubFolderByUIDMutable(uid);
  Post(std::make_shared<AssetFolderCreateNotification>(GetAssetStore(), child));
  return child;
}

// Fails for a folder without a parent. The caller must hold its own reference to the folder,
// because the erase may drop the last one in the tree and the store is still read from this object
// afterwards.
int32_t AssetFolderBase::Delete() {
  std::shared_ptr<IAssetFolderMutable> parent = LockParent();
  if (!parent) return kResultFailed;
  const std::string uid = GetFolderUID();
  if (auto parentBase = std::dynamic_pointer_cast<AssetFolderBase>(parent)) {
    Lock lock(parentBase->mutex_);
    for (auto it = parentBase->children_.begin(); it != parentBase->children_.end(); ++it) {
      if ((*it)->GetFolderUID() == uid) {
        parentBase->children_.erase(it);
        break;
      }
    }
  }
  Post(std::make_shared<AssetFolderDeleteNotification>(GetAssetStore(), uid));
  return kResultSuccess;
}

// The current name counts as success and posts nothing. A folder without a parent can't be
// renamed.
int32_t AssetFolderBase::Rename(const std::wstring& newName) {
  if (newName == GetDisplayName(true)) return kResultSuccess;
  std::shared_ptr<IAssetFolderMutable> parent = LockParent();
  if (!parent) return kResultFailed;
  if (MatchesByName() && parent->FindSubFolderByNameMutable(newName)) return kResultFailed;
  std::shared_ptr<AssetFolderBase> self = shared_from_this();
  auto parentBase = std::dynamic_pointer_cast<AssetFolderBase>(parent);
  {
    // Parent first, then this folder: locks go top-down. The folder leaves the parent's
    // ordered set while its UID changes and goes back in under the new one.
    std::unique_lock<std::recursive_mutex> parentLock;
    if (parentBase) parentLock = std::unique_lock<std::recursive_mutex>(parentBase->mutex_);
    Lock lock(mutex_);
    const bool wasChild = parentBase && parentBase->RemoveChild(self);
    const std::wstring oldName = displayName_;
    displayName_ = newName;
    // The name must be set before this call, since path and UID derive from it. Reading the
    // parent's path does not block here when the parent's lock was taken above.
    RebuildFullPath();
    if (wasChild && !parentBase->children_.insert(self).second) {
      displayName_ = oldName;  // its new UID is taken: keep the folder as it was
      RebuildFullPath();
      // This finds its place free: the old UID was given up under the same parent lock, which has
      // been held since.
      parentBase->children_.insert(self);
      return kResultFailed;
    }
  }
  Post(std::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(), self,
                                                                GetFolderUID()));
  return kResultSuccess;
}

void AssetFolderBase::ReportMoveFailure(const std::shared_ptr<IAssetFolderMutable>& newParent) {
  const std::string name = CorvaneStringUtilities::WStringToUTF8(GetDisplayName(true));
  const std::string parentUid = newParent ? newParent->GetFolderUID() : std::string();
  // The string returned by GetFolderUID lives until the call ends, so its character pointer stays
  // valid for the print.
  ErrorPrintf("ERROR: Couldn't move folder %s[%s] under %s\n", name.c_str(),
              GetFolderUID().c_str(), parentUid.c_str());
}

// Moves the folder with its subtree below another parent of the same store. The current parent
// counts as success without a notification; a folder without a parent can't move to a new one. The
// checks run before the parents are locked, and AddSubFolder repeats those on store and ancestry
// and catches a UID that is taken.
int32_t AssetFolderBase::MoveTo(const std::shared_ptr<IAssetFolderMutable>& newParent) {
  std::shared_ptr<IAssetFolderMutable> oldParent = LockParent();
  if (oldParent == newParent) return kResultSuccess;
  std::shared_ptr<AssetFolderBase> self = shared_from_this();
  auto newBase = std::dynamic_pointer_cast<AssetFolderBase>(newParent);
  bool possible = oldParent && newBase;
  if (possible && MatchesByName() && newParent->FindSubFolderByNameMutable(GetDisplayName(true)))
    possible = false;
  if (possible && newBase->GetAssetStore() != GetAssetStore()) possible = false;
  if (possible && IsInParentChain(newParent, this)) possible = false;  // into its own subtree
  if (!possible) {
    ReportMoveFailure(newParent);
    return kResultFailed;
  }
  auto oldBase = std::dynamic_pointer_cast<AssetFolderBase>(oldParent);
  {
    std::unique_lock<std::recursive_mutex> newLock(newBase->mutex_, std::defer_lock);
    std::unique_lock<std::recursive_mutex> oldLock;
    if (oldBase) {
      oldLock = std::unique_lock<std::recursive_mutex>(oldBase->mutex_, std::defer_lock);
      // The two parents may lie anywhere in the tree, so neither has a natural turn to go first.
      // std::lock takes both without deadlock, even when another thread moves a folder the
      // opposite way; it needs both locks deferred until here.
      std::lock(newLock, oldLock);
    } else {
      newLock.lock();
    }
    // The folder leaves the old set first, while its UID is still the one that set is sorted by.
    const bool removed = oldBase && oldBase->RemoveChild(self);
    if (!newBase->AddSubFolder(self)) {
      if (removed) oldBase->AddSubFolder(self);  // never lose the folder
      ReportMoveFailure(newParent);
      return kResultFailed;
    }
  }
  Post(std::make_shared<AssetFolderMoveNotification>(GetAssetStore(), self));
  return kResultSuccess;
}

// With "Inbox" and "Inbox (1)" present, "Inbox" becomes "Inbox (2)". The name is not reserved:
// once the lock is released another thread may take it.
std::wstring AssetFolderBase::MakeUniqueSubFolderName(const std::wstring& name) {
  Lock lock(mutex_);
  if (!FindSubFolderByNameMutable(name)) return name;
  // At most one candidate per child can clash, so this ends.
  for (uint64_t n = 1;; ++n) {
    std::wstring candidate = name + L" (" + std::to_wstring(n) + L")";
    if (!FindSubFolderByNameMutable(candidate)) return candidate;
  }
}

// Posts on each call, even when the value is unchanged. The folder must be owned by a shared_ptr,
// or shared_from_this throws.
void AssetFolderBase::SetAttributes(uint16_t attributes) {
  attributes_ = attributes;
  Post(std::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(),
                                                                shared_from_this(),
                                                                GetFolderUID()));
}

// A plain folder has no items to iterate, so the result is null and callers have to test it.
std::shared_ptr<IAssetIterator> AssetFolderBase::CreateAssetIterator(
    int32_t /*mode*/, const PresenterPtr& /*presenter*/, const CancelablePtr& /*cancelable*/,
    const LoggerPtr& /*logger*/) {
  return nullptr;
}

// Fails without touching `out`, so the caller's pointer keeps its earlier value.
int32_t AssetFolderBase::RetrieveAsset(const std::string& /*itemId*/,
                                       const std::shared_ptr<void>& /*reserved1*/,
                                       const std::shared_ptr<void>& /*reserved2*/,
                                       std::shared_ptr<IAsset>& /*out*/) {
  return kResultFailed;
}

int32_t AssetFolderBase::ResetSyncState(const std::shared_ptr<void>& /*reserved1*/,
                                        const std::shared_ptr<void>& /*reserved2*/,
                                        bool /*dropState*/) {
  return kResultFailed;
}

bool AssetFolderBase::BeginAddAssets(const std::shared_ptr<IAssetFolder>& /*sourceFolder*/,
                                     const PresenterPtr& /*presenter*/,
                                     const LoggerPtr& /*logger*/) {
  return true;
}

// Posts one content notification for the whole batch, naming this folder by UID; the base AddAsset
// posts none of its own.
void AssetFolderBase::EndAddAssets(const std::shared_ptr<IAssetFolder>& /*sourceFolder*/,
                                   const PresenterPtr& /*presenter*/,
                                   const LoggerPtr& /*logger*/) {
  Post(std::make_shared<AssetStoreUpdateContentNotification>(
      GetAssetStore(), std::set<std::string>{GetFolderUID()}));
}

// The base folder accepts no items: it reports a failed conversion and an empty item id.
AssetWriteResult AssetFolderBase::AddAsset(const std::shared_ptr<IAsset>& /*asset*/,
                                           const PresenterPtr& /*presenter*/,
                                           const LoggerPtr& /*logger*/,
                                           const CancelablePtr& /*cancelable*/,
                                           const std::string& /*itemId*/) {
  return AssetWriteResult{AssetConversionFailed, ""};
}

}  // namespace CorvaneMIMEEngineCommon
