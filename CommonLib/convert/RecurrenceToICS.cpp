#include "convert/RecurrenceToICS.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>

#include "core/text/DateTimeUtils.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr uint32_t kMaxListCount = 499;
constexpr int64_t kMinutesTo1970 = kSecondsFrom1601To1970 / 60;

// Little-endian reads that leave the value 0 and the position unchanged when the field does
// not fit in the bytes that remain.
class BlobReader {
 public:
  BlobReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  bool Read(T& value) {
    value = 0;
    if (sizeof(T) > size_ - pos_) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
    value = static_cast<T>(v);
    pos_ += sizeof(T);
    return true;
  }
  // Reads `count` u32 values when all of them are present.
  bool ReadUInt32Array(uint32_t count, std::vector<uint32_t>& out) {
    if (uint64_t(count) * 4 > size_ - pos_) return false;
    out.resize(count);
    for (auto& v : out) Read(v);
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > size_ - pos_) return false;
    pos_ += size_t(n);
    return true;
  }
  bool ReadText(uint16_t length, std::string& out) {
    if (length > size_ - pos_) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return true;
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A list of dates: read within the count limit; a longer list that is present is stepped over
// so the fields after it still come from their place.
bool ReadDateList(BlobReader& r, uint32_t count, std::vector<uint32_t>& out) {
  if (count == 0) return true;
  if (count <= kMaxListCount) return r.ReadUInt32Array(count, out);
  return r.Skip(uint64_t(count) * 4);
}

bool ReadExceptionInfo(BlobReader& r, ExceptionInfoRecord& e) {
  if (!r.Read(e.StartDateTime) || !r.Read(e.EndDateTime) || !r.Read(e.OriginalStartDate) || !r.Read(e.OverrideFlags))
    return false;
  auto text = [&](std::string& out) {
    uint16_t length = 0, length2 = 0;
    if (!r.Read(length) || !r.Read(length2)) return false;
    if (length != uint16_t(length2 + 1)) return r.Skip(length2);
    return r.ReadText(length2, out);
  };
  using E = ExceptionInfoRecord;
  if (e.Overrides(E::kSubject) && !text(e.Subject)) return false;
  if (e.Overrides(E::kMeetingType) && !r.Read(e.MeetingType)) return false;
  if (e.Overrides(E::kReminderDelta) && !r.Read(e.ReminderDelta)) return false;
  if (e.Overrides(E::kReminder) && !r.Read(e.ReminderSet)) return false;
  if (e.Overrides(E::kLocation) && !text(e.Location)) return false;
  if (e.Overrides(E::kBusyStatus) && !r.Read(e.BusyStatus)) return false;
  uint32_t attachment = 0;
  if (e.Overrides(E::kAttachment) && !r.Read(attachment)) return false;
  if (e.Overrides(E::kSubType) && !r.Read(e.SubType)) return false;
  if (e.Overrides(E::kAppointmentColor) && !r.Read(e.AppointmentColor)) return false;
  return true;
}

// The ExtendedException that follows the exceptions, one per exception in the same order:
// the UTF-16 subject and location of the instance when its flags name them.
bool ReadExtendedException(BlobReader& r, uint32_t writerVersion2, ExceptionInfoRecord& e) {
  uint32_t size = 0;
  if (writerVersion2 >= 0x3009 && (!r.Read(size) || !r.Skip(size))) return false;  // ChangeHighlight
  if (!r.Read(size) || !r.Skip(size)) return false;                                  // ReservedBlockEE1
  using E = ExceptionInfoRecord;
  if (!e.Overrides(E::kSubject) && !e.Overrides(E::kLocation)) return true;
  uint32_t start = 0, end = 0, original = 0;
  if (!r.Read(start) || !r.Read(end) || !r.Read(original)) return false;
  // A count of UTF-16 code units (surrogate pairs joined on decoding).
  auto wide = [&](std::wstring& out) {
    uint16_t units = 0;
    if (!r.Read(units) || uint64_t(units) * 2 > r.remaining()) return false;
    std::string bytes;
    for (uint16_t i = 0; i < units; ++i) {
      uint16_t c = 0;
      r.Read(c);
      bytes += char(c & 0xFF);
      bytes += char(c >> 8);
    }
    out = CorvaneStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
    return true;
  };
  std::wstring subject, location;
  if (e.Overrides(E::kSubject) && !wide(subject)) return false;
  if (e.Overrides(E::kLocation) && !wide(location)) return false;
  if (!r.Read(size) || !r.Skip(size)) return false;  // ReservedBlockEE2
  // Only a record that belongs to this exception is taken.
  if (start != e.StartDateTime || end != e.EndDateTime || original != e.OriginalStartDate) return true;
  e.HasWideSubject = e.Overrides(E::kSubject);
  e.HasWideLocation = e.Overrides(E::kLocation);
  e.WideSubject = std::move(subject);
  e.WideLocation = std::move(location);
  return true;
}

const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::string ByDayList(uint32_t mask) {
  std::string out;
  for (int i = 0; i < 7; ++i) {
    if (mask & (1u << i)) {
      if (!out.empty()) out += ",";
      out += kDayNames[i];
    }
  }
  return out;
}

std::string FormatDate(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

std::string FormatDateTime(const std::tm& t, bool utc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, utc ? "Z" : "");
  return buf;
}

// Minutes since 1601 as a broken-down wall-clock time (no zone applied).
std::tm WallTime(uint64_t minutes) {
  const time_t seconds = time_t((int64_t(minutes) - kMinutesTo1970) * 60);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return t;
}

int64_t WallSeconds(uint64_t minutes) { return (int64_t(minutes) - kMinutesTo1970) * 60; }

int64_t ToUTC(const RecurrenceEventForm& form, uint64_t minutes) {
  return form.toUTC ? form.toUTC(WallSeconds(minutes)) : WallSeconds(minutes);
}

std::string UTCText(int64_t instant) {
  const time_t seconds = time_t(instant);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return FormatDateTime(t, true);
}

// A date-time of a timed event: wall-clock time in the event's zone, or UTC without a zone.
std::string TimedValue(uint64_t minutes, const RecurrenceEventForm& form, const char* name) {
  if (form.tzid.empty()) return std::string(name) + ":" + UTCText(ToUTC(form, minutes));
  return std::string(name) + TzidParameter(form.tzid) + ":" + FormatDateTime(WallTime(minutes), false);
}

}  // namespace

