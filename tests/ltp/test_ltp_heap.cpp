// Heap-on-node: layout of fresh heaps, allocation rules, failures, and a seeded model run.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include <boost/iostreams/stream.hpp>

#include "LtpTestSupport.h"
#include "LtpWriteSupport.h"
#include "pst/ltp/heap.h"
#include "pst/ndb/block.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;
using ltptest::EmptyNode;
using ltptest::NodeWithData;
using ltptest::TestDb;

namespace {

std::vector<unsigned char> Bytes(const node& n) { return n.read_all(); }

template <typename E, typename F>
void ExpectThrowText(F f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

}  // namespace

TEST(LtpHeap, FreshHeapAndFirstAllocationAreByteExact) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_pc);
  EXPECT_EQ(Bytes(heap->get_node()),
            (std::vector<unsigned char>{12, 0, 0xEC, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0}));
  heap_id hid = heap->allocate(8);
  EXPECT_EQ(hid, 0x20u);
  heap->write(hid, {1, 2, 3, 4, 5, 6, 7, 8});
  // header 12, allocation 8, page map 8 (cAlloc 1, cFree 0, offsets 12 and 20); block 0 is now
  // fill level 0 (8148 bytes free).
  EXPECT_EQ(Bytes(heap->get_node()), (std::vector<unsigned char>{20, 0, 0xEC, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4,
                                                                 5, 6, 7, 8, 1, 0, 0, 0, 12, 0, 20, 0}));
  EXPECT_EQ(heap->size(hid), 8u);
  EXPECT_EQ(heap->read(hid), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A heap's rewrite of a page it read (allocate, reallocate, free) changes the page in place where
// its node alone holds it, the page taking a new id as a copy would. A page another owner holds
// goes to a copy: that owner keeps the old bytes under the old id.
TEST(LtpHeap, RewrittenPageSharedBeyondItsNodeGoesToACopy) {
  struct Sharing {
    const char* name;
    // What keeps the page, made once the heap's node is saved and committed.
    std::function<std::any(std::shared_ptr<heap_impl>&, const shared_db_ptr&)> share;
    bool shared;
  };
  const Sharing cases[] = {
      {"its node alone", [](auto&, auto&) { return std::any(); }, false},
      {"another node object over it",
       [](std::shared_ptr<heap_impl>& heap, auto&) { return std::any(copy_node(heap->get_node())); }, true},
      {"a held pointer to the page",
       [](std::shared_ptr<heap_impl>& heap, auto&) {
         return std::any(heap->get_node().get_impl()->get_data_block_ptr());
       },
       true},
      {"an uncommitted save of the node",
       [](std::shared_ptr<heap_impl>& heap, const shared_db_ptr& db) {
         // Changed and saved again: the database's pending blocks hold the page until a commit.
         heap->write(0x20, {4, 3, 2, 1});  // the first allocation
         const size_t pending = db->pending_block_count();
         save_node(*heap->get_node().get_impl());
         EXPECT_GT(db->pending_block_count(), pending);
         return std::any();
       },
       true},
  };
  const std::vector<std::function<void(heap_impl&, heap_id, heap_id)>> rewrites = {
      [](heap_impl& heap, heap_id, heap_id) { heap.allocate({9, 9}); },
      [](heap_impl& heap, heap_id first, heap_id) { heap.reallocate(first, 2); },
      [](heap_impl& heap, heap_id, heap_id second) { heap.free(second); },
  };
  const node_id nid = make_nid(nid_type_normal_message, 0x640);
  for (const Sharing& sharing : cases) {
    for (size_t r = 0; r < rewrites.size(); ++r) {
      SCOPED_TRACE(std::string(sharing.name) + ", rewrite " + std::to_string(r));
      cvtest::TempDir dir;
      std::filesystem::path path;
      shared_db_ptr db = ltptest::OpenSeed(dir.path(), "unicode", &path);
      std::shared_ptr<heap_impl> heap = heap_impl::open_creating(db->create_node(nid), heap_sig_pc);
      const heap_id first = heap->allocate({1, 2, 3, 4});
      const heap_id second = heap->allocate({5, 6, 7, 8});
      save_node(*heap->get_node().get_impl());
      db->commit(true);
      std::any holder = sharing.share(heap, db);
      std::weak_ptr<data_block> page = heap->get_node().get_impl()->get_data_block_ptr();
      const block_id old_id = page.lock()->get_id();
      ASSERT_NE(old_id, 0u);
      const std::vector<unsigned char> old_bytes = heap->get_node().read_all();
      rewrites[r](*heap, first, second);
      const std::shared_ptr<data_block> now = heap->get_node().get_impl()->get_data_block_ptr();
      EXPECT_NE(heap->get_node().read_all(), old_bytes);
      EXPECT_NE(now->get_id(), old_id);  // a new id whichever way
      const std::shared_ptr<data_block> kept = page.lock();
      if (!sharing.shared) {
        EXPECT_EQ(kept, now);  // changed in place, not copied
        continue;
      }
      ASSERT_NE(kept, nullptr);
      EXPECT_NE(kept, now);
      EXPECT_EQ(kept->get_id(), old_id);
      std::vector<unsigned char> kept_bytes(kept->get_total_size());
      kept->read_raw(kept_bytes.data(), kept_bytes.size(), 0);
      EXPECT_EQ(kept_bytes, old_bytes);
      if (const node* other = std::any_cast<node>(&holder)) {
        EXPECT_EQ(other->read_all(), old_bytes);
      }
    }
  }
}

TEST(LtpHeap, OpeningChecksSignaturesAndCopies) {
  auto db = TestDb("unicode");
  node n = EmptyNode(db);
  auto tc = heap_impl::open_shared(NodeWithData(db, {12, 0, 0xEC, 0x7C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0}),
                                   heap_sig_tc);
  ExpectThrowText<sig_mismatch>([&] { heap_impl::open_shared(tc->get_node(), heap_sig_pc); }, "invalid client_sig");
  ExpectThrowText<sig_mismatch>([&] { heap_impl::open_creating(tc->get_node(), heap_sig_pc); }, "invalid client_sig");
  ExpectThrowText<sig_mismatch>([&] { heap_impl::open_copy(NodeWithData(db, std::vector<unsigned char>(18, 0))); },
                                "invalid heap_sig");
  EXPECT_THROW(heap_impl::open_copy(n), std::out_of_range);  // empty node, nothing to read
  EXPECT_NO_THROW(heap_impl::open_shared_any(tc->get_node()));

  // A creating open works on a private copy: the caller's node is unchanged.
  auto pc = heap_impl::open_creating(n, heap_sig_pc);
  EXPECT_EQ(n.size(), 0u);
  EXPECT_EQ(pc->get_node().size(), 18u);
  // A node rewritten in memory has no block id yet, but has data: it is not re-created.
  heap_id hid = pc->allocate(5);
  auto again = heap_impl::open_creating(pc->get_node(), heap_sig_pc);
  EXPECT_EQ(again->size(hid), 5u);
}

TEST(LtpHeap, SizesIdsAndBounds) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("ansi")), heap_sig_pc);
  EXPECT_EQ(heap->size(0), 0u);
  ExpectThrowText<std::invalid_argument>([&] { heap->allocate(3581); }, "size exceeding max heap allocation size");
  heap_id big = heap->allocate(3580);
  EXPECT_EQ(heap->size(big), 3580u);
  ExpectThrowText<std::invalid_argument>([&] { heap->reallocate(big, 3581); }, "size exceeding max heap allocation size");
  ExpectThrowText<std::length_error>([&] { heap->size(0x40); }, "index > num_allocs");     // index 2 of 1
  EXPECT_THROW(heap->size(0x10000), std::out_of_range);  // block 1 does not exist
  std::vector<unsigned char> buf(3581);
  ExpectThrowText<std::length_error>([&] { heap->read(big, buf); }, "buffer.size() > size()");
  buf.resize(10);
  ExpectThrowText<std::length_error>([&] { heap->read(big, buf, 3581); }, "offset > size()");
  ExpectThrowText<std::length_error>([&] { heap->read(big, buf, 3575); }, "size + offset > size()");
  ExpectThrowText<std::length_error>([&] { heap->write(big, buf, 3575); }, "size + offset > size()");

  heap_id a = heap->allocate(10);
  heap_id b = heap->allocate(20);
  heap->write(b, std::vector<unsigned char>(20, 0xAB));
  EXPECT_EQ(heap->reallocate(a, 10), a);
  EXPECT_EQ(heap->reallocate(0, 4) != 0, true);
  ulonglong length = heap->get_node().size();
  heap->free(a);
  EXPECT_EQ(heap->size(a), 0u);
  EXPECT_EQ(heap->read(b), std::vector<unsigned char>(20, 0xAB));  // moved down, same HID
  EXPECT_EQ(heap->get_node().size(), length);
  EXPECT_EQ(heap->reallocate(b, 0), 0u);
  EXPECT_EQ(heap->size(b), 0u);
}

