#pragma once
// Shared helpers of the node database tests: generated fixtures, their manifest, full walks.
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "JsonLite.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

namespace ndbtest {

// Folder with the fixtures of tools/generators/pst_ndb_builder.py (basic and damage sets), made
// once per test process; and the manifest the builder wrote beside them.
const std::filesystem::path& FixtureDir();
const jsonlite::Value& Manifest();
// Builds another set (e.g. "big") into its own folder; returns the folder.
std::filesystem::path BuildSet(const std::string& set);
// The manifest entry of one fixture.
const jsonlite::Value& FixtureEntry(const std::string& name);

// Standard CRC-32 (as Python's zlib.crc32) of bytes.
unsigned long Crc32(const std::vector<unsigned char>& bytes);

struct WalkStats {
  size_t nodes = 0;
  size_t subnodes = 0;
  size_t blocks = 0;
  unsigned long long bytes = 0;
};
// Reads every node of the NBT (data and, depth first, subnodes) and every block of the BBT.
WalkStats WalkAll(const cvpst::shared_db_ptr& db);
// Reads one node's data and its subnode tree; open_trees guards against cycles.
void WalkNode(const cvpst::node& n, WalkStats& stats, std::set<cvpst::block_id>& open_trees, int depth);

// Class of an exception as the manifest names it ("crc_fail", "unexpected_block", ...).
std::string ErrorKind(const std::exception_ptr& e);
std::string ErrorText(const std::exception_ptr& e);
// True when an exception of kind `actual` satisfies the manifest's `expected` kind.
bool KindMatches(const std::string& expected, const std::string& actual);

}  // namespace ndbtest
