#include "formats/ContentLineFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "convert/HeaderText.h"
#include "convert/MailTextCodecs.h"
#include "core/text/AsciiCase.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool Fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// Every line end (LF, CR or CR LF) made CR LF, and a last line given one. The text is kept
// as it stands when it is already so, else rebuilt once.
void MakeCRLF(std::string& text) {
  bool clean = true;
  for (size_t i = 0; i < text.size() && clean; ++i) {
    if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') clean = false;
      else ++i;
    } else if (text[i] == '\n') {
      clean = false;
    }
  }
  if (clean && (text.empty() || text.back() == '\n')) return;
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  text.clear();
  text.shrink_to_fit();
  text.swap(out);
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Marker(std::string_view line, std::string_view word, bool* withParameters = nullptr) {
  return ContentLineMarker(line, word, withParameters);
}

bool NameIs(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// The distinct things mended in one text, each with how often.
class RepairNotes {
 public:
  void Add(const std::string& what, size_t count = 1) {
    Flush();
    Count(what, count);
  }
  // A note that what comes next may change (lines left out that a stray END shows to be a
  // card or component that lost its BEGIN line): it counts once anything else is noted.
  void Hold(const std::string& what) {
    if (held_ != what) Flush();
    held_ = what;
    ++heldTimes_;
  }
  // The notes held count: a line kept since shows the lines left out before it were not what
  // a later END line lost.
  void Settle() { Flush(); }
  // Drops the notes held; whether there were any.
  bool DropHeld() {
    const bool had = heldTimes_ > 0;
    held_.clear();
    heldTimes_ = 0;
    return had;
  }
  std::string Text() {
    Flush();
    std::string text;
    for (const auto& [note, times] : notes_) {
      if (!text.empty()) text += "; ";
      text += note;
      if (times > 1) text += " (" + std::to_string(times) + " times)";
    }
    if (others_ > 0) text += "; " + std::to_string(others_) + " more";
    return text;
  }

 private:
  void Count(const std::string& what, size_t count) {
    for (auto& [note, times] : notes_) {
      if (note == what) {
        times += count;
        return;
      }
    }
    if (notes_.size() < kNamed) notes_.emplace_back(what, count);
    else ++others_;
  }
  void Flush() {
    if (heldTimes_ > 0) Count(held_, heldTimes_);
    DropHeld();
  }

  static constexpr size_t kNamed = 6;
  std::vector<std::pair<std::string, size_t>> notes_;
  size_t others_ = 0;
  std::string held_;
  size_t heldTimes_ = 0;
};

// ---------------------------------------------------------------------------------------
// Leniencies toward broken files. The reader of content lines (ContentLineReader) and the one
// machine over it (ContentLineMachine), which reads cards and calendars alike by the kind of
// file (FileKind), apply these, and no others; each comes with the shape of file that asks for
// it.
//
//  L1 A line folded anywhere, inside a UTF-8 sequence too (writers that count octets; RFC 5545
//     3.1 tells readers to restore such sequences): a line is unfolded before it is judged, its
//     markers and its charset alike.
//  L2 Blank lines inside a fold (a mailer or editor that doubled the line ends): dropped, and
//     the fold goes on after them.
//  L3 Runs of NUL bytes (what a crash leaves at the end of a file that is appended to later,
//     often with no line end before the bytes appended): at the start or end of a line they
//     are padding and go; between a marker and what follows on its line they end the marker's
//     line; inside a value they go; a line of NULs alone holds nothing.
//  L4 Blanks after a line (editors): trimmed before the line is judged.
//  L5 BEGIN and END lines with parameters: markers all the same, written without them.
//  L6 A component or card left open: closed where what holds it ends, where the next card
//     begins, or where the text ends.
//  L7 An END that closes nothing: dropped; right after lines left out (or taken as the
//     object's own), it ends a component or object whose BEGIN line was lost, which is left
//     out and said so.
//  L8 Text outside every object: left out, said so; cards in a calendar file and calendar
//     components in a vCard file are named as what they are.
//  L9 vCard 2.1 AGENT cards inside their card: kept there.
// L10 A quoted-printable value cut at a soft line break before a card's marker: ended there.
// L11 A line not in UTF-8 joining a merged file (an old ANSI export): transcoded from the
//     charset its CHARSET parameter names, else from windows-1252, which is said.

// Whether `s` begins a BEGIN or END line.
bool StartsMarker(std::string_view s) {
  for (std::string_view word : {std::string_view("BEGIN"), std::string_view("END")})
    if (s.size() > word.size() && (s[word.size()] == ':' || s[word.size()] == ';') &&
        EqualsIgnoreCase(s.substr(0, word.size()), word))
      return true;
  return false;
}

// One content line as read.
struct ContentLine {
  // Unfolded, blanks at the end trimmed (L1, L4). Of a long folded line only its beginning,
  // its head and kUnfoldedValue bytes more (`cut` says so): what the readers judge (names,
  // parameters, markers, VERSION, an empty AGENT value) stands there, and a value of many
  // megabytes is not copied once more to be passed over.
  std::string_view text;
  bool cut = false;
  char last = 0;            // the unfolded line's last character not a blank, 0 for none
  std::string_view folded;  // as written, folds kept, blank lines and NUL bytes out (L2, L3)
  size_t begin = 0;         // the bytes of the source the line spans, its line end included
  size_t end = 0;
  bool clean = true;        // `folded` is the source's bytes from `begin` on, nothing taken out
  bool blank = false;       // it holds nothing: blanks, or NUL bytes alone
};

// How much of a folded line's value past its head ContentLine::text holds at least.
constexpr size_t kUnfoldedValue = 1024;

// The last character of `s` not a blank, else `last`.
char LastNonBlank(std::string_view s, char last) {
  const std::string_view trimmed = Trimmed(s);
  return trimmed.empty() ? last : trimmed.back();
}

// The content lines of a text (line ends CR LF), each unfolded, with NUL padding and blank
// lines inside folds taken out and said so in `notes`.
class ContentLineReader {
 public:
  ContentLineReader(const std::string& src, RepairNotes& notes) : src_(src), notes_(notes) {}

  bool Next(ContentLine& line) {
    if (pos_ >= src_.size()) return false;
    line = ContentLine();
    line.begin = pos_;
    const Piece first = PieceAt(pos_);
    bool nuls = first.nuls;
    line.end = first.next;
    pos_ = first.next;
    if (first.begin == first.end ||
        Trimmed(std::string_view(src_.data() + first.begin, first.end - first.begin)).empty()) {
      line.blank = true;
      line.clean = !nuls;
      if (nuls) notes_.Add("NUL bytes, left out");
      return true;
    }
    // The continuations: lines that begin with a blank, also past blank lines (L2).
    bool continued = false, blankLines = false;
    size_t lastEnd = first.end;
    for (size_t at = pos_; at < src_.size();) {
      Piece part = PieceAt(at);
      bool skipped = false, skippedNuls = false;
      while (part.begin == part.end && part.next < src_.size() && part.next != at) {
        skipped = true;
        skippedNuls = skippedNuls || part.nuls;
        at = part.next;
        part = PieceAt(at);
      }
      if (part.begin == part.end || (src_[part.begin] != ' ' && src_[part.begin] != '\t')) break;
      if (!continued) {
        text_.clear();
        AppendPiece(text_, first, 0);
        if (nuls) StartFolded(first);
        quoted_ = false;
        scanned_ = 0;
        headEnd_ = std::string::npos;
        line.last = LastNonBlank(text_, 0);
      }
      continued = true;
      if (skipped) {
        blankLines = true;
        nuls = nuls || skippedNuls;
      }
      if ((skipped || part.nuls) && !foldedOwn_) StartFoldedUpTo(line.begin, lastEnd);
      nuls = nuls || part.nuls;
      if (!line.cut) {
        const size_t before = text_.size();
        AppendPiece(text_, part, 1);
        line.last = LastNonBlank(std::string_view(text_).substr(before), line.last);
        FindHeadEnd();
        line.cut = headEnd_ != std::string::npos && text_.size() > headEnd_ + kUnfoldedValue;
      } else {
        for (size_t i = part.end; i > part.begin + 1; --i) {
          const char c = src_[i - 1];
          if (c != ' ' && c != '\t' && c != '\0') {
            line.last = c;
            break;
          }
        }
      }
      if (foldedOwn_) {
        folded_.append("\r\n");
        AppendPiece(folded_, part, 0);
      }
      lastEnd = part.end;
      at = part.next;
      line.end = part.next;
      pos_ = part.next;
    }
    if (blankLines) notes_.Add("a blank line inside a folded line, dropped");
    if (nuls) notes_.Add("NUL bytes, left out");
    line.clean = !nuls && !blankLines;
    if (!continued) {
      if (nuls) {
        folded_.clear();
        AppendPiece(folded_, first, 0);
        line.folded = folded_;
      } else {
        line.folded = std::string_view(src_.data() + first.begin, first.end - first.begin);
      }
      line.text = Trimmed(line.folded);
      line.last = LastNonBlank(line.text, 0);
    } else {
      line.folded = foldedOwn_ ? std::string_view(folded_)
                               : std::string_view(src_.data() + line.begin, lastEnd - line.begin);
      line.text = Trimmed(text_);
    }
    foldedOwn_ = false;
    return true;
  }

 private:
  // A physical line, or the part of one that a NUL run ends (L3): [begin, end) are its bytes
  // without NUL padding, `next` where the next piece begins.
  struct Piece {
    size_t begin, end, next;
    bool nuls;      // NUL bytes taken out, at its ends or inside
    bool inner;     // NUL bytes inside it, to be left out where it is copied
  };

  Piece PieceAt(size_t pos) const {
    size_t lineEnd = src_.find("\r\n", pos);
    const size_t next = lineEnd == std::string::npos ? src_.size() : lineEnd + 2;
    if (lineEnd == std::string::npos) lineEnd = src_.size();
    Piece p{pos, lineEnd, next, false, false};
    const char* data = src_.data();
    const void* hit = std::memchr(data + pos, '\0', lineEnd - pos);
    if (!hit) return p;
    p.nuls = true;
    while (p.begin < lineEnd && data[p.begin] == '\0') ++p.begin;
    for (size_t nul = p.begin; nul < lineEnd;) {
      const void* h = std::memchr(data + nul, '\0', lineEnd - nul);
      if (!h) break;
      nul = static_cast<size_t>(static_cast<const char*>(h) - data);
      size_t after = nul;
      while (after < lineEnd && data[after] == '\0') ++after;
      if (after == lineEnd) {
        p.end = nul;
        break;
      }
      const std::string_view before = Trimmed(std::string_view(data + p.begin, nul - p.begin));
      if (StartsMarker(std::string_view(data + after, lineEnd - after)) || StartsMarker(before)) {
        p.end = nul;
        p.next = after;
        break;
      }
      p.inner = true;
      nul = after;
    }
    return p;
  }

  void AppendPiece(std::string& to, const Piece& p, size_t skip) const {
    if (!p.inner) {
      to.append(src_, p.begin + skip, p.end - p.begin - skip);
      return;
    }
    for (size_t i = p.begin + skip; i < p.end; ++i)
      if (src_[i] != '\0') to += src_[i];
  }
  void StartFolded(const Piece& first) {
    folded_.clear();
    AppendPiece(folded_, first, 0);
    foldedOwn_ = true;
  }
  // The line as folded so far was the source's bytes [from, to): copied, to be mended on.
  void StartFoldedUpTo(size_t from, size_t to) {
    folded_.assign(src_, from, to - from);
    foldedOwn_ = true;
  }

  // Where text_'s head ends (its first colon outside quotes), scanning on from where it was
  // left.
  void FindHeadEnd() {
    for (; scanned_ < text_.size() && headEnd_ == std::string::npos; ++scanned_) {
      if (text_[scanned_] == '"') quoted_ = !quoted_;
      else if (text_[scanned_] == ':' && !quoted_) headEnd_ = scanned_;
    }
  }

  const std::string& src_;
  RepairNotes& notes_;
  size_t pos_ = 0;
  size_t scanned_ = 0, headEnd_ = std::string::npos;
  bool quoted_ = false;
  std::string text_;    // the line unfolded, where it was folded
  std::string folded_;  // the line as folded, where something was taken out
  bool foldedOwn_ = false;
};

// The components (or cards) open at a point of a text, outermost first, and the one rule by
// which BEGIN and END lines open and close them, for cards and calendars alike (L6, L7): an END
// closes the innermost open component of its name and those inside it, which were left open;
// an END that matches none closes nothing (ContentLineMachine::End).
class ComponentStack {
 public:
  static constexpr size_t kNone = std::string::npos;
  bool Empty() const { return open_.empty(); }
  size_t Depth() const { return open_.size(); }
  const std::string& Innermost() const { return open_.back(); }
  const std::string& Outermost() const { return open_.front(); }
  void Open(std::string_view name) { open_.emplace_back(name); }
  // The depth an END of `name` leaves: that below the innermost open component of that name;
  // kNone when none is open.
  size_t DepthAfterEnd(std::string_view name) const {
    for (size_t i = open_.size(); i > 0; --i)
      if (NameIs(open_[i - 1], name)) return i - 1;
    return kNone;
  }
  // Closes down to `depth`, innermost first, handing each one closed to `closed`.
  template <class Closed>
  void CloseTo(size_t depth, const Closed& closed) {
    while (open_.size() > depth) {
      closed(open_.back());
      open_.pop_back();
    }
  }
  void CloseTo(size_t depth) {
    CloseTo(depth, [](const std::string&) {});
  }

 private:
  std::vector<std::string> open_;
};

// What calendar text inside a vCard file is, in words for the log (L8): a component an item
// would have come from.
const char* CalendarItemWords(std::string_view name) {
  if (NameIs(name, "VEVENT")) return "an event of a calendar, left out";
  if (NameIs(name, "VTODO")) return "a task of a calendar, left out";
  if (NameIs(name, "VJOURNAL")) return "a journal entry of a calendar, left out";
  return nullptr;
}

// The kind of file a ContentLineMachine reads: the object it collects, what it calls things in
// the log, and the objects of other kinds it knows and names (L8).
struct FileKind {
  std::string_view object;  // the object the file is made of: VCALENDAR, VCARD
  // Whether the machine follows components inside the object (a calendar's, which also stand
  // outside any object); else only the object nests (a vCard 2.1 AGENT's card) and other
  // BEGIN and END lines are lines of the object, or text outside it.
  bool components;
  const char* objectWord;   // the object, in "a ... without its BEGIN line"
  const char* outside;      // text outside every object, left out
  const char* objectOpen;   // an object left open, closed
  // Whether a BEGIN of `name` where no component is open begins an object of another kind.
  bool (*foreign)(std::string_view name);
  // What an object of another kind, or a component of it, is in the log (nullptr: nothing
  // of its own): `open` holds what of it is open around it.
  const char* (*foreignWords)(std::string_view name, const ComponentStack& open);
};

const FileKind kCalendarFile = {
    "VCALENDAR", true, "VCALENDAR", "text outside any calendar object, left out", "VCALENDAR left open, closed",
    [](std::string_view name) { return NameIs(name, "VCARD"); },
    [](std::string_view name, const ComponentStack& open) -> const char* {
      return open.Empty() && NameIs(name, "VCARD") ? "a vCard card, left out" : nullptr;
    }};

const FileKind kCardFile = {
    "VCARD", false, "card", "text outside any card, left out", "a card without END:VCARD, closed",
    [](std::string_view name) { return NameIs(name, "VCALENDAR") || CalendarItemWords(name) != nullptr; },
    [](std::string_view name, const ComponentStack& open) -> const char* {
      return open.Empty() || NameIs(open.Innermost(), "VCALENDAR") ? CalendarItemWords(name) : nullptr;
    }};

// Where a machine puts what it reads: each line it reads goes to one of these, once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // A line that holds nothing (blanks, or NUL bytes the reader noted).
  virtual void Blank(const ContentLine& line) = 0;
  // Whether the line goes on a value the line before left open (a quoted-printable soft line
  // break): then it is the sink's, kept. `objectMarker`: it begins or ends the file's object.
  virtual bool Continues(const ContentLine& /*line*/, bool /*objectMarker*/) { return false; }
  // A line that is no continuation begins.
  virtual void Enter() {}
  // Whether an object that begins inside the one open nests there (an AGENT's card).
  virtual bool Nests() { return false; }
  virtual void LeaveOut(const ContentLine& line) = 0;
  // A line kept: the object's own (`property`) or a component's; `continuation`, a folded
  // part with no line before it, going where the last line went.
  virtual void Keep(const ContentLine& line, bool property, bool continuation) = 0;
  // A BEGIN or END line kept, of the object or a component (`name`); `nested`, the object
  // begins inside another; `withParameters`, the line had parameters (written without them).
  virtual void Begin(const ContentLine& line, std::string_view name, bool object, bool nested, bool withParameters) = 0;
  virtual void End(const ContentLine& line, std::string_view name, bool object, bool withParameters) = 0;
  // An object or component left open, closed where the line that begins at `at` in the text
  // begins (npos: where the text ends).
  virtual void Closed(std::string_view name, bool object, size_t at) = 0;
};

