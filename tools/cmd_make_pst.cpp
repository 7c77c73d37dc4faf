// corvane-dev make-pst: writes a Unicode PST holding calendar, task, note, contact, journal and
// mail items with the properties Outlook gives them, so the PST readers and converters have
// items of every kind to work on (no sample PST holds any but mail).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevAttendees.h"
#include "DevNewPST.h"
#include "DevCommand.h"
#include "convert/OneOffEntryID.h"
#include "convert/RecipientsAndAttachments.h"
#include "core/io/Coding.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/TextEncoding.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;
using corvane_dev::AddAttendees;
using CorvaneMIMEEngineCommon::kSecondsFrom1601To1970;

namespace {

// Builds a whole store in one pass: Run checks the arguments and that the path is free, then Write
// creates the file, registers the named properties, saves their map, fills one folder after
// another and commits once. Tags carries the resolved property tags to the writers that need them,
// so it is built before the first item. Calendar times travel in two forms, UTC instants for the
// item's properties and wall-clock minutes for the recurrence blob, and both must describe the
// same first instance. Finally Run opens the file again and prints what it reads back.
const char* kHelp =
    "usage: corvane-dev make-pst [--distribution-list] [--events-without-start] OUT.pst\n\n"
    "OUT.pst must not exist. Writes a Unicode PST whose \"Top of Personal Folders\" holds:\n"
    "  \"Inbox\" (IPF.Note): 3 messages, one with an attachment, one with an HTML body.\n"
    "  \"Calendar\" (IPF.Appointment): appointments whose wall-clock times are America/New_York\n"
    "    (PidLidAppointmentStartWhole/EndWhole in UTC, recurrence blobs in local time):\n"
    "    \"Project review\": single, location, reminder 15 min, categories Work and Review,\n"
    "      busy status 2, importance high, organizer row plus required, optional, resource and\n"
    "      distribution-list attendees (names with comma, quote and non-ASCII characters);\n"
    "    \"Company holiday\": single all-day event on 2026-05-25, busy status 0, private;\n"
    "    \"Daily stand-up\": every 2 days from 2026-03-02 10:00, 6 times, 2026-03-06 deleted;\n"
    "    \"Weekly sync\": Mondays and Wednesdays 2026-03-02 .. 2026-03-25 10:00, 2026-03-11\n"
    "      deleted, 2026-03-16 moved to 2026-03-17 14:00-15:00 (\"Weekly sync (moved)\", \"Room 7\");\n"
    "    \"Monthly planning\": second Tuesday of every month from 2026-01-13 10:00, 6 times,\n"
    "      2026-04-14 moved to 2026-04-15 09:00-10:00 (\"Monthly planning (moved)\");\n"
    "    \"Month-end report\": last day of every 2nd month from 2026-02-28 16:00, 4 times;\n"
    "    \"Yearly audit\": 3 March 2026 .. 2029 10:00, 2027-03-03 deleted;\n"
    "    \"Anniversary\": all-day, 14 July 2026 .. 2028 (end by date);\n"
    "    \"Autumn review\": Thursdays 15:00 from 2026-10-15, 5 times (across the end of summer time);\n"
    "    \"Sydney sync\": Mondays 09:00 Australia/Sydney 2026-03-16 .. 2026-04-20, 2026-04-13\n"
    "      deleted (across the end of Sydney's summer time; zone structure only).\n"
    "    New York items carry the zone structure, its description and a zone definition keyed\n"
    "    \"Eastern Standard Time\" (rules of 2000 and 2007).\n"
    "  \"Tasks\" (IPF.Task): \"Write report\" (start, due, in progress, 50%, reminder) and\n"
    "    \"File taxes\" (completed, 100%, no dates).\n"
    "  \"Notes\" (IPF.StickyNote): a note with a plain body, and one with an empty plain body\n"
    "    and an HTML body.\n"
    "  \"Contacts\" (IPF.Contact): \"Anna M\u00fcller\" (e-mail 1-3 with display names, phones, home\n"
    "    and business addresses, birthday 1985-07-14 stored as New York midnight in UTC,\n"
    "    company, title, categories, a ContactPicture.jpg photo attachment) and \"Bob Smith\"\n"
    "    (one e-mail, no photo).\n"
    "  \"Journal\" (IPF.Journal): a phone call entry and a meeting entry.\n"
    "With --distribution-list \"Contacts\" holds a third item, \"Team list\" (IPM.DistList) with\n"
    "two one-off members, Anna M\u00fcller <anna@example.de> and Bob Smith <bob@example.com>.\n"
    "With --events-without-start \"Calendar\" holds two more appointments that store no start:\n"
    "\"Unscheduled\" (no end either, a daily recurrence) and \"Open start\" (an end only).\n"
    "The store gets a record key of its own (so the entry ids differ from every other file's).\n"
    "Prints one line per folder: NAME CLASS COUNT. Exit status 0 when written, 2 on failure.\n";

// ---- times --------------------------------------------------------------------------------

// A wall-clock time read in a zone ("" for UTC) as seconds since 1970.
time_t InZone(const char* zone, int y, int mo, int d, int h, int mi) {
  char text[32];
  // The trailing Z marks UTC and is added only when no zone is given. NewYork(2026, 3, 5, 14)
  // yields 20260305T140000, which is read in winter time and so becomes 19:00 UTC.
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00%s", y, mo, d, h, mi, *zone ? "" : "Z");
  return time_t(CorvaneMIMEEngineCommon::ParseICalDate(text, zone));
}

// A wall-clock time of the organizer's zone (America/New_York).
time_t NewYork(int y, int mo, int d, int h = 0, int mi = 0) { return InZone("America/New_York", y, mo, d, h, mi); }

// Besides giving real UTC instants, this serves WallMinutes as zone-free calendar arithmetic.
time_t UTC(int y, int mo, int d, int h = 0, int mi = 0) { return InZone("", y, mo, d, h, mi); }

// Wall-clock minutes since 1601, the unit of recurrence blobs.
uint32_t WallMinutes(int y, int mo, int d, int h = 0, int mi = 0) {
  // The wall clock is read as if it were UTC, so no zone offset enters the blob. Midnights
  // therefore stay multiples of 1440, which Encode and FirstDateTime rely on when they cut a time
  // down to its day.
  return uint32_t((int64_t(UTC(y, mo, d, h, mi)) + kSecondsFrom1601To1970) / 60);
}

// PidLidTimeZoneStruct of America/New_York: biases, then the changes to standard time (first
// Sunday of November, 02:00) and to daylight time (second Sunday of March, 02:00).
std::vector<unsigned char> NewYorkZoneStruct() {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) { CorvaneMIMEEngineCommon::PutFixed16(b, uint16_t(v)); };
  auto i32 = [&](int32_t v) { CorvaneMIMEEngineCommon::PutFixed32(b, uint32_t(v)); };
  // Minutes to add to local time to get UTC: 300 in standard time (UTC-5), and 300 - 60 = 240 in
  // daylight time (UTC-4).
  i32(300), i32(0), i32(-60);
  // Each change is a separate year word followed by an eight-word SYSTEMTIME: year, month,
  // weekday, day, hour, minute, second, millisecond. With the year zero, the day field counts
  // weekdays in the month, so 11, 0, 1, 2 reads as November, Sunday, first, 02:00.
  u16(0), u16(0), u16(11), u16(0), u16(1), u16(2), u16(0), u16(0), u16(0);
  u16(0), u16(0), u16(3), u16(0), u16(2), u16(2), u16(0), u16(0), u16(0);
  return b;
}

