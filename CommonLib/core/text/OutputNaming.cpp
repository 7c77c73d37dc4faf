#include "core/text/OutputNaming.h"

#include <fcntl.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text/HanTransliteration.h"
#include "core/text/TextEncoding.h"
#include "core/text/UnicodeStringUTF8.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr size_t kMaxExtensionBytes = 32;

size_t UTF8Length(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) return 1;
  if (u < 0x800) return 2;
  if (u < 0x10000) return 3;
  return 4;
}

bool IsUnsafeCharacter(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  return u == '/' || u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0xD800 && u <= 0xDFFF) ||
         u > 0x10FFFF;
}

// "/", NUL, control characters and values that are no character become "_"; the text is cut
// to maxBytes of UTF-8 at a character boundary.
std::wstring ReplaceUnsafe(const std::wstring& text, size_t maxBytes) {
  std::wstring out;
  size_t bytes = 0;
  for (wchar_t c : text) {
    if (IsUnsafeCharacter(c)) c = L'_';
    size_t n = UTF8Length(c);
    if (bytes + n > maxBytes) break;
    bytes += n;
    out.push_back(c);
  }
  return out;
}

std::wstring SafeOrEmpty(const std::wstring& name) {
  std::wstring out = ReplaceUnsafe(name, kMaxPathComponentBytes);
  if (out == L"." || out == L"..") out.insert(out.begin(), L'_');
  return out;
}

// Threads asking for a transliterator at the same moment would each read ICU's data for the
// steps: one at a time, and the others build theirs from what ICU kept.
std::mutex& CreatingTransliterators() {
  static std::mutex creating;
  return creating;
}

// Titles are made ASCII by ICU's "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC;
// [:^Ascii:] Remove;". ICU runs each step of such a chain over the whole text in turn, so it is
// made as two transliterators, the first step and the others: what the first makes of most
// titles is ASCII and letters PlainLatinToASCII answers for, and the others' (Latin-ASCII
// alone has some 850 rules to make ready, at about 3 ms and 100 fresh pages) are then not needed.
constexpr char kToLatinID[] = "Any-Latin";
constexpr char kLatinToASCIIID[] = "Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;";

std::atomic<size_t> g_transliteratorsMade{0};

