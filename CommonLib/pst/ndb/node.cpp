#include "pst/ndb/node.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace cvpst {

node_impl::node_impl(const shared_db_ptr& db, const node_info& info)
    : m_id(info.id),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(info.parent_id),
      m_saved_data_id(info.data_bid),
      m_parent_id(info.parent_id),
      m_db(db) {}

node_impl::node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info)
    : m_id(info.id),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(0),
      m_saved_data_id(info.data_bid),
      m_parent_id(0),
      m_container_node(container),
      m_db(container->get_db()) {}

node_impl::node_impl(const node_impl& other)
    : std::enable_shared_from_this<node_impl>(),
      m_id(other.m_id),
      m_original_data_id(other.m_original_data_id),
      m_original_sub_id(other.m_original_sub_id),
      m_original_parent_id(other.m_original_parent_id),
      m_saved_data_id(other.m_saved_data_id),
      m_pdata(other.m_pdata),
      m_psub(other.m_psub),
      m_parent_id(other.m_parent_id),
      m_container_node(other.m_container_node),
      m_db(other.m_db),
      m_holds_saves(other.m_holds_saves),
      m_unsaved_subnodes(other.m_unsaved_subnodes) {}

node copy_node(const node& n) { return make_node(std::make_unique<node_impl>(*n.get_impl())); }

data_block* get_data_block(node_impl& n) {
  if (!n.m_pdata) n.m_pdata = n.m_db->read_data_block(n.m_original_data_id);
  return n.m_pdata.get();
}

subnode_block* get_subnode_block(node_impl& n) {
  if (!n.m_psub) n.m_psub = read_subnode_block(n.m_db, n.m_original_sub_id);
  return n.m_psub.get();
}

ulonglong node_impl::size() { return get_data_block(*this)->get_total_size(); }

size_t node_impl::read(unsigned char* buffer, size_t size, ulonglong offset) {
  return get_data_block(*this)->read_raw(buffer, size, offset);
}

std::vector<unsigned char> node_impl::read_all() {
  data_block* data = get_data_block(*this);
  std::vector<unsigned char> bytes(static_cast<size_t>(data->get_total_size()));
  bytes.resize(data->read_raw(bytes.data(), bytes.size(), 0));
  return bytes;
}

node make_node(std::unique_ptr<node_impl> impl) { return node(std::shared_ptr<node_impl>(std::move(impl))); }

node make_node_from_info(const shared_db_ptr& db, const node_info& info) {
  return make_node(std::make_unique<node_impl>(db, info));
}

node create_node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& entry) {
  return make_node(std::make_unique<node_impl>(container, entry));
}

node lookup_subnode(node_impl& n, node_id subnode_id) {
  std::shared_ptr<node_impl> self = n.shared_from_this();
  subnode_block* sub = get_subnode_block(n);
  const SLENTRY_INFO& entry = sub->lookup(subnode_id);
  return create_node_impl(self, entry);
}

std::optional<node> find_subnode(node_impl& n, node_id subnode_id) {
  std::shared_ptr<node_impl> self = n.shared_from_this();
  const SLENTRY_INFO* entry = get_subnode_block(n)->find(subnode_id);
  if (!entry) return std::nullopt;
  return create_node_impl(self, *entry);
}

node node::lookup(node_id subnode_id) const { return lookup_subnode(*m_pimpl, subnode_id); }

std::vector<SLENTRY_INFO> node::list_subnodes() const {
  subnode_block* sub = get_subnode_block(*m_pimpl);
  std::vector<SLENTRY_INFO> out;
  subnode_iterator it, end;
  init_subnode_iterator(it, *sub, false);
  init_subnode_iterator(end, *sub, true);
  for (; it != end; it.advance()) out.push_back(it.value());
  return out;
}

}  // namespace cvpst