// The one reader of the objects of a text of content lines, for calendars and cards alike:
// fed by the reader of content lines, it applies the leniencies L5 to L8 once, by the kind of
// file, and hands every line to the sink as kept, left out, opened, closed, or mended.
class ContentLineMachine {
 public:
  ContentLineMachine(const FileKind& kind, LineSink& sink, RepairNotes& notes) : kind_(kind), sink_(sink), notes_(notes) {}

  void Run(const std::string& text) {
    ContentLineReader reader(text, notes_);
    ContentLine read;
    while (reader.Next(read)) Take(read);
    CloseTo(0, std::string::npos);
  }
  // Whether objects of another kind stood among the lines (left out).
  bool SawForeign() const { return sawForeign_; }

 private:
  enum class Into { Nothing, Component, Property };

  bool InObject() const { return !open_.Empty() && NameIs(open_.Outermost(), kind_.object); }
  // How many of those open an END may close but the object the lines are the properties of.
  size_t OpenInside() const { return open_.Depth() - (kind_.components && InObject() ? 1 : 0); }

  void Take(const ContentLine& read) {
    if (read.blank) {
      sink_.Blank(read);  // blank lines hold nothing
      return;
    }
    const std::string_view line = read.text;
    bool beginParameters = false, endParameters = false;
    const std::string_view begun = Marker(line, "BEGIN", &beginParameters);
    const std::string_view ended = Marker(line, "END", &endParameters);
    if (sink_.Continues(read, NameIs(begun, kind_.object) || NameIs(ended, kind_.object))) return;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation with no line before it: it goes where the last line went.
      if (into_ != Into::Nothing) {
        sink_.Keep(read, into_ == Into::Property, true);
      } else {
        sink_.LeaveOut(read);
        notes_.Hold(kind_.outside);
      }
      return;
    }
    into_ = Into::Nothing;
    sink_.Enter();
    if (!foreign_.Empty()) {
      // An object of another kind is left out whole, what it holds with it (L8).
      if (!begun.empty()) {
        if (const char* words = kind_.foreignWords(begun, foreign_)) notes_.Add(words);
        foreign_.Open(begun);
      } else if (!ended.empty()) {
        if (const size_t after = foreign_.DepthAfterEnd(ended); after != ComponentStack::kNone) foreign_.CloseTo(after);
      }
      sink_.LeaveOut(read);
      return;
    }
    if (!begun.empty() && OpenInside() == 0 && kind_.foreign(begun)) {
      sawForeign_ = true;
      if (const char* words = kind_.foreignWords(begun, foreign_)) notes_.Add(words);
      foreign_.Open(begun);
      sink_.LeaveOut(read);
      return;
    }
    const bool object = NameIs(begun, kind_.object) || NameIs(ended, kind_.object);
    if (object || (kind_.components && (!begun.empty() || !ended.empty()))) {
      if (!begun.empty()) Begin(read, object ? kind_.object : begun, object, beginParameters);
      else End(read, object ? kind_.object : ended, object, endParameters);
      return;
    }
    if (kind_.components && OpenInside() > 0) {
      notes_.Settle();
      sink_.Keep(read, false, false);
      into_ = Into::Component;
    } else if (InObject()) {
      notes_.Settle();
      sink_.Keep(read, true, false);
      into_ = Into::Property;
      propertiesSinceMarker_ = true;
    } else {
      // Text outside every object is no object's: left out, said so (L8).
      sink_.LeaveOut(read);
      notes_.Hold(kind_.outside);
    }
  }

  void Begin(const ContentLine& read, std::string_view name, bool object, bool withParameters) {
    if (withParameters) notes_.Add("BEGIN line with parameters, written without them");  // L5
    propertiesSinceMarker_ = false;
    notes_.Settle();
    // An object begins where the one open was cut short, unless it nests there (L6, L9).
    if (object && !open_.Empty() && !sink_.Nests()) CloseTo(0, read.begin);
    const bool nested = !open_.Empty();
    open_.Open(name);
    sink_.Begin(read, name, object, nested, withParameters);
    if (!object) into_ = Into::Component;
  }

  void End(const ContentLine& read, std::string_view name, bool object, bool withParameters) {
    if (withParameters) notes_.Add("END line with parameters, written without them");  // L5
    const size_t after = open_.DepthAfterEnd(name);
    if (after == ComponentStack::kNone) {
      // An END that closes nothing (L7): after lines left out, or taken as the object's own,
      // it ends one whose BEGIN line was lost, which is what is missing; else it is dropped.
      const bool lost = notes_.DropHeld() || propertiesSinceMarker_;
      if (lost) notes_.Add("a " + std::string(object ? kind_.objectWord : name) + " without its BEGIN line, left out");
      else notes_.Add("END:" + std::string(name) + " that closes nothing, dropped");
      sink_.LeaveOut(read);
      propertiesSinceMarker_ = false;
      return;
    }
    notes_.Settle();
    CloseTo(after + 1, read.begin);
    sink_.End(read, name, object, withParameters);
    open_.CloseTo(after);
    propertiesSinceMarker_ = false;
  }

  // Closes what is open down to `depth`, innermost first, each left open (L6): a component
  // named each time, the object once.
  void CloseTo(size_t depth, size_t at) {
    bool objectClosed = false;
    open_.CloseTo(depth, [&](const std::string& name) {
      const bool object = NameIs(name, kind_.object);
      if (!object) notes_.Add(name + " left open, closed");
      objectClosed = objectClosed || object;
      sink_.Closed(name, object, at);
    });
    if (objectClosed) notes_.Add(kind_.objectOpen);
  }

  const FileKind& kind_;
  LineSink& sink_;
  RepairNotes& notes_;
  ComponentStack open_;     // the objects and components open now, outermost first
  ComponentStack foreign_;  // an object of another kind open, with what it holds
  Into into_ = Into::Nothing;  // where the last line went, for a continuation without its line
  bool propertiesSinceMarker_ = false;  // lines taken as the object's own since the last marker
  bool sawForeign_ = false;
};

}  // namespace

