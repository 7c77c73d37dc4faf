#pragma once
// The database context of one layout: ANSI PST (unsigned int), Unicode PST (unsigned long long)
// or OST 2013 (ost2013_type).
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
  ~database_impl() override = default;

  unsigned short get_file_version() const override;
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

  size_t read_raw(std::vector<unsigned char>& buffer, ulonglong location) override;
  size_t write_raw(const std::vector<unsigned char>& buffer, ulonglong location) override;

  root_info get_root_info() const override;
  void set_root_info(const root_info& info) override;

  void lock() override;
  void unlock() override;
  bool needs_commit() const override;
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const override;
  void set_text_encoding_info(const std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>& info) override;

  header_values get_header_values() const override;
  ulonglong get_external_block_max() const override { return layout().external_max; }

  // Page I/O: one page at its address, trailer checked (position, id, ptype repeat, signature).
  std::vector<unsigned char> read_page(const page_info& pi);
  size_t write_page(const page_info& pi, const std::vector<unsigned char>& bytes);
  // The header image as it is on disk, and a rewrite of it with fresh checksums.
  std::vector<unsigned char> read_disk_header();
  void write_header(std::vector<unsigned char>& image);

  static const ndb_layout& layout() { return layout_of<T>(); }

 protected:
  std::shared_ptr<file> m_file;
  std::vector<unsigned char> m_header;
  std::shared_ptr<bbt_page> m_bbt_root;
  std::shared_ptr<nbt_page> m_nbt_root;
  std::map<block_id, std::shared_ptr<data_block>> m_pending_blocks;
  std::map<block_id, std::shared_ptr<subnode_block>> m_pending_subnode_blocks;
  mutable std::recursive_mutex m_db_mutex;
  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> m_text_encoding;

 private:
  template <typename K, typename V>
  std::shared_ptr<bt_page<K, V>> read_bt_page(const page_info& pi, int want_level);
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
