/*
 * Keeps a table of timed schedules and starts their work when the wall clock reaches each one's
 * fire time. Register computes the first fire time and wakes the scheduler thread, which sleeps
 * until the earliest one, looks for clock or zone changes, and lets RunDue collect and advance
 * what is due. The table and the stop and wake flags are shared under one mutex, while jobs are
 * handed to the runner after it is released. Start must be called for firing to happen by itself;
 * otherwise the owner calls RunDue.
 */
#include "core/runtime/Scheduling.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <unistd.h>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "core/runtime/ErrorStream.h"

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The thread looks at the clock at least this often, to notice clock and zone changes.
constexpr std::int64_t kCheckIntervalMillis = 60000;
// Differences between wall and steady clock beyond this count as a clock change or a wake.
constexpr std::int64_t kClockJumpMillis = 2000;

std::int64_t ClockMillis(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The zone id from a path such as /usr/share/zoneinfo/Europe/Berlin.
std::string ZoneFromPath(const std::string& path) {
  const std::string marker = "zoneinfo/";
  // A path without the marker gives an empty id, for which ComputeNextFire uses ICU's default
  // zone.
  size_t at = path.find(marker);
  return at == std::string::npos ? std::string() : path.substr(at + marker.size());
}

class SystemClock final : public ISchedulerClock {
 public:
  // TZ cannot change from outside the process, so it is read once (reading the environment
  // later from the scheduler thread would race with setenv).
  SystemClock() {
    if (const char* tz = std::getenv("TZ")) {
      std::string value = tz;
      if (!value.empty() && value[0] == ':') value.erase(0, 1);
      // ":/usr/share/zoneinfo/Europe/Berlin" loses its colon and then its directory, leaving
      // "Europe/Berlin"; a value that is no absolute path is kept as the id.
      envZone_ = !value.empty() && value[0] == '/' ? ZoneFromPath(value) : value;
      haveEnvZone_ = !value.empty();
    }
  }
  std::int64_t NowMillis() override { return ClockMillis(CLOCK_REALTIME); }
  std::int64_t SteadyMillis() override { return ClockMillis(CLOCK_MONOTONIC); }
  std::string TimeZoneId() override {
    if (haveEnvZone_) return envZone_;
    char target[4096];
    ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink writes no terminating null, so the string is built from the returned length.
    return ZoneFromPath(std::string(target, static_cast<size_t>(n)));
  }

 private:
  std::string envZone_;
  bool haveEnvZone_ = false;
};

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end to clamp to.
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

// For these kinds _time is a second of the local day, so the fire time depends on the zone; for
// repeating and one-shot schedules it is an interval in seconds.
bool IsCalendarKind(std::int8_t kind) { return kind == kScheduleDaily || kind == kScheduleWeekdays; }

// Why a schedule is refused, or null when it is sound.
const char* RefusalReason(const SchedulingInfo& info) {
  switch (info._scheduleType) {
    case kScheduleRepeating:
    case kScheduleOnce:
      return info._time > 0 ? nullptr : "the interval is not positive";
    case kScheduleWeekdays:
      if ((info._weekFlag & 0x7f) == 0) return "the weekday mask selects no day";
      [[fallthrough]];
    case kScheduleDaily:
      return info._time >= 0 && info._time < kSecondsPerDay ? nullptr : "the time of day is outside 0..86399";
    default:
      return nullptr;
  }
}

}  // namespace

