// Messages taken out of a folder: the contents table's row index keeps one key per row, each
// index record keyed by its child's first key; a table without rows has no row matrix; and no
// block of the old table stays in the file unreferenced.
#include <gtest/gtest.h>

#include "LtpWriteSupport.h"
#include "pst/ltp/bth.h"
#include "pst/ltp/table.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

// Every record of every index node of the tree names its child by the child's first key.
template <typename V>
void ExpectIndexKeysAreFirstKeys(bth_node<unsigned int, V>& n, int depth = 0) {
  ASSERT_LT(depth, 8);
  if (n.get_level() == 0) return;
  auto& index = dynamic_cast<bth_nonleaf_node<unsigned int, V>&>(n);
  for (uint64_t i = 0; i < index.num_values(); ++i) {
    auto* child = dynamic_cast<bth_node<unsigned int, V>*>(index.get_child(i));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(index.get_key(i), child->get_key(0)) << "level " << n.get_level() << " record " << i;
    ExpectIndexKeysAreFirstKeys(*child, depth + 1);
  }
}

// The contents table of the folder as the file holds it: its rows agree with its row index,
// whose index records carry their children's first keys; a table without rows has hnidRows 0.
void ExpectContentsTable(const shared_db_ptr& db, node_id folder, const std::vector<node_id>& ids, bool ansi) {
  node n = db->lookup_node(make_nid(nid_type_contents_table, get_nid_index(folder)));
  auto t = open_table(n);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), ids.size());
  for (ulonglong r = 0; r < ids.size(); ++r) {
    EXPECT_EQ(t->get_row_id(r), ids[r]) << r;
    EXPECT_EQ(t->lookup_row(ids[r]), r) << r;
  }
  auto heap = heap_impl::open_shared(n, heap_sig_tc);
  std::vector<unsigned char> info = heap->read(heap->get_root_id());
  disk::tc_header h;
  std::memcpy(&h, info.data(), sizeof h);
  const uint32_t matrix = h.row_matrix_id, index_hid = h.row_btree_id;
  if (ids.empty()) {
    EXPECT_EQ(matrix, 0u) << "a table without rows keeps a row matrix";
    EXPECT_TRUE(n.list_subnodes().empty()) << "a table without rows keeps subnodes";
  }
  if (ansi) {
    auto index = open_bth<unsigned int, unsigned short>(heap, index_hid);
    EXPECT_EQ(index->num_values() == 0, ids.empty());
    ExpectIndexKeysAreFirstKeys(*index);
  } else {
    auto index = open_bth<unsigned int, unsigned int>(heap, index_hid);
    EXPECT_EQ(index->num_values() == 0, ids.empty());
    ExpectIndexKeysAreFirstKeys(*index);
  }
}

// pffexport reads the whole file without reporting damage (skipped when it is not installed).
void ExpectPffexportClean(const fs::path& file, const fs::path& dir) {
  if (!cvtest::HaveProgram("pffexport")) return;
  auto r = cvtest::RunCommand("cd " + cvtest::ShellQuote(dir.string()) + " && pffexport -q -t out -f all " +
                              cvtest::ShellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("unable"), std::string::npos) << r.output;
  fs::remove_all(dir / "out.export");
  fs::remove_all(dir / "out.orphans");
  fs::remove_all(dir / "out.recovered");
}

// The checker finds nothing, and no block that no node references.
void ExpectNoOrphans(const fs::path& file) {
  std::string out;
  ndbtest::RunChecker(file, &out, "--strict");
  EXPECT_EQ(out.find("block-orphan"), std::string::npos) << out;
  ltptest::ExpectCheckerClean(file);
}

class TableDelete : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
  fs::path path;
};

// 700 messages (the matrix in a subnode over many blocks, the row index two levels deep), the
// first 300 deleted, then the rest.
TEST_P(TableDelete, MessagesDeletedFromTheFrontAndThenAll) {
  const bool ansi = std::string(GetParam().name) == "ansi";
  // A seed without nodes of its own: every node an outside reader meets is one we wrote.
  path = ndbtest::MakeSeed(dir.path(), GetParam().name, "--empty");
  shared_db_ptr db = open_database(path.string(), false);
  ltptest::AddStoreSkeleton(db);
  {
    // A named property, so that outside readers find the map's entry stream.
    name_id_map map(db);
    map.get_or_add_named_prop_by_name(ps_internet_headers, L"x-mailer", true);
    map.save();
  }
  auto f = create_folder(open_root_folder(db), L"Eingang", L"IPF.Note");
  std::vector<std::shared_ptr<message>> messages;
  for (int i = 0; i < 700; ++i) {
    auto m = create_message(f, L"IPM.Note", new_message_save::deferred);
    m->write_prop(pr_subject, L"Nachricht " + std::to_wstring(i));
    save_message(*m);
    messages.push_back(m);
  }
  db->commit(true);
  const node_id folder = f->get_id();
  auto ids = [&]() {
    std::vector<node_id> out;
    for (const auto& m : messages) out.push_back(m->get_id());
    return out;
  };
  {
    SCOPED_TRACE("front deleted");
    for (int i = 0; i < 300; ++i) {
      delete_message(f, messages.front());
      messages.erase(messages.begin());
    }
    db->commit(true);
    ASSERT_NO_FATAL_FAILURE(ExpectContentsTable(db, folder, ids(), ansi));
    ExpectNoOrphans(path);
    ExpectPffexportClean(path, dir.path());
  }
  {
    SCOPED_TRACE("all deleted");
    while (!messages.empty()) {
      delete_message(f, messages.back());
      messages.pop_back();
    }
    db->commit(true);
    ASSERT_NO_FATAL_FAILURE(ExpectContentsTable(db, folder, ids(), ansi));
    ExpectNoOrphans(path);
    ExpectPffexportClean(path, dir.path());
  }
  {
    SCOPED_TRACE("one added again");
    auto m = create_message(f, L"IPM.Note");
    m->write_prop(pr_subject, std::wstring(L"Wieder da"));
    save_message(*m);
    messages.push_back(m);
    db->commit(true);
    db.reset();
    db = open_database(path.string(), true);
    ASSERT_NO_FATAL_FAILURE(ExpectContentsTable(db, folder, ids(), ansi));
    ExpectNoOrphans(path);
    ExpectPffexportClean(path, dir.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TableDelete, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
