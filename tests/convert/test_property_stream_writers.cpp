// The writers over PST property values: values are stored in a property bag of a seed file and
// read back through our own layer; quoted-printable and base64 are decoded by Python's quopri
// and base64; multi-byte characters that straddle the read chunks come out whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ConvertTestSupport.h"
#include "NdbWriteSupport.h"
#include "convert/MailTextCodecs.h"
#include "convert/PropertyStreamWriters.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/database.h"

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::TextEncodingInfo;

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class PropertyStreamWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_PYTHON();
    const fs::path seed = ndbtest::MakeSeed(dir.path(), "unicode");
    db = cvpst::open_database(seed.string(), false);
    bag = std::make_unique<cvpst::property_bag>(db->create_node(cvpst::make_nid(cvpst::nid_type_normal_message, 0x600)));
  }

  // A binary property holding the bytes, opened as a stream at its start.
  cvpst::hnid_stream_device Stream(const std::string& bytes) {
    const cvpst::prop_tag tag = (nextId++ << 16) | cvpst::prop_type_binary;
    cvpst::write_prop_bytes(*bag, tag, Bytes(bytes));
    return bag->open_prop_stream(tag);
  }

  cvtest::TempDir dir;
  cvpst::shared_db_ptr db;
  std::unique_ptr<cvpst::property_bag> bag;
  unsigned nextId = 0x6000;
};

std::string ToUTF16LE(const std::string& utf8) {
  const auto b = CorvaneStringUtilities::WStringToUTF16LEBytes(CorvaneStringUtilities::UTF8ToWString(utf8));
  return {b.begin(), b.end()};
}

std::string FromUTF8(const std::string& utf8, const TextEncodingPtr& target) {
  const auto b = CorvaneStringUtilities::WStringToMultiBytes(CorvaneStringUtilities::UTF8ToWString(utf8), target);
  return {b.begin(), b.end()};
}

// The folded value unfolded and unescaped; every folded segment must start on a character.
std::string Unfold(const std::string& folded) {
  std::string joined;
  std::size_t start = 0;
  for (;;) {
    const std::size_t fold = folded.find("\r\n ", start);
    const std::string segment = folded.substr(start, fold == std::string::npos ? std::string::npos : fold - start);
    EXPECT_LE(segment.size(), 75u);
    if (!segment.empty()) {
      EXPECT_NE(static_cast<unsigned char>(segment[0]) & 0xC0, 0x80) << "fold inside a character";
    }
    joined += segment;
    if (fold == std::string::npos) break;
    start = fold + 3;
  }
  return UnescapeContentLineValue(joined);
}

// Text made of a short ASCII prefix and repeated multi-byte characters, so that with each
// prefix length a character straddles every chunk boundary at another byte.
struct SplitCase {
  const char* name;
  int sourceCodePage;
  const char* character;  // UTF-8
};
const SplitCase kSplitCases[] = {
    {"utf8", 65001, "\xF0\x9F\x98\x80"},        // four bytes
    {"utf16-surrogates", 1200, "\xF0\x9F\x98\x80"},  // a surrogate pair
    {"shift-jis", 932, "\xE6\x97\xA5"},          // double byte
    {"utf8-three", 65001, "\xE4\xB8\xAD"},
};

TEST_F(PropertyStreamWriters, CharactersAcrossChunksComeOutWhole) {
  const auto utf8 = TextEncodingInfo::UTF8();
  const auto utf16 = TextEncodingInfo::UTF16LE();
  std::string qpCases;
  int checked = 0;
  for (const SplitCase& c : kSplitCases) {
    const auto source = TextEncodingInfo::GetEncodingInfo(c.sourceCodePage);
    ASSERT_TRUE(source && source->available) << c.name;
    for (int prefix = 0; prefix < 4; ++prefix) {
      std::string text(prefix, 'a');
      while (text.size() < 3000) text += c.character;
      text += " end";
      const std::string encoded = FromUTF8(text, source);
      SCOPED_TRACE(std::string(c.name) + " prefix " + std::to_string(prefix));

      // The body writer (chunks of 1024) into UTF-8 and into UTF-16LE.
      std::ostringstream body8, body16;
      auto s1 = Stream(encoded);
      WriteBodyStream(s1, source, body8, utf8);
      EXPECT_EQ(body8.str(), text);
      auto s2 = Stream(encoded);
      WriteBodyStream(s2, source, body16, utf16);
      EXPECT_EQ(body16.str(), ToUTF16LE(text));

      // Folded text (chunks of 512).
      std::ostringstream folded;
      auto s3 = Stream(encoded);
      EXPECT_TRUE(WriteFoldedTextStream(s3, source, folded));
      EXPECT_EQ(Unfold(folded.str()), text);

      // Quoted-printable (chunks of 512), decoded by quopri below.
      std::ostringstream qp;
      auto s4 = Stream(encoded);
      WriteQuotedPrintableStream(s4, source, qp, utf8);
      qpCases += "qpraw " + Hex(text) + " " + Hex(qp.str()) + "\n";
      ++checked;
    }
  }
  const fs::path file = dir.path() / "qp.txt";
  std::ofstream(file, std::ios::binary) << qpCases;
  EXPECT_EQ(RunChecker("b64qp " + cvtest::ShellQuote(file.string())), "OK " + std::to_string(checked) + "\n");
}

