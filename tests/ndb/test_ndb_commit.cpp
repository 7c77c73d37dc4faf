// Commit behaviour: failures mid-commit, map rebuilds, the no-change commit, the commit
// threshold, OST refusal, nested contexts and the allocation pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "NdbWriteSupport.h"
#include "TestSupport.h"
#include "pst/ndb/allocation.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;
using namespace ndbtest;

namespace {

node_id Nid(unsigned int index) { return make_nid(nid_type_ltp, index + 1); }

std::vector<unsigned char> FileBytes(const fs::path& p) {
  std::string s = cvtest::ReadFileBytes(p);
  return std::vector<unsigned char>(s.begin(), s.end());
}

// A file layer whose n-th write (counted from arming) fails.
class FailingFile : public file {
 public:
  using file::file;
  size_t write(const std::vector<unsigned char>& buffer, ulonglong location) override {
    if (fail_at >= 0 && writes++ == fail_at) throw std::out_of_range("fwrite failed");
    return file::write(buffer, location);
  }
  // Growing the file counts as a write.
  void grow(ulonglong location, ulonglong size) override {
    if (fail_at >= 0 && writes++ == fail_at) throw std::out_of_range("fwrite failed");
    file::grow(location, size);
  }
  void arm(int n) {
    fail_at = n;
    writes = 0;
  }
  int fail_at = -1;
  int writes = 0;
};

// Changes that touch every kind of write: new and rewritten nodes, an XBLOCK, subnodes, a delete.
std::map<node_id, std::vector<unsigned char>> MakeChanges(const shared_db_ptr& db) {
  std::map<node_id, std::vector<unsigned char>> model;
  for (unsigned i = 0; i < 12; ++i) {
    model[Nid(i)] = Pattern(i, i == 3 ? 20000 : 40 * i);
    PutNode(db, Nid(i), model[Nid(i)]);
  }
  node top = db->lookup_node(Nid(5));
  for (unsigned i = 0; i < 6; ++i) {
    node sub = top.create_subnode(make_nid(nid_type_ltp, i + 1));
    sub.assign(Pattern(100 + i, 30));
    sub.save();
  }
  db->delete_node(0x8042);  // a seed node with an XBLOCK
  return model;
}

void ExpectContent(const fs::path& file, const std::map<node_id, std::vector<unsigned char>>& model) {
  auto db = open_database(file.string(), true);
  for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
  EXPECT_EQ(db->lookup_node(Nid(5)).list_subnodes().size(), 6u);
  EXPECT_FALSE(db->node_exists(0x8042));
}

TEST(NdbCommit, AFailedWriteReachesTheCallerAndARetriedCommitIsClean) {
  cvtest::TempDir dir;
  int writes_in_commit = 0, failed_after_commit = 0;
  for (int k = 0;; k += (k < 24 ? 1 : 9)) {
    fs::path file = MakeSeed(dir.path(), "unicode");
    auto f = std::make_shared<FailingFile>(file.string(), false);
    auto db = open_database(f);
    auto model = MakeChanges(db);
    const header_values committed = open_database(file.string(), true)->get_header_values();
    f->arm(k);
    bool failed = false, after_commit = false;
    try {
      db->commit(true);
    } catch (const write_error_after_commit& e) {
      // The commit is on the disk; what failed is the clearing of the space it freed.
      failed = after_commit = true;
      ++failed_after_commit;
      EXPECT_STREQ(e.what(), "fwrite failed");
    } catch (const std::out_of_range& e) {
      failed = true;
      EXPECT_STREQ(e.what(), "fwrite failed");
    }
    if (!failed) {
      writes_in_commit = f->writes;
      break;
    }
    if (after_commit) {
      std::string out;
      EXPECT_EQ(RunChecker(file, &out), 0) << "write " << k << "\n" << out;
      EXPECT_NE(open_database(file.string(), true)->get_header_values().nbt_root.address, committed.nbt_root.address);
      ExpectContent(file, model);
      // The next commit clears what the failed clearing left: no stale bytes stay behind.
      f->arm(-1);
      db->commit(true);
      db.reset();
      f.reset();
      EXPECT_EQ(RunChecker(file, &out), 0) << "retry after write " << k << "\n" << out;
      ExpectContent(file, model);
      continue;
    }
    // The file as a crash would leave it: it opens, its last committed trees are whole, and
    // it says that its map must be rebuilt.
    {
      std::string out;
      EXPECT_EQ(RunChecker(file, &out, "--allow-invalid-map"), 0) << "write " << k << "\n" << out;
      auto reopened = open_database(file.string(), true);
      EXPECT_TRUE(reopened->node_exists(nid_message_store));
      // The header is written last: a commit that fails leaves the previous trees named, and
      // no byte past the end of the file.
      const header_values left = reopened->get_header_values();
      EXPECT_EQ(left.nbt_root.address, committed.nbt_root.address) << "write " << k;
      EXPECT_EQ(left.bbt_root.address, committed.bbt_root.address) << "write " << k;
      EXPECT_LE(left.root.ibFileEof, fs::file_size(file)) << "write " << k;
      EXPECT_FALSE(reopened->node_exists(Nid(0))) << "write " << k;
    }
    f->arm(-1);
    db->commit(true);
    db.reset();
    f.reset();
    {
      std::string out;
      EXPECT_EQ(RunChecker(file, &out), 0) << "retry after write " << k << "\n" << out;
    }
    ExpectContent(file, model);
  }
  EXPECT_GT(writes_in_commit, 10);
  EXPECT_GT(failed_after_commit, 0);  // the clearing's writes, after the header's
}

// A file layer that records what a commit hands it: "W" a write of pages or blocks, "H" the
// header (the write at offset 0), "S" a wait until the data is on the disk.
class RecordingFile : public file {
 public:
  using file::file;
  size_t write(const std::vector<unsigned char>& buffer, ulonglong location) override {
    // "Z" zeros over freed space, when the commit is on the disk.
    const bool zeros = std::all_of(buffer.begin(), buffer.end(), [](unsigned char c) { return c == 0; });
    events += location == 0 ? 'H' : zeros ? 'Z' : 'W';
    return file::write(buffer, location);
  }
  void sync() override {
    events += 'S';
    file::sync();
  }
  std::string events;
};

TEST(NdbCommit, DataIsOnTheDiskBeforeTheHeaderNamesItAndTheHeaderBeforeTheCommitReturns) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    fs::path path = MakeSeed(dir.path(), format);
    auto f = std::make_shared<RecordingFile>(path.string(), false);
    auto db = open_database(f);
    MakeChanges(db);
    f->events.clear();
    db->commit(true);
    const std::string& e = f->events;
    // The header's first write marks the map invalid; then pages and blocks, a wait, the header
    // naming them, and a wait after it; only then zeros over the space the commit freed.
    const size_t header = e.rfind('H');
    const size_t data = e.rfind('W');
    ASSERT_NE(header, std::string::npos) << format << " " << e;
    ASSERT_NE(data, std::string::npos) << format << " " << e;
    EXPECT_LT(data, header) << format << ": data after the header: " << e;
    EXPECT_LT(e.find('S', data), header) << format << ": no wait for the data before the header: " << e;
    const std::string tail = e.substr(header + 1);
    EXPECT_TRUE(tail.rfind('S', 0) == 0 && tail.find_first_not_of('Z', 1) == std::string::npos)
        << format << ": no wait for the header, or more than zeros after it: " << e;
    EXPECT_NE(e.find('Z', header), std::string::npos) << format << ": the commit's freed space not cleared: " << e;
    db.reset();
    f.reset();
    ExpectClean(path);
  }
}