std::unique_ptr<icu::Transliterator> MakeTransliterator(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> made(
      icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
  if (U_FAILURE(status)) made.reset();
  return made;
}

// Latin letters with diacritics (the Latin-1 Supplement, Latin Extended-A and -B and Latin
// Extended Additional blocks) whose canonical decomposition is one ASCII letter and nonspacing
// marks: the transliteration turns each into that letter, whatever stands around it (the tests
// hold every one to ICU's answer in context). A title of ASCII and such letters, the most
// common title outside ASCII, needs no transliterator, for whose first one ICU reads its
// whole registry (some 15 ms of CPU), nor the tens of microseconds ICU's rules take a title.
//
// So do the other characters of Latin and common script below, which ICU 72 turns into the
// same ASCII whatever stands around them (the sharp s into "ss", the em dash into "-", the
// copyright sign into "(C)"), or drops (most symbols, pictographs and emoji): the answers of its
// whole transliteration, each held to it by the tests in context. Another ICU transliterates
// them.
struct CharacterText {
  uint32_t first, last;
  char ascii[6];  // in place: a pointer would be one more relocation at every start
};
constexpr CharacterText kCharacterTexts[] = {
    {0x00A0, 0x00A0, " "}, {0x00A1, 0x00A1, "!"}, {0x00A2, 0x00A8, ""}, {0x00A9, 0x00A9, "(C)"},
    {0x00AA, 0x00AA, ""}, {0x00AB, 0x00AB, "<<"}, {0x00AC, 0x00AC, ""}, {0x00AD, 0x00AD, "-"},
    {0x00AE, 0x00AE, "(R)"}, {0x00AF, 0x00B0, ""}, {0x00B1, 0x00B1, "+/-"}, {0x00B2, 0x00BA, ""},
    {0x00BB, 0x00BB, ">>"}, {0x00BC, 0x00BC, " 1/4"}, {0x00BD, 0x00BD, " 1/2"}, {0x00BE, 0x00BE, " 3/4"},
    {0x00BF, 0x00BF, "?"}, {0x00C6, 0x00C6, "AE"}, {0x00D0, 0x00D0, "D"}, {0x00D7, 0x00D7, "*"},
    {0x00D8, 0x00D8, "O"}, {0x00DE, 0x00DE, "TH"}, {0x00DF, 0x00DF, "ss"}, {0x00E6, 0x00E6, "ae"},
    {0x00F0, 0x00F0, "d"}, {0x00F7, 0x00F7, "/"}, {0x00F8, 0x00F8, "o"}, {0x00FE, 0x00FE, "th"},
    {0x0110, 0x0110, "D"}, {0x0111, 0x0111, "d"}, {0x0126, 0x0126, "H"}, {0x0127, 0x0127, "h"},
    {0x0131, 0x0131, "i"}, {0x0132, 0x0132, "IJ"}, {0x0133, 0x0133, "ij"}, {0x0138, 0x0138, "q"},
    {0x013F, 0x013F, "L"}, {0x0140, 0x0140, "l"}, {0x0141, 0x0141, "L"}, {0x0142, 0x0142, "l"},
    {0x0149, 0x0149, "'n"}, {0x014A, 0x014A, "N"}, {0x014B, 0x014B, "n"}, {0x0152, 0x0152, "OE"},
    {0x0153, 0x0153, "oe"}, {0x0166, 0x0166, "T"}, {0x0167, 0x0167, "t"}, {0x017F, 0x017F, "s"},
    {0x0180, 0x0180, "b"}, {0x0181, 0x0182, "B"}, {0x0183, 0x0183, "b"}, {0x0184, 0x0186, ""},
    {0x0187, 0x0187, "C"}, {0x0188, 0x0188, "c"}, {0x0189, 0x018B, "D"}, {0x018C, 0x018C, "d"},
    {0x018D, 0x018F, ""}, {0x0190, 0x0190, "E"}, {0x0191, 0x0191, "F"}, {0x0192, 0x0192, "f"},
    {0x0193, 0x0193, "G"}, {0x0194, 0x0194, ""}, {0x0195, 0x0195, "hv"}, {0x0196, 0x0197, "I"},
    {0x0198, 0x0198, "K"}, {0x0199, 0x0199, "k"}, {0x019A, 0x019A, "l"}, {0x019B, 0x019C, ""},
    {0x019D, 0x019D, "N"}, {0x019E, 0x019E, "n"}, {0x019F, 0x019F, ""}, {0x01A2, 0x01A2, "OI"},
    {0x01A3, 0x01A3, "oi"}, {0x01A4, 0x01A4, "P"}, {0x01A5, 0x01A5, "p"}, {0x01A6, 0x01AA, ""},
    {0x01AB, 0x01AB, "t"}, {0x01AC, 0x01AC, "T"}, {0x01AD, 0x01AD, "t"}, {0x01AE, 0x01AE, "T"},
    {0x01B1, 0x01B1, ""}, {0x01B2, 0x01B2, "V"}, {0x01B3, 0x01B3, "Y"}, {0x01B4, 0x01B4, "y"},
    {0x01B5, 0x01B5, "Z"}, {0x01B6, 0x01B6, "z"}, {0x01B7, 0x01C3, ""}, {0x01C4, 0x01C4, "DZ"},
    {0x01C5, 0x01C5, "Dz"}, {0x01C6, 0x01C6, "dz"}, {0x01C7, 0x01C7, "LJ"}, {0x01C8, 0x01C8, "Lj"},
    {0x01C9, 0x01C9, "lj"}, {0x01CA, 0x01CA, "NJ"}, {0x01CB, 0x01CB, "Nj"}, {0x01CC, 0x01CC, "nj"},
    {0x01DD, 0x01DD, ""}, {0x01E2, 0x01E2, "AE"}, {0x01E3, 0x01E3, "ae"}, {0x01E4, 0x01E4, "G"},
    {0x01E5, 0x01E5, "g"}, {0x01EE, 0x01EF, ""}, {0x01F1, 0x01F1, "DZ"}, {0x01F2, 0x01F2, "Dz"},
    {0x01F3, 0x01F3, "dz"}, {0x01F6, 0x01F7, ""}, {0x01FC, 0x01FC, "AE"}, {0x01FD, 0x01FD, "ae"},
    {0x01FE, 0x01FE, "O"}, {0x01FF, 0x01FF, "o"}, {0x021C, 0x021D, ""}, {0x0220, 0x0220, ""},
    {0x0221, 0x0221, "d"}, {0x0222, 0x0223, ""}, {0x0224, 0x0224, "Z"}, {0x0225, 0x0225, "z"},
    {0x0234, 0x0234, "l"}, {0x0235, 0x0235, "n"}, {0x0236, 0x0236, "t"}, {0x0237, 0x0237, "j"},
    {0x0238, 0x0238, "db"}, {0x0239, 0x0239, "qp"}, {0x023A, 0x023A, "A"}, {0x023B, 0x023B, "C"},
    {0x023C, 0x023C, "c"}, {0x023D, 0x023D, "L"}, {0x023E, 0x023E, "T"}, {0x023F, 0x023F, "s"},
    {0x0240, 0x0240, "z"}, {0x0241, 0x0242, ""}, {0x0243, 0x0243, "B"}, {0x0244, 0x0244, "U"},
    {0x0245, 0x0245, ""}, {0x0246, 0x0246, "E"}, {0x0247, 0x0247, "e"}, {0x0248, 0x0248, "J"},
    {0x0249, 0x0249, "j"}, {0x024A, 0x024B, ""}, {0x024C, 0x024C, "R"}, {0x024D, 0x024D, "r"},
    {0x024E, 0x024E, "Y"}, {0x024F, 0x024F, "y"}, {0x1E9A, 0x1E9A, "a"}, {0x1E9B, 0x1E9D, "s"},
    {0x1E9E, 0x1E9E, "SS"}, {0x1E9F, 0x1E9F, ""}, {0x1EFA, 0x1EFA, "LL"}, {0x1EFB, 0x1EFB, "ll"},
    {0x1EFC, 0x1EFC, "V"}, {0x1EFD, 0x1EFD, "v"}, {0x1EFE, 0x1EFE, "Y"}, {0x1EFF, 0x1EFF, "y"},
    {0x2000, 0x200A, " "}, {0x200B, 0x200F, ""}, {0x2010, 0x2015, "-"}, {0x2016, 0x2016, "||"},
    {0x2017, 0x2017, ""}, {0x2018, 0x2019, "'"}, {0x201A, 0x201A, ","}, {0x201B, 0x201B, "'"},
    {0x201C, 0x201D, "\""}, {0x201E, 0x201E, ",,"}, {0x201F, 0x201F, "\""}, {0x2020, 0x2023, ""},
    {0x2024, 0x2024, "."}, {0x2025, 0x2025, ".."}, {0x2026, 0x2026, "..."}, {0x2027, 0x2031, ""},
    {0x2032, 0x2032, "'"}, {0x2033, 0x2033, "\""}, {0x2034, 0x2038, ""}, {0x2039, 0x2039, "<"},
    {0x203A, 0x203A, ">"}, {0x203B, 0x203B, ""}, {0x203C, 0x203C, "!!"}, {0x203D, 0x2043, ""},
    {0x2044, 0x2044, "/"}, {0x2045, 0x2045, "["}, {0x2046, 0x2046, "]"}, {0x2047, 0x2047, "??"},
    {0x2048, 0x2048, "?!"}, {0x2049, 0x2049, "!?"}, {0x204A, 0x204D, ""}, {0x204E, 0x204E, "*"},
    {0x204F, 0x205E, ""}, {0x205F, 0x205F, " "}, {0x2060, 0x2064, ""}, {0x2066, 0x206F, ""},
    {0x20A0, 0x20A0, "CE"}, {0x20A1, 0x20A1, ""}, {0x20A2, 0x20A2, "Cr"}, {0x20A3, 0x20A3, "Fr."},
    {0x20A4, 0x20A4, "L."}, {0x20A5, 0x20A6, ""}, {0x20A7, 0x20A7, "Pts"}, {0x20A8, 0x20B8, ""},
    {0x20B9, 0x20B9, "Rs"}, {0x20BA, 0x20BA, "TL"}, {0x20BB, 0x20C0, ""}, {0x2100, 0x2100, "a/c"},
    {0x2101, 0x2101, "a/s"}, {0x2102, 0x2102, "C"}, {0x2103, 0x2104, ""}, {0x2105, 0x2105, "c/o"},
    {0x2106, 0x2106, "c/u"}, {0x2107, 0x2109, ""}, {0x210A, 0x210A, "g"}, {0x210B, 0x210B, "H"},
    {0x210C, 0x210C, "x"}, {0x210D, 0x210D, "H"}, {0x210E, 0x210E, "h"}, {0x210F, 0x210F, ""},
    {0x2110, 0x2111, "I"}, {0x2112, 0x2112, "L"}, {0x2113, 0x2113, "l"}, {0x2114, 0x2114, ""},
    {0x2115, 0x2115, "N"}, {0x2116, 0x2116, "No"}, {0x2117, 0x2117, "(P)"}, {0x2118, 0x2119, "P"},
    {0x211A, 0x211A, "Q"}, {0x211B, 0x211D, "R"}, {0x211E, 0x211E, "Rx"}, {0x211F, 0x2120, ""},
    {0x2121, 0x2121, "TEL"}, {0x2122, 0x2123, ""}, {0x2124, 0x2124, "Z"}, {0x2125, 0x2125, ""},
    {0x2127, 0x2127, ""}, {0x2128, 0x2128, "Z"}, {0x2129, 0x2129, ""}, {0x212C, 0x212C, "B"},
    {0x212D, 0x212D, "C"}, {0x212E, 0x212E, ""}, {0x212F, 0x212F, "e"}, {0x2130, 0x2130, "E"},
    {0x2131, 0x2131, "F"}, {0x2132, 0x2132, ""}, {0x2133, 0x2133, "M"}, {0x2134, 0x2134, "o"},
    {0x2135, 0x2138, ""}, {0x2139, 0x2139, "i"}, {0x213A, 0x213A, ""}, {0x213B, 0x213B, "FAX"},
    {0x213C, 0x2144, ""}, {0x2145, 0x2145, "D"}, {0x2146, 0x2146, "d"}, {0x2147, 0x2147, "e"},
    {0x2148, 0x2148, "i"}, {0x2149, 0x2149, "j"}, {0x214A, 0x214F, ""}, {0x2150, 0x2150, " 1/7"},
    {0x2151, 0x2151, " 1/9"}, {0x2152, 0x2152, " 1/10"}, {0x2153, 0x2153, " 1/3"}, {0x2154, 0x2154, " 2/3"},
    {0x2155, 0x2155, " 1/5"}, {0x2156, 0x2156, " 2/5"}, {0x2157, 0x2157, " 3/5"}, {0x2158, 0x2158, " 4/5"},
    {0x2159, 0x2159, " 1/6"}, {0x215A, 0x215A, " 5/6"}, {0x215B, 0x215B, " 1/8"}, {0x215C, 0x215C, " 3/8"},
    {0x215D, 0x215D, " 5/8"}, {0x215E, 0x215E, " 7/8"}, {0x215F, 0x215F, " 1/"}, {0x2160, 0x2160, "I"},
    {0x2161, 0x2161, "II"}, {0x2162, 0x2162, "III"}, {0x2163, 0x2163, "IV"}, {0x2164, 0x2164, "V"},
    {0x2165, 0x2165, "VI"}, {0x2166, 0x2166, "VII"}, {0x2167, 0x2167, "VIII"}, {0x2168, 0x2168, "IX"},
    {0x2169, 0x2169, "X"}, {0x216A, 0x216A, "XI"}, {0x216B, 0x216B, "XII"}, {0x216C, 0x216C, "L"},
    {0x216D, 0x216D, "C"}, {0x216E, 0x216E, "D"}, {0x216F, 0x216F, "M"}, {0x2170, 0x2170, "i"},
    {0x2171, 0x2171, "ii"}, {0x2172, 0x2172, "iii"}, {0x2173, 0x2173, "iv"}, {0x2174, 0x2174, "v"},
    {0x2175, 0x2175, "vi"}, {0x2176, 0x2176, "vii"}, {0x2177, 0x2177, "viii"}, {0x2178, 0x2178, "ix"},
    {0x2179, 0x2179, "x"}, {0x217A, 0x217A, "xi"}, {0x217B, 0x217B, "xii"}, {0x217C, 0x217C, "l"},
    {0x217D, 0x217D, "c"}, {0x217E, 0x217E, "d"}, {0x217F, 0x217F, "m"}, {0x2180, 0x2188, ""},
    {0x2189, 0x2189, " 0/3"}, {0x218A, 0x218B, ""}, {0x2190, 0x2190, "<-"}, {0x2191, 0x2191, ""},
    {0x2192, 0x2192, "->"}, {0x2193, 0x2193, ""}, {0x2194, 0x2194, "<->"}, {0x2195, 0x21FF, ""},
    {0x2300, 0x2328, ""}, {0x2329, 0x2329, "<"}, {0x232A, 0x232A, ">"}, {0x232B, 0x23FF, ""},
    {0x25A0, 0x27BF, ""}, {0x2B00, 0x2B73, ""}, {0x2B76, 0x2B95, ""}, {0x2B97, 0x2BFF, ""},
    {0xFE00, 0xFE0F, ""}, {0x1F000, 0x1F02B, ""}, {0x1F030, 0x1F093, ""}, {0x1F0A0, 0x1F0AE, ""},
    {0x1F0B1, 0x1F0BF, ""}, {0x1F0C1, 0x1F0CF, ""}, {0x1F0D1, 0x1F0F5, ""}, {0x1F100, 0x1F100, "0."},
    {0x1F101, 0x1F101, "0,"}, {0x1F102, 0x1F102, "1,"}, {0x1F103, 0x1F103, "2,"}, {0x1F104, 0x1F104, "3,"},
    {0x1F105, 0x1F105, "4,"}, {0x1F106, 0x1F106, "5,"}, {0x1F107, 0x1F107, "6,"}, {0x1F108, 0x1F108, "7,"},
    {0x1F109, 0x1F109, "8,"}, {0x1F10A, 0x1F10A, "9,"}, {0x1F10B, 0x1F10F, ""}, {0x1F110, 0x1F110, "(A)"},
    {0x1F111, 0x1F111, "(B)"}, {0x1F112, 0x1F112, "(C)"}, {0x1F113, 0x1F113, "(D)"},
    {0x1F114, 0x1F114, "(E)"}, {0x1F115, 0x1F115, "(F)"}, {0x1F116, 0x1F116, "(G)"},
    {0x1F117, 0x1F117, "(H)"}, {0x1F118, 0x1F118, "(I)"}, {0x1F119, 0x1F119, "(J)"},
    {0x1F11A, 0x1F11A, "(K)"}, {0x1F11B, 0x1F11B, "(L)"}, {0x1F11C, 0x1F11C, "(M)"},
    {0x1F11D, 0x1F11D, "(N)"}, {0x1F11E, 0x1F11E, "(O)"}, {0x1F11F, 0x1F11F, "(P)"},
    {0x1F120, 0x1F120, "(Q)"}, {0x1F121, 0x1F121, "(R)"}, {0x1F122, 0x1F122, "(S)"},
    {0x1F123, 0x1F123, "(T)"}, {0x1F124, 0x1F124, "(U)"}, {0x1F125, 0x1F125, "(V)"},
    {0x1F126, 0x1F126, "(W)"}, {0x1F127, 0x1F127, "(X)"}, {0x1F128, 0x1F128, "(Y)"},
    {0x1F129, 0x1F129, "(Z)"}, {0x1F12A, 0x1F1AD, ""}, {0x1F1E6, 0x1F1FF, ""}, {0x1F201, 0x1F202, ""},
    {0x1F210, 0x1F23B, ""}, {0x1F240, 0x1F248, ""}, {0x1F250, 0x1F251, ""}, {0x1F260, 0x1F265, ""},
    {0x1F300, 0x1F6D7, ""}, {0x1F6DC, 0x1F6EC, ""}, {0x1F6F0, 0x1F6FC, ""}, {0x1F700, 0x1F776, ""},
    {0x1F77B, 0x1F7D9, ""}, {0x1F7E0, 0x1F7EB, ""}, {0x1F7F0, 0x1F7F0, ""}, {0x1F800, 0x1F80B, ""},
    {0x1F810, 0x1F847, ""}, {0x1F850, 0x1F859, ""}, {0x1F860, 0x1F887, ""}, {0x1F890, 0x1F8AD, ""},
    {0x1F8B0, 0x1F8B1, ""}, {0x1F900, 0x1FA53, ""}, {0x1FA60, 0x1FA6D, ""}, {0x1FA70, 0x1FA7C, ""},
    {0x1FA80, 0x1FA88, ""}, {0x1FA90, 0x1FABD, ""}, {0x1FABF, 0x1FAC5, ""}, {0x1FACE, 0x1FADB, ""},
    {0x1FAE0, 0x1FAE8, ""}, {0x1FAF0, 0x1FAF8, ""},
};

class PlainLatinLetters {
 public:
  static const PlainLatinLetters& Instance() {
    static const PlainLatinLetters letters;
    return letters;
  }

  // The ASCII `c` becomes, at most 5 characters, and `length` of them; false when `c` is none
  // of these characters.
  bool ASCIIOf(wchar_t c, const char*& ascii, size_t& length) const {
    const auto u = static_cast<uint32_t>(c);
    const char* letter = nullptr;
    if (u >= kLatinFirst && u < kLatinEnd) letter = &latin_[u - kLatinFirst];
    else if (u >= kAdditionalFirst && u < kAdditionalEnd) letter = &additional_[u - kAdditionalFirst];
    if (letter && *letter) {
      ascii = letter;
      length = 1;
      return true;
    }
#if U_ICU_VERSION_MAJOR_NUM == 72
    const auto* end = std::end(kCharacterTexts);
    const auto* found = std::upper_bound(std::begin(kCharacterTexts), end, u,
                                         [](uint32_t v, const CharacterText& text) { return v < text.first; });
    if (found != std::begin(kCharacterTexts) && u <= (found - 1)->last) {
      ascii = (found - 1)->ascii;
      length = std::char_traits<char>::length(ascii);
      return true;
    }
#endif
    return false;
  }

 private:
  static constexpr uint32_t kLatinFirst = 0xA0, kLatinEnd = 0x250;
  static constexpr uint32_t kAdditionalFirst = 0x1E00, kAdditionalEnd = 0x1F00;

  PlainLatinLetters() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !nfd) return;  // every title goes to the transliteration
    for (uint32_t u = kLatinFirst; u < kLatinEnd; ++u) latin_[u - kLatinFirst] = Letter(*nfd, u);
    for (uint32_t u = kAdditionalFirst; u < kAdditionalEnd; ++u) additional_[u - kAdditionalFirst] = Letter(*nfd, u);
  }

  static char Letter(const icu::Normalizer2& nfd, uint32_t u) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd.normalize(icu::UnicodeString(static_cast<UChar32>(u)), status);
    if (U_FAILURE(status)) return 0;
    char letter = 0;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
      const UChar32 part = decomposed.char32At(i);
      if (u_charType(part) == U_NON_SPACING_MARK) continue;
      const bool asciiLetter = (part >= 'A' && part <= 'Z') || (part >= 'a' && part <= 'z');
      if (!asciiLetter || letter) return 0;
      letter = static_cast<char>(part);
    }
    return letter;
  }

  char latin_[kLatinEnd - kLatinFirst] = {};
  char additional_[kAdditionalEnd - kAdditionalFirst] = {};
};