// PidLidAppointmentTimeZoneDefinitionStartDisplay/...Recur of America/New_York: a TZDEFINITION
// keyed "Eastern Standard Time" with the rule of 2000 (first Sunday of April to last Sunday of
// October) and the rule of 2007 (second Sunday of March to first Sunday of November).
std::vector<unsigned char> NewYorkZoneDefinition() {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) { CorvaneMIMEEngineCommon::PutFixed16(b, uint16_t(v)); };
  auto i32 = [&](int32_t v) { CorvaneMIMEEngineCommon::PutFixed32(b, uint32_t(v)); };
  const std::wstring key = L"Eastern Standard Time";
  b.push_back(2), b.push_back(1);
  // The header size counts from the word after it up to and including the rule count: three words
  // plus the key. The key has 21 characters, so it is 6 + 42 = 48. The character count that
  // follows has no terminator in it, and none is written.
  u16(uint32_t(6 + key.size() * 2)), u16(2), u16(uint32_t(key.size()));
  for (wchar_t c : key) u16(uint32_t(c));
  u16(2);
  // Columns are the first year of the rule, then month and week of the change to standard time,
  // then month and week of the change to daylight time. Week 5 stands for the last one in the
  // month.
  const int rules[2][5] = {{2000, 10, 5, 4, 1}, {2007, 11, 1, 3, 2}};
  for (const auto& r : rules) {
    // The size 0x3E is the 62 bytes that follow it in a rule: flags and year 4, filler 14, biases
    // 12, two dates of 16 each. Flag 2 marks the 2007 rule as the one in effect.
    b.push_back(2), b.push_back(1), u16(0x3E), u16(r[0] == 2007 ? 2 : 0), u16(uint32_t(r[0]));
    b.insert(b.end(), 14, 0);
    i32(300), i32(0), i32(-60);
    // Here a date is the bare eight-word SYSTEMTIME, without the extra year word that the zone
    // structure puts in front.
    u16(0), u16(uint32_t(r[1])), u16(0), u16(uint32_t(r[2])), u16(2), u16(0), u16(0), u16(0);
    u16(0), u16(uint32_t(r[3])), u16(0), u16(uint32_t(r[4])), u16(2), u16(0), u16(0), u16(0);
  }
  return b;
}

// PidLidTimeZoneStruct of Australia/Sydney: bias -600, summer time from the first Sunday of
// October 02:00 to the first Sunday of April 03:00.
std::vector<unsigned char> SydneyZoneStruct() {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) { CorvaneMIMEEngineCommon::PutFixed16(b, uint16_t(v)); };
  auto i32 = [&](int32_t v) { CorvaneMIMEEngineCommon::PutFixed32(b, uint32_t(v)); };
  // The sign is that of minutes added to reach UTC, so a zone east of Greenwich is negative: -600
  // in standard time, -660 in summer time (UTC+11).
  i32(-600), i32(0), i32(-60);
  // The change to standard time comes first in the layout although summer time spans the turn of
  // the year here. Its hour is 3 because it is read on the summer clock, which is still running at
  // that moment.
  u16(0), u16(0), u16(4), u16(0), u16(1), u16(3), u16(0), u16(0), u16(0);
  u16(0), u16(0), u16(10), u16(0), u16(1), u16(2), u16(0), u16(0), u16(0);
  return b;
}

// For the UTC properties only; the blob takes its times from WallMinutes. Sydney(2026, 3, 16, 9)
// is 22:00 UTC on 15 March, because summer time is still in force.
time_t Sydney(int y, int mo, int d, int h = 0, int mi = 0) { return InZone("Australia/Sydney", y, mo, d, h, mi); }

// ---- recurrence blobs ([MS-OXOCAL] AppointmentRecurrencePattern) ---------------------------

struct ModifiedInstance {
  uint32_t original;  // wall minutes of the instance's original start
  // The new times, also in wall minutes. Encode takes the modified date from start, so a moved
  // instance is listed there under its new day, while its original day has to be put in
  // Recurrence::deleted by the caller.
  uint32_t start, end;
  std::string subject, location;  // empty: not overridden
};

// The input for one recurrence blob. Nothing here is checked against anything else: the caller
// keeps startDate, endDate and occurrences in step with the pattern. The defaults describe a
// weekly series that ends after a count, so such a series still has to set its weekday mask,
// count, dates and offsets.
struct Recurrence {
  uint16_t frequency = 0x200B;  // 0x200A daily, 0x200B weekly, 0x200C monthly, 0x200D yearly
  uint16_t patternType = 1;     // 0 day, 1 week, 2 month, 3 month nth, 4 month end
  // The unit depends on the frequency: minutes for daily (2880 is every second day), weeks for
  // weekly, months for monthly and yearly, so a yearly series uses 12.
  uint32_t period = 1;
  // For pattern types 1 and 3, specific1 is a weekday mask (Sunday 0x01, Monday 0x02, up to
  // Saturday 0x40); for types 2 and 4 it is the day of the month. Only type 3 uses specific2, the
  // number of the week in the month.
  uint32_t specific1 = 0, specific2 = 0;
  // The count is written to the blob whatever the end type is, so series that end by date fill in
  // occurrences as well.
  uint32_t endType = 0x2022;  // 0x2021 by date, 0x2022 after N, 0x2023 never
  uint32_t occurrences = 0;
  // Sunday is 0. FirstDateTime uses it to find where the first week begins.
  uint32_t firstDOW = 0;
  std::vector<uint32_t> deleted;  // midnights of the original dates, every modified one included
  std::vector<ModifiedInstance> modified;
  uint32_t startDate = 0, endDate = 0;  // midnights of the first and last instance
  // Minutes after midnight of the instance's day: 600 is 10:00, and an end of 1440 is the
  // following midnight.
  uint32_t startOffset = 0, endOffset = 0;

