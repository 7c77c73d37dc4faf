#pragma once
// The items of an ".ics" file: a calendar event and a task. Each keeps every calendar object of
// the file with its own VERSION, properties and components (events, tasks, journal entries and
// time zones), so that each object can stand in a file as it came, or its components inside a
// shared VCALENDAR.
#include <string>

#include "formats/ContentLineFile.h"
#include "formats/ICSEnvelope.h"

namespace CorvaneMIMEEngineCommon {

// One ".ics" file as an item of the kind `Base` gives (a calendar event or a task).
template <class Base>
class ICSFileItem : public FileTextAsset<Base>, public ICalendarObjectItem {
 public:
  // Reads the file once, only for reading; a mark of UTF-8 or UTF-16 is decoded.
  explicit ICSFileItem(const std::string& path);
  // The file at `path`, already read and split.
  ICSFileItem(const std::string& path, CalendarParts&& parts, uint64_t size);
  // Copies every object's components, never a VCALENDAR of their own.
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) override;
  const std::vector<CalendarObject>& GetCalendarObjects() const override { return objects_; }

 private:
  void Take(CalendarParts&& parts);
  std::vector<CalendarObject> objects_;
};

extern template class ICSFileItem<CalendarAssetBase>;
extern template class ICSFileItem<TaskAssetBase>;

class ICSCalendarEventAsset : public ICSFileItem<CalendarAssetBase> {
 public:
  using ICSFileItem::ICSFileItem;
};

class ICSTaskAsset : public ICSFileItem<TaskAssetBase> {
 public:
  using ICSFileItem::ICSFileItem;
};

// Whether split calendar text holds tasks but no event: such a file is a task even in a
// calendar folder.
bool CalendarHoldsOnlyTasks(const CalendarParts& parts);
// The same for the ".ics" file at `path`; false when it cannot be read.
bool ICSFileHoldsOnlyTasks(const std::string& path);

// The item of one ".ics" file, read once: a task when `tasks` is set or the file holds only
// tasks, else an event. Empty when the file cannot be read; then `why` says why.
std::shared_ptr<IAsset> ReadICSItem(const std::string& path, bool tasks, std::string* why = nullptr);

}  // namespace CorvaneMIMEEngineCommon
