// The content of a part as bytes and as UTF-8 text, decoded straight from the stored bytes,
// must be what GMime's own filter streams give for every input GMime accepts.
#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/MimeContentReference.h"
#include "ConvertTestSupport.h"
#include "TestSupport.h"
#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MailTextCodecs.h"
#include "convert/MBOXQuoting.h"
#include "convert/MimeHeaderBounds.h"
#include "convert/MimeHeaderText.h"
#include "convert/AddressParsing.h"
#include "convert/MimeParts.h"
#include "core/io/DataStream.h"
#include "core/io/GMimeStreamCVData.h"
#include "core/io/GObjectPtr.h"

using namespace CorvaneMIMEEngineCommon;
using cvreference::GMimeBase64;
using cvreference::GMimeContent;

namespace {

// Decoded in place, and into a buffer of its own with no more room than promised: both the same.
std::string OwnBase64(std::string text) {
  std::vector<unsigned char> apart(text.size() / 4 * 3 + 3);
  apart.resize(DecodeBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), apart.data()));
  text.resize(DecodeBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           reinterpret_cast<unsigned char*>(text.data())));
  EXPECT_EQ(text, std::string(apart.begin(), apart.end()));
  return text;
}

struct Leaf {
  GObjectPtr<GMimeMessage> message;  // keeps the parts alive
  std::vector<GMimeObject*> parts;
};

void CollectLeaf(GMimeObject*, GMimeObject* part, gpointer data) {
  if (GMIME_IS_PART(part)) static_cast<std::vector<GMimeObject*>*>(data)->push_back(part);
}

// Parsed as an item parses it (over an engine data object) or as bytes are (GMime memory stream).
Leaf Parse(const std::string& mime, bool overEngineData) {
  Leaf leaf;
  GObjectPtr<GMimeStream> stream(
      overEngineData ? GMimeStreamCVData::Create(MakeMemoryStream(std::make_shared<std::vector<unsigned char>>(
                           mime.begin(), mime.end())))
                     : g_mime_stream_mem_new_with_buffer(mime.data(), mime.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  leaf.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (leaf.message) g_mime_message_foreach(leaf.message.get(), CollectLeaf, &leaf.parts);
  return leaf;
}

// Parsed from a window of a file, as a large Apple Mail message is: GMime's file streams answer
// -1, not 0, at the end of such a window.
Leaf ParseFromFile(const std::string& mime, const std::filesystem::path& path) {
  Leaf leaf;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return leaf;
    std::fwrite("emlx", 1, 4, f);  // the window starts after these bytes
    std::fwrite(mime.data(), 1, mime.size(), f);
    std::fclose(f);
  }
  GObjectPtr<GMimeStream> file(g_mime_stream_file_open(path.c_str(), "rb", nullptr));
  if (!file) return leaf;
  GObjectPtr<GMimeStream> window(g_mime_stream_substream(file.get(), 4, 4 + static_cast<gint64>(mime.size())));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(window.get()));
  leaf.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (leaf.message) g_mime_message_foreach(leaf.message.get(), CollectLeaf, &leaf.parts);
  return leaf;
}

// Every leaf part of the message, both ways of parsing, as bytes and as text with and
// without CRLF, and the top part as a signed entity, against GMime's filters.
void ExpectSameAsGMime(const std::string& mime, const std::string& label) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("cv-mime-parts-" + std::to_string(::getpid()) + ".emlx");
  for (int how : {0, 1, 2}) {
    Leaf leaf = how == 2 ? ParseFromFile(mime, file) : Parse(mime, how == 1);
    if (how == 2) {
      EXPECT_EQ(!leaf.message, !Parse(mime, false).message) << label << " from a file";
    }
    for (GMimeObject* part : leaf.parts) {
      const std::vector<unsigned char> bytes = GetDecodedContent(part);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), GMimeContent(part, false, false)) << label;
      for (bool crlf : {false, true}) {
        const std::string text = GetTextPartAsUTF8(part, crlf);
        EXPECT_EQ(text, GMimeContent(part, true, crlf)) << label << " crlf " << crlf;
        // Straight from the stored bytes where it may be: the same UTF-16LE as from the text.
        cvpst::utf16le_text wide;
        GetTextPartAsUTF16LE(part, crlf, wide);
        EXPECT_EQ(wide.bytes.flatten(), LenientUTF8ToUTF16LE(text).bytes.flatten()) << label << " crlf " << crlf;
        EXPECT_EQ(wide.bytes.size, wide.bytes.flatten().size()) << label;
      }
    }
    if (GMimeObject* top = leaf.message ? g_mime_message_get_mime_part(leaf.message.get()) : nullptr) {
      std::string contentType;
      FirstHeaderRaw(top, "Content-Type", contentType);
      const std::vector<unsigned char> entity = GetEntityWithContentTypeCRLF(top);
      EXPECT_EQ(std::string(entity.begin(), entity.end()), cvreference::GMimeEntityCRLF(top, contentType)) << label;
    }
  }
  std::filesystem::remove(file);
}

std::string SinglePart(const std::string& encoding, const std::string& charset, const std::string& body) {
  std::string mime = "From: a@example.com\nSubject: t\nMIME-Version: 1.0\nContent-Type: text/plain";
  if (!charset.empty()) mime += "; charset=" + charset;
  mime += "\n";
  if (!encoding.empty()) mime += "Content-Transfer-Encoding: " + encoding + "\n";
  return mime + "\n" + body;
}

// A base64 body of `n` bytes in lines of 76 (LF or CRLF), cut or broken as the caller says.
std::string Base64Lines(size_t n, const std::string& newline) {
  std::string data;
  for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string flat = EncodeBase64(data.data(), data.size());
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + newline;
  return out;
}


std::string Base64Of(const std::string& data) {
  const std::string flat = EncodeBase64(data.data(), data.size());
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\n";
  return out;
}

}  // namespace

