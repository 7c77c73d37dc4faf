#include "convert/PSTAppointmentToICS.h"

#include <cstdint>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "convert/MailTextCodecs.h"
#include "convert/PropertyStreamWriters.h"
#include "core/DateTimeUtils.h"
#include "core/ErrorStream.h"
#include "core/TextEncoding.h"
#include "core/UUID.h"
#include "pst/ltp/messaging.h"
#include "pst/ltp/nameid.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using CorvaneStringUtilities::TextEncodingInfo;

namespace {

constexpr unsigned int kRecipientOrganizer = 0x2;
constexpr unsigned int kDistributionList = 8;

// The zone in which start and end times are written: the host's, read afresh so that a
// change of TZ between items is seen.
struct HostZone {
  std::unique_ptr<icu::TimeZone> zone;
  std::string id;
  bool utc = false;  // no offset and no daylight saving: times are written in UTC with "Z"

  HostZone() : zone(icu::TimeZone::detectHostTimeZone()) {
    icu::UnicodeString name;
    zone->getID(name);
    name.toUTF8String(id);
    utc = zone->getRawOffset() == 0 && !zone->useDaylightTime();
  }
};

std::string ICalDate(int64_t seconds, const icu::TimeZone* zone, bool dateOnly) {
  char buffer[32];
  FormatICalDate(&seconds, buffer, sizeof buffer, zone, dateOnly);
  return buffer;
}

bool Exists(const cvpst::const_property_object& obj, prop_tag tag) { return tag != 0 && obj.prop_exists(tag); }

bool ReadBool(const cvpst::const_property_object& obj, prop_tag tag) { return obj.get_value_1(tag) != 0; }

int32_t ReadLong(const cvpst::const_property_object& obj, prop_tag tag) {
  return static_cast<int32_t>(obj.get_value_4(tag));
}

std::wstring ReadText(const cvpst::const_property_object& obj, prop_tag tag) {
  return Exists(obj, tag) ? cvpst::read_prop<std::wstring>(obj, tag) : std::wstring();
}

bool HasEmailShape(const std::wstring& text) {
  const auto at = text.find(L'@');
  return at != std::wstring::npos && text.find(L'.', at) != std::wstring::npos;
}

// A parameter value in double quotes: a quote, a caret and line breaks escaped the RFC 6868
// way, other control characters dropped, so no name can end the parameter or the line.
std::string QuotedParameter(const std::wstring& text) {
  std::string utf8 = CorvaneStringUtilities::WStringToUTF8(text);
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '"')
      out += "^'";
    else if (c == '^')
      out += "^^";
    else if (c == '\n' || (c == '\r' && !(i + 1 < utf8.size() && utf8[i + 1] == '\n')))
      out += "^n";
    else if (c >= 0x20 && c != 0x7F)
      out += char(c);
  }
  return out + "\"";
}

// Escaped but not folded: whole lines are folded as they are written out.
std::string Escaped(const std::wstring& text) {
  std::string out;
  AppendContentLineText(CorvaneStringUtilities::WStringToUTF8(text), false, out);
  return out;
}

// The SMTP address of a sender or recipient: an Exchange entry gives its SMTP address, or a
// fallback that looks like one; else the e-mail address itself.
std::wstring ResolveSMTPAddress(const cvpst::const_property_object& obj, prop_tag emailTag, prop_tag typeTag,
                                prop_tag smtpTag, prop_tag fallbackTag) {
  std::wstring result;
  const std::wstring type = ReadText(obj, typeTag);
  if (type.size() == 2 && (type[0] == L'E' || type[0] == L'e') && (type[1] == L'X' || type[1] == L'x')) {
    if (Exists(obj, smtpTag)) {
      result = ReadText(obj, smtpTag);
    } else if (Exists(obj, fallbackTag)) {
      const std::wstring fallback = ReadText(obj, fallbackTag);
      if (HasEmailShape(fallback)) result = fallback;
    } else if (Exists(obj, cvpst::pr_recipient_display_name)) {
      const std::wstring name = ReadText(obj, cvpst::pr_recipient_display_name);
      if (HasEmailShape(name)) result = name;
    }
  }
  if (result.empty()) result = ReadText(obj, emailTag);
  return result;
}

