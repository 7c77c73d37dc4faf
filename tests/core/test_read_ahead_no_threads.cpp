// The read-ahead when the system starts no worker thread (under an address-space limit a
// thread's stack finds no room): every job still runs, on the consumer, in order.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime/ReadAhead.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// While alive, threads started without attributes ask for a stack larger than the address
// space, which no system grants.
class UnstartableThreads {
 public:
  UnstartableThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    ok_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~UnstartableThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool Ok() const { return ok_; }

 private:
  pthread_attr_t saved_;
  bool ok_ = false;
};

TEST(ReadAheadWithoutThreads, EveryJobRunsOnTheConsumerInOrderWhenNoWorkerStarts) {
  UnstartableThreads noThreads;
  ASSERT_TRUE(noThreads.Ok());
  // The premise: a thread cannot start now.
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);

  const std::thread::id consumer = std::this_thread::get_id();
  std::vector<int> ran;
  bool elsewhere = false;
  {
    ReadAhead readAhead(3, ReadAhead::Limits{});
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(readAhead.HasRoom());
        const int job = round * 4 + i;
        ASSERT_NO_THROW(readAhead.Push([&, job]() -> uint64_t {
          elsewhere = elsewhere || std::this_thread::get_id() != consumer;
          ran.push_back(job);
          return 1;
        }));
      }
      for (int i = 0; i < 4; ++i) EXPECT_FALSE(readAhead.TakeFront()) << "no worker ran the job";
    }
  }
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// A job's failure still reaches the consumer as its own, without workers as with them.
TEST(ReadAheadWithoutThreads, AJobsExceptionIsThrownWhereItIsTaken) {
  UnstartableThreads noThreads;
  ASSERT_TRUE(noThreads.Ok());
  ReadAhead readAhead(2, ReadAhead::Limits{});
  readAhead.Push([]() -> uint64_t { return 1; });
  readAhead.Push([]() -> uint64_t { throw std::runtime_error("unreadable item"); });
  readAhead.Push([]() -> uint64_t { return 1; });
  EXPECT_FALSE(readAhead.TakeFront());
  EXPECT_THROW(readAhead.TakeFront(), std::runtime_error);
  EXPECT_FALSE(readAhead.TakeFront());
}

}  // namespace

// A queue whose workers could not start lets go of what it holds when it ends: no task waits
// in the pool for a thread to come free, keeping the queue's jobs and leaving notice (and the
// folder they hold) alive.
TEST(ReadAheadWithoutThreads, AnEndedQueueKeepsNothingAliveInThePool) {
  UnstartableThreads noThreads;
  ASSERT_TRUE(noThreads.Ok());
  auto folder = std::make_shared<int>(7);
  std::weak_ptr<int> watch = folder;
  {
    ReadAhead readAhead(3, ReadAhead::Limits{});
    readAhead.OnWorkerLeaving([folder] { (void)folder; });
    readAhead.Push([folder]() -> uint64_t { return static_cast<uint64_t>(*folder); });
    readAhead.Push([folder]() -> uint64_t { return static_cast<uint64_t>(*folder); });
    EXPECT_FALSE(readAhead.TakeFront());
    // The second job stays queued, never taken: the queue's end drops it.
  }
  folder.reset();
  EXPECT_TRUE(watch.expired()) << "the pool still holds the ended queue";
}
