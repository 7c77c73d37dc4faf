// Properties and table cells written while the heap holds the node's data in memory: the same
// steps give the node the same bytes as writing them one by one into the node, reads see the
// writes before they reach the node, and the file is whole once saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "LtpWriteSupport.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

const node_id kNid = make_nid(nid_type_normal_message, 0x600);
const node_id kTableNid = make_nid(nid_type_contents_table, 0x500);

prop_tag Binary(unsigned int i) { return make_prop_tag(static_cast<prop_id>(0x6000 + i), prop_type_binary); }

struct BagScript {
  const char* name;
  std::function<void(property_bag&)> run;
};

// Shapes of a property context: values inline, in the heap and in subnodes, at the limits between
// them, rewritten larger and smaller, emptied; a tree of more than one leaf; a heap over many
// blocks (past the first fill-level bitmap block).
const BagScript kBagScripts[] = {
    {"small_values",
     [](property_bag& bag) {
       write_inline_prop(bag, pr_message_flags, 9);
       write_inline_prop(bag, make_prop_tag(0x0E1B, prop_type_boolean), 1);
       write_prop_bytes(bag, make_prop_tag(0x3007, prop_type_systime), ndbtest::Pattern(1, 8));
       write_string_prop(bag, pr_subject, L"Gr\u00fc\u00dfe");
       write_empty_prop(bag, pr_display_name);
       write_empty_prop(bag, Binary(1));
       write_mv_string_prop(bag, 0x3002101F, {L"eins", L"", L"drei"});
       write_mv_fixed_prop<int16_t>(bag, 0x30031002, {1, -2, 3});
       write_mv_fixed_prop<long long>(bag, 0x30051014, {1LL << 40, 7});
     }},
    {"heap_and_subnode_limits",
     [](property_bag& bag) {
       write_prop_bytes(bag, Binary(1), ndbtest::Pattern(1, 3579));
       write_prop_bytes(bag, Binary(2), ndbtest::Pattern(2, 3580));
       write_prop_bytes(bag, Binary(3), ndbtest::Pattern(3, 1));
       write_prop_bytes(bag, Binary(3), ndbtest::Pattern(4, 3579));
       write_prop_bytes(bag, Binary(1), ndbtest::Pattern(5, 10));
       write_prop_bytes(bag, Binary(2), ndbtest::Pattern(6, 12));
       write_prop_bytes(bag, Binary(4), ndbtest::Pattern(7, 100000));
       write_empty_prop(bag, Binary(3));
     }},
    {"tree_of_many_leaves",
     [](property_bag& bag) {
       // More records than one leaf holds, in an order that splits in the middle too.
       for (unsigned int i = 0; i < 1000; ++i)
         write_inline_prop(bag, make_prop_tag(static_cast<prop_id>(0x4000 + (i * 7919) % 1000), prop_type_long), i);
     }},
    {"heap_over_many_blocks",
     [](property_bag& bag) {
       for (unsigned int i = 0; i < 40; ++i) write_prop_bytes(bag, Binary(i), ndbtest::Pattern(i, 3000 + i));
       // Growing where the block has no room moves the value; shrinking leaves room behind.
       for (unsigned int i = 0; i < 40; i += 3) write_prop_bytes(bag, Binary(i), ndbtest::Pattern(i + 50, 3500));
       for (unsigned int i = 1; i < 40; i += 4) write_prop_bytes(bag, Binary(i), ndbtest::Pattern(i + 90, 20));
     }},
};

class HeldWrites : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
};