constexpr bool CharacterTextsInOrder() {
  for (size_t i = 0; i < std::size(kCharacterTexts); ++i) {
    if (kCharacterTexts[i].last < kCharacterTexts[i].first) return false;
    if (i > 0 && kCharacterTexts[i].first <= kCharacterTexts[i - 1].last) return false;
  }
  return true;
}
static_assert(CharacterTextsInOrder(), "kCharacterTexts is searched by halves");

// `text` with each of those characters as its ASCII; false when it holds another character
// outside ASCII.
bool PlainLatinToASCII(const std::wstring& text, std::wstring& out) {
  const PlainLatinLetters& letters = PlainLatinLetters::Instance();
  size_t length = 0;
  out.clear();
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) < 0x80) {
      out.push_back(c);
    } else if (const char* ascii = nullptr; letters.ASCIIOf(c, ascii, length)) {
      out.append(ascii, ascii + length);
    } else {
      return false;
    }
  }
  return true;
}

// ICU transliterators are not safe to use on two threads at once: a thread borrows one for
// each title. They are shared rather than one per thread because each keeps, once used, what
// it made for a script (the Chinese rules' copy alone takes milliseconds): a thread that finds
// none idle while one is lent waits for it, which takes tens of microseconds, rather than make
// and fill a second one. Those made before the Chinese characters' rules last grew (see
// CoverHanCharacters) are not lent again.
class TransliteratorPool {
 public:
  // The first step's (those are the ones that keep what they made for the Chinese characters).
  static TransliteratorPool& ToLatin() {
    static TransliteratorPool pool(kToLatinID);
    return pool;
  }
  // The other steps', borrowed with the rules' number 0: they never read Chinese characters.
  static TransliteratorPool& LatinToASCII() {
    static TransliteratorPool pool(kLatinToASCIIID);
    return pool;
  }

