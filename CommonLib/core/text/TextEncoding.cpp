/*
 * Converts text between Windows code pages, UTF-8, UTF-16LE bytes and wide strings, and
 * percent-escapes and unescapes URL text. A code page number leads through a fixed table to an
 * encoding record, which the general conversions use to open an ICU converter, with UTF-16 as the
 * form between any two charsets. Conversions among UTF-8, UTF-16LE and wide strings first try a
 * direct routine and start again through ICU when it meets malformed input. A null encoding or a
 * charset ICU cannot open raises std::runtime_error, while a failure during conversion writes an
 * error line and gives an empty result. Converters live for one call, so the encoding records are
 * the only state that calls share.
 */
#include "core/text/TextEncoding.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/io/Coding.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/HexDigit.h"
#include "core/text/AsciiCase.h"

// UTF-16 strings are handed around as their little-endian bytes and wide strings as UTF-32LE.
static_assert(sizeof(wchar_t) == 4, "wide strings must hold UTF-32 code points");
static_assert(std::endian::native == std::endian::little, "UTF-16LE/UTF-32LE views need a little-endian machine");

namespace CorvaneStringUtilities {
namespace {

struct CodePageRow {
  // 0 marks the end of the table, so no real row may use it.
  int32_t codePage;
  // Passed to ICU's ucnv_open as it stands, and quoted in the error messages of a failed
  // conversion.
  const char* name;
  const char* label;
};

// Windows code pages and the ICU charset names that stand for them. The closing row ends walks.
const CodePageRow kCodePageTable[] = {
    {864, "IBM864", "Arabic (864)"},
    {708, "ASMO-708", "Arabic (ASMO 708)"},
    {720, "DOS-720", "Arabic (DOS)"},
    {28596, "ISO-8859-6", "Arabic (ISO)"},
    {1256, "WINDOWS-1256", "Arabic (Windows)"},
    {775, "IBM775", "Baltic (DOS)"},
    {28594, "ISO-8859-4", "Baltic (ISO)"},
    {1257, "WINDOWS-1257", "Baltic (Windows)"},
    {852, "IBM852", "Central European (DOS)"},
    {28592, "iso-8859-2", "Central European (ISO)"},
    {1250, "windows-1250", "Central European (Windows)"},
    {950, "big5", "Chinese Traditional (Big5)"},
    {51936, "EUC-CN", "Chinese Simplified (EUC)"},
    {54936, "GB18030", "Chinese Simplified (GB18030)"},
    {936, "gb2312", "Chinese Simplified (GB2312)"},
    {52936, "hz-gb-2312", "Chinese Simplified (HZ)"},
    {866, "CP866", "Cyrillic (DOS)"},
    {28595, "iso-8859-5", "Cyrillic (ISO)"},
    {20866, "koi8-r", "Cyrillic (KOI8-R)"},
    {21866, "koi8-u", "Cyrillic (KOI8-U)"},
    {1251, "windows-1251", "Cyrillic (Windows)"},
    {28603, "iso-8859-13", "Estonian (ISO)"},
    {863, "IBM863", "French Canadian (DOS)"},
    {737, "IBM737", "Greek (DOS)"},
    {869, "IBM869", "Greek, Modern (DOS)"},
    {28597, "iso-8859-7", "Greek (ISO)"},
    {1253, "windows-1253", "Greek (Windows)"},
    {862, "DOS-862", "Hebrew (DOS)"},
    {38598, "iso-8859-8-i", "Hebrew (ISO-Logical)"},
    {28598, "iso-8859-8", "Hebrew (ISO-Visual)"},
    {1255, "windows-1255", "Hebrew (Windows)"},
    {37, "IBM037", "IBM EBCDIC (US-Canada)"},
    {500, "IBM500", "IBM EBCDIC (International)"},
    {875, "cp875", "IBM EBCDIC (Greek Modern)"},
    {870, "IBM870", "IBM EBCDIC (Multilingual Latin-2)"},
    {1026, "IBM1026", "IBM EBCDIC (Turkish Latin-5)"},
    {1047, "IBM01047", "IBM Latin-1"},
    {1140, "IBM01140", "IBM EBCDIC (US-Canada-Euro)"},
    {1141, "IBM01141", "IBM EBCDIC (Germany-Euro)"},
    {1142, "IBM01142", "IBM EBCDIC (Denmark-Norway-Euro)"},
    {1143, "IBM01143", "IBM EBCDIC (Finland-Sweden-Euro)"},
    {1144, "IBM01144", "IBM EBCDIC (Italy-Euro)"},
    {1145, "IBM01145", "IBM EBCDIC (Spain-Euro)"},
    {1146, "IBM01146", "IBM EBCDIC (UK-Euro)"},
    {1147, "IBM01147", "IBM EBCDIC (France-Euro)"},
    {1148, "IBM01148", "IBM EBCDIC (International-Euro)"},
    {1149, "IBM01149", "IBM EBCDIC (Icelandic-Euro)"},
    {20273, "IBM273", "IBM EBCDIC (Germany)"},
    {20277, "IBM277", "IBM EBCDIC (Denmark-Norway)"},
    {20278, "IBM278", "IBM EBCDIC (Finland-Sweden)"},
    {20280, "IBM280", "IBM EBCDIC (Italy)"},
    {20284, "IBM284", "IBM EBCDIC (Spain)"},
    {20285, "IBM285", "IBM EBCDIC (UK)"},
    {20290, "IBM290", "IBM EBCDIC (Japanese katakana)"},
    {20297, "IBM297", "IBM EBCDIC (France)"},
    {20420, "IBM420", "IBM EBCDIC (Arabic)"},
    {21025, "cp1025", "IBM EBCDIC (Cyrillic Serbian-Bulgarian)"},
    {20424, "IBM424", "IBM EBCDIC (Hebrew)"},
    {20838, "IBM-Thai", "IBM EBCDIC (Thai)"},
    {20871, "IBM871", "IBM EBCDIC (Icelandic)"},
    {861, "IBM861", "Icelandic (DOS)"},
    {57002, "x-iscii-de", "ISCII Devanagari"},
    {57003, "x-iscii-be", "ISCII Bengali"},
    {57004, "x-iscii-ta", "ISCII Tamil"},
    {57005, "x-iscii-te", "ISCII Telugu"},
    {57006, "x-iscii-as", "ISCII Assamese"},
    {57007, "x-iscii-or", "ISCII Oriya"},
    {57008, "x-iscii-ka", "ISCII Kannada"},
    {57009, "x-iscii-ma", "ISCII Malayalam"},
    {57010, "x-iscii-gu", "ISCII Gujarati"},
    {57011, "x-iscii-pa", "ISCII Punjabi"},
    {50932, "euc-jp", "Japanese (Auto Select)"},
    {51932, "euc-jp", "Japanese (EUC)"},
    {20932, "EUC-JP", "Japanese (JIS 0208-1990 and 0212-1990)"},
    {50220, "iso-2022-jp", "Japanese (JIS)"},
    {50221, "csISO2022JP", "Japanese (JIS-Allow 1 byte Kana)"},
    {50222, "iso-2022-jp", "Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
    {932, "shift_jis", "Japanese (Shift-JIS)"},
    {949, "ks_c_5601-1987", "Korean"},
    {50949, "euc-kr", "Korean (Auto Select)"},
    {51949, "euc-kr", "Korean (EUC)"},
    {50225, "iso-2022-kr", "Korean (ISO)"},
    {28593, "iso-8859-3", "Latin 3 (ISO)"},
    {28605, "iso-8859-15", "Latin 9 (ISO)"},
    {865, "IBM865", "Nordic (DOS)"},
    {855, "IBM855", "OEM Cyrillic"},
    {858, "IBM00858", "OEM Multilingual Latin-1"},
    {437, "IBM437", "OEM United States"},
    {860, "IBM860", "Portuguese (DOS)"},
    {874, "windows-874", "Thai (Windows)"},
    {1254, "windows-1254", "Turkish (Windows)"},
    {857, "ibm857", "Turkish (DOS)"},
    {28599, "iso-8859-9", "Turkish (ISO)"},
    {1200, "utf-16LE", "Unicode"},
    {1201, "utf-16BE", "Unicode (Big-Endian)"},
    {12000, "utf-32LE", "Unicode (UTF-32)"},
    {12001, "utf-32BE", "Unicode (UTF-32 Big-Endian)"},
    {65000, "UTF-7", "Unicode (UTF-7)"},
    {65001, "UTF-8", "Unicode (UTF-8)"},
    {1258, "windows-1258", "Vietnamese (Windows)"},
    {850, "ibm850", "Western European (DOS)"},
    {1252, "windows-1252", "Western European (Windows)"},
    {20127, "CP1252", "Windows-1252"},
    {28591, "iso-8859-1", "Western European (ISO)"},
    {1361, "Johab", "Korean (Johab)"},
    {10000, "macintosh", "Western European (Mac)"},
    {10001, "x-mac-japanese", "Japanese (Mac)"},
    {10002, "x-mac-chinesetrad", "Chinese Traditional (Mac)"},
    {10003, "x-mac-korean", "Korean (Mac)"},
    {10004, "x-mac-arabic", "Arabic (Mac)"},
    {10005, "x-mac-hebrew", "Hebrew (Mac)"},
    {10006, "x-mac-greek", "Greek (Mac)"},
    {10007, "x-mac-cyrillic", "Cyrillic (Mac)"},
    {10008, "x-mac-chinesesimp", "Chinese Simplified (Mac)"},
    {10010, "x-mac-romanian", "Romanian (Mac)"},
    {10017, "x-mac-ukrainian", "Ukrainian (Mac)"},
    {10021, "x-mac-thai", "Thai (Mac)"},
    {10029, "x-mac-ce", "Central European (Mac)"},
    {10079, "x-mac-icelandic", "Icelandic (Mac)"},
    {10081, "x-mac-turkish", "Turkish (Mac)"},
    {10082, "x-mac-croatian", "Croatian (Mac)"},
    {20000, "x-Chinese-CNS", "Chinese Traditional (CNS)"},
    {20001, "x-cp20001", "TCA Taiwan"},
    {20002, "x-Chinese-Eten", "Chinese Traditional (Eten)"},
    {20003, "x-cp20003", "IBM5550 Taiwan"},
    {20004, "x-cp20004", "TeleText Taiwan"},
    {20005, "x-cp20005", "Wang Taiwan"},
    {20105, "x-IA5", "Western European (IA5)"},
    {20106, "x-IA5-German", "German (IA5)"},
    {20107, "x-IA5-Swedish", "Swedish (IA5)"},
    {20108, "x-IA5-Norwegian", "Norwegian (IA5)"},
    {20261, "x-cp20261", "T.61"},
    {20269, "x-cp20269", "ISO-6937"},
    {20833, "x-EBCDIC-KoreanExtended", "IBM EBCDIC (Korean Extended)"},
    {20880, "IBM880", "IBM EBCDIC (Cyrillic Russian)"},
    {20905, "IBM905", "IBM EBCDIC (Turkish)"},
    {20924, "IBM924", "IBM Latin-1"},
    {20936, "x-cp20936", "Chinese Simplified (GB2312-80)"},
    {20949, "x-cp20949", "Korean Wansung"},
    {29001, "x-Europa", "Europa"},
    {50227, "x-cp50227", "Chinese Simplified (ISO-2022)"},
    {20423, "IBM423", "IBM EBCDIC (Greek)"},
    {50000, "x-user-defined", "User Defined (Windows)"},
    {0, "", ""},
};

// These three must keep their rows in the table: UTF8(), UTF16LE() and UTF32LE() look them up like
// any other code page and would answer null without them. The UTF-16LE and UTF-32LE numbers also
// pick out the conversions that are plain copies.
constexpr int32_t kUTF16LECodePage = 1200;
constexpr int32_t kUTF32LECodePage = 12000;
constexpr int32_t kUTF8CodePage = 65001;

// The record of each code page, made at its first look-up: whether ICU has a converter for it
// is known only by opening one, which loads the converter's data: opening the whole table's
// would load data for every code page, where a run uses two or three.
struct EncodingRecord {
  // Stays null for a row whose code page an earlier row already holds; the index never leads to
  // such a record.
  const CodePageRow* row = nullptr;
  // Lets the first look-up fill in `info` while other threads asking for the same code page wait;
  // after that `info` is only read.
  std::once_flag made;
  TextEncodingInfoPtr info;
};

struct EncodingRecords {
  std::unordered_map<int64_t, size_t> byCodePage;  // the first row of a code page wins
  // One element per table row, allocated once at full size: std::once_flag can be neither copied
  // nor moved, so the records could not live in a vector that grows.
  std::unique_ptr<EncodingRecord[]> records;
};

// Builds only the index and the empty records; no converter is opened here. The function-local
// static is initialised once even when several threads arrive together.
const EncodingRecords& Encodings() {
  static const EncodingRecords table = [] {
    EncodingRecords made;
    size_t rows = 0;
    while (kCodePageTable[rows].codePage != 0) ++rows;
    // The closing row is not counted, so it gets no record and code page 0 is not found.
    made.records = std::make_unique<EncodingRecord[]>(rows);
    for (size_t i = 0; i < rows; ++i) {
      // try_emplace leaves an existing entry alone, so `added` is false for a repeated code page
      // and the earlier row keeps it.
      const auto [at, added] = made.byCodePage.try_emplace(kCodePageTable[i].codePage, i);
      if (added) made.records[i].row = &kCodePageTable[i];
    }
    return made;
  }();
  return table;
}

// memcpy that accepts the null data pointer of an empty container.
void CopyBytes(void* target, const void* source, size_t count) {
  // The C library's memcpy requires valid pointers even for a count of 0, which an empty vector's
  // data() need not give.
  if (count) std::memcpy(target, source, count);
}

// The reference points into the object the caller's shared pointer holds, so that pointer has to
// outlive it. `function` is the name the exception text begins with.
const TextEncodingInfo& RequireEncoding(const TextEncodingInfoPtr& encoding, const char* function) {
  if (!encoding) throw std::runtime_error(std::string(function) + " : no encoding given.");
  return *encoding;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Opens a fresh converter for each conversion, so no shift state passes from one text to the next
// and threads share none. An unknown charset raises an exception here, unlike a failure later in
// the conversion, which the callers turn into an empty result.
Converter OpenConverter(const TextEncodingInfo& encoding, const char* function) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(encoding.name.c_str(), &status));
  // U_FAILURE is false for ICU's warnings, such as an ambiguous alias name, so those still give a
  // usable converter.
  if (U_FAILURE(status) || !converter)
    throw std::runtime_error(std::string(function) + " : ucnv_open failed with " + encoding.name +
                             ", invalid target converter.");
  return converter;
}

// Runs one ICU conversion direction to the end, growing the output when a charset needs more
// room than the first estimate (stateful charsets such as UTF-7 and ISO-2022 write shift
// sequences, so no fixed bytes-per-character ratio holds). Answers false on a conversion error.
template <typename Out, typename In, typename Step>
bool ConvertAll(Out& out, size_t firstSize, const In* source, const In* sourceEnd, Step step) {
  // `firstSize` is only an estimate and may be too small. `step` has to advance both the target
  // and the source pointer as far as it got, because the next round goes on from there.
  out.resize(firstSize);
  size_t produced = 0;
  for (;;) {
    // Worked out anew each round, since the resize below may have moved the buffer.
    auto* target = out.data() + produced;
    // Has to be reset each round: ICU functions return at once when they are handed a status that
    // already holds an error, so a kept overflow would loop without progress.
    UErrorCode status = U_ZERO_ERROR;
    step(&target, out.data() + out.size(), &source, sourceEnd, &status);
    produced = static_cast<size_t>(target - out.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The extra 16 lets even an empty buffer grow. A first size of 10 becomes 36, then 88.
      // Output already produced is kept, and characters ICU had no room for wait inside the
      // converter until the next round.
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // Trims the unused estimate. After an error this leaves the part converted so far, which the
    // callers drop.
    out.resize(produced);
    return !U_FAILURE(status);
  }
}

}  // namespace

// Null means the code page is not in the table. A listed code page for which ICU has no converter
// still gets a record, marked as unavailable, so callers have two cases to tell apart. Every
// caller asking for one code page shares the same object.
std::shared_ptr<TextEncodingInfo> TextEncodingInfo::GetEncodingInfo(int64_t codePage) {
  const EncodingRecords& table = Encodings();
  const auto it = table.byCodePage.find(codePage);
  if (it == table.byCodePage.end()) return nullptr;
  // The table is const, but that does not reach through the unique_ptr, so the record can still be
  // filled in below.
  EncodingRecord& record = table.records[it->second];
  std::call_once(record.made, [&record] {
    const CodePageRow& row = *record.row;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* probe = ucnv_open(row.name, &status);
    // ucnv_open answers null on an error, so the pointer alone decides and the status need not be
    // read. The probe is closed straight away; conversions open their own converter.
    const bool available = probe != nullptr;
    if (probe) ucnv_close(probe);
    record.info = std::make_shared<TextEncodingInfo>(available, row.codePage, row.name, row.label);
  });
  return record.info;
}

std::shared_ptr<TextEncodingInfo> TextEncodingInfo::UTF8() { return GetEncodingInfo(kUTF8CodePage); }
std::shared_ptr<TextEncodingInfo> TextEncodingInfo::UTF16LE() { return GetEncodingInfo(kUTF16LECodePage); }
std::shared_ptr<TextEncodingInfo> TextEncodingInfo::UTF32LE() { return GetEncodingInfo(kUTF32LECodePage); }

// The encoding is checked before the length, so a null encoding raises an exception even for empty
// input. An empty answer can mean empty input or a failed conversion; only the error line tells
// them apart.
std::u16string MultiBytesToUTF16LEBytes(const void* bytes, size_t length,
                                        const TextEncodingInfoPtr& encoding) {
  static constexpr const char* kFunction = "MultiBytesToUTF16LEBytes";
  const TextEncodingInfo& info = RequireEncoding(encoding, kFunction);
  if (length == 0) return {};
  std::u16string out;
  if (info.codePage == kUTF16LECodePage) {
    // Whole units only: 5 bytes give 2 units and the last byte is dropped. Surrogates are not
    // checked on this path.
    out.resize(length / 2);
    CopyBytes(out.data(), bytes, out.size() * 2);
    return out;
  }
  Converter converter = OpenConverter(info, kFunction);
  const char* source = static_cast<const char*>(bytes);
  // One unit per input byte is the first estimate; ConvertAll enlarges the buffer when that is not
  // enough.
  const bool ok = ConvertAll(out, length, source, source + length,
                             [&](char16_t** target, char16_t* targetEnd, const char** src,
                                 const char* srcEnd, UErrorCode* status) {
                               // The flush argument is true because the whole input is given at
                               // once: a sequence cut off at the end is then handled as malformed
                               // instead of being held back for more bytes.
                               ucnv_toUnicode(converter.get(), target, targetEnd, src, srcEnd,
                                              nullptr, true, status);
                             });
  if (!ok) {
    CorvaneMIMEEngineCommon::ErrorPrintf(
        "ERROR: MultiBytesToUTF16LEBytes : ucnv_toUnicode failed; in_encoding = %s\n",
        info.name.c_str());
    // The part converted before the error is thrown away, so a caller gets the whole text or
    // nothing.
    return {};
  }
  return out;
}

// The length is in bytes, not in UTF-16 units; callers holding a std::u16string pass size() * 2.
std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* utf16leBytes, size_t length,
                                                    const TextEncodingInfoPtr& encoding) {
  static constexpr const char* kFunction = "UTF16LEBytesToMultiBytes";
  const TextEncodingInfo& info = RequireEncoding(encoding, kFunction);
  if (length == 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(utf16leBytes);
  // Copied byte for byte, surrogates unchecked and an odd last byte included; the path through ICU
  // below works on whole units.
  if (info.codePage == kUTF16LECodePage) return std::vector<unsigned char>(bytes, bytes + length);
  Converter converter = OpenConverter(info, kFunction);
  // A copy keeps the code units aligned whatever the caller's buffer is.
  std::u16string units(length / 2, u'\0');
  CopyBytes(units.data(), bytes, units.size() * 2);
  std::vector<unsigned char> out;
  // ICU's macro adds room for ten more units, so at 3 bytes a unit a text of 5 units starts with
  // (5 + 10) * 3 = 45 bytes. ConvertAll trims what is left over.
  const size_t firstSize =
      UCNV_GET_MAX_BYTES_FOR_STRING(units.size(), ucnv_getMaxCharSize(converter.get()));
  const bool ok = ConvertAll(out, firstSize, units.data(), units.data() + units.size(),
                             [&](unsigned char** target, unsigned char* targetEnd,
                                 const char16_t** src, const char16_t* srcEnd, UErrorCode* status) {
                               // ICU writes through a char pointer, so the position passes through
                               // this local and is stored back afterwards. Without the store
                               // ConvertAll would see no output produced.
                               char* t = reinterpret_cast<char*>(*target);
                               ucnv_fromUnicode(converter.get(), &t,
                                                reinterpret_cast<char*>(targetEnd), src, srcEnd,
                                                nullptr, true, status);
                               *target = reinterpret_cast<unsigned char*>(t);
                             });
  if (!ok) {
    CorvaneMIMEEngineCommon::ErrorPrintf(
        "ERROR: UTF16LEBytesToMultiBytes : ucnv_fromUnicode failed; out_encoding = %s\n",
        info.name.c_str());
    return {};
  }
  return out;
}

// UTF-32LE is copied as it is; every other encoding becomes UTF-16 first and then wide characters,
// so a failed conversion gives an empty string here too.
std::wstring MultiBytesToWString(const void* bytes, size_t length,
                                 const TextEncodingInfoPtr& encoding) {
  const TextEncodingInfo& info = RequireEncoding(encoding, "MultiBytesToWString");
  if (length == 0) return {};
  if (info.codePage == kUTF32LECodePage) {
    // Whole characters only: 10 bytes give 2 characters and the last 2 bytes are dropped. The
    // values are not checked against Unicode's range.
    std::wstring out(length / 4, L'\0');
    CopyBytes(out.data(), bytes, out.size() * 4);
    return out;
  }
  const std::u16string units = MultiBytesToUTF16LEBytes(bytes, length, encoding);
  return UTF16LEBytesToWString(units.data(), units.size() * 2);
}

std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes,
                                 const TextEncodingInfoPtr& encoding) {
  return MultiBytesToWString(bytes.data(), bytes.size(), encoding);
}

// For UTF-32LE the characters are handed over unchanged, whatever their values. For every other
// encoding the text goes through WStringToUTF16LEBytes, so surrogates and values beyond U+10FFFF
// have become U+FFFD before ICU sees them.
std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text,
                                               const TextEncodingInfoPtr& encoding) {
  const TextEncodingInfo& info = RequireEncoding(encoding, "WStringToMultiBytes");
  if (info.codePage == kUTF32LECodePage) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return std::vector<unsigned char>(bytes, bytes + text.size() * 4);
  }
  const std::vector<unsigned char> utf16 = WStringToUTF16LEBytes(text);
  return UTF16LEBytesToMultiBytes(utf16.data(), utf16.size(), encoding);
}

