// The read-ahead queue: results in queued order whatever order the workers finish in, the
// bounds on jobs and bytes, a stopped (canceled) queue, and a job that fails.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <string>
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

// Queues job `i`, which counts in `onWorker` whether it ran off the thread `self`.
void PushCountingWorkers(OrderedReadAhead<int>& queue, int i, std::thread::id self, std::atomic<int>& onWorker) {
  queue.Push(
      [&onWorker, i, self] {
        if (std::this_thread::get_id() != self) ++onWorker;
        return i;
      },
      [](int) { return 1; });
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

// The threads of the process, as the system counts them.
size_t ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Queues one after the other, as the walks of many folders make them, borrow the run's
// threads: the first starts what the pool lacks, the next start none (the process's thread
// count stays); each thread that served a queue runs its leaving hook, and every job's result
// still comes in order.
TEST(ReadAhead, QueuesOneAfterAnotherShareThePoolsThreads) {
  constexpr unsigned kWorkers = 3;
  auto walk = [&](std::set<std::thread::id>& ranOn, std::atomic<int>& left) {
    OrderedReadAhead<int> queue(kWorkers, ReadAhead::Limits{16, 1 << 20});
    queue.OnWorkerLeaving([&left] { ++left; });
    std::mutex mutex;
    std::atomic<int> arrived{0};
    const std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < 12; ++i) {
      queue.Push(
          [&, i] {
            // The first jobs wait for one another, so that every worker takes one.
            if (i < static_cast<int>(kWorkers) && std::this_thread::get_id() != self) {
              ++arrived;
              Eventually([&] { return arrived.load() >= static_cast<int>(kWorkers); });
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (std::this_thread::get_id() != self) ranOn.insert(std::this_thread::get_id());
            return i;
          },
          [](int) { return 1; });
    }
    ASSERT_TRUE(Eventually([&] { return arrived.load() >= static_cast<int>(kWorkers); }));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(queue.Take(), i);
  };
  std::set<std::thread::id> first, later;
  std::atomic<int> leftFirst{0}, leftLater{0};
  walk(first, leftFirst);
  EXPECT_EQ(first.size(), kWorkers);
  EXPECT_EQ(leftFirst.load(), static_cast<int>(kWorkers));
  const size_t threads = ProcessThreads();
  ASSERT_GT(threads, kWorkers);
  for (int folder = 0; folder < 25; ++folder) walk(later, leftLater);
  EXPECT_EQ(ProcessThreads(), threads);
  EXPECT_EQ(leftLater.load(), static_cast<int>(25 * kWorkers));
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

// Where each job runs when the consumer takes the front: done on the worker; still running
// there (the consumer runs the next jobs not started rather than sleep); not started (run
// here); still running on a stopped queue (nothing more starts before it is taken); still
// running on a queue whose consumer does not run ahead. Results, error lines and failures
// come in queued order whoever ran them.
TEST(ReadAhead, TheConsumerRunsLaterJobsRatherThanWaitAndKeepsTheirOrder) {
  enum class Front { Done, Running, NotStarted, RunningStopped, RunningNoRunAhead };
  enum class Later { Here, OnWorker, Either };  // where jobs 1 and 2 ran in the end
  struct Case {
    const char* name;
    Front front;
    bool ranAheadHere;  // jobs 1 and 2 ran on the consumer's thread while it took job 0
    Later later;
  };
  const Case cases[] = {
      {"front done", Front::Done, false, Later::OnWorker},
      {"front running", Front::Running, true, Later::Here},
      {"front not started", Front::NotStarted, false, Later::Here},
      {"front running, queue stopped", Front::RunningStopped, false, Later::Here},
      {"front running, no running ahead", Front::RunningNoRunAhead, false, Later::Either},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::CapturedErrors errors;
    const std::thread::id self = std::this_thread::get_id();
    std::array<std::atomic<std::thread::id>, 3> ranOn{};
    Gates gates(1);
    {
      const unsigned workers = c.front == Front::NotStarted ? 0 : 1;
      const bool held = c.front != Front::Done && c.front != Front::NotStarted;
      OrderedReadAhead<int> queue(workers, {8, 50, c.front != Front::RunningNoRunAhead});
      queue.Push(
          [&] {
            ranOn[0] = std::this_thread::get_id();
            gates.Finished();
            if (held) gates.Pass(0);
            return 0;
          },
          [](int) { return 10; });
      if (workers > 0) gates.WaitFinished(1);  // the worker holds job 0, or has done it
      queue.Push(
          [&]() -> int {
            ranOn[1] = std::this_thread::get_id();
            WriteErrorText("ERROR: one\n");
            throw std::runtime_error("unreadable");
          },
          [](int) { return 60; });
      queue.Push(
          [&] {
            ranOn[2] = std::this_thread::get_id();
            WriteErrorText("ERROR: two\n");
            gates.Open(0);  // job 0 may end once the consumer got this far
            return 2;
          },
          [](int) { return 60; });
      if (c.front == Front::Done) {
        ASSERT_TRUE(Eventually([&] { return ranOn[2].load() != std::thread::id(); }));
      }
      if (c.front == Front::RunningStopped) queue.Stop();
      if (c.front == Front::RunningStopped || c.front == Front::RunningNoRunAhead) gates.Open(0);
      bool onWorker = false;
      EXPECT_EQ(queue.Take(&onWorker), 0);
      EXPECT_EQ(onWorker, workers > 0);
      // What the later jobs wrote waits for their results to be taken.
      EXPECT_EQ(errors.Text(), "");
      EXPECT_EQ(ranOn[1].load() == self, c.ranAheadHere);
      EXPECT_EQ(ranOn[2].load() == self, c.ranAheadHere);
      // A result run ahead here counts against the bound like a worker's: 60 bytes of 50.
      if (c.ranAheadHere) {
        EXPECT_FALSE(queue.HasRoom());
      }
      EXPECT_THROW(queue.Take(&onWorker), std::runtime_error);
      EXPECT_EQ(errors.Text(), "ERROR: one\n");
      EXPECT_EQ(queue.Take(&onWorker), 2);
      if (c.later != Later::Either) {
        EXPECT_EQ(onWorker, c.later == Later::OnWorker);
      }
      EXPECT_EQ(errors.Text(), "ERROR: one\nERROR: two\n");
      EXPECT_TRUE(queue.HasRoom());
    }
    EXPECT_EQ(ranOn[0].load() == self, c.front == Front::NotStarted);
    if (c.later != Later::Either) {
      for (size_t i = 1; i < 3; ++i) EXPECT_EQ(ranOn[i].load() != self, c.later == Later::OnWorker);
    }
  }
}

TEST(ReadAhead, ClearDropsWhatTheConsumerRanAheadAndTheBoundStartsAfresh) {
  Gates gates(1);
  std::atomic<int> ran{0};
  OrderedReadAhead<int> queue(1, {8, 100});
  queue.Push(
      [&] {
        gates.Finished();
        gates.Pass(0);
        return 0;
      },
      [](int) { return 0; });
  gates.WaitFinished(1);
  for (int i = 1; i <= 3; ++i)
    queue.Push(
        [&, i] {
          ++ran;
          if (i == 3) gates.Open(0);
          return i;
        },
        [](int) { return 60; });
  EXPECT_EQ(queue.Take(), 0);  // ran jobs 1 to 3 here while the worker held job 0
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(queue.HasRoom());
  queue.Clear();
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.HasRoom());
  // The count of bytes held starts from nothing: one more result of 60 leaves room.
  queue.Push([] { return 4; }, [](int) { return 60; });
  EXPECT_EQ(queue.Take(), 4);
  EXPECT_TRUE(queue.HasRoom());
  EXPECT_EQ(ran.load(), 3);
}

// A sleeping worker is woken for a few jobs at once, yet a job queued alone is never left
// waiting for company, and several workers all start when there is work for them.
TEST(ReadAhead, SleepingWorkersWakeForTheJobsQueued) {
  for (size_t items : {1u, 4u, 32u}) {
    SCOPED_TRACE(items);
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> onWorkers{0};
    OrderedReadAhead<int> queue(1, {items, 1 << 20});
    const size_t jobs = std::min<size_t>(items, 3);
    for (size_t round = 0; round < 2; ++round) {  // the second finds the worker asleep
      for (size_t i = 0; i < jobs; ++i)
        queue.Push(
            [&, i] {
              if (std::this_thread::get_id() != self) ++onWorkers;
              return static_cast<int>(i);
            },
            [](int) { return 1; });
      EXPECT_TRUE(Eventually([&] { return onWorkers.load() == static_cast<int>(jobs * (round + 1)); }));
      for (size_t i = 0; i < jobs; ++i) EXPECT_EQ(queue.Take(), static_cast<int>(i));
    }
  }
  // A worker asleep wakes once a quarter of the queue's jobs wait, or once no more than a
  // quarter are done ahead of the consumer; a job queued while more are done ahead waits, and
  // runs on the worker once the consumer takes one. Each result counts one byte against a
  // bound of the jobs done ahead: the queue reports no room only once the worker has finished
  // the last of them, and a worker finding no job left goes to sleep in the same hold of the
  // queue's lock, so from then on it is asleep and only the rule decides where a job runs.
  {
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> onWorker{0};
    OrderedReadAhead<int> queue(1, {32, 9});
    auto push = [&](int i) { PushCountingWorkers(queue, i, self, onWorker); };
    for (int i = 0; i < 9; ++i) push(i);
    ASSERT_TRUE(Eventually([&] { return !queue.HasRoom(); }));
    EXPECT_EQ(onWorker.load(), 9);
    for (int i = 9; i < 12; ++i) push(i);  // 9 done ahead, more than a quarter of 32
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(onWorker.load(), 9);
    EXPECT_EQ(queue.Take(), 0);
    EXPECT_TRUE(Eventually([&] { return onWorker.load() == 12; }));
    for (int i = 1; i < 12; ++i) EXPECT_EQ(queue.Take(), i);
  }
  // Woken at two: with three done ahead one job queued waits, a second wakes the worker for
  // both; taking one result wakes it for a single job.
  {
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> onWorker{0};
    ReadAhead::Limits limits{8, 3};
    limits.wakeAt = 2;
    OrderedReadAhead<int> queue(1, limits);
    auto push = [&](int i) { PushCountingWorkers(queue, i, self, onWorker); };
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (int i = 0; i < 3; ++i) push(i);
    ASSERT_TRUE(Eventually([&] { return !queue.HasRoom(); }));
    push(3);
    pause();
    EXPECT_EQ(onWorker.load(), 3);
    push(4);
    EXPECT_TRUE(Eventually([&] { return onWorker.load() == 5; }));
    EXPECT_EQ(queue.Take(), 0);
    EXPECT_EQ(queue.Take(), 1);
    ASSERT_TRUE(Eventually([&] { return !queue.HasRoom(); }));  // 2, 3 and 4 done ahead
    push(5);
    pause();
    EXPECT_EQ(onWorker.load(), 5);
    EXPECT_EQ(queue.Take(), 2);
    EXPECT_TRUE(Eventually([&] { return onWorker.load() == 6; }));
    for (int i = 3; i < 6; ++i) EXPECT_EQ(queue.Take(), i);
  }
  constexpr int kWorkers = 4;
  std::atomic<int> together{0};
  std::atomic<int> sawAll{0};
  OrderedReadAhead<int> queue(kWorkers, {8, 1 << 20});
  for (int i = 0; i < kWorkers; ++i)
    queue.Push(
        [&] {
          ++together;
          if (Eventually([&] { return together.load() == kWorkers; })) ++sawAll;
          return 0;
        },
        [](int) { return 1; });
  // The jobs finish only once all four run at the same time, so none may run here.
  EXPECT_TRUE(Eventually([&] { return sawAll.load() == kWorkers; }));
  while (!queue.Empty()) queue.Take();
}