  // Null when ICU cannot make one.
  std::unique_ptr<icu::Transliterator> Borrow(uint64_t hanRules) {
    for (;;) {
      bool failed = false;
      if (std::unique_ptr<icu::Transliterator> idle = TakeIdle(hanRules, failed)) return idle;
      if (failed) return nullptr;
      std::lock_guard<std::mutex> creating(CreatingTransliterators());
      {
        // One may have come back, or been made and lent, while this thread waited (the
        // readying thread's among them): take it or wait for it.
        std::lock_guard<std::mutex> lock(mutex_);
        Follow(hanRules);
        if (!idle_.empty() || lent_ > 0 || failed_) continue;
      }
      std::unique_ptr<icu::Transliterator> made = MakeTransliterator(id_);
      g_transliteratorsMade.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!made) {
        failed_ = true;
        returned_.notify_all();
      } else {
        Lend(hanRules);
      }
      return made;
    }
  }

  // `madeWith` is the rules' number it was borrowed for.
  void Return(std::unique_ptr<icu::Transliterator> transliterator, uint64_t madeWith) {
    if (!transliterator) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Follow(madeWith);
    // Lent with the rules of now, so it was counted (a newer number would have reset the count).
    if (madeWith == generation_) {
      if (lent_ > 0) --lent_;
      idle_.push_back(std::move(transliterator));
    }
    returned_.notify_all();
  }

  // One made ahead of any borrower; callers that hold CreatingTransliterators() may give it.
  void Give(std::unique_ptr<icu::Transliterator> transliterator) {
    if (!transliterator) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ == 0) idle_.push_back(std::move(transliterator));
    returned_.notify_all();
  }

 private:
  explicit TransliteratorPool(const char* id) : id_(id) {}

  // Waits while none is idle and one lent with the rules of now will come back.
  std::unique_ptr<icu::Transliterator> TakeIdle(uint64_t hanRules, bool& failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    Follow(hanRules);
    returned_.wait(lock, [&] { return !idle_.empty() || lent_ == 0 || failed_; });
    Follow(hanRules);
    failed = failed_;
    if (idle_.empty()) return nullptr;
    std::unique_ptr<icu::Transliterator> lent = std::move(idle_.back());
    idle_.pop_back();
    Lend(hanRules);
    return lent;
  }

  // Counts one lent for the rules of now: it comes back to idle_. One lent with an older
  // number is dropped when it comes back, and is not waited for.
  void Lend(uint64_t hanRules) {
    if (hanRules == generation_) ++lent_;
  }

  // A newer number drops the transliterators made before it, and stops the waits for those
  // lent; an older one changes nothing (rules grown since still answer for the characters it
  // covered).
  void Follow(uint64_t hanRules) {
    if (hanRules <= generation_) return;
    generation_ = hanRules;
    idle_.clear();
    lent_ = 0;
    returned_.notify_all();
  }

  const char* const id_;
  std::mutex mutex_;
  std::condition_variable returned_;
  uint64_t generation_ = 0;
  size_t lent_ = 0;  // lent with the number generation_
  bool failed_ = false;
  std::vector<std::unique_ptr<icu::Transliterator>> idle_;
};

