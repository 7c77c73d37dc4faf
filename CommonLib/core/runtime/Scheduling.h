#pragma once
// Runs engine work at intervals, once after a delay, daily at a time of day, or on chosen
// weekdays at a time of day. Schedules live on one scheduler thread; each firing runs the
// work on a new background thread, never while the previous run of the same schedule is
// still going. Daily and weekday schedules are re-evaluated after the clock or the time
// zone changes and after the computer wakes.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace CorvaneMIMEEngineCommon {

struct SchedulingInfo {
  std::int8_t _version = 1;       // not interpreted
  std::int8_t _scheduleType = 0;  // kScheduleRepeating ... kScheduleOnce; others register nothing
  std::int32_t _time = 0;         // seconds: the interval, or the time of day after local midnight
  std::int8_t _weekFlag = 0;      // weekdays: bit 0 Sunday ... bit 6 Saturday
  std::string _scheduleUID;       // the key; registering a key again replaces its schedule
};

constexpr std::int8_t kScheduleRepeating = 2;  // every _time seconds
constexpr std::int8_t kScheduleDaily = 3;      // every day at _time
constexpr std::int8_t kScheduleWeekdays = 4;   // on the days of _weekFlag at _time
constexpr std::int8_t kScheduleOnce = 5;       // once, _time seconds after registration

// Schedulable work. The service keeps only a weak reference: once its owners drop it,
// firings do nothing.
class ICVInvocation {
 public:
  virtual ~ICVInvocation() = default;
  // `context` is always null. Runs on a background thread.
  virtual void Invoke(void* context) = 0;
};

// Where the scheduler reads the time; tests inject their own.
class ISchedulerClock {
 public:
  virtual ~ISchedulerClock() = default;
  // Wall-clock time, milliseconds since 1970-01-01 UTC.
  virtual std::int64_t NowMillis() = 0;
  // A clock that is never set and does not run while the computer sleeps: a jump of the
  // difference to NowMillis means the clock was set or the computer woke.
  virtual std::int64_t SteadyMillis() = 0;
  // IANA id of the local time zone; empty for the process's default zone.
  virtual std::string TimeZoneId() = 0;
};

std::shared_ptr<ISchedulerClock> MakeSystemSchedulerClock();

class Scheduler {
 public:
  // Starts one job; the default starts a detached thread.
  using Runner = std::function<void(std::function<void()>)>;

  explicit Scheduler(std::shared_ptr<ISchedulerClock> clock, Runner runner = {});
  ~Scheduler();  // stops the scheduler thread; jobs already started run to their end
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduler thread (without it, RunDue drives the schedules).
  void Start();

  // False (with an "ERROR: " line) for a schedule that can never fire properly: an interval
  // that is not positive, a time of day outside 0..86399, a weekday mask with no day. The
  // earlier schedule under the key then stays. Kinds 0 and 1 are ignored (true).
  bool Register(const SchedulingInfo& info, const std::shared_ptr<ICVInvocation>& work);
  void Unregister(const std::string& scheduleUID);

  // Re-evaluates after a clock or zone change or a wake: overdue schedules become due, and
  // a daily or weekday schedule whose time has passed today fires at once.
  void CheckTimers();

  // Fires every schedule that is due now; answers how many jobs were started.
  std::size_t RunDue();

  // Wakes the scheduler thread to look at the clock again.
  void Wake();

  bool GetNextFireMillis(const std::string& scheduleUID, std::int64_t& fireMillis) const;
  std::size_t GetScheduleCount() const;

  // The next occurrence of a daily or weekday schedule after `nowMillis` in the zone
  // (empty: the default zone). `pendingToday` (may be null) is set when today's occurrence
  // has already passed. False when the mask selects no day.
  static bool ComputeNextFire(SchedulingInfo info, std::int64_t nowMillis, const std::string& zoneId,
                              std::int64_t& fireMillis, bool* pendingToday);

 private:
  struct Entry;
  void ThreadMain();
  void CheckTimersLocked(std::int64_t now, const std::string& zone);

  std::shared_ptr<ISchedulerClock> clock_;
  Runner runner_;
  mutable std::mutex mutex_;  // guards the table and the thread flags
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::thread thread_;
  bool stop_ = false;
  bool wakeRequested_ = false;
};

// The process-wide service, created on first use and never destroyed.
class SchedulingFacade {
 public:
  static SchedulingFacade& GetInstance();
  bool Register(const SchedulingInfo& info, const std::shared_ptr<ICVInvocation>& work);
  bool Unregister(const SchedulingInfo& info);  // only _scheduleUID is read; always true
  void CheckTimers();                           // for fronts that learn of a wake themselves

 private:
  SchedulingFacade();
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace CorvaneMIMEEngineCommon
