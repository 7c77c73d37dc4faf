// PST appointments and tasks written as iCalendar text: times in the item's own zone whatever
// the host's, alarms, attendees, categories, the recurrence rule with its modified instances,
// and tasks as VTODO.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DevAttendees.h"
#include "RecurrenceTestSupport.h"
#include "TestSupport.h"
#include "convert/PSTAppointmentToICS.h"
#include "convert/PSTItemIdentity.h"
#include "convert/RecipientsAndAttachments.h"
#include "core/text/DateTimeUtils.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"

using namespace cvpst;
using CorvaneMIMEEngineCommon::PSTAppointmentToICSConverter;
using CorvaneMIMEEngineCommon::UIDFromGlobalObjectId;
using recurtest::HostZone;
using recurtest::Minutes;
using recurtest::UTCTime;

namespace {

// Logical lines: folded lines are joined first.
std::vector<std::string> Lines(const std::string& folded) {
  std::string text;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 3, "\r\n ") == 0) {
      i += 2;
      continue;
    }
    text += folded[i];
  }
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text))
    if (l == line) return true;
  return false;
}

size_t CountPrefix(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : Lines(text))
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

class PSTAppointmentToICS : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (dir.path() / "calendar.pst").string();
    ASSERT_TRUE(CorvaneMIMEEngineCommon::CreatePSTFromTemplate(path));
    db = open_database(path, false);
    file = std::make_unique<pst>(db);
    folder_ = create_folder(open_root_folder(db)->open_sub_folder(L"Top of Personal Folders"), L"Calendar",
                            L"IPF.Appointment");
  }

  prop_tag Named(const guid& set, unsigned int lid, unsigned short type) {
    return prop_tag(file->get_name_id_map().get_or_add_named_prop_by_id(set, lid, true)) << 16 | type;
  }
  prop_tag Start() { return Named(psetid_appointment, lid_appointment_start_whole, prop_type_systime); }
  prop_tag End() { return Named(psetid_appointment, lid_appointment_end_whole, prop_type_systime); }
  prop_tag AllDay() { return Named(psetid_appointment, lid_appointment_sub_type, prop_type_boolean); }
  prop_tag ReminderSet() { return Named(psetid_common, lid_reminder_set, prop_type_boolean); }
  prop_tag ReminderDelta() { return Named(psetid_common, lid_reminder_delta, prop_type_long); }

  std::shared_ptr<message> Appointment(const std::wstring& subject, time_t start, time_t end, bool allDay = false) {
    auto m = create_message(folder_, L"IPM.Appointment");
    m->write_prop(pr_subject, subject);
    m->write_prop(Start(), static_cast<long long>(start));
    m->write_prop(End(), static_cast<long long>(end));
    m->write_prop(AllDay(), static_cast<long long>(allDay));
    return m;
  }

  prop_tag Recur() { return Named(psetid_appointment, lid_appointment_recur, prop_type_binary); }
  prop_tag ZoneStruct() { return Named(psetid_appointment, lid_time_zone_struct, prop_type_binary); }
  prop_tag ZoneDescription() { return Named(psetid_appointment, lid_time_zone_description, prop_type_unicode); }

  // The item as written under each of the host zones: the same text on every host, once the
  // values that change from run to run (UIDs, the stamp of an item without times) are left out.
  std::string ConvertOnEveryHost(const std::shared_ptr<message>& m) {
    std::string first;
    for (const char* host : {"UTC", "America/New_York", "Europe/Berlin", "Asia/Tokyo", "Australia/Sydney"}) {
      HostZone zone(host);
      std::string stable;
      for (const auto& l : Lines(Convert(m)))
        if (l.rfind("UID:", 0) != 0 && l.rfind("X-ENTOURAGE_UUID:", 0) != 0 && l.rfind("DTSTAMP:", 0) != 0 &&
            l.rfind("X-WR-ALARMUID:", 0) != 0)
          stable += l + "\r\n";
      if (first.empty()) first = stable;
      EXPECT_EQ(stable, first) << "host " << host;
    }
    return first;
  }

  std::string Convert(const std::shared_ptr<message>& m) {
    PSTAppointmentToICSConverter converter(false, true, 65001);
    converter.ResolveNamedProperties(*file);
    std::ostringstream os;
    EXPECT_EQ(converter.Convert(os, m), 0);
    return os.str();
  }

  cvtest::TempDir dir;
  shared_db_ptr db;
  std::unique_ptr<pst> file;
  std::shared_ptr<folder> folder_;
};