std::string TzidParameter(const std::string& tzid) {
  if (tzid.find(':') == std::string::npos) return ";TZID=" + tzid;
  return ";TZID=\"" + tzid + "\"";
}

std::shared_ptr<_RecurrencePatternStruct> ParseRecurrencePattern(size_t size, const unsigned char* data,
                                                                  size_t* consumed) {
  if (data == nullptr || size == 0) return nullptr;
  auto p = std::make_shared<_RecurrencePatternStruct>();
  BlobReader r(data, size);
  bool ok = size > 1 && r.Read(p->ReaderVersion);
  ok = r.Read(p->WriterVersion) && ok;
  ok = r.Read(p->RecurFrequency) && ok;
  ok = r.Read(p->PatternType) && ok;
  ok = r.Read(p->CalendarType) && ok;
  ok = r.Read(p->FirstDateTime) && ok;
  ok = r.Read(p->Period) && ok;
  ok = r.Read(p->SlidingFlag) && ok;
  switch (p->PatternType) {
    case 1:
    case 2:
    case 4:
    case 10:
    case 12:
      ok = r.Read(p->PatternTypeSpecific1) && ok;
      break;
    case 3:
    case 11:
      ok = r.Read(p->PatternTypeSpecific1) && ok;
      ok = r.Read(p->PatternTypeSpecific2) && ok;
      break;
    default:
      break;
  }
  ok = r.Read(p->EndType) && ok;
  ok = r.Read(p->OccurrenceCount) && ok;
  ok = r.Read(p->FirstDOW) && ok;
  ok = r.Read(p->DeletedInstanceCount) && ok;
  ok = ReadDateList(r, p->DeletedInstanceCount, p->DeletedInstanceDates) && ok;
  ok = r.Read(p->ModifiedInstanceCount) && ok;
  // Modified instances are among the deleted ones, so there are never more of them.
  if (p->ModifiedInstanceCount <= p->DeletedInstanceCount)
    ok = ReadDateList(r, p->ModifiedInstanceCount, p->ModifiedInstanceDates) && ok;
  else
    ok = r.Skip(uint64_t(p->ModifiedInstanceCount) * 4) && ok;
  ok = r.Read(p->StartDate) && ok;
  ok = r.Read(p->EndDate) && ok;
  p->complete = ok;
  if (consumed)
    *consumed = r.pos();
  else
    p->Remainder.assign(data + r.pos(), data + size);
  return p;
}

