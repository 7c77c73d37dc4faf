#pragma once
// Nodes: one NBT entry or one entry of another node's subnode tree, with its data stream and
// its subnode tree loaded on first use.
#include <memory>
#include <optional>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/database.h"

namespace cvpst {

class node;

class node_impl : public std::enable_shared_from_this<node_impl> {
 public:
  // A top-level node from its NBT entry.
  node_impl(const shared_db_ptr& db, const node_info& info);
  // A subnode from its container and its subnode entry.
  node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info);
  // Same id, block ids, loaded blocks, database and container: later copy-on-write
  // replacements of either node's blocks do not show in the other.
  node_impl(const node_impl& other);
  node_impl& operator=(const node_impl&) = delete;

  node_id get_id() const { return m_id; }
  block_id get_data_id() const { return m_original_data_id; }
  block_id get_sub_id() const { return m_original_sub_id; }
  node_id get_stored_parent_id() const { return m_original_parent_id; }
  // The data tree's root as this node last saved it (at first the stored one): what its next
  // save replaces.
  block_id get_saved_data_id() const { return m_saved_data_id; }
  void set_saved_data_id(block_id id) { m_saved_data_id = id; }
  node_id get_parent_id() const { return m_parent_id; }
  void set_parent_id(node_id id) { m_parent_id = id; }
  const shared_db_ptr& get_db() const { return m_db; }
  const std::shared_ptr<node_impl>& get_container() const { return m_container_node; }

  // A node being filled (a new message until save_message) holds its subnodes' saves: a subnode
  // saves into this node's subnode tree (its blocks placed, its entry in the tree in memory) and
  // stops there, and this node's own save places its tree and enters it in the NBT once, not at
  // every subnode. The node's stored entry (the NBT's) lags until then: nothing is to look the
  // node up by its id meanwhile, only through this object.
  void hold_saves(bool hold) { m_holds_saves = hold; }
  bool holds_saves() const { return m_holds_saves; }
  // A subnode saved into this node since its own last save.
  bool has_unsaved_subnodes() const { return m_unsaved_subnodes; }
  void set_unsaved_subnodes(bool unsaved) { m_unsaved_subnodes = unsaved; }

  // The data stream: its size and a read of up to size bytes at offset (0 past the end).
  ulonglong size();
  size_t read(unsigned char* buffer, size_t size, ulonglong offset);
  std::vector<unsigned char> read_all();

  // Changes in memory (copy-on-write blocks); save_node hands them to the database.
  // Overwrites bytes inside the stream (never grows it).
  size_t write(const unsigned char* buffer, size_t size, ulonglong offset);
  // Sets the stream size; new bytes are zero.
  ulonglong resize(ulonglong size);
  // Overwrites the bytes at offset with `page`, taken as the whole of one of the stream's blocks
  // without a copy (data_block::take_page), else copied: the same blocks and ids either way.
  // `page` is left with what it replaced, or as it was when copied.
  void write_page(std::vector<unsigned char>& page, ulonglong offset);
  // Replaces the whole stream.
  void assign(const std::vector<unsigned char>& bytes);

  // The blocks as the node holds them (loaded on first use), and their replacement.
  std::shared_ptr<data_block> get_data_block_ptr();
  std::shared_ptr<subnode_block> get_subnode_block_ptr();
  void set_data_block(std::shared_ptr<data_block> b);
  void set_subnode_block(std::shared_ptr<subnode_block> b);

 private:
  friend data_block* get_data_block(node_impl& n);
  friend subnode_block* get_subnode_block(node_impl& n);

  node_id m_id;
  block_id m_original_data_id;
  block_id m_original_sub_id;
  node_id m_original_parent_id;
  block_id m_saved_data_id;
  std::shared_ptr<data_block> m_pdata;
  std::shared_ptr<subnode_block> m_psub;
  node_id m_parent_id;
  std::shared_ptr<node_impl> m_container_node;
  shared_db_ptr m_db;
  bool m_holds_saves = false;
  bool m_unsaved_subnodes = false;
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

