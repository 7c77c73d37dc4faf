#include "convert/PSTAppointmentToICS.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "convert/MailTextCodecs.h"
#include "convert/PSTItemIdentity.h"
#include "convert/PropertyStreamWriters.h"
#include "core/text/AsciiCase.h"
#include "core/text/DateTimeUtils.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/ICalendarEnvelope.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/UUID.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"

namespace CorvaneMIMEEngineCommon {

using cvpst::prop_tag;
using CorvaneStringUtilities::TextEncodingInfo;

namespace {

// True when the message's To, Cc or Bcc text names someone.
bool NamesRecipients(const cvpst::property_bag& bag) {
  for (cvpst::prop_tag tag : {cvpst::pr_display_to, cvpst::pr_display_cc, cvpst::pr_display_bcc})
    if (bag.prop_exists(tag) && !cvpst::read_text_or_empty(bag, tag).empty()) return true;
  return false;
}

constexpr unsigned int kRecipientOrganizer = 0x2;
constexpr unsigned int kDistributionList = 8;

std::string ICalDate(int64_t seconds, const icu::TimeZone* zone, bool dateOnly) {
  char buffer[32];
  FormatICalDate(&seconds, buffer, sizeof buffer, zone, dateOnly);
  return buffer;
}

bool ReadBool(const cvpst::const_property_object& obj, prop_tag tag) { return obj.get_value_1(tag) != 0; }

int32_t ReadLong(const cvpst::const_property_object& obj, prop_tag tag) {
  return static_cast<int32_t>(obj.get_value_4(tag));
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

// Whether a stored e-mail address names a mailbox at all (a local part and a domain).
bool IsMailAddress(const std::wstring& text) {
  const size_t at = text.find(L'@');
  return at != std::wstring::npos && at > 0 && at + 1 < text.size();
}

// The SMTP address of a sender or recipient: an Exchange entry gives its SMTP address, or a
// fallback that looks like one, else none; any other entry its e-mail address when it is one,
// else the SMTP address stored beside it, else none.
std::wstring ResolveSMTPAddress(const cvpst::const_property_object& obj, prop_tag emailTag, prop_tag typeTag,
                                prop_tag smtpTag, prop_tag fallbackTag) {
  std::wstring result;
  const std::wstring type = cvpst::read_text_or_empty(obj, typeTag);
  if (type.size() == 2 && (type[0] == L'E' || type[0] == L'e') && (type[1] == L'X' || type[1] == L'x')) {
    if (cvpst::has_prop(obj, smtpTag)) {
      result = cvpst::read_text_or_empty(obj, smtpTag);
    } else if (cvpst::has_prop(obj, fallbackTag)) {
      const std::wstring fallback = cvpst::read_text_or_empty(obj, fallbackTag);
      if (LooksLikeEmailAddress(fallback)) result = fallback;
    } else if (cvpst::has_prop(obj, cvpst::pr_recipient_display_name)) {
      const std::wstring name = cvpst::read_text_or_empty(obj, cvpst::pr_recipient_display_name);
      if (LooksLikeEmailAddress(name)) result = name;
    }
    // An X.500 address is no mail address: none rather than MAILTO: of it.
    return result;
  }
  // Any other entry's address, when it is one; a text without "@" ("Unknown") is no address,
  // and the SMTP address stored beside it stands in for it where there is one.
  result = cvpst::read_text_or_empty(obj, emailTag);
  if (IsMailAddress(result)) return result;
  const std::wstring smtp = cvpst::read_text_or_empty(obj, smtpTag);
  return IsMailAddress(smtp) ? smtp : std::wstring();
}

// A CAL-ADDRESS value: the address without anything that could end the line.
std::string MailtoValue(const std::wstring& address) {
  std::string out = CorvaneStringUtilities::WStringToUTF8(address);
  std::string clean;
  for (char c : out)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  return "MAILTO:" + clean;
}

// Seconds since 1970 read as a wall-clock time: its date, or its date and time.
std::string WallText(int64_t wallSeconds, bool dateOnly) {
  const time_t t = time_t(wallSeconds);
  std::tm b{};
  gmtime_r(&t, &b);
  char buf[32];
  if (dateOnly)
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday);
  else
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour,
                  b.tm_min, b.tm_sec);
  return buf;
}

int YearOf(int64_t seconds) {
  const time_t t = time_t(seconds);
  std::tm b{};
  gmtime_r(&t, &b);
  return b.tm_year + 1900;
}

// A text of the exception record in the item's 8-bit code page.
std::wstring EightBitText(const std::string& bytes, int codePage) {
  auto encoding = TextEncodingInfo::GetEncodingInfo(codePage);
  if (!encoding || !encoding->available) encoding = TextEncodingInfo::GetEncodingInfo(1252);
  return CorvaneStringUtilities::MultiBytesToWString(bytes.data(), bytes.size(), encoding);
}

// SUMMARY from the item's subject: a subject with a prefix keeps its length in the first two
// characters, which are dropped.
void AppendSummary(std::string& out, cvpst::const_property_object& bag) {
  if (!bag.prop_exists(cvpst::pr_subject)) return;
  std::wstring subject = cvpst::read_prop<std::wstring>(bag, cvpst::pr_subject);
  if (!subject.empty() && subject[0] == L'\x01') subject.erase(0, subject.size() < 2 ? subject.size() : 2);
  const std::string s = Escaped(subject);
  if (!s.empty()) out += "\r\nSUMMARY:" + s;
}

// CREATED, LAST-MODIFIED and DTSTAMP, which every component needs: the creation time, else the
// last change, else now.
void AppendStamps(std::string& out, cvpst::const_property_object& bag, prop_tag created, prop_tag modified,
                  const icu::TimeZone* gmt) {
  std::string stamp;
  if (cvpst::has_prop(bag, created)) {
    stamp = ICalDate(cvpst::read_time_t_prop(bag, created), gmt, false);
    out += "\r\nCREATED:" + stamp;
  }
  if (cvpst::has_prop(bag, modified)) {
    const std::string text = ICalDate(cvpst::read_time_t_prop(bag, modified), gmt, false);
    out += "\r\nLAST-MODIFIED:" + text;
    if (stamp.empty()) stamp = text;
  }
  if (stamp.empty()) stamp = ICalDate(int64_t(std::time(nullptr)), gmt, false);
  out += "\r\nDTSTAMP:" + stamp;
}

void AppendClassAndPriority(std::string& out, cvpst::const_property_object& bag, prop_tag privateFlag,
                            prop_tag importance) {
  if (cvpst::has_prop(bag, privateFlag)) out += ReadBool(bag, privateFlag) ? "\r\nCLASS:PRIVATE" : "\r\nCLASS:PUBLIC";
  if (cvpst::has_prop(bag, importance)) {
    const int32_t value = ReadLong(bag, importance);
    out += value == 2 ? "\r\nPRIORITY:1" : value == 0 ? "\r\nPRIORITY:7" : "\r\nPRIORITY:4";
  }
}

// One CATEGORIES value per keyword: a comma inside a keyword is escaped, between them not.
void AppendCategories(std::string& out, cvpst::const_property_object& bag, prop_tag keywords) {
  if (!cvpst::has_prop(bag, keywords)) return;
  std::string list;
  for (const std::wstring& keyword : cvpst::read_mv_string_prop(bag, keywords)) {
    const std::string k = Escaped(keyword);
    if (k.empty()) continue;
    if (!list.empty()) list += ",";
    list += k;
  }
  if (!list.empty()) out += "\r\nCATEGORIES:" + list;
}

}  // namespace

