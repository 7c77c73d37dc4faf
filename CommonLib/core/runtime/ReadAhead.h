#pragma once
// Work on the next items of a walk, done ahead on worker threads while the one consumer
// (the export driver's thread) writes the item before them. The threads are the process's
// one pool, borrowed by each queue while it lives: a walk per folder starts none of its own. Results come back strictly in
// the order the jobs were queued, so the output does not depend on the number of threads.
// Bounded by a count of jobs and by the bytes the finished, not yet taken results hold,
// so memory stays flat however long the walk.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace CorvaneMIMEEngineCommon {

// Worker threads for read-ahead: the count set by SetReadAheadWorkers when there is one
// (0: none, every job runs on the consumer's thread), else one less than the cores this
// process may run on, at least 1 and at most 4.
unsigned ReadAheadWorkers();
// For tests and developer tools: the count for walks that start after the call; a negative
// count restores the default.
void SetReadAheadWorkers(int workers);

class ReadAhead {
 public:
  struct Limits {
    size_t items = 8;             // jobs queued, running or finished and not taken
    uint64_t bytes = 16ull << 20;  // held by finished results not taken
    // The consumer, finding the oldest job still running on a worker, runs the next jobs not
    // started instead of sleeping. Worth it for short jobs; a long one would keep the
    // consumer from its own work after the oldest is done.
    bool runAhead = true;
    // A sleeping worker is woken once this many jobs wait, or once the results done ahead of
    // the consumer are this few; 0: a quarter of `items` (1 to 8).
    size_t wakeAt = 0;
  };

  ReadAhead(unsigned workers, Limits limits);
  // Starts no further job and waits for those running.
  ~ReadAhead();
  // Set before the first Push: run on each worker thread as it leaves this queue (to let go
  // of what the thread kept for the queue's jobs).
  void OnWorkerLeaving(std::function<void()> onLeaving);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Another job may be queued: fewer than `items` are, and the finished ones hold fewer than
  // `bytes`.
  bool HasRoom() const;
  size_t Size() const;
  // Queues a job; it returns the bytes its result holds until it is taken. The threads start
  // with the first job.
  void Push(std::function<uint64_t()> job);
  // Takes the oldest job: when a worker runs it, runs the next jobs not started here (unless
  // the limits say otherwise) and then waits for it; runs it here when none has started it.
  // What it wrote to the error stream elsewhere is written now, and its exception is thrown
  // here, as if it had run here. Tells whether a worker ran it.
  bool TakeFront();
  // Drops the oldest job unused: it never runs unless running already, and then its result
  // is discarded when it ends.
  void DropFront();
  // Drops every job: those not started never run; waits for those running.
  void Clear();
  // No worker starts another job (the run was canceled); taking still runs them here.
  void Stop();

 private:
  struct Slot;
  struct Shared;
  void StartWorkers();

  std::shared_ptr<Shared> shared_;
  unsigned workers_;
  bool started_ = false;
};

// ReadAhead with typed results.
template <class T>
class OrderedReadAhead {
 public:
  OrderedReadAhead(unsigned workers, ReadAhead::Limits limits) : queue_(workers, limits) {}

  bool HasRoom() const { return queue_.HasRoom(); }
  bool Empty() const { return results_.empty(); }
  size_t Size() const { return results_.size(); }

  // `make()` builds the result (on a worker), `bytesOf(result)` tells the bytes it holds.
  template <class Make, class BytesOf>
  void Push(Make make, BytesOf bytesOf) {
    auto slot = std::make_shared<T>();
    queue_.Push([slot, make = std::move(make), bytesOf = std::move(bytesOf)]() mutable -> uint64_t {
      *slot = make();
      return static_cast<uint64_t>(bytesOf(*slot));
    });
    results_.push_back(std::move(slot));
  }
  // The oldest result; throws what building it threw. `onWorker`, when given, tells whether
  // a worker built it.
  T Take(bool* onWorker = nullptr) {
    std::shared_ptr<T> slot = std::move(results_.front());
    results_.pop_front();
    const bool worker = queue_.TakeFront();
    if (onWorker) *onWorker = worker;
    return std::move(*slot);
  }
  void DropFront() {
    results_.pop_front();
    queue_.DropFront();
  }
  void Clear() {
    queue_.Clear();
    results_.clear();
  }
  void Stop() { queue_.Stop(); }
  void OnWorkerLeaving(std::function<void()> onLeaving) { queue_.OnWorkerLeaving(std::move(onLeaving)); }

 private:
  ReadAhead queue_;
  std::deque<std::shared_ptr<T>> results_;
};

}  // namespace CorvaneMIMEEngineCommon
