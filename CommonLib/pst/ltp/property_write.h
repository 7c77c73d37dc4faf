#pragma once
// Writing properties into a property context, and the typed message-property write that mirrors
// a value into the message's row of its folder's contents table.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pst/ltp/property.h"

namespace cvpst {

class table_impl;

inline constexpr unsigned short prop_type_mv_short = 0x1002;
inline constexpr unsigned short prop_type_mv_long = 0x1003;
inline constexpr unsigned short prop_type_mv_float = 0x1004;
inline constexpr unsigned short prop_type_mv_double = 0x1005;
inline constexpr unsigned short prop_type_mv_longlong = 0x1014;
inline constexpr unsigned short prop_type_mv_systime = 0x1040;
inline constexpr unsigned short prop_type_mv_binary = 0x1102;

// Bytes in pieces of one data block's payload each (in a Unicode file; the last may be
// shorter), so that a large value becomes the blocks of its subnode without another copy.
struct paged_bytes {
  static constexpr size_t page_size = 8176;
  std::vector<std::vector<unsigned char>> pages;
  size_t size = 0;
  // The pages back to back.
  std::vector<unsigned char> flatten() const;
  // Flat bytes cut into pages (moved whole when they fill one page at most).
  static paged_bytes from(std::vector<unsigned char>&& flat);
};

// The UTF-16LE text of a PT_UNICODE value, encoded already, or counted and made only when it
// is written (`later` set, bytes.size its length, no pages held): a body of many megabytes then
// goes into the file's blocks page by page and is never whole in memory.
struct utf16le_text {
  paged_bytes bytes;
  std::shared_ptr<const page_maker> later{};
  // Makes the pages of a text made later now (std::runtime_error when they cannot be made).
  void make_pages();
};

// Stores bytes as the value of a variable-size property: a value already held in a subnode is
// rewritten there; more than 3579 bytes go to a new subnode; else one heap allocation.
void write_prop_bytes(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& bytes);
// The same for a value held in pages: a new subnode takes the pages as its blocks where their
// size is the file's block payload; else they are copied.
void write_prop_pages(property_bag& bag, prop_tag tag, paged_bytes&& bytes);
// Stores a zero-length string or binary value (HNID 0), where a reader must find the property
// present but empty; every other write of an empty value stores nothing. Other types raise
// std::invalid_argument.
void write_empty_prop(property_bag& bag, prop_tag tag);
// Stores a 16-bit, 32-bit or boolean value in the property entry itself.
void write_inline_prop(property_bag& bag, prop_tag tag, uint32_t value);
// UTF-16LE text (a property stored as PT_STRING8 stays so, in the file's code page). An empty
// text writes nothing.
void write_string_prop(property_bag& bag, prop_tag tag, const std::wstring& text);
// Fixed-size multi-valued properties: the elements back to back, little-endian.
template <typename T>
void write_mv_fixed_prop(property_bag& bag, prop_tag tag, const std::vector<T>& elements);
// PT_MV_UNICODE: count, offsets from the value's start, then the UTF-16LE items.
void write_mv_string_prop(property_bag& bag, prop_tag tag, const std::vector<std::wstring>& strings);

// time_t to FILETIME.
long long time_t_to_filetime(time_t t);

// The value of write_message_prop; which alternative a tag takes follows from its type:
// integers (PT_SHORT, PT_LONG, PT_BOOLEAN, PT_I8, and PT_SYSTIME as a time_t) as long long,
// PT_STRING8 as std::string, PT_UNICODE as std::wstring or utf16le_text, PT_BINARY as bytes, PT_MV_SHORT as
// 16-bit integers, PT_MV_I8 and PT_MV_SYSTIME (time_t) as long long, PT_MV_UNICODE as strings.
using prop_value = std::variant<long long, std::string, std::wstring, std::vector<unsigned char>,
                                std::vector<int16_t>, std::vector<long long>, std::vector<std::wstring>, utf16le_text>;

// The typed property write of a message: into its bag, and into the contents-table row of
// row_id when contents is given and has that column. A value of the wrong alternative raises
// std::invalid_argument; a type without a writer is logged and changes nothing.
void write_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                        prop_tag tag, const prop_value& value);
// Only the contents-table part of write_message_prop: the cell of row_id, when contents has a
// column for tag. For a bag whose properties are in place already (a copy of another's).
void mirror_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                         prop_tag tag, const prop_value& value);
// The same, where a value held in pages is moved into the file's blocks instead of copied.
void write_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                        prop_tag tag, prop_value&& value);

// For a bag that holds (hold_bytes) what a detached bag (property_bag's detached constructor)
// made from the same writes: what is left of write_message_prop for one of them, in its order.
// The contents-table cell; and where the detached bag gave the value a placeholder (`deferred`),
// the value's subnode, made as the write would make it, its id put in the placeholder's place.
void replay_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                         prop_tag tag, prop_value&& value, bool deferred);
// The same for write_prop_pages of a value the detached bag gave a placeholder: its subnode.
void replay_prop_pages(property_bag& bag, prop_tag tag, paged_bytes&& bytes);

}  // namespace cvpst
