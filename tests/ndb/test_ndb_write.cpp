// The write path against models: B-tree changes, block trees at their size edges, subnode
// trees, commits and reopening; every written file goes through the independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "NdbWriteSupport.h"
#include "TestSupport.h"
#include "pst/ndb/allocation.h"
#include "pst/ndb/block.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;
using namespace ndbtest;

namespace {

struct Format {
  const char* name;
  const ndb_layout* layout;
};
const Format kFormats[] = {{"ansi", &ansi_layout}, {"unicode", &unicode_layout}};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// Node ids of a type the seed content does not use.
node_id TestNid(unsigned int index) { return make_nid(nid_type_ltp, index + 1); }

class WriteTest : public ::testing::TestWithParam<Format> {
 protected:
  cvtest::TempDir dir;
  const ndb_layout& L() const { return *GetParam().layout; }
  fs::path Seed(const std::string& extra = "") { return MakeSeed(dir.path(), GetParam().name, extra); }
};

std::string FormatName(const ::testing::TestParamInfo<Format>& info) { return info.param.name; }

// ---- B-tree changes against a std::map ---------------------------------------------------

TEST_P(WriteTest, NbtChangesFollowAModelAcrossSplitsCommitsAndReopening) {
  fs::path file = Seed();
  auto db = open_database(file.string(), false);
  std::map<node_id, node_info> model = NbtEntries(db);
  const size_t seeded = model.size();
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<nbt_update_action> batch;
    // Inserts in random order (splits everywhere), then modifies and removes of present keys.
    for (int i = 0; i < 700; ++i) {
      node_id id = TestNid(rng() % 5000);
      if (model.count(id)) continue;
      node_info ni{id, 0, 0, static_cast<node_id>(rng() % 100)};
      batch.push_back(db->make_nbt_update_action(ni, false));
      ASSERT_EQ(batch.back().op, update_insert);
      db->update_nbt(batch);
      model[id] = ni;
    }
    std::vector<node_id> ours;
    for (const auto& [id, ni] : model)
      if (get_nid_type(id) == nid_type_ltp) ours.push_back(id);
    std::shuffle(ours.begin(), ours.end(), rng);
    for (size_t i = 0; i < ours.size() / 3; ++i) {
      node_info ni = model[ours[i]];
      ni.parent_id += 1;
      batch.push_back(db->make_nbt_update_action(ni, false));
      ASSERT_EQ(batch.back().op, update_modify);
      model[ni.id] = ni;
    }
    for (size_t i = ours.size() / 3; i < ours.size() / 2; ++i) {
      batch.push_back(db->make_nbt_update_action(model[ours[i]], true));
      ASSERT_EQ(batch.back().op, update_remove);
      model.erase(ours[i]);
    }
    // Removing an absent node is no change.
    node_info absent{TestNid(9999), 0, 0, 0};
    batch.push_back(db->make_nbt_update_action(absent, true));
    EXPECT_EQ(batch.back().op, update_none);
    db->update_nbt(batch);
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(NbtEntries(db).size(), model.size());
    db->commit(true);
    db.reset();
    ExpectClean(file);
    db = open_database(file.string(), false);
    auto stored = NbtEntries(db);
    ASSERT_EQ(stored.size(), model.size());
    for (const auto& [id, ni] : model) {
      ASSERT_TRUE(stored.count(id)) << id;
      EXPECT_EQ(stored[id].parent_id, ni.parent_id);
      EXPECT_EQ(stored[id].data_bid, ni.data_bid);
    }
  }
  EXPECT_GT(model.size(), seeded + 1000u);
}