struct Scheduler::Entry {
  SchedulingInfo info;
  // Weak, so a schedule does not keep its work alive: once the work is gone, a firing does
  // nothing.
  std::weak_ptr<ICVInvocation> work;
  std::int64_t nextMillis = 0;
  // Set while a run of this schedule is going; a firing meanwhile is skipped.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<ISchedulerClock> MakeSystemSchedulerClock() { return std::make_shared<SystemClock>(); }

Scheduler::Scheduler(std::shared_ptr<ISchedulerClock> clock, Runner runner)
    : clock_(std::move(clock)), runner_(std::move(runner)) {
  // The default runner gives each job a detached thread. A job captures no pointer to the
  // scheduler, so it may outlast it.
  if (!runner_) runner_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the thread cannot test its wait condition, miss the change and then
    // sleep through the notification.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { ThreadMain(); });
}

// Finds the next local date whose weekday is selected and whose time of day is still ahead of
// nowMillis, then converts it to epoch milliseconds. pendingToday tells the caller that today is
// selected but its time has already come; fireMillis still gets the following occurrence. On
// false, fireMillis is left unset.
bool Scheduler::ComputeNextFire(SchedulingInfo info, std::int64_t nowMillis, const std::string& zoneId,
                                std::int64_t& fireMillis, bool* pendingToday) {
  if (pendingToday) *pendingToday = false;
  if (info._scheduleType == kScheduleDaily) info._weekFlag = 127;
  const int mask = info._weekFlag & 0x7f;
  if (mask == 0 || info._time < 0 || info._time >= kSecondsPerDay) return false;

  std::unique_ptr<icu::TimeZone> owned;
  if (!zoneId.empty()) owned.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  // ICU answers an unrecognized id with its "unknown" zone rather than null, so both cases are
  // tested before falling back to the default.
  if (!owned || *owned == icu::TimeZone::getUnknown()) owned.reset(icu::TimeZone::createDefault());
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone, hence the release.
  icu::GregorianCalendar calendar(owned.release(), status);
  if (U_FAILURE(status)) return false;
  calendar.setTime(static_cast<UDate>(nowMillis), status);
  const int hour = calendar.get(UCAL_HOUR_OF_DAY, status);
  const int minute = calendar.get(UCAL_MINUTE, status);
  const int second = calendar.get(UCAL_SECOND, status);
  const int weekday = calendar.get(UCAL_DAY_OF_WEEK, status);  // 1 Sunday ... 7 Saturday
  if (U_FAILURE(status)) return false;
  const int now = hour * 3600 + minute * 60 + second;

  int offset = -1;
  // Eight steps, because the next match may be the same weekday a week on. With a mask of 8
  // (Wednesday), _time 32400 and now Wednesday 10:00, step 0 is already past and step 7 matches,
  // giving an offset of 7 days.
  for (int i = 0; i <= 7 && offset < 0; ++i) {
    // Bit 0 is Sunday and bit 6 Saturday, while ICU counts weekdays from 1, hence the minus one.
    if (!((mask >> ((weekday - 1 + i) % 7)) & 1)) continue;
    if (i == 0 && now >= info._time) {
      if (pendingToday) *pendingToday = true;  // today's occurrence is due
      continue;
    }
    offset = i;
  }
  if (offset < 0) return false;
  // Calendar fields keep the wall-clock time across daylight-saving changes.
  calendar.add(UCAL_DATE, offset, status);
  calendar.set(UCAL_HOUR_OF_DAY, info._time / 3600);
  calendar.set(UCAL_MINUTE, info._time / 60 % 60);
  calendar.set(UCAL_SECOND, info._time % 60);
  calendar.set(UCAL_MILLISECOND, 0);
  UDate fire = calendar.getTime(status);
  if (U_FAILURE(status)) return false;
  fireMillis = static_cast<std::int64_t>(fire);
  return true;
}

bool Scheduler::Register(const SchedulingInfo& info, const std::shared_ptr<ICVInvocation>& work) {
  if (info._scheduleType < kScheduleRepeating) return true;
  if (const char* reason = RefusalReason(info)) {
    ErrorPrintf("ERROR: SchedulingFacade : Register - schedule \"%s\" refused: %s\n", info._scheduleUID.c_str(),
                reason);
    return false;
  }
  const std::int64_t now = clock_->NowMillis();
  const std::string zone = IsCalendarKind(info._scheduleType) ? clock_->TimeZoneId() : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering a UID again replaces its schedule. A refusal above leaves the earlier one in
    // place; from here on it is gone.
    entries_.erase(info._scheduleUID);
    if (info._scheduleType > kScheduleOnce) return true;  // unknown kinds keep no schedule
    auto entry = std::make_shared<Entry>();
    entry->info = info;
    entry->work = work;
    if (IsCalendarKind(info._scheduleType)) {
      bool pending = false;
      if (!ComputeNextFire(info, now, zone, entry->nextMillis, &pending)) return false;
      if (pending) entry->nextMillis = now;  // today's time has passed: fire at once
    } else {
      entry->nextMillis = SaturatingAdd(now, static_cast<std::int64_t>(info._time) * 1000);
    }
    entries_[info._scheduleUID] = std::move(entry);
    // Makes the thread work out its sleep again; otherwise a schedule due in 5 seconds could wait
    // for the end of a sleep of up to a minute.
    wakeRequested_ = true;
  }
  wake_.notify_all();
  return true;
}