std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text) {
  // Every string property of a PST passes here: encoded directly, without a converter opened
  // per call and a zero-filled buffer of four code units per character. Code points that
  // UTF-16 cannot hold (surrogates, beyond U+10FFFF) become U+FFFD, as ICU substitutes them.
  std::vector<unsigned char> out;
  if (text.empty()) return out;
  // Exact when each character fits one unit; only characters above U+FFFF make `put` enlarge it.
  out.resize(text.size() * 2);
  size_t at = 0;
  auto put = [&](uint32_t unit) {
    // A text of one character above U+FFFF starts with 2 bytes; its second unit grows the buffer
    // to 2 + 1 + 4 = 7, and the final resize cuts it to 4.
    if (at + 2 > out.size()) out.resize(out.size() + out.size() / 2 + 4);
    out[at++] = static_cast<unsigned char>(unit & 0xFF);
    out[at++] = static_cast<unsigned char>(unit >> 8);
  };
  for (wchar_t ch : text) {
    const auto cp = static_cast<uint32_t>(ch);
    if (cp < 0x10000) {
      put(cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
    } else if (cp <= 0x10FFFF) {
      // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(0xFFFD);
    }
  }
  out.resize(at);
  return out;
}

namespace {

// Well-formed UTF-16LE decoded directly: every text met while reading mail passes here, and a
// converter opened per call costs far more than the decoding. False (and `out` unusable) at a
// lone surrogate, which is left to ICU's substitution.
bool DecodeWellFormedUTF16LE(const unsigned char* bytes, size_t units, std::wstring& out) {
  // Room for the largest possible result: a pair makes one character from two units, so `at` can
  // fall behind `i` but never pass it.
  out.resize(units);
  size_t at = 0;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = CorvaneMIMEEngineCommon::DecodeFixed16(bytes + 2 * i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out[at++] = static_cast<wchar_t>(unit);
      continue;
    }
    // A low surrogate may not come first, and a high one needs a unit after it. The end test has
    // to stand before the next read, which would otherwise pass the end of the input.
    if (unit > 0xDBFF || i + 1 == units) return false;
    const uint32_t low = CorvaneMIMEEngineCommon::DecodeFixed16(bytes + 2 * i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
    out[at++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    // Steps over the low surrogate just used; the loop's own increment steps over the high one.
    ++i;
  }
  out.resize(at);
  return true;
}

// Valid UTF-8 decoded directly, for the same reason. False at anything that is not the
// shortest form of a scalar value, and for a leading byte-order mark: both are left to ICU.
bool DecodeValidUTF8(const unsigned char* bytes, size_t length, std::wstring& out) {
  // Only a mark at the very start is turned away. The same three bytes later in the text are
  // decoded as U+FEFF.
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return false;
  // No byte yields more than one character, so `length` is enough room, and the resize at the end
  // trims it.
  out.resize(length);
  size_t at = 0;
  for (size_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      out[at++] = static_cast<wchar_t>(bytes[i++]);
      continue;
    }
    uint32_t cp = 0;
    const size_t taken = ValidUTF8SequenceAt(bytes + i, length - i, cp);
    // `out` then holds a partly filled buffer; UTF8ToWString ignores it and converts the whole
    // text again.
    if (taken == 0) return false;
    out[at++] = static_cast<wchar_t>(cp);
    i += taken;
  }
  out.resize(at);
  return true;
}

}  // namespace

// Answers the sequence's length in bytes, 1 to 4, or 0 when the bytes there are empty, cut short
// or malformed. `code` counts only when the answer is not 0, as a rejected sequence may have left
// a partial value in it.
size_t ValidUTF8SequenceAt(const unsigned char* bytes, size_t length, uint32_t& code) {
  if (length == 0) return 0;
  const unsigned char lead = bytes[0];
  size_t extra = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, code = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes cannot lead. 0xC0 and 0xC1 could only begin an overlong form of ASCII,
    // and 0xF5 upward would pass U+10FFFF.
    return 0;
  }
  // The sequence needs `extra` + 1 bytes, so this keeps the loop below inside the input.
  if (length <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((bytes[k] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    code = (code << 6) | (bytes[k] & 0x3F);
  }
  // Catches what the lead byte alone cannot show: E0 80 80 gives 0, below the least value of 0x800
  // for three bytes; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return extra + 1;
}

// Empty input is valid and counts as all ASCII.
bool IsValidUTF8(const unsigned char* bytes, size_t length, bool* ascii) {
  bool allAscii = true;
  for (size_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    allAscii = false;
    uint32_t cp = 0;
    const size_t taken = ValidUTF8SequenceAt(bytes + i, length - i, cp);
    if (taken == 0) return false;
    i += taken;
  }
  // Written only for valid input: after a false answer the caller's flag still has its earlier
  // value. The pointer may be null.
  if (ascii) *ascii = allAscii;
  return true;
}

bool IsValidUTF8(std::string_view text, bool* ascii) {
  return IsValidUTF8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), ascii);
}