// A CAL-ADDRESS value: the address without anything that could end the line.
std::string MailtoValue(const std::wstring& address) {
  std::string out = CorvaneStringUtilities::WStringToUTF8(address);
  std::string clean;
  for (char c : out)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  return "MAILTO:" + clean;
}

// The organizer's zone as an appointment stores it (PidLidTimeZoneStruct): biases in minutes
// (UTC = local + bias) and the yearly changes to and from summer time.
struct StoredZone {
  int32_t bias = 0, standardBias = 0, daylightBias = 0;
  struct Change {
    uint16_t month = 0, dayOfWeek = 0, week = 0, hour = 0, minute = 0;
  } toStandard, toDaylight;
  bool valid = false;

  static StoredZone Parse(const std::vector<unsigned char>& b) {
    StoredZone z;
    if (b.size() < 48) return z;
    auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
    auto i32 = [&](size_t at) { return int32_t(uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16); };
    z.bias = i32(0), z.standardBias = i32(4), z.daylightBias = i32(8);
    // Each SYSTEMTIME: year, month, day of week, day (the week, 5 = last), hour, minute, ...
    auto change = [&](size_t at) { return Change{u16(at + 2), u16(at + 4), u16(at + 6), u16(at + 8), u16(at + 10)}; };
    z.toStandard = change(14);
    z.toDaylight = change(32);
    // The biases come from the file: each is bounded to a day so that their sums stay in range.
    auto bounded = [](int32_t minutes) { return minutes >= -24 * 60 && minutes <= 24 * 60; };
    z.valid = bounded(z.bias) && bounded(z.standardBias) && bounded(z.daylightBias) && z.toStandard.month <= 12 &&
              z.toDaylight.month <= 12;
    return z;
  }

  // Wall-clock minutes of the change in the year, as a wall time of that year.
  static int64_t ChangeAt(int year, const Change& c) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = 1;
    const time_t first = timegm(&t);
    std::tm f{};
    gmtime_r(&first, &f);
    const int week = c.week < 1 ? 1 : c.week > 5 ? 5 : c.week;  // 5 is the last week of the month
    int day = 1 + (int(c.dayOfWeek % 7) - f.tm_wday + 7) % 7 + 7 * (week - 1);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int length = kDays[c.month - 1] + (c.month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)));
    while (day > length) day -= 7;
    t.tm_mday = day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    return int64_t(timegm(&t)) / 60;
  }

  // Wall-clock minutes since 1601 of this zone to seconds since 1970.
  int64_t ToUnix(uint32_t wallMinutes) const {
    const int64_t wall = int64_t(wallMinutes) - kSecondsFrom1601To1970 / 60;  // minutes since 1970, wall
    int32_t offset = bias + standardBias;
    if (toStandard.month != 0 && toDaylight.month != 0) {
      const time_t seconds = time_t(wall * 60);
      std::tm t{};
      gmtime_r(&seconds, &t);
      const int year = t.tm_year + 1900;
      const int64_t daylightStart = ChangeAt(year, toDaylight), standardStart = ChangeAt(year, toStandard);
      const bool summer = daylightStart < standardStart ? (wall >= daylightStart && wall < standardStart)
                                                        : (wall >= daylightStart || wall < standardStart);
      if (summer) offset = bias + daylightBias;
    }
    return (wall + offset) * 60;
  }
};

