// Byte-flip fuzzing: a damaged file gives a clean error or reads, never a crash or a hang.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "NdbTestSupport.h"
#include "TestSupport.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/page.h"

using namespace cvpst;
namespace fs = std::filesystem;

namespace {

// Byte ranges worth changing: B-tree pages, internal blocks (XBLOCK, SLBLOCK, SIBLOCK) and
// block trailers, found by reading the intact file.
struct Target {
  ulonglong start;
  ulonglong size;
};

template <typename K, typename V>
void CollectPages(const std::shared_ptr<bt_page<K, V>>& p, std::vector<Target>& out, ulonglong page_size) {
  out.push_back({p->get_address(), page_size});
  if (auto nonleaf = std::dynamic_pointer_cast<bt_nonleaf_page<K, V>>(p))
    for (uint64_t i = 0; i < nonleaf->num_values(); ++i) CollectPages(nonleaf->get_child_page(i), out, page_size);
}

std::vector<Target> StructureOf(const fs::path& file) {
  auto db = open_database(file.string(), true);
  const ndb_layout& L = db->get_file_version() < 20 ? ansi_layout
                        : db->get_file_version() < 36 ? unicode_layout : ost2013_layout;
  std::vector<Target> out;
  CollectPages(db->read_nbt_root(), out, L.page_size);
  CollectPages(db->read_bbt_root(), out, L.page_size);
  auto bbt = db->read_bbt_root();
  for (auto it = bbt->begin_iteration(), end = bbt->end_iteration(); it != end; it.advance()) {
    const block_info& bi = it.value();
    ulonglong aligned = L.aligned_block_size(bi.size);
    out.push_back({bi.address + aligned - L.block_trailer, L.block_trailer});
    if (is_internal_bid(bi.id)) out.push_back({bi.address, std::max<ulonglong>(bi.size, 1)});
  }
  return out;
}

// Changes `cases` random bytes one at a time (restoring each) and walks the whole file.
// Returns how often each error kind came up; fails on any error outside the engine's kinds.
std::map<std::string, int> FuzzFile(const fs::path& source, int cases, unsigned seed) {
  cvtest::TempDir tmp;
  fs::path path = tmp / "fuzz.pst";
  fs::copy_file(source, path);
  const std::string original = cvtest::ReadFileBytes(path);
  const std::vector<Target> targets = StructureOf(path);
  std::mt19937 rng(seed);
  std::map<std::string, int> kinds;
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  for (int i = 0; i < cases; ++i) {
    // Most changes hit the structure; every eighth lands anywhere.
    size_t pos;
    if (i % 8 == 0) {
      pos = rng() % original.size();
    } else {
      const Target& t = targets[rng() % targets.size()];
      pos = static_cast<size_t>(t.start + rng() % t.size);
    }
    char value = static_cast<char>((rng() % 2) ? original[pos] ^ (1 << (rng() % 8)) : rng() % 256);
    io.seekp(static_cast<std::streamoff>(pos));
    io.put(value);
    io.flush();
    try {
      auto db = open_database(path.string(), true);
      if (db) ndbtest::WalkAll(db);
      ++kinds["ok"];
    } catch (...) {
      std::string kind = ndbtest::ErrorKind(std::current_exception());
      ++kinds[kind];
      EXPECT_TRUE(kind != "other" && kind != "unknown")
          << "position " << pos << ": " << ndbtest::ErrorText(std::current_exception());
    }
    io.seekp(static_cast<std::streamoff>(pos));
    io.put(original[pos]);
    io.flush();
  }
  return kinds;
}

std::string Describe(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& [k, n] : kinds) out += k + "=" + std::to_string(n) + " ";
  return out;
}

}  // namespace

TEST(NdbFuzz, ByteFlipsOverGeneratedFixtures) {
  unsigned seed = 1;
  for (const char* name : {"basic_ansi_enc2.pst", "basic_unicode_enc1.pst", "basic_ost_enc1.pst"}) {
    SCOPED_TRACE(name);
    auto kinds = FuzzFile(ndbtest::FixtureDir() / name, 700, seed++);
    // Some changes must be caught and some must be harmless (padding, data bytes).
    EXPECT_GT(kinds["ok"], 0) << Describe(kinds);
    EXPECT_LT(kinds["ok"], 700) << Describe(kinds);
    std::printf("%s: %s\n", name, Describe(kinds).c_str());
  }
}

TEST(NdbFuzz, ByteFlipsOverARealFile) {
  fs::path dir = cvtest::SharedFixturesDir();
  if (dir.empty()) GTEST_SKIP() << "shared fixtures (../shared/fixtures/pst) not present";
  auto kinds = FuzzFile(dir / "pst" / "msgInMsg.pst", 700, 99);
  EXPECT_GT(kinds["ok"], 0) << Describe(kinds);
  std::printf("msgInMsg.pst: %s\n", Describe(kinds).c_str());
}
