#include "pst/ltp/table.h"

#include <cstring>
#include <type_traits>

namespace cvpst {

namespace {

constexpr unsigned short ansi_last_version = 15;
constexpr unsigned short ost2013_version = 36;
constexpr node_id nid_gust_table = 0x730;

}  // namespace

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

std::shared_ptr<table_impl> open_table(const node& n) {
  if (n.get_id() == nid_gust_table) throw not_implemented("gust table");
  std::shared_ptr<heap_impl> heap = heap_impl::open_shared_any(n);
  std::vector<unsigned char> info = heap->read(heap->get_root_id());
  if (info.empty()) return nullptr;
  if (info.size() >= 14) {
    uint32_t row_index;
    std::memcpy(&row_index, info.data() + 10, 4);
    heap->size(row_index);  // a bad row-index HID fails here
  }
  unsigned short version = n.get_impl()->get_db()->get_file_version();
  if (version <= ansi_last_version) return std::make_shared<ansi_table>(n);
  if (version == ost2013_version) return std::make_shared<ost2013_table>(n);
  return std::make_shared<unicode_table>(n);
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::block_data_size() {
  if constexpr (std::is_same_v<Variant, ost2013_type>) return 65512;
  else if constexpr (std::is_same_v<IndexValue, unsigned short>) return 8180;
  else return 8176;
}

template <typename IndexValue, typename Variant>
basic_table<IndexValue, Variant>::basic_table(const node& n) {
  m_heap = heap_impl::open_shared(n, heap_sig_tc);
  std::vector<unsigned char> info = m_heap->read(m_heap->get_root_id());
  node_id id = n.get_id();
  if (info.empty() || info[0] != heap_sig_tc)
    throw sig_mismatch("heap_sig_tc expected", 0, id, info.empty() ? 0 : info[0], heap_sig_tc);
  if (info.size() < sizeof(disk::tc_header)) throw database_corrupt("table info too short");
  disk::tc_header h;
  std::memcpy(&h, info.data(), sizeof h);
  if (info.size() < sizeof h + size_t{h.num_columns} * sizeof(disk::column_description))
    throw database_corrupt("table info too short");

  std::memcpy(m_offsets, h.size_offsets, sizeof m_offsets);
  // Every cell read divides by the row width and trusts the group ends and column places.
  unsigned int width = m_offsets[3];
  if (width == 0) throw database_corrupt("table row width 0");
  if (width < 4 || m_offsets[0] > m_offsets[1] || m_offsets[1] > m_offsets[2] || m_offsets[2] > m_offsets[3])
    throw database_corrupt("invalid table row layout");
  if (width > block_data_size()) throw database_corrupt("table row wider than a block");

  m_rows = open_bth<unsigned int, IndexValue>(m_heap, h.row_btree_id);

  unsigned int bitmap_bytes = m_offsets[3] - m_offsets[2];
  for (unsigned int i = 0; i < h.num_columns; ++i) {
    disk::column_description c;
    std::memcpy(&c, info.data() + sizeof h + i * sizeof c, sizeof c);
    if (c.size != 1 && c.size != 2 && c.size != 4 && c.size != 8) throw database_corrupt("invalid column size");
    if (unsigned{c.data_offset} + c.size > m_offsets[2] || unsigned{c.bit_offset} / 8 >= bitmap_bytes)
      throw database_corrupt("column outside the table row");
    m_columns[c.tag >> 16] = c;
  }

  if (is_subnode_id(h.row_matrix_id)) {
    m_matrix_node = std::make_shared<node>(lookup_subnode(*n.get_impl(), h.row_matrix_id));
  } else if (h.row_matrix_id != 0) {
    m_matrix = m_heap->read(h.row_matrix_id);
  }
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::rows_per_block() const {
  if (m_matrix_node) return block_data_size() / m_offsets[3];
  return m_matrix.size() / m_offsets[3];
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::size() const {
  const ulonglong width = m_offsets[3];
  if (!m_matrix_node) return m_matrix.size() / width;
  ulonglong total = m_matrix_node->size();
  if (total == 0) return 0;
  const ulonglong b = block_data_size();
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

template <typename IndexValue, typename Variant>
const disk::column_description& basic_table<IndexValue, Variant>::column(prop_tag tag) const {
  auto it = m_columns.find(tag_id(tag));
  if (it == m_columns.end()) throw key_not_found<unsigned int>(tag);
  return it->second;
}

template <typename IndexValue, typename Variant>
void basic_table<IndexValue, Variant>::read_row_bytes(ulonglong row, unsigned int offset, unsigned char* out,
                                                      size_t width) const {
  if (row >= size()) throw std::out_of_range("row >= size()");
  const ulonglong row_width = m_offsets[3];
  if (!m_matrix_node) {
    std::memcpy(out, m_matrix.data() + row * row_width + offset, width);
    return;
  }
  ulonglong rpb = rows_per_block();
  ulonglong in_block = (row % rpb) * row_width + offset;
  std::shared_ptr<external_block> page = get_data_block(*m_matrix_node->get_impl())->get_page(row / rpb);
  if (in_block >= page->get_total_size()) throw std::out_of_range("offset >= size()");
  if (in_block + width > page->get_total_size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  page->read_raw(out, width, in_block);
}

template <typename IndexValue, typename Variant>
std::vector<unsigned char> basic_table<IndexValue, Variant>::read_exists_bitmap(ulonglong row) const {
  std::vector<unsigned char> bits(m_offsets[3] - m_offsets[2]);
  read_row_bytes(row, m_offsets[2], bits.data(), bits.size());
  return bits;
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::read_fixed_cell(ulonglong row, unsigned int offset,
                                                           unsigned int width) const {
  unsigned char bytes[8] = {};
  read_row_bytes(row, offset, bytes, width);
  ulonglong value = 0;
  for (unsigned int i = 0; i < width; ++i) value |= static_cast<ulonglong>(bytes[i]) << (8 * i);
  return value;
}

template <typename IndexValue, typename Variant>
bool basic_table<IndexValue, Variant>::prop_exists(ulonglong row, prop_tag tag) const {
  auto it = m_columns.find(tag_id(tag));
  if (it == m_columns.end()) return false;
  std::vector<unsigned char> bits = read_exists_bitmap(row);
  unsigned int bit = it->second.bit_offset;
  return (bits[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

template <typename IndexValue, typename Variant>
ulonglong basic_table<IndexValue, Variant>::get_cell_value(ulonglong row, prop_tag tag) const {
  if (!prop_exists(row, tag)) throw key_not_found<unsigned int>(tag);
  const disk::column_description& c = column(tag);
  return read_fixed_cell(row, c.data_offset, c.size);
}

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

template <typename IndexValue, typename Variant>
std::vector<prop_tag> basic_table<IndexValue, Variant>::get_prop_list() const {
  std::vector<prop_tag> tags;
  tags.reserve(m_columns.size());
  for (const auto& c : m_columns) tags.push_back(c.second.tag);
  return tags;
}

template <typename IndexValue, typename Variant>
unsigned short basic_table<IndexValue, Variant>::get_prop_type(prop_tag tag) const {
  return tag_type(column(tag).tag);
}

template <typename IndexValue, typename Variant>
unsigned int basic_table<IndexValue, Variant>::get_row_id(ulonglong row) const {
  return static_cast<unsigned int>(read_fixed_cell(row, 0, 4));
}

template class basic_table<unsigned short, unsigned int>;
template class basic_table<unsigned int, unsigned long long>;
template class basic_table<unsigned int, ost2013_type>;

// ---- handles and rows -------------------------------------------------------------------

table::table(const node& n) : m_pimpl(open_table(n)) {
  if (!m_pimpl) throw std::runtime_error("unable to construct table for node");
}

std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> const_table_row::get_text_encoding_info() const {
  return m_table->get_node().get_impl()->get_db()->get_text_encoding_info();
}

std::vector<prop_tag> const_table_row::get_prop_list() const {
  std::vector<prop_tag> tags;
  for (prop_tag tag : m_table->get_prop_list())
    if (m_table->prop_exists(m_row, tag)) tags.push_back(tag);
  return tags;
}

hnid_stream_device const_table_row::open_prop_stream(prop_tag tag) {
  std::shared_ptr<table_impl> hold = m_table;
  return hold->open_cell_stream(m_row, tag);
}

}  // namespace cvpst
