#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "TestSupport.h"
#include "convert/MBOXQuoting.h"
#include "core/text/DateTimeUtils.h"
#include "core/io/GObjectPtr.h"

using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::TextEncodingInfo;
namespace fs = std::filesystem;

namespace {

const std::string kSynthesized =
    "Received: (Synthesized by Corvane MIME Converter Same as Date. Ignore in case of forensic analysis.); ";

class MBOXQuoting : public ::testing::Test {
 protected:
  void SetUp() override { g_mime_init(); }
};

std::string Quote(const std::string& text, std::size_t chunk) {
  std::ostringstream os;
  MBOXQuoteState state;
  if (text.empty()) QuoteFromLines(text.data(), 0, true, state, os);
  for (std::size_t i = 0; i < text.size(); i += chunk) {
    const std::size_t n = std::min(chunk, text.size() - i);
    QuoteFromLines(text.data() + i, n, i + n == text.size(), state, os);
  }
  return os.str();
}

// The rule written plainly: lines end at LF, CR or CR LF; a line of '>'s and "From " gets one
// more '>'; lines are written with LF; the text's final line end is left to the caller.
std::string ReferenceQuote(const std::string& text) {
  std::string out, line;
  auto endLine = [&] {
    std::size_t i = line.find_first_not_of('>');
    if (i != std::string::npos && line.compare(i, 5, "From ") == 0) out += '>';
    out += line + "\n";
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endLine();
    } else if (text[i] == '\n') {
      endLine();
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) endLine();
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus = {
      "From x\n>From y\n>>From z\nFrom\nFromage\n From here\nFrom \nplain\n",
      "From a\r\nbody\r\nFrom b\r\n\r\n>From c\r\n",
      "old\rmac\rFrom line\r>From\r",
      "no line end at all From x",
      "From last line without end",
      "\n\nFrom \n\n\n",
      ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>From deep\n>>>\n>",
      "FFrom x\nF>rom y\nFr\nFro\nFrom",
      "",
  };
  const fs::path data = "/usr/lib/python3.11/test/test_email/data";
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    if (e.path().filename().string().rfind("msg_", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) corpus.push_back(cvtest::ReadFileBytes(f));
  return corpus;
}

// The message through every form of WriteMessageToMBOX (from a stream, from bytes in memory,
// and, for a parsed message, from bytes with the Received line made before the message was
// let go), which must agree byte for byte.
std::string MBOX(const std::string& message, GMimeMessage* parsed = nullptr) {
  auto bytes = std::make_shared<std::vector<unsigned char>>(message.begin(), message.end());
  std::ostringstream os;
  WriteMessageToMBOX(MakeMemoryStream(bytes), parsed, os);
  std::ostringstream fromMemory;
  WriteMessageToMBOX(bytes->data(), bytes->size(), parsed, fromMemory);
  EXPECT_EQ(fromMemory.str(), os.str()) << message;
  if (parsed) {
    const std::string received = SynthesizedReceivedLine(parsed);
    std::ostringstream prepared;
    WriteMessageToMBOX(bytes->data(), bytes->size(), received, prepared);
    EXPECT_EQ(prepared.str(), os.str()) << message;
  }
  return os.str();
}

std::string Unquoted(const std::string& text) {
  std::string out;
  CopyMBOXMessageUnquoted(text.data(), text.size(), std::make_shared<CVStringData>(&out));
  return out;
}

std::string DateLine(std::int64_t when) { return kSynthesized + FormatRFC822Date(&when, nullptr) + "\n"; }

}  // namespace

TEST_F(MBOXQuoting, QuoteFromLinesIsTheSameForEveryChunkSize) {
  const auto corpus = Corpus();
  if (corpus.size() < 20) std::cout << "CPython's e-mail test messages are missing; generated cases only\n";
  for (std::size_t m = 0; m < corpus.size(); ++m) {
    const std::string whole = Quote(corpus[m], std::max<std::size_t>(corpus[m].size(), 1));
    ASSERT_EQ(whole, ReferenceQuote(corpus[m])) << "message " << m;
    for (std::size_t chunk = 1; chunk <= 64; ++chunk) {
      ASSERT_EQ(Quote(corpus[m], chunk), whole) << "message " << m << ", chunk size " << chunk;
    }
  }
}

// A message of LF line ends, with its header parsed by the caller, is written as its bytes with
// a '>' before each "From " line: the rule written plainly, on the corpus and on generated texts
// of the bytes that matter at every length around the 16 bytes looked at in one step.
TEST_F(MBOXQuoting, MessageOfLFLinesIsQuotedByThePlainRule) {
  std::vector<std::string> texts;
  for (const std::string& text : Corpus())
    if (text.find('\r') == std::string::npos) texts.push_back(text);
  const char alphabet[] = {'\n', '>', 'F', 'r', 'o', 'm', ' ', 'x'};
  std::uint32_t seed = 12345;
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int n = 0; n < 40; ++n) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += alphabet[(seed >> 16) % sizeof alphabet];
      }
      texts.push_back(text);
    }
    // "From " lines at every place in a run of short lines.
    texts.push_back(std::string(length, 'x') + "\nFrom a\n>From b\nFrom");
  }
  for (const std::string& message : texts) {
    std::ostringstream os;
    WriteMessageToMBOX(reinterpret_cast<const unsigned char*>(message.data()), message.size(), std::string(), os);
    // A first line "From ..." that is no "From :" field is the envelope line, left out.
    std::string text = message;
    const std::string first = text.substr(0, text.find('\n'));
    const std::size_t afterFrom = first.find_first_not_of(' ', 4);
    if (first.rfind("From ", 0) == 0 && (afterFrom == std::string::npos || first[afterFrom] != ':'))
      text.erase(0, first.size() + 1);
    const std::string expected = ReferenceQuote(text) + (!text.empty() && text.back() == '\n' ? "\n" : "");
    ASSERT_EQ(os.str(), expected) << text;
  }
}

