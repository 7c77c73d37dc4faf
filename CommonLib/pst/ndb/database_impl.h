#pragma once
// The database context of one layout: ANSI PST (unsigned int), Unicode PST (unsigned long long)
// or OST 2013 (ost2013_type).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pst/ndb/allocation.h"
#include "pst/ndb/block.h"
#include "pst/ndb/database.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/page.h"

namespace cvpst {

template <typename T>
class database_impl : public db_context {
 public:
  // Root context over an open file: reads and checks the header (invalid_format when the file
  // is not of this layout, crc_fail when its checksums are wrong).
  explicit database_impl(const std::shared_ptr<file>& f);
  // Nested context over a parent of the same layout.
  database_impl(database_impl& parent, const shared_db_ptr& parent_ptr);
  ~database_impl() override;

  unsigned short get_file_version() const override;
  ulonglong get_opened_size() const override;
  unsigned short get_client_version() const override;

  node lookup_node(node_id id) override;
  node_info lookup_node_info(node_id id) override;
  block_info lookup_block_info(block_id id) override;
  bool node_exists(node_id id) override;
  bool block_exists(block_id id) override;
  std::shared_ptr<bbt_page> read_bbt_root() override;
  std::shared_ptr<nbt_page> read_nbt_root() override;
  std::shared_ptr<bbt_page> read_bbt_page(const page_info& pi) override;
  std::shared_ptr<nbt_page> read_nbt_page(const page_info& pi) override;
  std::shared_ptr<bbt_page> read_bbt_child_page(const page_info& pi, int parent_level) override;
  std::shared_ptr<nbt_page> read_nbt_child_page(const page_info& pi, int parent_level) override;
  std::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_info& pi) override;
  std::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_info& pi) override;
  std::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_info& pi) override;
  std::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_info& pi) override;

  using db_context::read_data_block;
  std::shared_ptr<block> read_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<data_block> read_data_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<extended_block> read_extended_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<external_block> read_external_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<subnode_block> read_subnode_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const shared_db_ptr& parent, block_id bid) override;
  std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(const shared_db_ptr& parent,
                                                                    block_id bid) override;
  std::shared_ptr<block> read_block_from_info(const shared_db_ptr& parent, const block_info& bi) override;
  std::shared_ptr<data_block> read_data_block_from_info(const shared_db_ptr& parent, const block_info& bi) override;
  std::shared_ptr<extended_block> read_extended_block_from_info(const shared_db_ptr& parent,
                                                                const block_info& bi) override;
  std::shared_ptr<external_block> read_external_block_from_info(const shared_db_ptr& parent,
                                                                const block_info& bi) override;
  std::shared_ptr<subnode_block> read_subnode_block_from_info(const shared_db_ptr& parent,
                                                              const block_info& bi) override;
  std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_from_info(const shared_db_ptr& parent,
                                                                        const block_info& bi) override;
  std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_from_info(const shared_db_ptr& parent,
                                                                              const block_info& bi) override;

  using db_context::create_external_block;
  using db_context::create_extended_block_sized;
  std::shared_ptr<external_block> create_external_block(const shared_db_ptr& parent, size_t size) override;
  std::shared_ptr<extended_block> create_extended_block_from_external(
      const shared_db_ptr& parent, const std::shared_ptr<external_block>& child) override;
  std::shared_ptr<extended_block> create_extended_block_from_extended(
      const shared_db_ptr& parent, const std::shared_ptr<extended_block>& child) override;
  std::shared_ptr<extended_block> create_extended_block_sized(const shared_db_ptr& parent, ulonglong size) override;
  std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(
      const shared_db_ptr& parent, std::vector<std::shared_ptr<subnode_block>> children) override;

  block_id alloc_bid(bool internal) override;
  block_id alloc_page_bid() override;
  node_id alloc_nid(nid_type type) override;
  node_id alloc_nid_at(nid_type type, unsigned int index) override;
  bool give_back_nids(nid_type type, unsigned int first, unsigned int last) override;

  size_t read_raw(std::vector<unsigned char>& buffer, ulonglong location) override;
  size_t write_raw(const std::vector<unsigned char>& buffer, ulonglong location) override;
  void grow_file(ulonglong location, ulonglong size) override;

  root_info get_root_info() const override;
  void set_root_info(const root_info& info) override;

  void lock() override;
  void unlock() override;
  bool needs_commit() const override;
  void set_finish_commits_later(bool later) override { m_finish_later = later; }
  void wait_committed() override;
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const override;
  void set_text_encoding_info(const std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>& info) override;

  header_values get_header_values() const override;
  ulonglong get_external_block_max() const override { return layout().external_max; }
  void release_clean_pages(size_t max_read) override;

  std::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(std::vector<std::shared_ptr<nbt_page>>& children) override;
  std::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(std::vector<std::shared_ptr<bbt_page>>& children) override;
  size_t write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& p) override;
  size_t write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& p) override;
  size_t write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& p) override;
  size_t write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& p) override;

  std::shared_ptr<allocation_map> get_allocation_map() override;
  std::shared_ptr<amap_page> read_amap_page(const page_info& pi) override;
  std::shared_ptr<amap_page> create_amap_page(const page_info& pi) override;
  std::shared_ptr<dlist_page> read_dlist_page() override;
  std::shared_ptr<dlist_page> create_dlist_page() override;
  size_t write_dlist_page(const std::shared_ptr<dlist_page>& p) override;
  size_t write_amap_page(const std::shared_ptr<amap_page>& p) override;
  size_t write_pmap_page(const std::shared_ptr<const_map_page>& p) override;
  size_t write_fmap_page(const std::shared_ptr<const_map_page>& p) override;
  size_t write_fpmap_page(const std::shared_ptr<const_map_page>& p) override;
  void collect_used_extents(std::map<ulonglong, ulonglong>& extents) override;

  void update_nbt(std::vector<nbt_update_action>& actions) override;
  void update_bbt(std::vector<bbt_update_action>& actions) override;
  void add_pending_blocks(const std::map<block_id, std::shared_ptr<data_block>>& blocks) override;
  void add_pending_subnode_blocks(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) override;
  nbt_update_action make_nbt_update_action(const node_info& info, bool remove) override;
  bbt_update_action make_bbt_update_action(const block_info& info, bool release) override;

  void commit(bool force) override;
  void discard_changes() override;

  ulonglong write_data_block(std::shared_ptr<data_block>& b) override;
  bool writes_placed_blocks() const override { return !m_parent; }
  void write_placed_blocks(const std::vector<block_id>& ids) override;
  ulonglong write_subnode_block(std::shared_ptr<subnode_block>& b) override;
  ulonglong get_block_disk_size(ulonglong size) const override { return layout().aligned_block_size(size); }

  node create_node(node_id id) override;
  void delete_node(node_id id) override;

  shared_db_ptr create_context() override;
  void commit_context(const shared_db_ptr& context, bool force) override;
  void add_context_ref() override;
  void release_context_ref() override;
  ulonglong get_context_ref_count() const override;
  size_t pending_block_count() const override;
  ulonglong pending_block_bytes() const override;
  size_t pending_subnode_block_count() const override;
  size_t nbt_action_count() const override;
  size_t bbt_action_count() const override;

  // Page I/O: one page at its address, trailer checked (position, id, ptype repeat, signature).
  std::vector<unsigned char> read_page(const page_info& pi);
  size_t write_page(const page_info& pi, const std::vector<unsigned char>& bytes);
  // The header image as it is on disk, and a rewrite of it with fresh checksums.
  std::vector<unsigned char> read_disk_header();
  void put_root_info(std::vector<unsigned char>& image, const root_info& info) const;
  void write_header(std::vector<unsigned char>& image);
  // Writes zeros over what is still free of m_freed_unzeroed, and forgets it. Only once the
  // commit that freed it is on the disk: the trees before it named that space.
  void zero_freed_space(allocation_map& amap);
  // The same once the commit is on the disk: a failure is write_error_after_commit.
  void zero_freed_space_after_commit(allocation_map& amap);
  // The header's checksums, made afresh.
  void seal_header(std::vector<unsigned char>& image) const;

  static const ndb_layout& layout() { return layout_of<T>(); }

 protected:
  // Drops the change logs, the dropped pages and the pending blocks: after a commit has written
  // them, a rollback, or a nested context handing them to its parent.
  void forget_changes();
  std::shared_ptr<file> m_file;
  std::vector<unsigned char> m_header;
  std::shared_ptr<bbt_page> m_bbt_root;
  std::shared_ptr<nbt_page> m_nbt_root;
  std::map<block_id, std::shared_ptr<data_block>> m_pending_blocks;
  std::map<block_id, std::shared_ptr<subnode_block>> m_pending_subnode_blocks;
  ulonglong m_pending_block_bytes = 0;
  // Data blocks of this batch written before the commit (write_placed_blocks): id to place
  // and stored size. Pending as the others are, but nothing of them is held.
  std::map<block_id, std::pair<ulonglong, unsigned short>> m_written_blocks;
  // The image of the block being written: one buffer for every block of a commit.
  std::vector<unsigned char> m_block_image;
  mutable std::recursive_mutex m_db_mutex;
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> m_text_encoding;
  std::vector<nbt_update_action> m_nbt_log;
  std::vector<bbt_update_action> m_bbt_log;
  // Places of committed B-tree pages that removals took out of the trees: freed by the next commit.
  std::vector<ulonglong> m_dropped_pages;
  // Places of committed B-tree pages that commits replaced or dropped while a nested context
  // lived: it may still load them from the trees it was made over. Freed by the first commit
  // after every nested context is gone.
  std::vector<ulonglong> m_pages_held_for_nested;
  // Blocks of this context's batch (never written) that lost their last reference or were
  // discarded while a nested context lived: its trees may still name them, and it reads them
  // from here. Blocks written early (m_written_blocks) keep their places instead. Both are let
  // go by the first commit after every nested context is gone.
  std::map<block_id, std::shared_ptr<data_block>> m_blocks_held_for_nested;
  std::map<block_id, std::shared_ptr<subnode_block>> m_subnode_blocks_held_for_nested;
  std::vector<std::pair<ulonglong, ulonglong>> m_places_held_for_nested;
  std::shared_ptr<nbt_page> m_base_nbt_root;
  std::shared_ptr<bbt_page> m_base_bbt_root;
  ulonglong m_context_refs = 1;
  // Whether a commit has looked at every entry of the block tree for unreferenced blocks.
  bool m_bbt_swept = false;
  bool m_finish_later = false;  // set_finish_commits_later
  // Space the last commit freed, and blocks written early that left the batch, whose old
  // bytes are still in the file: written as zeros where still free once that commit is on the
  // disk, so no stale copy of an item stays in the file and two exports of the same items
  // compare whole.
  std::vector<std::pair<ulonglong, ulonglong>> m_freed_unzeroed;
  std::shared_ptr<allocation_map> m_allocation_map;
  std::shared_ptr<database_impl> m_parent;
  // B-tree pages read from the file since release_clean_pages last released.
  std::atomic<size_t> m_pages_read{0};

 private:
  template <typename K, typename V>
  std::vector<unsigned char> serialise_bt_page(const bt_page<K, V>& p, const page_info& pi) const;
  template <typename K, typename V>
  void save_dirty_pages(const std::shared_ptr<bt_page<K, V>>& p, allocation_map& amap);
  // Applies queued actions to a root (the caller holds the database mutex); the places of the
  // pages that leave the tree are added to dropped.
  template <typename K, typename V, typename A>
  void apply_actions(std::shared_ptr<bt_page<K, V>>& root, const std::vector<A>& actions,
                     std::vector<ulonglong>& dropped);
  template <typename K, typename V>
  std::shared_ptr<bt_nonleaf_page<K, V>> make_nonleaf_page(const shared_db_ptr& owner,
                                                          std::vector<std::shared_ptr<bt_page<K, V>>>& children);
  template <typename K, typename V>
  std::shared_ptr<bt_page<K, V>> make_empty_leaf(const shared_db_ptr& owner);
  std::vector<unsigned char> map_page_image(const page_info& pi, page_type type, const unsigned char* content,
                                            size_t content_size) const;
  // A block saved for the first time: space of cb data bytes allocated, the block filed with the
  // pending blocks of its kind and marked saved; its bytes are written at commit.
  template <typename B>
  void place_new_block(const std::shared_ptr<B>& b, ulonglong cb, std::map<block_id, std::shared_ptr<B>>& pending);
  void release_unreferenced_blocks(allocation_map& amap);
  void root_commit(bool force);
  // Writes the blocks placed since the last commit (data and subnode blocks) in address order.
  void write_pending_blocks();
  void nested_commit();
  // A block not yet in the file that this context or one it was made in holds (pending, or
  // held for nested contexts); null when none does.
  std::shared_ptr<data_block> find_unwritten_data_block(block_id id);
  std::shared_ptr<subnode_block> find_unwritten_subnode_block(block_id id);
  // Keeps a block of this batch that leaves it for the nested contexts that may still read it.
  void hold_for_nested(const std::shared_ptr<data_block>& b) { m_blocks_held_for_nested[b->get_id()] = b; }
  void hold_for_nested(const std::shared_ptr<subnode_block>& b) { m_subnode_blocks_held_for_nested[b->get_id()] = b; }
  bool nested_conflict();
  void check_writable() const;
  template <typename K, typename V>
  std::shared_ptr<bt_page<K, V>> read_bt_page(const page_info& pi, int want_level, int parent_level = -1);
  // The block image (the inflated data for a compressed OST 2013 block), trailer checked.
  std::vector<unsigned char> read_block_image(const block_info& bi);
  std::shared_ptr<extended_block> build_extended_block(const shared_db_ptr& parent, const block_info& bi,
                                                       const std::vector<unsigned char>& image);
  std::shared_ptr<subnode_block> build_subnode_block(const shared_db_ptr& parent, const block_info& bi,
                                                     const std::vector<unsigned char>& image);
  void check_header();
  ulonglong header_u(uint32_t offset) const;  // a 32-bit (ANSI) or 64-bit field
  void set_header_u(std::vector<unsigned char>& image, uint32_t offset, ulonglong value) const;
  ulonglong file_eof() const;
  unsigned char crypt_method() const { return m_header[layout().h_bCryptMethod]; }
};

extern template class database_impl<unsigned int>;
extern template class database_impl<unsigned long long>;
extern template class database_impl<ost2013_type>;

}  // namespace cvpst
