// BTree-on-heap: the three shapes against a map, the split edges, removal and damage.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "LtpTestSupport.h"
#include "pst/ltp/bth.h"

using namespace cvpst;
using ltptest::EmptyNode;
using ltptest::NodeWithData;
using ltptest::TestDb;

namespace {

// Keeps a tree together with its heap and the heap id of its header. Insert and remove return the
// root to use from then on, which differs after a split, so callers must assign it back to root.
// The header id stays the same throughout.
template <typename K, typename V>
struct Tree {
  std::shared_ptr<heap_impl> heap;
  heap_id header = 0;
  std::shared_ptr<bth_node<K, V>> root;

  explicit Tree(const char* format) {
    heap = heap_impl::open_creating(EmptyNode(TestDb(format)), heap_sig_tc);
    header = create_bth<K, V>(*heap);
    root = open_bth<K, V>(heap, header);
  }
  // Unpacks the header from the heap at each call, so it shows what the last operation wrote
  // there.
  disk::bth_header Header() const {
    auto bytes = heap->read(header);
    return bth_unpack<disk::bth_header>(bytes.data());
  }
  // The tree as a fresh reader sees it from the heap's bytes.
  std::map<K, V> Reread() const {
    auto again = heap_impl::open_shared_any(NodeWithData(heap->get_db(), heap->get_node().read_all()));
    auto r = open_bth<K, V>(again, header);
    std::map<K, V> out;
    // An empty tree has nothing to iterate. Below, a failed emplace means that the iteration gave
    // the same key twice.
    if (r->num_values() == 0) return out;
    for (auto it = r->begin_iteration(), end = r->end_iteration(); it != end; it.advance()) {
      EXPECT_TRUE(out.emplace(it.key(), it.value()).second);
    }
    return out;
  }
};

// A wide key: 17 records to a node, so that a few thousand keys need three and more levels.
struct WideKey {
  // The key takes 4 + 196 = 200 bytes and its value 4, so a record is 204 bytes and 17 of them fit
  // in the 3580 bytes of the largest heap allocation. Comparisons use k alone.
  uint32_t k = 0;
  unsigned char pad[196] = {};
  WideKey() = default;
  WideKey(unsigned v) : k(v) { pad[0] = static_cast<unsigned char>(v); }  // NOLINT: implicit for the model
  bool operator<(const WideKey& o) const { return k < o.k; }
  bool operator==(const WideKey& o) const { return k == o.k; }
};

// Narrow types keep the low bits: 70000 becomes 4464 as an unsigned short, while a prop_entry gets
// 4464 in its first field and the full 70000 as its id.
template <typename V>
V MakeValue(unsigned r) {
  if constexpr (std::is_same_v<V, disk::prop_entry>) return disk::prop_entry{static_cast<uint16_t>(r & 0xFFFF), r};
  else return static_cast<V>(r);
}

// Applies the same seeded operations to the tree and to a std::map, checks one key after each
// step, and at the end compares the map with the tree reread from bytes. Returns the number of
// index levels, or 0 when a lookup gives a wrong value.
template <typename K, typename V>
unsigned RunModel(const char* format, unsigned seed, int steps, unsigned key_range) {
  Tree<K, V> t(format);
  std::mt19937 rng(seed);
  std::map<K, V> model;
  for (int step = 0; step < steps; ++step) {
    // Of ten values, 0 to 5 insert or replace, 6 and 7 modify, 8 and 9 remove. With an empty model
    // the last two kinds do nothing.
    unsigned op = rng() % 10;
    K key = static_cast<K>(rng() % key_range);
    V value = MakeValue<V>(rng());
    if (op < 6) {
      t.root = t.root->insert(key, value);
      model[key] = value;
    } else if (op < 8 && !model.empty()) {
      auto it = model.lower_bound(key);
      // Modify and remove need a key that exists, so the choice is the first one not below the
      // random key, wrapping to the smallest: with keys 10 and 20, 15 picks 20 and 25 picks 10.
      if (it == model.end()) it = model.begin();
      t.root->modify(it->first, value);
      it->second = value;
    } else if (!model.empty()) {
      auto it = model.lower_bound(key);
      if (it == model.end()) it = model.begin();
      t.root = t.root->remove(it->first);
      model.erase(it);
    }
    if (!model.empty()) {
      auto it = model.lower_bound(static_cast<K>(rng() % key_range));
      if (it != model.end()) {
        EXPECT_TRUE(t.root->lookup(it->first) == it->second) << "step " << step;
        // The expectation above does not stop the run, so this return keeps one wrong value from
        // being reported again at every later step.
        if (!(t.root->lookup(it->first) == it->second)) return 0;
      }
    }
  }
  EXPECT_TRUE(t.Reread() == model);
  return t.Header().num_levels;
}

}  // namespace

