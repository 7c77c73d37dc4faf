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
// Leniencies toward broken files. The reader of content lines and the readers of cards and of
// calendars over it apply these, and no others; each comes with the shape of file that asks
// for it.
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
//  L7 An END that closes nothing: dropped; after lines left out, it ends a component or card
//     whose BEGIN line was lost, which is left out and said so.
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
// an END that matches none closes nothing (UnmatchedEnd).
class ComponentStack {
 public:
  static constexpr size_t kNone = std::string::npos;
  bool Empty() const { return open_.empty(); }
  size_t Depth() const { return open_.size(); }
  const std::string& Innermost() const { return open_.back(); }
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

// An END line of `name` that closes nothing (L7): after lines left out (`afterLostLines`), it
// ends a component whose BEGIN line was lost, which is left out; else it is dropped. Said so,
// a card (in a vCard file) in the words for cards.
void UnmatchedEnd(RepairNotes& notes, std::string_view name, bool afterLostLines, bool card = false) {
  if (afterLostLines) notes.Add("a " + (card ? std::string("card") : std::string(name)) + " without its BEGIN line, left out");
  else notes.Add("END:" + (card ? std::string("VCARD") : std::string(name)) + " that closes nothing, dropped");
}

// What calendar text inside a vCard file is, in words for the log (L8): a component an item
// would have come from.
const char* CalendarItemWords(std::string_view name) {
  if (NameIs(name, "VEVENT")) return "an event of a calendar, left out";
  if (NameIs(name, "VTODO")) return "a task of a calendar, left out";
  if (NameIs(name, "VJOURNAL")) return "a journal entry of a calendar, left out";
  return nullptr;
}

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

CalendarParts SplitCalendar(const std::string& text) {
  CalendarParts parts;
  RepairNotes notes;
  ComponentStack open;  // the components open now
  bool inCalendar = false;
  enum class Into { Nothing, Components, Properties } into = Into::Nothing;  // for folded lines
  size_t pos = 0;
  // A new object's components get room for the rest of the text at once, so that a large one
  // is never copied while it grows (the room not used is never touched, and given back where
  // the object ends well short of it).
  auto begin = [&] {
    parts.objects.emplace_back();
    parts.objects.back().components.reserve(text.size() - pos);
  };
  auto fit = [&] {
    if (parts.objects.empty()) return;
    std::string& components = parts.objects.back().components;
    if (components.capacity() > 2 * components.size() + (size_t{1} << 20)) components.shrink_to_fit();
  };
  // The object lines go to: the one begun last, or (before any) one without properties.
  auto object = [&]() -> CalendarObject& {
    if (parts.objects.empty()) begin();
    return parts.objects.back();
  };
  auto closeOpen = [&](size_t keep) {
    open.CloseTo(keep, [&](const std::string& name) {
      notes.Add(name + " left open, closed");
      object().components += "END:" + name + "\r\n";
    });
  };
  bool propertiesSinceMarker = false;  // lines taken as the calendar's own since the last marker
  ComponentStack cards;  // a vCard card standing among the calendar's lines, open
  ContentLineReader reader(text, notes);
  ContentLine read;
  while (reader.Next(read)) {
    pos = read.end;
    if (read.blank) continue;  // blank lines hold nothing
    const std::string_view line = read.text;
    const std::string_view folded = read.folded;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation with no line before it: it goes where the last line went.
      if (into == Into::Components) object().components.append(folded).append("\r\n");
      else if (into == Into::Properties) object().properties.append(folded).append("\r\n");
      else notes.Hold("text outside any calendar object, left out");
      continue;
    }
    into = Into::Nothing;
    if (!cards.Empty()) {
      // A vCard card is no calendar component: left out whole, AGENT cards inside it too.
      if (NameIs(Marker(line, "BEGIN"), "VCARD")) cards.Open("VCARD");
      else if (NameIs(Marker(line, "END"), "VCARD")) cards.CloseTo(cards.Depth() - 1);
      continue;
    }
    if (open.Empty() && NameIs(Marker(line, "BEGIN"), "VCARD")) {
      cards.Open("VCARD");
      parts.holdsCards = true;
      notes.Add("a vCard card, left out");
      continue;
    }
    bool withParameters = false;
    if (!Marker(line, "BEGIN").empty() || (!Marker(line, "END").empty() && !open.Empty())) propertiesSinceMarker = false;
    if (std::string_view name = Marker(line, "BEGIN", &withParameters); !name.empty()) {
      if (withParameters) notes.Add("BEGIN line with parameters, written without them");
      if (NameIs(name, "VCALENDAR")) {
        // A calendar object begins: whatever was left open before it ends here.
        closeOpen(0);
        if (inCalendar) notes.Add("VCALENDAR left open, closed");
        fit();
        begin();
        inCalendar = true;
        continue;
      }
      open.Open(name);
      object().components.append("BEGIN:").append(name).append("\r\n");
      into = Into::Components;
      continue;
    }
    if (std::string_view name = Marker(line, "END", &withParameters); !name.empty()) {
      if (withParameters) notes.Add("END line with parameters, written without them");
      if (NameIs(name, "VCALENDAR")) {
        if (!inCalendar) {
          notes.Add("END:VCALENDAR that closes nothing, dropped");
          continue;
        }
        closeOpen(0);
        fit();
        inCalendar = false;
        continue;
      }
      const size_t after = open.DepthAfterEnd(name);
      if (after == ComponentStack::kNone) {
        // After lines left out, or taken as the calendar's own, it ends a component whose
        // BEGIN line was lost: that component is what is missing.
        const bool lost = notes.DropHeld();
        UnmatchedEnd(notes, name, lost || propertiesSinceMarker);
        propertiesSinceMarker = false;
        continue;
      }
      closeOpen(after + 1);
      object().components.append("END:").append(name).append("\r\n");
      open.CloseTo(after);
      continue;
    }
    if (!open.Empty()) {
      object().components.append(folded).append("\r\n");
      into = Into::Components;
    } else if (inCalendar) {
      CalendarObject& current = object();
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && NameIs(Trimmed(line.substr(0, std::min(colon, line.find(';')))), "VERSION")) {
        current.version = std::string(Trimmed(line.substr(colon + 1)));
      } else {
        current.properties.append(folded).append("\r\n");
        into = Into::Properties;
        propertiesSinceMarker = true;
      }
    }
    else {
      // Text outside every calendar object and component is no calendar's: left out, said so.
      notes.Hold("text outside any calendar object, left out");
    }
  }
  closeOpen(0);
  fit();
  if (inCalendar) notes.Add("VCALENDAR left open, closed");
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