// Seconds since 1970 as wall-clock minutes since 1601 of the host's zone.
uint32_t HostWallMinutes(int64_t seconds) {
  const time_t t = time_t(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  const int64_t minutes = (int64_t(timegm(&local)) + kSecondsFrom1601To1970) / 60;
  return minutes < 0 ? 0u : minutes > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(minutes);
}

// The recurrence blob keeps wall-clock times of the organizer's zone; DTSTART is written in
// the host's. Moving the deleted dates and the end by the difference seen at the first
// instance puts them on the instances the rule produces; the modified instances become their
// true times through the organizer's stored zone when the item has one, else move the same way.
void AlignToHostZone(AppointmentRecurrence& r, int64_t masterStart, const StoredZone& organizer) {
  if (!r.pattern || !r.pattern->complete) return;
  const int64_t delta = int64_t(HostWallMinutes(masterStart)) - (int64_t(r.pattern->StartDate) + r.StartTimeOffset);
  auto shifted = [](uint32_t value, int64_t by) -> uint32_t {
    const int64_t v = int64_t(value) + by;
    return v < 0 ? 0u : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
  };
  for (ExceptionInfoRecord& e : r.exceptions) {
    if (e.StartDateTime == 0) continue;
    if (organizer.valid) {
      e.StartDateTime = HostWallMinutes(organizer.ToUnix(e.StartDateTime));
      e.EndDateTime = HostWallMinutes(organizer.ToUnix(e.EndDateTime));
    } else {
      e.StartDateTime = shifted(e.StartDateTime, delta);
      e.EndDateTime = shifted(e.EndDateTime, delta);
    }
  }
  if (delta == 0) return;
  const int64_t startTotal = int64_t(r.StartTimeOffset) + delta;
  const int64_t dayShift = (startTotal >= 0 ? startTotal / 1440 : (startTotal - 1439) / 1440) * 1440;
  r.StartTimeOffset = uint32_t(startTotal - dayShift);
  r.EndTimeOffset = shifted(r.EndTimeOffset, delta - dayShift);
  for (uint32_t& d : r.pattern->DeletedInstanceDates)
    if (d != 0) d = shifted(d, dayShift);
  r.pattern->StartDate = shifted(r.pattern->StartDate, dayShift);
  r.pattern->EndDate = shifted(r.pattern->EndDate, dayShift);
}

}  // namespace

PSTAppointmentToICSConverter::PSTAppointmentToICSConverter(bool /*lfOnly*/, bool defaultUTF8, int defaultCodePage)
    : defaultUTF8_(defaultUTF8), defaultCodePage_(defaultCodePage) {}

void PSTAppointmentToICSConverter::ResolveNamedProperties(cvpst::pst& file) {
  using namespace cvpst;
  name_id_map* map = nullptr;
  try {
    map = &file.get_name_id_map();
  } catch (const std::exception&) {
  }
  auto byId = [&](const guid& set, unsigned int id, unsigned short type) -> prop_tag {
    if (!map) return 0;
    try {
      return prop_tag(map->lookup_named_prop_by_id(set, id)) << 16 | type;
    } catch (const std::exception&) {
      return 0;
    }
  };
  Tags& t = tags_;
  t.senderName = pr_sender_name;
  t.senderAddrType = pr_sender_addrtype;
  t.senderEmail = pr_sender_email_address;
  t.subject = pr_subject;
  t.hasAttach = pr_hasattach;
  t.responseRequested = pr_response_requested;
  t.creationTime = pr_creation_time;
  t.lastModificationTime = pr_last_modification_time;
  t.start = byId(psetid_appointment, lid_appointment_start_whole, prop_type_systime);
  t.end = byId(psetid_appointment, lid_appointment_end_whole, prop_type_systime);
  t.location = byId(psetid_appointment, lid_location, prop_type_unicode);
  t.privateFlag = byId(psetid_common, lid_private, prop_type_boolean);
  t.reminderSet = byId(psetid_common, lid_reminder_set, prop_type_boolean);
  t.reminderDelta = byId(psetid_common, lid_reminder_delta, prop_type_long);
  t.duration = byId(psetid_appointment, lid_appointment_duration, prop_type_long);
  t.recurring = byId(psetid_appointment, lid_recurring, prop_type_boolean);
  if (map) {
    try {
      t.keywords = prop_tag(map->lookup_named_prop_by_name(ps_public_strings, L"Keywords")) << 16 |
                   prop_type_mv_unicode;
    } catch (const std::exception&) {
      t.keywords = 0;
    }
  }
  t.busyStatus = byId(psetid_appointment, lid_busy_status, prop_type_long);
  t.importance = pr_importance;
  t.sequence = byId(psetid_appointment, lid_appointment_sequence, prop_type_long);
  t.recurrence = byId(psetid_appointment, lid_appointment_recur, prop_type_binary);
  t.timeZoneDescription = byId(psetid_appointment, lid_time_zone_description, prop_type_unicode);
  t.timeZoneStruct = byId(psetid_appointment, lid_time_zone_struct, prop_type_binary);
  t.allDay = byId(psetid_appointment, lid_appointment_sub_type, prop_type_boolean);
  // The reminder's own time anchors the alarm of an item without a start (a task).
  t.reminderTime = byId(psetid_common, lid_reminder_time, prop_type_systime);
}