// A job already handed to the runner still runs. The thread needs no notice, since waking for a
// removed entry just finds nothing due.
void Scheduler::Unregister(const std::string& scheduleUID) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(scheduleUID);
}

// Called with the mutex held, after the wall clock or zone may have moved. An entry whose time
// cannot be computed keeps its old one.
void Scheduler::CheckTimersLocked(std::int64_t now, const std::string& zone) {
  // Repeating and one-shot schedules keep their fire time: an overdue one is simply due.
  for (auto& [uid, entry] : entries_) {
    if (!IsCalendarKind(entry->info._scheduleType)) continue;
    bool pending = false;
    std::int64_t next;
    if (ComputeNextFire(entry->info, now, zone, next, &pending)) entry->nextMillis = pending ? now : next;
  }
}

void Scheduler::CheckTimers() {
  const std::int64_t now = clock_->NowMillis();
  const std::string zone = clock_->TimeZoneId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CheckTimersLocked(now, zone);
    wakeRequested_ = true;
  }
  wake_.notify_all();
}

// Works in two phases: under the mutex it collects the due jobs and advances or removes their
// schedules, then it starts them unlocked, so a runner that runs a job at once lets that job
// register or unregister schedules. The result counts the jobs the runner accepted.
std::size_t Scheduler::RunDue() {
  std::vector<std::pair<std::function<void()>, std::shared_ptr<std::atomic<bool>>>> jobs;
  {
    const std::int64_t now = clock_->NowMillis();
    std::string zone;
    bool haveZone = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = *it->second;
      if (entry.nextMillis > now) {
        ++it;
        continue;
      }
      // The exchange claims the flag: an old value of true means the last run is still going, so
      // this firing starts no job, yet the schedule still advances below.
      if (!entry.running->exchange(true)) {
        auto running = entry.running;
        jobs.emplace_back(
            [work = entry.work, running, uid = entry.info._scheduleUID] {
              // Holds the work alive for the length of the call.
              if (auto target = work.lock()) {
                try {
                  target->Invoke(nullptr);
                } catch (const std::exception& e) {
                  ErrorPrintf("ERROR: SchedulingFacade : job \"%s\" failed - %s\n", uid.c_str(), e.what());
                } catch (...) {
                  ErrorPrintf("ERROR: SchedulingFacade : job \"%s\" failed\n", uid.c_str());
                }
              }
              // Reached after a failure too, since both handlers above swallow it; a flag left set
              // would block later firings.
              running->store(false);
            },
            running);
      }
      switch (entry.info._scheduleType) {
        case kScheduleRepeating: {
          const std::int64_t interval = static_cast<std::int64_t>(entry.info._time) * 1000;
          // Counting from the planned time avoids drift. With a 10 s interval due at 100000, a
          // pass at 103000 gives 110000; a pass at 135000 finds 110000 already past and gives
          // 145000.
          entry.nextMillis = SaturatingAdd(entry.nextMillis, interval);
          if (entry.nextMillis <= now) entry.nextMillis = SaturatingAdd(now, interval);  // missed firings are not replayed
          ++it;
          break;
        }
        case kScheduleOnce:
          // The job holds its own copies of the work pointer, flag and UID, so the entry can go
          // before it starts.
          it = entries_.erase(it);
          break;
        default: {
          // The zone is looked up at most once per pass, and only if a calendar schedule is due.
          if (!haveZone) {
            zone = clock_->TimeZoneId();
            haveZone = true;
          }
          std::int64_t next;
          // A schedule with no computable time is parked at the far end instead of staying due on
          // every pass.
          entry.nextMillis = ComputeNextFire(entry.info, now, zone, next, nullptr) ? next : INT64_MAX;
          ++it;
          break;
        }
      }
    }
  }
  std::size_t started = 0;
  for (auto& [job, running] : jobs) {
    try {
      runner_(std::move(job));
      ++started;
    } catch (const std::exception& e) {
      // The job never ran to clear its own flag, for instance when no thread could be created.
      running->store(false);
      ErrorPrintf("ERROR: SchedulingFacade : cannot start a job - %s\n", e.what());
    }
  }
  return started;
}

void Scheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeRequested_ = true;
  }
  wake_.notify_all();
}

// The time is wall-clock epoch milliseconds; fireMillis is left untouched when the UID is unknown.
bool Scheduler::GetNextFireMillis(const std::string& scheduleUID, std::int64_t& fireMillis) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(scheduleUID);
  if (it == entries_.end()) return false;
  fireMillis = it->second->nextMillis;
  return true;
}

std::size_t Scheduler::GetScheduleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void Scheduler::ThreadMain() {
  // Wall minus steady time stays nearly constant until the wall clock is set: moving it an hour
  // ahead shifts the difference by 3600000, far above the 2000 allowed.
  std::int64_t lastOffset = clock_->NowMillis() - clock_->SteadyMillis();
  std::string lastZone = clock_->TimeZoneId();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::int64_t wait = kCheckIntervalMillis;
    const std::int64_t now = clock_->NowMillis();
    // Capped at the check interval and floored at 0: an entry due in 5 s gives 5000, an overdue
    // one gives 0 and skips the wait.
    for (const auto& [uid, entry] : entries_) wait = std::min(wait, std::max<std::int64_t>(0, entry->nextMillis - now));
    if (wait > 0)
      wake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stop_ || wakeRequested_; });
    if (stop_) break;
    wakeRequested_ = false;

    const std::int64_t offset = clock_->NowMillis() - clock_->SteadyMillis();
    const std::string zone = clock_->TimeZoneId();
    // Consecutive looks only, so that slow clock corrections never add up to a "change".
    if (std::llabs(offset - lastOffset) > kClockJumpMillis || zone != lastZone) CheckTimersLocked(clock_->NowMillis(), zone);
    lastOffset = offset;
    lastZone = zone;
    // RunDue locks the same non-recursive mutex. A schedule added in this gap is seen when the
    // loop computes its next wait.
    lock.unlock();
    RunDue();
    lock.lock();
  }
}

SchedulingFacade::SchedulingFacade() : scheduler_(std::make_unique<Scheduler>(MakeSystemSchedulerClock())) {
  scheduler_->Start();
}

SchedulingFacade& SchedulingFacade::GetInstance() {
  // Never destroyed: work may still be registered while the process exits.
  static SchedulingFacade* instance = new SchedulingFacade();
  return *instance;
}

bool SchedulingFacade::Register(const SchedulingInfo& info, const std::shared_ptr<ICVInvocation>& work) {
  return scheduler_->Register(info, work);
}

// Only the UID matters here, and the answer is true even when no such schedule exists.
bool SchedulingFacade::Unregister(const SchedulingInfo& info) {
  scheduler_->Unregister(info._scheduleUID);
  return true;
}

void SchedulingFacade::CheckTimers() { scheduler_->CheckTimers(); }

}  // namespace CorvaneMIMEEngineCommon