TEST_P(WriteTest, BbtChangesFollowAModelAndLeaveTheCommittedTreeAsItWas) {
  fs::path file = Seed();
  auto db = open_database(file.string(), false);
  const auto original = BbtEntries(db);
  std::map<block_id, block_info> model = original;
  std::mt19937 rng(11);
  std::vector<block_id> fakes;
  for (unsigned k = 0; k < 1500; ++k) fakes.push_back(0x10000000ull + 4ull * k);
  std::shuffle(fakes.begin(), fakes.end(), rng);
  std::vector<bbt_update_action> batch;
  for (size_t i = 0; i < fakes.size(); ++i) {
    block_info bi{fakes[i], 0, 10, 10, 2};
    batch.push_back(db->make_bbt_update_action(bi, false));
    ASSERT_EQ(batch.back().op, update_insert);
    model[bi.id] = bi;
    if (batch.size() == 100) db->update_bbt(batch);
  }
  db->update_bbt(batch);
  EXPECT_GE(db->read_bbt_root()->get_level(), 2u);
  // References added and dropped: counts follow; a count reaching 0 leaves the entry in place.
  for (size_t i = 0; i < 300; ++i) {
    batch.push_back(db->make_bbt_update_action(model[fakes[i]], i % 2 == 0));
    model[fakes[i]].ref_count = static_cast<unsigned short>(model[fakes[i]].ref_count + (i % 2 ? 1 : -1));
    db->update_bbt(batch);
  }
  auto stored = BbtEntries(db);
  ASSERT_EQ(stored.size(), model.size());
  for (const auto& [id, bi] : model) ASSERT_EQ(stored[id].ref_count, bi.ref_count) << id;
  // A modify of an absent block reaches the caller.
  batch.push_back({update_modify, 0x0FFFFFF0ull, block_info{0x0FFFFFF0ull, 0, 1, 1, 2}});
  EXPECT_THROW(db->update_bbt(batch), key_not_found<ulonglong>);
  batch.clear();
  // Remove every fake in another order; the tree shrinks back to the file's blocks.
  std::shuffle(fakes.begin(), fakes.end(), rng);
  for (block_id id : fakes) batch.push_back({update_remove, id, model[id]});
  db->update_bbt(batch);
  db->commit(true);
  db.reset();
  ExpectClean(file);
  db = open_database(file.string(), true);
  stored = BbtEntries(db);
  ASSERT_EQ(stored.size(), original.size());
  for (const auto& [id, bi] : original) {
    EXPECT_EQ(stored[id].address, bi.address);
    EXPECT_EQ(stored[id].ref_count, bi.ref_count);
  }
}

TEST_P(WriteTest, RemovingEveryNodeLeavesAnEmptyLeafRoot) {
  fs::path file = Seed();
  auto db = open_database(file.string(), false);
  std::vector<nbt_update_action> batch;
  for (const auto& [id, ni] : NbtEntries(db)) batch.push_back(db->make_nbt_update_action(ni, true));
  db->update_nbt(batch);
  ASSERT_TRUE(db->read_nbt_root());
  EXPECT_EQ(db->read_nbt_root()->num_values(), 0u);
  EXPECT_EQ(db->read_nbt_root()->get_level(), 0u);
  db->commit(true);
  db.reset();
  db = open_database(file.string(), false);
  EXPECT_TRUE(NbtEntries(db).empty());
  // The blocks the nodes named are still counted by the BBT: nothing referenced them but the
  // nodes, and the nodes went without releasing them here.
  db.reset();
  ExpectClean(file);
}

TEST_P(WriteTest, ChangingATreeSomeoneElseHoldsCopiesThePath) {
  fs::path file = Seed("--nodes 60");
  auto db = open_database(file.string(), false);
  std::shared_ptr<nbt_page> held = db->read_nbt_root();
  auto before = NbtEntries(db);
  page_info held_info = held->get_page_info();
  std::vector<nbt_update_action> batch{db->make_nbt_update_action({TestNid(1), 0, 0, 0}, false)};
  db->update_nbt(batch);
  EXPECT_NE(db->read_nbt_root().get(), held.get());
  EXPECT_FALSE(held->is_modified());
  EXPECT_EQ(held->get_page_info().id, held_info.id);
  // The held tree still reads as before.
  std::map<node_id, node_info> old_view;
  auto end = held->end_iteration();
  for (auto it = held->begin_iteration(); it != end; it.advance()) old_view.emplace(it.key(), it.value());
  EXPECT_EQ(old_view.size(), before.size());
  EXPECT_EQ(NbtEntries(db).size(), before.size() + 1);
  // The copy names the place of the page it replaces: its first write frees that place.
  EXPECT_TRUE(db->read_nbt_root()->is_modified());
  EXPECT_EQ(db->read_nbt_root()->get_address(), held_info.address);
}

