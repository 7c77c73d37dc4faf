// Real Outlook files: everything reachable from their B-trees reads, and the folders and
// messages the node database finds agree with pffexport's export of the same file.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "NdbTestSupport.h"
#include "TestSupport.h"
#include "pst/ndb/block.h"
#include "pst/ndb/page.h"

using namespace cvpst;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> RealPsts() {
  std::vector<fs::path> out;
  fs::path dir = cvtest::SharedFixturesDir();
  if (dir.empty()) return out;
  for (const auto& e : fs::directory_iterator(dir / "pst"))
    if (e.path().extension() == ".pst") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct ExportedItem {
  std::string kind;  // "folder", "email", ...
  node_id id = 0;
  node_id parent = 0;
  bool in_attachment = false;
};

// The items pffexport processed in its export tree, with the folder each sits in, from its log
// ("Processing folder: 00001 (identifier: 32802) in path: px.export/", then the folder's
// directory name on a "Saving folder with name: ... as: NAME" or "Missing folder name
// defaulting to: NAME" line).
std::vector<ExportedItem> ReadPffexportLog(const std::string& log, const std::string& base) {
  const std::string root = base + ".export/";
  std::vector<ExportedItem> items;
  std::map<std::string, node_id> dir_ids{{root, nid_root_folder}};
  std::istringstream in(log);
  std::string line, last_folder_path;
  node_id last_folder = 0;
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  while (std::getline(in, line)) {
    if (starts(line, "Processing ")) {
      size_t colon = line.find(':'), ident = line.find("(identifier: "), in_path = line.find(") in path: ");
      if (colon == std::string::npos || ident == std::string::npos || in_path == std::string::npos) continue;
      std::string path = line.substr(in_path + 11);
      if (!starts(path, root)) continue;  // orphans and recovered items
      ExportedItem item;
      item.kind = line.substr(11, colon - 11);
      item.id = static_cast<node_id>(std::stoul(line.substr(ident + 13, in_path - ident - 13)));
      item.in_attachment = path.find("/Attachments/") != std::string::npos;
      auto parent = dir_ids.find(path);
      item.parent = parent == dir_ids.end() ? 0 : parent->second;
      items.push_back(item);
      last_folder = item.kind == "folder" ? item.id : 0;
      last_folder_path = path;
    } else if (last_folder) {
      std::string name;
      size_t as = line.find(" as: ");
      if (starts(line, "Saving folder with name: ") && as != std::string::npos) name = line.substr(as + 5);
      else if (starts(line, "Missing folder name defaulting to: ")) name = line.substr(35);
      if (!name.empty()) dir_ids[last_folder_path + name + "/"] = last_folder;
    }
  }
  return items;
}

bool IsUnderRoot(const shared_db_ptr& db, node_id id) {
  for (int depth = 0; depth < 64; ++depth) {
    node_info ni = db->lookup_node_info(id);
    if (ni.parent_id == nid_root_folder) return true;
    if (ni.parent_id == 0 || ni.parent_id == id) return false;
    id = ni.parent_id;
  }
  return false;
}

// Every subnode id found anywhere below the node.
void CollectSubnodeIds(const node& n, std::set<node_id>& out, int depth) {
  if (n.get_sub_id() == 0 || depth > 16) return;
  for (const auto& e : n.list_subnodes()) {
    out.insert(e.id);
    CollectSubnodeIds(n.lookup(e.id), out, depth + 1);
  }
}

}  // namespace

TEST(NdbRealFiles, EveryNodeAndBlockReads) {
  auto files = RealPsts();
  if (files.empty()) GTEST_SKIP() << "shared fixtures (../shared/fixtures/pst) not present";
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    auto db = open_database(path.string(), true);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->get_file_version() & ~3, 20);
    ndbtest::WalkStats stats;
    ASSERT_NO_THROW(stats = ndbtest::WalkAll(db));
    EXPECT_GT(stats.nodes, 20u);
    EXPECT_GT(stats.blocks, 20u);
    EXPECT_GT(stats.subnodes, 0u);
    // The well-known nodes are there and their heaps decode (a heap starts with bSig 0xEC).
    for (node_id id : {nid_message_store, nid_name_id_map, nid_root_folder}) {
      node n = db->lookup_node(id);
      auto bytes = n.read_all();
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes[2], 0xEC) << std::hex << id;
    }
  }
}

TEST(NdbRealFiles, FoldersAndMessagesAgreeWithPffexport) {
  auto files = RealPsts();
  if (files.empty()) GTEST_SKIP() << "shared fixtures (../shared/fixtures/pst) not present";
  if (!cvtest::HaveProgram("pffexport")) GTEST_SKIP() << "pffexport (pff-tools) not installed";
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    cvtest::TempDir tmp;
    std::string cmd = "cd " + cvtest::ShellQuote(tmp.path().string()) + " && pffexport -q -m all -d -l log.txt -t px " +
                      cvtest::ShellQuote(path.string()) + " >/dev/null 2>&1";
    ASSERT_EQ(cvtest::RunCommand(cmd).exitCode, 0);
    auto items = ReadPffexportLog(cvtest::ReadFileBytes(tmp / "log.txt"), "px");
    ASSERT_FALSE(items.empty());

    auto db = open_database(path.string(), true);
    ASSERT_TRUE(db);
    std::set<node_id> our_folders, our_messages;
    auto nbt = db->read_nbt_root();
    for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) {
      node_id id = it.key();
      nid_type t = get_nid_type(id);
      if (id == nid_root_folder || !IsUnderRoot(db, id)) continue;
      if (t == nid_type_normal_folder || t == nid_type_search_folder) our_folders.insert(id);
      if (t == nid_type_normal_message) our_messages.insert(id);
    }
    std::set<node_id> their_folders, their_messages, embedded;
    for (const auto& item : items) {
      if (item.in_attachment) {
        embedded.insert(item.id);
        continue;
      }
      (item.kind == "folder" ? their_folders : their_messages).insert(item.id);
      // The folder pffexport put the item in is its parent in the node B-tree.
      EXPECT_EQ(db->lookup_node_info(item.id).parent_id, item.parent) << item.kind << " " << item.id;
    }
    EXPECT_FALSE(their_folders.empty());
    EXPECT_FALSE(their_messages.empty());
    EXPECT_EQ(our_folders, their_folders);
    EXPECT_EQ(our_messages, their_messages);
    // Messages embedded in attachments live in their message's subnode tree.
    std::set<node_id> subnode_ids;
    for (node_id m : our_messages) CollectSubnodeIds(db->lookup_node(m), subnode_ids, 0);
    for (node_id e : embedded) EXPECT_TRUE(subnode_ids.count(e)) << e;
  }
}
