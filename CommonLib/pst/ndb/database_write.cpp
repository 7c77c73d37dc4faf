// Write path of database_impl: B-tree page writing, allocation pages, pending changes, block
// writing, commit and discard, nodes and nested contexts. database_impl.cpp instantiates the class
// for the three layouts with the members it defines; the members defined here are instantiated
// one by one at the end of this file.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "pst/ndb/database_impl.h"
#include "pst/ndb/node.h"

namespace cvpst {

template <typename T>
database_impl<T>::database_impl(database_impl& parent, const shared_db_ptr& parent_ptr)
    : m_file(parent.m_file),
      m_header(parent.m_header),
      m_bbt_root(parent.m_bbt_root),
      m_nbt_root(parent.m_nbt_root),
      m_base_nbt_root(parent.m_nbt_root),
      m_base_bbt_root(parent.m_bbt_root),
      m_allocation_map(parent.m_allocation_map),
      m_parent(std::static_pointer_cast<database_impl>(parent_ptr)) {}

template <typename T>
database_impl<T>::~database_impl() {
  if (m_parent) m_parent->release_context_ref();
}

template <typename T>
void database_impl<T>::check_writable() const {
  if constexpr (std::is_same_v<T, ost2013_type>) throw std::runtime_error("OST Writing NOT supported.");
}

// ---- B-tree pages -----------------------------------------------------------------------

template <typename T>
template <typename K, typename V>
std::vector<unsigned char> database_impl<T>::serialise_bt_page(const bt_page<K, V>& p, const page_info& pi) const {
  constexpr bool is_bbt = sizeof(K) == 8;
  const ndb_layout& L = layout();
  const bool w = L.wide_ids;
  const bool leaf = p.get_level() == 0;
  const size_t entry_size = leaf ? (is_bbt ? L.bbt_leaf_entry : L.nbt_leaf_entry) : L.nonleaf_entry;
  const size_t max_entries = leaf ? (is_bbt ? L.bbt_leaf_max : L.nbt_leaf_max) : L.nonleaf_max;
  const size_t count = static_cast<size_t>(p.num_values());
  if (count > max_entries) throw unexpected_page("nonsensical page data");
  auto put_id = [w](unsigned char* at, ulonglong v) { put_id_field(at, w, v); };
  const size_t o1 = w ? 8 : 4, o2 = w ? 16 : 8, o3 = w ? 24 : 12;

  std::vector<unsigned char> buf(L.page_size, 0);
  for (size_t i = 0; i < count; ++i) {
    unsigned char* e = &buf[i * entry_size];
    if (leaf) {
      const V& v = static_cast<const bt_leaf_page<K, V>&>(p).get_value(i);
      if constexpr (is_bbt) {
        put_id(e, v.id);
        put_id(e + o1, v.address);
        if (L.compression) {
          EncodeFixed16(e + 16, v.size);
          EncodeFixed16(e + 18, v.inflated_size);
          EncodeFixed16(e + 20, v.ref_count);
        } else {
          EncodeFixed16(e + o2, v.size);
          EncodeFixed16(e + o2 + 2, v.ref_count);
        }
      } else {
        put_id(e, v.id);
        put_id(e + o1, v.data_bid);
        put_id(e + o2, v.sub_bid);
        EncodeFixed32(e + o3, v.parent_id);
      }
    } else {
      const auto& entry = static_cast<const bt_nonleaf_page<K, V>&>(p).get_entry(i);
      put_id(e, entry.first);
      put_id(e + o1, entry.second.id);
      put_id(e + o2, entry.second.address);
    }
  }
  unsigned char* tail = &buf[L.bt_cEnt];
  if (L.bt_cEnt16) {
    EncodeFixed16(tail, static_cast<uint16_t>(count));
    EncodeFixed16(tail + 2, static_cast<uint16_t>(max_entries));
    tail[4] = static_cast<unsigned char>(entry_size);
    tail[5] = static_cast<unsigned char>(p.get_level());
  } else {
    tail[0] = static_cast<unsigned char>(count);
    tail[1] = static_cast<unsigned char>(max_entries);
    tail[2] = static_cast<unsigned char>(entry_size);
    tail[3] = static_cast<unsigned char>(p.get_level());
  }
  buf[L.p_ptype] = buf[L.p_ptypeRepeat] = is_bbt ? page_type_bbt : page_type_nbt;
  EncodeFixed32(&buf[L.p_dwCRC], crc32_pst(buf.data(), L.page_crc_span));
  put_id(&buf[L.p_bid], pi.id);
  EncodeFixed16(&buf[L.p_wSig], compute_sig(pi.id, pi.address));
  return buf;
}

template <typename T>
size_t database_impl<T>::write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& p) {
  return write_page(p->get_page_info(), serialise_bt_page<unsigned int, node_info>(*p, p->get_page_info()));
}
template <typename T>
size_t database_impl<T>::write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& p) {
  return write_page(p->get_page_info(), serialise_bt_page<unsigned int, node_info>(*p, p->get_page_info()));
}
template <typename T>
size_t database_impl<T>::write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& p) {
  return write_page(p->get_page_info(), serialise_bt_page<ulonglong, block_info>(*p, p->get_page_info()));
}
template <typename T>
size_t database_impl<T>::write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& p) {
  return write_page(p->get_page_info(), serialise_bt_page<ulonglong, block_info>(*p, p->get_page_info()));
}

template <typename T>
template <typename K, typename V>
std::shared_ptr<bt_nonleaf_page<K, V>> database_impl<T>::make_nonleaf_page(
    const shared_db_ptr& owner, std::vector<std::shared_ptr<bt_page<K, V>>>& children) {
  std::vector<std::pair<K, page_info>> entries;
  for (const auto& c : children) entries.emplace_back(c->get_key(0), c->get_page_info());
  unsigned short level = children.empty() ? 1 : static_cast<unsigned short>(children.back()->get_level() + 1);
  auto p = bt_nonleaf_page<K, V>::create(owner, level, std::move(entries), std::move(children),
                                         layout().nonleaf_max);
  children.clear();
  return p;
}

template <typename T>
std::shared_ptr<nbt_nonleaf_page> database_impl<T>::create_nbt_nonleaf_page(
    std::vector<std::shared_ptr<nbt_page>>& children) {
  return make_nonleaf_page<unsigned int, node_info>(shared_from_this(), children);
}