// `length` is in bytes, and an odd last byte is ignored.
std::wstring UTF16LEBytesToWString(const void* utf16leBytes, size_t length) {
  std::wstring direct;
  if (DecodeWellFormedUTF16LE(static_cast<const unsigned char*>(utf16leBytes), length / 2, direct)) return direct;
  // The whole text is converted again from its start, not from the lone surrogate onward. ICU's
  // output arrives as bytes and is copied into the wide string's own storage.
  const std::vector<unsigned char> utf32 =
      UTF16LEBytesToMultiBytes(utf16leBytes, length, TextEncodingInfo::UTF32LE());
  std::wstring out(utf32.size() / 4, L'\0');
  CopyBytes(out.data(), utf32.data(), out.size() * 4);
  return out;
}

// UTF-8 input gets no shortcut: it too passes through ICU and UTF-16, so the result is encoded
// afresh, not a copy of the bytes given.
std::string MultiBytesToUTF8(const void* bytes, size_t length, const TextEncodingInfoPtr& encoding) {
  const std::u16string units = MultiBytesToUTF16LEBytes(bytes, length, encoding);
  return UTF16LEBytesToUTF8(units.data(), units.size() * 2);
}

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes,
                             const TextEncodingInfoPtr& encoding) {
  return MultiBytesToUTF8(bytes.data(), bytes.size(), encoding);
}

