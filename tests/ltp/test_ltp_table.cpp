// Table contexts built in memory: layout checks, cell reads, rows as property objects.
#include <gtest/gtest.h>

#include <cstring>

#include "LtpTestSupport.h"
#include "pst/ltp/table.h"

using namespace cvpst;
using ltptest::EmptyNode;
using ltptest::TestDb;

namespace {

struct Column {
  prop_tag tag;
  uint16_t offset;
  uint8_t size;
  uint8_t bit;
};

void Put(std::vector<unsigned char>& v, size_t off, ulonglong value, size_t width) {
  for (size_t i = 0; i < width; ++i) v[off + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A table node: columns, group ends, rows (each rgib[3] bytes). Row ids are taken from the rows.
node BuildTable(const char* format, const std::vector<Column>& cols, std::array<uint16_t, 4> ends,
                const std::vector<std::vector<unsigned char>>& rows, unsigned char tc_sig = 0x7C,
                heap_id* matrix_hid = nullptr) {
  auto db = TestDb(format);
  auto heap = heap_impl::open_creating(EmptyNode(db, 0x8e), heap_sig_tc);
  heap_id index = 0;
  auto add_rows = [&](auto root) {
    for (size_t i = 0; i < rows.size(); ++i) {
      uint32_t id;
      std::memcpy(&id, rows[i].data(), 4);
      root = root->insert(id, static_cast<std::decay_t<decltype(root->lookup(0))>>(i));
    }
  };
  if (db->get_file_version() <= 15) {
    index = create_bth<unsigned int, unsigned short>(*heap);
    add_rows(open_bth<unsigned int, unsigned short>(heap, index));
  } else {
    index = create_bth<unsigned int, unsigned int>(*heap);
    add_rows(open_bth<unsigned int, unsigned int>(heap, index));
  }
  heap_id matrix = 0;
  if (!rows.empty()) {
    std::vector<unsigned char> bytes;
    for (const auto& r : rows) bytes.insert(bytes.end(), r.begin(), r.end());
    matrix = heap->allocate(bytes.size());
    heap->write(matrix, bytes);
  }
  if (matrix_hid) *matrix_hid = matrix;
  std::vector<unsigned char> info(22 + 8 * cols.size());
  info[0] = tc_sig;
  info[1] = static_cast<unsigned char>(cols.size());
  for (int i = 0; i < 4; ++i) Put(info, 2 + 2 * i, ends[i], 2);
  Put(info, 10, index, 4);
  Put(info, 14, matrix, 4);
  for (size_t i = 0; i < cols.size(); ++i) {
    Put(info, 22 + 8 * i, cols[i].tag, 4);
    Put(info, 26 + 8 * i, cols[i].offset, 2);
    info[28 + 8 * i] = cols[i].size;
    info[29 + 8 * i] = cols[i].bit;
  }
  heap_id hinfo = heap->allocate(info.size());
  heap->write(hinfo, info);
  heap->set_root_id(hinfo);
  return heap->get_node();
}

// Tables built byte by byte: the tags are the literals written into the bytes.
// Row: id (4), PT_LONG 0x3001 (4), PT_UNICODE 0x3002 HNID (4), PT_I8 0x3003 (8), PT_SHORT 0x3004
// (2), PT_BOOLEAN 0x3005 (1), bitmap (1): width 24.
const std::vector<Column> kCols = {{0x67F20003, 0, 4, 0}, {0x30010003, 4, 4, 1}, {0x3002001F, 8, 4, 2},
                                   {0x30030014, 12, 8, 3}, {0x30040002, 20, 2, 4}, {0x3005000B, 22, 1, 5}};
constexpr std::array<uint16_t, 4> kEnds = {20, 22, 23, 24};

std::vector<unsigned char> Row(uint32_t id, uint32_t l, heap_id text, ulonglong big, uint16_t s, bool b,
                               unsigned char bits) {
  std::vector<unsigned char> r(24);
  Put(r, 0, id, 4);
  Put(r, 4, l, 4);
  Put(r, 8, text, 4);
  Put(r, 12, big, 8);
  Put(r, 20, s, 2);
  r[22] = b;
  r[23] = bits;
  return r;
}

}  // namespace

TEST(LtpTable, ReadsCellsRowsAndVariants) {
  for (const char* format : {"ansi", "unicode"}) {
    SCOPED_TRACE(format);
    node n = BuildTable(format, kCols, kEnds,
                        {Row(0x10, 0x12345678, 0, 0x1122334455667788ull, 0xBEEF, true, 0xFC),
                         Row(0x20, 7, 0, 9, 1, false, 0x80 | 0x40)});
    auto t = open_table(n);
    ASSERT_TRUE(t);
    if (std::string(format) == "ansi") EXPECT_TRUE(dynamic_cast<ansi_table*>(t.get()));
    else EXPECT_TRUE(dynamic_cast<unicode_table*>(t.get()));
    EXPECT_EQ(t->size(), 2u);
    EXPECT_EQ(t->get_row_id(1), 0x20u);
    EXPECT_EQ(t->lookup_row(0x20), 1u);
    EXPECT_THROW(t->lookup_row(0x30), key_not_found<unsigned int>);
    EXPECT_EQ(t->get_cell_value(0, 0x30010003), 0x12345678u);
    EXPECT_EQ(t->get_cell_value(0, 0x30030014), 0x1122334455667788ull);
    EXPECT_EQ(t->get_cell_value(0, 0x30040002), 0xBEEFu);
    EXPECT_EQ(t->get_cell_value(0, 0x3005000B), 1u);
    EXPECT_EQ(t->get_cell_value(0, 0x30010102), 0x12345678u);  // the type half is ignored
    EXPECT_EQ(t->get_prop_type(0x30010102), 3u);
    EXPECT_TRUE(t->read_cell(0, 0x3002001F).empty());  // HID 0
    EXPECT_EQ(t->get_cell_size(0, 0x3002001F), 0u);
    EXPECT_FALSE(t->prop_exists(99, 0x7777001F));  // no column: false, row not checked
    EXPECT_THROW(t->prop_exists(2, 0x30010003), std::out_of_range);
    EXPECT_THROW(t->get_row_id(2), std::out_of_range);
    // Row 1 has bits for the row id and 0x3001 only.
    EXPECT_THROW(t->get_cell_value(1, 0x30030014), key_not_found<unsigned int>);
    const_table_row row(1, t);
    EXPECT_EQ(row.get_prop_list(), (std::vector<prop_tag>{0x30010003, 0x67F20003}));
    EXPECT_EQ(row.get_value_2(0x30010003), 7u);
    EXPECT_THROW(row.get_value_2(0x30040002), key_not_found<unsigned int>);
    EXPECT_FALSE(row.prop_exists(0x12340003));
    EXPECT_EQ(t->get_prop_list().size(), 6u);
    EXPECT_TRUE(t->has_column(0x3002ABCD));
  }
}

TEST(LtpTable, VariableCellsReadTheirHeapValue) {
  auto db = TestDb("unicode");
  // The value lives in the same heap: build the table, then point row 0's cell at an allocation.
  heap_id matrix = 0;
  node n = BuildTable("unicode", kCols, kEnds, {Row(0x10, 1, 0, 0, 0, false, 0xE0)}, 0x7C, &matrix);
  auto heap = heap_impl::open_shared_any(n);
  heap_id text = heap->allocate(4);
  heap->write(text, {'A', 0, 'B', 0});
  std::vector<unsigned char> cell(4);
  Put(cell, 0, text, 4);
  heap->write(matrix, cell, 8);
  auto t = open_table(n);
  EXPECT_EQ(t->read_cell(0, 0x3002001F), (std::vector<unsigned char>{'A', 0, 'B', 0}));
  EXPECT_EQ(t->get_cell_size(0, 0x3002001F), 4u);
  EXPECT_EQ(read_prop<std::wstring>(const_table_row(0, t), 0x3002001F), L"AB");
  auto dev = t->open_cell_stream(0, 0x3002001F);
  EXPECT_EQ(dev.read_all().size(), 4u);
}

TEST(LtpTable, EmptyAndDamagedLayoutsAreHandled) {
  auto t = open_table(BuildTable("unicode", kCols, kEnds, {}));
  EXPECT_EQ(t->size(), 0u);
  EXPECT_THROW(t->get_row_id(0), std::out_of_range);

  auto text = [](const std::vector<Column>& cols, std::array<uint16_t, 4> ends, unsigned char sig = 0x7C) {
    try {
      open_table(BuildTable("unicode", cols, ends, {}, sig));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("opened");
  };
  EXPECT_EQ(text(kCols, kEnds, 0x7D), "heap_sig_tc expected");
  EXPECT_EQ(text(kCols, {0, 0, 0, 0}), "table row width 0");
  EXPECT_EQ(text(kCols, {20, 18, 23, 24}), "invalid table row layout");
  EXPECT_EQ(text({{0x30010003, 21, 4, 1}}, kEnds), "column outside the table row");
  EXPECT_EQ(text({{0x30010003, 4, 4, 8}}, kEnds), "column outside the table row");  // bit past the bitmap
  EXPECT_EQ(text({{0x30010003, 4, 3, 1}}, kEnds), "invalid column size");
  // Two descriptors of one property id: the later wins.
  auto dup = open_table(BuildTable("unicode", {{0x30010003, 4, 4, 1}, {0x30010002, 20, 2, 4}}, kEnds, {}));
  EXPECT_EQ(dup->get_prop_type(0x30010000), 2u);
}

TEST(LtpTable, RowIndexPastTheMatrixIsRefused) {
  // Two row ids in the index but one row in the matrix.
  node n = BuildTable("unicode", kCols, kEnds, {Row(0x10, 1, 0, 0, 0, false, 0x80)});
  auto heap = heap_impl::open_shared_any(n);
  auto info = heap->read(heap->get_root_id());
  heap_id index;
  std::memcpy(&index, info.data() + 10, 4);
  open_bth<unsigned int, unsigned int>(heap, index)->insert(0x20, 5);
  auto t = open_table(n);
  EXPECT_THROW(t->lookup_row(0x20), std::out_of_range);
  EXPECT_EQ(t->lookup_row(0x10), 0u);
}

TEST(LtpTable, TableHandleAndSpecialNodes) {
  EXPECT_THROW(open_table(EmptyNode(TestDb("unicode"), 0x730)), not_implemented);
  // A heap whose user root is empty has no table.
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_tc);
  EXPECT_FALSE(open_table(heap->get_node()));
  try {
    table t(heap->get_node());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to construct table for node");
  }
  EXPECT_EQ(get_column_width(0x000B), 1u);
  EXPECT_EQ(get_column_width(0x0040), 8u);
  EXPECT_EQ(get_column_width(0x1102), 4u);
  EXPECT_THROW(get_column_width(0x0001), std::invalid_argument);
}

// A row matrix in a subnode: rows never straddle a block; each variant's block size decides how
// many rows a block holds. The subnode used is one of the fixture's (node 0x200044, subnode 0x3f,
// whose subnode 0x7f holds one full block and 9 bytes more).
TEST(LtpTable, RowsInASubnodeFollowTheVariantsBlockSize) {
  struct Case {
    const char* db;
    ulonglong block;
  };
  for (const Case& c : {Case{"basic_ansi_enc0", 8180}, Case{"basic_unicode_enc0", 8176}, Case{"plain_ost", 65512}}) {
    for (uint16_t width : {100, 9}) {
      SCOPED_TRACE(std::string(c.db) + " width " + std::to_string(width));
      auto db = TestDb(c.db);
      node holder = db->lookup_node(0x200044).lookup(0x3f);
      std::vector<unsigned char> matrix = holder.lookup(0x7f).read_all();
      ASSERT_EQ(matrix.size(), c.block + 9);
      // The heap is made in a Unicode file (the layout is the same; HIDs of block 0 read alike).
      auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_tc);
      heap_id index = create_bth<unsigned int, unsigned int>(*heap);
      if (db->get_file_version() <= 15) index = create_bth<unsigned int, unsigned short>(*heap);
      std::vector<unsigned char> info(22 + 16);
      info[0] = 0x7C;
      info[1] = 2;
      uint16_t ends[4] = {8, 8, 8, width};
      for (int i = 0; i < 4; ++i) Put(info, 2 + 2 * i, ends[i], 2);
      Put(info, 10, index, 4);
      Put(info, 14, 0x7f, 4);
      Put(info, 22, 0x67F20003, 4);
      info[28] = 4;
      Put(info, 30, 0x30010003, 4);
      Put(info, 34, 4, 2);
      info[36] = 4;
      info[37] = 1;
      heap_id hinfo = heap->allocate(info.size());
      heap->write(hinfo, info);
      heap->set_root_id(hinfo);
      node table_node = copy_node(holder);
      std::vector<unsigned char> bytes = heap->get_node().read_all();
      table_node.assign(bytes);

      auto t = open_table(table_node);
      ulonglong rpb = c.block / width;
      if (std::string(c.db) == "plain_ost") EXPECT_EQ(dynamic_cast<ost2013_table&>(*t).rows_per_block(), rpb);
      else if (db->get_file_version() <= 15) EXPECT_EQ(dynamic_cast<ansi_table&>(*t).rows_per_block(), rpb);
      else EXPECT_EQ(dynamic_cast<unicode_table&>(*t).rows_per_block(), rpb);
      if (width == 100) {
        EXPECT_EQ(rpb, std::string(c.db) == "plain_ost" ? 655u : 81u);
      }
      ASSERT_EQ(t->size(), rpb + 9 / width);
      auto id_at = [&](size_t off) {
        return static_cast<unsigned int>(matrix[off] | matrix[off + 1] << 8 | matrix[off + 2] << 16 |
                                         static_cast<unsigned int>(matrix[off + 3]) << 24);
      };
      EXPECT_EQ(t->get_row_id(0), id_at(0));
      EXPECT_EQ(t->get_row_id(rpb - 1), id_at((rpb - 1) * width));
      if (width == 9) {  // first row of block 1
        EXPECT_EQ(t->get_row_id(rpb), id_at(c.block));
      }
      EXPECT_THROW(t->get_row_id(t->size()), std::out_of_range);
    }
  }
}