AppointmentRecurrence ParseAppointmentRecur(size_t size, const unsigned char* data) {
  AppointmentRecurrence a;
  size_t used = 0;
  a.pattern = ParseRecurrencePattern(size, data, &used);
  if (!a.pattern) return a;
  BlobReader r(data + used, size - used);
  r.Read(a.ReaderVersion2);
  r.Read(a.WriterVersion2);
  r.Read(a.StartTimeOffset);
  r.Read(a.EndTimeOffset);
  r.Read(a.ExceptionCount);
  if (a.ExceptionCount >= 1 && a.ExceptionCount <= kMaxListCount &&
      a.ExceptionCount == a.pattern->ModifiedInstanceCount) {
    for (uint16_t i = 0; i < a.ExceptionCount; ++i) {
      ExceptionInfoRecord e;
      if (!ReadExceptionInfo(r, e)) break;
      a.exceptions.push_back(std::move(e));
    }
  }
  // Then ReservedBlock1 and, for the exceptions read, their extended records with the UTF-16
  // texts; a damaged tail leaves the 8-bit texts alone.
  uint32_t reserved = 0;
  if (!a.exceptions.empty() && a.exceptions.size() == a.ExceptionCount && r.Read(reserved) && r.Skip(reserved)) {
    for (ExceptionInfoRecord& e : a.exceptions)
      if (!ReadExtendedException(r, a.WriterVersion2, e)) break;
  }
  return a;
}