TEST(LtpHeap, GrowingWhereTheBlockHasNoRoomMovesTheAllocation) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_pc);
  heap_id a = heap->allocate(3580);
  heap_id b = heap->allocate(3580);
  ASSERT_EQ(a >> 16, 0u);
  ASSERT_EQ(b >> 16, 0u);  // 8176 - 7160 - header - map: about 990 bytes remain in block 0
  heap->write(a, std::vector<unsigned char>(3580, 1));
  heap_id small = heap->allocate(100);
  heap->write(small, std::vector<unsigned char>(100, 7));
  heap_id grown = heap->reallocate(small, 3000);
  EXPECT_NE(grown, small);
  EXPECT_EQ(heap->size(small), 0u);
  EXPECT_EQ(heap->size(grown), 3000u);
  EXPECT_EQ(heap->read(a), std::vector<unsigned char>(3580, 1));
  // Growth that fits stays in place, keeping the bytes before the growth.
  heap->write(grown, std::vector<unsigned char>(3000, 9));
  EXPECT_EQ(heap->reallocate(grown, 3100), grown);
  std::vector<unsigned char> v = heap->read(grown);
  EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.begin() + 3000), std::vector<unsigned char>(3000, 9));
}

TEST(LtpHeap, AllocationIndexNeverWraps) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_pc);
  std::set<heap_id> seen;
  for (int i = 0; i < 2100; ++i) {
    heap_id hid = heap->allocate(0);
    EXPECT_TRUE(seen.insert(hid).second) << "HID handed out twice: " << hid;
    if (i < 2047) EXPECT_EQ(hid >> 16, 0u);
    else EXPECT_NE(hid >> 16, 0u);
  }
}