template <typename T>
std::shared_ptr<bbt_nonleaf_page> database_impl<T>::create_bbt_nonleaf_page(
    std::vector<std::shared_ptr<bbt_page>>& children) {
  return make_nonleaf_page<ulonglong, block_info>(shared_from_this(), children);
}

template <typename T>
template <typename K, typename V>
std::shared_ptr<bt_page<K, V>> database_impl<T>::make_empty_leaf(const shared_db_ptr& owner) {
  const ndb_layout& L = layout();
  return bt_leaf_page<K, V>::create(owner, {}, sizeof(K) == 8 ? L.bbt_leaf_max : L.nbt_leaf_max);
}

// Writes the modified pages of a tree, children first. Every written page goes to a fresh
// extent; the extent it had is freed only after the commit's header no longer names it, so the
// last committed tree stays whole until then. A page is marked written (address, modified flag)
// only after its bytes are in the file.
template <typename T>
template <typename K, typename V>
void database_impl<T>::save_dirty_pages(const std::shared_ptr<bt_page<K, V>>& p, allocation_map& amap) {
  if (!p->is_modified()) return;
  if (p->get_level() != 0) {
    auto np = std::static_pointer_cast<bt_nonleaf_page<K, V>>(p);
    for (uint64_t i = 0; i < np->num_values(); ++i) {
      auto child = np->get_loaded_child(i);
      if (!child) continue;
      save_dirty_pages(child, amap);
      np->set_child_page_info(i, child->get_page_info());
    }
  }
  const ulonglong page_size = layout().page_size;
  const ulonglong old = p->get_address();
  const ulonglong address = amap.alloc(page_size, true);
  page_info pi{p->get_page_id(), address};
  try {
    write_page(pi, serialise_bt_page(*p, pi));
  } catch (...) {
    amap.free(address, page_size);
    throw;
  }
  p->mark_written(address);
  if (old == 0) return;
  if (m_context_refs > 1) m_pages_held_for_nested.push_back(old);
  else amap.free_after_commit(old, page_size);
}

// ---- allocation pages -------------------------------------------------------------------

template <typename T>
std::shared_ptr<allocation_map> database_impl<T>::get_allocation_map() {
  check_writable();
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  if (!m_allocation_map) {
    if (m_parent) m_allocation_map = m_parent->get_allocation_map();
    else m_allocation_map = std::make_shared<allocation_map>(shared_from_this());
  }
  return m_allocation_map;
}

template <typename T>
std::shared_ptr<amap_page> database_impl<T>::read_amap_page(const page_info& pi) {
  check_writable();
  std::vector<unsigned char> buf = read_page(pi);
  if (buf[layout().p_ptype] != page_type_amap) throw unexpected_page("page_type != page_type_amap");
  size_t offset = layout().wide_ids ? 0 : 4;
  std::vector<unsigned char> map(buf.begin() + static_cast<std::ptrdiff_t>(offset),
                                 buf.begin() + static_cast<std::ptrdiff_t>(offset + amap_map_bytes));
  return std::make_shared<amap_page>(shared_from_this(), pi, std::move(map), section_geometry{});
}

template <typename T>
std::shared_ptr<amap_page> database_impl<T>::create_amap_page(const page_info& pi) {
  check_writable();
  section_geometry g;
  std::vector<unsigned char> map(amap_map_bytes, 0);
  map[0] = 0xFF;
  ulonglong n = g.section_of(pi.address + 1);
  if (g.has_pmap(n)) map[1] = 0xFF;
  if (g.has_fmap(n)) map[2] = 0xFF;
  return std::make_shared<amap_page>(shared_from_this(), pi, std::move(map), g);
}

template <typename T>
std::shared_ptr<dlist_page> database_impl<T>::read_dlist_page() {
  check_writable();
  const ndb_layout& L = layout();
  std::vector<unsigned char> buf = read_page({dlist_address, dlist_address});
  if (buf[L.p_ptype] != page_type_dlist ||
      crc32_pst(buf.data(), L.page_crc_span) != DecodeFixed32(&buf[L.p_dwCRC]))
    throw unexpected_page("page_type != page_type_dlist");
  size_t count = buf[1];
  if (8 + 4 * count > L.page_crc_span) throw unexpected_page("page_type != page_type_dlist");
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(DecodeFixed32(&buf[8 + 4 * i]));
  return std::make_shared<dlist_page>(shared_from_this(), buf[0], DecodeFixed32(&buf[4]), entries);
}

template <typename T>
std::shared_ptr<dlist_page> database_impl<T>::create_dlist_page() {
  return std::make_shared<dlist_page>(shared_from_this(), 0, 0, std::vector<uint32_t>{});
}

template <typename T>
std::vector<unsigned char> database_impl<T>::map_page_image(const page_info& pi, page_type type,
                                                            const unsigned char* content,
                                                            size_t content_size) const {
  const ndb_layout& L = layout();
  std::vector<unsigned char> buf(L.page_size, 0);
  size_t offset = L.wide_ids ? 0 : 4;
  if (content_size) std::memcpy(&buf[offset], content, std::min(content_size, L.page_crc_span - offset));
  buf[L.p_ptype] = buf[L.p_ptypeRepeat] = type;
  EncodeFixed32(&buf[L.p_dwCRC], crc32_pst(buf.data(), L.page_crc_span));
  put_id_field(&buf[L.p_bid], L.wide_ids, pi.id);
  EncodeFixed16(&buf[L.p_wSig], compute_sig(pi.id, pi.address));
  return buf;
}

template <typename T>
size_t database_impl<T>::write_amap_page(const std::shared_ptr<amap_page>& p) {
  check_writable();
  const auto& map = p->get_map();
  return write_page(p->get_page_info(), map_page_image(p->get_page_info(), page_type_amap, map.data(), map.size()));
}

template <typename T>
size_t database_impl<T>::write_pmap_page(const std::shared_ptr<const_map_page>& p) {
  check_writable();
  std::vector<unsigned char> content(amap_map_bytes, p->fill());
  return write_page(p->get_page_info(), map_page_image(p->get_page_info(), p->get_type(), content.data(), content.size()));
}

template <typename T>
size_t database_impl<T>::write_fmap_page(const std::shared_ptr<const_map_page>& p) {
  return write_pmap_page(p);
}

template <typename T>
size_t database_impl<T>::write_fpmap_page(const std::shared_ptr<const_map_page>& p) {
  return write_pmap_page(p);
}

