#pragma once
// Mail text that claims to be UTF-8 but may hold bytes of another charset.
#include <string>
#include <string_view>

#include "pst/ltp/property_write.h"

namespace CorvaneMIMEEngineCommon {

// UTF-8 to wide text where every byte that does not start a valid UTF-8 sequence is taken as
// the Latin-1 character of that value, so no text is lost.
std::wstring LenientUTF8ToWString(const std::string& text);
// The same for a C string from GMime, where null means absent: empty text.
std::wstring LenientUTF8ToWString(const char* textOrNull);
// The same reading of the bytes, straight to the UTF-16LE a PST string property stores, in
// pages of one data block each: a body of many megabytes is held once, as half the width of
// wide text, and its pages become the blocks of the value without another copy.
cvpst::utf16le_text LenientUTF8ToUTF16LE(std::string_view text);

}  // namespace CorvaneMIMEEngineCommon
