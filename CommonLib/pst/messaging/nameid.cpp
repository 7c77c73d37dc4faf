#include "pst/messaging/nameid.h"

#include <cstring>
#include <set>
#include <tuple>
#include <stdexcept>

#include "core/text/TextEncoding.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

namespace {

constexpr unsigned short first_named_id = 0x8000;
constexpr unsigned int max_entries = 0x10000 - first_named_id;  // ids end at 0xFFFF
constexpr unsigned int max_guid_index = 0x7FFF;                 // 15 bits in a record

prop_tag bucket_tag(unsigned int k) { return pr_nameid_bucket_base + (k << 16); }

struct nameid_record {
  uint32_t id;      // numeric id, string offset or hash
  uint16_t guid_n;  // GUID index << 1 | N
  uint16_t index;   // wPropIdx
};

nameid_record record_at(const std::vector<unsigned char>& stream, size_t i) {
  const unsigned char* p = stream.data() + 8 * i;
  return {DecodeFixed32(p), DecodeFixed16(p + 4), DecodeFixed16(p + 6)};
}

void append_record(std::vector<unsigned char>& stream, const nameid_record& r) {
  PutFixed32(stream, r.id);
  PutFixed16(stream, r.guid_n);
  PutFixed16(stream, r.index);
}

uint32_t hash_of(const named_prop& p) { return p.is_string() ? named_prop_hash(p.get_name()) : p.get_id(); }

}  // namespace

uint32_t named_prop_hash(const std::wstring& name) {
  // The map hashes a name with the file format's own CRC over its UTF-16LE bytes.
  const std::vector<unsigned char> bytes = CorvaneStringUtilities::WStringToUTF16LEBytes(name);
  return crc32_pst(bytes.data(), bytes.size());
}

name_id_map::name_id_map(const shared_db_ptr& db)
    : m_bag(std::make_unique<property_bag>(db->lookup_node(nid_name_id_map))) {
  m_buckets = m_bag->get_value_4(pr_nameid_bucket_count);
  // Every lookup takes the bucket number modulo this count.
  if (m_buckets == 0) throw database_corrupt("named property map without buckets");
}

void name_id_map::create(const shared_db_ptr& db, unsigned int bucket_count) {
  if (bucket_count == 0 || bucket_count > 0x1000) throw std::invalid_argument("invalid bucket count");
  node n = [&] {
    try {
      return db->lookup_node(nid_name_id_map);
    } catch (const key_not_found<node_id>&) {
      return db->create_node(nid_name_id_map);  // nothing lost: there is no map yet to keep
    }
  }();
  n.assign({});
  property_bag bag(n);
  write_inline_prop(bag, pr_nameid_bucket_count, bucket_count);
  for (prop_tag tag : {pr_nameid_stream_guid, pr_nameid_stream_entry, pr_nameid_stream_string})
    write_prop_bytes(bag, tag, {});
  save_node(*bag.get_node().get_impl());
}

name_id_map& pst::get_name_id_map() {
  if (!m_map) m_map = std::make_shared<name_id_map>(m_db);
  return *m_map;
}

void pst::save_opened_nodes() {
  if (m_bag) save_node(*m_bag->get_node().get_impl());
  if (m_map) m_map->save();
}

void name_id_map::save() {
  save_node(*m_bag->get_node().get_impl());
  m_changed = false;
}

void name_id_map::save_if_changed() {
  if (m_changed) save();
}

std::vector<unsigned char> name_id_map::read_stream(prop_tag tag) const {
  if (!m_bag->prop_exists(tag)) return {};
  return m_bag->get_value_variable(tag);
}

unsigned int name_id_map::entry_count() const {
  return static_cast<unsigned int>(read_stream(pr_nameid_stream_entry).size() / 8);
}

unsigned short name_id_map::get_guid_index(const guid& g) const {
  if (g == ps_none) return 0;
  if (g == ps_mapi) return 1;
  if (g == ps_public_strings) return 2;
  std::vector<unsigned char> stream = read_stream(pr_nameid_stream_guid);
  for (size_t i = 0; (i + 1) * 16 <= stream.size() && i + 3 <= max_guid_index; ++i)
    if (std::memcmp(stream.data() + 16 * i, g.data(), 16) == 0) return static_cast<unsigned short>(3 + i);
  throw key_not_found<guid>(g);
}