// One title's loan: given back however the title ends, or the threads waiting for it would
// wait for ever.
class BorrowedTransliterator {
 public:
  BorrowedTransliterator(TransliteratorPool& pool, uint64_t hanRules)
      : pool_(pool), hanRules_(hanRules), lent_(pool.Borrow(hanRules)) {}
  ~BorrowedTransliterator() { pool_.Return(std::move(lent_), hanRules_); }
  BorrowedTransliterator(const BorrowedTransliterator&) = delete;
  BorrowedTransliterator& operator=(const BorrowedTransliterator&) = delete;

  explicit operator bool() const { return lent_ != nullptr; }
  void Transliterate(icu::UnicodeString& text) const { lent_->transliterate(text); }

 private:
  TransliteratorPool& pool_;
  const uint64_t hanRules_;
  std::unique_ptr<icu::Transliterator> lent_;
};

// The thread StartReadyingASCIIFileNames starts; a run that ends before it has is held until
// it has.
struct ReadyingThread {
  std::thread thread;
  ~ReadyingThread() {
    if (thread.joinable()) thread.join();
  }
};

bool IsClassicSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

std::wstring MakeSafePathComponent(const std::wstring& name, const std::wstring& fallback) {
  std::wstring out = SafeOrEmpty(name);
  if (out.empty()) out = SafeOrEmpty(fallback);
  if (out.empty()) out = L"_";
  return out;
}

