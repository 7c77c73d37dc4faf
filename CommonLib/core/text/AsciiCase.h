#pragma once
// ASCII case for protocol words and the names of files and folders (header names, parameter
// values, ".mbox", "Messages", "Accounts4.sqlite"): only A-Z and a-z change case, every other
// byte compares and copies exactly, whatever the user's locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

inline bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

// Wide text, e.g. a file title against an extension; the same ASCII-only rule.
inline bool EndsWithIgnoreCase(std::wstring_view text, std::wstring_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  const std::wstring_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (lower(tail[i]) != lower(suffix[i])) return false;
  return true;
}

// For C strings from GMime and the file system, where null means absent: equal to nothing.
inline bool EqualsIgnoreCase(const char* a, std::string_view b) { return a && EqualsIgnoreCase(std::string_view(a), b); }

}  // namespace CorvaneMIMEEngineCommon
