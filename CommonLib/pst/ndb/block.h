#pragma once
// In-memory blocks: data blocks (external, extended) and subnode blocks (leaf, nonleaf).
// Blocks, pages and nodes carry no locks: the objects of one database handle are used by one
// thread at a time (a worker borrows a handle of its own); the file and the id counters are
// guarded by the engine mutex.
#include <memory>
#include <utility>
#include <vector>

#include "pst/ndb/btree.h"
#include "pst/ndb/database.h"

namespace cvpst {

class block {
 public:
  // A block read from the file: id and disk id from its BBT entry.
  block(const shared_db_ptr& db, const block_info& info)
      : m_size(info.size), m_id(info.id), m_disk_id(info.id), m_address(info.address), m_db(db) {}
  // A block made in memory; it has no id until touched.
  explicit block(const shared_db_ptr& db) : m_db(db) {}
  // Copy for copy-on-write: same database and disk id, no id or place of its own yet.
  block(const block& other)
      : m_size(other.m_size), m_disk_id(other.m_disk_id), m_db(other.m_db) {}
  block& operator=(const block&) = delete;
  virtual ~block() = default;

  virtual bool is_internal() const = 0;

  bool is_modified() const { return m_modified; }
  unsigned short get_disk_size() const { return m_size; }
  block_id get_id() const { return m_id; }
  block_id get_disk_id() const { return m_disk_id; }
  ulonglong get_address() const { return m_address; }
  const weak_db_ptr& get_weak_db() const { return m_db; }

  // First change: new id (internal ids have bit 1 set), no place in the file yet.
  void touch();
  // While set, the next change made in place first gives the block up as the copy of it that a
  // change of a shared block makes: no id or place of its own, the same disk id; that change then
  // gives it a new id. For a writer that read the block and would otherwise hold it through the
  // change only to have the change go to such a copy (the same ids, without copying the bytes).
  void renew_on_change(bool on) { m_renew = on; }
  // A changed block not yet placed takes a fresh id in place of the one its first change gave
  // it (that id was never entered in the BBT): for a block changed early and placed late, whose
  // old id would enter the BBT among much later ones and split a full leaf page for it.
  void renew_unplaced_id();
  // Set by the block writer once space is reserved for the block.
  void set_placement(ulonglong address, unsigned short stored_size) {
    m_address = address;
    m_size = stored_size;
  }
  // The block as saved: its id is now the one the file knows, and it counts as unchanged.
  void mark_saved() {
    m_disk_id = m_id;
    m_modified = false;
  }
  // The block is taken over by another node: it replaces nothing and counts as changed.
  void adopt() {
    m_disk_id = 0;
    m_modified = m_id != 0;
  }

 protected:
  bool m_modified = false;
  bool m_renew = false;  // not copied: a copy is new already
  unsigned short m_size = 0;
  block_id m_id = 0;
  block_id m_disk_id = 0;
  ulonglong m_address = 0;
  weak_db_ptr m_db;
};

// The block's database as a strong pointer; std::bad_weak_ptr when the context is gone.
shared_db_ptr lock_block_weak_this(const block& b);

class data_block : public block {
 public:
  data_block(const shared_db_ptr& db, const block_info& info, ulonglong total_size)
      : block(db, info), m_total_size(total_size) {}
  data_block(const shared_db_ptr& db, ulonglong total_size) : block(db), m_total_size(total_size) {}
  data_block(const data_block& other) = default;

  ulonglong get_total_size() const { return m_total_size; }

