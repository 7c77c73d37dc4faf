#include "formats/ICSAssets.h"

#include <ostream>

#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

ICSCalendarEventAsset::ICSCalendarEventAsset(const std::string& path) {
  ReadFile(path);
  text_ = CalendarComponents(text_);
}

bool ICSCalendarEventAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) {
  return WriteText(out);
}

ICSTaskAsset::ICSTaskAsset(const std::string& path) {
  ReadFile(path);
  text_ = CalendarComponents(text_);
}

bool ICSTaskAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) { return WriteText(out); }

bool ICSFileHoldsOnlyTasks(const std::string& path) {
  std::string text;
  uint64_t size = 0;
  if (!ReadContentLineFile(path, text, size)) return false;
  text = CalendarComponents(text);
  return HasTopLevelComponent(text, "VTODO") && !HasTopLevelComponent(text, "VEVENT");
}

}  // namespace CorvaneMIMEEngineCommon