guid name_id_map::get_guid_at(unsigned short index) const {
  if (index == 0) return ps_none;
  if (index == 1) return ps_mapi;
  if (index == 2) return ps_public_strings;
  std::vector<unsigned char> stream = read_stream(pr_nameid_stream_guid);
  size_t i = index - 3u;
  if (i >= stream.size() / 16) throw std::runtime_error("Guid index out of bound.");
  guid g;
  std::memcpy(g.data(), stream.data() + 16 * i, 16);
  return g;
}

named_prop name_id_map::get_named_prop_at(unsigned int index) const {
  std::vector<unsigned char> entries = read_stream(pr_nameid_stream_entry);
  if (index >= entries.size() / 8) throw std::runtime_error("NameId index out of bounds.");
  nameid_record r = record_at(entries, index);
  guid g = get_guid_at(static_cast<unsigned short>(r.guid_n >> 1));
  if ((r.guid_n & 1) == 0) return named_prop(g, r.id);
  std::vector<unsigned char> strings = read_stream(pr_nameid_stream_string);
  // Offsets and lengths come from the file.
  if (strings.size() < 4 || r.id > strings.size() - 4) throw database_corrupt("named property name outside the string stream");
  const uint32_t length = DecodeFixed32(strings.data() + r.id);
  if (length > strings.size() - 4 - r.id) throw database_corrupt("named property name outside the string stream");
  return named_prop(g, CorvaneStringUtilities::UTF16LEBytesToWString(strings.data() + r.id + 4, length));
}

named_prop name_id_map::get_named_prop(unsigned short id) const {
  if (id < first_named_id) return named_prop(ps_mapi, id);
  unsigned int index = id - first_named_id;
  if (index >= entry_count()) throw key_not_found<unsigned short>(id);
  return get_named_prop_at(index);
}

unsigned short name_id_map::lookup_named_prop(const named_prop& p) const {
  if (auto known = m_known.find(p); known != m_known.end()) return known->second;
  // A name the map lacks is asked for again with every item: the entry stream is read once.
  if (m_absent.count(p) != 0) throw key_not_found<named_prop>(p);
  if (auto lie = m_unsound.find(p); lie != m_unsound.end()) throw database_corrupt(lie->second);
  unsigned short id = 0;
  try {
    id = find_named_prop(p);
  } catch (const key_not_found<named_prop>&) {
    m_absent.insert(p);
    throw;
  } catch (const database_corrupt& e) {
    m_unsound.emplace(p, e.what());
    throw;
  }
  m_known.emplace(p, id);
  return id;
}

unsigned short name_id_map::find_named_prop(const named_prop& p) const {
  unsigned short b;
  try {
    b = get_guid_index(p.get_guid());
  } catch (const key_not_found<guid>&) {
    throw key_not_found<named_prop>(p);
  }
  if (b == 1) {
    if (!p.is_string() && p.get_id() < first_named_id) return static_cast<unsigned short>(p.get_id());
    throw key_not_found<named_prop>(p);
  }
  // The entry stream gives each id its name (the id is 0x8000 plus the entry's place); the
  // buckets only index it. A name is bound to an id only when both agree on exactly one entry:
  // a bucket record that points past the entries or at another name, or a name entered twice,
  // would bind an item's value to a property it is not.
  const uint32_t hash = hash_of(p);
  const uint16_t guid_n = static_cast<uint16_t>(b << 1 | (p.is_string() ? 1 : 0));
  const std::vector<unsigned char> entries = read_stream(pr_nameid_stream_entry);
  const size_t count = entries.size() / 8;
  std::vector<unsigned char> strings;
  auto entry_is = [&](size_t i) {
    const nameid_record e = record_at(entries, i);
    if (e.guid_n != guid_n) return false;
    if (!p.is_string()) return e.id == p.get_id();
    if (strings.empty()) strings = read_stream(pr_nameid_stream_string);
    if (strings.size() < 4 || e.id > strings.size() - 4) return false;
    const uint32_t length = DecodeFixed32(strings.data() + e.id);
    if (length > strings.size() - 4 - e.id) return false;
    return CorvaneStringUtilities::UTF16LEBytesToWString(strings.data() + e.id + 4, length) == p.get_name();
  };
  std::vector<size_t> named;
  for (size_t i = 0; i < count; ++i)
    if (entry_is(i)) named.push_back(i);
  bool bucket_lies = false;
  const prop_tag bucket = bucket_tag((guid_n ^ hash) % m_buckets);
  if (m_bag->prop_exists(bucket)) {
    std::vector<unsigned char> records = m_bag->get_value_variable(bucket);
    for (size_t i = 0; i < records.size() / 8; ++i) {
      nameid_record r = record_at(records, i);
      if (r.id != hash || r.guid_n != guid_n) continue;
      if (p.is_string() && (r.index >= count || !entry_is(r.index))) continue;  // another name of that hash
      if (r.index >= count || !entry_is(r.index)) bucket_lies = true;
    }
  }
  const std::string what = p.is_string() ? "a named property" : "named property " + std::to_string(p.get_id());
  if (named.size() > 1) throw database_corrupt("the named-property map holds " + what + " more than once");
  if (bucket_lies) throw database_corrupt("the named-property map's index gives " + what + " an id that is not its own");
  // A name the entries hold and its bucket leaves out is still the entry's.
  if (named.empty()) throw key_not_found<named_prop>(p);
  return static_cast<unsigned short>(first_named_id + named.front());
}

