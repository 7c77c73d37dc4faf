#include "pst/ltp/property_write.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/text/DateTimeUtils.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/table.h"
#include "pst/ndb/ndb_format.h"

namespace cvpst {

namespace {

constexpr size_t heap_value_limit = heap_max_alloc_size - 1;  // larger values go to a subnode

bool is_inline_type(unsigned short type) {
  return type == prop_type_short || type == prop_type_long || type == prop_type_boolean;
}

void insert_entry(property_bag& bag, prop_tag tag, const disk::prop_entry& entry) {
  // A detached bag's placeholder stays until its subnode's id takes its place.
  if (bag.is_detached())
    if (const disk::prop_entry* current = bag.get_bth_root()->find(tag_id(tag));
        current && !is_inline_type(current->type) && is_subnode_id(current->id))
      throw detached_refusal("a value in a subnode written again");
  bag.replace_bth_root(bag.get_bth_root()->insert(tag_id(tag), entry));
}

// write_prop_pages and write_prop_bytes over the tag's current entry, looked up already (null:
// none). The entry lives in the tree, which the write changes: it is read before that.
void write_pages_over(property_bag& bag, prop_tag tag, paged_bytes&& bytes, const disk::prop_entry* current);
void write_bytes_over(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& bytes,
                      const disk::prop_entry* current);

template <typename T>
std::vector<unsigned char> as_bytes(const std::vector<T>& elements) {
  std::vector<unsigned char> bytes(elements.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), elements.data(), bytes.size());
  return bytes;
}

template <typename T>
const T& value_as(const prop_value& value, prop_tag tag) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  throw std::invalid_argument("value does not match the type of property " + std::to_string(tag));
}

// The contents-table row of the message and whether the table has a column for tag.
bool mirror_row(const std::shared_ptr<table_impl>& contents, node_id row_id, prop_tag tag, ulonglong& row) {
  // Most properties have no column: that is asked first, the row index only for the others.
  if (!contents || !contents->has_column(tag)) return false;
  // No row for this message: nothing to mirror.
  std::optional<ulonglong> found = contents->find_row(row_id);
  if (!found) return false;
  row = *found;
  return true;
}

// A PT_UNICODE value encoded already: the bag first, then the table's cell, as for wide text.
// The cell goes first, while the pages are still here: the table is another node, so the order
// changes no byte of either.
void write_utf16_value(property_bag& bag, const std::shared_ptr<table_impl>& contents, ulonglong row, bool mirror,
                       prop_tag tag, utf16le_text&& text) {
  // A text made later is made page by page into a new subnode; anywhere else it is made first.
  if (text.later && (mirror || text.bytes.size <= heap_value_limit || bag.get_bth_root()->find(tag_id(tag)))) {
    // Its pages are made where the message is read again, on the node owner's thread.
    if (bag.is_detached()) throw detached_refusal("a text made later is needed whole");
    text.make_pages();
  }
  if (mirror) {
    if (text.bytes.pages.size() == 1) contents->write_cell(row, tag, text.bytes.pages.front());
    else contents->write_cell(row, tag, text.bytes.flatten());
  }
  if (text.bytes.size == 0) return;
  if (const disk::prop_entry* current = bag.get_bth_root()->find(tag_id(tag));
      current && current->type == prop_type_string8) {
    const std::vector<unsigned char> flat = text.bytes.flatten();
    write_string_prop(bag, tag, CorvaneStringUtilities::UTF16LEBytesToWString(flat.data(), flat.size()));
  } else if (text.later) {
    const heapnode_id id =
        bag.is_detached() ? bag.defer_subnode() : create_value_subnode(bag.get_node(), text.bytes.size, *text.later).get_id();
    insert_entry(bag, tag, disk::prop_entry{tag_type(tag), id});
  } else {
    write_pages_over(bag, tag, std::move(text.bytes), current);
  }
}

}  // namespace

