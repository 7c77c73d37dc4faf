#include "convert/AppointmentTimeZone.h"

#include <cstdio>
#include <ctime>

#include "core/io/Coding.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Callers check that the bytes are there.
uint16_t U16(const std::vector<unsigned char>& b, size_t at) { return DecodeFixed16(b.data() + at); }
int32_t I32(const std::vector<unsigned char>& b, size_t at) { return int32_t(DecodeFixed32(b.data() + at)); }

// The month, day of week, week, hour and minute of a SYSTEMTIME that starts at `at`.
ZoneChange ReadChange(const std::vector<unsigned char>& b, size_t at) {
  return ZoneChange{U16(b, at + 2), U16(b, at + 4), U16(b, at + 6), U16(b, at + 8), U16(b, at + 10)};
}

// The values come from the file: biases within a day (so that their sums stay in range) and
// changes that name a real month, day, hour and minute. A rule with one change and not the
// other has no summer time.
bool Sane(AppointmentZoneRule& r) {
  auto bounded = [](int32_t minutes) { return minutes >= -24 * 60 && minutes <= 24 * 60; };
  if (!bounded(r.bias) || !bounded(r.standardBias) || !bounded(r.daylightBias)) return false;
  for (const ZoneChange* c : {&r.toStandard, &r.toDaylight})
    if (c->month > 12 || (c->month != 0 && (c->dayOfWeek > 6 || c->hour > 23 || c->minute > 59))) return false;
  if (!r.HasDaylight()) r.toStandard = r.toDaylight = ZoneChange{};
  return true;
}

bool LeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The wall-clock time of a yearly change in `year`, as seconds since 1970 read as if UTC.
int64_t ChangeAt(int year, const ZoneChange& c) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = 1;
  const time_t first = timegm(&t);
  std::tm f{};
  gmtime_r(&first, &f);
  const int week = c.week < 1 ? 1 : c.week > 5 ? 5 : c.week;
  int day = 1 + (int(c.dayOfWeek) - f.tm_wday + 7) % 7 + 7 * (week - 1);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int length = kDays[c.month - 1] + (c.month == 2 && LeapYear(year));
  while (day > length) day -= 7;
  t.tm_mday = day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  return int64_t(timegm(&t));
}

int YearOf(int64_t seconds) {
  const time_t t = time_t(seconds);
  std::tm b{};
  gmtime_r(&t, &b);
  return b.tm_year + 1900;
}

// Summer between the two changes of the year (the northern order), or outside them (southern).
bool Between(int64_t at, int64_t daylightStart, int64_t standardStart) {
  return daylightStart < standardStart ? (at >= daylightStart && at < standardStart)
                                       : (at >= daylightStart || at < standardStart);
}

std::string Offset(int32_t eastMinutes) {
  char buf[16];
  const int32_t a = eastMinutes < 0 ? -eastMinutes : eastMinutes;
  std::snprintf(buf, sizeof buf, "%c%02d%02d", eastMinutes < 0 ? '-' : '+', int(a / 60), int(a % 60));
  return buf;
}

std::string LocalText(int64_t wallSeconds) {
  const time_t t = time_t(wallSeconds);
  std::tm b{};
  gmtime_r(&t, &b);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour,
                b.tm_min, b.tm_sec);
  return buf;
}

const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::string YearlyRule(const ZoneChange& c) {
  const int week = c.week < 1 ? 1 : c.week > 5 ? 5 : c.week;
  return "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(c.month) + ";BYDAY=" + (week == 5 ? "-1" : std::to_string(week)) +
         kDays[c.dayOfWeek];
}

}  // namespace

std::optional<AppointmentTimeZone> AppointmentTimeZone::FromZoneStruct(const std::vector<unsigned char>& b,
                                                                        const std::string& name) {
  if (b.size() < 48) return std::nullopt;
  AppointmentZoneRule r;
  r.bias = I32(b, 0), r.standardBias = I32(b, 4), r.daylightBias = I32(b, 8);
  r.toStandard = ReadChange(b, 14);
  r.toDaylight = ReadChange(b, 32);
  if (!Sane(r)) return std::nullopt;
  return AppointmentTimeZone(name, r);
}

