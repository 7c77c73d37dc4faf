// corvane-dev pst-dump: the node database of a PST or OST file, one entry per line.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "core/io/Coding.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/ndb/block.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"
#include "pst/ndb/page.h"

using namespace cvpst;

namespace {

// Prints the structure of a PST or OST file as text lines, in one of three ways that Run chooses
// from the arguments. With --props or --rows it resolves a node path and lists properties or table
// cells; with a node id it prints the header and then that node with its subnodes; otherwise it
// prints the header and the entries of both B-trees. Values pass through ValueBytes and Hex, raw
// node data through PrintData. Nothing here catches exceptions, so damage met while reading is
// reported by the caller of Run.
const char* kHelp =
    "usage: corvane-dev pst-dump [--no-data] FILE [NODE_ID]\n"
    "       corvane-dev pst-dump FILE (--props NODE | --rows NODE)...\n\n"
    "Dumps the header fields, the node B-tree and the block B-tree of a PST or OST file, one\n"
    "entry per line. With NODE_ID (decimal or 0x hex) dumps that node instead: its NBT entry,\n"
    "its data in hex and, depth first, every subnode with its data.\n"
    "Lines:\n"
    "  header format=F wVer=N wVerClient=N bCryptMethod=N bidNextB=X bidNextP=X dwUnique=X\n"
    "  root ibFileEof=N ibAMapLast=N cbAMapFree=N cbPMapFree=N fAMapValid=N\n"
    "  rgnid type=N value=N              (non-zero counters only)\n"
    "  nbt_root bid=X ib=X / bbt_root bid=X ib=X\n"
    "  nbt nid=X data=X sub=X parent=X\n"
    "  bbt bid=X ib=X cb=N inflated=N ref=N\n"
    "  node nid=X data=X sub=X parent=X size=N\n"
    "  subnode path=X/X.. nid=X data=X sub=X size=N\n"
    "  data HEX                           (after each node or subnode unless --no-data)\n"
    "--props NODE prints a node's properties, --rows NODE a table's rows; NODE is a node id or\n"
    "a path of subnode ids below one (0x200024/0x671). Lines (values in hex, little-endian):\n"
    "  props node=PATH count=N\n"
    "  prop tag=0xIIIITTTT value=HEX\n"
    "  rows node=PATH count=N columns=N\n"
    "  row index=N id=0xX\n"
    "  cell tag=0xIIIITTTT value=HEX      (or absent, when the row has no value there)\n"
    "Exit status 0 on success, 2 when the file cannot be read (the message names the damage).\n";

// Version 14 gives ANSI, 23 gives Unicode and 36 gives OST2013; the limits 20 and 36 belong to the
// higher format.
const char* FormatName(unsigned short wVer) {
  if (wVer < 20) return "ANSI";
  if (wVer < 36) return "Unicode";
  return "OST2013";
}

// Two lowercase digits per byte, high half first, so 0x0a becomes "0a". The space is reserved
// ahead because a node's data can be large.
void PrintData(const std::vector<unsigned char>& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::printf("data %s\n", hex.c_str());
}

// Depth first over a node's subnodes; a subnode tree met again on the same path is a cycle.
void DumpSubnodes(const node& n, const std::string& path, bool with_data, std::set<block_id>& open_trees) {
  // An id of 0 means the node has no subnode tree. Returning before the insert keeps 0 out of the
  // set, where the second such node would look like a cycle.
  if (n.get_sub_id() == 0) return;
  // The set holds the trees between the starting node and this one. Meeting one of them again
  // would make the recursion endless, so it is treated as damage.
  if (!open_trees.insert(n.get_sub_id()).second) throw database_corrupt("subnode tree cycle");
  for (const SLENTRY_INFO& e : n.list_subnodes()) {
    node sub = n.lookup(e.id);
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", e.id);
    // Extends the path by one id, for example from "0x671" to "0x671/0x8025", so a line shows
    // where the subnode hangs.
    std::string sub_path = path.empty() ? id : path + "/" + id;
    std::printf("subnode path=%s nid=0x%x data=0x%llx sub=0x%llx size=%llu\n", sub_path.c_str(), e.id, e.data_bid,
                e.sub_bid, static_cast<unsigned long long>(sub.size()));
    if (with_data) PrintData(sub.read_all());
    DumpSubnodes(sub, sub_path, with_data, open_trees);
  }
  // Taken out again on the way back, so two nodes side by side may share a tree; only a repeat
  // among a node's own ancestors is an error.
  open_trees.erase(n.get_sub_id());
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The value 0x1234 with width 2 becomes the bytes 34 12, the order in which the file keeps them.
std::vector<unsigned char> LittleEndian(ulonglong value, size_t width) {
  std::vector<unsigned char> bytes(width);
  CorvaneMIMEEngineCommon::EncodeLittleEndian(bytes.data(), width, value);
  return bytes;
}

// A node id, or a path of subnode ids below one.
node ResolveNode(const shared_db_ptr& db, const std::string& path) {
  std::vector<node_id> ids;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // For "0x200024/0x671" the slash is at 8, so the first part is the 8 characters before it and
    // the next search starts at 9. The last part runs to the end of the text.
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    char* end = nullptr;
    // Base 0 lets the prefix decide: 0x for hex, a leading 0 for octal, otherwise decimal.
    unsigned long value = std::strtoul(part.c_str(), &end, 0);
    // The empty part needs its own test because strtoul reads it as 0 without complaint. The upper
    // limit matters where unsigned long is wider than the 32-bit node id.
    if (part.empty() || !end || *end || value > 0xFFFFFFFFul) throw std::invalid_argument("bad node path '" + path + "'");
    ids.push_back(static_cast<node_id>(value));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The first id is looked up in the file's node tree, and the others in the subnodes of the node
  // found before them, since subnode ids count only within their parent.
  node n = db->lookup_node(ids[0]);
  for (size_t i = 1; i < ids.size(); ++i) n = n.lookup(ids[i]);
  return n;
}

// The bytes of a value as stored: inline values at their type's width, the rest as read.
std::vector<unsigned char> ValueBytes(const const_property_object& obj, prop_tag tag, bool in_table) {
  unsigned short type = tag_type(tag);
  switch (type) {
    case prop_type_boolean:
      return LittleEndian(obj.get_value_1(tag), 1);
    case prop_type_short:
      return LittleEndian(obj.get_value_2(tag), 2);
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
      // Floats and error codes go the same way as integers: their four bytes are printed as
      // stored, with no conversion of the number.
      return LittleEndian(obj.get_value_4(tag), 4);
    default:
      break;
  }
  // A table cell holds an 8-byte value directly, so it is read as a number there. In a property
  // bag such a value is kept apart from its entry and is read like one of variable length.
  if (in_table && get_column_width(type) == 8) return LittleEndian(obj.get_value_8(tag), 8);
  return obj.get_value_variable(tag);
}

// Lists the properties in the order the bag returns them. The path is passed along for the heading
// line only.
void DumpProps(const node& n, const std::string& path) {
  property_bag bag(n);
  std::vector<prop_tag> tags = bag.get_prop_list();
  std::printf("props node=%s count=%zu\n", path.c_str(), tags.size());
  for (prop_tag tag : tags) std::printf("prop tag=0x%08x value=%s\n", tag, Hex(ValueBytes(bag, tag, false)).c_str());
}

// Goes through the table's full column list for each row, so rows give the same number of cell
// lines and can be compared line by line.
void DumpRows(const node& n, const std::string& path) {
  table t(n);
  std::vector<prop_tag> columns = t->get_prop_list();
  ulonglong count = t->size();
  std::printf("rows node=%s count=%llu columns=%zu\n", path.c_str(), count, columns.size());
  for (ulonglong r = 0; r < count; ++r) {
    const_table_row row(r, t.get_impl());
    std::printf("row index=%llu id=0x%x\n", r, t->get_row_id(r));
    for (prop_tag tag : columns) {
      // Tested first because a row need not have a value in a column, and reading one that is not
      // there has no bytes to show.
      if (!row.prop_exists(tag)) std::printf("cell tag=0x%08x absent\n", tag);
      else std::printf("cell tag=0x%08x value=%s\n", tag, Hex(ValueBytes(row, tag, true)).c_str());
    }
  }
}

int Run(const std::vector<std::string>& args) {
  bool with_data = true;
  std::vector<std::string> rest;
  // Option and node path in the order given; the output follows that order, and an option may be
  // repeated.
  std::vector<std::pair<std::string, std::string>> queries;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--no-data") {
      with_data = false;
    } else if (a == "--props" || a == "--rows") {
      if (i + 1 >= args.size()) {
        std::fputs(kHelp, stderr);
        // 64 stands for wrong usage, which scripts can tell from the 2 given for an unreadable
        // file.
        return 64;
      }
      // Advancing i consumes the path, so the loop does not take it for a file name.
      queries.emplace_back(a, args[++i]);
    } else {
      rest.push_back(a);
    }
  }
  if (!queries.empty()) {
    // Queries name their nodes themselves, so the file must be the one remaining argument. The
    // choice made by --no-data plays no part in this branch.
    if (rest.size() != 1) {
      std::fputs(kHelp, stderr);
      return 64;
    }
    shared_db_ptr db = open_database(rest[0], true);
    // A null result is handled here as a file of another kind.
    if (!db) {
      std::fprintf(stderr, "corvane-dev pst-dump: %s: not a PST or OST file\n", rest[0].c_str());
      return 2;
    }
    for (const auto& q : queries) {
      // Resolved one query at a time, so the output of earlier queries is already printed when a
      // later path turns out to be bad.
      node n = ResolveNode(db, q.second);
      if (q.first == "--props") DumpProps(n, q.second);
      else DumpRows(n, q.second);
    }
    return 0;
  }
  if (rest.empty() || rest.size() > 2) {
    std::fputs(kHelp, stderr);
    return 64;
  }
  shared_db_ptr db = open_database(rest[0], true);
  if (!db) {
    std::fprintf(stderr, "corvane-dev pst-dump: %s: not a PST or OST file\n", rest[0].c_str());
    return 2;
  }
  header_values h = db->get_header_values();
  std::printf("header format=%s wVer=%u wVerClient=%u bCryptMethod=%u bidNextB=0x%llx bidNextP=0x%llx dwUnique=0x%x\n",
              FormatName(h.wVer), h.wVer, h.wVerClient, h.bCryptMethod, h.bidNextB, h.bidNextP, h.dwUnique);
  std::printf("root ibFileEof=%llu ibAMapLast=%llu cbAMapFree=%llu cbPMapFree=%llu fAMapValid=%llu\n",
              h.root.ibFileEof, h.root.ibAMapLast, h.root.cbAMapFree, h.root.cbPMapFree, h.root.fAMapValid);
  for (int i = 0; i < 32; ++i)
    if (h.rgnid[i]) std::printf("rgnid type=%d value=%u\n", i, h.rgnid[i]);
  std::printf("nbt_root bid=0x%llx ib=0x%llx\n", h.nbt_root.id, h.nbt_root.address);
  std::printf("bbt_root bid=0x%llx ib=0x%llx\n", h.bbt_root.id, h.bbt_root.address);

