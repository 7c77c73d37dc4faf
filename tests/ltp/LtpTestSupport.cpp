/*
 * Runs the Python generator to build the fixture databases, opens them by format name and shares
 * them between tests, and makes in-memory nodes on top of them. The walk functions read a node's
 * data both as a property bag and as a table, then go down through its subnodes, adding everything
 * to one WalkCounts. WalkDatabase starts such a walk at each entry of the node tree.
 */
#include "LtpTestSupport.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "TestSupport.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/ndb/block.h"
#include "pst/ndb/page.h"

namespace fs = std::filesystem;
using namespace cvpst;

namespace ltptest {

namespace {

const fs::path& FixtureDir() {
  static cvtest::TempDir dir;
  static bool built = false;
  if (!built) {
    std::string cmd = "/usr/bin/python3 " +
                      cvtest::ShellQuote((cvtest::SourceDir() / "tools/generators/pst_ndb_builder.py").string()) + " " +
                      cvtest::ShellQuote(dir.path().string()) + " --set basic >/dev/null";
    // The flag is set only after a successful run, so a failed generator throws here and the next
    // call tries again.
    if (cvtest::RunCommand(cmd).exitCode != 0) throw std::runtime_error("fixture builder failed");
    built = true;
  }
  return dir.path();
}

}  // namespace

shared_db_ptr TestDb(const std::string& format) {
  static std::map<std::string, shared_db_ptr> dbs;
  // The lookup creates a null entry for a new format. If opening fails the entry stays null, and a
  // later call tries again instead of returning it.
  auto& db = dbs[format];
  if (!db) {
    std::string name = format == "ansi" ? "empty_ansi.pst" : format == "ost" ? "plain_ost.pst" : format == "unicode"
                                                                                                  ? "single_unicode.pst"
                                                                                                  : format + ".pst";
    db = open_database((FixtureDir() / name).string(), true);
    if (!db) throw std::runtime_error("cannot open test database");
  }
  return db;
}

node EmptyNode(const shared_db_ptr& db, node_id id) { return make_node_from_info(db, node_info{id, 0, 0, 0}); }

node NodeWithData(const shared_db_ptr& db, const std::vector<unsigned char>& bytes, node_id id) {
  node n = EmptyNode(db, id);
  n.assign(bytes);
  return n;
}

void WalkNode(const node& n, WalkCounts& counts, std::set<block_id>& open_trees, int depth) {
  ++counts.objects;
  if (n.size() > 0) {
    try {
      property_bag bag(n);
      for (prop_tag tag : bag.get_prop_list()) {
        // A value that cannot be read costs one failure and the loop goes on, while an exception
        // from the bag or its property list ends the bag attempt only; the table attempt below
        // still runs.
        try {
          unsigned short type = tag_type(tag);
          if (type == prop_type_short || type == prop_type_long || type == prop_type_boolean) bag.get_value_4(tag);
          else bag.get_value_variable(tag);
          ++counts.values;
        } catch (const std::exception&) {
          ++counts.failures;
        }
      }
    } catch (const std::exception&) {
      ++counts.failures;
    }
    try {
      auto t = open_table(n);
      if (t) {
        std::vector<prop_tag> cols = t->get_prop_list();
        for (ulonglong r = 0; r < t->size(); ++r) {
          t->get_row_id(r);
          const_table_row row(r, t);
          for (prop_tag tag : row.get_prop_list()) {
            try {
              if (get_column_width(tag_type(tag)) == 4 && tag_type(tag) != prop_type_long) row.get_value_variable(tag);
              else row.get_value_8(tag);
              ++counts.values;
            } catch (const std::exception&) {
              ++counts.failures;
            }
          }
        }
      }
    } catch (const std::exception&) {
      ++counts.failures;
    }
  }
  // Nodes at depth 0 to 8 list their subnodes, so a node at depth 9 is still read but not
  // descended into.
  if (n.get_sub_id() == 0 || depth > 8) return;
  // The set holds the subnode trees on the path down to this node. A failed insert means an
  // ancestor has the same tree, and descending would loop. The erase at the end lets siblings that
  // share a tree each be walked.
  if (!open_trees.insert(n.get_sub_id()).second) return;
  try {
    for (const SLENTRY_INFO& e : n.list_subnodes()) WalkNode(n.lookup(e.id), counts, open_trees, depth + 1);
  } catch (const std::exception&) {
    ++counts.failures;
  }
  open_trees.erase(n.get_sub_id());
}

WalkCounts WalkDatabase(const shared_db_ptr& db) {
  WalkCounts counts;
  auto nbt = db->read_nbt_root();
  std::vector<node_info> infos;
  for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) infos.push_back(it.value());
  for (const node_info& ni : infos) {
    std::set<block_id> open_trees;
    try {
      WalkNode(make_node_from_info(db, ni), counts, open_trees);
    } catch (const std::exception&) {
      ++counts.failures;
    }
  }
  return counts;
}

}  // namespace ltptest