// A UTF-16 body with unpaired surrogates, one of them at the end of a chunk of 1024 bytes,
// others amid pairs that straddle chunks: written as UTF-8, each gets ICU's substitute, as ICU
// converting the whole body at once gives it.
TEST_F(PropertyStreamWriters, UnpairedSurrogatesInAUTF16BodyGetICUsSubstitute) {
  const auto utf16 = TextEncodingInfo::UTF16LE();
  for (int prefix = 0; prefix < 4; ++prefix) {
    SCOPED_TRACE(prefix);
    std::u16string units(prefix, u'a');
    while (units.size() < 511) units += u"\U0001F600";
    units.resize(511);
    units += char16_t(0xD83D);  // a high surrogate ending the first chunk, no low one after it
    units += u"b\u00e9";
    units += char16_t(0xDE00);  // a low surrogate alone
    while (units.size() < 1500) units += u"x\U0001F600";
    units += char16_t(0xD800);  // a high surrogate ending the body
    const std::string encoded(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    const auto icu = CorvaneStringUtilities::UTF16LEBytesToMultiBytes(units.data(), units.size() * 2,
                                                                      TextEncodingInfo::UTF8());
    std::ostringstream body;
    auto stream = Stream(encoded);
    WriteBodyStream(stream, utf16, body, TextEncodingInfo::UTF8());
    EXPECT_EQ(Hex(body.str()), Hex(std::string(icu.begin(), icu.end())));
  }
}

TEST_F(PropertyStreamWriters, QuotedPrintableLinesAndEscapes) {
  const auto utf8 = TextEncodingInfo::UTF8();
  {
    std::ostringstream out;
    auto s = Stream("");
    WriteQuotedPrintableStream(s, utf8, out, utf8);
    EXPECT_EQ(out.str(), "=0D=0A");
  }
  {
    std::ostringstream out;
    auto s = Stream("a b=\r\n");
    WriteQuotedPrintableStream(s, utf8, out, utf8);
    EXPECT_EQ(out.str(), "a=20b=3D=0D=0A");
  }
  // Soft breaks near two- and three-byte characters at every column, and a long value held
  // in a subnode; no soft break falls between the escapes of one character.
  std::string cases;
  int count = 0;
  for (int prefix = 0; prefix < 9; ++prefix) {
    for (const char* ch : {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", " ", "="}) {
      std::string text(prefix, 'x');
      while (text.size() < (prefix == 8 ? 6000u : 300u)) text += ch;
      std::ostringstream out;
      auto s = Stream(text);
      WriteQuotedPrintableStream(s, utf8, out, utf8);
      const std::string qp = out.str();
      for (std::size_t at = qp.find("=\r\n"); at != std::string::npos; at = qp.find("=\r\n", at + 1)) {
        if (at + 5 <= qp.size() && qp[at + 3] == '=') {
          const int hi = std::stoi(qp.substr(at + 4, 1), nullptr, 16);
          EXPECT_NE(hi & 0xC, 0x8) << "soft break inside a character at " << at;
        }
      }
      cases += "qpraw " + Hex(text) + " " + Hex(qp) + "\n";
      ++count;
    }
  }
  const fs::path file = dir.path() / "qp.txt";
  std::ofstream(file, std::ios::binary) << cases;
  EXPECT_EQ(RunChecker("b64qp " + cvtest::ShellQuote(file.string())), "OK " + std::to_string(count) + "\n");
}

TEST_F(PropertyStreamWriters, Base64LinesAndRawCopies) {
  {
    std::ostringstream out;
    auto s = Stream(std::string(57, 'z'));
    WriteBase64Stream(s, out, "\r\n");
    ASSERT_EQ(out.str().size(), 78u);
    EXPECT_EQ(out.str().substr(76), "\r\n");
  }
  std::string cases;
  int count = 0;
  for (std::size_t size : {0u, 1u, 56u, 115u, 3579u, 3580u, 57000u, 57000u * 2 + 5}) {
    const auto pattern = ndbtest::Pattern(static_cast<uint32_t>(size), size);
    const std::string bytes(pattern.begin(), pattern.end());
    auto s = Stream(bytes);
    // The base64 writer starts from the beginning wherever the stream stands.
    char skip[1];
    s.read(skip, 1);
    std::ostringstream out;
    WriteBase64Stream(s, out, "\r\n");
    const std::string b64 = out.str();
    EXPECT_EQ(b64.size() >= 2 && b64.substr(b64.size() - 2) == "\r\n", size > 0 && size % 57 == 0) << size;
    cases += "b64lines " + Hex(bytes) + " " + Hex(b64) + "\n";
    ++count;

    // The raw and body writers go on from where the stream stands.
    auto r = Stream(bytes);
    std::ostringstream raw;
    WriteRawStream(r, raw);
    EXPECT_EQ(raw.str(), bytes);
    if (size > 10) {
      auto r2 = Stream(bytes);
      r2.seek(10, 0);
      std::ostringstream rest;
      WriteRawStream(r2, rest);
      EXPECT_EQ(rest.str(), bytes.substr(10));
    }
  }
  const fs::path file = dir.path() / "b64.txt";
  std::ofstream(file, std::ios::binary) << cases;
  EXPECT_EQ(RunChecker("b64qp " + cvtest::ShellQuote(file.string())), "OK " + std::to_string(count) + "\n");
}

TEST_F(PropertyStreamWriters, FoldedText) {
  const auto utf16 = TextEncodingInfo::UTF16LE();
  struct Case {
    std::string value;  // UTF-8, stored as UTF-16LE
    bool written;
    std::string expected;
  };
  const std::string letters(200, 'q');
  const Case cases[] = {
      {"", false, ""},
      {"\r\n", false, ""},
      {letters, true, letters.substr(0, 74) + "\r\n " + letters.substr(74, 74) + "\r\n " + letters.substr(148)},
      {"a,b;c\\d\ne\r\nf\rg", true, "a\\,b\\;c\\\\d\\ne\\nf\\ng"},
      // A CR that ends one 512-byte read and the LF that opens the next are one line break.
      {std::string(255, 'x') + "\r\ny", true, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto s = Stream(ToUTF16LE(c.value));
    EXPECT_EQ(WriteFoldedTextStream(s, utf16, out), c.written) << c.value;
    if (!c.expected.empty()) {
      EXPECT_EQ(out.str(), c.expected);
    }
    if (!c.written) {
      EXPECT_EQ(out.str(), "");
    }
  }
  std::ostringstream out;
  auto s = Stream(ToUTF16LE(std::string(255, 'x') + "\r\ny"));
  WriteFoldedTextStream(s, utf16, out);
  EXPECT_EQ(Unfold(out.str()), std::string(255, 'x') + "\ny");
  // Up to eight NULs and line breaks are an empty value; a longer value is written.
  std::ostringstream none;
  auto nuls = Stream(std::string("\0\0\r\n\0\0\0\0", 8));
  EXPECT_FALSE(WriteFoldedTextStream(nuls, TextEncodingInfo::UTF8(), none));
  EXPECT_EQ(none.str(), "");
  auto longer = Stream(std::string("\r\n\r\n\r\n\r\n\r", 9));
  EXPECT_TRUE(WriteFoldedTextStream(longer, TextEncodingInfo::UTF8(), none));
}

TEST_F(PropertyStreamWriters, AppendPropertyText) {
  const cvpst::prop_tag subject = cvpst::pr_subject, missing = cvpst::pr_normalized_subject;
  cvpst::write_string_prop(*bag, subject, L"Gr\u00fc\u00dfe, a;b\\c\r\nd");
  std::string out = "X:";
  AppendPropertyText(out, *bag, subject, true);
  EXPECT_EQ(out, "X:Gr\xC3\xBC\xC3\x9F" "e\\, a\\;b\\\\c\\nd");
  out = "X:";
  AppendPropertyText(out, *bag, subject, false);
  EXPECT_EQ(out, "X:Gr\xC3\xBC\xC3\x9F" "e, a;b\\c\r\nd");
  AppendPropertyText(out, *bag, missing, true);
  EXPECT_EQ(out, "X:Gr\xC3\xBC\xC3\x9F" "e, a;b\\c\r\nd");
}

}  // namespace