  if (rest.size() == 2) {
    char* end = nullptr;
    unsigned long value = std::strtoul(rest[1].c_str(), &end, 0);
    // Rejects characters left over after the number, and values that would be cut off by the cast
    // to a 32-bit id.
    if (!end || *end || value > 0xFFFFFFFFul) {
      std::fprintf(stderr, "corvane-dev pst-dump: bad node id '%s'\n", rest[1].c_str());
      return 64;
    }
    node n = db->lookup_node(static_cast<node_id>(value));
    std::printf("node nid=0x%x data=0x%llx sub=0x%llx parent=0x%x size=%llu\n", n.get_id(), n.get_data_id(),
                n.get_sub_id(), n.get_parent_id(), static_cast<unsigned long long>(n.size()));
    if (with_data) PrintData(n.read_all());
    // Starts empty and is filled and emptied by the recursion as it goes down and up.
    std::set<block_id> open_trees;
    DumpSubnodes(n, "", with_data, open_trees);
    return 0;
  }

  // Visits the entries of the node B-tree from first to last; the block B-tree below is walked the
  // same way. The two are linked by the data and sub ids, which name blocks listed in the second
  // part.
  auto nbt = db->read_nbt_root();
  for (auto it = nbt->begin_iteration(), end = nbt->end_iteration(); it != end; it.advance()) {
    const node_info& ni = it.value();
    std::printf("nbt nid=0x%x data=0x%llx sub=0x%llx parent=0x%x\n", ni.id, ni.data_bid, ni.sub_bid, ni.parent_id);
  }
  auto bbt = db->read_bbt_root();
  for (auto it = bbt->begin_iteration(), end = bbt->end_iteration(); it != end; it.advance()) {
    const block_info& bi = it.value();
    std::printf("bbt bid=0x%llx ib=0x%llx cb=%u inflated=%u ref=%u\n", bi.id, bi.address, bi.size,
                bi.inflated_size, bi.ref_count);
  }
  return 0;
}

corvane_dev::DevCommandRegistrar registrar({"pst-dump", "dump a PST/OST file's header, node and block B-trees or one node", Run});

}  // namespace