// ---- data blocks at their size edges ----------------------------------------------------

TEST_P(WriteTest, DataStreamsAtTheSizeEdgesRoundTrip) {
  fs::path file = Seed("--nodes 8");
  const ulonglong ext = L().external_max;
  const ulonglong level1 = L().level1_max();
  std::vector<ulonglong> sizes{0, 1, ext, ext + 1, level1, level1 + 1};
  std::map<node_id, std::vector<unsigned char>> model;
  {
    auto db = open_database(file.string(), false);
    for (size_t i = 0; i < sizes.size(); ++i) {
      model[TestNid(static_cast<unsigned>(i))] = Pattern(static_cast<uint32_t>(i), static_cast<size_t>(sizes[i]));
      PutNode(db, TestNid(static_cast<unsigned>(i)), model[TestNid(static_cast<unsigned>(i))]);
    }
    db->commit(true);
  }
  ExpectClean(file);
  {
    auto db = open_database(file.string(), false);
    for (const auto& [id, bytes] : model) {
      node n = db->lookup_node(id);
      EXPECT_EQ(n.size(), bytes.size()) << id;
      EXPECT_TRUE(n.read_all() == bytes) << id;
    }
    // The level-1 maximum fills one XBLOCK; one byte more takes an XXBLOCK of two.
    auto top = [&](unsigned index) {
      node n = db->lookup_node(TestNid(index));
      return std::dynamic_pointer_cast<extended_block>(db->read_data_block(n.get_data_id()));
    };
    auto full = top(4), over = top(5);
    ASSERT_TRUE(full && over);
    EXPECT_EQ(full->get_level(), 1);
    EXPECT_EQ(full->get_child_count(), L().xblock_max);
    EXPECT_EQ(over->get_level(), 2);
    EXPECT_EQ(over->get_child_count(), 2u);
    // Rewrite inside the streams and shrink/grow across the edges.
    for (auto& [id, bytes] : model) {
      node n = db->lookup_node(id);
      if (bytes.size() > 10) {
        std::vector<unsigned char> patch = Pattern(id, 10);
        size_t at = bytes.size() / 2;
        EXPECT_EQ(n.write(patch.data(), patch.size(), at), 10u);
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      }
      n.save();
    }
    std::swap(model[TestNid(0)], model[TestNid(5)]);
    PutNode(db, TestNid(0), model[TestNid(0)]);
    PutNode(db, TestNid(5), model[TestNid(5)]);
    db->commit(true);
  }
  ExpectClean(file);
  auto db = open_database(file.string(), false);
  for (const auto& [id, bytes] : model) EXPECT_TRUE(db->lookup_node(id).read_all() == bytes) << id;
}

