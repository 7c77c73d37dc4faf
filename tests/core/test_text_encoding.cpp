#include <gtest/gtest.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"
#include "TestSupport.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneStringUtilities;

namespace {

using Bytes = std::vector<unsigned char>;

using cvtest::ToHex;

Bytes FromHex(const std::string& hex) { return cvtest::FromHex<Bytes>(hex); }

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TextEncodingInfoPtr Encoding(int codePage) {
  TextEncodingInfoPtr info = TextEncodingInfo::GetEncodingInfo(codePage);
  if (!info) throw std::runtime_error("no code page " + std::to_string(codePage));
  return info;
}

// Runs the Python reference script and answers its standard output (empty when Python is absent).
std::string Reference(const std::string& args) {
  if (!cvtest::HaveProgram("/usr/bin/python3")) return {};
  const auto script = cvtest::SourceDir() / "tests/fixtures/text_encoding_reference.py";
  cvtest::CommandResult r =
      cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(script.string()) + " " + args);
  if (r.exitCode != 0) throw std::runtime_error("reference script failed: " + args);
  return r.output;
}

// Captures the engine's error stream for the life of the object.
class ErrorCapture {
 public:
  ErrorCapture() : stream_(open_memstream(&buf_, &len_)) {
    CorvaneMIMEEngineCommon::SetErrorStream(stream_);
  }
  ~ErrorCapture() {
    CorvaneMIMEEngineCommon::SetErrorStream(nullptr);
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string Text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* stream_;
};

}  // namespace

TEST(TextEncodingInfo, LooksUpTableRows) {
  auto cp1252 = TextEncodingInfo::GetEncodingInfo(1252);
  ASSERT_TRUE(cp1252);
  EXPECT_EQ(cp1252->codePage, 1252);
  EXPECT_EQ(cp1252->name, "windows-1252");
  EXPECT_EQ(cp1252->label, "Western European (Windows)");
  EXPECT_TRUE(cp1252->available);

  auto ascii = TextEncodingInfo::GetEncodingInfo(20127);
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->name, "CP1252");
  EXPECT_EQ(ascii->label, "Windows-1252");

  EXPECT_FALSE(TextEncodingInfo::GetEncodingInfo(0));
  EXPECT_FALSE(TextEncodingInfo::GetEncodingInfo(99999));
  EXPECT_FALSE(TextEncodingInfo::GetEncodingInfo(-1));

  EXPECT_EQ(TextEncodingInfo::UTF8()->codePage, 65001);
  EXPECT_EQ(TextEncodingInfo::UTF8()->name, "UTF-8");
  EXPECT_EQ(TextEncodingInfo::UTF16LE()->name, "utf-16LE");
  EXPECT_EQ(TextEncodingInfo::UTF32LE()->name, "utf-32LE");
  // Records are shared, not rebuilt.
  EXPECT_EQ(TextEncodingInfo::UTF8(), TextEncodingInfo::GetEncodingInfo(65001));

  // Rows that share a charset name or a label.
  EXPECT_EQ(Encoding(50932)->name, "euc-jp");
  EXPECT_EQ(Encoding(51932)->name, "euc-jp");
  EXPECT_EQ(Encoding(50220)->name, "iso-2022-jp");
  EXPECT_EQ(Encoding(50222)->name, "iso-2022-jp");
  EXPECT_EQ(Encoding(51949)->name, "euc-kr");
  EXPECT_EQ(Encoding(1047)->label, "IBM Latin-1");
  EXPECT_EQ(Encoding(20924)->label, "IBM Latin-1");
  EXPECT_EQ(Encoding(50000)->label, "User Defined (Windows)");
  EXPECT_EQ(Encoding(864)->label, "Arabic (864)");

  // Every charset the engine converts with is present in the ICU build.
  for (int cp : {1200, 12000, 65001, 65000, 50220, 50225, 932, 936, 949, 950, 20866, 437, 850, 866})
    EXPECT_TRUE(Encoding(cp)->available) << cp;
}

TEST(TextEncodingInfo, FirstLookupFromSeveralThreadsBuildsOneMap) {
  std::vector<TextEncodingInfoPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = TextEncodingInfo::GetEncodingInfo(1250); });
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_TRUE(seen[0]);
}