// PidLidTimeZoneStruct of New York: bias 300, summer time (bias -60) from the second Sunday of
// March 02:00 to the first Sunday of November 02:00.
const std::vector<unsigned char> kNewYork = {
    0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0, 0, 3, 0, 0, 0, 2,    0,    2,    0,    0, 0, 0, 0, 0, 0};

// A TZDEFINITION with the key name and two rules: the old US rule from 2000 and today's from
// 2007; an item of 2026 takes the second.
std::vector<unsigned char> NewYorkDefinition() {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto i32 = [&](int32_t v) { u16(uint32_t(v) & 0xFFFF), u16(uint32_t(v) >> 16); };
  const std::u16string key = u"Eastern Standard Time";
  b.push_back(2), b.push_back(1);
  u16(uint32_t(6 + key.size() * 2)), u16(2), u16(uint32_t(key.size()));
  for (char16_t c : key) u16(c);
  u16(2);
  for (auto [year, stdMonth, stdWeek, dstMonth, dstWeek] :
       {std::array<int, 5>{2000, 10, 5, 4, 1}, std::array<int, 5>{2007, 11, 1, 3, 2}}) {
    b.push_back(2), b.push_back(1), u16(0x3E), u16(year == 2007 ? 2 : 0), u16(uint32_t(year));
    b.insert(b.end(), 14, 0);
    i32(300), i32(0), i32(-60);
    u16(0), u16(uint32_t(stdMonth)), u16(0), u16(uint32_t(stdWeek)), u16(2), u16(0), u16(0), u16(0);
    u16(0), u16(uint32_t(dstMonth)), u16(0), u16(uint32_t(dstWeek)), u16(2), u16(0), u16(0), u16(0);
  }
  return b;
}

TEST_F(PSTAppointmentToICS, TimesKeepTheItemsZoneOnEveryHost) {
  const struct {
    const char* name;
    const std::vector<unsigned char>* zoneStruct;
    bool definition, allDay;
    time_t start, end;
    std::string startLine, endLine, tzidLine;  // tzidLine "": no VTIMEZONE
  } cases[] = {
      {"stored zone, named by its description", &kNewYork, false, false, UTCTime(2026, 3, 5, 19),
       UTCTime(2026, 3, 5, 20, 30), "DTSTART;TZID=\"(UTC-05:00) Eastern Time (US & Canada)\":20260305T140000",
       "DTEND;TZID=\"(UTC-05:00) Eastern Time (US & Canada)\":20260305T153000",
       "TZID:(UTC-05:00) Eastern Time (US & Canada)"},
      // The definition wins over the structure and names the zone; after 8 March it is summer time.
      {"zone definition", &kNewYork, true, false, UTCTime(2026, 3, 12, 14), UTCTime(2026, 3, 12, 15),
       "DTSTART;TZID=Eastern Standard Time:20260312T100000", "DTEND;TZID=Eastern Standard Time:20260312T110000",
       "TZID:Eastern Standard Time"},
      {"no zone: UTC", nullptr, false, false, UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20, 30),
       "DTSTART:20260305T190000Z", "DTEND:20260305T203000Z", ""},
      // DATE values carry no zone: the organizer's day, or without a zone the nearest UTC midnight.
      {"all day, New York", &kNewYork, false, true, UTCTime(2026, 3, 5, 5), UTCTime(2026, 3, 6, 5),
       "DTSTART;VALUE=DATE:20260305", "DTEND;VALUE=DATE:20260306", ""},
      {"all day made in Berlin, no zone", nullptr, false, true, UTCTime(2026, 3, 4, 23), UTCTime(2026, 3, 5, 23),
       "DTSTART;VALUE=DATE:20260305", "DTEND;VALUE=DATE:20260306", ""},
  };
  for (const auto& c : cases) {
    auto m = Appointment(L"Review", c.start, c.end, c.allDay);
    if (c.zoneStruct) {
      m->write_prop(ZoneStruct(), *c.zoneStruct);
      m->write_prop(ZoneDescription(), std::wstring(L"(UTC-05:00) Eastern Time (US & Canada)"));
    }
    if (c.definition)
      m->write_prop(Named(psetid_appointment, lid_appointment_tz_def_start_display, prop_type_binary),
                    NewYorkDefinition());
    const std::string text = ConvertOnEveryHost(m);
    EXPECT_TRUE(HasLine(text, c.startLine)) << c.name << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.endLine)) << c.name << "\n" << text;
    EXPECT_EQ(CountPrefix(text, "BEGIN:VTIMEZONE"), c.tzidLine.empty() ? 0u : 1u) << c.name;
    if (!c.tzidLine.empty()) {
      // The zone stands before the event that names it, with both of its parts.
      EXPECT_EQ(text.rfind("BEGIN:VTIMEZONE\r\n" + c.tzidLine + "\r\n", 0), 0u) << c.name << "\n" << text;
      EXPECT_TRUE(HasLine(text, "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU")) << c.name << "\n" << text;
      EXPECT_TRUE(HasLine(text, "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU")) << c.name << "\n" << text;
    }
  }
}

