#include "formats/ICSAssets.h"

#include <ostream>

#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool ReadComponents(const std::string& path, std::string& text, uint64_t& size) {
  std::string whole;
  if (!ReadContentLineFile(path, whole, size)) return false;
  text = CalendarComponents(whole);
  return true;
}

bool Copy(const std::string& text, std::ostream& out) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

ICSCalendarEventAsset::ICSCalendarEventAsset(const std::string& path) {
  readFailed_ = !ReadComponents(path, text_, size_);
}

bool ICSCalendarEventAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) {
  return Copy(text_, out);
}

ICSTaskAsset::ICSTaskAsset(const std::string& path) { readFailed_ = !ReadComponents(path, text_, size_); }

bool ICSTaskAsset::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) { return Copy(text_, out); }

bool ICSFileHoldsOnlyTasks(const std::string& path) {
  std::string text;
  uint64_t size = 0;
  if (!ReadComponents(path, text, size)) return false;
  return HasTopLevelComponent(text, "VTODO") && !HasTopLevelComponent(text, "VEVENT");
}

}  // namespace CorvaneMIMEEngineCommon
