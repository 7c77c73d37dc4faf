// The file layer under a database: reads come from cached chunks that writes keep current,
// while the file on disk always holds what was written.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "TestSupport.h"
#include "pst/ndb/database.h"

namespace fs = std::filesystem;
using namespace cvpst;

namespace {

std::vector<unsigned char> DiskBytes(const fs::path& p) {
  std::string s = cvtest::ReadFileBytes(p);
  return std::vector<unsigned char>(s.begin(), s.end());
}

void SetDiskBytes(const fs::path& p, const std::vector<unsigned char>& bytes) {
  cvtest::WriteFileBytes(p, std::string(bytes.begin(), bytes.end()));
}

TEST(NdbFile, ReadsSeeEveryWriteAndTheDiskHoldsItAtOnce) {
  cvtest::TempDir dir;
  const fs::path path = dir.path() / "f.bin";
  constexpr size_t kChunk = 64 * 1024;
  std::vector<unsigned char> model(3 * kChunk + 100);
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<unsigned char>(i * 7);
  SetDiskBytes(path, model);

  file f(path.string(), false);
  EXPECT_EQ(f.size(), model.size());
  auto read = [&](ulonglong at, size_t n) {
    std::vector<unsigned char> b(n);
    f.read(b, at);
    return b;
  };
  auto write = [&](ulonglong at, size_t n, unsigned char seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i);
    f.write(b, at);
    if (model.size() < at + n) model.resize(at + n, 0);
    std::copy(b.begin(), b.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // A chunk read first, then written in part; writes across chunk edges; past the end, with
  // a hole before them; into a chunk made by an earlier write past the end.
  EXPECT_EQ(read(100, 512), std::vector<unsigned char>(model.begin() + 100, model.begin() + 612));
  const struct {
    ulonglong at;
    size_t n;
  } writes[] = {{200, 300},
                {kChunk - 10, 40},
                {2 * kChunk - 1, kChunk + 2},
                {model.size() + 5000, 700},
                {5 * kChunk + 3, 10},
                {5 * kChunk + 1, 100},
                {0, 3 * kChunk}};
  unsigned char seed = 1;
  for (const auto& w : writes) {
    write(w.at, w.n, seed++);
    EXPECT_EQ(f.size(), model.size());
    EXPECT_EQ(DiskBytes(path), model) << "after the write at " << w.at;
    EXPECT_EQ(read(0, model.size()), model) << "after the write at " << w.at;
  }
  // Random small reads and writes, many more chunks than the cache holds.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const ulonglong at = rng() % (300 * kChunk);
    const size_t n = 1 + rng() % 9000;
    if (rng() % 2) {
      write(at, n, static_cast<unsigned char>(rng()));
    } else if (at + n <= model.size()) {
      ASSERT_EQ(read(at, n), std::vector<unsigned char>(model.begin() + static_cast<std::ptrdiff_t>(at),
                                                        model.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
  EXPECT_EQ(read(0, model.size()), model);
  EXPECT_EQ(DiskBytes(path), model);
  // Past the end is refused, as it always was.
  std::vector<unsigned char> past(10);
  EXPECT_THROW(f.read(past, model.size() - 5), std::out_of_range);
  EXPECT_THROW(file((dir.path() / "missing").string(), true), std::runtime_error);
}

TEST(NdbFile, AReadOnlyFileLargerThanTheCacheReadsRightEverywhere) {
  cvtest::TempDir dir;
  const fs::path path = dir.path() / "r.bin";
  // More than the cache holds, ending inside a chunk of any size.
  std::vector<unsigned char> model(9 * 1024 * 1024 + 123);
  std::mt19937 fill(3);
  for (auto& b : model) b = static_cast<unsigned char>(fill());
  SetDiskBytes(path, model);
  file f(path.string(), true);
  auto expect_read = [&](ulonglong at, size_t n) {
    std::vector<unsigned char> b(n);
    f.read(b, at);
    ASSERT_TRUE(std::equal(b.begin(), b.end(), model.begin() + static_cast<std::ptrdiff_t>(at))) << at << "+" << n;
  };
  // Front to back twice (every chunk evicted before it is read again), then at random, with
  // reads across chunk edges and up to the last byte.
  for (int pass = 0; pass < 2; ++pass)
    for (ulonglong at = 0; at < model.size(); at += 5000) expect_read(at, std::min<size_t>(5000, model.size() - at));
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    const size_t n = 1 + rng() % 70000;
    const ulonglong at = rng() % (model.size() - n + 1);
    expect_read(at, n);
  }
  expect_read(model.size() - 1, 1);
  std::vector<unsigned char> past(2);
  EXPECT_THROW(f.read(past, model.size() - 1), std::out_of_range);
}

// While a commit combines writes: reads, the size and a later write over an earlier one all see
// every write made, and the disk holds all of them, in order, once combining ends or the file
// is closed part-way.
TEST(NdbFile, CombinedWritesAreSeenAtOnceAndReachTheDiskInOrder) {
  cvtest::TempDir dir;
  const fs::path path = dir.path() / "f.bin";
  std::vector<unsigned char> model(5000, 0xAB);
  SetDiskBytes(path, model);
  auto put = [&](file& f, ulonglong at, size_t n, unsigned char seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 3);
    f.write(b, at);
    if (model.size() < at + n) model.resize(at + n, 0);
    std::copy(b.begin(), b.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  };
  {
    file f(path.string(), false);
    f.set_write_combining(true);
    // Runs that continue one another, a write back into the run, one past the end with a hole,
    // one larger than a combined run, and one run split by the size limit.
    const struct {
      ulonglong at;
      size_t n;
    } writes[] = {{100, 512}, {612, 512}, {1124, 64}, {300, 20}, {9000, 700},
                  {9700, 3 << 20}, {20000, 1 << 20}, {20000 + (1 << 20), 4096}, {4990, 30}};
    unsigned char seed = 1;
    for (const auto& w : writes) {
      put(f, w.at, w.n, seed++);
      EXPECT_EQ(f.size(), model.size()) << w.at;
    }
    std::vector<unsigned char> back(model.size());
    f.read(back, 0);
    EXPECT_EQ(back, model);
    std::mt19937 rng(11);
    for (int i = 0; i < 500; ++i) {
      const ulonglong at = rng() % model.size();
      const size_t n = 1 + rng() % 3000;
      if (rng() % 3) {
        put(f, at, n, static_cast<unsigned char>(rng()));
      } else if (at + n <= model.size()) {
        std::vector<unsigned char> b(n);
        f.read(b, at);
        ASSERT_EQ(b, std::vector<unsigned char>(model.begin() + static_cast<std::ptrdiff_t>(at),
                                                model.begin() + static_cast<std::ptrdiff_t>(at + n)));
      }
    }
    f.set_write_combining(false);
    EXPECT_EQ(DiskBytes(path), model);
    f.set_write_combining(true);
    put(f, 7, 100, 42);
    put(f, 107, 100, 43);
  }
  // Closed while combining: what was written is on disk.
  EXPECT_EQ(DiskBytes(path), model);
}

// Growing the file takes its space at once and adds zeros: seen by reads at once (a cached
// chunk included), on disk, after combined writes, and over bytes already past the named end.
// A growth the system refuses (here the file size limit) leaves the file as it was.
TEST(NdbFile, GrowingAddsZerosOrLeavesTheFileAsItWas) {
  cvtest::TempDir dir;
  const fs::path path = dir.path() / "f.bin";
  std::vector<unsigned char> model(5000, 0xAB);
  SetDiskBytes(path, model);
  {
    file f(path.string(), false);
    std::vector<unsigned char> head(64);
    f.read(head, 4990 - 54);  // the chunk that the growth reaches into is cached
    f.grow(5000, 300000);
    model.resize(305000, 0);
    EXPECT_EQ(f.size(), model.size());
    std::vector<unsigned char> back(20);
    f.read(back, 4990);
    EXPECT_EQ(back, std::vector<unsigned char>(model.begin() + 4990, model.begin() + 5010));
    EXPECT_EQ(DiskBytes(path), model);

    // Combined writes not yet on disk, then growth after them.
    f.set_write_combining(true);
    std::vector<unsigned char> run(1000, 0x5C);
    f.write(run, 305000);
    model.insert(model.end(), run.begin(), run.end());
    f.grow(306000, 70000);
    model.resize(376000, 0);
    EXPECT_EQ(f.size(), model.size());
    f.set_write_combining(false);
    EXPECT_EQ(DiskBytes(path), model);

    // Growth from inside the file's bytes: what was there reads as zeros.
    std::vector<unsigned char> junk(3000, 0xEE);
    f.write(junk, 376000);
    f.grow(376000, 8192);
    model.resize(384192, 0);
    back.assign(8192, 1);
    f.read(back, 376000);
    EXPECT_EQ(back, std::vector<unsigned char>(8192, 0));
    EXPECT_EQ(DiskBytes(path), model);
  }

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = model.size() + 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // Growth and a write past the limit: refused with the system's reason, nothing of them kept.
  std::string refusals[2];
  ulonglong sizesAfter[2] = {};
  for (int way = 0; way < 2; ++way) {
    file f(path.string(), false);
    try {
      if (way == 0) f.grow(model.size(), 1 << 20);
      else f.write(std::vector<unsigned char>(1 << 20, 0x33), model.size());
    } catch (const write_error& e) {
      refusals[way] = e.what();
    }
    sizesAfter[way] = f.size();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  for (int way = 0; way < 2; ++way) {
    EXPECT_EQ(refusals[way], "fwrite failed: File too large") << way;
    EXPECT_EQ(sizesAfter[way], model.size()) << way;
  }
  EXPECT_EQ(DiskBytes(path), model);
}

}  // namespace