TEST(NdbCommit, AFileWhoseMapIsInvalidIsRebuiltByTheNextCommit) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    fs::path file = MakeSeed(dir.path(), format, "--invalid-map");
    std::string out;
    EXPECT_EQ(RunChecker(file, &out), 1) << out;  // the seed says its map is not valid
    {
      auto db = open_database(file.string(), false);
      PutNode(db, Nid(1), Pattern(1, 3000));
      db->commit(true);
    }
    ExpectClean(file);
    EXPECT_TRUE(open_database(file.string(), true)->lookup_node(Nid(1)).read_all() == Pattern(1, 3000));
  }
}

// Bytes the AMap marks that no page or block uses, as the checker counts them (~0 when the
// checker finds anything else to report).
unsigned long LeakedBytes(const fs::path& file, std::string& out) {
  if (RunChecker(file, &out, "--stats") != 0) return ~0ul;
  size_t at = out.find("stat amap_leaked_bytes ");
  return at == std::string::npos ? ~0ul : std::stoul(out.substr(at + 23));
}

// Every commit frees what the previous one used and no longer needs: B-tree pages that
// removals emptied and took out of the trees (NBT leaves of deleted nodes, BBT leaves of the
// blocks they released), and the committed pages a nested context's changes replaced with
// copies. Nothing may stay marked in the AMap beyond the gaps the seed file itself marks.
TEST(NdbCommit, CommitsThatEmptyTreePagesLeaveNoSpaceMarkedButUnused) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    fs::path file = MakeSeed(dir.path(), format);
    std::string out;
    const unsigned long seed_gaps = LeakedBytes(file, out);
    ASSERT_NE(seed_gaps, ~0ul) << out;
    auto db = open_database(file.string(), false);
    for (unsigned i = 0; i < 120; ++i) PutNode(db, Nid(i), Pattern(i, 100 + i));
    db->commit(true);
    // Deletes in runs of neighbouring ids, so that whole leaves empty, a commit after each run.
    for (unsigned run = 0; run < 6; ++run) {
      for (unsigned i = run * 20; i < run * 20 + 15; ++i) db->delete_node(Nid(i));
      db->commit(true);
    }
    EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << format << " after deletes\n" << out;
    // The same through a nested context, whose changes reach the parent's trees as copies.
    {
      auto child = db->create_context();
      for (unsigned run = 0; run < 6; ++run) {
        for (unsigned i = run * 20 + 15; i < run * 20 + 20; ++i) child->delete_node(Nid(i));
        PutNode(child, Nid(200 + run), Pattern(run, 50));
        child->commit(true);
        db->commit(true);
      }
    }
    db->commit(true);
    EXPECT_EQ(NbtEntries(db).count(Nid(19)), 0u);
    EXPECT_EQ(NbtEntries(db).count(Nid(205)), 1u);
    db.reset();
    EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << format << " after nested deletes\n" << out;
    EXPECT_TRUE(open_database(file.string(), true)->lookup_node(Nid(205)).read_all() == Pattern(5, 50));
  }
}

TEST(NdbCommit, ADListEntryPastTheEndOfTheFileIsIgnored) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode");
  {
    // A DList that lists sections 0 and 40 (the file has one), section 40 as the emptiest.
    std::vector<unsigned char> bytes = FileBytes(file);
    unsigned char* d = &bytes[dlist_address];
    d[1] = 2;
    EncodeFixed32(d + 4, 40);
    EncodeFixed32(d + 8, 40 | (3900u << 20));
    EncodeFixed32(d + 12, 0 | (3000u << 20));
    EncodeFixed32(d + unicode_layout.p_dwCRC, crc32_pst(d, unicode_layout.page_crc_span));
    cvtest::WriteFileBytes(file, std::string(bytes.begin(), bytes.end()));
  }
  {
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(1), Pattern(1, 100));
    db->commit(true);
    EXPECT_EQ(db->get_root_info().ibFileEof, first_amap_address + 0x3E000);
  }
  ExpectClean(file);
}

TEST(NdbCommit, AForcedCommitWithoutChangesRewritesOnlyHeaderAMapAndDList) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    fs::path file = MakeSeed(dir.path(), format);
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(1), Pattern(1, 100));
    db->commit(true);
    // The next commit zeroes the space the first one freed (no stale copy stays in the file);
    // the commit under test follows it and has nothing of its own to free.
    db->commit(true);
    std::vector<unsigned char> before = FileBytes(file);
    db->commit(true);
    db.reset();
    std::vector<unsigned char> after = FileBytes(file);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      bool allowed = i < 568 || (i >= dlist_address && i < dlist_address + 512) ||
                     (i >= first_amap_address && i < first_amap_address + 512);
      EXPECT_TRUE(allowed) << format << ": byte " << i << " changed";
      if (!allowed) break;
    }
    // cmp -l agrees: every differing byte lies in those pages.
    if (cvtest::HaveProgram("cmp")) {
      cvtest::WriteFileBytes(dir / "before.pst", std::string(before.begin(), before.end()));
      auto r = cvtest::RunCommand("cmp -l " + cvtest::ShellQuote((dir / "before.pst").string()) + " " +
                                  cvtest::ShellQuote(file.string()) + " | awk '$1 > 568 && ($1 <= 16897 || $1 > 17408) && ($1 <= 17409 || $1 > 17920)' | wc -l");
      EXPECT_EQ(r.output.substr(0, r.output.find_first_of(" \n")), "0") << r.output;
    }
    ExpectClean(file);
  }
}

