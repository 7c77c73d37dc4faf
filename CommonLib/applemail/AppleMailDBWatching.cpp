/*
 * Turns a shared changed flag into one content notification by polling it on a ticker and waiting
 * for a tick that finds it quiet.
 */
#include "applemail/AppleMailDBWatching.h"

#include "applemail/AppleMailDBStoreSQLITE.h"
#include "core/model/Notifications.h"
#include "core/runtime/UUID.h"

namespace CorvaneMIMEEngineCommon {

AppleMailSyncInvoker::AppleMailSyncInvoker(const std::shared_ptr<AppleMailDBStoreSQLITE>& store,
                                           std::shared_ptr<std::atomic<bool>> changed)
    : store_(store), changed_(std::move(changed)) {
  info_._version = 1;
  info_._scheduleType = kScheduleRepeating;
  info_._time = 15;
  info_._weekFlag = 0;
  info_._scheduleUID = GenerateUUIDString();
}

AppleMailSyncInvoker::~AppleMailSyncInvoker() = default;

void AppleMailSyncInvoker::Start(std::chrono::milliseconds interval) {
  // Needs a shared_ptr to own the invoker already; in the constructor this would be empty and no
  // tick would do anything.
  std::weak_ptr<AppleMailSyncInvoker> self = weak_from_this();
  ticker_ = std::make_unique<IntervalTicker>(interval, [self] {
    if (std::shared_ptr<AppleMailSyncInvoker> invoker = self.lock()) invoker->Invoke(nullptr);
  });
}

void AppleMailSyncInvoker::Invoke(void* /*context*/) {
  std::shared_ptr<AppleMailDBStoreSQLITE> store = store_.lock();
  if (!store) return;
  // Reading and clearing are one atomic step, so a write landing in between is not lost. With
  // ticks at 15, 30 and 45 s, a last write at 20 s arms at 30 and posts at 45.
  if (changed_->exchange(false)) {
    armed_ = true;
  } else if (armed_) {
    armed_ = false;
    CVNotificationCenter::Instance()->Notify(std::make_shared<AssetStoreUpdateContentNotification>(store));
  }
}

}  // namespace CorvaneMIMEEngineCommon