PSTAppointmentToICSConverter::PSTAppointmentToICSConverter(bool /*lfOnly*/, bool defaultUTF8, int defaultCodePage)
    : defaultUTF8_(defaultUTF8), defaultCodePage_(defaultCodePage) {}

void PSTAppointmentToICSConverter::ResolveTimes(cvpst::pst& file, const cvpst::name_id_map* map) {
  using namespace cvpst;
  // The event's times are named when lost: a name the map cannot bind soundly is kept apart
  // from a name it lacks.
  startUnsound_.clear();
  endUnsound_.clear();
  tags_.start = named_prop_tag(map, named_prop(psetid_appointment, lid_appointment_start_whole), prop_type_systime,
                               startUnsound_);
  tags_.end = named_prop_tag(map, named_prop(psetid_appointment, lid_appointment_end_whole), prop_type_systime,
                             endUnsound_);
  // A map that is there and cannot be opened binds neither: the times are lost, not absent.
  if (!map) {
    const std::vector<std::string> faults = file.name_id_map_faults();
    if (!faults.empty()) startUnsound_ = endUnsound_ = faults.front();
  }
}

void PSTAppointmentToICSConverter::ResolveTimes(cvpst::pst& file) { ResolveTimes(file, cvpst::find_name_id_map(file)); }

