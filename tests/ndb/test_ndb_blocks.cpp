// Data and subnode blocks in memory: read, write, resize and copy-on-write; node access.
#include <gtest/gtest.h>

#include <numeric>

#include "NdbTestSupport.h"
#include "TestSupport.h"
#include "pst/ndb/block.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace {

shared_db_ptr OpenFixture(const std::string& name) {
  auto db = open_database((ndbtest::FixtureDir() / name).string(), true);
  if (!db) throw std::runtime_error("cannot open " + name);
  return db;
}

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  // Since 131 is odd, i * 131 runs through all byte values in 256 steps; i >> 9 then shifts the
  // sequence every 512 bytes, so misplaced data shows. With seed 1, byte 0 is 17 and byte 512 is
  // 18.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return v;
}

std::vector<unsigned char> ReadAll(const data_block& b) {
  std::vector<unsigned char> out(static_cast<size_t>(b.get_total_size()));
  // A short read gives a shorter vector, so comparing with the expected bytes also checks the
  // length.
  out.resize(b.read_raw(out.data(), out.size(), 0));
  return out;
}

}  // namespace

TEST(NdbDataBlocks, ExternalReadWrite) {
  auto db = OpenFixture("basic_ansi_enc0.pst");
  auto empty = db->create_external_block(0);
  EXPECT_EQ(empty->get_total_size(), 0u);
  EXPECT_EQ(empty->get_page_count(), 1u);
  EXPECT_TRUE(empty->is_modified());
  EXPECT_NE(empty->get_id(), 0u);
  // The bit of value 2 marks internal blocks; the extended and subnode blocks tested below have it
  // set.
  EXPECT_EQ(empty->get_id() & 2, 0u);
  unsigned char buf[16];
  EXPECT_EQ(empty->read_raw(buf, sizeof buf, 0), 0u);

  // Typed as data_block because write_raw also takes the caller's pointer and may put a copy in
  // its place.
  std::shared_ptr<data_block> b = db->create_external_block(8180);
  block_id id = b->get_id();
  std::vector<unsigned char> ten(10, 0xAB);
  // 8180 - 8175 leaves room for 5 of the 10 bytes; writing does not make the block grow.
  EXPECT_EQ(b->write_raw(ten.data(), ten.size(), 8175, b), 5u);
  EXPECT_EQ(b->get_id(), id);  // touched once, keeps its id
  // Of the 16 bytes asked for, 8170 to 8179 exist. buf[4] is byte 8174, still zero, and buf[5] is
  // byte 8175, the first one written.
  EXPECT_EQ(b->read_raw(buf, sizeof buf, 8170), 10u);
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], 0xAB);
  // Offsets at or past the end read and write nothing (and never read out of bounds).
  EXPECT_EQ(b->read_raw(buf, sizeof buf, 8180), 0u);
  EXPECT_EQ(b->read_raw(buf, sizeof buf, 100000), 0u);
  EXPECT_EQ(b->write_raw(ten.data(), ten.size(), 100000, b), 0u);
  EXPECT_EQ(b->get_total_size(), 8180u);
  EXPECT_THROW(b->get_page(1), std::out_of_range);
  EXPECT_EQ(b->get_page(0).get(), b.get());
}

