#pragma once
// BTree-on-heap (MS-PST 2.3.2): a sorted map of fixed-size keys to fixed-size values whose nodes
// are allocations of one heap. Every change is written into the heap before it returns.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ndb/btree.h"

namespace cvpst {

namespace disk {
#pragma pack(push, 1)
struct bth_header {  // BTHHEADER
  uint8_t bth_signature;
  uint8_t key_size;
  uint8_t entry_size;
  uint8_t num_levels;
  uint32_t root;
};
// The value of a property-context entry: the type, then the value itself or an HNID.
struct prop_entry {
  uint16_t type;
  uint32_t id;
};
#pragma pack(pop)
static_assert(std::endian::native == std::endian::little,
              "the packed on-disk structs hold the file's little-endian fields as the machine's own");
static_assert(sizeof(bth_header) == 8);
static_assert(sizeof(prop_entry) == 6);
}  // namespace disk

namespace disk {
inline bool operator==(const prop_entry& a, const prop_entry& b) { return a.type == b.type && a.id == b.id; }
}  // namespace disk

// Levels a tree may have; far more than any heap can hold, and a bound for damaged headers.
inline constexpr unsigned int bth_max_levels = 8;

// Keys and values copied byte for byte as the machine holds them: the file's little-endian
// order only because the machine is little-endian too (asserted beside the on-disk structs).
template <typename T>
T bth_unpack(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// What every node of one tree shares: the heap and where the header is.
struct bth_context {
  std::shared_ptr<heap_impl> heap;
  heap_id header_id = 0;
  disk::bth_header header{};
  // A node's packed records on their way into the heap, kept for the tree's next write.
  std::vector<unsigned char> scratch;

  void write_header() {
    unsigned char bytes[sizeof(disk::bth_header)];
    std::memcpy(bytes, &header, sizeof header);
    heap->write(header_id, bytes, sizeof bytes, 0);
  }
};

// Packs records into a buffer of the tree: key, then value, each as the machine holds it.
template <typename K, typename V>
std::vector<unsigned char>& bth_pack_records(bth_context& ctx, const std::vector<std::pair<K, V>>& records) {
  std::vector<unsigned char>& bytes = ctx.scratch;
  bytes.resize(records.size() * (sizeof(K) + sizeof(V)));
  unsigned char* out = bytes.data();
  for (const auto& r : records) {
    std::memcpy(out, &r.first, sizeof(K));
    std::memcpy(out + sizeof(K), &r.second, sizeof(V));
    out += sizeof(K) + sizeof(V);
  }
  return bytes;
}

template <typename K, typename V> class bth_leaf_node;
template <typename K, typename V> class bth_nonleaf_node;

template <typename K, typename V>
class bth_node : public virtual btree_node<K, V> {
 public:
  static constexpr size_t leaf_record_size = sizeof(K) + sizeof(V);
  static constexpr size_t index_record_size = sizeof(K) + sizeof(heap_id);
  static constexpr size_t leaf_capacity = heap_max_alloc_size / leaf_record_size;
  static constexpr size_t index_capacity = heap_max_alloc_size / index_record_size;

  bth_node(std::shared_ptr<bth_context> ctx, heap_id id, unsigned short level)
      : m_ctx(std::move(ctx)), m_id(id), m_level(level) {}
  bth_node(const bth_node&) = delete;
  bth_node& operator=(const bth_node&) = delete;
  ~bth_node() override = default;

  heap_id get_id() const { return m_id; }
  unsigned short get_level() const { return m_level; }
  const std::shared_ptr<heap_impl>& get_heap() const { return m_ctx->heap; }
  const std::shared_ptr<bth_context>& get_context() const { return m_ctx; }
  bool is_root() const { return m_level == m_ctx->header.num_levels; }

  // Adds or replaces; returns the tree's root afterwards (a split makes a new one).
  std::shared_ptr<bth_node> insert(const K& key, const V& value) {
    std::shared_ptr<bth_node> sibling = insert_here(key, value);
    if (!sibling) return root_self();
    // The root split: a new root one level up over the two halves.
    if (m_level + 1u >= bth_max_levels) throw std::length_error("BTree-on-heap too deep");
    auto root = std::make_shared<bth_nonleaf_node<K, V>>(m_ctx, 0, static_cast<unsigned short>(m_level + 1));
    root->adopt(root_self(), sibling);
    m_ctx->header.num_levels = static_cast<uint8_t>(m_level + 1);
    root->write_back();
    m_ctx->header.root = root->get_id();
    m_ctx->write_header();
    return root;
  }
  // Replaces the value of a key the tree holds.
  virtual void modify(const K& key, const V& value) = 0;
  // Removes a key the tree holds; returns the tree's root afterwards (an emptied tree is a
  // fresh empty leaf).
  std::shared_ptr<bth_node> remove(const K& key) {
    if (!remove_here(key)) return root_self();
    m_ctx->header.root = 0;
    m_ctx->header.num_levels = 0;
    m_ctx->write_header();
    return std::make_shared<bth_leaf_node<K, V>>(m_ctx, 0);
  }

  // Inserts below this node; a node that overflowed splits and returns its new right sibling.
  virtual std::shared_ptr<bth_node> insert_here(const K& key, const V& value) = 0;
  // Removes below this node; true when this node is left without records (and freed).
  virtual bool remove_here(const K& key) = 0;
  virtual std::shared_ptr<bth_node> root_self() = 0;

 protected:
  // Writes the packed records into the node's allocation; a root records a new HID in the header.
  void store(const std::vector<unsigned char>& bytes) {
    heap_impl& heap = *m_ctx->heap;
    heap_id old = m_id;
    if (bytes.empty()) m_id = heap.reallocate(m_id, 0);
    else if (m_id == 0) m_id = heap.allocate(bytes.size());
    else m_id = heap.reallocate(m_id, bytes.size());
    if (!bytes.empty()) heap.write(m_id, bytes.data(), bytes.size(), 0);
    if (is_root() && old != m_id) {
      m_ctx->header.root = m_id;
      m_ctx->write_header();
    }
  }
  std::vector<unsigned char> load() const {
    if (m_id == 0) return {};
    return m_ctx->heap->read(m_id);
  }

  std::shared_ptr<bth_context> m_ctx;
  heap_id m_id;
  unsigned short m_level;
};

// Split point: a record appended past the last key leaves a full left node (ascending keys keep
// tables packed); any other overflow splits in the middle.
inline size_t bth_split_point(size_t count, size_t capacity, bool appended) {
  return appended ? capacity : count / 2;
}

template <typename K, typename V>
class bth_leaf_node : public bth_node<K, V>,
                      public btree_node_leaf<K, V>,
                      public std::enable_shared_from_this<bth_leaf_node<K, V>> {
  using base = bth_node<K, V>;

 public:
  bth_leaf_node(std::shared_ptr<bth_context> ctx, heap_id id, std::vector<std::pair<K, V>> records = {})
      : base(std::move(ctx), id, 0), m_records(std::move(records)) {}

  // Reads a leaf from its allocation; HID 0 is an empty leaf.
  static std::shared_ptr<bth_leaf_node> read(const std::shared_ptr<bth_context>& ctx, heap_id id) {
    auto leaf = std::make_shared<bth_leaf_node>(ctx, id);
    std::vector<unsigned char> bytes = leaf->load();
    for (size_t off = 0; off + base::leaf_record_size <= bytes.size(); off += base::leaf_record_size) {
      K key = bth_unpack<K>(bytes.data() + off);
      if (!leaf->m_records.empty() && !(leaf->m_records.back().first < key))
        throw database_corrupt("BTree-on-heap keys out of order");
      leaf->m_records.emplace_back(key, bth_unpack<V>(bytes.data() + off + sizeof(K)));
    }
    return leaf;
  }

  const K& get_key(uint64_t pos) const override { return m_records.at(pos).first; }
  const V& get_value(uint64_t pos) const override { return m_records.at(pos).second; }
  uint64_t num_values() const override { return m_records.size(); }

  void modify(const K& key, const V& value) override {
    int64_t p = this->find_position(key);
    if (p < 0 || !(m_records[p].first == key)) throw std::invalid_argument("invalid key");
    m_records[p].second = value;
    write_record(static_cast<size_t>(p));
  }

  std::shared_ptr<base> insert_here(const K& key, const V& value) override {
    int64_t p = this->find_position(key);
    if (p >= 0 && m_records[p].first == key) {
      // The same size: only the record's own bytes change.
      m_records[p].second = value;
      write_record(static_cast<size_t>(p));
      return nullptr;
    }
    bool appended = static_cast<size_t>(p + 1) == m_records.size();
    // A new item's tree grows one record at a time: room for a few dozen at once.
    if (m_records.size() == m_records.capacity()) m_records.reserve(std::max<size_t>(32, 2 * m_records.size()));
    const auto at = static_cast<size_t>(p + 1);
    m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(at), {key, value});
    if (m_records.size() <= base::leaf_capacity) {
      // A held heap takes the one record where its block has room; else the whole leaf anew.
      unsigned char bytes[base::leaf_record_size];
      pack_record(at, bytes);
      const size_t old_size = (m_records.size() - 1) * base::leaf_record_size;
      if (this->m_id == 0 || !this->m_ctx->heap->insert_in_place(this->m_id, old_size, at * base::leaf_record_size,
                                                                  bytes, sizeof bytes))
        write_back();
      return nullptr;
    }
    size_t cut = bth_split_point(m_records.size(), base::leaf_capacity, appended);
    std::vector<std::pair<K, V>> right(m_records.begin() + static_cast<std::ptrdiff_t>(cut), m_records.end());
    m_records.resize(cut);
    write_back();
    auto sibling = std::make_shared<bth_leaf_node>(this->m_ctx, 0, std::move(right));
    sibling->write_back();
    return sibling;
  }

  bool remove_here(const K& key) override {
    int64_t p = this->find_position(key);
    if (p < 0 || !(m_records[p].first == key)) throw std::invalid_argument("invalid key");
    m_records.erase(m_records.begin() + p);
    write_back();
    return m_records.empty();
  }

  std::shared_ptr<base> root_self() override { return this->shared_from_this(); }

  void write_back() { this->store(bth_pack_records(*this->m_ctx, m_records)); }

 private:
  void pack_record(size_t pos, unsigned char* out) const {
    std::memcpy(out, &m_records[pos].first, sizeof(K));
    std::memcpy(out + sizeof(K), &m_records[pos].second, sizeof(V));
  }
  // Rewrites one record where it lies in the node's allocation.
  void write_record(size_t pos) {
    unsigned char bytes[base::leaf_record_size];
    pack_record(pos, bytes);
    this->m_ctx->heap->write(this->m_id, bytes, sizeof bytes, static_cast<ulonglong>(pos) * base::leaf_record_size);
  }

  std::vector<std::pair<K, V>> m_records;
};

template <typename K, typename V>
class bth_nonleaf_node : public bth_node<K, V>,
                         public btree_node_nonleaf<K, V>,
                         public std::enable_shared_from_this<bth_nonleaf_node<K, V>> {
  using base = bth_node<K, V>;

 public:
  bth_nonleaf_node(std::shared_ptr<bth_context> ctx, heap_id id, unsigned short level)
      : base(std::move(ctx), id, level) {}

  static std::shared_ptr<bth_nonleaf_node> read(const std::shared_ptr<bth_context>& ctx, heap_id id,
                                                unsigned short level) {
    auto n = std::make_shared<bth_nonleaf_node>(ctx, id, level);
    std::vector<unsigned char> bytes = n->load();
    for (size_t off = 0; off + base::index_record_size <= bytes.size(); off += base::index_record_size) {
      K key = bth_unpack<K>(bytes.data() + off);
      if (!n->m_records.empty() && !(n->m_records.back().first < key))
        throw database_corrupt("BTree-on-heap keys out of order");
      n->m_records.emplace_back(key, bth_unpack<heap_id>(bytes.data() + off + sizeof(K)));
    }
    // Every lookup and iteration step descends into some child: an index without one is damage.
    if (n->m_records.empty()) throw database_corrupt("BTree-on-heap index node without records");
    n->m_children.resize(n->m_records.size());
    return n;
  }

  const K& get_key(uint64_t pos) const override { return m_records.at(pos).first; }
  uint64_t num_values() const override { return m_records.size(); }
  heap_id get_child_id(uint64_t pos) const { return m_records.at(pos).second; }

  base* get_child(uint64_t pos) override { return child(pos).get(); }
  const btree_node<K, V>* get_child_const(uint64_t pos) const override { return child(pos).get(); }

  // A new root over two nodes.
  void adopt(std::shared_ptr<base> left, std::shared_ptr<base> right) {
    m_records = {{left->get_key(0), left->get_id()}, {right->get_key(0), right->get_id()}};
    m_children = {std::move(left), std::move(right)};
  }

  void modify(const K& key, const V& value) override {
    int64_t p = this->find_position(key);
    if (p < 0) throw key_not_found<K>(key);
    child(p)->modify(key, value);
  }

  std::shared_ptr<base> insert_here(const K& key, const V& value) override {
    int64_t found = this->find_position(key);
    size_t p = found < 0 ? 0 : static_cast<size_t>(found);
    std::shared_ptr<base> c = child(p);
    std::shared_ptr<base> sibling = c->insert_here(key, value);
    m_records[p] = {c->get_key(0), c->get_id()};
    if (sibling) {
      bool appended = p + 1 == m_records.size();
      m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(p + 1), {sibling->get_key(0), sibling->get_id()});
      m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(p + 1), sibling);
      if (m_records.size() > base::index_capacity) {
        size_t cut = bth_split_point(m_records.size(), base::index_capacity, appended);
        auto right = std::make_shared<bth_nonleaf_node>(this->m_ctx, 0, this->m_level);
        right->m_records.assign(m_records.begin() + static_cast<std::ptrdiff_t>(cut), m_records.end());
        right->m_children.assign(m_children.begin() + static_cast<std::ptrdiff_t>(cut), m_children.end());
        m_records.resize(cut);
        m_children.resize(cut);
        write_back();
        right->write_back();
        return right;
      }
    }
    write_back();
    return nullptr;
  }

  bool remove_here(const K& key) override {
    int64_t p = this->find_position(key);
    if (p < 0) throw key_not_found<K>(key);
    std::shared_ptr<base> c = child(p);
    if (!c->remove_here(key)) {
      // The child's HID is unchanged by a shrink, but its first key moves up when the removed
      // key was its first: an index record names its child by the child's first key, and a
      // stale lower key names a row that no longer exists.
      if (!(m_records[p].first == c->get_key(0))) {
        m_records[p].first = c->get_key(0);
        write_back();
      }
      return false;
    }
    // Only the emptied child goes; its siblings and the rest of the tree stay.
    m_records.erase(m_records.begin() + p);
    m_children.erase(m_children.begin() + p);
    write_back();
    return m_records.empty();
  }

  std::shared_ptr<base> root_self() override { return this->shared_from_this(); }

  void write_back() { this->store(bth_pack_records(*this->m_ctx, m_records)); }

 private:
  // Child i, read on first use; its keys must lie in the range its record gives it, which keeps
  // a damaged tree from sharing a node between two places (no endless or exponential walks).
  const std::shared_ptr<base>& child(uint64_t pos) const {
    auto& slot = m_children.at(pos);
    if (slot) return slot;
    heap_id id = m_records[pos].second;
    std::shared_ptr<base> c;
    if (this->m_level == 1) {
      auto leaf = bth_leaf_node<K, V>::read(this->m_ctx, id);
      if (leaf->num_values() == 0) throw database_corrupt("BTree-on-heap leaf without records");
      c = leaf;
    } else {
      c = bth_nonleaf_node::read(this->m_ctx, id, static_cast<unsigned short>(this->m_level - 1));
    }
    if (c->get_key(0) < m_records[pos].first ||
        (pos + 1 < m_records.size() && !(c->get_key(c->num_values() - 1) < m_records[pos + 1].first)))
      throw database_corrupt("BTree-on-heap child keys outside their range");
    slot = std::move(c);
    return slot;
  }

  std::vector<std::pair<K, heap_id>> m_records;
  mutable std::vector<std::shared_ptr<base>> m_children;
};

