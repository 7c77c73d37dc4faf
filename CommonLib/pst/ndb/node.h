#pragma once
// Nodes: one NBT entry or one entry of another node's subnode tree, with its data stream and
// its subnode tree loaded on first use.
#include <memory>
#include <mutex>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/database.h"

namespace cvpst {

class node_impl : public std::enable_shared_from_this<node_impl> {
 public:
  // A top-level node from its NBT entry.
  node_impl(const shared_db_ptr& db, const node_info& info);
  // A subnode from its container and its subnode entry.
  node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info);

  node_id get_id() const { return m_id; }
  block_id get_data_id() const { return m_original_data_id; }
  block_id get_sub_id() const { return m_original_sub_id; }
  node_id get_stored_parent_id() const { return m_original_parent_id; }
  node_id get_parent_id() const { return m_parent_id; }
  void set_parent_id(node_id id) { m_parent_id = id; }
  const shared_db_ptr& get_db() const { return m_db; }
  const std::shared_ptr<node_impl>& get_container() const { return m_container_node; }

  // The data stream: its size and a read of up to size bytes at offset (0 past the end).
  ulonglong size();
  size_t read(unsigned char* buffer, size_t size, ulonglong offset);
  std::vector<unsigned char> read_all();

 private:
  friend data_block* get_data_block(node_impl& n);
  friend subnode_block* get_subnode_block(node_impl& n);

  node_id m_id;
  block_id m_original_data_id;
  block_id m_original_sub_id;
  node_id m_original_parent_id;
  std::shared_ptr<data_block> m_pdata;
  std::shared_ptr<subnode_block> m_psub;
  node_id m_parent_id;
  std::shared_ptr<node_impl> m_container_node;
  shared_db_ptr m_db;
  mutable std::recursive_mutex m_node_lock;
};

// Handle over a shared node_impl; copies share it.
class node {
 public:
  explicit node(std::shared_ptr<node_impl> impl) : m_pimpl(std::move(impl)) {}

  node_id get_id() const { return m_pimpl->get_id(); }
  block_id get_data_id() const { return m_pimpl->get_data_id(); }
  block_id get_sub_id() const { return m_pimpl->get_sub_id(); }
  node_id get_parent_id() const { return m_pimpl->get_parent_id(); }
  ulonglong size() const { return m_pimpl->size(); }
  size_t read(unsigned char* buffer, size_t size, ulonglong offset) const { return m_pimpl->read(buffer, size, offset); }
  std::vector<unsigned char> read_all() const { return m_pimpl->read_all(); }
  // The subnode with that id; key_not_found<unsigned int> when absent.
  node lookup(node_id subnode_id) const;
  // Entries of the subnode tree in ascending id order.
  std::vector<SLENTRY_INFO> list_subnodes() const;

  const std::shared_ptr<node_impl>& get_impl() const { return m_pimpl; }

 private:
  std::shared_ptr<node_impl> m_pimpl;
};

node make_node(std::unique_ptr<node_impl> impl);
node make_node_from_info(const shared_db_ptr& db, const node_info& info);
node create_node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& entry);
node lookup_subnode(node_impl& n, node_id subnode_id);
// The node's blocks, read on first use and kept in the node (id 0 gives an empty block).
data_block* get_data_block(node_impl& n);
subnode_block* get_subnode_block(node_impl& n);

}  // namespace cvpst