namespace {

// One code point of Unicode's range (no surrogate) as UTF-8.
inline void AppendCodePointAsUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80: its bits are taken as 0, 0x1F, 0x18 and 0, six at a time below
    // the lead byte.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Appends to what `out` already holds. At a lone surrogate it answers false with the earlier
// content as it was, so the caller can take another way. A pair split between two calls is refused
// as well, since its high surrogate is then the last unit of the first call.
bool AppendWellFormedUTF16LEAsUTF8(const void* utf16leBytes, size_t length, std::string& out) {
  // A message body passes here chunk by chunk: a converter opened per call, and its output
  // buffer of three bytes a unit filled with zeros first, cost more than the encoding.
  const auto* bytes = static_cast<const unsigned char*>(utf16leBytes);
  const size_t units = length / 2;
  const size_t before = out.size();
  // One and a half bytes a unit is a guess between ASCII's one and the three that many scripts
  // need; the string still grows when it is too low.
  out.reserve(before + units + units / 2);
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = CorvaneMIMEEngineCommon::DecodeFixed16(bytes + 2 * i);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // 0 stands for "no unit left". It fails the low-surrogate range test below, so a high
      // surrogate at the end needs no case of its own.
      const uint32_t low = i + 1 < units ? CorvaneMIMEEngineCommon::DecodeFixed16(bytes + 2 * (i + 1)) : 0;
      if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        // Takes back what this call appended before the lone surrogate.
        out.resize(before);
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    AppendCodePointAsUTF8(cp, out);
  }
  return true;
}

