#include "pst/ndb/node.h"

namespace cvpst {

node_impl::node_impl(const shared_db_ptr& db, const node_info& info)
    : m_id(info.id),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(info.parent_id),
      m_parent_id(info.parent_id),
      m_db(db) {}

node_impl::node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info)
    : m_id(info.id),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(0),
      m_parent_id(0),
      m_container_node(container),
      m_db(container->get_db()) {}

data_block* get_data_block(node_impl& n) {
  std::lock_guard<std::recursive_mutex> guard(n.m_node_lock);
  if (!n.m_pdata) n.m_pdata = n.m_db->read_data_block(n.m_original_data_id);
  return n.m_pdata.get();
}

subnode_block* get_subnode_block(node_impl& n) {
  std::lock_guard<std::recursive_mutex> guard(n.m_node_lock);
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