void utf16le_text::make_pages() {
  if (!later) return;
  paged_bytes made;
  const bool complete = (*later)([&](std::vector<unsigned char>&& page) {
    made.size += page.size();
    made.pages.push_back(std::move(page));
  });
  if (!complete || made.size != bytes.size) throw std::runtime_error("the text could not be read again as it was measured");
  bytes = std::move(made);
  later.reset();
}

std::vector<unsigned char> paged_bytes::flatten() const {
  std::vector<unsigned char> out;
  out.reserve(size);
  for (const std::vector<unsigned char>& page : pages) out.insert(out.end(), page.begin(), page.end());
  return out;
}

paged_bytes paged_bytes::from(std::vector<unsigned char>&& flat) {
  paged_bytes out;
  out.size = flat.size();
  if (flat.empty()) return out;
  if (flat.size() <= page_size) {
    out.pages.push_back(std::move(flat));
    return out;
  }
  out.pages.reserve((flat.size() + page_size - 1) / page_size);
  for (size_t at = 0; at < flat.size(); at += page_size)
    out.pages.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                           flat.begin() + static_cast<std::ptrdiff_t>(std::min(flat.size(), at + page_size)));
  return out;
}

void write_prop_pages(property_bag& bag, prop_tag tag, paged_bytes&& bytes) {
  write_pages_over(bag, tag, std::move(bytes), bag.get_bth_root()->find(tag_id(tag)));
}

void write_prop_bytes(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& bytes) {
  write_bytes_over(bag, tag, bytes, bag.get_bth_root()->find(tag_id(tag)));
}

namespace {

void write_pages_over(property_bag& bag, prop_tag tag, paged_bytes&& bytes, const disk::prop_entry* current) {
  // Small values go to the heap, and a value stored already is replaced where it is.
  if (bytes.size <= heap_value_limit || current) {
    // One page is written as it is (a conditional expression would copy it).
    if (bytes.pages.size() == 1) write_bytes_over(bag, tag, bytes.pages.front(), current);
    else write_bytes_over(bag, tag, bytes.flatten(), current);
    return;
  }
  const heapnode_id id = bag.is_detached() ? bag.defer_subnode() : create_value_subnode(bag.get_node(), std::move(bytes)).get_id();
  insert_entry(bag, tag, disk::prop_entry{tag_type(tag), id});
}

void write_bytes_over(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& bytes,
                      const disk::prop_entry* current) {
  const std::shared_ptr<heap_impl>& heap = bag.get_heap();
  disk::prop_entry entry{tag_type(tag), 0};
  heapnode_id old = 0;
  // An inline value is a number, not a reference to storage.
  if (current && !is_inline_type(current->type)) {
    old = current->id;
    if (is_subnode_id(old)) entry = *current;
  }
  if (is_subnode_id(old)) {
    if (bag.is_detached()) throw detached_refusal("a value in a subnode written again");
    node sub = lookup_subnode(*bag.get_node().get_impl(), old);
    sub.resize(bytes.size());
    if (!bytes.empty()) {
      if (sub.size() == 0) throw std::out_of_range("offset >= size()");
      sub.write(bytes.data(), bytes.size(), 0);
    }
    sub.save();
  } else if (bytes.size() > heap_value_limit) {
    entry.id = bag.is_detached() ? bag.defer_subnode() : create_value_subnode(bag.get_node(), bytes, true).get_id();
  } else if (old == 0) {
    entry.id = heap->allocate(bytes);
  } else {
    entry.id = heap->reallocate(old, bytes.size());
    // A value that shrank to nothing keeps an allocation of its own.
    if (entry.id == 0) entry.id = heap->allocate(0);
    if (!bytes.empty()) heap->write(entry.id, bytes);
  }
  insert_entry(bag, tag, entry);
}

}  // namespace

void write_inline_prop(property_bag& bag, prop_tag tag, uint32_t value) {
  insert_entry(bag, tag, disk::prop_entry{tag_type(tag), value});
}