std::string MakeSafePathComponentUTF8(const std::string& utf8Name, const std::string& fallback) {
  return WStringToUTF8(MakeSafePathComponent(UTF8ToWString(utf8Name), UTF8ToWString(fallback)));
}

std::string& AppendWidePathComponent(std::string& path, const std::wstring& component) {
  if (component.empty()) return path;
  bool addedSeparator = false;
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
    addedSeparator = true;
  }
  const size_t separatorAt = path.size() - 1;
  path += WStringToUTF8(component);
  if (addedSeparator && component.front() == L'/') path.erase(separatorAt, 1);
  return path;
}

namespace {

enum class NameTry { kTaken, kInUse, kFailed };

// The first of "name[.extension]", "name (1)[.extension]", ... in baseFolder that `take`
// takes; "" when it fails on one.
template <class Take>
std::string FirstFreeOutputPath(const std::string& baseFolder, const std::wstring& name,
                                const std::wstring& extension, Take take) {
  const std::wstring safeName = MakeSafePathComponent(name);
  const std::wstring safeExtension = ReplaceUnsafe(extension, kMaxExtensionBytes);
  const std::wstring suffix = safeExtension.empty() ? std::wstring() : L"." + safeExtension;

  std::string path = baseFolder;
  AppendWidePathComponent(path, safeName + suffix);
  for (int64_t n = 1;; ++n) {
    switch (take(path)) {
      case NameTry::kTaken: return path;
      case NameTry::kFailed: return {};
      case NameTry::kInUse: break;
    }
    if (n == std::numeric_limits<int64_t>::max())
      throw std::overflow_error("MakeUniqueOutputPath : no free name");
    path = baseFolder;
    AppendWidePathComponent(path, safeName + L" (" + std::to_wstring(n) + L")" + suffix);
  }
}

}  // namespace

