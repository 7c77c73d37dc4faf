// corvane-dev pst-dump against the builder's manifest.
#include <gtest/gtest.h>

#include <sstream>

#include "NdbTestSupport.h"
#include "TestSupport.h"

namespace {

// The trailing space lets callers append a quoted path, an option or a shell redirection directly.
std::string Tool() { return cvtest::ShellQuote(CV_DEV_TOOL) + " pst-dump "; }

// Searching with rfind at position 0 only tests the start of the line. Lines keep their output
// order, so comparing the result with a vector also checks the order.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Lower case and no padding, as the tool prints ids: 0 gives 0x0. The longest result is 18
// characters and fits the buffer.
std::string Hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

}  // namespace

TEST(NdbDumpTool, TreesAndHeaderMatchTheManifest) {
  for (const char* name : {"basic_ansi_enc1.pst", "basic_ost_enc2.pst"}) {
    SCOPED_TRACE(name);
    const auto& f = ndbtest::FixtureEntry(name);
    auto r = cvtest::RunCommand(Tool() + cvtest::ShellQuote((ndbtest::FixtureDir() / name).string()));
    ASSERT_EQ(r.exitCode, 0);
    auto header = LinesStarting(r.output, "header ");
    ASSERT_EQ(header.size(), 1u);
    // The space after the value makes the match end there, so a longer format name with the same
    // beginning does not pass.
    EXPECT_NE(header[0].find("format=" + f["format"].s + " "), std::string::npos) << header[0];
    EXPECT_NE(header[0].find("bCryptMethod=" + std::to_string(f["header"]["crypt"].n)), std::string::npos);
    EXPECT_NE(header[0].find("bidNextB=" + Hex(f["header"]["bidNextB"].u())), std::string::npos);
    auto root = LinesStarting(r.output, "root ");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_NE(root[0].find("ibFileEof=" + std::to_string(f["header"]["ibFileEof"].n)), std::string::npos);

    std::vector<std::string> nbt_expected, bbt_expected;
    for (const auto& n : f["nodes"].a)
      nbt_expected.push_back("nbt nid=" + Hex(n["nid"].u()) + " data=" + Hex(n["data_bid"].u()) + " sub=" +
                             Hex(n["sub_bid"].u()) + " parent=" + Hex(n["parent"].u()));
    for (const auto& b : f["blocks"].a)
      bbt_expected.push_back("bbt bid=" + Hex(b["bid"].u()) + " ib=" + Hex(b["ib"].u()) + " cb=" +
                             std::to_string(b["cb"].n) + " inflated=" + std::to_string(b["inflated"].n) +
                             " ref=" + std::to_string(b["ref"].n));
    // Whole lines are compared, so a missing, extra, repeated or reordered entry fails as well as
    // a wrong field. Ids and offsets are expected in hex, sizes and reference counts in decimal.
    EXPECT_EQ(LinesStarting(r.output, "nbt "), nbt_expected);
    EXPECT_EQ(LinesStarting(r.output, "bbt "), bbt_expected);
  }
}

TEST(NdbDumpTool, OneNodeWithItsSubnodes) {
  const std::string name = "basic_unicode_enc2.pst";
  const auto& f = ndbtest::FixtureEntry(name);
  // Points into the manifest entry and stays null if the node is not listed; the assertion after
  // the loop stops the test before it is used.
  const jsonlite::Value* node = nullptr;
  for (const auto& n : f["nodes"].a)
    if (n["nid"].u() == 0x200044) node = &n;
  ASSERT_TRUE(node);
  // A second argument selects one node, which is printed with its data and subnodes.
  auto r = cvtest::RunCommand(Tool() + cvtest::ShellQuote((ndbtest::FixtureDir() / name).string()) + " 0x200044");
  ASSERT_EQ(r.exitCode, 0);
  auto nodes = LinesStarting(r.output, "node ");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], "node nid=0x200044 data=" + Hex((*node)["data_bid"].u()) + " sub=" + Hex((*node)["sub_bid"].u()) +
                          " parent=0x122 size=7");
  auto data = LinesStarting(r.output, "data ");
  ASSERT_EQ(data.size(), 5u);  // the node and its four subnodes, depth first
  EXPECT_EQ(data[0], "data " + (*node)["data"]["hex"].s);
  auto subs = LinesStarting(r.output, "subnode ");
  ASSERT_EQ(subs.size(), 4u);
  // The compared length includes the space after nid, so a longer id starting with 0x3f does not
  // match.
  EXPECT_EQ(subs[0].substr(0, 27), "subnode path=0x3f nid=0x3f ");
  // The path lists every id from the top subnode down, so 0x7f is nested in 0x3f and is printed
  // right after its parent.
  EXPECT_EQ(subs[1].substr(0, 32), "subnode path=0x3f/0x7f nid=0x7f ");
  // Entry 0 is the node's own data, so the first subnode's data is entry 1.
  EXPECT_EQ(data[1], "data " + (*node)["subnodes"].a[0]["data"]["hex"].s);
}

TEST(NdbDumpTool, FailuresAndHelp) {
  auto help = cvtest::RunCommand(Tool() + "--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: corvane-dev pst-dump"), std::string::npos);
  // No file is named, only a redirection, so this is a usage error with exit code 64.
  EXPECT_EQ(cvtest::RunCommand(Tool() + "2>/dev/null").exitCode, 64);
  // The message goes to the error stream, so it is merged into the captured output to be searched.
  auto damaged = cvtest::RunCommand(Tool() + cvtest::ShellQuote((ndbtest::FixtureDir() / "page_sig_unicode.pst").string()) +
                                    " 2>&1");
  // Code 2 reports a file that cannot be read, as opposed to 64 for a wrong command line.
  EXPECT_EQ(damaged.exitCode, 2);
  EXPECT_NE(damaged.output.find("page sig mismatch"), std::string::npos);
  auto other = cvtest::RunCommand(Tool() + cvtest::ShellQuote((ndbtest::FixtureDir() / "hdr_version_30.pst").string()) +
                                  " 2>&1");
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_NE(other.output.find("not a PST or OST file"), std::string::npos);
  auto bad_id = cvtest::RunCommand(Tool() + cvtest::ShellQuote((ndbtest::FixtureDir() / "single_unicode.pst").string()) +
                                   " zz 2>/dev/null");
  // The id zz is not a number, so it counts as a usage error, not as a node that was not found.
  EXPECT_EQ(bad_id.exitCode, 64);
}