std::string_view ContentLineMarker(std::string_view line, std::string_view word, bool* withParameters) {
  if (withParameters) *withParameters = false;
  if (line.size() <= word.size() || (line[word.size()] != ':' && line[word.size()] != ';')) return {};
  if (!EqualsIgnoreCase(line.substr(0, word.size()), word)) return {};
  size_t colon = word.size();
  if (line[colon] == ';') {
    bool quoted = false;
    for (; colon < line.size() && (quoted || line[colon] != ':'); ++colon)
      if (line[colon] == '"') quoted = !quoted;
    if (colon >= line.size()) return {};
    if (withParameters) *withParameters = true;
  }
  return Trimmed(line.substr(colon + 1));
}

bool ReadContentLineFile(const std::string& path, std::string& text, uint64_t& size, std::string* why) {
  text.clear();
  size = 0;
  // A source file is only ever read, and a pipe or device never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(why, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(why, "it is not a regular file");
  }
  std::string raw;
  try {
    raw.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception&) {
    ::close(fd);
    return Fail(why, "it is too large to be read");
  }
  size_t done = 0;
  char more[4096];  // what the file gained since it was measured, if anything
  while (true) {
    const bool full = done == raw.size();
    const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return Fail(why, reason);
    }
    if (n == 0) break;
    if (full) raw.append(more, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  raw.resize(done);
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    raw.erase(0, 3);
  } else if (raw.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
    // UTF-16 with its mark: big-endian (FE FF) is swapped in place into the little-endian
    // order the converter reads; an odd last byte is dropped.
    const bool bigEndian = b[0] == 0xFE;
    raw.erase(0, 2);
    raw.resize(raw.size() & ~size_t{1});
    if (bigEndian)
      for (size_t i = 0; i + 1 < raw.size(); i += 2) std::swap(raw[i], raw[i + 1]);
    std::string utf8 = CorvaneStringUtilities::UTF16LEBytesToUTF8(raw.data(), raw.size());
    raw.clear();
    raw.shrink_to_fit();
    raw.swap(utf8);
  }
  size = raw.size();
  MakeCRLF(raw);
  text.swap(raw);
  return true;
}

