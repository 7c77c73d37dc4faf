/*
 * Reads the properties of a node by looking up an entry in a B-tree on the node's heap, keyed by
 * property id, and turning the stored value into text, times, numbers or lists. An entry holds
 * either a small value itself or an HNID, which leads to a heap allocation or to a subnode's data.
 * The bag owns the tree root, and reaches heap and node through it, so whatever changes the heap's
 * data wholesale must also reopen the root. The typed reads at the end use only the abstract
 * property interface, so they work on objects other than a bag too. Separate helpers create the
 * subnodes for values, either from bytes at hand or page by page.
 */
#include "pst/ltp/property.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/text/DateTimeUtils.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/ndb_format.h"

namespace cvpst {

using CorvaneStringUtilities::TextEncodingInfo;

namespace {

std::shared_ptr<prop_bth_node> open_prop_tree(const std::shared_ptr<heap_impl>& heap) {
  return heap->open_bth<unsigned short, disk::prop_entry>(heap->get_root_id());
}

// Only the id half of the tag takes part in the lookup. 0x0037001E and 0x0037001F find the same
// entry, so callers that care about the type must ask for the stored one.
const disk::prop_entry& lookup_entry(const prop_bth_node& root, prop_tag tag) { return root.lookup(tag_id(tag)); }

}  // namespace

// ---- values behind HNIDs ----------------------------------------------------------------

std::vector<unsigned char> read_hnid_value(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid) {
  // One id field serves both kinds of storage: the id itself tells whether the bytes are in a
  // subnode of the heap's node or in the heap. The size and stream variants below make the same
  // choice.
  if (is_subnode_id(hnid)) return lookup_subnode(*heap->get_node().get_impl(), hnid).read_all();
  return heap->read(hnid);
}

ulonglong hnid_value_size(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid) {
  if (is_subnode_id(hnid)) return lookup_subnode(*heap->get_node().get_impl(), hnid).size();
  return heap->size(hnid);
}

hnid_stream_device open_hnid_stream(const std::shared_ptr<heap_impl>& heap, heapnode_id hnid) {
  if (is_subnode_id(hnid)) return hnid_stream_device(lookup_subnode(*heap->get_node().get_impl(), hnid));
  return hnid_stream_device(heap, hnid);
}

node create_value_subnode(const node& owner, const std::vector<unsigned char>& bytes, bool save) {
  node owner_handle = owner;
  node sub = owner_handle.create_subnode(owner.get_impl()->get_db()->alloc_nid(nid_type_ltp));
  sub.resize(bytes.size());
  // An empty value still gets its subnode, of size 0, but no write.
  if (!bytes.empty()) {
    if (sub.size() == 0) throw std::out_of_range("offset >= size()");
    sub.write(bytes.data(), bytes.size(), 0);
  }
  // Without save the new subnode is left unsaved, and saving it is up to the caller.
  if (save) sub.save();
  return sub;
}

node create_value_subnode(const node& owner, paged_bytes&& bytes) {
  node owner_handle = owner;
  node sub = owner_handle.create_subnode(owner.get_impl()->get_db()->alloc_nid(nid_type_ltp));
  // The subnode is sized once, up front, so bytes.size has to equal the sum of the page sizes; the
  // loop does not check this.
  sub.resize(bytes.size);
  if (bytes.size != 0 && sub.size() == 0) throw std::out_of_range("offset >= size()");
  // Page by page, each taken as its block where it fills one (else copied and freed): the value
  // is never held twice.
  ulonglong offset = 0;
  for (std::vector<unsigned char>& page : bytes.pages) {
    // The length is taken before the write, because write_page may take over the page's storage
    // and the offset must still advance by the full page.
    const size_t n = page.size();
    sub.write_page(page, offset);
    offset += n;
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // capacity.
    std::vector<unsigned char>().swap(page);
  }
  sub.save();
  return sub;
}

namespace {

// Gives up the references of a data tree's blocks without reading its leaves (their ids are in
// the extended blocks above them): blocks never saved are not in the block tree and change
// nothing there.
void release_data_tree(const shared_db_ptr& db, data_block* b, std::vector<bbt_update_action>& out) {
  if (!b) return;
  if (b->get_id() != 0) out.push_back(db->make_bbt_update_action(block_info{b->get_id(), 0, 0, 0, 0}, true));
  auto* ext = as_extended(b);
  if (!ext) return;
  for (size_t i = 0; i < ext->get_child_count(); ++i) {
    // A child already in memory is walked as an object, since it may hold changes or have no id
    // yet. Otherwise only its id is known, and id 0 means there is nothing to release.
    if (std::shared_ptr<data_block> child = extended_block_get_child(*ext, i, false)) {
      release_data_tree(db, child.get(), out);
    } else if (const block_id id = ext->get_child_block_id(i); id != 0) {
      // At level 1 the children are leaves, so the id is enough. Higher up, the child is itself an
      // extended block and has to be read to learn the ids below it.
      if (ext->get_level() == 1) out.push_back(db->make_bbt_update_action(block_info{id, 0, 0, 0, 0}, true));
      else release_data_tree(db, db->read_data_block(db, id).get(), out);
    }
  }
}

}  // namespace

node create_value_subnode(const node& owner, ulonglong size, const page_maker& make) {
  node owner_handle = owner;
  node sub = owner_handle.create_subnode(owner.get_impl()->get_db()->alloc_nid(nid_type_ltp));
  sub.resize(size);
  if (size != 0 && sub.size() == 0) throw std::out_of_range("offset >= size()");
  ulonglong offset = 0;
  bool fits = true;
  try {
    // Each page into its block as it comes; the blocks of a value of many megabytes go to the
    // file as they fill, where the subnode's save would place them.
    const bool made = make([&](std::vector<unsigned char>&& page) {
      // offset never exceeds size, so the subtraction cannot wrap. With size 10000 and offset
      // 8000, a page of 2500 bytes is more than the 2000 left: it is refused, and so is each page
      // after it. The failure is raised only once make has returned.
      if (!fits || page.size() > size - offset) {
        fits = false;
        return;
      }
      const size_t n = page.size();
      sub.write_page(page, offset);
      offset += n;
      std::vector<unsigned char>().swap(page);
      write_filled_children(*sub.get_impl(), offset);
    });
    // Too few bytes are caught by the offset, too many by fits, and a maker that gave up by its
    // own result.
    if (!made || !fits || offset != size)
      throw std::runtime_error("the text could not be read again as it was measured");
  } catch (...) {
    // The blocks written already are named by no node: their entries and places go again.
    const shared_db_ptr& db = sub.get_impl()->get_db();
    std::vector<bbt_update_action> releases;
    release_data_tree(db, sub.get_impl()->get_data_block_ptr().get(), releases);
    db->update_bbt(releases);
    throw;
  }
  sub.save();
  return sub;
}

// ---- property_bag -----------------------------------------------------------------------

namespace {

std::shared_ptr<prop_bth_node> open_creating_tree(std::shared_ptr<heap_impl> heap) {
  // Root id 0 means the heap has no property tree yet. The new root must be set before
  // open_prop_tree, which starts from the heap's root id.
  if (heap->get_root_id() == 0) heap->set_root_id(create_bth<unsigned short, disk::prop_entry>(*heap));
  return open_prop_tree(heap);
}

}  // namespace

property_bag::property_bag(const node& n) : m_root(open_creating_tree(heap_impl::open_creating(n, heap_sig_pc))) {}

property_bag::property_bag(const node& n, held_t)
    : m_root(open_creating_tree(heap_impl::open_creating_held(n, heap_sig_pc))) {}

property_bag::property_bag(std::shared_ptr<heap_impl> detached_heap) {
  // Checked in the body, before the heap is moved from or a tree is created on it.
  if (!detached_heap || !detached_heap->is_detached()) throw std::invalid_argument("not a detached heap");
  m_root = open_creating_tree(std::move(detached_heap));
}

heapnode_id property_bag::defer_subnode() {
  if (!is_detached()) throw std::logic_error("only a detached bag defers its subnodes");
  // The counter is raised first, so placeholders are numbered 1, 2, 3 and the last number equals
  // deferred_subnodes().
  return make_nid(nid_type_ltp, ++m_deferred);
}

namespace {

// The node of a bag with what it holds written first, so that a second view sees it.
const node& written_node(const property_bag& bag) {
  bag.get_heap()->write_held_data();
  return bag.get_node();
}

}  // namespace

// The count of deferred subnodes is not copied; the new view starts at 0.
property_bag::property_bag(const property_bag& other)
    : const_property_object(), m_root(open_prop_tree(heap_impl::open_copy(written_node(other)))) {}

void property_bag::hold_bytes(const std::vector<unsigned char>& data) {
  // A shared_ptr copy keeps the heap alive while m_root is replaced. The tree must be reopened
  // because the old root was read from the data held before.
  std::shared_ptr<heap_impl> heap = get_heap();
  heap->hold_bytes(data);
  m_root = open_prop_tree(heap);
}

std::shared_ptr<TextEncodingInfo> property_bag::get_text_encoding_info() const {
  if (is_detached()) throw detached_refusal("the file's code page is not known here");
  return get_heap()->get_db()->get_text_encoding_info();
}

std::vector<prop_tag> collect_prop_tags(const prop_bth_node& root) {
  std::vector<prop_tag> tags;
  // An empty tree returns here, so iteration never starts on one.
  if (root.num_values() == 0) return tags;
  for (auto it = root.begin_iteration(), end = root.end_iteration(); it != end; it.advance())
    tags.push_back(make_prop_tag(it.key(), it.value().type));
  return tags;
}

std::vector<prop_tag> property_bag::get_prop_list() const { return collect_prop_tags(*m_root); }

unsigned short property_bag::get_prop_type(prop_tag tag) const { return lookup_entry(*m_root, tag).type; }

bool property_bag::prop_exists(prop_tag tag) const { return m_root->contains(tag_id(tag)); }

unsigned char property_bag::get_value_1(prop_tag tag) const {
  // Values of up to four bytes sit in the entry's id field, and the narrower reads keep its low
  // bytes: 0x00000101 reads as 0x01 here and as 0x0101 in get_value_2.
  return static_cast<unsigned char>(lookup_entry(*m_root, tag).id);
}
unsigned short property_bag::get_value_2(prop_tag tag) const {
  return static_cast<unsigned short>(lookup_entry(*m_root, tag).id);
}
unsigned int property_bag::get_value_4(prop_tag tag) const { return lookup_entry(*m_root, tag).id; }

std::vector<unsigned char> property_bag::get_value_variable(prop_tag tag) const {
  // For variable-size values the same four-byte field is an HNID. Calling this, size() or
  // open_prop_stream() for a value stored in the entry would take the value for an id.
  return read_hnid_value(get_heap(), get_value_4(tag));
}

ulonglong property_bag::get_value_8(prop_tag tag) const {
  std::vector<unsigned char> bytes = get_value_variable(tag);
  // A shorter value would be read past its end.
  if (bytes.size() < 8) throw database_corrupt("8-byte property value shorter than 8 bytes");
  return DecodeFixed64(bytes.data());
}

ulonglong property_bag::size(prop_tag tag) const { return hnid_value_size(get_heap(), get_value_4(tag)); }

hnid_stream_device property_bag::open_prop_stream(prop_tag tag) { return open_hnid_stream(get_heap(), get_value_4(tag)); }

// ---- typed reads ------------------------------------------------------------------------

std::shared_ptr<TextEncodingInfo> string8_encoding(const const_property_object& obj) {
  std::shared_ptr<TextEncodingInfo> info = obj.get_text_encoding_info();
  return info ? info : TextEncodingInfo::GetEncodingInfo(1252);
}

namespace {

std::wstring decode_unicode(const std::vector<unsigned char>& bytes) {
  // A leading 01 00 01 00 is skipped when text follows it: 01 00 01 00 41 00 gives "A". A value of
  // exactly those four bytes is decoded as it stands.
  size_t skip = bytes.size() > 4 && bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0 ? 4 : 0;
  return CorvaneStringUtilities::UTF16LEBytesToWString(bytes.data() + skip, bytes.size() - skip);
}

time_t value_to_time_t(ulonglong raw, bool apptime) {
  if (!apptime) return filetime_to_time_t(raw);
  double days;
  // The eight bytes are the bit pattern of a double, so they are copied, not converted as a
  // number.
  std::memcpy(&days, &raw, sizeof days);
  return oledate_to_time_t(days);
}

}  // namespace

template <>
std::wstring read_prop<std::wstring>(const const_property_object& obj, prop_tag tag) {
  std::vector<unsigned char> bytes = obj.get_value_variable(tag);
  // The stored type decides the decoding, not the type in the caller's tag, so a Unicode tag still
  // reads an 8-bit string correctly. On a detached bag the 8-bit branch throws detached_refusal
  // through string8_encoding.
  if (obj.get_prop_type(tag) == prop_type_string8) {
    // The 8-bit form of the same prefix is 01 01, skipped only when more bytes follow.
    size_t skip = bytes.size() > 2 && bytes[0] == 1 && bytes[1] == 1 ? 2 : 0;
    return CorvaneStringUtilities::MultiBytesToWString(bytes.data() + skip, bytes.size() - skip,
                                                      string8_encoding(obj));
  }
  return decode_unicode(bytes);
}

std::wstring read_text_or_empty(const const_property_object& obj, prop_tag tag) {
  return has_prop(obj, tag) ? read_prop<std::wstring>(obj, tag) : std::wstring();
}

time_t filetime_to_time_t(ulonglong filetime) {
  constexpr __int128 epoch = CorvaneMIMEEngineCommon::kFiletimeTicksFrom1601To1970;
  // Taken as signed, then widened to 128 bits so that subtracting the epoch cannot overflow.
  // Division truncates toward zero: 1.5 seconds after 1970 gives 1, half a second before it gives
  // 0, and a FILETIME of 0 gives -11644473600.
  auto v = static_cast<__int128>(static_cast<long long>(filetime));
  return static_cast<time_t>((v - epoch) / CorvaneMIMEEngineCommon::kFiletimeTicksPerSecond);
}

time_t oledate_to_time_t(double days) {
  // Days since 1899-12-30.
  double seconds = (days - static_cast<double>(CorvaneMIMEEngineCommon::kDaysFrom1899To1970)) * 86400.0;
  // Converting a NaN, an infinity or a value beyond the 64-bit range to an integer is undefined,
  // so these throw first; 9.2e18 lies just under 2^63. An ordinary date such as 25570.5 is 1.5
  // days past 1970 and gives 129600.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18) throw std::out_of_range("date out of range");
  return static_cast<time_t>(seconds);
}

time_t read_time_t_prop(const const_property_object& obj, prop_tag tag) {
  ulonglong raw = obj.get_value_8(tag);
  return value_to_time_t(raw, obj.get_prop_type(tag) == prop_type_apptime);
}

std::optional<double> read_double_prop(const const_property_object& obj, prop_tag tag) {
  const std::vector<unsigned char> bytes = obj.get_value_variable(tag);
  if (bytes.size() != sizeof(double)) return std::nullopt;
  return std::bit_cast<double>(DecodeFixed64(bytes.data()));
}

// The value starts with a 32-bit count, then one 32-bit offset per item, counted from the start of
// the value, then the items. For items of 3 and 2 bytes: count 2, offsets 12 and 15, 17 bytes in
// all, giving the ranges 12 to 15 and 15 to 17.
std::vector<std::vector<unsigned char>> read_mv_prop(const const_property_object& obj, prop_tag tag) {
  std::vector<unsigned char> bytes = obj.get_value_variable(tag);
  if (bytes.size() < 4) throw std::length_error("mv prop too short");
  const uint32_t count = DecodeFixed32(bytes.data());
  // 64-bit arithmetic: a count from the file cannot wrap the bound.
  if (4 + 4 * static_cast<ulonglong>(count) > bytes.size()) throw std::length_error("mv prop too short");
  std::vector<std::vector<unsigned char>> items;
  // Reserved only after the bound check, so a corrupt count cannot ask for more items than the
  // value has room to list.
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = DecodeFixed32(bytes.data() + 4 + 4 * static_cast<size_t>(i));
    // An item ends where the next one starts; the last has no successor and runs to the end of the
    // value.
    const uint32_t end = i + 1 < count ? DecodeFixed32(bytes.data() + 4 + 4 * static_cast<size_t>(i + 1))
                                       : static_cast<uint32_t>(bytes.size());
    // With start at most end and end within the value, both iterators are valid. Equal offsets
    // give an empty item.
    if (end < start || end > bytes.size()) throw std::length_error("inconsistent mv prop toc");
    items.emplace_back(bytes.begin() + start, bytes.begin() + end);
  }
  return items;
}

std::vector<std::wstring> read_mv_string_prop(const const_property_object& obj, prop_tag tag) {
  std::vector<std::vector<unsigned char>> items = read_mv_prop(obj, tag);
  bool string8 = obj.get_prop_type(tag) == prop_type_mv_string8;
  std::vector<std::wstring> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (string8) out.push_back(CorvaneStringUtilities::MultiBytesToWString(item, string8_encoding(obj)));
    else out.push_back(decode_unicode(item));
  }
  return out;
}

std::vector<time_t> read_mv_time_prop(const const_property_object& obj, prop_tag tag) {
  std::vector<unsigned char> bytes = obj.get_value_variable(tag);
  bool apptime = obj.get_prop_type(tag) == prop_type_mv_apptime;
  std::vector<time_t> out;
  // Items are a fixed eight bytes, so there is no count or offset table. A trailing remainder is
  // ignored: 20 bytes give two times.
  for (size_t off = 0; off + 8 <= bytes.size(); off += 8) {
    out.push_back(value_to_time_t(DecodeFixed64(bytes.data() + off), apptime));
  }
  return out;
}

}  // namespace cvpst