template <typename T>
size_t database_impl<T>::write_dlist_page(const std::shared_ptr<dlist_page>& d) {
  check_writable();
  const ndb_layout& L = layout();
  // MS-PST gives the entries 476 bytes in Unicode files (119 entries, 12 bytes of padding).
  const size_t max_entries = L.wide_ids ? 119 : (L.page_crc_span - 8) / 4;
  // Only what the page holds: listing every section at every commit would cost the commit
  // time in proportion to the file's size.
  const std::vector<uint32_t> entries = d->entries(max_entries);
  std::vector<unsigned char> content(L.page_crc_span, 0);
  content[0] = d->get_flags();
  content[1] = static_cast<unsigned char>(entries.size());
  EncodeFixed32(&content[4], static_cast<uint32_t>(d->get_current_page()));
  for (size_t i = 0; i < entries.size(); ++i) EncodeFixed32(&content[8 + 4 * i], entries[i]);
  std::vector<unsigned char> buf(L.page_size, 0);
  std::memcpy(buf.data(), content.data(), content.size());
  buf[L.p_ptype] = buf[L.p_ptypeRepeat] = page_type_dlist;
  EncodeFixed32(&buf[L.p_dwCRC], crc32_pst(buf.data(), L.page_crc_span));
  put_id_field(&buf[L.p_bid], L.wide_ids, dlist_address);
  return write_page({dlist_address, dlist_address}, buf);
}

namespace {

template <typename K, typename V>
void collect_page_extents(const std::shared_ptr<bt_page<K, V>>& p, ulonglong page_size, bool load,
                          const std::function<ulonglong(ulonglong)>& disk_size,
                          std::map<ulonglong, ulonglong>& out, int depth) {
  if (!p || depth > 16) return;
  if (p->get_address() != 0) out.emplace(p->get_address(), page_size);
  if (p->get_level() == 0) {
    if constexpr (sizeof(K) == 8) {
      const auto& leaf = static_cast<const bt_leaf_page<K, V>&>(*p);
      for (uint64_t i = 0; i < leaf.num_values(); ++i) {
        const block_info& bi = leaf.get_value(i);
        if (bi.address != 0) out.emplace(bi.address, disk_size(bi.size));
      }
    }
    return;
  }
  const auto& np = static_cast<const bt_nonleaf_page<K, V>&>(*p);
  for (uint64_t i = 0; i < np.num_values(); ++i) {
    auto child = load ? np.get_child_page(i) : np.get_loaded_child(i);
    collect_page_extents(child, page_size, load, disk_size, out, depth + 1);
  }
}

}  // namespace

template <typename T>
void database_impl<T>::collect_used_extents(std::map<ulonglong, ulonglong>& extents) {
  const ndb_layout& L = layout();
  std::function<ulonglong(ulonglong)> disk_size = [&L](ulonglong size) { return L.aligned_block_size(size); };
  // The trees the header names (as committed), read afresh.
  uint32_t w = L.wide_ids ? 8 : 4;
  auto nbt = read_nbt_page({header_u(L.h_brefNbt), header_u(L.h_brefNbt + w)});
  auto bbt = read_bbt_page({header_u(L.h_brefBbt), header_u(L.h_brefBbt + w)});
  collect_page_extents(nbt, L.page_size, true, disk_size, extents, 0);
  collect_page_extents(bbt, L.page_size, true, disk_size, extents, 0);
  // The trees in memory and the blocks placed since: what they name is in use as well.
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  collect_page_extents(m_nbt_root, L.page_size, false, disk_size, extents, 0);
  collect_page_extents(m_bbt_root, L.page_size, false, disk_size, extents, 0);
  for (const auto& [id, b] : m_pending_blocks)
    if (b->get_address() != 0) extents.emplace(b->get_address(), disk_size(b->get_disk_size()));
  for (const auto& [id, b] : m_pending_subnode_blocks)
    if (b->get_address() != 0) extents.emplace(b->get_address(), disk_size(b->get_disk_size()));
  for (const auto& [id, placed] : m_written_blocks) extents.emplace(placed.first, disk_size(placed.second));
}

// ---- pending changes --------------------------------------------------------------------

template <typename T>
template <typename K, typename V, typename A>
void database_impl<T>::apply_actions(std::shared_ptr<bt_page<K, V>>& root, const std::vector<A>& actions,
                                     std::vector<ulonglong>& dropped) {
  // New pages belong to the context that owns the tree (a nested context hands its changes on),
  // as the pages they replace do; it is asked for only when a page is made, as most changes
  // make none.
  for (const A& a : actions) {
    switch (a.op) {
      case update_insert: {
        if (root->contains(a.id)) throw duplicate_key<K>(a.id);
        auto result = root->insert(a.id, a.value);
        root = std::move(result.first);
        if (result.second) {
          std::vector<std::shared_ptr<bt_page<K, V>>> children{root, result.second};
          result.second.reset();
          root.reset();
          root = make_nonleaf_page<K, V>(children.front()->get_db(), children);
        }
        break;
      }
      case update_modify:
        root = root->modify(a.id, a.value);
        break;
      case update_remove: {
        auto r = root->remove(a.id, &dropped);
        // A tree keeps an empty leaf root: a header must always name a readable root page.
        root = r ? std::move(r) : make_empty_leaf<K, V>(root->get_db());
        break;
      }
      default:
        break;
    }
  }
}

template <typename T>
void database_impl<T>::update_nbt(std::vector<nbt_update_action>& actions) {
  read_nbt_root();
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  m_nbt_log.insert(m_nbt_log.end(), actions.begin(), actions.end());
  apply_actions(m_nbt_root, actions, m_dropped_pages);
  actions.clear();
}

