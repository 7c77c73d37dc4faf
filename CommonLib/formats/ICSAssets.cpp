#include "formats/ICSAssets.h"

#include <ostream>

#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// The file's text, split; the text itself is let go at once, so that one copy is held.
bool ReadParts(const std::string& path, CalendarParts& parts, uint64_t& size, std::string* why) {
  std::string text;
  if (!ReadContentLineFile(path, text, size, why)) return false;
  parts = SplitCalendar(text);
  return true;
}

}  // namespace

template <class Base>
ICSFileItem<Base>::ICSFileItem(const std::string& path) {
  this->path_ = path;
  CalendarParts parts;
  this->readFailed_ = !ReadParts(path, parts, this->size_, nullptr);
  Take(std::move(parts));
}

template <class Base>
ICSFileItem<Base>::ICSFileItem(const std::string& path, CalendarParts&& parts, uint64_t size) {
  this->path_ = path;
  this->size_ = size;
  Take(std::move(parts));
}

template <class Base>
void ICSFileItem<Base>::Take(CalendarParts&& parts) {
  this->text_ = std::move(parts.components);
  envelope_.version = std::move(parts.version);
  envelope_.properties = std::move(parts.properties);
}

template class ICSFileItem<CalendarAssetBase>;
template class ICSFileItem<TaskAssetBase>;

bool CalendarHoldsOnlyTasks(const CalendarParts& parts) {
  return HasTopLevelComponent(parts.components, "VTODO") && !HasTopLevelComponent(parts.components, "VEVENT");
}

bool ICSFileHoldsOnlyTasks(const std::string& path) {
  CalendarParts parts;
  uint64_t size = 0;
  return ReadParts(path, parts, size, nullptr) && CalendarHoldsOnlyTasks(parts);
}

std::shared_ptr<IAsset> ReadICSItem(const std::string& path, bool tasks, std::string* why) {
  CalendarParts parts;
  uint64_t size = 0;
  if (!ReadParts(path, parts, size, why)) return nullptr;
  if (tasks || CalendarHoldsOnlyTasks(parts)) return std::make_shared<ICSTaskAsset>(path, std::move(parts), size);
  return std::make_shared<ICSCalendarEventAsset>(path, std::move(parts), size);
}

}  // namespace CorvaneMIMEEngineCommon
