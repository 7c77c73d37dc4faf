// Thousands of node changes in a real Outlook file over several commits; the independent
// checker and pffinfo must accept the result, and every node must read back as written.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "NdbWriteSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace cvpst;
using namespace ndbtest;

namespace {

// What one node must read back as. Subnodes leave the map only all together, so their ids stay 1
// to size() without gaps.
struct NodeModel {
  std::vector<unsigned char> data;
  std::map<node_id, std::vector<unsigned char>> subnodes;
};

// Of ten draws, one gives an empty stream, one 8176 to 38175 bytes, one 60000 to 99999, and seven
// 0 to 2999.
size_t StressSize(std::mt19937& rng) {
  switch (rng() % 10) {
    case 0: return 0;
    case 1: return 8176 + rng() % 30000;   // XBLOCKs
    case 2: return 60000 + rng() % 40000;  // XBLOCKs of several children
    default: return rng() % 3000;
  }
}

void WriteNode(const shared_db_ptr& db, node_id id, NodeModel& m, std::mt19937& rng, uint32_t seed) {
  node n = db->node_exists(id) ? db->lookup_node(id) : db->create_node(id);
  m.data = Pattern(seed, StressSize(rng));
  n.assign(m.data);
  // One node in eight gets subnodes. With the 340 entries of a Unicode leaf, 335 to 340 subnodes
  // fit one leaf and 341 to 344 need a second level.
  if (rng() % 8 == 0) {
    unsigned count = rng() % 6 ? 1 + rng() % 20 : 335 + rng() % 10;  // one leaf or two levels
    for (unsigned i = 0; i < count; ++i) {
      // The id comes from the map's size before the new entry goes in, so the first subnode gets
      // index 1, the next 2.
      node_id sid = make_nid(nid_type_ltp, 1 + static_cast<unsigned>(m.subnodes.size()));
      node sub = n.create_subnode(sid);
      m.subnodes[sid] = Pattern(seed + i, rng() % 300);
      sub.assign(m.subnodes[sid]);
      sub.save();
    }
  }
  n.save();
}

// Equal counts plus a model entry for each listed subnode catch both lost and extra ones; at()
// throws on an id the model lacks.
void Verify(const shared_db_ptr& db, const std::map<node_id, NodeModel>& model) {
  for (const auto& [id, m] : model) {
    node n = db->lookup_node(id);
    ASSERT_TRUE(n.read_all() == m.data) << id;
    auto subs = n.list_subnodes();
    ASSERT_EQ(subs.size(), m.subnodes.size()) << id;
    for (const auto& e : subs) ASSERT_TRUE(n.lookup(e.id).read_all() == m.subnodes.at(e.id)) << id << "/" << e.id;
  }
}

TEST(NdbStress, ThousandsOfNodesOverSeveralCommitsStayReadableAndClean) {
  fs::path shared = cvtest::SharedFixturesDir();
  if (shared.empty()) GTEST_SKIP() << "shared PST fixtures not available";
  cvtest::TempDir dir;
  fs::path file = dir / "stress.pst";
  fs::copy_file(shared / "pst" / "msgInMsg.pst", file);
  // copy_file takes the permissions along, so a read-only fixture would give a copy that can't be
  // opened for writing.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  std::mt19937 rng(2024);
  std::map<node_id, NodeModel> model;
  unsigned next = 1;
  uint32_t seed = 1;
  auto db = open_database(file.string(), false);
  ASSERT_TRUE(db);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 500; ++i) {
      node_id id = make_nid(nid_type_ltp, 0x1000 + next++);
      WriteNode(db, id, model[id], rng, seed++);
    }
    // Rewrites and deletes of nodes of earlier rounds.
    std::vector<node_id> ids;
    // The ids are copied out because the loop below erases from the model.
    for (const auto& entry : model) ids.push_back(entry.first);
    std::shuffle(ids.begin(), ids.end(), rng);
    // In round 0 this picks 50 of 500 nodes: the 25 at odd positions are written anew, the other
    // 25 stay deleted.
    for (size_t i = 0; i < ids.size() / 10; ++i) {
      // The deleted node takes its subnodes along, so the model must forget them before WriteNode
      // numbers new ones from 1.
      model[ids[i]].subnodes.clear();
      db->delete_node(ids[i]);
      if (i % 2) {
        WriteNode(db, ids[i], model[ids[i]], rng, seed++);
      } else {
        model.erase(ids[i]);
      }
    }
    db->commit(true);
    // Rounds 1 and 3 verify through a fresh handle, rounds 0 and 2 through the one that wrote.
    if (round % 2) {
      db.reset();
      db = open_database(file.string(), false);
    }
    Verify(db, model);
  }
  auto root = db->get_root_info();
  db.reset();
  EXPECT_GT(root.ibAMapLast, 0x4400u + 8 * 0x3E000u) << "the file should have grown past section 8";

  std::string out;
  EXPECT_EQ(RunChecker(file, &out, "--stats"), 0) << out;
  // The 6 skips "stat " and the space after the name; a name not found gives 0.
  auto stat = [&out](const std::string& name) -> unsigned long {
    size_t at = out.find("stat " + name + " ");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + name.size() + 6));
  };
  // A PMap page comes with every eighth section, so growth past section 8 needs a second one.
  EXPECT_GE(stat("pages_PMap"), 2u) << out;
  // Every block the changes replaced or dropped left the BBT (the original file has one orphan).
  EXPECT_LE(stat("blocks_unreferenced"), 1u) << out;
  int rc = RunPffinfo(file, &out);
  if (rc != -1) {
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Message store:"), std::string::npos) << out;
    EXPECT_EQ(out.find("unable"), std::string::npos) << out;
  }
  Verify(open_database(file.string(), true), model);

  // The folders and messages Outlook wrote are untouched: pffexport exports them as before.
  if (cvtest::HaveProgram("pffexport")) {
    // Changing directory first keeps the two exports apart, as both write to the relative target
    // "out".
    auto export_to = [&](const fs::path& pst, const std::string& name) {
      fs::create_directories(dir / name);
      return cvtest::RunCommand("cd " + cvtest::ShellQuote((dir / name).string()) + " && pffexport -q -t out " +
                                cvtest::ShellQuote(pst.string()) + " >/dev/null 2>&1").exitCode;
    };
    ASSERT_EQ(export_to(shared / "pst" / "msgInMsg.pst", "before"), 0);
    ASSERT_EQ(export_to(file, "after"), 0);
    auto diff = cvtest::RunCommand("diff -r " + cvtest::ShellQuote((dir / "before" / "out.export").string()) + " " +
                                   cvtest::ShellQuote((dir / "after" / "out.export").string()) + " 2>&1");
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }
}

}  // namespace
