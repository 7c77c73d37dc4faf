#pragma once
// Helpers the messaging sources share (folder.cpp, message.cpp, create.cpp); not part of the
// library's interface.
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/messaging/messaging.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

inline std::vector<unsigned char> le32_pair(uint32_t a, uint32_t b) {
  std::vector<unsigned char> out;
  PutFixed32(out, a);
  PutFixed32(out, b);
  return out;
}

// A subnode of owner filled from the database's template node of the same id.
inline node create_from_template(const node& owner, node_id id, const shared_db_ptr& db) {
  node owner_handle = owner;
  node sub = owner_handle.create_subnode(id);
  node tmpl = db->lookup_node(id);
  copy_node_blocks(*sub.get_impl(), *tmpl.get_impl());
  return sub;
}

inline void save(const node& n) { save_node(*n.get_impl()); }

inline std::shared_ptr<table_impl> contents_of(const std::shared_ptr<folder>& parent) {
  if (!parent) return nullptr;
  try {
    return parent->get_contents_table();
  } catch (const key_not_found<unsigned int>&) {
    return nullptr;  // nothing lost: a folder without a contents table has no row to mirror
  }
}

}  // namespace cvpst
