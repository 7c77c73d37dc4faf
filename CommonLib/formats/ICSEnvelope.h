#pragma once
// The lines around the components of one VCALENDAR object: every iCalendar file the stores
// write begins and ends through this one piece.
#include <string>

namespace CorvaneMIMEEngineCommon {

struct CalendarEnvelope {
  static constexpr const char* kProductId = "-//Corvane//Corvane Mail Export//EN";

  std::string version;     // "" stands for 2.0
  std::string properties;  // the object's own lines (PRODID, METHOD, X-WR-*...), each ending in CRLF

  // vCalendar 1.0: its text is read by the 1.0 rules (quoted-printable, 1.0 RRULE), so it
  // never stands inside a 2.0 object.
  bool IsVCalendar10() const { return version == "1.0"; }
  // BEGIN:VCALENDAR, VERSION, PRODID (ours when the properties hold none) and the properties.
  std::string Begin() const;
  static std::string End() { return "END:VCALENDAR\r\n"; }
  // The object of a file that collects the items of many sources: 2.0 and our PRODID, none of
  // the properties that describe one source (METHOD, X-WR-CALNAME...).
  static CalendarEnvelope Merged() { return {}; }
};

// An item that carries the calendar object it was read from.
class ICalendarObjectItem {
 public:
  virtual ~ICalendarObjectItem() = default;
  virtual const CalendarEnvelope& GetEnvelope() const = 0;
};

}  // namespace CorvaneMIMEEngineCommon