TEST_F(MBOXQuoting, QuotedMBOXReadsBackInPython) {
  CV_REQUIRE_PYTHON();
  const auto corpus = Corpus();
  cvtest::TempDir dir;
  fs::create_directory(dir / "originals");
  std::string mbox;
  for (std::size_t m = 0; m < corpus.size(); ++m) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu", m);
    cvtest::WriteFileBytes(dir / "originals" / name, corpus[m]);
    mbox += "From - Thu Jan 01 00:00:00 1970\n" + Quote(corpus[m], 7) + "\n\n";
  }
  cvtest::WriteFileBytes(dir / "box.mbox", mbox);
  EXPECT_EQ(RunChecker("mbox " + cvtest::ShellQuote((dir / "box.mbox").string()) + " " +
                       cvtest::ShellQuote((dir / "originals").string())),
            "OK " + std::to_string(corpus.size()) + "\n");
}

TEST_F(MBOXQuoting, ChunkEdges) {
  // A From line split after its third letter is quoted once.
  std::ostringstream os;
  MBOXQuoteState state;
  QuoteFromLines("Fro", 3, false, state, os);
  QuoteFromLines("m x\n", 4, true, state, os);
  EXPECT_EQ(os.str(), ">From x");

  std::ostringstream lone;
  MBOXQuoteState fresh;
  QuoteFromLines(">", 1, true, fresh, lone);
  EXPECT_EQ(lone.str(), ">");
}

TEST_F(MBOXQuoting, StreamWritersKeepTheTailOfAnExactMultiple) {
  // The value fills its reads exactly and ends in "Fro": the letters are still written.
  for (std::size_t size : {std::size_t{5700} * 2, std::size_t{57000}}) {
    std::string text(size - 4, 'x');
    text += "\nFro";
    std::istringstream in(text);
    std::ostringstream os;
    if (size == 57000) {
      WriteMBOXQuotedRawStream(in, os);
    } else {
      WriteMBOXQuotedStream(in, TextEncodingInfo::UTF8(), os, TextEncodingInfo::UTF8());
    }
    EXPECT_EQ(os.str(), text) << size;
  }
}