void write_empty_prop(property_bag& bag, prop_tag tag) {
  const unsigned short type = tag_type(tag);
  if (type != prop_type_string8 && type != prop_type_unicode && type != prop_type_binary)
    throw std::invalid_argument("only a string or binary property can be stored empty");
  if (const disk::prop_entry* found = bag.get_bth_root()->find(tag_id(tag))) {
    const disk::prop_entry current = *found;
    // The old value's storage goes with it.
    if (!is_inline_type(current.type) && current.id != 0) {
      if (is_subnode_id(current.id) && bag.is_detached()) throw detached_refusal("a value in a subnode emptied");
      if (is_subnode_id(current.id)) delete_subnode(*bag.get_node().get_impl(), current.id);
      else bag.get_heap()->free(current.id);
    }
  }
  insert_entry(bag, tag, disk::prop_entry{type, 0});
}

void write_string_prop(property_bag& bag, prop_tag tag, const std::wstring& text) {
  if (text.empty()) return;
  if (bag.prop_exists(tag) && bag.get_prop_type(tag) == prop_type_string8) {
    write_prop_bytes(bag, with_prop_type(tag, prop_type_string8),
                     CorvaneStringUtilities::WStringToMultiBytes(text, string8_encoding(bag)));
    return;
  }
  write_prop_bytes(bag, tag, CorvaneStringUtilities::WStringToUTF16LEBytes(text));
}

template <typename T>
void write_mv_fixed_prop(property_bag& bag, prop_tag tag, const std::vector<T>& elements) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  write_prop_bytes(bag, tag, as_bytes(elements));
}
template void write_mv_fixed_prop<int16_t>(property_bag&, prop_tag, const std::vector<int16_t>&);
template void write_mv_fixed_prop<uint16_t>(property_bag&, prop_tag, const std::vector<uint16_t>&);
template void write_mv_fixed_prop<int32_t>(property_bag&, prop_tag, const std::vector<int32_t>&);
template void write_mv_fixed_prop<uint32_t>(property_bag&, prop_tag, const std::vector<uint32_t>&);
template void write_mv_fixed_prop<long long>(property_bag&, prop_tag, const std::vector<long long>&);
template void write_mv_fixed_prop<double>(property_bag&, prop_tag, const std::vector<double>&);

namespace {

std::vector<unsigned char> mv_string_bytes(const std::vector<std::wstring>& strings) {
  std::vector<std::vector<unsigned char>> items;
  for (const std::wstring& s : strings) items.push_back(CorvaneStringUtilities::WStringToUTF16LEBytes(s));
  std::vector<unsigned char> out(4 + 4 * items.size());
  EncodeFixed32(out.data(), static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    EncodeFixed32(out.data() + 4 + 4 * i, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), items[i].begin(), items[i].end());
  }
  return out;
}

}  // namespace

void write_mv_string_prop(property_bag& bag, prop_tag tag, const std::vector<std::wstring>& strings) {
  write_prop_bytes(bag, tag, mv_string_bytes(strings));
}

long long time_t_to_filetime(time_t t) {
  return static_cast<long long>(t) * CorvaneMIMEEngineCommon::kFiletimeTicksPerSecond +
         CorvaneMIMEEngineCommon::kFiletimeTicksFrom1601To1970;
}