std::string UTF16LEBytesToUTF8(const void* utf16leBytes, size_t length) {
  std::string direct;
  if (AppendWellFormedUTF16LEAsUTF8(utf16leBytes, length, direct)) return direct;
  // `direct` is empty again by now; ICU converts the whole text and puts its substitute for each
  // lone surrogate.
  const std::vector<unsigned char> utf8 =
      UTF16LEBytesToMultiBytes(utf16leBytes, length, TextEncodingInfo::UTF8());
  return std::string(utf8.begin(), utf8.end());
}

std::string WStringToUTF8(const std::wstring& text) {
  // Encoded directly (every log line and file path passes here), with what UTF-16 cannot hold
  // (surrogates, beyond U+10FFFF) as U+FFFD, as the way through UTF-16 and ICU gives it.
  // Its ASCII start (mostly the whole text) is copied straight into place.
  std::string out(text.size(), '\0');
  size_t ascii = 0;
  // The cast matters where wchar_t is signed: a negative value would otherwise pass as less than
  // 0x80.
  for (; ascii < text.size() && static_cast<uint32_t>(text[ascii]) < 0x80; ++ascii)
    out[ascii] = static_cast<char>(text[ascii]);
  if (ascii == text.size()) return out;
  // Cuts the buffer at the first character above ASCII; the rest is appended. "aé" starts with 2
  // bytes, is cut to 1, and ends as the 3 bytes 61 C3 A9.
  out.resize(ascii);
  for (wchar_t ch : std::wstring_view(text).substr(ascii)) {
    auto cp = static_cast<uint32_t>(ch);
    // A negative wchar_t has become a large unsigned value here and is replaced too.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendCodePointAsUTF8(cp, out);
  }
  return out;
}