// An Exchange organizer or attendee: its stored SMTP address, else its name without an
// address; never MAILTO: of its X.500 address.
TEST_F(PSTAppointmentToICS, ExchangeAddressesAreNoMailto) {
  const std::wstring x500 = L"/O=EXAMPLE/OU=FIRST/CN=RECIPIENTS/CN=OLIVIA";
  struct Case {
    const char* name;
    const wchar_t* smtp;  // PR_SENDER_SMTP_ADDRESS, none when null
    const char* line;
  } cases[] = {
      {"with its SMTP address", L"olivia@example.com", "ORGANIZER;CN=\"Olivia\":MAILTO:olivia@example.com"},
      {"without one", nullptr, "ORGANIZER;CN=\"Olivia\":invalid:nomail"},
  };
  for (const Case& c : cases) {
    auto m = Appointment(L"Sync", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20));
    m->write_prop(pr_sender_name, std::wstring(L"Olivia"));
    m->write_prop(pr_sender_addrtype, std::wstring(L"EX"));
    m->write_prop(pr_sender_email_address, x500);
    if (c.smtp) m->write_prop(pr_sender_smtp_address, std::wstring(c.smtp));
    const std::string text = Convert(m);
    EXPECT_TRUE(HasLine(text, c.line)) << c.name << "\n" << text;
    EXPECT_EQ(text.find("/O=EXAMPLE"), std::string::npos) << c.name << "\n" << text;
  }
}

