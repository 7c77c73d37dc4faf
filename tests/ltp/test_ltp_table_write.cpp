// Table writing against a model: rows added and deleted across the heap-to-subnode and block
// edges, columns added to full tables, variable cells on both sides of the heap limit; the
// files are committed, checked and reopened.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "LtpWriteSupport.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/table.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

// One column of each cell width and kind, at ids of the provider-defined range that no other
// test data uses.
constexpr prop_tag kLong = 0x66000003;
constexpr prop_tag kI8 = 0x66010014;
constexpr prop_tag kBool = 0x6602000B;
constexpr prop_tag kShort = 0x66030002;
constexpr prop_tag kText = 0x6604001F;
constexpr prop_tag kBinary = 0x66050102;
constexpr prop_tag kText8 = 0x6606001E;
constexpr prop_tag kLate = 0x66070003;  // added when the table already has many rows

struct RowModel {
  unsigned int id = 0;
  std::map<prop_tag, ulonglong> fixed;
  std::map<prop_tag, std::vector<unsigned char>> variable;
};

std::vector<unsigned char> Utf16(const std::wstring& s) { return CorvaneStringUtilities::WStringToUTF16LEBytes(s); }

void ExpectTableMatches(table_impl& t, const std::vector<RowModel>& model) {
  ASSERT_EQ(t.size(), model.size());
  for (size_t r = 0; r < model.size(); ++r) {
    const RowModel& m = model[r];
    ASSERT_EQ(t.get_row_id(r), m.id) << r;
    ASSERT_EQ(t.lookup_row(m.id), r);
    for (const auto& [tag, v] : m.fixed) ASSERT_EQ(t.get_cell_value(r, tag), v) << r << " " << std::hex << tag;
    for (const auto& [tag, v] : m.variable) ASSERT_EQ(t.read_cell(r, tag), v) << r << " " << std::hex << tag;
    if (!m.fixed.count(kLate)) {
      ASSERT_FALSE(t.prop_exists(r, kLate)) << r;
    }
  }
}

class TableWrite : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
  fs::path path;
};

// 2,100 rows written one by one (the matrix moves from the heap into a subnode and spans several
// blocks), rows deleted at block edges, a column added over the full matrix, then reopened.
TEST_P(TableWrite, ManyRowsMatchTheModelAfterCommit) {
  const bool ansi = std::string(GetParam().name) == "ansi";
  const node_id nid = make_nid(nid_type_contents_table, 0x500);
  std::vector<RowModel> model;
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    db->set_text_encoding_info(CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(1252));
    node n = db->create_node(nid);
    auto t = create_table(n, {kLong, kI8, kBool, kShort, kText, kBinary, kText8});
    bool moved = false;
    for (unsigned int i = 0; i < 2100; ++i) {
      RowModel m;
      m.id = 0x200000 + i * 32 + 4;
      ulonglong row = t->add_row(m.id);
      ASSERT_EQ(row, i);
      m.fixed = {{pr_ltp_row_id, m.id}, {pr_ltp_row_ver, 0}, {kLong, i * 7u}, {kI8, 0x0123456789ull * i},
                 {kBool, i % 2}, {kShort, (i * 3) & 0xFFFF}};
      for (const auto& [tag, v] : m.fixed) t->set_cell_value(row, tag, v);
      std::wstring text = L"Zeile " + std::to_wstring(i) + L" \u00e9\u20ac";
      m.variable[kText] = Utf16(text);
      t->write_cell(row, kText, m.variable[kText]);
      // 8-bit cells hold the text in the file's code page (é 0xE9, € 0x80 in 1252).
      t->write_cell(row, kText8, Utf16(text));
      std::string narrow = "Zeile " + std::to_string(i) + " \xe9\x80";
      m.variable[kText8] = std::vector<unsigned char>(narrow.begin(), narrow.end());
      if (i % 500 == 7) {
        m.variable[kBinary] = ndbtest::Pattern(i, i % 1000 == 7 ? 3580 : 3579);
        t->write_cell(row, kBinary, m.variable[kBinary]);
      }
      model.push_back(m);
      if (!moved && dynamic_cast<basic_table<unsigned short, unsigned int>*>(t.get()) != nullptr) {
        moved = dynamic_cast<basic_table<unsigned short, unsigned int>&>(*t).matrix_in_subnode();
      } else if (!moved) {
        moved = dynamic_cast<basic_table<unsigned int, unsigned long long>&>(*t).matrix_in_subnode();
      }
    }
    EXPECT_TRUE(moved);
    ASSERT_NO_FATAL_FAILURE(ExpectTableMatches(*t, model));

    const ulonglong width = 8 + 4 + 8 + 4 + 4 + 4 + 2 + 1 + 2;
    const ulonglong rpb = (ansi ? 8180 : 8176) / width;
    // The last row of a block, the first of the next, an inner one, the very last.
    const ulonglong last = ~0ull;
    for (ulonglong r : {rpb - 1, rpb, 2 * rpb + 5, last, ulonglong{0}}) {
      if (r == last) r = model.size() - 1;
      t->delete_row(r);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(r));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTableMatches(*t, model));

    t->add_column(kLate);
    for (size_t r = 0; r < model.size(); r += 3) {
      t->set_cell_value(r, kLate, r + 1);
      model[r].fixed[kLate] = r + 1;
    }
    t->delete_cell_value(1, kLong);
    model[1].fixed.erase(kLong);
    EXPECT_FALSE(t->prop_exists(1, kLong));
    for (unsigned int i = 0; i < 30; ++i) {
      RowModel m;
      m.id = 0x900000 + i * 32 + 4;
      t->add_row(m.id);
      m.fixed = {{pr_ltp_row_id, m.id}, {pr_ltp_row_ver, 0}};
      model.push_back(m);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTableMatches(*t, model));
    t->save();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);
  shared_db_ptr db = open_database(path.string(), true);
  auto t = open_table(db->lookup_node(nid));
  ASSERT_TRUE(t);
  ASSERT_NO_FATAL_FAILURE(ExpectTableMatches(*t, model));
}

