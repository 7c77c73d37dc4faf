#pragma once
// Mail text that claims to be UTF-8 but may hold bytes of another charset.
#include <functional>
#include <string>
#include <string_view>

#include "pst/ltp/property_write.h"

namespace CorvaneMIMEEngineCommon {

// UTF-8 to wide text where every byte that does not start a valid UTF-8 sequence is taken as
// the Latin-1 character of that value, so no text is lost; a NUL is U+FFFD (it would end the
// text for C-string readers).
std::wstring LenientUTF8ToWString(const std::string& text);
// The same for a C string from GMime, where null means absent: empty text.
std::wstring LenientUTF8ToWString(const char* textOrNull);
// The same reading of the bytes, straight to the UTF-16LE a PST string property stores, in
// pages of one data block each: a body of many megabytes is held once, as half the width of
// wide text, and its pages become the blocks of the value without another copy. A NUL is
// U+FFFD (a reader that takes the value as a C string would end it there), and sets
// `nulReplaced`. The same holds for every conversion to UTF-16LE below.
cvpst::utf16le_text LenientUTF8ToUTF16LE(std::string_view text, bool* nulReplaced = nullptr);
// UTF-16 code units (ICU's reading of another charset) as the UTF-16LE pages the same text
// gives above in its UTF-8 form: an unpaired surrogate is U+FFFD, as UTF-8 has no form for it;
// with crlf, an LF not preceded by CR becomes CR LF.
cvpst::utf16le_text UTF16UnitsToUTF16LE(const char16_t* units, size_t count, bool crlf, bool* nulReplaced = nullptr);

// Reads the text's next bytes into buffer (at most size): their number, 0 at its end, negative
// when it cannot be read.
using TextChunkReader = std::function<long long(char* buffer, size_t size)>;
// The same reading of a text read in chunks (a body straight from its message, never held
// whole as UTF-8 beside its UTF-16LE), in two passes: `rewind` starts each, the first counts
// (so every page is allocated once at its final size), the second writes. With crlf, an LF not
// preceded by CR becomes CR LF. False, out unchanged, when rewinding or a read fails or the
// second pass does not read what the first did.
bool LenientUTF8ToUTF16LE(const std::function<bool()>& rewind, const TextChunkReader& read, bool crlf,
                          cvpst::utf16le_text& out);
// The same, where a text of at least `laterFrom` bytes of UTF-16LE gets only the counting pass
// now: `out` holds its length, and its pages are made when the value is written, by reading
// the text again (copies of rewind and read are kept for that, and must stay usable), so that
// they go into the file's blocks one at a time. False, out unchanged, when a pass made now fails.
bool LenientUTF8ToUTF16LELater(const std::function<bool()>& rewind, const TextChunkReader& read, bool crlf,
                               size_t laterFrom, cvpst::utf16le_text& out, bool* nulReplaced = nullptr);

}  // namespace CorvaneMIMEEngineCommon
