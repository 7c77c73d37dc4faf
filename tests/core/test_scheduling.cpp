// The scheduling service with an injected clock: no test depends on the real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "TestSupport.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/Scheduling.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Times in Europe/Berlin (from Python's zoneinfo); 2024-03-26 is a Tuesday.
constexpr std::int64_t kTue0800 = 1711436400;
constexpr std::int64_t kTue0900 = 1711440000;
constexpr std::int64_t kTue1000 = 1711443600;
constexpr std::int64_t kWed0900 = 1711526400;
constexpr std::int64_t kThu0900 = 1711612800;
constexpr std::int64_t kNextTue0900 = 1712041200;
constexpr std::int64_t kSat1000 = 1711789200;
constexpr std::int64_t kSun0900AfterDstStart = 1711868400;  // 07:00 UTC, CEST
constexpr std::int64_t kStJohnsTue0900 = 1711452600;

class FakeClock : public ISchedulerClock {
 public:
  explicit FakeClock(std::int64_t seconds) : now_(seconds * 1000) {}
  std::int64_t NowMillis() override { return now_.load(); }
  std::int64_t SteadyMillis() override { return steady_.load(); }
  std::string TimeZoneId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return zone_;
  }
  // Time passing normally: wall and steady clock move together.
  void Advance(std::int64_t seconds) {
    now_ += seconds * 1000;
    steady_ += seconds * 1000;
  }
  // The clock is set (or the computer slept): only the wall clock moves.
  void Jump(std::int64_t seconds) { now_ += seconds * 1000; }
  void SetZone(std::string zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    zone_ = std::move(zone);
  }

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> steady_{1000000};
  std::mutex mutex_;
  std::string zone_ = "Europe/Berlin";
};