// Variable cells: the heap limit, empty values replacing old ones, a missing column, the
// matrix moving out of the heap on the row that passes 3579 bytes.
TEST_P(TableWrite, CellsAndEdges) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  node n = db->create_node(make_nid(nid_type_contents_table, 0x501));
  auto t = create_table(n, {kBinary});
  auto* ansi = dynamic_cast<basic_table<unsigned short, unsigned int>*>(t.get());
  auto* wide = dynamic_cast<basic_table<unsigned int, unsigned long long>*>(t.get());
  auto in_subnode = [&] { return ansi ? ansi->matrix_in_subnode() : wide->matrix_in_subnode(); };
  // Row width 8 + 4 + 1 = 13: 275 rows are 3575 bytes, the 276th passes 3579.
  for (unsigned int i = 0; i < 275; ++i) t->add_row(i * 32 + 4);
  EXPECT_FALSE(in_subnode());
  t->add_row(275 * 32 + 4);
  EXPECT_TRUE(in_subnode());
  EXPECT_EQ(t->size(), 276u);
  EXPECT_EQ(t->get_row_id(275), 275u * 32 + 4);

  EXPECT_THROW(t->add_row(4), duplicate_key<unsigned int>);
  EXPECT_THROW(t->add_column(kBinary), duplicate_key<unsigned int>);
  EXPECT_THROW(t->set_cell_value(0, kLong, 1), std::invalid_argument);
  EXPECT_THROW(t->write_cell(0, kLong, {1}), key_not_found<unsigned int>);
  EXPECT_THROW(t->set_cell_value(276, kBinary, 1), std::out_of_range);

  struct Case {
    size_t size;
    bool subnode;
  };
  for (Case c : {Case{3579, false}, Case{3580, true}, Case{20000, true}, Case{1, false}}) {
    auto bytes = ndbtest::Pattern(static_cast<uint32_t>(c.size), c.size);
    t->write_cell(3, kBinary, bytes);
    EXPECT_EQ(is_subnode_id(static_cast<heapnode_id>(t->get_cell_value(3, kBinary))), c.subnode) << c.size;
    EXPECT_EQ(t->read_cell(3, kBinary), bytes) << c.size;
  }
  // An empty value replaces the old one.
  t->write_cell(3, kBinary, {});
  EXPECT_TRUE(t->prop_exists(3, kBinary));
  EXPECT_TRUE(t->read_cell(3, kBinary).empty());
  // Only the low bytes of a value reach a narrow cell.
  t->add_column(kBool);
  t->set_cell_value(2, kBool, 0x1234);
  EXPECT_EQ(t->get_cell_value(2, kBool), 0x34u);
  t->save();
  db->commit(true);
  db.reset();
  ltptest::ExpectCheckerClean(path);
}