  // FirstDateTime as Outlook computes it from the first instance.
  uint32_t FirstDateTime() const {
    // Period and date are both in minutes, so this is the phase of the series counted from 1601.
    // The daily stand-up starts on day 155288, an even number, and with a period of two days the
    // result is 0.
    if (frequency == 0x200A) return patternType == 0 ? startDate % period : 0;
    if (frequency == 0x200B) {
      // Minutes from 1601-01-01 (a Monday) to the start of the first week, modulo the period.
      const uint32_t weekStart = startDate - ((startDate / 1440 + 1 - firstDOW + 7) % 7) * 1440;
      // Weekly sync starts on Monday, day 155288. With weeks starting on Sunday the line above
      // steps back to day 155287, and with a period of one week 155287 % 7 = 6 days remain, which
      // gives 8640.
      return weekStart % (period * 10080);
    }
    // Months: the first-of-month of 1601 whose month index is congruent to the start's.
    time_t start = time_t(int64_t(startDate) * 60 - kSecondsFrom1601To1970);
    // Undoes the WallMinutes conversion; gmtime_r then returns the calendar date as written,
    // without a zone shift.
    std::tm t{};
    gmtime_r(&start, &t);
    // Month-end report starts in February 2026, month 425 * 12 + 1 = 5101, and with a period of 2
    // the remainder is 1: the 31 days of January, 44640 minutes. Yearly audit starts in March with
    // a period of 12, so the remainder is 2: 59 days, 84960 minutes.
    const uint32_t months = uint32_t((t.tm_year + 1900 - 1601) * 12 + t.tm_mon) % period;
    // February has 28 days because the months counted lie in 1601. The count stays below the
    // period, and the periods used here do not exceed 12.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t days = 0;
    for (uint32_t m = 0; m < months; ++m) days += kDays[m % 12];
    return days * 1440;
  }

  // Writes two structures back to back: the recurrence pattern up to the end date, then the
  // appointment part with the offsets and the overrides. There are no field markers, so a reader
  // finds each field by what comes before it, and a wrong count or width shifts everything after
  // it. Numbers are little-endian.
  std::vector<unsigned char> Encode() const {
    std::vector<unsigned char> b;
    auto u16 = [&](uint32_t v) {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    // Two lengths precede the text: the first counts a terminator, the second does not, and no
    // terminator is written. "Room 7" becomes 7, 6 and its six bytes.
    auto text8 = [&](const std::string& s) {
      u16(uint32_t(s.size() + 1));
      u16(uint32_t(s.size()));
      b.insert(b.end(), s.begin(), s.end());
    };
    u16(0x3004), u16(0x3004), u16(frequency), u16(patternType), u16(0);
    u32(FirstDateTime()), u32(period), u32(0);
    // The pattern type alone decides how many bytes stand here: none for type 0, one number for
    // types 1, 2 and 4, two for type 3. A reader makes the same choice from the type written
    // above.
    if (patternType == 1 || patternType == 2 || patternType == 4) u32(specific1);
    if (patternType == 3) u32(specific1), u32(specific2);
    u32(endType), u32(occurrences), u32(firstDOW);
    // Deleted dates include the original days of moved instances, so a reader takes those away
    // first and then adds the modified ones back.
    u32(uint32_t(deleted.size()));
    for (uint32_t d : deleted) u32(d);
    u32(uint32_t(modified.size()));
    // Cuts the new start down to its midnight: the weekly instance moved to 17 March 14:00 is
    // listed here as 17 March, while the deleted list holds 16 March.
    for (const auto& m : modified) u32(m.start - m.start % 1440);
    u32(startDate), u32(endDate);
    // From here on the appointment part has version numbers of its own; the second one tells
    // readers which fields to expect in the extended section further down.
    u32(0x3006), u32(0x3009), u32(startOffset), u32(endOffset);
    // The same count as before the modified dates, this time as 16 bits.
    u16(uint32_t(modified.size()));
    // Both loops over the modified instances use these bits, so the two sections agree on which
    // texts are present. The moved weekly instance overrides subject and location and gives
    // 0x0011; the monthly one changes just the subject and gives 0x0001.
    auto flags = [](const ModifiedInstance& m) {
      return uint32_t((m.subject.empty() ? 0 : 0x0001) | (m.location.empty() ? 0 : 0x0010));
    };
    for (const auto& m : modified) {
      // Here the order is new start, new end, original start, which differs from the order of the
      // struct's fields.
      u32(m.start), u32(m.end), u32(m.original), u16(flags(m));
      if (!m.subject.empty()) text8(m.subject);
      if (!m.location.empty()) text8(m.location);
    }
    u32(0);  // ReservedBlock1Size
    // The extended section has one entry per modified instance in the same order as above, because
    // entries are matched by position.
    for (const auto& m : modified) {
      u32(4), u32(0);  // ChangeHighlight (writer version 0x3009)
      u32(0);          // ReservedBlockEE1Size
      // Times and wide texts are repeated only when a subject or location is overridden. An
      // instance that merely moved ends after the two blocks above.
      if (flags(m) != 0) {
        u32(m.start), u32(m.end), u32(m.original);
        for (const std::string* s : {&m.subject, &m.location}) {
          if (s->empty()) continue;
          std::wstring wide = CorvaneStringUtilities::UTF8ToWString(*s);
          // The length counts 16-bit units, not bytes, and is written once, unlike the pair of
          // lengths in text8.
          u16(uint32_t(wide.size()));
          for (wchar_t c : wide) u16(uint32_t(c));
        }
        u32(0);  // ReservedBlockEE2Size
      }
    }
    u32(0);  // ReservedBlock2Size
    return b;
  }
};

// ---- the writer ---------------------------------------------------------------------------

std::vector<unsigned char> Double(double v) {
  // Gives the eight raw bytes for write_prop_bytes. Task completion is stored as a fraction, so
  // 50% is passed as 0.5.
  std::vector<unsigned char> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// An 8x8 grey baseline JPEG: one quantisation table, one-code Huffman tables, one block.
std::vector<unsigned char> TinyJPEG() {
  std::vector<unsigned char> j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  j.insert(j.end(), 64, 0x01);
  const unsigned char rest[] = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00,
                                0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
                                0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
                                0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x3F, 0xFF, 0xD9};
  j.insert(j.end(), std::begin(rest), std::end(rest));
  return j;
}

// Wraps the store's map of named properties. Named may add entries to it and SaveMap writes it
// back, so Write calls SaveMap once, after the last Named call and before the first item.
class Generator {
 public:
  explicit Generator(const shared_db_ptr& db) : db_(db), map_(db) {}

  // The tag of a named property, added to the store's map when new.
  prop_tag Named(const guid& set, unsigned int lid, unsigned short type) {
    // The map supplies the id that this store uses for the property, and the type is joined to it.
    // Such ids belong to one store, which is why tags are looked up at run time and are not
    // constants.
    return make_prop_tag(map_.get_or_add_named_prop_by_id(set, lid, true), type);
  }
  prop_tag Named(const guid& set, const std::wstring& name, unsigned short type) {
    return make_prop_tag(map_.get_or_add_named_prop_by_name(set, name, true), type);
  }
  void SaveMap() { map_.save(); }

 private:
  shared_db_ptr db_;
  name_id_map map_;
};

constexpr unsigned short kBool = prop_type_boolean, kLong = prop_type_long, kTime = prop_type_systime,
                         kText = prop_type_unicode, kBin = prop_type_binary, kMVText = prop_type_mv_unicode,
                         kDouble = prop_type_double;

// One set of tags per store, resolved by the constructor and then passed by const reference to the
// writers.
struct Tags {
  // PSETID_Appointment
  prop_tag start, end, location, allDay, busy, recurring, recur, sequence, duration, tzDescription, tzStruct,
      tzDefinitionStart, tzDefinitionRecur;
  // PSETID_Common
  prop_tag reminderSet, reminderDelta, reminderTime, privateFlag, commonStart, commonEnd;
  // The categories, shared by appointments, tasks and contacts. It is registered by a string name,
  // while the other tags here go by numeric id.
  prop_tag keywords;
  // PSETID_Task
  prop_tag taskStart, taskDue, taskStatus, taskPercent, taskComplete, taskDateCompleted;
  // PSETID_Note
  prop_tag noteColor, noteWidth, noteHeight, noteX, noteY;
  // PSETID_Address
  prop_tag email[3][4];  // display name, address type, address, original display name
  prop_tag fileUnder, hasPicture, workStreet, workCity, workState, workPostal, workCountry;
  // PSETID_Log
  prop_tag logType, logStart, logEnd, logDuration, logTypeDesc;