std::string MakeUniqueOutputPath(const std::string& baseFolder, const std::wstring& name,
                                 const std::wstring& extension) {
  return FirstFreeOutputPath(baseFolder, name, extension, [](const std::string& path) {
    // symlink_status: a dangling link is taken, or writing the new name would follow it.
    return fs::exists(fs::symlink_status(fs::path(path))) ? NameTry::kInUse : NameTry::kTaken;
  });
}

std::string CreateUniqueOutputFile(const std::string& baseFolder, const std::wstring& name,
                                   const std::wstring& extension, int& fd) {
  fd = -1;
  // Creating exclusively is the test: a name in use, even by a dangling link, fails with
  // EEXIST, and no other writer can take the name between a look and the creation.
  return FirstFreeOutputPath(baseFolder, name, extension, [&fd](const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return NameTry::kTaken;
    return errno == EEXIST ? NameTry::kInUse : NameTry::kFailed;
  });
}

size_t ASCIIFileNameTransliteratorsMade() { return g_transliteratorsMade.load(std::memory_order_relaxed); }

void StartReadyingASCIIFileNames() {
  // Made before the thread's holder, so that they outlive it.
  CreatingTransliterators();
  TransliteratorPool::ToLatin();
  static ReadyingThread readying;
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      readying.thread = std::thread([] {
        // The first title borrows this one; ICU keeps what it read for it (its list of
        // transliterators, the rules of each step), and makes more from that in a fraction
        // of a millisecond.
        std::lock_guard<std::mutex> lock(CreatingTransliterators());
        TransliteratorPool::ToLatin().Give(MakeTransliterator(kToLatinID));
        g_transliteratorsMade.fetch_add(1, std::memory_order_relaxed);
      });
    } catch (const std::system_error&) {
      // nothing lost: no thread to spare; the first title makes it ready, as without this call.
    }
  });
}