// A table holds at most 255 columns; an empty table takes new columns too.
TEST_P(TableWrite, RefusesTheColumnPast255) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  node n = db->create_node(make_nid(nid_type_contents_table, 0x502));
  auto t = create_table(n);
  for (unsigned int i = 0; i < 253; ++i) t->add_column(static_cast<prop_tag>((0x7000 + i) << 16 | prop_type_long));
  EXPECT_EQ(t->get_prop_list().size(), 255u);
  EXPECT_THROW(t->add_column(0x7FFF0003), std::length_error);
  // A table without rows has no row matrix (hnidRows 0).
  auto heap = heap_impl::open_shared_any(n);
  std::vector<unsigned char> info = heap->read(heap->get_root_id());
  EXPECT_EQ(info[14] | info[15] | info[16] | info[17], 0);
  ulonglong row = t->add_row(0x44);
  t->set_cell_value(row, 0x70FC0003, 99);
  EXPECT_EQ(t->get_cell_value(row, 0x70FC0003), 99u);
  EXPECT_FALSE(t->prop_exists(row, 0x70000003));
}

// The row add_row appended is filled in memory and reaches the matrix in one write. A table
// built so must come out byte for byte as one whose every cell goes into the node at once
// (get_node() hands the node out with every cell in it), through the heap-to-subnode move,
// block edges, reads of the row being filled, cells of older rows, a column added and a row
// deleted while a row is being filled, and saves and commits in between; held in memory or not.
TEST_P(TableWrite, RowFilledInMemoryGivesTheSameFile) {
  struct Case {
    const char* name;
    bool held;
  };
  for (Case c : {Case{"in blocks", false}, Case{"held", true}}) {
    SCOPED_TRACE(c.name);
    auto build = [&](const std::string& sub, bool each_cell_at_once) {
      fs::path file;
      fs::create_directories(dir.path() / sub);
      shared_db_ptr db = ltptest::OpenSeed(dir.path() / sub, GetParam().name, &file);
      db->set_text_encoding_info(CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(1252));
      node n = db->create_node(make_nid(nid_type_contents_table, 0x503));
      auto t = create_table(n, {kLong, kI8, kBool, kShort, kText, kBinary, kText8});
      if (c.held) t->hold_in_memory();
      auto step = [&] {
        if (each_cell_at_once) t->get_node();
      };
      for (unsigned int i = 0; i < 700; ++i) {
        const unsigned int id = 0x300000 + i * 32 + 4;
        const ulonglong row = t->add_row(id);
        step();
        const std::pair<prop_tag, ulonglong> cells[] = {
            {kLong, i * 5u}, {kI8, 0xABCDEF01ull * i}, {kBool, i % 3 == 0}, {kShort, i & 0x7FFF}};
        for (auto [tag, v] : cells) {
          t->set_cell_value(row, tag, v);
          step();
        }
        t->write_cell(row, kText, Utf16(L"Zeile " + std::to_wstring(i)));
        step();
        t->write_cell(row, kText8, Utf16(L"Z\u00e9" + std::to_wstring(i)));
        step();
        if (i % 50 == 3) {
          t->write_cell(row, kBinary, ndbtest::Pattern(i, 5000));  // a value subnode
          step();
        }
        if (i % 7 == 0) {
          EXPECT_EQ(t->get_cell_value(row, kLong), i * 5u);
          EXPECT_EQ(t->get_row_id(row), id);
          EXPECT_TRUE(t->prop_exists(row, kShort));
        }
        if (i % 11 == 0) {
          t->delete_cell_value(row, kShort);
          step();
          EXPECT_FALSE(t->prop_exists(row, kShort));
        }
        if ((i % 13 == 0 || i % 97 == 0) && row > 0) {
          // A row no longer being filled (after a commit: in an unchanged block, unless add_row
          // changed it) takes its cell at once, before the value subnode of the next cell takes
          // block ids.
          t->set_cell_value(i % 2 ? row - 1 : row / 3, kLong, 77);
          step();
          t->write_cell(row, kBinary, ndbtest::Pattern(i + 1, 4000));
          step();
          t->set_cell_value(row, kLong, 78);
          step();
        }
        if (i == 300) {
          t->add_column(kLate);
          step();
          t->set_cell_value(row, kLate, 9);
          step();
        }
        if (i == 400) {
          t->delete_row(row - 5);
          step();
        }
        if (i % 97 == 96) {
          t->save();
          db->commit(true);
          if (c.held) t->hold_in_memory();
        }
      }
      t->save();
      db->commit(true);
      return file;
    };
    const fs::path direct = build(std::string("direct-") + (c.held ? "held" : "blocks"), true);
    const fs::path filled = build(std::string("filled-") + (c.held ? "held" : "blocks"), false);
    const std::string a = cvtest::ReadFileBytes(direct), b = cvtest::ReadFileBytes(filled);
    EXPECT_EQ(a.size(), b.size());
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    EXPECT_TRUE(diff.first == a.end() && diff.second == b.end())
        << "the files differ from byte " << (diff.first - a.begin());
    ltptest::ExpectCheckerClean(filled);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TableWrite, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