// Pages taken as blocks (node::write_page) give the file a copy of them gives, byte for byte:
// the same blocks, ids and places, new nodes at the size edges (one block short and full, an
// XBLOCK's children, an XXBLOCK's, where pages are copied), a page over a stored block that a
// second copy of the node still reads, and pages that fit no block (copied). New children of
// an XBLOCK hold the page's own bytes, not a copy.
TEST_P(WriteTest, PagesTakenAsBlocksGiveTheFileACopyGives) {
  const size_t ext = static_cast<size_t>(L().external_max);
  const size_t sizes[] = {ext - 7, ext, 3 * ext + 5, static_cast<size_t>(L().level1_max()) + ext};
  const fs::path seed = Seed("--nodes 8");
  const fs::path copied = dir.path() / "copied.pst", taken = dir.path() / "taken.pst";
  fs::copy_file(seed, copied);
  fs::copy_file(seed, taken);
  const node_id stored = TestNid(10);
  for (const fs::path& file : {copied, taken}) {
    auto db = open_database(file.string(), false);
    PutNode(db, stored, Pattern(10, 3 * ext));
    db->commit(true);
  }
  for (const fs::path& file : {copied, taken}) {
    SCOPED_TRACE(file.filename().string());
    const bool take = file == taken;
    auto write = [&](node& n, std::vector<unsigned char> page, ulonglong offset) {
      if (take) n.write_page(page, offset);
      else n.write(page.data(), page.size(), offset);
    };
    auto db = open_database(file.string(), false);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      node n = db->create_node(TestNid(static_cast<unsigned>(i)));
      const std::vector<unsigned char> value = Pattern(static_cast<uint32_t>(i), sizes[i]);
      n.resize(value.size());
      std::vector<const unsigned char*> pageData;
      for (size_t at = 0; at < value.size(); at += ext) {
        std::vector<unsigned char> page(value.begin() + static_cast<std::ptrdiff_t>(at),
                                        value.begin() + static_cast<std::ptrdiff_t>(std::min(value.size(), at + ext)));
        pageData.push_back(page.data());
        if (take) n.write_page(page, at);
        else n.write(page.data(), page.size(), at);
      }
      if (take && sizes[i] == 3 * ext + 5) {
        auto* top = dynamic_cast<extended_block*>(get_data_block(*n.get_impl()));
        ASSERT_TRUE(top);
        for (size_t c = 0; c < pageData.size(); ++c) {
          auto child = std::dynamic_pointer_cast<external_block>(extended_block_get_child(*top, c, false));
          ASSERT_TRUE(child);
          // The last child was made by the resize: its page replaced its zeros, also without a copy.
          EXPECT_EQ(child->get_data().data(), pageData[c]) << c;
        }
      }
      EXPECT_TRUE(n.read_all() == value) << sizes[i];
      n.save();
    }
    // Over a stored block another copy of the node still reads: the copy keeps the old bytes.
    node n = db->lookup_node(stored);
    const node other = copy_node(n);
    const std::vector<unsigned char> before = other.read_all();
    write(n, Pattern(11, ext), ext);
    // Not one block's whole content: copied.
    write(n, Pattern(12, ext - 1), 1);
    write(n, Pattern(13, 4), 2 * ext);
    EXPECT_TRUE(other.read_all() == before);
    n.save();
    db->commit(true);
  }
  ExpectClean(taken);
  EXPECT_TRUE(cvtest::ReadFileBytes(copied) == cvtest::ReadFileBytes(taken));
}

// ---- subnode trees ----------------------------------------------------------------------

TEST_P(WriteTest, SubnodeTreesOfOneLeafAndOfTwoLevelsRoundTrip) {
  fs::path file = Seed("--nodes 8");
  const size_t leaf_max = static_cast<size_t>(L().sl_max);
  {
    auto db = open_database(file.string(), false);
    for (size_t count : {leaf_max, leaf_max + 1}) {
      node top = db->create_node(TestNid(static_cast<unsigned>(count)));
      top.assign(Pattern(1, 100));
      for (size_t i = 0; i < count; ++i) {
        node sub = top.create_subnode(make_nid(nid_type_ltp, static_cast<unsigned>(i + 1)));
        sub.assign(Pattern(static_cast<uint32_t>(i), i % 50));
        sub.save();
      }
      top.save();
      auto root = top.get_impl()->get_subnode_block_ptr();
      EXPECT_EQ(root->get_level(), count > leaf_max ? 1u : 0u);
    }
    db->commit(true);
  }
  ExpectClean(file);
  {
    auto db = open_database(file.string(), false);
    for (size_t count : {leaf_max, leaf_max + 1}) {
      node top = db->lookup_node(TestNid(static_cast<unsigned>(count)));
      auto subs = top.list_subnodes();
      ASSERT_EQ(subs.size(), count);
      for (size_t i = 0; i < count; i += 37)
        EXPECT_TRUE(top.lookup(subs[i].id).read_all() == Pattern(static_cast<uint32_t>(i), i % 50));
      // Delete every other subnode; the tree shrinks and its released blocks leave the BBT.
      for (size_t i = 0; i < count; i += 2) top.delete_subnode(subs[i].id);
    }
    db->commit(true);
  }
  ExpectClean(file);
  auto db = open_database(file.string(), false);
  for (size_t count : {leaf_max, leaf_max + 1})
    EXPECT_EQ(db->lookup_node(TestNid(static_cast<unsigned>(count))).list_subnodes().size(), count / 2);
}

