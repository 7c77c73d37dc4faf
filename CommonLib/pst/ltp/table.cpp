/*
 * Reads and writes tables whose column layout, row index and row matrix hang off one heap. load()
 * turns the heap's table info into m_offsets, m_columns and m_rows, and finds the matrix either in
 * the heap, with a copy in m_matrix, or in a subnode, m_matrix_node. Cell reads go through
 * read_row_bytes and cell writes end in write_row_bytes, which hide where the matrix lives. A row
 * that add_row has just appended gathers its cells in m_row until flush_row writes it, so methods
 * that work on the stored matrix flush first. Changes to the matrix's place or to the columns are
 * written back into the table info.
 */
#include "pst/ltp/table.h"

#include "core/text/TextEncoding.h"
#include "pst/ltp/bth.h"
#include "pst/ndb/ndb_format.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace cvpst {

namespace {

constexpr unsigned short ansi_last_version = 15;
constexpr unsigned short ost2013_version = 36;
constexpr node_id nid_gust_table = 0x730;

}  // namespace

// The width of a cell in the row, not of the value. For text, binary and the other types kept
// outside the row, the 4 bytes are the id that read_cell follows to the value. add_column lays out
// new cells by this; a type not listed throws, so no column can be added for it.
size_t get_column_width(unsigned short type) {
  switch (type) {
    case prop_type_boolean:
      return 1;
    case prop_type_short:
      return 2;
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
    case prop_type_object:
    case prop_type_string8:
    case prop_type_unicode:
    case prop_type_guid:
    case prop_type_binary:
      return 4;
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime:
      return 8;
    case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007:
    case 0x1014: case 0x101E: case 0x101F: case 0x1040: case 0x1048: case 0x1102:
      return 4;
    default:
      throw std::invalid_argument("invalid type");
  }
}

// Picks the table class by file version: up to 15 the ANSI one with 16-bit row numbers, 36 the one
// with larger blocks, anything else the Unicode one. An empty table info gives null, which the
// table constructor turns into an exception.
std::shared_ptr<table_impl> open_table(const node& n) {
  if (n.get_id() == nid_gust_table) throw not_implemented("gust table");
  std::shared_ptr<heap_impl> heap = heap_impl::open_shared_any(n);
  std::vector<unsigned char> info = heap->read(heap->get_root_id());
  if (info.empty()) return nullptr;
  // The id takes bytes 10 to 13, so 14 bytes are needed to read it. size() is called only for its
  // exception. A shorter info passes here and is refused by load().
  if (info.size() >= 14) {
    heap->size(DecodeFixed32(info.data() + 10));  // a bad row-index HID fails here
  }
  unsigned short version = n.get_impl()->get_db()->get_file_version();
  if (version <= ansi_last_version) return std::make_shared<ansi_table>(n);
  if (version == ost2013_version) return std::make_shared<ost2013_table>(n);
  return std::make_shared<unicode_table>(n);
}

// Builds a table with no rows and two built-in columns, then adds the others one at a time. A tag
// listed twice, or one of the built-in two, makes add_column throw duplicate_key.
std::shared_ptr<table_impl> create_table(const node& n, const std::vector<prop_tag>& columns) {
  auto heap = std::make_shared<heap_impl>(n);
  heap->create_heap(heap_sig_tc);
  bool ansi = n.get_impl()->get_db()->get_file_version() <= ansi_last_version;
  // The width of the index's values must match the IndexValue of the class open_table picks for
  // the same file version, or the records would be read at the wrong size.
  heap_id index = ansi ? create_bth<unsigned int, unsigned short>(*heap) : create_bth<unsigned int, unsigned int>(*heap);
  // The four numbers are running ends of the cell groups: 4- and 8-byte cells end at 8, the 2- and
  // 1-byte groups are empty and so end at 8 too, and one bitmap byte makes the row 9 bytes wide.
  // The matrix id 0 means no rows yet.
  disk::tc_header h{heap_sig_tc, 2, {8, 8, 8, 9}, index, 0, 0};
  disk::column_description cols[2] = {{pr_ltp_row_id, 0, 4, 0}, {pr_ltp_row_ver, 4, 4, 1}};
  std::vector<unsigned char> info(sizeof h + sizeof cols);
  std::memcpy(info.data(), &h, sizeof h);
  std::memcpy(info.data() + sizeof h, cols, sizeof cols);
  heap_id root = heap->allocate(info.size());
  heap->write(root, info);
  // Must come before open_table, which finds the table info through the root id.
  heap->set_root_id(root);
  std::shared_ptr<table_impl> t = open_table(n);
  for (prop_tag tag : columns) t->add_column(tag);
  return t;
}

// For a heap that has no node behind it. Such a table is limited to what fits in the heap: steps
// that need a subnode, the file's code page or a save throw detached_refusal.
std::shared_ptr<table_impl> open_detached_table(std::shared_ptr<heap_impl> heap) {
  if (!heap || !heap->is_detached()) throw std::invalid_argument("a detached heap expected");
  return std::make_shared<unicode_table>(std::move(heap));
}

// Opens the table with `after` as its heap bytes, provided that the node still holds exactly
// `before`. Null means the image does not apply, and the caller has to work on the node's own
// table instead.
std::shared_ptr<table_impl> open_table_from_image(const node& n, const std::vector<unsigned char>& before,
                                                  const std::vector<unsigned char>& after) {
  // Images are made in a Unicode file's layout (open_detached_table).
  const unsigned short version = n.get_impl()->get_db()->get_file_version();
  if (version <= ansi_last_version || version == ost2013_version || before.empty()) return nullptr;
  // The sizes are compared first, so a node of another length is turned down before its bytes are
  // compared.
  if (n.size() != before.size()) return nullptr;
  auto heap = std::make_shared<heap_impl>(n);
  heap->hold_data();
  if (heap->held_data() != before) return nullptr;
  heap->hold_bytes(after);
  // The constructor runs load(), so an image that does not parse as a table throws here instead of
  // giving null.
  return std::make_shared<unicode_table>(std::move(heap));
}

