// PST appointments and tasks written as VEVENT text: times in the host's zone, alarms,
// attendees, categories, and the recurrence rule with its modified instances.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RecurrenceTestSupport.h"
#include "TestSupport.h"
#include "convert/PSTAppointmentToICS.h"
#include "convert/RecipientsAndAttachments.h"
#include "export/BlankPST.h"
#include "pst/ltp/messaging.h"
#include "pst/ltp/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"

using namespace cvpst;
using CorvaneMIMEEngineCommon::PSTAppointmentToICSConverter;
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

TEST_F(PSTAppointmentToICS, TimesFollowTheHostZoneAndTheirValueType) {
  const struct {
    const char* zone;
    bool allDay;
    std::string start, end;
  } cases[] = {
      {"America/New_York", false, "DTSTART;TZID=America/New_York:20260305T140000",
       "DTEND;TZID=America/New_York:20260305T153000"},
      // A zone without offset or summer time: UTC values, and no TZID beside the "Z".
      {"UTC", false, "DTSTART:20260305T190000Z", "DTEND:20260305T203000Z"},
      // DATE values carry no zone.
      {"America/New_York", true, "DTSTART;VALUE=DATE:20260305", "DTEND;VALUE=DATE:20260306"},
      {"UTC", true, "DTSTART;VALUE=DATE:20260305", "DTEND;VALUE=DATE:20260306"},
  };
  for (const auto& c : cases) {
    HostZone zone(c.zone);
    auto m = c.allDay ? Appointment(L"Holiday", UTCTime(2026, 3, 5, 5), UTCTime(2026, 3, 6, 5), true)
                      : Appointment(L"Review", UTCTime(2026, 3, 5, 19), UTCTime(2026, 3, 5, 20, 30));
    const std::string text = Convert(m);
    EXPECT_TRUE(HasLine(text, c.start)) << c.zone << c.allDay << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.end)) << c.zone << c.allDay << "\n" << text;
    EXPECT_EQ(text.rfind("BEGIN:VEVENT\r\n", 0), 0u);
    EXPECT_EQ(CountPrefix(text, "DTSTAMP:"), 1u) << text;
    EXPECT_TRUE(text.size() >= 14 && text.compare(text.size() - 14, 14, "\r\nEND:VEVENT\r\n") == 0);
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
  struct Row {
    std::wstring name, address;
    int type;
    uint32_t flags, track, objectType;
  };
  for (const Row& r : std::vector<Row>{{L"Olivia", L"olivia@example.com", 1, 0x3, 0, 6},
                                       {L"Smith, Bob", L"bob@example.com", 1, 0x1, 3, 6},
                                       {L"J\u00fcrgen", L"j@example.de", 2, 0x1, 4, 6},
                                       {L"Room 4", L"room4@example.com", 3, 0x1, 2, 6},
                                       {L"Team", L"team@example.com", 3, 0x1, 0, 8}}) {
    const ulonglong row = CorvaneMIMEEngineCommon::AddSMTPRecipient(m, r.name, r.type, r.address, L"SMTP");
    table_impl& table = *m->get_recipient_table();
    for (auto [tag, value] : {std::pair<prop_tag, uint32_t>{pr_recipient_flags, r.flags},
                              {pr_recipient_track_status, r.track},
                              {pr_object_type, r.objectType}}) {
      if (!table.has_column(tag)) table.add_column(tag);
      table.set_cell_value(row, tag, value);
    }
  }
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

