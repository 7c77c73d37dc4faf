#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CoreTestHelpers.h"
#include "HexText.h"
#include "TestSupport.h"
#include "core/io/LineReader.h"

using namespace CorvaneMIMEEngineCommon;
using cvcoretest::MemoryOf;

namespace {

struct Split {
  std::vector<std::string> lines;  // ended by a terminator
  std::string rest;                // unterminated last bytes
  bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Split& s) {
  for (const auto& l : s.lines) os << '[' << l << "] ";
  return os << "rest [" << s.rest << ']';
}

// The plain definition: LF, CR and CR LF each end one line.
Split ReferenceSplit(const std::string& data) {
  Split s;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      s.lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  s.rest = cur;
  return s;
}

// Text whose lines end in LF: an LF and the CRs right before it end one line, any other CR is
// text.
Split ReferenceLFSplit(const std::string& data) {
  Split s;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') {
      while (!cur.empty() && cur.back() == '\r') cur.pop_back();
      s.lines.push_back(cur);
      cur.clear();
    } else {
      cur += data[i];
    }
  }
  s.rest = cur;
  return s;
}

// Hands out at most `chunk` bytes per read (or a varying amount), as pipes and windows may.
class ChunkedSource : public CVDataStreamIn {
 public:
  ChunkedSource(std::string data, size_t chunk, unsigned seed = 0) : data_(std::move(data)), chunk_(chunk), rnd_(seed) {}
  void Lock() override { ++locked; }
  void Unlock() override { --locked; }
  uint64_t GetSize() override { return data_.size(); }
  uint64_t Read(void* buf, uint64_t len) override {
    size_t limit = chunk_;
    if (limit == 0) {  // random sizes 1..8
      rnd_ = rnd_ * 1103515245u + 12345u;
      limit = 1 + (rnd_ >> 16) % 8;
    }
    size_t n = std::min({static_cast<size_t>(len), limit, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int locked = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  unsigned rnd_;
};

Split ReadAllLines(const std::shared_ptr<CVDataStreamIn>& input, size_t* pieces = nullptr, bool loneCRIsText = false) {
  Split s;
  std::string sink;
  // Counts the writes that reach the sink.
  struct CountingString : CVStringData {
    using CVStringData::CVStringData;
    size_t writes = 0;
    uint64_t Write(const void* b, uint64_t n) override {
      ++writes;
      EXPECT_LE(n, 8u);
      return CVStringData::Write(b, n);
    }
  };
  auto out = std::make_shared<CountingString>(&sink);
  auto outLock = MakeDataLock<CVDataStreamOut>(out);
  CVLineReader reader(input);
  reader.SetLoneCREndsLine(!loneCRIsText);
  for (size_t guard = 0; guard < 1000000; ++guard) {
    sink.clear();
    bool more = reader.ReadLine(outLock);
    if (!more) {
      s.rest = sink;
      break;
    }
    s.lines.push_back(sink);
  }
  if (pieces) *pieces = out->writes;
  return s;
}

std::string RandomLineData(size_t n, unsigned seed) {
  // Mostly terminators and a few letters, so every pairing and split occurs.
  static const char alphabet[] = "\r\n\r\nab";
  std::string raw = cvcoretest::RandomBytes(n, seed), s;
  for (char c : raw) s += alphabet[static_cast<unsigned char>(c) % 6];
  return s;
}

}  // namespace

TEST(CVLineReader, SplitsTheMixedExample) {
  std::string data = "a\r\nb\rc\nd";
  EXPECT_EQ(ReadAllLines(MemoryOf(data)), (Split{{"a", "b", "c"}, "d"}));
  EXPECT_EQ(ReadAllLines(MemoryOf("")), (Split{{}, ""}));
  EXPECT_EQ(ReadAllLines(MemoryOf("\n\n")), (Split{{"", ""}, ""}));
  EXPECT_EQ(ReadAllLines(MemoryOf("x\n")), (Split{{"x"}, ""}));
  EXPECT_EQ(ReadAllLines(MemoryOf("\r\r\n\n\r")), (Split{{"", "", "", ""}, ""}));
}

TEST(CVLineReader, LongLinesGoToTheSinkInPiecesOfEight) {
  std::string line(100, 'L');
  size_t pieces = 0;
  EXPECT_EQ(ReadAllLines(MemoryOf(line + "\r\n" + line), &pieces), (Split{{line}, line}));
  EXPECT_GE(pieces, 2 * 100 / 8);
}

TEST(CVLineReader, CrLfSplitAtEveryReadBoundaryCountsOnce) {
  for (size_t crAt = 0; crAt < 24; ++crAt) {
    std::string data = std::string(crAt, 'x') + "\r\n" + "tail\nend";
    Split expected = ReferenceSplit(data);
    ASSERT_EQ(expected.lines.size(), 2u);
    EXPECT_EQ(ReadAllLines(MemoryOf(data)), expected) << "CR at " << crAt;
    for (size_t chunk = 1; chunk <= 9; ++chunk)
      EXPECT_EQ(ReadAllLines(std::make_shared<ChunkedSource>(data, chunk)), expected)
          << "CR at " << crAt << " chunk " << chunk;
  }
}

TEST(CVLineReader, MatchesTheReferenceOnRandomBuffers) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::string data = RandomLineData(seed % 97, seed);
    Split expected = ReferenceSplit(data);
    EXPECT_EQ(ReadAllLines(MemoryOf(data)), expected) << "seed " << seed;
    auto chunked = std::make_shared<ChunkedSource>(data, 0, seed);
    EXPECT_EQ(ReadAllLines(chunked), expected) << "seed " << seed << " (short reads)";
    EXPECT_EQ(chunked->locked, 0);  // the reader released its input
  }
}

