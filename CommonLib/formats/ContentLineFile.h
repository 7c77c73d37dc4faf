#pragma once
// Reading vCard, iCalendar and text-note files as the stores hand them on: the file is only
// ever read, a UTF-8 or UTF-16 (either byte order) byte-order mark is decoded to UTF-8, and
// every line ends in CRLF.
#include <cstdint>
#include <ostream>
#include <string>

#include "core/AssetBases.h"

namespace CorvaneMIMEEngineCommon {

// False (and `text` empty, `size` 0) when the file cannot be opened or read. `size` is the
// byte count of the decoded text before its line ends were changed.
bool ReadContentLineFile(const std::string& path, std::string& text, uint64_t& size);

// The components of the iCalendar objects in `text` (CRLF lines): every line inside a
// component of a VCALENDAR (VTIMEZONE, VEVENT, VTODO, VJOURNAL, ...), with folded lines
// kept whole, and none of the calendar's own lines (BEGIN/END:VCALENDAR, VERSION, PRODID,
// METHOD...), so that the result can stand inside one new VCALENDAR. A text that does not
// begin with "BEGIN:VCALENDAR" is answered unchanged.
std::string CalendarComponents(const std::string& text);

// Whether `components` (as CalendarComponents answers them) hold a component named `name`
// ("VEVENT", "VTODO") at their top level.
bool HasTopLevelComponent(const std::string& components, const char* name);

// An item that holds the text of one file, read once through ReadContentLineFile. Such
// items are not converted into PST messages.
template <class Base>
class FileTextAsset : public Base {
 public:
  uint64_t GetSize() override { return size_; }
  bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return false; }
  void ConvertToXML() override {}
  // True when the file could not be read (a missing or unreadable file).
  bool ReadFailed() const { return readFailed_; }
  const std::string& GetText() const { return text_; }

 protected:
  void ReadFile(const std::string& path) { readFailed_ = !ReadContentLineFile(path, text_, size_); }
  bool WriteText(std::ostream& out) {
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    return static_cast<bool>(out);
  }

  std::string text_;
  uint64_t size_ = 0;
  bool readFailed_ = false;
};

}  // namespace CorvaneMIMEEngineCommon