TEST(NdbCommit, TheThresholdCountsPendingDataBlocks) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  auto db = open_database(file.string(), false);
  unsigned i = 0;
  for (; i < 9999; ++i) PutNode(db, Nid(i), Pattern(i, 8));
  EXPECT_EQ(db->pending_block_count(), 9999u);
  db->commit(false);
  EXPECT_EQ(db->pending_block_count(), 9999u);
  PutNode(db, Nid(i++), Pattern(1, 8));
  EXPECT_FALSE(db->needs_commit());
  PutNode(db, Nid(i++), Pattern(2, 8));
  EXPECT_TRUE(db->needs_commit());
  db->commit(false);
  EXPECT_EQ(db->pending_block_count(), 0u);
  EXPECT_FALSE(db->needs_commit());
  db.reset();
  ExpectClean(file);
  db = open_database(file.string(), true);
  EXPECT_TRUE(db->lookup_node(Nid(5000)).read_all() == Pattern(5000, 8));
}

// A node saved again within a batch replaces the blocks it placed there: the replaced ones
// leave the batch at once (neither kept nor counted), are never written, and their space is
// free again after the commit or a discard.
TEST(NdbCommit, BlocksReplacedWithinTheBatchLeaveIt) {
  struct Case {
    const char* name;
    size_t size;  // 12000: an XBLOCK and two data blocks
    bool commit;
  };
  const Case cases[] = {
      {"small, committed", 40, true},
      {"xblock, committed", 12000, true},
      {"small, discarded", 40, false},
      {"xblock, discarded", 12000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    fs::path file = MakeSeed(dir.path(), "unicode");
    std::string out;
    const unsigned long seed_gaps = LeakedBytes(file, out);
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(1), Pattern(1, c.size));
    const auto count = db->pending_block_count();
    const auto bytes = db->pending_block_bytes();
    EXPECT_GE(bytes, c.size);
    for (uint32_t round = 2; round <= 4; ++round) PutNode(db, Nid(1), Pattern(round, c.size));
    EXPECT_EQ(db->pending_block_count(), count);
    EXPECT_EQ(db->pending_block_bytes(), bytes);
    if (c.commit) {
      db->commit(true);
    } else {
      db->discard_changes();
      db->commit(true);
    }
    db.reset();
    ExpectClean(file);
    RunChecker(file, &out, "--strict");
    EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out;
    db = open_database(file.string(), true);
    if (c.commit) {
      EXPECT_TRUE(db->lookup_node(Nid(1)).read_all() == Pattern(4, c.size));
    } else {
      EXPECT_FALSE(db->node_exists(Nid(1)));
      db.reset();
      EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << out;
    }
  }
}

TEST(NdbCommit, AnOstCommitIsRefusedBeforeAnythingIsWritten) {
  cvtest::TempDir dir;
  // An OST 2013 file from the read path's fixture builder.
  fs::path built = dir / "ost";
  auto r = cvtest::RunCommand("/usr/bin/python3 " +
                              cvtest::ShellQuote((cvtest::SourceDir() / "tools/generators/pst_ndb_builder.py").string()) +
                              " " + cvtest::ShellQuote(built.string()) + " --set basic");
  ASSERT_EQ(r.exitCode, 0);
  fs::path file = built / "plain_ost.pst";
  std::vector<unsigned char> before = FileBytes(file);
  auto db = open_database(file.string(), false);
  node n = db->create_node(Nid(1));
  n.assign(Pattern(1, 10));
  try {
    n.save();
    FAIL() << "saving into an OST file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OST Writing NOT supported.");
  }
  try {
    db->commit(true);
    FAIL() << "an OST commit was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OST Writing NOT supported.");
  }
  db.reset();
  EXPECT_TRUE(FileBytes(file) == before);
}

TEST(NdbCommit, FileGrowthAddsSectionsWithPMapAndFMapPages) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  {
    auto db = open_database(file.string(), false);
    auto amap = db->get_allocation_map();
    // Whole sections' worth of space: the file grows one section per request.
    for (int i = 0; i < 130; ++i) amap->alloc(0x3E000 - 512 * 3, false);
    EXPECT_GE(amap->get_amap_page_count(), 130u);
    // While grown but not yet written back, the file's header says its map is not valid.
    auto header = FileBytes(file);
    EXPECT_EQ(header[unicode_layout.h_fAMapValid], 0);
    PutNode(db, Nid(1), Pattern(1, 5000));
    db->commit(true);
  }
  std::string out;
  EXPECT_EQ(RunChecker(file, &out, "--stats"), 0) << out;
  EXPECT_NE(out.find("stat pages_FMap 1"), std::string::npos) << out;
  EXPECT_NE(out.find("stat pages_PMap 17"), std::string::npos) << out;
}

// ---- nested contexts --------------------------------------------------------------------

TEST(NdbNested, ChangesReachTheParentOnCommitAndConflictsChangeNothing) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode");
  auto db = open_database(file.string(), false);
  {
    auto child = db->create_context();
    EXPECT_EQ(db->get_context_ref_count(), 2u);
    auto grandchild = child->create_context();
    EXPECT_EQ(db->get_context_ref_count(), 3u);
    EXPECT_EQ(child->get_context_ref_count(), 2u);
    grandchild.reset();
    EXPECT_EQ(db->get_context_ref_count(), 2u);

    PutNode(child, Nid(1), Pattern(1, 9000));
    EXPECT_FALSE(db->node_exists(Nid(1)));
    child->commit(true);
    EXPECT_TRUE(db->node_exists(Nid(1)));
    EXPECT_TRUE(db->lookup_node(Nid(1)).read_all() == Pattern(1, 9000));

    // The child inserts two nodes; the parent meanwhile inserts the second: nothing of the
    // child's batch may reach the parent.
    PutNode(child, Nid(2), Pattern(2, 10));
    PutNode(child, Nid(3), Pattern(3, 10));
    PutNode(db, Nid(3), Pattern(4, 10));
    try {
      child->commit(true);
      FAIL() << "conflicting nested commit accepted";
    } catch (const node_save_error& e) {
      EXPECT_STREQ(e.what(), "some node(s) already modified.");
    }
    EXPECT_FALSE(db->node_exists(Nid(2)));
    EXPECT_TRUE(db->lookup_node(Nid(3)).read_all() == Pattern(4, 10));
    EXPECT_EQ(child->nbt_action_count(), 0u);

    // A node the child inserted and saved again is judged by its insert.
    PutNode(child, Nid(7), Pattern(7, 10));
    PutNode(child, Nid(7), Pattern(8, 20));
    child->commit(true);
    EXPECT_TRUE(db->lookup_node(Nid(7)).read_all() == Pattern(8, 20));
  }
  EXPECT_EQ(db->get_context_ref_count(), 1u);
  db->commit(true);
  db.reset();
  ExpectClean(file);
  db = open_database(file.string(), true);
  EXPECT_TRUE(db->lookup_node(Nid(1)).read_all() == Pattern(1, 9000));
  EXPECT_TRUE(db->lookup_node(Nid(7)).read_all() == Pattern(8, 20));
}