template <typename T>
void database_impl<T>::update_bbt(std::vector<bbt_update_action>& actions) {
  read_bbt_root();
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  m_bbt_log.insert(m_bbt_log.end(), actions.begin(), actions.end());
  apply_actions(m_bbt_root, actions, m_dropped_pages);
  // A block placed in this batch that lost its last reference (a node saved again replaced it)
  // was never written and no committed tree names it: it leaves the batch now, its entry and
  // its place with it, so that it neither waits in memory, nor counts towards the batch's
  // bound, nor holds space that the next blocks can take.
  std::vector<bbt_update_action> dead;
  for (const bbt_update_action& a : actions) {
    if (a.op != update_modify || a.value.ref_count >= 2) continue;
    auto leave = [&](auto& pending) {
      auto found = pending.find(a.id);
      if (found == pending.end()) return false;
      const ulonglong address = found->second->get_address();
      if (address != 0) get_allocation_map()->free(address, get_block_disk_size(found->second->get_disk_size()));
      // A nested context made during this batch may name it still: it reads it from memory.
      if (m_context_refs > 1) hold_for_nested(found->second);
      pending.erase(found);
      dead.push_back({update_remove, a.id, a.value});
      return true;
    };
    auto written = m_written_blocks.find(a.id);
    const bool was_written = written != m_written_blocks.end();
    if (was_written) {
      // Its bytes in the file are in space no tree names, free again (once no nested context
      // made during this batch may read them there).
      const ulonglong size = get_block_disk_size(written->second.second);
      if (m_context_refs > 1) {
        m_places_held_for_nested.emplace_back(written->second.first, size);
      } else {
        get_allocation_map()->free(written->second.first, size);
        // Its bytes stay there until cleared: no tree names them, the next clearing may.
        m_freed_unzeroed.emplace_back(written->second.first, size);
      }
      m_written_blocks.erase(written);
      dead.push_back({update_remove, a.id, a.value});
    }
    if (was_written || leave(m_pending_blocks)) {
      const ulonglong cb = a.value.size;
      m_pending_block_bytes = m_pending_block_bytes > cb ? m_pending_block_bytes - cb : 0;
    } else {
      leave(m_pending_subnode_blocks);
    }
  }
  if (!dead.empty()) {
    m_bbt_log.insert(m_bbt_log.end(), dead.begin(), dead.end());
    apply_actions(m_bbt_root, dead, m_dropped_pages);
  }
  actions.clear();
}

template <typename T>
void database_impl<T>::add_pending_blocks(const std::map<block_id, std::shared_ptr<data_block>>& blocks) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  m_pending_blocks.insert(blocks.begin(), blocks.end());
  for (const auto& entry : blocks) m_pending_block_bytes += entry.second->get_total_size();
}

template <typename T>
void database_impl<T>::add_pending_subnode_blocks(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  m_pending_subnode_blocks.insert(blocks.begin(), blocks.end());
}

template <typename T>
nbt_update_action database_impl<T>::make_nbt_update_action(const node_info& info, bool remove) {
  auto root = read_nbt_root();
  const node_info* stored = root->find(info.id);
  // Removing a node the tree does not hold changes nothing.
  if (!stored) return {remove ? update_none : update_insert, info.id, info};
  if (remove) return {update_remove, info.id, info};
  bool same = stored->data_bid == info.data_bid && stored->sub_bid == info.sub_bid && stored->parent_id == info.parent_id;
  return {same ? update_none : update_modify, info.id, info};
}

template <typename T>
bbt_update_action database_impl<T>::make_bbt_update_action(const block_info& info, bool release) {
  auto root = read_bbt_root();
  const block_info* found = root->find(info.id);
  // Releasing a block the tree does not hold changes nothing.
  if (!found) return {release ? update_none : update_insert, info.id, info};
  block_info stored = *found;
  // Counts saturate: a count that wrapped would keep a dead block or free a live one.
  if (release) stored.ref_count = stored.ref_count ? static_cast<unsigned short>(stored.ref_count - 1) : 0;
  else if (stored.ref_count != 0xFFFF) stored.ref_count = static_cast<unsigned short>(stored.ref_count + 1);
  return {update_modify, info.id, stored};
}

// ---- block writing ----------------------------------------------------------------------

namespace {

// The trailer at the end of a block image: the data size, the signature, the block id and the
// CRC of the cb data bytes.
void put_block_trailer(std::vector<unsigned char>& image, const ndb_layout& L, ulonglong cb, block_id id,
                       ulonglong address) {
  unsigned char* end = image.data() + image.size();
  EncodeFixed16(end - L.b_cb, static_cast<uint16_t>(cb));
  EncodeFixed16(end - L.b_wSig, compute_sig(id, address));
  put_id_field(end - L.b_bid, L.wide_ids, id);
  EncodeFixed32(end - L.b_dwCRC, crc32_pst(image.data(), static_cast<size_t>(cb)));
}

}  // namespace

template <typename T>
template <typename B>
void database_impl<T>::place_new_block(const std::shared_ptr<B>& b, ulonglong cb,
                                       std::map<block_id, std::shared_ptr<B>>& pending) {
  ulonglong address = get_allocation_map()->alloc(get_block_disk_size(cb), false);
  b->set_placement(address, static_cast<unsigned short>(cb));
  {
    std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
    pending[b->get_id()] = b;
  }
  b->mark_saved();
}

template <typename T>
ulonglong database_impl<T>::write_data_block(std::shared_ptr<data_block>& b) {
  const ndb_layout& L = layout();
  auto* ext = as_extended(b.get());
  ulonglong cb = ext ? xblock_ids + L.id_width * ext->get_child_count() : b->get_total_size();
  if (b->get_address() == 0) {
    place_new_block(b, cb, m_pending_blocks);
    m_pending_block_bytes += cb;
    return 0;
  }
  if (!block_exists(b->get_id())) return 0;
  cb = b->get_disk_size();
  std::vector<unsigned char>& image = m_block_image;
  if (!ext) {
    const auto& data = static_cast<const external_block&>(*b).get_data();
    if (b->get_total_size() >= cb && data.size() >= cb) {
      // Encoded straight from the block into the image, the padding after it cleared: the
      // trailer's fields cover the rest.
      image.resize(static_cast<size_t>(get_block_disk_size(cb)));
      encode_block_data_into(crypt_method(), image.data(), data.data(), static_cast<size_t>(cb), b->get_id());
      std::memset(image.data() + cb, 0, image.size() - static_cast<size_t>(cb));
      put_block_trailer(image, L, cb, b->get_id(), b->get_address());
      return write_raw(image, b->get_address());
    }
  }
  image.assign(static_cast<size_t>(get_block_disk_size(cb)), 0);
  if (ext) {
    image[bh_btype] = btype_extended;
    image[bh_cLevel] = static_cast<unsigned char>(ext->get_level());
    EncodeFixed16(&image[bh_cEnt], static_cast<uint16_t>(ext->get_child_count()));
    EncodeFixed32(&image[bh_lcbTotal], static_cast<uint32_t>(ext->get_total_size()));
    for (size_t i = 0; i < ext->get_child_count() && xblock_ids + (i + 1) * L.id_width <= cb; ++i) {
      auto child = extended_block_get_child(*ext, i, false);
      block_id id = child ? child->get_id() : ext->get_child_block_id(i);
      put_id_field(&image[xblock_ids + i * L.id_width], L.wide_ids, id);
    }
  } else {
    b->read_raw(image.data(), static_cast<size_t>(cb), 0);
    encode_block_data(crypt_method(), image.data(), static_cast<size_t>(cb), b->get_id());
  }
  put_block_trailer(image, L, cb, b->get_id(), b->get_address());
  return write_raw(image, b->get_address());
}

