/*
 * Runs data through a compressing and a decompressing stream filter and checks the bytes, the
 * failure flag and the logged error text. Generated data is packed and unpacked in memory by
 * pulling a filter dry in steps of a chosen size, and the zstd command serves as an independent
 * second opinion in both directions. Cut, altered and trailing input shows how decoding ends when
 * the frame is not the whole story. Later tests share one source between two users, copy from a
 * missing file and drive the command-line tool. Tests that need the zstd command skip themselves
 * when it is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestHelpers.h"
#include "TestSupport.h"
#include "core/io/ZStdFilters.h"

using namespace CorvaneMIMEEngineCommon;
using cvcoretest::CaptureErrors;
using cvcoretest::MemoryOf;
using cvcoretest::RandomBytes;
using cvcoretest::ReadAll;
namespace fs = std::filesystem;

namespace {

std::string Compress(const std::string& data, size_t step = 4096) {
  return ReadAll(std::make_shared<ZStdCompressionFilter>(MemoryOf(data)), step);
}

// Decompresses and reports whether the filter saw a failure.
std::string Decompress(const std::string& frame, bool* failed = nullptr, size_t step = 4096) {
  // All ones declares the size as unknown, so these callers need not know how long the decoded
  // data will be.
  auto filter = std::make_shared<ZStdDecompressionFilter>(MemoryOf(frame), ~uint64_t{0});
  std::string out = ReadAll(filter, step);
  // Asked only after the filter has been read to its end, since damage late in a frame shows up
  // only when that part is decoded.
  if (failed) *failed = filter->ReadFailed();
  return out;
}

// Runs the zstd command over bytes in a file and answers its output.
std::string RunZstd(const cvtest::TempDir& dir, const std::string& args, const std::string& input) {
  fs::path in = dir / "zstd-input";
  cvtest::WriteFileBytes(in, input);
  // args goes to the shell unquoted so that one string can carry several options, as "-19
  // --no-check" does; only the path is quoted.
  auto r = cvtest::RunCommand("zstd -q " + args + " -c " + cvtest::ShellQuote(in.string()));
  EXPECT_EQ(r.exitCode, 0) << args;
  return r.output;
}

// Text-like data that compresses (as logs and sources do), mixed with random runs.
std::string MixedData(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i) + ": the quick brown fox\r\n";
    if (i % 50 == 0) s += RandomBytes(300, static_cast<unsigned>(i));
  }
  // The loop adds whole lines and runs and so overshoots; the cut makes the length exact. For n =
  // 1 the 29-byte first line and its random run shrink to "l", and for n = 0 the loop never runs.
  s.resize(n);
  return s;
}

}  // namespace

TEST(ZStdCompressionFilter, OutputDecompressesWithTheZstdCommand) {
  if (!cvtest::HaveProgram("zstd")) GTEST_SKIP() << "zstd command not installed";
  cvtest::TempDir dir;
  // 4095, 4096 and 4097 straddle the default read step of Compress, and 3 << 20 (3145728 bytes)
  // takes the source through many reads.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
    std::string data = MixedData(size);
    std::string frame = Compress(data);
    ASSERT_FALSE(frame.empty()) << size;
    EXPECT_EQ(RunZstd(dir, "-d", frame), data) << "size " << size;
  }
  // One byte per Read still makes one valid frame.
  std::string data = MixedData(10000);
  EXPECT_EQ(RunZstd(dir, "-d", Compress(data, 1)), data);
}

TEST(ZStdCompressionFilter, EmptySourceGivesAValidEmptyFrameThenZero) {
  auto filter = std::make_shared<ZStdCompressionFilter>(MemoryOf(""));
  auto lock = MakeDataLock<CVDataStreamIn>(filter);
  char buf[256];
  uint64_t n = filter->Read(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  // The zero shows that the first Read delivered the entire frame, so buf up to n can be decoded
  // by itself below.
  EXPECT_EQ(filter->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(filter->GetSize(), 0u);
  // Starts as the opposite of the expected answer, so the check passes only if Decompress really
  // stored a result.
  bool failed = true;
  EXPECT_EQ(Decompress(std::string(buf, n), &failed), "");
  EXPECT_FALSE(failed);
}

TEST(ZStdDecompressionFilter, DecodesFramesOfTheZstdCommand) {
  if (!cvtest::HaveProgram("zstd")) GTEST_SKIP() << "zstd command not installed";
  cvtest::TempDir dir;
  std::string data = MixedData(300000);
  for (const char* args : {"-6", "-19 --no-check", "-1 --content-size"}) {
    std::string frame = RunZstd(dir, args, data);
    // With a step of 7, decoded data has to be carried over from one Read to the next, some 42858
    // times for 300000 bytes.
    for (size_t step : {size_t{1} << 12, size_t{7}}) {
      bool failed = true;
      EXPECT_EQ(Decompress(frame, &failed, step), data) << args << " step " << step;
      EXPECT_FALSE(failed);
    }
  }
}

TEST(ZStdDecompressionFilter, TruncatedFrameGivesAPrefixAndAnError) {
  std::string data = MixedData(200000);
  std::string frame = Compress(data);
  // The cuts leave nothing at all, less than the 4-byte magic number, half a frame, and a frame
  // lacking only the last byte of its checksum. Empty input is thus an error, unlike a frame that
  // holds no data.
  for (size_t cut : {size_t{0}, size_t{3}, frame.size() / 2, frame.size() - 1}) {
    CaptureErrors errors;
    bool failed = false;
    std::string out = Decompress(frame.substr(0, cut), &failed);
    EXPECT_TRUE(failed) << cut;
    EXPECT_EQ(out, data.substr(0, out.size())) << cut;
    EXPECT_LE(out.size(), data.size());  // a cut checksum still fails the frame
    EXPECT_EQ(errors.Text(), "ERROR: Decompression error : Unexpected end of asset stream.\n") << cut;
  }
}

TEST(ZStdDecompressionFilter, GarbageAndCorruptionAreReportedOnce) {
  {
    CaptureErrors errors;
    bool failed = false;
    EXPECT_EQ(Decompress("this is not a zstd frame at all", &failed), "");
    EXPECT_TRUE(failed);
    EXPECT_EQ(errors.Text(), "ERROR: Decompression error : Error in asset stream.\n");
  }
  // A flipped byte inside the frame: the content checksum (which our frames carry) or the
  // block decoder catches it.
  std::string data = MixedData(50000);
  std::string frame = Compress(data);
  // XOR with a nonzero value changes the byte whatever it was.
  frame[frame.size() / 2] ^= 0x55;
  CaptureErrors errors;
  bool failed = false;
  std::string out = Decompress(frame, &failed);
  EXPECT_TRUE(failed);
  // Only the length is bounded here: the checksum comes at the end of the frame, so wrong bytes
  // may already have been handed out before it is compared.
  EXPECT_LE(out.size(), data.size());
  EXPECT_EQ(errors.Text(), "ERROR: Decompression error : Error in asset stream.\n");
}

TEST(ZStdDecompressionFilter, StopsAfterTheFirstFrameAndAnswersTheDeclaredSize) {
  std::string data = "first frame";
  auto src = MemoryOf(Compress(data) + "TRAILING BYTES");
  // 11 is the length of "first frame", so the declared size matches what the frame decodes to.
  auto filter = std::make_shared<ZStdDecompressionFilter>(src, 11);
  EXPECT_EQ(filter->GetSize(), 11u);
  std::string sink;
  EXPECT_TRUE(CopyDataStream(filter, std::make_shared<CVStringData>(&sink)));
  EXPECT_EQ(sink, data);
  auto lock = MakeDataLock(src);
  EXPECT_LT(src->Seek(0, 1), static_cast<int64_t>(src->GetSize()));  // trailing bytes unread
  lock = {nullptr, nullptr};

  // A declared size of all ones (unknown) copies as a success; a wrong size does not.
  for (uint64_t declared : {~uint64_t{0}, uint64_t{0}, uint64_t{11}, uint64_t{12}}) {
    sink.clear();
    bool ok = CopyDataStream(std::make_shared<ZStdDecompressionFilter>(MemoryOf(Compress(data)), declared),
                             std::make_shared<CVStringData>(&sink));
    // Zero passes as well, although 11 bytes come out; only 12 makes the copy fail, and even then
    // the sink holds all the data.
    EXPECT_EQ(ok, declared != 12) << declared;
    EXPECT_EQ(sink, data);
  }
}

TEST(CVDataFilter, LockPutsAMovedSourceBackWhereTheFilterStopped) {
  std::string data = MixedData(20000);
  auto src = MemoryOf(Compress(data));
  auto filter = std::make_shared<ZStdDecompressionFilter>(src, 0);
  std::string out;
  std::vector<char> buf(1000);
  while (true) {
    uint64_t n;
    {
      // The lock lives for one Read only. It must be gone before the source is moved below, and
      // taking it again is what restores the filter's position; otherwise the decoder would meet
      // the start of the frame again in mid-stream.
      auto lock = MakeDataLock<CVDataStreamIn>(filter);
      n = filter->Read(buf.data(), buf.size());
    }
    if (n == 0) break;
    out.append(buf.data(), n);
    auto other = MakeDataLock(src);  // another user moves the shared source
    src->Seek(0, 0);
  }
  EXPECT_EQ(out, data);
  EXPECT_FALSE(filter->ReadFailed());
}

TEST(ZStdCompressionFilter, AnUnreadableSourceIsNotACompleteCopy) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  auto filter = std::make_shared<ZStdCompressionFilter>(MakeSharedFileData((dir / "missing").string()));
  std::string sink;
  // The copy has to report the failure itself, because a compressor that took the unreadable
  // source for an empty one would still produce a valid frame.
  EXPECT_FALSE(CopyDataStream(filter, std::make_shared<CVStringData>(&sink)));
  EXPECT_TRUE(filter->ReadFailed());
}

TEST(DevZstdCommand, RoundTripsAndFailsOnDamage) {
  fs::path tool = cvtest::BinaryDir() / "tools" / "corvane-dev";
  if (!fs::exists(tool) || !cvtest::HaveProgram("zstd")) GTEST_SKIP() << "corvane-dev or zstd missing";
  cvtest::TempDir dir;
  std::string data = MixedData(70000);
  cvtest::WriteFileBytes(dir / "in", data);
  auto q = [](const fs::path& p) { return cvtest::ShellQuote(p.string()); };
  std::string dev = q(tool) + " zstd ";
  EXPECT_EQ(cvtest::RunCommand(dev + "-c " + q(dir / "in") + " " + q(dir / "in.zst")).exitCode, 0);
  EXPECT_EQ(cvtest::RunCommand("zstd -q -dc " + q(dir / "in.zst")).output, data);
  EXPECT_EQ(cvtest::RunCommand(dev + "-d " + q(dir / "in.zst") + " " + q(dir / "out")).exitCode, 0);
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "out"), data);
  // An existing output is never overwritten.
  EXPECT_NE(cvtest::RunCommand(dev + "-d " + q(dir / "in.zst") + " " + q(dir / "out") + " 2>/dev/null").exitCode, 0);
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "out"), data);
  // A truncated frame fails, leaving what was decoded before the cut.
  std::string frame = cvtest::ReadFileBytes(dir / "in.zst");
  cvtest::WriteFileBytes(dir / "cut.zst", frame.substr(0, frame.size() / 2));
  // Expects exactly 1 here, while the refusals around it need only be nonzero.
  EXPECT_EQ(cvtest::RunCommand(dev + "-d " + q(dir / "cut.zst") + " " + q(dir / "cut") + " 2>/dev/null").exitCode, 1);
  std::string prefix = cvtest::ReadFileBytes(dir / "cut");
  EXPECT_EQ(prefix, data.substr(0, prefix.size()));
  EXPECT_NE(cvtest::RunCommand(dev + "-c " + q(dir / "nope") + " " + q(dir / "x") + " 2>/dev/null").exitCode, 0);
}
