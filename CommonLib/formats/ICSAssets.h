#pragma once
// The items of an ".ics" file: a calendar event and a task. Each keeps the components of the
// file's calendar (every event, task and time zone, not only the first), without the
// calendar's own lines, so that it can be written inside any VCALENDAR. A file that is not
// a VCALENDAR object is kept whole.
#include <string>

#include "core/AssetBases.h"

namespace CorvaneMIMEEngineCommon {

class ICSCalendarEventAsset : public CalendarAssetBase {
 public:
  // Reads the file once, only for reading; a mark of UTF-8 or UTF-16 is decoded.
  explicit ICSCalendarEventAsset(const std::string& path);

  // Copies the components; true (also for an empty text).
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) override;
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override { return false; }
  void ConvertToXML() override {}
  uint64_t GetSize() override { return size_; }
  bool ReadFailed() const { return readFailed_; }
  const std::string& GetText() const { return text_; }

 private:
  std::string text_;
  uint64_t size_ = 0;
  bool readFailed_ = false;
};

class ICSTaskAsset : public TaskAssetBase {
 public:
  explicit ICSTaskAsset(const std::string& path);

  // Copies the components (VTODO and what it needs), never a VCALENDAR of its own.
  bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) override;
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override { return false; }
  void ConvertToXML() override {}
  uint64_t GetSize() override { return size_; }
  bool ReadFailed() const { return readFailed_; }

 private:
  std::string text_;
  uint64_t size_ = 0;
  bool readFailed_ = false;
};

// Whether the ".ics" file at `path` holds tasks but no event: such a file is a task even in
// a calendar folder. False when it cannot be read.
bool ICSFileHoldsOnlyTasks(const std::string& path);

}  // namespace CorvaneMIMEEngineCommon