namespace {

// The calendar objects of a text, as the machine hands its lines on.
class CalendarSink : public LineSink {
 public:
  CalendarSink(const std::string& text, CalendarParts& parts) : text_(text), parts_(parts) {}

  void Blank(const ContentLine&) override {}
  void LeaveOut(const ContentLine&) override {}
  void Keep(const ContentLine& line, bool property, bool continuation) override {
    pos_ = line.end;
    if (!property) {
      Object().components.append(line.folded).append("\r\n");
      return;
    }
    CalendarObject& current = Object();
    const std::string_view text = line.text;
    const size_t colon = text.find(':');
    if (!continuation && colon != std::string_view::npos &&
        NameIs(Trimmed(text.substr(0, std::min(colon, text.find(';')))), "VERSION"))
      current.version = std::string(Trimmed(text.substr(colon + 1)));
    else
      current.properties.append(line.folded).append("\r\n");
  }
  void Begin(const ContentLine& line, std::string_view name, bool object, bool, bool) override {
    pos_ = line.end;
    if (object) {
      Fit();
      BeginObject();
    } else {
      Object().components.append("BEGIN:").append(name).append("\r\n");
    }
  }
  void End(const ContentLine& line, std::string_view name, bool object, bool) override {
    pos_ = line.end;
    if (object) Fit();
    else Object().components.append("END:").append(name).append("\r\n");
  }
  void Closed(std::string_view name, bool object, size_t) override {
    if (object) Fit();
    else Object().components.append("END:").append(name).append("\r\n");
  }
  void Finish() { Fit(); }

