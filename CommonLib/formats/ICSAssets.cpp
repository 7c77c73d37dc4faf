/*
 * Turns the text of an ".ics" file into an event or task item and writes its components back out.
 * An item can read its own path, or ReadICSItem reads first and picks the kind from the content;
 * both split the text through ReadParts and end in Take, which moves the calendar objects into the
 * item. A failed read is a flag in the item on the first route and a null pointer on the second.
 */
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
  // Set before Take, which would otherwise report an unreadable file as one that holds no calendar
  // component.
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
  if (!this->readFailed_ && !parts.HoldsComponents())
    this->emptyReason_ = parts.holdsCards ? "it holds no calendar component, only vCard cards"
                                          : "it holds no calendar component";
  objects_ = std::move(parts.objects);
  this->repairs_ = std::move(parts.repairs);
}

template <class Base>
bool ICSFileItem<Base>::WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) {
  for (const CalendarObject& object : objects_)
    out.write(object.components.data(), static_cast<std::streamsize>(object.components.size()));
  return static_cast<bool>(out);
}

// The member bodies stand in this file, so a further Base needs its own line here, or its users do
// not link.
template class ICSFileItem<CalendarAssetBase>;
template class ICSFileItem<TaskAssetBase>;

bool CalendarHoldsOnlyTasks(const CalendarParts& parts) {
  bool tasks = false;
  for (const CalendarObject& object : parts.objects) {
    // One event in any object decides: a VTODO in the first and a VEVENT in the second give false.
    if (HasTopLevelComponent(object.components, "VEVENT")) return false;
    tasks = tasks || HasTopLevelComponent(object.components, "VTODO");
  }
  return tasks;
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
