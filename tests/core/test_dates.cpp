// Date helpers: fixed cases, agreement with Python's zoneinfo and date(1) in three zones,
// machine-readable forms that stay ASCII English under Thai and Arabic default locales, and the
// item preview and mbox separator that every source shares.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "TestSupport.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

std::unique_ptr<icu::TimeZone> Zone(const char* id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString(id)));
}

// Makes `id` ICU's default zone for one test and restores the previous one.
class ScopedDefaultZone {
 public:
  explicit ScopedDefaultZone(const char* id) : saved_(icu::TimeZone::createDefault()) {
    SetDefaultTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(id)));
  }
  ~ScopedDefaultZone() { SetDefaultTimeZone(saved_); }

 private:
  icu::TimeZone* saved_;
};

class ScopedDefaultLocale {
 public:
  explicit ScopedDefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~ScopedDefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_;
};

std::string ICal(std::int64_t t, const icu::TimeZone* zone, bool dateOnly) {
  char buf[32];
  FormatICalDate(&t, buf, sizeof buf, zone, dateOnly);
  return buf;
}

std::string CTime(std::int64_t t, const icu::TimeZone* zone) {
  char buf[64];
  FormatCTimeDate(&t, buf, sizeof buf, zone);
  return buf;
}

std::string ISO(std::int64_t t) {
  char buf[32];
  FormatISODate(&t, buf, sizeof buf);
  return buf;
}

// Times at the edges of what dates of ordinary years are written for without ICU, and a
// day-by-day walk through four leap cycles at odd times of day (every hour of the day comes).
std::vector<std::int64_t> EdgeAndOrdinaryTimes() {
  std::vector<std::int64_t> times = {
      -62135596800,  // 0001-01-01
      -12219292801,  // the last Julian day
      -2208988801,  -2208988800, -2208942000, -1,          0,           86399,       951782400,
      951868800,  // 2000-02-29 and 03-01
      4107542400,  // 2100-03-01
      253402214399, 253402214400, 253402300799, 253402300800, 300000000000};
  for (std::int64_t t = 946684800 - 3 * 86400; t < 946684800 + 4 * 366 * 86400; t += 86400 + 3607) times.push_back(t);
  return times;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
  return fields;
}

std::string Script() { return cvtest::ShellQuote((cvtest::SourceDir() / "tests/fixtures/date_table.py").string()); }

}  // namespace

