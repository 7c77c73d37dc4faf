#include "formats/ContentLineFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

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

// "BEGIN"/"END" lines: the component's name, or empty when `line` is no such line.
std::string_view Marker(std::string_view line, std::string_view word) {
  if (line.size() <= word.size() || line[word.size()] != ':') return {};
  if (!EqualsIgnoreCase(line.substr(0, word.size()), word)) return {};
  return Trimmed(line.substr(word.size() + 1));
}

bool NameIs(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

}  // namespace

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
  std::vector<std::string> open;  // the components open now, outermost first
  int calendars = 0;              // calendar objects begun so far
  bool inCalendar = false;
  enum class Into { Nothing, Components, Properties } into = Into::Nothing;  // for folded lines
  auto closeOpen = [&] {
    while (!open.empty()) {
      parts.components += "END:" + open.back() + "\r\n";
      open.pop_back();
    }
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + pos, end - pos);
    pos = end + 2;
    if (Trimmed(raw).empty()) continue;  // blank lines hold nothing
    if (raw[0] == ' ' || raw[0] == '\t') {
      if (into == Into::Components) parts.components.append(raw).append("\r\n");
      else if (into == Into::Properties) parts.properties.append(raw).append("\r\n");
      continue;
    }
    into = Into::Nothing;
    const std::string_view line = Trimmed(raw);
    if (std::string_view name = Marker(line, "BEGIN"); !name.empty()) {
      if (NameIs(name, "VCALENDAR")) {
        // A calendar object begins: whatever was left open before it ends here.
        closeOpen();
        inCalendar = true;
        ++calendars;
        continue;
      }
      open.emplace_back(name);
      parts.components.append(line).append("\r\n");
      into = Into::Components;
      continue;
    }
    if (std::string_view name = Marker(line, "END"); !name.empty()) {
      if (NameIs(name, "VCALENDAR")) {
        closeOpen();
        inCalendar = false;
        continue;
      }
      // An END closes the innermost open component of its name, and those inside it that
      // were left open; an END that matches none is dropped.
      size_t match = open.size();
      while (match > 0 && !NameIs(open[match - 1], name)) --match;
      if (match == 0) continue;
      while (open.size() > match) {
        parts.components += "END:" + open.back() + "\r\n";
        open.pop_back();
      }
      parts.components.append(line).append("\r\n");
      open.pop_back();
      continue;
    }
    if (!open.empty()) {
      parts.components.append(raw).append("\r\n");
      into = Into::Components;
    } else if (inCalendar && calendars == 1) {
      if (line.size() > 8 && StartsWithIgnoreCase(line, "VERSION:")) {
        parts.version = std::string(Trimmed(line.substr(8)));
      } else {
        parts.properties.append(raw).append("\r\n");
        into = Into::Properties;
      }
    }
    // Other lines outside every component (a later calendar's own lines, stray text) hold
    // nothing an output keeps.
  }
  closeOpen();
  return parts;
}

std::string CalendarComponents(const std::string& text) { return SplitCalendar(text).components; }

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

}  // namespace CorvaneMIMEEngineCommon
