// Build-time tool: turns a seed PST that holds only empty node and block trees into the blank
// Unicode PST every written file starts from. Everything it writes is fixed (record key, times,
// folder ids), so two runs give the same bytes.
//
// usage: cv-blank-pst-gen SEED.pst OUT.pst
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/Coding.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/table.h"
#include "pst/ndb/allocation.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace {

// The store's provider UID: fixed so that the blank file is reproducible.
const std::vector<unsigned char> kStoreUid = {0x43, 0x6F, 0x72, 0x76, 0x61, 0x6E, 0x65, 0x20,
                                              0x42, 0x6C, 0x61, 0x6E, 0x6B, 0x50, 0x53, 0x54};

// Named properties mail converters set on nearly every message: registering them here gives the
// map non-empty GUID, entry and string streams, which readers require.
void RegisterNamedProperties(const shared_db_ptr& db) {
  name_id_map map(db);
  map.get_or_add_named_prop_by_id(psetid_common, lid_internet_account_name, true);
  map.get_or_add_named_prop_by_id(psetid_common, lid_internet_account_stamp, true);
  map.get_or_add_named_prop_by_name(ps_public_strings, L"Keywords", true);  // categories
  map.save();
}

// The search-management nodes MS-PST lists for a minimal file (queue, activity list, domain,
// gatherer queue, descriptor and folder queue): present and empty.
constexpr node_id kSearchNodes[] = {nid_search_management_queue,    nid_search_activity_list,
                                    nid_search_domain_object,       nid_search_gatherer_queue,
                                    nid_search_gatherer_descriptor, nid_search_gatherer_folder_queue};

void AddSearchNodes(const shared_db_ptr& db) {
  for (node_id id : kSearchNodes) db->create_node(id).save();
}

// An entry id of a folder in this store: flags, the store's UID, the folder's node id.
std::vector<unsigned char> EntryId(node_id id) {
  // Sized first and copied into: GCC 12 takes an insert at the end of a vector of a size it knows for a copy out of bounds (-Warray-bounds, a false positive).
  std::vector<unsigned char> out(4 + kStoreUid.size(), 0);
  std::copy(kStoreUid.begin(), kStoreUid.end(), out.begin() + 4);
  CorvaneMIMEEngineCommon::PutFixed32(out, id);
  return out;
}

void Generate(const std::string& path) {
  shared_db_ptr db = open_database(path, false);
  create_store_skeleton(db, L"Personal Folders");
  RegisterNamedProperties(db);
  AddSearchNodes(db);
  {
    node root = db->lookup_node(nid_root_folder);
    root.get_impl()->set_parent_id(nid_root_folder);
    root.save();
  }
  auto root = open_root_folder(db);
  auto top = create_folder(root, L"Top of Personal Folders", L"");
  auto deleted = create_folder(top, L"Deleted Items", L"IPF.Note");
  auto finder = create_folder(root, L"Search Root", L"");
  // The last of the folders MS-PST requires in a minimal file.
  create_search_folder(root, L"Spam Search Folder");

  node store = db->lookup_node(nid_message_store);
  property_bag bag(store);
  write_prop_bytes(bag, pr_record_key, kStoreUid);
  write_prop_bytes(bag, pr_ipm_subtree_entryid, EntryId(top->get_id()));
  write_prop_bytes(bag, pr_ipm_wastebasket_entryid, EntryId(deleted->get_id()));
  write_prop_bytes(bag, pr_finder_entryid, EntryId(finder->get_id()));
  write_inline_prop(bag, pr_valid_folder_mask,
                    folder_ipm_subtree_valid | folder_ipm_wastebasket_valid | folder_finder_valid);
  save_node(*bag.get_node().get_impl());
  db->commit(true);
}

// Clears every allocation unit the AMaps mark free, so that no earlier version of a page or
// block survives in the file for recovery tools to find. Free space is covered by no CRC.
void ZeroFreeSpace(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("cannot reopen the file");
  unsigned char header[564];
  if (!f.read(reinterpret_cast<char*>(header), sizeof header)) throw std::runtime_error("short header");
  // Unicode root: ibFileEof at 184, ibAMapLast at 192.
  const unsigned long long eof = CorvaneMIMEEngineCommon::DecodeFixed64(header + 184),
                           last_amap = CorvaneMIMEEngineCommon::DecodeFixed64(header + 192);
  const section_geometry g;
  const std::vector<char> zeros(g.unit, 0);
  for (unsigned long long amap = first_amap_address; amap <= last_amap && amap < eof; amap += g.section) {
    unsigned char map[amap_map_bytes];
    f.seekg(static_cast<std::streamoff>(amap));
    if (!f.read(reinterpret_cast<char*>(map), sizeof map)) throw std::runtime_error("short AMap page");
    for (unsigned long long u = 0; u < amap_map_bytes * 8; ++u) {
      const unsigned long long at = amap + u * g.unit;
      if (at + g.unit > eof) break;
      if ((map[u / 8] >> (7 - u % 8)) & 1) continue;
      f.seekp(static_cast<std::streamoff>(at));
      f.write(zeros.data(), static_cast<std::streamsize>(g.unit));
    }
  }
  f.flush();
  if (!f) throw std::runtime_error("cannot clear free space");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED.pst OUT.pst\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing);
    Generate(argv[2]);
    ZeroFreeSpace(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: cannot write the blank PST %s: %s\n", argv[2], e.what());
    std::error_code ec;
    std::filesystem::remove(argv[2], ec);
    return 1;
  }
  return 0;
}
