#pragma once
// In-memory pages: the page base and the BT pages of the node and block B-trees.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "pst/ndb/btree.h"
#include "pst/ndb/copy_on_write.h"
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
    if (!m_modified) {
      m_pid.id = get_db()->alloc_page_bid();
      m_modified = true;
    }
  }
  // Called by the page writers once the page is in the file at its new place.
  void mark_written(ulonglong address) {
    m_pid.address = address;
    m_modified = false;
  }

 protected:
  bool m_modified = false;
  weak_db_ptr m_db;
  page_info m_pid;
};

template <typename K, typename V>
class bt_page : public page, public virtual btree_node<K, V> {
 public:
  bt_page(const shared_db_ptr& db, const page_info& pi, unsigned short level, ulonglong max_entries)
      : page(db, pi), m_level(level), m_max_entries(max_entries) {}
  unsigned short get_level() const { return m_level; }
  ulonglong get_max_entries() const { return m_max_entries; }

  // Copy-on-write changes, called on the root of a tree. Each returns the page that takes this
  // page's place (and insert the right sibling of a split, or empty); a page that others also
  // hold is copied and only the copy changes.
  using insert_result = std::pair<std::shared_ptr<bt_page>, std::shared_ptr<bt_page>>;
  virtual insert_result insert(const K& key, const V& value) = 0;
  virtual std::shared_ptr<bt_page> modify(const K& key, const V& value) = 0;
  // Empty when the page has no entries left. The file places of the pages that leave the tree
  // (this one or those below) are added to *dropped, so that their space can be freed once the
  // commit's header no longer names them.
  virtual std::shared_ptr<bt_page> remove(const K& key, std::vector<ulonglong>* dropped = nullptr) = 0;

 protected:
  void report_dropped(std::vector<ulonglong>* dropped) const {
    if (dropped && this->get_address() != 0) dropped->push_back(this->get_address());
  }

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

  // A leaf made in memory (split sibling, copy, empty root): modified with a fresh page id.
  // A copy names the place of the page it replaces, which its first write frees after the commit.
  static std::shared_ptr<bt_leaf_page> create(const shared_db_ptr& db, std::vector<std::pair<K, V>> entries,
                                              ulonglong max_entries, ulonglong replaces = 0) {
    auto p = std::make_shared<bt_leaf_page>(db, page_info{0, replaces}, std::move(entries), max_entries);
    p->touch();
    return p;
  }

  const V& get_value(uint64_t pos) const override { return m_page_data.at(pos).second; }
  const K& get_key(uint64_t pos) const override { return m_page_data.at(pos).first; }
  uint64_t num_values() const override { return m_page_data.size(); }
  // Searches the page's own entries: every lookup and change of the trees passes here.
  int64_t find_position(const K& key) const { return search_entries(m_page_data, key); }
  const V* find(const K& key) const override {
    int64_t p = find_position(key);
    if (p < 0 || !(m_page_data[static_cast<size_t>(p)].first == key)) return nullptr;
    return &m_page_data[static_cast<size_t>(p)].second;
  }