template <typename T>
ulonglong database_impl<T>::write_subnode_block(std::shared_ptr<subnode_block>& b) {
  const ndb_layout& L = layout();
  const size_t w = L.id_width;
  const bool leaf = b->get_level() == 0;
  ulonglong cb = L.sub_header + b->num_values() * (leaf ? 3 : 2) * w;
  if (b->get_address() == 0) {
    place_new_block(b, cb, m_pending_subnode_blocks);
    return 0;
  }
  if (!block_exists(b->get_id())) return 0;
  cb = b->get_disk_size();
  size_t count = static_cast<size_t>((cb - L.sub_header) / ((leaf ? 3 : 2) * w));
  count = std::min<size_t>(count, static_cast<size_t>(b->num_values()));
  std::vector<unsigned char>& image = m_block_image;
  image.assign(static_cast<size_t>(get_block_disk_size(cb)), 0);
  auto put_id = [&](unsigned char* at, ulonglong v) { put_id_field(at, L.wide_ids, v); };
  image[bh_btype] = btype_subnode;
  image[bh_cLevel] = leaf ? 0 : 1;
  EncodeFixed16(&image[bh_cEnt], static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    unsigned char* e = &image[L.sub_header + i * (leaf ? 3 : 2) * w];
    if (leaf) {
      const SLENTRY_INFO& s = static_cast<const subnode_leaf_block&>(*b).get_value(i);
      put_id(e, s.id);
      put_id(e + w, s.data_bid);
      put_id(e + 2 * w, s.sub_bid);
    } else {
      const auto& entry = static_cast<const subnode_nonleaf_block&>(*b).get_entry(i);
      put_id(e, entry.first);
      put_id(e + w, entry.second);
    }
  }
  put_block_trailer(image, L, cb, b->get_id(), b->get_address());
  return write_raw(image, b->get_address());
}

template <typename T>
void database_impl<T>::write_placed_blocks(const std::vector<block_id>& ids) {
  if (m_parent) throw std::logic_error("a nested context writes its blocks through its parent's commit");
  check_writable();
  std::lock_guard<std::recursive_mutex> trees(m_db_mutex);
  std::lock_guard<std::recursive_mutex> engine(engine_mutex());
  std::vector<std::shared_ptr<data_block>> order;
  order.reserve(ids.size());
  for (block_id id : ids) {
    auto found = m_pending_blocks.find(id);
    if (found != m_pending_blocks.end() && found->second->get_address() != 0) order.push_back(found->second);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a->get_address() < b->get_address(); });
  // The bytes the commit would write, at the same places; a block leaves the pending ones only
  // once it is in the file, so a refused write leaves the rest to be dropped as before.
  for (std::shared_ptr<data_block>& b : order) {
    write_data_block(b);
    m_written_blocks[b->get_id()] = {b->get_address(), b->get_disk_size()};
    m_pending_blocks.erase(b->get_id());
  }
}

// ---- commit and discard -----------------------------------------------------------------

template <typename T>
void database_impl<T>::release_unreferenced_blocks(allocation_map& amap) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  std::vector<block_id> dead;
  auto release = [&](const block_info& bi) {
    if (bi.ref_count >= 2) return;
    amap.free_after_commit(bi.address, get_block_disk_size(bi.size));
    dead.push_back(bi.id);
  };
  if (!m_bbt_swept) {
    // The whole tree once: the file may hold unreferenced blocks from before it was opened.
    std::shared_ptr<bbt_page> root = m_bbt_root;
    auto end = root->end_iteration();
    for (auto it = root->begin_iteration(); it != end; it.advance()) release(it.value());
  } else {
    // After a sweep only the entries changed since can have lost their last reference: a walk
    // of the whole tree at every commit would make an export's time grow with the square of
    // its size and load every page of the tree into memory.
    std::vector<block_id> changed;
    changed.reserve(m_bbt_log.size());
    for (const bbt_update_action& a : m_bbt_log)
      if (a.op == update_insert || a.op == update_modify) changed.push_back(a.id);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (block_id id : changed)
      if (const block_info* bi = m_bbt_root->find(id)) release(*bi);
  }
  for (block_id id : dead) {
    auto r = m_bbt_root->remove(id, &m_dropped_pages);
    m_bbt_root = r ? std::move(r) : make_empty_leaf<ulonglong, block_info>(m_bbt_root->get_db());
    m_pending_blocks.erase(id);
    m_pending_subnode_blocks.erase(id);
    m_written_blocks.erase(id);
  }
  m_bbt_swept = true;
}

template <typename T>
void database_impl<T>::write_pending_blocks() {
  // By address, so that neighbours on disk are written one after the other.
  struct placed {
    ulonglong address;
    std::shared_ptr<data_block> data;
    std::shared_ptr<subnode_block> sub;
  };
  std::vector<placed> order;
  order.reserve(m_pending_blocks.size() + m_pending_subnode_blocks.size());
  for (const auto& entry : m_pending_blocks) order.push_back({entry.second->get_address(), entry.second, nullptr});
  for (const auto& entry : m_pending_subnode_blocks)
    order.push_back({entry.second->get_address(), nullptr, entry.second});
  std::stable_sort(order.begin(), order.end(), [](const placed& a, const placed& b) { return a.address < b.address; });
  for (placed& p : order) {
    if (p.data) write_data_block(p.data);
    else write_subnode_block(p.sub);
  }
}

template <typename T>
void database_impl<T>::commit(bool force) {
  if (m_parent) nested_commit();
  else root_commit(force);
}