  // Copies up to size bytes from offset; 0 when offset is at or past the end.
  virtual size_t read_raw(unsigned char* buffer, size_t size, ulonglong offset) const = 0;
  // Overwrites up to size bytes at offset (never grows). result receives the block that holds
  // the data afterwards: this block or its copy when others share it.
  virtual size_t write_raw(const unsigned char* buffer, size_t size, ulonglong offset,
                           std::shared_ptr<data_block>& result) = 0;
  // Sets the stream size (new bytes are zero); may hand back an extended block above this one
  // or, with collapse, the first child.
  virtual ulonglong resize(ulonglong size, std::shared_ptr<data_block>& result, bool collapse) = 0;
  // Takes `page` as the bytes at offset without copying them, where they are the whole content
  // of one external block there (it starts at offset and holds page.size() bytes): the blocks,
  // ids and bytes write_raw of them gives; `page` is left with the bytes it replaced (none for a
  // block made new). False, with nothing changed, anywhere else (write_raw then does it).
  virtual bool take_page(std::vector<unsigned char>& page, ulonglong offset, std::shared_ptr<data_block>& result) {
    (void)page;
    (void)offset;
    (void)result;
    return false;
  }
  virtual ulonglong get_page_count() const = 0;
  virtual std::shared_ptr<external_block> get_page(ulonglong index) = 0;
  virtual ulonglong get_max_size() const = 0;

 protected:
  ulonglong m_total_size;
};

class external_block : public data_block, public std::enable_shared_from_this<external_block> {
 public:
  external_block(const shared_db_ptr& db, const block_info& info, ulonglong max_size,
                 std::vector<unsigned char> data)
      : data_block(db, info, data.size()), m_max_size(max_size), m_buffer(std::move(data)) {}
  external_block(const shared_db_ptr& db, ulonglong max_size, size_t size)
      : data_block(db, size), m_max_size(max_size), m_buffer(size) {}
  // A new block holding these bytes (not yet touched).
  external_block(const shared_db_ptr& db, ulonglong max_size, std::vector<unsigned char>&& data)
      : data_block(db, data.size()), m_max_size(max_size), m_buffer(std::move(data)) {}
  external_block(const external_block& other)
      : data_block(other), std::enable_shared_from_this<external_block>(), m_max_size(other.m_max_size),
        m_buffer(other.m_buffer) {}

  bool is_internal() const override { return false; }
  size_t read_raw(unsigned char* buffer, size_t size, ulonglong offset) const override;
  size_t write_raw(const unsigned char* buffer, size_t size, ulonglong offset,
                   std::shared_ptr<data_block>& result) override;
  ulonglong resize(ulonglong size, std::shared_ptr<data_block>& result, bool collapse) override;
  bool take_page(std::vector<unsigned char>& page, ulonglong offset, std::shared_ptr<data_block>& result) override;
  ulonglong get_page_count() const override { return 1; }
  std::shared_ptr<external_block> get_page(ulonglong index) override;
  ulonglong get_max_size() const override { return m_max_size; }

  const std::vector<unsigned char>& get_data() const { return m_buffer; }

 private:
  ulonglong m_max_size;
  std::vector<unsigned char> m_buffer;
};

class extended_block : public data_block, public std::enable_shared_from_this<extended_block> {
 public:
  // From an XBLOCK/XXBLOCK image (children not loaded).
  extended_block(const shared_db_ptr& db, const block_info& info, unsigned short level, ulonglong total_size,
                 ulonglong child_capacity, ulonglong pages_per_child, ulonglong child_limit,
                 std::vector<block_id> child_ids);
  // In memory, over loaded or not yet created children.
  extended_block(const shared_db_ptr& db, unsigned short level, ulonglong total_size, ulonglong child_capacity,
                 ulonglong pages_per_child, ulonglong child_limit, std::vector<block_id> child_ids,
                 std::vector<std::shared_ptr<data_block>> children);
  extended_block(const extended_block& other);

  bool is_internal() const override { return true; }
  size_t read_raw(unsigned char* buffer, size_t size, ulonglong offset) const override;
  size_t write_raw(const unsigned char* buffer, size_t size, ulonglong offset,
                   std::shared_ptr<data_block>& result) override;
  ulonglong resize(ulonglong size, std::shared_ptr<data_block>& result, bool collapse) override;
  bool take_page(std::vector<unsigned char>& page, ulonglong offset, std::shared_ptr<data_block>& result) override;
  ulonglong get_page_count() const override;
  std::shared_ptr<external_block> get_page(ulonglong index) override;
  ulonglong get_max_size() const override { return m_child_limit * m_child_max_total; }

