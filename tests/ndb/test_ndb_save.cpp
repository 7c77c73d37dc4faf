// Node saving services and update actions: the requests a save produces, in their order.
#include <gtest/gtest.h>

#include "NdbWriteSupport.h"
#include "TestSupport.h"
#include "pst/ndb/block.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;
using namespace ndbtest;

namespace {

node_id Nid(unsigned int index) { return make_nid(nid_type_ltp, index + 1); }

class NdbSave : public ::testing::Test {
 protected:
  void SetUp() override {
    file = MakeSeed(dir.path(), "unicode");
    db = open_database(file.string(), false);
  }
  cvtest::TempDir dir;
  fs::path file;
  shared_db_ptr db;
};

TEST_F(NdbSave, BlockTreeRequestsComeInPreorderWithPredecessorsFirst) {
  node n = db->create_node(Nid(1));
  std::vector<bbt_update_action> requests;
  std::vector<block_id> pending;

  // Unchanged (empty) block: nothing.
  std::shared_ptr<data_block> data = n.get_impl()->get_data_block_ptr();
  save_block_tree(*n.get_impl(), data, requests, pending);
  EXPECT_TRUE(requests.empty());

  // A new external block: one insert with ref count 2; afterwards it counts as saved.
  n.assign(Pattern(1, 100));
  data = n.get_impl()->get_data_block_ptr();
  save_block_tree(*n.get_impl(), data, requests, pending);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, update_insert);
  EXPECT_EQ(requests[0].value.ref_count, 2);
  EXPECT_EQ(data->get_disk_id(), data->get_id());
  EXPECT_NE(data->get_address(), 0u);
  block_id first = data->get_id();
  db->update_bbt(requests);

  // Changed again: the predecessor gives up one reference, then the new block enters.
  n.assign(Pattern(2, 100));
  data = n.get_impl()->get_data_block_ptr();
  save_block_tree(*n.get_impl(), data, requests, pending);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].op, update_modify);
  EXPECT_EQ(requests[0].id, first);
  EXPECT_EQ(requests[0].value.ref_count, 1);
  EXPECT_EQ(requests[1].op, update_insert);
  EXPECT_EQ(requests[1].id, data->get_id());
  requests.clear();

  // A new extended block of two new children: the children's inserts come first.
  node big = db->create_node(Nid(2));
  big.assign(Pattern(3, 10000));
  data = big.get_impl()->get_data_block_ptr();
  auto* ext = dynamic_cast<extended_block*>(data.get());
  ASSERT_NE(ext, nullptr);
  save_block_tree(*big.get_impl(), data, requests, pending);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, ext->get_child_block_id(0));
  EXPECT_EQ(requests[1].id, ext->get_child_block_id(1));
  EXPECT_EQ(requests[2].id, data->get_id());
  for (const auto& r : requests) EXPECT_EQ(r.op, update_insert);
}

TEST_F(NdbSave, BlockActionsCountReferencesAndNeverRemove) {
  block_info stored = db->lookup_block_info(db->lookup_node(nid_message_store).get_data_id());
  ASSERT_EQ(stored.ref_count, 2);
  auto a1 = db->make_bbt_update_action(stored, false);
  auto a2 = db->make_bbt_update_action(stored, false);
  EXPECT_EQ(a1.op, update_modify);
  EXPECT_EQ(a1.value.ref_count, 3);
  EXPECT_EQ(a2.value.ref_count, 3);  // derived from the tree, not accumulated
  block_info one = stored;
  one.ref_count = 1;
  std::vector<bbt_update_action> batch{{update_modify, stored.id, one}};
  db->update_bbt(batch);
  auto released = db->make_bbt_update_action(stored, true);
  EXPECT_EQ(released.op, update_modify);
  EXPECT_EQ(released.value.ref_count, 0);
  EXPECT_EQ(db->make_bbt_update_action(block_info{0x7FFFFFF0, 0, 0, 0, 0}, true).op, update_none);
}

TEST_F(NdbSave, ABatchStopsAtADuplicateAndKeepsWhatWasApplied) {
  node_info x{Nid(1), 0, 0, 0};
  std::vector<nbt_update_action> batch{{update_insert, x.id, x}, {update_insert, x.id, x}};
  size_t logged = db->nbt_action_count();
  try {
    db->update_nbt(batch);
    FAIL() << "duplicate insert accepted";
  } catch (const duplicate_key<unsigned int>& e) {
    EXPECT_STREQ(e.what(), "Node already exists");
  }
  EXPECT_TRUE(db->node_exists(x.id));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(db->nbt_action_count(), logged + 2);
  EXPECT_THROW(db->create_node(x.id), duplicate_key<unsigned int>);
}