template <typename T>
void database_impl<T>::root_commit(bool force) {
  if (!force && m_pending_blocks.size() + m_written_blocks.size() < 10000) return;
  // Refused before anything is written: the file's committed trees stay intact.
  check_writable();
  // One order for the two locks, as every reader of the trees takes them: this context's
  // before the engine's (the other order deadlocks against a reader on another thread).
  std::lock_guard<std::recursive_mutex> trees(m_db_mutex);
  read_nbt_root();
  read_bbt_root();
  std::lock_guard<std::recursive_mutex> engine(engine_mutex());
  auto amap = get_allocation_map();
  amap->ensure_valid();
  // From here until the map is written back the file says its map is not valid: a commit that
  // stops half-way leaves a file whose map is rebuilt when it is next opened for writing.
  amap->begin_update();
  const bool nested_alive = m_context_refs > 1;
  if (!nested_alive) release_unreferenced_blocks(*amap);
  else m_bbt_swept = false;  // the blocks released meanwhile wait for a whole sweep
  {
    // Pages and blocks placed side by side go out in large writes, not one call per block;
    // all of them reach the system before the header names the new trees.
    struct combining {
      file& f;
      explicit combining(file& target) : f(target) { f.set_write_combining(true); }
      // Only when the commit stops part-way: its own failure is the one reported.
      ~combining() {
        try {
          f.set_write_combining(false);
        } catch (const std::exception&) {
          // nothing lost: the commit is already stopping with its own failure, the one reported.
        }
      }
    } combine(*m_file);
    // The last commit is on the disk before anything of this one is written (every write waits
    // for it): what it freed may be cleared now.
    zero_freed_space(*amap);
    save_dirty_pages<unsigned int, node_info>(m_nbt_root, *amap);
    save_dirty_pages<ulonglong, block_info>(m_bbt_root, *amap);
    // A nested context reads the trees it was made over, loading their pages as it goes: their
    // places are not handed to new pages while one lives.
    if (nested_alive) {
      m_pages_held_for_nested.insert(m_pages_held_for_nested.end(), m_dropped_pages.begin(), m_dropped_pages.end());
    } else {
      for (ulonglong address : m_dropped_pages) amap->free_after_commit(address, layout().page_size);
      for (ulonglong address : m_pages_held_for_nested) amap->free_after_commit(address, layout().page_size);
      for (const auto& [address, size] : m_places_held_for_nested) amap->free_after_commit(address, size);
    }
    write_pending_blocks();
    m_file->set_write_combining(false);  // a refused write fails the commit here
  }
  // Only now may the space of replaced pages and released blocks be handed out again: the
  // map pages say so before the header does, and the header still calls the map invalid.
  const std::vector<std::pair<ulonglong, ulonglong>> released = amap->deferred_frees();
  amap->apply_deferred_frees();
  std::vector<unsigned char> image = m_header;
  try {
    const root_info root = amap->write_pages_for_commit();
    // The header goes last, once every page and block it names is on the disk (not only handed
    // to the system, which may put the header there first): a commit that fails, or a power
    // loss, before this leaves the previous trees named, by a header that matches the file.
    if (!m_finish_later) m_file->sync();
    const ndb_layout& L = layout();
    uint32_t w = L.wide_ids ? 8 : 4;
    set_header_u(image, L.h_brefNbt, m_nbt_root->get_page_id());
    set_header_u(image, L.h_brefNbt + w, m_nbt_root->get_address());
    set_header_u(image, L.h_brefBbt, m_bbt_root->get_page_id());
    set_header_u(image, L.h_brefBbt + w, m_bbt_root->get_address());
    put_root_info(image, root);
    if (m_finish_later) {
      // The same waits and header, on the file's own thread: the caller counts the commit on
      // the disk once wait_committed returns, and the file lets no write through before.
      seal_header(image);
      m_file->finish_later(image, 0);
    } else {
      write_header(image);
      // A commit that returns is on the disk.
      m_file->sync();
    }
  } catch (...) {
    // The file still names the previous trees: their space may not be handed out before a
    // commit that succeeds.
    amap->retake(released);
    throw;
  }
  m_header = image;
  // Cleared once this commit is on the disk: by the wait for it (the header is a commit's last
  // write), by the next commit before it writes, or at once below when it waited for itself.
  m_freed_unzeroed.insert(m_freed_unzeroed.end(), released.begin(), released.end());
  if (!nested_alive) {
    m_pages_held_for_nested.clear();
    m_places_held_for_nested.clear();
    m_blocks_held_for_nested.clear();
    m_subnode_blocks_held_for_nested.clear();
  }
  forget_changes();
  // The trees as the header now names them, nothing below the roots in memory: pages come
  // back as they are used, so memory does not grow with the file. A nested context may still
  // share the old pages; then they are kept.
  if (m_context_refs <= 1) {
    m_nbt_root.reset();
    m_bbt_root.reset();
    read_nbt_root();
    read_bbt_root();
  }
  // A file's last commit has no next one to clear what it freed (a closing store's commit
  // waits for itself and nothing waits after it): cleared now, the commit being on the disk.
  if (!m_finish_later) zero_freed_space_after_commit(*amap);
}

template <typename T>
void database_impl<T>::zero_freed_space_after_commit(allocation_map& amap) {
  try {
    zero_freed_space(amap);
  } catch (const write_error_after_commit&) {
    throw;
  } catch (const std::exception& e) {
    // The commit holds: only the clearing that followed it failed (tried again by the next).
    throw write_error_after_commit(e.what());
  }
}

template <typename T>
void database_impl<T>::zero_freed_space(allocation_map& amap) {
  std::vector<std::pair<ulonglong, ulonglong>> extents = std::exchange(m_freed_unzeroed, {});
  std::sort(extents.begin(), extents.end());
  std::vector<unsigned char> zeros;
  try {
    for (const auto& [location, size] : extents) {
      for (const auto& [at, bytes] : amap.free_parts(location, size)) {
        zeros.assign(bytes, 0);
        m_file->write(zeros, at);
      }
    }
  } catch (...) {
    // Kept for the next try (zeros written twice are the same), and the failure goes on.
    m_freed_unzeroed.insert(m_freed_unzeroed.end(), extents.begin(), extents.end());
    throw;
  }
}

template <typename T>
void database_impl<T>::forget_changes() {
  m_nbt_log.clear();
  m_bbt_log.clear();
  m_dropped_pages.clear();
  m_pending_blocks.clear();
  m_pending_subnode_blocks.clear();
  m_written_blocks.clear();
  m_pending_block_bytes = 0;
}