int PSTAppointmentToICSConverter::Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message) {
  RepeatInformationList instances = WriteEvent(os, message, nullptr);
  if (instances)
    for (const RepeatInformation_& instance : *instances) WriteEvent(os, message, &instance);
  return 0;
}

RepeatInformationList PSTAppointmentToICSConverter::WriteEvent(std::ostream& os,
                                                               const std::shared_ptr<cvpst::message>& message,
                                                               const RepeatInformation_* instance) {
  auto none = std::make_shared<std::vector<RepeatInformation_>>();
  cvpst::property_bag& bag = message->get_property_bag();
  const Tags& t = tags_;
  const HostZone host;
  const std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
  const bool allDay = Exists(bag, t.allDay) && ReadBool(bag, t.allDay);

  std::string out = "BEGIN:VEVENT";
  const std::string uid = GenerateUUIDString();
  out += "\r\nUID:" + uid + "\r\nX-ENTOURAGE_UUID:" + uid;

  if (bag.prop_exists(cvpst::pr_subject)) {
    std::wstring subject = cvpst::read_prop<std::wstring>(bag, cvpst::pr_subject);
    // A subject with a prefix keeps its length in the first two characters.
    if (!subject.empty() && subject[0] == L'\x01') subject.erase(0, subject.size() < 2 ? subject.size() : 2);
    const std::string s = Escaped(subject);
    if (!s.empty()) out += "\r\nSUMMARY:" + s;
  }

  // DTSTAMP is required in every VEVENT: the creation time, else the last change, else now.
  std::string stamp;
  if (Exists(bag, t.creationTime)) {
    stamp = ICalDate(cvpst::read_time_t_prop(bag, t.creationTime), gmt.get(), false);
    out += "\r\nCREATED:" + stamp;
  }
  if (Exists(bag, t.lastModificationTime)) {
    const std::string modified = ICalDate(cvpst::read_time_t_prop(bag, t.lastModificationTime), gmt.get(), false);
    out += "\r\nLAST-MODIFIED:" + modified;
    if (stamp.empty()) stamp = modified;
  }
  if (stamp.empty()) stamp = ICalDate(int64_t(std::time(nullptr)), gmt.get(), false);
  out += "\r\nDTSTAMP:" + stamp;

  // DATE values carry no zone; date-times carry the host's, or are UTC with "Z" and no TZID.
  auto timeLine = [&](const char* name, int64_t seconds) {
    out += "\r\n";
    out += name;
    if (allDay)
      out += ";VALUE=DATE";
    else if (!host.utc)
      out += ";TZID=" + host.id;
    out += ":" + ICalDate(seconds, host.zone.get(), allDay);
  };
  bool hasStart = false;
  int64_t masterStart = 0;
  if (instance || Exists(bag, t.start)) {
    masterStart = instance ? instance->start : int64_t(cvpst::read_time_t_prop(bag, t.start));
    timeLine("DTSTART", masterStart);
    hasStart = true;
  }
  if (instance || Exists(bag, t.end))
    timeLine("DTEND", instance ? instance->end : int64_t(cvpst::read_time_t_prop(bag, t.end)));

  if (Exists(bag, t.privateFlag)) out += ReadBool(bag, t.privateFlag) ? "\r\nCLASS:PRIVATE" : "\r\nCLASS:PUBLIC";
  if (Exists(bag, t.busyStatus)) out += ReadLong(bag, t.busyStatus) != 0 ? "\r\nTRANSP:OPAQUE" : "\r\nTRANSP:TRANSPARENT";
  if (Exists(bag, t.importance)) {
    const int32_t importance = ReadLong(bag, t.importance);
    out += importance == 2 ? "\r\nPRIORITY:1" : importance == 0 ? "\r\nPRIORITY:7" : "\r\nPRIORITY:4";
  }
  if (Exists(bag, t.sequence)) out += "\r\nSEQUENCE:" + std::to_string(ReadLong(bag, t.sequence));

  // One CATEGORIES value per keyword: a comma inside a keyword is escaped, between them not.
  if (Exists(bag, t.keywords)) {
    std::string list;
    for (const std::wstring& keyword : cvpst::read_mv_string_prop(bag, t.keywords)) {
      const std::string k = Escaped(keyword);
      if (k.empty()) continue;
      if (!list.empty()) list += ",";
      list += k;
    }
    if (!list.empty()) out += "\r\nCATEGORIES:" + list;
  }

  const bool rsvp = Exists(bag, t.responseRequested) ? ReadBool(bag, t.responseRequested) : true;
  const std::wstring organizer =
      ResolveSMTPAddress(bag, t.senderEmail, t.senderAddrType, cvpst::pr_smtp_address, cvpst::pr_recipient_address_fallback);
  if (!organizer.empty()) {
    out += "\r\nORGANIZER";
    const std::wstring name = ReadText(bag, t.senderName);
    if (!name.empty()) out += ";CN=" + QuotedParameter(name);
    out += ":" + MailtoValue(organizer);
  }
  WriteFoldedContentLines(out, os);
  out.clear();
  WriteAttendees(os, message, rsvp);
  WriteDescription(os, bag);

  if (Exists(bag, t.location)) {
    std::string location;
    AppendPropertyText(location, bag, t.location, true);
    if (!location.empty()) out += "\r\nLOCATION:" + location;
  }

  RepeatInformationList instances = none;
  if (!instance && Exists(bag, t.recurrence)) {
    const std::vector<unsigned char> blob = bag.get_value_variable(t.recurrence);
    if (!blob.empty()) {
      AppointmentRecurrence recurrence = ParseAppointmentRecur(blob.size(), blob.data());
      if (hasStart && !allDay) {
        StoredZone organizer;
        if (Exists(bag, t.timeZoneStruct)) organizer = StoredZone::Parse(bag.get_value_variable(t.timeZoneStruct));
        AlignToHostZone(recurrence, masterStart, organizer);
      }
      RecurrenceEventForm form;
      form.allDay = allDay;
      if (!host.utc) form.tzid = host.id;
      std::ostringstream rule;
      instances = WriteRecurrenceRule(recurrence, form, rule);
      out += rule.str();
    }
  }

  // Every alarm has a trigger: before the start by the reminder delta (Outlook's 15 minutes
  // when none is stored), or at the reminder's own time for an item without a start.
  if (Exists(bag, t.reminderSet) && ReadBool(bag, t.reminderSet)) {
    std::string trigger;
    if (hasStart) {
      const int32_t delta = Exists(bag, t.reminderDelta) ? ReadLong(bag, t.reminderDelta) : 15;
      trigger = delta >= 0 ? "TRIGGER:-PT" + std::to_string(delta) + "M"
                           : "TRIGGER:PT" + std::to_string(-int64_t(delta)) + "M";
    } else if (Exists(bag, t.reminderTime)) {
      trigger = "TRIGGER;VALUE=DATE-TIME:" + ICalDate(cvpst::read_time_t_prop(bag, t.reminderTime), gmt.get(), false);
    }
    if (!trigger.empty()) {
      out += "\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:" + GenerateUUIDString();
      out += "\r\n" + trigger + "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM";
    }
  }
  out += "\r\nEND:VEVENT\r\n";
  WriteFoldedContentLines(out, os);
  return instances;
}

