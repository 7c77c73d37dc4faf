#pragma once
// The recurrence blob of a PST appointment (PidLidAppointmentRecur) read defensively and
// written as iCalendar RRULE and EXDATE lines, with the modified instances handed back so the
// caller can write them as VEVENTs of their own.
#include <cstddef>
#include <cstdint>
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

struct ExceptionInfoRecord {
  uint32_t StartDateTime = 0;
  uint32_t EndDateTime = 0;
  uint32_t OriginalStartDate = 0;
  uint16_t OverrideFlags = 0;
  std::string Subject;
  std::string Location;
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

// One modified instance: start and end in seconds since 1970.
struct RepeatInformation_ {
  int64_t start = 0;
  int64_t end = 0;
};
using RepeatInformationList = std::shared_ptr<std::vector<RepeatInformation_>>;

// How the event that owns the rule is written: its DTSTART is a DATE for all-day events, else
// a local date-time in the zone named by `tzid` (the host's zone).
struct RecurrenceEventForm {
  bool allDay = false;
  std::string tzid;
};

std::shared_ptr<_RecurrencePatternStruct> ParseRecurrencePattern(size_t size, const unsigned char* data,
                                                                  size_t* consumed = nullptr);
AppointmentRecurrence ParseAppointmentRecur(size_t size, const unsigned char* data);

// Writes "\r\nRRULE:..." and the EXDATE lines; a blob that is too short or names an unknown
// frequency writes nothing. Returns the modified instances.
RepeatInformationList WriteRecurrenceRule(const AppointmentRecurrence& recurrence, const RecurrenceEventForm& form,
                                          std::ostream& os);
RepeatInformationList WriteRecurrence(const unsigned char* data, size_t size, const RecurrenceEventForm& form,
                                      std::ostream& os);

// Minutes since 1601 read as a wall-clock time of the host's zone, as seconds since 1970.
int64_t MAPIMinutesToLocalUnixTime(uint32_t minutes);

}  // namespace CorvaneMIMEEngineCommon