  using typename bt_page<K, V>::insert_result;
  insert_result insert(const K& key, const V& value) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->insert(key, value);
    this->touch();
    int64_t p = this->find_position(key);
    if (p >= 0 && m_page_data[static_cast<size_t>(p)].first == key) {
      m_page_data[static_cast<size_t>(p)].second = value;
      return {self, nullptr};
    }
    m_page_data.insert(m_page_data.begin() + (p + 1), {key, value});
    if (m_page_data.size() > this->m_max_entries) {
      auto sibling = create(this->get_db(), {m_page_data.back()}, this->m_max_entries);
      m_page_data.pop_back();
      return {self, sibling};
    }
    return {self, nullptr};
  }

  std::shared_ptr<bt_page<K, V>> modify(const K& key, const V& value) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->modify(key, value);
    this->touch();
    m_page_data[position_of(key)].second = value;
    return self;
  }

  std::shared_ptr<bt_page<K, V>> remove(const K& key, std::vector<ulonglong>* dropped = nullptr) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->remove(key, dropped);
    this->touch();
    m_page_data.erase(m_page_data.begin() + static_cast<std::ptrdiff_t>(position_of(key)));
    if (m_page_data.empty()) {
      this->report_dropped(dropped);
      return nullptr;
    }
    return self;
  }

 private:
  std::shared_ptr<bt_leaf_page> copy() const {
    return create(this->get_db(), m_page_data, this->m_max_entries, this->get_address());
  }
  size_t position_of(const K& key) const {
    int64_t p = this->find_position(key);
    if (p < 0 || !(m_page_data[static_cast<size_t>(p)].first == key)) throw key_not_found<K>(key);
    return static_cast<size_t>(p);
  }

  std::vector<std::pair<K, V>> m_page_data;
};

