/*
 * Makes test databases on first demand by running the Python generator, reads them from end to
 * end, and sorts the errors they raise into the manifest's kinds. The built sets and the parsed
 * manifest are function-local statics, so one call sets off the rest: FixtureEntry needs Manifest,
 * which needs FixtureDir, which builds the set "all". WalkAll goes through both B-trees and leaves
 * node data and subnodes to WalkNode. ErrorKind names a caught exception and KindMatches compares
 * that name with the expected one.
 */
#include "NdbTestSupport.h"

#include <zlib.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "TestSupport.h"
#include "pst/ndb/block.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;

namespace ndbtest {

namespace {

cvtest::TempDir& Root() {
  static cvtest::TempDir dir;
  return dir;
}

fs::path RunBuilder(const std::string& set) {
  fs::path out = Root() / set;
  std::string cmd = "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tools/generators/pst_ndb_builder.py").string()) +
                    " " + cvtest::ShellQuote(out.string()) + " --set " + set;
  auto r = cvtest::RunCommand(cmd);
  if (r.exitCode != 0) throw std::runtime_error("fixture builder failed: " + cmd);
  return out;
}

}  // namespace

fs::path BuildSet(const std::string& set) {
  static std::map<std::string, fs::path> built;
  auto it = built.find(set);
  if (it != built.end()) return it->second;
  // The right side runs first (C++17), so a builder that throws leaves no entry in the map and the
  // next call for the set tries again.
  return built[set] = RunBuilder(set);
}

const fs::path& FixtureDir() {
  static fs::path dir = BuildSet("all");
  return dir;
}

const jsonlite::Value& Manifest() {
  static jsonlite::Value manifest = jsonlite::Parse(cvtest::ReadFileBytes(FixtureDir() / "manifest.json"));
  return manifest;
}

const jsonlite::Value& FixtureEntry(const std::string& name) {
  for (const auto& f : Manifest()["files"].a)
    if (f["name"].s == name) return f;
  throw std::runtime_error("no fixture " + name);
}

unsigned long Crc32(const std::vector<unsigned char>& bytes) {
  return crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
}

void WalkNode(const node& n, WalkStats& stats, std::set<block_id>& open_trees, int depth) {
  stats.bytes += n.read_all().size();
  if (n.get_sub_id() == 0) return;
  // An id already in open_trees is the tree of an ancestor, so going down again would never end. A
  // node at depth 64 with subnodes is still walked, one at depth 65 throws.
  if (depth > 64 || !open_trees.insert(n.get_sub_id()).second) throw database_corrupt("subnode tree cycle");
  for (const SLENTRY_INFO& e : n.list_subnodes()) {
    ++stats.subnodes;
    WalkNode(n.lookup(e.id), stats, open_trees, depth + 1);
  }
  // Just the trees on the current path stay listed: two sibling nodes that share one subnode tree
  // are not a cycle.
  open_trees.erase(n.get_sub_id());
}

WalkStats WalkAll(const shared_db_ptr& db) {
  WalkStats stats;
  auto nbt = db->read_nbt_root();
  for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) {
    ++stats.nodes;
    std::set<block_id> open_trees;
    WalkNode(db->lookup_node(it.key()), stats, open_trees, 0);
  }
  auto bbt = db->read_bbt_root();
  for (auto it = bbt->begin_iteration(), end = bbt->end_iteration(); it != end; it.advance()) {
    ++stats.blocks;
    db->read_block(db, it.key());
  }
  return stats;
}

std::string ErrorKind(const std::exception_ptr& e) {
  try {
    // The first matching handler wins, so a derived class must stay above its base:
    // std::out_of_range moved below std::exception would come out as "other".
    std::rethrow_exception(e);
  } catch (const crc_fail&) {
    return "crc_fail";
  } catch (const sig_mismatch&) {
    return "sig_mismatch";
  } catch (const unexpected_page&) {
    return "unexpected_page";
  } catch (const unexpected_block&) {
    return "unexpected_block";
  } catch (const invalid_format&) {
    return "invalid_format";
  } catch (const database_corrupt&) {
    return "database_corrupt";
  } catch (const key_not_found<unsigned long long>&) {
    return "key_not_found_block";
  } catch (const key_not_found<unsigned int>&) {
    return "key_not_found_node";
  } catch (const std::out_of_range&) {
    return "out_of_range";
  } catch (const std::exception&) {
    return "other";
  } catch (...) {
    return "unknown";
  }
}

std::string ErrorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "";
  }
}

bool KindMatches(const std::string& expected, const std::string& actual) {
  if (expected == actual) return true;
  // The general kind accepts these five special ones but not the reverse: expected "crc_fail" with
  // actual "database_corrupt" is no match.
  if (expected == "database_corrupt")
    return actual == "crc_fail" || actual == "sig_mismatch" || actual == "unexpected_page" ||
           actual == "unexpected_block" || actual == "invalid_format";
  return false;
}

}  // namespace ndbtest