TEST_P(HeldWrites, PropertiesGiveTheSameNodeAsDirectWrites) {
  for (const BagScript& script : kBagScripts) {
    SCOPED_TRACE(script.name);
    // One file each, so that both allocate the same subnode ids.
    fs::path held_path, direct_path;
    const fs::path held_dir = dir.path() / (std::string(script.name) + "-held");
    const fs::path direct_dir = dir.path() / (std::string(script.name) + "-direct");
    fs::create_directories(held_dir);
    fs::create_directories(direct_dir);
    std::vector<unsigned char> held_bytes;
    {
      shared_db_ptr held_db = ltptest::OpenSeed(held_dir, GetParam().name, &held_path);
      shared_db_ptr direct_db = ltptest::OpenSeed(direct_dir, GetParam().name, &direct_path);
      property_bag held(held_db->create_node(kNid));
      property_bag direct(direct_db->create_node(kNid));
      const std::vector<unsigned char> before = held.get_node().read_all();
      held.hold_in_memory();
      script.run(held);
      script.run(direct);
      // Reads see the writes; the node has none of them yet.
      EXPECT_EQ(held.get_prop_list(), direct.get_prop_list());
      for (prop_tag tag : direct.get_prop_list()) {
        EXPECT_EQ(held.get_value_4(tag), direct.get_value_4(tag)) << std::hex << tag;
        if (tag_type(tag) != prop_type_long && tag_type(tag) != prop_type_boolean) {
          EXPECT_EQ(held.get_value_variable(tag), direct.get_value_variable(tag)) << std::hex << tag;
        }
      }
      EXPECT_EQ(held.get_node().read_all(), before);
      held.write_held();
      held_bytes = held.get_node().read_all();
      EXPECT_EQ(held_bytes, direct.get_node().read_all());
      // A second view of a holding bag sees what it holds.
      property_bag view(held);
      EXPECT_EQ(view.get_prop_list(), direct.get_prop_list());
      for (auto& [db, bag] : {std::pair{held_db, &held}, std::pair{direct_db, &direct}}) {
        save_node(*bag->get_node().get_impl());
        db->commit(true);
      }
    }
    ltptest::ExpectCheckerClean(held_path);
    shared_db_ptr reopened = open_database(held_path.string(), true);
    EXPECT_EQ(reopened->lookup_node(kNid).read_all(), held_bytes);
  }
}

// A new item's bag made in memory from the start gives the file that making it in the node and
// holding it then gives: the same bytes, and the same block ids taken in the same order (the
// next id of each file tells).
TEST_P(HeldWrites, ABagMadeHeldGivesTheSameFileAsOneMadeInTheNode) {
  for (const BagScript& script : kBagScripts) {
    SCOPED_TRACE(script.name);
    fs::path paths[2];
    block_id next_ids[2];
    for (int held_from_start = 0; held_from_start < 2; ++held_from_start) {
      const fs::path d = dir.path() / (std::string(script.name) + (held_from_start ? "-made-held" : "-made-in-node"));
      fs::create_directories(d);
      shared_db_ptr db = ltptest::OpenSeed(d, GetParam().name, &paths[held_from_start]);
      node n = db->create_node(kNid);
      std::unique_ptr<property_bag> bag;
      if (held_from_start) {
        bag = std::make_unique<property_bag>(n, property_bag::held);
      } else {
        bag = std::make_unique<property_bag>(n);
        bag->hold_in_memory();
      }
      script.run(*bag);
      bag->write_held();
      save_node(*bag->get_node().get_impl());
      db->commit(true);
      next_ids[held_from_start] = db->alloc_bid(false);
    }
    EXPECT_EQ(next_ids[0], next_ids[1]);
    EXPECT_EQ(cvtest::ReadFileBytes(paths[0]), cvtest::ReadFileBytes(paths[1]));
    ltptest::ExpectCheckerClean(paths[1]);
  }
}

// A table filled cell by cell as a recipient table is: rows with texts in the heap and in
// subnodes, and enough rows that the row matrix moves to a subnode of its own.
TEST_P(HeldWrites, TableCellsGiveTheSameNodeAsDirectWrites) {
  const prop_tag kText = make_prop_tag(0x3001, prop_type_unicode), kType = make_prop_tag(0x0C15, prop_type_long),
                 kEntry = make_prop_tag(0x0FFF, prop_type_binary);
  for (unsigned int rows : {1u, 3u, 200u}) {
    SCOPED_TRACE(rows);
    fs::path held_path, direct_path;
    const fs::path held_dir = dir.path() / ("table-held-" + std::to_string(rows));
    const fs::path direct_dir = dir.path() / ("table-direct-" + std::to_string(rows));
    fs::create_directories(held_dir);
    fs::create_directories(direct_dir);
    std::vector<unsigned char> held_bytes;
    {
      shared_db_ptr held_db = ltptest::OpenSeed(held_dir, GetParam().name, &held_path);
      shared_db_ptr direct_db = ltptest::OpenSeed(direct_dir, GetParam().name, &direct_path);
      std::shared_ptr<table_impl> held = create_table(held_db->create_node(kTableNid), {kText});
      std::shared_ptr<table_impl> direct = create_table(direct_db->create_node(kTableNid), {kText});
      held->hold_in_memory();
      for (const auto& t : {held, direct}) {
        for (unsigned int r = 0; r < rows; ++r) {
          const ulonglong row = t->add_row(r + 1);
          t->write_cell(row, kText, ndbtest::Pattern(r, r == 1 ? 5000 : 2 * (r % 40)));
          if (!t->has_column(kType)) t->add_column(kType);
          t->set_cell_value(row, kType, r % 3);
          if (!t->has_column(kEntry)) t->add_column(kEntry);
          t->write_cell(row, kEntry, ndbtest::Pattern(r + 7, 100));
        }
      }
      ASSERT_EQ(held->size(), rows);
      for (unsigned int r = 0; r < rows; ++r) {
        EXPECT_EQ(held->read_cell(r, kText), direct->read_cell(r, kText));
        EXPECT_EQ(held->get_cell_value(r, kType), r % 3);
      }
      held->save();
      direct->save();
      held_bytes = held->get_node().read_all();
      EXPECT_EQ(held_bytes, direct->get_node().read_all());
      held_db->commit(true);
      direct_db->commit(true);
    }
    ltptest::ExpectCheckerClean(held_path);
    shared_db_ptr reopened = open_database(held_path.string(), true);
    std::shared_ptr<table_impl> t = open_table(reopened->lookup_node(kTableNid));
    ASSERT_EQ(t->size(), rows);
    EXPECT_EQ(t->read_cell(rows - 1, kEntry), ndbtest::Pattern(rows + 6, 100));
  }
}