TEST(LtpBth, ModelPropertyTree) { RunModel<unsigned short, disk::prop_entry>("unicode", 7, 4000, 2000); }
TEST(LtpBth, ModelUnicodeRowIndex) { RunModel<unsigned int, unsigned int>("unicode", 8, 4000, 3000); }
TEST(LtpBth, ModelAnsiRowIndex) { RunModel<unsigned int, unsigned short>("ansi", 9, 4000, 3000); }
TEST(LtpBth, ModelTreeGrowsPastTwoLevels) {
  // Index levels above the leaves: two is already past a leaf under one index level.
  EXPECT_GE((RunModel<WideKey, unsigned int>("unicode", 10, 3000, 1500)), 2u);
}

// Capacity is the largest allocation, 3580 bytes, divided by the record size: 3580 / (4 + 4) gives
// 447 records and 3580 / (4 + 2) gives 596. One more ascending key must leave the full leaf as it
// is and go alone into a second leaf, under a new index level.
TEST(LtpBth, AscendingRowsSplitAtTheCapacityEdge) {
  struct Case {
    const char* format;
    size_t capacity;
  };
  auto run = [](auto tree, size_t capacity) {
    for (unsigned i = 1; i <= capacity; ++i) tree.root = tree.root->insert(i * 4, i);
    EXPECT_EQ(tree.Header().num_levels, 0u);
    EXPECT_EQ(tree.root->num_values(), capacity);
    // The lookup inside sizeof is not evaluated; it only supplies the size of the value type.
    EXPECT_EQ(tree.heap->size(tree.Header().root), capacity * (4 + sizeof(tree.root->lookup(4))));
    tree.root = tree.root->insert((capacity + 1) * 4, 1);
    EXPECT_EQ(tree.Header().num_levels, 1u);
    auto* index = dynamic_cast<btree_node_nonleaf<unsigned int, std::decay_t<decltype(tree.root->lookup(4))>>*>(
        tree.root.get());
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->num_values(), 2u);
    EXPECT_EQ(index->get_child(0)->num_values(), capacity);
    EXPECT_EQ(index->get_child(1)->num_values(), 1u);
    EXPECT_EQ(tree.Reread().size(), capacity + 1);
  };
  run(Tree<unsigned int, unsigned int>("unicode"), 447);
  run(Tree<unsigned int, unsigned short>("ansi"), 596);
}

// The keys start as 10, 12 and so on up to 904, with 902 the last in the first leaf. Key 0 lies
// below the lowest key of the tree, and 301 falls between 300 and 302.
TEST(LtpBth, InsertingIntoAFullChildSplitsIt) {
  Tree<unsigned int, unsigned int> t("unicode");
  for (unsigned i = 0; i < 448; ++i) t.root = t.root->insert(i * 2 + 10, i);  // leaves of 447 and 1
  t.root = t.root->insert(0, 99);    // below every key, into the full first leaf
  t.root = t.root->insert(301, 98);  // inside the full first leaf
  EXPECT_EQ(t.root->lookup(0), 99u);
  EXPECT_EQ(t.root->lookup(301), 98u);
  // The value 0 was stored with key 10; a missing key would throw instead.
  EXPECT_EQ(t.root->lookup(10), 0u);
  EXPECT_EQ(t.Reread().size(), 450u);
}