 private:
  // A new object's components get room for the rest of the text at once, so that a large one
  // is never copied while it grows (the room not used is never touched, and given back where
  // the object ends well short of it).
  void BeginObject() {
    parts_.objects.emplace_back();
    parts_.objects.back().components.reserve(text_.size() - std::min(pos_, text_.size()));
  }
  void Fit() {
    if (parts_.objects.empty()) return;
    std::string& components = parts_.objects.back().components;
    if (components.capacity() > 2 * components.size() + (size_t{1} << 20)) components.shrink_to_fit();
  }
  // The object lines go to: the one begun last, or (before any) one without properties.
  CalendarObject& Object() {
    if (parts_.objects.empty()) BeginObject();
    return parts_.objects.back();
  }

  const std::string& text_;
  CalendarParts& parts_;
  size_t pos_ = 0;  // where the line read last ends
};

}  // namespace

CalendarParts SplitCalendar(const std::string& text) {
  CalendarParts parts;
  RepairNotes notes;
  CalendarSink sink(text, parts);
  ContentLineMachine machine(kCalendarFile, sink, notes);
  machine.Run(text);
  sink.Finish();
  parts.holdsCards = machine.SawForeign();
  // An object without components is no calendar (RFC 5545 asks for one at least): left out
  // where others hold some, said so.
  if (parts.HoldsComponents()) {
    const size_t before = parts.objects.size();
    parts.objects.erase(std::remove_if(parts.objects.begin(), parts.objects.end(),
                                       [](const CalendarObject& o) { return o.components.empty(); }),
                        parts.objects.end());
    for (size_t i = parts.objects.size(); i < before; ++i) notes.Add("calendar object without components, left out");
  }
  parts.repairs = notes.Text();
  return parts;
}

