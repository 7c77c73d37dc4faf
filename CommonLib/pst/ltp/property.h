#pragma once
// Objects with properties: the read interface, property contexts (MS-PST 2.3.3) and typed
// reads.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/prop_tags.h"

namespace CorvaneStringUtilities {
class TextEncodingInfo;
}

namespace cvpst {

using prop_id = unsigned short;

inline constexpr prop_id tag_id(prop_tag tag) { return static_cast<prop_id>(tag >> 16); }
inline constexpr unsigned short tag_type(prop_tag tag) { return static_cast<unsigned short>(tag & 0xFFFF); }

// Property types (MS-OXCDATA).
enum prop_type : unsigned short {
  prop_type_short = 0x0002,
  prop_type_long = 0x0003,
  prop_type_float = 0x0004,
  prop_type_double = 0x0005,
  prop_type_currency = 0x0006,
  prop_type_apptime = 0x0007,
  prop_type_error = 0x000A,
  prop_type_boolean = 0x000B,
  prop_type_object = 0x000D,
  prop_type_longlong = 0x0014,
  prop_type_string8 = 0x001E,
  prop_type_unicode = 0x001F,
  prop_type_systime = 0x0040,
  prop_type_guid = 0x0048,
  prop_type_binary = 0x0102,
  prop_type_mv_apptime = 0x1007,
  prop_type_mv_string8 = 0x101E,
  prop_type_mv_unicode = 0x101F,
};

// A write that a bag on a detached heap cannot make as the node's own bag would, for it needs
// the node or the file (a value rewritten in its subnode, a subnode deleted, the file's code
// page): the node's owner makes the writes instead.
class detached_refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class const_property_object {
 public:
  virtual ~const_property_object() = default;
  virtual std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const = 0;
  virtual std::vector<prop_tag> get_prop_list() const = 0;
  virtual unsigned short get_prop_type(prop_tag tag) const = 0;
  virtual bool prop_exists(prop_tag tag) const = 0;
  virtual ulonglong size(prop_tag tag) const = 0;
  virtual hnid_stream_device open_prop_stream(prop_tag tag) = 0;
  virtual unsigned char get_value_1(prop_tag tag) const = 0;
  virtual unsigned short get_value_2(prop_tag tag) const = 0;
  virtual unsigned int get_value_4(prop_tag tag) const = 0;
  virtual ulonglong get_value_8(prop_tag tag) const = 0;
  virtual std::vector<unsigned char> get_value_variable(prop_tag tag) const = 0;
};

// A property context over one node.
class property_bag : public const_property_object {
 public:
  // Opens (an empty node: creates) the heap with the property-context signature on a private
  // copy of the node, and the property tree (created when the heap has none).
  explicit property_bag(const node& n);
  // The same, holding the properties in memory from the start (hold_in_memory): for a new item.
  struct held_t {};
  static constexpr held_t held{};
  property_bag(const node& n, held_t);
  // A bag on a detached heap (heap_impl::detached), made where the node and the file may not be
  // touched: its writes give the heap the bytes the node's held bag gets from the same steps,
  // but a value that needs a subnode of its own gets a placeholder subnode id in its entry (the
  // node's owner makes the subnode and puts its id there: the entry's size and place do not
  // change), and a write that needs the node or the file throws detached_refusal.
  explicit property_bag(std::shared_ptr<heap_impl> detached_heap);
  // A second, independent view of the same node's properties.
  property_bag(const property_bag& other);
  property_bag& operator=(const property_bag&) = delete;

  std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> get_text_encoding_info() const override;
  std::vector<prop_tag> get_prop_list() const override;
  unsigned short get_prop_type(prop_tag tag) const override;
  bool prop_exists(prop_tag tag) const override;
  ulonglong size(prop_tag tag) const override;
  hnid_stream_device open_prop_stream(prop_tag tag) override;
  unsigned char get_value_1(prop_tag tag) const override;
  unsigned short get_value_2(prop_tag tag) const override;
  unsigned int get_value_4(prop_tag tag) const override;
  ulonglong get_value_8(prop_tag tag) const override;
  std::vector<unsigned char> get_value_variable(prop_tag tag) const override;