namespace {

// The typed write into the bag (unless to_bag is off) and the contents-table row.
void write_typed(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id, prop_tag tag,
                 const prop_value& value, bool to_bag) {
  ulonglong row = 0;
  const bool mirror = mirror_row(contents, row_id, tag, row);
  const unsigned short type = tag_type(tag);
  // Multi-valued values and types without a writer have no cell.
  if (!to_bag && (!mirror || (type & 0x1000) != 0)) return;
  switch (type) {
    case prop_type_short:
    case prop_type_long:
    case prop_type_boolean: {
      long long v = value_as<long long>(value, tag);
      uint32_t stored = type == prop_type_short     ? static_cast<uint16_t>(v)
                        : type == prop_type_boolean ? static_cast<uint8_t>(v)
                                                    : static_cast<uint32_t>(v);
      if (to_bag) write_inline_prop(bag, tag, stored);
      if (mirror) {
        long long cell = type == prop_type_short ? static_cast<int16_t>(v)
                         : type == prop_type_long ? static_cast<int32_t>(v)
                                                  : static_cast<uint8_t>(v);
        contents->set_cell_value(row, tag, static_cast<ulonglong>(cell));
      }
      return;
    }
    case prop_type_longlong:
    case prop_type_systime: {
      long long v = value_as<long long>(value, tag);
      if (type == prop_type_systime) v = time_t_to_filetime(static_cast<time_t>(v));
      if (to_bag) {
        std::vector<unsigned char> bytes(8);
        EncodeFixed64(bytes.data(), static_cast<uint64_t>(v));
        write_prop_bytes(bag, tag, bytes);
      }
      if (mirror) contents->set_cell_value(row, tag, static_cast<ulonglong>(v));
      return;
    }
    case prop_type_string8: {
      const std::string& s = value_as<std::string>(value, tag);
      std::vector<unsigned char> bytes(s.begin(), s.end());
      if (to_bag && !bytes.empty()) write_prop_bytes(bag, tag, bytes);
      // The table takes UTF-16LE text and stores it in the file's code page.
      if (mirror)
        contents->write_cell(row, tag, CorvaneStringUtilities::WStringToUTF16LEBytes(
                                           CorvaneStringUtilities::MultiBytesToWString(bytes, string8_encoding(bag))));
      return;
    }
    case prop_type_unicode: {
      if (const auto* text = std::get_if<utf16le_text>(&value)) {
        if (!to_bag) {
          utf16le_text made(*text);
          made.make_pages();
          contents->write_cell(row, tag, made.bytes.flatten());
          return;
        }
        // A detached bag takes only the size of a value bound for a subnode of its own: the pages
        // stay with the caller, who writes them into the node's subnode.
        const bool to_subnode = bag.is_detached() && !mirror && text->bytes.size > heap_value_limit &&
                                !bag.get_bth_root()->find(tag_id(tag));
        write_utf16_value(bag, contents, row, mirror, tag,
                          to_subnode ? utf16le_text{paged_bytes{{}, text->bytes.size}} : utf16le_text(*text));
        return;
      }
      const std::wstring& s = value_as<std::wstring>(value, tag);
      if (to_bag) write_string_prop(bag, tag, s);
      if (mirror) contents->write_cell(row, tag, CorvaneStringUtilities::WStringToUTF16LEBytes(s));
      return;
    }
    case prop_type_binary: {
      const auto& bytes = value_as<std::vector<unsigned char>>(value, tag);
      if (to_bag && !bytes.empty()) write_prop_bytes(bag, tag, bytes);
      if (mirror) contents->write_cell(row, tag, bytes);
      return;
    }
    case prop_type_mv_short:
      write_mv_fixed_prop(bag, tag, value_as<std::vector<int16_t>>(value, tag));
      return;
    case prop_type_mv_longlong:
      write_mv_fixed_prop(bag, tag, value_as<std::vector<long long>>(value, tag));
      return;
    case prop_type_mv_systime: {
      std::vector<long long> times = value_as<std::vector<long long>>(value, tag);
      for (long long& t : times) t = time_t_to_filetime(static_cast<time_t>(t));
      write_mv_fixed_prop(bag, tag, times);
      return;
    }
    case prop_type_mv_unicode:
      write_mv_string_prop(bag, tag, value_as<std::vector<std::wstring>>(value, tag));
      return;
    default:
      if (!to_bag) return;
      // Named where the item is written, not on the thread that makes a bag ahead.
      if (bag.is_detached()) throw detached_refusal("a type without a writer");
      CorvaneMIMEEngineCommon::ErrorPrintf("ERROR: property 0x%08X has a type that cannot be written; not stored\n",
                                           tag);
      return;
  }
}

}  // namespace