// Opens the tree whose header allocation is `header` and returns its root.
template <typename K, typename V>
std::shared_ptr<bth_node<K, V>> open_bth(const std::shared_ptr<heap_impl>& heap, heap_id header) {
  auto ctx = std::make_shared<bth_context>();
  ctx->heap = heap;
  ctx->header_id = header;
  std::vector<unsigned char> bytes(sizeof(disk::bth_header));
  heap->read(header, bytes, 0);
  ctx->header = bth_unpack<disk::bth_header>(bytes.data());
  if (ctx->header.bth_signature != heap_sig_bth)
    throw sig_mismatch("bth_signature expected", 0, header, ctx->header.bth_signature, heap_sig_bth);
  if (ctx->header.key_size != sizeof(K)) throw std::logic_error("invalid key size");
  if (ctx->header.entry_size != sizeof(V)) throw std::logic_error("invalid entry size");
  if (ctx->header.num_levels >= bth_max_levels) throw database_corrupt("BTree-on-heap too deep");
  if (ctx->header.num_levels == 0) return bth_leaf_node<K, V>::read(ctx, ctx->header.root);
  if (ctx->header.root == 0) throw database_corrupt("BTree-on-heap index without root");
  return bth_nonleaf_node<K, V>::read(ctx, ctx->header.root, ctx->header.num_levels);
}

template <typename K, typename V>
std::shared_ptr<bth_node<K, V>> heap_impl::open_bth(heap_id root) {
  return cvpst::open_bth<K, V>(shared_from_this(), root);
}

// A new empty tree: its 8-byte header in a new allocation; the header's HID.
template <typename K, typename V>
heap_id create_bth(heap_impl& heap) {
  disk::bth_header h{heap_sig_bth, static_cast<uint8_t>(sizeof(K)), static_cast<uint8_t>(sizeof(V)), 0, 0};
  heap_id id = heap.allocate(sizeof h);
  unsigned char bytes[sizeof h];
  std::memcpy(bytes, &h, sizeof h);
  heap.write(id, bytes, sizeof bytes, 0);
  return id;
}

using prop_bth_node = bth_node<unsigned short, disk::prop_entry>;

}  // namespace cvpst