size_t CloseCards(std::string& text, std::string& repairs, bool* holdsCalendar) {
  RepairNotes notes;
  std::string mended;        // the text rebuilt, once something was mended
  bool rebuilding = false;
  size_t kept = 0;           // bytes of `text` already in `mended`
  size_t cards = 0;
  ComponentStack open;       // the cards open now (an AGENT's inside its card)
  bool agentBefore = false;  // the line before was a vCard 2.1 AGENT whose card follows
  bool quotedPrintable = false;  // the value now is quoted-printable
  bool softBreak = false;    // the line before ends in a quoted-printable soft line break
  size_t softBreakAt = 0;    // where its "=" stands: in `text`, or (softBreakMended) in `mended`
  bool softBreakMended = false;
  ComponentStack calendar;   // calendar components open outside every card (L8)
  if (holdsCalendar) *holdsCalendar = false;
  auto startRebuild = [&](size_t upTo) {
    if (!rebuilding) {
      mended.reserve(text.size() + 64);
      rebuilding = true;
    }
    mended.append(text, kept, upTo - kept);
    kept = upTo;
  };
  // The "=" of a pending soft line break is dropped: the value ends on its line (L10).
  // Every card open ends here, its END:VCARD written (L6).
  const auto closeCards = [&] { open.CloseTo(0, [&](const std::string&) { mended += "END:VCARD\r\n"; }); };
  auto endSoftBreak = [&] {
    if (!softBreak) return;
    if (softBreakMended) {
      mended.erase(softBreakAt, 1);
    } else {
      if (softBreakAt < kept) return;
      startRebuild(softBreakAt);
      kept = softBreakAt + 1;
    }
    softBreak = false;
    notes.Add("a quoted-printable value cut at a soft line break, ended");
  };
  // Lines [from, to) are left out.
  auto leaveOut = [&](size_t from, size_t to, const char* what) {
    startRebuild(from);
    kept = to;
    softBreak = false;
    if (what) notes.Add(what);
  };
  // A line kept: as it stands in the text, or (mended by the reader) as `as`.
  auto keep = [&](const ContentLine& line, std::string_view as) {
    if (line.clean) return;
    startRebuild(line.begin);
    mended.append(as).append("\r\n");
    kept = line.end;
  };
  // Whether the kept line ends in a soft line break, and where its "=" stands.
  auto noteSoftBreak = [&](const ContentLine& line) {
    softBreak = quotedPrintable && line.last == '=';
    if (!softBreak) return;
    const std::string_view written = Trimmed(line.folded);
    softBreakMended = !line.clean;
    softBreakAt = line.clean ? static_cast<size_t>(written.data() - text.data()) + written.size() - 1
                             : mended.size() - 2 - (line.folded.size() - written.size()) - 1;
  };
  ContentLineReader reader(text, notes);
  ContentLine read;
  while (reader.Next(read)) {
    if (read.blank) {
      if (!read.clean) leaveOut(read.begin, read.end, nullptr);  // NUL bytes, said so by the reader
      else softBreak = false;                                   // blank lines hold nothing
      continue;
    }
    const std::string_view line = read.text;
    const bool isCardBegin = NameIs(Marker(line, "BEGIN"), "VCARD");
    const bool isCardEnd = NameIs(Marker(line, "END"), "VCARD");
    if (softBreak) {
      // A card's own marker line never continues a value: the value before was cut short.
      if (isCardBegin || isCardEnd) {
        endSoftBreak();
      } else {
        keep(read, read.folded);
        noteSoftBreak(read);
        continue;
      }
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation with no line before it, at the text's start: no card's.
      leaveOut(read.begin, read.end, nullptr);
      notes.Hold("text outside any card, left out");
      continue;
    }
    const bool agent = agentBefore;
    agentBefore = false;
    quotedPrintable = false;
    if (isCardBegin && calendar.Empty()) {
      if (!open.Empty() && !agent) {
        // The card before was cut short: it ends here, so this one stands alone.
        startRebuild(read.begin);
        closeCards();
        notes.Add("a card without END:VCARD, closed");
      }
      if (open.Empty()) ++cards;
      open.Open("VCARD");
      keep(read, line);
      continue;
    }
    if (isCardEnd && calendar.Empty()) {
      if (open.Empty()) {
        // After lines left out, it ends a card whose BEGIN line was lost.
        const bool lost = notes.DropHeld();
        leaveOut(read.begin, read.end, nullptr);
        UnmatchedEnd(notes, "VCARD", lost, true);
        continue;
      }
      open.CloseTo(open.Depth() - 1);
      keep(read, line);
      continue;
    }
    if (open.Empty()) {
      // Calendar text is no card: what it holds is named (L8).
      const std::string_view begun = Marker(line, "BEGIN");
      const std::string_view ended = Marker(line, "END");
      if (!begun.empty() && (!calendar.Empty() || NameIs(begun, "VCALENDAR") || CalendarItemWords(begun))) {
        if (holdsCalendar) *holdsCalendar = true;
        if (const char* words = CalendarItemWords(begun); words && (calendar.Empty() || NameIs(calendar.Innermost(), "VCALENDAR")))
          notes.Add(words);
        calendar.Open(begun);
        leaveOut(read.begin, read.end, nullptr);
        continue;
      }
      if (!ended.empty() && !calendar.Empty()) {
        if (const size_t after = calendar.DepthAfterEnd(ended); after != ComponentStack::kNone) calendar.CloseTo(after);
        leaveOut(read.begin, read.end, nullptr);
        continue;
      }
      if (!calendar.Empty()) {
        leaveOut(read.begin, read.end, nullptr);
        continue;
      }
      // Text between cards is no card: a reader would stop there and lose the cards after it.
      leaveOut(read.begin, read.end, nullptr);
      notes.Hold("text outside any card, left out");
      continue;
    }
    keep(read, read.folded);
    const size_t colon = line.find(':');
    const std::string_view head = line.substr(0, colon);
    const std::string_view name = line.substr(0, std::min(colon, line.find(';')));
    agentBefore = colon != std::string_view::npos && NameIs(name, "AGENT") && Trimmed(line.substr(colon + 1)).empty();
    quotedPrintable = AsciiLower(std::string(head)).find("quoted-printable") != std::string::npos;
    noteSoftBreak(read);
  }
  if (!open.Empty()) {
    endSoftBreak();
    startRebuild(text.size());
    if (!mended.empty() && mended.back() != '\n') mended += "\r\n";
    closeCards();
    notes.Add("a card without END:VCARD, closed");
  }
  if (rebuilding) {
    startRebuild(text.size());
    text.clear();
    text.shrink_to_fit();
    text.swap(mended);
  }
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