// Takes one stream from a single block to level 1, to level 2 and back. The object behind the
// pointer changes class on the way, while the bytes that still fit must survive.
TEST(NdbDataBlocks, GrowingAndShrinkingWalksTheLevels) {
  auto db = OpenFixture("basic_ansi_enc0.pst");
  std::shared_ptr<data_block> b = db->create_external_block(8180);
  auto data = Pattern(8180, 1);
  b->write_raw(data.data(), data.size(), 0, b);
  std::shared_ptr<data_block> grown = b;
  b.reset();  // the stream is held once, as a node holds it
  // One byte more than a block holds: resize replaces grown with a level-1 block whose children
  // hold 8180 bytes and 1 byte.
  grown->resize(8181, grown, true);
  auto x = std::dynamic_pointer_cast<extended_block>(grown);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->get_level(), 1);
  EXPECT_EQ(x->get_child_count(), 2u);
  EXPECT_TRUE(x->is_internal());
  EXPECT_EQ(x->get_id() & 2, 2u);
  EXPECT_EQ(x->get_total_size(), 8181u);
  auto first = extended_block_get_child(*x, 0, true), second = extended_block_get_child(*x, 1, true);
  EXPECT_EQ(first->get_total_size(), 8180u);
  EXPECT_EQ(second->get_total_size(), 1u);
  EXPECT_NE(first->get_id(), 0u);
  EXPECT_NE(second->get_id(), 0u);
  auto all = ReadAll(*x);
  data.push_back(0);
  EXPECT_EQ(all, data);
  EXPECT_EQ(x->get_page_count(), 2u);
  EXPECT_THROW(x->load_child(2), std::out_of_range);

  // Writes across a child boundary land in both children.
  std::vector<unsigned char> mark{1, 2, 3, 4};
  // Positions 8178 and 8179 fall in the first child and 8180 in the second; the fourth byte lies
  // past the end and is dropped.
  EXPECT_EQ(grown->write_raw(mark.data(), 4, 8178, grown), 3u);
  // x still shares the block, so the write may have gone to a copy; the result has to be read
  // through grown.
  all = ReadAll(*grown);
  EXPECT_EQ(all[8178], 1);
  EXPECT_EQ(all[8180], 3);

  // Into a level-2 block and back down with the collapse flag.
  grown->resize(ansi_layout.level1_max() + 5, grown, true);
  auto xx = std::dynamic_pointer_cast<extended_block>(grown);
  ASSERT_TRUE(xx);
  EXPECT_EQ(xx->get_level(), 2);
  EXPECT_EQ(xx->get_child_count(), 2u);
  // 2043 full pages under the first level-1 child and one page of 5 bytes under the second make
  // 2044.
  EXPECT_EQ(xx->get_page_count(), 2044u);
  EXPECT_EQ(xx->get_page(2043)->get_total_size(), 5u);
  // Page 0 ends at 8180, so 2 of the 3 bytes come back; they are the mark written before the
  // growth.
  EXPECT_EQ(xx->get_page(0)->read_raw(all.data(), 3, 8178), 2u);
  EXPECT_EQ(all[0], 1);

  grown->resize(100, grown, true);
  auto back = std::dynamic_pointer_cast<external_block>(grown);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_total_size(), 100u);
  EXPECT_EQ(ReadAll(*back), std::vector<unsigned char>(data.begin(), data.begin() + 100));
}

TEST(NdbDataBlocks, SizedExtendedBlocksAndLimits) {
  auto db = OpenFixture("basic_ansi_enc0.pst");
  // 2043 children of 8180 bytes are 16711740, the most a level-1 block holds; one byte more needs
  // a second level.
  auto one = db->create_extended_block_sized(16711740);
  EXPECT_EQ(one->get_level(), 1);
  EXPECT_EQ(one->get_child_count(), 2043u);
  // With false the child is not brought into memory, so null means not loaded rather than an
  // error.
  EXPECT_EQ(extended_block_get_child(*one, 5, false), nullptr);
  auto two = db->create_extended_block_sized(16711741);
  EXPECT_EQ(two->get_level(), 2);
  EXPECT_EQ(two->get_child_count(), 2u);
  // 16361 is 2 * 8180 + 1, hence three pages.
  auto small = db->create_extended_block_sized(16361);
  EXPECT_EQ(small->get_page_count(), 3u);
  EXPECT_EQ(small->get_max_size(), 16711740u);

  // Streams beyond the 32-bit total of an extended block are refused before anything changes.
  std::shared_ptr<data_block> b = db->create_external_block(10);
  block_id id = b->get_id();
  try {
    b->resize(0x100000000ULL, b, true);
    FAIL();
  } catch (const can_not_resize& e) {
    EXPECT_STREQ(e.what(), "size > max_size");
  }
  EXPECT_EQ(b->get_total_size(), 10u);
  EXPECT_EQ(b->get_id(), id);
  EXPECT_THROW(db->create_extended_block_sized(0x100000000ULL), can_not_resize);
  std::shared_ptr<data_block> l2 = two;
  two.reset();
  EXPECT_THROW(l2->resize(ansi_layout.level2_max() + 1, l2, true), can_not_resize);
  EXPECT_EQ(l2->get_total_size(), 16711741u);
}