void PSTAppointmentToICSConverter::ResolveNamedProperties(cvpst::pst& file) {
  using namespace cvpst;
  const name_id_map* map = find_name_id_map(file);
  auto byId = [&](const guid& set, unsigned int id, unsigned short type) {
    return named_prop_tag(map, named_prop(set, id), type);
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
  ResolveTimes(file, map);
  t.location = byId(psetid_appointment, lid_location, prop_type_unicode);
  t.privateFlag = byId(psetid_common, lid_private, prop_type_boolean);
  t.reminderSet = byId(psetid_common, lid_reminder_set, prop_type_boolean);
  t.reminderDelta = byId(psetid_common, lid_reminder_delta, prop_type_long);
  t.duration = byId(psetid_appointment, lid_appointment_duration, prop_type_long);
  t.recurring = byId(psetid_appointment, lid_recurring, prop_type_boolean);
  t.keywords = named_prop_tag(map, named_prop(ps_public_strings, L"Keywords"), prop_type_mv_unicode);
  t.busyStatus = byId(psetid_appointment, lid_busy_status, prop_type_long);
  t.importance = pr_importance;
  t.sequence = byId(psetid_appointment, lid_appointment_sequence, prop_type_long);
  t.recurrence = byId(psetid_appointment, lid_appointment_recur, prop_type_binary);
  t.timeZoneDescription = byId(psetid_appointment, lid_time_zone_description, prop_type_unicode);
  t.timeZoneStruct = byId(psetid_appointment, lid_time_zone_struct, prop_type_binary);
  t.allDay = byId(psetid_appointment, lid_appointment_sub_type, prop_type_boolean);
  // The reminder's own time anchors the alarm of an item without a start (a task).
  t.reminderTime = byId(psetid_common, lid_reminder_time, prop_type_systime);
  t.timeZoneDefinitionStart = byId(psetid_appointment, lid_appointment_tz_def_start_display, prop_type_binary);
  t.timeZoneDefinitionRecur = byId(psetid_appointment, lid_appointment_tz_def_recur, prop_type_binary);
  t.exceptionReplaceTime = byId(psetid_appointment, lid_exception_replace_time, prop_type_systime);
  t.taskStart = byId(psetid_task, lid_task_start_date, prop_type_systime);
  t.taskDue = byId(psetid_task, lid_task_due_date, prop_type_systime);
  t.taskDateCompleted = byId(psetid_task, lid_task_date_completed, prop_type_systime);
  t.taskStatus = byId(psetid_task, lid_task_status, prop_type_long);
  t.percentComplete = byId(psetid_task, lid_percent_complete, prop_type_double);
  t.globalObjectId = byId(psetid_meeting, lid_global_object_id, prop_type_binary);
  t.cleanGlobalObjectId = byId(psetid_meeting, lid_clean_global_object_id, prop_type_binary);
}

std::string PSTAppointmentToICSConverter::ItemUID(const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  for (const bool clean : {true, false}) {
    const prop_tag tag = clean ? tags_.cleanGlobalObjectId : tags_.globalObjectId;
    if (!cvpst::has_prop(bag, tag)) continue;
    const std::string uid = UIDFromGlobalObjectId(bag.get_value_variable(tag), clean);
    if (!uid.empty()) return Escaped(CorvaneStringUtilities::UTF8ToWString(uid));
  }
  return PSTItemStableUUID(*message);
}

int PSTAppointmentToICSConverter::Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message) {
  return Convert(os, message, nullptr);
}

int PSTAppointmentToICSConverter::Convert(std::ostream& os, const std::shared_ptr<cvpst::message>& message,
                                          ICalendarTimeZones* zones) {
  cvpst::property_bag& bag = message->get_property_bag();
  const std::wstring cls = cvpst::read_text_or_empty(bag, cvpst::pr_message_class);
  writtenWithout_.clear();
  // One count of embedded-message work for the item, its modified instances' lookups included.
  if (message->get_depth() == 0) message->start_embedded_work();
  uid_ = ItemUID(message);
  if (StartsWithIgnoreCase(CorvaneStringUtilities::WStringToUTF8(cls), "IPM.Task")) {
    WriteTask(os, message);
    uid_.clear();
    return 0;
  }
  ICalendarTimeZones own;
  ICalendarTimeZones& used = zones ? *zones : own;
  PrepareZone(bag, used);
  std::ostringstream events;
  RepeatInformationList instances = WriteEvent(events, message, nullptr);
  if (instances)
    for (const RepeatInformation_& instance : *instances) WriteEvent(events, message, &instance);
  // Without a caller's set the zone stands before the events that name it.
  if (!zones) os << own.Pending();
  os << events.str();
  uid_.clear();
  return 0;
}