// Content sent as lines has CR LF line ends whether its source kept them (a message file) or
// stores LF alone (an mbox file); base64 gives the bytes that were sent, binary the bytes kept.
TEST(DecodedContent, LinesAsTheyWereMailed) {
  const struct {
    std::string encoding, body, bytes;
  } cases[] = {
      {"", "one\ntwo\n\nthree", "one\r\ntwo\r\n\r\nthree"},
      {"7bit", "one\ntwo", "one\r\ntwo"},
      {"8bit", "gr\xc3\xbc\xc3\x9f\ntwo\rstill two", "gr\xc3\xbc\xc3\x9f\r\ntwo\rstill two"},  // a lone CR is text
      {"quoted-printable", "one=20\ntwo=\n more=0Aend=0D=0A\n", "one \r\ntwo more\nend\r\n\r\n"},
      {"quoted-printable", "=\n=3D\n=", "=\r\n"},
      {"base64", Base64Of("one\ntwo\r\n"), "one\ntwo\r\n"},
  };
  for (const auto& c : cases) {
    const std::string mime = SinglePart(c.encoding, "utf-8", c.body);
    std::string crlf;
    for (char ch : mime) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    for (const std::string& source : {mime, crlf}) {
      Leaf leaf = Parse(source, true);
      ASSERT_EQ(leaf.parts.size(), 1u) << c.body;
      const std::vector<unsigned char> bytes = GetDecodedContent(leaf.parts[0], nullptr, true);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.encoding << " " << c.body << " crlf "
                                                                   << (&source == &crlf);
    }
  }
  Leaf binary = Parse(SinglePart("binary", "", "one\ntwo\n"), true);
  ASSERT_EQ(binary.parts.size(), 1u);
  const std::vector<unsigned char> kept = GetDecodedContent(binary.parts[0], nullptr, true);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "one\ntwo\n");
}

// Base64 cut short keeps the whole bytes of its last group and says it was cut.
TEST(Base64Decoding, CutShortKeepsWholeBytes) {
  const struct {
    std::string text;
    std::string bytes;
    bool cut;
  } cases[] = {
      {"QUJD", "ABC", false},     {"QUJDRA==", "ABCD", false}, {"QUJDRA", "ABCD", true},
      {"QUJDREU", "ABCDE", true}, {"QUJDR", "ABC", true},      {"QUJDRA\r\n", "ABCD", true},
      {"QUI=RA==", "AB", false},  {"", "", false},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> out(c.text.size() / 4 * 3 + 3);
    bool cut = false;
    out.resize(DecodeBase64(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), out.data(), &cut));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

TEST(Base64Decoding, TextThatIsPlainlyNotBase64) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"SGVsbG8=\r\nV29ybGQ=\r\n", true},
      {"SGVs bG8=\n", false},                       // a blank inside
      {"Hello Bob,\nthis is text.\n", false},
      {"QUJD\nQUJD\nnot base64!\n", true},          // damage here and there
      {"not base64!\nno way\nQUJD\n", false},
      {std::string(5000, 'A') + "\nnot base64 at all\n", true},  // only the first 4 KiB count
      {std::string(4090, 'A') + "\n!!!!!!!!!!\n!!\n", true},        // the 4 KiB end inside a line
      {"QUJD\r\n   \r\n\t\nQUJD", true},                          // blank lines do not count
      {"QUJD===\n", false},                                         // at most two "="
      {"!!\nQUJD\nQUJD", true},                                     // the last line without its end
      {"\r\r\r", true},
  };
  for (const auto& [text, base64] : cases) EXPECT_EQ(LooksLikeBase64(text.data(), text.size()), base64) << text;
}

// Base64 followed by a footer (a mailing list's, a disclaimer) decodes without it; a base64
// line with a stray byte is damage inside, and text that only begins with a word is no base64.
TEST(Base64Decoding, FooterAfterBase64IsLeftOut) {
  const std::string footer = "\n-- \n_______________________________________________\nList mailing list\n"
                             "http://lists.example.org/listinfo/list\n";
  const std::pair<std::string, std::size_t> cases[] = {
      {"SGVsbG8gd29ybGQh" + footer, 16},
      {"SGVsbG8=\r\nd29ybGQh\r\n\r\nSent from my phone\r\n", 19},
      {"SGVsbG8gQm9iLAp0aGlzIHRl\neHQg!d2FzIGVuY29kZWQuCg==\n", 51},  // damage, not a footer
      {"SGVsbG8=\nBye now\nQUJD\n", 22},  // base64 again after the text: no footer, read by its lines
      {"Dearest\nBob, this text was never encoded.\nRegards, Ann\n", 0},
      {"SGk=\nHi there, Bob\nand more\n", 0},                          // too short to tell
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(Base64TextLength(text.data(), text.size()), length) << text;

  // A body past the first 4 KiB has its footer at its end: looked for there, in a bounded window.
  std::string lines;
  for (int i = 0; i < 80; ++i) lines += std::string(76, 'Q') + "\r\n";  // 6,240 characters of base64
  const std::string body = lines + "QUJDRA==\r\n";
  const std::pair<std::string, std::size_t> longCases[] = {
      {body + footer, body.size() - 1},                              // up to the last base64 line's LF
      {body, body.size()},                                           // no footer: all of it
      {body + "\r\n\r\n", body.size() + 4},                          // blank lines are no footer
      {lines + "QUJDRA=\r\n" + footer, lines.size() + 9 + footer.size()},  // a line of no whole groups: damage
      {body + "QUJD!RA\r\n", body.size() + 9},                      // a damaged line: no footer
      {body + footer + "QUJD\r\n", body.size() + footer.size() + 6},  // base64 after the text: no footer
      {body + std::string(5000, 'x') + " y\n", body.size() + 5003},  // a footer past the window is not seen
  };
  for (const auto& [text, length] : longCases)
    EXPECT_EQ(Base64TextLength(text.data(), text.size()), length) << text.substr(text.size() - 120);
}

TEST(Base64Decoding, TrickyInputsDecodeAsGMimeDoes) {
  const std::string cases[] = {
      "",
      "QUJD",
      "QUJDRA==",
      "QUJDRA=",
      "QUJDRA",       // no padding: cut short, the whole byte of the unfinished group kept
      "QUJDREU",      // three characters of a group, no padding
      "QUJDR",        // one character left over
      "QUJD=QUJD",    // '=' in the middle ends the data
      "QU=JD",        // '=' after two characters of a group
      "QUI=RA==",     // padding, then more
      "Q=Q=",
      "====",
      "=QUJD",
      "AB=C",
      "QU JD\r\nRE\tVG\n",  // blanks and line ends anywhere
      "QUJD!!RA-_==",       // bytes outside the alphabet, URL-safe ones among them
      std::string("QU\0JD\x80\xffRA==", 12),
      "QUJD\r\n=\r\n",
      "////++++",
  };
  for (const std::string& text : cases) EXPECT_EQ(OwnBase64(text), GMimeBase64(text)) << text;

  // Generated text: alphabet characters, '=', line ends, blanks and other bytes mixed.
  std::mt19937 random(44);
  const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n \t-_.\x80\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 48, '\0');
    for (char& c : text) c = round % 4 == 0 ? static_cast<char>(random()) : pool[random() % pool.size()];
    ASSERT_EQ(OwnBase64(text), GMimeBase64(text)) << text;
  }

  // Long runs of the alphabet, which are decoded many characters at a time: every byte value
  // at places across two runs, and long mostly-alphabet text with other bytes here and there.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string run;
  for (size_t i = 0; i < 96; ++i) run += alphabet[(i * 7) % alphabet.size()];
  for (int byte = 0; byte < 256; ++byte)
    for (size_t at : {0, 1, 13, 31, 32, 47, 63, 64, 95}) {
      std::string text = run;
      text[at] = static_cast<char>(byte);
      ASSERT_EQ(OwnBase64(text), GMimeBase64(text)) << byte << " at " << at;
    }
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 400, '\0');
    for (char& c : text) c = random() % 60 == 0 ? pool[random() % pool.size()] : alphabet[random() % 64];
    ASSERT_EQ(OwnBase64(text), GMimeBase64(text)) << text;
  }
}