TEST(NdbNested, UnreferencedBlocksStayWhileANestedContextLives) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode");
  auto db = open_database(file.string(), false);
  block_id data = db->lookup_node(0x8022).get_data_id();
  auto child = db->create_context();
  db->delete_node(0x8022);
  EXPECT_EQ(db->lookup_block_info(data).ref_count, 1);
  db->commit(true);
  EXPECT_TRUE(db->block_exists(data));  // the child may still see it
  child.reset();
  db->commit(true);
  EXPECT_FALSE(db->block_exists(data));
  db.reset();
  ExpectClean(file);
}

// After its first sweep a commit looks only at the block entries changed since; a count-1
// entry already in the file when it was opened is still released by the first commit. Every
// commit leaves the in-memory trees as the header names them, read back on use.
TEST(NdbCommit, EachCommitReleasesEveryBlockWithoutReferences) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode");
  block_id data = 0;
  {
    auto db = open_database(file.string(), false);
    data = db->lookup_node(0x8022).get_data_id();
    auto child = db->create_context();
    db->delete_node(0x8022);
    db->commit(true);  // with a nested context alive nothing is released
    child.reset();
  }
  auto db = open_database(file.string(), false);
  ASSERT_EQ(db->lookup_block_info(data).ref_count, 1);
  db->commit(true);
  EXPECT_FALSE(db->block_exists(data));

  std::map<node_id, std::vector<unsigned char>> model;
  for (unsigned round = 0; round < 4; ++round) {
    for (unsigned i = 0; i < 30; ++i) {
      if ((i + round) % 5 == 0 && model.count(Nid(i))) {
        db->delete_node(Nid(i));
        model.erase(Nid(i));
        continue;
      }
      model[Nid(i)] = Pattern(round * 100 + i, i == 7 ? 12000 : 50 + 30 * i);  // node 7: an XBLOCK
      PutNode(db, Nid(i), model[Nid(i)]);
    }
    db->commit(true);
    for (const auto& [id, bi] : BbtEntries(db)) EXPECT_GE(bi.ref_count, 2) << "round " << round << " block " << id;
    for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
  }
  db.reset();
  ExpectClean(file);
  std::string out;
  RunChecker(file, &out, "--strict");
  EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out;
  db = open_database(file.string(), true);
  for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
}

TEST(NdbNested, DiscardFallsBackToTheCommittedTrees) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "ansi");
  std::string out;
  const unsigned long seed_gaps = LeakedBytes(file, out);
  auto db = open_database(file.string(), false);
  PutNode(db, Nid(1), Pattern(1, 10));
  PutNode(db, Nid(2), Pattern(2, 9000));  // an XBLOCK and its data blocks
  node top = db->lookup_node(Nid(1));
  node sub = top.create_subnode(make_nid(nid_type_ltp, 1));
  sub.assign(Pattern(3, 30));
  sub.save();
  top.save();
  EXPECT_TRUE(db->node_exists(Nid(1)));
  db->discard_changes();
  EXPECT_FALSE(db->node_exists(Nid(1)));
  EXPECT_EQ(db->pending_block_count(), 0u);
  db->commit(true);
  db.reset();
  ExpectClean(file);
  // The space the discarded blocks had is free again.
  EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << out;
}

// ---- allocation pages -------------------------------------------------------------------

TEST(NdbAllocation, AMapPagesAllocateFirstFitAndRefuseBadRanges) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  auto db = open_database(file.string(), false);
  auto s0 = db->create_amap_page({0x4400, 0x4400});
  auto s1 = db->create_amap_page({0x42400, 0x42400});
  auto s128 = db->create_amap_page({0x1F04400, 0x1F04400});
  EXPECT_EQ(s0->get_free_units(), 3952u);
  EXPECT_EQ(s1->get_free_units(), 3960u);
  EXPECT_EQ(s128->get_free_units(), 3944u);
  EXPECT_EQ(s1->alloc(100, false), 0x42400u + 512);
  EXPECT_EQ(s1->get_free_units(), 3958u);
  EXPECT_EQ(s0->alloc(100, false), 0x4400u + 1024);
  EXPECT_EQ(s1->alloc(512, true), 0x42400u + 1024);
  EXPECT_THROW(s1->free(0x42400 + 512, 256), std::invalid_argument);  // two of its units are free
  EXPECT_EQ(s1->get_free_units(), 3950u);
  EXPECT_THROW(s1->mark_allocated(0x42400 + 64, 64), std::invalid_argument);
  EXPECT_THROW(s0->mark_allocated(0x42400, 64), std::invalid_argument);  // counts as section 0's end
  EXPECT_THROW(s0->get_unit_index(0x42500), std::invalid_argument);
  EXPECT_EQ(db->get_block_disk_size(48), 64u);
  EXPECT_EQ(db->get_block_disk_size(49), 128u);
}