TEST(NdbDataBlocks, CopyOnWriteLeavesOtherHoldersAlone) {
  auto db = OpenFixture("basic_unicode_enc1.pst");
  node n = db->lookup_node(0x8042);  // a three-block stream read from the file
  // A plain pointer to a block that n holds; it must not be used once n lets go, so it is cleared
  // together with n below.
  data_block* stored = get_data_block(*n.get_impl());
  auto original = ReadAll(*stored);
  block_id disk_id = stored->get_id();
  EXPECT_FALSE(stored->is_modified());
  EXPECT_EQ(stored->get_disk_id(), disk_id);

  // Another owner shares the block: the write goes to a copy.
  std::shared_ptr<data_block> mine = db->read_data_block(n.get_data_id());
  std::shared_ptr<data_block> other = mine;
  std::vector<unsigned char> mark(20, 0xEE);
  // The mark covers bytes 8170 to 8189, so 8190 is the first that must keep its old value.
  EXPECT_EQ(mine->write_raw(mark.data(), mark.size(), 8170, mine), 20u);
  EXPECT_NE(mine.get(), other.get());
  EXPECT_EQ(ReadAll(*other), original);
  EXPECT_FALSE(other->is_modified());
  EXPECT_TRUE(mine->is_modified());
  EXPECT_NE(mine->get_id(), disk_id);
  // The copy has a new id but remembers the id of the stored block it came from.
  EXPECT_EQ(mine->get_disk_id(), disk_id);
  auto changed = ReadAll(*mine);
  EXPECT_EQ(changed[8175], 0xEE);
  EXPECT_EQ(changed[8189], 0xEE);
  EXPECT_EQ(changed[8190], original[8190]);
  EXPECT_EQ(changed.size(), original.size());
  // The node's own block is a third, untouched copy.
  EXPECT_EQ(ReadAll(*stored), original);

  // A block whose context is gone cannot take a new id.
  auto lone = db->create_external_block(4);
  std::shared_ptr<data_block> copy = std::make_shared<external_block>(*lone);
  // Everything that keeps the database alive must go before touch is called. lone and copy may
  // stay, because blocks refer to the database weakly; that is where bad_weak_ptr comes from.
  n = node(nullptr);
  stored = nullptr;
  db.reset();
  mine.reset();
  other.reset();
  EXPECT_THROW(copy->touch(), std::bad_weak_ptr);
}

