// The iCalendar event view.
#include "formats/ICSEventView.h"

#include "convert/MailTextCodecs.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

using CorvaneStringUtilities::UTF8ToWString;

namespace {

// Compared with CurrentComponent(), so it must stay the number ICSParser gives a VEVENT.
constexpr int kVEVENT = 2;

// The first parameter of that name, surrounding double quotes removed.
std::string ParameterValue(const ContentLineParameters& parameters, const char* wanted) {
  for (const auto& [name, value] : parameters) {
    if (!content_line_equals_no_case(name, wanted)) continue;
    if (value.size() > 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

// Clears the base parser's state and then the collected fields. A field added to the class must be
// cleared here too, or one text's value shows up in the next.
void ICSToCalendarEventViewConverter::Reset() {
  ICSParser::Reset();
  organiserName.clear();
  organiserAddress.clear();
  summary.clear();
  description.clear();
  location.clear();
  recurrenceRule.clear();
  start = end = 0;
  attendees.clear();
  uniqueIdentifier.clear();
  dateOnlyOrRecurring = false;
  allText.clear();
}

std::pair<std::wstring, std::wstring> ICSToCalendarEventViewConverter::ReadCalendarAddress(
    const ContentLineParameters& parameters, const std::string& value) {
  std::string address = UnescapeContentLineValue(value);
  // The prefix is 7 characters in either case: "MAILTO:x" becomes "x", and a value without the
  // prefix is kept whole.
  if (address.size() >= 7 && content_line_equals_no_case(std::string_view(address).substr(0, 7), "mailto:")) address.erase(0, 7);
  return {UTF8ToWString(ParameterValue(parameters, "CN")), UTF8ToWString(address)};
}

int64_t ICSToCalendarEventViewConverter::ReadDateProperty(const ContentLineParameters& parameters,
                                                          const std::string& value) {
  // Without a TZID parameter the zone is passed as an empty string.
  return ParseICalDate(value, ParameterValue(parameters, "TZID"));
}

void ICSToCalendarEventViewConverter::OnProperty(const ContentLineRecord& record, const std::string& value) {
  // Time zones have a DTSTART and RRULE of their own and alarms a DESCRIPTION; without this test
  // they would overwrite the event's.
  if (CurrentComponent() != kVEVENT) return;
  const std::string& name = record.name;
  if (content_line_equals_no_case(name, "ORGANIZER")) {
    std::tie(organiserName, organiserAddress) = ReadCalendarAddress(record.parameters, value);
  } else if (content_line_equals_no_case(name, "ATTENDEE")) {
    // Attendees add up, while a repeated single field such as SUMMARY keeps its last value.
    attendees.push_back(ReadCalendarAddress(record.parameters, value));
  } else if (content_line_equals_no_case(name, "UID")) {
    // Kept as it came, neither unescaped nor widened, unlike the text fields.
    uniqueIdentifier = value;
  } else if (content_line_equals_no_case(name, "LOCATION")) {
    location = UTF8ToWString(UnescapeContentLineValue(value));
    // Runs in the order the properties arrive, so a DESCRIPTION that comes first stands before the
    // location.
    allText += location + L"\n";
  } else if (content_line_equals_no_case(name, "SUMMARY")) {
    summary = UTF8ToWString(UnescapeContentLineValue(value));
  } else if (content_line_equals_no_case(name, "DESCRIPTION")) {
    description = UTF8ToWString(UnescapeContentLineValue(value));
    allText += description + L"\n";
  } else if (content_line_equals_no_case(name, "RRULE")) {
    dateOnlyOrRecurring = true;
    recurrenceRule = UTF8ToWString(UnescapeContentLineValue(value));
  } else if (content_line_equals_no_case(name, "DTSTART") || content_line_equals_no_case(name, "DTEND")) {
    // A bare date, YYYYMMDD, has 8 characters; with a time, YYYYMMDDTHHMMSS, it has 15. Either end
    // of the event can set the flag, and it stays set until Reset.
    if (value.size() == 8) dateOnlyOrRecurring = true;
    (content_line_equals_no_case(name, "DTSTART") ? start : end) = ReadDateProperty(record.parameters, value);
  }
}

}  // namespace CorvaneMIMEEngineCommon