bool CalendarParts::HoldsComponents() const {
  for (const CalendarObject& o : objects)
    if (!o.components.empty()) return true;
  return false;
}

std::string CalendarComponents(const std::string& text) {
  std::string all;
  for (const CalendarObject& o : SplitCalendar(text).objects) all += o.components;
  return all;
}

namespace {

// The cards of a text made to stand alone, as the machine hands its lines on: the text is
// rebuilt only from the first line mended on, and a quoted-printable value cut at a soft line
// break is ended where a card's marker or the text's end shows it cut (L10).
class CardSink : public LineSink {
 public:
  explicit CardSink(std::string& text, RepairNotes& notes) : text_(text), notes_(notes) {}

  void Blank(const ContentLine& line) override {
    if (!line.clean) LeaveOut(line);  // NUL bytes, said so by the reader
    else softBreak_ = false;          // blank lines hold nothing
  }
  bool Continues(const ContentLine& line, bool objectMarker) override {
    if (!softBreak_) return false;
    // A card's own marker line never continues a value: the value before was cut short.
    if (objectMarker) {
      EndSoftBreak();
      return false;
    }
    KeepAs(line, line.folded);
    NoteSoftBreak(line);
    return true;
  }
  void Enter() override {
    agent_ = agentBefore_;
    agentBefore_ = false;
    quotedPrintable_ = false;
  }
  bool Nests() override { return agent_; }
  void LeaveOut(const ContentLine& line) override {
    StartRebuild(line.begin);
    kept_ = line.end;
    softBreak_ = false;
  }
  void Keep(const ContentLine& line, bool, bool continuation) override {
    KeepAs(line, line.folded);
    if (!continuation) {
      const std::string_view text = line.text;
      const size_t colon = text.find(':');
      const std::string_view head = text.substr(0, colon);
      const std::string_view name = text.substr(0, std::min(colon, text.find(';')));
      agentBefore_ = colon != std::string_view::npos && NameIs(name, "AGENT") && Trimmed(text.substr(colon + 1)).empty();
      quotedPrintable_ = AsciiLower(std::string(head)).find("quoted-printable") != std::string::npos;
    }
    NoteSoftBreak(line);
  }
  void Begin(const ContentLine& line, std::string_view, bool, bool nested, bool withParameters) override {
    if (!nested) ++cards_;
    KeepAs(line, withParameters ? std::string_view("BEGIN:VCARD") : line.text, withParameters);
  }
  void End(const ContentLine& line, std::string_view, bool, bool withParameters) override {
    KeepAs(line, withParameters ? std::string_view("END:VCARD") : line.text, withParameters);
  }
  void Closed(std::string_view, bool, size_t at) override {
    if (at == std::string::npos) {
      if (!atEnd_) {
        EndSoftBreak();
        StartRebuild(text_.size());
        if (!mended_.empty() && mended_.back() != '\n') mended_ += "\r\n";
        atEnd_ = true;
      }
    } else {
      StartRebuild(at);
    }
    mended_ += "END:VCARD\r\n";
  }
  // The text with every card standing alone; the number of cards.
  size_t Finish() {
    if (rebuilding_) {
      StartRebuild(text_.size());
      text_.clear();
      text_.shrink_to_fit();
      text_.swap(mended_);
    }
    return cards_;
  }

