#pragma once
// Heap-on-node (MS-PST 2.3.1): many small allocations inside one node's data stream, addressed
// by HID (block index << 16 | 1-based allocation index << 5).
#include <bit>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "pst/ndb/block.h"
#include "pst/ndb/node.h"

namespace cvpst {

using heap_id = unsigned int;
using heapnode_id = unsigned int;  // HID when the low five bits are 0, else a subnode's NID

inline constexpr bool is_subnode_id(heapnode_id id) { return (id & 0x1F) != 0; }

inline constexpr unsigned char heap_sig = 0xEC;
inline constexpr unsigned char heap_sig_pc = 0xBC;
inline constexpr unsigned char heap_sig_tc = 0x7C;
inline constexpr unsigned char heap_sig_bth = 0xB5;
inline constexpr size_t heap_max_alloc_size = 3580;
// The allocation index has 11 bits.
inline constexpr unsigned int heap_max_allocs_per_block = 2047;

namespace disk {
#pragma pack(push, 1)
struct heap_first_header {  // HNHDR
  uint16_t page_map_offset;
  uint8_t signature;
  uint8_t client_signature;
  uint32_t root_id;
  uint8_t page_fill_levels[4];
};
struct heap_page_header {  // HNPAGEHDR
  uint16_t page_map_offset;
};
struct heap_page_fill_header {  // HNBITMAPHDR
  uint16_t page_map_offset;
  uint8_t page_fill_levels[64];
};
#pragma pack(pop)
static_assert(std::endian::native == std::endian::little,
              "the packed on-disk structs hold the file's little-endian fields as the machine's own");
static_assert(sizeof(heap_first_header) == 12);
static_assert(sizeof(heap_page_fill_header) == 66);
}  // namespace disk

// Bounded record reads and writes at a byte offset of a data block (or one of its pages).
template <typename T>
T read_at(data_block& block, ulonglong offset) {
  ulonglong size = block.get_total_size();
  if (offset >= size) throw std::out_of_range("offset >= size()");
  if (size < offset + sizeof(T)) throw std::out_of_range("sizeof(T) + offset >= size()");
  T value;
  block.read_raw(reinterpret_cast<unsigned char*>(&value), sizeof(T), offset);
  return value;
}

// Writes into the node's data, copy-on-write.
template <typename T>
void write_at(node_impl& n, const T& value, ulonglong offset) {
  ulonglong size = n.size();
  if (offset >= size) throw std::out_of_range("offset >= size()");
  if (size < offset + sizeof(T)) throw std::out_of_range("sizeof(T) + offset >= size()");
  n.write(reinterpret_cast<const unsigned char*>(&value), sizeof(T), offset);
}

// Copies up to buffer.size() bytes of page `index` of the node's data from offset; the count
// copied. An empty buffer reads nothing.
size_t read_node_block(const node& n, std::vector<unsigned char>& buffer, ulonglong index, ulonglong offset);

template <typename K, typename V> class bth_node;
struct bth_context;

class heap_impl : public std::enable_shared_from_this<heap_impl> {
 public:
  // Opened on a private copy of the node; an empty node gets a fresh heap with that signature.
  static std::shared_ptr<heap_impl> open_creating(const node& n, unsigned char client_sig);
  // The same, holding the data from the start (hold_data). An empty node's heap is made in
  // memory, where the steps in the node would rewrite its block every time; the node takes the
  // block ids those steps take, so that the file is the same.
  static std::shared_ptr<heap_impl> open_creating_held(const node& n, unsigned char client_sig);
  // Opened on a private copy, checking the heap signature only.
  static std::shared_ptr<heap_impl> open_copy(const node& n);
  // A heap on held bytes alone, with no node or file behind it (`data`, or an empty heap with
  // that signature when data is empty), for pages of `page_size` bytes: a thread that may not
  // touch the file fills it by the steps a node's held heap takes, with the same bytes, and the
  // node's own heap then takes them (hold_bytes). It never writes into a node.
  static std::shared_ptr<heap_impl> detached(ulonglong page_size, unsigned char client_sig,
                                             std::vector<unsigned char> data = {});
  // Opened on the caller's node itself, checking both signatures.
  static std::shared_ptr<heap_impl> open_shared(const node& n, unsigned char client_sig);
  // Opened on the caller's node itself, checking the heap signature only.
  static std::shared_ptr<heap_impl> open_shared_any(const node& n);

