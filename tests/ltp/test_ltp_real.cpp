// Real Outlook files: our properties and rows agree with pffexport; byte flips over those files
// and over heaps made here find no crash and no hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "LtpTestSupport.h"
#include "TestSupport.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/messaging/pst.h"

namespace fs = std::filesystem;
using namespace cvpst;

namespace {

// Empty when the fixtures are not there, which the tests take as a reason to skip, not to fail.
std::vector<fs::path> RealFiles() {
  std::vector<fs::path> files;
  fs::path dir = cvtest::SharedFixturesDir();
  if (dir.empty() || !fs::is_directory(dir / "pst")) return files;
  for (const auto& e : fs::directory_iterator(dir / "pst"))
    if (e.path().extension() == ".pst") files.push_back(e.path());
  // Directory order is unspecified; sorted, the same files meet the same random numbers on each
  // run of the byte flips.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(LtpReal, PropertiesAndRowsAgreeWithPffexport) {
  auto files = RealFiles();
  if (files.empty()) GTEST_SKIP() << "no shared PST fixtures";
  if (!cvtest::HaveProgram("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  for (const auto& f : files) {
    auto r = cvtest::RunCommand("/usr/bin/python3 " +
                                cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_ltp_compare.py").string()) +
                                " " + cvtest::ShellQuote(CV_DEV_TOOL) + " " + cvtest::ShellQuote(f.string()) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << f << "\n" << r.output;
    // The comma and space matter: a search for "0 differences" alone would also match "10
    // differences".
    EXPECT_NE(r.output.find(", 0 differences"), std::string::npos) << r.output;
  }
}

TEST(LtpReal, StoreAndFolderTablesRead) {
  auto files = RealFiles();
  if (files.empty()) GTEST_SKIP() << "no shared PST fixtures";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    auto db = open_database(f.string(), true);
    ASSERT_TRUE(db);
    pst store(db);
    property_bag* bag = store.get_property_bag();
    EXPECT_EQ(bag, store.get_property_bag());
    EXPECT_FALSE(read_prop<std::wstring>(*bag, pr_display_name).empty());
    // The root folder's hierarchy table lists its sub-folders, each a node of type 2 or 3.
    table hierarchy(db->lookup_node((nid_root_folder & ~0x1Fu) | nid_type_hierarchy_table));
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(hierarchy->size(), 0u);
    for (ulonglong r = 0; r < hierarchy->size(); ++r) {
      // The row id is the node id of the sub-folder, so it also opens the folder's own bag; the
      // name is kept in both places and has to agree.
      unsigned int id = hierarchy->get_row_id(r);
      EXPECT_EQ(hierarchy->lookup_row(id), r);
      property_bag folder(db->lookup_node(id));
      EXPECT_EQ(read_prop<std::wstring>(const_table_row(r, hierarchy.get_impl()), pr_display_name),
                read_prop<std::wstring>(folder, pr_display_name));
    }
    auto counts = ltptest::WalkDatabase(db);
    EXPECT_GT(counts.values, 100u);
  }
}

TEST(LtpReal, ByteFlipsFindNoCrashOrHang) {
  auto files = RealFiles();
  if (files.empty()) GTEST_SKIP() << "no shared PST fixtures";
  cvtest::TempDir tmp;
  // One generator with a fixed seed serves all files, so a failure comes back with the same
  // damage.
  std::mt19937 rng(4242);
  size_t walked = 0;
  for (const auto& f : files) {
    // The offsets drawn below need a file longer than 0x4400 bytes.
    std::string original = cvtest::ReadFileBytes(f);
    for (int round = 0; round < 40; ++round) {
      // Each round starts from the undamaged bytes, so damage does not add up.
      std::string bytes = original;
      int flips = 1 + static_cast<int>(rng() % 16);
      for (int i = 0; i < flips; ++i) {
        // Past the header, where the nodes' blocks are.
        size_t at = 0x4400 + rng() % (bytes.size() - 0x4400);
        bytes[at] = static_cast<char>(bytes[at] ^ (1u << (rng() % 8)));
      }
      fs::path p = tmp / ("flip" + std::to_string(round) + ".pst");
      cvtest::WriteFileBytes(p, bytes);
      // Refusing a damaged file with an exception is an accepted result. The count is added only
      // when the walk returns, so one that throws adds nothing.
      try {
        auto db = open_database(p.string(), true);
        if (db) walked += ltptest::WalkDatabase(db).objects;
      } catch (const std::exception&) {
      }
    }
  }
  // Without this the test would pass even if every damaged file were refused at once.
  EXPECT_GT(walked, 0u);
}

TEST(LtpReal, ByteFlipsOverHandMadeHeaps) {
  auto db = ltptest::TestDb("unicode");
  // A bag with a spread of values and a table heap: the bytes to damage.
  property_bag bag(ltptest::EmptyNode(db));
  // Sizes run from 0 to 49 and the ids from 3 to 1197, without duplicates. An even i is typed as a
  // long, so its heap id is taken as a plain number.
  for (unsigned i = 1; i < 400; ++i) {
    heap_id hid = bag.get_heap()->allocate(i % 50);
    bag.replace_bth_root(bag.get_bth_root()->insert(static_cast<unsigned short>(i * 3),
                                                    disk::prop_entry{i % 2 ? prop_type_binary : prop_type_long, hid}));
  }
  std::vector<unsigned char> good = bag.get_node().read_all();
  std::mt19937 rng(99);
  size_t read = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> bytes = good;
    int flips = 1 + static_cast<int>(rng() % 8);
    // The index covers the whole heap, its header included, unlike the file flips, which start
    // past the header.
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    ltptest::WalkCounts counts;
    std::set<block_id> open_trees;
    // This stands outside the try: the walk has to cope with the damage itself, and an exception
    // that gets out fails the test.
    ltptest::WalkNode(ltptest::NodeWithData(db, bytes), counts, open_trees);
    read += counts.values;
    // Changing a damaged heap must not corrupt memory either.
    try {
      auto heap = heap_impl::open_shared_any(ltptest::NodeWithData(db, bytes));
      heap_id h = heap->allocate(rng() % 100);
      heap->free(h);
      // 0x20 names the first allocation of block 0, one that was there before the damage.
      heap->reallocate(0x20, 40);
    } catch (const std::exception&) {
    }
  }
  // At least some values must still be read, or the rounds would have tested only refusals.
  EXPECT_GT(read, 0u);
}