// The search starts at a remembered first free unit and gives up at once on a run it failed
// to find since the last free: it must answer exactly as a plain first-fit scan of the bits.
TEST(NdbAllocation, AMapSearchAnswersAsAPlainFirstFitScan) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  auto db = open_database(file.string(), false);
  const ulonglong base = 0x42400;
  auto page = db->create_amap_page({base, base});
  std::vector<bool> used(amap_units);
  for (ulonglong u = 0; u < amap_units; ++u) used[u] = (page->get_map()[u / 8] >> (7 - u % 8)) & 1;
  auto free_units = [&] { return static_cast<ulonglong>(std::count(used.begin(), used.end(), false)); };
  auto model_alloc = [&](ulonglong size, bool is_page) -> ulonglong {
    ulonglong n = (size + 63) / 64;
    if (n > free_units()) return 0;
    ulonglong run = 0;
    for (ulonglong u = 8; u < amap_units; ++u) {
      if (is_page) {
        if (u % 8 != 0 || u + 8 > amap_units) continue;
        if (std::none_of(used.begin() + u, used.begin() + u + 8, [](bool b) { return b; })) {
          std::fill(used.begin() + u, used.begin() + u + 8, true);
          return base + u * 64;
        }
        continue;
      }
      if (n == 0) {
        if (!used[u]) return base + u * 64;
        continue;
      }
      run = used[u] ? 0 : run + 1;
      if (run == n) {
        std::fill(used.begin() + (u + 1 - n), used.begin() + u + 1, true);
        return base + (u + 1 - n) * 64;
      }
    }
    return 0;
  };
  std::mt19937 rng(31);
  std::vector<std::pair<ulonglong, ulonglong>> live;  // address, size
  // Sizes from nothing to more than a section holds; frees now and then, so runs reopen.
  // 4032, 4096 and 4160 bytes are runs of 63, 64 and 65 units: one short of, exactly and one past
  // the 64 units the search takes at a time.
  const ulonglong sizes[] = {0, 1, 64, 65, 130, 200, 512, 1000, 4032, 4096, 4160, 8192, 20000, 0x3E000};
  for (int step = 0; step < 6000; ++step) {
    const unsigned pick = rng() % 10;
    if (pick < 6) {
      const ulonglong size = sizes[rng() % std::size(sizes)];
      const ulonglong got = page->alloc(size, false);
      ASSERT_EQ(got, model_alloc(size, false)) << "step " << step << " size " << size;
      if (got != 0 && size != 0) live.emplace_back(got, size);
    } else if (pick < 7) {
      const ulonglong got = page->alloc(512, true);
      ASSERT_EQ(got, model_alloc(512, true)) << "step " << step;
      if (got != 0) live.emplace_back(got, 512);
    } else if (!live.empty()) {
      const size_t i = rng() % live.size();
      page->free(live[i].first, live[i].second);
      const ulonglong first = (live[i].first - base) / 64;
      std::fill(used.begin() + first, used.begin() + first + (live[i].second + 63) / 64, false);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
    ASSERT_EQ(page->get_free_units(), free_units()) << "step " << step;
  }
  // As a commit leaves it: frees in a burst, then long runs of allocations of mixed sizes and
  // no free between them, where what the searches learnt about the map lets them start late.
  const ulonglong small_sizes[] = {1, 64, 65, 130, 200, 512, 1000, 2000, 4032, 8192};
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 15 && !live.empty(); ++i) {
      const size_t k = rng() % live.size();
      page->free(live[k].first, live[k].second);
      const ulonglong first = (live[k].first - base) / 64;
      std::fill(used.begin() + first, used.begin() + first + (live[k].second + 63) / 64, false);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
    for (int i = 0; i < 150; ++i) {
      const ulonglong size = small_sizes[rng() % std::size(small_sizes)];
      const ulonglong got = page->alloc(size, false);
      ASSERT_EQ(got, model_alloc(size, false)) << "round " << round << " size " << size;
      if (got != 0) live.emplace_back(got, size);
    }
  }
  for (ulonglong u = 0; u < amap_units; ++u)
    ASSERT_EQ(((page->get_map()[u / 8] >> (7 - u % 8)) & 1) != 0, used[u]) << "unit " << u;
}

// A request goes to the fullest section whose count of free units could hold it; when its free
// units are scattered in runs too short, the sections with the most free units are asked before
// the file grows, and space freed in small holes is handed out again to requests it fits.
TEST(NdbAllocation, ScatteredFreeSpaceIsPassedOverAndReusedWithoutGrowingTheFile) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  auto db = open_database(file.string(), false);
  auto amap = db->get_allocation_map();
  const section_geometry g;
  const ulonglong sections = amap->get_amap_page_count();
  // Two-unit extents until the file has to grow: every section it had is then full.
  std::vector<ulonglong> small;
  ulonglong grown_at = 0;
  for (int i = 0; i < 100000 && grown_at == 0; ++i) {
    const ulonglong at = amap->alloc(128, false);
    ASSERT_NE(at, 0u);
    if (amap->get_amap_page_count() != sections) grown_at = at;
    else small.push_back(at);
  }
  ASSERT_NE(grown_at, 0u);
  const ulonglong fresh = g.section_of(grown_at);
  ASSERT_EQ(fresh, sections);
  // Every other one back: the old sections hold hundreds of free units, none two runs wide.
  std::sort(small.begin(), small.end());
  std::vector<ulonglong> holes;
  for (size_t i = 0; i < small.size(); i += 2) {
    amap->free(small[i], 128);
    holes.push_back(small[i]);
  }
  const ulonglong grown = amap->get_amap_page_count();
  struct request {
    ulonglong size;
    bool in_a_hole;  // else in the section the file grew by
  };
  const request requests[] = {{256, false}, {128, true}, {192, false}, {64, true}, {4096, false}, {128, true}};
  for (const request& r : requests) {
    const ulonglong at = amap->alloc(r.size, false);
    EXPECT_EQ(amap->get_amap_page_count(), grown) << r.size;
    if (r.in_a_hole) EXPECT_TRUE(std::binary_search(holes.begin(), holes.end(), at)) << r.size << " at " << at;
    else EXPECT_EQ(g.section_of(at), fresh) << r.size << " at " << at;
  }
}

// A commit writes the AMap pages of the sections whose space it changed, not one page per
// section of the file; the file stays clean and every section's page stays right on disk.
TEST(NdbCommit, ACommitWritesOnlyTheAMapPagesOfSectionsItChanged) {
  struct RecordingFile : file {
    using file::file;
    size_t write(const std::vector<unsigned char>& buffer, ulonglong location) override {
      locations.push_back(location);
      return file::write(buffer, location);
    }
    std::vector<ulonglong> locations;
  };
  const section_geometry g;
  auto amap_writes = [&](const std::vector<ulonglong>& locations) {
    return std::count_if(locations.begin(), locations.end(), [&](ulonglong at) {
      return at >= first_amap_address && (at - first_amap_address) % g.section == 0;
    });
  };
  cvtest::TempDir dir;
  fs::path path = MakeSeed(dir.path(), "unicode", "--nodes 4");
  auto f = std::make_shared<RecordingFile>(path.string(), false);
  {
    auto db = open_database(f);
    auto amap = db->get_allocation_map();
    // New sections filled whole (the eighth, with its PMap page, cannot take such an extent
    // and stays empty): the first commit writes every one of their pages.
    for (int i = 0; i < 8; ++i) amap->alloc(0x3E000 - 512, false);
    ASSERT_EQ(amap->get_amap_page_count(), 10u);
    PutNode(db, Nid(1), Pattern(1, 5000));
    f->locations.clear();
    db->commit(true);
    EXPECT_GE(amap_writes(f->locations), 9);
    // One small node: its blocks and pages, and the space the previous trees give back, lie in
    // the first section and the empty one; the full ones are left as they are.
    PutNode(db, Nid(2), Pattern(2, 300));
    f->locations.clear();
    db->commit(true);
    EXPECT_GE(amap_writes(f->locations), 1);
    EXPECT_LE(amap_writes(f->locations), 2);
    // Nothing changed: no AMap page at all.
    f->locations.clear();
    db->commit(true);
    EXPECT_EQ(amap_writes(f->locations), 0);
  }
  f.reset();
  ExpectClean(path);
  std::string out;
  EXPECT_EQ(RunChecker(path, &out), 0) << out;
}

