/*
 * Keeps one set of zone rules per TZID under a single mutex and builds the opening lines of a
 * calendar object. New zones join a pending list, which Pending reads without emptying and
 * MarkWritten clears. An Add between those two calls would have its block cleared unwritten, so
 * callers must keep them together.
 */
#include "core/text/ICalendarEnvelope.h"

#include <string_view>

#include "core/text/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

std::string ICalendarTimeZones::Add(const std::string& name,
                                    const std::function<std::string(const std::string& tzid)>& block) {
  // The lock is held while `block` runs, so `block` must not call back into this object.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int n = 1;; ++n) {
    std::string tzid = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    // The text is made anew for each candidate because it depends on the TZID: with "X" taken by
    // other rules, "X (2)" is compared or added next.
    std::string text = block(tzid);
    const auto found = zones_.find(tzid);
    if (found != zones_.end()) {
      if (found->second == text) return tzid;
      continue;  // taken by other rules
    }
    const auto added = zones_.emplace(tzid, std::move(text)).first;
    // Pointers to the map's keys survive rehashing, and no entry is ever erased.
    pending_.push_back(&added->first);
    return tzid;
  }
}

ICalendarTimeZones::Match ICalendarTimeZones::Find(const std::string& tzid, const std::string& block) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = zones_.find(tzid);
  if (found == zones_.end()) return Match::None;
  return found->second == block ? Match::Same : Match::Other;
}

void ICalendarTimeZones::AddWritten(const std::string& tzid, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not made pending, since the block is already written; an existing entry for the TZID stays
  // unchanged.
  zones_.emplace(tzid, block);
}

std::string ICalendarTimeZones::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const std::string* tzid : pending_) out += zones_.at(*tzid);
  return out;
}

void ICalendarTimeZones::MarkWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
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
        // Steps over the CR LF, then the one folding character: "PRO", CR LF, " DID:x" gives
        // "PRODID".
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
