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
  // run on, which can be fewer than the machine has: asked once per process, not at each of
  // the walks of a run (one per folder).
  static const unsigned cores = [] {
    cpu_set_t usable;
    return sched_getaffinity(0, sizeof usable, &usable) == 0 ? static_cast<unsigned>(CPU_COUNT(&usable))
                                                             : std::thread::hardware_concurrency();
  }();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

void SetReadAheadWorkers(int workers) { g_workers.store(workers < 0 ? -1 : workers); }

namespace {

// The threads of every read-ahead, started when a walk first asks for more than are idle and
// kept for the next walks of the run (of every folder and every kind of source): a folder's
// walk borrows them, it does not start and join its own. Each borrowed thread runs one task,
// a queue's worker loop, until that queue ends.
class WorkerPool {
 public:
  // A task's work answers what to run once the thread counts as idle again (the queue's
  // notice that its worker left): a queue that ends and the next one that starts find the
  // thread idle, and no thread is started for it.
  using Task = std::function<std::function<void()>()>;

  // Never destroyed: a thread may still be leaving a task while the process exits, and the
  // threads hold nothing that outlives the process.
  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  // Runs `task` on an idle thread, or on a new one; when none can be started the task is
  // dropped (the queue's consumer runs every job no worker has started).
  void Submit(Task task) {
    bool start = false;
    const uint64_t id = nextId_++;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back({id, std::move(task)});
      start = tasks_.size() > idle_;
    }
    if (!start) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      // nothing lost: a thread the system cannot start (no room for its stack under an
      // address-space limit, the process's thread limit) takes no task; the queue it was for
      // runs every job no worker has started on its consumer. The task is dropped, not left
      // waiting for a thread to come free: it holds the queue, and the queue's jobs and
      // leaving notice hold their folder, which would stay open until then.
      Task dropped;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Queued& q) { return q.id == id; });
        if (it != tasks_.end()) {
          dropped = std::move(it->task);
          tasks_.erase(it);
        }
      }
    }
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      Task task = std::move(tasks_.front().task);
      tasks_.pop_front();
      lock.unlock();
      std::function<void()> after = task();
      task = nullptr;
      lock.lock();
      ++idle_;
      if (after) {
        lock.unlock();
        after();
        after = nullptr;  // what it holds goes before the thread waits again
        lock.lock();
      }
    }
  }

  struct Queued {
    uint64_t id;
    Task task;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> tasks_;
  size_t idle_ = 0;
  std::atomic<uint64_t> nextId_{0};
};

}  // namespace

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
  // Pool threads working for this queue now; the queue ends once none is.
  unsigned working = 0;
  std::condition_variable left;
  // Run on a pool thread as it leaves this queue.
  std::function<void()> onLeaving;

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

  // One borrowed pool thread's loop: starts jobs until the queue ends; answers the notice
  // that it left, for the pool to give once the thread is idle. A task that starts after the
  // queue ended does nothing.
  static std::function<void()> Serve(const std::shared_ptr<Shared>& shared, unsigned index) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->exiting) return nullptr;
      ++shared->working;
    }
    shared->Work(shared->sleeperOf[index]);
    if (shared->onLeaving) shared->onLeaving();
    return [shared] {
      std::lock_guard<std::mutex> lock(shared->mutex);
      --shared->working;
      shared->left.notify_all();
    };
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
  // Notified under the mutex: a worker that sees `exiting` may end at once. The pool threads
  // that work for this queue leave it; a task not started yet never will.
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->exiting = true;
  for (Shared::Sleeper* sleeper : shared_->asleep) sleeper->cv.notify_one();
  shared_->left.wait(lock, [&] { return shared_->working == 0; });
}

void ReadAhead::OnWorkerLeaving(std::function<void()> onLeaving) { shared_->onLeaving = std::move(onLeaving); }

void ReadAhead::StartWorkers() {
  started_ = true;
  shared_->sleeperOf = std::make_unique<Shared::Sleeper[]>(workers_);
  // The tasks hold the queue's shared state: one that starts late finds it ended, not freed.
  for (unsigned i = 0; i < workers_; ++i)
    WorkerPool::Get().Submit([shared = shared_, i] { return Shared::Serve(shared, i); });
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
  // Threads are asked for with the first job, so a walk with nothing to read ahead borrows none.
  if (!started_ && workers_ > 0) StartWorkers();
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
