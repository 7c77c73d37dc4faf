/*
 * Gives the node database its shared vocabulary; apart from bit arithmetic on ids it holds plain
 * data and declarations. Ids are bare integers that carry their kind in their low bits, so code
 * can tell a folder node from a table, or an internal block from a data block, without a lookup.
 * The record structs hold reference and root fields in one in-memory form for all file layouts.
 * Failures split into families: damage to the file derives from database_corrupt and can be caught
 * by that one base, while key lookups, saving, resizing and missing features lie outside it.
 */
#pragma once
// Ids, reference records and exceptions of the PST node database (MS-PST node database layer).
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace CorvaneStringUtilities {
class TextEncodingInfo;
}

namespace cvpst {

using node_id = unsigned int;         // index << 5 | nid_type
using block_id = unsigned long long;  // bit 1 marks an internal block
using ulonglong = unsigned long long;

// Node types (the low 5 bits of a node id).
enum nid_type : unsigned int {
  nid_type_hid = 0x00,
  nid_type_internal = 0x01,
  nid_type_normal_folder = 0x02,
  nid_type_search_folder = 0x03,
  nid_type_normal_message = 0x04,
  nid_type_attachment = 0x05,
  nid_type_search_update_queue = 0x06,
  nid_type_search_criteria_object = 0x07,
  nid_type_associated_message = 0x08,
  nid_type_contents_table_index = 0x0A,
  nid_type_receive_folder_table = 0x0B,
  nid_type_outgoing_queue_table = 0x0C,
  nid_type_hierarchy_table = 0x0D,
  nid_type_contents_table = 0x0E,
  nid_type_associated_contents_table = 0x0F,
  nid_type_search_contents_table = 0x10,
  nid_type_attachment_table = 0x11,
  nid_type_recipient_table = 0x12,
  nid_type_search_table_index = 0x13,
  nid_type_ltp = 0x1F,
};

// The cast does not check that the value has an enumerator: an id ending in 0x09 yields a nid_type
// with no name, so a switch over the result needs a default.
inline constexpr nid_type get_nid_type(node_id id) { return static_cast<nid_type>(id & 0x1F); }
inline constexpr unsigned int get_nid_index(node_id id) { return id >> 5; }
// Inverse of the two getters: normal folder (0x02) with index 9 gives 0x120 | 0x02 = 0x122, the
// root folder. An index needing more than 27 bits loses its top bits in the shift without an
// error.
inline constexpr node_id make_nid(nid_type type, unsigned int index) { return (index << 5) | (type & 0x1F); }

// Well-known node ids of every PST.
inline constexpr node_id nid_message_store = 0x21;
inline constexpr node_id nid_name_id_map = 0x61;
inline constexpr node_id nid_root_folder = 0x122;
// Search management nodes a minimal file holds.
inline constexpr node_id nid_search_management_queue = 0x1E1;
inline constexpr node_id nid_search_activity_list = 0x201;
inline constexpr node_id nid_search_domain_object = 0x261;
inline constexpr node_id nid_search_gatherer_queue = 0x281;
inline constexpr node_id nid_search_gatherer_descriptor = 0x2A1;
inline constexpr node_id nid_search_gatherer_folder_queue = 0x321;

// Bits count from zero, so the mask is 2: id 0x6 is internal, id 0x4 is not.
inline constexpr bool is_internal_bid(block_id id) { return (id & 2) != 0; }

struct page_info {
  block_id id = 0;
  ulonglong address = 0;
};

struct block_info {
  block_id id = 0;
  ulonglong address = 0;
  // 16 bits hold the largest OST 2013 payload, 65512 bytes, but not its block image: with the
  // 24-byte trailer that is 65536, so aligned sizes need a wider type.
  unsigned short size = 0;           // stored size (trailer cb)
  unsigned short inflated_size = 0;  // differs from size only for compressed OST 2013 blocks
  unsigned short ref_count = 0;
};

struct node_info {
  node_id id = 0;
  block_id data_bid = 0;
  // In MS-PST a zero here means the node has no subnodes.
  block_id sub_bid = 0;
  node_id parent_id = 0;
};

struct SLENTRY_INFO {
  node_id id = 0;
  block_id data_bid = 0;
  block_id sub_bid = 0;
};

// Every field is 64 bits wide whatever the file stores, so ANSI and wide layouts share this
// record.
struct root_info {
  ulonglong fAMapValid = 0;
  ulonglong ibAMapLast = 0;
  ulonglong ibFileEof = 0;
  ulonglong cbAMapFree = 0;
  ulonglong cbPMapFree = 0;
};

using BBTLEAFENTRY_INFO = block_info;
using NBTLEAFENTRY_INFO = node_info;

// ---- exceptions -------------------------------------------------------------------------

class database_corrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class invalid_format : public database_corrupt {
 public:
  invalid_format() : database_corrupt("Unexpected Database Format") {}
};

class crc_fail : public database_corrupt {
 public:
  crc_fail(const std::string& message, ulonglong location, block_id id, unsigned int computed, unsigned int stored)
      : database_corrupt(message), m_location(location), m_id(id), m_computed(computed), m_stored(stored) {}
  ulonglong get_location() const { return m_location; }
  block_id get_id() const { return m_id; }
  unsigned int get_computed_crc() const { return m_computed; }
  unsigned int get_stored_crc() const { return m_stored; }

