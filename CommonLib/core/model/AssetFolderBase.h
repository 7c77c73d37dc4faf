#pragma once
// The tree part shared by every folder: identity (display name, full path, UID derived from
// the full path), weak links to store and parent, children ordered by UID, and the tree
// operations with the notifications they post. Nothing here touches the disk.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

class AssetFolderBase : public IAssetFolderMutable,
                        public std::enable_shared_from_this<AssetFolderBase> {
 public:
  // Type 7 when the parent is alive, else 9. An empty display name is taken from the last
  // component of `path` ("." when it ends in "/"). The folder starts detached: attaching it
  // to the parent is the caller's job (AddSubFolder).
  AssetFolderBase(const std::wstring& displayName, const std::string& path,
                  std::weak_ptr<IAssetStoreMutable> store,
                  std::weak_ptr<IAssetFolderMutable> parent, bool flag);
  ~AssetFolderBase() override = default;

  // Attaches `child`: false (nothing changed) when it belongs to another store, would make a
  // cycle, or a child with its UID is already present.
  bool AddSubFolder(const std::shared_ptr<AssetFolderBase>& child);
  // Attaches a folder read from a source: when a child of its name is there already (names
  // that differ only in bytes that are not UTF-8 decode alike), it is kept apart as
  // "name (1)", "name (2)", ... False only as AddSubFolder is for another store or a cycle.
  bool AddSourceSubFolder(const std::shared_ptr<AssetFolderBase>& child);

  int64_t GetSenderTypeId() override;

  // IAssetFolder
  int32_t GetFolderType() override { return folderType_.load(); }
  int64_t GetItemCount() override { return itemCount_.load(); }
  int32_t GetReserved5() override { return 0; }
  int32_t GetReserved6() override { return 0; }
  std::wstring GetDisplayName(bool flag = true) override;
  std::wstring GetFullPath() override;
  std::string GetFolderPath() override { return folderPath_; }
  std::shared_ptr<IAssetFolder> GetParentFolder() override;
  std::shared_ptr<IAssetStore> GetAssetStore() override;
  int32_t UpdateItemCount() override { return 0; }
  int32_t LoadSubFolders() override;
  std::vector<std::shared_ptr<IAssetFolder>> GetSubFolders() override;
  uint64_t GetSubFolderCount() override;
  std::wstring GetUnreadReason() override;
  // Marks the folder as one whose contents could not be read, and why (the system's reason,
  // or the link not followed).
  void SetUnreadReason(const std::wstring& reason);
  std::shared_ptr<IAssetFolder> FindSubFolderByName(const std::wstring& name) override;
  std::shared_ptr<IAssetFolder> FindSubFolderByUID(const std::string& uid) override;
  // Percent-escaped UTF-8 of the full path (kept up to date by RebuildFullPath).
  std::string GetFolderUID() override;
  uint16_t GetAttributes() override { return attributes_.load(); }
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  int32_t RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& reserved1,
                        const std::shared_ptr<void>& reserved2,
                        std::shared_ptr<IAsset>& out) override;
  int32_t ResetSyncState(const std::shared_ptr<void>& reserved1,
                         const std::shared_ptr<void>& reserved2, bool dropState) override;

  // IAssetFolderMutable
  std::shared_ptr<IAssetStoreMutable> GetAssetStoreMutable() override;
  // Base body: finds the child with `uid` (which an override has just attached) and posts
  // AssetFolderCreateNotification for it; creates nothing itself.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name,
                                                         int32_t folderType,
                                                         const std::string& uid) override;
  int32_t Delete() override;
  int32_t Rename(const std::wstring& newName) override;
  // 2 (with an error line) for a name clash, a missing parent, a move into the folder's own
  // subtree or into another store, or a parent that is not an AssetFolderBase.
  int32_t MoveTo(const std::shared_ptr<IAssetFolderMutable>& newParent) override;
  bool BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                      const PresenterPtr& presenter, const LoggerPtr& logger) override;
  void EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                    const PresenterPtr& presenter, const LoggerPtr& logger) override;
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;
  std::vector<std::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() override;
  std::shared_ptr<IAssetFolderMutable> FindSubFolderByNameMutable(
      const std::wstring& name) override;
  std::shared_ptr<IAssetFolderMutable> FindSubFolderByUIDMutable(const std::string& uid) override;
  std::wstring MakeUniqueSubFolderName(const std::wstring& name) override;
  void SetAttributes(uint16_t attributes) override;
  std::string GetSourceIdentifier() override { return {}; }
  void RebuildFullPath() override;
  std::vector<std::string> GetDeferredItems() override { return {}; }

 protected:
  std::recursive_mutex& FolderMutex() { return mutex_; }

  std::atomic<int32_t> folderType_;
  std::atomic<int64_t> itemCount_{-1};
  std::atomic<uint16_t> attributes_{0};
  std::atomic<bool> childrenLoaded_{false};
  const bool flag_;  // kept for the concrete folders

 private:
  struct ByUID {
    using is_transparent = void;  // a child is found by its UID alone
    bool operator()(const std::shared_ptr<AssetFolderBase>& a,
                    const std::shared_ptr<AssetFolderBase>& b) const;
    bool operator()(const std::shared_ptr<AssetFolderBase>& a, const std::string& uid) const;
    bool operator()(const std::string& uid, const std::shared_ptr<AssetFolderBase>& b) const;
  };
  using ChildSet = std::set<std::shared_ptr<AssetFolderBase>, ByUID>;

  template <typename Ptr>
  std::vector<Ptr> CopyChildren();
  std::shared_ptr<AssetFolderBase> FindChild(const std::function<bool(AssetFolderBase&)>& match);
  bool RemoveChild(const std::shared_ptr<AssetFolderBase>& child);
  // The one way into and out of children_, which keeps childNames_ with it (under mutex_).
  bool InsertChild(const std::shared_ptr<AssetFolderBase>& child);
  void EraseChild(ChildSet::iterator at);
  std::shared_ptr<IAssetFolderMutable> LockParent();
  void SetParent(std::weak_ptr<IAssetFolderMutable> parent);
  bool MatchesByName();
  void ReportMoveFailure(const std::shared_ptr<IAssetFolderMutable>& newParent);

  mutable std::recursive_mutex mutex_;  // the children set (see the .cpp on lock order)
  ChildSet children_;
  // The children by display name as they had when they went into children_ (a name changes
  // only while its folder is out of it: Rename): a lookup by name does not walk every child.
  std::multimap<std::wstring, AssetFolderBase*> childNames_;
  mutable std::mutex fieldsMutex_;  // name, path, UID, parent link; a leaf lock
  std::wstring displayName_;
  std::wstring fullPath_;
  std::wstring unreadReason_;
  std::string uid_;
  const std::string folderPath_;
  const std::weak_ptr<IAssetStoreMutable> store_;
  std::weak_ptr<IAssetFolderMutable> parent_;
};

}  // namespace CorvaneMIMEEngineCommon