// Also the distance between the starts of two matrix blocks within the subnode: rows do not cross
// blocks, and the bytes left over at a block's end stay unused.
template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::block_data_size() {
  if constexpr (std::is_same_v<Variant, ost2013_type>) return 65512;
  else if constexpr (std::is_same_v<IndexValue, unsigned short>) return 8180;
  else return 8176;
}

template <typename IndexValue, typename Variant>
basic_table<IndexValue, Variant>::basic_table(const node& n) {
  m_heap = heap_impl::open_shared(n, heap_sig_tc);
  load();
}

template <typename IndexValue, typename Variant>
basic_table<IndexValue, Variant>::basic_table(std::shared_ptr<heap_impl> heap) : m_heap(std::move(heap)) {
  if (!m_heap) throw std::invalid_argument("a heap expected");
  if (m_heap->get_client_signature() != heap_sig_tc)
    throw sig_mismatch("heap_sig_tc expected", 0, 0, m_heap->get_client_signature(), heap_sig_tc);
  load();
}

// Rebuilds all cached state from the heap's bytes, so it is also run again after those bytes are
// replaced. It forgets a pending row, which is why take_image flushes before it gets here.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::load() {
  std::vector<unsigned char> info = m_heap->read(m_heap->get_root_id());
  // A detached heap has no node to ask, so errors then carry id 0.
  const node_id id = m_heap->is_detached() ? 0 : m_heap->get_node().get_id();
  if (info.empty() || info[0] != heap_sig_tc)
    throw sig_mismatch("heap_sig_tc expected", 0, id, info.empty() ? 0 : info[0], heap_sig_tc);
  if (info.size() < sizeof(disk::tc_header)) throw database_corrupt("table info too short");
  disk::tc_header h;
  std::memcpy(&h, info.data(), sizeof h);
  if (info.size() < sizeof h + size_t{h.num_columns} * sizeof(disk::column_description))
    throw database_corrupt("table info too short");

  std::memcpy(m_offsets, h.size_offsets, sizeof m_offsets);
  // Every cell read divides by the row width and trusts the group ends and column places.
  unsigned int width = m_offsets[TCI_bm];
  if (width == 0) throw database_corrupt("table row width 0");
  // The group ends must not decrease, or a group or the bitmap would have a negative size. The
  // least width is 4 because get_row_id reads the first four bytes of a row.
  if (width < 4 || m_offsets[TCI_4b] > m_offsets[TCI_2b] || m_offsets[TCI_2b] > m_offsets[TCI_1b] ||
      m_offsets[TCI_1b] > m_offsets[TCI_bm])
    throw database_corrupt("invalid table row layout");
  // With a wider row, rows_per_block() would be 0 for a matrix in a subnode, and finding a row's
  // block would divide by zero.
  if (width > block_data_size()) throw database_corrupt("table row wider than a block");

  m_rows = open_bth<unsigned int, IndexValue>(m_heap, h.row_btree_id);

  unsigned int bitmap_bytes = m_offsets[TCI_bm] - m_offsets[TCI_1b];
  m_columns.clear();
  for (unsigned int i = 0; i < h.num_columns; ++i) {
    disk::column_description c;
    std::memcpy(&c, info.data() + sizeof h + i * sizeof c, sizeof c);
    // Other sizes cannot be decoded as one integer; 8 is also the size of the buffer in
    // read_fixed_cell.
    if (c.size != 1 && c.size != 2 && c.size != 4 && c.size != 8) throw database_corrupt("invalid column size");
    // Cells must end before the bitmap, and the existence bit must lie inside it. With ends {8, 8,
    // 8, 9} the bitmap has one byte: bit 7 passes, while bit 8 gives 8 / 8 = 1 and is refused.
    if (unsigned{c.data_offset} + c.size > m_offsets[TCI_1b] || unsigned{c.bit_offset} / 8 >= bitmap_bytes)
      throw database_corrupt("column outside the table row");
    // The key is the upper half of the tag, without the type, so a lookup finds the column
    // whatever type the caller's tag has. Of two descriptors with the same id, the later one
    // stays.
    m_columns[c.tag >> 16] = c;
  }

  m_matrix_node.reset();
  m_matrix.clear();
  m_pending_row = no_row;
  // The kind of id tells where the rows are: a subnode, a heap allocation, or nowhere when it is
  // 0. In the last case m_matrix stays empty and size() is 0.
  if (is_subnode_id(h.row_matrix_id)) {
    if (m_heap->is_detached()) throw detached_refusal("a row matrix in a subnode");
    m_matrix_node = std::make_shared<node>(lookup_subnode(*m_heap->get_node().get_impl(), h.row_matrix_id));
  } else if (h.row_matrix_id != 0) {
    m_matrix = m_heap->read(h.row_matrix_id);
  }
}

