#pragma once
// Reading vCard, iCalendar and text-note files as the stores hand them on: the file is only
// ever read, a UTF-8 or UTF-16 (either byte order) byte-order mark is decoded to UTF-8, and
// every line ends in CRLF.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/AssetBases.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

// False (and `text` empty, `size` 0) when the file cannot be opened or read; then `why`, when
// given, says why. `size` is the byte count of the decoded text before its line ends were
// changed. The file is held once: its bytes become the text in place where they can.
bool ReadContentLineFile(const std::string& path, std::string& text, uint64_t& size, std::string* why = nullptr);

// The component a BEGIN or END line (`word`) names, or "" when `line` (unfolded) is no such
// line. The line's name decides, as it does for readers: parameters, which such a line should
// not have, do not make it another line (`withParameters` says whether it had any). Every
// reader of markers here goes through this one.
std::string_view ContentLineMarker(std::string_view line, std::string_view word, bool* withParameters = nullptr);

// One calendar object of an iCalendar (or vCalendar 1.0) text.
struct CalendarObject {
  std::string version;     // its VERSION, "" when it has none
  std::string properties;  // its own property lines but VERSION (PRODID, METHOD...), folds kept
  // Its components (VTIMEZONE, VEVENT, VTODO, VJOURNAL...), each one closed: a component left
  // open at the end of its calendar or of the text gets its END line.
  std::string components;
};

// What an iCalendar text holds, taken from its parsed content lines whatever blank lines or
// trailing blanks surround them: each calendar object with its own properties, in order.
// Components that stand after a calendar object's end belong to that object; components
// before the first one form an object without properties of its own. Lines are read unfolded
// (markers and VERSION are written so, other lines as they were folded); text outside every
// object and component, vCard cards and lines of NUL bytes are left out, and said so.
struct CalendarParts {
  std::vector<CalendarObject> objects;
  // What was mended on the way, in words for the log ("" when nothing): components or calendar
  // objects left open and closed, END lines that close nothing and were dropped.
  std::string repairs;
  // Whether vCard cards stood among the lines (left out: they are no calendar's).
  bool holdsCards = false;
  // Whether any object holds a component.
  bool HoldsComponents() const;
};
CalendarParts SplitCalendar(const std::string& text);

// The components of `text` (SplitCalendar's, every object's in order), for tests and tools.
std::string CalendarComponents(const std::string& text);

// Whether `components` (as SplitCalendar answers them) hold a component named `name`
// ("VEVENT", "VTODO") at their top level.
bool HasTopLevelComponent(const std::string& components, const char* name);

// Makes every card of a vCard text stand alone: a card still open where the next card begins
// or the text ends gets its END:VCARD, an END:VCARD that closes nothing is dropped (a card
// inside a card stays where it follows a vCard 2.1 AGENT line), a quoted-printable value cut
// at a soft line break ends before a BEGIN:VCARD or END:VCARD line and before the END:VCARD
// given to a cut card, and text between cards (and lines of NUL bytes) is left out. Lines are
// read unfolded; BEGIN:VCARD and END:VCARD lines with parameters are written without them. The text is rebuilt only when something is mended. Answers the number of
// cards; `repairs` says what was mended, "" when nothing; `holdsCalendar`, when given, whether
// a calendar object stands outside the cards.
size_t CloseCards(std::string& text, std::string& repairs, bool* holdsCalendar = nullptr);

// Content lines on their way into a file that joins the text of many sources, which must be
// one charset, UTF-8 (RFC 5545 3.1.4, RFC 6350 3.1). Each line is judged unfolded, with its
// continuations: one that is UTF-8 and names no other charset passes as it is; any other is
// transcoded, from the charset its CHARSET parameter names (which then names UTF-8; 7-bit
// charsets such as ISO-2022-JP too), else from windows-1252, the guess that keeps every byte.
// Folds stay where they were, unless one cut a character: the line is then folded again
// between characters.
// One unfolded content line in UTF-8, as UTF8ContentLines writes it (for comparing the values
// of sources in different charsets); `guessed`, when given, says whether windows-1252 was
// guessed.
std::string ContentLineToUTF8(std::string_view line, bool* guessed = nullptr);

class UTF8ContentLines : public std::streambuf {
 public:
  explicit UTF8ContentLines(std::ostream& out) : out_(out) {}
  // Writes the line held back; true when everything reached the stream.
  bool Finish();
  // Whether a line's charset had to be guessed, and the words that say so for the log.
  bool Guessed() const { return guessed_; }
  static constexpr const char* kGuessNote = "text not in UTF-8 read as windows-1252";

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return failed_ ? -1 : 0; }

 private:
  void Take(const char* s, size_t n);
  // Writes one content line (with its continuations and line end) in UTF-8.
  void Emit(std::string_view line);
  void EmitHeld();

  std::ostream& out_;
  std::string line_;      // a content line held until its end comes, with its continuations
  bool lineEnded_ = false;  // it ends in a line end, so the next byte shows whether it goes on
  bool guessed_ = false;
  bool failed_ = false;
};

// An item read from a file of its own: the log names it by its path.
class IFileItem {
 public:
  virtual ~IFileItem() = default;
  virtual const std::string& GetSourcePath() const = 0;
  // What was mended when the file was read, in words ("" when nothing): the item is written
  // with a warning that says so.
  virtual const std::string& GetRepairs() const = 0;
  // Why the file holds nothing to write ("" when it holds something): it writes no file and
  // counts as failed.
  virtual const std::string& GetEmptyReason() const = 0;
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
  const std::string& GetRepairs() const override { return repairs_; }
  const std::string& GetEmptyReason() const override { return emptyReason_; }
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
  std::string repairs_;
  std::string emptyReason_;
};

}  // namespace CorvaneMIMEEngineCommon
