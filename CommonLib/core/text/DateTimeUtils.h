#pragma once
// The one place where dates become text and text becomes dates (RFC 822, iCalendar,
// ctime-like mbox dates, ISO dates, display dates). Every call builds its own ICU formatter.
//
// Times are signed seconds since 1970-01-01 00:00:00 UTC. A time zone argument is an
// optional ICU zone owned by the caller (the formatter takes a copy); null means the
// process's default zone. Machine-readable forms always come out in English with ASCII
// digits and the Gregorian calendar, whatever the user's locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace CorvaneMIMEEngineCommon {

// The epochs of the formats the engine reads, each offset spelt here once.
// Seconds between 1601-01-01 (FILETIME, MAPI minutes) and 1970-01-01.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
// FILETIME counts 100-nanosecond ticks.
constexpr std::int64_t kFiletimeTicksPerSecond = 10000000;
constexpr std::int64_t kFiletimeTicksFrom1601To1970 = kSecondsFrom1601To1970 * kFiletimeTicksPerSecond;
// Days between 1899-12-30 (day 0 of an OLE date) and 1970-01-01.
constexpr std::int64_t kDaysFrom1899To1970 = 25569;
// Seconds between 1970-01-01 and 2001-01-01 (the reference date of Apple's property lists).
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;
// Minutes since 1601-01-01 of 4501-01-01, the date MAPI stores for "none" (a task without a
// start, due or completion date); this and any later date means no date.
constexpr std::int64_t kNoDateMinutesFrom1601 = 0x5AE980E0;

// Makes `zone` (adopted; null is ignored, as ICU does) the process's default zone. Each thread
// keeps its own copy of the default zone, taken anew after this call; a change made straight
// through ICU is not seen by a thread that already formatted a date.
void SetDefaultTimeZone(icu::TimeZone* zone);

// Standard (non-daylight) offset of the default zone from UTC, in seconds.
std::int32_t GetLocalUTCOffsetSeconds();

// "Thu, 01 Jan 1970 00:00:00 +0000". Empty when `time` is null.
std::string FormatRFC822Date(const std::int64_t* time, const icu::TimeZone* zone);

// Display form in the user's locale, 12-hour clock: "Thu, 01 Jan 1970 12:00 AM" (+ " +0000"
// when `withZone`). Empty when `time` is null.
std::wstring FormatRFC822Date12h(const std::int64_t* time, const icu::TimeZone* zone, bool withZone);

// iCalendar DATE or DATE-TIME ("19700101", "19700101T000000", "19700101T000000Z" for zones
// such as UTC that are always at offset 0). Writes a terminated ASCII string; an empty one
// when the result would not fit into `bufferSize` bytes. Writes nothing when bufferSize is 0.
void FormatICalDate(const std::int64_t* time, char* buffer, std::size_t bufferSize,
                    const icu::TimeZone* zone, bool dateOnly);
void FormatICalDateFromMAPIMinutes(const std::uint32_t* mapiMinutes, char* buffer,
                                   std::size_t bufferSize, const icu::TimeZone* zone, bool dateOnly);

// Minutes since 1601-01-01 00:00 UTC to Unix seconds.
std::int64_t MAPIMinutesToUnixTime(std::uint32_t mapiMinutes);

// "Thu Jan 01 00:00:00 1970", the date of an mbox "From " line, as terminated UTF-8.
// An empty string when it does not fit into `capacity` bytes; nothing when capacity is 0.
void FormatCTimeDate(const std::int64_t* time, char* buffer, std::uint32_t capacity,
                     const icu::TimeZone* zone);

// "1970-01-01" in the default zone, as terminated UTF-8 (empty when it does not fit).
void FormatISODate(const std::int64_t* time, char* buffer, std::uint32_t capacity);

// iCalendar DATE ("20150307") or DATE-TIME ("20150307T120000", "...Z" for UTC). A floating
// value is read in the zone `timeZoneId` when ICU knows it, else in the default zone.
// Answers 0 for malformed text.
std::int64_t ParseICalDate(const std::string& text, const std::string& timeZoneId);

// An RFC 5322 date-time with the obsolete forms of its section 4.3 (comments and folding white
// space between all tokens, an optional day name, two- and three-digit years, zone names and
// military zones, which read as -0000 as a missing zone does) to Unix seconds. False for text
// that is no such date or names a day that does not exist.
bool ParseRFC5322Date(std::string_view text, std::int64_t& unixTime);

// Parses `text` with an ICU date pattern (such as "MMM dd yyyy") in the default zone.
// Answers 0 when nothing parses.
std::int64_t ParseDateWithPattern(const std::string& text, const std::string& pattern);

}  // namespace CorvaneMIMEEngineCommon