TEST(DecodedContent, EncodingsCharsetsAndLineEndsAsGMime) {
  const std::string longBase64 = Base64Lines(20000, "\n");
  // '=' in the middle of a long body, near the points where streams split their reads.
  std::string brokenBase64 = Base64Lines(9000, "\r\n");
  // One character, not a string: GCC 12 warns of an overlapping copy in the string's insert
  // (-Wrestrict, a false positive).
  for (size_t at : {4095u, 4096u, 8191u, 8193u}) brokenBase64.insert(at, 1, '=');
  std::string longUTF8;
  for (int i = 0; longUTF8.size() < 300000; ++i)
    longUTF8 += std::string(static_cast<size_t>(i % 61), 'a') + (i % 3 ? "\n" : "\r\n") + "\xe6\x97\xa5\xf0\x9f\x98\x80\xc3" +
                (i % 7 ? "\xa9" : "\r");
  // The same text quoted-printable, a soft break every 70 characters, so that escapes and
  // soft breaks fall across the chunks the body is read in.
  std::string longUTF8QP;
  for (size_t i = 0, column = 0; i < longUTF8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(longUTF8[i]);
    static const char hex[] = "0123456789ABCDEF";
    if (c == '\n') {
      longUTF8QP += '\n';
      column = 0;
      continue;
    }
    if (column >= 70) {
      longUTF8QP += "=\n";
      column = 0;
    }
    if (c >= 0x80 || c == '=' || c == '\r') {
      longUTF8QP += {'=', hex[c >> 4], hex[c & 15]};
      column += 3;
    } else {
      longUTF8QP += static_cast<char>(c);
      ++column;
    }
  }
  std::string longQP;
  for (int i = 0; i < 600; ++i) longQP += "caf=C3=A9 line " + std::to_string(i) + " =\r\nsoft=3D break=\n";
  const struct {
    const char* encoding;
    const char* charset;
    std::string body;
  } cases[] = {
      {"base64", "utf-8", "SGVsbG8KV29ybGQNCkVuZAo=\n"},  // LF, CRLF and LF lines inside
      {"base64", "", longBase64},
      {"base64", "us-ascii", brokenBase64},
      {"base64", "utf-8", "SGVsbG8gd29ybGQ\n"},  // no padding
      {"base64", "iso-8859-1", "Y2Fm6SBjcshtZQo=\n"},
      {"BASE64", "", "SGk=\n"},
      {"quoted-printable", "utf-8", "caf=C3=A9 =\nsoft break=0Aend=\r\n= bad =ZZ =3d=\n"},
      {"quoted-printable", "utf-8", longQP},
      {"quoted-printable", "", "trailing   \nblanks\t \r\n=4\n=\n"},
      {"quoted-printable", "windows-1252", "=93quoted=94 =80\n"},
      {"7bit", "", "one\ntwo\r\nthree\rfour\n\n"},
      {"8bit", "utf-8", "caf\xc3\xa9\n\xff\xfe bad\r\n"},
      {"binary", "", std::string("nul\0byte\n\r\r\n", 13)},
      {"", "", "no encoding named\n"},
      {"x-unknown", "", "an encoding GMime does not know\n"},
      {"x-uuencode", "", "begin 644 f\n#86)C\n`\nend\n"},
      {"base64", "utf-8", ""},
      // Read in chunks straight from the stored bytes: characters and CR LF pairs across the
      // chunk edges, bare LF and lone CR, bytes that are not UTF-8.
      {"8bit", "UTF-8", longUTF8},
      {"base64", "utf-8", Base64Of(longUTF8)},
      {"quoted-printable", "utf-8", longUTF8QP},
      {"", "utf-8", "\ncaf\xc3\xa9\r\n\r\rend\xe2\x82"},
      {"7bit", "utf-8", ""},
  };
  for (const auto& c : cases) ExpectSameAsGMime(SinglePart(c.encoding, c.charset, c.body), c.encoding);

  // Bytes of every value in legacy charsets, invalid sequences among them, in bodies long
  // enough that streams would split them at many points.
  std::mt19937 random(7);
  for (const char* charset : {"utf-8", "iso-8859-1", "windows-1252", "shift_jis", "iso-2022-jp", "gb2312", "koi8-r", "utf-16",
                              "big5", "x-no-such-charset"}) {
    std::string data(12000, '\0');
    for (char& c : data) c = static_cast<char>(random() % 5 == 0 ? '\n' : random());
    ExpectSameAsGMime(SinglePart("base64", charset, Base64Of(data)), charset);
    ExpectSameAsGMime(SinglePart("8bit", charset, data), charset);
    std::string japanese;
    for (int i = 0; i < 3000; ++i) japanese += "\x1b$B$3$s\x1b(B abc\r\n\x82\xa0\x82";
    ExpectSameAsGMime(SinglePart("8bit", charset, japanese), charset);
  }
  // UTF-16 that ICU reads to unpaired surrogates (U+FFFD in UTF-8, and so in the PST's text),
  // a pair, NUL, and LF after CR and alone, at the start and at the end.
  const std::string utf16[] = {
      std::string("\n\0a\0\x00\xd8\r\0\n\0\x00\xdc\n\0\x3d\xd8\x00\xde\0\0\x00\xd8", 22),
      std::string("\x00\xdc\x00\xd8\x00\xdc\n\0\r\0\r\0\n\0", 14),
  };
  for (const std::string& data : utf16) {
    ExpectSameAsGMime(SinglePart("base64", "utf-16le", Base64Of(data)), "utf-16le");
    ExpectSameAsGMime(SinglePart("binary", "utf-16le", data), "utf-16le");
  }
  // An escape cut short by a line end is an error of the text, not a designation to drop with
  // the line end after it.
  ExpectSameAsGMime(SinglePart("8bit", "iso-2022-jp", "\x1b$B$3$s\x1b(B\n\x1b$B$3$s\x1b(\n\x1b$B$3$s\x1b(B\n"),
                    "ISO-2022-JP with an escape cut short");

  // Signed entities: LF and CRLF lines, a preamble and an epilogue, a bare CR, a nested multipart.
  const std::string signedParts[] = {
      "Content-Type: multipart/signed; boundary=s; protocol=\"application/pkcs7-signature\"\n\npreamble\n--s\n"
      "Content-Type: text/plain\n\nsigned\rtext\n--s\nContent-Type: application/pkcs7-signature\n"
      "Content-Transfer-Encoding: base64\n\nAAEC\n--s--\nepilogue\n",
      "Content-Type: multipart/signed;\r\n boundary=\"t\"\r\n\r\n--t\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n--m\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Of(std::string(9000, '\n')) + "--m--\r\n\r\n--t\r\n"
      "Content-Type: application/pkcs7-signature\r\n\r\nsig\r\n--t--\r\n",
  };
  for (const std::string& mime : signedParts) ExpectSameAsGMime(mime, "signed");

  // A multipart with an attachment beside the text and a multipart without children.
  ExpectSameAsGMime("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n--b\n"
                    "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                        longBase64 + "--b--\n",
                    "multipart");
}

