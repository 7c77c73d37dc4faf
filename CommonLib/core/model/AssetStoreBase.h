#pragma once
// The part shared by every store: identity, open flag, the folder tree with its lock, the
// store's SQLite folder-state database with its own lock, folder lookup, mapping a source
// folder onto a target folder, and item counts.
//
// Lock order: the state database mutex before the folder-tree mutex; folder mutexes inside.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/model/AssetInterfaces.h"
#include "core/model/FolderStateDB.h"

namespace CorvaneMIMEEngineCommon {

class SourceListings;

class AssetStoreBase : public IAssetStoreMutable,
                       public std::enable_shared_from_this<AssetStoreBase> {
 public:
  // An empty stateDbPath keeps the state in memory (":memory:"). Opens the state database;
  // a failure leaves its handle empty (and makes Open answer 2).
  AssetStoreBase(const std::string& location, const std::wstring& displayName,
                 int32_t storeType, const std::string& stateDbPath);
  ~AssetStoreBase() override;

  // Posts AssetStoreOpenNotification; bad_weak_ptr when the store is not shared.
  void NotifyStoreOpened();
  void SetRootFolder(const std::shared_ptr<IAssetFolderMutable>& root);
  // Pre-order search of the subtree under `folder` for `uid`.
  std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableLocal(
      const std::string& uid, const std::shared_ptr<IAssetFolderMutable>& folder);

  int64_t GetSenderTypeId() override;

  // IAssetStore
  std::wstring GetDisplayName() override { return displayName_; }
  std::string GetLocation() override;
  int32_t GetStoreType() override { return storeType_; }
  // Base body, called first by every store's Open: creates the snapshot table, keeps the
  // cancel object, answers 2 when the state database schema is outdated. Stores use
  // OpenStore below for the whole common sequence.
  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  bool IsOpen() override { return open_.load(); }
  int32_t Close(const PresenterPtr& presenter, const LoggerPtr& logger) override;
  std::shared_ptr<IAssetFolder> GetRootFolder(int32_t folderType) override;
  std::shared_ptr<IAssetFolder> GetDefaultFolder(int32_t assetType) override;
  std::shared_ptr<IAssetFolder> RetrieveFolder(const std::string& folderUid) override;
  std::shared_ptr<IAssetFolder> RetrieveFolderByPath(
      const std::vector<std::wstring>& names) override;
  int32_t GetStoreFlags() override { return 0; }
  int32_t SetStoreLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) override;

  // IAssetStoreMutable
  std::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() override;
  // Throws std::runtime_error: every concrete store supplies its default folders.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;
  std::shared_ptr<IAssetFolderMutable> MapAssetFolder(const std::shared_ptr<IAssetFolder>& source,
                                                      bool create) override;
  std::shared_ptr<IAssetFolderMutable> MapAssetFolderRelative(
      const std::shared_ptr<IAssetFolder>& source,
      std::shared_ptr<IAssetFolderMutable> destinationRoot, bool create) override;
  std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutable(const std::string& folderUid) override;
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::string& parentUid,
                                                         const std::wstring& name,
                                                         int32_t folderType,
                                                         const std::string& uid) override;
  std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableByPath(
      const std::vector<std::wstring>& names) override;
  void CheckCanceled() override;
  // Never waits: while another thread holds the state database or folder-tree mutex (an open
  // or an export running) it answers the last computed count. Uncounted folders add nothing.
  uint64_t GetTotalItemCount(int32_t assetType) override;
  int32_t OpenStateDB() override;
  sqlite3* GetStateDB() override;
  std::vector<FolderChangeRecord> LoadFolderState() override;
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  void SaveFolderState(const std::shared_ptr<IAssetStoreMutable>& source) override;
  void StartMonitoring() override {}
  void StopMonitoring() override {}
  int32_t DeleteFolderState(const std::string& /*folderUid*/) override { return 0; }
  bool IsStateDBSchemaOutdated() override;
  void WriteDBSchemaVersion() override;
  void MigrateFolderState(const std::map<std::string, std::string>& uidChanges) override;
  bool SupportsLiveUpdate() override { return false; }
  void UnimplementedOperation() override;

  // The listings the opening of the source made (what it looked at to tell what the source
  // is), lent for the load of the folder tree: a directory listed there is not listed again.
  // The store lets them go once its tree is loaded, so that later looks see the folder as it is.
  void LendSourceListings(std::shared_ptr<SourceListings> listings) { lentListings_ = std::move(listings); }

 protected:
  // The common Open sequence of every concrete store: under the state database mutex,
  // answer 0 when already open; run the base Open (2 on failure); when `create` is set run
  // `prepareLocation` (default: create the location folder and its parents) and fail with
  // 2 when it answers false; post the location to the presenter; LoadFolderTree; answer 1
  // (root cleared) when cancelled; else mark open and post AssetStoreOpenNotification.
  // Any exception after the base Open answers 2. The cancel object is forgotten at the end.
  int32_t OpenStore(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                    const LoggerPtr& logger, bool create,
                    const std::function<bool()>& prepareLocation = {});

  std::recursive_mutex& StateDBMutex() { return stateDbMutex_; }
  std::recursive_mutex& FolderTreeMutex() { return folderTreeMutex_; }
  void SetOpen(bool open) { open_ = open; }
  // The listings lent by the opening, for LoadFolderTree; null when none were lent.
  SourceListings* LentSourceListings() { return lentListings_.get(); }

 private:
  // UID under which this store's root is saved (empty without a root).
  std::string StateRootUID();
  // The state database, a state in memory made on the first call; null when it cannot be
  // opened.
  sqlite3* StateDb();

  std::shared_ptr<IAssetFolderMutable> root_;
  std::recursive_mutex folderTreeMutex_;
  std::mutex locationMutex_;  // apart from the state mutex, so a reader never waits for an Open
  std::string location_;
  const std::wstring displayName_;
  const int32_t storeType_;
  std::atomic<bool> open_{false};
  sqlite3* stateDb_ = nullptr;
  std::atomic<sqlite3*> stateDbMade_{nullptr};  // stateDb_ once ready for GetStateDB
  const std::string stateDbPath_;
  std::recursive_mutex stateDbMutex_;
  std::weak_ptr<ICancelable> cancelable_;
  std::atomic<uint64_t> cachedItemCount_{0};
  std::shared_ptr<SourceListings> lentListings_;
};

}  // namespace CorvaneMIMEEngineCommon
