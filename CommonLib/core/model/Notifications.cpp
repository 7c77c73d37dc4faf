/*
 * Numbers the notification and sender types and delivers notifications to observers through the
 * main queue. Each class answers its id both statically and through GetType, and that id is the
 * key under which observers are listed. Notify copies the list under the mutex and posts a
 * closure; the closure checks each registration again when it runs, so a removal in between still
 * counts.
 */
#include "core/model/Notifications.h"

#include <algorithm>

#include "core/model/AssetInterfaces.h"
#include "core/runtime/MainQueue.h"

namespace CorvaneMIMEEngineCommon {
namespace {

// Guards the two counters; ids are normally all assigned before main, the lock only covers
// a lazy assignment that might otherwise race.
std::mutex& CounterMutex() {
  // A function-local static is built on first use, so ids can be given out from static
  // initialisers of other files, whatever order those run in.
  static std::mutex m;
  return m;
}
int64_t g_notificationCounter = 0;
int64_t g_senderCounter = 0;

void NextId(int64_t* id, int64_t& counter) {
  if (id == nullptr) return;
  std::lock_guard<std::mutex> lock(CounterMutex());
  // Zero means not yet assigned. The test sits inside the lock so that two threads asking for the
  // same id cannot both advance the counter.
  if (*id != 0) return;
  *id = ++counter;
}

int64_t g_folderSenderId = 0;
int64_t g_storeSenderId = 0;

// Notification id variables in their assignment order; the reserved slots keep the ids of
// the concrete classes stable (10..16).
int64_t g_storeNotificationBaseId = 0;
int64_t g_reservedBefore[8] = {};
int64_t g_folderCreateId = 0;
int64_t g_folderDeleteId = 0;
int64_t g_folderAttributeUpdateId = 0;
int64_t g_folderMoveId = 0;
int64_t g_storeUpdateContentId = 0;
int64_t g_storeOpenId = 0;
int64_t g_storeCloseId = 0;
int64_t g_reservedAfter[2] = {};

int64_t IdOf(int64_t& variable) {
  if (variable == 0) NextNotificationTypeId(&variable);
  return variable;
}

// Assigns every id before main runs, while the process has one thread.
const bool g_idsAssigned = [] {
  NextSenderTypeId(&g_folderSenderId);
  NextSenderTypeId(&g_storeSenderId);
  // The order fixes the numbers: the base gets 1, the eight reserved slots 2 to 9, the seven
  // concrete classes 10 to 16 and the last two slots 17 and 18. An id inserted earlier in the
  // sequence would shift those after it.
  NextNotificationTypeId(&g_storeNotificationBaseId);
  for (int64_t& v : g_reservedBefore) NextNotificationTypeId(&v);
  for (int64_t* v : {&g_folderCreateId, &g_folderDeleteId, &g_folderAttributeUpdateId,
                     &g_folderMoveId, &g_storeUpdateContentId, &g_storeOpenId, &g_storeCloseId})
    NextNotificationTypeId(v);
  for (int64_t& v : g_reservedAfter) NextNotificationTypeId(&v);
  return true;
}();

}  // namespace

void NextNotificationTypeId(int64_t* id) { NextId(id, g_notificationCounter); }
void NextSenderTypeId(int64_t* id) { NextId(id, g_senderCounter); }

int64_t FolderSenderTypeId() {
  if (g_folderSenderId == 0) NextSenderTypeId(&g_folderSenderId);
  return g_folderSenderId;
}
int64_t StoreSenderTypeId() {
  if (g_storeSenderId == 0) NextSenderTypeId(&g_storeSenderId);
  return g_storeSenderId;
}

// The store is passed on twice: as the strong sender, which keeps it alive until the notification
// is gone, and as the weak pointer that GetAssetStore returns. A null store leaves both empty.
CVStoreNotificationBase::CVStoreNotificationBase(const std::shared_ptr<IAssetStore>& store)
    : ICVNotification(std::shared_ptr<ICVNotificationSender>(store)), store_(store) {}

// Both functions read the same variable, so an observer registered under a class's TypeId()
// matches what the virtual GetType() answers for its objects. A class without its own pair would
// inherit its base's id.
#define CV_NOTIFICATION_TYPE(Class, variable)                      \
  int64_t Class::TypeId() { return IdOf(variable); }               \
  int64_t Class::GetType() const { return TypeId(); }

CV_NOTIFICATION_TYPE(CVStoreNotificationBase, g_storeNotificationBaseId)
CV_NOTIFICATION_TYPE(AssetStoreOpenNotification, g_storeOpenId)
CV_NOTIFICATION_TYPE(AssetStoreCloseNotification, g_storeCloseId)
CV_NOTIFICATION_TYPE(AssetFolderCreateNotification, g_folderCreateId)
CV_NOTIFICATION_TYPE(AssetStoreUpdateContentNotification, g_storeUpdateContentId)
CV_NOTIFICATION_TYPE(AssetFolderDeleteNotification, g_folderDeleteId)
CV_NOTIFICATION_TYPE(AssetFolderAttributeUpdateNotification, g_folderAttributeUpdateId)
CV_NOTIFICATION_TYPE(AssetFolderMoveNotification, g_folderMoveId)
#undef CV_NOTIFICATION_TYPE

CVNotificationCenter* CVNotificationCenter::Instance() {
  // Thread-safe first use (a function-local static); never destroyed.
  static CVNotificationCenter* centre = new CVNotificationCenter();
  return centre;
}

void CVNotificationCenter::Notify(std::shared_ptr<ICVNotification> notification) {
  if (!notification) return;
  ObserverList copy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Looking up with [] adds an empty list for a type nobody observes, and ObservedTypeCount
    // counts that too.
    copy = observers_[notification->GetType()];
  }
  if (copy.empty()) return;
  // Posted after the lock is released. The closure owns the copied list and the notification, so
  // an observer added after the copy does not get this one.
  DispatchToMainQueue([list = std::move(copy), notification = std::move(notification)] {
    for (const std::shared_ptr<CVObserverEntry>& entry : list) {
      if (!entry->active.load()) continue;
      // The locked pointer keeps the observer alive for the length of its call.
      if (std::shared_ptr<ICVNotificationObserver> observer = entry->observer.lock())
        observer->OnNotification(notification);
    }
  });
}

// Duplicates are not filtered: an observer added twice for a type has two entries and is called
// twice. The caller must keep its own strong reference to the observer, as the entry holds only a
// weak one.
std::shared_ptr<CVObserverEntry> CVNotificationCenter::AddObserver(
    int64_t notificationType, const std::shared_ptr<ICVNotificationObserver>& observer) {
  auto entry = std::make_shared<CVObserverEntry>();
  entry->observer = observer;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  observers_[notificationType].push_back(entry);
  return entry;
}

void CVNotificationCenter::RemoveObserver(int64_t notificationType,
                                          const std::shared_ptr<CVObserverEntry>& entry) {
  if (!entry) return;
  // Cleared before the list is touched, because closures already posted hold their own copy of the
  // list and see only this flag.
  entry->active.store(false);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = observers_.find(notificationType);
  if (it == observers_.end()) return;
  ObserverList& list = it->second;
  // The list stays in the map even when it becomes empty, so ObservedTypeCount does not go down.
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

size_t CVNotificationCenter::ObservedTypeCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return observers_.size();
}

}  // namespace CorvaneMIMEEngineCommon
