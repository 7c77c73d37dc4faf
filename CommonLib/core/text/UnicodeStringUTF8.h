#pragma once
// ICU string to UTF-8. Kept apart so that only code already using ICU includes its headers.
#include <unicode/unistr.h>

#include <string>

namespace CorvaneMIMEEngineCommon {

// Appends the UTF-8 form of `source` to `target` and answers `target`.
inline std::string& UnicodeStringToUTF8(const icu::UnicodeString& source, std::string& target) {
  return source.toUTF8String(target);
}

}  // namespace CorvaneMIMEEngineCommon
