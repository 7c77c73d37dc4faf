// The zones PST appointments store, turned into VTIMEZONE blocks and wall-clock conversions:
// checked against python3-dateutil and python3-icalendar reading the block, and the IANA zone.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "convert/AppointmentTimeZone.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// PidLidTimeZoneStruct bytes: biases, then the SYSTEMTIMEs of the changes to standard and to
// summer time (month, day of week, week, hour).
std::vector<unsigned char> ZoneStruct(int32_t bias, int32_t daylightBias, std::array<int, 4> toStandard,
                                      std::array<int, 4> toDaylight) {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto i32 = [&](int32_t v) { u16(uint32_t(v) & 0xFFFF), u16(uint32_t(v) >> 16); };
  i32(bias), i32(0), i32(daylightBias);
  for (const auto& c : {toStandard, toDaylight}) {
    u16(0);  // the year of the rule
    u16(0), u16(uint32_t(c[0])), u16(uint32_t(c[1])), u16(uint32_t(c[2])), u16(uint32_t(c[3])), u16(0), u16(0), u16(0);
  }
  return b;
}

int64_t UTC(int y, int mo, int d, int h = 0) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h;
  return int64_t(timegm(&t));
}

}  // namespace

TEST(AppointmentTimeZone, VTimezoneOffsetsAgreeWithOutsideReaders) {
  if (!cvtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const struct {
    const char* name;
    const char* iana;  // the zone the stored rule describes
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"northern, summer time", "America/New_York", ZoneStruct(300, -60, {11, 0, 1, 2}, {3, 0, 2, 2})},
      {"northern, last Sundays", "Europe/Berlin", ZoneStruct(-60, -60, {10, 0, 5, 3}, {3, 0, 5, 2})},
      {"southern, summer time", "Australia/Sydney", ZoneStruct(-600, -60, {4, 0, 1, 3}, {10, 0, 1, 2})},
      {"southern, 30-minute offset", "Australia/Adelaide", ZoneStruct(-570, -60, {4, 0, 1, 3}, {10, 0, 1, 2})},
      {"no summer time", "Asia/Tokyo", ZoneStruct(-540, 0, {0, 0, 0, 0}, {0, 0, 0, 0})},
      {"30-minute offset, no summer time", "Asia/Kolkata", ZoneStruct(-330, 0, {0, 0, 0, 0}, {0, 0, 0, 0})},
  };
  // Noon UTC every 9 days through 2026 and 2027, and the hours around New York's changes.
  std::vector<int64_t> instants;
  for (int64_t t = UTC(2026, 1, 1, 12); t < UTC(2028, 1, 1); t += 9 * 86400) instants.push_back(t);
  const size_t noons = instants.size();
  for (int64_t t : {UTC(2026, 3, 8, 6), UTC(2026, 3, 8, 7), UTC(2026, 11, 1, 5), UTC(2026, 11, 1, 6)})
    instants.push_back(t);
  cvtest::TempDir dir;
  for (const auto& c : cases) {
    const std::optional<AppointmentTimeZone> zone = AppointmentTimeZone::FromZoneStruct(c.bytes, c.iana);
    ASSERT_TRUE(zone) << c.name;
    const std::string block = zone->VTimezone("Stored zone");
    const auto path = dir.path() / "zone.ics";
    cvtest::WriteFileBytes(path, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Test//EN\r\n" + block +
                                     "END:VCALENDAR\r\n");
    std::string args;
    // Appended in two steps: GCC 12 warns of an overlapping copy in "literal" + a new string
    // (-Wrestrict, a false positive).
    for (int64_t t : instants) (args += ' ') += std::to_string(t);
    const auto py = cvtest::RunCommand("/usr/bin/python3 " +
                                       cvtest::ShellQuote((cvtest::SourceDir() / "tests/fixtures/vtimezone_offsets.py").string()) +
                                       " " + cvtest::ShellQuote(path.string()) + " " + c.iana + args);
    ASSERT_EQ(py.exitCode, 0) << c.name << "\n" << block;
    std::istringstream lines(py.output);
    for (size_t i = 0; i < instants.size(); ++i) {
      const int64_t t = instants[i];
      int dateutilOffset = 0, icalendarOffset = 0, ianaOffset = 0;
      ASSERT_TRUE(lines >> dateutilOffset >> icalendarOffset >> ianaOffset) << c.name;
      const int ours = int((zone->UTCToWall(t) - t) / 60);
      EXPECT_EQ(dateutilOffset, ianaOffset) << c.name << " at " << t << "\n" << block;
      EXPECT_EQ(icalendarOffset, ianaOffset) << c.name << " at " << t << "\n" << block;
      EXPECT_EQ(ours, ianaOffset) << c.name << " at " << t;
      // And back: the wall-clock time names the same instant (the repeated hour aside).
      if (i < noons) {
        EXPECT_EQ(zone->WallToUTC(zone->UTCToWall(t)), t) << c.name << " at " << t;
      }
    }
  }
}

TEST(AppointmentTimeZone, DamagedStructuresAndDefinitions) {
  // Too short, a month 13, a bias beyond a day: no zone.
  EXPECT_FALSE(AppointmentTimeZone::FromZoneStruct(std::vector<unsigned char>(47), ""));
  EXPECT_FALSE(AppointmentTimeZone::FromZoneStruct(ZoneStruct(300, -60, {13, 0, 1, 2}, {3, 0, 2, 2}), ""));
  EXPECT_FALSE(AppointmentTimeZone::FromZoneStruct(ZoneStruct(5000, -60, {11, 0, 1, 2}, {3, 0, 2, 2}), ""));
  // One change without the other: no summer time.
  auto half = AppointmentTimeZone::FromZoneStruct(ZoneStruct(300, -60, {11, 0, 1, 2}, {0, 0, 0, 0}), "");
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->Rule().HasDaylight());
  EXPECT_EQ(SafeTimeZoneId("", half->Rule()), "UTC-0500");
  EXPECT_EQ(SafeTimeZoneId("A \"B\"; C,\\D\r\n", half->Rule()), "A B CD");
  // Definitions cut anywhere in the header or the rules: no zone, never a read past the end.
  std::vector<unsigned char> definition = {2, 1, 10, 0, 2, 0, 2, 0, 'X', 0, 'Y', 0, 1, 0};
  const std::vector<unsigned char> rule = ZoneStruct(300, -60, {11, 0, 1, 2}, {3, 0, 2, 2});
  std::vector<unsigned char> r = {2, 1, 0x3E, 0, 2, 0, 0xD7, 0x07};
  r.insert(r.end(), 14, 0);
  r.insert(r.end(), rule.begin(), rule.begin() + 12);    // biases
  r.insert(r.end(), rule.begin() + 14, rule.begin() + 30);  // to standard
  r.insert(r.end(), rule.begin() + 32, rule.begin() + 48);  // to summer time
  definition.insert(definition.end(), r.begin(), r.end());
  auto whole = AppointmentTimeZone::FromDefinition(definition, 2026);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Name(), "XY");
  EXPECT_TRUE(whole->Rule().HasDaylight());
  for (size_t size = 0; size < definition.size(); ++size)
    EXPECT_FALSE(AppointmentTimeZone::FromDefinition({definition.begin(), definition.begin() + long(size)}, 2026))
        << size;
}