// For a matrix in a subnode, the whole rows that fit in one block: 100-byte rows in blocks of 8176
// give 81, with 76 bytes unused. A matrix in the heap counts as a single block holding all rows.
template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::rows_per_block() const {
  if (m_matrix_node) return block_data_size() / m_offsets[TCI_bm];
  return m_matrix.size() / m_offsets[TCI_bm];
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::size() const {
  const ulonglong width = m_offsets[TCI_bm];
  if (!m_matrix_node) return m_matrix.size() / width;
  ulonglong total = m_matrix_node->size();
  if (total == 0) return 0;
  const ulonglong b = block_data_size();
  // Taking 1 off keeps an exactly full last block out of the full ones, so the division below
  // counts its rows. With 100-byte rows and a total of 8476, there is 1 full block with 81 rows,
  // and the other 300 bytes add 3, which makes 84.
  ulonglong full_blocks = (total - 1) / b;
  return full_blocks * rows_per_block() + (total - full_blocks * b) / width;
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::lookup_row(unsigned int row_id) const {
  ulonglong row = m_rows->lookup(row_id);
  // The row index comes from the file: a row past the matrix does not exist.
  if (row >= size()) throw std::out_of_range("row >= size()");
  return row;
}

// Answers a missing id without an exception, unlike lookup_row. An index entry that points past
// the matrix still throws, since that is damage and not absence.
template <typename IndexValue, typename Variant>
std::optional<ulonglong> basic_table<IndexValue, Variant>::find_row(unsigned int row_id) const {
  const IndexValue* row = m_rows->find(row_id);
  if (!row) return std::nullopt;
  if (*row >= size()) throw std::out_of_range("row >= size()");
  return *row;
}

// The general version for tables that do not override it: only the missing key becomes an empty
// answer, while other exceptions pass through.
std::optional<ulonglong> table_impl::find_row(unsigned int row_id) const {
  try {
    return lookup_row(row_id);
  } catch (const key_not_found<unsigned int>&) {
    return std::nullopt;  // nothing lost: the table has no such row, as the caller asks
  }
}

// The reference points into m_columns, so it should not be kept across add_column or load(), which
// change that map.
template <typename IndexValue, typename Variant>
const disk::column_description& basic_table<IndexValue, Variant>::column(prop_tag tag) const {
  auto it = m_columns.find(tag_id(tag));
  if (it == m_columns.end()) throw key_not_found<unsigned int>(tag);
  return it->second;
}

// The one way from a row number to its bytes. The offset and width are not checked against the
// row's width here: callers pass places that load() or add_column has set.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::read_row_bytes(ulonglong row, unsigned int offset, unsigned char* out,
                                                      size_t width) const {
  if (row >= size()) throw std::out_of_range("row >= size()");
  const ulonglong row_width = m_offsets[TCI_bm];
  // Must be tested first: the matrix still holds zeros for a pending row, and its cells exist only
  // in m_row.
  if (row == m_pending_row) {
    std::memcpy(out, m_row.data() + offset, width);
    return;
  }
  if (!m_matrix_node) {
    std::memcpy(out, m_matrix.data() + row * row_width + offset, width);
    return;
  }
  ulonglong rpb = rows_per_block();
  // Rows never cross a block, so one page is enough. With 100-byte rows and 81 to a block, row 100
  // is in page 1 at 19 * 100 = 1900.
  ulonglong in_block = (row % rpb) * row_width + offset;
  std::shared_ptr<external_block> page = get_data_block(*m_matrix_node->get_impl())->get_page(row / rpb);
  if (in_block >= page->get_total_size()) throw std::out_of_range("offset >= size()");
  if (in_block + width > page->get_total_size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  page->read_raw(out, width, in_block);
}

template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::read_exists_bitmap(ulonglong row) const {
  std::vector<unsigned char> bits(m_offsets[TCI_bm] - m_offsets[TCI_1b]);
  read_row_bytes(row, m_offsets[TCI_1b], bits.data(), bits.size());
  return bits;
}

// Shorter cells are widened with zero bits, so a 2-byte cell comes back as 0 to 65535 and signed
// values are not extended.
template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::read_fixed_cell(ulonglong row, unsigned int offset,
                                                           unsigned int width) const {
  unsigned char bytes[8] = {};
  read_row_bytes(row, offset, bytes, width);
  return CorvaneMIMEEngineCommon::DecodeLittleEndian(bytes, width);
}

// A column the table lacks counts as an absent property and does not throw.
template <typename IndexValue, typename Variant>
bool basic_table<IndexValue, Variant>::prop_exists(ulonglong row, prop_tag tag) const {
  auto it = m_columns.find(tag_id(tag));
  if (it == m_columns.end()) return false;
  std::vector<unsigned char> bits = read_exists_bitmap(row);
  unsigned int bit = it->second.bit_offset;
  // Bits count from the top of each byte: bit 10 is in byte 1 under the mask 0x80 >> 2, which is
  // 0x20.
  return (bits[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::get_cell_value(ulonglong row, prop_tag tag) const {
  // The bitmap decides, not the bytes: a cell that was deleted or never set still has bytes in the
  // row, and they must not pass for a value.
  if (!prop_exists(row, tag)) throw key_not_found<unsigned int>(tag);
  const disk::column_description& c = column(tag);
  return read_fixed_cell(row, c.data_offset, c.size);
}

// Takes the cell as an id and follows it, without looking at the column's type. Ask only for
// columns whose cell holds an id; numbers kept in the row itself come from get_cell_value.
template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::read_cell(ulonglong row, prop_tag tag) const {
  return read_hnid_value(m_heap, static_cast<heapnode_id>(get_cell_value(row, tag)));
}

template <typename IndexValue, typename Variant>
hnid_stream_device basic_table<IndexValue, Variant>::open_cell_stream(ulonglong row, prop_tag tag) {
  return open_hnid_stream(m_heap, static_cast<heapnode_id>(get_cell_value(row, tag)));
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::get_cell_size(ulonglong row, prop_tag tag) const {
  return hnid_value_size(m_heap, static_cast<heapnode_id>(get_cell_value(row, tag)));
}

// Lists the table's columns, whether or not a given row has a value in them; const_table_row
// filters this list by row.
template <typename IndexValue, typename Variant>
std::vector<prop_tag> basic_table<IndexValue, Variant>::get_prop_list() const {
  std::vector<prop_tag> tags;
  tags.reserve(m_columns.size());
  for (const auto& c : m_columns) tags.push_back(c.second.tag);
  return tags;
}

template <typename IndexValue, typename Variant>
unsigned short basic_table<IndexValue, Variant>::get_prop_type(prop_tag tag) const {
  // The type comes from the stored column, not from the argument, so a caller who knows only the
  // property's id can learn the type here.
  return tag_type(column(tag).tag);
}

// Reads offset 0 without consulting the columns or the bitmap. create_table puts the row id there,
// and insert_cell adds new cells behind it.
template <typename IndexValue, typename Variant>
unsigned int basic_table<IndexValue, Variant>::get_row_id(ulonglong row) const {
  return static_cast<unsigned int>(read_fixed_cell(row, 0, 4));
}


// ---- writing ----------------------------------------------------------------------------

namespace {

constexpr size_t info_rows_offset = 14;  // hnidRows in TCINFO
constexpr size_t heap_value_limit = heap_max_alloc_size - 1;  // larger values go to a subnode

}  // namespace

template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::read_info() const {
  std::vector<unsigned char> info = m_heap->read(m_heap->get_root_id());
  if (info.size() < sizeof(disk::tc_header)) throw database_corrupt("table info too short");
  return info;
}

// Overwrites the info in place, so it suits changes that keep its length, such as a new matrix id.
// add_column makes the info longer and reallocates it itself.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::write_info(const std::vector<unsigned char>& info) {
  m_heap->write(m_heap->get_root_id(), info);
}

// Copies a changed range of m_matrix to the same offset of its heap allocation. The allocation's
// id is read from the table info each time, as no member keeps it and a reallocation can change
// it.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::store_matrix_bytes(size_t offset, size_t size) {
  if (size == 0) return;
  unsigned char field[4];
  m_heap->read(m_heap->get_root_id(), field, sizeof field, info_rows_offset);
  m_heap->write(DecodeFixed32(field), m_matrix.data() + offset, size, offset);
}

template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::write_row_bytes(ulonglong row, unsigned int offset,
                                                       const std::vector<unsigned char>& bytes) {
  if (row >= size()) throw std::out_of_range("row >= size()");
  const ulonglong width = m_offsets[TCI_bm];
  if (!m_matrix_node) {
    const size_t at = static_cast<size_t>(row * width + offset);
    std::memcpy(m_matrix.data() + at, bytes.data(), bytes.size());
    // The heap holds the rest of the matrix as it is here already: only these bytes change.
    store_matrix_bytes(at, bytes.size());
    return;
  }
  if (bytes.empty()) return;
  ulonglong rpb = rows_per_block();
  // Steps over the unused end of each earlier block. For row 100 of 100-byte rows, 81 to a block
  // of 8176, this is 1 * 8176 + 1900 = 10076, plus the offset.
  ulonglong at = (row / rpb) * block_data_size() + (row % rpb) * width + offset;
  ulonglong total = m_matrix_node->size();
  if (at >= total) throw std::out_of_range("offset >= size()");
  if (at + bytes.size() > total) throw std::out_of_range("sizeof(T) + offset >= size()");
  m_matrix_node->write(bytes.data(), bytes.size(), at);
}

template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::write_exists_bitmap(ulonglong row, const std::vector<unsigned char>& bitmap) {
  if (row >= size()) throw std::out_of_range("row >= size()");
  // A longer bitmap would run into the next row, and a shorter one would leave old bits standing.
  if (bitmap.size() != static_cast<size_t>(m_offsets[TCI_bm] - m_offsets[TCI_1b]))
    throw std::invalid_argument("invalid exists_bitmap");
  write_row_bytes(row, m_offsets[TCI_1b], bitmap);
}

template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::change_exists_bit(ulonglong row, unsigned int bit, bool set) {
  std::vector<unsigned char> bits = read_exists_bitmap(row);
  unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
  if (set) bits[bit / 8] |= mask;
  else bits[bit / 8] &= static_cast<unsigned char>(~mask);
  write_exists_bitmap(row, bits);
}

// Stores the raw cell and marks it as existing. For values kept outside the row the caller passes
// their id, as write_cell does. An unknown column gives invalid_argument here, not the
// key_not_found of column().
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::set_cell_value(ulonglong row, prop_tag tag, ulonglong value) {
  if (row >= size()) throw std::out_of_range("row >= size()");
  auto it = m_columns.find(tag_id(tag));
  if (it == m_columns.end()) throw std::invalid_argument("invalid prop_tag");
  const disk::column_description c = it->second;
  if (c.size != 1 && c.size != 2 && c.size != 4 && c.size != 8) throw std::invalid_argument("invalid val");
  // The cell and its existence bit in one write of the row: a cell set is a write of the
  // matrix's block, and a new message's row takes dozens of them. The row add_row appended
  // last is only filled here; it is written once (flush_row).
  const bool pending = row == m_pending_row;
  // m_row doubles as the work buffer for other rows, so a pending row has to be written out before
  // the buffer is filled with this one, or its cells would be lost.
  if (!pending) {
    flush_row();
    m_row.resize(m_offsets[TCI_bm]);
    read_row_bytes(row, 0, m_row.data(), m_row.size());
  }
  CorvaneMIMEEngineCommon::EncodeLittleEndian(m_row.data() + c.data_offset, c.size, value);
  m_row[m_offsets[TCI_1b] + c.bit_offset / 8] |= static_cast<unsigned char>(0x80 >> (c.bit_offset % 8));
  if (!pending) write_row_bytes(row, 0, m_row);
}

// Does nothing when no row is pending, so it can be called before any step that needs the stored
// matrix to be complete.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::flush_row() {
  if (m_pending_row == no_row) return;
  const ulonglong row = m_pending_row;
  m_pending_row = no_row;
  write_row_bytes(row, 0, m_row);
}

// Only the existence bit is cleared; the cell's bytes, and a value they may point to, are left
// alone.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::delete_cell_value(ulonglong row, prop_tag tag) {
  if (row >= size()) throw std::out_of_range("row >= size()");
  // Without this, a later flush would write m_row over the matrix with the bit still set, and the
  // deleted cell would come back.
  flush_row();
  change_exists_bit(row, column(tag).bit_offset, false);
}

// Stores the value first, in the heap or in a subnode, and then puts its id into the cell. Only
// 4-byte columns can hold such an id.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::write_cell(ulonglong row, prop_tag tag, const std::vector<unsigned char>& value) {
  if (row >= size()) throw std::out_of_range("row >= size()");
  const disk::column_description& c = column(tag);
  if (c.size != 4) throw std::invalid_argument("invalid prop_tag");
  std::vector<unsigned char> converted;
  const std::vector<unsigned char>* bytes = &value;
  if (tag_type(c.tag) == prop_type_string8) {
    if (m_heap->is_detached()) throw detached_refusal("8-bit text in the file's code page");
    // Text arrives as UTF-16LE; 8-bit cells hold it in the file's code page.
    std::wstring text = CorvaneStringUtilities::UTF16LEBytesToWString(value.data(), value.size());
    std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> enc =
        m_heap->get_node().get_impl()->get_db()->get_text_encoding_info();
    // When the file names no encoding, code page 1252 is used.
    if (!enc) enc = CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(1252);
    converted = CorvaneStringUtilities::WStringToMultiBytes(text, enc);
    bytes = &converted;
  }
  heapnode_id id;
  // The length after conversion decides: 8-bit text may fit in the heap where its UTF-16 form
  // would not.
  if (bytes->size() > heap_value_limit) {
    if (m_heap->is_detached()) throw detached_refusal("a table value in a subnode");
    // A subnode of the table's node: its data, and so the row being filled, stays as it is.
    id = create_value_subnode(m_heap->get_node(), *bytes, true).get_id();
  } else {
    // An empty value is a zero-length allocation: it replaces what the cell held.
    id = m_heap->allocate(*bytes);
  }
  set_cell_value(row, tag, id);
}

// Appends a row under an unused id and answers its number. The index entry and the room in the
// matrix are made at once, but the cells reach the matrix only at the next flush_row.
template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::add_row(unsigned int row_id) {
  if (m_rows->contains(row_id)) throw duplicate_key<unsigned int>(row_id);
  flush_row();
  const ulonglong n = size();
  // The row index stores row numbers in 16 bits in ANSI files.
  if (n > std::numeric_limits<IndexValue>::max()) throw std::length_error("too many table rows");
  // insert answers the index to use from now on, so the result must replace m_rows.
  m_rows = m_rows->insert(row_id, static_cast<IndexValue>(n));
  const ulonglong width = m_offsets[TCI_bm];
  if (m_matrix_node) {
    const ulonglong b = block_data_size();
    ulonglong rpb = rows_per_block();
    ulonglong block = n / rpb;
    ulonglong total = m_matrix_node->size();
    ulonglong blocks = total == 0 ? 0 : (total - 1) / b + 1;
    // Bytes already taken in the block the row goes to, or 0 when it opens a new block. With
    // 100-byte rows, row 81 follows a total of 8100: block is 1 but only 1 block exists, so the
    // new size is 8176 + 0 + 100 = 8276 and the 76 bytes between stay unused.
    ulonglong used = block + 1 == blocks ? total - block * b : 0;
    m_matrix_node->resize(block * b + used + width);
  } else {
    std::vector<unsigned char> info = read_info();
    m_matrix.resize(m_matrix.size() + width, 0);
    heap_id rows = DecodeFixed32(info.data() + info_rows_offset);
    // Once the matrix outgrows a heap allocation it moves to a subnode: the rows are copied there,
    // the heap copy is released, and the info gets the subnode's id in place of the heap id.
    if (m_matrix.size() > heap_value_limit) {
      if (m_heap->is_detached()) throw detached_refusal("a row matrix in a subnode");
      m_matrix_node = std::make_shared<node>(create_value_subnode(get_node(), m_matrix, false));
      m_matrix.clear();
      if (rows != 0) m_heap->free(rows);
      EncodeFixed32(info.data() + info_rows_offset, m_matrix_node->get_id());
    } else {
      // Growing may change the id, so it goes back into the info even when the matrix stays in the
      // heap.
      rows = rows != 0 ? m_heap->reallocate(rows, m_matrix.size()) : m_heap->allocate(m_matrix.size());
      EncodeFixed32(info.data() + info_rows_offset, rows);
      m_heap->write(rows, m_matrix);
    }
    write_info(info);
  }
  // The new row is zero in the matrix (its block changed above); its cells gather in m_row.
  m_row.assign(width, 0);
  // Set before the two calls below, so that they fill m_row and do not write the matrix.
  m_pending_row = n;
  set_cell_value(n, pr_ltp_row_id, row_id);
  set_cell_value(n, pr_ltp_row_ver, 0);
  return n;
}

// Joins the rows without the gaps at block ends: a subnode of 8476 bytes with 100-byte rows gives
// 8100 + 300 = 8400. The width is a parameter because add_column calls this after m_offsets
// already has the new layout.
template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::load_all_rows(ulonglong width) const {
  if (!m_matrix_node) return m_matrix;
  std::vector<unsigned char> rows;
  const ulonglong b = block_data_size();
  const ulonglong total = m_matrix_node->size();
  for (ulonglong start = 0; start < total; start += b) {
    ulonglong whole = (std::min(b, total - start) / width) * width;
    size_t at = rows.size();
    rows.resize(at + whole);
    if (whole != 0) m_matrix_node->read(rows.data() + at, whole, start);
  }
  return rows;
}

// The reverse of load_all_rows: spreads packed rows over blocks, each block starting at a multiple
// of b.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::store_rows_in_subnode(const std::vector<unsigned char>& rows) {
  const ulonglong width = m_offsets[TCI_bm];
  const ulonglong b = block_data_size();
  const ulonglong rpb = b / width;
  const ulonglong count = rows.size() / width;
  // 84 rows of 100 bytes need 8176 + 3 * 100 = 8476. When the last block is full, its unused end
  // is included; that is less than a row, so size() still counts correctly.
  m_matrix_node->resize(b * (count / rpb) + (count % rpb) * width);
  const ulonglong chunk = rpb * width;
  for (ulonglong k = 0; k * chunk < rows.size(); ++k) {
    ulonglong len = std::min<ulonglong>(chunk, rows.size() - k * chunk);
    m_matrix_node->write(rows.data() + k * chunk, len, k * b);
  }
}

