#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "CoreTestHelpers.h"
#include "TestSupport.h"
#include "core/io/DataStream.h"
#include "core/io/UninitializedBytes.h"

using namespace CorvaneMIMEEngineCommon;
using cvcoretest::BytesOf;
using cvcoretest::CaptureErrors;
using cvcoretest::MemoryOf;
namespace fs = std::filesystem;

TEST(CVFileData, MissingFileReadsNothingUntilTheFirstWriteCreatesIt) {
  cvtest::TempDir dir;
  std::string path = (dir / "new.bin").string();
  auto f = MakeSharedFileData(path);
  auto lock = MakeDataLock<CVDataReadWrite>(f);
  EXPECT_EQ(f->GetSize(), 0u);
  char buf[16];
  {
    CaptureErrors errors;
    EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
    EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
    std::string line = "ERROR: CVFileData - fopen failed to open file - " + path + "\n";
    EXPECT_EQ(errors.Text(), line + line);
    EXPECT_TRUE(f->ReadFailed());
  }
  EXPECT_EQ(f->Write("hello world", 11), 11u);
  EXPECT_EQ(f->GetSize(), 11u);
  EXPECT_EQ(f->Seek(6, 0), 6);
  ASSERT_EQ(f->Read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_TRUE(f->Flush());
  EXPECT_EQ(cvtest::ReadFileBytes(path), "hello world");
}

TEST(CVFileData, WritesOverwriteInPlaceAndNeverTruncate) {
  cvtest::TempDir dir;
  fs::path path = dir / "hundred.bin";
  std::string original = cvcoretest::RandomBytes(100, 1);
  cvtest::WriteFileBytes(path, original);
  {
    auto f = MakeSharedFileData(path.string());
    auto lock = MakeDataLock(f);
    EXPECT_EQ(f->GetSize(), 100u);
    EXPECT_EQ(f->Write("0123456789", 10), 10u);
    EXPECT_EQ(f->GetSize(), 100u);
    // Mixing reads and writes behaves as positioned transfers.
    char b[5];
    ASSERT_EQ(f->Read(b, 5), 5u);
    EXPECT_EQ(std::string(b, 5), original.substr(10, 5));
    EXPECT_EQ(f->Write("XY", 2), 2u);
    EXPECT_EQ(f->Seek(-2, 2), 98);
    EXPECT_EQ(f->Write("ABCD", 4), 4u);
    EXPECT_EQ(f->GetSize(), 102u);
  }
  std::string expected = "0123456789" + original.substr(10, 5) + "XY" + original.substr(17, 81) + "ABCD";
  EXPECT_EQ(cvtest::ReadFileBytes(path), expected);
}

namespace {
// 0 when a file that cannot be written is still read whole and a write leaves it as it was.
int CheckReadOnlyFile(const std::string& path) {
  auto f = MakeSharedFileData(path);
  auto lock = MakeDataLock<CVDataReadWrite>(f);
  char buf[32];
  if (f->Read(buf, sizeof buf) != 14 || std::string(buf, 14) != "read only data") return 1;
  CaptureErrors errors;
  f->Seek(0, 0);
  if (f->Write("x", 1) != 0) return 2;
  if (errors.Text().find("fopen failed") == std::string::npos) return 3;
  return 0;
}
}  // namespace

TEST(CVFileData, ReadOnlySourceIsReadableAndNotEmptiedByAWrite) {
  cvtest::TempDir dir;
  fs::path path = dir / "ro.txt";
  cvtest::WriteFileBytes(path, "read only data");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  int result;
  if (geteuid() != 0) {
    result = CheckReadOnlyFile(path.string());
  } else {
    // Root writes anything: check as an unprivileged user in a child process.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
      if (access(path.c_str(), R_OK) != 0) _exit(77);  // the temporary folder is private
      _exit(CheckReadOnlyFile(path.string()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    result = WEXITSTATUS(status);
    if (result == 77) GTEST_SKIP() << "cannot act as an unprivileged user here";
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cvtest::ReadFileBytes(path), "read only data");
}

namespace {
// Runs `body` in a child process whose files may not grow past 10,000 bytes, with the error
// stream going to `errPath`: the child's exit code (`body`'s answer), or 77 when no limit can
// be set here.
int WithFileSizeLimit(const std::string& errPath, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {10000, 10000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(77);
    FILE* errors = std::fopen(errPath.c_str(), "w");
    SetErrorStream(errors);
    const int code = body();
    SetErrorStream(nullptr);
    std::fclose(errors);
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
}  // namespace

TEST(CVFileData, ShortWriteIsReportedAndCountedAsWritten) {
  // A file-size limit makes the system refuse bytes past 10,000 (in a child process).
  cvtest::TempDir dir;
  std::string path = (dir / "limited.bin").string();
  std::string errPath = (dir / "errors.txt").string();
  const int code = WithFileSizeLimit(errPath, [&path] {
    auto f = MakeSharedFileData(path);
    auto lock = MakeDataLock(f);
    std::string data(50000, 'w');
    uint64_t n = f->Write(data.data(), data.size());
    return (n >= data.size() ? 1 : 0) | (f->GetSize() != n ? 2 : 0) | (f->Seek(0, 1) != static_cast<int64_t>(n) ? 4 : 0);
  });
  if (code == 77) GTEST_SKIP() << "cannot limit the file size here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cvtest::ReadFileBytes(errPath), "ERROR: CVFileData - fwrite wrote incomplete data to file - " + path + "\n");
  EXPECT_LE(fs::file_size(path), 10000u);
}

TEST(CVFileData, ReadOnlyModeEvenWhenWritable) {
  // A read-only open leaves the modification time alone and works on a file in a folder
  // that cannot be written; checked through /proc: the handle is read-only.
  cvtest::TempDir dir;
  fs::path path = dir / "a.txt";
  cvtest::WriteFileBytes(path, "abc");
  auto f = MakeSharedFileData(path.string());
  auto lock = MakeDataLock(f);
  char c;
  ASSERT_EQ(f->Read(&c, 1), 1u);
  bool foundReadOnly = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != path) continue;
    std::string info = cvtest::ReadFileBytes("/proc/self/fdinfo/" + e.path().filename().string());
    auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
    foundReadOnly = (flags & 3) == 0;  // O_RDONLY
  }
  EXPECT_TRUE(foundReadOnly);
}

// A file taken over from its creator's descriptor gathers its writes itself: every mix of
// small and large writes, seeks and reads must leave what the C-stream file leaves.
TEST(CVFileData, TakenOverDescriptorBehavesAsTheFileOpenedByPath) {
  cvtest::TempDir dir;
  const std::string byPath = (dir / "by-path.bin").string();
  const std::string byFd = (dir / "by-fd.bin").string();
  cvtest::WriteFileBytes(byPath, "");
  const int fd = ::open(byFd.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  auto reference = MakeSharedFileData(byPath);
  auto taken = MakeSharedFileData(byFd, fd);
  {
    auto lockReference = MakeDataLock(reference);
    auto lockTaken = MakeDataLock(taken);
    const std::string big = cvcoretest::RandomBytes(200 * 1024, 3);
    std::mt19937 random(44);
    for (int step = 0; step < 400; ++step) {
      const unsigned kind = random() % 7;
      const size_t length = kind == 0 ? 64 * 1024 + random() % 70000 : 1 + random() % 3000;
      const size_t from = random() % (big.size() - length);
      SCOPED_TRACE("step " + std::to_string(step) + " kind " + std::to_string(kind));
      switch (kind) {
        case 0: case 1: case 2:
          ASSERT_EQ(taken->Write(big.data() + from, length), reference->Write(big.data() + from, length));
          break;
        case 3: {
          const int64_t to = static_cast<int64_t>(random() % (reference->GetSize() + 5000));
          ASSERT_EQ(taken->Seek(to, 0), reference->Seek(to, 0));
          break;
        }
        case 4: {
          std::string a(length, '\0'), b(length, '\0');
          const uint64_t n = reference->Read(a.data(), length);
          ASSERT_EQ(taken->Read(b.data(), length), n);
          ASSERT_EQ(b.substr(0, n), a.substr(0, n));
          break;
        }
        case 5:
          ASSERT_EQ(taken->Seek(-static_cast<int64_t>(length), 2), reference->Seek(-static_cast<int64_t>(length), 2));
          break;
        default:  // back into what was just written
          ASSERT_EQ(taken->Seek(-static_cast<int64_t>(length), 1), reference->Seek(-static_cast<int64_t>(length), 1));
          break;
      }
      ASSERT_EQ(taken->GetSize(), reference->GetSize());
      ASSERT_EQ(taken->Seek(0, 1), reference->Seek(0, 1));
    }
    EXPECT_TRUE(taken->Flush());
    EXPECT_TRUE(reference->Flush());
    EXPECT_FALSE(taken->ReadFailed());
    EXPECT_EQ(cvtest::ReadFileBytes(byFd), cvtest::ReadFileBytes(byPath));
    EXPECT_GT(fs::file_size(byFd), 64u * 1024);
  }
  // Bytes still gathered go out when the last holder lets go.
  {
    auto lock = MakeDataLock(taken);
    taken->Seek(0, 2);
    EXPECT_EQ(taken->Write("tail", 4), 4u);
  }
  taken.reset();
  EXPECT_EQ(cvtest::ReadFileBytes(byFd).substr(fs::file_size(byFd) - 4), "tail");
}

TEST(CVFileData, TakenOverDescriptorReportsAShortWrite) {
  // Past the limit: a large write counts what went out, and gathered bytes that cannot go out
  // make the flush fail; each is reported.
  cvtest::TempDir dir;
  const std::string path = (dir / "limited.bin").string();
  const std::string errPath = (dir / "errors.txt").string();
  const int code = WithFileSizeLimit(errPath, [&path] {
    auto f = MakeSharedFileData(path, ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    auto lock = MakeDataLock(f);
    std::string data(100000, 'w');
    const uint64_t n = f->Write(data.data(), data.size());
    int result = (n != 10000 ? 1 : 0) | (f->GetSize() != n ? 2 : 0) | (f->Seek(0, 1) != static_cast<int64_t>(n) ? 4 : 0);
    f->Seek(9000, 0);
    result |= f->Write(data.data(), 5000) != 5000 ? 8 : 0;  // gathered: taken for now
    result |= f->Flush() ? 16 : 0;
    return result;
  });
  if (code == 77) GTEST_SKIP() << "cannot limit the file size here";
  EXPECT_EQ(code, 0);
  const std::string line = "ERROR: CVFileData - fwrite wrote incomplete data to file - " + path + "\n";
  EXPECT_EQ(cvtest::ReadFileBytes(errPath), line + line);
  EXPECT_EQ(fs::file_size(path), 10000u);
}

TEST(CVFileData, SeekClampsAndRejectsFolders) {
  cvtest::TempDir dir;
  auto f = MakeSharedFileData((dir / "x").string());
  auto lock = MakeDataLock(f);
  EXPECT_EQ(f->Seek(-5, 0), 0);
  EXPECT_EQ(f->Seek(10, 0), 10);
  EXPECT_EQ(f->Seek(7, 7), 0);
  EXPECT_EQ(f->Seek(INT64_MAX, 0), INT64_MAX);
  EXPECT_EQ(f->Seek(INT64_MAX, 1), INT64_MAX);  // saturates, no overflow
  EXPECT_THROW(CVFileData(dir.path().string()), fs::filesystem_error);
}

// The same for the engine's memory stream and for a buffer that reads fill (not zero-filled
// when it grows by itself): what a stream's seek or write adds is zeros either way.
template <class Vector>
class CVContainerDataOfVector : public ::testing::Test {};
using ByteVectors = ::testing::Types<std::vector<unsigned char>, UninitializedBytes>;
TYPED_TEST_SUITE(CVContainerDataOfVector, ByteVectors);

TYPED_TEST(CVContainerDataOfVector, VectorGrowsOnSeekAndWriteAndSharesItsVector) {
  auto vec = std::make_shared<TypeParam>(4, 'a');
  // Room with other bytes in it, as a buffer used before has.
  vec->reserve(64);
  vec->resize(40, 'z');
  vec->resize(4);
  auto m = std::make_shared<CVContainerData<TypeParam>>(vec);
  auto lock = MakeDataLock(m);
  EXPECT_EQ(m->Seek(10, 2), 14);
  ASSERT_EQ(vec->size(), 14u);
  EXPECT_EQ(std::string(vec->begin(), vec->end()), std::string("aaaa") + std::string(10, '\0'));
  EXPECT_EQ(m->Write("xyz", 3), 3u);
  EXPECT_EQ(m->GetSize(), 17u);
  EXPECT_EQ(m->Seek(-100, 1), 0);
  EXPECT_EQ(m->Seek(5, 9), 0);  // unknown whence leaves the position
  char buf[20];
  EXPECT_EQ(m->Read(buf, sizeof buf), 17u);
  EXPECT_EQ(m->Read(buf, sizeof buf), 0u);
  EXPECT_TRUE(m->Flush());
}

// A buffer grown by itself keeps what its room held: a read fills it, nothing zeroes it first.
TEST(UninitializedBytes, GrowingWritesNothingButGivenValuesAreWritten) {
  UninitializedBytes bytes(100, 'x');
  const unsigned char* room = bytes.data();
  bytes.resize(0);
  bytes.resize(100);
  ASSERT_EQ(bytes.data(), room);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(100, 'x'));
  bytes.resize(10);
  bytes.resize(20, 'y');
  bytes.insert(bytes.end(), 3, 'z');
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(10, 'x') + std::string(10, 'y') + "zzz");
  const UninitializedBytes copy = bytes;
  EXPECT_EQ(copy, bytes);
}

TEST(CVContainerData, FixedArrayClampsToItsSize) {
  constexpr size_t N = 20400;
  auto arr = std::make_shared<std::array<unsigned char, N>>();
  auto a = std::make_shared<CVContainerData<std::array<unsigned char, N>>>(arr);
  auto lock = MakeDataLock(a);
  EXPECT_EQ(a->GetSize(), N);
  EXPECT_EQ(a->Seek(30000, 0), 20400);
  EXPECT_EQ(a->Seek(-50, 2), 20350);
  std::string hundred(100, 'q');
  EXPECT_EQ(a->Write(hundred.data(), 100), 50u);
  EXPECT_EQ(a->Write(hundred.data(), 100), 0u);
  EXPECT_EQ((*arr)[N - 1], 'q');
  a->Seek(20390, 0);
  char buf[64];
  EXPECT_EQ(a->Read(buf, sizeof buf), 10u);
  // The size is a parameter: a small array behaves the same.
  auto small = std::make_shared<CVFixedArrayData<3>>(std::make_shared<std::array<unsigned char, 3>>());
  auto lock2 = MakeDataLock(small);
  EXPECT_EQ(small->Seek(1, 2), 3);
}

TEST(CVSubDataReadable, NestedWindowsCollapseAndClamp) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
  auto src = MemoryOf(data);
  auto outer = std::make_shared<CVSubDataReadable>(src, 5, CVSubDataReadable::kToEnd);
  EXPECT_EQ(outer->GetSize(), 95u);
  auto inner = std::make_shared<CVSubDataReadable>(outer, 10, 20);
  EXPECT_EQ(inner->GetSize(), 20u);
  EXPECT_EQ(cvcoretest::ReadAll(inner, 7), data.substr(15, 20));
  auto toEnd = std::make_shared<CVSubDataReadable>(src, 10, CVSubDataReadable::kToEnd);
  EXPECT_EQ(toEnd->GetSize(), 90u);

  auto lock = MakeDataLock<CVDataReadable>(inner);
  EXPECT_EQ(inner->Seek(-3, 0), 0);
  EXPECT_EQ(inner->Seek(50, 0), 20);
  EXPECT_EQ(inner->Seek(-5, 2), 15);
  EXPECT_EQ(inner->Seek(1, 42), 0);
  // Another user moved the source: a read pulls it back into the window.
  src->Seek(90, 0);  // past the window: clamped to its end
  char c;
  EXPECT_EQ(inner->Read(&c, 1), 0u);
  src->Seek(2, 0);  // before the window: clamped to its start
  ASSERT_EQ(inner->Read(&c, 1), 1u);
  EXPECT_EQ(c, 15);
}

TEST(CVSubDataReadable, WindowPastTheEndIsEmptyNotHuge) {
  auto src = MemoryOf("0123456789");
  auto w = std::make_shared<CVSubDataReadable>(src, 50, CVSubDataReadable::kToEnd);
  EXPECT_EQ(w->GetSize(), 0u);
  EXPECT_EQ(cvcoretest::ReadAll(w), "");
  auto huge = std::make_shared<CVSubDataReadable>(src, UINT64_MAX - 1, 10);
  auto lock = MakeDataLock<CVDataReadable>(huge);
  EXPECT_GE(huge->Seek(0, 2), 0);
  char c;
  EXPECT_EQ(huge->Read(&c, 1), 0u);
  EXPECT_EQ(src->GetSize(), 10u);  // the read-only window never grew its source
}

namespace {
// Counts reads and can hide its size; also checks that it is only used while locked.
class CountingSource : public CVDataStreamIn {
 public:
  CountingSource(std::string data, bool tellSize) : data_(std::move(data)), tellSize_(tellSize) {}
  void Lock() override { ++locks; locked = true; }
  void Unlock() override { locked = false; }
  uint64_t GetSize() override { return tellSize_ ? data_.size() : 0; }
  uint64_t Read(void* buf, uint64_t len) override {
    EXPECT_TRUE(locked);
    uint64_t n = std::min<uint64_t>(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    reads.push_back(n);
    return n;
  }
  std::vector<uint64_t> reads;
  int locks = 0;
  bool locked = false;

 private:
  std::string data_;
  bool tellSize_;
  size_t pos_ = 0;
};

class ThrowingSink : public CVDataStreamOut {
 public:
  void Lock() override { ++locks; }
  void Unlock() override { --locks; }
  uint64_t Write(const void*, uint64_t len) override {
    if (len == 13) throw std::runtime_error("boom");
    return len;
  }
  bool Flush() override { return true; }
  int locks = 0;
};
}  // namespace

TEST(CopyDataStream, CopiesInFourKiBStepsAndChecksTheSize) {
  auto src = std::make_shared<CountingSource>(cvcoretest::RandomBytes(10000, 2), true);
  std::string out;
  auto sink = std::make_shared<CVStringData>(&out);
  EXPECT_TRUE(CopyDataStream(src, sink));
  EXPECT_EQ(src->reads, (std::vector<uint64_t>{4096, 4096, 1808, 0}));
  EXPECT_EQ(out, cvcoretest::RandomBytes(10000, 2));
  EXPECT_FALSE(src->locked);

  // A source that cannot tell its size succeeds whatever was copied.
  out.clear();
  EXPECT_TRUE(CopyDataStream(std::make_shared<CountingSource>("abc", false), sink));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(CopyDataStream(nullptr, sink));
  EXPECT_FALSE(CopyDataStream(src, nullptr));
}

TEST(CopyDataStream, CallbackStopsAfterTheFirstChunk) {
  for (size_t size : {100u, 10000u}) {
    std::string out;
    std::vector<uint64_t> chunks;
    bool ok = CopyDataStream(std::make_shared<CountingSource>(std::string(size, 'z'), true),
                             std::make_shared<CVStringData>(&out), [&](uint64_t n) {
                               chunks.push_back(n);
                               return true;
                             });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.size(), std::min<size_t>(size, 4096));
    EXPECT_EQ(chunks.size(), 1u);
  }
}

TEST(CopyDataStream, AFailedReadIsNotACompleteCopy) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  std::string out;
  // A missing source cannot tell its size (0), so only the failed read shows the failure.
  EXPECT_FALSE(CopyDataStream(MakeSharedFileData((dir / "gone").string()), std::make_shared<CVStringData>(&out)));
  EXPECT_NE(errors.Text().find("fopen failed"), std::string::npos);
}

TEST(CVDataStreamOut, WriteLockedUnlocksAlsoWhenWriteRaises) {
  auto sink = std::make_shared<ThrowingSink>();
  EXPECT_EQ(sink->WriteLocked("abc", 3), 3u);
  EXPECT_EQ(sink->locks, 0);
  EXPECT_THROW(sink->WriteLocked("thirteen byte", 13), std::runtime_error);
  EXPECT_EQ(sink->locks, 0);
}

TEST(CVDataLock, TypedViewsShareOneLock) {
  auto src = std::make_shared<CountingSource>("data", true);
  {
    auto in = MakeDataLock<CVDataStreamIn>(src);
    EXPECT_TRUE(src->locked);
    CVDataLock<CVDataStreamOut> notOut(in.BaseLock());
    EXPECT_FALSE(notOut);  // the object is not an output stream
    CVDataLock<CVDataStreamIn> view(in.BaseLock());
    ASSERT_TRUE(view);
    auto copy = in;
    in = CVDataLock<CVDataStreamIn>(nullptr, nullptr);
    EXPECT_TRUE(src->locked);  // copies and views still hold the lock
  }
  EXPECT_FALSE(src->locked);
  EXPECT_EQ(src->locks, 1);
}