void PSTAppointmentToICSConverter::PrepareZone(cvpst::property_bag& bag, ICalendarTimeZones& zones) {
  const Tags& t = tags_;
  zone_.reset();
  tzid_.clear();
  wallToUTC_ = nullptr;
  const bool allDay = cvpst::has_prop(bag, t.allDay) && ReadBool(bag, t.allDay);
  const bool hasStart = cvpst::has_prop(bag, t.start);
  const int64_t start = hasStart ? int64_t(cvpst::read_time_t_prop(bag, t.start)) : 0;
  const bool recurring = cvpst::has_prop(bag, t.recurrence);
  const int year = hasStart ? YearOf(start) : YearOf(int64_t(std::time(nullptr)));

  // The zone of the series for a recurring item, of the start for a single one; the older
  // structure (no name of its own) when neither definition is there or readable.
  const prop_tag definitions[] = {recurring ? t.timeZoneDefinitionRecur : t.timeZoneDefinitionStart,
                                  recurring ? t.timeZoneDefinitionStart : t.timeZoneDefinitionRecur};
  for (prop_tag tag : definitions) {
    if (zone_ || !cvpst::has_prop(bag, tag)) continue;
    zone_ = AppointmentTimeZone::FromDefinition(bag.get_value_variable(tag), year);
  }
  if (!zone_ && cvpst::has_prop(bag, t.timeZoneStruct))
    zone_ = AppointmentTimeZone::FromZoneStruct(bag.get_value_variable(t.timeZoneStruct), "");
  if (zone_ && zone_->Name().empty())
    zone_->SetName(CorvaneStringUtilities::WStringToUTF8(cvpst::read_text_or_empty(bag, t.timeZoneDescription)));

  if (zone_) {
    const AppointmentTimeZone zone = *zone_;
    wallToUTC_ = [zone](int64_t wall) { return zone.WallToUTC(wall); };
    // DATE values carry no zone: an all-day item names none.
    if (!allDay)
      tzid_ = zones.Add(SafeTimeZoneId(zone.Name(), zone.Rule()),
                        [&zone](const std::string& tzid) { return zone.VTimezone(tzid); });
    return;
  }
  // No zone stored: times are written in UTC. The recurrence blob's wall-clock times are then
  // read at the one offset the first instance shows between its stored start and its blob time.
  if (recurring && hasStart) {
    const std::vector<unsigned char> blob = bag.get_value_variable(t.recurrence);
    const AppointmentRecurrence r = ParseAppointmentRecur(blob.size(), blob.data());
    if (r.pattern && r.pattern->complete) {
      const int64_t wall = (int64_t(r.pattern->StartDate) + r.StartTimeOffset) * 60 - kSecondsFrom1601To1970;
      const int64_t offset = allDay ? 0 : start - wall;
      wallToUTC_ = [offset](int64_t w) { return w + offset; };
    }
  }
}