class CountingWork : public ICVInvocation {
 public:
  void Invoke(void* context) override {
    EXPECT_EQ(context, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits until the count reaches `n`; the bound only keeps a broken build from hanging.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

SchedulingInfo Info(std::int8_t kind, std::int32_t time, std::int8_t weekFlag = 0, std::string uid = "job") {
  SchedulingInfo info;
  info._scheduleType = kind;
  info._time = time;
  info._weekFlag = weekFlag;
  info._scheduleUID = std::move(uid);
  return info;
}

// A scheduler that runs each job inline, when RunDue is called.
struct Fixture {
  explicit Fixture(std::int64_t start) : clock(std::make_shared<FakeClock>(start)),
                                         scheduler(clock, [](std::function<void()> job) { job(); }) {}
  std::int64_t Next(const std::string& uid = "job") {
    std::int64_t ms = -1;
    EXPECT_TRUE(scheduler.GetNextFireMillis(uid, ms));
    return ms / 1000;
  }
  std::shared_ptr<FakeClock> clock;
  Scheduler scheduler;
  std::shared_ptr<CountingWork> work = std::make_shared<CountingWork>();
};


}  // namespace

TEST(Scheduling, IgnoredKindsAndReplacement) {
  Fixture f(kTue1000);
  EXPECT_TRUE(f.scheduler.Register(Info(0, 10), f.work));
  EXPECT_TRUE(f.scheduler.Register(Info(1, 10), f.work));
  EXPECT_EQ(f.scheduler.GetScheduleCount(), 0u);
  f.scheduler.Unregister("job");

  EXPECT_TRUE(f.scheduler.Register(Info(kScheduleRepeating, 30), f.work));
  auto second = std::make_shared<CountingWork>();
  EXPECT_TRUE(f.scheduler.Register(Info(kScheduleRepeating, 60), second));
  EXPECT_EQ(f.scheduler.GetScheduleCount(), 1u);
  EXPECT_EQ(f.Next(), kTue1000 + 60);
  f.clock->Advance(60);
  EXPECT_EQ(f.scheduler.RunDue(), 1u);
  EXPECT_EQ(f.work->Count(), 0);
  EXPECT_EQ(second->Count(), 1);
  EXPECT_EQ(f.Next(), kTue1000 + 120);

  // A kind the service does not know replaces the schedule with nothing.
  EXPECT_TRUE(f.scheduler.Register(Info(6, 60), f.work));
  EXPECT_EQ(f.scheduler.GetScheduleCount(), 0u);
}

TEST(Scheduling, DailyAtNine) {
  {
    Fixture f(kTue1000);  // today's 09:00 has passed: fires at once, then tomorrow
    ASSERT_TRUE(f.scheduler.Register(Info(kScheduleDaily, 32400), f.work));
    EXPECT_EQ(f.scheduler.RunDue(), 1u);
    EXPECT_EQ(f.work->Count(), 1);
    EXPECT_EQ(f.Next(), kWed0900);
    EXPECT_EQ(f.scheduler.RunDue(), 0u);
  }
  {
    Fixture f(kTue0800);
    ASSERT_TRUE(f.scheduler.Register(Info(kScheduleDaily, 32400), f.work));
    EXPECT_EQ(f.scheduler.RunDue(), 0u);
    EXPECT_EQ(f.Next(), kTue0900);
    f.clock->Advance(3599);
    EXPECT_EQ(f.scheduler.RunDue(), 0u);
    f.clock->Advance(1);
    EXPECT_EQ(f.scheduler.RunDue(), 1u);
    EXPECT_EQ(f.Next(), kWed0900);
  }
  {
    // Across the start of daylight saving time the wall-clock time is kept.
    Fixture f(kSat1000);
    ASSERT_TRUE(f.scheduler.Register(Info(kScheduleDaily, 32400), f.work));
    f.scheduler.RunDue();
    EXPECT_EQ(f.Next(), kSun0900AfterDstStart);
  }
}

TEST(Scheduling, Weekdays) {
  const std::int8_t tuesday = 1 << 2, monday = 1 << 1, thursday = 1 << 4;
  {
    Fixture f(kTue1000);  // only today, time passed: at once, then a week later
    ASSERT_TRUE(f.scheduler.Register(Info(kScheduleWeekdays, 32400, tuesday), f.work));
    EXPECT_EQ(f.scheduler.RunDue(), 1u);
    EXPECT_EQ(f.Next(), kNextTue0900);
  }
  {
    Fixture f(kTue1000);
    ASSERT_TRUE(f.scheduler.Register(Info(kScheduleWeekdays, 32400, monday | thursday), f.work));
    EXPECT_EQ(f.scheduler.RunDue(), 0u);
    EXPECT_EQ(f.Next(), kThu0900);
  }
  bool pending = true;
  std::int64_t fire = 0;
  ASSERT_TRUE(Scheduler::ComputeNextFire(Info(kScheduleWeekdays, 32400, thursday), kTue0800 * 1000, "Europe/Berlin",
                                         fire, &pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ(fire / 1000, kThu0900);
}

TEST(Scheduling, OnceFiresOnceAndDisappears) {
  Fixture f(kTue1000);
  ASSERT_TRUE(f.scheduler.Register(Info(kScheduleOnce, 5), f.work));
  f.clock->Advance(4);
  EXPECT_EQ(f.scheduler.RunDue(), 0u);
  f.clock->Advance(1);
  EXPECT_EQ(f.scheduler.RunDue(), 1u);
  EXPECT_EQ(f.scheduler.GetScheduleCount(), 0u);
  f.clock->Advance(100);
  EXPECT_EQ(f.scheduler.RunDue(), 0u);
  EXPECT_EQ(f.work->Count(), 1);
}

TEST(Scheduling, AfterWakeOrClockChange) {
  Fixture f(kTue0800);
  ASSERT_TRUE(f.scheduler.Register(Info(kScheduleRepeating, 60, 0, "every-minute"), f.work));
  ASSERT_TRUE(f.scheduler.Register(Info(kScheduleDaily, 32400, 0, "daily"), f.work));
  // Asleep for two hours: the overdue repeating schedule fires once (missed firings are not
  // replayed) and the daily one, whose time passed, fires at once.
  f.clock->Jump(7200);
  f.scheduler.CheckTimers();
  EXPECT_EQ(f.scheduler.RunDue(), 2u);
  EXPECT_EQ(f.work->Count(), 2);
  EXPECT_EQ(f.Next("every-minute"), kTue1000 + 60);
  EXPECT_EQ(f.Next("daily"), kWed0900);
  // A later wake on the same day fires the daily schedule again.
  f.clock->Jump(600);
  f.scheduler.CheckTimers();
  EXPECT_EQ(f.Next("daily"), kTue1000 + 600);
  // A new time zone moves the wall-clock time of day.
  Fixture g(kTue0800);
  ASSERT_TRUE(g.scheduler.Register(Info(kScheduleDaily, 32400), g.work));
  g.clock->SetZone("America/St_Johns");
  g.scheduler.CheckTimers();
  EXPECT_EQ(g.Next(), kStJohnsTue0900);
}

TEST(Scheduling, RefusesSchedulesThatCannotFire) {
  Fixture f(kTue1000);
  ASSERT_TRUE(f.scheduler.Register(Info(kScheduleRepeating, 60), f.work));
  cvtest::CapturedErrors errors;
  const SchedulingInfo refused[] = {Info(kScheduleRepeating, 0), Info(kScheduleRepeating, -5), Info(kScheduleOnce, 0),
                                    Info(kScheduleWeekdays, 3600, 0), Info(kScheduleWeekdays, 3600, -128),
                                    Info(kScheduleDaily, 86400), Info(kScheduleDaily, -1)};
  for (const auto& info : refused) EXPECT_FALSE(f.scheduler.Register(info, f.work)) << int(info._scheduleType);
  EXPECT_EQ(f.Next(), kTue1000 + 60);  // the earlier schedule stays
  EXPECT_NE(errors.Text().find("ERROR: SchedulingFacade : Register - schedule \"job\" refused: the interval is not positive\n"),
            std::string::npos);
  EXPECT_FALSE(SchedulingFacade::GetInstance().Register(Info(kScheduleRepeating, 0, 0, "facade-zero"), f.work));
}

TEST(Scheduling, GoneWorkDoesNothing) {
  Fixture f(kTue1000);
  auto work = std::make_shared<CountingWork>();
  ASSERT_TRUE(f.scheduler.Register(Info(kScheduleRepeating, 10), work));
  std::weak_ptr<CountingWork> watch = work;
  work.reset();
  EXPECT_TRUE(watch.expired());  // the registration keeps no reference
  f.clock->Advance(10);
  EXPECT_EQ(f.scheduler.RunDue(), 1u);
  EXPECT_EQ(f.scheduler.GetScheduleCount(), 1u);
}

// A run that outlasts its interval is not started again meanwhile; a raising run is reported.
TEST(Scheduling, SlowWorkDoesNotPileUp) {
  auto clock = std::make_shared<FakeClock>(kTue1000);
  Scheduler scheduler(clock);  // real threads
  struct Blocking : ICVInvocation {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int started = 0, finished = 0;
    void Invoke(void*) override {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++finished;
      cv.notify_all();
    }
  };
  auto work = std::make_shared<Blocking>();
  ASSERT_TRUE(scheduler.Register(Info(kScheduleRepeating, 10), work));
  clock->Advance(10);
  EXPECT_EQ(scheduler.RunDue(), 1u);
  {
    std::unique_lock<std::mutex> lock(work->mutex);
    ASSERT_TRUE(work->cv.wait_for(lock, std::chrono::seconds(60), [&] { return work->started == 1; }));
  }
  for (int i = 0; i < 5; ++i) {
    clock->Advance(10);
    EXPECT_EQ(scheduler.RunDue(), 0u);
  }
  {
    std::unique_lock<std::mutex> lock(work->mutex);
    work->release = true;
    work->cv.notify_all();
    ASSERT_TRUE(work->cv.wait_for(lock, std::chrono::seconds(60), [&] { return work->finished == 1; }));
  }
  // The flag drops right after Invoke returns; wait for it through the next firings.
  std::size_t started = 0;
  for (int i = 0; i < 10000 && started == 0; ++i) {
    clock->Advance(10);
    started = scheduler.RunDue();
    if (!started) std::this_thread::yield();
  }
  EXPECT_EQ(started, 1u);
  {
    std::unique_lock<std::mutex> lock(work->mutex);
    ASSERT_TRUE(work->cv.wait_for(lock, std::chrono::seconds(60), [&] { return work->finished == 2; }));
  }

  struct Raising : ICVInvocation {
    void Invoke(void*) override { throw std::runtime_error("no network"); }
  };
  cvtest::CapturedErrors errors;
  Scheduler inline_(clock, [](std::function<void()> job) { job(); });
  auto raising = std::make_shared<Raising>();
  ASSERT_TRUE(inline_.Register(Info(kScheduleOnce, 1, 0, "raiser"), raising));
  clock->Advance(1);
  EXPECT_EQ(inline_.RunDue(), 1u);
  EXPECT_EQ(errors.Text(), "ERROR: SchedulingFacade : job \"raiser\" failed - no network\n");
}

// The scheduler thread fires due work when woken after the clock moves, and notices a
// clock jump or a zone change by itself.
TEST(Scheduling, SchedulerThread) {
  auto clock = std::make_shared<FakeClock>(kTue0800);
  Scheduler scheduler(clock);
  scheduler.Start();
  auto work = std::make_shared<CountingWork>();
  ASSERT_TRUE(scheduler.Register(Info(kScheduleRepeating, 60), work));
  clock->Advance(60);
  scheduler.Wake();
  EXPECT_TRUE(work->WaitFor(1));

  auto daily = std::make_shared<CountingWork>();
  ASSERT_TRUE(scheduler.Register(Info(kScheduleDaily, 32400, 0, "daily"), daily));
  EXPECT_EQ(daily->Count(), 0);
  clock->Jump(7200);  // woke at 10:01: the daily work is due at once
  scheduler.Wake();
  EXPECT_TRUE(daily->WaitFor(1));
}