unsigned short name_id_map::add_named_prop(const named_prop& p) {
  try {
    throw duplicate_key<unsigned short>(lookup_named_prop(p));
  } catch (const key_not_found<named_prop>&) {
    // nothing lost: the name is new, and is added below.
  }
  std::vector<unsigned char> entries = read_stream(pr_nameid_stream_entry);
  const unsigned int count = static_cast<unsigned int>(entries.size() / 8);
  if (count >= max_entries) throw std::length_error("no named property id left");
  const uint32_t hash = hash_of(p);

  unsigned int b;
  try {
    b = get_guid_index(p.get_guid());
  } catch (const key_not_found<guid>&) {
    // nothing lost: a property set the map does not know yet is added to it here.
    std::vector<unsigned char> guids = read_stream(pr_nameid_stream_guid);
    b = static_cast<unsigned int>(guids.size() / 16 + 3);
    if (b > max_guid_index) throw std::length_error("no property set index left");
    guids.resize((b - 3) * 16);
    guids.insert(guids.end(), p.get_guid().begin(), p.get_guid().end());
    write_prop_bytes(*m_bag, pr_nameid_stream_guid, guids);
  }

  uint32_t id = p.get_id();
  if (p.is_string()) {
    std::vector<unsigned char> strings = read_stream(pr_nameid_stream_string);
    std::vector<unsigned char> name = CorvaneStringUtilities::WStringToUTF16LEBytes(p.get_name());
    id = static_cast<uint32_t>(strings.size());
    PutFixed32(strings, static_cast<uint32_t>(name.size()));
    strings.insert(strings.end(), name.begin(), name.end());
    write_prop_bytes(*m_bag, pr_nameid_stream_string, strings);
  }
  const uint16_t guid_n = static_cast<uint16_t>(b << 1 | (p.is_string() ? 1 : 0));
  append_record(entries, {id, guid_n, static_cast<uint16_t>(count)});
  write_prop_bytes(*m_bag, pr_nameid_stream_entry, entries);

  const prop_tag bucket = bucket_tag((guid_n ^ hash) % m_buckets);
  std::vector<unsigned char> records = read_stream(bucket);
  append_record(records, {hash, guid_n, static_cast<uint16_t>(count)});
  write_prop_bytes(*m_bag, bucket, records);
  const auto given = static_cast<unsigned short>(first_named_id + count);
  m_known.emplace(p, given);
  m_absent.erase(p);
  m_changed = true;
  return given;
}

unsigned short name_id_map::get_or_add_named_prop(const named_prop& p, bool add) {
  if (add) {
    try {
      return lookup_named_prop(p);
    } catch (const key_not_found<named_prop>&) {
      return add_named_prop(p);  // nothing lost: a name the map lacks is added
    }
  }
  return lookup_named_prop(p);
}