TEST(CVLineReader, LoneCRIsTextWhereLinesEndInLF) {
  EXPECT_EQ(ReadAllLines(MemoryOf("a\rb\r\nc\rd\n\re\r"), nullptr, true), (Split{{"a\rb", "c\rd"}, "\re\r"}));
  EXPECT_EQ(ReadAllLines(MemoryOf("\r\r\n\r"), nullptr, true), (Split{{""}, "\r"}));
  EXPECT_EQ(ReadAllLines(MemoryOf(std::string(20, '\r') + "x" + std::string(20, '\r') + "\n"), nullptr, true),
            (Split{{std::string(20, '\r') + "x"}, ""}));
  for (unsigned seed = 0; seed < 300; ++seed) {
    const std::string data = RandomLineData(seed % 97, seed);
    const Split expected = ReferenceLFSplit(data);
    EXPECT_EQ(ReadAllLines(MemoryOf(data), nullptr, true), expected) << "seed " << seed;
    for (size_t chunk : {0, 1, 2, 7, 8, 9})
      EXPECT_EQ(ReadAllLines(std::make_shared<ChunkedSource>(data, chunk, seed), nullptr, true), expected)
          << "seed " << seed << " chunk " << chunk;
  }
}

// The line end of each line is told, and the rule may change from one line to the next (an mbox
// file holds messages of CR line ends beside messages of LF line ends).
TEST(CVLineReader, TellsEachLineEndAndChangesRuleBetweenLines) {
  const std::string data = "From a\rx\rFrom b\r\ny\rz\nFrom c\nw\r";
  for (size_t chunk : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(chunk);
    CVLineReader reader(std::make_shared<ChunkedSource>(data, chunk, 3));
    std::string sink;
    const auto out = MakeDataLock<CVDataStreamOut>(std::make_shared<CVStringData>(&sink));
    struct Want {
      const char* line;
      CVLineReader::LineEnd end;
    };
    const Want wants[] = {{"From a", CVLineReader::LineEnd::kCR},  {"x", CVLineReader::LineEnd::kCR},
                          {"From b", CVLineReader::LineEnd::kCRLF}, {"y\rz", CVLineReader::LineEnd::kLF},
                          {"From c", CVLineReader::LineEnd::kLF}};
    EXPECT_EQ(reader.LastLineEnd(), CVLineReader::LineEnd::kNone);
    for (const Want& want : wants) {
      sink.clear();
      ASSERT_TRUE(reader.ReadLine(out));
      EXPECT_EQ(sink, want.line);
      EXPECT_EQ(reader.LastLineEnd(), want.end);
      // A line that ends in CR alone is one of CR line ends: so are the lines after it.
      reader.SetLoneCREndsLine(want.end == CVLineReader::LineEnd::kCR);
    }
    sink.clear();
    EXPECT_FALSE(reader.ReadLine(out));
    EXPECT_EQ(sink, "w\r");
    EXPECT_EQ(reader.LastLineEnd(), CVLineReader::LineEnd::kNone);
  }
}

// A line ended earlier than it was read: its tail is read again, before what followed it, at
// every read size.
TEST(CVLineReader, ALineEndedEarlierIsReadOnFromThere) {
  const std::string data = "From b\ry\r\rFrom c\nz\n";
  for (size_t chunk : {0, 1, 2, 3, 5, 8, 9}) {
    SCOPED_TRACE(chunk);
    CVLineReader reader(std::make_shared<ChunkedSource>(data, chunk, 11));
    reader.SetLoneCREndsLine(false);
    std::string sink;
    const auto out = MakeDataLock<CVDataStreamOut>(std::make_shared<CVStringData>(&sink));
    ASSERT_TRUE(reader.ReadLine(out));
    ASSERT_EQ(sink, "From b\ry\r\rFrom c");
    reader.EndLineEarlier(sink.substr(6));
    EXPECT_EQ(reader.LastLineEnd(), CVLineReader::LineEnd::kCR);
    reader.SetLoneCREndsLine(true);
    std::vector<std::string> lines;
    for (sink.clear(); reader.ReadLine(out); sink.clear()) lines.push_back(sink);
    EXPECT_EQ(lines, (std::vector<std::string>{"y", "", "From c", "z"}));
    EXPECT_EQ(sink, "");
  }
}

TEST(CVLineReader, AgreesWithPythonOnOneCorpus) {
  // Python's own split on the three terminators, run by the system interpreter.
  cvtest::TempDir dir;
  std::string data;
  for (unsigned seed = 0; seed < 40; ++seed) data += RandomLineData(200, 1000 + seed) + "some text ";
  data += cvcoretest::RandomBytes(3000, 7);  // arbitrary bytes, terminators among them
  cvtest::WriteFileBytes(dir / "corpus", data);
  std::string script =
      "import re,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "parts=re.split(rb'\\r\\n|\\r|\\n',d)\n"
      "print('\\n'.join(p.hex() for p in parts))\n";
  cvtest::WriteFileBytes(dir / "split.py", script);
  auto r = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote((dir / "split.py").string()) + " " +
                              cvtest::ShellQuote((dir / "corpus").string()));
  if (r.exitCode != 0) GTEST_SKIP() << "/usr/bin/python3 not usable";
  std::vector<std::string> parts;
  std::istringstream in(r.output);
  for (std::string hex; std::getline(in, hex);) parts.push_back(cvtest::FromHex(hex));
  ASSERT_FALSE(parts.empty());
  Split python{{parts.begin(), parts.end() - 1}, parts.back()};
  EXPECT_EQ(ReadAllLines(MemoryOf(data)), python);
  EXPECT_EQ(ReadAllLines(std::make_shared<ChunkedSource>(data, 0, 5)), python);
}