TEST(LtpBth, RemovingTheLastRecordOfALeafKeepsTheRest) {
  Tree<unsigned int, unsigned int> t("unicode");
  for (unsigned i = 1; i <= 448; ++i) t.root = t.root->insert(i, i);
  t.root = t.root->remove(448);  // the only record of the second leaf
  // Losing a leaf does not collapse the tree: the index level stays until the last record is gone.
  // Only then do the root id and the level count in the header return to 0, and the emptied tree
  // must still accept an insert.
  EXPECT_EQ(t.Header().num_levels, 1u);
  EXPECT_NE(t.Header().root, 0u);
  auto rest = t.Reread();
  EXPECT_EQ(rest.size(), 447u);
  EXPECT_THROW(t.root->lookup(448), key_not_found<unsigned int>);
  t.root = t.root->insert(448, 5);
  EXPECT_EQ(t.root->lookup(448), 5u);
  for (unsigned i = 1; i <= 448; ++i) t.root = t.root->remove(i);
  EXPECT_EQ(t.Header().root, 0u);
  EXPECT_EQ(t.Header().num_levels, 0u);
  t.root = t.root->insert(7, 7);
  EXPECT_EQ(t.Reread().size(), 1u);
}

TEST(LtpBth, EmptyTreeAndMissingKeys) {
  Tree<unsigned short, disk::prop_entry> t("unicode");
  EXPECT_THROW(t.root->lookup(5), key_not_found<unsigned short>);
  t.root = t.root->insert(5, {3, 42});
  EXPECT_NE(t.Header().root, 0u);
  t.root = t.root->insert(5, {3, 43});  // replaces
  EXPECT_EQ(t.root->num_values(), 1u);
  EXPECT_EQ(t.root->lookup(5).id, 43u);
  // Unlike insert, modify does not add a missing key: it throws, and the record of key 5 must stay
  // as it was.
  try {
    t.root->modify(6, {3, 1});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid key");
  }
  EXPECT_EQ(t.root->lookup(5).id, 43u);
  t.root = t.root->remove(5);
  EXPECT_EQ(t.Header().root, 0u);
}

// Each case spoils one part of a header made of the signature 0xB5, key size 2, entry size 6, the
// level count and a four-byte root id. The first case is cut to four bytes, too short to be read
// as a header. A root id of 0 with no levels opens as an empty tree.
TEST(LtpBth, OpeningChecksTheHeader) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_pc);
  auto header = [&](std::vector<unsigned char> bytes) {
    heap_id id = heap->allocate(bytes.size());
    heap->write(id, bytes);
    return id;
  };
  auto text = [&](heap_id id) -> std::string {
    try {
      open_bth<unsigned short, disk::prop_entry>(heap, id);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "opened";
  };
  EXPECT_EQ(text(header({0xB5, 2, 6, 0})), "buffer.size() > size()");
  EXPECT_EQ(text(header({0xB6, 2, 6, 0, 0, 0, 0, 0})), "bth_signature expected");
  EXPECT_EQ(text(header({0xB5, 4, 6, 0, 0, 0, 0, 0})), "invalid key size");
  EXPECT_EQ(text(header({0xB5, 2, 4, 0, 0, 0, 0, 0})), "invalid entry size");
  EXPECT_EQ(text(header({0xB5, 2, 6, 0, 0, 0, 0, 0})), "opened");
  // An allocation of size 0 still has an id of its own, so the header can name a root that exists
  // but holds no index records.
  heap_id empty_index = heap->allocate(0);
  std::vector<unsigned char> h = {0xB5, 2, 6, 1};
  // The id is written lowest byte first: 0x20 becomes 0x20, 0, 0, 0.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(empty_index >> (8 * i)));
  EXPECT_EQ(text(header(h)), "BTree-on-heap index node without records");
  // The root is still the empty index, yet the depth is what gets reported, so the level count is
  // checked before the root's records.
  h[3] = 9;
  EXPECT_EQ(text(header(h)), "BTree-on-heap too deep");
}
