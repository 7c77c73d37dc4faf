#pragma once
// Table contexts (MS-PST 2.3.4): rows of fixed-width cells inside one node, with a row index
// keyed by row id. Reading; the table is always held through shared handles.
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pst/ltp/property.h"
#include "pst/ndb/ndb_format.h"

namespace cvpst {

namespace disk {
#pragma pack(push, 1)
struct tc_header {  // TCINFO without its column descriptors
  uint8_t signature;
  uint8_t num_columns;
  uint16_t size_offsets[4];
  uint32_t row_btree_id;
  uint32_t row_matrix_id;
  uint32_t unused;
};
struct column_description {  // TCOLDESC
  uint32_t tag;
  uint16_t data_offset;
  uint8_t size;
  uint8_t bit_offset;
};
#pragma pack(pop)
static_assert(std::endian::native == std::endian::little,
              "the packed on-disk structs hold the file's little-endian fields as the machine's own");
static_assert(sizeof(tc_header) == 22);
static_assert(sizeof(column_description) == 8);
}  // namespace disk

// The four entries of TCINFO's rgib: where the row's 4- and 8-byte cells end, then its 2-byte
// cells, its 1-byte cells, and its cell-existence bitmap (the row width).
enum tci_offset : unsigned int { TCI_4b = 0, TCI_2b = 1, TCI_1b = 2, TCI_bm = 3 };

// The second parameter of basic_table, a layout tag of ndb_format.h, picks the row-matrix block size.

// Cell width of a property type in a row: 1, 2, 4 or 8 (variable types hold an HNID).
size_t get_column_width(unsigned short type);

class table_impl : public std::enable_shared_from_this<table_impl> {
 public:
  virtual ~table_impl() = default;
  virtual ulonglong lookup_row(unsigned int row_id) const = 0;
  // The row of that id, or nothing when the table lacks it (lookup_row throws key_not_found).
  virtual std::optional<ulonglong> find_row(unsigned int row_id) const;
  virtual const node& get_node_const() const = 0;
  virtual node& get_node() = 0;
  virtual ulonglong get_cell_value(ulonglong row, prop_tag tag) const = 0;
  virtual std::vector<unsigned char> read_cell(ulonglong row, prop_tag tag) const = 0;
  virtual hnid_stream_device open_cell_stream(ulonglong row, prop_tag tag) = 0;
  virtual std::vector<prop_tag> get_prop_list() const = 0;
  virtual unsigned short get_prop_type(prop_tag tag) const = 0;
  virtual unsigned int get_row_id(ulonglong row) const = 0;
  virtual ulonglong size() const = 0;
  virtual bool prop_exists(ulonglong row, prop_tag tag) const = 0;
  virtual ulonglong get_cell_size(ulonglong row, prop_tag tag) const = 0;
  virtual bool has_column(prop_tag tag) const = 0;

  // Changes stay in the node's blocks until save() queues them and the database commits.
  virtual void save() = 0;
  // Keeps the table's heap in memory until save() (see heap_impl::hold_data): for a new
  // item's table filled cell by cell.
  virtual void hold_in_memory() = 0;
  // Appends a zeroed row with that row id; its row number.
  virtual ulonglong add_row(unsigned int row_id) = 0;
  virtual void add_column(prop_tag tag) = 0;
  virtual void delete_row(ulonglong row) = 0;
  virtual void delete_cell_value(ulonglong row, prop_tag tag) = 0;
  // The low cell-width bytes of value.
  virtual void set_cell_value(ulonglong row, prop_tag tag, ulonglong value) = 0;
  // A variable-size value; PT_STRING8 cells take UTF-16LE text and store it in the file's code page.
  virtual void write_cell(ulonglong row, prop_tag tag, const std::vector<unsigned char>& value) = 0;

  // The bytes of a table held in memory (hold_in_memory, or one on a detached heap), its row
  // being filled in them: what take_image takes. Empty where none are held or the matrix lies in
  // a subnode.
  virtual std::vector<unsigned char> image_bytes() = 0;
  // A table held in memory whose bytes are `before` (image_bytes) takes `after` in their place,
  // as if it had taken here the steps that made `after` from `before` on a detached heap
  // (open_detached_table): the same bytes, written with the node as the steps' would be. False,
  // and nothing changed, where it holds other bytes.
  virtual bool take_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) = 0;
  // The same for an image whose rows have stand-in ids, ascending in row order, in a row index of
  // one leaf: its rows take `ids` (ascending too) in the matrix and the row index, the bytes
  // adding the rows with them gives. False, and nothing changed, where it does not fit.
  virtual bool take_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                          const std::vector<unsigned int>& ids) = 0;
};

