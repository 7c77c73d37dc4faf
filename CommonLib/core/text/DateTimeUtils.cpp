#include "core/text/DateTimeUtils.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
namespace {

// Machine-readable dates must not follow the user's locale (day names, calendar, digits).
const icu::Locale& MachineLocale() {
  static const icu::Locale locale("en_US_POSIX");
  return locale;
}

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
void DateOfDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;  // from 0000-03-01, so that a leap day ends each 4-year cycle
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  year = yearOfEra + era * 400 + (month <= 2);
}

// The machine-locale fields that dates of ordinary years are written with here; any other
// pattern letter leaves the formatting to ICU.
bool IsPlainField(char letter, int width) {
  switch (letter) {
    case 'E':
    case 'Z':
      return width == 3;
    case 'M':
      return width == 2 || width == 3;
    case 'y':
      return width == 4;
    case 'd':
    case 'H':
    case 'm':
    case 's':
      return width == 2;
    default:
      return false;
  }
}

bool IsPatternLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `pattern` in the machine locale without ICU's formatter, which costs some ten thousand
// instructions a date: false (and nothing written) for a pattern, year or zone offset it does
// not cover. Years 1900 to 9999 only: before 1583 ICU's calendar is Julian, and offsets in
// seconds (local mean times) are found before 1972.
bool FormatPlain(const char* pattern, const icu::TimeZone& zone, std::int64_t time, std::string& out) {
  constexpr std::int64_t kFirst = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402214400;  // 9999-12-31T00:00:00Z: a day of room for the zone
  if (time < kFirst || time >= kLast) return false;
  for (const char* p = pattern; *p;) {
    if (*p == '\'') {
      const char* close = std::strchr(p + 1, '\'');
      if (!close || close == p + 1 || close[1] == '\'') return false;  // '' (a quote) is left to ICU
      p = close + 1;
      continue;
    }
    if (!IsPatternLetter(*p)) {
      ++p;
      continue;
    }
    int width = 1;
    while (p[width] == *p) ++width;
    if (!IsPlainField(*p, width)) return false;
    p += width;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t rawOffset = 0;
  int32_t dstOffset = 0;
  zone.getOffset(static_cast<UDate>(time) * 1000.0, false, rawOffset, dstOffset, status);
  const int32_t offset = rawOffset + dstOffset;
  if (U_FAILURE(status) || offset % 60000 != 0) return false;
  const std::int64_t local = time + offset / 1000;
  const std::int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const std::int64_t secondOfDay = local - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  DateOfDays(days, year, month, day);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto twoDigits = [&out](std::int64_t value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
  };
  for (const char* p = pattern; *p;) {
    if (*p == '\'') {
      const char* close = std::strchr(p + 1, '\'');
      out.append(p + 1, close);
      p = close + 1;
      continue;
    }
    if (!IsPatternLetter(*p)) {
      out += *p++;
      continue;
    }
    int width = 1;
    while (p[width] == *p) ++width;
    switch (*p) {
      case 'E': out += kDays[((days % 7) + 11) % 7]; break;  // 1970-01-01 was a Thursday
      case 'M':
        if (width == 3) out += kMonths[month - 1];
        else twoDigits(month);
        break;
      case 'y':
        twoDigits(year / 100);
        twoDigits(year % 100);
        break;
      case 'd': twoDigits(day); break;
      case 'H': twoDigits(secondOfDay / 3600); break;
      case 'm': twoDigits(secondOfDay / 60 % 60); break;
      case 's': twoDigits(secondOfDay % 60); break;
      case 'Z': {
        const int32_t minutes = (offset < 0 ? -offset : offset) / 60000;
        out += offset < 0 ? '-' : '+';
        twoDigits(minutes / 60);
        twoDigits(minutes % 60);
        break;
      }
    }
    p += width;
  }
  return true;
}

// Formats `time`; empty on any ICU error. Making a formatter loads locale data and builds its
// number formatters, which cost more than the formatting itself and every message formats
// dates, so each thread keeps its formatters by pattern and locale (a formatter is not safe to
// share between threads). The zone is set at every call, the default zone read afresh.
icu::UnicodeString FormatWith(const char* pattern, const icu::Locale& locale,
                              const icu::TimeZone* zone, std::int64_t time) {
  std::unique_ptr<icu::TimeZone> defaultZone;
  if (!zone) {
    defaultZone.reset(icu::TimeZone::createDefault());
    if (!defaultZone) return {};
  }
  if (&locale == &MachineLocale()) {
    std::string plain;
    if (FormatPlain(pattern, zone ? *zone : *defaultZone, time, plain))
      return icu::UnicodeString(plain.data(), static_cast<int32_t>(plain.size()), US_INV);
  }
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<icu::SimpleDateFormat>> formats;
  std::unique_ptr<icu::SimpleDateFormat>& format = formats[{pattern, locale.getName()}];
  if (!format) {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV), locale, status);
    if (U_FAILURE(status)) return {};
    format = std::move(made);
  }
  if (zone) format->setTimeZone(*zone);
  else format->adoptTimeZone(defaultZone.release());
  icu::UnicodeString out;
  format->format(static_cast<UDate>(time) * 1000.0, out);
  return out;
}

