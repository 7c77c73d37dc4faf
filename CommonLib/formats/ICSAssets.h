#pragma once
// The items of an ".ics" file: a calendar event and a task. Each keeps the components of the
// file's calendar (every event, task and time zone, not only the first), without the
// calendar's own lines, so that it can be written inside any VCALENDAR. A file that is not
// a VCALENDAR object is kept whole.
#include <string>

#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

class ICSCalendarEventAsset : public FileTextAsset<CalendarAssetBase> {
 public:
  // Reads the file once, only for reading; a mark of UTF-8 or UTF-16 is decoded.
  explicit ICSCalendarEventAsset(const std::string& path);
  // Copies the components; true (also for an empty text).
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) override;
};

class ICSTaskAsset : public FileTextAsset<TaskAssetBase> {
 public:
  explicit ICSTaskAsset(const std::string& path);
  // Copies the components (VTODO and what it needs), never a VCALENDAR of its own.
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) override;
};

// Whether the ".ics" file at `path` holds tasks but no event: such a file is a task even in
// a calendar folder. False when it cannot be read.
bool ICSFileHoldsOnlyTasks(const std::string& path);

}  // namespace CorvaneMIMEEngineCommon