TEST(DecodedContent, SampleMailAsGMime) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const fs::path& folder : {cvtest::SourceDir() / "tests/fuzz/corpus/mime_to_pst", cvtest::SourceDir() / "tests/fuzz/corpus/mbox"})
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) ExpectSameAsGMime(cvtest::ReadFileBytes(file), file.filename().string());

  const fs::path real = cvtest::SharedFixturesDir() / "emlx";
  if (cvtest::SharedFixturesDir().empty() || !fs::exists(real)) GTEST_SKIP() << "no real mail in the shared fixtures";
  int messages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(real)) {
    if (entry.path().extension() != ".emlx") continue;
    // The message after the byte-count line (the trailer does not matter here).
    const std::string bytes = cvtest::ReadFileBytes(entry.path());
    ExpectSameAsGMime(bytes.substr(std::min(bytes.size(), bytes.find('\n') + 1)), entry.path().filename().string());
    ++messages;
  }
  EXPECT_GT(messages, 0);
}

TEST(AddressListValue, ListsOfAValueAnswerTheSameAndOutliveLaterParses) {
  const std::string first = "=?utf-8?q?Ren=C3=A9?= <rene@example.com>, b@example.com";
  const std::string second = "\"Doe, Jane\" <jane@example.com>";
  auto text = [](InternetAddressList* list) {
    return TakeGString(internet_address_list_to_string(list, nullptr, FALSE));
  };
  GObjectPtr<InternetAddressList> a(ParseAddressListValue(first));
  GObjectPtr<InternetAddressList> again(ParseAddressListValue(first));
  const std::string firstText = text(a.get());
  EXPECT_EQ(firstText, "Ren\xc3\xa9 <rene@example.com>, b@example.com");
  EXPECT_EQ(text(again.get()), firstText);
  // Lists handed out earlier stay whole while other values are parsed.
  GObjectPtr<InternetAddressList> b(ParseAddressListValue(second));
  EXPECT_EQ(text(b.get()), "\"Doe, Jane\" <jane@example.com>");
  // std::string first: GCC 12 warns of an overlapping copy in "literal" + a new string (-Wrestrict).
  for (int i = 0; i < 3; ++i)
    GObjectPtr<InternetAddressList>(ParseAddressListValue(std::string("x") + std::to_string(i) + "@example.com"));
  EXPECT_EQ(text(a.get()), firstText);
  EXPECT_EQ(text(b.get()), "\"Doe, Jane\" <jane@example.com>");
  GObjectPtr<InternetAddressList> empty(ParseAddressListValue(""));
  EXPECT_EQ(internet_address_list_length(empty.get()), 0);
}