struct TableScript {
  const char* name;
  std::function<void(table_impl&)> run;
};

const prop_tag kRowText = make_prop_tag(0x3001, prop_type_unicode), kRowType = make_prop_tag(0x0C15, prop_type_long),
               kRowEntry = make_prop_tag(0x0FFF, prop_type_binary), kRowFlag = make_prop_tag(0x0E1B, prop_type_boolean),
               kRowShort = make_prop_tag(0x3A4D, prop_type_short), kRowTime = make_prop_tag(0x3007, prop_type_systime);

// Shapes of a table filled row by row, as a new message's recipient table is: cells of every
// width, values empty and at the largest the heap holds, columns added between rows (the rows
// re-laid), a cell written twice, a row index and matrix of many rows still in the heap.
const TableScript kTableScripts[] = {
    {"one_row_every_width",
     [](table_impl& t) {
       for (prop_tag tag : {kRowText, kRowType, kRowEntry, kRowFlag, kRowShort, kRowTime}) t.add_column(tag);
       const ulonglong row = t.add_row(1);
       t.write_cell(row, kRowText, ndbtest::Pattern(1, 3579));
       t.write_cell(row, kRowEntry, {});
       t.set_cell_value(row, kRowType, 7);
       t.set_cell_value(row, kRowFlag, 1);
       t.set_cell_value(row, kRowShort, 0xBEEF);
       t.set_cell_value(row, kRowTime, 0x01D2000011112222ULL);
     }},
    {"columns_added_between_rows",
     [](table_impl& t) {
       for (unsigned int r = 0; r < 3; ++r) {
         const ulonglong row = t.add_row(r + 1);
         if (!t.has_column(kRowText)) t.add_column(kRowText);
         t.write_cell(row, kRowText, ndbtest::Pattern(r, 2 * r + 1));
         if (r == 1) t.add_column(kRowShort);
         if (t.has_column(kRowShort)) t.set_cell_value(row, kRowShort, r);
         t.write_cell(row, kRowText, ndbtest::Pattern(r + 9, 30));
       }
     }},
    {"many_rows_in_the_heap",
     [](table_impl& t) {
       t.add_column(kRowType);
       t.add_column(kRowEntry);
       for (unsigned int r = 0; r < 120; ++r) {
         const ulonglong row = t.add_row(r + 1);
         t.set_cell_value(row, kRowType, r % 3);
         t.write_cell(row, kRowEntry, ndbtest::Pattern(r + 7, 24));
       }
     }},
};

