/*
 * Builds the opening of a VCALENDAR object: its version, a product identifier and the kept
 * properties. The components and the END line are left to the caller.
 */
#include "formats/ICSEnvelope.h"

#include <string_view>

#include "core/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool HasProductId(const std::string& properties) {
  size_t pos = 0;
  while (pos < properties.size()) {
    const std::string_view line(properties.data() + pos, properties.size() - pos);
    // The colon or semicolon must follow at once, so a longer name that begins with PRODID does
    // not count.
    if (StartsWithIgnoreCase(line, "PRODID:") || StartsWithIgnoreCase(line, "PRODID;")) return true;
    const size_t end = properties.find("\r\n", pos);
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return false;
}

}  // namespace

std::string CalendarEnvelope::Begin() const {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:" + (version.empty() ? std::string("2.0") : version) + "\r\n";
  if (!HasProductId(properties)) text += std::string("PRODID:") + kProductId + "\r\n";
  text += properties;
  return text;
}

}  // namespace CorvaneMIMEEngineCommon
