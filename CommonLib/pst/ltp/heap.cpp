#include "pst/ltp/heap.h"

#include <algorithm>

#include "pst/ndb/ndb_format.h"

namespace cvpst {

namespace {

constexpr unsigned short ost2013_version = 36;

// The least room a held heap starts with (a small allocation is the cheapest one).
constexpr size_t held_reserve = 1024;

// A heap without allocations: its header, and a page map of none at offset 12.
std::vector<unsigned char> empty_heap(unsigned char client_sig) {
  return {12, 0, heap_sig, client_sig, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0};
}

bool is_bitmap_block(unsigned int block) { return block >= 8 && (block - 8) % 128 == 0; }

unsigned int covering_bitmap(unsigned int block) { return ((block - 8) & ~127u) + 8; }

uint16_t get_u16(const unsigned char* bytes, size_t size, size_t offset) {
  // Bytes past the end read as zero.
  if (offset >= size) return 0;
  return static_cast<uint16_t>(
      CorvaneMIMEEngineCommon::DecodeLittleEndian(bytes + offset, std::min<size_t>(2, size - offset)));
}

void set_nibble(uint8_t& byte, unsigned int block, unsigned char level) {
  if (block % 2 == 0) byte = static_cast<uint8_t>((byte & 0xF0) | (level & 0x0F));
  else byte = static_cast<uint8_t>((byte & 0x0F) | ((level & 0x0F) << 4));
}

unsigned char get_nibble(uint8_t byte, unsigned int block) {
  return static_cast<unsigned char>(block % 2 == 0 ? (byte & 0x0F) : (byte >> 4));
}

}  // namespace

unsigned char heap_fill_level(ulonglong free_bytes) {
  static const ulonglong bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
  for (unsigned char i = 0; i < 15; ++i)
    if (free_bytes >= bounds[i]) return i;
  return 15;
}

bool heap_level_qualifies(unsigned char level, size_t n) {
  static const size_t limits[] = {0, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
  if (level == 0) return true;
  if (level >= 15) return false;
  return n < limits[level];
}

size_t read_node_block(const node& n, std::vector<unsigned char>& buffer, ulonglong index, ulonglong offset) {
  std::shared_ptr<external_block> page = get_data_block(*n.get_impl())->get_page(index);
  if (buffer.empty()) return 0;
  if (offset >= page->get_total_size()) throw std::out_of_range("offset >= size()");
  return page->read_raw(buffer.data(), buffer.size(), offset);
}

// ---- opening ----------------------------------------------------------------------------

namespace {

void check_signatures(const heap_impl& heap, bool check_client, unsigned char client_sig) {
  disk::heap_first_header h = heap.read_header();
  const node_id id = heap.is_detached() ? 0 : heap.get_node().get_id();
  if (h.signature != heap_sig) throw sig_mismatch("invalid heap_sig", 0, id, h.signature, heap_sig);
  if (check_client && h.client_signature != client_sig)
    throw sig_mismatch("invalid client_sig", 0, id, h.client_signature, client_sig);
}

}  // namespace

std::shared_ptr<heap_impl> heap_impl::open_creating(const node& n, unsigned char client_sig) {
  auto heap = std::make_shared<heap_impl>(copy_node(n));
  // Judged by the data size: a node rewritten in memory has no block id until it is saved.
  if (heap->m_node.size() == 0) heap->create_heap(client_sig);
  check_signatures(*heap, true, client_sig);
  return heap;
}

std::shared_ptr<heap_impl> heap_impl::open_creating_held(const node& n, unsigned char client_sig) {
  auto heap = std::make_shared<heap_impl>(copy_node(n));
  if (heap->m_node.size() != 0) {
    check_signatures(*heap, true, client_sig);
    heap->hold_data();
    return heap;
  }
  if (heap->is_ost2013()) throw not_implemented("heap allocation in OST 2013 files");
  // A heap made in the node gets a block for its first 18 bytes, and the first allocation in it
  // replaces that block by a copy (the page it reads is held meanwhile): two ids. The node's data
  // is written once more with the held data (write_held_data), which replaces its block again.
  const std::vector<unsigned char> empty = empty_heap(client_sig);
  heap->m_node.assign(empty);
  heap->get_db()->alloc_bid(false);
  heap->m_data.reserve(held_reserve);
  heap->m_data = empty;
  heap->m_held = true;
  heap->m_held_changed = true;
  return heap;
}

std::shared_ptr<heap_impl> heap_impl::detached(ulonglong page_size, unsigned char client_sig,
                                               std::vector<unsigned char> data) {
  if (page_size < heap_max_alloc_size + 64 || page_size > 0xFFFF) throw std::invalid_argument("heap page size");
  auto heap = std::make_shared<heap_impl>(node(nullptr));
  heap->m_page_size = page_size;
  heap->m_layout_known = 1;
  heap->m_data = data.empty() ? empty_heap(client_sig) : std::move(data);
  heap->m_data.reserve(held_reserve);
  heap->m_held = true;
  heap->m_held_changed = true;
  check_signatures(*heap, true, client_sig);
  return heap;
}

std::shared_ptr<heap_impl> heap_impl::open_copy(const node& n) {
  auto heap = std::make_shared<heap_impl>(copy_node(n));
  check_signatures(*heap, false, 0);
  return heap;
}

std::shared_ptr<heap_impl> heap_impl::open_shared(const node& n, unsigned char client_sig) {
  auto heap = std::make_shared<heap_impl>(n);
  check_signatures(*heap, true, client_sig);
  return heap;
}

std::shared_ptr<heap_impl> heap_impl::open_shared_any(const node& n) {
  auto heap = std::make_shared<heap_impl>(n);
  check_signatures(*heap, false, 0);
  return heap;
}

// ---- header and layout ------------------------------------------------------------------

void heap_impl::know_layout() const {
  const shared_db_ptr& db = get_db();
  m_page_size = db->get_external_block_max();
  m_layout_known = db->get_file_version() == ost2013_version ? 2 : 1;
}



ulonglong heap_impl::get_page_count() const {
  if (!m_held) return get_data_block(*m_node.get_impl())->get_page_count();
  return m_data.empty() ? 0 : (m_data.size() - 1) / page_size() + 1;
}

ulonglong heap_impl::data_size() const { return m_held ? m_data.size() : m_node.size(); }

template <typename T>
T heap_impl::read_record(ulonglong offset) const {
  if (!m_held) return read_at<T>(*get_data_block(*m_node.get_impl()), offset);
  if (offset >= m_data.size()) throw std::out_of_range("offset >= size()");
  if (m_data.size() < offset + sizeof(T)) throw std::out_of_range("sizeof(T) + offset >= size()");
  T value;
  std::memcpy(&value, m_data.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void heap_impl::write_record(const T& value, ulonglong offset) {
  static_assert(sizeof(T) >= 2);
  // A block header starts with the offset of the block's map: a new one makes the kept map stale.
  if (const ulonglong m = page_size(); offset % m == 0) {
    const auto block = static_cast<unsigned int>(offset / m);
    uint16_t map_offset;
    std::memcpy(&map_offset, &value, sizeof map_offset);
    if (block < m_maps.size() && m_maps[block].offset != map_offset) forget_map(block);
  }
  if (!m_held) {
    write_at(*m_node.get_impl(), value, offset);
    return;
  }
  if (offset >= m_data.size()) throw std::out_of_range("offset >= size()");
  if (m_data.size() < offset + sizeof(T)) throw std::out_of_range("sizeof(T) + offset >= size()");
  std::memcpy(m_data.data() + offset, &value, sizeof(T));
  m_held_changed = true;
}

disk::heap_first_header heap_impl::read_header() const { return read_record<disk::heap_first_header>(0); }

void heap_impl::write_header(const disk::heap_first_header& header) { write_record(header, 0); }

void heap_impl::hold_data() {
  if (m_held) return;
  m_data = m_node.read_all();
  // A new item's heap grows in small steps: room for many of them at once.
  m_data.reserve(held_reserve);
  m_held = true;
  m_held_changed = false;
}

void heap_impl::hold_bytes(const std::vector<unsigned char>& data) {
  m_data.reserve(held_reserve);
  m_data.assign(data.begin(), data.end());
  m_maps.clear();
  m_held = true;
  m_held_changed = true;
}

void heap_impl::write_held_data() {
  if (!m_held || !m_held_changed) return;
  if (is_detached()) throw std::logic_error("a detached heap has no node to write");
  // The old blocks held here while the data is written: the write goes to fresh blocks, as
  // every change of a page read from the node does. A block that only this node holds (one
  // adopted from a template) would otherwise change in place under its old id.
  const std::shared_ptr<data_block> old = m_node.get_impl()->get_data_block_ptr();
  m_node.assign(m_data);
  m_held_changed = false;
}

void heap_impl::set_root_id(heap_id id) {
  disk::heap_first_header h = read_header();
  h.root_id = id;
  write_header(h);
}

unsigned int heap_impl::header_size(unsigned int block) const {
  if (block == 0) return sizeof(disk::heap_first_header);
  if (is_bitmap_block(block)) return sizeof(disk::heap_page_fill_header);
  return sizeof(disk::heap_page_header);
}

unsigned int heap_impl::used_size(const page_map& map) const {
  unsigned int end = map.allocs.back();
  return ((end + 1u) & ~1u) + 4u + 2u * static_cast<unsigned int>(map.allocs.size());
}

heap_impl::page_view heap_impl::read_page(unsigned int block) const {
  page_view view;
  if (!m_held) {
    view.held = get_data_block(*m_node.get_impl())->get_page(block);
    const std::vector<unsigned char>& bytes = view.held->get_data();
    view.data = bytes.data();
    view.size = bytes.size();
    return view;
  }
  const ulonglong m = page_size();
  if (block >= get_page_count()) throw std::out_of_range("page index out of range");
  view.data = m_data.data() + block * m;
  view.size = static_cast<size_t>(std::min<ulonglong>(m, m_data.size() - block * m));
  return view;
}

heap_impl::page_map heap_impl::read_page_map(unsigned int block, const page_view& page) const {
  if (page.size == 0) throw std::out_of_range("offset >= size()");
  if (page.size < 2) throw std::out_of_range("sizeof(T) + offset >= size()");
  page_map map;
  map.block = block;
  map.offset = get_u16(page.data, page.size, 0);
  if (page.size < map.offset) throw std::length_error("page_map_offset > node size");
  map.num_allocs = get_u16(page.data, page.size, map.offset);
  map.num_frees = get_u16(page.data, page.size, map.offset + 2u);
  // The offsets must lie inside the page, ascend, start after the block header and end at or
  // before the page map: everything later trusts them as bounds.
  size_t map_end = size_t{map.offset} + 4 + 2 * (size_t{map.num_allocs} + 1);
  if (map_end > page.size) throw database_corrupt("invalid heap page map");
  map.allocs.resize(size_t{map.num_allocs} + 1);
  for (size_t i = 0; i <= map.num_allocs; ++i) {
    map.allocs[i] = get_u16(page.data, page.size, map.offset + 4 + 2 * i);
    if (i == 0 ? map.allocs[0] < header_size(block) : map.allocs[i] < map.allocs[i - 1])
      throw database_corrupt("invalid heap page map");
  }
  if (map.allocs.back() > map.offset) throw database_corrupt("invalid heap page map");
  return map;
}

const heap_impl::page_map& heap_impl::read_map(unsigned int block) const {
  page_map map = read_page_map(block, read_page(block));
  if (block >= m_maps.size()) m_maps.resize(block + 1);
  m_maps[block] = std::move(map);
  return m_maps[block];
}

void heap_impl::forget_map(unsigned int block) const {
  if (block < m_maps.size()) m_maps[block].allocs.clear();
}

void heap_impl::remember_map(unsigned int block, page_map&& map) {
  if (block >= m_maps.size()) m_maps.resize(block + 1);
  // A map changed where it is kept is there already.
  if (&m_maps[block] != &map) m_maps[block] = std::move(map);
}

heap_impl::bounds heap_impl::alloc_bounds(heap_id hid) const {
  const page_map& map = cached_map(block_of(hid));
  const unsigned int index = ((hid >> 5) - 1) & 0x7FF;
  if (index >= map.num_allocs) throw std::length_error("index > num_allocs");
  return {map.allocs[index], map.allocs[index + 1]};
}

heap_impl::location heap_impl::locate(heap_id hid) const {
  location loc;
  unsigned int block = block_of(hid);
  cached_map(block);
  loc.map = &m_maps[block];
  loc.index = ((hid >> 5) - 1) & 0x7FF;
  if (loc.index >= loc.map->num_allocs) throw std::length_error("index > num_allocs");
  loc.start = loc.map->allocs[loc.index];
  loc.end = loc.map->allocs[loc.index + 1];
  return loc;
}

void heap_impl::check_within_map(const location& loc) const {
  if (loc.start > loc.map->offset || loc.end > loc.map->offset) throw std::invalid_argument("invalid heap id");
}

unsigned char heap_impl::fill_level_of(unsigned int block) const {
  if (block < 8) return get_nibble(read_header().page_fill_levels[block / 2], block);
  unsigned int bm = covering_bitmap(block);
  auto h = read_record<disk::heap_page_fill_header>(bm * page_size());
  return get_nibble(h.page_fill_levels[(block - bm) / 2], block);
}

// ---- reads and writes -------------------------------------------------------------------

ulonglong heap_impl::size(heap_id hid) const {
  if (hid == 0) return 0;
  const bounds loc = alloc_bounds(hid);
  return loc.end - loc.start;
}

heap_impl::bounds heap_impl::locate_span(heap_id hid, ulonglong n, ulonglong offset) const {
  bounds loc;
  if (hid != 0) loc = alloc_bounds(hid);
  const ulonglong s = loc.end - loc.start;
  if (n > s) throw std::length_error("buffer.size() > size()");
  if (offset > s) throw std::length_error("offset > size()");
  if (n + offset > s) throw std::length_error("size + offset > size()");
  return loc;
}

void heap_impl::read(heap_id hid, std::vector<unsigned char>& buffer, ulonglong offset) const {
  read(hid, buffer.data(), buffer.size(), offset);
}

void heap_impl::read(heap_id hid, unsigned char* out, size_t size, ulonglong offset) const {
  const bounds loc = locate_span(hid, size, offset);
  if (loc.end == loc.start || size == 0) return;
  const page_view page = read_page(block_of(hid));
  std::memcpy(out, page.data + loc.start + offset, size);
}

std::vector<unsigned char> heap_impl::read(heap_id hid) const {
  if (hid == 0) return {};
  const bounds loc = alloc_bounds(hid);
  if (loc.end == loc.start) return {};
  const page_view page = read_page(block_of(hid));
  const unsigned char* first = page.data + loc.start;
  return std::vector<unsigned char>(first, first + (loc.end - loc.start));
}

void heap_impl::write(heap_id hid, const std::vector<unsigned char>& bytes, ulonglong offset) {
  write(hid, bytes.data(), bytes.size(), offset);
}

void heap_impl::write(heap_id hid, const unsigned char* bytes, size_t size, ulonglong offset) {
  const bounds loc = locate_span(hid, size, offset);
  if (loc.end == loc.start || size == 0) return;
  write_node_bytes(block_of(hid) * page_size() + loc.start + offset, bytes, size);
}

void heap_impl::write_node_bytes(ulonglong offset, const unsigned char* bytes, size_t size) {
  ulonglong total = data_size();
  if (offset >= total) throw std::out_of_range("offset >= size()");
  if (offset + size > total) throw std::out_of_range("sizeof(T) + offset >= size()");
  if (!m_held) {
    m_node.get_impl()->write(bytes, size, offset);
    return;
  }
  if (size != 0) std::memcpy(m_data.data() + offset, bytes, size);
  m_held_changed = true;
}

void heap_impl::resize_node(ulonglong size) {
  if (!m_held) {
    m_node.get_impl()->resize(size);
    return;
  }
  m_data.resize(static_cast<size_t>(size), 0);
  m_held_changed = true;
}

// ---- changing the heap ------------------------------------------------------------------

void heap_impl::create_heap(unsigned char client_sig) {
  if (is_ost2013()) throw not_implemented("heap allocation in OST 2013 files");
  const std::vector<unsigned char> bytes = empty_heap(client_sig);
  m_maps.clear();
  resize_node(bytes.size());
  write_node_bytes(0, bytes.data(), bytes.size());
}

void heap_impl::write_block(unsigned int block, const unsigned char* body, size_t body_size, page_map&& map,
                            unsigned int content_from) {
  // The map may be the one kept for the block, changed already: a write that fails leaves it
  // to be read from the page again.
  try {
    write_block_bytes(block, body, body_size, map, content_from);
  } catch (...) {
    forget_map(block);
    throw;
  }
  remember_map(block, std::move(map));
}

void heap_impl::write_block_bytes(unsigned int block, const unsigned char* body, size_t body_size, page_map& map,
                                  unsigned int content_from) {
  const ulonglong m = page_size();
  const unsigned int hsize = header_size(block);
  if (content_from < hsize) content_from = hsize;
  unsigned int h = (map.allocs.back() + 1u) & ~1u;
  map.offset = static_cast<uint16_t>(h);
  unsigned int used = h + 4u + 2u * static_cast<unsigned int>(map.allocs.size());
  if (used > m) throw std::logic_error("heap block larger than a page");
  unsigned char level = heap_fill_level(m - used);

  // The block's own header (its fill level, or the two-byte one whose level lies elsewhere).
  unsigned char head[sizeof(disk::heap_page_fill_header)];
  size_t head_size = 0;
  if (block == 0) {
    disk::heap_first_header hdr = read_header();
    hdr.page_map_offset = map.offset;
    set_nibble(hdr.page_fill_levels[0], 0, level);
    std::memcpy(head, &hdr, sizeof hdr);
    head_size = sizeof hdr;
  } else if (is_bitmap_block(block)) {
    auto hdr = read_record<disk::heap_page_fill_header>(block * m);
    hdr.page_map_offset = map.offset;
    set_nibble(hdr.page_fill_levels[0], 0, level);
    std::memcpy(head, &hdr, sizeof hdr);
    head_size = sizeof hdr;
  } else {
    EncodeFixed16(head, map.offset);
    head_size = 2;
    if (block < 8) {
      disk::heap_first_header hdr = read_header();
      set_nibble(hdr.page_fill_levels[block / 2], block, level);
      write_header(hdr);
    } else {
      unsigned int bm = covering_bitmap(block);
      auto hdr = read_record<disk::heap_page_fill_header>(bm * m);
      set_nibble(hdr.page_fill_levels[(block - bm) / 2], block, level);
      write_record(hdr, bm * m);
    }
  }
  if (m_held) {
    // Straight into the held data: header, content from content_from, padding, map.
    if (block + 1 == get_page_count() && block * m + used > m_data.size()) resize_node(block * m + used);
    unsigned char* page = m_data.data() + block * m;
    std::memcpy(page, head, head_size);
    if (body_size != 0) {
      if (body) std::memcpy(page + content_from, body, body_size);
      else std::memset(page + content_from, 0, body_size);
    }
    const size_t content_end = content_from + body_size;
    if (content_end < h) std::memset(page + content_end, 0, h - content_end);
    EncodeFixed16(page + h, map.num_allocs);
    EncodeFixed16(page + h + 2, map.num_frees);
    // The offsets as the machine holds them: little-endian, as the file wants (asserted in heap.h).
    std::memcpy(page + h + 4, map.allocs.data(), 2 * map.allocs.size());
    m_held_changed = true;
    return;
  }
  // The header alone when the content does not follow it: what lies between stands already.
  std::vector<unsigned char>& bytes = m_write_head;
  bytes.reserve(used);
  bytes.assign(head, head + head_size);
  std::vector<unsigned char>& tail = m_write_tail;
  tail.clear();
  std::vector<unsigned char>& rest = content_from == hsize ? bytes : tail;
  rest.reserve(used - content_from + (content_from == hsize ? hsize : 0));
  if (body) rest.insert(rest.end(), body, body + body_size);
  else rest.resize(rest.size() + body_size, 0);
  rest.resize(h - (content_from == hsize ? 0 : content_from), 0);
  PutFixed16(rest, map.num_allocs);
  PutFixed16(rest, map.num_frees);
  const auto* offsets = reinterpret_cast<const unsigned char*>(map.allocs.data());
  rest.insert(rest.end(), offsets, offsets + 2 * map.allocs.size());

  // The last page takes the length of its new content; earlier pages are full already.
  if (block + 1 == get_page_count()) {
    ulonglong end = block * m + used;
    ulonglong total = data_size();
    if (end > total) resize_node(end);
  }
  write_node_bytes(block * m, bytes.data(), bytes.size());
  if (content_from != hsize) write_node_bytes(block * m + content_from, tail.data(), tail.size());
}

unsigned int heap_impl::append_block() {
  ulonglong c = get_page_count();
  // The block index of a HID has 16 bits.
  if (c > 0xFFFF) throw std::length_error("heap has no room for another block");
  const ulonglong m = page_size();
  std::vector<unsigned char> bytes;
  if (is_bitmap_block(static_cast<unsigned int>(c))) {
    bytes.assign(72, 0);
    bytes[0] = 66;
    bytes[70] = 66;
  } else {
    bytes = {2, 0, 0, 0, 0, 0, 2, 0};
  }
  forget_map(static_cast<unsigned int>(c));
  resize_node(c * m + bytes.size());
  write_node_bytes(c * m, bytes.data(), bytes.size());
  return static_cast<unsigned int>(c);
}

namespace {

// A page read for a rewrite, let go of before the rewrite: held through it, the view would make
// the rewrite go to a copy of the page, which takes a new block id. Without it the page changes in
// place where its node is its only owner, and takes the id the copy would have
// (block::renew_on_change); one shared beyond its node is still copied. The same file either way.
struct page_renewal {
  std::weak_ptr<external_block> page;
  template <typename View>
  explicit page_renewal(View& view) : page(view.held) {
    if (view.held) view.held->renew_on_change(true);
    view = View{};
  }
  page_renewal(const page_renewal&) = delete;
  page_renewal& operator=(const page_renewal&) = delete;
  ~page_renewal() {
    if (auto p = page.lock()) p->renew_on_change(false);
  }
};

}  // namespace

heap_id heap_impl::allocate(size_t size) { return allocate_with(size, nullptr); }

heap_id heap_impl::allocate(const std::vector<unsigned char>& bytes) { return allocate_with(bytes.size(), &bytes); }

heap_id heap_impl::allocate_with(size_t size, const std::vector<unsigned char>* content) {
  if (size > heap_max_alloc_size) throw std::invalid_argument("size exceeding max heap allocation size");
  if (is_ost2013()) throw not_implemented("heap allocation in OST 2013 files");
  const ulonglong m = page_size();

  auto try_block = [&](unsigned int block, heap_id& result) {
    page_view held = read_page(block);
    cached_map(block);
    page_map& map = m_maps[block];
    // A block whose 11-bit allocation index is used up counts as full.
    if (map.num_allocs >= heap_max_allocs_per_block) return false;
    uint16_t old_end = map.allocs.back();
    unsigned int new_end = old_end + static_cast<unsigned int>(size);
    unsigned int used = ((new_end + 1u) & ~1u) + 4u + 2u * static_cast<unsigned int>(map.allocs.size() + 1);
    if (used > m) return false;
    // The kept map takes the new allocation where it is.
    ++map.num_allocs;
    map.allocs.push_back(static_cast<uint16_t>(new_end));
    result = (block << 16) | (static_cast<unsigned int>(map.num_allocs) << 5);
    // An 8 KiB copy for every cell a message writes into its folder's contents table, but for
    // the renewal (page_renewal).
    const page_renewal renewed(held);
    // Only the new allocation (its bytes, else zeros) and the map after it are written: the
    // allocations before it stand in the page as they are.
    write_block(block, content ? content->data() : nullptr, size, std::move(map), old_end);
    return true;
  };

  // Blocks whose fill level takes the request (with its map entry), tried in order: the first
  // eight, then the later bitmap ranges first (the last range with room is preferred). A
  // block that refuses changes nothing, so the levels can be read as the search goes.
  heap_id result = 0;
  const size_t request = size + 2;
  const ulonglong count = get_page_count();
  const disk::heap_first_header hdr = read_header();
  for (unsigned int b = 0; b < 8 && b < count; ++b)
    if (heap_level_qualifies(get_nibble(hdr.page_fill_levels[b / 2], b), request) && try_block(b, result))
      return result;
  if (count > 8) {
    for (ulonglong bm = 8 + (count - 9) / 128 * 128;; bm -= 128) {
      const auto h = read_record<disk::heap_page_fill_header>(bm * m);
      const ulonglong n = std::min<ulonglong>(count - bm, 128);
      for (ulonglong j = 0; j < n; ++j) {
        const auto b = static_cast<unsigned int>(bm + j);
        if (heap_level_qualifies(get_nibble(h.page_fill_levels[j / 2], b), request) && try_block(b, result))
          return result;
      }
      if (bm == 8) break;
    }
  }
  unsigned int block = append_block();
  if (!try_block(block, result)) throw std::logic_error("fresh heap block refused an allocation");
  return result;
}

bool heap_impl::insert_in_place(heap_id hid, size_t old_size, size_t at, const unsigned char* bytes, size_t n) {
  if (!m_held || hid == 0 || n == 0 || is_ost2013()) return false;
  location loc = locate(hid);
  check_within_map(loc);
  const size_t old = loc.end - loc.start;
  if (old == 0 || old != old_size || at > old || old + n > heap_max_alloc_size) return false;
  // The test of reallocate: a block whose fill level does not take the growth moves the value.
  const unsigned int used = used_size(*loc.map);
  const ulonglong m = page_size();
  if (!heap_level_qualifies(heap_fill_level(m - used), n) || used + n > m) return false;
  const unsigned int block = block_of(hid);
  const ulonglong base = block * m;
  const unsigned int content_end = loc.map->allocs.back();
  const ulonglong new_end = content_end + n;
  if (block + 1 == get_page_count() && base + new_end > m_data.size()) resize_node(base + new_end);
  unsigned char* page = m_data.data() + base;
  const size_t from = loc.start + at;
  std::memmove(page + from + n, page + from, content_end - from);
  std::memcpy(page + from, bytes, n);
  for (size_t i = loc.index + 1; i < loc.map->allocs.size(); ++i)
    loc.map->allocs[i] = static_cast<uint16_t>(loc.map->allocs[i] + n);
  write_block(block, nullptr, 0, std::move(*loc.map), static_cast<unsigned int>(new_end));
  return true;
}

heap_id heap_impl::reallocate(heap_id hid, size_t size) {
  if (size > heap_max_alloc_size) throw std::invalid_argument("size exceeding max heap allocation size");
  if (is_ost2013()) throw not_implemented("heap allocation in OST 2013 files");
  ulonglong old = this->size(hid);
  if (size == old) return hid;
  if (size == 0) {
    free(hid);
    return 0;
  }
  if (old == 0) return allocate(size);

  location loc = locate(hid);
  check_within_map(loc);
  long long growth = static_cast<long long>(size) - static_cast<long long>(old);
  unsigned int used = used_size(*loc.map);
  if (growth > 0) {
    unsigned char level = heap_fill_level(page_size() - used);
    if (!heap_level_qualifies(level, static_cast<size_t>(growth)) || used + static_cast<ulonglong>(growth) > page_size()) {
      free(hid);
      return allocate(size);
    }
  }
  unsigned int block = block_of(hid);
  if (m_held) {
    // The allocations after this one move by the growth where they lie; then the map.
    const ulonglong at = block * page_size();
    const unsigned int content_end = loc.map->allocs.back();
    const ulonglong new_end = content_end + growth;
    if (block + 1 == get_page_count() && at + new_end > m_data.size()) resize_node(at + new_end);
    unsigned char* page = m_data.data() + at;
    std::memmove(page + loc.start + size, page + loc.end, content_end - loc.end);
    if (growth > 0) std::memset(page + loc.end, 0, static_cast<size_t>(growth));
    for (size_t i = loc.index + 1; i < loc.map->allocs.size(); ++i)
      loc.map->allocs[i] = static_cast<uint16_t>(loc.map->allocs[i] + growth);
    write_block(block, nullptr, 0, std::move(*loc.map), static_cast<unsigned int>(new_end));
    return hid;
  }
  page_view page = read_page(block);
  unsigned int hsize = header_size(block);
  size_t keep = loc.start + std::min<ulonglong>(old, size);
  std::vector<unsigned char> body(page.data + hsize, page.data + keep);
  body.resize(loc.start + size - hsize, 0);
  body.insert(body.end(), page.data + loc.end, page.data + loc.map->allocs.back());
  for (size_t i = loc.index + 1; i < loc.map->allocs.size(); ++i)
    loc.map->allocs[i] = static_cast<uint16_t>(loc.map->allocs[i] + growth);
  const page_renewal renewed(page);
  write_block(block, body.data(), body.size(), std::move(*loc.map));
  return hid;
}

void heap_impl::free(heap_id hid) {
  if (is_ost2013()) throw not_implemented("heap allocation in OST 2013 files");
  ulonglong old = size(hid);
  if (old == 0) return;
  location loc = locate(hid);
  check_within_map(loc);
  unsigned int block = block_of(hid);
  page_view page = read_page(block);
  unsigned int hsize = header_size(block);
  std::vector<unsigned char> body(page.data + hsize, page.data + loc.start);
  body.insert(body.end(), page.data + loc.end, page.data + loc.map->allocs.back());
  for (size_t i = loc.index + 1; i < loc.map->allocs.size(); ++i)
    loc.map->allocs[i] = static_cast<uint16_t>(loc.map->allocs[i] - old);
  ++loc.map->num_frees;
  const page_renewal renewed(page);
  write_block(block, body.data(), body.size(), std::move(*loc.map));
}

// ---- hnid_stream_device -----------------------------------------------------------------

hnid_stream_device::hnid_stream_device(std::shared_ptr<heap_impl> heap, heap_id hid)
    : m_is_subnode(false), m_hid(hid), m_heap(std::move(heap)) {}

hnid_stream_device::hnid_stream_device(node subnode)
    : m_is_subnode(true), m_node(std::make_shared<node>(std::move(subnode))) {}

ulonglong hnid_stream_device::size() const { return m_is_subnode ? m_node->size() : m_heap->size(m_hid); }

std::streamsize hnid_stream_device::read(char* buffer, std::streamsize n) {
  if (n <= 0) return -1;
  if (m_is_subnode) {
    size_t got = m_node->read(reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(n), m_pos);
    if (got == 0) return -1;
    m_pos += got;
    return static_cast<std::streamsize>(got);
  }
  if (m_hid == 0) return -1;
  ulonglong s = m_heap->size(m_hid);
  if (m_pos >= s) return -1;
  ulonglong count = std::min<ulonglong>(static_cast<ulonglong>(n), s - m_pos);
  std::vector<unsigned char> bytes(static_cast<size_t>(count));
  m_heap->read(m_hid, bytes, m_pos);
  std::memcpy(buffer, bytes.data(), bytes.size());
  m_pos += count;
  return static_cast<std::streamsize>(count);
}

std::streamoff hnid_stream_device::seek(std::streamoff offset, int way) {
  auto s = static_cast<long long>(size());
  long long base = way == 0 ? 0 : way == 1 ? static_cast<long long>(m_pos) : s;
  long long pos = base + offset;
  if (pos < 0) pos = 0;
  if (pos > s) pos = s;
  m_pos = static_cast<ulonglong>(pos);
  return pos;
}

std::vector<unsigned char> hnid_stream_device::read_all() {
  std::vector<unsigned char> out;
  char buf[4096];
  for (std::streamsize got; (got = read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + got);
  return out;
}

}  // namespace cvpst