RepeatInformationList PSTAppointmentToICSConverter::WriteEvent(std::ostream& os,
                                                               const std::shared_ptr<cvpst::message>& message,
                                                               const RepeatInformation_* instance) {
  using E = ExceptionInfoRecord;
  auto none = std::make_shared<std::vector<RepeatInformation_>>();
  cvpst::property_bag& bag = message->get_property_bag();
  const Tags& t = tags_;
  const std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
  const bool allDay = cvpst::has_prop(bag, t.allDay) && ReadBool(bag, t.allDay);
  const E* exception = instance ? &instance->exception : nullptr;
  auto overrides = [&](uint16_t flag) { return exception && exception->Overrides(flag); };
  // The instance's own message (its exception attachment) holds its body.
  std::shared_ptr<cvpst::message> own;
  if (overrides(E::kExceptionalBody)) own = ExceptionMessage(message, *instance);

  std::string out = "BEGIN:VEVENT";
  const std::string uid = uid_.empty() ? ItemUID(message) : uid_;
  out += "\r\nUID:" + uid + "\r\nX-ENTOURAGE_UUID:" + uid;
  // A modified instance is the series' event on its original date (RFC 5545 3.8.4.4).
  if (instance) out += instance->recurrenceId;

  if (overrides(E::kSubject)) {
    const std::wstring subject =
        exception->HasWideSubject ? exception->WideSubject : EightBitText(exception->Subject, defaultCodePage_);
    const std::string s = Escaped(subject);
    if (!s.empty()) out += "\r\nSUMMARY:" + s;
  } else {
    AppendSummary(out, bag);
  }
  AppendStamps(out, bag, t.creationTime, t.lastModificationTime, gmt.get());

  // DATE values carry no zone; date-times the item's zone, or are UTC with "Z" and no TZID.
  // `wall` is the time in the item's zone when known (a modified instance), else derived.
  auto timeLine = [&](const char* name, int64_t utc, const int64_t* wall) {
    out += "\r\n";
    out += name;
    if (allDay) {
      // Midnight of the organizer's day; without a zone the nearest UTC midnight stands for it.
      const int64_t day = wall ? *wall : zone_ ? zone_->UTCToWall(utc) : utc + 12 * 3600;
      out += ";VALUE=DATE:" + WallText(day, true);
    } else if (!tzid_.empty()) {
      out += TzidParameter(tzid_) + ":" + WallText(wall ? *wall : zone_->UTCToWall(utc), false);
    } else {
      out += ':';  // not ":" + a new string: GCC 12's -Wrestrict false positive
      out += ICalDate(utc, gmt.get(), false);
    }
  };
  // A VEVENT without DTSTART is no valid event of a calendar file without METHOD (RFC 5545
  // 3.6.1): one written so is named, whether its start was lost or never stored.
  const bool hasStart = instance || cvpst::has_prop(bag, t.start);
  if (!instance && !startUnsound_.empty())
    NoteWrittenWithout("its start (its start could not be read: " + startUnsound_ + ")");
  else if (!hasStart)
    NoteWrittenWithout(kNoStart);
  if (!instance && !endUnsound_.empty()) NoteWrittenWithout("its end (its end could not be read: " + endUnsound_ + ")");
  if (hasStart)
    timeLine("DTSTART", instance ? instance->start : int64_t(cvpst::read_time_t_prop(bag, t.start)),
             instance ? &instance->startWall : nullptr);
  if (instance || cvpst::has_prop(bag, t.end))
    timeLine("DTEND", instance ? instance->end : int64_t(cvpst::read_time_t_prop(bag, t.end)),
             instance ? &instance->endWall : nullptr);

  if (overrides(E::kBusyStatus))
    out += exception->BusyStatus != 0 ? "\r\nTRANSP:OPAQUE" : "\r\nTRANSP:TRANSPARENT";
  else if (cvpst::has_prop(bag, t.busyStatus))
    out += ReadLong(bag, t.busyStatus) != 0 ? "\r\nTRANSP:OPAQUE" : "\r\nTRANSP:TRANSPARENT";
  AppendClassAndPriority(out, bag, t.privateFlag, t.importance);
  if (cvpst::has_prop(bag, t.sequence)) out += "\r\nSEQUENCE:" + std::to_string(ReadLong(bag, t.sequence));
  AppendCategories(out, bag, t.keywords);

  const bool rsvp = cvpst::has_prop(bag, t.responseRequested) ? ReadBool(bag, t.responseRequested) : true;
  // An Exchange (X.500) sender's SMTP address is the one the item stores beside it; without one
  // the organizer keeps its name and no address ("invalid:nomail"), never MAILTO: of X.500.
  const std::wstring senderType = cvpst::read_text_or_empty(bag, t.senderAddrType);
  const bool exchange = senderType.size() == 2 && (senderType[0] == L'E' || senderType[0] == L'e') &&
                        (senderType[1] == L'X' || senderType[1] == L'x');
  // Any other sender's address that is none ("Unknown") is treated alike: the SMTP address
  // stored beside it, else the name (or the text itself) without an address.
  const std::wstring stored = exchange ? std::wstring() : cvpst::read_text_or_empty(bag, t.senderEmail);
  std::wstring organizer = exchange ? cvpst::read_text_or_empty(bag, cvpst::pr_sender_smtp_address) : stored;
  if (!IsMailAddress(organizer)) organizer = cvpst::read_text_or_empty(bag, cvpst::pr_sender_smtp_address);
  if (!IsMailAddress(organizer))
    organizer = cvpst::read_text_or_empty(bag, cvpst::pr_sent_representing_smtp_address);
  if (!IsMailAddress(organizer)) organizer.clear();
  std::wstring name = cvpst::read_text_or_empty(bag, t.senderName);
  if (name.empty() && organizer.empty()) name = stored;
  if (!organizer.empty() || ((exchange || !stored.empty()) && !name.empty())) {
    out += "\r\nORGANIZER";
    if (!name.empty()) out += ";CN=" + QuotedParameter(name);
    // Appended piece by piece: GCC 12 warns of an overlapping copy in ":" + a new string
    // (-Wrestrict, a false positive).
    if (organizer.empty()) {
      out += ":invalid:nomail";
    } else {
      out += ':';
      out += MailtoValue(organizer);
    }
  }
  WriteFoldedContentLines(out, os);
  out.clear();
  WriteAttendees(os, message, rsvp);
  if (own)
    WriteDescription(os, own->get_property_bag());
  else
    WriteDescription(os, bag);

  if (overrides(E::kLocation)) {
    const std::wstring location =
        exception->HasWideLocation ? exception->WideLocation : EightBitText(exception->Location, defaultCodePage_);
    const std::string l = Escaped(location);
    if (!l.empty()) out += "\r\nLOCATION:" + l;
  } else if (cvpst::has_prop(bag, t.location)) {
    std::string location;
    AppendPropertyText(location, bag, t.location, true);
    if (!location.empty()) out += "\r\nLOCATION:" + location;
  }

  RepeatInformationList instances = none;
  // A rule needs the start it repeats (RFC 5545 3.6.1): an event without one is never handed to
  // a calendar as a timeless recurring event.
  if (!instance && !hasStart && cvpst::has_prop(bag, t.recurrence))
    NoteWrittenWithout(startUnsound_.empty() ? "its recurrence (it has no start to repeat)"
                                             : "its recurrence (its start could not be read)");
  else if (!instance && cvpst::has_prop(bag, t.recurrence)) {
    const std::vector<unsigned char> blob = bag.get_value_variable(t.recurrence);
    if (!blob.empty()) {
      const AppointmentRecurrence recurrence = ParseAppointmentRecur(blob.size(), blob.data());
      RecurrenceEventForm form;
      form.allDay = allDay;
      form.tzid = tzid_;
      form.toUTC = wallToUTC_;
      std::ostringstream rule;
      instances = WriteRecurrenceRule(recurrence, form, rule);
      out += rule.str();
    }
  }

  // Every alarm has a trigger: before the start by the reminder delta (Outlook's 15 minutes
  // when none is stored), or at the reminder's own time for an item without a start. A
  // modified instance may set, clear or move its own reminder.
  const bool reminder = overrides(E::kReminder) ? exception->ReminderSet != 0
                                                : cvpst::has_prop(bag, t.reminderSet) && ReadBool(bag, t.reminderSet);
  if (reminder) {
    std::string trigger;
    if (hasStart) {
      const int32_t delta = overrides(E::kReminderDelta)            ? int32_t(exception->ReminderDelta)
                            : cvpst::has_prop(bag, t.reminderDelta) ? ReadLong(bag, t.reminderDelta)
                                                                    : 15;
      trigger = delta >= 0 ? "TRIGGER:-PT" + std::to_string(delta) + "M"
                           : "TRIGGER:PT" + std::to_string(-int64_t(delta)) + "M";
    } else if (cvpst::has_prop(bag, t.reminderTime)) {
      trigger = "TRIGGER;VALUE=DATE-TIME:" + ICalDate(cvpst::read_time_t_prop(bag, t.reminderTime), gmt.get(), false);
    }
    if (!trigger.empty()) {
      out += "\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:" + NameBasedUUIDString("alarm:" + uid + (instance ? instance->recurrenceId : ""));
      out += "\r\n" + trigger + "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM";
    }
  }
  out += "\r\nEND:VEVENT\r\n";
  WriteFoldedContentLines(out, os);
  return instances;
}