TEST_F(NdbSave, CopiedBlocksAreReferencedByBothNodes) {
  node source = db->lookup_node(0x200024);  // data and a subnode tree
  node dest = db->create_node(Nid(3));
  copy_node_blocks(*dest.get_impl(), *source.get_impl());
  dest.save();
  block_id data = source.get_data_id();
  EXPECT_EQ(db->lookup_block_info(data).ref_count, 3);
  EXPECT_EQ(db->lookup_block_info(source.get_sub_id()).ref_count, 3);
  db->commit(true);
  db.reset();
  source = dest = node(nullptr);
  std::string out;
  EXPECT_EQ(RunChecker(file, &out), 0) << out;
  auto again = open_database(file.string(), true);
  EXPECT_TRUE(again->lookup_node(Nid(3)).read_all() == again->lookup_node(0x200024).read_all());
  EXPECT_EQ(again->lookup_node(Nid(3)).list_subnodes().size(), 11u);
}

TEST_F(NdbSave, SavingASubnodeTwoLevelsDownUpdatesEveryAncestor) {
  node top = db->lookup_node(0x200044);
  node mid = top.lookup(0x3f);
  node leaf = mid.lookup(0x7f);
  leaf.assign(Pattern(9, 77));
  leaf.save();
  EXPECT_NE(db->lookup_node_info(0x200044).sub_bid, top.get_sub_id());
  db->commit(true);
  db.reset();
  top = mid = leaf = node(nullptr);
  std::string out;
  EXPECT_EQ(RunChecker(file, &out), 0) << out;
  auto again = open_database(file.string(), true);
  EXPECT_TRUE(again->lookup_node(0x200044).lookup(0x3f).lookup(0x7f).read_all() == Pattern(9, 77));
}

// A subnode tree holds at most one SIBLOCK level: filled to its last entry (Unicode: 510
// SIBLOCK entries over SLBLOCKs of 340, 173,400 subnodes; ANSI: 1,021 over 681) it is written
// and read back whole, and one subnode more is refused with the limit named, the tree as it was.
TEST(NdbSubnodeLimit, AFullSubnodeTreeReadsBackAndOneMoreIsRefused) {
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    const bool ansi = std::string(format) == "ansi";
    const size_t limit = ansi ? 681u * 1021u : 340u * 510u;
    cvtest::TempDir dir;
    fs::path file = MakeSeed(dir.path(), format);
    const node_id top_id = Nid(1);
    auto sub = [](size_t i) { return make_nid(nid_type_ltp, static_cast<unsigned int>(i + 1)); };
    {
      auto db = open_database(file.string(), false);
      PutNode(db, top_id, Pattern(1, 10));
      node top = db->lookup_node(top_id);
      // The entries go straight into the tree's blocks, as saves of new subnodes in id order
      // put them (each split keeps a full block), without a save per subnode.
      std::shared_ptr<subnode_block> root = top.get_impl()->get_subnode_block_ptr();
      for (size_t i = 0; i < limit; ++i) {
        auto [first, second] = root->insert(sub(i), SLENTRY_INFO{sub(i), 0, 0});
        root = second ? db->create_subnode_nonleaf_block(db, {first, second}) : first;
      }
      ASSERT_EQ(root->get_level(), 1);
      ASSERT_EQ(root->num_values(), ansi ? 1021u : 510u);
      top.get_impl()->set_subnode_block(root);
      root.reset();
      top.save();
      db->commit(true);
    }
    ExpectClean(file);
    auto count = [&]() {
      auto db = open_database(file.string(), true);
      node top = db->lookup_node(top_id);
      EXPECT_TRUE(top.lookup(sub(limit - 1)).read_all().empty());
      return top.list_subnodes().size();
    };
    EXPECT_EQ(count(), limit);
    {
      auto db = open_database(file.string(), false);
      node top = db->lookup_node(top_id);
      node extra = top.create_subnode(sub(limit));
      extra.assign(Pattern(2, 20));
      try {
        extra.save();
        FAIL() << "a subnode past the limit was accepted";
      } catch (const node_save_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(limit)), std::string::npos) << e.what();
      }
      db->commit(true);
    }
    ExpectClean(file);
    EXPECT_EQ(count(), limit);
  }
}

}  // namespace