// A table holds at most this many columns (the column count is one byte).
inline constexpr size_t table_max_columns = 255;

// Opens the table context of a node; empty when its TCINFO allocation is empty.
std::shared_ptr<table_impl> open_table(const node& n);
// Replaces the node's data by an empty table with the row id and row version columns, then
// adds the given columns; the table over the node.
std::shared_ptr<table_impl> create_table(const node& n, const std::vector<prop_tag>& columns = {});
// A Unicode file's table over a detached heap (heap_impl::detached) holding a table's bytes: a
// thread that may not touch the file takes the steps a held table of a node would take, with the
// same bytes (image_bytes), for the node's table to take (take_image). A step that needs the node
// or the file (a value or a row matrix too large for the heap, 8-bit text in the file's code
// page, a save) throws detached_refusal.
std::shared_ptr<table_impl> open_detached_table(std::shared_ptr<heap_impl> heap);
// The table of a node whose data are `before`, held in memory (hold_in_memory) with `after` in
// their place: opening the table, holding it and take_image in one, without reading the table
// twice. Null, and nothing opened, where the node holds other data or the file is not Unicode.
std::shared_ptr<table_impl> open_table_from_image(const node& n, const std::vector<unsigned char>& before,
                                                  const std::vector<unsigned char>& after);

template <typename IndexValue, typename Variant>
class basic_table : public table_impl {
 public:
  explicit basic_table(const node& n);
  // Over a heap opened already: a detached one (open_detached_table) or one holding a node's data
  // (open_table_from_image).
  explicit basic_table(std::shared_ptr<heap_impl> heap);

  ulonglong lookup_row(unsigned int row_id) const override;
  std::optional<ulonglong> find_row(unsigned int row_id) const override;
  // For the node's id and database: its data may still lack the row being filled.
  const node& get_node_const() const override { return m_heap->get_node(); }
  // The node with every cell written into it: who holds it may read or save it.
  node& get_node() override {
    flush_row();
    return m_heap->get_node();
  }
  ulonglong get_cell_value(ulonglong row, prop_tag tag) const override;
  std::vector<unsigned char> read_cell(ulonglong row, prop_tag tag) const override;
  hnid_stream_device open_cell_stream(ulonglong row, prop_tag tag) override;
  std::vector<prop_tag> get_prop_list() const override;
  unsigned short get_prop_type(prop_tag tag) const override;
  unsigned int get_row_id(ulonglong row) const override;
  ulonglong size() const override;
  bool prop_exists(ulonglong row, prop_tag tag) const override;
  ulonglong get_cell_size(ulonglong row, prop_tag tag) const override;
  bool has_column(prop_tag tag) const override { return m_columns.count(tag_id(tag)) != 0; }

