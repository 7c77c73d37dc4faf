/*
 * Feeds hand-built recurrence blobs to WriteRecurrence and ParseAppointmentRecur and compares the
 * RRULE and EXDATE text, or the parsed exceptions, with exact expected values. A test sets a few
 * fields of a Blob, encodes it and usually goes through Write(), which gathers the text and can
 * hand out the modified instances. The event form decides how dates are written: in a named zone,
 * in UTC or as plain dates. Other cases cut the blob short or make an announced count differ from
 * its list, to fix what still comes out then.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "RecurrenceTestSupport.h"
#include "convert/AppointmentTimeZone.h"
#include "convert/RecurrenceToICS.h"

using namespace CorvaneMIMEEngineCommon;
using namespace recurtest;

namespace {

// The text is the return value; the modified instances go out through `instances` only when a
// caller passes a pointer, and are dropped otherwise.
std::string Write(const Bytes& blob, const RecurrenceEventForm& form, RepeatInformationList* instances = nullptr) {
  std::ostringstream os;
  auto list = WriteRecurrence(blob.data(), blob.size(), form, os);
  if (instances) *instances = list;
  return os.str();
}

// The blob's wall-clock times are New York's: summer time from the second Sunday of March to
// the first Sunday of November.
RecurrenceEventForm NewYork(const std::string& tzid) {
  AppointmentZoneRule rule;
  // The two biases add up in summer: 300 - 60 = 240 minutes behind UTC. So 10:00 on 10 March 2026
  // is 14:00 UTC, while 10:00 on 3 March, still in winter time, is 15:00 UTC.
  rule.bias = 300, rule.daylightBias = -60;
  rule.toStandard = {11, 0, 1, 2, 0};
  rule.toDaylight = {3, 0, 2, 2, 0};
  const AppointmentTimeZone zone("Eastern", rule);
  // The zone is captured by value because the local one ends with this function, while the form
  // and its converter live on in the constants below.
  return {false, tzid, [zone](int64_t wall) { return zone.WallToUTC(wall); }};
}

const RecurrenceEventForm kTimed = NewYork("America/New_York");
const RecurrenceEventForm kAllDay{true, "", nullptr};
const RecurrenceEventForm kUTCWall{false, "Etc/UTC", nullptr};  // wall-clock times taken as UTC

// For weekly and nth-weekday patterns specific1 is a mask of days with Sunday as bit 0: 0x14 has
// bits 2 and 4, hence TU,TH, and 0x3E has bits 1 to 5, hence MO to FR. For day-of-month patterns
// it is the day number. A specific2 of 5 means the last such weekday and becomes BYSETPOS=-1.
TEST(RecurrenceToICS, RuleForEachPattern) {
  const struct {
    const char* name;
    Blob blob;
    // INTERVAL depends on the unit of the period: minutes for a daily rule (2880 / 1440 = 2),
    // months for a yearly one (12 / 12 = 1). The month of a yearly rule comes from firstDateTime:
    // 61 days after 1 January is in March, 31 days after is 1 February.
    std::string rule;
  } cases[] = {
      {"daily every 2 days", [] { Blob b; b.frequency = 0x200A; b.type = 0; b.period = 2880; return b; }(),
       "FREQ=DAILY;INTERVAL=2;WKST=SU"},
      {"every weekday", [] { Blob b; b.frequency = 0x200A; b.type = 1; b.specific1 = 0x3E; return b; }(),
       "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;WKST=SU"},
      {"weekly on Tuesday and Thursday ten times",
       [] { Blob b; b.specific1 = 0x14; b.endType = 0x2022; return b; }(),
       "FREQ=WEEKLY;INTERVAL=1;BYDAY=TU,TH;COUNT=10;WKST=SU"},
      {"monthly on the last Friday",
       [] { Blob b; b.frequency = 0x200C; b.type = 3; b.specific1 = 0x20; b.specific2 = 5; return b; }(),
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=FR;BYSETPOS=-1;WKST=SU"},
      {"monthly on the second Monday, week from Monday",
       [] { Blob b; b.frequency = 0x200C; b.type = 3; b.specific1 = 0x02; b.specific2 = 2; b.firstDOW = 1; return b; }(),
       "FREQ=MONTHLY;INTERVAL=1;BYDAY=MO;BYSETPOS=2;WKST=MO"},
      {"monthly on day 15", [] { Blob b; b.frequency = 0x200C; b.type = 2; b.specific1 = 15; return b; }(),
       "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15;WKST=SU"},
      {"every 2 months on the last day",
       [] { Blob b; b.frequency = 0x200C; b.type = 4; b.period = 2; b.specific1 = 31; return b; }(),
       "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-1;WKST=SU"},
      {"yearly on 3 March",
       [] { Blob b; b.frequency = 0x200D; b.type = 2; b.period = 12; b.specific1 = 3; b.firstDateTime = 61 * 1440; return b; }(),
       "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYMONTHDAY=3;WKST=SU"},
      {"yearly on the last day of February",
       [] { Blob b; b.frequency = 0x200D; b.type = 4; b.period = 12; b.specific1 = 29; b.firstDateTime = 31 * 1440; return b; }(),
       "FREQ=YEARLY;INTERVAL=1;BYMONTH=2;BYMONTHDAY=-1;WKST=SU"},
      {"first day of the week without a name", [] { Blob b; b.specific1 = 0x02; b.firstDOW = 9; return b; }(),
       "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO"},
  };
  // The expected text begins with the line break and has none at its end, so whatever is written
  // next has to bring its own.
  for (const auto& c : cases) EXPECT_EQ(Write(c.blob.Encode(), kTimed), "\r\nRRULE:" + c.rule) << c.name;
}

// A blob that cannot be read in full must leave the stream empty, without half a rule, and still
// yield a list that is there but has no entries.
TEST(RecurrenceToICS, NoRuleForEmptyShortOrUnknownBlobs) {
  const Bytes full = Blob{}.Encode();
  Blob unknown;
  unknown.frequency = 0x2010;
  Blob missingDates;  // three deleted dates announced, one present
  missingDates.deleted = {Minutes(2026, 3, 10)};
  missingDates.deletedCount = 3;
  Bytes cutInDates = missingDates.Encode();
  // Without the cut, bytes of later fields could pass for the two missing dates.
  cutInDates.resize(60);
  const struct {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x04}},
      {"cut in the header", Bytes(full.begin(), full.begin() + 10)},
      {"cut before the end date", Bytes(full.begin(), full.begin() + 50)},
      {"unknown frequency", unknown.Encode()},
      {"more deleted dates announced than present", cutInDates},
  };
  for (const auto& c : cases) {
    RepeatInformationList instances;
    EXPECT_EQ(Write(c.blob, kTimed, &instances), "") << c.name;
    // Stops the test before the next line dereferences a null list.
    ASSERT_TRUE(instances) << c.name;
    EXPECT_TRUE(instances->empty()) << c.name;
  }
}

// UNTIL is built from the end time and EXDATE from the start time. With the default offsets of 660
// and 600 minutes, the series ends on 24 March at 11:00 summer time, which is 15:00 UTC; the
// deleted days start at 10:00, which is 15:00 UTC on 3 March but 14:00 UTC on 10 March.
TEST(RecurrenceToICS, UntilAndExdateFollowTheEventForm) {
  Blob b;
  b.specific1 = 0x04;  // Tuesdays
  b.endType = 0x2021;
  b.startDate = Minutes(2026, 3, 3);
  b.endDate = Minutes(2026, 3, 24);
  b.deleted = {Minutes(2026, 3, 3), Minutes(2026, 3, 10)};  // either side of the change to summer time
  const Bytes blob = b.Encode();
  const std::string rule = "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU";
  const struct {
    const char* name;
    RecurrenceEventForm form;
    std::string expected;
  } cases[] = {
      {"timed, with zone", kTimed,
       rule + ";UNTIL=20260324T150000Z;WKST=SU\r\nEXDATE;TZID=America/New_York:20260303T100000"
              "\r\nEXDATE;TZID=America/New_York:20260310T100000"},
      {"timed, written in UTC", NewYork(""),
       rule + ";UNTIL=20260324T150000Z;WKST=SU\r\nEXDATE:20260303T150000Z\r\nEXDATE:20260310T140000Z"},
      {"all day", kAllDay,
       rule + ";UNTIL=20260324;WKST=SU\r\nEXDATE;VALUE=DATE:20260303\r\nEXDATE;VALUE=DATE:20260310"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(blob, c.form), c.expected) << c.name;
  // A zone id with a colon stands in double quotes.
  EXPECT_NE(Write(blob, NewYork("(UTC-05:00) Eastern")).find("\r\nEXDATE;TZID=\"(UTC-05:00) Eastern\":20260303T100000"),
            std::string::npos);
}

TEST(RecurrenceToICS, ListLimits) {
  Blob many;
  many.specific1 = 0x04;
  many.endType = 0x2021;
  many.endDate = Minutes(2027, 1, 5);
  // Weekly steps in minutes; the largest, 499 * 7 * 1440 = 5029920, is far within 32 bits.
  for (int i = 0; i < 500; ++i) many.deleted.push_back(Minutes(2026, 1, 6) + uint32_t(i) * 7 * 1440);
  // The 500 dates are stepped over: no EXDATE, and the end date still comes from its place.
  EXPECT_EQ(Write(many.Encode(), kUTCWall), "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;UNTIL=20270105T110000Z;WKST=SU");

  Blob zeroDate;  // no day named: no empty BYDAY part
  // The zero entry is left out of the EXDATE lines, and the date after it is still written.
  zeroDate.deleted = {0, Minutes(2026, 1, 6)};
  EXPECT_EQ(Write(zeroDate.Encode(), kAllDay),
            "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;WKST=SU\r\nEXDATE;VALUE=DATE:20260106");
}

TEST(RecurrenceToICS, ModifiedInstancesAreReturned) {
  Blob b;
  b.specific1 = 0x04;
  b.deleted = {Minutes(2026, 3, 10)};
  b.modified = {Minutes(2026, 3, 10)};
  b.exceptions = {{Minutes(2026, 3, 11, 14), Minutes(2026, 3, 11, 15), "Moved"}};
  RepeatInformationList instances;
  Write(b.Encode(), kTimed, &instances);
  ASSERT_EQ(instances->size(), 1u);
  // 14:00 and 15:00 New York summer time, whatever the host's zone.
  EXPECT_EQ((*instances)[0].start, 1773252000);
  EXPECT_EQ((*instances)[0].end, 1773255600);
  // startWall keeps the local clock reading as if it were UTC, so it is 14400 seconds less than
  // start, the four hours of summer time.
  EXPECT_EQ((*instances)[0].startWall, int64_t(UTCTime(2026, 3, 11, 14)));
  EXPECT_EQ((*instances)[0].exception.Subject, "Moved");

  // An exception count that differs from the modified-instance count reads no exceptions.
  b.exceptionCount = 2;
  Write(b.Encode(), kTimed, &instances);
  EXPECT_TRUE(instances->empty());

  // Both Encode() temporaries last until the end of the statement, so the pointer is valid during
  // the call. The pattern and the time offsets are still read although the exceptions are not.
  const AppointmentRecurrence parsed = ParseAppointmentRecur(b.Encode().size(), b.Encode().data());
  ASSERT_TRUE(parsed.pattern);
  EXPECT_EQ(parsed.StartTimeOffset, 600u);
  EXPECT_EQ(parsed.EndTimeOffset, 660u);
}

TEST(RecurrenceToICS, ExceptionOverridesAndTheirWideTexts) {
  Blob b;
  b.specific1 = 0x04;
  b.deleted = {Minutes(2026, 3, 10), Minutes(2026, 3, 17)};
  b.modified = {Minutes(2026, 3, 10), Minutes(2026, 3, 17)};
  Exception moved{Minutes(2026, 3, 11, 14), Minutes(2026, 3, 11, 15), "Sync (moved)", "Room 7"};
  moved.wideSubject = u"Sync (verschoben) \u00fc \U0001F600";  // a pair of surrogates joined
  moved.wideLocation = u"Raum 7 \u00fc";
  // Both values on the next line are 0, so only these flags tell an override to zero from no
  // override at all.
  moved.moreFlags = 0x0008 | 0x0020;
  moved.reminderSet = 0, moved.busyStatus = 0;
  Exception plain{Minutes(2026, 3, 18, 9), Minutes(2026, 3, 18, 10)};  // times only
  b.exceptions = {moved, plain};
  b.extended = true;
  const struct {
    const char* name;
    bool extended;
    std::wstring subject, location;
  } cases[] = {
      {"extended records read", true, L"Sync (verschoben) \u00fc \U0001F600", L"Raum 7 \u00fc"},
      {"no extended records", false, L"", L""},
  };
  // The same Blob is encoded twice and differs only in the extended part, so the 8-bit texts and
  // the overrides must match in both rounds.
  for (const auto& c : cases) {
    b.extended = c.extended;
    const Bytes blob = b.Encode();
    const AppointmentRecurrence r = ParseAppointmentRecur(blob.size(), blob.data());
    ASSERT_EQ(r.exceptions.size(), 2u) << c.name;
    const ExceptionInfoRecord& e = r.exceptions[0];
    EXPECT_EQ(e.Subject, "Sync (moved)") << c.name;
    EXPECT_EQ(e.Location, "Room 7") << c.name;
    EXPECT_EQ(e.HasWideSubject, c.extended) << c.name;
    EXPECT_EQ(e.WideSubject, c.subject) << c.name;
    EXPECT_EQ(e.WideLocation, c.location) << c.name;
    EXPECT_TRUE(e.Overrides(ExceptionInfoRecord::kReminder) && e.Overrides(ExceptionInfoRecord::kBusyStatus));
    EXPECT_EQ(e.ReminderSet, 0u);
    EXPECT_EQ(e.BusyStatus, 0u);
    EXPECT_EQ(r.exceptions[1].OverrideFlags, 0u) << c.name;
    EXPECT_EQ(r.exceptions[1].StartDateTime, Minutes(2026, 3, 18, 9)) << c.name;
  }
  // A cut extended record leaves the 8-bit texts alone.
  b.extended = true;
  Bytes cut = b.Encode();
  // Removes enough of the tail to break the extended part while both basic exception records stay
  // whole.
  cut.resize(cut.size() - 30);
  const AppointmentRecurrence r = ParseAppointmentRecur(cut.size(), cut.data());
  ASSERT_EQ(r.exceptions.size(), 2u);
  EXPECT_FALSE(r.exceptions[0].HasWideSubject);
  EXPECT_EQ(r.exceptions[0].Subject, "Sync (moved)");
}

}  // namespace
