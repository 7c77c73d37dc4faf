#include "core/runtime/ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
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
  uint64_t bytes = 0;
  std::exception_ptr error;
  std::string errorText;
};

struct ReadAhead::Shared {
  Limits limits;
  mutable std::mutex mutex;
  std::condition_variable work;  // a job to start, or the end
  std::condition_variable done;  // a job finished
  std::deque<std::shared_ptr<Slot>> slots;
  uint64_t doneBytes = 0;
  bool stopped = false;
  bool exiting = false;
  std::vector<std::thread> threads;

  // Out of the queue: its bytes no longer count against the bound once it is done. Called
  // with the mutex held; null when the queue is empty.
  std::shared_ptr<Slot> PopFront() {
    if (slots.empty()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(slots.front());
    slots.pop_front();
    slot->queued = false;
    return slot;
  }

  std::shared_ptr<Slot> FirstWaiting() const {
    for (const std::shared_ptr<Slot>& slot : slots)
      if (slot->state == Slot::State::Waiting) return slot;
    return nullptr;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      std::shared_ptr<Slot> slot;
      work.wait(lock, [&] { return exiting || (!stopped && (slot = FirstWaiting())); });
      if (exiting) return;
      slot->state = Slot::State::Running;
      lock.unlock();
      uint64_t bytes = 0;
      std::exception_ptr error;
      std::string text;
      {
        ErrorTextCapture capture;
        try {
          bytes = slot->job();
        } catch (...) {
          error = std::current_exception();
        }
        text = capture.Take();
      }
      lock.lock();
      slot->state = Slot::State::Done;
      slot->bytes = bytes;
      slot->error = error;
      slot->errorText = std::move(text);
      if (slot->queued) doneBytes += bytes;
      done.notify_all();
    }
  }
};

ReadAhead::ReadAhead(unsigned workers, Limits limits) : shared_(std::make_shared<Shared>()), workers_(workers) {
  shared_->limits = limits;
  if (shared_->limits.items == 0) shared_->limits.items = 1;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->exiting = true;
  }
  shared_->work.notify_all();
  for (std::thread& thread : shared_->threads) thread.join();
}

void ReadAhead::StartWorkers() {
  for (unsigned i = 0; i < workers_; ++i) shared_->threads.emplace_back([shared = shared_.get()] { shared->Work(); });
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
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->slots.push_back(std::move(slot));
  }
  shared_->work.notify_one();
}

void ReadAhead::TakeFront() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  std::shared_ptr<Slot> slot = shared_->PopFront();
  if (!slot) return;
  if (slot->state == Slot::State::Waiting) {
    slot->state = Slot::State::Running;
    lock.unlock();
    slot->job();  // here, as without read-ahead: its errors and reports are this thread's
    return;
  }
  // A job still running when taken never counts its bytes (it is out of the queue when it
  // ends); taking back what was never counted would wrap the count and end all read-ahead.
  const bool counted = slot->state == Slot::State::Done;
  shared_->done.wait(lock, [&] { return slot->state == Slot::State::Done; });
  if (counted) shared_->doneBytes -= slot->bytes;
  lock.unlock();
  if (!slot->errorText.empty()) WriteErrorText(slot->errorText);
  if (slot->error) std::rethrow_exception(slot->error);
}

void ReadAhead::DropFront() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::shared_ptr<Slot> slot = shared_->PopFront();
  if (!slot) return;
  if (slot->state == Slot::State::Done) shared_->doneBytes -= slot->bytes;
  else if (slot->state == Slot::State::Waiting) slot->state = Slot::State::Done;  // never starts
}

void ReadAhead::Clear() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  std::vector<std::shared_ptr<Slot>> running;
  for (std::shared_ptr<Slot>& slot : shared_->slots) {
    slot->queued = false;
    if (slot->state == Slot::State::Running) running.push_back(slot);
  }
  shared_->slots.clear();
  shared_->doneBytes = 0;
  // A dropped job still running may use what its owner is about to free.
  shared_->done.wait(lock, [&] {
    return std::all_of(running.begin(), running.end(),
                       [](const std::shared_ptr<Slot>& slot) { return slot->state == Slot::State::Done; });
  });
}

void ReadAhead::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopped = true;
}

}  // namespace CorvaneMIMEEngineCommon
