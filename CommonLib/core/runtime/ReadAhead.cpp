#include "core/runtime/ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

#include "core/runtime/ErrorStream.h"

namespace CorvaneMIMEEngineCommon {

namespace {
std::atomic<int> g_workers{-1};
}  // namespace

unsigned ReadAheadWorkers() {
  const int set = g_workers.load();
  if (set >= 0) return static_cast<unsigned>(set);
  // One core stays with the consumer, which writes every item. The cores this process may
  // run on, which can be fewer than the machine has.
  cpu_set_t usable;
  const unsigned cores = sched_getaffinity(0, sizeof usable, &usable) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&usable))
                             : std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

void SetReadAheadWorkers(int workers) { g_workers.store(workers < 0 ? -1 : workers); }

struct ReadAhead::Slot {
  enum class State { Waiting, Running, Done };
  std::function<uint64_t()> job;
  State state = State::Waiting;
  bool queued = true;  // still in the queue: its bytes count against the bound
  bool onWorker = false;
  uint64_t bytes = 0;
  std::exception_ptr error;
  std::string errorText;

  // Runs the job on this thread, keeping what it writes to the error stream and what it
  // throws for the moment its result is taken. Called without the mutex.
  void RunKept() {
    ErrorTextCapture capture;
    try {
      bytes = job();
    } catch (...) {
      error = std::current_exception();
    }
    errorText = capture.Take();
  }
};

// Every wait is counted, and a thread is woken only when it waits for what happened: a
// futex call and a context switch per job cost the writer's thread more than the hand-over.
// Notices go out after the mutex is released, so the woken thread does not block on it.
struct ReadAhead::Shared {
  // A worker asleep; woken on its own, so one job wakes one worker.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };

  Limits limits;
  // A sleeping worker is woken once this many jobs wait, or once the results done ahead of
  // the consumer are this few: it then runs several jobs for one wake-up.
  size_t wakeAt = 1;
  mutable std::mutex mutex;
  // Jobs in the order queued; those not started are the last `waiting` of them, since every
  // thread starts the oldest job not started.
  std::deque<std::shared_ptr<Slot>> slots;
  size_t waiting = 0;
  size_t done = 0;  // of them finished
  uint64_t doneBytes = 0;
  bool stopped = false;
  bool exiting = false;
  std::unique_ptr<Sleeper[]> sleeperOf;  // one per worker, alive as long as the threads
  std::vector<Sleeper*> asleep;
  // The consumer waits for `awaited` to finish, or for any job when it is null (Clear).
  std::condition_variable finished;
  bool consumerWaits = false;
  const Slot* awaited = nullptr;
  std::vector<std::thread> threads;

  // Out of the queue: its bytes no longer count against the bound once it is done. A job
  // still running never counts them (it is out of the queue when it ends), so only a done
  // one gives them back: taking back what was never counted would wrap the count and end
  // all read-ahead. Called with the mutex held; null when the queue is empty.
  std::shared_ptr<Slot> PopFront() {
    if (slots.empty()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(slots.front());
    slots.pop_front();
    slot->queued = false;
    if (slot->state == Slot::State::Waiting) --waiting;
    if (slot->state == Slot::State::Done) {
      --done;
      doneBytes -= slot->bytes;
    }
    return slot;
  }

  // The oldest job not started, now marked running; null when none waits.
  std::shared_ptr<Slot> StartNext() {
    if (waiting == 0) return nullptr;
    std::shared_ptr<Slot> slot = slots[slots.size() - waiting];
    --waiting;
    slot->state = Slot::State::Running;
    return slot;
  }

  // A sleeping worker to wake for the jobs waiting, marked woken; null when none should be.
  // Called with the mutex held; the caller notifies it once the mutex is released.
  Sleeper* WorkerToWake() {
    if (asleep.empty() || waiting == 0 || stopped) return nullptr;
    if (waiting < wakeAt && done > wakeAt) return nullptr;
    Sleeper* sleeper = asleep.back();
    asleep.pop_back();
    sleeper->woken = true;
    return sleeper;
  }

  // Records the end of a job run off the consumer's path; tells whether the consumer waits
  // for it. Called with the mutex held.
  bool Finish(Slot& slot) {
    slot.state = Slot::State::Done;
    if (slot.queued) {
      ++done;
      doneBytes += slot.bytes;
    }
    return consumerWaits && (awaited == nullptr || awaited == &slot);
  }

  void Work(Sleeper& me) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!exiting) {
      std::shared_ptr<Slot> slot = stopped ? nullptr : StartNext();
      if (!slot) {
        me.woken = false;
        asleep.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || exiting; });
        continue;
      }
      slot->onWorker = true;
      // Jobs enough for another sleeping worker: this one wakes it, not the consumer.
      Sleeper* peer = WorkerToWake();
      lock.unlock();
      if (peer) peer->cv.notify_one();
      slot->RunKept();
      lock.lock();
      if (Finish(*slot)) {
        lock.unlock();
        finished.notify_one();
        lock.lock();
      }
    }
  }
};