// The header text written from the parsed lines is GMime's writing of the list, for the
// message and every attached message, whatever shape the header lines have.
TEST(HeaderBlockText, WritesTheListAsGMimeDoes) {
  const std::string body = "\nbody\n";
  const std::vector<std::string> headers = {
      "From: a@example.com\nTo: b@example.com\nSubject: plain\n",
      // Folded with spaces and tabs, an encoded word split over two lines.
      "Subject: =?utf-8?q?Caf=C3=A9?=\n =?utf-8?q?_au_lait?=\nTo: x@example.com,\n\ty@example.com\n",
      // Groups, quoted names with specials, comments.
      "To: Team: a@example.com, \"Doe, J.\" <j@example.com>;, (note) c@example.com\n",
      // Raw 8-bit and invalid UTF-8 bytes, a NUL-free control byte.
      "Subject: Gr\xfc\xdf \xc3\xa9t\xe9 \x01\nFrom: M\xfcller <m@example.com>\n",
      // Names in odd cases, repeated, with empty values and no space after the colon.
      "content-TYPE: text/plain\nX-Empty:\nX-Empty: \nReceived:from a\nReceived: by b\n",
      // CR LF line ends, and a bare CR inside a value.
      "From: a@example.com\r\nSubject: crlf\r\n",
      "Subject: a\rb\nFrom: a@example.com\n",
      // A very long unfolded line.
      "Subject: " + std::string(3000, 'x') + "\n",
  };
  for (const std::string& header : headers) {
    for (const std::string& mime : {header + body, header,
                                    // The same lines as the header of an attached message.
                                    "From: o@example.com\nContent-Type: message/rfc822\n\n" + header + body}) {
      Leaf leaf = Parse(mime, true);
      ASSERT_TRUE(leaf.message) << header;
      std::vector<GMimeObject*> messages{GMIME_OBJECT(leaf.message.get())};
      if (GMimeObject* top = g_mime_message_get_mime_part(leaf.message.get()); top && GMIME_IS_MESSAGE_PART(top))
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(top)))
          messages.push_back(GMIME_OBJECT(inner));
      for (GMimeObject* object : messages) {
        GMimeHeaderList* list = g_mime_object_get_header_list(object);
        EXPECT_EQ(HeaderBlockText(list), TakeGString(g_mime_header_list_to_string(list, nullptr))) << mime;
      }
    }
  }
  // A line set through GMime rather than parsed.
  Leaf leaf = Parse("From: a@example.com\n\nbody\n", false);
  g_mime_object_append_header(GMIME_OBJECT(leaf.message.get()), "X-Added", "v\xc3\xa9 long value", nullptr);
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(leaf.message.get()));
  EXPECT_EQ(HeaderBlockText(list), TakeGString(g_mime_header_list_to_string(list, nullptr)));
  EXPECT_EQ(HeaderBlockText(nullptr), "");
}

// The stored header block of a message is its header as it was mailed: the Content-* fields,
// which GMime files under the top part, stand where they were read, with the lines kept as
// HeaderBlockText keeps them (CR LF ends written as LF).
TEST(MessageHeaderBlockText, KeepsTheContentFieldsInTheirPlaces) {
  const struct {
    std::string header, stored;
  } cases[] = {
      {"From: a@example.com\nContent-Type: multipart/report; report-type=delivery-status;\n boundary=\"b\"\n"
       "Subject: s\nContent-Transfer-Encoding: 7bit\nX-Last: 1\n",
       ""},
      {"Content-Type: text/plain\nFrom: a@example.com\n", ""},
      {"From: a@example.com\nSubject: s\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\n",
       "From: a@example.com\nSubject: s\nContent-Type: text/plain;\n\tcharset=utf-8\n"},
      {"From: a@example.com\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\nSubject: s\r\n",
       "From: a@example.com\nContent-Type: text/plain;\n\tcharset=utf-8\nSubject: s\n"},
      {"From: a@example.com\nSubject: no content fields\n", ""},
      {"Content-Type: text/plain\nContent-Disposition: inline\n", ""},
  };
  for (const auto& c : cases) {
    Leaf leaf = Parse(c.header + "\nbody\n", true);
    ASSERT_TRUE(leaf.message) << c.header;
    EXPECT_EQ(MessageHeaderBlockText(leaf.message.get()), c.stored.empty() ? c.header : c.stored) << c.header;
  }
  EXPECT_EQ(MessageHeaderBlockText(nullptr), "");
}