// find() and contains() answer what lookup() answers, without throwing, at every level of a
// tree of several pages.
TEST(NdbLookup, FindAnswersAsLookupWithoutThrowing) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 300");
  auto db = open_database(file.string(), false);
  const auto entries = NbtEntries(db);
  auto root = db->read_nbt_root();
  ASSERT_GT(root->get_level(), 0u) << "the seed's node tree should have more than one level";
  size_t present = 0;
  for (node_id id = 0; id < 0x10000; id += 0x21) {
    const node_info* found = root->find(id);
    EXPECT_EQ(root->contains(id), found != nullptr);
    EXPECT_EQ(found != nullptr, entries.count(id) != 0) << id;
    EXPECT_EQ(db->node_exists(id), found != nullptr) << id;
    if (found) {
      ++present;
      EXPECT_EQ(found->data_bid, root->lookup(id).data_bid);
    } else {
      EXPECT_THROW(root->lookup(id), key_not_found<node_id>);
    }
  }
  for (const auto& [id, info] : entries) ASSERT_NE(root->find(id), nullptr) << id;
  EXPECT_EQ(root->find(entries.rbegin()->first + 1), nullptr);
  EXPECT_EQ(root->find(0), nullptr);
  EXPECT_GT(present, 0u);
  EXPECT_TRUE(db->block_exists(0));
}

TEST(NdbAllocation, TheDListKeepsTheMostFreeSectionsUpToItsCapacity) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    fs::path file = MakeSeed(dir.path(), format, "--nodes 4");
    auto db = open_database(file.string(), false);
    auto d = db->create_dlist_page();
    for (unsigned s = 0; s < 200; ++s) d->set_free_units(s, s % 50);
    d->set_free_units(70000, 49);
    EXPECT_EQ(d->get_current_page(), 70000u);  // among equal counts the one set last
    db->write_dlist_page(d);
    auto back = db->read_dlist_page();
    std::vector<uint32_t> entries = back->entries();
    EXPECT_EQ(entries.size(), std::string(format) == "ansi" ? 123u : 119u);
    EXPECT_EQ(d->entries().front(), 70000u | (49u << 20));  // written first
    EXPECT_NE(std::find(entries.begin(), entries.end(), 70000u | (49u << 20)), entries.end());
    // Most free first: what was cut had the fewest free units.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_GE(entries[i - 1] >> 20, entries[i] >> 20);
    EXPECT_GE(entries.back() >> 20, 19u);
  }
}

}  // namespace

// Saving a changed stream writes the children it changed: the others are unchanged on disk and
// stay unread. Reading them all at every save made appending rows to a big table (a folder's
// contents table, at every message of an export) hold the whole stream in memory.
TEST(NdbCommit, SavingAStreamLeavesItsUnchangedChildrenUnread) {
  cvtest::TempDir dir;
  fs::path file = MakeSeed(dir.path(), "unicode", "--nodes 4");
  std::vector<unsigned char> bytes = Pattern(9, 60000);  // an XBLOCK over 8 children
  {
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(1), bytes);
    db->commit(true);
  }
  auto db = open_database(file.string(), false);
  node n = db->lookup_node(Nid(1));
  const unsigned char tail[] = {1, 2, 3};
  ASSERT_EQ(n.write(tail, sizeof tail, bytes.size() - sizeof tail), sizeof tail);
  std::copy(std::begin(tail), std::end(tail), bytes.end() - sizeof tail);
  n.save();
  auto* x = dynamic_cast<extended_block*>(get_data_block(*n.get_impl()));
  ASSERT_TRUE(x);
  ASSERT_EQ(x->get_child_count(), 8u);
  for (size_t i = 0; i + 1 < x->get_child_count(); ++i) EXPECT_EQ(extended_block_get_child(*x, i, false), nullptr) << i;
  EXPECT_TRUE(extended_block_get_child(*x, 7, false));
  db->commit(true);
  db.reset();
  ExpectClean(file);
  EXPECT_TRUE(open_database(file.string(), true)->lookup_node(Nid(1)).read_all() == bytes);
}

namespace {

// The children of a root page held in memory (none for a leaf root).
template <typename K, typename V>
std::vector<std::shared_ptr<bt_page<K, V>>> LoadedChildren(const std::shared_ptr<bt_page<K, V>>& root) {
  std::vector<std::shared_ptr<bt_page<K, V>>> loaded;
  if (auto np = std::dynamic_pointer_cast<bt_nonleaf_page<K, V>>(root))
    for (uint64_t i = 0; i < np->num_values(); ++i)
      if (auto c = np->get_loaded_child(i)) loaded.push_back(c);
  return loaded;
}

}  // namespace

TEST(NdbPages, ALongReadForgetsCleanPagesAndKeepsUncommittedOnes) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    fs::path file = MakeSeed(dir.path(), format);
    std::map<node_id, std::vector<unsigned char>> model;
    {
      auto db = open_database(file.string(), false);
      for (unsigned i = 0; i < 120; ++i) PutNode(db, Nid(i), model[Nid(i)] = Pattern(i, 100 + i));
      db->commit(true);
    }
    const auto nbt_before = NbtEntries(open_database(file.string(), true));
    const auto bbt_before = BbtEntries(open_database(file.string(), true));

    // A read-only walk: below the bound nothing goes; past it every page under the roots goes,
    // and what is read again afterwards answers as before.
    auto db = open_database(file.string(), true);
    auto read_all = [&] {
      for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
      for (const auto& [id, info] : nbt_before) EXPECT_EQ(db->lookup_node_info(id).data_bid, info.data_bid) << id;
      for (const auto& [id, info] : bbt_before) EXPECT_EQ(db->lookup_block_info(id).address, info.address) << id;
    };
    read_all();
    ASSERT_FALSE(LoadedChildren(db->read_nbt_root()).empty());
    ASSERT_FALSE(LoadedChildren(db->read_bbt_root()).empty());
    db->release_clean_pages(100000);
    EXPECT_FALSE(LoadedChildren(db->read_nbt_root()).empty());
    db->release_clean_pages(0);
    EXPECT_TRUE(LoadedChildren(db->read_nbt_root()).empty());
    EXPECT_TRUE(LoadedChildren(db->read_bbt_root()).empty());
    read_all();
    const auto nbt_after = NbtEntries(db);
    ASSERT_EQ(nbt_after.size(), nbt_before.size());
    for (const auto& [id, info] : nbt_before) EXPECT_EQ(nbt_after.at(id).sub_bid, info.sub_bid) << id;
    db.reset();

    // A writer with changes not yet committed keeps the changed pages (and only those), and the
    // commit writes them all.
    db = open_database(file.string(), false);
    for (unsigned i = 0; i < 120; ++i) db->lookup_node_info(Nid(i));
    for (unsigned i = 200; i < 240; ++i) PutNode(db, Nid(i), model[Nid(i)] = Pattern(i, 60));
    db->release_clean_pages(0);
    auto kept = LoadedChildren(db->read_nbt_root());
    EXPECT_FALSE(kept.empty());
    for (const auto& page : kept) EXPECT_TRUE(page->is_modified());
    db->commit(true);
    db.reset();
    ExpectClean(file);
    db = open_database(file.string(), true);
    for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
    db.reset();

    // While a nested context lives, neither it nor its parent forgets pages they may share.
    db = open_database(file.string(), false);
    {
      auto child = db->create_context();
      for (const auto& [id, bytes] : model) EXPECT_TRUE(child->lookup_node(id).read_all() == bytes) << id;
      child->release_clean_pages(0);
      db->release_clean_pages(0);
      EXPECT_FALSE(LoadedChildren(child->read_nbt_root()).empty());
      EXPECT_FALSE(LoadedChildren(db->read_nbt_root()).empty());
    }
  }
}

