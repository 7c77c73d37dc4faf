// The engine's header-text decoder: RFC 2047 encoded words and RFC 2231 parameters. Where Python
// follows the same rules, the expected values are str(make_header(decode_header(x))).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/HeaderText.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

struct DecodeCase {
  const char* what;
  const char* raw;
  const char* expected;  // UTF-8
};

const DecodeCase kDecodeCases[] = {
    // Python gives the same.
    {"two padded base64 words", "=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=", "AB"},
    {"three padded words over a fold", "=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=\r\n =?utf-8?b?Qw==?=", "ABC"},
    {"base64 then Q", "=?utf-8?b?w6Q=?= =?utf-8?q?_und_=C3=B6?=", "\xC3\xA4 und \xC3\xB6"},
    {"two charsets side by side", "=?iso-8859-1?q?caf=E9?= =?koi8-r?b?8NLJ18XU?=",
     "caf\xC3\xA9\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"UTF-8 character split across words", "=?utf-8?b?R3LD?= =?utf-8?b?vMOfZQ==?=", "Gr\xC3\xBC\xC3\x9F" "e"},
    {"character outside the BMP split", "=?utf-8?b?8J8=?= =?utf-8?b?mIA=?=", "\xF0\x9F\x98\x80"},
    {"no padding", "=?utf-8?b?QQ?= =?utf-8?b?QUI?=", "AAB"},
    {"text and spaces around words kept", "Re: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus  Berlin",
     "Re: Gr\xC3\xBC\xC3\x9F" "e aus  Berlin"},
    {"Q underscores, spaces between words dropped", "=?utf-8?q?a_b?=  =?utf-8?q?_c?= d", "a b c d"},
    {"lower-case hex and upper-case labels", "=?UTF-8?Q?=e2=82=ac?=", "\xE2\x82\xAC"},
    {"plain text unchanged", "Hello,   world", "Hello,   world"},
    // What the rules give where Python differs or raises.
    {"ISO-2022-JP across words", "=?iso-2022-jp?b?GyRCRnxLXA==?= =?iso-2022-jp?b?OGwkTiVGJS0lOSVIGyhC?=",
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"},
    {"unknown charset kept raw", "=?x-no-such-charset?q?abc?= =?utf-8?q?d?=", "=?x-no-such-charset?q?abc?= d"},
    {"broken base64 kept raw", "=?utf-8?b?QQ=A?= x", "=?utf-8?b?QQ=A?= x"},
    {"dangling base64 sixth kept raw", "=?utf-8?b?QUJDR?=", "=?utf-8?b?QUJDR?="},
    {"broken Q escape kept raw", "=?utf-8?q?a=ZZ?= =?utf-8?q?b?=", "=?utf-8?q?a=ZZ?= b"},
    {"unknown encoding letter kept raw", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
    {"unterminated word kept raw", "=?utf-8?q?abc", "=?utf-8?q?abc"},
    {"invalid bytes do not end the text", "=?utf-8?q?a=FFb?= c", "a\xEF\xBF\xBD" "b c"},
    {"decoded NUL does not end the text", "=?utf-8?q?a=00b?=", "a\xEF\xBF\xBD" "b"},
    {"8-bit text outside words: UTF-8 or Latin-1", "caf\xC3\xA9 na\xEFve", "caf\xC3\xA9 na\xC3\xAFve"},
    {"US-ASCII label with 8-bit bytes", "=?us-ascii?q?caf=C3=A9?=", "caf\xC3\xA9"},
    {"RFC 2231 language in the label", "=?utf-8*de?q?Gr=C3=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
    {"word inside a word", "abc=?utf-8?q?=C3=A4?=def", "abc\xC3\xA4" "def"},
    {"empty word", "=?utf-8?b?" "?= x", " x"},
    // Text without a word: unfolded, 8-bit bytes and NUL handled as everywhere else.
    {"plain text over a fold", "Hello,\r\n world\n again", "Hello, world again"},
    {"a word that a fold splits", "=\r\n?utf-8?q?=C3=A4?=", "\xC3\xA4"},
    {"8-bit and cut UTF-8 between ASCII runs", "ab\xE9" "cd\xC3", "ab\xC3\xA9" "cd\xC3\x83"},
    {"DEL and controls kept", "a\x7F\x01\tb", "a\x7F\x01\tb"},
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesTheExpectedText) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(DecodeHeaderText(c.raw), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(HeaderText, DecodeTable, ::testing::ValuesIn(kDecodeCases));

// Asking again, alternating between texts, texts that differ only after a prefix or by a NUL,
// and a huge text, all give each text's own decoding.
TEST(HeaderText, RepeatedAndAlternatingTextsGiveTheirOwnDecoding) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const DecodeCase& c : kDecodeCases) cases.emplace_back(c.raw, c.expected);
  cases.emplace_back(std::string("a\0b", 3), "a\xEF\xBF\xBD" "b");
  cases.emplace_back(std::string("a\0c", 3), "a\xEF\xBF\xBD" "c");
  cases.emplace_back("=?utf-8?q?a?=", "a");
  cases.emplace_back("=?utf-8?q?a?= ", "a ");
  const std::string huge = std::string(70000, 'x') + "=?utf-8?q?=C3=A4?=";
  cases.emplace_back(huge, std::string(70000, 'x') + "\xC3\xA4");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [raw, expected] = cases[i];
    const auto& [otherRaw, otherExpected] = cases[(i * 7 + 3) % cases.size()];
    EXPECT_EQ(DecodeHeaderText(raw), expected) << i;
    EXPECT_EQ(DecodeHeaderText(raw), expected) << i << " again";
    EXPECT_EQ(DecodeHeaderText(otherRaw), otherExpected) << i << " other";
    EXPECT_EQ(DecodeHeaderTextWide(raw), CorvaneStringUtilities::UTF8ToWString(expected)) << i << " wide";
  }
}

TEST(HeaderText, WideFormAndEveryByteValue) {
  EXPECT_EQ(DecodeHeaderTextWide("=?utf-8?b?QQ==?= =?utf-8?b?8J+YgA==?="), L"A\U0001F600");
  // No byte sequence may throw, stop early or produce invalid UTF-8.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string decoded = DecodeHeaderText("=?utf-8?q?" + all + "?= " + all);
  EXPECT_GT(decoded.size(), all.size());
  EXPECT_EQ(decoded.find('\0'), std::string::npos);
  // A NUL in plain text, without any word, becomes U+FFFD as well.
  EXPECT_EQ(DecodeHeaderText(std::string_view("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

// GMime's parser opens and closes a converter for each encoded word; glibc unloads a charset's
// module a few closes after its last converter closed, and loads it again for the next message.
// A charset the decoder has met keeps its module loaded, however many converters come and go.
TEST(HeaderText, CharsetModuleStaysLoadedOnceMet) {
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("/ISO8859-7.so") != std::string::npos;
  };
  ASSERT_EQ(DecodeHeaderText("=?iso-8859-7?q?=E1?="), "\xCE\xB1");
  auto openAndClose = [](const char* charset) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    g_mime_iconv_close(cd);
  };
  // GMime's own use, as its parser makes it, then other charsets' converters after it.
  openAndClose("iso-8859-7");
  for (int round = 0; round < 6; ++round)
    for (const char* charset : {"iso-8859-9", "iso-8859-13"}) openAndClose(charset);
  EXPECT_TRUE(mapped());
}

TEST(HeaderText, JoinedRunsBecomeOneUTF8Word) {
  // Adjacent words of any charsets become one word of their decoded text; the rest is unchanged.
  EXPECT_EQ(JoinEncodedWordRuns("=?utf-8?b?QQ==?= =?iso-8859-1?q?=E9?= <a@x.org>"), "=?UTF-8?B?QcOp?= <a@x.org>");
  EXPECT_EQ(JoinEncodedWordRuns("\"Plain, Name\" <a@x.org>, b@x.org"), "\"Plain, Name\" <a@x.org>, b@x.org");
  // Without words the text comes back unfolded; a fold inside "=?" still makes a word.
  EXPECT_EQ(JoinEncodedWordRuns("Plain <a@x.org>,\r\n b@x.org"), "Plain <a@x.org>, b@x.org");
  EXPECT_EQ(JoinEncodedWordRuns("=\r\n?utf-8?q?a?= <a@x.org>"), "=?UTF-8?B?YQ==?= <a@x.org>");
  // A form that does not decode becomes a word of its raw text, so GMime keeps it as written;
  // the white space beside it stays.
  EXPECT_EQ(JoinEncodedWordRuns("=?x-none?q?a?= <a@x.org>"), "=?UTF-8?B?PT94LW5vbmU/cT9hPz0=?= <a@x.org>");
  EXPECT_EQ(DecodeHeaderText(JoinEncodedWordRuns("=?utf-8?q?a?= =?x-none?q?b?= =?utf-8?q?c?=")),
            "a =?x-none?q?b?= c");
  EXPECT_EQ(JoinEncodedWordRuns("=?utf-8?q?a?=,\r\n =?utf-8?q?b?= <b@x.org>"), "=?UTF-8?B?YQ==?=, =?UTF-8?B?Yg==?= <b@x.org>");
}

struct ParamCase {
  const char* what;
  const char* raw;
  const char* name;
  const char* expected;  // null: absent
};

const ParamCase kParamCases[] = {
    {"RFC 2231 continuations with charset and language",
     "attachment;\r\n filename*0*=utf-8'de'Gr%C3%BC%C3%9Fe%20;\r\n filename*1=\"und \";\r\n filename*2*=%E2%82%AC.txt",
     "filename", "Gr\xC3\xBC\xC3\x9F" "e und \xE2\x82\xAC.txt"},
    {"sections out of order", "attachment; filename*1=\"b.txt\"; filename*0=\"a\"", "filename", "ab.txt"},
    {"single extended value", "attachment; FILENAME*=iso-8859-1''caf%E9.txt", "filename", "caf\xC3\xA9.txt"},
    {"extended value wins over the plain one", "attachment; filename=\"plain.txt\"; filename*=utf-8''%C3%A4.txt",
     "filename", "\xC3\xA4.txt"},
    {"extended value with unknown charset kept as bytes", "attachment; filename*=x-none''a%C3%A4", "filename",
     "a\xC3\xA4"},
    {"encoded words in a quoted value",
     "application/pdf; name=\"=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=.pdf\"", "name", "AB.pdf"},
    {"type without subtype keeps its parameters", "application-x-gzip; name=\"document.xml.gz\"", "name",
     "document.xml.gz"},
    {"escapes and a ';' inside quotes", "text/plain; x=1; name=\"a\\\"b;c\"", "name", "a\"b;c"},
    {"token value and spaces", "text/plain ;  charset = us-ascii  ; name=x.txt", "charset", "us-ascii"},
    {"absent parameter", "text/plain; charset=utf-8", "name", nullptr},
    {"no parameters at all", "text/plain", "name", nullptr},
    {"a name without a value is skipped", "text/plain; junk; name=ok.txt", "name", "ok.txt"},
};

class ParamTable : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ParamTable, GivesTheExpectedValue) {
  const ParamCase& c = GetParam();
  std::string value;
  const bool found = FindHeaderParameter(c.raw, c.name, value);
  EXPECT_EQ(found, c.expected != nullptr) << c.what;
  if (found && c.expected) {
    EXPECT_EQ(value, c.expected) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(HeaderText, ParamTable, ::testing::ValuesIn(kParamCases));

}  // namespace
