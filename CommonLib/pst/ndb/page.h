#pragma once
// In-memory pages: the page base and the BT pages of the node and block B-trees.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pst/ndb/btree.h"
#include "pst/ndb/database.h"

namespace cvpst {

class page {
 public:
  page(const shared_db_ptr& db, const page_info& pi) : m_db(db), m_pid(pi) {}
  virtual ~page() = default;

  bool is_modified() const { return m_modified; }
  const page_info& get_page_info() const { return m_pid; }
  block_id get_page_id() const { return m_pid.id; }
  ulonglong get_address() const { return m_pid.address; }
  // The owning context; std::bad_weak_ptr when it is gone.
  shared_db_ptr get_db() const { return shared_db_ptr(m_db); }

  // Marks the page changed: the first change gives it a new page id.
  void touch() {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_modified) {
      m_modified = true;
      m_pid.id = get_db()->alloc_page_bid();
    }
  }

 protected:
  bool m_modified = false;
  weak_db_ptr m_db;
  page_info m_pid;
  mutable std::recursive_mutex m_mutex;
};

template <typename K, typename V>
class bt_page : public page, public virtual btree_node<K, V> {
 public:
  bt_page(const shared_db_ptr& db, const page_info& pi, unsigned short level, ulonglong max_entries)
      : page(db, pi), m_level(level), m_max_entries(max_entries) {}
  unsigned short get_level() const { return m_level; }
  ulonglong get_max_entries() const { return m_max_entries; }

 protected:
  unsigned short m_level;
  ulonglong m_max_entries;
};

template <typename K, typename V>
class bt_leaf_page : public bt_page<K, V>,
                     public btree_node_leaf<K, V>,
                     public std::enable_shared_from_this<bt_leaf_page<K, V>> {
 public:
  bt_leaf_page(const shared_db_ptr& db, const page_info& pi, std::vector<std::pair<K, V>> entries,
               ulonglong max_entries)
      : bt_page<K, V>(db, pi, 0, max_entries), m_page_data(std::move(entries)) {}

  const V& get_value(uint64_t pos) const override { return m_page_data.at(pos).second; }
  const K& get_key(uint64_t pos) const override { return m_page_data.at(pos).first; }
  uint64_t num_values() const override { return m_page_data.size(); }

 private:
  std::vector<std::pair<K, V>> m_page_data;
};

// Reads the child page of a tree through the context (BBT or NBT by key type).
template <typename K, typename V>
std::shared_ptr<bt_page<K, V>> read_bt_child_page(const shared_db_ptr& db, const page_info& pi) {
  if constexpr (sizeof(K) == 8) return db->read_bbt_page(pi);
  else return db->read_nbt_page(pi);
}

template <typename K, typename V>
class bt_nonleaf_page : public bt_page<K, V>,
                        public btree_node_nonleaf<K, V>,
                        public std::enable_shared_from_this<bt_nonleaf_page<K, V>> {
 public:
  bt_nonleaf_page(const shared_db_ptr& db, const page_info& pi, unsigned short level,
                  std::vector<std::pair<K, page_info>> entries, ulonglong max_entries)
      : bt_page<K, V>(db, pi, level, max_entries),
        m_page_data(std::move(entries)),
        m_child_pages(m_page_data.size()) {}

  const std::pair<K, page_info>& get_entry(uint64_t pos) const { return m_page_data.at(pos); }
  const K& get_key(uint64_t pos) const override { return m_page_data.at(pos).first; }
  uint64_t num_values() const override { return m_child_pages.size(); }
  const btree_node<K, V>* get_child_const(uint64_t pos) const override { return load_child(pos).get(); }
  btree_node<K, V>* get_child(uint64_t pos) override { return load_child(pos).get(); }
  std::shared_ptr<bt_page<K, V>> get_child_page(uint64_t pos) const { return load_child(pos); }

 private:
  // Loads a child on first use. A child must sit exactly one level below its parent and hold
  // entries; anything else in the file would let lookups loop or read empty pages.
  const std::shared_ptr<bt_page<K, V>>& load_child(uint64_t pos) const {
    std::lock_guard<std::recursive_mutex> guard(this->m_mutex);
    auto& slot = m_child_pages.at(pos);
    if (!slot) {
      auto child = read_bt_child_page<K, V>(this->get_db(), m_page_data[pos].second);
      if (child->get_level() + 1 != this->m_level) throw unexpected_page("child page level mismatch");
      if (child->num_values() == 0) throw unexpected_page("nonsensical page entry count");
      slot = std::move(child);
    }
    return slot;
  }

  std::vector<std::pair<K, page_info>> m_page_data;
  mutable std::vector<std::shared_ptr<bt_page<K, V>>> m_child_pages;
};

}  // namespace cvpst