// Removes the row from the index, moves the numbers of the later rows down by one, and then closes
// the gap in the matrix.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::delete_row(ulonglong row) {
  const ulonglong n = size();
  if (row >= n) throw std::out_of_range("row >= size()");
  flush_row();
  // The index is changed while the matrix still has its old order, because the ids of this row and
  // the later ones are read from there.
  m_rows = m_rows->remove(get_row_id(row));
  for (ulonglong i = row + 1; i < n && m_rows->num_values() != 0; ++i) {
    unsigned int id = get_row_id(i);
    ulonglong v = m_rows->lookup(id);
    // After row 1 of 4 is deleted, the index entries 2 and 3 become 1 and 2. Entries at or below
    // the deleted number stay as they are.
    if (v > row) m_rows->modify(id, static_cast<IndexValue>(v - 1));
  }
  std::vector<unsigned char> info = read_info();
  const ulonglong width = m_offsets[TCI_bm];
  if (m_matrix_node) {
    std::vector<unsigned char> rows = load_all_rows(width);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(row * width),
               rows.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    if (!rows.empty()) {
      store_rows_in_subnode(rows);
      // The matrix keeps its subnode and thus its id, so the table info needs no write.
      return;
    }
    // A table without rows has no row matrix (hnidRows 0), as a new table has: readers take a
    // matrix, even an empty one, as rows, and an empty subnode as damage.
    EncodeFixed32(info.data() + info_rows_offset, 0);
    write_info(info);
    const node_id matrix = m_matrix_node->get_id();
    m_matrix_node.reset();
    // The info that no longer names the matrix goes to the node before the subnode is deleted.
    m_heap->write_held_data();
    m_heap->get_node().delete_subnode(matrix);
    return;
  }
  m_matrix.erase(m_matrix.begin() + static_cast<std::ptrdiff_t>(row * width),
                 m_matrix.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  heap_id rows = m_heap->reallocate(DecodeFixed32(info.data() + info_rows_offset), m_matrix.size());
  EncodeFixed32(info.data() + info_rows_offset, rows);
  if (!m_matrix.empty()) m_heap->write(rows, m_matrix);
  write_info(info);
}

