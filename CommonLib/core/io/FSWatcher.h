#pragma once
// File-system change watching with inotify, and a repeating ticker thread.
//
// FSWatcher watches one path. A file (or a path that does not exist yet) is watched through
// its folder, filtered by name, so a file that is deleted and made again is still watched; a
// directory is watched itself and reports its entries. Each watcher has one thread that waits
// in poll(); stopping wakes it at once and joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace CorvaneMIMEEngineCommon {

// Receives file-system events; paths are UTF-8, "" stands for the unknown side of a move.
// Called on the watcher's thread.
class NotificationListener {
 public:
  virtual ~NotificationListener() = default;
  virtual void OnFileCreated(const std::string& path) = 0;
  virtual void OnFileModified(const std::string& path) = 0;
  virtual void OnFileRemoved(const std::string& path) = 0;
  virtual void OnFileMoved(const std::string& fromPath, const std::string& toPath) = 0;
};

class FSWatcher {
 public:
  // Starts watching at once. A folder that cannot be watched (missing, unreadable, no inotify
  // descriptors left) gives an idle watcher that reports nothing.
  FSWatcher(const std::string& path, std::shared_ptr<NotificationListener> listener);
  ~FSWatcher();  // Stop
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  // Ends the thread and waits for it; never call it from the listener.
  void Stop();
  bool IsWatching() const { return running_.load(); }

 private:
  void WatchLoop();
  void Dispatch(uint32_t mask, const std::string& path);

  std::shared_ptr<NotificationListener> listener_;
  std::string path_;        // what is reported
  std::string watchedDir_;  // what inotify watches
  std::string name_;        // the entry of watchedDir_ that is reported; "" for every entry
  std::atomic<bool> running_{false};
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// Runs `tick` every `interval` on a thread of its own until it is destroyed. Destroying it
// from another thread wakes and joins the thread; destroying it from inside `tick` (the last
// owner let go there) lets the thread end by itself after that tick.
class IntervalTicker {
 public:
  IntervalTicker(std::chrono::milliseconds interval, std::function<void()> tick);
  ~IntervalTicker();
  IntervalTicker(const IntervalTicker&) = delete;
  IntervalTicker& operator=(const IntervalTicker&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace CorvaneMIMEEngineCommon