// The sender text of the summary is GMime's writing of the parsed From list, including where
// the text is written without asking GMime's writer.
TEST(MessageSender, TextIsGMimeWritingOfTheList) {
  const std::vector<std::string> froms = {
      "Alex Martin <alex.martin@example.com>", "\"Alex Martin\" <alex@example.com>", "Alex  Martin <a@EXAMPLE.com>",
      "  Alex Martin   <a@example.com>  ", "Alex.Martin <a@example.com>", "O'Neil Jr <a@example.com>",
      "=?utf-8?B?TWFyw61hIEpvcw==?=\n =?utf-8?B?w6kgUGXDsWE=?= <mjose@example.es>", "Zo\xc3\xab <z@example.se>",
      "\xe2\x80\x9cQuoted\xe2\x80\x9d \xc2\xa0Name <q@example.com>", "a@example.com", "<a@example.com>",
      "\"\" <a@example.com>", "Alex-Martin_x!#$%&*+/=?^`{|}~ <A.B+tag@sub.example.com>", "Al\tex <a@example.com>",
      "Alex (comment) <a@example.com>", "\"a\\\"b\" <a@example.com>", "\"a\\\\b\" <a@example.com>",
      "Alex <a@xn--bcher-kva.example>", "Alex <a@b\xc3\xbc.example>", "Alex <a>", "Alex <a@>", "Alex <.a@example.com>",
      "Alex <a..b@example.com>", "Alex <\"a b\"@example.com>", "Alex <a@[192.0.2.1]>", "Alex <a@example.com.>",
      "Alex <a@-example.com>", "Alex <a@ex_ample.com>", "Team: a@example.com, b@example.com;", "Team:;",
      "a@example.com, b@example.com", "Alex Martin, <a@example.com>", "M\xfcller <m@example.com>", "=?bogus?q?x?= <a@example.com>",
      "(only a comment)", "", "Alex <a@example.com", "Name@Example <a@example.com>", "Name: <a@example.com>",
      // Plain forms, whose text a plain header block gives without GMime's parse, and near misses.
      "\"Sam O'Neil\" <sam.oneil@example.ie>", "\"Alex\" <a@example.com>", "  a@example.com  ", "A=B <a@example.com>",
      "A?B <a@example.com>", "Alex\" <a@example.com>", "\"Alex <a@example.com>", "\"A\" \"B\" <a@example.com>",
      "Alex Martin <a@example.com> ", "Alex <A.B+tag@Sub.Example.COM>", "!#$%&'*+-/^_`{|}~ <a@example.com>",
      "Alex <a@example.com> <b@example.com>", "Alex <<a@example.com>>", "Alex < a@example.com>", "Alex M.  <a@example.com>",
      "\" Alex\" <a@example.com>", "\"Al  ex\" <a@example.com>", "Alex\t<a@example.com>", "x <a@example.com",
      "Alex <a@localhost>", "a=b@example.com", "Alex <a?b@example.com>", "=?utf-8?q?a?=@example.com",
      "Alex <a@mail.Xn--p1ai>", "Alex <a@mail.xn--p1ai>", "Alex <a@b-.example>",
  };
  for (const std::string& from : froms) {
    const std::string mime = "From: " + from + "\nSubject: s\n\nbody\n";
    Leaf leaf = Parse(mime, false);
    ASSERT_TRUE(leaf.message) << from;
    std::string expected;
    std::string value;
    if (FirstHeaderValue(GMIME_OBJECT(leaf.message.get()), "From", value)) {
      GObjectPtr<InternetAddressList> list(ParseAddressListValue(value));
      if (internet_address_list_length(list.get()) > 0)
        expected = TakeGString(internet_address_list_to_string(list.get(), nullptr, FALSE));
    }
    EXPECT_EQ(MessageSenderText(GMIME_OBJECT(leaf.message.get())), expected) << from;
    // The same from the fields of a plain header block.
    std::vector<HeaderFieldText> fields;
    const std::string block = "From: " + from + "\nSubject: s\n\n";
    if (SplitPlainHeaderBlock(block, fields)) {
      EXPECT_EQ(MessageSenderText(fields), expected) << from;
    }
  }
}
// A plain header block is read without the parser into the very names and raw values GMime's
// parser gives, and the texts read from those fields are the ones read from the parsed message:
// first field of a name, unfolding, encoded words, dates, senders, the last message id and the
// synthesized Received line. Blocks the parser or the bounds would read another way are left
// to them.
TEST(PlainHeaderBlock, FieldsGiveWhatTheParsedMessageGives) {
  const std::vector<std::string> plain = {
      "From: Alex Martin <alex.martin@example.com>\nTo: b@example.com\nSubject: plain\nDate: Mon, 01 Jan 2024 "
      "10:00:00 +0000\nMessage-Id: <a@example.com>\nMIME-Version: 1.0\nContent-Type: text/plain\n\n",
      // Folded values, encoded words over folds, tabs, no space after the colon, empty values.
      "Subject:\n =?utf-8?q?Caf=C3=A9?=\n\t=?utf-8?q?_au_lait?=\nFrom:=?utf-8?B?WsOr?=\n <z@x.example>\nX-Empty:\n"
      "X-Under_score-9: \tv  \nDate:\n Tue, 2 Jan 2024\n 10:00:00 -0500 (EST)\n\n",
      // No From: the Sender; groups and several addresses; names in odd cases, given twice.
      "sender: Team: a@example.com, \"Doe, J.\" <j@example.com>;\nSUBJECT: first\nSubject: second\n"
      "message-id: <one@x>\nMessage-ID: <two@x> (comment)\ndate: someday soon\n\n",
      "From: (only a comment)\nSender: s@example.com\nMessage-Id: =?utf-8?q?=3Cenc=40x=3E?=\nDate: "
      "=?us-ascii?q?Mon,_01_Jan_2024_10:00:00_+0000?=\n\n",
      "From: a@example.com, b@example.com\nMessage-Id:\nDate: \n\n",
      "Message-Id: no-brackets@x\nFrom: \"\" <a@example.com>\n\n",
      // The synthesized Received line: Received-SPF first, in any case, with and without a date.
      "Received-SPF: pass\nReceived: by x; Mon, 01 Jan 2024 10:00:00 +0000\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n\n",
      "received-spf: pass\nSubject: no date\n\n",
      "Received: by x\nReceived-SPF: pass\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n\n",
      "X-Only: 1\n\n",
  };
  for (const std::string& block : plain) {
    SCOPED_TRACE(block);
    std::vector<HeaderFieldText> fields;
    ASSERT_TRUE(SplitPlainHeaderBlock(block, fields));
    Leaf leaf = Parse(block + "body\n", false);
    ASSERT_TRUE(leaf.message);
    GMimeObject* message = GMIME_OBJECT(leaf.message.get());
    // GMime files the Content fields under the message's part; every other field is the
    // message's, with the same raw value.
    int own = 0;
    for (const HeaderFieldText& field : fields) {
      const std::string name(field.name);
      if (g_ascii_strncasecmp(name.c_str(), "Content-", 8) == 0) continue;
      GMimeHeader* header = g_mime_header_list_get_header_at(g_mime_object_get_header_list(message), own++);
      ASSERT_TRUE(header);
      EXPECT_EQ(name, g_mime_header_get_name(header));
      EXPECT_EQ(std::string(field.raw), g_mime_header_get_raw_value(header));
    }
    EXPECT_EQ(own, g_mime_header_list_get_count(g_mime_object_get_header_list(message)));
    for (const char* name : {"Subject", "From", "To", "Date", "X-Under_score-9", "X-Missing"})
      EXPECT_EQ(DecodedHeaderText(fields, name), DecodedHeaderText(message, name)) << name;
    std::int64_t fromFields = -1, fromMessage = -1;
    EXPECT_EQ(MessageDate(fields, fromFields), MessageDate(message, fromMessage));
    EXPECT_EQ(fromFields, fromMessage);
    EXPECT_EQ(MessageSenderText(fields), MessageSenderText(message));
    std::string id, idOfMessage;
    EXPECT_EQ(MessageIdText(fields, id), MessageIdText(message, idOfMessage));
    EXPECT_EQ(id, idOfMessage);
    EXPECT_EQ(SynthesizedReceivedLine(fields), SynthesizedReceivedLine(leaf.message.get()));
  }

  const std::vector<std::string> others = {
      // GMime names these "From" and "Subject".
      "From : a@example.com\n\n", "Subject\t: s\n\n",
      // 8-bit text, CR LF line ends, a NUL, control bytes.
      "Subject: caf\xc3\xa9\n\n", "From: M\xfcller <m@example.com>\n\n", "Subject: s\r\n\r\n",
      std::string("Subject: a\0b\n\n", 13), "Subject: a\x01\n\n",
      // No field, a folded line first, a line with blanks alone, an mbox separator, a name the
      // parser may read its own way, a line that is no field.
      "\n", " folded\nSubject: s\n\n", "Subject: s\n \t\n\n", "From someone Mon Jan  1 10:00:00 2024\nSubject: s\n\n",
      "X.Dot: 1\n\n", "no field\n\n", ":\n\n",
      // Without its empty line, or too long for the bounds to leave alone.
      "Subject: s\n", "Subject: s", "Subject: " + std::string(kMaxHeaderLineBytes, 'x') + "\n\n",
  };
  for (const std::string& block : others) {
    std::vector<HeaderFieldText> fields;
    EXPECT_FALSE(SplitPlainHeaderBlock(block, fields)) << block.substr(0, 60);
  }
}

