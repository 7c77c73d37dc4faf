#pragma once
// The engine's main queue: any thread posts closures; the one thread that drains the queue
// (the window's event loop, or the CLI and tests themselves) runs them in posting order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace CorvaneMIMEEngineCommon {

class MainQueue {
 public:
  // The process-wide queue (created on first use, thread-safe).
  static MainQueue& Instance();

  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues the closure and returns at once; never runs it on the calling thread.
  void Post(std::function<void()> closure);

  // Runs, in order, the closures that were queued when the call began (closures they post
  // wait for the next drain) and answers how many ran. A closure that throws passes the
  // exception on; the closures behind it stay queued.
  size_t Drain();

  // Waits until something is queued or the timeout passes; answers whether work is queued.
  bool WaitForWork(std::chrono::milliseconds timeout);

  size_t PendingCount() const;

  // Called (on the posting thread, outside the queue's lock) after each Post, so that an
  // event loop can schedule a drain. Empty by default.
  void SetWakeHandler(std::function<void()> handler);

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
};

// Posts the closure to the main queue and returns at once. When it runs, an empty function
// object raises std::bad_function_call.
void DispatchToMainQueue(std::function<void()> closure);

}  // namespace CorvaneMIMEEngineCommon
