/*
 * Gives the asset tests folders and stores that live in memory, with switches to make single steps
 * fail. A test gets a store from TestStore::Make(), which also hangs an empty root into it, and
 * grows the tree with Add() or AddWithUid(), or through CreateAssetFolder() as production callers
 * would. Stores and folders must be held by shared pointers, since they hand themselves to their
 * children. Notifications wait in the main queue until DrainMainQueue() runs them, and only then
 * does a RecordingObserver see them.
 */
#pragma once
// A minimal concrete store and folder over the asset bases, for the asset model tests.
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/AssetFolderBase.h"
#include "core/model/AssetStoreBase.h"
#include "core/runtime/MainQueue.h"

namespace CorvaneMIMEEngineCommon {
// Readable failure messages for change records.
inline void PrintTo(const FolderChangeRecord& r, std::ostream* os) {
  *os << "{" << r.folderUid << ", " << r.detail << ", " << r.kind << "}";
}
}  // namespace CorvaneMIMEEngineCommon

namespace cvassettest {

using namespace CorvaneMIMEEngineCommon;

// A folder that creates children in memory, as a concrete folder creates directories.
class TestFolder : public AssetFolderBase {
 public:
  TestFolder(const std::wstring& name, std::weak_ptr<IAssetStoreMutable> store,
             std::weak_ptr<IAssetFolderMutable> parent, int32_t type = 0)
      : AssetFolderBase(name, "", std::move(store), std::move(parent), false) {
    // Zero keeps the type the base constructor chose, which is root for a folder without a live
    // parent and subfolder otherwise.
    if (type != 0) folderType_ = type;
  }

  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name,
                                                         int32_t folderType,
                                                         const std::string& /*uid*/) override {
    // Counted before any check, so refused calls and calls that find an existing folder count too.
    ++createCalls;
    if (refuseAll || folderType == refuseType) return nullptr;
    // The existing folder comes back as it is, even when its type differs from the one asked for.
    if (auto existing = FindSubFolderByNameMutable(name)) return existing;  // like mkdir -p
    auto child = std::make_shared<TestFolder>(name, GetAssetStoreMutable(),
                                              std::weak_ptr<IAssetFolderMutable>(
                                                  std::static_pointer_cast<IAssetFolderMutable>(
                                                      shared_from_this())),
                                              folderType);
    // The child has to be in the tree before the base call, which is given its UID. A child whose
    // UID is already taken is refused here and gives null.
    if (!AddSubFolder(child)) return nullptr;
    return AssetFolderBase::CreateAssetFolder(name, folderType, child->GetFolderUID());
  }

  void SetItemCount(int64_t n) { itemCount_ = n; }

  // A folder whose identity does not follow its path (as a database-backed folder's).
  std::string GetFolderUID() override {
    // An empty fixedUid means the UID follows the path, so it changes with renames and moves.
    return fixedUid.empty() ? AssetFolderBase::GetFolderUID() : fixedUid;
  }
  std::string fixedUid;

  int createCalls = 0;
  bool refuseAll = false;
  int32_t refuseType = -1;
};

// A store whose tree is built by the test; its default folder for every kind is "Default".
class TestStore : public AssetStoreBase {
 public:
  explicit TestStore(const std::wstring& name = L"Test Store", const std::string& stateDb = "",
                     const std::string& location = "")
      : AssetStoreBase(location, name, kStoreTypeEML, stateDb) {}

  static std::shared_ptr<TestStore> Make(const std::wstring& name = L"Test Store",
                                         const std::string& stateDb = "") {
    auto store = std::make_shared<TestStore>(name, stateDb);
    // The root needs a pointer to its store, which exists only after make_shared has returned, so
    // a constructor could not do this. The empty parent pointer is what makes it a root.
    store->SetRootFolder(std::make_shared<TestFolder>(L"", store, std::weak_ptr<IAssetFolderMutable>()));
    return store;
  }

  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeMail; }

  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t /*assetType*/,
                                                               bool create) override {
    auto root = GetRootFolderMutable();
    if (!root) return nullptr;
    // The asset type plays no part: each kind shares the one folder, which is made on first
    // request and only when `create` is set.
    if (auto found = root->FindSubFolderByNameMutable(L"Default")) return found;
    if (!create) return nullptr;
    return Add(root, L"Default");
  }

  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool, const std::shared_ptr<void>&,
               const std::shared_ptr<void>&) override {
    // The callback reads prepareOk when it runs, so a test can set it at any time before that.
    return OpenStore(presenter, cancelable, logger, create, [this] { return prepareOk; });
  }

  int32_t LoadFolderTree(const PresenterPtr&, const CancelablePtr&, const LoggerPtr&) override {
    // A tree the test has already built is kept; a root is made only when there is none.
    // loadResult is returned in both cases.
    if (!GetRootFolderMutable())
      SetRootFolder(std::make_shared<TestFolder>(L"", shared_from_this(), std::weak_ptr<IAssetFolderMutable>()));
    return loadResult;
  }

  // Adds a child named `name` under `parent` (type 7 unless given).
  std::shared_ptr<TestFolder> Add(const std::shared_ptr<IAssetFolderMutable>& parent,
                                  const std::wstring& name, int32_t type = 0) {
    auto child = std::make_shared<TestFolder>(name, std::static_pointer_cast<IAssetStoreMutable>(shared_from_this()),
                                              std::weak_ptr<IAssetFolderMutable>(parent), type);
    // The parent must be a non-null AssetFolderBase. The result is null when it refuses the child,
    // for instance because of a duplicate UID.
    if (!std::dynamic_pointer_cast<AssetFolderBase>(parent)->AddSubFolder(child)) return nullptr;
    return child;
  }

  std::shared_ptr<TestFolder> AddWithUid(const std::shared_ptr<IAssetFolderMutable>& parent,
                                         const std::wstring& name, const std::string& uid,
                                         int32_t type = 0) {
    auto child = std::make_shared<TestFolder>(name, std::static_pointer_cast<IAssetStoreMutable>(shared_from_this()),
                                              std::weak_ptr<IAssetFolderMutable>(parent), type);
    // Must be set before the insertion, because the parent orders and indexes its children by UID.
    child->fixedUid = uid;
    if (!std::dynamic_pointer_cast<AssetFolderBase>(parent)->AddSubFolder(child)) return nullptr;
    return child;
  }

  std::shared_ptr<TestFolder> Root() {
    return std::dynamic_pointer_cast<TestFolder>(GetRootFolderMutable());
  }

  int32_t GetStoreFlags() override { return flags; }

  using AssetStoreBase::FolderTreeMutex;
  using AssetStoreBase::SetOpen;
  using AssetStoreBase::StateDBMutex;

  int32_t flags = 0;  // a non-zero low byte matches folders by UID, not by name

  bool prepareOk = true;
  int32_t loadResult = 0;
};

// Records notifications delivered from the main queue.
class RecordingObserver : public ICVNotificationObserver {
 public:
  void OnNotification(std::shared_ptr<ICVNotification> n) override {
    seen.push_back(std::move(n));
    // Entry i names the thread that delivered seen[i]. Neither vector is locked, so read them only
    // after delivery is over.
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::shared_ptr<ICVNotification>> seen;
  std::vector<std::thread::id> threads;
};

// Runs every closure queued so far (and those they queue).
inline void DrainMainQueue() {
  // One round can queue work for the next, so it stops only at a round that ran nothing; a closure
  // that keeps queueing itself would never let it end.
  while (MainQueue::Instance().Drain() > 0) {
  }
}

}  // namespace cvassettest