// A table made on a detached heap by the steps a node's held table takes, and taken by the node's
// table (opened already, or opened from the image), gives the file those steps in the node give:
// the same bytes, block ids and reads. Only a Unicode file's table takes one (the detached table
// is of that layout); an ANSI file's refuses it and is written step by step.
TEST_P(HeldWrites, ADetachedTableTakenByTheNodeGivesTheSameFileAsStepsInTheNode) {
  const bool takes = std::string(GetParam().name) == "unicode";
  const char* const kModes[] = {"in-node", "taken", "opened-from-image"};
  for (const TableScript& script : kTableScripts) {
    SCOPED_TRACE(script.name);
    fs::path paths[3];
    block_id next_ids[3];
    std::vector<unsigned char> node_bytes[3];
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(kModes[mode]);
      const fs::path d = dir.path() / (std::string(script.name) + "-" + kModes[mode]);
      fs::create_directories(d);
      shared_db_ptr db = ltptest::OpenSeed(d, GetParam().name, &paths[mode]);
      std::shared_ptr<table_impl> t = create_table(db->create_node(kTableNid));
      t->hold_in_memory();
      if (mode == 0) {
        script.run(*t);
      } else {
        const std::vector<unsigned char> before = t->image_bytes();
        ASSERT_FALSE(before.empty());
        if (takes) {
          std::shared_ptr<table_impl> detached = open_detached_table(heap_impl::detached(8176, heap_sig_tc, before));
          script.run(*detached);
          if (mode == 1) {
            EXPECT_TRUE(t->take_image(before, detached->image_bytes()));
          } else {
            t = open_table_from_image(t->get_node(), before, detached->image_bytes());
            ASSERT_TRUE(t);
          }
          // It reads what it took at once, before any save.
          ASSERT_EQ(t->size(), detached->size());
          EXPECT_EQ(t->get_row_id(t->size() - 1), detached->get_row_id(detached->size() - 1));
        } else {
          // An ANSI table is not read as a Unicode one, and takes no image.
          EXPECT_ANY_THROW(open_detached_table(heap_impl::detached(8176, heap_sig_tc, before)));
          EXPECT_FALSE(t->take_image(before, before));
          EXPECT_FALSE(open_table_from_image(t->get_node(), before, before));
          script.run(*t);
        }
      }
      t->save();
      node_bytes[mode] = t->get_node().read_all();
      db->commit(true);
      next_ids[mode] = db->alloc_bid(false);
    }
    for (int mode = 1; mode < 3; ++mode) {
      SCOPED_TRACE(kModes[mode]);
      EXPECT_EQ(node_bytes[0], node_bytes[mode]);
      EXPECT_EQ(next_ids[0], next_ids[mode]);
      EXPECT_EQ(cvtest::ReadFileBytes(paths[0]), cvtest::ReadFileBytes(paths[mode]));
      ltptest::ExpectCheckerClean(paths[mode]);
      // The table that took the image reads its rows from the file.
      shared_db_ptr reopened = open_database(paths[mode].string(), true);
      std::shared_ptr<table_impl> t = open_table(reopened->lookup_node(kTableNid));
      ASSERT_GT(t->size(), 0u);
      EXPECT_EQ(t->get_row_id(t->size() - 1), t->size());
    }
  }
}