std::wstring UTF8ToWString(const std::string& utf8) {
  std::wstring direct;
  if (DecodeValidUTF8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), direct)) return direct;
  return MultiBytesToWString(utf8.data(), utf8.size(), TextEncodingInfo::UTF8());
}

// Converts everything first and then copies what fits. A result longer than `targetCapacity` is
// cut at that byte, which may fall inside a character, and no terminator is added. The answer is
// the number of bytes written: 0 for empty input and for a failed conversion.
size_t ConvertCharset(const void* source, size_t sourceLength,
                      const TextEncodingInfoPtr& sourceEncoding, void* target,
                      size_t targetCapacity, const TextEncodingInfoPtr& targetEncoding) {
  const std::u16string units = MultiBytesToUTF16LEBytes(source, sourceLength, sourceEncoding);
  const std::vector<unsigned char> converted =
      UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, targetEncoding);
  const size_t count = std::min(converted.size(), targetCapacity);
  CopyBytes(target, converted.data(), count);
  return count;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The unreserved characters of RFC 3986, tested by range so that the process's locale has no say.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Works on bytes, not characters: in UTF-8 text "é" becomes "%C3%A9", a space "%20" and "/" "%2F".
// It therefore suits a single part of a URL, not a whole one whose separators must stay.
std::string URLEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned type a byte above 0x7F could be negative, and the shift below would
    // index before the digit table.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0F];
    }
  }
  return out;
}

