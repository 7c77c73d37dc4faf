#pragma once
// Reading vCard, iCalendar and text-note files as the stores hand them on: the file is only
// ever read, a UTF-8 or UTF-16 (either byte order) byte-order mark is decoded to UTF-8, and
// every line ends in CRLF.
#include <cstdint>
#include <ostream>
#include <string>

#include "core/model/AssetBases.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

// False (and `text` empty, `size` 0) when the file cannot be opened or read; then `why`, when
// given, says why. `size` is the byte count of the decoded text before its line ends were
// changed. The file is held once: its bytes become the text in place where they can.
bool ReadContentLineFile(const std::string& path, std::string& text, uint64_t& size, std::string* why = nullptr);

// What an iCalendar (or vCalendar 1.0) text holds, taken from its parsed content lines
// whatever blank lines or trailing blanks surround them.
struct CalendarParts {
  std::string version;     // VERSION of the first calendar object, "" when it has none
  std::string properties;  // that object's own property lines but VERSION (PRODID, METHOD...), folds kept
  // Every component of the text (VTIMEZONE, VEVENT, VTODO, VJOURNAL...), whichever calendar
  // object holds it or none, each one closed: a component left open at the end of its
  // calendar or of the text gets its END line.
  std::string components;
};
CalendarParts SplitCalendar(const std::string& text);

// The components of `text` (SplitCalendar's), for tests and tools.
std::string CalendarComponents(const std::string& text);

// Whether `components` (as SplitCalendar answers them) hold a component named `name`
// ("VEVENT", "VTODO") at their top level.
bool HasTopLevelComponent(const std::string& components, const char* name);

// An item read from a file of its own: the log names it by its path.
class IFileItem {
 public:
  virtual ~IFileItem() = default;
  virtual const std::string& GetSourcePath() const = 0;
};

// An item that holds the text of one file, read once through ReadContentLineFile. Such
// items are not converted into PST messages.
template <class Base>
class FileTextAsset : public Base, public IFileItem {
 public:
  uint64_t GetSize() override { return size_; }
  bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return false; }
  void ConvertToXML() override {}
  std::wstring GetLogName() override { return PathStringToWString(path_); }
  const std::string& GetSourcePath() const override { return path_; }
  // True when the file could not be read (a missing or unreadable file).
  bool ReadFailed() const { return readFailed_; }
  const std::string& GetText() const { return text_; }

 protected:
  void ReadFile(const std::string& path) {
    path_ = path;
    readFailed_ = !ReadContentLineFile(path, text_, size_);
  }
  bool WriteText(std::ostream& out) {
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    return static_cast<bool>(out);
  }

  std::string path_;
  std::string text_;
  uint64_t size_ = 0;
  bool readFailed_ = false;
};

}  // namespace CorvaneMIMEEngineCommon
