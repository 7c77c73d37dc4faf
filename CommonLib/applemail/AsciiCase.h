#pragma once
// ASCII comparisons without regard to case, for the names Apple Mail gives its files and
// folders (".mbox", "Messages", "Accounts4.sqlite", ".DS_Store"); other bytes compare exactly.
#include <cstddef>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

}  // namespace CorvaneMIMEEngineCommon