void write_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                        prop_tag tag, const prop_value& value) {
  write_typed(bag, contents, row_id, tag, value, true);
}

void mirror_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                         prop_tag tag, const prop_value& value) {
  write_typed(bag, contents, row_id, tag, value, false);
}

void write_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                        prop_tag tag, prop_value&& value) {
  if (auto* text = std::get_if<utf16le_text>(&value); text && tag_type(tag) == prop_type_unicode) {
    ulonglong row = 0;
    const bool mirror = mirror_row(contents, row_id, tag, row);
    write_utf16_value(bag, contents, row, mirror, tag, std::move(*text));
    return;
  }
  write_message_prop(bag, contents, row_id, tag, static_cast<const prop_value&>(value));
}

namespace {

// The bytes write_typed stores for a value of a type that goes through write_prop_bytes.
std::vector<unsigned char> stored_bytes(prop_tag tag, const prop_value& value) {
  switch (tag_type(tag)) {
    case prop_type_unicode:
      return CorvaneStringUtilities::WStringToUTF16LEBytes(value_as<std::wstring>(value, tag));
    case prop_type_string8: {
      const std::string& s = value_as<std::string>(value, tag);
      return std::vector<unsigned char>(s.begin(), s.end());
    }
    case prop_type_binary:
      return value_as<std::vector<unsigned char>>(value, tag);
    case prop_type_mv_short:
      return as_bytes(value_as<std::vector<int16_t>>(value, tag));
    case prop_type_mv_longlong:
      return as_bytes(value_as<std::vector<long long>>(value, tag));
    case prop_type_mv_systime: {
      std::vector<long long> times = value_as<std::vector<long long>>(value, tag);
      for (long long& t : times) t = time_t_to_filetime(static_cast<time_t>(t));
      return as_bytes(times);
    }
    case prop_type_mv_unicode:
      return mv_string_bytes(value_as<std::vector<std::wstring>>(value, tag));
    default:
      throw std::logic_error("no value of this type goes to a subnode");
  }
}

}  // namespace

void replay_prop_pages(property_bag& bag, prop_tag tag, paged_bytes&& bytes) {
  const node sub = create_value_subnode(bag.get_node(), std::move(bytes));
  insert_entry(bag, tag, disk::prop_entry{tag_type(tag), sub.get_id()});
}

void replay_message_prop(property_bag& bag, const std::shared_ptr<table_impl>& contents, node_id row_id,
                         prop_tag tag, prop_value&& value, bool deferred) {
  if (!deferred) {
    mirror_message_prop(bag, contents, row_id, tag, value);
    return;
  }
  if (auto* text = std::get_if<utf16le_text>(&value); text && tag_type(tag) == prop_type_unicode) {
    // write_utf16_value's order: the cell, then the subnode (made page by page when it is made later).
    ulonglong row = 0;
    const bool mirror = mirror_row(contents, row_id, tag, row);
    if (text->later && mirror) text->make_pages();
    if (mirror) {
      if (text->bytes.pages.size() == 1) contents->write_cell(row, tag, text->bytes.pages.front());
      else contents->write_cell(row, tag, text->bytes.flatten());
    }
    const node sub = text->later ? create_value_subnode(bag.get_node(), text->bytes.size, *text->later)
                                 : create_value_subnode(bag.get_node(), std::move(text->bytes));
    insert_entry(bag, tag, disk::prop_entry{tag_type(tag), sub.get_id()});
    return;
  }
  // Every other value went through write_prop_bytes: the subnode, then the cell.
  const node sub = create_value_subnode(bag.get_node(), stored_bytes(tag, value), true);
  insert_entry(bag, tag, disk::prop_entry{tag_type(tag), sub.get_id()});
  mirror_message_prop(bag, contents, row_id, tag, value);
}

}  // namespace cvpst