// The worked examples for the conversions and URL helpers.
TEST(TextEncoding, WorkedExamples) {
  const unsigned char three[] = {0x41, 0x00, 0x42};
  EXPECT_EQ(MultiBytesToUTF16LEBytes(three, 3, TextEncodingInfo::UTF16LE()), u"A");

  EXPECT_EQ(UTF8ToWString("\xC3\xA9"), std::wstring(1, L'\u00E9'));
  EXPECT_EQ(WStringToUTF8(std::wstring(1, static_cast<wchar_t>(0x1F600))), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WStringToMultiBytes(L"A", Encoding(12000)), (Bytes{0x41, 0, 0, 0}));

  const Bytes hello = {0x68, 0xC3, 0xA9, 0x6C, 0x6C, 0x6F};
  unsigned char target[8] = {0};
  EXPECT_EQ(ConvertCharset(hello.data(), hello.size(), TextEncodingInfo::UTF8(), target, 3,
                           Encoding(1252)),
            3u);
  EXPECT_EQ(Bytes(target, target + 4), (Bytes{0x68, 0xE9, 0x6C, 0}));  // no terminator added
  EXPECT_EQ(ConvertCharset(hello.data(), hello.size(), TextEncodingInfo::UTF8(), target,
                           sizeof target, Encoding(1252)),
            5u);

  EXPECT_EQ(URLEscape("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(URLUnescape("a%2fb"), "a/b");
}

TEST(TextEncoding, EmptyInputsGiveEmptyResults) {
  EXPECT_TRUE(MultiBytesToUTF16LEBytes(nullptr, 0, Encoding(1252)).empty());
  EXPECT_TRUE(UTF16LEBytesToMultiBytes(nullptr, 0, Encoding(1252)).empty());
  EXPECT_TRUE(MultiBytesToWString(Bytes{}, Encoding(932)).empty());
  EXPECT_TRUE(WStringToMultiBytes(L"", Encoding(932)).empty());
  EXPECT_TRUE(WStringToMultiBytes(L"", Encoding(12000)).empty());
  EXPECT_TRUE(WStringToUTF16LEBytes(L"").empty());
  EXPECT_TRUE(UTF16LEBytesToWString(nullptr, 0).empty());
  EXPECT_TRUE(WStringToUTF8(L"").empty());
  EXPECT_TRUE(UTF8ToWString("").empty());
  EXPECT_TRUE(URLEscape("").empty());
  EXPECT_TRUE(URLUnescape("").empty());
  unsigned char target[4];
  EXPECT_EQ(ConvertCharset(nullptr, 0, Encoding(65001), target, sizeof target, Encoding(1252)), 0u);
}

TEST(TextEncoding, UTF16AndUTF32ShortcutsAndOddLengths) {
  // An odd last byte of UTF-16LE and the trailing bytes of UTF-32LE are dropped.
  const unsigned char utf16[] = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00, 0x42};
  EXPECT_EQ(UTF16LEBytesToWString(utf16, sizeof utf16), (std::wstring{wchar_t(0x1F600), L'A'}));
  EXPECT_EQ(UTF16LEBytesToMultiBytes(utf16, sizeof utf16, Encoding(1200)),
            Bytes(utf16, utf16 + sizeof utf16));
  EXPECT_EQ(UTF16LEBytesToUTF8(utf16, sizeof utf16), "\xF0\x9F\x98\x80" "A");

  const Bytes utf32 = {0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0, 0x42, 0};
  EXPECT_EQ(MultiBytesToWString(utf32, Encoding(12000)), (std::wstring{L'A', wchar_t(0x1F600)}));

  // Wide strings through UTF-16 and back, with a surrogate pair; an unaligned source is fine.
  const std::wstring text = {L'x', wchar_t(0x00E9), wchar_t(0x10348), wchar_t(0x4E2D)};
  Bytes units = WStringToUTF16LEBytes(text);
  EXPECT_EQ(ToHex(units), "7800e90000d848df2d4e");
  Bytes shifted(units.size() + 1);
  std::copy(units.begin(), units.end(), shifted.begin() + 1);
  EXPECT_EQ(UTF16LEBytesToWString(shifted.data() + 1, units.size()), text);
  EXPECT_EQ(UTF8ToWString(WStringToUTF8(text)), text);
  EXPECT_EQ(MultiBytesToUTF8(units, Encoding(1200)), WStringToUTF8(text));
}

TEST(TextEncoding, WideToUTF16MatchesICU) {
  // The direct encodings give what ICU's converters give, lone surrogates and code points
  // beyond U+10FFFF included (each one U+FFFD).
  const std::wstring cases[] = {
      L"plain ASCII",
      {wchar_t(0xE9), wchar_t(0x4E2D), wchar_t(0xFFFF), wchar_t(0xFFFE), wchar_t(0x10000), wchar_t(0x10FFFF)},
      {L'a', wchar_t(0xD800), L'b', wchar_t(0xDFFF), wchar_t(0xDBFF), wchar_t(0xDC00)},
      {wchar_t(0x110000), L'x', wchar_t(0x7FFFFFFF), wchar_t(0xFFFFFFFF), wchar_t(0)},
      std::wstring(5000, wchar_t(0x1F600)),
      // An ASCII start copied as it is, then the rest encoded.
      {wchar_t(0), L'a', wchar_t(0x7F), wchar_t(0x80), L'b', wchar_t(0x7FF), wchar_t(0x800), L'c'},
      std::wstring(300, L'a') + std::wstring{wchar_t(0xD800), L'z', wchar_t(0x10FFFF)},
  };
  for (const std::wstring& text : cases) {
    const std::u16string reference =
        MultiBytesToUTF16LEBytes(text.data(), text.size() * 4, TextEncodingInfo::UTF32LE());
    const auto* bytes = reinterpret_cast<const unsigned char*>(reference.data());
    EXPECT_EQ(ToHex(WStringToUTF16LEBytes(text)), ToHex(Bytes(bytes, bytes + reference.size() * 2)))
        << "case of " << text.size() << " characters";
    // UTF-8 likewise, encoded directly, against ICU's UTF-8 converter over the same units.
    const Bytes utf8 = UTF16LEBytesToMultiBytes(reference.data(), reference.size() * 2, TextEncodingInfo::UTF8());
    const std::string direct = WStringToUTF8(text);
    EXPECT_EQ(ToHex(Bytes(direct.begin(), direct.end())), ToHex(utf8)) << "case of " << text.size() << " characters";
  }
}

TEST(TextEncoding, DirectDecodingMatchesICU) {
  // UTF-8 and UTF-16LE are decoded without ICU where they are well formed: the result must be
  // what ICU's converters give, for the malformed inputs left to ICU as well.
  auto icuWide = [](const std::u16string& units) {
    const Bytes utf32 = UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, TextEncodingInfo::UTF32LE());
    std::wstring out(utf32.size() / 4, L'\0');
    std::memcpy(out.data(), utf32.data(), out.size() * 4);
    return out;
  };
  const std::string utf8Cases[] = {
      "plain ASCII", std::string("nul\0inside", 10), "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87",
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xEF\xBB\xBF" "after a byte-order mark", "mid \xEF\xBB\xBF mark",
      "\xEF\xBF\xBF\xEF\xBF\xBE",
      // Malformed: a lone continuation, overlong forms, a surrogate, beyond U+10FFFF, cut
      // sequences (also at the very end), bytes that never occur.
      "a\x80" "b", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xC3" "b", "\xE4\xB8", "x\xF0\x9F\x98", "\xFE\xFF", "\xF8\x88\x80\x80\x80"};
  for (const std::string& text : utf8Cases) {
    SCOPED_TRACE(ToHex(Bytes(text.begin(), text.end())));
    EXPECT_EQ(UTF8ToWString(text), icuWide(MultiBytesToUTF16LEBytes(text.data(), text.size(), TextEncodingInfo::UTF8())));
  }
  const std::u16string utf16Cases[] = {
      u"plain", u"\u00e9\u4e2d\uffff", u"\U0001F600\U0010FFFF", std::u16string(1, u'\0'),
      {u'a', char16_t(0xD800), u'b'}, {char16_t(0xDC00), u'x'}, {u'x', char16_t(0xDBFF)},
      {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}};
  for (const std::u16string& units : utf16Cases) {
    SCOPED_TRACE(units.size());
    EXPECT_EQ(UTF16LEBytesToWString(units.data(), units.size() * 2), icuWide(units));
  }
}

TEST(TextEncoding, UTF8FromWellFormedUTF16MatchesICU) {
  // Well-formed UTF-16LE is encoded as UTF-8 without ICU: the bytes of ICU's UTF-8 converter.
  // Text with an unpaired surrogate is refused, the output left as it was, and
  // UTF16LEBytesToUTF8 then gives ICU's substitution. An odd last byte is ignored.
  struct Case {
    std::u16string units;
    bool wellFormed;
  };
  const Case cases[] = {
      {u"plain ASCII", true},
      {std::u16string(1, u'\0'), true},
      {u"\u007f\u0080\u07ff\u0800\u00e9t\u00e9 \u4e2d\u6587", true},
      {u"\ufeff\ufffd\ufffe\uffff", true},
      {u"\U0001F600\U00010000\U0010FFFF x", true},
      {std::u16string(3000, u'a') + u"\U0001F600", true},
      {{u'a', char16_t(0xD800), u'b'}, false},
      {{char16_t(0xDC00), u'x'}, false},
      {{u'x', char16_t(0xDBFF)}, false},
      {{char16_t(0xDE00), char16_t(0xD83D)}, false},
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(Bytes(reinterpret_cast<const unsigned char*>(c.units.data()),
                             reinterpret_cast<const unsigned char*>(c.units.data()) + c.units.size() * 2)));
    const Bytes icu = UTF16LEBytesToMultiBytes(c.units.data(), c.units.size() * 2, TextEncodingInfo::UTF8());
    std::string direct = "kept";
    EXPECT_EQ(AppendWellFormedUTF16LEAsUTF8(c.units.data(), c.units.size() * 2, direct), c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(ToHex(Bytes(direct.begin() + 4, direct.end())), ToHex(icu));
    } else {
      EXPECT_EQ(direct, "kept");
    }
    const std::string utf8 = UTF16LEBytesToUTF8(c.units.data(), c.units.size() * 2);
    EXPECT_EQ(ToHex(Bytes(utf8.begin(), utf8.end())), ToHex(icu));
    // With an odd byte after it, the same.
    std::string bytes(reinterpret_cast<const char*>(c.units.data()), c.units.size() * 2);
    bytes += 'z';
    const std::string odd = UTF16LEBytesToUTF8(bytes.data(), bytes.size());
    EXPECT_EQ(ToHex(Bytes(odd.begin(), odd.end())), ToHex(icu));
  }
}