RepeatInformationList WriteRecurrenceRule(const AppointmentRecurrence& recurrence, const RecurrenceEventForm& form,
                                          std::ostream& os) {
  auto instances = std::make_shared<std::vector<RepeatInformation_>>();
  const auto& p = recurrence.pattern;
  // A rule from a damaged blob or an unknown frequency would repeat the event wrongly: none.
  if (!p || !p->complete || p->RecurFrequency < 0x200A || p->RecurFrequency > 0x200D) return instances;

  std::ostringstream rule;
  rule << "\r\nRRULE:FREQ=";
  const bool monthEnd = p->PatternType == 4;
  switch (p->RecurFrequency) {
    case 0x200A:
      rule << "DAILY";
      if (p->PatternType == 0) rule << ";INTERVAL=" << p->Period / 1440;
      break;
    case 0x200B:
      rule << "WEEKLY;INTERVAL=" << p->Period;
      break;
    case 0x200C:
      rule << "MONTHLY";
      if (p->PatternType == 2 || p->PatternType == 3 || monthEnd) rule << ";INTERVAL=" << p->Period;
      break;
    case 0x200D: {
      rule << "YEARLY";
      if (p->PatternType == 2 || p->PatternType == 3 || monthEnd) rule << ";INTERVAL=" << p->Period / 12;
      static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const uint32_t day = p->FirstDateTime / 1440;
      int month = 12;
      uint32_t sum = 0;
      for (int m = 1; m <= 11; ++m) {
        sum += kMonthDays[m - 1];
        if (sum > day) {
          month = m;
          break;
        }
      }
      rule << ";BYMONTH=" << month;
      break;
    }
  }
  static const char* const kSetPos[] = {"", "1", "2", "3", "4", "-1"};
  switch (p->PatternType) {
    case 3:
      if (p->PatternTypeSpecific1 & 0x7F) rule << ";BYDAY=" << ByDayList(p->PatternTypeSpecific1);
      if (p->PatternTypeSpecific2 >= 1 && p->PatternTypeSpecific2 <= 5)
        rule << ";BYSETPOS=" << kSetPos[p->PatternTypeSpecific2];
      break;
    case 2:
      rule << ";BYMONTHDAY=" << p->PatternTypeSpecific1;
      break;
    case 4:
      rule << ";BYMONTHDAY=-1";
      break;
    case 1:
      // An empty day list is no valid rule part.
      if (p->PatternTypeSpecific1 & 0x7F) rule << ";BYDAY=" << ByDayList(p->PatternTypeSpecific1);
      break;
    default:
      break;
  }
  if (p->EndType == 0x2022) {
    rule << ";COUNT=" << p->OccurrenceCount;
  } else if (p->EndType == 0x2021) {
    // UNTIL in the value type of DTSTART: the last instance's date for all-day events, else
    // the end of the last instance in UTC, so the last instance is kept in every zone.
    if (form.allDay)
      rule << ";UNTIL=" << FormatDate(WallTime(p->EndDate));
    else
      rule << ";UNTIL="
           << UTCText(ToUTC(form, uint64_t(p->EndDate) +
                                      std::max(recurrence.StartTimeOffset, recurrence.EndTimeOffset)));
  }
  if (p->FirstDOW <= 6) rule << ";WKST=" << kDayNames[p->FirstDOW];

  // The deleted dates list modified instances too (by their original day); those are written
  // as events with a RECURRENCE-ID instead, which an EXDATE of the same date would remove.
  auto modified = [&](uint32_t date) {
    for (const auto& e : recurrence.exceptions)
      if (e.StartDateTime != 0 && e.OriginalStartDate - e.OriginalStartDate % 1440 == date) return true;
    return false;
  };
  for (uint32_t date : p->DeletedInstanceDates) {
    if (date == 0 || modified(date)) continue;
    if (form.allDay)
      rule << "\r\nEXDATE;VALUE=DATE:" << FormatDate(WallTime(date));
    else
      rule << "\r\n" << TimedValue(uint64_t(date) + recurrence.StartTimeOffset, form, "EXDATE");
  }
  os << rule.str();

  for (const auto& e : recurrence.exceptions) {
    if (e.StartDateTime == 0) continue;
    RepeatInformation_ instance;
    instance.startWall = WallSeconds(e.StartDateTime);
    instance.endWall = WallSeconds(e.EndDateTime);
    instance.start = ToUTC(form, e.StartDateTime);
    instance.end = ToUTC(form, e.EndDateTime);
    instance.exception = e;
    // The instance the rule would have made on its original day, in DTSTART's value type.
    const uint32_t originalDay = e.OriginalStartDate - e.OriginalStartDate % 1440;
    if (form.allDay)
      instance.recurrenceId = "\r\nRECURRENCE-ID;VALUE=DATE:" + FormatDate(WallTime(originalDay));
    else
      instance.recurrenceId =
          "\r\n" + TimedValue(uint64_t(originalDay) + recurrence.StartTimeOffset, form, "RECURRENCE-ID");
    instances->push_back(std::move(instance));
  }
  return instances;
}

RepeatInformationList WriteRecurrence(const unsigned char* data, size_t size, const RecurrenceEventForm& form,
                                      std::ostream& os) {
  if (data == nullptr || size == 0) return std::make_shared<std::vector<RepeatInformation_>>();
  return WriteRecurrenceRule(ParseAppointmentRecur(size, data), form, os);
}

}  // namespace CorvaneMIMEEngineCommon