TEST_P(WriteTest, DeletingANodeReleasesEveryBlockItOwned) {
  fs::path file = Seed();
  auto db = open_database(file.string(), false);
  // The seed's node with nested subnodes and an XBLOCK below.
  const node_id victim = 0x200044;
  std::set<block_id> owned;
  std::function<void(const node&)> collect = [&](const node& n) {
    if (n.get_data_id()) owned.insert(n.get_data_id());
    if (n.get_sub_id()) owned.insert(n.get_sub_id());
    for (const auto& e : n.list_subnodes()) collect(n.lookup(e.id));
  };
  collect(db->lookup_node(victim));
  ASSERT_GE(owned.size(), 3u);
  db->delete_node(victim);
  EXPECT_FALSE(db->node_exists(victim));
  db->commit(true);
  db.reset();
  ExpectClean(file);
  db = open_database(file.string(), false);
  auto bbt = BbtEntries(db);
  for (block_id id : owned) EXPECT_EQ(bbt.count(id), 0u) << id;
}

// What a commit frees holds zeros once the commit is on the disk, whether the commit waited
// for the disk itself or left that to the file's own thread: no stale copy of an item stays in
// the file's free space, and two exports of the same items are the same bytes.
TEST_P(WriteTest, SpaceACommitFreesHoldsZerosOnceTheCommitIsOnTheDisk) {
  const fs::path seed = Seed();
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "finished later" : "waited for");
    const fs::path file = dir.path() / (later ? "later.pst" : "now.pst");
    fs::copy_file(seed, file, fs::copy_options::overwrite_existing);
    auto db = open_database(file.string(), false);
    db->set_finish_commits_later(later);
    const node_id victim = 0x200044;  // the seed's node with nested subnodes and an XBLOCK below
    std::set<block_id> owned;
    std::function<void(const node&)> collect = [&](const node& n) {
      if (n.get_data_id()) owned.insert(n.get_data_id());
      if (n.get_sub_id()) owned.insert(n.get_sub_id());
      for (const auto& e : n.list_subnodes()) collect(n.lookup(e.id));
    };
    collect(db->lookup_node(victim));
    const auto before = BbtEntries(db);
    std::vector<std::pair<ulonglong, ulonglong>> extents;
    for (block_id id : owned) {
      const block_info& b = before.at(id);
      extents.emplace_back(b.address, db->get_block_disk_size(b.size));
    }
    ASSERT_GE(extents.size(), 3u);
    db->delete_node(victim);
    db->commit(true);
    db->wait_committed();
    db.reset();
    ExpectClean(file);

    db = open_database(file.string(), false);
    const std::string bytes = cvtest::ReadFileBytes(file);
    size_t freedBytes = 0;
    for (const auto& [location, size] : extents) {
      for (const auto& [at, count] : db->get_allocation_map()->free_parts(location, size)) {
        ASSERT_LE(at + count, bytes.size());
        freedBytes += count;
        EXPECT_EQ(std::count(bytes.begin() + at, bytes.begin() + at + count, '\0'), static_cast<long>(count))
            << "free space at " << at << " keeps old bytes";
      }
    }
    EXPECT_GT(freedBytes, 0u);  // the commit freed the blocks' space, and it stayed free
  }
}