  unsigned short get_level() const { return m_level; }
  size_t get_child_count() const { return m_child_bids.size(); }
  ulonglong get_child_capacity() const { return m_child_max_total; }
  block_id get_child_block_id(size_t index) const { return m_child_bids.at(index); }
  void set_child_block_id(size_t index, block_id id) { m_child_bids.at(index) = id; }
  // Whether a resize took children off this block since its save (their blocks nothing
  // replaces: the node's save gives them up).
  bool dropped_children() const { return m_dropped_children; }
  void clear_dropped_children() { m_dropped_children = false; }
  // Child i, read or created on first use; kept in the block.
  data_block* load_child(size_t index) const;
  // Lets go of child i once it is saved under the id this block names: it is read again from
  // the file when used.
  void unload_child(size_t index) {
    auto& slot = m_child_blocks.at(index);
    if (slot && slot->get_id() == m_child_bids[index] && !slot->is_modified()) slot.reset();
  }

 private:
  friend std::shared_ptr<data_block> extended_block_get_child(const extended_block&, size_t, bool);
  ulonglong child_size(size_t index) const;

  ulonglong m_child_max_total;  // data bytes of one child
  ulonglong m_child_max_page_count;
  ulonglong m_child_limit;
  unsigned short m_level;
  bool m_dropped_children = false;
  std::vector<block_id> m_child_bids;
  mutable std::vector<std::shared_ptr<data_block>> m_child_blocks;
};

// Child i of an extended block; with load false an unloaded child comes back empty.
std::shared_ptr<data_block> extended_block_get_child(const extended_block& b, size_t index, bool load);
// A level-1 block over one external block, and a level-2 block over one level-1 block.
std::shared_ptr<extended_block> create_extended_block(const shared_db_ptr& db,
                                                      const std::shared_ptr<external_block>& child);
std::shared_ptr<extended_block> create_extended_block_from(const shared_db_ptr& db,
                                                           const std::shared_ptr<extended_block>& child);

// ---- subnode blocks ---------------------------------------------------------------------

using subnode_btree_node = btree_node<node_id, SLENTRY_INFO>;
using subnode_iterator = btree_iterator<node_id, SLENTRY_INFO>;

class subnode_block : public block, public virtual btree_node<node_id, SLENTRY_INFO> {
 public:
  subnode_block(const shared_db_ptr& db, const block_info& info, unsigned short level, ulonglong max_entries)
      : block(db, info), m_level(level), m_max_entries(max_entries) {}
  subnode_block(const shared_db_ptr& db, unsigned short level, ulonglong max_entries)
      : block(db), m_level(level), m_max_entries(max_entries) {}
  subnode_block(const subnode_block& other)
      : block(other), m_level(other.m_level), m_max_entries(other.m_max_entries) {}

  bool is_internal() const override { return true; }
  unsigned short get_level() const { return m_level; }
  ulonglong get_max_entries() const { return m_max_entries; }

  virtual std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id id, const SLENTRY_INFO& value) = 0;
  virtual std::shared_ptr<subnode_block> modify(node_id id, const SLENTRY_INFO& value) = 0;
  virtual std::shared_ptr<subnode_block> remove(node_id id) = 0;

 protected:
  unsigned short m_level;
  ulonglong m_max_entries;
};