void PSTAppointmentToICSConverter::WriteAttendees(std::ostream& os, const std::shared_ptr<cvpst::message>& message,
                                                  bool rsvp) {
  std::shared_ptr<cvpst::table_impl> table;
  // Only an item without a recipient table has no attendees; one that cannot be read is
  // written without them and counts as incomplete.
  try {
    table = message->get_recipient_table();
  } catch (const cvpst::key_not_found<cvpst::node_id>&) {
    return;
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: The attendees of item %u could not be read: %s\n", message->get_id(), e.what());
    incomplete_ = true;
    return;
  }
  if (!table) return;
  std::string out;
  for (cvpst::ulonglong row = 0; row < table->size(); ++row) {
    auto r = cvpst::recipient_from_row(message, row);
    if (Exists(*r, cvpst::pr_recipient_flags) && (r->get_value_4(cvpst::pr_recipient_flags) & kRecipientOrganizer))
      continue;
    out += "\r\nATTENDEE";
    bool resource = false;
    const unsigned int type = Exists(*r, cvpst::pr_recipient_type) ? r->get_value_4(cvpst::pr_recipient_type) : 0;
    if (type == 1) out += ";ROLE=REQ-PARTICIPANT";
    if (type == 2) out += ";ROLE=OPT-PARTICIPANT";
    if (type == 3) {
      out += ";ROLE=REQ-PARTICIPANT";
      resource = true;
    }
    const bool group = Exists(*r, cvpst::pr_object_type) && r->get_value_4(cvpst::pr_object_type) == kDistributionList;
    const std::wstring name = ReadText(*r, cvpst::pr_display_name);
    if (!name.empty()) out += ";CN=" + QuotedParameter(name);
    out += rsvp ? ";RSVP=TRUE" : ";RSVP=FALSE";
    if (Exists(*r, cvpst::pr_recipient_track_status)) {
      switch (r->get_value_4(cvpst::pr_recipient_track_status)) {
        case 2: out += ";PARTSTAT=TENTATIVE"; break;
        case 3: out += ";PARTSTAT=ACCEPTED"; break;
        case 4: out += ";PARTSTAT=DECLINED"; break;
        default: break;
      }
    }
    if (group)
      out += ";CUTYPE=GROUP";
    else if (resource)
      out += ";CUTYPE=RESOURCE";
    out += ":" + MailtoValue(ResolveSMTPAddress(*r, cvpst::pr_email_address, cvpst::pr_addrtype,
                                                cvpst::pr_smtp_address, cvpst::pr_recipient_address_fallback));
  }
  WriteFoldedContentLines(out, os);
}