template <typename T>
void database_impl<T>::discard_changes() {
  // Blocks placed since the last commit are named by no committed tree: their space is free again.
  if (!m_pending_blocks.empty() || !m_pending_subnode_blocks.empty() || !m_written_blocks.empty()) {
    auto amap = get_allocation_map();
    // A nested context made during the batch may still read them: from memory, or (written
    // early) from their places, kept until it is gone.
    const bool nested_alive = m_context_refs > 1;
    for (const auto& [id, placed] : m_written_blocks) {
      const ulonglong size = get_block_disk_size(placed.second);
      if (nested_alive) {
        m_places_held_for_nested.emplace_back(placed.first, size);
      } else {
        amap->free(placed.first, size);
        m_freed_unzeroed.emplace_back(placed.first, size);  // written, so cleared as freed space
      }
    }
    auto free_placed = [&](const auto& pending) {
      for (const auto& [id, b] : pending) {
        if (b->get_address() != 0) amap->free(b->get_address(), get_block_disk_size(b->get_disk_size()));
        if (nested_alive) hold_for_nested(b);
      }
    };
    free_placed(m_pending_blocks);
    free_placed(m_pending_subnode_blocks);
  }
  m_nbt_root = m_base_nbt_root;
  m_bbt_root = m_base_bbt_root;
  forget_changes();
}

// ---- nested contexts --------------------------------------------------------------------

template <typename T>
std::shared_ptr<data_block> database_impl<T>::find_unwritten_data_block(block_id id) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  for (const auto* blocks : {&m_pending_blocks, &m_blocks_held_for_nested}) {
    auto found = blocks->find(id);
    if (found != blocks->end()) return found->second;
  }
  return m_parent ? m_parent->find_unwritten_data_block(id) : nullptr;
}

template <typename T>
std::shared_ptr<subnode_block> database_impl<T>::find_unwritten_subnode_block(block_id id) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  for (const auto* blocks : {&m_pending_subnode_blocks, &m_subnode_blocks_held_for_nested}) {
    auto found = blocks->find(id);
    if (found != blocks->end()) return found->second;
  }
  return m_parent ? m_parent->find_unwritten_subnode_block(id) : nullptr;
}

template <typename T>
shared_db_ptr database_impl<T>::create_context() {
  read_nbt_root();
  read_bbt_root();
  get_allocation_map();
  shared_db_ptr child = std::make_shared<database_impl<T>>(*this, shared_from_this());
  add_context_ref();
  return child;
}

template <typename T>
void database_impl<T>::commit_context(const shared_db_ptr& context, bool force) {
  context->commit(force);
}

template <typename T>
void database_impl<T>::add_context_ref() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
    ++m_context_refs;
  }
  if (m_parent) m_parent->add_context_ref();
}

template <typename T>
void database_impl<T>::release_context_ref() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
    if (m_context_refs) --m_context_refs;
  }
  if (m_parent) m_parent->release_context_ref();
}

template <typename T>
ulonglong database_impl<T>::get_context_ref_count() const {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  return m_context_refs;
}

template <typename T>
size_t database_impl<T>::pending_block_count() const {
  return m_pending_blocks.size() + m_written_blocks.size();
}
template <typename T>
ulonglong database_impl<T>::pending_block_bytes() const {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  return m_pending_block_bytes;
}
template <typename T>
size_t database_impl<T>::pending_subnode_block_count() const {
  return m_pending_subnode_blocks.size();
}
template <typename T>
size_t database_impl<T>::nbt_action_count() const {
  return m_nbt_log.size();
}
template <typename T>
size_t database_impl<T>::bbt_action_count() const {
  return m_bbt_log.size();
}

template <typename T>
bool database_impl<T>::nested_conflict() {
  auto parent_nbt = m_parent->read_nbt_root();
  auto holds = [](const std::shared_ptr<nbt_page>& root, node_id id, node_info* out) {
    if (!root) return false;
    const node_info* ni = root->find(id);
    if (ni && out) *out = *ni;
    return ni != nullptr;
  };
  std::set<node_id> inserted_here;
  for (const auto& a : m_nbt_log) {
    switch (a.op) {
      case update_insert:
        if (holds(parent_nbt, a.id, nullptr)) return true;
        inserted_here.insert(a.id);
        break;
      case update_modify: {
        // A node this context inserted is judged by its insert: the parent must still lack it.
        if (inserted_here.count(a.id)) {
          if (holds(parent_nbt, a.id, nullptr)) return true;
          break;
        }
        node_info base, now;
        if (!holds(m_base_nbt_root, a.id, &base) || !holds(parent_nbt, a.id, &now)) return true;
        if (base.data_bid != now.data_bid || base.parent_id != now.parent_id || base.sub_bid != now.sub_bid)
          return true;
        break;
      }
      case update_remove:
        if (inserted_here.count(a.id) ? holds(parent_nbt, a.id, nullptr) : !holds(parent_nbt, a.id, nullptr))
          return true;
        inserted_here.erase(a.id);
        break;
      default:
        break;
    }
  }
  return false;
}

template <typename T>
void database_impl<T>::nested_commit() {
  // The contexts' locks before the engine's, child before parent, as readers take them.
  std::lock_guard<std::recursive_mutex> own_guard(m_db_mutex);
  std::lock_guard<std::recursive_mutex> parent_guard(m_parent->m_db_mutex);
  read_nbt_root();
  read_bbt_root();
  std::lock_guard<std::recursive_mutex> engine(engine_mutex());
  if (nested_conflict()) {
    m_nbt_root = m_base_nbt_root;
    m_bbt_root = m_base_bbt_root;
    m_nbt_log.clear();
    m_bbt_log.clear();
    m_dropped_pages.clear();
    throw node_save_error("some node(s) already modified.");
  }
  // Every change is tried on the parent's trees before any of it is kept: the extra holders
  // make the copy-on-write change copies, so a failing action leaves the parent as it was.
  m_parent->read_nbt_root();
  m_parent->read_bbt_root();
  std::shared_ptr<nbt_page> nbt = m_parent->m_nbt_root;
  std::shared_ptr<bbt_page> bbt = m_parent->m_bbt_root;
  std::vector<ulonglong> dropped;
  apply_actions(nbt, m_nbt_log, dropped);
  apply_actions(bbt, m_bbt_log, dropped);
  m_parent->m_nbt_root = std::move(nbt);
  m_parent->m_bbt_root = std::move(bbt);
  m_parent->m_dropped_pages.insert(m_parent->m_dropped_pages.end(), dropped.begin(), dropped.end());
  m_parent->m_nbt_log.insert(m_parent->m_nbt_log.end(), m_nbt_log.begin(), m_nbt_log.end());
  m_parent->m_bbt_log.insert(m_parent->m_bbt_log.end(), m_bbt_log.begin(), m_bbt_log.end());
  m_parent->add_pending_blocks(m_pending_blocks);
  m_parent->add_pending_subnode_blocks(m_pending_subnode_blocks);
  m_base_nbt_root = m_nbt_root;
  m_base_bbt_root = m_bbt_root;
  forget_changes();
}