namespace {

// Makes room for one more cell of `width` bytes in the row layout `ends` and answers the cell's
// offset: 4- and 8-byte cells go to the end of their group, 2-byte and 1-byte cells to the end of
// theirs; the groups behind it move up by the width.
unsigned int insert_cell(uint16_t (&ends)[4], unsigned int width) {
  // Group ends are cumulative, so a wider group pushes up its own end and those behind it. Adding
  // 4 bytes to {8, 8, 8, 9} puts the cell at 8 and gives {12, 12, 12, 13}.
  auto move_up_from = [&](tci_offset first) {
    for (unsigned int k = first; k <= TCI_bm; ++k) ends[k] = static_cast<uint16_t>(ends[k] + width);
  };
  const uint16_t w = static_cast<uint16_t>(width);
  unsigned int at;
  if (width == 4 || width == 8) {
    if (ends[TCI_4b] != 0) {
      at = ends[TCI_4b];
      move_up_from(TCI_4b);
    } else if (ends[TCI_2b] != 0) {
      at = ends[TCI_2b];
      ends[TCI_4b] = w;
      move_up_from(TCI_2b);
    } else {
      at = ends[TCI_1b];
      ends[TCI_4b] = ends[TCI_2b] = w;
      move_up_from(TCI_1b);
    }
  } else if (width == 2) {
    if (ends[TCI_2b] != 0) {
      at = ends[TCI_2b];
      move_up_from(TCI_2b);
    } else {
      at = ends[TCI_1b];
      ends[TCI_2b] = w;
      move_up_from(TCI_1b);
    }
  } else {
    // A 1-byte cell goes just before the bitmap: {8, 8, 8, 9} becomes {8, 8, 9, 10} with the cell
    // at 8.
    at = ends[TCI_1b];
    move_up_from(TCI_1b);
  }
  return at;
}

// The rows re-laid for a new cell of `width` bytes at `at`: the cell's zeros in place, the bytes
// behind it moved up (a bitmap grown by a byte gets a zero byte at the end), the new column's
// existence bit clear.
std::vector<unsigned char> relay_rows(const std::vector<unsigned char>& old_rows, ulonglong row_count,
                                      ulonglong old_width, const uint16_t (&ends)[4], unsigned int at,
                                      unsigned int width, unsigned int bit) {
  const ulonglong new_width = ends[TCI_bm];
  std::vector<unsigned char> rows(row_count * new_width, 0);
  for (ulonglong i = 0; i < row_count; ++i) {
    const unsigned char* from = old_rows.data() + i * old_width;
    unsigned char* to = rows.data() + i * new_width;
    std::memcpy(to, from, at);
    std::memcpy(to + at + width, from + at, old_width - at);
    // A spare bit in the old bitmap may have been set; left so, old rows would seem to have a
    // value in the new column.
    to[ends[TCI_1b] + bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  }
  return rows;
}

}  // namespace

// Changes the row layout, rewrites all rows to fit, and writes a new table info with the longer
// column list. Existing rows have no value in the new column.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::add_column(prop_tag tag) {
  if (has_column(tag)) throw duplicate_key<unsigned int>(tag);
  if (m_columns.size() >= table_max_columns) throw std::length_error("a table holds at most 255 columns");
  flush_row();
  // Kept aside because m_offsets changes below while the stored rows still have this width.
  const ulonglong old_width = m_offsets[TCI_bm];
  const unsigned int cell_width = static_cast<unsigned int>(get_column_width(tag_type(tag)));
  // The next bit after the present columns: the first one added to a new table gets bit 2. The
  // ninth column gets bit 8 and so needs a second bitmap byte.
  const unsigned int bit = static_cast<unsigned int>(m_columns.size());
  std::vector<unsigned char> info = read_info();
  // Must be taken before m_offsets changes, since size() divides by the current row width.
  const ulonglong row_count = size();