 private:
  ulonglong m_location;
  block_id m_id;
  unsigned int m_computed;
  unsigned int m_stored;
};

class sig_mismatch : public database_corrupt {
 public:
  // The signature mixes id and address, so both are kept along with the two results; the 16-bit
  // signatures widen to unsigned int without loss.
  sig_mismatch(const std::string& message, ulonglong address, block_id id, unsigned int computed, unsigned int stored)
      : database_corrupt(message), m_address(address), m_id(id), m_computed(computed), m_stored(stored) {}
  ulonglong get_address() const { return m_address; }
  block_id get_id() const { return m_id; }
  unsigned int get_computed_sig() const { return m_computed; }
  unsigned int get_stored_sig() const { return m_stored; }

 private:
  ulonglong m_address;
  block_id m_id;
  unsigned int m_computed;
  unsigned int m_stored;
};

class unexpected_page : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};

class unexpected_block : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};

// Each K makes an unrelated class: a handler for key_not_found<node_id> misses
// key_not_found<block_id>, and one for database_corrupt or std::runtime_error catches neither.
template <typename K>
class key_not_found : public std::exception {
 public:
  explicit key_not_found(const K& key) : m_key(key) {}
  const char* what() const noexcept override { return "key not found"; }
  // The reference points into the exception object, so copy the key if it must outlive the
  // handler.
  const K& which() const { return m_key; }

 private:
  K m_key;
};

template <typename K>
class duplicate_key : public std::exception {
 public:
  explicit duplicate_key(const K& key) : m_key(key) {}
  const char* what() const noexcept override {
    // The text is picked by key width alone: 8 bytes is a block_id, 4 a node_id. Another key type
    // of the same width gets the same wording.
    if constexpr (sizeof(K) == 8) return "Block already exists";
    else if constexpr (sizeof(K) == 4) return "Node already exists";
    else if constexpr (sizeof(K) == 2) return "Property already exists";
    else return "key already exists";
  }
  const K& which() const { return m_key; }

 private:
  K m_key;
};

class node_save_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class can_not_resize : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// As a logic_error, this passes by handlers for std::runtime_error.
class not_implemented : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// ---- forward declarations shared by the headers of the node database --------------------

class db_context;
using shared_db_ptr = std::shared_ptr<db_context>;
using weak_db_ptr = std::weak_ptr<db_context>;

class block;
class data_block;
class external_block;
class extended_block;
class subnode_block;
class subnode_leaf_block;
class subnode_nonleaf_block;
class node;
class node_impl;

template <typename K, typename V> class bt_page;
template <typename K, typename V> class bt_leaf_page;
template <typename K, typename V> class bt_nonleaf_page;

using bbt_page = bt_page<ulonglong, BBTLEAFENTRY_INFO>;
using nbt_page = bt_page<unsigned int, NBTLEAFENTRY_INFO>;
using bbt_leaf_page = bt_leaf_page<ulonglong, BBTLEAFENTRY_INFO>;
using nbt_leaf_page = bt_leaf_page<unsigned int, NBTLEAFENTRY_INFO>;
using bbt_nonleaf_page = bt_nonleaf_page<ulonglong, BBTLEAFENTRY_INFO>;
using nbt_nonleaf_page = bt_nonleaf_page<unsigned int, NBTLEAFENTRY_INFO>;

}  // namespace cvpst
