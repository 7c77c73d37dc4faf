#pragma once
// The message store of one file: its property bag (node 0x21) and its named-property map
// (node 0x61), each opened on first use and kept.
#include <memory>
#include <string>
#include <vector>

#include "pst/ltp/property.h"

namespace cvpst {

class name_id_map;

class pst {
 public:
  explicit pst(shared_db_ptr db) : m_db(std::move(db)) {}
  const shared_db_ptr& get_db() const { return m_db; }
  // The store's properties (node 0x21), opened on first use and kept.
  property_bag* get_property_bag();
  // The file's named-property map (node 0x61), opened on first use and kept.
  name_id_map& get_name_id_map();
  // Drops the kept map; the next use opens it anew.
  void reset_name_id_map() { m_map.reset(); }
  // Writes back the store's property node and the named-property map where they were opened,
  // so that a commit carries the names that new messages use.
  void save_opened_nodes();
  // What is wrong with the named-property map, one sentence per finding: first the reason it
  // could not be opened (find_name_id_map), then the lies a check of the whole map found when
  // the file was opened (note_name_id_map_findings); when neither, the first reason a lookup
  // failed (named_prop_tag); empty while it is sound.
  // The check names every lie a lookup meets, so a run that checked the map names the same
  // lines before and after its items are read.
  std::vector<std::string> name_id_map_faults() const;
  void note_name_id_map_fault(const std::string& reason) {
    if (m_map_fault.empty()) m_map_fault = reason;
  }
  void note_name_id_map_findings(std::vector<std::string> findings) { m_map_findings = std::move(findings); }

 private:
  shared_db_ptr m_db;
  std::shared_ptr<property_bag> m_bag;
  std::shared_ptr<name_id_map> m_map;
  std::string m_map_fault;
  std::vector<std::string> m_map_findings;
};

}  // namespace cvpst