  const std::shared_ptr<prop_bth_node>& get_bth_root() const { return m_root; }
  void replace_bth_root(std::shared_ptr<prop_bth_node> root) { m_root = std::move(root); }
  const std::shared_ptr<heap_impl>& get_heap() const { return m_root->get_heap(); }
  // The node; its data is current only when no properties are held (write_held).
  const node& get_node() const { return get_heap()->get_node(); }

  // Keeps the properties in memory while a new item is filled one property at a time, instead
  // of rewriting the node's blocks at every write; reads see every write. write_held puts them
  // into the node: before anything reads the node's data (its size) or saves it.
  void hold_in_memory() { get_heap()->hold_data(); }
  void write_held() { get_heap()->write_held_data(); }
  // Holds these bytes as the node's data (heap_impl::hold_bytes) and reads its properties from
  // them: the held data of another bag filled by the same steps.
  void hold_bytes(const std::vector<unsigned char>& data);

  bool is_detached() const { return get_heap()->is_detached(); }
  // A placeholder for the subnode of a value of a detached bag; values that took one, in order.
  heapnode_id defer_subnode();
  unsigned int deferred_subnodes() const { return m_deferred; }

 private:
  std::shared_ptr<prop_bth_node> m_root;
  unsigned int m_deferred = 0;
};

// All tags of a property tree, in ascending id order.
std::vector<prop_tag> collect_prop_tags(const prop_bth_node& root);

// The bytes of the value behind an HNID of a node's heap: a heap allocation or a subnode's data.
std::vector<unsigned char> read_hnid_value(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid);
ulonglong hnid_value_size(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid);
hnid_stream_device open_hnid_stream(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid);

// A new subnode (NID type 0x1F) of owner holding bytes; saved at once when save is set.
node create_value_subnode(const node& owner, const std::vector<unsigned char>& bytes, bool save);
struct paged_bytes;
// The same from pages, each released as soon as it is written; the subnode is saved.
node create_value_subnode(const node& owner, paged_bytes&& bytes);
// Makes the pages of a value in order (paged_bytes::page_size bytes each, the last shorter),
// handing each to `take`; false when it cannot make them all, or not the bytes it counted.
using page_maker = std::function<bool(const std::function<void(std::vector<unsigned char>&&)>& take)>;
// A new value subnode of `size` bytes from pages made one at a time, saved; std::runtime_error,
// and nothing of the value left in the file's trees, when they are not the bytes counted.
node create_value_subnode(const node& owner, ulonglong size, const page_maker& make);

// ---- typed reads ------------------------------------------------------------------------

// Reads that allow a property to be missing, for readers of items. Tag 0 is no property at
// all: it is what named_prop_tag (nameid.h) gives a name the file lacks, so such a value reads
// as missing too. A property that is there but cannot be read still throws.
inline bool has_prop(const const_property_object& obj, prop_tag tag) { return tag != 0 && obj.prop_exists(tag); }
// The text (PT_UNICODE or PT_STRING8) of tag; empty when it is missing.
std::wstring read_text_or_empty(const const_property_object& obj, prop_tag tag);

// The encoding for 8-bit strings of an object: the file's own, else code page 1252.
std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> string8_encoding(const const_property_object& obj);

template <typename T>
T read_prop(const const_property_object& obj, prop_tag tag);
template <>
std::wstring read_prop<std::wstring>(const const_property_object& obj, prop_tag tag);

// FILETIME (100 ns since 1601) and OLE dates (days since 1899-12-30) to time_t.
time_t filetime_to_time_t(ulonglong filetime);
time_t oledate_to_time_t(double days);
time_t read_time_t_prop(const const_property_object& obj, prop_tag tag);
// A PT_DOUBLE (or PT_APPTIME) value, read little-endian as the file stores it; empty when the
// stored value is not 8 bytes long.
std::optional<double> read_double_prop(const const_property_object& obj, prop_tag tag);
// Items of a variable-size multi-valued property.
std::vector<std::vector<unsigned char>> read_mv_prop(const const_property_object& obj, prop_tag tag);
std::vector<std::wstring> read_mv_string_prop(const const_property_object& obj, prop_tag tag);
std::vector<time_t> read_mv_time_prop(const const_property_object& obj, prop_tag tag);

}  // namespace cvpst