// Reads the child page of a tree through the context (BBT or NBT by key type).
template <typename K, typename V>
std::shared_ptr<bt_page<K, V>> read_bt_child_page(const shared_db_ptr& db, const page_info& pi, int parent_level) {
  if constexpr (sizeof(K) == 8) return db->read_bbt_child_page(pi, parent_level);
  else return db->read_nbt_child_page(pi, parent_level);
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

  // Over child pages (a split sibling, a copy, a new root): modified with a fresh page id.
  bt_nonleaf_page(const shared_db_ptr& db, unsigned short level, std::vector<std::pair<K, page_info>> entries,
                  std::vector<std::shared_ptr<bt_page<K, V>>> children, ulonglong max_entries)
      : bt_page<K, V>(db, page_info{}, level, max_entries),
        m_page_data(std::move(entries)),
        m_child_pages(std::move(children)) {
    m_child_pages.resize(m_page_data.size());
  }
  // A copy names the place of the page it replaces, which its first write frees after the commit.
  static std::shared_ptr<bt_nonleaf_page> create(const shared_db_ptr& db, unsigned short level,
                                                 std::vector<std::pair<K, page_info>> entries,
                                                 std::vector<std::shared_ptr<bt_page<K, V>>> children,
                                                 ulonglong max_entries, ulonglong replaces = 0) {
    auto p = std::make_shared<bt_nonleaf_page>(db, level, std::move(entries), std::move(children), max_entries);
    p->m_pid.address = replaces;
    p->touch();
    return p;
  }

  const std::pair<K, page_info>& get_entry(uint64_t pos) const { return m_page_data.at(pos); }
  const K& get_key(uint64_t pos) const override { return m_page_data.at(pos).first; }
  uint64_t num_values() const override { return m_child_pages.size(); }
  int64_t find_position(const K& key) const { return search_entries(m_page_data, key); }
  const V* find(const K& key) const override {
    int64_t p = find_position(key);
    if (p < 0) return nullptr;
    return load_child(static_cast<uint64_t>(p))->find(key);
  }
  const btree_node<K, V>* get_child_const(uint64_t pos) const override { return load_child(pos).get(); }
  btree_node<K, V>* get_child(uint64_t pos) override { return load_child(pos).get(); }
  std::shared_ptr<bt_page<K, V>> get_child_page(uint64_t pos) const { return load_child(pos); }
  // The child if it is in memory, else empty (an unloaded child is unchanged since it was read).
  std::shared_ptr<bt_page<K, V>> get_loaded_child(uint64_t pos) const {
    return m_child_pages.at(pos);
  }
  void set_child_page_info(uint64_t pos, const page_info& pi) {
    m_page_data.at(pos).second = pi;
  }
  // Forgets the loaded children that hold no change not yet committed, and below the changed
  // ones theirs: each is read again from the file when next needed, as its parent still names
  // its place. Plain pointers into forgotten pages (iterators, found values) dangle afterwards,
  // so only a caller that holds none across the call may ask.
  void release_clean_children() {
    for (auto& child : m_child_pages) {
      if (!child) continue;
      if (!child->is_modified()) child.reset();
      else if (auto* below = dynamic_cast<bt_nonleaf_page*>(child.get())) below->release_clean_children();
    }
  }

  using typename bt_page<K, V>::insert_result;
  insert_result insert(const K& key, const V& value) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->insert(key, value);
    this->touch();
    size_t p = static_cast<size_t>(std::max<int64_t>(0, this->find_position(key)));
    load_child(p);
    auto [c1, c2] = m_child_pages[p]->insert(key, value);
    set_child(p, c1);
    if (c2) {
      m_page_data.insert(m_page_data.begin() + static_cast<std::ptrdiff_t>(p + 1), {c2->get_key(0), c2->get_page_info()});
      m_child_pages.insert(m_child_pages.begin() + static_cast<std::ptrdiff_t>(p + 1), c2);
      if (m_page_data.size() > this->m_max_entries) {
        auto sibling = create(this->get_db(), this->m_level, {m_page_data.back()}, {m_child_pages.back()},
                              this->m_max_entries);
        m_page_data.pop_back();
        m_child_pages.pop_back();
        return {self, sibling};
      }
    }
    return {self, nullptr};
  }

  std::shared_ptr<bt_page<K, V>> modify(const K& key, const V& value) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->modify(key, value);
    this->touch();
    size_t p = child_position(key);
    load_child(p);
    set_child(p, m_child_pages[p]->modify(key, value));
    return self;
  }

  std::shared_ptr<bt_page<K, V>> remove(const K& key, std::vector<ulonglong>* dropped = nullptr) override {
    std::shared_ptr<bt_page<K, V>> self = this->shared_from_this();
    if (shared_beyond_editor(self)) return copy()->remove(key, dropped);
    this->touch();
    size_t p = child_position(key);
    load_child(p);
    auto c = m_child_pages[p]->remove(key, dropped);
    if (c) {
      set_child(p, c);
      return self;
    }
    m_page_data.erase(m_page_data.begin() + static_cast<std::ptrdiff_t>(p));
    m_child_pages.erase(m_child_pages.begin() + static_cast<std::ptrdiff_t>(p));
    if (m_page_data.empty()) {
      this->report_dropped(dropped);
      return nullptr;
    }
    return self;
  }

 private:
  std::shared_ptr<bt_nonleaf_page> copy() const {
    return create(this->get_db(), this->m_level, m_page_data, m_child_pages, this->m_max_entries, this->get_address());
  }
  size_t child_position(const K& key) const {
    int64_t p = this->find_position(key);
    if (p < 0) throw key_not_found<K>(key);
    return static_cast<size_t>(p);
  }
  // The parent always describes the page object in its child slot.
  void set_child(size_t p, const std::shared_ptr<bt_page<K, V>>& c) {
    m_page_data[p] = {c->get_key(0), c->get_page_info()};
    m_child_pages[p] = c;
  }

  // Loads a child on first use. A child is read below its parent's level and must hold
  // entries; anything else in the file would let lookups loop or read empty pages.
  const std::shared_ptr<bt_page<K, V>>& load_child(uint64_t pos) const {
    auto& slot = m_child_pages.at(pos);
    if (!slot) {
      // A page that names itself as its child is a cycle, whatever its level byte says.
      if (m_page_data[pos].second.address == this->get_page_info().address)
        throw unexpected_page("child page level mismatch");
      auto child = read_bt_child_page<K, V>(this->get_db(), m_page_data[pos].second, this->m_level);
      if (child->get_level() >= this->m_level) throw unexpected_page("child page level mismatch");
      if (child->num_values() == 0) throw unexpected_page("nonsensical page entry count");
      slot = std::move(child);
    }
    return slot;
  }

  std::vector<std::pair<K, page_info>> m_page_data;
  mutable std::vector<std::shared_ptr<bt_page<K, V>>> m_child_pages;
};

}  // namespace cvpst