std::vector<std::string> check_name_id_map(const property_bag& map) {
  auto stream = [&](prop_tag tag) {
    return map.prop_exists(tag) ? map.get_value_variable(tag) : std::vector<unsigned char>{};
  };
  const std::vector<unsigned char> entries = stream(pr_nameid_stream_entry);
  const std::vector<unsigned char> guids = stream(pr_nameid_stream_guid);
  const std::vector<unsigned char> strings = stream(pr_nameid_stream_string);
  const size_t count = entries.size() / 8;
  const size_t sets = guids.size() / 16;
  // A map damaged throughout would give a line for nearly every name: the first few are named,
  // the others counted.
  constexpr size_t named_at_most = 10;
  std::vector<std::string> found;
  std::set<std::string> distinct;
  auto note = [&](const std::string& finding) {
    if (distinct.insert(finding).second && found.size() < named_at_most) found.push_back(finding);
  };
  // In the words a lookup of the name gives (find_named_prop), so the file's line and an item's
  // say the same.
  auto what = [](uint16_t guid_n, uint32_t id) {
    return (guid_n & 1) ? std::string("a named property") : "named property " + std::to_string(id);
  };

  // The sets a lookup reaches (get_guid_index): none, public strings, and each GUID of the
  // stream at its first place; PS_MAPI's names are never read from the map, nor a GUID listed
  // again or a built-in one listed in the stream.
  auto reached = [&](unsigned int set) {
    if (set == 0 || set == 2) return true;
    if (set < 3 || set - 3 >= sets || set > max_guid_index) return false;
    const unsigned char* g = guids.data() + 16 * (set - 3);
    for (const guid& own : {ps_none, ps_mapi, ps_public_strings})
      if (std::memcmp(g, own.data(), 16) == 0) return false;
    for (unsigned int j = 0; j < set - 3; ++j)
      if (std::memcmp(g, guids.data() + 16 * j, 16) == 0) return false;
    return true;
  };

  // Each entry: its property set, its string inside the stream (what reading a name by its id
  // needs); and no name twice where a lookup matches it: by set index, a string name by its
  // text as the lookup decodes it, wherever it is stored.
  std::set<std::tuple<uint16_t, uint32_t, std::wstring>> names;
  for (size_t i = 0; i < count; ++i) {
    const nameid_record e = record_at(entries, i);
    const unsigned int set = e.guid_n >> 1u;
    if (set >= 3 && set - 3 >= sets) {
      note("the named-property map gives " + what(e.guid_n, e.id) + " a property set past its list");
      continue;
    }
    std::tuple<uint16_t, uint32_t, std::wstring> name{e.guid_n, e.id, {}};
    if (e.guid_n & 1) {
      const bool inside = strings.size() >= 4 && e.id <= strings.size() - 4 &&
                          DecodeFixed32(strings.data() + e.id) <= strings.size() - 4 - e.id;
      if (!inside) {
        note("the named-property map holds a named property whose name lies outside its string stream");
        continue;
      }
      std::get<2>(name) = CorvaneStringUtilities::UTF16LEBytesToWString(strings.data() + e.id + 4,
                                                                         DecodeFixed32(strings.data() + e.id));
      std::get<1>(name) = 0;  // where the text is stored says nothing of the name
    }
    if (reached(set) && !names.insert(std::move(name)).second)
      note("the named-property map holds " + what(e.guid_n, e.id) + " more than once");
  }

  // Each bucket record a lookup reads: in its own bucket, of a numeric name in a set a lookup
  // reaches (a string name's record that misses is passed over as another name of that hash),
  // it points at an entry of that very name.
  const unsigned int buckets = map.prop_exists(pr_nameid_bucket_count) ? map.get_value_4(pr_nameid_bucket_count) : 0;
  // In the words of the map's opening, which refuses it.
  if (buckets == 0) note("named property map without buckets");
  for (prop_tag tag : map.get_prop_list()) {
    if (tag_type(tag) != prop_type_binary || tag_id(tag) < tag_id(pr_nameid_bucket_base) ||
        static_cast<unsigned int>(tag_id(tag) - tag_id(pr_nameid_bucket_base)) >= buckets)
      continue;
    const unsigned int place = static_cast<unsigned int>(tag_id(tag) - tag_id(pr_nameid_bucket_base));
    const std::vector<unsigned char> records = map.get_value_variable(tag);
    for (size_t i = 0; i < records.size() / 8; ++i) {
      const nameid_record r = record_at(records, i);
      if ((r.guid_n & 1) || !reached(r.guid_n >> 1u) || (r.guid_n ^ r.id) % buckets != place) continue;
      if (r.index >= count || record_at(entries, r.index).guid_n != r.guid_n || record_at(entries, r.index).id != r.id)
        note("the named-property map's index gives " + what(r.guid_n, r.id) + " an id that is not its own");
    }
  }
  if (distinct.size() > found.size())
    found.push_back("the named-property map holds " + std::to_string(distinct.size() - found.size()) +
                    " more lies of these kinds");
  return found;
}