  // The type passed to Named becomes part of the tag, so it has to fit what the writers pass
  // later: long long for kBool, kLong and kTime, wide strings for kText, bytes for kBin.
  explicit Tags(Generator& g) {
    start = g.Named(psetid_appointment, lid_appointment_start_whole, kTime);
    end = g.Named(psetid_appointment, lid_appointment_end_whole, kTime);
    location = g.Named(psetid_appointment, lid_location, kText);
    allDay = g.Named(psetid_appointment, lid_appointment_sub_type, kBool);
    busy = g.Named(psetid_appointment, lid_busy_status, kLong);
    recurring = g.Named(psetid_appointment, lid_recurring, kBool);
    recur = g.Named(psetid_appointment, lid_appointment_recur, kBin);
    sequence = g.Named(psetid_appointment, lid_appointment_sequence, kLong);
    duration = g.Named(psetid_appointment, lid_appointment_duration, kLong);
    tzDescription = g.Named(psetid_appointment, lid_time_zone_description, kText);
    tzStruct = g.Named(psetid_appointment, lid_time_zone_struct, kBin);
    tzDefinitionStart = g.Named(psetid_appointment, lid_appointment_tz_def_start_display, kBin);
    tzDefinitionRecur = g.Named(psetid_appointment, lid_appointment_tz_def_recur, kBin);
    reminderSet = g.Named(psetid_common, lid_reminder_set, kBool);
    reminderDelta = g.Named(psetid_common, lid_reminder_delta, kLong);
    reminderTime = g.Named(psetid_common, lid_reminder_time, kTime);
    privateFlag = g.Named(psetid_common, lid_private, kBool);
    commonStart = g.Named(psetid_common, lid_common_start, kTime);
    commonEnd = g.Named(psetid_common, lid_common_end, kTime);
    keywords = g.Named(ps_public_strings, L"Keywords", kMVText);
    taskStart = g.Named(psetid_task, lid_task_start_date, kTime);
    taskDue = g.Named(psetid_task, lid_task_due_date, kTime);
    taskStatus = g.Named(psetid_task, lid_task_status, kLong);
    taskPercent = g.Named(psetid_task, lid_percent_complete, kDouble);
    taskComplete = g.Named(psetid_task, lid_task_complete, kBool);
    taskDateCompleted = g.Named(psetid_task, lid_task_date_completed, kTime);
    noteColor = g.Named(psetid_note, lid_note_color, kLong);
    noteWidth = g.Named(psetid_note, lid_note_width, kLong);
    noteHeight = g.Named(psetid_note, lid_note_height, kLong);
    noteX = g.Named(psetid_note, lid_note_x, kLong);
    noteY = g.Named(psetid_note, lid_note_y, kLong);
    // The columns must keep the order noted at the email member, since WriteContacts picks them by
    // index.
    constexpr unsigned int kEmailIds[3][4] = {
        {lid_email1_display_name, lid_email1_address_type, lid_email1_email_address, lid_email1_original_display_name},
        {lid_email2_display_name, lid_email2_address_type, lid_email2_email_address, lid_email2_original_display_name},
        {lid_email3_display_name, lid_email3_address_type, lid_email3_email_address, lid_email3_original_display_name}};
    for (unsigned int i = 0; i < 3; ++i)
      for (unsigned int j = 0; j < 4; ++j) email[i][j] = g.Named(psetid_address, kEmailIds[i][j], kText);
    fileUnder = g.Named(psetid_address, lid_file_under, kText);
    hasPicture = g.Named(psetid_address, lid_has_picture, kBool);
    workStreet = g.Named(psetid_address, lid_work_address_street, kText);
    workCity = g.Named(psetid_address, lid_work_address_city, kText);
    workState = g.Named(psetid_address, lid_work_address_state, kText);
    workPostal = g.Named(psetid_address, lid_work_address_postal_code, kText);
    workCountry = g.Named(psetid_address, lid_work_address_country, kText);
    logType = g.Named(psetid_log, lid_log_type, kText);
    logStart = g.Named(psetid_log, lid_log_start, kTime);
    logDuration = g.Named(psetid_log, lid_log_duration, kLong);
    logEnd = g.Named(psetid_log, lid_log_end, kTime);
    logTypeDesc = g.Named(psetid_log, lid_log_type_desc, kText);
  }
};

// Writes the same person as sender and as the one represented, so the item does not look sent on
// behalf of somebody else.
void Organizer(const std::shared_ptr<message>& m) {
  m->write_prop(pr_sender_name, std::wstring(L"Olivia Organizer"));
  m->write_prop(pr_sender_addrtype, std::wstring(L"SMTP"));
  m->write_prop(pr_sender_email_address, std::wstring(L"olivia@example.com"));
  m->write_prop(pr_sent_representing_name, std::wstring(L"Olivia Organizer"));
  m->write_prop(pr_sent_representing_addrtype, std::wstring(L"SMTP"));
  m->write_prop(pr_sent_representing_email_address, std::wstring(L"olivia@example.com"));
}

// Filled by position from brace lists in WriteCalendar, so a field inserted in the middle would
// shift the values after it.
struct Appointment {
  std::wstring subject;
  // Real instants in seconds since 1970, not wall-clock values. With withStart or withEnd false,
  // the matching one is not stored.
  time_t start, end;
  bool allDay = false;
  std::wstring location;
  int busy = 2;
  // Not owned. WriteAppointment encodes it before returning, so a local variable of the caller is
  // enough; null means a single appointment.
  const Recurrence* recurrence = nullptr;
  bool sydney = false;  // the organizer's zone: Sydney (structure only) instead of New York
  bool withStart = true, withEnd = true;  // false: the item stores no start (end) at all
};

// Returns the message unsaved, so that a caller can add properties or attendees first; each caller
// then hands it to save_message.
std::shared_ptr<message> WriteAppointment(const std::shared_ptr<folder>& f, const Tags& t, const Appointment& a) {
  auto m = create_message(f, L"IPM.Appointment");
  m->write_prop(pr_subject, a.subject);
  m->write_prop(pr_body, L"Agenda for " + a.subject + L".\r\nSecond line.");
  Organizer(m);
  // The start goes into two properties, one of the appointment set and one of the common set, and
  // they must carry the same instant. The end below is handled in the same way.
  if (a.withStart) {
    m->write_prop(t.start, static_cast<long long>(a.start));
    m->write_prop(t.commonStart, static_cast<long long>(a.start));
  }
  if (a.withEnd) {
    m->write_prop(t.end, static_cast<long long>(a.end));
    m->write_prop(t.commonEnd, static_cast<long long>(a.end));
  }
  // Needs both ends: with a start left at 0, the difference would be the minutes since 1970.
  if (a.withStart && a.withEnd) m->write_prop(t.duration, static_cast<long long>((a.end - a.start) / 60));
  m->write_prop(t.allDay, static_cast<long long>(a.allDay));
  m->write_prop(t.busy, static_cast<long long>(a.busy));
  m->write_prop(t.sequence, 0LL);
  // The Sydney item gets no zone definition, so a reader has to work from the structure alone.
  if (a.sydney) {
    m->write_prop(t.tzDescription, std::wstring(L"(UTC+10:00) Canberra, Melbourne, Sydney"));
    m->write_prop(t.tzStruct, SydneyZoneStruct());
  } else {
    m->write_prop(t.tzDescription, std::wstring(L"(UTC-05:00) Eastern Time (US & Canada)"));
    m->write_prop(t.tzStruct, NewYorkZoneStruct());
    m->write_prop(t.tzDefinitionStart, NewYorkZoneDefinition());
    // The second definition belongs to the series, so single items go without it.
    if (a.recurrence) m->write_prop(t.tzDefinitionRecur, NewYorkZoneDefinition());
  }
  if (!a.location.empty()) m->write_prop(t.location, a.location);
  // Written for single items too, as 0, while the blob itself exists only for a series.
  m->write_prop(t.recurring, static_cast<long long>(a.recurrence != nullptr));
  if (a.recurrence) m->write_prop(t.recur, a.recurrence->Encode());
  m->write_prop(t.reminderSet, 1LL);
  m->write_prop(t.reminderDelta, 15LL);
  // Holds the start of the appointment itself; the lead of 15 minutes stands in reminderDelta.
  // Items without a start keep the reminder flag but have no time.
  if (a.withStart) m->write_prop(t.reminderTime, static_cast<long long>(a.start));
  return m;
}

// Each series is described twice: the first instance as UTC instants in the item, the whole
// pattern as wall-clock values in the blob. When a date or hour is changed, both have to follow,
// including endDate and occurrences.
void WriteCalendar(const std::shared_ptr<folder>& root, const Tags& t, bool withoutStart) {
  auto f = create_folder(root, L"Calendar", L"IPF.Appointment");

  auto review = WriteAppointment(f, t, {L"Project review", NewYork(2026, 3, 5, 14), NewYork(2026, 3, 5, 15, 30), false,
                                        L"Room 4, \"Blue\"; 2nd floor", 2, nullptr});
  review->write_prop(t.keywords, std::vector<std::wstring>{L"Work", L"Review"});
  review->write_prop(pr_importance, 2LL);
  review->write_prop(pr_response_requested, 1LL);
  // The organizer has a row of its own, marked 0x3 where the others have 0x1. The number after the
  // address tells required (1), optional (2) and resource (3) apart, and the last one is 8 just
  // for the distribution list.
  AddAttendees(review, {{L"Olivia Organizer", L"olivia@example.com", 1, 0x3, 0, 6},
                        {L"Smith, Bob", L"bob@example.com", 1, 0x1, 3, 6},
                        {L"J\u00fcrgen \"Jay\" K\u00f6nig", L"juergen@example.de", 2, 0x1, 2, 6},
                        {L"Room 4", L"room4@example.com", 3, 0x1, 0, 6},
                        {L"Team list", L"team@example.com", 1, 0x1, 0, 8}});
  save_message(*review);

  // An all-day event ends at the midnight that follows its day, so one day runs from 25 to 26 May.
  auto holiday = WriteAppointment(f, t, {L"Company holiday", NewYork(2026, 5, 25), NewYork(2026, 5, 26), true, L"", 0,
                                         nullptr});
  holiday->write_prop(t.privateFlag, 1LL);
  save_message(*holiday);

  Recurrence daily;
  daily.frequency = 0x200A, daily.patternType = 0, daily.period = 2880;
  daily.occurrences = 6, daily.startOffset = 600, daily.endOffset = 630;
  // The pattern falls on 2, 4, 6, 8, 10 and 12 March, so the sixth instance is on the 12th. The
  // deleted 6 March still counts as one of the six.
  daily.startDate = WallMinutes(2026, 3, 2), daily.endDate = WallMinutes(2026, 3, 12);
  daily.deleted = {WallMinutes(2026, 3, 6)};
  save_message(*WriteAppointment(
      f, t, {L"Daily stand-up", NewYork(2026, 3, 2, 10), NewYork(2026, 3, 2, 10, 30), false, L"", 2, &daily}));

  Recurrence weekly;
  weekly.specific1 = 0x02 | 0x08;  // Monday, Wednesday
  // Ends by date; the 8 counts 2, 4, 9, 11, 16, 18, 23 and 25 March, with the deleted and the
  // moved day included.
  weekly.endType = 0x2021, weekly.occurrences = 8, weekly.startOffset = 600, weekly.endOffset = 660;
  weekly.startDate = WallMinutes(2026, 3, 2), weekly.endDate = WallMinutes(2026, 3, 25);
  // The 11th is really deleted; the 16th is here because its instance is moved by the entry below.
  weekly.deleted = {WallMinutes(2026, 3, 11), WallMinutes(2026, 3, 16)};
  weekly.modified = {{WallMinutes(2026, 3, 16, 10), WallMinutes(2026, 3, 17, 14), WallMinutes(2026, 3, 17, 15),
                      "Weekly sync (moved)", "Room 7"}};
  save_message(*WriteAppointment(
      f, t, {L"Weekly sync", NewYork(2026, 3, 2, 10), NewYork(2026, 3, 2, 11), false, L"Room 5", 2, &weekly}));

  Recurrence monthly;
  // Mask 0x04 is Tuesday and 2 the second week, so the series starts on 13 January and reaches its
  // sixth instance on 9 June.
  monthly.frequency = 0x200C, monthly.patternType = 3, monthly.specific1 = 0x04, monthly.specific2 = 2;
  monthly.occurrences = 6, monthly.startOffset = 600, monthly.endOffset = 660;
  monthly.startDate = WallMinutes(2026, 1, 13), monthly.endDate = WallMinutes(2026, 6, 9);
  monthly.deleted = {WallMinutes(2026, 4, 14)};
  // The empty location means it is not overridden, so the blob carries only the new subject.
  monthly.modified = {{WallMinutes(2026, 4, 14, 10), WallMinutes(2026, 4, 15, 9), WallMinutes(2026, 4, 15, 10),
                       "Monthly planning (moved)", ""}};
  save_message(*WriteAppointment(f, t, {L"Monthly planning", NewYork(2026, 1, 13, 10), NewYork(2026, 1, 13, 11), false,
                                        L"", 2, &monthly}));

  Recurrence monthEnd;
  // Day 31 stands for the last day of shorter months: the four instances are 28 February, 30
  // April, 30 June and 31 August.
  monthEnd.frequency = 0x200C, monthEnd.patternType = 4, monthEnd.period = 2, monthEnd.specific1 = 31;
  monthEnd.occurrences = 4, monthEnd.startOffset = 960, monthEnd.endOffset = 1020;
  monthEnd.startDate = WallMinutes(2026, 2, 28), monthEnd.endDate = WallMinutes(2026, 8, 31);
  save_message(*WriteAppointment(f, t, {L"Month-end report", NewYork(2026, 2, 28, 16), NewYork(2026, 2, 28, 17), false,
                                        L"", 1, &monthEnd}));

  Recurrence yearly;
  // A year is expressed as 12 months, with specific1 as the day of the month; the month itself
  // follows from the start date.
  yearly.frequency = 0x200D, yearly.patternType = 2, yearly.period = 12, yearly.specific1 = 3;
  yearly.endType = 0x2021, yearly.occurrences = 4, yearly.startOffset = 600, yearly.endOffset = 720;
  yearly.startDate = WallMinutes(2026, 3, 3), yearly.endDate = WallMinutes(2029, 3, 3);
  yearly.deleted = {WallMinutes(2027, 3, 3)};
  save_message(*WriteAppointment(
      f, t, {L"Yearly audit", NewYork(2026, 3, 3, 10), NewYork(2026, 3, 3, 12), false, L"", 2, &yearly}));

  // Across the end of summer time in New York (1 November 2026).
  Recurrence autumn;
  autumn.specific1 = 0x10;  // Thursday
  autumn.occurrences = 5, autumn.startOffset = 900, autumn.endOffset = 960;
  // The instances are 15, 22 and 29 October and 5 and 12 November. The wall clock stays at 15:00
  // while the UTC time goes from 19:00 to 20:00, so a reader that repeats the UTC time is an hour
  // off in November.
  autumn.startDate = WallMinutes(2026, 10, 15), autumn.endDate = WallMinutes(2026, 11, 12);
  save_message(*WriteAppointment(
      f, t, {L"Autumn review", NewYork(2026, 10, 15, 15), NewYork(2026, 10, 15, 16), false, L"", 2, &autumn}));

  // Southern hemisphere: Sydney's summer time ends on 5 April 2026.
  Recurrence sydney;
  sydney.specific1 = 0x02;  // Monday
  // Six Mondays from 16 March to 20 April, with the deleted 13 April counted. At 09:00 local time
  // the UTC hour is 22:00 of the day before until the end of March and 23:00 from 6 April on.
  sydney.endType = 0x2021, sydney.occurrences = 6, sydney.startOffset = 540, sydney.endOffset = 600;
  sydney.startDate = WallMinutes(2026, 3, 16), sydney.endDate = WallMinutes(2026, 4, 20);
  sydney.deleted = {WallMinutes(2026, 4, 13)};
  save_message(*WriteAppointment(f, t, {L"Sydney sync", Sydney(2026, 3, 16, 9), Sydney(2026, 3, 16, 10), false,
                                        L"Harbour room", 2, &sydney, true}));

  Recurrence anniversary;
  anniversary.frequency = 0x200D, anniversary.patternType = 2, anniversary.period = 12, anniversary.specific1 = 14;
  // Offsets 0 and 1440 span a whole day, matching the midnight-to-midnight instants of the item
  // below.
  anniversary.endType = 0x2021, anniversary.occurrences = 3, anniversary.startOffset = 0, anniversary.endOffset = 1440;
  anniversary.startDate = WallMinutes(2026, 7, 14), anniversary.endDate = WallMinutes(2028, 7, 14);
  save_message(*WriteAppointment(
      f, t, {L"Anniversary", NewYork(2026, 7, 14), NewYork(2026, 7, 15), true, L"", 0, &anniversary}));

  // The items below are opt-in, so the default calendar holds just those above.
  if (!withoutStart) return;
  Recurrence unscheduled;
  unscheduled.frequency = 0x200A, unscheduled.patternType = 0, unscheduled.period = 1440;
  unscheduled.occurrences = 3, unscheduled.startOffset = 540, unscheduled.endOffset = 570;
  unscheduled.startDate = WallMinutes(2026, 9, 1), unscheduled.endDate = WallMinutes(2026, 9, 3);
  // The blob still has dates and offsets although the item stores neither start nor end, so the
  // series is the one place with a time. The two zeros are placeholders that the false flags keep
  // out of the file.
  save_message(*WriteAppointment(f, t, {L"Unscheduled", 0, 0, false, L"", 2, &unscheduled, false, false, false}));
  save_message(*WriteAppointment(
      f, t, {L"Open start", 0, NewYork(2026, 6, 1, 12), false, L"", 2, nullptr, false, false, true}));
}

void WriteTasks(const std::shared_ptr<folder>& root, const Tags& t) {
  auto f = create_folder(root, L"Tasks", L"IPF.Task");
  auto report = create_message(f, L"IPM.Task");
  report->write_prop(pr_subject, std::wstring(L"Write report"));
  report->write_prop(pr_body, std::wstring(L"Quarterly figures, sections 1-3."));
  // Task dates are midnight UTC of the calendar day, not midnight in New York; the reminder
  // further down is a real New York time, 09:00 or 13:00 UTC.
  report->write_prop(t.taskStart, static_cast<long long>(UTC(2026, 3, 9)));
  report->write_prop(t.taskDue, static_cast<long long>(UTC(2026, 3, 13)));
  report->write_prop(t.taskStatus, 1LL);  // in progress
  // The value is a double and goes in as raw bytes, not through write_prop as its neighbours do.
  write_prop_bytes(report->get_property_bag(), t.taskPercent, Double(0.5));
  report->write_prop(t.taskComplete, 0LL);
  report->write_prop(t.reminderSet, 1LL);
  report->write_prop(t.reminderTime, static_cast<long long>(NewYork(2026, 3, 13, 9)));
  report->write_prop(t.keywords, std::vector<std::wstring>{L"Work"});
  save_message(*report);

  // Start, due date and body are left out, so readers meet a task without them.
  auto taxes = create_message(f, L"IPM.Task");
  taxes->write_prop(pr_subject, std::wstring(L"File taxes"));
  taxes->write_prop(t.taskStatus, 2LL);  // complete
  write_prop_bytes(taxes->get_property_bag(), t.taskPercent, Double(1.0));
  taxes->write_prop(t.taskComplete, 1LL);
  taxes->write_prop(t.taskDateCompleted, static_cast<long long>(UTC(2026, 4, 10, 12)));
  taxes->write_prop(t.reminderSet, 0LL);
  save_message(*taxes);
}

void WriteNotes(const std::shared_ptr<folder>& root, const Tags& t) {
  auto f = create_folder(root, L"Notes", L"IPF.StickyNote");
  // Sets what both notes share and returns the message unsaved, since each note adds its own body
  // afterwards.
  auto note = [&](const std::wstring& subject, int color) {
    auto m = create_message(f, L"IPM.StickyNote");
    m->write_prop(pr_subject, subject);
    m->write_prop(t.noteColor, static_cast<long long>(color));
    m->write_prop(t.noteWidth, 200LL);
    m->write_prop(t.noteHeight, 166LL);
    m->write_prop(t.noteX, 80LL);
    m->write_prop(t.noteY, 60LL);
    return m;
  };
  auto plain = note(L"Shopping list", 3);
  plain->write_prop(pr_body, std::wstring(L"Shopping list\r\nMilk, Br\u00f6tchen, 2 \u20ac coffee"));
  save_message(*plain);
  auto html = note(L"HTML only", 1);
  // The plain body is present but empty, which is a different case from a missing one: a reader
  // has to go on to the HTML body.
  write_empty_prop(html->get_property_bag(), pr_body);
  const std::string markup = "<html><body><p>Call <b>Anna</b> about the caf\xc3\xa9.</p></body></html>";
  html->write_prop(pr_html, std::vector<unsigned char>(markup.begin(), markup.end()));
  // Code page 65001 is UTF-8 and has to match the bytes of the markup, where the accented letter
  // takes two.
  html->write_prop(pr_internet_cpid, 65001LL);
  save_message(*html);
}

void WriteContacts(const std::shared_ptr<folder>& root, const Tags& t) {
  auto f = create_folder(root, L"Contacts", L"IPF.Contact");
  auto anna = create_message(f, L"IPM.Contact");
  // Keyed by tag, so a tag can appear once; a second entry for the same tag would be dropped
  // silently. The business address is given both in the fixed properties and in the named work
  // ones, and the two should be changed together.
  const std::map<prop_tag, std::wstring> texts = {
      {pr_subject, L"Anna M\u00fcller"},
      {pr_display_name, L"Anna M\u00fcller"},
      {pr_given_name, L"Anna"},
      {pr_surname, L"M\u00fcller"},
      {pr_middle_name, L"Maria"},
      {pr_display_name_prefix, L"Dr."},
      {pr_company_name, L"Beispiel GmbH"},
      {pr_title, L"Head of Research"},
      {pr_department_name, L"R&D"},
      {pr_business_telephone_number, L"+49 30 1234567"},
      {pr_home_telephone_number, L"+49 30 7654321"},
      {pr_mobile_telephone_number, L"+49 170 5550100"},
      {pr_business_fax_number, L"+49 30 1234568"},
      {pr_home_address_street, L"Lindenstra\u00dfe 5"},
      {pr_home_address_city, L"Berlin"},
      {pr_home_address_state_or_province, L"Berlin"},
      {pr_home_address_postal_code, L"10115"},
      {pr_home_address_country, L"Germany"},
      {pr_street_address, L"Friedrichstra\u00dfe 100"},
      {pr_locality, L"Berlin"},
      {pr_state_or_province, L"Berlin"},
      {pr_postal_code, L"10117"},
      {pr_country, L"Germany"},
      {t.fileUnder, L"M\u00fcller, Anna"},
      {t.workStreet, L"Friedrichstra\u00dfe 100"},
      {t.workCity, L"Berlin"},
      {t.workState, L"Berlin"},
      {t.workPostal, L"10117"},
      {t.workCountry, L"Germany"},
  };
  for (const auto& [tag, value] : texts) anna->write_prop(tag, value);
  // Each row is a display name and an address; the address is also written as the original display
  // name.
  const std::wstring emails[3][2] = {{L"Anna M\u00fcller (anna@example.de)", L"anna@example.de"},
                                     {L"Anna (work)", L"a.mueller@beispiel.example"},
                                     {L"anna.private@example.org", L"anna.private@example.org"}};
  for (int i = 0; i < 3; ++i) {
    anna->write_prop(t.email[i][0], emails[i][0]);
    anna->write_prop(t.email[i][1], std::wstring(L"SMTP"));
    anna->write_prop(t.email[i][2], emails[i][1]);
    anna->write_prop(t.email[i][3], emails[i][1]);
  }
  // Outlook keeps a birthday as local midnight turned into UTC.
  anna->write_prop(pr_birthday, static_cast<long long>(NewYork(1985, 7, 14)));
  // The second category contains a comma and is still a single value, so it shows whether a
  // converter splits or quotes it properly.
  anna->write_prop(t.keywords, std::vector<std::wstring>{L"Friends", L"Research, Berlin"});
  anna->write_prop(t.hasPicture, 1LL);
  CorvaneMIMEEngineCommon::AddAttachment(
      anna, CorvaneMIMEEngineCommon::NamedAttachmentRequest(L"ContactPicture.jpg", L"image/jpeg", TinyJPEG()));
  // Index 0 is the attachment just added, the only one of this contact.
  auto photo = anna->make_attachment(0);
  write_inline_prop(photo->get_property_bag(), pr_attachment_contact_photo, 1);
  // The attachment has a node of its own, so the photo flag is saved there first and the contact
  // after it.
  save_node(*photo->get_property_bag().get_node().get_impl());
  save_message(*anna);

  auto bob = create_message(f, L"IPM.Contact");
  // Bob has no original display name, no second or third address and no picture, which exercises
  // the paths for missing values.
  for (const auto& [tag, value] : std::map<prop_tag, std::wstring>{{pr_subject, L"Bob Smith"},
                                                                   {pr_display_name, L"Bob Smith"},
                                                                   {pr_given_name, L"Bob"},
                                                                   {pr_surname, L"Smith"},
                                                                   {t.fileUnder, L"Smith, Bob"},
                                                                   {t.email[0][0], L"Bob Smith (bob@example.com)"},
                                                                   {t.email[0][1], L"SMTP"},
                                                                   {t.email[0][2], L"bob@example.com"}})
    bob->write_prop(tag, value);
  save_message(*bob);
}

// A multi-valued binary value as the file stores it: the count, each value's offset, the values.
std::vector<unsigned char> MultiBinary(const std::vector<std::vector<unsigned char>>& values) {
  std::vector<unsigned char> out;
  PutFixed32(out, static_cast<uint32_t>(values.size()));
  // Offsets count from the start of the whole value. With two members the header takes 4 + 8 = 12
  // bytes, so the first value is at 12 and the second at 12 plus the length of the first. A
  // value's end is the next offset, or the end of the data for the last.
  uint32_t offset = static_cast<uint32_t>(4 + 4 * values.size());
  for (const auto& v : values) {
    PutFixed32(out, offset);
    offset += static_cast<uint32_t>(v.size());
  }
  for (const auto& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Opens the Contacts folder instead of creating it, so WriteContacts has to run first. Both tags
// must have been registered before the map was saved.
void WriteDistributionList(const std::shared_ptr<folder>& root, prop_tag members, prop_tag oneOffMembers) {
  auto f = root->open_sub_folder(L"Contacts");
  auto list = create_message(f, L"IPM.DistList");
  list->write_prop(pr_subject, std::wstring(L"Team list"));
  list->write_prop(pr_display_name, std::wstring(L"Team list"));
  const std::vector<std::vector<unsigned char>> ids = {
      CorvaneMIMEEngineCommon::BuildOneOffEntryID(L"Anna M\u00fcller", L"SMTP", L"anna@example.de"),
      CorvaneMIMEEngineCommon::BuildOneOffEntryID(L"Bob Smith", L"SMTP", L"bob@example.com")};
  // The same entry ids go into both properties in the same order, so that member n of one
  // corresponds to member n of the other.
  write_prop_bytes(list->get_property_bag(), members, MultiBinary(ids));
  write_prop_bytes(list->get_property_bag(), oneOffMembers, MultiBinary(ids));
  save_message(*list);
}

void WriteJournal(const std::shared_ptr<folder>& root, const Tags& t) {
  auto f = create_folder(root, L"Journal", L"IPF.Journal");
  // Saves the entry itself, unlike the helper in WriteNotes. The end is derived from the length in
  // minutes: 15:00 UTC plus 25 * 60 seconds gives 15:25, and duration and end cannot drift apart.
  auto entry = [&](const std::wstring& subject, const std::wstring& type, const std::wstring& desc, time_t start,
                   int minutes) {
    auto m = create_message(f, L"IPM.Activity");
    m->write_prop(pr_subject, subject);
    m->write_prop(pr_body, L"Notes on " + subject + L".");
    m->write_prop(t.logType, type);
    m->write_prop(t.logTypeDesc, desc);
    m->write_prop(t.logStart, static_cast<long long>(start));
    m->write_prop(t.logEnd, static_cast<long long>(start + minutes * 60));
    m->write_prop(t.logDuration, static_cast<long long>(minutes));
    m->write_prop(t.commonStart, static_cast<long long>(start));
    m->write_prop(t.commonEnd, static_cast<long long>(start + minutes * 60));
    save_message(*m);
  };
  entry(L"Call with Anna", L"Phone call", L"Phone call", UTC(2026, 3, 4, 15), 25);
  entry(L"Budget meeting", L"Meeting", L"Meeting", UTC(2026, 3, 6, 14), 60);
}

void WriteMail(const std::shared_ptr<folder>& root) {
  auto f = create_folder(root, L"Inbox", L"IPF.Note");
  for (int i = 0; i < 3; ++i) {
    auto m = create_message(f, L"IPM.Note");
    m->write_prop(pr_subject, L"Status " + std::to_wstring(i + 1) + L" \u2013 caf\u00e9");
    m->write_prop(pr_sender_name, std::wstring(L"Bob Smith"));
    m->write_prop(pr_sender_addrtype, std::wstring(L"SMTP"));
    m->write_prop(pr_sender_email_address, std::wstring(L"bob@example.com"));
    // The three messages arrive on 1, 2 and 3 March at 09:00 UTC, each a minute after it was
    // submitted.
    m->write_prop(pr_message_delivery_time, static_cast<long long>(UTC(2026, 3, 1 + i, 9)));
    m->write_prop(pr_client_submit_time, static_cast<long long>(UTC(2026, 3, 1 + i, 8, 59)));
    m->write_prop(pr_body, L"Hello,\r\nstatus number " + std::to_wstring(i + 1) + L".\r\n");
    m->write_prop(pr_message_flags, static_cast<long long>(msgflag_read));
    CorvaneMIMEEngineCommon::AddSMTPRecipient(m, L"Anna M\u00fcller", mapi_to, L"anna@example.de", L"SMTP");
    // The display line is written by hand next to the recipient row, so the two names must be kept
    // equal.
    m->write_prop(pr_display_to, std::wstring(L"Anna M\u00fcller"));
    // The second message has an HTML body beside the plain one, with the same status number in
    // both.
    if (i == 1) {
      const std::string html = "<html><body><p>Status <i>2</i></p></body></html>";
      m->write_prop(pr_html, std::vector<unsigned char>(html.begin(), html.end()));
      m->write_prop(pr_internet_cpid, 65001LL);
    }
    if (i == 2) {
      const std::string text = "figures,1,2,3\r\n";
      CorvaneMIMEEngineCommon::AddAttachment(
          m, CorvaneMIMEEngineCommon::NamedAttachmentRequest(L"figures.csv", L"text/csv",
                                                             std::vector<unsigned char>(text.begin(), text.end())));
      // Set explicitly next to the added attachment; the other two messages do not carry the
      // property.
      m->write_prop(pr_hasattach, 1LL);
    }
    save_message(*m);
  }
}

// The order matters: the tags come first, then the map is saved, then the items are written, and
// the commit comes last. WriteMail needs no named tags, so it takes just the root folder.
void Write(const std::string& path, bool distributionList, bool withoutStart) {
  shared_db_ptr db = corvane_dev::CreateNewPST(path);
  auto root = open_root_folder(db)->open_sub_folder(L"Top of Personal Folders");
  Generator g(db);
  Tags tags(g);
  // Named only with the option: the file without it stays byte for byte as it was.
  constexpr unsigned short kMVBinary = 0x1102;
  // Tag 0 is a filler for the case without the option; it is never used, because the call further
  // down tests the same flag.
  const prop_tag members = distributionList ? g.Named(psetid_address, lid_distribution_list_members, kMVBinary) : 0;
  const prop_tag oneOff =
      distributionList ? g.Named(psetid_address, lid_distribution_list_one_off_members, kMVBinary) : 0;
  g.SaveMap();
  WriteMail(root);
  WriteCalendar(root, tags, withoutStart);
  WriteTasks(root, tags);
  WriteNotes(root, tags);
  WriteContacts(root, tags);
  WriteJournal(root, tags);
  if (distributionList) WriteDistributionList(root, members, oneOff);
  // The writers leave the commit to this one call. An exception from any of them skips it and is
  // reported by Run.
  db->commit(true);
}

int Run(const std::vector<std::string>& args) {
  std::string path;
  bool distributionList = false, withoutStart = false;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--distribution-list") {
      distributionList = true;
      continue;
    }
    if (a == "--events-without-start") {
      withoutStart = true;
      continue;
    }
    // Refuses a second path, an empty argument and an unknown option alike. Usage errors return 2
    // here, the same code as a failed write.
    if (!path.empty() || a.empty() || a[0] == '-') {
      std::fputs(kHelp, stderr);
      return 2;
    }
    path = a;
  }
  if (path.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "make-pst: %s exists already\n", path.c_str());
    return 2;
  }
  // Covers writing and reading back, so a file that was written but cannot be opened again also
  // ends with status 2.
  try {
    Write(path, distributionList, withoutStart);
    // The store is opened anew so that the printed classes and counts come from the file and not
    // from what the writers meant to store.
    shared_db_ptr db = open_database(path, true);
    auto root = open_root_folder(db)->open_sub_folder(L"Top of Personal Folders");
    // These names have to match the ones given to create_folder, and a new folder shows up in the
    // output only when it is added here.
    for (const wchar_t* name : {L"Inbox", L"Calendar", L"Tasks", L"Notes", L"Contacts", L"Journal"}) {
      auto f = root->open_sub_folder(name);
      std::printf("%s %s %u\n", CorvaneStringUtilities::WStringToUTF8(name).c_str(),
                  CorvaneStringUtilities::WStringToUTF8(read_prop<std::wstring>(f->get_property_bag(),
                                                                                pr_container_class))
                      .c_str(),
                  static_cast<unsigned>(f->get_content_count()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-pst: %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  return 0;
}

corvane_dev::DevCommandRegistrar registrar(
    {"make-pst", "write a PST with calendar, task, note, contact, journal and mail items", Run});

}  // namespace
