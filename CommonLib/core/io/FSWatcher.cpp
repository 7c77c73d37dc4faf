/*
 * Watches one file or folder through inotify on a background thread, and separately runs a
 * callback at a fixed pause on a thread of its own. A watched file is followed through its parent
 * folder, with events for other names dropped. Events go from the descriptor through WatchLoop to
 * Dispatch, which calls the listener on the watching thread. Stop ends that thread through an
 * atomic flag and an eventfd, while the ticker uses a flag and condition variable in shared state.
 */
#include "core/io/FSWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/runtime/ErrorStream.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

FSWatcher::FSWatcher(const std::string& path, std::shared_ptr<NotificationListener> listener)
    : listener_(std::move(listener)), path_(path) {
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) {
    watchedDir_ = path;
  } else {
    // A path that does not exist yet also lands here, so a file can be watched before it is
    // created. "/a/b.txt" watches "/a" for "b.txt"; a bare "b.txt" watches ".".
    const fs::path p(path);
    watchedDir_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    name_ = p.filename().string();
    if (name_.empty()) return;
  }
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return;
  const uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                          IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Descriptor 0 is as good as any other.
  if (wakeFd_ < 0 || inotify_add_watch(inotifyFd_, watchedDir_.c_str(), events) < 0) {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::close(inotifyFd_);
    inotifyFd_ = wakeFd_ = -1;
    return;
  }
  // Set before the thread starts, because WatchLoop leaves at once when it finds the flag false.
  running_ = true;
  thread_ = std::thread([this] { WatchLoop(); });
}

FSWatcher::~FSWatcher() { Stop(); }

void FSWatcher::Stop() {
  // The exchange lets only one call write the wake-up. The poll has no timeout, so clearing the
  // flag alone would not end it.
  if (running_.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }
  // The descriptors are closed only after the join, since the loop polls and reads them until it
  // returns.
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  inotifyFd_ = wakeFd_ = -1;
  listener_.reset();
}

void FSWatcher::Dispatch(uint32_t mask, const std::string& path) {
  if (!listener_) return;
  // A rename arrives as two separate events, so each call leaves the side it does not know empty.
  if (mask & IN_MOVED_FROM) listener_->OnFileMoved(path, "");
  else if (mask & IN_MOVED_TO) listener_->OnFileMoved("", path);
  else if (mask & IN_CREATE) listener_->OnFileCreated(path);
  else if (mask & IN_DELETE) listener_->OnFileRemoved(path);
  else listener_->OnFileModified(path);
}

void FSWatcher::WatchLoop() {
  alignas(struct inotify_event) char buffer[16 * 1024];
  while (running_.load()) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ErrorPrintf("ERROR: An error occurred while watching %s.  The error was %s.\n", path_.c_str(),
                  std::strerror(errno));
      break;
    }
    if (!running_.load() || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
    if (length <= 0) continue;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Records vary in length: a 16-byte header with a 16-byte name field advances by 32. The
      // field is padded with NULs, which building the string from a C string drops.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (offset > length) break;
      const std::string entry = event->len ? std::string(event->name) : std::string();
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: the watched file may have changed.
        Dispatch(IN_MODIFY, path_);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The folder itself has gone: nothing more can come.
        if (name_.empty()) Dispatch(IN_DELETE, path_);
        continue;
      }
      if (entry.empty()) continue;
      if (!name_.empty()) {
        if (entry == name_) Dispatch(event->mask, path_);
      } else {
        Dispatch(event->mask, (fs::path(path_) / entry).string());
      }
    }
  }
}

IntervalTicker::IntervalTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
  // The thread keeps its own reference to the state and the work, so it can outlive the
  // ticker when the ticker is destroyed from inside a tick. It starts by taking the mutex held
  // here until thread_ is assigned: a tick that destroys the ticker reads thread_ after that.
  std::lock_guard<std::mutex> started(state_->mutex);
  thread_ = std::thread([state = state_, interval, tick = std::move(tick)] {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stop) {
      // True means stop was set; a timeout gives false and runs a tick. The pause is counted from
      // the end of a tick: 100 ms with a 30 ms tick starts one about every 130 ms.
      if (state->wake.wait_for(lock, interval, [&] { return state->stop; })) break;
      // Released during the tick so that the destructor can take the mutex meanwhile, even from
      // inside the tick.
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

IntervalTicker::~IntervalTicker() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself. Once detached, it returns from the tick, sees stop and ends.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

}  // namespace CorvaneMIMEEngineCommon
