#pragma once
// Text in its three engine forms (wide strings of UTF-32 code points, UTF-8 byte strings,
// bytes in a legacy or Internet charset named by a Windows code page) and the conversions
// between them, plus percent-encoding of URL text. ICU stays out of this header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CorvaneStringUtilities {

// One row of the code-page table. Records are made once, shared and never changed.
class TextEncodingInfo {
 public:
  TextEncodingInfo(bool available, int32_t codePage, std::string name, std::string label)
      : available(available), codePage(codePage), name(std::move(name)), label(std::move(label)) {}

  const bool available;     // ICU could open a converter for `name` when the record was made
  const int32_t codePage;   // Windows code page number
  const std::string name;   // charset name handed to ICU
  const std::string label;  // human-readable label

  // The record of a code page, or an empty pointer when the table has none. Thread-safe.
  static std::shared_ptr<TextEncodingInfo> GetEncodingInfo(int64_t codePage);
  static std::shared_ptr<TextEncodingInfo> UTF8();     // 65001
  static std::shared_ptr<TextEncodingInfo> UTF16LE();  // 1200
  static std::shared_ptr<TextEncodingInfo> UTF32LE();  // 12000
};

using TextEncodingInfoPtr = std::shared_ptr<TextEncodingInfo>;

// Every conversion below that takes an encoding needs a non-empty record. A charset that ICU
// cannot open raises std::runtime_error; a failed conversion writes an "ERROR: " line and
// answers an empty result. Characters a charset cannot express get ICU's substitution.
// UTF-16 strings hold code units in machine (little-endian) order, so their bytes are UTF-16LE.

std::u16string MultiBytesToUTF16LEBytes(const void* bytes, size_t length,
                                        const TextEncodingInfoPtr& encoding);
// An odd trailing byte is ignored (code page 1200 answers the bytes exactly as given).
std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* utf16leBytes, size_t length,
                                                    const TextEncodingInfoPtr& encoding);

std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes,
                                 const TextEncodingInfoPtr& encoding);
std::wstring MultiBytesToWString(const void* bytes, size_t length,
                                 const TextEncodingInfoPtr& encoding);
std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text,
                                               const TextEncodingInfoPtr& encoding);

std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text);
std::wstring UTF16LEBytesToWString(const void* utf16leBytes, size_t length);

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes,
                             const TextEncodingInfoPtr& encoding);
std::string MultiBytesToUTF8(const void* bytes, size_t length,
                             const TextEncodingInfoPtr& encoding);
std::string UTF16LEBytesToUTF8(const void* utf16leBytes, size_t length);
// Well-formed UTF-16LE appended to `out` as UTF-8 without ICU (the bytes its UTF-8 converter
// gives such text); false, with `out` as it was, at an unpaired surrogate, which is left to
// ICU's substitution. An odd trailing byte is ignored, as above.
bool AppendWellFormedUTF16LEAsUTF8(const void* utf16leBytes, size_t length, std::string& out);

std::string WStringToUTF8(const std::wstring& text);
std::wstring UTF8ToWString(const std::string& utf8);

// The length of the valid UTF-8 sequence at the start of `bytes` (`length` bytes left) and its
// code point in `code`; 0 when the bytes there are not the shortest form of a scalar value.
size_t ValidUTF8SequenceAt(const unsigned char* bytes, size_t length, uint32_t& code);
// True when every sequence of the bytes is valid UTF-8 (by ValidUTF8SequenceAt); `ascii`, when
// given, tells whether every byte was below 0x80.
bool IsValidUTF8(const unsigned char* bytes, size_t length, bool* ascii = nullptr);
bool IsValidUTF8(std::string_view text, bool* ascii = nullptr);

// Converts through UTF-16 and copies at most `targetCapacity` bytes (no terminator; a cut may
// split a multi-byte character). Answers the number of bytes placed in `target`.
size_t ConvertCharset(const void* source, size_t sourceLength,
                      const TextEncodingInfoPtr& sourceEncoding, void* target,
                      size_t targetCapacity, const TextEncodingInfoPtr& targetEncoding);

// Mail charset labels that the WHATWG Encoding Standard decodes as windows-1252 (iso-8859-1,
// latin1, us-ascii and their aliases, windows-1252 itself), compared without regard to case:
// mail from Windows clients often labels windows-1252 text so, and C1 control characters are
// never meant in mail text, while true ISO-8859-1 and ASCII text reads the same either way.
bool IsWindows1252Label(std::string_view label);
// A US-ASCII label (or none) on text that holds 8-bit bytes.
bool IsUSASCIILabel(std::string_view label);
// The bytes as windows-1252, as UTF-8 (0x81, 0x8D, 0x8F, 0x90 and 0x9D, which the code page
// leaves unassigned, as the C1 characters of those values, as WHATWG reads them).
std::string Windows1252ToUTF8(std::string_view bytes);
// Well-formed UTF-8 as it is, every other byte as its windows-1252 character: text labelled
// US-ASCII that holds 8-bit bytes holds UTF-8 as often as windows-1252.
std::string UTF8OrWindows1252ToUTF8(std::string_view bytes);

// Percent-encoding: keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as "%XX" (upper-case
// hex). Unescaping reads "%XX" of either case, leaves a broken escape as it is, and keeps a
// decoded NUL and what follows it. Empty in, empty out.
std::string URLEscape(const std::string& text);
std::string URLUnescape(const std::string& text);

}  // namespace CorvaneStringUtilities