TEST_F(MBOXQuoting, StreamWriterCarriesCharactersAcrossReads) {
  // UTF-16LE with a surrogate pair across the 5700-byte read, and Shift-JIS with a two-byte
  // character across it.
  std::u16string units(2849, u'a');
  units += u"\U0001F600 From x\nFrom y";
  std::string utf16(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  std::istringstream in16(utf16);
  std::ostringstream out16;
  WriteMBOXQuotedStream(in16, TextEncodingInfo::UTF16LE(), out16, TextEncodingInfo::UTF8());
  EXPECT_TRUE(out16.str() == std::string(2849, 'a') + "\xf0\x9f\x98\x80 From x\n>From y");

  std::string sjis(5699, 'b');
  sjis += "\x82\xa0\nFrom z";  // HIRAGANA LETTER A
  std::istringstream inSJIS(sjis);
  std::ostringstream outSJIS;
  WriteMBOXQuotedStream(inSJIS, TextEncodingInfo::GetEncodingInfo(932), outSJIS, TextEncodingInfo::UTF8());
  EXPECT_TRUE(outSJIS.str() == std::string(5699, 'b') + "\xe3\x81\x82\n>From z") << outSJIS.str().substr(5690);
}

TEST_F(MBOXQuoting, WriteMessageToMBOXQuotesAndSynthesizesReceived) {
  const std::string spfFirst =
      "Received-SPF: pass\r\nReceived: from a by b\r\nDate: Thu, 01 Jan 2015 10:00:00 +0000\r\n"
      "Subject: s\r\n\r\nFrom here\r\n>From there\r\nFromage\r\nFrom the end";
  const std::string body = "Received-SPF: pass\nReceived: from a by b\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n"
                           "Subject: s\n\n>From here\n>>From there\nFromage\n>From the end";
  EXPECT_EQ(MBOX(spfFirst), DateLine(1420106400) + body);

  // With the message parsed by the caller the line comes from it.
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(spfFirst.data(), spfFirst.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(MBOX(spfFirst, parsed.get()), DateLine(1420106400) + body);

  const std::string receivedFirst = "Received: x\nReceived-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n\nb\n";
  EXPECT_EQ(MBOX(receivedFirst), receivedFirst);
  const std::string noDate = "Received-SPF: pass\nSubject: x\n\nb\n";
  EXPECT_EQ(MBOX(noDate), noDate);
  // A message that is all header block still gets its line.
  EXPECT_EQ(MBOX("Received-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000"),
            DateLine(1420106400) + "Received-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000");
}

TEST_F(MBOXQuoting, WriteMessageToMBOXLineEnds) {
  // Every line end becomes LF, a CR LF pair counts once, and a last line keeps having none. In a
  // message that holds an LF, a CR is a line end only before the LF (CR LF, doubled CRs), else it
  // is text and kept; a message without LF ends its lines in CR.
  struct Case {
    std::string message;
    std::string entry;
  } cases[] = {
      {"", ""},
      {"\n", "\n"},
      {"\r", "\n"},
      {"\r\n", "\n"},
      {"\n\r", "\n\r"},
      {"\r\r\n\n", "\n\n"},
      {"A: 1\r\nSubject: a\rb\r\n\r\none\rFrom two\r\n\rFrom three\r\nend\r",
       "A: 1\nSubject: a\rb\n\none\rFrom two\n\rFrom three\nend\r"},
      {"A: 1\r\n\r\nbody", "A: 1\n\nbody"},
      {"A: 1\rB: 2\r\rFrom x\r", "A: 1\nB: 2\n\n>From x\n"},
      {"A: 1\n\nFrom \n>From \nFrom\n From x\n", "A: 1\n\n>From \n>>From \nFrom\n From x\n"},
      {"A: 1\n\nFrom x", "A: 1\n\n>From x"},
      // The envelope line a message begins with is left out; a "From " line after it is text.
      {"From a\nFrom b\n\n\n", ">From b\n\n\n"},
      {"From ann@example.org Mon Dec  7 10:00:00 2026\r\nA: 1\r\n\r\nFrom x\r\n", "A: 1\n\n>From x\n"},
      {"From ann@example.org Mon Dec  7 10:00:00 2026\rA: 1\r\rb\r", "A: 1\n\nb\n"},
      // The obsolete form of the From field is a field, written "From:" (quoted it would be none);
      // in the text such a line is quoted as any other.
      {"From  : Ann <ann@example.org>\nA: 1\n\nb", "From: Ann <ann@example.org>\nA: 1\n\nb"},
      {"From\t: Ann\r\nA: 1\r\n\r\nFrom : b\r\n", "From: Ann\nA: 1\n\n>From : b\n"},
      {"A: 1\nFrom :Ann\n\nFrom : b\n", "A: 1\nFrom:Ann\n\n>From : b\n"},
      {"\nFrom : b\n", "\n>From : b\n"},
      // "From " inside a line, after other bytes than '>', twice in a line, at the very end.
      {"A: 1\n\nx>From a\n>>>From b\nFrom From c\n>x From d\n> From e\n>From",
       "A: 1\n\nx>From a\n>>>>From b\n>From From c\n>x From d\n> From e\n>From"},
      {"A: 1\n\n>From a\n>From b\nFrom ", "A: 1\n\n>>From a\n>>From b\n>From "},
      {">>From a", ">>>From a"},
      {"A: 1\n\n" + std::string(20000, 'x') + "\r\nFrom y\r\n", "A: 1\n\n" + std::string(20000, 'x') + "\n>From y\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MBOX(c.message), c.entry) << c.message;
    // With the message parsed by the caller (no Received-SPF here: nothing is added).
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(c.message.data(), c.message.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    if (parsed) {
      EXPECT_EQ(MBOX(c.message, parsed.get()), c.entry) << c.message;
    }
  }
  // LF line ends and a parsed message with its Received-SPF line.
  const std::string spf = "Received-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n\nFrom a\n>From b\nFrom";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(spf.data(), spf.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(MBOX(spf, parsed.get()), DateLine(1420106400) +
                                         "Received-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n\n>From a\n"
                                         ">>From b\nFrom");
}

TEST_F(MBOXQuoting, EnvelopeLineLength) {
  struct Case {
    std::string text;
    bool atEnd;
    std::size_t length;
  } cases[] = {
      {"From ann@example.org Mon Dec  7 10:00:00 2026\nFrom: Ann\n", true, 46},
      {"From ann@example.org Mon Dec  7 10:00:00 2026\r\nFrom: Ann\r\n", true, 47},
      {"From a\rFrom: Ann\r", true, 7},
      {"From a", true, 6},
      {"From a", false, 0},  // its line end may come with the next bytes
      {"From \n", true, 6},
      {"From: Ann\n", true, 0},
      {"From  : Ann\n", true, 0},
      {"From \t:Ann\n", true, 0},
      {">From a\n", true, 0},
      {" From a\n", true, 0},
      {"from a\n", true, 0},
      {"Fro", true, 0},
      {"", true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeLineLength(c.text.data(), c.text.size(), c.atEnd), c.length) << c.text;
}

TEST_F(MBOXQuoting, SynthesizedDateIsEnglishWhateverTheLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("ar_EG"), status);
  std::ostringstream os;
  const std::string text = "Received-SPF: pass\nDate: Thu, 01 Jan 2015 10:00:00 +0000\n\n";
  WriteSynthesizedReceivedForText(text.data(), text.data() + text.size(), os);
  icu::Locale::setDefault(saved, status);
  // "Thu, 01 Jan 2015 10:00:00 +0000" in whatever zone the host has: English names, ASCII digits.
  const std::string line = os.str();
  ASSERT_EQ(line.compare(0, kSynthesized.size(), kSynthesized), 0) << line;
  const std::string date = line.substr(kSynthesized.size());
  ASSERT_EQ(date.size(), 32u) << date;
  EXPECT_NE(std::string("Mon Tue Wed Thu Fri Sat Sun").find(date.substr(0, 3)), std::string::npos) << date;
  EXPECT_NE(std::string("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec").find(date.substr(8, 3)), std::string::npos)
      << date;
  for (std::size_t i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24, 27, 28, 29, 30}) {
    EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
  }
  EXPECT_EQ(date.back(), '\n');
}

TEST_F(MBOXQuoting, SynthesizedReceivedForText) {
  std::ostringstream os;
  const std::string text = "received-spf: neutral\r\nDATE: Mon, 02 Feb 2015 00:00:00 -0500\r\n\r\nReceived: body\r\n";
  WriteSynthesizedReceivedForText(text.data(), text.data() + text.size(), os);
  EXPECT_EQ(os.str(), DateLine(1422853200));

  std::vector<unsigned char> headers;
  const std::string lines = "A: 1\r\nB: 2\n\r\nC: 3\n";
  SplitLines(lines.data(), lines.data() + lines.size(), headers);
  EXPECT_EQ(std::string(headers.begin(), headers.end()), "A: 1\r\nB: 2\r\n");
}

TEST_F(MBOXQuoting, IsQuotedFromLineAndUnquotedCopy) {
  struct Case {
    const char* line;
    bool quoted;
  } cases[] = {{"", false}, {"From x", false}, {">From x", true}, {">>From ", true}, {">From", false},
               {">Fromage", false}, {"> From x", false}, {">>>", false}};
  for (const Case& c : cases) EXPECT_EQ(IsQuotedFromLine(c.line, std::strlen(c.line)), c.quoted) << c.line;

  EXPECT_EQ(Unquoted(">From x\n>>From y\nplain\n"), "From x\r\n>From y\r\nplain\r\n");
  EXPECT_EQ(Unquoted(">From x\r\n>>From y\r\nplain\r\n"), "From x\r\n>From y\r\nplain\r\n");
  EXPECT_EQ(Unquoted("last line"), "last line\r\n");
  EXPECT_EQ(Unquoted(""), "");
  EXPECT_EQ(Unquoted("a\n\nb"), "a\r\n\r\nb\r\n");
}

namespace {
// Takes only the first `room` bytes, like a full disk.
class ShortOutput : public CVDataStreamOut {
 public:
  explicit ShortOutput(uint64_t room) : room_(room) {}
  void Lock() override {}
  void Unlock() override {}
  uint64_t Write(const void*, uint64_t length) override {
    const uint64_t n = std::min(length, room_);
    room_ -= n;
    return n;
  }
  bool Flush() override { return true; }

 private:
  uint64_t room_;
};
}  // namespace

TEST_F(MBOXQuoting, UnquotedCopyReportsAShortWrite) {
  const std::string text = ">From a\nline two\n";
  std::string out;
  EXPECT_TRUE(CopyMBOXMessageUnquoted(text.data(), text.size(), std::make_shared<CVStringData>(&out)));
  EXPECT_EQ(out, "From a\r\nline two\r\n");
  EXPECT_FALSE(CopyMBOXMessageUnquoted(text.data(), text.size(), std::make_shared<ShortOutput>(9)));
}

TEST_F(MBOXQuoting, TextWithoutHeaderLinesGetsNoSynthesizedLine) {

  for (const char* text : {"", "\n", "\r\nbody only\r\n"}) {
    const std::string bytes(text);
    std::ostringstream os;
    WriteSynthesizedReceivedForText(bytes.data(), bytes.data() + bytes.size(), os);
    EXPECT_EQ(os.str(), "") << text;
    std::ostringstream mbox;
    WriteMessageToMBOX(MakeMemoryStream(std::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end())),
                       nullptr, mbox);
    EXPECT_EQ(mbox.str().find(kSynthesized), std::string::npos) << text;
    EXPECT_EQ(MBOX(bytes), mbox.str()) << text;
  }
}

// An entry read from an mbox file is written as it is, but for its header's obsolete From
// field, quoted there, which is given the form "From:"; the text's lines stay quoted.
TEST(MBOXEntryText, QuotedEntryTextGivesTheObsoleteFromItsForm) {
  const std::pair<std::string, std::string> cases[] = {
      {">From : Ann\nA: 1\n\n>From : b\n", "From: Ann\nA: 1\n\n>From : b\n"},
      {"A: 1\r\n>From\t:Ann\r\n\r\nb", "A: 1\r\nFrom:Ann\r\n\r\nb"},
      {">>From : Ann\n\nb\n", ">>From : Ann\n\nb\n"},
      {"\n>From : b\n", "\n>From : b\n"},
      {"", ""},
  };
  for (const auto& [text, written] : cases) {
    std::ostringstream out;
    EXPECT_EQ(WriteQuotedEntryText(text.data(), text.size(), out), text.empty() || text.back() == '\n') << text;
    EXPECT_EQ(out.str(), written) << text;
  }
}
