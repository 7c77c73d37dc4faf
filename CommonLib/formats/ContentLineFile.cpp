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

// Where the next part of a folded line starts at or after `pos` (the start of a line): a line
// that begins with a blank, also past blank lines that stand inside the fold; npos when the
// line at `pos` does not continue the one before. `blankLines` is set when some were passed.
size_t NextFoldedPart(const std::string& text, size_t pos, bool* blankLines = nullptr) {
  size_t at = pos;
  while (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') at += 2;
  if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) return std::string::npos;
  if (blankLines && at != pos) *blankLines = true;
  return at;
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
  std::vector<std::string> open;  // the components open now, outermost first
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
    while (open.size() > keep) {
      notes.Add(open.back() + " left open, closed");
      object().components += "END:" + open.back() + "\r\n";
      open.pop_back();
    }
  };
  std::string unfolded;  // a line folded over several, joined (RFC 5545 3.1 folds anywhere)
  std::string foldedCopy;  // such a line as folded, where blank lines inside the fold went
  bool propertiesSinceMarker = false;  // lines taken as the calendar's own since the last marker
  int cardDepth = 0;     // inside a vCard card standing among the calendar's lines
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const size_t lineStart = pos;
    std::string_view raw(text.data() + pos, end - pos);
    pos = std::min(end + 2, text.size());
    if (Trimmed(raw).empty()) continue;  // blank lines hold nothing
    if (raw[0] == ' ' || raw[0] == '\t') {
      // A continuation with no line before it (after a blank line): it goes where the last
      // line went.
      if (into == Into::Components) object().components.append(raw).append("\r\n");
      else if (into == Into::Properties) object().properties.append(raw).append("\r\n");
      continue;
    }
    // The line with its continuations: read unfolded, written as it was folded. A blank line
    // inside the fold is no line: it goes, and the fold goes on after it.
    std::string_view folded = raw;
    if (NextFoldedPart(text, pos) != std::string::npos) {
      unfolded.assign(raw);
      bool blankLines = false;
      foldedCopy.clear();
      for (size_t part; (part = NextFoldedPart(text, pos, &blankLines)) != std::string::npos;) {
        size_t more = text.find("\r\n", part);
        if (more == std::string::npos) more = text.size();
        unfolded.append(text, part + 1, more - part - 1);
        if (part != pos || !foldedCopy.empty()) {
          if (foldedCopy.empty()) foldedCopy.assign(text, lineStart, end - lineStart);
          foldedCopy.append("\r\n").append(text, part, more - part);
        }
        end = more;
        pos = std::min(more + 2, text.size());
      }
      if (blankLines) notes.Add("a blank line inside a folded line, dropped");
      raw = unfolded;
      folded = foldedCopy.empty() ? std::string_view(text.data() + lineStart, end - lineStart)
                                  : std::string_view(foldedCopy);
    }
    into = Into::Nothing;
    const std::string_view line = Trimmed(raw);
    if (line.find_first_not_of('\0') == std::string_view::npos) {
      // NUL bytes where a file was cut short by a crash hold nothing.
      notes.Add("NUL bytes, left out");
      continue;
    }
    if (cardDepth > 0) {
      // A vCard card is no calendar component: left out whole, AGENT cards inside it too.
      if (NameIs(Marker(line, "BEGIN"), "VCARD")) ++cardDepth;
      else if (NameIs(Marker(line, "END"), "VCARD")) --cardDepth;
      continue;
    }
    if (open.empty() && NameIs(Marker(line, "BEGIN"), "VCARD")) {
      cardDepth = 1;
      parts.holdsCards = true;
      notes.Add("a vCard card, left out");
      continue;
    }
    bool withParameters = false;
    if (!Marker(line, "BEGIN").empty() || (!Marker(line, "END").empty() && !open.empty())) propertiesSinceMarker = false;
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
      open.emplace_back(name);
      if (withParameters) object().components.append("BEGIN:").append(name).append("\r\n");
      else object().components.append(line).append("\r\n");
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
      // An END closes the innermost open component of its name, and those inside it that
      // were left open; an END that matches none is dropped.
      size_t match = open.size();
      while (match > 0 && !NameIs(open[match - 1], name)) --match;
      if (match == 0) {
        // After lines left out, or taken as the calendar's own, it ends a component whose
        // BEGIN line was lost: that component is what is missing.
        if (notes.DropHeld() || propertiesSinceMarker)
          notes.Add("a " + std::string(name) + " without its BEGIN line, left out");
        else
          notes.Add("END:" + std::string(name) + " that closes nothing, dropped");
        propertiesSinceMarker = false;
        continue;
      }
      closeOpen(match);
      if (withParameters) object().components.append("END:").append(name).append("\r\n");
      else object().components.append(line).append("\r\n");
      open.pop_back();
      continue;
    }
    if (!open.empty()) {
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
  int depth = 0;             // cards open now
  bool agentBefore = false;  // the line before was a vCard 2.1 AGENT whose card follows
  std::string head;          // the name and parameters of the line now, continuations and all
  bool softBreak = false;    // the line before ends in a quoted-printable soft line break
  size_t softBreakAt = 0;    // where its "=" stands
  if (holdsCalendar) *holdsCalendar = false;
  auto startRebuild = [&](size_t upTo) {
    if (!rebuilding) {
      mended.reserve(text.size() + 64);
      rebuilding = true;
    }
    mended.append(text, kept, upTo - kept);
    kept = upTo;
  };
  // The "=" of a pending soft line break is dropped: the value ends on its line.
  auto endSoftBreak = [&] {
    if (!softBreak || softBreakAt < kept) return;
    startRebuild(softBreakAt);
    kept = softBreakAt + 1;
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
  std::string unfolded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const size_t lineStart = pos;
    const std::string_view raw(text.data() + pos, end - pos);
    pos = std::min(end + 2, text.size());
    const std::string_view physical = Trimmed(raw);
    if (physical.find('\0') != std::string_view::npos &&
        physical.find_first_not_of('\0') == std::string_view::npos) {
      // NUL bytes where a file was cut short by a crash hold nothing.
      leaveOut(lineStart, pos, "NUL bytes, left out");
      continue;
    }
    if (physical.empty() && lineStart > 0 && NextFoldedPart(text, pos) != std::string::npos) {
      // A blank line inside a folded line is no line: a reader would end the line there.
      leaveOut(lineStart, pos, "a blank line inside a folded line, dropped");
      continue;
    }
    const bool folded = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    if (softBreak && !folded) {
      // A card's own marker line never continues a value: the value before was cut short.
      if (NameIs(Marker(physical, "BEGIN"), "VCARD") || NameIs(Marker(physical, "END"), "VCARD")) endSoftBreak();
    }
    const bool continued = softBreak || folded;
    // A line folded over several is read whole (RFC 6350 3.2 folds anywhere).
    std::string_view line = physical;
    if (!continued && NextFoldedPart(text, pos) != std::string::npos) {
      unfolded.assign(physical);
      for (size_t p = pos; (p = NextFoldedPart(text, p)) != std::string::npos;) {
        size_t e = text.find("\r\n", p);
        if (e == std::string::npos) e = text.size();
        unfolded.append(text, p + 1, e - p - 1);
        p = std::min(e + 2, text.size());
      }
      line = Trimmed(unfolded);
    }
    if (!continued) head = AsciiLower(std::string(line.substr(0, line.find(':'))));
    softBreak = !physical.empty() && physical.back() == '=' && head.find("quoted-printable") != std::string::npos;
    if (softBreak) softBreakAt = lineStart + physical.size() - 1;
    if (continued) {
      // A folded line outside every card goes with the line it continues.
      if (depth == 0 && rebuilding && kept == lineStart) {
        kept = pos;
        softBreak = false;
      }
      continue;
    }
    const bool agent = agentBefore;
    agentBefore = false;
    if (NameIs(Marker(line, "BEGIN"), "VCARD")) {
      if (depth > 0 && !agent) {
        // The card before was cut short: it ends here, so this one stands alone.
        startRebuild(lineStart);
        for (; depth > 0; --depth) mended += "END:VCARD\r\n";
        notes.Add("a card without END:VCARD, closed");
      }
      if (depth == 0) ++cards;
      ++depth;
      continue;
    }
    if (NameIs(Marker(line, "END"), "VCARD")) {
      if (depth == 0) {
        // After lines left out, it ends a card whose BEGIN line was lost.
        const bool card = notes.DropHeld();
        leaveOut(lineStart, pos, card ? "a card without its BEGIN line, left out" : "END:VCARD that closes nothing, dropped");
        continue;
      }
      --depth;
      continue;
    }
    if (depth == 0) {
      if (physical.empty()) continue;  // blank lines between cards hold nothing
      if (holdsCalendar && NameIs(Marker(line, "BEGIN"), "VCALENDAR")) *holdsCalendar = true;
      // Text between cards is no card: a reader would stop there and lose the cards after it.
      leaveOut(lineStart, pos, nullptr);
      notes.Hold("text outside any card, left out");
      continue;
    }
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, std::min(colon, line.find(';')));
    agentBefore = colon != std::string_view::npos && NameIs(name, "AGENT") && Trimmed(line.substr(colon + 1)).empty();
  }
  if (depth > 0) {
    endSoftBreak();
    startRebuild(text.size());
    if (!mended.empty() && mended.back() != '\n') mended += "\r\n";
    for (; depth > 0; --depth) mended += "END:VCARD\r\n";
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

bool IsUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = UTF8SequenceLength(text, i);
    if (n < 2) return false;
    i += n;
  }
  return true;
}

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

}  // namespace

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
      if (s[i] != ' ' && s[i] != '\t') Emit();
      lineEnded_ = false;
    }
    const void* newline = std::memchr(s + i, '\n', n - i);
    const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - s) + 1 : n;
    line_.append(s + i, end - i);
    lineEnded_ = newline != nullptr;
    i = end;
  }
}