  explicit heap_impl(node n) : m_node(std::move(n)) {}

  const node& get_node() const { return m_node; }
  node& get_node() { return m_node; }
  // Not for a detached heap.
  const shared_db_ptr& get_db() const { return m_node.get_impl()->get_db(); }

  // Writes an empty heap (18 bytes) over the node's data.
  void create_heap(unsigned char client_sig);

  disk::heap_first_header read_header() const;
  void write_header(const disk::heap_first_header& header);
  heap_id get_root_id() const { return read_header().root_id; }
  void set_root_id(heap_id id);
  unsigned char get_client_signature() const { return read_header().client_signature; }

  ulonglong size(heap_id hid) const;
  // Fills buffer (its length is the count) from the allocation at offset.
  void read(heap_id hid, std::vector<unsigned char>& buffer, ulonglong offset = 0) const;
  void read(heap_id hid, unsigned char* out, size_t size, ulonglong offset = 0) const;
  // The whole allocation.
  std::vector<unsigned char> read(heap_id hid) const;
  void write(heap_id hid, const std::vector<unsigned char>& bytes, ulonglong offset = 0);
  void write(heap_id hid, const unsigned char* bytes, size_t size, ulonglong offset = 0);
  heap_id allocate(size_t size);
  // A new allocation holding these bytes (one rewrite of the block instead of two).
  heap_id allocate(const std::vector<unsigned char>& bytes);
  heap_id reallocate(heap_id hid, size_t size);
  // Inserts n bytes at offset `at` of a held allocation of old_size bytes, where its block has
  // room for them: the bytes reallocate and a write of the whole new content give, without that
  // content. False (nothing changed) where the allocation would move, is of another size, or no
  // data is held.
  bool insert_in_place(heap_id hid, size_t old_size, size_t at, const unsigned char* bytes, size_t n);
  void free(heap_id hid);

  // Number of heap blocks (pages of the node's data).
  ulonglong get_page_count() const;

  // From here on the heap works on a copy of the node's data held in memory, and
  // write_held_data puts it into the node in one write. A node filled in many small steps (a
  // new message's properties and tables) would otherwise rewrite its blocks at every step. The
  // node's own data is stale until then: whatever reads the node directly (its size, a save)
  // comes after write_held_data. The same steps give the same bytes either way.
  void hold_data();
  // Writes the held data into the node (nothing when none is held or it is unchanged); the
  // heap keeps holding it.
  void write_held_data();
  bool holds_data() const { return m_held; }
  // Made by detached: no node, no file.
  bool is_detached() const { return !m_node.get_impl(); }
  // The held data (empty when none is held).
  const std::vector<unsigned char>& held_data() const { return m_data; }
  // Holds these bytes in place of the node's data, as if they had been written step by step:
  // a copy of the data of another heap filled the same way. The node's data is stale as after
  // hold_data; write_held_data writes them.
  void hold_bytes(const std::vector<unsigned char>& data);

  // Root node of the property-context BTree-on-heap whose header is at that HID.
  template <typename K, typename V>
  std::shared_ptr<bth_node<K, V>> open_bth(heap_id root);

 private:
  struct page_map {
    unsigned int block = 0;
    uint16_t offset = 0;  // ibHnpm
    uint16_t num_allocs = 0;
    uint16_t num_frees = 0;
    std::vector<uint16_t> allocs;  // num_allocs + 1 offsets
  };
  struct location {
    page_map* map = nullptr;  // the kept map of the block
    unsigned int index = 0;  // 0-based allocation index
    uint16_t start = 0;
    uint16_t end = 0;
  };

  struct bounds {
    uint16_t start = 0;
    uint16_t end = 0;
  };