bool PSTAppointmentToICSConverter::HoldsNoStart(cvpst::message& message) const {
  const cvpst::property_bag& bag = message.get_property_bag();
  const std::wstring cls = cvpst::read_text_or_empty(bag, cvpst::pr_message_class);
  if (StartsWithIgnoreCase(CorvaneStringUtilities::WStringToUTF8(cls), "IPM.Task")) return false;
  return startUnsound_.empty() && !cvpst::has_prop(bag, tags_.start);
}

void PSTAppointmentToICSConverter::NoteWrittenWithout(const std::string& what) {
  writtenWithout_ += (writtenWithout_.empty() ? "Written without " : "; Written without ") + what;
}

std::shared_ptr<cvpst::message> PSTAppointmentToICSConverter::ExceptionMessage(
    const std::shared_ptr<cvpst::message>& message, const RepeatInformation_& instance) {
  // The attachment is found by the original start of the instance, in UTC: on the attachment
  // (PidTagExceptionReplaceTime) or on its message (PidLidExceptionReplaceTime).
  const int64_t originalWall = int64_t(instance.exception.OriginalStartDate) * 60 - kSecondsFrom1601To1970;
  const int64_t original = wallToUTC_ ? wallToUTC_(originalWall) : originalWall;
  try {
    const auto& table = message->get_attachment_table();
    if (!table) return nullptr;
    // Each instance looks through the same attachments: none of them is met "again", and the
    // opens of all instances are the item's work together (Convert starts it).
    if (const std::shared_ptr<cvpst::embedded_work>& work = message->get_embedded_work())
      work->forget_met();
    else
      message->start_embedded_work();
    for (cvpst::ulonglong row = 0; row < table->size(); ++row) {
      auto attachment = message->make_attachment(row);
      cvpst::property_bag& a = attachment->get_property_bag();
      if (!a.prop_exists(cvpst::pr_attach_method) || a.get_value_4(cvpst::pr_attach_method) != 5) continue;
      const bool onAttachment = a.prop_exists(cvpst::pr_exception_replace_time);
      if (onAttachment && int64_t(cvpst::read_time_t_prop(a, cvpst::pr_exception_replace_time)) != original) continue;
      auto embedded = attachment->open_attached_message();
      if (!embedded) continue;
      if (!onAttachment) {
        cvpst::property_bag& m = embedded->get_property_bag();
        if (!cvpst::has_prop(m, tags_.exceptionReplaceTime) ||
            int64_t(cvpst::read_time_t_prop(m, tags_.exceptionReplaceTime)) != original)
          continue;
      }
      return embedded;
    }
  } catch (const std::exception& e) {
    // A damaged attachment leaves the instance with the series' body: written, incomplete.
    ErrorPrintf("ERROR: The modified instance of item %u cannot be read (%s): it keeps the series' description\n",
                static_cast<unsigned>(message->get_id()), e.what());
    incomplete_ = true;
  }
  return nullptr;
}