  // The existence bitmap takes a byte more when the new column's bit does not fit.
  if (static_cast<size_t>(m_offsets[TCI_bm] - m_offsets[TCI_1b]) * 8 < m_columns.size() + 1)
    m_offsets[TCI_bm] = static_cast<uint16_t>(m_offsets[TCI_bm] + 1);
  // Comes after the bitmap's growth, so the new end of the row moves up together with the other
  // group ends.
  const unsigned int at = insert_cell(m_offsets, cell_width);
  for (auto& entry : m_columns)
    if (entry.second.data_offset >= at)
      entry.second.data_offset = static_cast<uint16_t>(entry.second.data_offset + cell_width);
  m_columns[tag_id(tag)] = disk::column_description{tag, static_cast<uint16_t>(at), static_cast<uint8_t>(cell_width),
                                                    static_cast<uint8_t>(bit)};

  std::vector<unsigned char> old_rows = load_all_rows(old_width);
  // Cuts off bytes behind the last whole row, which size() does not count, so that the buffer
  // matches row_count.
  old_rows.resize(row_count * old_width);
  const std::vector<unsigned char> rows = relay_rows(old_rows, row_count, old_width, m_offsets, at, cell_width, bit);

  // The matrix stays where it is, moves from the heap into a subnode when it outgrows the heap, or
  // (a table without rows has no matrix, hnidRows 0: readers take a matrix as rows) stays absent.
  heap_id matrix_id = DecodeFixed32(info.data() + info_rows_offset);
  if (m_matrix_node) {
    store_rows_in_subnode(rows);
  } else if (rows.size() <= heap_value_limit) {
    m_matrix = rows;
    if (matrix_id != 0) matrix_id = m_heap->reallocate(matrix_id, m_matrix.size());
    else if (!m_matrix.empty()) matrix_id = m_heap->allocate(m_matrix.size());
    if (!m_matrix.empty()) m_heap->write(matrix_id, m_matrix);
  } else {
    if (m_heap->is_detached()) throw detached_refusal("a row matrix in a subnode");
    m_matrix_node = std::make_shared<node>(create_value_subnode(get_node(), {}, false));
    store_rows_in_subnode(rows);
    m_matrix_node->save();
    m_matrix.clear();
    matrix_id = m_matrix_node->get_id();
  }