// Copies `text` with its terminator when it fits; otherwise leaves an empty string.
void CopyTerminated(const std::string& text, char* buffer, std::size_t capacity) {
  if (!buffer || capacity == 0) return;
  if (text.size() + 1 > capacity) {
    buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

std::string ToUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The ctime and ISO forms are kept within 32 UTF-16 units, terminator included.
constexpr int32_t kShortDateUnits = 32;

void FormatShortDate(const char* pattern, const icu::TimeZone* zone, const std::int64_t* time,
                     char* buffer, std::uint32_t capacity) {
  if (!buffer || capacity == 0) return;
  buffer[0] = '\0';
  if (!time) return;
  icu::UnicodeString text = FormatWith(pattern, MachineLocale(), zone, *time);
  if (text.length() + 1 > kShortDateUnits) return;
  CopyTerminated(ToUTF8(text), buffer, capacity);
}

// Truncates toward zero; a value outside the 64-bit range (never a real date) counts as a failure.
std::int64_t ToSeconds(UDate millis) {
  double seconds = millis / 1000.0;
  if (!(seconds > -9.2e18 && seconds < 9.2e18)) return 0;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::int32_t GetLocalUTCOffsetSeconds() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  return zone ? zone->getRawOffset() / 1000 : 0;
}

std::string FormatRFC822Date(const std::int64_t* time, const icu::TimeZone* zone) {
  if (!time) return {};
  return ToUTF8(FormatWith("EEE',' dd MMM yyyy HH':'mm':'ss ZZZ", MachineLocale(), zone, *time));
}

std::wstring FormatRFC822Date12h(const std::int64_t* time, const icu::TimeZone* zone, bool withZone) {
  if (!time) return {};
  // A display date: the user's locale is wanted here.
  icu::UnicodeString text = FormatWith(withZone ? "EEE',' dd MMM yyyy hh':'mm a ZZZ" : "EEE',' dd MMM yyyy hh':'mm a",
                                       icu::Locale::getDefault(), zone, *time);
  constexpr int32_t kMaxUnits = 128;
  if (text.length() > kMaxUnits) text.truncate(kMaxUnits);
  return CorvaneStringUtilities::UTF8ToWString(ToUTF8(text));
}

void FormatICalDate(const std::int64_t* time, char* buffer, std::size_t bufferSize,
                    const icu::TimeZone* zone, bool dateOnly) {
  if (!buffer || bufferSize == 0) return;
  buffer[0] = '\0';
  if (!time) return;
  // Only a zone that is always at UTC gets the "Z" form; others write local wall time.
  bool utc = zone && zone->getRawOffset() == 0 && !zone->useDaylightTime();
  const char* pattern = dateOnly ? "yyyyMMdd" : (utc ? "yyyyMMdd'T'HHmmss'Z'" : "yyyyMMdd'T'HHmmss");
  CopyTerminated(ToUTF8(FormatWith(pattern, MachineLocale(), zone, *time)), buffer, bufferSize);
}

void FormatICalDateFromMAPIMinutes(const std::uint32_t* mapiMinutes, char* buffer,
                                   std::size_t bufferSize, const icu::TimeZone* zone, bool dateOnly) {
  if (!mapiMinutes) {
    if (buffer && bufferSize) buffer[0] = '\0';
    return;
  }
  std::int64_t time = MAPIMinutesToUnixTime(*mapiMinutes);
  FormatICalDate(&time, buffer, bufferSize, zone, dateOnly);
}

std::int64_t MAPIMinutesToUnixTime(std::uint32_t mapiMinutes) {
  return static_cast<std::int64_t>(mapiMinutes) * 60 - kSecondsFrom1601To1970;
}

void FormatCTimeDate(const std::int64_t* time, char* buffer, std::uint32_t capacity,
                     const icu::TimeZone* zone) {
  FormatShortDate("EEE MMM dd HH':'mm':'ss yyyy", zone, time, buffer, capacity);
}

void FormatISODate(const std::int64_t* time, char* buffer, std::uint32_t capacity) {
  FormatShortDate("yyyy'-'MM'-'dd", nullptr, time, buffer, capacity);
}

std::int64_t ParseICalDate(const std::string& text, const std::string& timeZoneId) {
  const char* pattern;
  bool utc = false;
  if (text.size() == 8) {
    pattern = "yyyyMMdd";
  } else if (text.size() < 15 || text[8] != 'T') {
    return 0;
  } else {
    pattern = "yyyyMMdd'T'HHmmss";
    utc = text.size() >= 16 && text[15] == 'Z';
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), MachineLocale(), status);
  if (U_FAILURE(status)) return 0;
  if (utc) {
    format.setTimeZone(*icu::TimeZone::getGMT());
  } else if (!timeZoneId.empty()) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    if (zone && *zone != icu::TimeZone::getUnknown()) format.adoptTimeZone(zone.release());
  }
  // The constructor may leave a locale-fallback warning; only the parse's own status counts.
  UErrorCode parseStatus = U_ZERO_ERROR;
  UDate parsed = format.parse(icu::UnicodeString::fromUTF8(text), parseStatus);
  if (parseStatus != U_ZERO_ERROR) return 0;
  return ToSeconds(parsed);
}

std::int64_t ParseDateWithPattern(const std::string& text, const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), MachineLocale(), status);
  if (U_FAILURE(status)) return 0;
  UDate parsed = format.parse(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return 0;
  return ToSeconds(parsed);
}

}  // namespace CorvaneMIMEEngineCommon
