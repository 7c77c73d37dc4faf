#include "formats/ContentLineFile.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/AsciiCase.h"
#include "core/ReadLine.h"
#include "core/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::vector<unsigned char> line;
  while (ReadLine(in, line)) lines.emplace_back(line.begin(), line.end());
  return lines;
}

}  // namespace

bool ReadContentLineFile(const std::string& path, std::string& text, uint64_t& size) {
  text.clear();
  size = 0;
  std::ifstream in(path, std::ios::binary);  // a source file is only ever read
  if (!in) return false;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    raw.erase(0, 3);
  } else if (raw.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
    // UTF-16 with its mark: big-endian (FE FF) is swapped into the little-endian order the
    // converter reads; an odd last byte is dropped.
    std::string units = raw.substr(2, (raw.size() - 2) & ~size_t{1});
    if (b[0] == 0xFE) {
      for (size_t i = 0; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
    }
    raw = CorvaneStringUtilities::UTF16LEBytesToUTF8(units.data(), units.size());
  }
  size = raw.size();
  for (const std::string& line : Lines(raw)) {
    text += line;
    text += "\r\n";
  }
  return true;
}

std::string CalendarComponents(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  if (lines.empty() || !EqualsIgnoreCase(lines.front(), "BEGIN:VCALENDAR")) return text;
  std::string out;
  bool inCalendar = false;
  bool keep = false;  // the decision for the current (possibly folded) line
  int depth = 0;      // components open inside the calendar
  for (const std::string& line : lines) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (keep) out += line + "\r\n";
      continue;
    }
    keep = false;
    if (!inCalendar) {
      inCalendar = EqualsIgnoreCase(line, "BEGIN:VCALENDAR");
      depth = 0;
      continue;
    }
    if (depth == 0 && EqualsIgnoreCase(line, "END:VCALENDAR")) {
      inCalendar = false;
      continue;
    }
    if (StartsWithIgnoreCase(line, "BEGIN:")) ++depth;
    keep = depth > 0;
    if (StartsWithIgnoreCase(line, "END:") && depth > 0) --depth;
    if (keep) out += line + "\r\n";
  }
  return out;
}

bool HasTopLevelComponent(const std::string& components, const char* name) {
  const std::string begin = std::string("BEGIN:") + name;
  int depth = 0;
  for (const std::string& line : Lines(components)) {
    if (StartsWithIgnoreCase(line, "BEGIN:")) {
      if (depth == 0 && EqualsIgnoreCase(line, begin)) return true;
      ++depth;
    } else if (StartsWithIgnoreCase(line, "END:") && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace CorvaneMIMEEngineCommon
