// The read-ahead queue: results in queued order whatever order the workers finish in, the
// bounds on jobs and bytes, a stopped (canceled) queue, and a job that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/ReadAhead.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Gates that jobs wait at, and a count of the jobs that have finished.
class Gates {
 public:
  explicit Gates(size_t count) : open_(count, false) {}
  void Open(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_[i] = true;
    cv_.notify_all();
  }
  void Pass(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_[i]; });
  }
  void Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    cv_.notify_all();
  }
  void WaitFinished(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> open_;
  size_t finished_ = 0;
};

// Waits for a state the workers reach on their own; fails instead of hanging for ever.
template <class Condition>
bool Eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(ReadAhead, ResultsComeInQueuedOrderWhateverOrderTheyFinishIn) {
  for (unsigned workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(workers);
    constexpr size_t kJobs = 4;
    Gates gates(kJobs);
    OrderedReadAhead<int> queue(workers, {kJobs, 1 << 20});
    for (size_t i = 0; i < kJobs; ++i)
      queue.Push(
          [&gates, i, workers] {
            if (workers == kJobs) gates.Pass(i);
            gates.Finished();
            return static_cast<int>(i) * 10;
          },
          [](int) { return 1; });
    if (workers == kJobs) {
      // The last ones finish first.
      for (size_t i = kJobs; i-- > 1;) gates.Open(i);
      gates.WaitFinished(kJobs - 1);
      gates.Open(0);
    }
    std::vector<int> got;
    while (!queue.Empty()) got.push_back(queue.Take());
    EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30}));
  }
}

TEST(ReadAhead, BoundsTheJobsAndTheBytesNotTaken) {
  ReadAhead byCount(2, {3, 1 << 20});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(byCount.HasRoom());
    byCount.Push([] { return uint64_t{1}; });
  }
  EXPECT_FALSE(byCount.HasRoom());
  byCount.TakeFront();
  EXPECT_TRUE(byCount.HasRoom());

  // Two finished results of 60 bytes fill a bound of 100 though only 2 of 8 jobs are queued.
  ReadAhead byBytes(2, {8, 100});
  byBytes.Push([] { return uint64_t{60}; });
  byBytes.Push([] { return uint64_t{60}; });
  EXPECT_TRUE(Eventually([&] { return !byBytes.HasRoom(); }));
  byBytes.TakeFront();
  EXPECT_TRUE(byBytes.HasRoom());
  EXPECT_EQ(byBytes.Size(), 1u);
}

TEST(ReadAhead, TakingAJobStillRunningKeepsRoomForMore) {
  // The consumer often reaches a job its worker has not finished: the job ends only once it
  // is out of the queue, so its bytes were never counted against the bound.
  ReadAhead queue(1, {4, 1000});
  std::atomic<bool> started{false};
  queue.Push([&] {
    started = true;
    while (queue.Size() != 0) std::this_thread::yield();  // until the consumer has taken it
    return uint64_t{100};
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  queue.TakeFront();
  EXPECT_TRUE(queue.HasRoom());
  // The bound still holds for what comes after.
  for (int i = 0; i < 2; ++i) queue.Push([] { return uint64_t{600}; });
  EXPECT_TRUE(Eventually([&] { return !queue.HasRoom(); }));
  queue.TakeFront();
  queue.TakeFront();
  EXPECT_TRUE(queue.HasRoom());
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ReadAhead, AFailedJobFailsWhereItIsTakenWithItsErrorLines) {
  cvtest::CapturedErrors errors;
  OrderedReadAhead<int> queue(2, {4, 1 << 20});
  Gates gates(1);
  queue.Push(
      [&gates] {
        WriteErrorText("ERROR: first\n");
        gates.Finished();
        return 1;
      },
      [](int) { return 0; });
  queue.Push(
      [&gates]() -> int {
        WriteErrorText("ERROR: second\n");
        gates.Finished();
        throw std::runtime_error("unreadable");
      },
      [](int) { return 0; });
  queue.Push([] { return 3; }, [](int) { return 0; });
  gates.WaitFinished(2);
  // Reported when its item is reached, not when the worker met it.
  EXPECT_EQ(errors.Text(), "");
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(errors.Text(), "ERROR: first\n");
  EXPECT_THROW(queue.Take(), std::runtime_error);
  EXPECT_EQ(errors.Text(), "ERROR: first\nERROR: second\n");
  EXPECT_EQ(queue.Take(), 3);  // the items after it go on
}

TEST(ReadAhead, AStoppedQueueStartsNothingMoreAndTakingRunsJobsHere) {
  Gates gates(1);
  std::atomic<int> ranOnWorkers{0};
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn(3);
  {
    OrderedReadAhead<int> queue(1, {8, 1 << 20});
    queue.Push(
        [&] {
          ranOn[0] = std::this_thread::get_id();
          gates.Finished();
          gates.Pass(0);
          return 0;
        },
        [](int) { return 0; });
    gates.WaitFinished(1);  // the worker holds the first
    for (int i = 1; i < 3; ++i)
      queue.Push(
          [&, i] {
            ranOn[i] = std::this_thread::get_id();
            if (ranOn[i] != self) ++ranOnWorkers;
            return i;
          },
          [](int) { return 0; });
    queue.Stop();  // the run was canceled
    gates.Open(0);
    EXPECT_EQ(queue.Take(), 0);
    EXPECT_EQ(queue.Take(), 1);  // never started by a worker: run here
    // Dropped when the queue goes: never run.
  }
  EXPECT_NE(ranOn[0], self);
  EXPECT_EQ(ranOn[1], self);
  EXPECT_EQ(ranOn[2], std::thread::id());
  EXPECT_EQ(ranOnWorkers.load(), 0);
}

TEST(ReadAhead, ClearAndDropNeverRunWhatWasNotStarted) {
  std::atomic<int> ran{0};
  ReadAhead queue(0, {8, 1 << 20});  // no workers: nothing starts before it is taken
  for (int i = 0; i < 3; ++i)
    queue.Push([&] {
      ++ran;
      return uint64_t{1};
    });
  queue.DropFront();
  EXPECT_EQ(queue.Size(), 2u);
  queue.TakeFront();
  EXPECT_EQ(ran.load(), 1);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  queue.TakeFront();  // nothing left: nothing happens
  EXPECT_EQ(ran.load(), 1);
}

TEST(ReadAhead, WorkerCountFromTheMachineUnlessSet) {
  const unsigned byDefault = ReadAheadWorkers();
  EXPECT_GE(byDefault, 1u);
  EXPECT_LE(byDefault, 4u);
  SetReadAheadWorkers(0);
  EXPECT_EQ(ReadAheadWorkers(), 0u);
  SetReadAheadWorkers(3);
  EXPECT_EQ(ReadAheadWorkers(), 3u);
  SetReadAheadWorkers(-1);
  EXPECT_EQ(ReadAheadWorkers(), byDefault);
}