void PSTAppointmentToICSConverter::WriteDescription(std::ostream& os, cvpst::const_property_object& message) {
  if (!message.prop_exists(cvpst::pr_body)) return;
  // The value's own type tells UTF-16 text from 8-bit text in the item's code page.
  const prop_tag tag = cvpst::with_prop_type(cvpst::pr_body, message.get_prop_type(cvpst::pr_body));
  const bool wide = (tag & 0xFFFF) == cvpst::prop_type_unicode;
  std::shared_ptr<TextEncodingInfo> source;
  if (wide) {
    source = TextEncodingInfo::UTF16LE();
  } else {
    int codePage = defaultCodePage_;
    if (message.prop_exists(cvpst::pr_internet_cpid) && message.get_value_4(cvpst::pr_internet_cpid) != 0)
      codePage = static_cast<int>(message.get_value_4(cvpst::pr_internet_cpid));
    else if (defaultUTF8_)
      codePage = 65001;
    source = TextEncodingInfo::GetEncodingInfo(codePage);
  }
  if (!source || !source->available) return;
  std::ostringstream text;
  auto stream = message.open_prop_stream(tag);
  if (WriteFoldedTextStream(stream, source, text)) os << "\r\nDESCRIPTION:\r\n " << text.str();
}

}  // namespace CorvaneMIMEEngineCommon