// One pass over the text: a decoded byte is not looked at again, so "%2541" gives "%41" and not
// "A".
std::string URLUnescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // "%" with two hex digits of either case is one byte; a broken escape stays as it is, and
    // "+" is not a space.
    if (c == '%' && text.size() - i >= 3) {
      const int high = CorvaneMIMEEngineCommon::HexDigitValue(static_cast<unsigned char>(text[i + 1]));
      const int low = CorvaneMIMEEngineCommon::HexDigitValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        c = static_cast<unsigned char>(high * 16 + low);
        // Skips the two digits; the loop's increment steps past the last of them.
        i += 2;
      }
    }
    // A decoded NUL is kept with what follows: a mailbox URL cut there would name another
    // mailbox.
    out += static_cast<char>(c);
  }
  return out;
}

namespace {

// Characters of windows-1252 bytes 0x80 to 0x9F; the five the code page leaves unassigned keep
// their C1 values.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendWindows1252Byte(unsigned char c, std::string& out) {
  // Outside 0x80 to 0x9F a windows-1252 byte equals its code point: 0xE9 is U+00E9 and comes out
  // as C3 A9, while 0x80 is looked up as U+20AC and comes out as E2 82 AC.
  AppendCodePointAsUTF8(c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : c, out);
}

// Length of the well-formed UTF-8 sequence of a character above ASCII at bytes[i], or 0.
size_t WellFormedUTF8Length(std::string_view bytes, size_t i) {
  // `i` has to lie inside `bytes`. The rules are those of ValidUTF8SequenceAt, except that an
  // ASCII byte answers 0; the callers copy ASCII runs before they ask.
  const auto lead = static_cast<unsigned char>(bytes[i]);
  size_t extra = 0;
  uint32_t cp = 0, min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) extra = 1, cp = lead & 0x1F, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) extra = 2, cp = lead & 0x0F, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, cp = lead & 0x07, min = 0x10000;
  else return 0;
  // Written as a subtraction from the size so that it counts the bytes left from `i`, the lead
  // byte included.
  if (bytes.size() - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

// Labels of ISO-8859-1 and US-ASCII count as windows-1252 too, as browsers read them. Case does
// not matter, and spaces and tabs around the label are ignored; an empty label is not a match.
bool IsWindows1252Label(std::string_view label) {
  // The WHATWG Encoding Standard's labels of windows-1252.
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",     "cp819",   "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1",  "iso88591", "iso_8859-1",     "iso_8859-1:1987",
      "l1",             "latin1",     "us-ascii",   "windows-1252", "x-cp1252"};
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.remove_suffix(1);
  for (std::string_view known : kLabels)
    if (CorvaneMIMEEngineCommon::EqualsIgnoreCase(label, known)) return true;
  return false;
}