TEST_F(PSTAppointmentToICS, TasksWithoutTimes) {
  HostZone zone("UTC");
  auto task = create_message(folder_, L"IPM.Task");
  task->write_prop(pr_subject, std::wstring(L"File taxes"));
  task->write_prop(ReminderSet(), 1LL);
  task->write_prop(Named(psetid_common, lid_reminder_time, prop_type_systime),
                   static_cast<long long>(UTCTime(2026, 4, 10, 9)));
  std::string text = Convert(task);
  EXPECT_EQ(CountPrefix(text, "DTSTART"), 0u);
  EXPECT_EQ(CountPrefix(text, "DTEND"), 0u);
  EXPECT_EQ(CountPrefix(text, "RRULE"), 0u);
  // Without a start the alarm rings at the reminder's own time.
  EXPECT_TRUE(HasLine(text, "TRIGGER;VALUE=DATE-TIME:20260410T090000Z")) << text;

  auto bare = create_message(folder_, L"IPM.Task");
  bare->write_prop(ReminderSet(), 1LL);
  text = Convert(bare);
  EXPECT_EQ(CountPrefix(text, "BEGIN:VALARM"), 0u) << text;
  EXPECT_EQ(CountPrefix(text, "SUMMARY"), 0u);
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
  // The organizer's zone as Outlook stores it: New York, summer time from the second Sunday
  // of March to the first Sunday of November.
  const std::vector<unsigned char> newYork = {
      0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0,
      0,    0,    0, 0, 3, 0, 0, 0, 2,    0,    2,    0,    0, 0, 0, 0, 0, 0};
  // A damaged zone (a standard bias near the limit of its type, week 0xFFFF) counts as none.
  std::vector<unsigned char> damaged = newYork;
  damaged[4] = damaged[5] = damaged[6] = 0xFF, damaged[7] = 0x7F;
  damaged[36] = damaged[37] = 0xFF;
  const struct {
    const char* zone;
    const std::vector<unsigned char>* storedZone;
    std::string start, exdate, moved;
  } cases[] = {
      {"America/New_York", &newYork, "DTSTART;TZID=America/New_York:20260303T100000",
       "EXDATE;TZID=America/New_York:20260317T100000", "DTSTART;TZID=America/New_York:20260311T140000"},
      // The blob keeps New York wall-clock times; on a UTC host the deleted dates move with
      // the start, so they still fall on instances of the rule, and a modified instance
      // becomes its true time through the stored zone (summer time: 14:00 is 18:00 UTC) ...
      {"UTC", &newYork, "DTSTART:20260303T150000Z", "EXDATE:20260317T150000Z", "DTSTART:20260311T180000Z"},
      // ... or, without one, moves as the start did.
      {"UTC", nullptr, "DTSTART:20260303T150000Z", "EXDATE:20260317T150000Z", "DTSTART:20260311T190000Z"},
      {"UTC", &damaged, "DTSTART:20260303T150000Z", "EXDATE:20260317T150000Z", "DTSTART:20260311T190000Z"},
  };
  for (const auto& c : cases) {
    auto m = Appointment(L"Weekly", UTCTime(2026, 3, 3, 15), UTCTime(2026, 3, 3, 16));
    m->write_prop(Named(psetid_appointment, lid_appointment_recur, prop_type_binary), b.Encode());
    if (c.storedZone) m->write_prop(Named(psetid_appointment, lid_time_zone_struct, prop_type_binary), *c.storedZone);
    m->write_prop(ReminderSet(), 1LL);
    m->write_prop(ReminderDelta(), 10LL);
    std::string text;
    {
      HostZone zone(c.zone);
      text = Convert(m);
    }
    EXPECT_EQ(CountPrefix(text, "BEGIN:VEVENT"), 3u) << text;
    EXPECT_EQ(CountPrefix(text, "RRULE:"), 1u);
    EXPECT_EQ(CountPrefix(text, "EXDATE"), 3u);
    EXPECT_EQ(CountPrefix(text, "TRIGGER:-PT10M"), 3u);
    std::set<std::string> uids;
    for (const auto& l : Lines(text))
      if (l.rfind("UID:", 0) == 0) uids.insert(l);
    EXPECT_EQ(uids.size(), 3u);
    EXPECT_TRUE(HasLine(text, c.start)) << c.zone << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.exdate)) << c.zone << "\n" << text;
    EXPECT_TRUE(HasLine(text, c.moved)) << c.zone << "\n" << text;
    // Rule and deleted dates belong to the first block only.
    const size_t second = text.find("BEGIN:VEVENT", 1);
    EXPECT_EQ(text.find("RRULE", second), std::string::npos);
    EXPECT_EQ(text.find("EXDATE", second), std::string::npos);
  }
}

}  // namespace
