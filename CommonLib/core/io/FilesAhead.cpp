#include "core/io/FilesAhead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace CorvaneMIMEEngineCommon {
namespace FilesAhead {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<int*> kept;  // the owners' descriptors
  int places = 0;                 // files made or kept ahead now
  bool stopped = false;
  std::condition_variable settled;  // a file in the making was kept or given up

  // Files being written now, not kept yet.
  int Making() const { return places - static_cast<int>(kept.size()); }
};

Registry& Files() {
  static Registry* registry = new Registry;  // never destroyed: workers may leave after exit
  return *registry;
}

}  // namespace

bool Reserve(int most) {
  Registry& r = Files();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.stopped || r.places >= most) return false;
  ++r.places;
  return true;
}

void Release() {
  Registry& r = Files();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.places;
  }
  r.settled.notify_all();
}

bool Keep(int* fd) {
  Registry& r = Files();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.stopped) return false;
    r.kept.insert(fd);
  }
  r.settled.notify_all();
  return true;
}

int Take(int* fd) {
  Registry& r = Files();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.kept.erase(fd) == 0) return -1;
  --r.places;
  const int taken = *fd;
  *fd = -1;
  return taken;
}

size_t DropAll() {
  Registry& r = Files();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.stopped = true;
  // A file a worker is writing now holds room too: its write ends soon (whole, or refused), and
  // it is then given up, as no file is kept any more.
  const size_t making = static_cast<size_t>(std::max(r.Making(), 0));
  r.settled.wait(lock, [&] { return r.Making() <= 0; });
  const size_t dropped = r.kept.size() + making;
  for (int* fd : r.kept) {
    // nothing lost: a file made ahead has no name; its item is written by the writer itself.
    ::close(*fd);
    *fd = -1;
    --r.places;
  }
  r.kept.clear();
  return dropped;
}

bool Stopped() {
  Registry& r = Files();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.stopped;
}

void Stop() {
  Registry& r = Files();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.stopped = true;
}

void Resume() {
  Registry& r = Files();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.stopped = false;
}

bool IsOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

bool RoomRefused(int error) { return IsOutOfRoom(error) && DropAll() > 0; }

}  // namespace FilesAhead
}  // namespace CorvaneMIMEEngineCommon