void PSTAppointmentToICSConverter::WriteTask(std::ostream& os, const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  const Tags& t = tags_;
  const std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
  // Start and due dates are the local day at midnight, stored as if UTC; the no-date date
  // (4501-01-01) stands for none.
  auto storedDate = [&](prop_tag tag, std::string& value) {
    if (!cvpst::has_prop(bag, tag)) return false;
    const int64_t seconds = cvpst::read_time_t_prop(bag, tag);
    if ((seconds + kSecondsFrom1601To1970) / 60 >= kNoDateMinutesFrom1601) return false;
    value = WallText(seconds, true);
    return true;
  };

  std::string out = "BEGIN:VTODO";
  const std::string uid = uid_.empty() ? ItemUID(message) : uid_;
  out += "\r\nUID:" + uid;
  AppendSummary(out, bag);
  AppendStamps(out, bag, t.creationTime, t.lastModificationTime, gmt.get());

  std::string start, due;
  const bool hasStart = storedDate(t.taskStart, start);
  const bool hasDue = storedDate(t.taskDue, due);
  if (hasStart) out += "\r\nDTSTART;VALUE=DATE:" + start;
  // RFC 5545 wants DUE after DTSTART: a due date before the start is left out.
  if (hasDue && (!hasStart || due >= start)) out += "\r\nDUE;VALUE=DATE:" + due;
  if (cvpst::has_prop(bag, t.taskDateCompleted)) {
    const int64_t completed = cvpst::read_time_t_prop(bag, t.taskDateCompleted);
    if ((completed + kSecondsFrom1601To1970) / 60 < kNoDateMinutesFrom1601)
      out += "\r\nCOMPLETED:" + ICalDate(completed, gmt.get(), false);
  }
  if (cvpst::has_prop(bag, t.taskStatus)) {
    // 0 not started, 1 in progress, 2 complete, 3 waiting on someone else, 4 deferred: a task
    // put off or waiting still needs doing, so neither is written as cancelled.
    static const char* const kStatus[] = {"NEEDS-ACTION", "IN-PROCESS", "COMPLETED", "NEEDS-ACTION", "NEEDS-ACTION"};
    const int32_t status = ReadLong(bag, t.taskStatus);
    if (status >= 0 && status <= 4) out += std::string("\r\nSTATUS:") + kStatus[status];
  }
  if (cvpst::has_prop(bag, t.percentComplete)) {
    const std::optional<double> fraction = cvpst::read_double_prop(bag, t.percentComplete);
    if (fraction && *fraction >= 0 && *fraction <= 1)
      out += "\r\nPERCENT-COMPLETE:" + std::to_string(int(*fraction * 100 + 0.5));
  }
  AppendClassAndPriority(out, bag, t.privateFlag, t.importance);
  AppendCategories(out, bag, t.keywords);
  WriteFoldedContentLines(out, os);
  out.clear();
  WriteDescription(os, bag);
  // A task's reminder rings at its own time.
  if (cvpst::has_prop(bag, t.reminderSet) && ReadBool(bag, t.reminderSet) && cvpst::has_prop(bag, t.reminderTime)) {
    out += "\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:" + NameBasedUUIDString("alarm:" + uid);
    out += "\r\nTRIGGER;VALUE=DATE-TIME:" + ICalDate(cvpst::read_time_t_prop(bag, t.reminderTime), gmt.get(), false);
    out += "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM";
  }
  out += "\r\nEND:VTODO\r\n";
  WriteFoldedContentLines(out, os);
}