TEST(NdbSubnodeBlocks, InsertSplitLookupAndRemove) {
  auto db = OpenFixture("basic_ansi_enc0.pst");
  // Block id 0 stands for no subnodes and gives an empty leaf to insert into.
  std::shared_ptr<subnode_block> root = read_subnode_block(db, 0);
  EXPECT_EQ(root->num_values(), 0u);
  EXPECT_EQ(root->get_id(), 0u);
  EXPECT_THROW(root->lookup(1), key_not_found<unsigned int>);

  std::shared_ptr<subnode_block> sibling;
  for (node_id id = 1; id <= 682; ++id) {
    // insert hands back the block to go on with and, after a split, a new right-hand sibling; a
    // caller that drops either one loses entries.
    auto [r, s] = root->insert(id, SLENTRY_INFO{id, id * 4ULL, 0});
    root = r;
    if (s) {
      EXPECT_EQ(id, 682u);
      sibling = s;
    }
  }
  ASSERT_TRUE(sibling);
  // A leaf holds 681 entries here. Appending past the last key leaves the full leaf whole and
  // starts the sibling with 682 alone.
  EXPECT_EQ(root->num_values(), 681u);
  EXPECT_EQ(sibling->num_values(), 1u);
  EXPECT_EQ(sibling->get_key(0), 682u);
  EXPECT_EQ(root->get_id() & 2, 2u);
  // A nonleaf entry pairs a child's lowest key with its block id, so looking up 300 goes to the
  // child that starts at 1 and finds 300 * 4 = 1200.
  auto top = db->create_subnode_nonleaf_block(db, {root, sibling});
  EXPECT_EQ(top->get_entry(0).first, 1u);
  EXPECT_EQ(top->get_entry(0).second, root->get_id());
  EXPECT_EQ(top->get_entry(1).first, 682u);
  EXPECT_EQ(top->lookup(682).data_bid, 682u * 4);
  EXPECT_EQ(top->lookup(300).data_bid, 1200u);

  std::shared_ptr<subnode_block> tree = top;
  // With the other handles dropped, tree is the sole holder of the root and of both leaves no test
  // variable keeps a share.
  top.reset();
  root.reset();
  sibling.reset();
  // Existing keys are replaced; a key below every key goes into the first child.
  auto [t1, s1] = tree->insert(5, SLENTRY_INFO{5, 99, 0});
  EXPECT_FALSE(s1);
  EXPECT_EQ(t1->lookup(5).data_bid, 99u);
  tree = t1;
  tree = tree->insert(0, SLENTRY_INFO{0, 7, 0}).first;  // the first leaf is full: it splits
  // The new lowest key must also move up into the parent's first entry, which still said 1. The
  // split has turned two leaves into three.
  EXPECT_EQ(tree->get_key(0), 0u);
  EXPECT_EQ(tree->num_values(), 3u);
  EXPECT_EQ(tree->lookup(0).data_bid, 7u);

  subnode_iterator it, end;
  init_subnode_iterator(it, *tree, false);
  init_subnode_iterator(end, *tree, true);
  std::vector<node_id> keys;
  for (; it != end; it.advance()) keys.push_back(it.key());
  std::vector<node_id> expected(683);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(keys, expected);

  block_id before = tree->get_id();
  EXPECT_THROW(tree->modify(5000, SLENTRY_INFO{5000, 1, 0}), key_not_found<unsigned int>);
  EXPECT_TRUE(tree->is_modified());
  // The root was modified before the failed call, and a block already modified keeps its id.
  EXPECT_EQ(tree->get_id(), before);
  tree = tree->modify(682, SLENTRY_INFO{682, 1, 2});
  EXPECT_EQ(tree->lookup(682).sub_bid, 2u);

  // Removing every key empties the tree.
  for (node_id id = 0; id <= 682 && tree; ++id) tree = tree->remove(id);
  // remove answers null once the last entry is gone, which is why the loop tests tree before using
  // it.
  EXPECT_FALSE(tree);
}

TEST(NdbSubnodeBlocks, CopyOnWriteAndSingleEntryRemoval) {
  auto db = OpenFixture("basic_unicode_enc0.pst");
  node n = db->lookup_node(0x200024);  // an SIBLOCK over SLBLOCKs
  subnode_block* sub = get_subnode_block(*n.get_impl());
  ASSERT_EQ(sub->get_level(), 1);
  auto count = n.list_subnodes().size();
  std::shared_ptr<subnode_block> mine = read_subnode_block(db, n.get_sub_id());
  std::shared_ptr<subnode_block> other = mine;
  // mine and other are one object, so insert has to copy what it changes: the new key shows in
  // changed, while other and the node's own tree stay as they were.
  auto [changed, sibling] = mine->insert(0x7FFFFFE0, SLENTRY_INFO{0x7FFFFFE0, 0, 0});
  EXPECT_FALSE(sibling);
  EXPECT_NE(changed.get(), other.get());
  EXPECT_EQ(other->lookup(0x25).id, 0x25u);
  EXPECT_THROW(other->lookup(0x7FFFFFE0), key_not_found<unsigned int>);
  EXPECT_EQ(changed->lookup(0x7FFFFFE0).id, 0x7FFFFFE0u);
  EXPECT_FALSE(other->is_modified());
  EXPECT_EQ(n.list_subnodes().size(), count);

  std::shared_ptr<subnode_block> leaf = read_subnode_block(db, 0);
  leaf = leaf->insert(9, SLENTRY_INFO{9, 0, 0}).first;
  EXPECT_FALSE(leaf->remove(9));
}

