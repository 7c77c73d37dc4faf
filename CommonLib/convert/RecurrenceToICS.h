#pragma once
// The recurrence blob of a PST appointment (PidLidAppointmentRecur) read defensively and
// written as iCalendar RRULE and EXDATE lines, with the modified instances handed back so the
// caller can write them as VEVENTs of their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

struct _RecurrencePatternStruct {
  uint16_t ReaderVersion = 0;
  uint16_t WriterVersion = 0;
  uint16_t RecurFrequency = 0;
  uint16_t PatternType = 0;
  uint16_t CalendarType = 0;
  uint32_t FirstDateTime = 0;
  uint32_t Period = 0;
  uint32_t SlidingFlag = 0;
  uint32_t PatternTypeSpecific1 = 0;
  uint32_t PatternTypeSpecific2 = 0;
  uint32_t EndType = 0;
  uint32_t OccurrenceCount = 0;
  uint32_t FirstDOW = 0;
  uint32_t DeletedInstanceCount = 0;
  std::vector<uint32_t> DeletedInstanceDates;  // empty unless the list was present and in limits
  uint32_t ModifiedInstanceCount = 0;
  std::vector<uint32_t> ModifiedInstanceDates;
  uint32_t StartDate = 0;
  uint32_t EndDate = 0;
  std::vector<unsigned char> Remainder;  // bytes after the pattern, unless the caller took the length
  bool complete = false;                 // every field through EndDate was present
};

// One modified instance as the blob keeps it: its times (wall-clock minutes since 1601 of the
// series' zone) and the values it overrides, each present when its flag is set.
struct ExceptionInfoRecord {
  uint32_t StartDateTime = 0;
  uint32_t EndDateTime = 0;
  uint32_t OriginalStartDate = 0;
  uint16_t OverrideFlags = 0;
  std::string Subject;   // 8-bit copies, in the item's code page
  std::string Location;
  uint32_t MeetingType = 0, ReminderDelta = 0, ReminderSet = 0, BusyStatus = 0, SubType = 0, AppointmentColor = 0;
  // The UTF-16 texts of the extended exception, when it was read and carries them.
  bool HasWideSubject = false, HasWideLocation = false;
  std::wstring WideSubject, WideLocation;

  static constexpr uint16_t kSubject = 0x0001, kMeetingType = 0x0002, kReminderDelta = 0x0004, kReminder = 0x0008,
                            kLocation = 0x0010, kBusyStatus = 0x0020, kAttachment = 0x0040, kSubType = 0x0080,
                            kAppointmentColor = 0x0100, kExceptionalBody = 0x0200;
  bool Overrides(uint16_t flag) const { return (OverrideFlags & flag) != 0; }
};

struct AppointmentRecurrence {
  std::shared_ptr<_RecurrencePatternStruct> pattern;
  uint32_t ReaderVersion2 = 0;
  uint32_t WriterVersion2 = 0;
  uint32_t StartTimeOffset = 0;  // minutes after midnight of each instance's start
  uint32_t EndTimeOffset = 0;
  uint16_t ExceptionCount = 0;
  std::vector<ExceptionInfoRecord> exceptions;  // empty unless read within the limits
};

// One modified instance: start and end in seconds since 1970, the same as wall-clock times of
// the series' zone (seconds since 1970 read as if UTC), and what the instance overrides.
struct RepeatInformation_ {
  int64_t start = 0;
  int64_t end = 0;
  int64_t startWall = 0;
  int64_t endWall = 0;
  ExceptionInfoRecord exception;
  // "\r\nRECURRENCE-ID...": the start the series gave the instance before it was modified.
  std::string recurrenceId;
};
using RepeatInformationList = std::shared_ptr<std::vector<RepeatInformation_>>;

// How the event that owns the rule is written: its DTSTART is a DATE for all-day events, else
// a wall-clock date-time in the zone named `tzid`, or UTC when `tzid` is empty. `toUTC` turns a
// wall-clock time of the series' zone (seconds since 1970 read as if UTC) into seconds since
// 1970; without it wall-clock times are taken as UTC.
struct RecurrenceEventForm {
  bool allDay = false;
  std::string tzid;
  std::function<int64_t(int64_t wallSeconds)> toUTC;
};

// ";TZID=" and the zone's id, in double quotes when it holds a colon.
std::string TzidParameter(const std::string& tzid);

std::shared_ptr<_RecurrencePatternStruct> ParseRecurrencePattern(size_t size, const unsigned char* data,
                                                                  size_t* consumed = nullptr);
AppointmentRecurrence ParseAppointmentRecur(size_t size, const unsigned char* data);

// Writes "\r\nRRULE:..." and the EXDATE lines of the instances deleted and not modified; a
// blob that is too short or names an unknown frequency writes nothing. Returns the modified
// instances, each to be written as an event of the same UID with its RECURRENCE-ID.
RepeatInformationList WriteRecurrenceRule(const AppointmentRecurrence& recurrence, const RecurrenceEventForm& form,
                                          std::ostream& os);
RepeatInformationList WriteRecurrence(const unsigned char* data, size_t size, const RecurrenceEventForm& form,
                                      std::ostream& os);

}  // namespace CorvaneMIMEEngineCommon
