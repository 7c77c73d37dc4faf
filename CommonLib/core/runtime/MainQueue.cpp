/*
 * Passes closures from posting threads to the draining one through a single mutex-guarded deque.
 * The mutex covers just the queue and handler accesses, so a running closure or the wake handler
 * can itself post without deadlock.
 */
#include "core/runtime/MainQueue.h"

#include <utility>

namespace CorvaneMIMEEngineCommon {

MainQueue& MainQueue::Instance() {
  static MainQueue* queue = new MainQueue();  // never destroyed: threads may post at exit
  return *queue;
}

void MainQueue::Post(std::function<void()> closure) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(closure));
    // Copied under the lock and called after its release, so SetWakeHandler can swap the handler
    // while a post is under way.
    wake = wake_;
  }
  posted_.notify_all();
  if (wake) wake();
}

size_t MainQueue::Drain() {
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = queue_.size();
  }
  size_t ran = 0;
  while (ran < budget) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue can be shorter than the budget if another drain took closures meanwhile.
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    ++ran;
    next();  // std::bad_function_call for an empty closure
  }
  return ran;
}

bool MainQueue::WaitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
}

size_t MainQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void MainQueue::SetWakeHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(handler);
}

void DispatchToMainQueue(std::function<void()> closure) {
  MainQueue::Instance().Post(std::move(closure));
}

}  // namespace CorvaneMIMEEngineCommon