 private:
  void StartRebuild(size_t upTo) {
    if (!rebuilding_) {
      mended_.reserve(text_.size() + 64);
      rebuilding_ = true;
    }
    mended_.append(text_, kept_, upTo - kept_);
    kept_ = upTo;
  }
  // A line kept: as it stands in the text, or (mended by the reader, or `rewrite`) as `as`.
  void KeepAs(const ContentLine& line, std::string_view as, bool rewrite = false) {
    if (line.clean && !rewrite) return;
    StartRebuild(line.begin);
    mended_.append(as).append("\r\n");
    kept_ = line.end;
  }
  // The "=" of a pending soft line break is dropped: the value ends on its line (L10).
  void EndSoftBreak() {
    if (!softBreak_) return;
    if (softBreakMended_) {
      mended_.erase(softBreakAt_, 1);
    } else {
      if (softBreakAt_ < kept_) return;
      StartRebuild(softBreakAt_);
      kept_ = softBreakAt_ + 1;
    }
    softBreak_ = false;
    notes_.Add("a quoted-printable value cut at a soft line break, ended");
  }
  // Whether the kept line ends in a soft line break, and where its "=" stands.
  void NoteSoftBreak(const ContentLine& line) {
    softBreak_ = quotedPrintable_ && line.last == '=';
    if (!softBreak_) return;
    const std::string_view written = Trimmed(line.folded);
    softBreakMended_ = !line.clean;
    softBreakAt_ = line.clean ? static_cast<size_t>(written.data() - text_.data()) + written.size() - 1
                              : mended_.size() - 2 - (line.folded.size() - written.size()) - 1;
  }

  std::string& text_;
  RepairNotes& notes_;
  std::string mended_;         // the text rebuilt, once something was mended
  bool rebuilding_ = false;
  size_t kept_ = 0;            // bytes of `text_` already in `mended_`
  size_t cards_ = 0;
  bool agentBefore_ = false;   // the line before was a vCard 2.1 AGENT whose card follows
  bool agent_ = false;
  bool quotedPrintable_ = false;  // the value now is quoted-printable
  bool softBreak_ = false;     // the line before ends in a quoted-printable soft line break
  size_t softBreakAt_ = 0;     // where its "=" stands: in `text_`, or (softBreakMended_) in `mended_`
  bool softBreakMended_ = false;
  bool atEnd_ = false;         // the text's end reached, its last line ended
};

}  // namespace

size_t CloseCards(std::string& text, std::string& repairs, bool* holdsCalendar) {
  RepairNotes notes;
  CardSink sink(text, notes);
  ContentLineMachine machine(kCardFile, sink, notes);
  machine.Run(text);
  if (holdsCalendar) *holdsCalendar = machine.SawForeign();
  const size_t cards = sink.Finish();
  repairs = notes.Text();
  return cards;
}

bool HasTopLevelComponent(const std::string& components, const char* name) {
  int depth = 0;
  size_t pos = 0;
  while (pos < components.size()) {
    size_t end = components.find("\r\n", pos);
    if (end == std::string::npos) end = components.size();
    const std::string_view line(components.data() + pos, end - pos);
    pos = end + 2;
    if (std::string_view begun = Marker(line, "BEGIN"); !begun.empty()) {
      if (depth == 0 && NameIs(begun, name)) return true;
      ++depth;
    } else if (!Marker(line, "END").empty() && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Where a content line's name and parameters end: its first colon outside quotes (npos when
// it has none).
size_t HeadEnd(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

// The value of the CHARSET parameter in a line's head, and where it stands ("" when none).
std::string_view CharsetParameter(std::string_view line, size_t& at) {
  const std::string_view head = line.substr(0, HeadEnd(line));
  bool quoted = false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '"') quoted = !quoted;
    if (quoted || head[i] != ';') continue;
    constexpr std::string_view kName = "charset=";
    if (head.size() - i - 1 < kName.size() || !EqualsIgnoreCase(head.substr(i + 1, kName.size()), kName)) continue;
    size_t from = i + 1 + kName.size();
    size_t to = head.find_first_of(";,", from);
    if (to == std::string_view::npos) to = head.size();
    at = from;
    return head.substr(from, to - from);
  }
  return {};
}

// The line without its folds (CR LF and the blank after it).
std::string Unfold(std::string_view folded) {
  std::string unfolded;
  unfolded.reserve(folded.size());
  for (size_t i = 0; i < folded.size();) {
    const size_t fold = folded.find("\r\n", i);
    if (fold == std::string_view::npos || fold + 2 >= folded.size() ||
        (folded[fold + 2] != ' ' && folded[fold + 2] != '\t')) {
      unfolded.append(folded.substr(i));
      break;
    }
    unfolded.append(folded.substr(i, fold - i));
    i = fold + 3;
  }
  return unfolded;
}

// A line (its line end, when it has one, after it) folded at 75 octets, never inside a UTF-8
// sequence (RFC 5545 3.1), handed to `write` in pieces of about 64 KiB.
template <class Write>
void RefoldTo(std::string_view line, const Write& write) {
  constexpr size_t kPiece = size_t{1} << 16;
  std::string out;
  out.reserve(kPiece + 80);
  std::string_view end;
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
    end = line.substr(line.size() - 2);
    line.remove_suffix(2);
  }
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    if (static_cast<unsigned char>(line[i]) >= 0x80) n = std::max<size_t>(1, UTF8SequenceLength(line, i));
    if (width + n > 75) {
      out += "\r\n ";
      width = 1;
    }
    out.append(line.substr(i, n));
    width += n;
    i += n;
    if (out.size() >= kPiece) {
      write(out);
      out.clear();
    }
  }
  out.append(end);
  write(out);
}

