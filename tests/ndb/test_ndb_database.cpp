// Opening, header checks, id allocation, root info, page reads and B-tree lookups.
#include <gtest/gtest.h>

#include <fstream>

#include "NdbTestSupport.h"
#include "TestSupport.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/ndb_format.h"

using namespace cvpst;
namespace fs = std::filesystem;

namespace {

// A writable copy of a generated fixture.
std::string CopyFixture(const std::string& name, const cvtest::TempDir& tmp) {
  fs::path to = tmp / name;
  // Overwriting lets a loop copy the same fixture again and start from its original bytes, without
  // the patches of the previous case.
  fs::copy_file(ndbtest::FixtureDir() / name, to, fs::copy_options::overwrite_existing);
  return to.string();
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::string s = cvtest::ReadFileBytes(path);
  return {s.begin(), s.end()};
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& b) {
  cvtest::WriteFileBytes(path, std::string(b.begin(), b.end()));
}

// Changes header bytes and, with reseal, recomputes both header CRCs as a writer would.
void PatchHeader(const std::string& path, size_t offset, std::vector<unsigned char> bytes, bool reseal) {
  auto data = ReadBytes(path);
  // The patch must lie inside the file; the buffer is not grown, so the file keeps its length.
  std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
  if (reseal) {
    // The version is read after the patch, so a test that changes wVer gets the checksums that
    // belong to the new version. Below 20 there is no full CRC, and bytes 524 to 527 are left
    // alone.
    bool wide = DecodeFixed16(&data[10]) >= 20;
    // Both sums start at byte 8, past the stored partial CRC itself. The partial one covers 8 to
    // 478 and the full one 8 to 523, ending just before its own field at 524.
    EncodeFixed32(&data[4], crc32_pst(&data[8], 471));
    if (wide) EncodeFixed32(&data[524], crc32_pst(&data[8], 516));
  }
  WriteBytes(path, data);
}

// Low byte first, as the header stores its numbers: 20 becomes 0x14, 0x00.
std::vector<unsigned char> U16(unsigned v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
std::vector<unsigned char> U32(unsigned v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

// Turns an exception into its text so that a test can compare the exact message. The exception's
// type is lost here, so tests that care about the type use their own catch. Anything not derived
// from std::exception passes through.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(NdbOpen, LayoutFollowsTheHeaderVersion) {
  cvtest::TempDir tmp;
  struct Case {
    const char* fixture;
    unsigned version;
    int layout;  // 0 ANSI, 1 Unicode, 2 OST 2013, -1 none
  } cases[] = {
      {"basic_ansi_enc0.pst", 14, 0},    {"basic_ansi_enc0.pst", 15, 0},    {"basic_ansi_enc0.pst", 19, 0},
      {"basic_unicode_enc0.pst", 20, 1}, {"basic_unicode_enc0.pst", 21, 1}, {"basic_unicode_enc0.pst", 22, 1},
      {"basic_unicode_enc0.pst", 23, 1}, {"basic_ost_enc0.pst", 36, 2},     {"basic_ost_enc0.pst", 40, 2},
      {"basic_unicode_enc0.pst", 24, -1}, {"basic_unicode_enc0.pst", 30, -1}, {"basic_unicode_enc0.pst", 35, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " wVer " + std::to_string(c.version));
    std::string path = CopyFixture(c.fixture, tmp);
    // Resealing keeps the checksums right, so the version alone decides how the file is opened.
    // Without it every changed version would fail on its CRC instead.
    PatchHeader(path, 10, U16(c.version), true);
    auto db = open_database(path, true);
    if (c.layout < 0) {
      // An unsupported version gives a null result, not an exception. The values 24, 30 and 35 lie
      // in the gap between the Unicode versions and 36.
      EXPECT_FALSE(db);
      continue;
    }
    ASSERT_TRUE(db);
    EXPECT_EQ(db->get_file_version(), c.version);
    // The three comparisons together require one matching class and two failed casts, so a file
    // opened with the wrong id width or page layout is caught.
    EXPECT_EQ(c.layout == 0, dynamic_cast<database_impl<unsigned int>*>(db.get()) != nullptr);
    EXPECT_EQ(c.layout == 1, dynamic_cast<database_impl<unsigned long long>*>(db.get()) != nullptr);
    EXPECT_EQ(c.layout == 2, dynamic_cast<database_impl<ost2013_type>*>(db.get()) != nullptr);
    // The right class is not enough: the contents must also be readable through it under the
    // patched version.
    EXPECT_NO_THROW(ndbtest::WalkAll(db));
  }
}

TEST(NdbOpen, OnlyTheCheckedBytesMatter) {
  cvtest::TempDir tmp;
  // dwMagic and bytes after the partial CRC range of an ANSI header are not checked.
  std::string path = CopyFixture("basic_ansi_enc1.pst", tmp);
  PatchHeader(path, 0, {'X', 'X', 'X', 'X'}, false);
  // The partial CRC covers bytes 8 to 478, so 479 is the first byte outside it. No reseal is done,
  // which makes the successful open meaningful.
  PatchHeader(path, 479, {1, 2, 3, 4, 5}, false);
  EXPECT_TRUE(open_database(path, true));

  // Unicode: correct partial and wrong full CRC, then both wrong.
  path = CopyFixture("basic_unicode_enc1.pst", tmp);
  auto data = ReadBytes(path);
  // Flipping one bit of the stored sum guarantees a mismatch whatever the right value is.
  EncodeFixed32(&data[524], DecodeFixed32(&data[524]) ^ 1);
  WriteBytes(path, data);
  EXPECT_EQ(ErrorOf([&] { open_database(path, true); }), "header dwCRCFull failure");
  // The buffer still holds the wrong full CRC, so now both are wrong. The partial failure being
  // reported shows that it is checked first.
  EncodeFixed32(&data[4], DecodeFixed32(&data[4]) ^ 1);
  WriteBytes(path, data);
  try {
    open_database(path, true);
    FAIL() << "no crc_fail";
  } catch (const crc_fail& e) {
    EXPECT_STREQ(e.what(), "header dwCRCPartial failure");
    EXPECT_NE(e.get_computed_crc(), e.get_stored_crc());
    EXPECT_EQ(e.get_location(), 0u);
  }
}

TEST(NdbOpen, FileErrors) {
  cvtest::TempDir tmp;
  EXPECT_EQ(ErrorOf([&] { open_database((tmp / "missing.pst").string(), true); }), "fopen failed");
  // An empty file can be opened, but its header cannot be read, so the failure comes from the read
  // and has another type than a missing file.
  cvtest::WriteFileBytes(tmp / "empty.pst", "");
  try {
    open_database((tmp / "empty.pst").string(), true);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "fread failed");
  }
  // The wide-character path form opens the same file.
  std::string path = CopyFixture("basic_unicode_enc2.pst", tmp);
  // The name is spelled as the UTF-8 bytes of U+00E9. After the rename only this name exists, so
  // the wide path must convert to the same bytes to find it.
  fs::path wide_name = tmp / "caf\xC3\xA9.pst";
  fs::rename(path, wide_name);
  EXPECT_TRUE(open_database(std::wstring(L"") + (tmp.path().wstring() + L"/caf\u00e9.pst"), true));
  // Writing through a read-only database fails at the file layer, with the system's reason.
  auto db = open_database(wide_name.string(), true);
  std::vector<unsigned char> one(1, 0);
  EXPECT_EQ(ErrorOf([&] { db->write_raw(one, 0); }), "fwrite failed: Bad file descriptor");
  std::vector<unsigned char> past(16);
  // Eight of the sixteen bytes exist. A read that is only partly inside the file fails as a whole.
  EXPECT_EQ(ErrorOf([&] { db->read_raw(past, fs::file_size(wide_name) - 8); }), "fread failed");
}

TEST(NdbIds, AllocationFollowsTheHeaderCounters) {
  cvtest::TempDir tmp;
  std::string path = CopyFixture("basic_unicode_enc0.pst", tmp);
  auto db = open_database(path, false);
  ASSERT_TRUE(db);
  header_values before = db->get_header_values();
  block_id b = before.bidNextB;
  // Block ids are handed out from the counter's current value, which then moves on by 4 and leaves
  // the two low bits free.
  EXPECT_EQ(db->alloc_bid(false), b);
  EXPECT_EQ(db->alloc_bid(false), b + 4);
  // The flag sets bit 1 of the id only. It is not carried into the counter, which stands at b + 12
  // after three allocations.
  EXPECT_EQ(db->alloc_bid(true), (b + 8) | 2);
  EXPECT_EQ(db->get_header_values().bidNextB, b + 12);
  // Page ids come from a counter of their own, which moves by 1 and is not touched by block
  // allocations.
  EXPECT_EQ(db->alloc_page_bid(), before.bidNextP);
  EXPECT_EQ(db->get_header_values().bidNextP, before.bidNextP + 1);

  ASSERT_EQ(before.rgnid[2], 0x400u);
  // Unlike block ids, a node id uses the counter after it is raised: 0x400 becomes 0x401, and
  // (0x401 << 5) | 2 is 0x8022. The low five bits hold the type and the rest the index.
  EXPECT_EQ(db->alloc_nid(nid_type_normal_folder), (0x401u << 5) | 2);
  EXPECT_EQ(db->get_header_values().rgnid[2], 0x401u);
  // The caller chooses the index here, so a related table can share its folder's: 0x802D beside
  // 0x8022. The counter of type 13 is still one higher afterwards.
  EXPECT_EQ(db->alloc_nid_at(nid_type_hierarchy_table, 0x401), (0x401u << 5) | 13);
  EXPECT_EQ(db->get_header_values().rgnid[13], before.rgnid[13] + 1);

  // Counters live in memory until a commit: the file keeps its own.
  db.reset();
  EXPECT_EQ(open_database(path, true)->get_header_values().bidNextB, b);
}

TEST(NdbIds, NodeIdSpaceEndsInsteadOfWrapping) {
  cvtest::TempDir tmp;
  std::string path = CopyFixture("basic_ansi_enc0.pst", tmp);
  // An index has 27 bits, so this counter stands one below the largest value, 0x07FFFFFF, and
  // leaves room for exactly one more allocation.
  PatchHeader(path, 36 + 4 * 4, U32(0x07FFFFFE), true);  // rgnid[4] of an ANSI header
  auto db = open_database(path, false);
  EXPECT_EQ(db->alloc_nid(nid_type_normal_message), (0x07FFFFFFu << 5) | 4);
  // The next index, 0x08000000, would lose its top bit when shifted by 5 in a 32-bit id and start
  // again at index 0, giving ids already in use.
  EXPECT_THROW(db->alloc_nid(nid_type_normal_message), std::overflow_error);
  // The refused allocation leaves the counter at its last valid value.
  EXPECT_EQ(db->get_header_values().rgnid[4], 0x07FFFFFFu);
  EXPECT_THROW(db->alloc_nid_at(nid_type_normal_message, 0x08000000), std::invalid_argument);
  // Types fill five bits, 0 to 31. A type of 32 would spill into the index.
  EXPECT_THROW(db->alloc_nid(static_cast<nid_type>(32)), std::invalid_argument);
}

TEST(NdbRootInfo, RewritesOnlyTheRootFields) {
  cvtest::TempDir tmp;
  for (const char* name : {"basic_unicode_enc1.pst", "basic_ansi_enc1.pst"}) {
    SCOPED_TRACE(name);
    std::string path = CopyFixture(name, tmp);
    auto before = ReadBytes(path);
    auto db = open_database(path, false);
    db->alloc_bid(false);  // newer counters in memory must not reach the file
    root_info r = db->get_root_info();
    EXPECT_EQ(r.ibFileEof, before.size());
    r.cbAMapFree = 0x1234;
    r.fAMapValid = 2;
    // The value needs more than 32 bits, so the wide and the ANSI header must store it
    // differently.
    r.ibFileEof = 0x100000000ULL + before.size();
    db->set_root_info(r);
    auto after = ReadBytes(path);
    bool wide = db->get_file_version() >= 20;
    // Four consecutive fields: 8 bytes each in the wide header (184 to 215), 4 bytes each in ANSI
    // (168 to 183). The references to the two tree roots sit between them and fAMapValid and must
    // stay unchanged.
    size_t root_start = wide ? 184 : 168, root_end = wide ? 216 : 184;
    size_t famap = wide ? 248 : 200;
    for (size_t i = 0; i < before.size(); ++i) {
      // Besides the root fields only the checksums may differ: the partial CRC at 4 to 7 and, in a
      // wide header, the full CRC at 524 to 527. The block id counter raised above would show up
      // as a forbidden difference.
      bool allowed = (i >= 4 && i < 8) || (i >= root_start && i < root_end) || i == famap || (wide && i >= 524 && i < 528);
      if (!allowed) {
        ASSERT_EQ(before[i], after[i]) << "byte " << i;
      }
    }
    db.reset();
    auto again = open_database(path, true);  // checksums are valid
    ASSERT_TRUE(again);
    root_info r2 = again->get_root_info();
    EXPECT_EQ(r2.cbAMapFree, 0x1234u);
    EXPECT_EQ(r2.fAMapValid, 2u);
    // The ANSI field keeps the low 32 bits, so the added 0x100000000 disappears and the plain file
    // size comes back.
    EXPECT_EQ(r2.ibFileEof, wide ? r.ibFileEof : static_cast<uint32_t>(r.ibFileEof));
  }
}

TEST(NdbRootInfo, OstIsNotWritten) {
  cvtest::TempDir tmp;
  std::string path = CopyFixture("basic_ost_enc1.pst", tmp);
  auto before = ReadBytes(path);
  auto db = open_database(path, false);
  root_info r = db->get_root_info();
  r.cbAMapFree = 99;
  EXPECT_EQ(ErrorOf([&] { db->set_root_info(r); }), "OST Writing NOT supported.");
  // The refusal comes after the values in memory have been replaced, so the object and the file
  // disagree from here on.
  EXPECT_EQ(db->get_root_info().cbAMapFree, 99u);
  EXPECT_EQ(ReadBytes(path), before);
}

TEST(NdbPages, TrailerChecksAndPageKinds) {
  auto path = (ndbtest::FixtureDir() / "basic_unicode_enc1.pst").string();
  auto db = open_database(path, true);
  auto* impl = dynamic_cast<database_impl<unsigned long long>*>(db.get());
  ASSERT_TRUE(impl);
  header_values h = db->get_header_values();
  ulonglong eof = h.root.ibFileEof;
  // The BBT root is the file's last page: it ends exactly at the end of file.
  ASSERT_EQ(h.bbt_root.address + 512, eof);
  EXPECT_EQ(impl->read_page(h.bbt_root).size(), 512u);
  // The page ended exactly at the end of file, so moving it by one byte puts its last byte
  // outside.
  EXPECT_EQ(ErrorOf([&] { impl->read_page({h.bbt_root.id, h.bbt_root.address + 1}); }),
            "nonsensical page location; past eof");
  // The address is right and only the expected id differs, so the id stored in the page itself
  // must be compared.
  EXPECT_EQ(ErrorOf([&] { impl->read_page({h.bbt_root.id + 1, h.bbt_root.address}); }), "wrong page id");
  EXPECT_EQ(ErrorOf([&] { db->read_bbt_page(h.nbt_root); }), "page_type != page_type_bbt");
  EXPECT_EQ(ErrorOf([&] { db->read_nbt_page(h.bbt_root); }), "page_type != page_type_nbt");
  // The roots of the basic fixtures are nonleaf pages.
  EXPECT_EQ(ErrorOf([&] { db->read_nbt_leaf_page(h.nbt_root); }), "page_type != page_type_nbt");
  EXPECT_EQ(ErrorOf([&] { db->read_bbt_leaf_page(h.bbt_root); }), "page_type != page_type_bbt");
  auto root = db->read_nbt_nonleaf_page(h.nbt_root);
  EXPECT_GT(root->get_level(), 0);
  EXPECT_FALSE(root->is_modified());
  EXPECT_EQ(root->get_page_id(), h.nbt_root.id);
  auto leaf = std::dynamic_pointer_cast<nbt_page>(root->get_child_page(0));
  while (leaf->get_level() > 0) leaf = std::dynamic_pointer_cast<nbt_nonleaf_page>(leaf)->get_child_page(0);
  // The level check works in the other direction too: a leaf is refused where a nonleaf page is
  // asked for.
  EXPECT_EQ(ErrorOf([&] { db->read_nbt_nonleaf_page(leaf->get_page_info()); }), "page_type != page_type_nbt");
  EXPECT_NO_THROW(db->read_nbt_leaf_page(leaf->get_page_info()));

  // An ANSI page id that does not fit in 32 bits never matches the trailer.
  auto adb = open_database((ndbtest::FixtureDir() / "basic_ansi_enc1.pst").string(), true);
  header_values ah = adb->get_header_values();
  // The low 32 bits equal the real id, so a comparison that cut the id to 32 bits first would
  // accept this page.
  EXPECT_EQ(ErrorOf([&] { adb->read_nbt_page({ah.nbt_root.id | 0x100000000ULL, ah.nbt_root.address}); }),
            "wrong page id");
}

TEST(NdbPages, WriteChecks) {
  cvtest::TempDir tmp;
  auto db = open_database(CopyFixture("basic_ost_enc1.pst", tmp), false);
  auto* impl = dynamic_cast<database_impl<ost2013_type>*>(db.get());
  ASSERT_TRUE(impl);
  header_values h = db->get_header_values();
  auto bytes = impl->read_page(h.nbt_root);
  // Writing a page back to its own place shows that valid arguments pass, and that OST pages are
  // 4096 bytes.
  EXPECT_EQ(impl->write_page(h.nbt_root, bytes), 4096u);
  // 0x4000 is a multiple of 4096 and is refused all the same, so page positions are not plain
  // multiples of the page size counted from the start of the file.
  EXPECT_EQ(ErrorOf([&] { impl->write_page({1, 0x4000}, bytes); }), "nonsensical page location; not sector aligned");
  EXPECT_EQ(ErrorOf([&] { impl->write_page({1, 0x4200}, bytes); }), "nonsensical page location; not sector aligned");
  EXPECT_EQ(ErrorOf([&] { impl->write_page({1, h.root.ibFileEof}, bytes); }), "nonsensical page location; past eof");
  // One byte short, 4095 instead of 4096: page data must have the full page size.
  bytes.pop_back();
  EXPECT_EQ(ErrorOf([&] { impl->write_page({1, 0x4400}, bytes); }), "nonsensical page data");
}

TEST(NdbLookup, KeysAndAbsences) {
  auto db = open_database((ndbtest::FixtureDir() / "basic_ansi_enc2.pst").string(), true);
  // Block id 0 stands for "no block". It is answered with an all-zero entry instead of an
  // exception, and block_exists agrees.
  block_info zero = db->lookup_block_info(0);
  EXPECT_EQ(zero.id, 0u);
  EXPECT_EQ(zero.address, 0u);
  EXPECT_EQ(zero.size, 0u);
  EXPECT_TRUE(db->block_exists(0));
  EXPECT_FALSE(db->block_exists(0xFFFFF0));
  EXPECT_FALSE(db->node_exists(0x1));  // below the first key: nothing is loaded below the root
  EXPECT_FALSE(db->node_exists(0x7FFFFFFF));
  // The exception type carries the key type: 32 bits for nodes and 64 bits for blocks, also in an
  // ANSI file.
  EXPECT_THROW(db->lookup_node(0x7FFFFFFF), key_not_found<unsigned int>);
  try {
    db->lookup_block_info(0xFFFFF0);
    FAIL();
  } catch (const key_not_found<unsigned long long>& e) {
    EXPECT_EQ(e.which(), 0xFFFFF0u);
    EXPECT_STREQ(e.what(), "key not found");
  }
  // A damaged page on the way is not an absence.
  auto bad = open_database((ndbtest::FixtureDir() / "page_sig_unicode.pst").string(), true);
  EXPECT_THROW(bad->node_exists(nid_message_store), sig_mismatch);
}

TEST(NdbLookup, IterationBothWays) {
  for (const char* name : {"basic_unicode_enc0.pst", "full_ansi.pst", "single_unicode.pst", "empty_ansi.pst"}) {
    SCOPED_TRACE(name);
    const auto& f = ndbtest::FixtureEntry(name);
    auto db = open_database((ndbtest::FixtureDir() / name).string(), true);
    auto nbt = db->read_nbt_root();
    std::vector<node_id> expected;
    // The manifest's order is taken as it is, so the comparison below also checks that iteration
    // runs in ascending key order if the manifest does.
    for (const auto& n : f["nodes"].a) expected.push_back(static_cast<node_id>(n["nid"].u()));
    auto begin = nbt->begin_iteration(), end = nbt->end_iteration();
    std::vector<node_id> forward;
    for (auto it = begin; it != end; it.advance()) forward.push_back(it.key());
    EXPECT_EQ(forward, expected);
    // An empty tree has no last entry to start from and no front key, so the rest of the loop body
    // must be skipped.
    if (expected.empty()) {
      EXPECT_TRUE(begin == end);
      continue;
    }
    // Backwards from the last entry to the first.
    btree_iterator<unsigned int, node_info> it;
    nbt->last(it);
    std::vector<node_id> backward{it.key()};
    // The test for begin comes before each step, so prev is never called on the first entry. A
    // null leaf would mean the walk ran off the tree before reaching begin.
    while (!(it == begin)) {
      it.leaf->prev(it);
      ASSERT_NE(it.leaf, nullptr);
      backward.push_back(it.key());
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
    // Lookups of every key, and of keys between them.
    for (node_id id : expected) EXPECT_EQ(nbt->lookup(id).id, id);
    // A key smaller than the first has no entry at or before it, which find_position reports as
    // -1.
    EXPECT_EQ(nbt->find_position(expected.front() - 1), -1);
  }
}
