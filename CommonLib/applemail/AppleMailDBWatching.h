#pragma once
// The pieces with which the Envelope Index store watches its database: the listener that
// marks the store changed, and the invoker that posts one AssetStoreUpdateContentNotification
// once the changes have come to rest.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/io/FSWatcher.h"
#include "core/runtime/Scheduling.h"

namespace CorvaneMIMEEngineCommon {

class AppleMailDBStoreSQLITE;

// Sets the shared changed flag when a watched file is written. It holds the flag, not the
// store, so a watcher never keeps the store alive nor lets it go on its own thread.
class AppleMailDBUpdateListener : public NotificationListener {
 public:
  explicit AppleMailDBUpdateListener(std::shared_ptr<std::atomic<bool>> changed) : changed_(std::move(changed)) {}
  void OnFileCreated(const std::string& /*path*/) override {}
  void OnFileModified(const std::string& /*path*/) override { changed_->exchange(true); }
  void OnFileRemoved(const std::string& /*path*/) override {}
  void OnFileMoved(const std::string& /*fromPath*/, const std::string& /*toPath*/) override {}

 private:
  std::shared_ptr<std::atomic<bool>> changed_;
};

// The debounce. Each tick: a tick that finds the flag set arms the invoker and clears the
// flag; an armed tick that finds it clear posts the notification and disarms. So one
// notification follows a burst of writes, one to two intervals after the last.
class AppleMailSyncInvoker : public ICVInvocation, public std::enable_shared_from_this<AppleMailSyncInvoker> {
 public:
  AppleMailSyncInvoker(const std::shared_ptr<AppleMailDBStoreSQLITE>& store,
                       std::shared_ptr<std::atomic<bool>> changed);
  ~AppleMailSyncInvoker() override;  // stops the ticker

  // Starts ticking every `interval`; the ticker holds the invoker weakly.
  void Start(std::chrono::milliseconds interval);
  void Invoke(void* context) override;

  const SchedulingInfo& GetSchedulingInfo() const { return info_; }

 private:
  std::weak_ptr<AppleMailDBStoreSQLITE> store_;
  std::shared_ptr<std::atomic<bool>> changed_;
  bool armed_ = false;  // touched only by Invoke, on the ticker's thread
  SchedulingInfo info_;
  std::unique_ptr<IntervalTicker> ticker_;
};

}  // namespace CorvaneMIMEEngineCommon
