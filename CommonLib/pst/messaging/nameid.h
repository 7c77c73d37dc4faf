#pragma once
// The named-property map (MS-PST 2.4.7, node 0x61): (property set, numeric id or string name)
// pairs and the property ids 0x8000 and up that one PST file gives them.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pst/ltp/property.h"
#include "pst/messaging/pst.h"

namespace cvpst {

inline constexpr guid ps_none = {};

class named_prop {
 public:
  named_prop(const guid& g, unsigned int id) : m_guid(g), m_is_string(false), m_id(id) {}
  named_prop(const guid& g, std::wstring name) : m_guid(g), m_is_string(true), m_name(std::move(name)) {}

  const guid& get_guid() const { return m_guid; }
  bool is_string() const { return m_is_string; }
  unsigned int get_id() const { return m_id; }
  const std::wstring& get_name() const { return m_name; }
  bool operator==(const named_prop& o) const {
    return m_guid == o.m_guid && m_is_string == o.m_is_string && m_id == o.m_id && m_name == o.m_name;
  }
  bool operator<(const named_prop& o) const {
    return std::tie(m_guid, m_is_string, m_id, m_name) < std::tie(o.m_guid, o.m_is_string, o.m_id, o.m_name);
  }

 private:
  guid m_guid;
  bool m_is_string;
  unsigned int m_id = 0;
  std::wstring m_name;
};

// CRC-32 of the name's UTF-16LE bytes, initial value 0, no final XOR.
uint32_t named_prop_hash(const std::wstring& name);

class name_id_map {
 public:
  // Opens the map of the database (node 0x61); a bucket count of 0 is refused.
  explicit name_id_map(const shared_db_ptr& db);
  // Writes an empty map into node 0x61 (created when absent) and saves the node.
  static void create(const shared_db_ptr& db, unsigned int bucket_count = 251);

  unsigned short get_guid_index(const guid& g) const;
  guid get_guid_at(unsigned short index) const;
  named_prop get_named_prop_at(unsigned int index) const;
  named_prop get_named_prop(unsigned short id) const;
  // The id of a name; key_not_found<named_prop> when the map lacks it.
  unsigned short lookup_named_prop(const named_prop& p) const;
  unsigned short lookup_named_prop_by_name(const guid& g, const std::wstring& name) const {
    return lookup_named_prop(named_prop(g, name));
  }
  unsigned short lookup_named_prop_by_id(const guid& g, unsigned int id) const {
    return lookup_named_prop(named_prop(g, id));
  }
  // Records a new name (duplicate_key<unsigned short> when present); its id.
  unsigned short add_named_prop(const named_prop& p);
  unsigned short get_or_add_named_prop(const named_prop& p, bool add);
  unsigned short get_or_add_named_prop_by_name(const guid& g, const std::wstring& name, bool add) {
    return get_or_add_named_prop(named_prop(g, name), add);
  }
  unsigned short get_or_add_named_prop_by_id(const guid& g, unsigned int id, bool add) {
    return get_or_add_named_prop(named_prop(g, id), add);
  }
  // The id of a name this map object found or added before, else 0 (asks nothing of the file).
  unsigned short known_named_prop(const named_prop& p) const {
    auto it = m_known.find(p);
    return it == m_known.end() ? 0 : it->second;
  }
  // Writes the map's node back (the changes reach the file with the next commit).
  void save();
  // save() when a name was added since the map was opened or last saved.
  void save_if_changed();

  unsigned int get_bucket_count() const { return m_buckets; }
  property_bag& get_bag() { return *m_bag; }
  // The first reason a lookup through named_prop_tag could not read the map; empty when none.
  const std::string& get_read_fault() const { return m_read_fault; }
  void note_read_fault(const std::string& reason) const {
    if (m_read_fault.empty()) m_read_fault = reason;
  }

 private:
  std::vector<unsigned char> read_stream(prop_tag tag) const;
  unsigned int entry_count() const;

  unsigned short find_named_prop(const named_prop& p) const;

  std::unique_ptr<property_bag> m_bag;
  unsigned int m_buckets = 0;
  // Names found or added: a name keeps its id, and a writer asks for the same few names for
  // every item.
  mutable std::map<named_prop, unsigned short> m_known;
  mutable std::set<named_prop> m_absent;  // names asked for that the map does not hold
  // Names the map lies about, with the lie: asked for again with every item, read once.
  mutable std::map<named_prop, std::string> m_unsound;
  // A name was added and the node not written back since.
  bool m_changed = false;
  mutable std::string m_read_fault;
};

// Every lie of a map (node 0x61's bag) found in one pass over it, for the file to name once
// whatever reads it: an entry whose property set lies past the list or whose string name lies
// outside the string stream, a name entered twice (a string name by its text, wherever it is
// stored), a bucket record that points past the entries or at an entry of another name. One
// sentence per finding, in the words a lookup of that name throws; empty for a sound map.
std::vector<std::string> check_name_id_map(const property_bag& map);

// ---- named properties as tags ------------------------------------------------------------
//
// The one policy for a name a file lacks. Readers of items (the converters, the PST source's
// items) ask for the tags of the names they read once per item: a name the file's map lacks,
// and every name of a file without a map, gets tag 0. Tag 0 stands for "absent" in every read
// of property.h that allows absence (has_prop, read_text_or_empty), so the item's own value is
// simply missing and the rest of the item is read as usual. A map that is there and cannot be
// read is damage, not absence: its names get tag 0 too, but each such read counts a read fault
// on the thread (count_read_fault, so the item being read is marked incomplete) and the reason
// is kept (pst::name_id_map_faults) for the run to name once. Writers add the names they need
// instead (name_id_map::get_or_add_named_prop) and let failures throw.

// The file's named-property map; null when the file has none, or when it cannot be opened
// (a read fault, see above).
name_id_map* find_name_id_map(pst& file);
// The tag that map (null: no map) gives name, with type; 0 when the name is missing or the map
// cannot be read (a read fault).
prop_tag named_prop_tag(const name_id_map* map, const named_prop& name, unsigned short type);
prop_tag named_prop_tag(pst& file, const named_prop& name, unsigned short type);
// The same for a reader that names what it loses itself: a name the map holds and cannot bind
// soundly gives tag 0 with `unsound` set to the reason, and counts no read fault (the map's
// fault is kept for the run as above).
prop_tag named_prop_tag(const name_id_map* map, const named_prop& name, unsigned short type, std::string& unsound);

// What a few names stand for in an item, in the words a warning uses ("its start"); null for
// the others.
const char* named_prop_words(const named_prop& name);
// A value whose name in the map cannot be read soundly (remap_named_prop_tag); `words` is
// what the name stands for when named_prop_words knows it, else empty.
class named_prop_unsound : public database_corrupt {
 public:
  named_prop_unsound(const std::string& what, std::string words) : database_corrupt(what), m_words(std::move(words)) {}
  const std::string& words() const { return m_words; }

 private:
  std::string m_words;
};

// A tag of one file in another: ids from 0x8000 up through both maps (the name added to the
// destination when missing); other tags unchanged.
prop_tag remap_named_prop_tag(prop_tag tag, const name_id_map& source, name_id_map& destination);

}  // namespace cvpst
