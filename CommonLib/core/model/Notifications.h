#pragma once
// Typed store and folder notifications and the process-wide centre that hands them to
// observers on the main queue (core/runtime/MainQueue.h). Posting never blocks on an observer and
// never runs observer code on the posting thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

class IAssetStore;
class IAssetFolder;

// Gives out the process-wide ids: do nothing when *id is non-zero, else store the next value
// of the counter (so ids start at 1 and are never reused).
void NextNotificationTypeId(int64_t* id);
void NextSenderTypeId(int64_t* id);

// Sender type ids of the two families (all folders share one, all stores another).
int64_t FolderSenderTypeId();
int64_t StoreSenderTypeId();

// Interface base of stores and folders: things that post notifications.
class ICVNotificationSender {
 public:
  virtual ~ICVNotificationSender() = default;
  virtual int64_t GetSenderTypeId() = 0;
};

class ICVNotification {
 public:
  explicit ICVNotification(std::shared_ptr<ICVNotificationSender> sender)
      : sender_(std::move(sender)) {}
  virtual ~ICVNotification() = default;
  std::shared_ptr<ICVNotificationSender> GetSender() const { return sender_; }
  virtual int64_t GetType() const = 0;

 private:
  // Strong: a posted notification keeps its sender alive until delivery is over.
  std::shared_ptr<ICVNotificationSender> sender_;
};

// Base of every store and folder notification; the store may be empty when it is gone.
class CVStoreNotificationBase : public ICVNotification {
 public:
  explicit CVStoreNotificationBase(const std::shared_ptr<IAssetStore>& store);
  int64_t GetType() const override;
  std::weak_ptr<IAssetStore> GetAssetStore() const { return store_; }

  static int64_t TypeId();

 private:
  std::weak_ptr<IAssetStore> store_;
};

class AssetStoreOpenNotification : public CVStoreNotificationBase {
 public:
  using CVStoreNotificationBase::CVStoreNotificationBase;
  int64_t GetType() const override;
  static int64_t TypeId();
};

class AssetStoreCloseNotification : public CVStoreNotificationBase {
 public:
  using CVStoreNotificationBase::CVStoreNotificationBase;
  int64_t GetType() const override;
  static int64_t TypeId();
};

// Base of the notifications about one folder; the folder is held weakly, so a notification
// never keeps a folder alive (an observer finds the pointer expired and ignores it).
class CVFolderNotificationBase : public CVStoreNotificationBase {
 public:
  CVFolderNotificationBase(const std::shared_ptr<IAssetStore>& store,
                           const std::shared_ptr<IAssetFolder>& folder)
      : CVStoreNotificationBase(store), folder_(folder) {}
  std::weak_ptr<IAssetFolder> GetFolder() const { return folder_; }

 private:
  std::weak_ptr<IAssetFolder> folder_;
};

class AssetFolderCreateNotification : public CVFolderNotificationBase {
 public:
  using CVFolderNotificationBase::CVFolderNotificationBase;
  int64_t GetType() const override;
  static int64_t TypeId();
};

class AssetStoreUpdateContentNotification : public CVStoreNotificationBase {
 public:
  explicit AssetStoreUpdateContentNotification(const std::shared_ptr<IAssetStore>& store,
                                               std::set<std::string> folderUids = {})
      : CVStoreNotificationBase(store), folderUids(std::move(folderUids)) {}
  int64_t GetType() const override;
  static int64_t TypeId();

  std::set<std::string> folderUids;  // folders whose content changed; may be empty
};

class AssetFolderDeleteNotification : public CVStoreNotificationBase {
 public:
  AssetFolderDeleteNotification(const std::shared_ptr<IAssetStore>& store, std::string uid)
      : CVStoreNotificationBase(store), folderUid(std::move(uid)) {}
  int64_t GetType() const override;
  static int64_t TypeId();

  std::string folderUid;
};

class AssetFolderAttributeUpdateNotification : public CVFolderNotificationBase {
 public:
  AssetFolderAttributeUpdateNotification(const std::shared_ptr<IAssetStore>& store,
                                         const std::shared_ptr<IAssetFolder>& folder,
                                         std::string uid)
      : CVFolderNotificationBase(store, folder), folderUid_(std::move(uid)) {}
  int64_t GetType() const override;
  static int64_t TypeId();
  std::string GetFolderUID() const { return folderUid_; }

 private:
  std::string folderUid_;
};

class AssetFolderMoveNotification : public CVFolderNotificationBase {
 public:
  using CVFolderNotificationBase::CVFolderNotificationBase;
  int64_t GetType() const override;
  static int64_t TypeId();
};

// Receives notifications, always on the thread that drains the main queue.
class ICVNotificationObserver {
 public:
  virtual ~ICVNotificationObserver() = default;
  virtual void OnNotification(std::shared_ptr<ICVNotification> notification) = 0;
};

// One registration. The observer is held weakly: an observer that has gone is skipped.
struct CVObserverEntry {
  std::atomic<bool> active{true};
  std::weak_ptr<ICVNotificationObserver> observer;
};

class CVNotificationCenter {
 public:
  static CVNotificationCenter* Instance();

  // Copies the observer list of the notification's type and, when it is not empty, posts
  // one delivery closure to the main queue. Never runs observers on this thread.
  void Notify(std::shared_ptr<ICVNotification> notification);

  // Registers the observer for one notification type; the entry is the handle for removal.
  std::shared_ptr<CVObserverEntry> AddObserver(
      int64_t notificationType, const std::shared_ptr<ICVNotificationObserver>& observer);
  // Deactivates the entry (deliveries already posted skip it) and drops it from its list.
  void RemoveObserver(int64_t notificationType, const std::shared_ptr<CVObserverEntry>& entry);

  // Number of types that have a (possibly empty) list; for tests.
  size_t ObservedTypeCount() const;

 private:
  using ObserverList = std::vector<std::shared_ptr<CVObserverEntry>>;
  mutable std::recursive_mutex mutex_;
  std::map<int64_t, ObserverList> observers_;
};

}  // namespace CorvaneMIMEEngineCommon