void UTF8ContentLines::Emit() {
  if (line_.empty() || failed_) return;
  if (IsUTF8(line_)) {
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  } else {
    // The head is read unfolded: a fold may stand anywhere in it.
    std::string unfolded;
    for (size_t i = 0; i < line_.size(); ++i) {
      if (line_[i] == '\r' && i + 2 < line_.size() && line_[i + 1] == '\n' && (line_[i + 2] == ' ' || line_[i + 2] == '\t'))
        i += 2;
      else
        unfolded += line_[i];
    }
    size_t at = 0;
    const std::string label(CharsetParameter(unfolded, at));
    const std::string bare = label.size() >= 2 && label.front() == '"' && label.back() == '"'
                                 ? label.substr(1, label.size() - 2)
                                 : label;
    std::string utf8;
    const bool named = !bare.empty() && !CorvaneStringUtilities::IsUSASCIILabel(bare) &&
                       !EqualsIgnoreCase(bare, "utf-8") && !EqualsIgnoreCase(bare, "utf8");
    std::string_view source = line_;
    if (!label.empty()) {
      // The parameter is rewritten: in the line as folded where a fold does not cut it.
      size_t foldedAt = 0;
      if (CharsetParameter(line_, foldedAt) != label) source = unfolded;
    }
    if (!named || !CharsetTextToUTF8(bare, source, utf8)) {
      utf8 = CorvaneStringUtilities::UTF8OrWindows1252ToUTF8(source);
      guessed_ = true;
    }
    if (!label.empty() && CharsetParameter(utf8, at) == label) utf8.replace(at, label.size(), "UTF-8");
    out_.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
  }
  line_.clear();
  if (!out_) failed_ = true;
}

bool UTF8ContentLines::Finish() {
  Emit();
  lineEnded_ = false;
  return !failed_ && static_cast<bool>(out_);
}

}  // namespace CorvaneMIMEEngineCommon
