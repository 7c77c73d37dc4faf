#include "core/model/AssetFolderBase.h"

#include <algorithm>
#include <iterator>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
namespace {

// Two kinds of lock per folder. The tree mutex (recursive) guards the children set; tree
// mutexes are taken from ancestor to descendant only (or two at once with std::lock). The
// field mutex guards name, path, UID and parent link; it is a leaf: nothing else is locked
// while it is held, so reading a folder's identity can never take part in a deadlock.
using Lock = std::lock_guard<std::recursive_mutex>;
using FieldLock = std::lock_guard<std::mutex>;

// A parent that changes between reading it and locking it (a concurrent move) makes the
// operation start again; this many times at most.
constexpr int kMaxLockAttempts = 1000;

// Guards walks up a parent chain against a tree that a faulty store made cyclic.
constexpr int kMaxTreeDepth = 1 << 16;

// True when `target` is `start` or one of its ancestors.
bool IsInParentChain(std::shared_ptr<IAssetFolder> start, const IAssetFolder* target) {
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

bool AssetFolderBase::ByUID::operator()(const std::shared_ptr<AssetFolderBase>& a,
                                        const std::shared_ptr<AssetFolderBase>& b) const {
  return a->GetFolderUID() < b->GetFolderUID();
}

bool AssetFolderBase::ByUID::operator()(const std::shared_ptr<AssetFolderBase>& a, const std::string& uid) const {
  return a->GetFolderUID() < uid;
}

bool AssetFolderBase::ByUID::operator()(const std::string& uid, const std::shared_ptr<AssetFolderBase>& b) const {
  return uid < b->GetFolderUID();
}

AssetFolderBase::AssetFolderBase(const std::wstring& displayName, const std::string& path,
                                 std::weak_ptr<IAssetStoreMutable> store,
                                 std::weak_ptr<IAssetFolderMutable> parent, bool flag)
    : flag_(flag), folderPath_(path), store_(std::move(store)), parent_(std::move(parent)) {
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
  FieldLock lock(fieldsMutex_);
  return displayName_;
}

std::wstring AssetFolderBase::GetFullPath() {
  FieldLock lock(fieldsMutex_);
  return fullPath_;
}

std::wstring AssetFolderBase::GetUnreadReason() {
  FieldLock lock(fieldsMutex_);
  return unreadReason_;
}

void AssetFolderBase::SetUnreadReason(const std::wstring& reason) {
  FieldLock lock(fieldsMutex_);
  unreadReason_ = reason;
}

std::string AssetFolderBase::GetFolderUID() {
  FieldLock lock(fieldsMutex_);
  return uid_;
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::LockParent() {
  FieldLock lock(fieldsMutex_);
  return parent_.lock();
}

void AssetFolderBase::SetParent(std::weak_ptr<IAssetFolderMutable> parent) {
  FieldLock lock(fieldsMutex_);
  parent_ = std::move(parent);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::GetParentFolder() { return LockParent(); }

std::shared_ptr<IAssetStore> AssetFolderBase::GetAssetStore() { return store_.lock(); }

std::shared_ptr<IAssetStoreMutable> AssetFolderBase::GetAssetStoreMutable() {
  return store_.lock();
}

void AssetFolderBase::RebuildFullPath() {
  std::shared_ptr<IAssetFolderMutable> parent = LockParent();
  std::wstring fullPath = L"/";
  if (parent) {
    fullPath = parent->GetFullPath();
    FieldLock lock(fieldsMutex_);
    if (!displayName_.empty()) fullPath += displayName_ + L"/";
  }
  std::string uid = CorvaneStringUtilities::URLEscape(CorvaneStringUtilities::WStringToUTF8(fullPath));
  // Held while the subtree is rebuilt, so that nobody orders these children meanwhile.
  Lock tree(mutex_);
  {
    FieldLock lock(fieldsMutex_);
    fullPath_ = std::move(fullPath);
    uid_ = std::move(uid);
  }
  if (!parent) return;  // a root's children are not visited
  // Children keep their relative order: their UIDs share this folder's UID as a prefix.
  for (const auto& child : children_) child->RebuildFullPath();
}

template <typename Ptr>
std::vector<Ptr> AssetFolderBase::CopyChildren() {
  Lock lock(mutex_);
  return std::vector<Ptr>(children_.begin(), children_.end());
}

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

uint64_t AssetFolderBase::GetSubFolderCount() {
  Lock lock(mutex_);
  return children_.size();
}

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
  Lock lock(mutex_);
  LoadSubFolders();
  const auto [first, end] = childNames_.equal_range(name);
  if (first == end) return nullptr;
  // One child of that name: that one. Several (folders whose UIDs are not their paths): the
  // first in UID order, as a walk over the children finds it.
  if (std::next(first) == end) {
    auto at = children_.find(first->second->GetFolderUID());
    if (at != children_.end() && at->get() == first->second && (*at)->GetDisplayName(true) == name) return *at;
  }
  return FindChild([&](AssetFolderBase& c) { return c.GetDisplayName(true) == name; });
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::FindSubFolderByUIDMutable(
    const std::string& uid) {
  Lock lock(mutex_);
  LoadSubFolders();
  auto at = children_.find(uid);
  return at == children_.end() ? nullptr : *at;
}

bool AssetFolderBase::InsertChild(const std::shared_ptr<AssetFolderBase>& child) {
  if (!children_.insert(child).second) return false;
  childNames_.emplace(child->GetDisplayName(true), child.get());
  return true;
}

void AssetFolderBase::EraseChild(ChildSet::iterator at) {
  AssetFolderBase* child = at->get();
  const auto [first, end] = childNames_.equal_range(child->GetDisplayName(true));
  auto named = std::find_if(first, end, [&](const auto& entry) { return entry.second == child; });
  // Filed under a name it no longer has: found the long way.
  if (named == end)
    named = std::find_if(childNames_.begin(), childNames_.end(), [&](const auto& entry) { return entry.second == child; });
  if (named != childNames_.end()) childNames_.erase(named);
  children_.erase(at);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::FindSubFolderByName(const std::wstring& name) {
  return FindSubFolderByNameMutable(name);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::FindSubFolderByUID(const std::string& uid) {
  return FindSubFolderByUIDMutable(uid);
}

bool AssetFolderBase::AddSubFolder(const std::shared_ptr<AssetFolderBase>& child) {
  if (!child) return false;
  if (child->GetAssetStore() != GetAssetStore()) return false;
  std::shared_ptr<AssetFolderBase> self = shared_from_this();  // bad_weak_ptr when not shared
  // A folder may not become its own descendant.
  if (IsInParentChain(self, child.get())) return false;
  Lock lock(mutex_);
  std::weak_ptr<IAssetFolderMutable> previousParent;
  {
    FieldLock childLock(child->fieldsMutex_);
    previousParent = child->parent_;
  }
  child->SetParent(std::weak_ptr<IAssetFolderMutable>(self));
  child->RebuildFullPath();  // its UID is final before it is ordered
  if (InsertChild(child)) return true;
  child->SetParent(previousParent);  // a child with this UID is present: leave all as it was
  child->RebuildFullPath();
  return false;
}

bool AssetFolderBase::AddSourceSubFolder(const std::shared_ptr<AssetFolderBase>& child) {
  if (AddSubFolder(child)) return true;
  if (!child || child->GetAssetStore() != GetAssetStore() || IsInParentChain(shared_from_this(), child.get()))
    return false;
  const std::wstring name = child->GetDisplayName(true);
  // Among N folders one of the first N + 1 numbers is free; a folder whose identity does not
  // follow its name never gets in this way, and ends below after as many tries.
  size_t tries = 2;
  {
    Lock lock(mutex_);
    tries += children_.size();
  }
  for (size_t n = 1; n < tries; ++n) {
    {
      FieldLock childLock(child->fieldsMutex_);
      child->displayName_ = name + L" (" + std::to_wstring(n) + L")";
    }
    if (AddSubFolder(child)) return true;
  }
  {
    FieldLock childLock(child->fieldsMutex_);
    child->displayName_ = name;
  }
  child->RebuildFullPath();
  return false;
}

bool AssetFolderBase::RemoveChild(const std::shared_ptr<AssetFolderBase>& child) {
  Lock lock(mutex_);
  auto it = children_.find(child);
  if (it == children_.end() || *it != child) return false;
  EraseChild(it);
  return true;
}

bool AssetFolderBase::MatchesByName() {
  std::shared_ptr<IAssetStore> store = GetAssetStore();
  return !store || (store->GetStoreFlags() & 0xFF) == 0;
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::CreateAssetFolder(
    const std::wstring& /*name*/, int32_t /*folderType*/, const std::string& uid) {
  std::shared_ptr<IAssetFolderMutable> child = FindSubFolderByUIDMutable(uid);
  Post(std::make_shared<AssetFolderCreateNotification>(GetAssetStore(), child));
  return child;
}

int32_t AssetFolderBase::Delete() {
  std::shared_ptr<IAssetFolderMutable> parent = LockParent();
  if (!parent) return kResultFailed;
  const std::string uid = GetFolderUID();
  if (auto parentBase = std::dynamic_pointer_cast<AssetFolderBase>(parent)) {
    Lock lock(parentBase->mutex_);
    for (auto it = parentBase->children_.begin(); it != parentBase->children_.end(); ++it) {
      if ((*it)->GetFolderUID() == uid) {
        parentBase->EraseChild(it);
        break;
      }
    }
  }
  Post(std::make_shared<AssetFolderDeleteNotification>(GetAssetStore(), uid));
  return kResultSuccess;
}

int32_t AssetFolderBase::Rename(const std::wstring& newName) {
  if (newName == GetDisplayName(true)) return kResultSuccess;
  std::shared_ptr<AssetFolderBase> self = shared_from_this();
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    std::shared_ptr<IAssetFolderMutable> parent = LockParent();
    if (!parent) return kResultFailed;
    auto parentBase = std::dynamic_pointer_cast<AssetFolderBase>(parent);
    // Parent first, then this folder. The folder leaves the parent's ordered set while its
    // UID changes and goes back in under the new one.
    std::unique_lock<std::recursive_mutex> parentLock;
    if (parentBase) parentLock = std::unique_lock<std::recursive_mutex>(parentBase->mutex_);
    Lock lock(mutex_);
    if (LockParent() != parent) continue;  // moved meanwhile
    if (MatchesByName() && parent->FindSubFolderByNameMutable(newName)) return kResultFailed;
    const bool wasChild = parentBase && parentBase->RemoveChild(self);
    const std::wstring oldName = GetDisplayName(true);
    auto setName = [this](const std::wstring& name) {
      FieldLock fields(fieldsMutex_);
      displayName_ = name;
    };
    setName(newName);
    RebuildFullPath();
    if (wasChild && !parentBase->InsertChild(self)) {
      setName(oldName);  // its new UID is taken: keep the folder as it was
      RebuildFullPath();
      parentBase->InsertChild(self);
      return kResultFailed;
    }
    parentLock = {};
    Post(std::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(), self,
                                                                  GetFolderUID()));
    return kResultSuccess;
  }
  return kResultFailed;
}

void AssetFolderBase::ReportMoveFailure(const std::shared_ptr<IAssetFolderMutable>& newParent) {
  const std::string name = CorvaneStringUtilities::WStringToUTF8(GetDisplayName(true));
  const std::string parentUid = newParent ? newParent->GetFolderUID() : std::string();
  ErrorPrintf("ERROR: Couldn't move folder %s[%s] under %s\n", name.c_str(),
              GetFolderUID().c_str(), parentUid.c_str());
}

int32_t AssetFolderBase::MoveTo(const std::shared_ptr<IAssetFolderMutable>& newParent) {
  std::shared_ptr<AssetFolderBase> self = shared_from_this();
  auto newBase = std::dynamic_pointer_cast<AssetFolderBase>(newParent);
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    std::shared_ptr<IAssetFolderMutable> oldParent = LockParent();
    if (oldParent == newParent) return kResultSuccess;
    // Refused: no parent, a parent of another class or store, or a place inside its own
    // subtree (which would cut the subtree off the tree).
    if (!oldParent || !newBase || newBase->GetAssetStore() != GetAssetStore() ||
        IsInParentChain(newParent, this)) {
      ReportMoveFailure(newParent);
      return kResultFailed;
    }
    auto oldBase = std::dynamic_pointer_cast<AssetFolderBase>(oldParent);
    std::unique_lock<std::recursive_mutex> newLock(newBase->mutex_, std::defer_lock);
    std::unique_lock<std::recursive_mutex> oldLock;
    if (oldBase) {
      oldLock = std::unique_lock<std::recursive_mutex>(oldBase->mutex_, std::defer_lock);
      std::lock(newLock, oldLock);
    } else {
      newLock.lock();
    }
    if (LockParent() != oldParent) continue;  // moved meanwhile
    if (IsInParentChain(newParent, this) ||
        (MatchesByName() && newParent->FindSubFolderByNameMutable(GetDisplayName(true)))) {
      newLock.unlock();
      if (oldLock.owns_lock()) oldLock.unlock();
      ReportMoveFailure(newParent);
      return kResultFailed;
    }
    const bool removed = oldBase && oldBase->RemoveChild(self);
    if (!newBase->AddSubFolder(self)) {
      if (removed) oldBase->AddSubFolder(self);  // never lose the folder
      newLock.unlock();
      if (oldLock.owns_lock()) oldLock.unlock();
      ReportMoveFailure(newParent);
      return kResultFailed;
    }
    newLock.unlock();
    if (oldLock.owns_lock()) oldLock.unlock();
    Post(std::make_shared<AssetFolderMoveNotification>(GetAssetStore(), self));
    return kResultSuccess;
  }
  ReportMoveFailure(newParent);
  return kResultFailed;
}

std::wstring AssetFolderBase::MakeUniqueSubFolderName(const std::wstring& name) {
  Lock lock(mutex_);
  if (!FindSubFolderByNameMutable(name)) return name;
  // At most one candidate per child can clash, so this ends.
  for (uint64_t n = 1;; ++n) {
    std::wstring candidate = name + L" (" + std::to_wstring(n) + L")";
    if (!FindSubFolderByNameMutable(candidate)) return candidate;
  }
}

void AssetFolderBase::SetAttributes(uint16_t attributes) {
  attributes_ = attributes;
  Post(std::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(),
                                                                shared_from_this(),
                                                                GetFolderUID()));
}

std::shared_ptr<IAssetIterator> AssetFolderBase::CreateAssetIterator(
    int32_t /*mode*/, const PresenterPtr& /*presenter*/, const CancelablePtr& /*cancelable*/,
    const LoggerPtr& /*logger*/) {
  return nullptr;
}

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

void AssetFolderBase::EndAddAssets(const std::shared_ptr<IAssetFolder>& /*sourceFolder*/,
                                   const PresenterPtr& /*presenter*/,
                                   const LoggerPtr& /*logger*/) {
  Post(std::make_shared<AssetStoreUpdateContentNotification>(
      GetAssetStore(), std::set<std::string>{GetFolderUID()}));
}

AssetWriteResult AssetFolderBase::AddAsset(const std::shared_ptr<IAsset>& /*asset*/,
                                           const PresenterPtr& /*presenter*/,
                                           const LoggerPtr& /*logger*/,
                                           const CancelablePtr& /*cancelable*/,
                                           const std::string& /*itemId*/) {
  return AssetWriteResult{AssetConversionFailed, ""};
}

}  // namespace CorvaneMIMEEngineCommon
