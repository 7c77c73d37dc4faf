/*
 * Edits a PST's data blocks and subnode blocks in memory under copy-on-write. An edit on a block
 * shared beyond its editor runs on a copy instead; otherwise touch() gives the block a new id and
 * no file address before its content changes. Because an edit may end in a copy, a new parent or a
 * child, the block that now stands for the content is handed back through result or the return
 * value, and the caller must store it. Data streams grow from one external block to extended
 * blocks of level 1 and then 2, while subnode trees grow by handing a sibling to the caller.
 * Children are read on first use and checked before they enter the tree.
 */
#include "pst/ndb/block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "pst/ndb/copy_on_write.h"

namespace cvpst {

namespace {

// lcbTotal of an XBLOCK/XXBLOCK is 32 bits wide: no stream may grow beyond it.
constexpr ulonglong stream_size_limit = std::numeric_limits<uint32_t>::max();

// The limit itself passes: 4294967295 is accepted, 4294967296 throws. Both resize methods call
// this first, so a refused size leaves the block as it was.
void check_stream_size(ulonglong size) {
  if (size > stream_size_limit) throw can_not_resize("size > max_size");
}

// The copy to edit when the block is shared beyond its editor; null when it may be edited in place.
template <typename B>
std::shared_ptr<B> copy_if_shared(const std::shared_ptr<B>& self) {
  // Callers repeat the same call on the copy and return its answer, so the other holders go on
  // seeing the old content.
  return shared_beyond_editor(self) ? std::make_shared<B>(*self) : nullptr;
}

}  // namespace

// ---- block ------------------------------------------------------------------------------

shared_db_ptr lock_block_weak_this(const block& b) { return shared_db_ptr(b.get_weak_db()); }

// Turns the block into a changed one that has no place in the file yet: new id, address and size
// 0. Later calls return early, so a run of edits uses up one id. It must come before the content
// changes, and a parent must be touched too, since it refers to its children by id.
void block::touch() {
  // A pending renewal clears the modified flag, so the early return below is not taken, and clears
  // the id, so m_disk_id keeps the value it has instead of taking over the id being dropped.
  if (m_renew) {
    m_renew = false;
    m_modified = false;
    m_id = 0;
  }
  if (m_modified) return;
  auto db = lock_block_weak_this(*this);
  m_modified = true;
  m_address = 0;
  m_size = 0;
  // Has to run before the new id is assigned, as the old one would be lost. A block that never had
  // an id leaves m_disk_id alone.
  if (m_id != 0) m_disk_id = m_id;
  m_id = db->alloc_bid(is_internal());
}

// Swaps the id of a changed block that has an id but no address yet; others are left alone.
// m_disk_id stays, as it does not refer to the id replaced here. Ids that parents hold are not
// updated by this call.
void block::renew_unplaced_id() {
  if (!m_modified || m_address != 0 || m_id == 0) return;
  m_id = lock_block_weak_this(*this)->alloc_bid(is_internal());
}

// ---- external blocks --------------------------------------------------------------------

size_t external_block::read_raw(unsigned char* buffer, size_t size, ulonglong offset) const {
  // Also keeps the unsigned subtraction below from wrapping around.
  if (offset >= m_total_size) return 0;
  size_t n = static_cast<size_t>(std::min<ulonglong>(size, m_total_size - offset));
  if (n) std::memcpy(buffer, m_buffer.data() + offset, n);
  return n;
}

// Writes inside the current size only and returns the bytes taken; growing is the job of resize.
// In a 100-byte block, 20 bytes at offset 90 store 10. An offset equal to the size passes the
// check and stores nothing, one beyond it returns before any copy or new id is made.
size_t external_block::write_raw(const unsigned char* buffer, size_t size, ulonglong offset,
                                 std::shared_ptr<data_block>& result) {
  std::shared_ptr<external_block> self = shared_from_this();
  if (offset > m_total_size) {
    result = self;
    return 0;
  }
  if (auto copy = copy_if_shared(self)) return copy->write_raw(buffer, size, offset, result);
  touch();
  size_t n = static_cast<size_t>(std::min<ulonglong>(size, m_total_size - offset));
  if (n) std::memcpy(m_buffer.data() + offset, buffer, n);
  result = self;
  return n;
}

// Replaces the whole content without copying bytes, so the page must be exactly as long as the
// block. After success the caller's vector holds the previous bytes; after false nothing has
// changed and result is not set.
bool external_block::take_page(std::vector<unsigned char>& page, ulonglong offset, std::shared_ptr<data_block>& result) {
  if (offset != 0 || page.size() != m_total_size || m_buffer.size() != page.size()) return false;
  std::shared_ptr<external_block> self = shared_from_this();
  if (auto copy = copy_if_shared(self)) return copy->take_page(page, offset, result);
  touch();
  m_buffer.swap(page);
  result = self;
  return true;
}

// Sizes this block up to m_max_size and, when more is asked for, puts it under a new extended
// block that carries on with the full size. The value returned is then the parent's, and so is the
// result.
ulonglong external_block::resize(ulonglong size, std::shared_ptr<data_block>& result, bool collapse) {
  check_stream_size(size);
  std::shared_ptr<external_block> self = shared_from_this();
  if (auto copy = copy_if_shared(self)) return copy->resize(size, result, collapse);
  touch();
  ulonglong new_size = std::min(m_max_size, size);
  // Bytes added by growing are zero; shrinking cuts the tail off.
  m_buffer.resize(static_cast<size_t>(new_size));
  m_total_size = new_size;
  if (m_max_size >= size) {
    result = self;
    return size;
  }
  auto parent = create_extended_block(lock_block_weak_this(*this), self);
  // The parent holds the block now; this frame must not remain a further holder while the parent
  // edits it.
  self.reset();
  return parent->resize(size, result, true);
}

std::shared_ptr<external_block> external_block::get_page(ulonglong index) {
  if (index != 0) throw std::out_of_range("index > 0");
  return shared_from_this();
}

// ---- extended blocks --------------------------------------------------------------------

extended_block::extended_block(const shared_db_ptr& db, const block_info& info, unsigned short level,
                               ulonglong total_size, ulonglong child_capacity, ulonglong pages_per_child,
                               ulonglong child_limit, std::vector<block_id> child_ids)
    : data_block(db, info, total_size),
      m_child_max_total(child_capacity),
      m_child_max_page_count(pages_per_child),
      m_child_limit(child_limit),
      m_level(level),
      m_child_bids(std::move(child_ids)),
      m_child_blocks(m_child_bids.size()) {}

extended_block::extended_block(const shared_db_ptr& db, unsigned short level, ulonglong total_size,
                               ulonglong child_capacity, ulonglong pages_per_child, ulonglong child_limit,
                               std::vector<block_id> child_ids, std::vector<std::shared_ptr<data_block>> children)
    : data_block(db, total_size),
      m_child_max_total(child_capacity),
      m_child_max_page_count(pages_per_child),
      m_child_limit(child_limit),
      m_level(level),
      m_child_bids(std::move(child_ids)),
      m_child_blocks(std::move(children)) {
  // Keeps one slot for each id. Slots beyond the children passed in are null, and load_child fills
  // them when they are needed.
  m_child_blocks.resize(m_child_bids.size());
}

// Copies the child pointers, not the children, so both blocks share them until an edit replaces a
// slot in one of them. The enable_shared_from_this base starts fresh, because the copy needs its
// own owner.
extended_block::extended_block(const extended_block& other)
    : data_block(other),
      std::enable_shared_from_this<extended_block>(),
      m_child_max_total(other.m_child_max_total),
      m_child_max_page_count(other.m_child_max_page_count),
      m_child_limit(other.m_child_limit),
      m_level(other.m_level),
      m_dropped_children(other.m_dropped_children),
      m_child_bids(other.m_child_bids),
      m_child_blocks(other.m_child_blocks) {}

// Children before the last are full and the last takes the rest: with a capacity of 8176 and a
// total of 20000, three children hold 8176, 8176 and 3648. The answer holds only while
// m_total_size and the id list describe the same layout, which is not so in the middle of resize.
ulonglong extended_block::child_size(size_t index) const {
  if (index + 1 < m_child_bids.size()) return m_child_max_total;
  return m_total_size - static_cast<ulonglong>(m_child_bids.size() - 1) * m_child_max_total;
}

// Returns the child at index, filling its slot on first use. A filled slot wins over the id in
// m_child_bids, so an edit only has to replace the slot. The slot keeps ownership; the raw pointer
// is good only as long as the slot is not replaced.
data_block* extended_block::load_child(size_t index) const {
  if (index >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  auto& slot = m_child_blocks[index];
  if (slot) return slot.get();
  auto db = lock_block_weak_this(*this);
  if (m_child_bids[index] != 0) {
    auto child = db->read_data_block(db, m_child_bids[index]);
    // A file may name any block here: only the right kind at the right level and of the size
    // the stream layout implies keeps reads in bounds and the tree free of cycles.
    bool right_kind = false;
    if (m_level == 1) {
      right_kind = static_cast<bool>(std::dynamic_pointer_cast<external_block>(child));
    } else if (auto ext = std::dynamic_pointer_cast<extended_block>(child)) {
      right_kind = ext->get_level() == 1;
    }
    if (!right_kind) throw unexpected_block("unexpected child block");
    if (child->get_total_size() != child_size(index)) throw unexpected_block("child block size mismatch");
    slot = std::move(child);
  } else if (m_level == 1) {
    // An id of 0 marks a child that resize added but did not create. It is made at full capacity,
    // as child_size expects of those before the last; resize then cuts the last one to its size.
    slot = db->create_external_block(db, static_cast<size_t>(m_child_max_total));
  } else {
    slot = db->create_extended_block_sized(db, m_child_max_total);
  }
  return slot.get();
}

// With load false the answer is null for a child that has not been loaded yet, so callers can look
// at the tree without reading the file.
std::shared_ptr<data_block> extended_block_get_child(const extended_block& b, size_t index, bool load) {
  if (index >= b.m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  if (load) b.load_child(index);
  return b.m_child_blocks[index];
}

// Walks the children the range crosses, each one giving what it has up to its own end. With a
// capacity of 8176, 100 bytes at offset 8150 come as 26 from child 0 and 74 from the start of
// child 1.
size_t extended_block::read_raw(unsigned char* buffer, size_t size, ulonglong offset) const {
  if (offset >= m_total_size) return 0;
  size_t remaining = static_cast<size_t>(std::min<ulonglong>(size, m_total_size - offset));
  size_t done = 0;
  while (remaining > 0) {
    data_block* child = load_child(static_cast<size_t>(offset / m_child_max_total));
    size_t got = child->read_raw(buffer + done, remaining, offset % m_child_max_total);
    if (got == 0) break;
    done += got;
    remaining -= got;
    offset += got;
  }
  return done;
}

size_t extended_block::write_raw(const unsigned char* buffer, size_t size, ulonglong offset,
                                 std::shared_ptr<data_block>& result) {
  std::shared_ptr<extended_block> self = shared_from_this();
  if (offset > m_total_size) {
    result = self;
    return 0;
  }
  if (auto copy = copy_if_shared(self)) return copy->write_raw(buffer, size, offset, result);
  // Comes before the children are edited: they may get new ids, so this block's stored list
  // changes as well.
  touch();
  size_t remaining = static_cast<size_t>(std::min<ulonglong>(size, m_total_size - offset));
  size_t done = 0;
  while (remaining > 0) {
    size_t i = static_cast<size_t>(offset / m_child_max_total);
    load_child(i);
    // The slot is both the child called and the place for its result, so a copy made by a shared
    // child lands in the tree at once. The child holds a reference to itself during the call, so
    // overwriting the slot does not destroy it midway.
    size_t got = m_child_blocks[i]->write_raw(buffer + done, remaining, offset % m_child_max_total,
                                              m_child_blocks[i]);
    // A child that takes nothing would otherwise keep this loop going for ever.
    if (got == 0) break;
    done += got;
    remaining -= got;
    offset += got;
  }
  result = self;
  return done;
}

bool extended_block::take_page(std::vector<unsigned char>& page, ulonglong offset, std::shared_ptr<data_block>& result) {
  // Children of one external block each only; whether one takes the page is known before
  // anything changes.
  if (m_level != 1 || page.empty() || offset >= m_total_size || offset % m_child_max_total != 0) return false;
  const size_t i = static_cast<size_t>(offset / m_child_max_total);
  if (i >= m_child_bids.size() || page.size() != child_size(i)) return false;
  const std::shared_ptr<data_block>& loaded = m_child_blocks[i];
  // A new child is made full, as load_child makes it.
  const bool fresh = !loaded && m_child_bids[i] == 0;
  if (fresh && page.size() != m_child_max_total) return false;
  // A child that has an id but is not loaded passes here unchecked. load_child below either yields
  // one of child_size(i) bytes, which is the page's size, or throws.
  if (loaded && (loaded->is_internal() || static_cast<const external_block&>(*loaded).get_data().size() != page.size()))
    return false;
  std::shared_ptr<extended_block> self = shared_from_this();
  if (auto copy = copy_if_shared(self)) return copy->take_page(page, offset, result);
  // As write_raw: this block first, then the child, created (and given its id) where it is new.
  touch();
  auto& slot = m_child_blocks[i];
  if (fresh) {
    auto child = std::make_shared<external_block>(lock_block_weak_this(*this), m_child_max_total, std::move(page));
    child->touch();
    // A moved-from vector has no specified content; clearing it gives the caller a definite empty
    // one.
    page.clear();
    slot = std::move(child);
  } else {
    load_child(i);
    if (!slot->take_page(page, 0, slot)) throw std::logic_error("a child block refused the page it was checked to take");
  }
  result = self;
  return true;
}

// Sets the stream size by changing the child count, filling up the old last child and sizing the
// new last one. With collapse, a stream that fits one child is handed over to that child; a stream
// too big for this block moves under a parent.
ulonglong extended_block::resize(ulonglong size, std::shared_ptr<data_block>& result, bool collapse) {
  check_stream_size(size);
  std::shared_ptr<extended_block> self = shared_from_this();
  // Rounds up, so 8177 bytes at 8176 per child need 2 children. The cap means an oversized request
  // first fills this block completely.
  ulonglong needed = std::min<ulonglong>(m_child_limit, (size + m_child_max_total - 1) / m_child_max_total);

  // Replaces this block by its first child, which may collapse further, so a level 2 tree can end
  // as a single external block. It is done before the copy check, as a copy of this block would be
  // dropped again.
  if (needed <= 1 && collapse) {
    if (m_child_blocks.empty()) {
      auto db = lock_block_weak_this(*this);
      std::shared_ptr<data_block> fresh = db->create_external_block(db, 0);
      return fresh->resize(size, result, true);
    }
    load_child(0);
    std::shared_ptr<data_block> first = m_child_blocks[0];
    return first->resize(size, result, true);
  }

  if (auto copy = copy_if_shared(self)) return copy->resize(size, result, collapse);

  // Load the children whose size changes while the stream layout still describes them.
  size_t old_count = m_child_bids.size();
  if (old_count > 0) load_child(old_count - 1);
  if (needed > 0 && needed - 1 < old_count) load_child(static_cast<size_t>(needed - 1));

  touch();
  if (needed < old_count) m_dropped_children = true;
  // New entries get id 0 and a null slot; those between the old and the new last child stay that
  // way until first used. Until m_total_size is set below, child_size does not fit the list, so no
  // child may be read from the file here. The ones touched next are already loaded or have id 0.
  m_child_bids.resize(static_cast<size_t>(needed), 0);
  m_child_blocks.resize(static_cast<size_t>(needed));

  if (old_count > 0 && old_count < needed) {
    size_t i = old_count - 1;
    // Only the last child may be partly filled, and this one is no longer last. Going from 10000
    // to 20000 bytes at 8176 per child, child 1 grows from 1824 to 8176 and child 2 gets 3648.
    m_child_blocks[i]->resize(m_child_max_total, m_child_blocks[i], true);
  }
  if (needed > 0) {
    size_t last = static_cast<size_t>(needed - 1);
    load_child(last);
    // The cap matters when size exceeds what this block can hold: the last child becomes full and
    // does not wrap itself in a parent of its own.
    ulonglong last_size = std::min(m_child_max_total, size - static_cast<ulonglong>(last) * m_child_max_total);
    // Below level 2 a short child must remain a level 1 extended block, as load_child accepts no
    // other kind there, so collapsing is switched off.
    m_child_blocks[last]->resize(last_size, m_child_blocks[last], m_level == 1);
  }

  if (get_max_size() >= size) {
    m_total_size = size;
    result = self;
    return size;
  }
  m_total_size = get_max_size();
  // Level 2 is the top of a data tree; only a level 1 block can go under a new parent.
  if (m_level >= 2) throw can_not_resize("size > max_size");
  auto parent = create_extended_block_from(lock_block_weak_this(*this), self);
  self.reset();
  return parent->resize(size, result, true);
}

// Derives the page size from the capacity of a child and its page count, then rounds up: 20000
// bytes in 8176-byte pages make 3. An empty stream has 0 pages.
ulonglong extended_block::get_page_count() const {
  ulonglong page_size = m_child_max_total / m_child_max_page_count;
  return (m_total_size + page_size - 1) / page_size;
}

// The quotient picks the child and the remainder the page inside it: with 1021 pages per child,
// page 2050 is page 8 of child 2. An index past the last child throws in load_child.
std::shared_ptr<external_block> extended_block::get_page(ulonglong index) {
  data_block* child = load_child(static_cast<size_t>(index / m_child_max_page_count));
  return child->get_page(index % m_child_max_page_count);
}

std::shared_ptr<extended_block> create_extended_block(const shared_db_ptr& db,
                                                      const std::shared_ptr<external_block>& child) {
  return db->create_extended_block_from_external(db, child);
}

std::shared_ptr<extended_block> create_extended_block_from(const shared_db_ptr& db,
                                                           const std::shared_ptr<extended_block>& child) {
  return db->create_extended_block_from_extended(db, child);
}

// ---- subnode blocks ---------------------------------------------------------------------

std::shared_ptr<subnode_leaf_block> subnode_leaf_block::make_copy() const {
  // The copy replaces this block: its save releases what this block stood for.
  auto copy = std::make_shared<subnode_leaf_block>(*this);
  copy->m_disk_id = 0;
  copy->touch();
  // touch() may have recorded the copied id here; this puts back the value of the block being
  // replaced.
  copy->m_disk_id = m_disk_id;
  return copy;
}

// Adds the entry or overwrites the one with the same id. The first block returned takes this
// block's place; the second, when not null, is a new right-hand sibling the caller has to link in
// after it.
std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_leaf_block::insert(
    node_id id, const SLENTRY_INFO& value) {
  std::shared_ptr<subnode_leaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->insert(id, value);
  touch();
  int64_t p = find_position(id);
  if (p >= 0 && static_cast<size_t>(p) < m_entries.size() && m_entries[p].first == id) {
    m_entries[p].second = value;
    return {self, nullptr};
  }
  // p is the last entry not above id, or -1 when id precedes them, so p + 1 keeps the order: 25
  // among 10, 20, 30 gives p = 1 and goes in at 2.
  m_entries.insert(m_entries.begin() + (p + 1), {id, value});
  // Only the highest entry moves out, not half of them, so ids added in rising order leave full
  // leaves behind. With room for 3, adding 25 to 10, 20, 30 leaves 10, 20, 25 and a sibling with
  // 30.
  if (m_entries.size() > m_max_entries) {
    auto sibling = std::make_shared<subnode_leaf_block>(lock_block_weak_this(*this),
                                                        std::vector<std::pair<node_id, SLENTRY_INFO>>{m_entries.back()},
                                                        m_max_entries);
    sibling->touch();
    m_entries.pop_back();
    return {self, sibling};
  }
  return {self, nullptr};
}

std::shared_ptr<subnode_block> subnode_leaf_block::modify(node_id id, const SLENTRY_INFO& value) {
  std::shared_ptr<subnode_leaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->modify(id, value);
  touch();
  int64_t p = find_position(id);
  if (p < 0 || m_entries[p].first != id) throw key_not_found<node_id>(id);
  m_entries[p].second = value;
  return self;
}

// Null means the leaf has become empty and the caller must drop its reference to it; otherwise the
// returned block replaces this one. An id that is not there throws.
std::shared_ptr<subnode_block> subnode_leaf_block::remove(node_id id) {
  std::shared_ptr<subnode_leaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->remove(id);
  touch();
  int64_t p = find_position(id);
  if (p < 0 || m_entries[p].first != id) throw key_not_found<node_id>(id);
  m_entries.erase(m_entries.begin() + p);
  if (m_entries.empty()) return nullptr;
  return self;
}

const std::shared_ptr<subnode_block>& subnode_nonleaf_block::load_child(uint64_t pos) const {
  // Entries and child slots run in parallel, so this bounds check also covers m_entries[pos]
  // below.
  auto& slot = m_child_blocks.at(pos);
  if (!slot) {
    auto child = read_subnode_block(lock_block_weak_this(*this), m_entries[pos].second);
    // Subnode trees have one nonleaf level: a child is a leaf with entries, never a nonleaf
    // (which could lead back to this block).
    if (child->get_level() != 0 || child->num_values() == 0) throw unexpected_block("unexpected child block");
    slot = std::move(child);
  }
  return slot;
}

std::shared_ptr<subnode_nonleaf_block> subnode_nonleaf_block::make_copy() const {
  // The copy replaces this block: its save releases what this block stood for.
  auto copy = create_subnode_nonleaf_block(*this);
  // Replaces what the touch() in the helper may have recorded with the value of the block being
  // replaced.
  copy->m_disk_id = m_disk_id;
  return copy;
}

std::shared_ptr<subnode_block> subnode_nonleaf_get_child(const subnode_nonleaf_block& b, size_t index) {
  return b.load_child(index);
}

// Makes a touched copy that shares the child pointers. The source's m_disk_id is not carried over;
// make_copy adds that when the copy is to replace its source.
std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(const subnode_nonleaf_block& source) {
  auto copy = std::make_shared<subnode_nonleaf_block>(source);
  copy->m_disk_id = 0;
  copy->touch();
  return copy;
}

std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_nonleaf_block::insert(
    node_id id, const SLENTRY_INFO& value) {
  std::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->insert(id, value);
  touch();
  // An id below the first key belongs in the first child, whose key then drops: with keys 10 and
  // 50, adding 5 changes the first key to 5.
  int64_t p = std::max<int64_t>(0, find_position(id));
  auto [c1, c2] = load_child(p)->insert(id, value);
  // The child has a new id if this was its first edit or it was copied, and its lowest key may
  // have changed, so key, id and slot are refreshed together.
  m_entries[p] = {c1->get_key(0), c1->get_id()};
  m_child_blocks[p] = c1;
  if (c2) {
    m_entries.insert(m_entries.begin() + (p + 1), {c2->get_key(0), c2->get_id()});
    m_child_blocks.insert(m_child_blocks.begin() + (p + 1), c2);
    // Splits like a leaf: the last entry moves to a sibling together with its child, and both
    // vectors shrink in step.
    if (m_entries.size() > m_max_entries) {
      auto sibling = std::make_shared<subnode_nonleaf_block>(
          lock_block_weak_this(*this), std::vector<std::pair<node_id, block_id>>{m_entries.back()},
          std::vector<std::shared_ptr<subnode_block>>{m_child_blocks.back()}, m_max_entries);
      sibling->touch();
      m_entries.pop_back();
      m_child_blocks.pop_back();
      return {self, sibling};
    }
  }
  return {self, nullptr};
}

std::shared_ptr<subnode_block> subnode_nonleaf_block::modify(node_id id, const SLENTRY_INFO& value) {
  std::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->modify(id, value);
  touch();
  int64_t p = find_position(id);
  // Below the first key no child can hold the id. A gap further up is found by the leaf, which
  // throws the same error.
  if (p < 0) throw key_not_found<node_id>(id);
  auto c = load_child(p)->modify(id, value);
  // Changing a value does not move keys, so only the child's id needs refreshing.
  m_entries[p].second = c->get_id();
  m_child_blocks[p] = c;
  return self;
}

std::shared_ptr<subnode_block> subnode_nonleaf_block::remove(node_id id) {
  std::shared_ptr<subnode_nonleaf_block> self = shared_from_this();
  if (shared_beyond_editor(self)) return make_copy()->remove(id);
  touch();
  int64_t p = find_position(id);
  if (p < 0) throw key_not_found<node_id>(id);
  auto c = load_child(p)->remove(id);
  if (c) {
    // Removing a child's first entry raises its lowest key, so the key is rewritten along with the
    // id.
    m_entries[p] = {c->get_key(0), c->get_id()};
    m_child_blocks[p] = c;
    return self;
  }
  // The leaf is empty. Its entry and slot go together to keep the two vectors parallel, and losing
  // the last one makes this block answer null in turn.
  m_entries.erase(m_entries.begin() + p);
  m_child_blocks.erase(m_child_blocks.begin() + p);
  if (m_entries.empty()) return nullptr;
  return self;
}

std::shared_ptr<subnode_block> read_subnode_block(const shared_db_ptr& db, block_id bid) {
  return db->read_subnode_block(db, bid);
}

void init_subnode_iterator(subnode_iterator& it, const subnode_btree_node& root, bool at_end) {
  it = at_end ? root.end_iteration() : root.begin_iteration();
}

}  // namespace cvpst