// An SMTP organizer or attendee whose stored address is no address ("Unknown", as some
// programs store): the SMTP address stored beside it, else the name without an address; never
// MAILTO: of the text.
TEST_F(PSTAppointmentToICS, AddressesThatAreNoneAreNoMailto) {
  struct Case {
    const char* name;
    const wchar_t* senderName;  // none when null
    const wchar_t* smtp;        // PR_SENDER_SMTP_ADDRESS, none when null
    const char* line;
  } cases[] = {
      {"with an SMTP address beside it", L"Unknown", L"olivia@example.com",
       "ORGANIZER;CN=\"Unknown\":MAILTO:olivia@example.com"},
      {"with its name only", L"Unknown", nullptr, "ORGANIZER;CN=\"Unknown\":invalid:nomail"},
      {"without a name", nullptr, nullptr, "ORGANIZER;CN=\"Unknown\":invalid:nomail"},
  };
  for (const Case& c : cases) {
    auto m = Appointment(L"Sync", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20));
    if (c.senderName) m->write_prop(pr_sender_name, std::wstring(c.senderName));
    m->write_prop(pr_sender_addrtype, std::wstring(L"SMTP"));
    m->write_prop(pr_sender_email_address, std::wstring(L"Unknown"));
    if (c.smtp) m->write_prop(pr_sender_smtp_address, std::wstring(c.smtp));
    corvane_dev::AddAttendees(m, {{L"Bob", L"Unknown", 1, 0x1, 0, 6}});
    const std::string text = Convert(m);
    EXPECT_TRUE(HasLine(text, c.line)) << c.name << "\n" << text;
    EXPECT_EQ(text.find("MAILTO:Unknown"), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(":invalid:nomail\r\n"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST_F(PSTAppointmentToICS, PropertiesOfAMeeting) {
  HostZone zone("America/New_York");
  auto m = Appointment(L"\x01\x02Review; \"Q1\", draft", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20));
  m->write_prop(Named(psetid_appointment, lid_location, prop_type_unicode),
                std::wstring(L"Room 4, \"Blue\"\r\nfloor 2"));
  m->write_prop(prop_tag(file->get_name_id_map().get_or_add_named_prop_by_name(ps_public_strings, L"Keywords", true))
                        << 16 |
                    prop_type_mv_unicode,
                std::vector<std::wstring>{L"Work", L"Research, Berlin"});
  m->write_prop(Named(psetid_appointment, lid_busy_status, prop_type_long), 0LL);  // free
  m->write_prop(Named(psetid_common, lid_private, prop_type_boolean), 1LL);
  m->write_prop(pr_importance, 2LL);
  m->write_prop(pr_sender_name, std::wstring(L"Olivia \"O\" Organizer"));
  m->write_prop(pr_sender_addrtype, std::wstring(L"SMTP"));
  m->write_prop(pr_sender_email_address, std::wstring(L"olivia@example.com"));
  m->write_prop(pr_response_requested, 0LL);  // no response requested
  corvane_dev::AddAttendees(m, {{L"Olivia", L"olivia@example.com", 1, 0x3, 0, 6},
                                {L"Smith, Bob", L"bob@example.com", 1, 0x1, 3, 6},
                                {L"J\u00fcrgen", L"j@example.de", 2, 0x1, 4, 6},
                                {L"Room 4", L"room4@example.com", 3, 0x1, 2, 6},
                                {L"Team", L"team@example.com", 3, 0x1, 0, 8}});
  const std::string text = Convert(m);
  for (const std::string& line : {
           std::string("SUMMARY:Review\\; \"Q1\"\\, draft"),
           std::string("LOCATION:Room 4\\, \"Blue\"\\nfloor 2"),
           std::string("CATEGORIES:Work,Research\\, Berlin"),
           std::string("TRANSP:TRANSPARENT"),
           std::string("CLASS:PRIVATE"),
           std::string("PRIORITY:1"),
           std::string("ORGANIZER;CN=\"Olivia ^'O^' Organizer\":MAILTO:olivia@example.com"),
           std::string("ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Smith, Bob\";RSVP=FALSE;PARTSTAT=ACCEPTED:"
                       "MAILTO:bob@example.com"),
           std::string("ATTENDEE;ROLE=OPT-PARTICIPANT;CN=\"J\xc3\xbcrgen\";RSVP=FALSE;PARTSTAT=DECLINED:"
                       "MAILTO:j@example.de"),
           std::string("ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Room 4\";RSVP=FALSE;PARTSTAT=TENTATIVE;"
                       "CUTYPE=RESOURCE:MAILTO:room4@example.com"),
           std::string("ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Team\";RSVP=FALSE;CUTYPE=GROUP:MAILTO:team@example.com"),
       })
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  // The organizer's own row is no attendee.
  EXPECT_EQ(CountPrefix(text, "ATTENDEE"), 4u);
}

// A meeting whose To text names attendees while its recipient table is there and empty has
// lost them: written, incomplete. With a row of the kind named, it is whole.
TEST_F(PSTAppointmentToICS, AttendeesNamedAndNotInTheTableMakeItIncomplete) {
  for (const bool row : {false, true}) {
    auto m = Appointment(L"Review", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20));
    m->write_prop(pr_display_to, std::wstring(L"Smith, Bob"));
    if (row) corvane_dev::AddAttendees(m, {{L"Smith, Bob", L"bob@example.com", 1, 0x1, 3, 6}});
    PSTAppointmentToICSConverter converter(false, true, 65001);
    converter.ResolveNamedProperties(*file);
    std::ostringstream os;
    EXPECT_EQ(converter.Convert(os, m), 0);
    EXPECT_EQ(converter.IsIncomplete(), !row) << os.str();
    EXPECT_EQ(CountPrefix(os.str(), "ATTENDEE"), row ? 1u : 0u);
  }
}

TEST_F(PSTAppointmentToICS, BusyStatusAndAlarms) {
  HostZone zone("UTC");
  const struct {
    const char* name;
    int busy;
    int reminderSet;  // -1 absent
    int delta;        // -1 absent
    std::string transp, trigger;  // "" none
  } cases[] = {
      {"free, no reminder", 0, -1, -1, "TRANSP:TRANSPARENT", ""},
      {"tentative, reminder off", 1, 0, 30, "TRANSP:OPAQUE", ""},
      {"busy, 30 minutes", 2, 1, 30, "TRANSP:OPAQUE", "TRIGGER:-PT30M"},
      {"away, reminder without delta", 3, 1, -1, "TRANSP:OPAQUE", "TRIGGER:-PT15M"},
  };
  for (const auto& c : cases) {
    auto m = Appointment(L"Slot", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20));
    m->write_prop(Named(psetid_appointment, lid_busy_status, prop_type_long), static_cast<long long>(c.busy));
    if (c.reminderSet >= 0) m->write_prop(ReminderSet(), static_cast<long long>(c.reminderSet));
    if (c.delta >= 0) m->write_prop(ReminderDelta(), static_cast<long long>(c.delta));
    const std::string text = Convert(m);
    EXPECT_TRUE(HasLine(text, c.transp)) << c.name;
    EXPECT_EQ(CountPrefix(text, "BEGIN:VALARM"), c.trigger.empty() ? 0u : 1u) << c.name;
    // Every alarm has its trigger.
    EXPECT_EQ(CountPrefix(text, "TRIGGER"), CountPrefix(text, "BEGIN:VALARM")) << c.name;
    if (!c.trigger.empty()) {
      EXPECT_TRUE(HasLine(text, c.trigger)) << c.name << "\n" << text;
    }
  }
}