std::optional<AppointmentTimeZone> AppointmentTimeZone::FromDefinition(const std::vector<unsigned char>& b, int year) {
  // Header: versions (2 bytes), cbHeader, reserved, cchKeyName, the key name in UTF-16, cRules.
  if (b.size() < 8) return std::nullopt;
  const size_t keyChars = U16(b, 6);
  if (8 + keyChars * 2 + 2 > b.size()) return std::nullopt;
  std::wstring key;
  for (size_t i = 0; i < keyChars; ++i) key += wchar_t(U16(b, 8 + i * 2));
  const size_t rulesAt = 4 + size_t(U16(b, 2));
  if (rulesAt < 8 + keyChars * 2 + 2 || rulesAt > b.size()) return std::nullopt;
  const size_t count = U16(b, 8 + keyChars * 2);
  constexpr size_t kRuleSize = 66;
  std::optional<AppointmentZoneRule> chosen;
  int chosenYear = 0;
  for (size_t i = 0; i < count && rulesAt + (i + 1) * kRuleSize <= b.size(); ++i) {
    const size_t at = rulesAt + i * kRuleSize;
    AppointmentZoneRule r;
    const int ruleYear = U16(b, at + 6);
    r.bias = I32(b, at + 22), r.standardBias = I32(b, at + 26), r.daylightBias = I32(b, at + 30);
    r.toStandard = ReadChange(b, at + 34);
    r.toDaylight = ReadChange(b, at + 50);
    if (!Sane(r)) return std::nullopt;
    // Rules come in order of their first year: the last that has begun by `year`.
    if (!chosen || (ruleYear <= year && ruleYear >= chosenYear)) {
      chosen = r;
      chosenYear = ruleYear;
    }
  }
  if (!chosen) return std::nullopt;
  return AppointmentTimeZone(CorvaneStringUtilities::WStringToUTF8(key), *chosen);
}

bool AppointmentTimeZone::SummerAtWall(int64_t wall) const {
  if (!rule_.HasDaylight()) return false;
  const int year = YearOf(wall);
  return Between(wall, ChangeAt(year, rule_.toDaylight), ChangeAt(year, rule_.toStandard));
}

int64_t AppointmentTimeZone::WallToUTC(int64_t wall) const {
  const int32_t bias = rule_.bias + (SummerAtWall(wall) ? rule_.daylightBias : rule_.standardBias);
  return wall + int64_t(bias) * 60;
}

int64_t AppointmentTimeZone::UTCToWall(int64_t utc) const {
  const int64_t standardOffset = -int64_t(rule_.bias + rule_.standardBias) * 60;
  const int64_t daylightOffset = -int64_t(rule_.bias + rule_.daylightBias) * 60;
  if (!rule_.HasDaylight()) return utc + standardOffset;
  const int year = YearOf(utc + standardOffset);
  // The change to summer time happens at a winter wall time, the change back at a summer one.
  const int64_t daylightStart = ChangeAt(year, rule_.toDaylight) - standardOffset;
  const int64_t standardStart = ChangeAt(year, rule_.toStandard) - daylightOffset;
  return utc + (Between(utc, daylightStart, standardStart) ? daylightOffset : standardOffset);
}

std::string AppointmentTimeZone::VTimezone(const std::string& tzid) const {
  const int32_t standard = -(rule_.bias + rule_.standardBias);
  const int32_t daylight = -(rule_.bias + rule_.daylightBias);
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  if (!rule_.HasDaylight()) {
    out += "BEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:" + Offset(standard) +
           "\r\nTZOFFSETTO:" + Offset(standard) + "\r\nEND:STANDARD\r\n";
  } else {
    // Each part starts at its first change in 1601 and repeats yearly.
    out += "BEGIN:STANDARD\r\nDTSTART:" + LocalText(ChangeAt(1601, rule_.toStandard)) + "\r\n" +
           YearlyRule(rule_.toStandard) + "\r\nTZOFFSETFROM:" + Offset(daylight) + "\r\nTZOFFSETTO:" + Offset(standard) +
           "\r\nEND:STANDARD\r\n";
    out += "BEGIN:DAYLIGHT\r\nDTSTART:" + LocalText(ChangeAt(1601, rule_.toDaylight)) + "\r\n" +
           YearlyRule(rule_.toDaylight) + "\r\nTZOFFSETFROM:" + Offset(standard) + "\r\nTZOFFSETTO:" + Offset(daylight) +
           "\r\nEND:DAYLIGHT\r\n";
  }
  return out + "END:VTIMEZONE\r\n";
}

std::string SafeTimeZoneId(const std::string& name, const AppointmentZoneRule& rule) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == ';' || c == ',' || c == '\\') continue;
    out += char(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (out.empty()) out = "UTC" + Offset(-(rule.bias + rule.standardBias)) + (rule.HasDaylight() ? " with summer time" : "");
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