TEST(TextEncoding, MalformedInputGetsSubstitutes) {
  // A lone surrogate in a wide string and a broken UTF-8 sequence become U+FFFD, not lost text.
  EXPECT_EQ(WStringToUTF8(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(UTF8ToWString("a\xC3" "b"), (std::wstring{L'a', wchar_t(0xFFFD), L'b'}));
  // So does a wide character beyond U+10FFFF.
  EXPECT_EQ(WStringToUTF8(std::wstring{wchar_t(0x110000)}), "\xEF\xBF\xBD");
  // A character that windows-1252 lacks gets that charset's substitute byte.
  EXPECT_EQ(WStringToMultiBytes(std::wstring{L'a', wchar_t(0x4E2D)}, Encoding(1252)),
            (Bytes{'a', 0x1A}));
}

// ASCII runs are copied whole: every byte value between and after them reads as it does alone.
TEST(TextEncoding, Windows1252TextReadsAsItsBytesOneByOne) {
  std::string all, alone;
  for (int b = 1; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    all += "ab" + one;
    alone += "ab" + Windows1252ToUTF8(one);
  }
  EXPECT_EQ(Windows1252ToUTF8(all), alone);
  EXPECT_EQ(Windows1252ToUTF8("caf\xE9 \x80" "5"), "caf\xC3\xA9 \xE2\x82\xAC" "5");
  // Well-formed UTF-8 stays; other bytes read as windows-1252, after and between ASCII runs.
  EXPECT_EQ(UTF8OrWindows1252ToUTF8("ab\xC3\xA4" "cd"), "ab\xC3\xA4" "cd");
  EXPECT_EQ(UTF8OrWindows1252ToUTF8("ab\x80" "cd"), "ab\xE2\x82\xAC" "cd");
  EXPECT_EQ(UTF8OrWindows1252ToUTF8("x\xE2\x82"), "x\xC3\xA2\xE2\x80\x9A");
  EXPECT_EQ(UTF8OrWindows1252ToUTF8(std::string(3, 'a') + "\xE9" + std::string(3, 'b')), "aaa\xC3\xA9" "bbb");
}

TEST(TextEncoding, UnopenableCharsetRaisesFromEveryConversion) {
  auto bogus = std::make_shared<TextEncodingInfo>(false, 99998, "no-such-charset-x", "Nothing");
  const Bytes some = {'a', 'b'};
  unsigned char target[4];
  auto expectRaise = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  const std::string toU16 =
      "MultiBytesToUTF16LEBytes : ucnv_open failed with no-such-charset-x, invalid target converter.";
  const std::string fromU16 =
      "UTF16LEBytesToMultiBytes : ucnv_open failed with no-such-charset-x, invalid target converter.";
  expectRaise([&] { MultiBytesToUTF16LEBytes(some.data(), some.size(), bogus); }, toU16);
  expectRaise([&] { MultiBytesToWString(some, bogus); }, toU16);
  expectRaise([&] { MultiBytesToUTF8(some, bogus); }, toU16);
  expectRaise([&] { ConvertCharset(some.data(), 2, bogus, target, 4, Encoding(1252)); }, toU16);
  expectRaise([&] { UTF16LEBytesToMultiBytes(some.data(), some.size(), bogus); }, fromU16);
  expectRaise([&] { WStringToMultiBytes(L"ab", bogus); }, fromU16);
  expectRaise([&] { ConvertCharset(some.data(), 2, Encoding(1252), target, 4, bogus); }, fromU16);

  // Table rows whose charset this ICU build lacks go the same way.
  for (int cp : {1361, 10001, 20105, 50000}) {
    const TextEncodingInfoPtr row = Encoding(cp);
    if (!row->available) {
      EXPECT_THROW(MultiBytesToWString(some, row), std::runtime_error) << cp;
    }
  }

  // A missing record is refused instead of being dereferenced.
  EXPECT_THROW(MultiBytesToWString(some, nullptr), std::runtime_error);
  EXPECT_THROW(WStringToMultiBytes(L"ab", nullptr), std::runtime_error);
}

// Stateful charsets write shift sequences, so their output can be longer than four bytes per
// UTF-16 unit; the result must still be complete and agree with Python's codecs.
TEST(TextEncoding, StatefulCharsetsAgreeWithPython) {
  {
    ErrorCapture errors;
    EXPECT_EQ(WStringToMultiBytes(std::wstring(1, L'\u00E9'), Encoding(65000)), ToBytes("+AOk-"));
    EXPECT_EQ(MultiBytesToWString(ToBytes("+AOk-"), Encoding(65000)), std::wstring(1, L'\u00E9'));
    EXPECT_EQ(errors.Text(), "");
  }
  struct Case {
    int codePage;
    const char* codec;
    std::string utf8;
  };
  // Alternating scripts force a shift sequence around every character.
  std::string alternating;
  for (int i = 0; i < 50; ++i) alternating += "a\xE6\x97\xA5";  // "a" and U+65E5
  const std::vector<Case> cases = {
      {65000, "utf_7", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC 100 + 1"},
      {50220, "iso2022_jp", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xE3\x81\x8B\xE3\x81\xAA"},
      {50220, "iso2022_jp", alternating},
      {50225, "iso2022_kr", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 and \xED\x95\x9C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::wstring text = UTF8ToWString(c.utf8);
    const Bytes ours = WStringToMultiBytes(text, Encoding(c.codePage));
    EXPECT_GT(ours.size(), text.size());
    EXPECT_EQ(MultiBytesToWString(ours, Encoding(c.codePage)), text);
    const std::string expected =
        Reference(std::string("encode ") + c.codec + " " + ToHex(ToBytes(c.utf8)));
    if (expected.empty()) GTEST_SKIP() << "/usr/bin/python3 is not available";
    const Bytes python = FromHex(expected.substr(0, expected.find('\n')));
    // Python decodes our bytes to the same text, and we decode Python's.
    EXPECT_EQ(MultiBytesToWString(python, Encoding(c.codePage)), text);
    EXPECT_EQ(ToHex(ours), ToHex(python));
  }
}

namespace {

// Byte sequences (as hex) written as runs of consecutive values: "1a 7f-80 c6a1-c6fe".
std::string Runs(const std::set<std::string>& hexes) {
  std::string out;
  std::string first, last;
  unsigned long previous = 0;
  auto close = [&] {
    if (first.empty()) return;
    if (!out.empty()) out += ' ';
    out += first == last ? first : first + "-" + last;
  };
  for (const std::string& h : hexes) {
    const unsigned long value = std::stoul(h, nullptr, 16);
    if (first.empty() || value != previous + 1 || h.size() != last.size()) {
      close();
      first = h;
    }
    last = h;
    previous = value;
  }
  close();
  return out;
}

}  // namespace

// Every byte (and every lead/trail pair of the double-byte pages) that Python decodes must decode
// to the same character here, except where ICU's tables knowingly differ; and every character
// that Python encodes back to its bytes must encode here to bytes that Python decodes to it.
TEST(TextEncoding, CodePagesAgreeWithPythonCodecs) {
  struct Case {
    int codePage;
    const char* codec;  // Python codec for the same charset
    bool doubleByte;
    const char* icuDiffers;  // runs of sequences where ICU's mapping differs from Python's
  };
  // ICU's IBM DOS tables (and its Shift-JIS, built on IBM-943) rotate the controls 1A, 1C and
  // 7F; its IBM437 reads E6 as Greek mu rather than the micro sign. ICU's Shift-JIS leaves out
  // Python's private single-byte extras (80, A0, FD-FF); its GB2312 reads A3A7 as U+00B4; its
  // Big5 (Microsoft's 950) maps the ETEN extension block C6A1-C7FC to the private use area.
  const std::vector<Case> cases = {
      {1250, "cp1250", false, ""},      {1251, "cp1251", false, ""},
      {1252, "cp1252", false, ""},      {1253, "cp1253", false, ""},
      {1254, "cp1254", false, ""},      {1255, "cp1255", false, ""},
      {1256, "cp1256", false, ""},      {1257, "cp1257", false, ""},
      {1258, "cp1258", false, ""},      {28591, "iso8859_1", false, ""},
      {28592, "iso8859_2", false, ""},  {28593, "iso8859_3", false, ""},
      {28594, "iso8859_4", false, ""},  {28595, "iso8859_5", false, ""},
      {28596, "iso8859_6", false, ""},  {28597, "iso8859_7", false, ""},
      {28598, "iso8859_8", false, ""},  {28599, "iso8859_9", false, ""},
      {28603, "iso8859_13", false, ""}, {28605, "iso8859_15", false, ""},
      {20866, "koi8_r", false, ""},     {866, "cp866", false, "1a 1c 7f"},
      {850, "cp850", false, "1a 1c 7f"},
      {437, "cp437", false, "1a 1c 7f e6"},
      {932, "cp932", true, "1a 1c 7f-80 a0 fd-ff"},
      {936, "gb2312", true, "a3a7"},
      {949, "cp949", true, ""},
      {950, "cp950", true, "c6a1-c6fe c740-c77e c7a1-c7fc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string ref =
        Reference(std::string("charset ") + c.codec + (c.doubleByte ? " double" : " single"));
    if (ref.empty()) GTEST_SKIP() << "/usr/bin/python3 is not available";
    const TextEncodingInfoPtr enc = Encoding(c.codePage);
    std::map<std::string, wchar_t> pythonDecodes;
    std::set<std::string> pythonRoundTrips;
    std::istringstream lines(ref);
    std::string hex, cpHex;
    int roundTrips = 0;
    while (lines >> hex >> cpHex >> roundTrips) {
      pythonDecodes[hex] = static_cast<wchar_t>(std::stoul(cpHex, nullptr, 16));
      if (roundTrips) pythonRoundTrips.insert(hex);
    }
    EXPECT_GT(pythonDecodes.size(), c.doubleByte ? 5000u : 120u);

    std::set<std::string> differs;
    size_t encodeFailures = 0;
    for (const auto& [seq, expected] : pythonDecodes) {
      const std::wstring ours = MultiBytesToWString(FromHex(seq), enc);
      if (ours != std::wstring(1, expected)) {
        differs.insert(seq);
        continue;
      }
      if (!pythonRoundTrips.count(seq)) continue;
      // Characters with two encodings may come back as the other one; Python must read it back.
      const std::string back = ToHex(WStringToMultiBytes(ours, enc));
      auto it = pythonDecodes.find(back);
      if (back != seq && (it == pythonDecodes.end() || it->second != expected)) {
        if (++encodeFailures <= 5)
          ADD_FAILURE() << seq << " decodes to " << static_cast<unsigned>(expected) << ", which encodes as " << back;
      }
    }
    EXPECT_EQ(encodeFailures, 0u);
    EXPECT_EQ(Runs(differs), c.icuDiffers);
  }
}

TEST(TextEncoding, URLEscapingAgreesWithPython) {
  const std::string ref = Reference("url 20261213 300");
  if (ref.empty()) GTEST_SKIP() << "/usr/bin/python3 is not available";
  std::istringstream lines(ref);
  std::string kind, input, expected;
  size_t checked = 0;
  while (lines >> kind >> input >> expected) {
    const Bytes in = FromHex(input);
    const std::string text(in.begin(), in.end());
    if (kind == "E") {
      EXPECT_EQ(URLEscape(text), expected == "-" ? "" : expected) << input;
    } else {
      const std::string out = URLUnescape(text);
      EXPECT_EQ(ToHex(Bytes(out.begin(), out.end())), expected == "-" ? "" : expected) << input;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 900u);
}

// Threads that percent-encode at once all get the same answers.
TEST(TextEncoding, URLCodingAnswersThreadsThatAskAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::string> escaped(kThreads), unescaped(kThreads), failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      try {
        escaped[i] = URLEscape("/Top of Personal Folders/Inbox " + std::to_string(i) + "/");
        unescaped[i] = URLUnescape("caf%C3%A9%20" + std::to_string(i));
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(escaped[i], "%2FTop%20of%20Personal%20Folders%2FInbox%20" + std::to_string(i) + "%2F");
    EXPECT_EQ(unescaped[i], "caf\xC3\xA9 " + std::to_string(i));
  }
  EXPECT_EQ(URLEscape("a b"), "a%20b");
}

TEST(TextEncoding, URLCodingFollowsTheRule) {
  // Every byte alone: the 66 unreserved characters stay, every other byte is "%" and two
  // upper-case hex digits; both cases of those digits decode back, a NUL included.
  size_t kept = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    EXPECT_EQ(URLEscape(one), unreserved ? one : std::string(hex)) << b;
    kept += unreserved;
    std::string lower = hex;
    for (char& c : lower) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    EXPECT_EQ(URLUnescape(hex), one) << b;
    EXPECT_EQ(URLUnescape(lower), one) << b;
    EXPECT_EQ(URLUnescape(URLEscape("x" + one + "y")), "x" + one + "y") << b;
  }
  EXPECT_EQ(kept, 66u);

  struct Case {
    const char* in;
    std::string out;
  };
  const Case unescapes[] = {
      {"a%2fb", "a/b"},
      {"a%00b", std::string("a\0b", 3)},  // a decoded NUL is kept, and what follows
      {"%00", std::string(1, '\0')},
      {"100%+%4", "100%+%4"},            // broken escapes stay; "+" is not a space
      {"%zz%C3%A9", "%zz\xC3\xA9"},
      {"%", "%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%4G%41", "%4GA"},
      {"%2525", "%25"},                  // one pass only
      {"a+b c", "a+b c"},
  };
  for (const Case& c : unescapes) EXPECT_EQ(URLUnescape(c.in), c.out) << c.in;
  EXPECT_EQ(URLEscape(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(URLEscape("caf\xC3\xA9 /%+~"), "caf%C3%A9%20%2F%25%2B~");
}