TEST_F(PSTAppointmentToICS, TasksAreTodos) {
  auto task = create_message(folder_, L"IPM.Task");
  task->write_prop(pr_subject, std::wstring(L"Write report"));
  task->write_prop(pr_body, std::wstring(L"Sections 1-3."));
  task->write_prop(pr_importance, 2LL);
  // Local dates at midnight, stored as if UTC: the same days on a host west of Greenwich.
  task->write_prop(Named(psetid_task, lid_task_start_date, prop_type_systime),
                   static_cast<long long>(UTCTime(2026, 3, 9)));
  task->write_prop(Named(psetid_task, lid_task_due_date, prop_type_systime),
                   static_cast<long long>(UTCTime(2026, 3, 13)));
  task->write_prop(Named(psetid_task, lid_task_status, prop_type_long), 1LL);
  double half = 0.5;
  std::vector<unsigned char> bytes(8);
  std::memcpy(bytes.data(), &half, 8);
  write_prop_bytes(task->get_property_bag(), Named(psetid_task, lid_percent_complete, prop_type_double), bytes);
  task->write_prop(ReminderSet(), 1LL);
  task->write_prop(Named(psetid_common, lid_reminder_time, prop_type_systime),
                   static_cast<long long>(UTCTime(2026, 3, 13, 13)));
  std::string text = ConvertOnEveryHost(task);
  for (const char* line : {"BEGIN:VTODO", "SUMMARY:Write report", "DTSTART;VALUE=DATE:20260309",
                           "DUE;VALUE=DATE:20260313", "STATUS:IN-PROCESS", "PERCENT-COMPLETE:50", "PRIORITY:1",
                           "TRIGGER;VALUE=DATE-TIME:20260313T130000Z", "END:VTODO"})
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  EXPECT_EQ(CountPrefix(text, "BEGIN:VEVENT"), 0u);
  EXPECT_EQ(CountPrefix(text, "DESCRIPTION:"), 2u) << text;  // the task's and the alarm's

  // Completed, no dates (MAPI's no-date date is none).
  auto done = create_message(folder_, L"IPM.Task");
  done->write_prop(pr_subject, std::wstring(L"File taxes"));
  const long long none = CorvaneMIMEEngineCommon::kNoDateMinutesFrom1601 * 60 -
                        CorvaneMIMEEngineCommon::kSecondsFrom1601To1970;
  done->write_prop(Named(psetid_task, lid_task_start_date, prop_type_systime), none);
  done->write_prop(Named(psetid_task, lid_task_due_date, prop_type_systime), none);
  done->write_prop(Named(psetid_task, lid_task_status, prop_type_long), 2LL);
  done->write_prop(Named(psetid_task, lid_task_date_completed, prop_type_systime),
                   static_cast<long long>(UTCTime(2026, 4, 10, 12)));
  text = Convert(done);
  EXPECT_TRUE(HasLine(text, "STATUS:COMPLETED")) << text;
  EXPECT_TRUE(HasLine(text, "COMPLETED:20260410T120000Z")) << text;
  EXPECT_EQ(CountPrefix(text, "DTSTART"), 0u) << text;
  EXPECT_EQ(CountPrefix(text, "DUE"), 0u) << text;
  EXPECT_EQ(CountPrefix(text, "DTSTAMP:"), 1u);
}