// A table made ahead with stand-in row ids, taken with the ids the rows get (ascending, as a
// file's node ids are given), gives the file adding the rows with those ids gives; ids out of
// order are refused and leave the table as it was.
TEST(DetachedTable, RowsWithStandInIdsTakeTheirIdsAsAddedWithThem) {
  const std::vector<unsigned int> ids = {make_nid(nid_type_attachment, 0x41), make_nid(nid_type_attachment, 0x42),
                                         make_nid(nid_type_attachment, 0x47)};
  auto fill = [&](table_impl& t, const std::vector<unsigned int>& row_ids) {
    for (size_t r = 0; r < row_ids.size(); ++r) {
      const ulonglong row = t.add_row(row_ids[r]);
      if (!t.has_column(kRowType)) t.add_column(kRowType);
      t.set_cell_value(row, kRowType, r);
      if (!t.has_column(kRowText)) t.add_column(kRowText);
      t.write_cell(row, kRowText, ndbtest::Pattern(static_cast<unsigned int>(r), 20 + r));
    }
  };
  cvtest::TempDir dir;
  fs::path paths[2];
  std::vector<unsigned char> bytes[2];
  for (int ahead = 0; ahead < 2; ++ahead) {
    const fs::path d = dir.path() / (ahead ? "ahead" : "in-node");
    fs::create_directories(d);
    shared_db_ptr db = ltptest::OpenSeed(d, "unicode", &paths[ahead]);
    std::shared_ptr<table_impl> t = create_table(db->create_node(kTableNid));
    t->hold_in_memory();
    if (ahead) {
      const std::vector<unsigned char> before = t->image_bytes();
      std::shared_ptr<table_impl> detached = open_detached_table(heap_impl::detached(8176, heap_sig_tc, before));
      fill(*detached, {make_nid(nid_type_attachment, 1), make_nid(nid_type_attachment, 2), make_nid(nid_type_attachment, 3)});
      const std::vector<unsigned char> after = detached->image_bytes();
      EXPECT_FALSE(t->take_image(before, after, {ids[1], ids[0], ids[2]}));
      EXPECT_FALSE(t->take_image(before, after, {ids[0], ids[1]}));
      EXPECT_EQ(t->image_bytes(), before);
      EXPECT_EQ(t->size(), 0u);
      ASSERT_TRUE(t->take_image(before, after, ids));
      for (size_t r = 0; r < ids.size(); ++r) EXPECT_EQ(t->lookup_row(ids[r]), r);
    } else {
      fill(*t, ids);
    }
    t->save();
    bytes[ahead] = t->get_node().read_all();
    db->commit(true);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(cvtest::ReadFileBytes(paths[0]), cvtest::ReadFileBytes(paths[1]));
}

// An image is taken only by a table that holds what it was made over; a table made detached
// refuses the steps that need the node or the file (a value or a row matrix too large for the
// heap, 8-bit text in the file's code page, a save).
TEST(DetachedTable, RefusesWhatItWasNotMadeForAndStepsThatNeedTheNode) {
  cvtest::TempDir dir;
  fs::path path;
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), "unicode", &path);
  std::shared_ptr<table_impl> t = create_table(db->create_node(kTableNid), {kRowType});
  t->hold_in_memory();
  const std::vector<unsigned char> before = t->image_bytes();
  std::shared_ptr<table_impl> detached = open_detached_table(heap_impl::detached(8176, heap_sig_tc, before));
  detached->set_cell_value(detached->add_row(1), kRowType, 5);
  const std::vector<unsigned char> after = detached->image_bytes();
  // The node's table has a row of its own: the image was made over other bytes.
  t->set_cell_value(t->add_row(9), kRowType, 6);
  const std::vector<unsigned char> own = t->image_bytes();
  EXPECT_FALSE(t->take_image(before, after));
  EXPECT_EQ(t->image_bytes(), own);
  t->save();
  EXPECT_FALSE(open_table_from_image(t->get_node(), before, after));
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(t->get_row_id(0), 9u);
  // A table not held in memory has no bytes to compare.
  std::shared_ptr<table_impl> unheld = create_table(db->create_node(make_nid(nid_type_contents_table, 0x501)));
  EXPECT_TRUE(unheld->image_bytes().empty());
  EXPECT_FALSE(unheld->take_image(before, after));

  struct Refusal {
    const char* what;
    std::function<void(table_impl&)> run;
  } refusals[] = {
      {"a value past the heap", [](table_impl& d) { d.write_cell(d.add_row(1), kRowText, ndbtest::Pattern(1, 3580)); }},
      {"8-bit text",
       [](table_impl& d) {
         d.add_column(make_prop_tag(0x3002, prop_type_string8));
         d.write_cell(d.add_row(1), make_prop_tag(0x3002, prop_type_string8), {'a', 0});
       }},
      {"a row matrix past the heap",
       [](table_impl& d) {
         for (unsigned int r = 0; r < 400; ++r) d.set_cell_value(d.add_row(r + 1), kRowType, r);
       }},
      {"a save", [](table_impl& d) { d.save(); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    std::shared_ptr<table_impl> d = open_detached_table(heap_impl::detached(8176, heap_sig_tc, before));
    if (!d->has_column(kRowText)) d->add_column(kRowText);
    EXPECT_THROW(r.run(*d), detached_refusal);
  }
}

// New messages of a class after the first take a copy of its property context with their own
// times and search key: the file must be the one that writing every message property by
// property gives. Classes of different lengths and scripts, up to the largest that the heap
// holds and the smallest that goes to a subnode; the values written after them inline, in the
// heap and in subnodes, at the limit between the two; embedded messages; unsaved and saved.
TEST_P(HeldWrites, NewMessagesFromACopyGiveTheSameFileAsStepByStep) {
  const std::wstring kClasses[] = {L"IPM.Note",
                                   L"",
                                   L"IPM.Note.Gr\u00fc\u00dfe.\u4e2d\u6587",
                                   L"IPM.Schedule.Meeting.Request",
                                   std::wstring(1789, L'c'),  // 3,578 bytes: the largest heap value
                                   std::wstring(1790, L'd')};  // 3,580 bytes: a subnode
  const std::vector<unsigned char> kFixedKey(16, 0xA5);
  // Values that vary per run set to the same in both files (same sizes: nothing moves).
  auto fix_varying = [&](message& m) {
    m.write_prop(pr_search_key, kFixedKey);
    m.write_prop(pr_creation_time, 1000000000LL);
    m.write_prop(pr_last_modification_time, 1000000000LL);
  };
  // What a new message holds before anything else is written, read back from its bag.
  auto expect_new = [&](message& m, const std::wstring& message_class, time_t from) {
    property_bag& bag = m.get_property_bag();
    EXPECT_EQ(read_text_or_empty(bag, pr_message_class), message_class);
    EXPECT_EQ(bag.get_value_8(pr_creation_time), bag.get_value_8(pr_last_modification_time));
    const time_t created = filetime_to_time_t(bag.get_value_8(pr_creation_time));
    EXPECT_GE(created, from);
    EXPECT_LE(created, std::time(nullptr));
    EXPECT_EQ(bag.get_value_variable(pr_search_key).size(), 16u);
    EXPECT_EQ(bag.get_value_4(pr_message_flags), 0u);
  };
  auto fill = [&](message& m, unsigned int i) {
    m.write_prop(pr_subject, L"Betreff " + std::to_wstring(i) + L" \u00e4\u00f6\u00fc");
    m.write_prop(pr_message_flags, static_cast<long long>(i % 2));
    m.write_prop(make_prop_tag(0x0E1B, prop_type_boolean), 1LL);
    m.write_prop(make_prop_tag(0x0039, prop_type_systime), 1700000000LL + i);
    m.write_prop(make_prop_tag(0x0070, prop_type_string8), std::string("Thema ") + std::to_string(i));
    m.write_prop(Binary(1), ndbtest::Pattern(i, 3579));
    m.write_prop(Binary(2), ndbtest::Pattern(i + 1, 3580));
    m.write_prop(pr_body, std::wstring(i % 3 == 0 ? 5000 : 40, L'b'));
  };
  // With embedded messages, their nodes' data; the file is compared without them, as an
  // embedded message reaches the file once before its search key can be set.
  auto build = [&](const std::string& name, bool step_by_step, bool embedded, fs::path* path,
                   std::vector<std::vector<unsigned char>>* embedded_nodes) {
    const fs::path d = dir.path() / name;
    fs::create_directories(d);
    clear_new_message_images();
    shared_db_ptr db = ltptest::OpenSeed(d, GetParam().name, path);
    ltptest::AddStoreSkeleton(db);
    auto root = open_root_folder(db);
    auto f = create_folder(root, L"Inbox", L"IPF.Note");
    unsigned int i = 0;
    for (int round = 0; round < 3; ++round) {
      for (const std::wstring& message_class : kClasses) {
        if (step_by_step) clear_new_message_images();
        const bool deferred = i % 2 == 0;
        const time_t from = std::time(nullptr);
        auto m = create_message(f, message_class, deferred ? new_message_save::deferred : new_message_save::now);
        expect_new(*m, message_class, from);
        fix_varying(*m);
        fill(*m, i);
        if (embedded) {
          if (step_by_step) clear_new_message_images();
          auto e = create_embedded_message(m, message_class);
          expect_new(*e, message_class, from);
          fix_varying(*e);
          fill(*e, i + 100);
          e->get_property_bag().write_held();
          embedded_nodes->push_back(e->get_node().read_all());
        }
        save_message(*m, deferred ? parent_save::deferred : parent_save::now);
        ++i;
      }
    }
    f->save_changes();
    db->commit(true);
  };
  fs::path steps_path, copies_path, with_embedded;
  std::vector<std::vector<unsigned char>> steps_embedded, copies_embedded;
  build("steps-embedded", true, true, &with_embedded, &steps_embedded);
  build("copies-embedded", false, true, &with_embedded, &copies_embedded);
  ASSERT_EQ(steps_embedded.size(), 3 * std::size(kClasses));
  EXPECT_TRUE(steps_embedded == copies_embedded);
  ltptest::ExpectCheckerClean(with_embedded);
  build("steps", true, false, &steps_path, nullptr);
  build("copies", false, false, &copies_path, nullptr);
  const std::string steps = cvtest::ReadFileBytes(steps_path);
  const std::string copies = cvtest::ReadFileBytes(copies_path);
  ASSERT_EQ(steps.size(), copies.size());
  const auto diff = std::mismatch(steps.begin(), steps.end(), copies.begin());
  EXPECT_TRUE(diff.first == steps.end()) << "first difference at offset " << (diff.first - steps.begin());
  ltptest::ExpectCheckerClean(copies_path);
}

// A message's property writes made in a detached bag (no node, no file: as a worker makes them)
// and then taken by the node's held bag, with the subnodes and contents-table cells made in the
// writes' order, give the file the writes made in the node's bag give: the same bytes and the
// same block and node ids (the next id of each file tells). Shapes: values inline, in the heap
// and in subnodes at the limit between them, text as pages and made later, multi-valued values,
// a value moved from the heap to a subnode, a tree of many leaves, a heap over many blocks, and
// cells mirrored into a table between the subnodes.
struct MessageWrite {
  prop_tag tag;
  prop_value value;
};
struct MessageScript {
  const char* name;
  std::vector<MessageWrite> writes;
};
// Made in place: GCC 12 takes the move of a braced temporary's variant for a read of
// uninitialised members.
template <typename V>
void Add(MessageScript& script, prop_tag tag, V&& value) {
  MessageWrite& w = script.writes.emplace_back();
  w.tag = tag;
  w.value = std::forward<V>(value);
}

utf16le_text TextPages(unsigned int seed, size_t size) { return utf16le_text{paged_bytes::from(ndbtest::Pattern(seed, size))}; }

utf16le_text TextLater(unsigned int seed, size_t size) {
  utf16le_text text;
  text.bytes.size = size;
  text.later = std::make_shared<const page_maker>([seed, size](const std::function<void(std::vector<unsigned char>&&)>& take) {
    paged_bytes pages = paged_bytes::from(ndbtest::Pattern(seed, size));
    for (std::vector<unsigned char>& page : pages.pages) take(std::move(page));
    return true;
  });
  return text;
}

std::vector<MessageScript> MessageScripts() {
  std::vector<MessageScript> scripts;
  scripts.push_back({"small_values",
                     {{pr_message_class, std::wstring(L"IPM.Note")},
                      {pr_message_flags, 9LL},
                      {make_prop_tag(0x0E1B, prop_type_boolean), 1LL},
                      {make_prop_tag(0x3007, prop_type_systime), 1700000000LL},
                      {pr_subject, std::wstring(L"Gr\u00fc\u00dfe")},
                      {pr_subject, TextPages(3, 40)},
                      {Binary(1), ndbtest::Pattern(1, 30)},
                      {0x3002101F, std::vector<std::wstring>{L"eins", L"", L"drei"}},
                      {0x30031002, std::vector<int16_t>{1, -2, 3}},
                      {0x30051014, std::vector<long long>{1LL << 40, 7}},
                      {make_prop_tag(0x3009, prop_type_string8), std::string("plain")}}});
  scripts.push_back({"heap_and_subnode_limits",
                     {{Binary(1), ndbtest::Pattern(1, 3579)},
                      {Binary(2), ndbtest::Pattern(2, 3580)},
                      {Binary(3), ndbtest::Pattern(3, 10)},
                      {Binary(3), ndbtest::Pattern(4, 100000)},
                      {pr_body, TextPages(5, 20000)},
                      {make_prop_tag(0x3014, prop_type_unicode), TextLater(6, 50000)},
                      {make_prop_tag(0x3010, prop_type_unicode), std::wstring(3000, L'x')},
                      {make_prop_tag(0x3011, prop_type_string8), std::string(4000, 'y')},
                      {0x3012101F, std::vector<std::wstring>(200, std::wstring(20, L'z'))},
                      {0x30131014, std::vector<long long>(600, 5)},
                      {Binary(5), ndbtest::Pattern(7, 12)}}});
  MessageScript leaves{"tree_of_many_leaves", {}};
  for (unsigned int i = 0; i < 1000; ++i)
    Add(leaves, make_prop_tag(static_cast<prop_id>(0x4000 + (i * 7919) % 1000), prop_type_long), static_cast<long long>(i));
  scripts.push_back(std::move(leaves));
  MessageScript blocks{"heap_over_many_blocks", {}};
  for (unsigned int i = 0; i < 40; ++i) Add(blocks, Binary(i), ndbtest::Pattern(i, 3000 + i));
  for (unsigned int i = 0; i < 40; i += 3) Add(blocks, Binary(i), ndbtest::Pattern(i + 50, 3500));
  for (unsigned int i = 1; i < 40; i += 4) Add(blocks, Binary(i), ndbtest::Pattern(i + 90, 20));
  for (unsigned int i = 0; i < 6; ++i) Add(blocks, Binary(100 + i), ndbtest::Pattern(i, 9000));
  scripts.push_back(std::move(blocks));
  return scripts;
}

// The columns the table mirrors: texts, a binary value, an integer.
const std::vector<prop_tag> kMirrored = {pr_subject, pr_body, make_prop_tag(0x3014, prop_type_unicode), Binary(2), Binary(3), pr_message_flags,
                                         make_prop_tag(0x3010, prop_type_unicode),
                                         make_prop_tag(0x3011, prop_type_string8)};

TEST_P(HeldWrites, ADetachedBagTakenByTheNodeGivesTheSameFileAsWritesInTheNode) {
  for (MessageScript& script : MessageScripts()) {
    SCOPED_TRACE(script.name);
    fs::path paths[2];
    block_id next_bids[2];
    node_id next_nids[2];
    for (int detached = 0; detached < 2; ++detached) {
      const fs::path d = dir.path() / (std::string(script.name) + (detached ? "-detached" : "-in-node"));
      fs::create_directories(d);
      shared_db_ptr db = ltptest::OpenSeed(d, GetParam().name, &paths[detached]);
      std::shared_ptr<table_impl> contents = create_table(db->create_node(kTableNid), kMirrored);
      contents->add_row(kNid);
      // Saved: its first cell written takes the table's blocks new ids, between the subnodes'.
      contents->save();
      property_bag bag(db->create_node(kNid), property_bag::held);
      std::vector<MessageWrite> writes = script.writes;
      if (!detached) {
        for (MessageWrite& w : writes) write_message_prop(bag, contents, kNid, w.tag, std::move(w.value));
      } else {
        property_bag image(heap_impl::detached(db->get_external_block_max(), heap_sig_pc));
        std::vector<bool> deferred;
        for (const MessageWrite& w : writes) {
          const unsigned int before = image.deferred_subnodes();
          write_message_prop(image, nullptr, 0, w.tag, w.value);
          deferred.push_back(image.deferred_subnodes() != before);
        }
        EXPECT_NE(std::find(deferred.begin(), deferred.end(), true) != deferred.end(),
                  std::string(script.name) == "small_values" || std::string(script.name) == "tree_of_many_leaves");
        bag.hold_bytes(image.get_heap()->held_data());
        for (size_t i = 0; i < writes.size(); ++i)
          replay_message_prop(bag, contents, kNid, writes[i].tag, std::move(writes[i].value), deferred[i]);
      }
      bag.write_held();
      save_node(*bag.get_node().get_impl());
      contents->save();
      db->commit(true);
      next_bids[detached] = db->alloc_bid(false);
      next_nids[detached] = db->alloc_nid(nid_type_ltp);
    }
    EXPECT_EQ(next_bids[0], next_bids[1]);
    EXPECT_EQ(next_nids[0], next_nids[1]);
    EXPECT_TRUE(cvtest::ReadFileBytes(paths[0]) == cvtest::ReadFileBytes(paths[1])) << "the files differ";
    ltptest::ExpectCheckerClean(paths[1]);
  }
}

// A write a detached bag cannot make as the node's bag would is refused, not made otherwise: a
// value in a subnode written again or emptied, a text made later that the heap or a rewrite
// needs whole, a text in the file's code page.
TEST(DetachedBag, RefusesWritesThatNeedTheNodeOrTheFile) {
  const std::vector<std::vector<MessageWrite>> cases = {
      {{Binary(1), ndbtest::Pattern(1, 5000)}, {Binary(1), ndbtest::Pattern(2, 10)}},
      {{pr_body, TextPages(1, 9000)}, {pr_body, TextPages(2, 9000)}},
      {{pr_body, TextLater(1, 100)}},
      {{pr_body, TextPages(1, 10)}, {pr_body, TextLater(2, 9000)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    property_bag image(heap_impl::detached(8176, heap_sig_pc));
    EXPECT_THROW(
        {
          for (const MessageWrite& w : cases[i]) write_message_prop(image, nullptr, 0, w.tag, w.value);
        },
        detached_refusal);
  }
  property_bag image(heap_impl::detached(8176, heap_sig_pc));
  write_prop_bytes(image, Binary(1), ndbtest::Pattern(1, 5000));
  EXPECT_THROW(write_empty_prop(image, Binary(1)), detached_refusal);
  EXPECT_THROW(image.get_text_encoding_info(), detached_refusal);
  EXPECT_THROW(image.get_heap()->write_held_data(), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Formats, HeldWrites, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
