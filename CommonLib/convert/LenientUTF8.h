#pragma once
// Mail text that claims to be UTF-8 but may hold bytes of another charset.
#include <string>

namespace CorvaneMIMEEngineCommon {

// UTF-8 to wide text where every byte that does not start a valid UTF-8 sequence is taken as
// the Latin-1 character of that value, so no text is lost.
std::wstring LenientUTF8ToWString(const std::string& text);
// The same for a C string from GMime, where null means absent: empty text.
std::wstring LenientUTF8ToWString(const char* textOrNull);

}  // namespace CorvaneMIMEEngineCommon