class subnode_leaf_block : public subnode_block,
                           public btree_node_leaf<node_id, SLENTRY_INFO>,
                           public std::enable_shared_from_this<subnode_leaf_block> {
 public:
  subnode_leaf_block(const shared_db_ptr& db, const block_info& info,
                     std::vector<std::pair<node_id, SLENTRY_INFO>> entries, ulonglong max_entries)
      : subnode_block(db, info, 0, max_entries), m_entries(std::move(entries)) {}
  subnode_leaf_block(const shared_db_ptr& db, std::vector<std::pair<node_id, SLENTRY_INFO>> entries,
                     ulonglong max_entries)
      : subnode_block(db, 0, max_entries), m_entries(std::move(entries)) {}
  subnode_leaf_block(const subnode_leaf_block& other)
      : subnode_block(other), std::enable_shared_from_this<subnode_leaf_block>(), m_entries(other.m_entries) {}

  std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id id, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> modify(node_id id, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> remove(node_id id) override;

  const SLENTRY_INFO& get_value(uint64_t pos) const override { return m_entries.at(pos).second; }
  const node_id& get_key(uint64_t pos) const override { return m_entries.at(pos).first; }
  uint64_t num_values() const override { return m_entries.size(); }

 private:
  // Copy for copy-on-write, touched at once; insert and modify keep the source's disk id.
  std::shared_ptr<subnode_leaf_block> make_copy() const;

  std::vector<std::pair<node_id, SLENTRY_INFO>> m_entries;
};

class subnode_nonleaf_block : public subnode_block,
                              public btree_node_nonleaf<node_id, SLENTRY_INFO>,
                              public std::enable_shared_from_this<subnode_nonleaf_block> {
 public:
  subnode_nonleaf_block(const shared_db_ptr& db, const block_info& info,
                        std::vector<std::pair<node_id, block_id>> entries, ulonglong max_entries)
      : subnode_block(db, info, 1, max_entries), m_entries(std::move(entries)), m_child_blocks(m_entries.size()) {}
  subnode_nonleaf_block(const shared_db_ptr& db, std::vector<std::pair<node_id, block_id>> entries,
                        std::vector<std::shared_ptr<subnode_block>> children, ulonglong max_entries)
      : subnode_block(db, 1, max_entries), m_entries(std::move(entries)), m_child_blocks(std::move(children)) {}
  subnode_nonleaf_block(const subnode_nonleaf_block& other)
      : subnode_block(other),
        std::enable_shared_from_this<subnode_nonleaf_block>(),
        m_entries(other.m_entries),
        m_child_blocks(other.m_child_blocks) {}

  std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id id, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> modify(node_id id, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> remove(node_id id) override;

  const std::pair<node_id, block_id>& get_entry(uint64_t pos) const { return m_entries.at(pos); }
  const node_id& get_key(uint64_t pos) const override { return m_entries.at(pos).first; }
  uint64_t num_values() const override { return m_entries.size(); }
  const btree_node<node_id, SLENTRY_INFO>* get_child_const(uint64_t pos) const override {
    return load_child(pos).get();
  }
  btree_node<node_id, SLENTRY_INFO>* get_child(uint64_t pos) override { return load_child(pos).get(); }

 private:
  friend std::shared_ptr<subnode_block> subnode_nonleaf_get_child(const subnode_nonleaf_block&, size_t);
  friend std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(const subnode_nonleaf_block&);
  const std::shared_ptr<subnode_block>& load_child(uint64_t pos) const;
  std::shared_ptr<subnode_nonleaf_block> make_copy() const;

  std::vector<std::pair<node_id, block_id>> m_entries;
  mutable std::vector<std::shared_ptr<subnode_block>> m_child_blocks;
};

// The block as an extended or a subnode nonleaf block, or null. The kind is known without a
// dynamic cast: among data blocks only extended ones are internal, and only nonleaf subnode
// blocks have level 1. Saving asks this for every block it places.
inline extended_block* as_extended(data_block* b) {
  return b && b->is_internal() ? static_cast<extended_block*>(b) : nullptr;
}
inline std::shared_ptr<subnode_nonleaf_block> as_nonleaf(const std::shared_ptr<subnode_block>& b) {
  return b && b->get_level() != 0 ? std::static_pointer_cast<subnode_nonleaf_block>(b) : nullptr;
}

// Child i of a subnode nonleaf block, read once and kept in the block.
std::shared_ptr<subnode_block> subnode_nonleaf_get_child(const subnode_nonleaf_block& b, size_t index);
// Copy of a nonleaf block (same entries, shared children), touched at once.
std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(const subnode_nonleaf_block& source);
// Reads a subnode block by id through the context.
std::shared_ptr<subnode_block> read_subnode_block(const shared_db_ptr& db, block_id bid);
// Positions it on the first entry of a subnode tree, or one past the last.
void init_subnode_iterator(subnode_iterator& it, const subnode_btree_node& root, bool at_end);

}  // namespace cvpst