void PSTAppointmentToICSConverter::WriteAttendees(std::ostream& os, const std::shared_ptr<cvpst::message>& message,
                                                  bool rsvp) {
  std::shared_ptr<cvpst::table_impl> table;
  // Every item has a recipient table, empty when it has no attendees: one that is missing or
  // cannot be read leaves the item written without them, counted as incomplete.
  try {
    table = message->get_recipient_table();
  } catch (const cvpst::key_not_found<cvpst::node_id>&) {
    // An item without one has no attendees, unless it names some (its To or Cc text): then
    // the table is lost.
    if (NamesRecipients(message->get_property_bag())) {
      ErrorPrintf("ERROR: Item %u names attendees and has no recipient table: they are lost\n", message->get_id());
      incomplete_ = true;
    }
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
    if (cvpst::has_prop(*r, cvpst::pr_recipient_flags) &&
        (r->get_value_4(cvpst::pr_recipient_flags) & kRecipientOrganizer))
      continue;
    // nothing lost: a row marked for resending to an attendee written from another row.
    if (cvpst::recipient_resend_copy(table, row)) continue;
    out += "\r\nATTENDEE";
    bool resource = false;
    const unsigned int type =
        cvpst::has_prop(*r, cvpst::pr_recipient_type) ? cvpst::recipient_kind(r->get_value_4(cvpst::pr_recipient_type)) : 0;
    if (type == 1) out += ";ROLE=REQ-PARTICIPANT";
    if (type == 2) out += ";ROLE=OPT-PARTICIPANT";
    if (type == 3) {
      out += ";ROLE=REQ-PARTICIPANT";
      resource = true;
    }
    const bool group =
        cvpst::has_prop(*r, cvpst::pr_object_type) && r->get_value_4(cvpst::pr_object_type) == kDistributionList;
    const std::wstring name = cvpst::read_text_or_empty(*r, cvpst::pr_display_name);
    if (!name.empty()) out += ";CN=" + QuotedParameter(name);
    out += rsvp ? ";RSVP=TRUE" : ";RSVP=FALSE";
    if (cvpst::has_prop(*r, cvpst::pr_recipient_track_status)) {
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
    const std::wstring address = ResolveSMTPAddress(*r, cvpst::pr_email_address, cvpst::pr_addrtype,
                                                    cvpst::pr_smtp_address, cvpst::pr_recipient_address_fallback);
    // Appended piece by piece: GCC 12 warns of an overlapping copy in ":" + a new string
    // (-Wrestrict, a false positive).
    if (address.empty()) {
      out += ":invalid:nomail";
    } else {
      out += ':';
      out += MailtoValue(address);
    }
  }
  // A table that holds no one of a kind the item's own text names (an empty one too) has lost
  // them, as a missing one has.
  const std::string lost =
      cvpst::recipients_lacking(message->get_property_bag(), true, cvpst::recipient_types_held(*table));
  if (!lost.empty()) {
    ErrorPrintf("ERROR: Item %u is written without %s\n", message->get_id(), lost.c_str());
    incomplete_ = true;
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