  size_t write(const unsigned char* buffer, size_t size, ulonglong offset) { return m_pimpl->write(buffer, size, offset); }
  ulonglong resize(ulonglong size) { return m_pimpl->resize(size); }
  void write_page(std::vector<unsigned char>& page, ulonglong offset) { m_pimpl->write_page(page, offset); }
  void assign(const std::vector<unsigned char>& bytes) { m_pimpl->assign(bytes); }
  // Writes the node back: into its container's subnode tree (and so up to the top-level node)
  // or into the NBT; its changed blocks are placed and queued for the commit.
  void save();
  // A new subnode in memory (saved with save()); duplicate_key<unsigned int> when present.
  node create_subnode(node_id id);
  // Removes a subnode with its data and subnodes, then saves this node.
  void delete_subnode(node_id id);

  const std::shared_ptr<node_impl>& get_impl() const { return m_pimpl; }

 private:
  std::shared_ptr<node_impl> m_pimpl;
};

node make_node(std::unique_ptr<node_impl> impl);
node make_node_from_info(const shared_db_ptr& db, const node_info& info);
node create_node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& entry);
node lookup_subnode(node_impl& n, node_id subnode_id);
// The same, empty when the node has no such subnode (where a missing one is no error).
std::optional<node> find_subnode(node_impl& n, node_id subnode_id);
// The node's blocks, read on first use and kept in the node (id 0 gives an empty block).
data_block* get_data_block(node_impl& n);
subnode_block* get_subnode_block(node_impl& n);
// A node object of its own over the same node (see the copying constructor of node_impl).
node copy_node(const node& n);

// ---- node saving and block-tree services ------------------------------------------------

// Writes a node back (subnode: into its container, then the container unless it holds its
// subnodes' saves; top-level: the NBT).
void save_node(node_impl& n);
// A subnode's entry in its container's subnode tree, then its blocks.
void save_subnode(node_impl& parent, node_impl& child);
// Places the node's changed data and subnode trees and queues their BBT changes.
void save_node_blocks(node_impl& n);
// Places a changed data-block tree and collects its BBT requests (predecessor released, then
// children, then the block itself with ref count 2). pending is passed down unchanged.
void save_block_tree(node_impl& n, std::shared_ptr<data_block>& b, std::vector<bbt_update_action>& requests,
                     std::vector<block_id>& pending);
// The same for a subnode-block tree.
void save_subnode_tree(node_impl& n, std::shared_ptr<subnode_block>& b, std::vector<bbt_update_action>& requests,
                       std::vector<block_id>& pending);
node create_subnode(const std::shared_ptr<node_impl>& parent, node_id id);
// For a node being filled from the start, the first `filled` bytes of its data written and not
// to change: the children of a two-level data tree wholly within them are saved (placed as the
// node's save would place them, in the same order) and written to the file now, and the node
// lets go of them, so that a value of many megabytes is never whole in memory. Nothing is done
// for a smaller tree or in a nested context, whose blocks wait for their parent's commit.
void write_filled_children(node_impl& n, ulonglong filled);
// Makes dest use source's blocks as new blocks of its own (its next save references them).
void copy_node_blocks(node_impl& dest, node_impl& source);

// Steps of node deletion.
void drop_data_tree(node_impl& n, const std::shared_ptr<data_block>& b, std::vector<bbt_update_action>& requests);
void drop_subnode_tree(node_impl& n, const std::shared_ptr<subnode_block>& b, std::vector<bbt_update_action>& requests);
void collect_subnode_tree_ids(node_impl& n, const std::shared_ptr<subnode_block>& b, std::vector<block_id>& ids);
void drop_block_ids(node_impl& n, std::vector<block_id>& ids);
void delete_subnodes(node_impl& n);
void delete_subnode(node_impl& n, node_id subnode_id);
// Releases the node's data tree and everything below its subnode tree (delete_node's first steps).
void drop_node_contents(node_impl& n);

}  // namespace cvpst
