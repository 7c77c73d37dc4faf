/*
 * Supports the write-path tests from two sides: outside programs make seed files and check
 * results, while small helpers write nodes and collect tree entries through the database itself.
 * MakeSeed throws when its script fails; RunChecker and RunPffinfo hand back the exit code for the
 * caller to judge, and ExpectClean turns a nonzero one into a test failure. Pattern gives contents
 * that can be made again for comparison.
 */
#include "NdbWriteSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "TestSupport.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;

namespace ndbtest {

fs::path MakeSeed(const fs::path& dir, const std::string& format, const std::string& extra_args) {
  static int counter = 0;
  fs::path out = dir / ("seed_" + format + "_" + std::to_string(++counter) + ".pst");
  std::string cmd = "/usr/bin/python3 " +
                    cvtest::ShellQuote((cvtest::SourceDir() / "tools/generators/pst_seed.py").string()) + " " +
                    cvtest::ShellQuote(out.string()) + " --format " + format + " " + extra_args;
  if (cvtest::RunCommand(cmd).exitCode != 0) throw std::runtime_error("seed builder failed: " + cmd);
  return out;
}

int RunChecker(const fs::path& file, std::string* output, const std::string& args) {
  std::string cmd = "/usr/bin/python3 " +
                    cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_check.py").string()) + " " +
                    cvtest::ShellQuote(file.string()) + " " + args + " 2>&1";
  auto r = cvtest::RunCommand(cmd);
  if (output) *output = r.output;
  return r.exitCode;
}

void ExpectClean(const fs::path& file) {
  std::string out;
  EXPECT_EQ(RunChecker(file, &out), 0) << file << "\n" << out;
}

int RunPffinfo(const fs::path& file, std::string* output) {
  if (!cvtest::HaveProgram("pffinfo")) return -1;
  auto r = cvtest::RunCommand("pffinfo -a " + cvtest::ShellQuote(file.string()) + " 2>&1");
  if (output) *output = r.output;
  return r.exitCode;
}

std::vector<unsigned char> Pattern(uint32_t seed, size_t size) {
  std::vector<unsigned char> out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly; the lowest
    // merely alternates. A longer pattern of the same seed begins with the shorter one.
    out[i] = static_cast<unsigned char>(x >> 16);
  }
  return out;
}

namespace {

template <typename K, typename V>
std::map<K, V> Entries(const std::shared_ptr<bt_page<K, V>>& root) {
  std::map<K, V> out;
  auto end = root->end_iteration();
  // Should a key come up twice, emplace keeps the value met first.
  for (auto it = root->begin_iteration(); it != end; it.advance()) out.emplace(it.key(), it.value());
  return out;
}

}  // namespace

std::map<node_id, node_info> NbtEntries(const shared_db_ptr& db) { return Entries(db->read_nbt_root()); }
std::map<block_id, block_info> BbtEntries(const shared_db_ptr& db) { return Entries(db->read_bbt_root()); }

// An existing node loses its old data, and its parent becomes 0 unless the caller passes one. The
// change stays pending until the caller commits.
void PutNode(const shared_db_ptr& db, node_id id, const std::vector<unsigned char>& data, node_id parent) {
  node n = db->node_exists(id) ? db->lookup_node(id) : db->create_node(id);
  n.get_impl()->set_parent_id(parent);
  n.assign(data);
  n.save();
}

}  // namespace ndbtest