// Every free range of a file written with copy-on-write churn reads as zeros once the file is
// closed: the space of replaced blocks and pages of every commit, the last one's included (a
// closing store's commit waits for itself and nothing comes after it to clear what it freed),
// and the places of blocks written early that left their batch (replaced before the commit, or
// the batch discarded). No stale copy of an item stays behind.
TEST_P(WriteTest, EveryFreeRangeReadsAsZerosAfterCopyOnWriteChurn) {
  const fs::path seed = Seed();
  const bool unicode = std::string(GetParam().name) == "unicode";
  // Whether commits finish on the file's own thread, the last one waiting for itself as a
  // closing store's does.
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "finished later, the last waited for" : "waited for");
    const fs::path file = dir.path() / (later ? "later.pst" : "now.pst");
    fs::copy_file(seed, file, fs::copy_options::overwrite_existing);
    auto db = open_database(file.string(), false);
    db->set_finish_commits_later(later);
    // A stream of more than 8 MB is an XXBLOCK in Unicode files: its filled children are
    // written before the commit. Then it leaves the batch: `drop` replaces or discards it.
    auto written_early = [&](node_id id, uint32_t seed_value, const std::function<void()>& drop) {
      if (!unicode) return;
      node n = db->node_exists(id) ? db->lookup_node(id) : db->create_node(id);
      const ulonglong size = 9000000;
      n.resize(size);
      for (ulonglong offset = 0; offset < size;) {
        std::vector<unsigned char> page =
            Pattern(seed_value + static_cast<uint32_t>(offset), std::min<ulonglong>(8176, size - offset));
        const size_t count = page.size();
        n.write_page(page, offset);
        offset += count;
        write_filled_children(*n.get_impl(), offset);
      }
      drop();
    };
    for (uint32_t round = 0; round < 4; ++round) {
      // Replaced contents of several sizes (one block, an XBLOCK), the trees' pages with them.
      for (unsigned i = 0; i < 40; ++i)
        PutNode(db, TestNid(i), Pattern(round * 100 + i, 60 + (i * 997 + round * 131) % 20000));
      if (round == 1) db->delete_node(0x200044);  // the seed's node with subnodes and an XBLOCK
      if (round == 2) written_early(TestNid(500), 5, [&] { PutNode(db, TestNid(500), Pattern(6, 300)); });
      db->commit(true);
    }
    written_early(TestNid(501), 7, [&] { db->discard_changes(); });
    for (unsigned i = 0; i < 40; i += 3) PutNode(db, TestNid(i), Pattern(900 + i, 5000));
    // The last commit, as a closing store makes it: waited for, and nothing after it.
    db->set_finish_commits_later(false);
    db->commit(true);
    db.reset();
    ExpectClean(file);

    db = open_database(file.string(), false);
    const std::string bytes = cvtest::ReadFileBytes(file);
    const section_geometry g;
    auto amap = db->get_allocation_map();
    size_t freeBytes = 0, staleRanges = 0;
    for (ulonglong section = 0; section < amap->get_amap_page_count(); ++section) {
      // From the section's first unit past its AMap page (its own start counts to the section before).
      for (const auto& [at, count] : amap->free_parts(g.section_address(section) + g.unit, g.section - g.unit)) {
        ASSERT_LE(at + count, bytes.size());
        freeBytes += count;
        const auto end = bytes.begin() + static_cast<long>(at + count);
        const auto nonzero = std::find_if(bytes.begin() + static_cast<long>(at), end, [](char c) { return c != 0; });
        if (nonzero == end) continue;
        if (++staleRanges <= 5)
          ADD_FAILURE() << "free range " << at << "+" << count << " keeps old bytes at " << (nonzero - bytes.begin());
      }
    }
    EXPECT_EQ(staleRanges, 0u);
    EXPECT_GT(freeBytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteTest, ::testing::ValuesIn(kFormats), FormatName);

}  // namespace
