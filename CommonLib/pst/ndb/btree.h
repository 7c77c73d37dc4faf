#pragma once
// The one search-and-iterate interface of B-tree pages and subnode blocks.
#include <cstdint>
#include <utility>
#include <vector>

#include "pst/ndb/ndb_types.h"

namespace cvpst {

template <typename K, typename V> class btree_node;
template <typename K, typename V> class btree_node_leaf;
template <typename K, typename V> class btree_node_nonleaf;

// Position in a tree. Holds plain pointers: the caller keeps the root alive and leaves the
// tree unchanged while iterating.
template <typename K, typename V>
struct btree_iterator {
  const btree_node_leaf<K, V>* leaf = nullptr;
  uint64_t pos = 0;
  std::vector<std::pair<const btree_node_nonleaf<K, V>*, uint32_t>> path;

  bool operator==(const btree_iterator& o) const { return leaf == o.leaf && pos == o.pos; }
  bool operator!=(const btree_iterator& o) const { return !(*this == o); }
  const K& key() const;
  const V& value() const;
  void advance() { leaf->next(*this); }
};

// Position of the entry whose key equals key, else of the last entry below it; -1 when none.
// key_at(i) gives the key of entry i of n sorted entries.
template <typename K, typename KeyAt>
int64_t search_position(uint64_t count, const K& key, const KeyAt& key_at) {
  int64_t n = static_cast<int64_t>(count);
  int64_t lo = 0, hi = n, mid = n / 2;
  while (mid < hi) {
    const K& k = key_at(static_cast<uint64_t>(mid));
    if (k < key) lo = mid + 1;
    else if (k == key) return mid;
    else hi = mid;
    mid = (lo + hi) / 2;
  }
  return mid - 1;
}

// The same over a vector of (key, value) pairs, without a virtual call per step.
template <typename K, typename Pairs>
int64_t search_entries(const Pairs& entries, const K& key) {
  return search_position(entries.size(), key, [&](uint64_t i) -> const K& { return entries[i].first; });
}

template <typename K, typename V>
class btree_node {
 public:
  virtual ~btree_node() = default;
  // The value of key; key_not_found<K> when the tree lacks it.
  const V& lookup(const K& key) const {
    if (const V* v = find(key)) return *v;
    throw key_not_found<K>(key);
  }
  // The value of key, or nullptr when the tree lacks it: for callers that expect a miss, which
  // would otherwise pay for throwing and unwinding on every absent key.
  virtual const V* find(const K& key) const = 0;
  bool contains(const K& key) const { return find(key) != nullptr; }
  virtual const K& get_key(uint64_t pos) const = 0;
  virtual uint64_t num_values() const = 0;
  virtual void first(btree_iterator<K, V>& it) const = 0;
  virtual void last(btree_iterator<K, V>& it) const = 0;
  virtual void next(btree_iterator<K, V>& it) const = 0;
  virtual void prev(btree_iterator<K, V>& it) const = 0;

  // Position of the entry equal to key, else of the last entry below it; -1 when none.
  int64_t find_position(const K& key) const {
    return search_position(num_values(), key, [this](uint64_t i) -> const K& { return get_key(i); });
  }

  btree_iterator<K, V> begin_iteration() const {
    btree_iterator<K, V> it;
    first(it);
    return it;
  }
  btree_iterator<K, V> end_iteration() const {
    btree_iterator<K, V> it;
    last(it);
    it.path.clear();
    ++it.pos;
    return it;
  }
};

template <typename K, typename V>
class btree_node_leaf : public virtual btree_node<K, V> {
 public:
  virtual const V& get_value(uint64_t pos) const = 0;

  const V* find(const K& key) const override {
    int64_t p = this->find_position(key);
    if (p < 0 || !(this->get_key(static_cast<uint64_t>(p)) == key)) return nullptr;
    return &get_value(static_cast<uint64_t>(p));
  }
  void first(btree_iterator<K, V>& it) const override {
    it.leaf = this;
    it.pos = 0;
  }
  void last(btree_iterator<K, V>& it) const override {
    it.leaf = this;
    it.pos = this->num_values() - 1;  // wraps for an empty root leaf, so that its end equals its begin
  }
  void next(btree_iterator<K, V>& it) const override {
    if (++it.pos != this->num_values()) return;
    for (const auto& step : it.path) {
      if (step.second + 1 < step.first->num_values()) {
        it.leaf = nullptr;
        it.path.back().first->next(it);
        return;
      }
    }
  }
  void prev(btree_iterator<K, V>& it) const override {
    if (it.pos > 0) {
      --it.pos;
      return;
    }
    for (const auto& step : it.path) {
      it.leaf = nullptr;
      if (step.second != 0) {
        it.path.back().first->prev(it);
        return;
      }
    }
  }
};

template <typename K, typename V>
class btree_node_nonleaf : public virtual btree_node<K, V> {
 public:
  virtual const btree_node<K, V>* get_child_const(uint64_t pos) const = 0;
  virtual btree_node<K, V>* get_child(uint64_t pos) = 0;

  const V* find(const K& key) const override {
    int64_t p = this->find_position(key);
    if (p < 0) return nullptr;
    return get_child_const(static_cast<uint64_t>(p))->find(key);
  }
  void first(btree_iterator<K, V>& it) const override {
    it.path.emplace_back(this, 0);
    get_child_const(0)->first(it);
  }
  void last(btree_iterator<K, V>& it) const override {
    uint32_t p = static_cast<uint32_t>(this->num_values() - 1);
    it.path.emplace_back(this, p);
    get_child_const(p)->last(it);
  }
  void next(btree_iterator<K, V>& it) const override {
    auto& top = it.path.back();
    if (++top.second != this->num_values()) {
      get_child_const(top.second)->first(it);
    } else if (it.path.size() >= 2) {
      it.path.pop_back();
      it.path.back().first->next(it);
    }
  }
  void prev(btree_iterator<K, V>& it) const override {
    auto& top = it.path.back();
    if (top.second > 0) {
      --top.second;
      get_child_const(top.second)->last(it);
    } else if (it.path.size() >= 2) {
      it.path.pop_back();
      it.path.back().first->prev(it);
    }
  }
};

template <typename K, typename V>
const K& btree_iterator<K, V>::key() const {
  return leaf->get_key(pos);
}
template <typename K, typename V>
const V& btree_iterator<K, V>::value() const {
  return leaf->get_value(pos);
}

}  // namespace cvpst