  void save() override;
  void hold_in_memory() override { m_heap->hold_data(); }
  ulonglong add_row(unsigned int row_id) override;
  void add_column(prop_tag tag) override;
  void delete_row(ulonglong row) override;
  void delete_cell_value(ulonglong row, prop_tag tag) override;
  void set_cell_value(ulonglong row, prop_tag tag, ulonglong value) override;
  void write_cell(ulonglong row, prop_tag tag, const std::vector<unsigned char>& value) override;
  std::vector<unsigned char> image_bytes() override;
  bool take_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) override;
  bool take_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                  const std::vector<unsigned int>& ids) override;

  ulonglong rows_per_block() const;
  bool matrix_in_subnode() const { return m_matrix_node != nullptr; }
  static ulonglong block_data_size();

 private:
  // Reads the table's layout, row index and matrix from its heap.
  void load();
  // Gives the rows these ids in place of theirs (take_image with ids); false, nothing changed,
  // where they or the row index do not fit.
  bool renumber_rows(const std::vector<unsigned int>& ids);
  const disk::column_description& column(prop_tag tag) const;
  std::vector<unsigned char> read_exists_bitmap(ulonglong row) const;
  ulonglong read_fixed_cell(ulonglong row, unsigned int offset, unsigned int width) const;
  void read_row_bytes(ulonglong row, unsigned int offset, unsigned char* out, size_t width) const;

  std::vector<unsigned char> read_info() const;
  void write_info(const std::vector<unsigned char>& info);
  // Writes bytes of the matrix held here into its heap allocation, at the same offset.
  void store_matrix_bytes(size_t offset, size_t size);
  void write_row_bytes(ulonglong row, unsigned int offset, const std::vector<unsigned char>& bytes);
  void write_exists_bitmap(ulonglong row, const std::vector<unsigned char>& bitmap);
  void change_exists_bit(ulonglong row, unsigned int bit, bool set);
  // Every row of the matrix, in order, each `width` bytes.
  std::vector<unsigned char> load_all_rows(ulonglong width) const;
  // Writes a whole matrix into the row-matrix subnode, one block of whole rows at a time.
  void store_rows_in_subnode(const std::vector<unsigned char>& rows);
  // Writes the row being filled into the matrix, if there is one.
  void flush_row();

  std::shared_ptr<bth_node<unsigned int, IndexValue>> m_rows;
  std::shared_ptr<heap_impl> m_heap;
  std::vector<unsigned char> m_matrix;
  // The row add_row appended last while its cells are set: set_cell_value fills m_row, and the
  // row reaches the matrix in one write when anything else touches the matrix or the table is
  // saved. Its block is already changed by add_row, so the later write takes no block id of its
  // own and the file comes out as with one write per cell.
  static constexpr ulonglong no_row = ~0ull;
  ulonglong m_pending_row = no_row;
  std::vector<unsigned char> m_row;  // the pending row, or a row on its way through set_cell_value
  std::shared_ptr<node> m_matrix_node;
  std::map<unsigned int, disk::column_description> m_columns;
  uint16_t m_offsets[4] = {};  // by tci_offset
};

using ansi_table = basic_table<unsigned short, unsigned int>;
using unicode_table = basic_table<unsigned int, unsigned long long>;
using ost2013_table = basic_table<unsigned int, ost2013_type>;

// Owning handle; copies share the table.
class table {
 public:
  explicit table(const node& n);
  explicit table(std::shared_ptr<table_impl> impl) : m_pimpl(std::move(impl)) {}
  table_impl& operator*() const { return *m_pimpl; }
  table_impl* operator->() const { return m_pimpl.get(); }
  const std::shared_ptr<table_impl>& get_impl() const { return m_pimpl; }

 private:
  std::shared_ptr<table_impl> m_pimpl;
};

// One row seen as a property object.
class const_table_row : public const_property_object {
 public:
  const_table_row(ulonglong row, std::shared_ptr<table_impl> table)
      : m_row(row), m_table(std::move(table)) {}

  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const override;
  std::vector<prop_tag> get_prop_list() const override;
  unsigned short get_prop_type(prop_tag tag) const override { return m_table->get_prop_type(tag); }
  bool prop_exists(prop_tag tag) const override { return m_table->prop_exists(m_row, tag); }
  ulonglong size(prop_tag tag) const override { return m_table->get_cell_size(m_row, tag); }
  hnid_stream_device open_prop_stream(prop_tag tag) override;
  unsigned char get_value_1(prop_tag tag) const override {
    return static_cast<unsigned char>(m_table->get_cell_value(m_row, tag));
  }
  unsigned short get_value_2(prop_tag tag) const override {
    return static_cast<unsigned short>(m_table->get_cell_value(m_row, tag));
  }
  unsigned int get_value_4(prop_tag tag) const override {
    return static_cast<unsigned int>(m_table->get_cell_value(m_row, tag));
  }
  ulonglong get_value_8(prop_tag tag) const override { return m_table->get_cell_value(m_row, tag); }
  std::vector<unsigned char> get_value_variable(prop_tag tag) const override {
    return m_table->read_cell(m_row, tag);
  }

  ulonglong get_row() const { return m_row; }

 private:
  ulonglong m_row;
  std::shared_ptr<table_impl> m_table;
};

}  // namespace cvpst