// A file of more sections than the density list holds entries (ANSI: 123, over about 31 MB;
// Unicode: 119) keeps a list of the emptiest sections that fits its page, and writes on.
TEST(NdbAllocation, TheDensityListOfALargeFileFitsItsPage) {
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    cvtest::TempDir dir;
    fs::path file = MakeSeed(dir.path(), format, "--nodes 4");
    {
      auto db = open_database(file.string(), false);
      auto amap = db->get_allocation_map();
      for (int i = 0; i < 140; ++i) amap->alloc(0x3E000 - 512 * 3, false);
      ASSERT_GE(amap->get_amap_page_count(), 140u);
      PutNode(db, Nid(1), Pattern(1, 5000));
      db->commit(true);
    }
    std::string out;
    EXPECT_EQ(RunChecker(file, &out, "--stats"), 0) << out;
    EXPECT_NE(out.find(std::string("stat dlist_entries ") + (std::string(format) == "ansi" ? "123" : "119")),
              std::string::npos) << out;
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(2), Pattern(2, 100));
    db->commit(true);
    db.reset();
    ExpectClean(file);
  }
}

// A stream rewritten shorter gives up the blocks it no longer uses: the children an extended
// block drops, and the extended blocks themselves when the stream fits one block again; in
// one batch or across commits, at the top of the NBT or in a subnode.
TEST(NdbCommit, AShrunkStreamLeavesNoUnreferencedBlocks) {
  struct Case {
    const char* name;
    size_t from, to;
  };
  const Case cases[] = {
      {"xblock, fewer children", 40000, 17000},
      {"xblock to one block", 40000, 100},
      {"xxblock to xblock", 9000000, 40000},
      {"xxblock to one block", 9000000, 8000},
      {"xxblock, fewer xblocks", 9000000, 8400000},
  };
  for (const char* format : {"ansi", "unicode"}) {
    for (const Case& c : cases) {
      // 0: two commits, 1: one batch, 2: a subnode. A stream of more than 8 MB is an XXBLOCK
      // in Unicode files only (an ANSI XBLOCK holds 2,043 children): those run in Unicode,
      // and only across two commits but for the case of 9,000,000 to 8,000 bytes.
      const bool big = c.from > 1000000;
      if (big && std::string(format) == "ansi") continue;
      for (int shape = 0; shape < (big ? (c.to == 8000 ? 2 : 1) : 3); ++shape) {
        SCOPED_TRACE(std::string(format) + ", " + c.name + ", shape " + std::to_string(shape));
        cvtest::TempDir dir;
        fs::path file = MakeSeed(dir.path(), format);
        std::string out;
        const unsigned long seed_gaps = LeakedBytes(file, out);
        auto db = open_database(file.string(), false);
        const node_id sub_id = make_nid(nid_type_ltp, 7);
        auto put = [&](size_t size, uint32_t seed) {
          if (shape != 2) return PutNode(db, Nid(1), Pattern(seed, size));
          if (!db->node_exists(Nid(1))) PutNode(db, Nid(1), Pattern(9, 10));
          node top = db->lookup_node(Nid(1));
          auto existing = top.list_subnodes();
          node sub = existing.empty() ? top.create_subnode(sub_id) : top.lookup(sub_id);
          sub.assign(Pattern(seed, size));
          sub.save();
        };
        put(c.from, 1);
        if (shape != 1) db->commit(true);
        put(c.to, 2);
        db->commit(true);
        db.reset();
        RunChecker(file, &out, "--strict");
        EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out.substr(0, 2000);
        // Also: the checker finds nothing else.
        EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << out.substr(0, 2000);
        db = open_database(file.string(), true);
        node n = db->lookup_node(Nid(1));
        if (shape == 2) n = n.lookup(sub_id);
        EXPECT_TRUE(n.read_all() == Pattern(2, c.to));
      }
    }
  }
}

// A nested context reads the trees as they were when it was made, loading their pages as it
// goes: the commits of its parent meanwhile may not hand those pages' places to new pages. Once
// the nested context is gone, a commit frees them (nothing stays marked but unused).
TEST(NdbNested, ANestedContextReadsItsTreesAfterItsParentCommitsTwice) {
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    cvtest::TempDir dir;
    fs::path file = MakeSeed(dir.path(), format);
    std::string out;
    const unsigned long seed_gaps = LeakedBytes(file, out);
    {
      auto db = open_database(file.string(), false);
      for (unsigned i = 0; i < 300; ++i) PutNode(db, Nid(i), Pattern(i, 20));
      db->commit(true);
    }
    auto db = open_database(file.string(), false);
    auto child = db->create_context();
    for (unsigned round = 1; round <= 3; ++round) {
      for (unsigned i = 0; i < 300; i += 2) PutNode(db, Nid(i), Pattern(1000 * round + i, 20));
      for (unsigned i = 300 + round * 40; i < 340 + round * 40; ++i) PutNode(db, Nid(i), Pattern(i, 20));
      db->commit(true);
    }
    for (unsigned i = 0; i < 300; ++i) {
      ASSERT_TRUE(child->lookup_node(Nid(i)).read_all() == Pattern(i, 20)) << i;
    }
    EXPECT_FALSE(child->node_exists(Nid(341)));
    // The nested context's own change still reaches the parent.
    PutNode(child, Nid(1000), Pattern(7, 30));
    child->commit(true);
    child.reset();
    db->commit(true);
    db.reset();
    ExpectClean(file);
    EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << out.substr(0, 2000);
    db = open_database(file.string(), true);
    EXPECT_TRUE(db->lookup_node(Nid(1000)).read_all() == Pattern(7, 30));
    EXPECT_TRUE(db->lookup_node(Nid(2)).read_all() == Pattern(3002, 20));
    EXPECT_TRUE(db->lookup_node(Nid(1)).read_all() == Pattern(1, 20));
  }
}

