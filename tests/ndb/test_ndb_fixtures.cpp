// Every fixture of the builder reads back as its manifest says; every damaged one fails with
// the named error.
#include <gtest/gtest.h>

#include "HexText.h"
#include "NdbTestSupport.h"
#include "TestSupport.h"
#include "pst/ndb/block.h"
#include "pst/ndb/page.h"

#include <map>

using namespace cvpst;
using jsonlite::Value;

namespace {

// Checks the length twice, once as the node reports it and once as the bytes actually read, so a
// wrong stored size can't hide behind a correct read. The CRC covers the whole content, and the
// hex is compared only where the manifest carries it.
void ExpectData(const node& n, const Value& desc) {
  std::vector<unsigned char> bytes = n.read_all();
  EXPECT_EQ(n.size(), desc["size"].u());
  EXPECT_EQ(bytes.size(), desc["size"].u());
  EXPECT_EQ(ndbtest::Crc32(bytes), desc["crc32"].u());
  if (desc.has("hex")) {
    EXPECT_EQ(cvtest::ToHex(bytes), desc["hex"].s);
  }
}

// Compares by position, so the manifest must list subnodes in the order list_subnodes returns
// them. Recurses through nested subnodes and ends where both lists are empty.
void ExpectSubnodes(const node& n, const Value& expected) {
  std::vector<SLENTRY_INFO> got = n.list_subnodes();
  // A mismatch leaves only this call, before expected.a[i] could run past its end; the caller
  // carries on with its next check.
  ASSERT_EQ(got.size(), expected.a.size()) << "node 0x" << std::hex << n.get_id();
  for (size_t i = 0; i < got.size(); ++i) {
    const Value& e = expected.a[i];
    SCOPED_TRACE("subnode " + std::to_string(e["nid"].n));
    EXPECT_EQ(got[i].id, e["nid"].u());
    EXPECT_EQ(got[i].data_bid, e["data_bid"].u());
    EXPECT_EQ(got[i].sub_bid, e["sub_bid"].u());
    node sub = n.lookup(got[i].id);
    // A subnode has no parent id of its own; what ties it to its owner is the container, which
    // must be the very node it was looked up from.
    EXPECT_EQ(sub.get_parent_id(), 0u);
    EXPECT_EQ(sub.get_impl()->get_container(), n.get_impl());
    ExpectData(sub, e["data"]);
    ExpectSubnodes(sub, e["subnodes"]);
  }
}

void CheckGoodFixture(const Value& f) {
  SCOPED_TRACE(f["name"].s);
  auto db = open_database((ndbtest::FixtureDir() / f["name"].s).string(), true);
  // A null database ends the check of this fixture only; the calling test goes on to the next one.
  ASSERT_TRUE(db);
  const Value& h = f["header"];
  EXPECT_EQ(db->get_file_version(), h["wVer"].u());
  EXPECT_EQ(db->get_client_version(), h["wVerClient"].u());
  header_values hv = db->get_header_values();
  EXPECT_EQ(hv.bCryptMethod, h["crypt"].u());
  EXPECT_EQ(hv.bidNextB, h["bidNextB"].u());
  EXPECT_EQ(hv.bidNextP, h["bidNextP"].u());
  EXPECT_EQ(hv.root.ibFileEof, h["ibFileEof"].u());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(hv.rgnid[i], h["rgnid"].a[i].u());

  auto nbt = db->read_nbt_root();
  auto bbt = db->read_bbt_root();
  // Levels count from 0 at the leaves while the manifest counts pages from root to leaf, so a root
  // that is itself a leaf has level 0 and is listed as 1.
  EXPECT_EQ(nbt->get_level() + 1u, h["nbt_levels"].u());
  EXPECT_EQ(bbt->get_level() + 1u, h["bbt_levels"].u());

  // NBT in key order equals the manifest's nodes.
  const auto& nodes = f["nodes"].a;
  size_t i = 0;
  for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance(), ++i) {
    // Stops at a surplus entry before nodes[i] is indexed out of range.
    ASSERT_LT(i, nodes.size());
    const node_info& ni = it.value();
    EXPECT_EQ(it.key(), nodes[i]["nid"].u());
    EXPECT_EQ(ni.id, nodes[i]["nid"].u());
    EXPECT_EQ(ni.data_bid, nodes[i]["data_bid"].u());
    EXPECT_EQ(ni.sub_bid, nodes[i]["sub_bid"].u());
    EXPECT_EQ(ni.parent_id, nodes[i]["parent"].u());
  }
  // Catches the opposite case: a tree that ends early passes every check inside the loop and shows
  // only in the final count.
  EXPECT_EQ(i, nodes.size());