TEST_F(PSTAppointmentToICS, UnresolvedNamesReadAsAbsent) {
  // A file whose map knows none of the names: the item is written from its plain properties.
  auto m = create_message(folder_, L"IPM.Appointment");
  m->write_prop(pr_subject, std::wstring(L"Plain"));
  const std::string text = Convert(m);
  EXPECT_TRUE(HasLine(text, "SUMMARY:Plain"));
  EXPECT_EQ(CountPrefix(text, "DTSTART"), 0u);
  EXPECT_EQ(CountPrefix(text, "CATEGORIES"), 0u);
  EXPECT_EQ(CountPrefix(text, "BEGIN:VALARM"), 0u);
}

TEST_F(PSTAppointmentToICS, RecurrenceWithModifiedInstances) {
  // Weekly on Tuesdays at 10:00 New York time; two instances moved, one more deleted.
  recurtest::Blob b;
  b.specific1 = 0x04;
  b.endType = 0x2022;
  b.startDate = Minutes(2026, 3, 3);
  b.endDate = Minutes(2026, 4, 7);
  b.deleted = {Minutes(2026, 3, 10), Minutes(2026, 3, 17), Minutes(2026, 3, 24)};
  b.modified = {Minutes(2026, 3, 11), Minutes(2026, 3, 24)};
  b.exceptions = {{Minutes(2026, 3, 11, 14), Minutes(2026, 3, 11, 15), "Moved"},
                  {Minutes(2026, 3, 24, 9), Minutes(2026, 3, 24, 10), "Earlier"}};
  // A damaged zone (a standard bias near the limit of its type, week 0xFFFF) counts as none.
  std::vector<unsigned char> damaged = kNewYork;
  damaged[4] = damaged[5] = damaged[6] = 0xFF, damaged[7] = 0x7F;
  damaged[36] = damaged[37] = 0xFF;
  const std::string ny = "TZID=\"(UTC-05:00) Eastern Time (US & Canada)\":";
  const struct {
    const char* name;
    const std::vector<unsigned char>* storedZone;
    std::string start, exdate, moved, recurrenceId;
  } cases[] = {
      // The blob's wall-clock times are the organizer's: written as they are, in its zone.
      {"stored zone", &kNewYork, "DTSTART;" + ny + "20260303T100000", "EXDATE;" + ny + "20260317T100000",
       "DTSTART;" + ny + "20260311T140000", "RECURRENCE-ID;" + ny + "20260324T100000"},
      // Without a zone, in UTC at the one offset the first instance shows (winter: 5 hours).
      {"no zone", nullptr, "DTSTART:20260303T150000Z", "EXDATE:20260317T150000Z", "DTSTART:20260311T190000Z",
       "RECURRENCE-ID:20260324T150000Z"},
      {"damaged zone", &damaged, "DTSTART:20260303T150000Z", "EXDATE:20260317T150000Z", "DTSTART:20260311T190000Z",
       "RECURRENCE-ID:20260324T150000Z"},
  };
  for (const auto& c : cases) {
    auto m = Appointment(L"Weekly", UTCTime(2026, 3, 3, 15), UTCTime(2026, 3, 3, 16));
    m->write_prop(Recur(), b.Encode());
    if (c.storedZone) {
      m->write_prop(ZoneStruct(), *c.storedZone);
      m->write_prop(ZoneDescription(), std::wstring(L"(UTC-05:00) Eastern Time (US & Canada)"));
    }
    m->write_prop(ReminderSet(), 1LL);
    m->write_prop(ReminderDelta(), 10LL);
    const std::string text = ConvertOnEveryHost(m);
    EXPECT_EQ(CountPrefix(text, "BEGIN:VEVENT"), 3u) << text;
    EXPECT_EQ(CountPrefix(text, "RRULE:FREQ=WEEKLY"), 1u);
    // 2026-03-24 is deleted and modified: the modified instance stands in for it (by its
    // RECURRENCE-ID), so no EXDATE removes it; only the dates deleted and not modified stay.
    EXPECT_EQ(CountPrefix(text, "EXDATE"), 2u) << c.name << "\n" << text;
    EXPECT_EQ(text.find("EXDATE;" + ny + "20260324"), std::string::npos) << text;
    EXPECT_EQ(text.find("EXDATE:20260324"), std::string::npos) << text;
    EXPECT_EQ(CountPrefix(text, "RECURRENCE-ID"), 2u) << c.name << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.recurrenceId)) << c.name << "\n" << text;
    EXPECT_EQ(CountPrefix(text, "TRIGGER:-PT10M"), 3u);
    EXPECT_TRUE(HasLine(text, c.start)) << c.name << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.exdate)) << c.name << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.moved)) << c.name << "\n" << text;
    // Each modified instance carries its own subject.
    EXPECT_TRUE(HasLine(text, "SUMMARY:Moved")) << c.name << "\n" << text;
    EXPECT_TRUE(HasLine(text, "SUMMARY:Earlier")) << c.name << "\n" << text;
    // Rule and deleted dates belong to the first event only.
    const size_t second = text.find("BEGIN:VEVENT", text.find("BEGIN:VEVENT") + 1);
    EXPECT_EQ(text.find("RRULE:FREQ=WEEKLY", second), std::string::npos);
    EXPECT_EQ(text.find("EXDATE", second), std::string::npos);
  }
  // The modified instances are the series' own events: one UID for all three, the same on
  // every conversion.
  auto m = Appointment(L"Weekly", UTCTime(2026, 3, 3, 15), UTCTime(2026, 3, 3, 16));
  m->write_prop(Recur(), b.Encode());
  std::set<std::string> uids;
  size_t count = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& l : Lines(Convert(m)))
      if (l.rfind("UID:", 0) == 0) uids.insert(l), ++count;
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(uids.size(), 1u);
}