TEST(NdbNodes, LazyBlocksAndSubnodes) {
  auto db = OpenFixture("basic_ost_enc2.pst");
  node n = db->lookup_node(nid_root_folder);
  data_block* a = get_data_block(*n.get_impl());
  // The first call loads the block and the node keeps it, so the second returns the same pointer.
  EXPECT_EQ(get_data_block(*n.get_impl()), a);
  EXPECT_THROW(n.lookup(0x25), key_not_found<unsigned int>);

  node none = db->lookup_node(0x12d);  // no data block
  EXPECT_EQ(none.get_data_id(), 0u);
  EXPECT_EQ(none.size(), 0u);
  // A node without data still answers with a real, empty external block instead of null.
  EXPECT_TRUE(dynamic_cast<external_block*>(get_data_block(*none.get_impl())));

  node parent = db->lookup_node(0x200044);
  node sub = parent.lookup(0x3f);
  // A subnode points back to the node it was looked up in and works on the same database object.
  EXPECT_EQ(sub.get_impl()->get_container(), parent.get_impl());
  EXPECT_EQ(sub.get_impl()->get_db(), db);
  node nested = sub.lookup(0x7f);
  EXPECT_EQ(nested.size(), 65512u + 9);
  // Two lookups give independent nodes.
  EXPECT_NE(db->lookup_node(nid_root_folder).get_impl(), n.get_impl());
}

// read_block chooses the class from the block it finds, while the typed readers insist on theirs
// and throw unexpected_block for another kind.
TEST(NdbBlocks, ReadingByKind) {
  auto db = OpenFixture("basic_unicode_enc1.pst");
  node big = db->lookup_node(0x8042);
  node subs = db->lookup_node(0x200024);
  EXPECT_TRUE(std::dynamic_pointer_cast<extended_block>(db->read_block(db, big.get_data_id())));
  EXPECT_TRUE(std::dynamic_pointer_cast<subnode_nonleaf_block>(db->read_block(db, subs.get_sub_id())));
  EXPECT_THROW(db->read_extended_block(db, db->lookup_node(nid_message_store).get_data_id()), unexpected_block);
  EXPECT_THROW(db->read_external_block(db, big.get_data_id()), unexpected_block);
  EXPECT_THROW(db->read_subnode_leaf_block(db, subs.get_sub_id()), unexpected_block);
  // The second part of the entry is the id of a child leaf, needed to try the nonleaf reader on a
  // leaf.
  auto sl_id = std::dynamic_pointer_cast<subnode_nonleaf_block>(db->read_subnode_block(db, subs.get_sub_id()))
                   ->get_entry(0)
                   .second;
  EXPECT_THROW(db->read_subnode_nonleaf_block(db, sl_id), unexpected_block);
  EXPECT_EQ(db->read_subnode_leaf_block(db, sl_id)->get_level(), 0);
  // Caught by hand because the message is checked as well as the type.
  try {
    db->read_data_block(db, subs.get_sub_id());
    FAIL();
  } catch (const unexpected_block& e) {
    EXPECT_STREQ(e.what(), "extended block expected");
  }
  EXPECT_EQ(db->read_data_block(0)->get_total_size(), 0u);
}

TEST(NdbDataBlocks, WriteStopsAtAChildThatTakesNothing) {
  auto db = OpenFixture("basic_ansi_enc0.pst");
  // A stream whose only child holds fewer bytes than the stream claims (as a damaged file
  // could describe it): reads and writes stop at that child instead of looping.
  auto child = db->create_external_block(0);
  std::shared_ptr<data_block> x = std::make_shared<extended_block>(
      db, 1, 100, 8180, 1, 2043, std::vector<block_id>{child->get_id()},
      std::vector<std::shared_ptr<data_block>>{child});
  std::vector<unsigned char> bytes(100, 7);
  // The child takes 0 bytes; a loop that moves on by the bytes taken would stay at offset 0 for
  // ever, so a result of 0 must end it.
  EXPECT_EQ(x->write_raw(bytes.data(), bytes.size(), 0, x), 0u);
  EXPECT_EQ(x->read_raw(bytes.data(), bytes.size(), 0), 0u);
}