TEST(DateHelpers, FixedCases) {
  auto gmt = Zone("GMT");
  auto plusOne = Zone("Etc/GMT-1");  // POSIX sign: one hour east of UTC
  auto london = Zone("Europe/London");
  const std::int64_t zero = 0;
  EXPECT_EQ(FormatRFC822Date(&zero, gmt.get()), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(ICal(0, gmt.get(), false), "19700101T000000Z");
  EXPECT_EQ(ICal(0, gmt.get(), true), "19700101");
  EXPECT_EQ(ICal(0, plusOne.get(), false), "19700101T010000");
  EXPECT_EQ(ICal(1436000000, london.get(), false), "20150704T095320");  // no Z for a zone with DST
  EXPECT_EQ(ICal(1420000000, london.get(), false), "20141231T042640");
  EXPECT_EQ(CTime(0, gmt.get()), "Thu Jan 01 00:00:00 1970");
  EXPECT_EQ(FormatRFC822Date12h(&zero, gmt.get(), false), L"Thu, 01 Jan 1970 12:00 AM");
  EXPECT_EQ(FormatRFC822Date12h(&zero, gmt.get(), true), L"Thu, 01 Jan 1970 12:00 AM +0000");

  EXPECT_EQ(MAPIMinutesToUnixTime(0), -11644473600LL);
  EXPECT_EQ(MAPIMinutesToUnixTime(194074560u), 0);
  EXPECT_EQ(MAPIMinutesToUnixTime(0xFFFFFFFFu), 0xFFFFFFFFLL * 60 - 11644473600LL);
  std::uint32_t minutes = 194074560u + 60;
  char buf[32];
  FormatICalDateFromMAPIMinutes(&minutes, buf, sizeof buf, gmt.get(), false);
  EXPECT_STREQ(buf, "19700101T010000Z");

  // Buffers too small for the text get an empty string, never an overrun.
  char tiny[8] = "xxxxxxx";
  FormatICalDate(&zero, tiny, sizeof tiny, gmt.get(), false);
  EXPECT_STREQ(tiny, "");
  char small[10] = "xxxxxxxxx";
  FormatCTimeDate(&zero, small, sizeof small, gmt.get());
  EXPECT_STREQ(small, "");
  FormatISODate(nullptr, small, sizeof small);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(FormatRFC822Date(nullptr, gmt.get()), "");
}

TEST(DateHelpers, ParseICalDateCases) {
  ScopedDefaultZone zone("America/St_Johns");
  // 2015-03-07 is standard time (-03:30) in St. John's.
  const std::int64_t stJohnsMidnight = 1425699000;
  struct Case {
    const char* text;
    const char* zoneId;
    std::int64_t expected;
  } cases[] = {
      {"20150307", "Europe/Berlin", 1425682800},
      {"20150307", "", stJohnsMidnight},
      {"20150307T1200", "", 0},
      {"20150307X120000", "", 0},
      {"2015030", "", 0},
      {"", "", 0},
      {"20150307T120000Z", "Europe/Berlin", 1425729600},
      {"20150307T120000Z", "", 1425729600},
      {"20150307T120000", "Europe/Berlin", 1425726000},
      {"20150307T120000", "No/Such_Zone", stJohnsMidnight + 12 * 3600},
      {"2015xx07T120000", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseICalDate(c.text, c.zoneId), c.expected) << c.text << " " << c.zoneId;

  EXPECT_EQ(ParseDateWithPattern("Nov 26 2019", "MMM dd yyyy"), 1574739000);  // midnight at -03:30
  EXPECT_EQ(ParseDateWithPattern("not a date", "MMM dd yyyy"), 0);
  EXPECT_EQ(ParseDateWithPattern("", "MMM dd yyyy"), 0);
}

TEST(DateHelpers, LocalOffsetIsTheStandardOffset) {
  {
    ScopedDefaultZone zone("America/St_Johns");
    EXPECT_EQ(GetLocalUTCOffsetSeconds(), -12600);
  }
  {
    ScopedDefaultZone zone("Europe/Berlin");
    EXPECT_EQ(GetLocalUTCOffsetSeconds(), 3600);
  }
}

// Each thread keeps a copy of the default zone: a thread that formatted before the zone
// changed, and the thread that changed it, both format in the new zone afterwards.
TEST(DateHelpers, DefaultZoneChangeReachesThreadsThatFormattedBefore) {
  const std::int64_t t = 1425729600;  // 2015-03-07 12:00:00 UTC
  ScopedDefaultZone zone("Europe/Berlin");
  EXPECT_EQ(FormatRFC822Date(&t, nullptr), "Sat, 07 Mar 2015 13:00:00 +0100");
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::string before, after;
  std::thread other([&] {
    before = FormatRFC822Date(&t, nullptr);
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    after = FormatRFC822Date(&t, nullptr);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
  }
  {
    ScopedDefaultZone inner("America/St_Johns");
    EXPECT_EQ(FormatRFC822Date(&t, nullptr), "Sat, 07 Mar 2015 08:30:00 -0330");
    EXPECT_EQ(GetLocalUTCOffsetSeconds(), -12600);
    {
      std::lock_guard<std::mutex> lock(m);
      step = 2;
    }
    cv.notify_all();
    other.join();
  }
  EXPECT_EQ(before, "Sat, 07 Mar 2015 13:00:00 +0100");
  EXPECT_EQ(after, "Sat, 07 Mar 2015 08:30:00 -0330");
  EXPECT_EQ(FormatRFC822Date(&t, nullptr), "Sat, 07 Mar 2015 13:00:00 +0100");
  char ctime[32];
  FormatCTimeDate(&t, ctime, sizeof ctime, nullptr);
  EXPECT_STREQ(ctime, "Sat Mar 07 13:00:00 2015");
}

// Our texts against Python's zoneinfo and email.utils, and RFC 822 dates against date(1).
TEST(DateHelpers, AgreeWithPythonAndDateInThreeZones) {
  if (!cvtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<std::int64_t> times = {
      0,          86399,      -1,         -315619200, 951782400,  1111111111, 1301187599, 1301187600,
      1319936399, 1319936400, 1678599000, 1678598999, 1699150000, 2147483647, 2147483648, 4102444800};
  const std::vector<std::string> locals = {"20150307T120000", "20150707T235959", "20150307", "19991231T235959",
                                           "20380119T031408", "19700101T000000"};
  for (const char* zoneId : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
    SCOPED_TRACE(zoneId);
    ScopedDefaultZone zone(zoneId);
    std::string env = "TZ=" + std::string(zoneId) + " LC_ALL=C ";
    std::string args;
    // Appended in two steps: GCC 12 warns of an overlapping copy in "literal" + a new string (-Wrestrict, a false positive).
    for (auto t : times) (args += ' ') += std::to_string(t);
    auto py = cvtest::RunCommand(env + "/usr/bin/python3 " + Script() + " " + zoneId + " format" + args);
    ASSERT_EQ(py.exitCode, 0);
    auto lines = SplitLines(py.output);
    ASSERT_EQ(lines.size(), times.size());
    std::string dateInput;
    for (size_t i = 0; i < times.size(); ++i) {
      auto f = SplitTabs(lines[i]);
      ASSERT_EQ(f.size(), 6u) << lines[i];
      std::int64_t t = times[i];
      EXPECT_EQ(FormatRFC822Date(&t, nullptr), f[1]) << t;
      EXPECT_EQ(CTime(t, nullptr), f[2]) << t;
      EXPECT_EQ(ISO(t), f[3]) << t;
      EXPECT_EQ(ICal(t, nullptr, false), f[4]) << t;
      EXPECT_EQ(ICal(t, nullptr, true), f[5]) << t;
      ((dateInput += '@') += std::to_string(t)) += '\n';  // in steps, as `args` above
    }

    cvtest::TempDir dir;
    cvtest::WriteFileBytes(dir / "times", dateInput);
    auto date = cvtest::RunCommand(env + "date -f " + cvtest::ShellQuote((dir / "times").string()) +
                                   " '+%a, %d %b %Y %H:%M:%S %z'");
    ASSERT_EQ(date.exitCode, 0);
    auto dateLines = SplitLines(date.output);
    ASSERT_EQ(dateLines.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(FormatRFC822Date(&times[i], nullptr), dateLines[i]);

    std::string localArgs;
    for (const auto& l : locals) localArgs += " " + l;
    auto parsed = cvtest::RunCommand(env + "/usr/bin/python3 " + Script() + " " + zoneId + " parse" + localArgs);
    ASSERT_EQ(parsed.exitCode, 0);
    for (const auto& line : SplitLines(parsed.output)) {
      auto f = SplitTabs(line);
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(ParseICalDate(f[0], ""), std::stoll(f[1])) << f[0];
      EXPECT_EQ(ParseICalDate(f[0], zoneId), std::stoll(f[1])) << f[0];
    }

    auto offset = cvtest::RunCommand(env + "/usr/bin/python3 " + Script() + " " + zoneId + " offset");
    ASSERT_EQ(offset.exitCode, 0);
    EXPECT_EQ(GetLocalUTCOffsetSeconds(), std::stoi(offset.output));
  }
}

// The machine forms are written without ICU's formatter for ordinary years: they must be
// ICU's very text for every year, zone and offset, those it leaves to ICU included (before
// 1900, local mean times with seconds, years past 9999, the Julian calendar before 1583).
TEST(DateHelpers, MachineFormsAreICUsText) {
  std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  auto icuText = [&formats](const char* pattern, const icu::TimeZone& zone, std::int64_t t) {
    std::unique_ptr<icu::SimpleDateFormat>& format = formats[pattern];
    if (!format) {
      UErrorCode status = U_ZERO_ERROR;
      format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV),
                                                       icu::Locale("en_US_POSIX"), status);
      EXPECT_TRUE(U_SUCCESS(status));
    }
    format->setTimeZone(zone);
    icu::UnicodeString out;
    format->format(static_cast<UDate>(t) * 1000.0, out);
    std::string text;
    return out.toUTF8String(text);
  };
  const std::vector<std::int64_t> times = EdgeAndOrdinaryTimes();
  const char* patterns[] = {"EEE',' dd MMM yyyy HH':'mm':'ss ZZZ", "EEE MMM dd HH':'mm':'ss yyyy", "yyyy'-'MM'-'dd",
                            "yyyyMMdd'T'HHmmss'Z'"};
  for (const char* zoneId : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Chatham", "America/St_Johns",
                             "Europe/Amsterdam", "Africa/Monrovia", "Pacific/Kiritimati", "Etc/GMT+12"}) {
    SCOPED_TRACE(zoneId);
    auto zone = Zone(zoneId);
    ScopedDefaultZone defaultZone(zoneId);
    for (std::int64_t t : times) {
      SCOPED_TRACE(t);
      EXPECT_EQ(FormatRFC822Date(&t, zone.get()), icuText(patterns[0], *zone, t));
      EXPECT_EQ(FormatRFC822Date(&t, nullptr), icuText(patterns[0], *zone, t));
      EXPECT_EQ(CTime(t, zone.get()), icuText(patterns[1], *zone, t));
      EXPECT_EQ(ISO(t), icuText(patterns[2], *zone, t));
    }
  }
  // Some Dutch dates of the 1930s are at +00:19:32: the offset with seconds is ICU's too.
  auto amsterdam = Zone("Europe/Amsterdam");
  const std::int64_t t1930 = -1262304000;
  EXPECT_EQ(FormatRFC822Date(&t1930, amsterdam.get()), icuText(patterns[0], *amsterdam, t1930));
  EXPECT_EQ(ICal(t1930, Zone("UTC").get(), false), icuText(patterns[3], *Zone("UTC"), t1930));
}

// The display form (the log's item summaries) is written without ICU's formatter when the
// user's locale is the machine locale (LANG=C): it must be ICU's very text there, and other
// locales keep ICU's own.
TEST(DateHelpers, DisplayFormIsICUsTextInEveryLocale) {
  const std::vector<std::int64_t> times = EdgeAndOrdinaryTimes();
  for (const char* localeName : {"en_US_POSIX", "en_US", "de_DE", "th_TH"}) {
    SCOPED_TRACE(localeName);
    ScopedDefaultLocale locale(localeName);
    for (const bool withZone : {false, true}) {
      UErrorCode status = U_ZERO_ERROR;
      icu::SimpleDateFormat format(
          icu::UnicodeString(withZone ? "EEE',' dd MMM yyyy hh':'mm a ZZZ" : "EEE',' dd MMM yyyy hh':'mm a", -1, US_INV),
          icu::Locale(localeName), status);
      ASSERT_TRUE(U_SUCCESS(status));
      for (const char* zoneId : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Chatham", "Europe/Amsterdam"}) {
        SCOPED_TRACE(zoneId);
        auto zone = Zone(zoneId);
        ScopedDefaultZone defaultZone(zoneId);
        format.setTimeZone(*zone);
        for (std::int64_t t : times) {
          SCOPED_TRACE(t);
          icu::UnicodeString expected;
          format.format(static_cast<UDate>(t) * 1000.0, expected);
          std::string utf8;
          const std::wstring wanted = CorvaneStringUtilities::UTF8ToWString(expected.toUTF8String(utf8));
          EXPECT_EQ(FormatRFC822Date12h(&t, zone.get(), withZone), wanted);
          EXPECT_EQ(FormatRFC822Date12h(&t, nullptr, withZone), wanted);
        }
      }
    }
  }
}

// Thai defaults to the Buddhist calendar and Arabic to Arabic-Indic digits; neither may
// reach mbox separators, MIME headers or iCalendar values.
TEST(DateHelpers, MachineFormsIgnoreTheUserLocale) {
  ScopedDefaultZone zone("UTC");
  auto gmt = Zone("GMT");
  const std::int64_t t = 1574735400;  // 2019-11-26 02:30:00 UTC
  for (const char* localeName : {"th_TH", "ar_EG", "de_DE", "th_TH@calendar=buddhist;numbers=thai"}) {
    SCOPED_TRACE(localeName);
    ScopedDefaultLocale locale(localeName);
    EXPECT_EQ(FormatRFC822Date(&t, gmt.get()), "Tue, 26 Nov 2019 02:30:00 +0000");
    EXPECT_EQ(FormatRFC822Date(&t, nullptr), "Tue, 26 Nov 2019 02:30:00 +0000");
    EXPECT_EQ(CTime(t, nullptr), "Tue Nov 26 02:30:00 2019");
    EXPECT_EQ(ISO(t), "2019-11-26");
    EXPECT_EQ(ICal(t, gmt.get(), false), "20191126T023000Z");
    EXPECT_EQ(ICal(t, nullptr, true), "20191126");
    EXPECT_EQ(ParseICalDate("20191126T023000", ""), t);
    EXPECT_EQ(ParseDateWithPattern("Nov 26 2019", "MMM dd yyyy"), t - 9000);
  }
  {
    // The display form does follow the user's locale.
    ScopedDefaultLocale locale("ar_EG");
    std::wstring display = FormatRFC822Date12h(&t, gmt.get(), false);
    bool anyNonAscii = false;
    for (wchar_t c : display) anyNonAscii |= c > 0x7f;
    EXPECT_TRUE(anyNonAscii);
  }
}

// The log's preview and the mbox separator are the same bytes whichever source made the item.
TEST(ItemTexts, MailPreviewKeepsEachPartOnItsLine) {
  struct Case {
    const wchar_t* from;
    const wchar_t* date;
    const wchar_t* subject;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"Ada <ada@example.com>", L"Mon, 01 Jan 2024 10:00:00 +0000", L"Hello",
       L"From : Ada <ada@example.com>\r\nDate : Mon, 01 Jan 2024 10:00:00 +0000\r\nSubject : Hello"},
      // A message without sender, date or subject still shows all three labels.
      {L"", L"", L"", L"From : \r\nDate : \r\nSubject : "},
      {L"Анна <anna@example.com>", L"x", L"Re: café \u2013 \U0001F600",
       L"From : Анна <anna@example.com>\r\nDate : x\r\nSubject : Re: café \u2013 \U0001F600"},
      // The preview is only shown: a part keeps to its line, its control characters escaped.
      {L"a\r\nb", L"d", L"s\nt", L"From : a\\r\\nb\r\nDate : d\r\nSubject : s\\nt"},
      {L"\x1b[2J", L"\u009b", L"\x07\x7f", L"From : \\x1b[2J\r\nDate : \\u009b\r\nSubject : \\x07\\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(MailPreviewText(c.from, c.date, c.subject), c.expected);
}

TEST(ItemTexts, MBOXSeparatorIsTheCTimeDateInTheDefaultZone) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC", 0, "From - Thu Jan 01 00:00:00 1970"},
      {"UTC", -1, "From - Wed Dec 31 23:59:59 1969"},
      {"Europe/Berlin", 1704103200, "From - Mon Jan 01 11:00:00 2024"},
      {"America/St_Johns", 1704103200, "From - Mon Jan 01 06:30:00 2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedDefaultZone zone(c.zone);
    ScopedDefaultLocale locale("th_TH");  // the machine form whatever the user's locale
    EXPECT_EQ(MBOXSeparatorLine(c.seconds), c.expected);
  }
}

// RFC 5322 dates, the obsolete forms of its section 4.3 among them: every token may be apart by
// comments and folding white space. GMime's reading put "09(comment):   55  :  06" at 06:00.
TEST(DateHelpers, RFC5322DatesWithObsoleteForms) {
  const struct {
    const char* text;
    bool readable;
    std::int64_t want;
  } cases[] = {
      {"Mon, 07 Dec 2026 09(comment):   55  :  06 -0600", true, 1796658906},
      {"Mon, 07 Dec 2026 09:55:06 -0600", true, 1796658906},
      {"Mon,07 Dec 2026 15:55:06 +0000", true, 1796658906},
      {" Mon (day) , (x) 7 (y) Dec (z) 2026\r\n 15 : 55 : 06 (a (nested) comment) GMT (zone)", true, 1796658906},
      {"7 Dec 2026 15:55:06 UT", true, 1796658906},
      {"Thu, 13 Feb 1969 23:32 -0330 (Newfoundland Time)", true, -27723480},
      {"Tue, 1 Jun 21 10:00 EST", true, 1622559600},         // two-digit year below 50: 20xx
      {"1 Jan 49 00:00:00 +0000", true, 2493072000},
      {"1 Jan 50 00:00:00 +0000", true, -631152000},          // 50 and above: 19xx
      {"Tue, 01 Jun 121 10:00:00 +0000", true, 1622541600},   // three digits: since 1900
      {"Tue, 01 Jun 2021 11:30:00 MDT", true, 1622568600},
      {"Tue, 01 Jun 2021 10:00:00 A", true, 1622541600},      // military zones read as -0000
      {"Tue, 01 Jun 2021 10:00:00", true, 1622541600},        // no zone: -0000
      {"Tue, 29 Feb 2000 23:59:59 +0000", true, 951868799},
      {"Fri, 31 Dec 1999 23:59:60 +0000", true, 946684799},   // a leap second: the one before
      // Variants mail programs write: a zone against the time, a time with dots, "-600".
      {"Tue, 01 Jun 2021 00:01:02+0000", true, 1622505662},
      {"Tue, 01 Jun 2021 10.11.12 +0000", true, 1622542272},
      {"Tue, 01 Jun 2021 10.11 +0000", true, 1622542260},
      {"Tue, 01 Jun 2021 10:00:00 -600", true, 1622563200},
      {"Tue, 01 Jun 2021 10.11.x +0000", false, 0},
      {"Tue, 01 Jun 2021 10:00:00 +0000 trailing", false, 0},
      {"Mon, 31 Feb 2021 10:00:00 +0000", false, 0},
      {"Mon, 29 Feb 2021 10:00:00 +0000", false, 0},
      {"Tue, 01 Jun 2021 25:61:00 +0000", false, 0},
      {"Tue, 01 Jun 2021 10:00:00 +0075", false, 0},
      {"Tue, 01 Jun 2021 10:00:00 (open comment", false, 0},
      {"Tue, 01 Foo 2021 10:00:00 +0000", false, 0},
      {"yesterday", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t got = 0;
    EXPECT_EQ(ParseRFC5322Date(c.text, got), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}