TEST(PSTEventUID, FromTheGlobalObjectId) {
  // [MS-OXOCAL] global object id: class id, instance date (YH YL M D), creation time, 8
  // reserved bytes, data size, data.
  auto id = [](std::vector<unsigned char> date, const std::string& data) {
    static constexpr unsigned char kClassId[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                                   0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
    static constexpr unsigned char kCreated[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    // Sized first and copied into: GCC 12 takes the growth of a vector of a size it knows for
    // a write out of bounds (-Warray-bounds, a false positive).
    std::vector<unsigned char> v(16 + date.size() + 8 + 8 + 4 + data.size(), 0);
    auto at = std::copy(kClassId, kClassId + 16, v.begin());
    at = std::copy(date.begin(), date.end(), at);
    at = std::copy(kCreated, kCreated + 8, at) + 8;
    const uint32_t size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>(size >> (8 * i));
    std::copy(data.begin(), data.end(), at);
    return v;
  };
  const std::string vcal = std::string("vCal-Uid\x01\x00\x00\x00", 12) + "invite-42@example.org" + std::string(1, '\0');
  const std::vector<unsigned char> seriesDate = {0, 0, 0, 0}, instanceDate = {0x07, 0xEA, 0x03, 0x10};
  const std::string hex = "040000008200E00074C5B7101A82E00800000000102030405060700100000000000000000200000041AE";
  struct Case {
    const char* name;
    std::vector<unsigned char> stored;
    bool clean;
    std::string want;
  } cases[] = {
      {"clean id as hex", id(seriesDate, "\x41\xAE"), true, hex},
      // An instance's id names its date: zeroed, it is the series' UID.
      {"instance date zeroed", id(instanceDate, "\x41\xAE"), false, hex},
      {"a clean id is taken as stored", id(instanceDate, "\x41\xAE"), true,
       "040000008200E00074C5B7101A82E00807EA0310102030405060700100000000000000000200000041AE"},
      // An invitation's own UID, embedded in the vCal-Uid form.
      {"vCal-Uid", id(seriesDate, vcal), false, "invite-42@example.org"},
      {"vCal-Uid of an instance", id(instanceDate, vcal), false, "invite-42@example.org"},
      // A size beyond the value: no embedded UID, the whole id as hex.
      {"data size past the end", [&] { auto v = id(seriesDate, vcal); v[36] = 0xFF; return v; }(), true, ""},
      {"short id", {0xAB, 0x01}, false, "AB01"},
      {"empty", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = UIDFromGlobalObjectId(c.stored, c.clean);
    if (std::string(c.name) == "data size past the end") {
      EXPECT_EQ(uid.size(), c.stored.size() * 2);
      EXPECT_EQ(uid.find("invite"), std::string::npos);
    } else {
      EXPECT_EQ(uid, c.want);
    }
  }
}

TEST_F(PSTAppointmentToICS, ModifiedInstancesCarryWhatTheyChange) {
  recurtest::Blob b;
  b.specific1 = 0x04;
  b.startDate = Minutes(2026, 3, 3);
  b.deleted = {Minutes(2026, 3, 10), Minutes(2026, 3, 17)};
  b.modified = {Minutes(2026, 3, 10), Minutes(2026, 3, 17)};
  recurtest::Exception moved{Minutes(2026, 3, 11, 14), Minutes(2026, 3, 11, 15), "Weekly (moved)", "Room 7"};
  moved.wideSubject = u"Weekly (verschoben) \u00fc";
  moved.wideLocation = u"Raum 7";
  moved.moreFlags = 0x0008 | 0x0020 | 0x0200;  // reminder off, free, a body of its own
  recurtest::Exception later{Minutes(2026, 3, 18, 11), Minutes(2026, 3, 18, 12)};  // time only
  b.exceptions = {moved, later};
  b.extended = true;
  auto m = Appointment(L"Weekly", UTCTime(2026, 3, 3, 15), UTCTime(2026, 3, 3, 16));
  m->write_prop(Recur(), b.Encode());
  m->write_prop(ZoneStruct(), kNewYork);
  m->write_prop(Named(psetid_appointment, lid_location, prop_type_unicode), std::wstring(L"Room 5"));
  m->write_prop(Named(psetid_appointment, lid_busy_status, prop_type_long), 2LL);
  m->write_prop(pr_body, std::wstring(L"Series agenda"));
  m->write_prop(ReminderSet(), 1LL);
  m->write_prop(ReminderDelta(), 10LL);
  // The exception's own message, found by the original start of the instance in UTC.
  auto own = create_embedded_message(m, L"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}");
  own->write_prop(pr_body, std::wstring(L"Moved because of the offsite"));
  own->write_prop(Named(psetid_appointment, lid_exception_replace_time, prop_type_systime),
                  static_cast<long long>(UTCTime(2026, 3, 11, 4)));
  save_message(*own);
  save_message(*m);
  const std::string text = ConvertOnEveryHost(m);
  std::vector<std::string> events;
  for (size_t at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1))
    events.push_back(text.substr(at, text.find("END:VEVENT", at) - at));
  ASSERT_EQ(events.size(), 3u) << text;
  const std::string& master = events[0];
  const std::string& first = events[1];
  const std::string& second = events[2];
  EXPECT_TRUE(HasLine(master, "SUMMARY:Weekly")) << master;
  EXPECT_TRUE(HasLine(first, "SUMMARY:Weekly (verschoben) \xc3\xbc")) << first;
  EXPECT_TRUE(HasLine(first, "LOCATION:Raum 7")) << first;
  EXPECT_TRUE(HasLine(first, "TRANSP:TRANSPARENT")) << first;
  EXPECT_EQ(CountPrefix(first, "BEGIN:VALARM"), 0u) << first;
  EXPECT_NE(first.find("Moved because of the offsite"), std::string::npos) << first;
  // What an instance does not override is the series'.
  EXPECT_TRUE(HasLine(second, "SUMMARY:Weekly")) << second;
  EXPECT_TRUE(HasLine(second, "LOCATION:Room 5")) << second;
  EXPECT_TRUE(HasLine(second, "TRANSP:OPAQUE")) << second;
  EXPECT_TRUE(HasLine(second, "TRIGGER:-PT10M")) << second;
  EXPECT_NE(second.find("Series agenda"), std::string::npos) << second;
}

}  // namespace