// ---- nodes ------------------------------------------------------------------------------

template <typename T>
node database_impl<T>::create_node(node_id id) {
  if (read_nbt_root()->contains(id)) throw duplicate_key<unsigned int>(id);
  return make_node_from_info(shared_from_this(), node_info{id, 0, 0, 0});
}

template <typename T>
void database_impl<T>::delete_node(node_id id) {
  node_info info = read_nbt_root()->lookup(id);
  node n = make_node_from_info(shared_from_this(), info);
  drop_node_contents(*n.get_impl());
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  nbt_update_action action = make_nbt_update_action(info, true);
  m_nbt_log.push_back(action);
  std::vector<nbt_update_action> one{action};
  apply_actions(m_nbt_root, one, m_dropped_pages);
}

// Every member defined in this file, for one layout.
#define CV_DATABASE_WRITE_PATH(T) \
  template database_impl<T>::database_impl(database_impl&, const shared_db_ptr&); \
  template database_impl<T>::~database_impl(); \
  template void database_impl<T>::check_writable() const; \
  template size_t database_impl<T>::write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>&); \
  template size_t database_impl<T>::write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>&); \
  template size_t database_impl<T>::write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>&); \
  template size_t database_impl<T>::write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>&); \
  template std::shared_ptr<nbt_nonleaf_page> database_impl<T>::create_nbt_nonleaf_page( \
      std::vector<std::shared_ptr<nbt_page>>&); \
  template std::shared_ptr<bbt_nonleaf_page> database_impl<T>::create_bbt_nonleaf_page( \
      std::vector<std::shared_ptr<bbt_page>>&); \
  template std::shared_ptr<allocation_map> database_impl<T>::get_allocation_map(); \
  template std::shared_ptr<amap_page> database_impl<T>::read_amap_page(const page_info&); \
  template std::shared_ptr<amap_page> database_impl<T>::create_amap_page(const page_info&); \
  template std::shared_ptr<dlist_page> database_impl<T>::read_dlist_page(); \
  template std::shared_ptr<dlist_page> database_impl<T>::create_dlist_page(); \
  template std::vector<unsigned char> database_impl<T>::map_page_image( \
      const page_info&, page_type, const unsigned char*, size_t) const; \
  template size_t database_impl<T>::write_amap_page(const std::shared_ptr<amap_page>&); \
  template size_t database_impl<T>::write_pmap_page(const std::shared_ptr<const_map_page>&); \
  template size_t database_impl<T>::write_fmap_page(const std::shared_ptr<const_map_page>&); \
  template size_t database_impl<T>::write_fpmap_page(const std::shared_ptr<const_map_page>&); \
  template size_t database_impl<T>::write_dlist_page(const std::shared_ptr<dlist_page>&); \
  template void database_impl<T>::collect_used_extents(std::map<ulonglong, ulonglong>&); \
  template void database_impl<T>::update_nbt(std::vector<nbt_update_action>&); \
  template void database_impl<T>::update_bbt(std::vector<bbt_update_action>&); \
  template void database_impl<T>::add_pending_blocks(const std::map<block_id, std::shared_ptr<data_block>>&); \
  template void database_impl<T>::add_pending_subnode_blocks( \
      const std::map<block_id, std::shared_ptr<subnode_block>>&); \
  template nbt_update_action database_impl<T>::make_nbt_update_action(const node_info&, bool); \
  template bbt_update_action database_impl<T>::make_bbt_update_action(const block_info&, bool); \
  template ulonglong database_impl<T>::write_data_block(std::shared_ptr<data_block>&); \
  template void database_impl<T>::write_placed_blocks(const std::vector<block_id>&); \
  template ulonglong database_impl<T>::write_subnode_block(std::shared_ptr<subnode_block>&); \
  template void database_impl<T>::release_unreferenced_blocks(allocation_map&); \
  template void database_impl<T>::commit(bool); \
  template void database_impl<T>::root_commit(bool); \
  template void database_impl<T>::write_pending_blocks(); \
  template void database_impl<T>::forget_changes(); \
  template void database_impl<T>::zero_freed_space(allocation_map&); \
  template void database_impl<T>::zero_freed_space_after_commit(allocation_map&); \
  template void database_impl<T>::discard_changes(); \
  template shared_db_ptr database_impl<T>::create_context(); \
  template void database_impl<T>::commit_context(const shared_db_ptr&, bool); \
  template void database_impl<T>::add_context_ref(); \
  template void database_impl<T>::release_context_ref(); \
  template ulonglong database_impl<T>::get_context_ref_count() const; \
  template size_t database_impl<T>::pending_block_count() const; \
  template ulonglong database_impl<T>::pending_block_bytes() const; \
  template size_t database_impl<T>::pending_subnode_block_count() const; \
  template size_t database_impl<T>::nbt_action_count() const; \
  template size_t database_impl<T>::bbt_action_count() const; \
  template bool database_impl<T>::nested_conflict(); \
  template std::shared_ptr<data_block> database_impl<T>::find_unwritten_data_block(block_id); \
  template std::shared_ptr<subnode_block> database_impl<T>::find_unwritten_subnode_block(block_id); \
  template void database_impl<T>::nested_commit(); \
  template node database_impl<T>::create_node(node_id); \
  template void database_impl<T>::delete_node(node_id);

CV_DATABASE_WRITE_PATH(unsigned int)
CV_DATABASE_WRITE_PATH(unsigned long long)
CV_DATABASE_WRITE_PATH(ost2013_type)

#undef CV_DATABASE_WRITE_PATH

}  // namespace cvpst