// A sender the parser must read is kept per value for the next message from it: met again, its
// text is still the parsed message's, and a From that gives no text still leaves the sender to
// each message's own Sender field.
TEST(PlainHeaderBlock, SendersMetAgainGiveTheParsedText) {
  const std::vector<std::string> blocks = {
      "From: =?utf-8?B?WsOr?=\n <z@x.example>\n\n",
      "From: (only a comment)\nSender: =?utf-8?q?S=C3=A9?= <s@example.com>\n\n",
      "From: (only a comment)\nSender: Team: a@example.com, b@example.com;\n\n",
      "From: (only a comment)\n\n",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& block : blocks) {
      std::vector<HeaderFieldText> fields;
      ASSERT_TRUE(SplitPlainHeaderBlock(block, fields)) << block;
      Leaf leaf = Parse(block + "body\n", false);
      ASSERT_TRUE(leaf.message) << block;
      EXPECT_EQ(MessageSenderText(fields), MessageSenderText(GMIME_OBJECT(leaf.message.get()))) << block << " round " << round;
    }
  }
}

// The addresses of a field are what parsing its unfolded value gives, whether the list comes
// from that parse or from the one GMime made of the message: plain, folded, grouped, commented,
// quoted, 8-bit and broken values, a field given twice, and fields of attached messages. The
// recipient fields join every field of their name, the sender fields take the first.
TEST(AddressListOfHeaders, ListsAreThoseOfTheFieldsValues) {
  const std::vector<std::string> values = {
      "Alex Martin <alex.martin@example.com>", " a@b.example ", "a@b.example,\n b@c.example", "Alex\n Martin <a@b.example>",
      "\"Doe,\n Jane\" <j@x.example>", "Team: a@b.example, b@c.example;", "undisclosed-recipients:;", "a@b.example,",
      ",a@b.example", "a@b.example,,b@c.example", "Alex (the\n boss) <a@b.example>", "M\xfcller <m@x.example>",
      "M\xc3\xbcller <m@x.example>", "\"unterminated <a@b.example>", "<a@b.example", "a", "Alex <a@b.example> trailing",
      "a@b.example\t,\tb@c.example", "  \t ", "Alex\tMartin <a@b.example>", "\"Alex  Martin\" <a@b.example>",
      "Alex  Martin <a@b.example>", "a@xn--bcher-kva.example", "Alex <a@B\xc3\xbc.example>", "(comment only)",
      "a@b.example (Alex)", "\"\\\"quoted\\\"\" <q@x.example>", "Grp: \"x, y\" <x@y.example>, (c) z@y.example;",
      "a@b.example;b@c.example", "=?utf-8?q?Ren=C3=A9?= <rene@example.com>", "=?utf-8?B?WsOr?= =?utf-8?B?w6s=?= <z@x.example>",
      "Alex <a@b.example>\r", "", "\"Sam O'Neil\" <sam.oneil@example.ie>",
  };
  for (const std::string& value : values) {
    for (const char* name : {"To", "Cc", "Bcc", "From", "Sender", "Reply-To"}) {
      const bool joined = std::string(name) == "To" || std::string(name) == "Cc" || std::string(name) == "Bcc";
      const std::string field = std::string(name) + ": " + value + "\n";
      for (const std::string& fields : {field, field + name + ": second@x.example\n"})
        for (const std::string& mime : {fields + "Subject: s\n\nbody\n",
                                        "From: o@x.example\nContent-Type: message/rfc822\n\n" + fields + "\nbody\n"}) {
          Leaf leaf = Parse(mime, true);
          ASSERT_TRUE(leaf.message) << mime;
          GMimeObject* object = GMIME_OBJECT(leaf.message.get());
          if (GMimeObject* top = g_mime_message_get_mime_part(leaf.message.get()); top && GMIME_IS_MESSAGE_PART(top))
            object = GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(top)));
          // The values of every field of that name (or of the first), unfolded and joined.
          std::string text;
          GMimeHeaderList* list = g_mime_object_get_header_list(object);
          for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
            if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
            if (!text.empty()) text += ", ";
            text += TakeGString(g_mime_utils_header_unfold(g_mime_header_get_raw_value(header)));
            if (!joined) break;
          }
          GObjectPtr<InternetAddressList> expected(ParseAddressListValue(text));
          GObjectPtr<InternetAddressList> got(joined ? AddressListOfHeaders(object, name) : AddressListOfFirstHeader(object, name));
          ASSERT_TRUE(got) << name << ": " << value;
          EXPECT_EQ(AddressPairsOfList(got.get()), AddressPairsOfList(expected.get())) << fields;
          EXPECT_EQ(TakeGString(internet_address_list_to_string(got.get(), nullptr, FALSE)),
                    TakeGString(internet_address_list_to_string(expected.get(), nullptr, FALSE)))
              << fields;
        }
    }
  }
  Leaf none = Parse("Subject: s\n\nbody\n", true);
  EXPECT_EQ(AddressListOfFirstHeader(GMIME_OBJECT(none.message.get()), "From"), nullptr);
}

