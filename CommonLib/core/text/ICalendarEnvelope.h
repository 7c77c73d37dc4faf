#pragma once
// The calendar object around iCalendar components, written in one place: BEGIN:VCALENDAR with
// the calendar's properties, the VTIMEZONE blocks of the zones the components name (each TZID
// once per file, as RFC 5545 asks), and END:VCALENDAR.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// The VTIMEZONE blocks one iCalendar file holds or is about to hold. Writers register the zone
// of each component they write; the file's writer puts the blocks not yet in the file before
// those components. Safe to share between threads.
class ICalendarTimeZones {
 public:
  // The TZID to use for a zone called `name`: `block(tzid)` gives the zone's VTIMEZONE text for
  // that TZID. A name already taken by a zone with other rules gets " (2)", " (3)"... so that
  // every TZID of a file stands for one set of rules.
  std::string Add(const std::string& name, const std::function<std::string(const std::string& tzid)>& block);

  enum class Match { None, Same, Other };
  // Whether the file holds (or is about to hold) a zone `tzid`: none, one with the text
  // `block`, or one with other rules.
  Match Find(const std::string& tzid, const std::string& block) const;
  // A zone whose block an item wrote itself among its components: a later zone of that name
  // with other rules gets another TZID.
  void AddWritten(const std::string& tzid, const std::string& block);

  // The blocks registered but not yet in the file, in order of registration.
  std::string Pending() const;
  // The pending blocks are now in the file.
  void MarkWritten();

 private:
  mutable std::mutex mutex_;
  // The blocks by TZID: a file of many sources may hold thousands of zones, and each item asks
  // for its own.
  std::unordered_map<std::string, std::string> zones_;
  std::vector<const std::string*> pending_;  // the TZIDs registered but not yet in the file, in order
};

// Lines end in CR LF.
struct ICalendarEnvelope {
  static constexpr const char* kProductId = "-//Corvane//Corvane Mail Export//EN";

  std::string version;     // "" stands for 2.0
  // The object's own lines after VERSION (PRODID, METHOD, X-WR-*...), each ending in CR LF.
  std::string properties;

  // vCalendar 1.0: its text is read by the 1.0 rules (quoted-printable, 1.0 RRULE), so it
  // never stands inside a 2.0 object.
  bool IsVCalendar10() const { return version == "1.0"; }
  // BEGIN:VCALENDAR, VERSION, PRODID (ours when the properties hold none) and the properties.
  std::string Begin() const;
  // The zones of `zones` not yet in the file.
  static std::string TimeZones(const ICalendarTimeZones& zones) { return zones.Pending(); }
  static std::string End() { return "END:VCALENDAR\r\n"; }
  // A whole calendar object: Begin, the pending zones, the components, End.
  std::string Whole(const std::string& components, const ICalendarTimeZones& zones) const {
    return Begin() + TimeZones(zones) + components + End();
  }
  // The object of a file that collects the items of many sources: 2.0 and our PRODID, none of
  // the properties that describe one source (METHOD, X-WR-CALNAME...).
  static ICalendarEnvelope Merged() { return {}; }
};

}  // namespace CorvaneMIMEEngineCommon
