#pragma once
// Helpers of the write-path tests: seed files, the independent checker, content models.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

namespace ndbtest {

// A complete small PST made by tools/generators/pst_seed.py (format "ansi" or "unicode").
std::filesystem::path MakeSeed(const std::filesystem::path& dir, const std::string& format,
                               const std::string& extra_args = "");
// Runs tests/e2e/pst_check.py; answers its exit code and puts its output in *output.
int RunChecker(const std::filesystem::path& file, std::string* output, const std::string& args = "");
// Expects the checker to find nothing to report in the file.
void ExpectClean(const std::filesystem::path& file);
// pffinfo -a FILE; -1 when pffinfo is not installed.
int RunPffinfo(const std::filesystem::path& file, std::string* output);

// Deterministic bytes of a size for a seed.
std::vector<unsigned char> Pattern(uint32_t seed, size_t size);

// Every NBT entry of a database, by node id.
std::map<cvpst::node_id, cvpst::node_info> NbtEntries(const cvpst::shared_db_ptr& db);
// Every BBT entry.
std::map<cvpst::block_id, cvpst::block_info> BbtEntries(const cvpst::shared_db_ptr& db);

// Writes a top-level node (created or looked up) with the given data and saves it.
void PutNode(const cvpst::shared_db_ptr& db, cvpst::node_id id, const std::vector<unsigned char>& data,
             cvpst::node_id parent = 0);

}  // namespace ndbtest