  const auto& blocks = f["blocks"].a;
  i = 0;
  for (auto it = bbt->begin_iteration(), end = bbt->end_iteration(); it != end; it.advance(), ++i) {
    ASSERT_LT(i, blocks.size());
    const block_info& bi = it.value();
    EXPECT_EQ(bi.id, blocks[i]["bid"].u());
    EXPECT_EQ(bi.address, blocks[i]["ib"].u());
    EXPECT_EQ(bi.size, blocks[i]["cb"].u());
    EXPECT_EQ(bi.inflated_size, blocks[i]["inflated"].u());
    EXPECT_EQ(bi.ref_count, blocks[i]["ref"].u());
  }
  EXPECT_EQ(i, blocks.size());

  for (const Value& b : blocks) {
    // A block with bid 0x44 is asked for as 0x45 here and must still come back under its stored id
    // 0x44.
    block_info bi = db->lookup_block_info(b["bid"].u() | 1);  // bit 0 is ignored in lookups
    EXPECT_EQ(bi.id, b["bid"].u());
    EXPECT_TRUE(db->block_exists(b["bid"].u()));
    auto blk = db->read_block(db, b["bid"].u());
    EXPECT_EQ(blk->get_id(), b["bid"].u());
    EXPECT_FALSE(blk->is_modified());
  }

  // The loop over the tree checked the entries by iteration; this one finds each node by its key,
  // then reads its data and subnodes.
  for (const Value& n : nodes) {
    SCOPED_TRACE("node " + std::to_string(n["nid"].n));
    EXPECT_TRUE(db->node_exists(static_cast<node_id>(n["nid"].u())));
    node nd = db->lookup_node(static_cast<node_id>(n["nid"].u()));
    EXPECT_EQ(nd.get_parent_id(), n["parent"].u());
    ExpectData(nd, n["data"]);
    ExpectSubnodes(nd, n["subnodes"]);
  }
}

// The manifest's kind picks one of three outcomes: "none" must open without error, "empty" must
// give a null database without an exception, and anything else must raise an error of that kind.
// Its "when" says whether opening or the later walk raises it.
void CheckDamagedFixture(const Value& f) {
  const std::string& name = f["name"].s;
  SCOPED_TRACE(name + ": " + f["note"].s);
  const std::string path = (ndbtest::FixtureDir() / name).string();
  const std::string& kind = f["kind"].s;
  std::exception_ptr error;
  // Declared outside the try so that it tells afterwards how far things got: if open_database
  // throws, the assignment never happens and db stays null.
  shared_db_ptr db;
  try {
    db = open_database(path, true);
    // For damage due at opening nothing is walked, so a file that opens after all leaves error
    // empty and fails below.
    if (db && f["when"].s == "walk") ndbtest::WalkAll(db);
  } catch (...) {
    error = std::current_exception();
  }
  if (kind == "none") {
    EXPECT_FALSE(error) << ndbtest::ErrorText(error);
    EXPECT_TRUE(db);
    return;
  }
  if (kind == "empty") {
    EXPECT_FALSE(error) << ndbtest::ErrorText(error);
    EXPECT_FALSE(db);
    return;
  }
  // The remaining checks take the exception apart, so they need one to be there.
  ASSERT_TRUE(error) << "no error raised";
  if (f["when"].s == "open") {
    EXPECT_FALSE(db);
  } else {
    EXPECT_TRUE(db) << "opening should succeed";
  }
  std::string actual = ndbtest::ErrorKind(error);
  EXPECT_TRUE(ndbtest::KindMatches(kind, actual)) << "expected " << kind << ", got " << actual << ": "
                                                  << ndbtest::ErrorText(error);
  // The exact text is compared only for fixtures whose manifest entry gives one.
  if (!f["message"].s.empty()) {
    EXPECT_EQ(ndbtest::ErrorText(error), f["message"].s);
  }
}

}  // namespace