ReadAhead::ReadAhead(unsigned workers, Limits limits) : shared_(std::make_shared<Shared>()), workers_(workers) {
  shared_->limits = limits;
  if (shared_->limits.items == 0) shared_->limits.items = 1;
  shared_->wakeAt = shared_->limits.wakeAt > 0 ? std::min(shared_->limits.wakeAt, shared_->limits.items)
                                               : std::clamp<size_t>(shared_->limits.items / 4, 1, 8);
}

ReadAhead::~ReadAhead() {
  {
    // Notified under the mutex: a worker that sees `exiting` may end at once.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->exiting = true;
    for (Shared::Sleeper* sleeper : shared_->asleep) sleeper->cv.notify_one();
  }
  for (std::thread& thread : shared_->threads) thread.join();
}

void ReadAhead::StartWorkers() {
  shared_->sleeperOf = std::make_unique<Shared::Sleeper[]>(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    try {
      shared_->threads.emplace_back([shared = shared_.get(), i] { shared->Work(shared->sleeperOf[i]); });
    } catch (const std::system_error&) {
      // nothing lost: a worker the system cannot start (no room for its stack under an
      // address-space limit, the process's thread limit) leaves its jobs to the consumer,
      // which runs every job no worker has started; the walk is slower, not failed.
      break;
    }
  }
  // Those that started are all there will be: no later job tries again.
  workers_ = static_cast<unsigned>(shared_->threads.size());
}

bool ReadAhead::HasRoom() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->slots.size() < shared_->limits.items && shared_->doneBytes < shared_->limits.bytes;
}

size_t ReadAhead::Size() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->slots.size();
}

void ReadAhead::Push(std::function<uint64_t()> job) {
  // Threads start with the first job, so a walk with nothing to read ahead starts none.
  if (shared_->threads.empty() && workers_ > 0) StartWorkers();
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  Shared::Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->slots.push_back(std::move(slot));
    ++shared_->waiting;
    wake = shared_->WorkerToWake();
  }
  if (wake) wake->cv.notify_one();
}

bool ReadAhead::TakeFront() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  std::shared_ptr<Slot> slot = shared_->PopFront();
  if (!slot) return false;
  if (slot->state == Slot::State::Waiting) {
    slot->state = Slot::State::Running;
    // Fewer results ahead: a sleeping worker may be due.
    Shared::Sleeper* wake = shared_->WorkerToWake();
    lock.unlock();
    if (wake) wake->cv.notify_one();
    slot->job();  // here, as without read-ahead: its errors and reports are this thread's
    return false;
  }
  while (slot->state != Slot::State::Done) {
    // Rather than sleep while a worker ends this one, run the next job not started here;
    // its result waits in the queue, in order, with its error lines, like a worker's.
    const bool runAhead = shared_->limits.runAhead && !shared_->stopped;
    if (std::shared_ptr<Slot> next = runAhead ? shared_->StartNext() : nullptr) {
      lock.unlock();
      next->RunKept();
      lock.lock();
      shared_->Finish(*next);
      continue;
    }
    shared_->consumerWaits = true;
    shared_->awaited = slot.get();
    shared_->finished.wait(lock, [&] { return slot->state == Slot::State::Done; });
    shared_->consumerWaits = false;
  }
  Shared::Sleeper* wake = shared_->WorkerToWake();
  lock.unlock();
  if (wake) wake->cv.notify_one();
  if (!slot->errorText.empty()) WriteErrorText(slot->errorText);
  if (slot->error) std::rethrow_exception(slot->error);
  return slot->onWorker;
}

void ReadAhead::DropFront() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::shared_ptr<Slot> slot = shared_->PopFront();
  if (!slot) return;
  if (slot->state == Slot::State::Waiting) slot->state = Slot::State::Done;  // never starts
}

void ReadAhead::Clear() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  std::vector<std::shared_ptr<Slot>> running;
  for (std::shared_ptr<Slot>& slot : shared_->slots) {
    slot->queued = false;
    if (slot->state == Slot::State::Running) running.push_back(slot);
  }
  shared_->slots.clear();
  shared_->waiting = 0;
  shared_->done = 0;
  shared_->doneBytes = 0;
  // A dropped job still running may use what its owner is about to free.
  shared_->consumerWaits = true;
  shared_->awaited = nullptr;
  shared_->finished.wait(lock, [&] {
    return std::all_of(running.begin(), running.end(),
                       [](const std::shared_ptr<Slot>& slot) { return slot->state == Slot::State::Done; });
  });
  shared_->consumerWaits = false;
}

void ReadAhead::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopped = true;
}

}  // namespace CorvaneMIMEEngineCommon
