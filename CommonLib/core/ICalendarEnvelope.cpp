/*
 * Builds the text around an iCalendar object and collects the time zone blocks it needs, giving
 * each different block its own TZID.
 */
#include "core/ICalendarEnvelope.h"

namespace CorvaneMIMEEngineCommon {

std::string ICalendarTimeZones::Add(const std::string& name,
                                    const std::function<std::string(const std::string& tzid)>& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same name with the same text reuses the entry; different text tries "Name (2)", then "Name
  // (3)". block runs under mutex_, so it must not call back into this object.
  for (int n = 1;; ++n) {
    const std::string tzid = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    const std::string text = block(tzid);
    bool taken = false;
    for (const Zone& z : zones_) {
      if (z.tzid != tzid) continue;
      if (z.block == text) return tzid;
      taken = true;
      break;
    }
    if (!taken) {
      zones_.push_back({tzid, text, false});
      return tzid;
    }
  }
}

std::string ICalendarTimeZones::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const Zone& z : zones_)
    if (!z.written) out += z.block;
  return out;
}

void ICalendarTimeZones::MarkWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Zone& z : zones_) z.written = true;
}

// properties must bring its own line ends.
std::string ICalendarEnvelope::Begin() const { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + properties; }

std::string ICalendarEnvelope::End() { return "END:VCALENDAR\r\n"; }

}  // namespace CorvaneMIMEEngineCommon