TEST(LtpHeap, DamagedPageMapsAreRefused) {
  auto db = TestDb("unicode");
  auto heap = heap_impl::open_creating(EmptyNode(db), heap_sig_pc);
  heap_id a = heap->allocate(4);
  heap->allocate(4);
  std::vector<unsigned char> good = Bytes(heap->get_node());
  auto with = [&](size_t offset, unsigned char value) {
    std::vector<unsigned char> bytes = good;
    bytes[offset] = value;
    return heap_impl::open_shared_any(NodeWithData(db, bytes));
  };
  // The map sits at 20: cAlloc 2, cFree 0, offsets 12, 16, 20.
  ASSERT_EQ(good[0], 20);
  EXPECT_THROW(with(24, 30)->size(a), database_corrupt);   // first offset past the second
  EXPECT_THROW(with(28, 40)->size(a), database_corrupt);   // last offset past the map
  EXPECT_THROW(with(24, 2)->size(a), database_corrupt);    // inside the header
  EXPECT_THROW(with(20, 200)->size(a), database_corrupt);  // cAlloc runs past the page
  EXPECT_THROW(with(0, 200)->size(a), std::length_error);  // map offset past the page
  EXPECT_THROW(with(24, 30)->allocate(2), database_corrupt);
}

TEST(LtpHeap, OstHeapsAreReadOnly) {
  auto db = TestDb("ost");
  auto heap = heap_impl::open_shared_any(
      NodeWithData(db, {20, 0, 0xEC, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 12, 0, 20, 0}));
  EXPECT_EQ(heap->read(0x20), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_THROW(heap->allocate(4), not_implemented);
  EXPECT_THROW(heap->reallocate(0x20, 4), not_implemented);
  EXPECT_THROW(heap->free(0x20), not_implemented);
  EXPECT_THROW(heap_impl::open_creating(EmptyNode(db), heap_sig_pc), not_implemented);
}

TEST(LtpHeap, StreamDeviceReadsAndSeeks) {
  auto heap = heap_impl::open_creating(EmptyNode(TestDb("unicode")), heap_sig_pc);
  heap_id hid = heap->allocate(10);
  heap->write(hid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  hnid_stream_device dev(heap, hid);
  char buf[4];
  EXPECT_EQ(dev.read(buf, 4), 4);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(dev.seek(-100, 1), 0);
  EXPECT_EQ(dev.seek(100, 0), 10);
  EXPECT_EQ(dev.read(buf, 4), -1);
  EXPECT_EQ(dev.seek(-2, 2), 8);
  EXPECT_EQ(dev.read(buf, 4), 2);
  EXPECT_EQ(buf[1], 9);
  hnid_stream_device none(heap, 0);
  EXPECT_EQ(none.read(buf, 4), -1);

  boost::iostreams::stream<hnid_stream_device> in(heap, hid);
  in.seekg(7);
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, std::string("\x07\x08\x09"));
}

// Thousands of seeded allocate/reallocate/free/write operations against a map of expected
// contents; the heap must agree after every step and when opened again from its bytes. A twin
// heap takes the same operations with every allocation made empty and then written: both
// ways of allocating must leave the same bytes, in the first block, plain and bitmap blocks.
class LtpHeapModel : public ::testing::TestWithParam<const char*> {};

TEST_P(LtpHeapModel, AgreesWithAMap) {
  auto db = TestDb(GetParam());
  auto heap = heap_impl::open_creating(EmptyNode(db), heap_sig_pc);
  auto twin = heap_impl::open_creating(EmptyNode(db), heap_sig_pc);
  std::mt19937 rng(20261213);
  std::map<heap_id, std::vector<unsigned char>> model;
  auto random_size = [&] {
    unsigned r = rng() % 100;
    return r < 60 ? rng() % 64 : r < 90 ? rng() % 600 : rng() % 3581;
  };
  auto fill = [&](size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& c : v) c = static_cast<unsigned char>(rng());
    return v;
  };
  auto pick = [&] {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it;
  };
  for (int step = 0; step < 3000; ++step) {
    unsigned op = rng() % 10;
    if (model.empty() || op < 5) {
      auto v = fill(random_size());
      heap_id hid = op % 2 ? heap->allocate(v) : heap->allocate(v.size());
      if (op % 2 == 0) heap->write(hid, v);
      ASSERT_EQ(model.count(hid), 0u) << "step " << step;
      ASSERT_EQ(twin->allocate(v.size()), hid) << "step " << step;
      twin->write(hid, v);
      model[hid] = v;
    } else if (op < 7) {
      auto it = pick();
      auto v = fill(random_size());
      heap_id hid = heap->reallocate(it->first, v.size());
      ASSERT_EQ(twin->reallocate(it->first, v.size()), hid) << "step " << step;
      model.erase(it);
      if (v.empty()) {
        ASSERT_EQ(hid, 0u);
        continue;
      }
      heap->write(hid, v);
      twin->write(hid, v);
      model[hid] = v;
    } else if (op < 9) {
      auto it = pick();
      heap->free(it->first);
      twin->free(it->first);
      ASSERT_EQ(heap->size(it->first), 0u);
      model.erase(it);
    } else {
      auto it = pick();
      if (it->second.empty()) continue;
      size_t off = rng() % it->second.size();
      auto v = fill(rng() % (it->second.size() - off + 1));
      heap->write(it->first, v, off);
      twin->write(it->first, v, off);
      std::copy(v.begin(), v.end(), it->second.begin() + static_cast<std::ptrdiff_t>(off));
    }
    auto check = pick();
    ASSERT_EQ(heap->read(check->first), check->second) << "step " << step;
  }
  ASSERT_GT(heap->get_page_count(), 9u);
  EXPECT_TRUE(heap->get_node().read_all() == twin->get_node().read_all());
  auto reopened = heap_impl::open_shared_any(NodeWithData(db, heap->get_node().read_all()));
  for (const auto& [hid, bytes] : model) ASSERT_EQ(reopened->read(hid), bytes);
  // Block 8 is a bitmap block: its page map follows the 66-byte header.
  std::vector<unsigned char> all = heap->get_node().read_all();
  size_t block8 = 8 * db->get_external_block_max();
  unsigned map = all[block8] | all[block8 + 1] << 8;
  EXPECT_EQ(all[block8 + map + 4] | all[block8 + map + 5] << 8, 66);
  // Every block but the last is a full page; no block is larger than a page.
  EXPECT_LE(all.size(), heap->get_page_count() * db->get_external_block_max());
}

INSTANTIATE_TEST_SUITE_P(Formats, LtpHeapModel, ::testing::Values("ansi", "unicode"));
