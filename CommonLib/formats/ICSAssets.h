#pragma once
// The items of an ".ics" file: a calendar event and a task. Each keeps every component of the
// file (every event, task, journal entry and time zone, whichever calendar object holds it),
// and the file's calendar object (VERSION and its own properties) apart from them, so that
// the components can stand in a file of their own as they came or inside a shared VCALENDAR.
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
  // Copies the components, never a VCALENDAR of their own; true (also for an empty text).
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& /*reserved*/) override {
    return this->WriteText(out);
  }
  const ICalendarEnvelope& GetEnvelope() const override { return envelope_; }

 private:
  void Take(CalendarParts&& parts);
  ICalendarEnvelope envelope_;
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
