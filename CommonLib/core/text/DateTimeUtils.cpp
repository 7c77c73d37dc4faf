#include "core/text/DateTimeUtils.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/text/AsciiCase.h"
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

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (the inverse of DateOfDays).
std::int64_t DaysOfDate(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The tokens of an RFC 5322 date: comments (nested, with quoted pairs) and folding white space
// only separate them; ',' and ':' are tokens of their own. False for a comment left open.
bool DateTokens(std::string_view text, std::vector<std::string_view>& tokens) {
  std::size_t start = std::string_view::npos;
  auto end = [&](std::size_t at) {
    if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      end(i);
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) break;
      }
      if (depth != 0) return false;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      end(i);
    } else if (c == ',' || c == ':') {
      end(i);
      tokens.push_back(text.substr(i, 1));
    } else if ((c == '+' || c == '-') && start != std::string_view::npos && i > 0 && text[i - 1] >= '0' &&
               text[i - 1] <= '9' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      // A zone written against the time ("00:01:02+0000") is a token of its own.
      end(i);
      start = i;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  end(text.size());
  return true;
}

bool AllDigits(std::string_view token, std::size_t least, std::size_t most) {
  if (token.size() < least || token.size() > most) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  return true;
}

int DigitsValue(std::string_view token) {
  int value = 0;
  for (char c : token) value = value * 10 + (c - '0');
  return value;
}

bool IsLetters(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Month 1-12 of a name, or 0.
int MonthOfName(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12; ++m)
    if (EqualsIgnoreCase(token, kMonths[m])) return m + 1;
  return 0;
}