// A plain item of a recipient list is read without GMime's parser: its pair must be the one the
// parser gives (one mailbox), over a table of plain items and of near misses that must be left
// to the parser, and over random items built from the characters that matter.
TEST(PlainAddressItem, PairIsTheParsersForEveryItemItTakes) {
  auto parsed = [](const std::string& item) {
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, JoinEncodedWordRuns(item).c_str()));
    return list ? AddressPairsOfList(list.get()) : std::vector<AddressPair>();
  };
  auto check = [&](const std::string& item) {
    AddressPair pair;
    if (!PlainAddressItem(item, pair)) return false;
    const std::vector<AddressPair> expected = parsed(item);
    EXPECT_EQ(expected.size(), 1u) << item;
    if (expected.size() == 1) {
      EXPECT_EQ(pair, expected.front()) << item;
    }
    return true;
  };
  const std::vector<std::string> taken = {
      "alex.martin@example.com", "Alex Martin <alex.martin@example.com>", "A <a@b.example>", "a+tag@EXAMPLE.COM",
      "Zo3 4ever <first_last-x@mail-1.example.co.uk>", "UPPER@Host.Example", "x@y.z", "priya@example.in",
      // Hosts of one label, hyphens at a label's ends, atom characters, a quoted name.
      "a@b", "root@localhost", "a@-b.example", "a@b-.example", "a!#$%&'*+/^_`{|}~@x.example", "\"Alex\" <a@b.example>",
      "O'Neil <o@x.example>", "\"Sam O'Neil\" <s@x.example>", "A+B_C <a@mail.Xn-a.example>",
  };
  for (const std::string& item : taken) EXPECT_TRUE(check(item)) << item;
  const std::vector<std::string> left = {
      "", "a", "@b.example", "a@", "a@.example", "a@b..example", "a@b.example.", ".a@b.example", "a@mail.xN--p1ai",
      "a.@b.example", "a..b@b.example", "a@xn--bcher-kva.example", "a@XN--bcher-kva.example", "a@b.example ",
      " a@b.example", "Alex  Martin <a@b.example>", " Alex <a@b.example>", "Alex <a@b.example> ", "Alex<a@b.example>",
      "Alex Martin <a@b.example", "\"Alex <a@b.example>", "Alex (boss) <a@b.example>", "Alex, Martin <a@b.example>",
      "J. Doe <j@x.example>", "\"\" <o@x.example>", "=?utf-8?q?Ren=C3=A9?= <rene@example.com>", "=?utf-8?q?a?=@x.example",
      "A=B <a@x.example>", "A?B <a@x.example>",
      "M\xc3\xbcller <m@x.example>", "a@b\xc3\xbc.example", "Alex <<a@b.example>>", "Alex <a@b@c.example>",
      "a=b@c.example", "a@b.example>", "<a@b.example>", "Alex <a b@c.example>", "Alex\tMartin <a@b.example>",
  };
  for (const std::string& item : left) {
    AddressPair pair;
    EXPECT_FALSE(PlainAddressItem(item, pair)) << item;
  }
  // Random items: pieces of names and addresses with characters the parser reads otherwise.
  std::mt19937 random(71);
  const std::string characters = "aAzZ09xn.-_+@<> \"(),;:='\\\t\x80";
  const std::vector<std::string> pieces = {"Alex", "Martin", " ", "<", ">", "@", ".", "example", "com", "xn--", "-", "a.b",
                                           "Q", "7", "_", "+", "..", "@@"};
  int tried = 0, takenCount = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string item;
    const int parts = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < parts; ++k) {
      if (random() % 4 == 0) item += characters[random() % characters.size()];
      else item += pieces[random() % pieces.size()];
    }
    if (random() % 2 == 0) item = "Alex Martin <" + item + "@example.com>";
    else if (random() % 2 == 0) item += "@ex-ample.org";
    ++tried;
    if (check(item)) ++takenCount;
  }
  EXPECT_GT(takenCount, 1000) << "of " << tried;
}


// A text attachment written from a PST is labelled with its stored charset, else with what its
// bytes prove; text whose charset nothing shows is reported.
TEST(TextAttachmentCharset, StoredElseProvedElseUnknown) {
  const struct {
    std::string stored, bytes, charset;
    bool unknown;
  } cases[] = {
      {"iso-8859-1", "Fr\xf6sche", "iso-8859-1", false},
      {"", "Move \xe2\x99\x9a", "utf-8", false},
      {"", "\xff\xfew\0i\0", "utf-16", false},
      {"", "\xfe\xff\0w\0i", "utf-16", false},
      {"", "plain ASCII\r\n", "", false},
      {"", "Fr\xf6sche", "", true},
      {"", "\xed\xa0\x80 surrogate", "", true},
      {"", "\xc0\xaf overlong", "", true},
      {"bad\"label", "caf\xc3\xa9", "utf-8", false},  // no token: the bytes decide
  };
  for (const auto& c : cases) {
    bool unknown = false;
    int reads = 0;
    const auto read = [&] {
      ++reads;
      return std::vector<unsigned char>(c.bytes.begin(), c.bytes.end());
    };
    EXPECT_EQ(TextAttachmentCharset(c.stored, read, unknown), c.charset) << c.bytes;
    EXPECT_EQ(unknown, c.unknown) << c.bytes;
    // A stored charset is taken as it is: the attachment's bytes are not read for it.
    EXPECT_EQ(reads, c.charset == c.stored && !c.stored.empty() ? 0 : 1) << c.bytes;
  }
}