  // TCINFO again: the new layout, the matrix and every column descriptor.
  disk::tc_header h;
  // Starting from the old header keeps the signature and the row index's id; only the fields set
  // below change.
  std::memcpy(&h, info.data(), sizeof h);
  h.num_columns = static_cast<uint8_t>(m_columns.size());
  std::memcpy(h.size_offsets, m_offsets, sizeof m_offsets);
  h.row_matrix_id = matrix_id;
  std::vector<unsigned char> out(sizeof h + m_columns.size() * sizeof(disk::column_description));
  std::memcpy(out.data(), &h, sizeof h);
  size_t k = 0;
  for (const auto& entry : m_columns)
    std::memcpy(out.data() + sizeof h + k++ * sizeof(disk::column_description), &entry.second,
                sizeof(disk::column_description));
  // The info grows with each column, so its allocation may move; the root id must follow, since
  // reads of the info start from it.
  heap_id root = m_heap->reallocate(m_heap->get_root_id(), out.size());
  m_heap->set_root_id(root);
  m_heap->write(root, out);
}

// Gives the heap's bytes as a full picture of the table. When the matrix is in a subnode, or the
// heap does not hold its data, the answer is empty, and take_image refuses an empty `before`.
template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::image_bytes() {
  flush_row();
  if (m_matrix_node || !m_heap->holds_data()) return {};
  return m_heap->held_data();
}

