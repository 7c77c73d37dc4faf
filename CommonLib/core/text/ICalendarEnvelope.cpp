#include "core/text/ICalendarEnvelope.h"

#include <string_view>

#include "core/text/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

std::string ICalendarTimeZones::Add(const std::string& name,
                                    const std::function<std::string(const std::string& tzid)>& block) {
  std::lock_guard<std::mutex> lock(mutex_);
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

ICalendarTimeZones::Match ICalendarTimeZones::Find(const std::string& tzid, const std::string& block) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Zone& z : zones_)
    if (z.tzid == tzid) return z.block == block ? Match::Same : Match::Other;
  return Match::None;
}

void ICalendarTimeZones::AddWritten(const std::string& tzid, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Zone& z : zones_)
    if (z.tzid == tzid) return;
  zones_.push_back({tzid, block, true});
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

namespace {

// Whether one of the lines is a PRODID, its name read unfolded (a fold may split it).
bool HasProductId(const std::string& properties) {
  size_t pos = 0;
  std::string name;
  while (pos < properties.size()) {
    size_t end = properties.find("\r\n", pos);
    if (end == std::string::npos) end = properties.size();
    if (properties[pos] != ' ' && properties[pos] != '\t') {
      name.clear();
      // The name runs to the first ":" or ";", across the continuations of its line.
      for (size_t at = pos, lineEnd = end;;) {
        const size_t stop = properties.find_first_of(":;", at);
        if (stop < lineEnd) {
          name.append(properties, at, stop - at);
          break;
        }
        name.append(properties, at, lineEnd - at);
        at = lineEnd + 2;
        if (at >= properties.size() || (properties[at] != ' ' && properties[at] != '\t')) break;
        ++at;
        lineEnd = properties.find("\r\n", at);
        if (lineEnd == std::string::npos) lineEnd = properties.size();
      }
      if (EqualsIgnoreCase(name, "PRODID")) return true;
    }
    pos = end + 2;
  }
  return false;
}

}  // namespace

std::string ICalendarEnvelope::Begin() const {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:" + (version.empty() ? std::string("2.0") : version) + "\r\n";
  if (!HasProductId(properties)) text += std::string("PRODID:") + kProductId + "\r\n";
  text += properties;
  return text;
}

}  // namespace CorvaneMIMEEngineCommon