std::vector<std::string> pst::name_id_map_faults() const {
  // A map that cannot be opened comes first: it is the reason every name is lost, where the
  // check's findings concern some names. A lookup's fault is one the check named already.
  std::vector<std::string> faults;
  if (!m_map_fault.empty()) faults.push_back(m_map_fault);
  for (const std::string& finding : m_map_findings)
    if (finding != m_map_fault) faults.push_back(finding);
  if (faults.empty() && m_map && !m_map->get_read_fault().empty()) faults.push_back(m_map->get_read_fault());
  return faults;
}

name_id_map* find_name_id_map(pst& file) {
  std::string fault;
  {
    // Damaged blocks of the map are the file's, named once for the run (the source store reads
    // the map when it opens), not each item's that asks for a name.
    const read_faults_set_aside map_blocks;
    try {
      return &file.get_name_id_map();
    } catch (const key_not_found<node_id>&) {
      // nothing lost: a file without node 0x61 names no property, every name reads as absent.
      return nullptr;
    } catch (const std::exception& e) {
      fault = e.what();
    }
  }
  // Reported: the item being read is marked by the fault count, the run names the reason.
  count_read_fault();
  file.note_name_id_map_fault(fault);
  return nullptr;
}

prop_tag named_prop_tag(const name_id_map* map, const named_prop& name, unsigned short type, std::string& unsound) {
  if (!map) return 0;
  const read_faults_set_aside map_blocks;
  try {
    const unsigned short id = map->lookup_named_prop(name);
    return id == 0 ? 0 : make_prop_tag(id, type);
  } catch (const key_not_found<named_prop>&) {
    return 0;  // nothing lost: the file's map does not hold this name, so no item has the property
  } catch (const std::exception& e) {
    // nothing lost: the reason goes to the caller, which names what the item is written without.
    unsound = e.what();
  }
  map->note_read_fault(unsound);
  return 0;
}

const char* named_prop_words(const named_prop& name) {
  if (name.is_string() || name.get_guid() != psetid_appointment) return nullptr;
  switch (name.get_id()) {
    case lid_appointment_start_whole: return "its start";
    case lid_appointment_end_whole: return "its end";
    default: return nullptr;
  }
}

prop_tag named_prop_tag(const name_id_map* map, const named_prop& name, unsigned short type) {
  if (!map) return 0;
  std::string fault;
  {
    // As above: the map's damaged blocks are the file's; a name that cannot be resolved is the item's.
    const read_faults_set_aside map_blocks;
    try {
      const unsigned short id = map->lookup_named_prop(name);
      return id == 0 ? 0 : make_prop_tag(id, type);
    } catch (const key_not_found<named_prop>&) {
      // nothing lost: the file's map does not hold this name, so no item has the property.
      return 0;
    } catch (const std::exception& e) {
      fault = e.what();
    }
  }
  // Reported: as for a map that cannot be opened.
  count_read_fault();
  map->note_read_fault(fault);
  return 0;
}

prop_tag named_prop_tag(pst& file, const named_prop& name, unsigned short type) {
  return named_prop_tag(find_name_id_map(file), name, type);
}

prop_tag remap_named_prop_tag(prop_tag tag, const name_id_map& source, name_id_map& destination) {
  if (tag_id(tag) < first_named_id) return tag;
  std::unique_ptr<named_prop> name;
  // The map's damaged blocks are the file's (see find_name_id_map), not the copied item's.
  const read_faults_set_aside map_blocks;
  try {
    name = std::make_unique<named_prop>(source.get_named_prop(tag_id(tag)));
    // The check every reader of the name makes: a value whose name the map binds to another
    // id, or to more than one, is bound to no property soundly, in a copy as in any output.
    if (source.lookup_named_prop(*name) != tag_id(tag))
      throw database_corrupt("the map gives its name another id");
  } catch (const key_not_found<unsigned short>&) {
    throw;  // an id the map names nothing by: the caller's to name
  } catch (const std::exception& e) {
    source.note_read_fault(e.what());
    const char* words = name ? named_prop_words(*name) : nullptr;
    throw named_prop_unsound(std::string("its name in the named-property map cannot be read soundly: ") + e.what(),
                             words ? words : "");
  }
  unsigned short id = destination.get_or_add_named_prop(*name, true);
  return make_prop_tag(id, tag_type(tag));
}

}  // namespace cvpst