namespace cvpst {

// ---- changes in memory ------------------------------------------------------------------

std::shared_ptr<data_block> node_impl::get_data_block_ptr() {
  get_data_block(*this);
  return m_pdata;
}

std::shared_ptr<subnode_block> node_impl::get_subnode_block_ptr() {
  get_subnode_block(*this);
  return m_psub;
}

void node_impl::set_data_block(std::shared_ptr<data_block> b) {
  m_pdata = std::move(b);
}

void node_impl::set_subnode_block(std::shared_ptr<subnode_block> b) {
  m_psub = std::move(b);
}

size_t node_impl::write(const unsigned char* buffer, size_t size, ulonglong offset) {
  get_data_block(*this);
  // The node's own pointer is the only other holder, so an unshared block changes in place.
  data_block* b = m_pdata.get();
  return b->write_raw(buffer, size, offset, m_pdata);
}

void node_impl::write_page(std::vector<unsigned char>& page, ulonglong offset) {
  if (page.empty()) return;
  get_data_block(*this);
  if (!m_pdata->take_page(page, offset, m_pdata)) write(page.data(), page.size(), offset);
}

ulonglong node_impl::resize(ulonglong size) {
  get_data_block(*this);
  data_block* b = m_pdata.get();
  return b->resize(size, m_pdata, true);
}

void node_impl::assign(const std::vector<unsigned char>& bytes) {
  resize(bytes.size());
  if (!bytes.empty()) write(bytes.data(), bytes.size(), 0);
}

void node::save() { save_node(*m_pimpl); }
node node::create_subnode(node_id id) { return cvpst::create_subnode(m_pimpl, id); }
void node::delete_subnode(node_id id) { cvpst::delete_subnode(*m_pimpl, id); }

// ---- saving -----------------------------------------------------------------------------

namespace {

block_info addition(const block& b) {
  return block_info{b.get_id(), b.get_address(), b.get_disk_size(), b.get_disk_size(), 2};
}

block_info removal(block_id id) { return block_info{id, 0, 0, 0, 0}; }

// A node's entry as its container stores it: the ids of the loaded blocks, else the stored ones.
SLENTRY_INFO entry_of(node_impl& n) {
  auto data = n.get_data_block_ptr();
  auto sub = n.get_subnode_block_ptr();
  return SLENTRY_INFO{n.get_id(), data ? data->get_id() : n.get_data_id(), sub ? sub->get_id() : n.get_sub_id()};
}

}  // namespace

namespace {

// One block of a changed tree: the block it replaces gives up a reference, its children are
// saved, it is placed, and it enters the BBT with ref count 2 (or gains a reference there).
template <typename Block, typename SaveChildren>
void save_tree_block(std::shared_ptr<Block>& b, std::vector<bbt_update_action>& requests,
                     const SaveChildren& save_children, ulonglong (db_context::*place)(std::shared_ptr<Block>&)) {
  block_id id = b->get_id();
  block_id disk = b->get_disk_id();
  if (id == disk) return;
  auto db = lock_block_weak_this(*b);
  if (id != 0 && b->get_address() == 0) {
    if (disk != 0) requests.push_back(db->make_bbt_update_action(removal(disk), true));
    save_children();
    ((*db).*place)(b);
  }
  if (id != 0) requests.push_back(db->make_bbt_update_action(addition(*b), false));
  if (disk == 0) b->mark_saved();
}

}  // namespace

void save_block_tree(node_impl& n, std::shared_ptr<data_block>& b, std::vector<bbt_update_action>& requests,
                     std::vector<block_id>& pending) {
  auto children = [&]() {
    auto* ext = as_extended(b.get());
    if (!ext) return;
    for (size_t i = 0; i < ext->get_child_count(); ++i) {
      // A child never loaded is unchanged on disk: reading it only to find that would load
      // the whole stream (a folder's contents table at every message) and keep it in memory.
      // A child without a block yet must be created now.
      bool load = ext->get_child_block_id(i) == 0;
      std::shared_ptr<data_block> child = extended_block_get_child(*ext, i, load);
      if (!child) continue;
      save_block_tree(n, child, requests, pending);
      ext->set_child_block_id(i, child->get_id());
    }
  };
  save_tree_block(b, requests, children, &db_context::write_data_block);
}

void write_filled_children(node_impl& n, ulonglong filled) {
  std::shared_ptr<data_block> data = n.get_data_block_ptr();
  auto* top = as_extended(data.get());
  if (!top || top->get_level() < 2 || !n.get_db()->writes_placed_blocks()) return;
  const shared_db_ptr& db = n.get_db();
  // The last child is left to the node's save: the stream may end in it.
  const size_t full = static_cast<size_t>(std::min<ulonglong>(filled / top->get_child_capacity(),
                                                              top->get_child_count() - 1));
  for (size_t i = 0; i < full; ++i) {
    std::shared_ptr<data_block> child = extended_block_get_child(*top, i, false);
    // Never made, or saved and let go already.
    if (!child || child->get_id() == child->get_disk_id()) continue;
    std::vector<bbt_update_action> requests;
    std::vector<block_id> pending;
    save_block_tree(n, child, requests, pending);
    top->set_child_block_id(i, child->get_id());
    std::vector<block_id> placed;
    placed.reserve(requests.size());
    for (const bbt_update_action& a : requests)
      if (a.op == update_insert) placed.push_back(a.id);
    db->update_bbt(requests);
    db->write_placed_blocks(placed);
    child.reset();
    top->unload_child(i);
  }
}

void save_subnode_tree(node_impl& n, std::shared_ptr<subnode_block>& b, std::vector<bbt_update_action>& requests,
                       std::vector<block_id>& pending) {
  auto children = [&]() {
    auto nonleaf = as_nonleaf(b);
    if (!nonleaf) return;
    for (size_t i = 0; i < nonleaf->num_values(); ++i) {
      std::shared_ptr<subnode_block> child = subnode_nonleaf_get_child(*nonleaf, i);
      save_subnode_tree(n, child, requests, pending);
    }
  };
  save_tree_block(b, requests, children, &db_context::write_subnode_block);
}

namespace {

// The blocks a data tree in memory names: `kept` the ids it holds (a child never loaded by the
// id its parent stores), `named` those and the ids of the blocks its changed blocks replace.
void collect_data_tree_ids(const std::shared_ptr<data_block>& b, std::set<block_id>& kept, std::set<block_id>& named) {
  kept.insert(b->get_id());
  named.insert(b->get_id());
  named.insert(b->get_disk_id());
  auto* ext = as_extended(b.get());
  if (!ext) return;
  for (size_t i = 0; i < ext->get_child_count(); ++i) {
    named.insert(ext->get_child_block_id(i));
    if (std::shared_ptr<data_block> child = extended_block_get_child(*ext, i, false)) {
      collect_data_tree_ids(child, kept, named);
    } else {
      kept.insert(ext->get_child_block_id(i));
    }
  }
}

// A block of the old data tree that the new one names nowhere, with the block that named it
// (0 for the old root).
struct dropped_block {
  block_id id;
  block_id parent;
};

// The blocks below an old extended block that the new tree no longer names, parents before
// their children. A block the new tree keeps keeps its whole subtree.
void collect_dropped_blocks(const shared_db_ptr& db, block_id id, const std::set<block_id>& kept,
                            const std::set<block_id>& named, std::vector<dropped_block>& out, int depth) {
  // Data trees are at most two extended levels deep.
  if (!is_internal_bid(id) || kept.count(id) || depth > 2) return;
  std::shared_ptr<data_block> b = db->read_data_block(id);
  auto* ext = as_extended(b.get());
  if (!ext) return;
  for (size_t i = 0; i < ext->get_child_count(); ++i) {
    const block_id child = ext->get_child_block_id(i);
    if (child == 0) continue;
    if (!named.count(child)) out.push_back({child, id});
    collect_dropped_blocks(db, child, kept, named, out, depth + 1);
  }
}

// Whether a resize took children off an extended block of the tree since it was saved (only
// loaded blocks can have changed).
bool tree_dropped_children(data_block* b) {
  auto* ext = as_extended(b);
  if (!ext) return false;
  if (ext->dropped_children()) return true;
  for (size_t i = 0; i < ext->get_child_count(); ++i) {
    std::shared_ptr<data_block> child = extended_block_get_child(*ext, i, false);
    if (child && tree_dropped_children(child.get())) return true;
  }
  return false;
}

void clear_dropped_children(data_block* b) {
  auto* ext = as_extended(b);
  if (!ext) return;
  ext->clear_dropped_children();
  for (size_t i = 0; i < ext->get_child_count(); ++i)
    if (std::shared_ptr<data_block> child = extended_block_get_child(*ext, i, false)) clear_dropped_children(child.get());
}

}  // namespace

void save_node_blocks(node_impl& n) {
  const shared_db_ptr& db = n.get_db();
  std::vector<block_id> pending;
  std::vector<bbt_update_action> actions;
  // A changed block gives up its old id and takes its new one: the few blocks a node changes
  // fit without the vector growing step by step.
  constexpr size_t usual_actions = 8;
  std::shared_ptr<data_block> data = n.get_data_block_ptr();
  if (data->get_id() != data->get_disk_id()) {
    // Each changed block gives up the one it replaces as it is saved. A stream that shrank
    // also dropped blocks that nothing replaces: the children an extended block no longer
    // has, and the extended blocks themselves when the stream fits one block again (its first
    // child becomes the root). Those are found in the tree the node saved last, read before
    // the save can release its root. Only a root that is not the old one's copy, or an
    // extended block that lost children, drops any: the common save skips the walk.
    const block_id old_root = n.get_saved_data_id();
    std::vector<dropped_block> dropped;
    if (is_internal_bid(old_root) && old_root != data->get_id() &&
        (data->get_disk_id() != old_root || tree_dropped_children(data.get()))) {
      std::set<block_id> kept, named;
      collect_data_tree_ids(data, kept, named);
      if (!named.count(old_root)) dropped.push_back({old_root, 0});
      collect_dropped_blocks(db, old_root, kept, named, dropped, 0);
    }
    actions.reserve(usual_actions);
    save_block_tree(n, data, actions, pending);
    db->update_bbt(actions);
    // A dropped block gives up the reference its old parent held, once that parent is gone
    // (a parent still referenced elsewhere still names it).
    for (const dropped_block& d : dropped) {
      if (d.parent != 0 && db->block_exists(d.parent) && db->lookup_block_info(d.parent).ref_count >= 2) continue;
      std::vector<bbt_update_action> release{db->make_bbt_update_action(removal(d.id), true)};
      db->update_bbt(release);
    }
    clear_dropped_children(data.get());
    n.set_saved_data_id(data->get_id());
  }
  std::shared_ptr<subnode_block> sub = n.get_subnode_block_ptr();
  if (sub->get_id() != sub->get_disk_id()) {
    actions.reserve(usual_actions);
    save_subnode_tree(n, sub, actions, pending);
    db->update_bbt(actions);
  }
}

namespace {

// A subnode tree is SLBLOCKs under at most one level of SIBLOCKs (cLevel 1, which readers
// hold it to): an entry that would split a full SIBLOCK root is refused before anything
// changes, as no reader could find the subnodes of a deeper tree.
void check_subnode_room(const std::shared_ptr<subnode_block>& root, node_id id) {
  auto nonleaf = as_nonleaf(root);
  if (!nonleaf || nonleaf->num_values() < nonleaf->get_max_entries()) return;
  const int64_t p = std::max<int64_t>(0, nonleaf->find_position(id));
  std::shared_ptr<subnode_block> leaf = subnode_nonleaf_get_child(*nonleaf, static_cast<size_t>(p));
  if (leaf->num_values() < leaf->get_max_entries()) return;
  throw node_save_error("subnode tree full: a node holds at most " +
                        std::to_string(leaf->get_max_entries() * nonleaf->get_max_entries()) +
                        " subnodes (one SIBLOCK level over SLBLOCKs)");
}

}  // namespace

void save_subnode(node_impl& parent, node_impl& child) {
  SLENTRY_INFO entry = entry_of(child);
  std::shared_ptr<subnode_block> root = parent.get_subnode_block_ptr();
  const bool present = root->contains(child.get_id());
  if (!present) check_subnode_room(root, child.get_id());
  subnode_block* raw = root.get();
  root.reset();  // the node's own pointer stays the only holder: an unshared root changes in place
  if (present) {
    parent.set_subnode_block(raw->modify(child.get_id(), entry));
  } else {
    auto [first, second] = raw->insert(child.get_id(), entry);
    if (second) {
      auto db = lock_block_weak_this(*first);
      parent.set_subnode_block(db->create_subnode_nonleaf_block(db, {first, second}));
    } else {
      parent.set_subnode_block(first);
    }
  }
  save_node_blocks(child);
}

void save_node(node_impl& n) {
  if (const auto& container = n.get_container()) {
    std::shared_ptr<node_impl> self = n.shared_from_this();
    save_subnode(*container, n);
    n.set_unsaved_subnodes(false);
    if (container->holds_saves()) {
      container->set_unsaved_subnodes(true);
      return;
    }
    save_node(*container);
    return;
  }
  const shared_db_ptr& db = n.get_db();
  // The subnode tree of a node that held its subnodes' saves changed in place since they began;
  // placed now, a leaf root takes its id now (one level: a SIBLOCK names its leaves' ids).
  if (n.holds_saves()) {
    std::shared_ptr<subnode_block> sub = n.get_subnode_block_ptr();
    if (!as_nonleaf(sub)) sub->renew_unplaced_id();
  }
  SLENTRY_INFO entry = entry_of(n);
  std::vector<nbt_update_action> actions{
      db->make_nbt_update_action(node_info{n.get_id(), entry.data_bid, entry.sub_bid, n.get_parent_id()}, false)};
  db->update_nbt(actions);
  save_node_blocks(n);
  n.set_unsaved_subnodes(false);
}

node create_subnode(const std::shared_ptr<node_impl>& parent, node_id id) {
  std::shared_ptr<node_impl> self = parent->shared_from_this();
  if (get_subnode_block(*parent)->contains(id)) throw duplicate_key<unsigned int>(id);
  return create_node_impl(self, SLENTRY_INFO{id, 0, 0});
}

void copy_node_blocks(node_impl& dest, node_impl& source) {
  auto data = source.get_data_block_ptr();
  auto sub = source.get_subnode_block_ptr();
  data->adopt();
  sub->adopt();
  dest.set_data_block(data);
  dest.set_subnode_block(sub);
}

// ---- deletion ---------------------------------------------------------------------------

void drop_data_tree(node_impl& n, const std::shared_ptr<data_block>& b, std::vector<bbt_update_action>& requests) {
  if (!b || b->get_id() == 0) return;
  auto db = n.get_db();
  requests.push_back(db->make_bbt_update_action(removal(b->get_id()), true));
  if (auto* ext = as_extended(b.get())) {
    for (size_t i = 0; i < ext->get_child_count(); ++i) drop_data_tree(n, extended_block_get_child(*ext, i, true), requests);
  }
}

void drop_subnode_tree(node_impl& n, const std::shared_ptr<subnode_block>& b,
                       std::vector<bbt_update_action>& requests) {
  if (!b || b->get_id() == 0) return;
  requests.push_back(n.get_db()->make_bbt_update_action(removal(b->get_id()), true));
  if (auto nonleaf = as_nonleaf(b)) {
    for (size_t i = 0; i < nonleaf->num_values(); ++i) drop_subnode_tree(n, subnode_nonleaf_get_child(*nonleaf, i), requests);
  }
}

void collect_subnode_tree_ids(node_impl& n, const std::shared_ptr<subnode_block>& b, std::vector<block_id>& ids) {
  if (!b || b->get_id() == 0) return;
  ids.push_back(b->get_id());
  if (auto nonleaf = as_nonleaf(b)) {
    for (size_t i = 0; i < nonleaf->num_values(); ++i) collect_subnode_tree_ids(n, subnode_nonleaf_get_child(*nonleaf, i), ids);
  }
}

void drop_block_ids(node_impl& n, std::vector<block_id>& ids) {
  std::vector<bbt_update_action> requests;
  for (block_id id : ids) requests.push_back(n.get_db()->make_bbt_update_action(removal(id), true));
  n.get_db()->update_bbt(requests);
  ids.clear();
}

namespace {

void drop_data(node_impl& n) {
  std::vector<bbt_update_action> requests;
  drop_data_tree(n, n.get_data_block_ptr(), requests);
  n.get_db()->update_bbt(requests);
  n.set_data_block(n.get_db()->read_data_block(0));
  // Its blocks are given up already: a later save has nothing to replace.
  n.set_saved_data_id(0);
}

}  // namespace

void delete_subnodes(node_impl& n) {
  auto sub = n.get_subnode_block_ptr();
  std::vector<node_id> ids;
  {
    subnode_iterator it, end;
    init_subnode_iterator(it, *sub, false);
    init_subnode_iterator(end, *sub, true);
    for (; it != end; it.advance()) ids.push_back(it.key());
  }
  sub.reset();
  for (node_id id : ids) delete_subnode(n, id);
  sub = n.get_subnode_block_ptr();
  if (sub && sub->get_id() != 0) {
    std::vector<bbt_update_action> requests;
    drop_subnode_tree(n, sub, requests);
    n.get_db()->update_bbt(requests);
  }
  n.set_subnode_block(read_subnode_block(n.get_db(), 0));
}

void delete_subnode(node_impl& n, node_id subnode_id) {
  node child = lookup_subnode(n, subnode_id);
  delete_subnodes(*child.get_impl());
  drop_data(*child.get_impl());
  // Taken only now: emptying the child's own subnodes saves the child into this node, which
  // replaces this node's tree (and releases the blocks it replaces).
  std::vector<block_id> tree_ids;
  collect_subnode_tree_ids(n, n.get_subnode_block_ptr(), tree_ids);
  std::shared_ptr<subnode_block> root = n.get_subnode_block_ptr();
  subnode_block* raw = root.get();
  root.reset();
  std::shared_ptr<subnode_block> rest = raw->remove(subnode_id);
  // Blocks of the old tree that the new one neither keeps nor replaces (all of them when the
  // tree went empty, a leaf that lost its last entry otherwise) give up their reference here.
  std::set<block_id> kept;
  std::function<void(const std::shared_ptr<subnode_block>&)> walk = [&](const std::shared_ptr<subnode_block>& b) {
    kept.insert(b->get_id());
    kept.insert(b->get_disk_id());
    if (auto nonleaf = as_nonleaf(b))
      for (size_t i = 0; i < nonleaf->num_values(); ++i) walk(subnode_nonleaf_get_child(*nonleaf, i));
  };
  if (rest) walk(rest);
  tree_ids.erase(std::remove_if(tree_ids.begin(), tree_ids.end(), [&](block_id id) { return kept.count(id) != 0; }),
                 tree_ids.end());
  n.set_subnode_block(rest ? rest : read_subnode_block(n.get_db(), 0));
  drop_block_ids(n, tree_ids);
  save_node(n);
}

void drop_node_contents(node_impl& n) {
  drop_data(n);
  delete_subnodes(n);
}

}  // namespace cvpst