// A nested context made in the middle of its parent's batch sees the blocks the parent placed
// and has not written yet, also after the parent replaced them and commits.
TEST(NdbNested, ANestedContextMadeMidBatchReadsItsParentsPendingBlocks) {
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    cvtest::TempDir dir;
    fs::path file = MakeSeed(dir.path(), format);
    std::string out;
    const unsigned long seed_gaps = LeakedBytes(file, out);
    auto db = open_database(file.string(), false);
    PutNode(db, Nid(1), Pattern(1, 9000));  // an XBLOCK over two blocks, placed, not written
    PutNode(db, Nid(2), Pattern(2, 100));
    const node_id sub_id = make_nid(nid_type_ltp, 3);
    auto put_sub = [&](uint32_t seed) {
      node top = db->lookup_node(Nid(2));
      node sub = top.list_subnodes().empty() ? top.create_subnode(sub_id) : top.lookup(sub_id);
      sub.assign(Pattern(seed, 50));
      sub.save();
    };
    put_sub(5);  // a subnode block placed, not written
    auto child = db->create_context();
    EXPECT_TRUE(child->lookup_node(Nid(2)).read_all() == Pattern(2, 100));
    // The parent replaces them (their places free again for its batch) and commits twice.
    PutNode(db, Nid(1), Pattern(3, 9000));
    PutNode(db, Nid(2), Pattern(4, 100));
    put_sub(6);
    for (unsigned i = 10; i < 20; ++i) PutNode(db, Nid(i), Pattern(i, 3000));
    db->commit(true);
    for (unsigned i = 20; i < 30; ++i) PutNode(db, Nid(i), Pattern(i, 3000));
    db->commit(true);
    EXPECT_TRUE(child->lookup_node(Nid(1)).read_all() == Pattern(1, 9000));
    EXPECT_TRUE(child->lookup_node(Nid(2)).read_all() == Pattern(2, 100));
    EXPECT_TRUE(child->lookup_node(Nid(2)).lookup(sub_id).read_all() == Pattern(5, 50));
    // What it changes reaches the parent as its own blocks.
    PutNode(child, Nid(40), Pattern(40, 9000));
    child->commit(true);
    child.reset();
    db->commit(true);
    EXPECT_TRUE(db->lookup_node(Nid(1)).read_all() == Pattern(3, 9000));
    db.reset();
    ExpectClean(file);
    db = open_database(file.string(), true);
    EXPECT_TRUE(db->lookup_node(Nid(40)).read_all() == Pattern(40, 9000));
    EXPECT_TRUE(db->lookup_node(Nid(2)).lookup(sub_id).read_all() == Pattern(6, 50));
    db.reset();
    RunChecker(file, &out, "--strict");
    EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(LeakedBytes(file, out), seed_gaps) << out.substr(0, 2000);
  }
}

// A file layer whose waits for the disk fail once armed, as an I/O error would make them.
class FailingSyncFile : public file {
 public:
  using file::file;
  std::atomic<bool> failing{false};

 protected:
  void sync_data() override {
    if (failing) throw system_write_error(EIO);
    file::sync_data();
  }
};

// A file layer whose waits for the disk do not end before the test lets them.
class GatedSyncFile : public file {
 public:
  using file::file;
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 protected:
  void sync_data() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    file::sync_data();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A commit whose end (the waits for the disk and the header) is finished on another thread
// writes the file a commit that waits writes, byte for byte, also when the file grows (and its
// header is written again) before that end; and a failure there reaches the next wait, every
// write after it, and leaves the file naming the trees of the commit before.
TEST(NdbCommit, ACommitFinishedLaterWritesTheSameFileAndItsFailureKeepsTheCommitBefore) {
  cvtest::TempDir dir;
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    // Two commits, each followed by more changes, with and without finishing later, on copies
    // of one seed.
    const fs::path seed = MakeSeed(dir.path(), format);
    std::vector<unsigned char> bytes[2];
    for (bool later : {false, true}) {
      const fs::path path = dir / (std::string(format) + (later ? "-later.pst" : "-now.pst"));
      fs::copy_file(seed, path);
      {
        auto f = std::make_shared<GatedSyncFile>(path.string(), false);
        if (!later) f->Open();
        auto db = open_database(f);
        db->set_finish_commits_later(later);
        auto model = MakeChanges(db);
        db->commit(true);
        const auto committedSize = fs::file_size(path);
        // Enough to grow the file while the first commit still ends: the header that growth
        // writes goes to the finishing thread, which writes it in place of the commit's.
        for (unsigned i = 0; i < 6; ++i) PutNode(db, Nid(20 + i), Pattern(20 + i, i == 2 ? 700000 : 500 * i));
        EXPECT_GT(fs::file_size(path), committedSize);
        f->Open();
        db->commit(true);
        db->wait_committed();
      }
      ExpectClean(path);
      bytes[later] = FileBytes(path);
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the file differs when commits finish later";

    const fs::path path = MakeSeed(dir.path(), format);
    auto f = std::make_shared<FailingSyncFile>(path.string(), false);
    auto db = open_database(f);
    db->set_finish_commits_later(true);
    const auto model = MakeChanges(db);
    db->commit(true);
    db->wait_committed();
    const header_values committed = open_database(path.string(), true)->get_header_values();
    f->failing = true;
    PutNode(db, Nid(30), Pattern(30, 5000));
    db->commit(true);  // returns: its end fails on the other thread
    EXPECT_THROW(db->wait_committed(), write_error);
    // Nothing more is written over what the header on the disk may still name.
    f->failing = false;
    EXPECT_THROW(db->wait_committed(), write_error);
    PutNode(db, Nid(31), Pattern(31, 100));
    EXPECT_THROW(db->commit(true), write_error);
    db.reset();
    f.reset();
    std::string out;
    EXPECT_EQ(RunChecker(path, &out, "--allow-invalid-map"), 0) << out;
    auto reopened = open_database(path.string(), true);
    const header_values left = reopened->get_header_values();
    EXPECT_EQ(left.nbt_root.address, committed.nbt_root.address);
    EXPECT_EQ(left.bbt_root.address, committed.bbt_root.address);
    EXPECT_FALSE(reopened->node_exists(Nid(30)));
    reopened.reset();
    ExpectContent(path, model);
  }
}