// The same, as one text.
std::string Refold(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 25 + 4);
  RefoldTo(line, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// The charset a line's CHARSET parameter names, quotes off, and where the parameter's value
// stands in `line` (`label` is then that value as written); "" when none.
std::string NamedCharset(std::string_view line, size_t& at, std::string& label) {
  label = std::string(CharsetParameter(line, at));
  if (label.size() >= 2 && label.front() == '"' && label.back() == '"') return label.substr(1, label.size() - 2);
  return label;
}

bool NamesOtherThanUTF8(const std::string& charset) {
  return !charset.empty() && !CorvaneStringUtilities::IsUSASCIILabel(charset) && !EqualsIgnoreCase(charset, "utf-8") &&
         !EqualsIgnoreCase(charset, "utf8");
}

}  // namespace

std::string ContentLineToUTF8(std::string_view line, bool* guessed) {
  if (guessed) *guessed = false;
  size_t at = 0;
  std::string label;
  const std::string charset = NamedCharset(line, at, label);
  const bool named = NamesOtherThanUTF8(charset);
  if (!named && CorvaneStringUtilities::IsValidUTF8(line)) return std::string(line);
  std::string utf8;
  if (!named || !CharsetTextToUTF8(charset, line, utf8)) {
    if (CorvaneStringUtilities::IsValidUTF8(line)) return std::string(line);  // a name nothing knows, over text that is UTF-8
    utf8 = CorvaneStringUtilities::UTF8OrWindows1252ToUTF8(line);
    if (guessed) *guessed = true;
  }
  size_t after = 0;
  std::string written;
  if (!label.empty() && NamedCharset(utf8, after, written) == charset && written == label) utf8.replace(after, label.size(), "UTF-8");
  return utf8;
}

std::basic_streambuf<char>::int_type UTF8ContentLines::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Take(&ch, 1);
  return failed_ ? traits_type::eof() : c;
}

std::streamsize UTF8ContentLines::xsputn(const char* s, std::streamsize n) {
  Take(s, static_cast<size_t>(n));
  return failed_ ? 0 : n;
}

void UTF8ContentLines::Take(const char* s, size_t n) {
  for (size_t i = 0; i < n && !failed_;) {
    if (lineEnded_) {
      // The byte after a line end shows whether the line goes on.
      if (s[i] != ' ' && s[i] != '\t') EmitHeld();
      lineEnded_ = false;
    }
    if (line_.empty()) {
      // A whole line that stands in what was handed over goes out from there: a long one is
      // not copied to be judged.
      bool emitted = false;
      for (size_t at = i; const void* newline = std::memchr(s + at, '\n', n - at);) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(newline) - s) + 1;
        if (end == n) break;
        if (s[end] != ' ' && s[end] != '\t') {
          Emit(std::string_view(s + i, end - i));
          i = end;
          emitted = true;
          break;
        }
        at = end;
      }
      if (emitted) continue;
      // The rest is a line whose end, or whether it goes on, is still to come: held.
      line_.append(s + i, n - i);
      lineEnded_ = s[n - 1] == '\n';
      i = n;
      continue;
    }
    const void* newline = std::memchr(s + i, '\n', n - i);
    const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - s) + 1 : n;
    line_.append(s + i, end - i);
    lineEnded_ = newline != nullptr;
    i = end;
  }
}

void UTF8ContentLines::EmitHeld() {
  Emit(line_);
  line_.clear();
}

void UTF8ContentLines::Emit(std::string_view line) {
  if (line.empty() || failed_) return;
  const auto write = [this](std::string_view bytes) { out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); };
  // The head names the charset: read unfolded where a fold stands inside it (L1).
  const size_t headEnd = HeadEnd(line);
  const size_t firstBreak = line.find("\r\n");
  const bool foldedHead = firstBreak < headEnd && firstBreak + 2 < line.size();
  size_t at = 0;
  std::string label;
  const std::string charset = NamedCharset(foldedHead ? std::string_view(Unfold(line)) : line, at, label);
  const bool named = NamesOtherThanUTF8(charset);
  if (!named && CorvaneStringUtilities::IsValidUTF8(line)) {
    write(line);  // the common case: as it came, folds and all
  } else {
    // Judged unfolded (L1): a fold may cut a UTF-8 sequence, or a multi-byte charset's.
    const std::string unfolded = Unfold(line);
    if (!named && CorvaneStringUtilities::IsValidUTF8(unfolded)) {
      // UTF-8 once unfolded, so a fold cut a character: folded again between characters, in
      // pieces (a long value is not copied whole once more).
      RefoldTo(unfolded, write);
      if (!out_) failed_ = true;
      return;
    }
    bool guessed = false;
    std::string utf8 = ContentLineToUTF8(unfolded, &guessed);
    guessed_ = guessed_ || guessed;
    if (unfolded.size() == line.size()) {
      write(utf8);
    } else {
      // The folds stay where each part transcodes alone to the same text (a single-byte
      // charset); else the line is folded again, between characters.
      std::string asFolded = ContentLineToUTF8(line, nullptr);
      if (Unfold(asFolded) == utf8) write(asFolded);
      else write(Refold(utf8));
    }
  }
  if (!out_) failed_ = true;
}

bool UTF8ContentLines::Finish() {
  EmitHeld();
  lineEnded_ = false;
  return !failed_ && static_cast<bool>(out_);
}

}  // namespace CorvaneMIMEEngineCommon