// Replaces the table's bytes with `after` if they are still exactly `before`. False means that
// nothing was replaced, though a pending row may have been written out.
template <typename IndexValue, typename Variant>
bool basic_table<IndexValue, Variant>::take_image(const std::vector<unsigned char>& before,
                                                  const std::vector<unsigned char>& after) {
  // Images are made in a Unicode file's layout (open_detached_table).
  if constexpr (!std::is_same_v<basic_table, unicode_table>) {
    return false;
  } else {
    if (m_heap->is_detached() || m_matrix_node || !m_heap->holds_data() || before.empty()) return false;
    // The row being filled is part of the bytes the image was made over.
    flush_row();
    if (m_heap->held_data() != before) return false;
    m_heap->hold_bytes(after);
    try {
      // The columns, index and matrix copy still describe the old bytes and must be read anew.
      load();
    } catch (...) {
      // An image this table cannot read: the bytes it held stand again, as they were.
      m_heap->hold_bytes(before);
      // The failed load may have replaced some members already, so they are rebuilt from the
      // restored bytes too.
      load();
      throw;
    }
    return true;
  }
}

// Takes the image and gives its rows new ids, as one step: if the ids cannot be applied, the old
// bytes are put back and reloaded.
template <typename IndexValue, typename Variant>
bool basic_table<IndexValue, Variant>::take_image(const std::vector<unsigned char>& before,
                                                  const std::vector<unsigned char>& after,
                                                  const std::vector<unsigned int>& ids) {
  if (!take_image(before, after)) return false;
  if (renumber_rows(ids)) return true;
  m_heap->hold_bytes(before);
  load();
  return false;
}

// Replaces the row ids in place, in the index leaf and in the matrix, without moving a record. The
// checks come before the first write, so false leaves the bytes unchanged.
template <typename IndexValue, typename Variant>
bool basic_table<IndexValue, Variant>::renumber_rows(const std::vector<unsigned int>& ids) {
  const ulonglong n = size();
  if (m_matrix_node || ids.size() != n || n == 0 || m_rows->get_level() != 0) return false;
  std::vector<unsigned int> old(n);
  for (ulonglong r = 0; r < n; ++r) {
    old[r] = get_row_id(r);
    // Old and new ids must both rise strictly with the row number. Then 3, 5, 9 can become 10, 11,
    // 12 and the leaf stays sorted; with other orders the records would have to move.
    if (r > 0 && (old[r] <= old[r - 1] || ids[r] <= ids[r - 1])) return false;
  }
  // The row index's one leaf holds (id, row) records in id order, which is row order here.
  constexpr size_t record = 4 + sizeof(IndexValue);
  std::vector<unsigned char> leaf = m_heap->read(m_rows->get_id());
  // In a Unicode table a record is 4 + 4 bytes, so 3 rows must give exactly 24. Any other length
  // means the leaf does not match the rows one to one.
  if (leaf.size() != n * record) return false;
  for (ulonglong r = 0; r < n; ++r) {
    unsigned char* at = leaf.data() + r * record;
    if (DecodeFixed32(at) != old[r] || CorvaneMIMEEngineCommon::DecodeLittleEndian(at + 4, sizeof(IndexValue)) != r)
      return false;
    EncodeFixed32(at, ids[r]);
  }
  m_heap->write(m_rows->get_id(), leaf);
  const ulonglong width = m_offsets[TCI_bm];
  const unsigned int id_at = column(pr_ltp_row_id).data_offset;
  for (ulonglong r = 0; r < n; ++r) EncodeFixed32(m_matrix.data() + r * width + id_at, ids[r]);
  store_matrix_bytes(0, m_matrix.size());
  // m_rows was opened over the old leaf, so the state is read again for lookups to find the new
  // ids.
  load();
  return true;
}

// The pending row comes first because flushing it changes the held heap bytes or the matrix
// subnode, which are written after it. The table's own node is saved last.
template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::save() {
  if (m_heap->is_detached()) throw detached_refusal("a detached table has no node to save");
  flush_row();
  m_heap->write_held_data();
  if (m_matrix_node) m_matrix_node->save();
  get_node().save();
}

// The member templates are defined in this source file, so other sources can link only to the
// combinations instantiated here; a new table variant needs its own line.
template class basic_table<unsigned short, unsigned int>;
template class basic_table<unsigned int, unsigned long long>;
template class basic_table<unsigned int, ost2013_type>;

// ---- handles and rows -------------------------------------------------------------------

table::table(const node& n) : m_pimpl(open_table(n)) {
  // open_table answers null for a node with an empty table info; throwing here means that a
  // constructed handle has a table behind it.
  if (!m_pimpl) throw std::runtime_error("unable to construct table for node");
}

std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> const_table_row::get_text_encoding_info() const {
  return m_table->get_node().get_impl()->get_db()->get_text_encoding_info();
}

// Keeps only the columns whose existence bit is set in this row.
std::vector<prop_tag> const_table_row::get_prop_list() const {
  std::vector<prop_tag> tags;
  for (prop_tag tag : m_table->get_prop_list())
    if (m_table->prop_exists(m_row, tag)) tags.push_back(tag);
  return tags;
}

hnid_stream_device const_table_row::open_prop_stream(prop_tag tag) {
  // The local copy shares ownership, so the table stays alive until the stream has been opened.
  std::shared_ptr<table_impl> hold = m_table;
  return hold->open_cell_stream(m_row, tag);
}

}  // namespace cvpst