TEST(NdbFixtures, EveryFixtureReadsBackAsItsManifestSays) {
  size_t checked = 0;
  // Formats and encodings are gathered separately, so the checks at the end prove that each
  // occurs, not that every pairing does.
  std::set<std::string> formats;
  std::set<long long> crypts;
  for (const Value& f : ndbtest::Manifest()["files"].a) {
    if (f["expect"].s != "ok") continue;
    CheckGoodFixture(f);
    formats.insert(f["format"].s);
    crypts.insert(f["header"]["crypt"].n);
    ++checked;
  }
  // Keeps the test from passing on a manifest that is empty or has lost its good files.
  EXPECT_GE(checked, 12u);
  EXPECT_EQ(formats, (std::set<std::string>{"ANSI", "Unicode", "OST2013"}));
  EXPECT_EQ(crypts, (std::set<long long>{0, 1, 2}));
}

TEST(NdbFixtures, EveryNamedDamageRaisesItsError) {
  size_t checked = 0;
  for (const Value& f : ndbtest::Manifest()["files"].a) {
    if (f["expect"].s != "error") continue;
    CheckDamagedFixture(f);
    ++checked;
  }
  EXPECT_GE(checked, 30u);
}

// XXBLOCK streams in ANSI and Unicode, and an ANSI XBLOCK of 1500 children.
TEST(NdbFixtures, ManyBlockStreamsReadBack) {
  auto dir = ndbtest::BuildSet("big");
  // This set has a manifest of its own, apart from the one the other tests share.
  auto manifest = jsonlite::Parse(cvtest::ReadFileBytes(dir / "manifest.json"));
  ASSERT_EQ(manifest["files"].a.size(), 3u);
  for (const Value& f : manifest["files"].a) {
    SCOPED_TRACE(f["name"].s);
    auto db = open_database((dir / f["name"].s).string(), true);
    ASSERT_TRUE(db);
    node n = db->lookup_node(0x122);
    auto blk = db->read_data_block(n.get_data_id());
    // The cast gives null if the stream's top block is a plain data block, which would mean the
    // fixture isn't testing block trees.
    auto xx = std::dynamic_pointer_cast<extended_block>(blk);
    ASSERT_TRUE(xx);
    EXPECT_EQ(xx->get_level(), f["top_level"].u());
    EXPECT_EQ(xx->get_child_count(), f["top_children"].u());
    // Relies on the order of the manifest: its second node must be the one looked up above as
    // 0x122.
    const Value& node_desc = f["nodes"].a[1];
    ExpectData(n, node_desc["data"]);
    // The page count spans every child; the last page holds the tail.
    ulonglong emax = db->get_external_block_max();
    // Rounds up: with emax 8176, 8176 bytes give 16351 / 8176 = 1 page and 8177 bytes give 16352 /
    // 8176 = 2.
    EXPECT_EQ(xx->get_page_count(), (node_desc["data"]["size"].u() + emax - 1) / emax);
    auto last = xx->get_page(xx->get_page_count() - 1);
    // Holds only while the stream's size is not a multiple of emax; at an exact multiple the
    // remainder is 0 though the last page is full.
    EXPECT_EQ(last->get_total_size(), node_desc["data"]["size"].u() % emax);
  }
}

// An independent reader accepts the generated files: pffinfo opens each (header and node
// B-tree) and names its layout and encoding.
TEST(NdbFixtures, PffinfoRecognisesTheGeneratedFiles) {
  if (!cvtest::HaveProgram("pffinfo")) GTEST_SKIP() << "pffinfo (pff-tools) not installed";
  // The keys must cover each format in the manifest, since at() throws on one that is absent.
  const std::map<std::string, std::string> file_types{
      {"ANSI", "32-bit"}, {"Unicode", "64-bit"}, {"OST2013", "64-bit with 4k page"}};
  // Indexed by the header's crypt value, so the order matters and only 0 to 2 are valid.
  const char* encryptions[] = {"none", "compressible", "high"};
  size_t checked = 0;
  for (const Value& f : ndbtest::Manifest()["files"].a) {
    if (f["expect"].s != "ok") continue;
    SCOPED_TRACE(f["name"].s);
    // Error output is merged in so that the search for "Unable to open" below can see it.
    auto r = cvtest::RunCommand("pffinfo " + cvtest::ShellQuote((ndbtest::FixtureDir() / f["name"].s).string()) +
                                " 2>&1");
    // The closing newline matters: without it "64-bit" would also match "64-bit with 4k page".
    EXPECT_NE(r.output.find("File type:\t\t" + file_types.at(f["format"].s) + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("Encryption type:\t") + encryptions[f["header"]["crypt"].n] + "\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Unable to open"), std::string::npos) << r.output;
    ++checked;
  }
  EXPECT_GE(checked, 12u);
}