std::wstring MakeASCIIFileName(std::wstring text) {
  std::wstring result;
  // ASCII comes out of the transliteration as it went in (every code point checked): most
  // titles need not pay for ICU's rule matching.
  const bool ascii = std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<uint32_t>(c) < 0x80; });
  if (ascii) {
    result = std::move(text);
  } else if (std::wstring plain; PlainLatinToASCII(text, plain)) {
    result = std::move(plain);  // the transliteration's very answer
  } else {
    // ICU takes tens of microseconds for one title, and titles repeat (a thread's replies, a
    // list's subjects): each thread remembers a few hundred short ones.
    thread_local std::unordered_map<std::wstring, std::wstring> recent;
    auto known = recent.find(text);
    if (known != recent.end()) {
      result = known->second;
    } else {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(WStringToUTF8(text));
      const uint64_t hanRules = CoverHanCharacters(u);
      bool latin = false;
      if (BorrowedTransliterator toLatin(TransliteratorPool::ToLatin(), hanRules); toLatin) {
        toLatin.Transliterate(u);
        latin = true;
      }
      bool made = false;
      if (latin) {
        std::string utf8;
        const std::wstring romanised = UTF8ToWString(UnicodeStringToUTF8(u, utf8));
        // Romanised Cyrillic, Greek, Chinese or kana mostly are ASCII and such letters: the
        // other steps' very answer without them.
        made = PlainLatinToASCII(romanised, result);
        if (!made) {
          if (BorrowedTransliterator toASCII(TransliteratorPool::LatinToASCII(), 0); toASCII) {
            toASCII.Transliterate(u);
            utf8.clear();
            result = UTF8ToWString(UnicodeStringToUTF8(u, utf8));
            made = true;
          }
        }
      }
      if (made) {
        if (recent.size() >= 256) recent.clear();
        if (text.size() <= 256) recent.emplace(std::move(text), result);
      } else {
        result.clear();
        for (wchar_t c : text)  // without ICU's data: keep what already is ASCII
          if (static_cast<uint32_t>(c) < 0x80) result.push_back(c);
      }
    }
  }

  if (!result.empty() && result.front() == L'.') result.insert(result.begin(), L'_');
  if (result.size() > 128) result = result.substr(0, 125) + L"...";

  for (wchar_t& c : result) {
    switch (c) {
      case L'/':
        c = L'\u2215';
        break;
      case L':': case L'\\': case L'<': case L'>': case L'|':
      case L'?': case L'"': case L'*': case L'~': case L'\'':
        c = L'_';
        break;
      default:
        break;
    }
  }

  size_t first = 0, last = result.size();
  while (first < last && IsClassicSpace(result[first])) ++first;
  while (last > first && IsClassicSpace(result[last - 1])) --last;
  result = result.substr(first, last - first);

  // Control characters (NUL among them) inside the name never reach a file name.
  for (wchar_t& c : result)
    if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F) c = L'_';
  return result;
}

std::wstring ReplaceSuffixWithLetterNumber(const std::wstring& text, int32_t number) {
  if (number < 0 || number > 9999999)
    throw std::out_of_range("ReplaceSuffixWithLetterNumber : number out of range");
  std::wstring letters = std::to_wstring(number);
  for (wchar_t& c : letters) c = static_cast<wchar_t>(c + 17);  // '0'..'9' -> 'A'..'J'
  if (text.size() < letters.size())
    throw std::out_of_range("ReplaceSuffixWithLetterNumber : text too short");
  std::wstring out = text;
  out.replace(out.size() - letters.size(), letters.size(), letters);
  return out;
}

namespace {

// The characters escaped (unless kept as a line's), and those kept in kKeepLines mode.
bool IsEscapedCode(uint32_t code) {
  return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}
bool KeptAsLine(const std::wstring& text, size_t i) {
  const wchar_t c = text[i];
  return c == L'\n' || c == L'\t' || (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n');
}

}  // namespace

std::wstring EscapeControlCharacters(const std::wstring& name, ControlEscape mode) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  const bool keepLines = mode == ControlEscape::kKeepLines;
  // Most texts (every log entry passes here) hold nothing to escape: the run of characters
  // that stay as they are is found first and copied whole.
  size_t clean = 0;
  while (clean < name.size() && !IsEscapedCode(static_cast<uint32_t>(name[clean]))) ++clean;
  if (clean == name.size()) return name;
  std::wstring out;
  out.reserve(name.size() + 8);
  out.append(name, 0, clean);
  for (size_t i = clean; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const uint32_t code = static_cast<uint32_t>(c);
    if (keepLines && KeptAsLine(name, i)) {
      out += c;
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (code < 0x20 || code == 0x7f) {
      out += L"\\x";
      out += kHex[(code >> 4) & 0xf];
      out += kHex[code & 0xf];
    } else if (code >= 0x80 && code <= 0x9f) {
      // As the character it is, not as a byte: "\x9b" would read as part of its UTF-8 form.
      out += L"\\u00";
      out += kHex[(code >> 4) & 0xf];
      out += kHex[code & 0xf];
    } else if (code == 0x2028 || code == 0x2029) {
      out += code == 0x2028 ? L"\\u2028" : L"\\u2029";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendEscapedUTF8(std::string& out, const std::wstring& text, ControlEscape mode) {
  const bool keepLines = mode == ControlEscape::kKeepLines;
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t code = static_cast<uint32_t>(text[i]);
    if (code >= 0x20 && code < 0x7f) continue;
    if (keepLines && KeptAsLine(text, i)) continue;
    if (IsEscapedCode(code)) {
      out += WStringToUTF8(EscapeControlCharacters(text, mode));
      return;
    }
    ascii = false;
  }
  if (!ascii) {
    out += WStringToUTF8(text);
    return;
  }
  const size_t start = out.size();
  out.resize(start + text.size());
  char* p = out.data() + start;
  for (wchar_t c : text) *p++ = static_cast<char>(c);
}

std::string EscapeControlCharactersUTF8(const std::string& utf8Name, ControlEscape mode) {
  return WStringToUTF8(EscapeControlCharacters(UTF8ToWString(utf8Name), mode));
}

std::wstring PathStringToWString(const std::string& path) {
  if (path.empty()) return {};
  return UTF8ToWString(path);
}

}  // namespace CorvaneMIMEEngineCommon