// The offset east of UTC in seconds of a zone token: +hhmm / -hhmm, the names RFC 5322 section
// 4.3 keeps (UT, GMT and the North American zones) and the military letters, which that section
// says to read as -0000 (no known offset). False for anything else.
bool ZoneOffset(std::string_view token, std::int64_t& offset) {
  // "+hhmm", and "-hmm" with the leading zero of the hour left out ("-600").
  if ((token.size() == 5 || token.size() == 4) && (token[0] == '+' || token[0] == '-') &&
      AllDigits(token.substr(1), 3, 4)) {
    const std::size_t hourDigits = token.size() - 3;
    const int hours = DigitsValue(token.substr(1, hourDigits)), minutes = DigitsValue(token.substr(1 + hourDigits, 2));
    if (minutes > 59) return false;
    offset = (token[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"ut", 0}, {"gmt", 0}, {"z", 0}, {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
      {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& [name, hours] : kNames)
    if (EqualsIgnoreCase(token, name)) {
      offset = hours * 3600;
      return true;
    }
  if (token.size() == 1 && IsLetters(token) && token != "j" && token != "J") {
    offset = 0;
    return true;
  }
  return false;
}

// The machine-locale fields that dates of ordinary years are written with here; any other
// pattern letter leaves the formatting to ICU.
bool IsPlainField(char letter, int width) {
  switch (letter) {
    case 'E':
    case 'Z':
      return width == 3;
    case 'a':
      return width == 1;
    case 'h':
      return width == 2;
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

// `pattern` in the machine locale without ICU's formatter, which costs far more than the
// formatting itself and every message formats dates: false (and nothing written) for a pattern, year or zone offset it does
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
      case 'h': twoDigits((secondOfDay / 3600 + 11) % 12 + 1); break;  // 12, 1, ..., 11
      case 'a': out += secondOfDay < 43200 ? "AM" : "PM"; break;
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

// Bumped by SetDefaultTimeZone after ICU's default zone changed, so every thread takes a new copy.
std::atomic<std::uint64_t> defaultZoneGeneration{0};

// This thread's copy of ICU's default zone (null when ICU has none). ICU hands out the
// default only as a copy made under its lock, and every message formats dates against it.
const icu::TimeZone* DefaultZone() {
  struct Copy {
    std::uint64_t generation = 0;
    bool made = false;
    std::unique_ptr<icu::TimeZone> zone;
  };
  thread_local Copy copy;
  const std::uint64_t generation = defaultZoneGeneration.load(std::memory_order_acquire);
  if (!copy.made || copy.generation != generation) {
    copy.zone.reset(icu::TimeZone::createDefault());
    copy.generation = generation;
    copy.made = copy.zone != nullptr;  // a copy ICU could not make is asked for again next time
  }
  return copy.zone.get();
}

// Formats `time`; empty on any ICU error. Making a formatter loads locale data and builds its
// number formatters, which cost more than the formatting itself and every message formats
// dates, so each thread keeps its formatters by pattern and locale (a formatter is not safe to
// share between threads). The zone is set at every call.
icu::UnicodeString FormatWith(const char* pattern, const icu::Locale& locale,
                              const icu::TimeZone* zone, std::int64_t time) {
  if (!zone) {
    zone = DefaultZone();
    if (!zone) return {};
  }
  // The display forms in the user's locale take this path too when that is the machine
  // locale (a C or POSIX locale, as a command line run by a script has).
  if (&locale == &MachineLocale() || std::strcmp(locale.getName(), MachineLocale().getName()) == 0) {
    std::string plain;
    if (FormatPlain(pattern, *zone, time, plain))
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
  format->setTimeZone(*zone);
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

void SetDefaultTimeZone(icu::TimeZone* zone) {
  icu::TimeZone::adoptDefault(zone);
  defaultZoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::int32_t GetLocalUTCOffsetSeconds() {
  const icu::TimeZone* zone = DefaultZone();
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

bool ParseRFC5322Date(std::string_view text, std::int64_t& unixTime) {
  std::vector<std::string_view> t;
  // Every message's date passes here, and a date is about a dozen tokens: room for them at
  // once, not an allocation at each doubling.
  t.reserve(16);
  if (!DateTokens(text, t)) return false;
  std::size_t i = 0;
  // [day-of-week ","]: a name of letters before the day's digits.
  if (i < t.size() && IsLetters(t[i]) && !MonthOfName(t[i])) {
    ++i;
    if (i < t.size() && t[i] == ",") ++i;
  }
  if (i + 2 >= t.size() || !AllDigits(t[i], 1, 2)) return false;
  const int day = DigitsValue(t[i++]);
  const int month = MonthOfName(t[i++]);
  if (!month || !AllDigits(t[i], 2, 9)) return false;
  std::int64_t year = DigitsValue(t[i]);
  // Two digits: 1950-2049; three: since 1900 (RFC 5322 section 4.3).
  if (t[i].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (t[i].size() == 3) year += 1900;
  ++i;
  // hour ":" minute [":" second], or the same with dots ("10.11.12") as some programs write it
  int hour = 0, minute = 0, second = 0;
  if (i < t.size() && t[i].find('.') != std::string_view::npos) {
    const std::string_view dotted = t[i++];
    const std::size_t first = dotted.find('.'), next = dotted.find('.', first + 1);
    const std::string_view h = dotted.substr(0, first);
    const std::string_view m = dotted.substr(first + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                         : next - first - 1);
    const std::string_view sec = next == std::string_view::npos ? std::string_view() : dotted.substr(next + 1);
    if (!AllDigits(h, 1, 2) || !AllDigits(m, 1, 2) || (next != std::string_view::npos && !AllDigits(sec, 1, 2)))
      return false;
    hour = DigitsValue(h);
    minute = DigitsValue(m);
    if (next != std::string_view::npos) second = DigitsValue(sec);
  } else {
    if (i + 2 >= t.size() || !AllDigits(t[i], 1, 2) || t[i + 1] != ":" || !AllDigits(t[i + 2], 1, 2)) return false;
    hour = DigitsValue(t[i]);
    minute = DigitsValue(t[i + 2]);
    i += 3;
    if (i + 1 < t.size() && t[i] == ":") {
      if (!AllDigits(t[i + 1], 1, 2)) return false;
      second = DigitsValue(t[i + 1]);
      i += 2;
    }
  }
  // A missing zone reads as -0000, as an unknown one does.
  std::int64_t offset = 0;
  if (i < t.size() && !ZoneOffset(t[i++], offset)) return false;
  if (i != t.size()) return false;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // A leap second reads as the second before it.
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (second == 60) second = 59;
  unixTime = DaysOfDate(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