// A missing label counts as US-ASCII, the default charset of MIME text. The label is compared as
// given, without trimming the white space around it.
bool IsUSASCIILabel(std::string_view label) {
  return label.empty() || CorvaneMIMEEngineCommon::EqualsIgnoreCase(label, "us-ascii") ||
         CorvaneMIMEEngineCommon::EqualsIgnoreCase(label, "ascii") ||
         CorvaneMIMEEngineCommon::EqualsIgnoreCase(label, "ansi_x3.4-1968");
}

namespace {
// Bytes from `i` on below 0x80 (ASCII, the same in every form here): the end of their run.
size_t EndOfASCIIRun(std::string_view bytes, size_t i) {
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  // Answers `i` itself when the byte there is not ASCII or the text has ended, which the callers
  // read as "no run here".
  return i;
}
}  // namespace

// Cannot fail on any input, since every byte value has a character: the unassigned ones pass as C1
// controls.
std::string Windows1252ToUTF8(std::string_view bytes) {
  std::string out;
  // Bytes above ASCII take two or three bytes in UTF-8; the extra eighth allows for a few of them
  // before the string has to grow.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (size_t i = 0; i < bytes.size();) {
    // Most text is ASCII: copied a run at a time.
    if (const size_t end = EndOfASCIIRun(bytes, i); end > i) {
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    // The run was empty, so this byte is 0x80 or above; consuming exactly one keeps the loop
    // moving.
    AppendWindows1252Byte(static_cast<unsigned char>(bytes[i++]), out);
  }
  return out;
}

// Decides at each character, not once for the text, so input mixing both encodings comes out as
// UTF-8 throughout: C3 A9 E9 gives C3 A9 C3 A9. Valid UTF-8 is returned unchanged.
std::string UTF8OrWindows1252ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t end = EndOfASCIIRun(bytes, i); end > i) {
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    // UTF-8 is tried first because windows-1252 would accept any byte. Two windows-1252 characters
    // whose bytes happen to form a well-formed sequence are therefore read as one UTF-8 character.
    if (const size_t n = WellFormedUTF8Length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only the one byte is taken as windows-1252; the next is tested for UTF-8 again, so a stray
      // byte does not spoil the sequence after it.
      AppendWindows1252Byte(static_cast<unsigned char>(bytes[i++]), out);
    }
  }
  return out;
}

}  // namespace CorvaneStringUtilities