  unsigned int block_of(heap_id hid) const { return is_ost2013() ? hid >> 19 : hid >> 16; }
  // The page map of a block, parsed once and kept until the block's map changes: every read of
  // an allocation looks its place up there.
  const page_map& cached_map(unsigned int block) const {
    if (block < m_maps.size() && !m_maps[block].allocs.empty()) return m_maps[block];
    return read_map(block);
  }
  const page_map& read_map(unsigned int block) const;
  void forget_map(unsigned int block) const;
  void remember_map(unsigned int block, page_map&& map);
  bounds alloc_bounds(heap_id hid) const;
  // Both asked at nearly every step, and fixed for a file: asked of the database once.
  bool is_ost2013() const {
    if (m_layout_known == 0) know_layout();
    return m_layout_known == 2;
  }
  ulonglong page_size() const {
    if (m_layout_known == 0) know_layout();
    return m_page_size;
  }
  void know_layout() const;
  // The bytes of heap block `block`, read in place: in the held data, else in the node's
  // external block (kept alive by `held`).
  struct page_view {
    std::shared_ptr<external_block> held;
    const unsigned char* data = nullptr;
    size_t size = 0;
  };
  page_view read_page(unsigned int block) const;
  page_map read_page_map(unsigned int block, const page_view& page) const;
  // A record of the data at a byte offset, and its write (copy-on-write into the node, or into
  // the held data).
  template <typename T>
  T read_record(ulonglong offset) const;
  template <typename T>
  void write_record(const T& value, ulonglong offset);
  ulonglong data_size() const;
  location locate(heap_id hid) const;
  // The allocation's place, checked to hold n bytes from offset (hid 0 holds none).
  bounds locate_span(heap_id hid, ulonglong n, ulonglong offset) const;
  void check_within_map(const location& loc) const;
  unsigned int header_size(unsigned int block) const;
  unsigned int used_size(const page_map& map) const;
  unsigned char fill_level_of(unsigned int block) const;
  unsigned int append_block();
  // Writes a rebuilt block: header (with its fill level), content up to h, map. The content
  // starts at page offset content_from (the header's end, or later when the bytes before it
  // stand unchanged in the page already); null content with a size is that many zeros.
  void write_block(unsigned int block, const unsigned char* content, size_t content_size, page_map&& map,
                   unsigned int content_from = 0);
  void write_block_bytes(unsigned int block, const unsigned char* content, size_t content_size, page_map& map,
                         unsigned int content_from);
  heap_id allocate_with(size_t size, const std::vector<unsigned char>* bytes);
  void write_node_bytes(ulonglong offset, const unsigned char* bytes, size_t size);
  void resize_node(ulonglong size);

  node m_node;
  bool m_held = false;
  bool m_held_changed = false;
  std::vector<unsigned char> m_data;  // the held data
  mutable std::vector<page_map> m_maps;  // by block; one without offsets is not known
  // A block's bytes on their way into the node (write_block_bytes), kept for the next write.
  std::vector<unsigned char> m_write_head;
  std::vector<unsigned char> m_write_tail;
  mutable ulonglong m_page_size = 0;
  mutable unsigned char m_layout_known = 0;  // 0 not asked yet, 1 PST, 2 OST 2013
};

// Fill-level code of a block with that many free bytes.
unsigned char heap_fill_level(ulonglong free_bytes);
// Whether a block of that fill level takes a request of n bytes.
bool heap_level_qualifies(unsigned char level, size_t n);

// Reads the value behind an HNID: a heap allocation or a subnode's data. An input-seekable
// Boost iostreams device: wrap it in boost::iostreams::stream for a std::istream.
class hnid_stream_device {
 public:
  using char_type = char;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

  hnid_stream_device(std::shared_ptr<heap_impl> heap, heap_id hid);
  explicit hnid_stream_device(node subnode);

  // Up to n bytes; -1 at the end.
  std::streamsize read(char* buffer, std::streamsize n);
  // way 0 from the beginning, 1 from the current position, 2 from the end; clamped.
  std::streamoff seek(std::streamoff offset, int way);
  std::streampos seek(std::streamoff offset, std::ios_base::seekdir way) {
    return seek(offset, way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? 1 : 2);
  }
  ulonglong size() const;
  bool is_subnode() const { return m_is_subnode; }
  // The whole value from the current position to the end.
  std::vector<unsigned char> read_all();

 private:
  bool m_is_subnode;
  ulonglong m_pos = 0;
  heap_id m_hid = 0;
  std::shared_ptr<heap_impl> m_heap;
  std::shared_ptr<node> m_node;
};

}  // namespace cvpst
