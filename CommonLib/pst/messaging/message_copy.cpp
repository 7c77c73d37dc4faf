#include "pst/messaging/message_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/text/DateTimeUtils.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging_internal.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

namespace {

using CorvaneStringUtilities::TextEncodingInfo;

constexpr ulonglong filetime_unix_epoch = CorvaneMIMEEngineCommon::kFiletimeTicksFrom1601To1970;

bool is_text_type(unsigned short type) { return type == prop_type_string8 || type == prop_type_unicode; }

// Types whose table cell holds a reference to the value rather than the value.
bool is_variable_type(unsigned short type) {
  return (type & 0x1000) != 0 || is_text_type(type) || type == prop_type_guid || type == prop_type_binary ||
         type == prop_type_object;
}

// The type a copied value takes: 8-bit text arrives as UTF-16.
unsigned short copied_type(unsigned short type) {
  if (type == prop_type_string8) return prop_type_unicode;
  if (type == prop_type_mv_string8) return prop_type_mv_unicode;
  return type;
}

// A source tag in the destination file: named ids through both maps, 8-bit text made UTF-16.
prop_tag destination_tag(prop_tag t, pst& source_pst, pst& destination_pst) {
  // Only named ids need the maps: a message without named properties copies even when the
  // source's map cannot be read.
  if (tag_id(t) < 0x8000) return with_prop_type(t, copied_type(tag_type(t)));
  prop_tag u = remap_named_prop_tag(t, source_pst.get_name_id_map(), destination_pst.get_name_id_map());
  return with_prop_type(u, copied_type(tag_type(t)));
}

std::vector<unsigned char> string8_to_utf16(const std::vector<unsigned char>& bytes,
                                            const std::shared_ptr<TextEncodingInfo>& encoding) {
  return CorvaneStringUtilities::WStringToUTF16LEBytes(CorvaneStringUtilities::MultiBytesToWString(bytes, encoding));
}

// The charset of an 8-bit value of the bag: a message's plain and HTML bodies are in its own
// charset, as every reader of the message takes them (so the copy's UTF-16 text gives the
// source's bytes back); other 8-bit text is in the file's code page.
std::shared_ptr<TextEncodingInfo> string8_value_encoding(prop_tag t, const const_property_object& bag) {
  if ((tag_id(t) == tag_id(pr_body) || tag_id(t) == tag_id(pr_html)) && bag.prop_exists(pr_internet_cpid)) {
    std::shared_ptr<TextEncodingInfo> info = TextEncodingInfo::GetEncodingInfo(bag.get_value_4(pr_internet_cpid));
    if (info && info->available) return info;
  }
  return string8_encoding(bag);
}

std::shared_ptr<TextEncodingInfo> table_string8_encoding(const table_impl& t) {
  std::shared_ptr<TextEncodingInfo> info = t.get_node_const().get_impl()->get_db()->get_text_encoding_info();
  return info ? info : TextEncodingInfo::GetEncodingInfo(1252);
}

// A cell can take a value of type written when its column has that type, or both are text
// (the table stores UTF-16 text in an 8-bit column in the file's code page). Anything else
// would put a value of one width or meaning into a cell of another.
bool column_accepts(const table_impl& t, prop_tag column, unsigned short written) {
  const unsigned short type = t.get_prop_type(column);
  return type == written || (is_text_type(type) && is_text_type(written));
}

// A FILETIME cut to whole seconds, toward the epoch of time_t (in unsigned arithmetic: every
// stored value, "never" and all-ones included, stays in range).
ulonglong whole_seconds(ulonglong filetime) {
  constexpr ulonglong second = 10000000ULL;
  if (filetime >= filetime_unix_epoch) return (filetime - filetime_unix_epoch) / second * second + filetime_unix_epoch;
  return filetime_unix_epoch - (filetime_unix_epoch - filetime) / second * second;
}

void store_bytes(property_bag& bag, prop_tag tag, const std::vector<unsigned char>& bytes) {
  // A present but empty text or binary value stays present.
  if (bytes.empty()) write_empty_prop(bag, tag);
  else write_prop_bytes(bag, tag, bytes);
}

struct mirror_cell {
  std::shared_ptr<table_impl> table;
  ulonglong row = 0;
};

mirror_cell find_mirror(const std::shared_ptr<table_impl>& mirror, const property_bag& destination, prop_tag u) {
  if (!mirror) return {};
  try {
    ulonglong row = mirror->lookup_row(destination.get_node().get_id());
    if (!mirror->has_column(u) || !column_accepts(*mirror, u, tag_type(u))) return {};
    return {mirror, row};
  } catch (const std::exception&) {
    // nothing lost: the property itself is copied; only the contents-table row that would
    // mirror it is not found, and an item's row is rebuilt from its properties by readers.
    return {};
  }
}

// The tables of a source message; a message without them (or with a damaged reference to
// them) has no rows of that kind to copy.
std::shared_ptr<table_impl> source_table(message& m, bool recipients) {
  try {
    return recipients ? m.get_recipient_table() : m.get_attachment_table();
  } catch (const key_not_found<unsigned int>&) {
    return nullptr;  // nothing lost: the message has no such table
  }
}

// The destination's attachment table, made from the template when it is missing or empty.
std::shared_ptr<table_impl> destination_attachment_table(message& m) {
  std::shared_ptr<table_impl> t = source_table(m, false);
  if (t && t->size() > 0) return t;
  m.ensure_attachment_table();
  return m.get_attachment_table();
}

bool excluded_from_message(prop_tag t) {
  return std::find(std::begin(message_copy_excluded_tags), std::end(message_copy_excluded_tags), t) !=
         std::end(message_copy_excluded_tags);
}

// The attachment of an embedded message keeps its own properties; the reference to the
// message, its size and its method are those create_embedded_message and save_message set.
bool set_by_embedding(prop_tag t) {
  const prop_id id = tag_id(t);
  return id == tag_id(pr_attach_data_obj) || id == tag_id(pr_attach_size) || id == tag_id(pr_attach_method);
}

// Failures of the destination (its writes, memory) end the copy; anything else thrown while
// an attachment of the source is read is damage of that attachment.
bool destination_failed(const std::exception& e) {
  return dynamic_cast<const write_error*>(&e) || dynamic_cast<const node_save_error*>(&e) ||
         dynamic_cast<const can_not_resize*>(&e) || dynamic_cast<const std::bad_alloc*>(&e);
}

std::string utf8(const std::wstring& text) { return CorvaneStringUtilities::WStringToUTF8(text); }

// An attachment as a warning names it: its file name or display name, from its own properties
// when they can be read, else from its row of the attachment table, else by its place.
std::string attachment_name(const property_bag* bag, const std::shared_ptr<table_impl>& table, ulonglong row) {
  for (prop_tag t : {pr_attach_long_filename, pr_attach_filename, pr_display_name}) {
    try {
      std::wstring name = bag ? read_text_or_empty(*bag, t) : std::wstring();
      if (name.empty() && table) name = read_text_or_empty(const_table_row(row, table), t);
      if (!name.empty()) return "attachment \"" + utf8(name) + "\"";
    } catch (const std::exception& e) {
      if (destination_failed(e)) throw;
      // nothing lost: the name only words the warning; the next one, or the place, names it.
    }
  }
  return "attachment " + std::to_string(row + 1);
}

void copy_attachment(message& source, const std::shared_ptr<table_impl>& source_table, ulonglong row,
                     pst& source_pst, const std::shared_ptr<message>& destination, pst& destination_pst,
                     std::vector<std::string>& lost, const embedded_copy_hook& embedded_copied) {
  // Read before anything is made in the destination: an attachment that cannot be read at all
  // is left out whole.
  std::shared_ptr<attachment> a;
  std::vector<prop_tag> props;
  try {
    a = source.make_attachment(row);
    props = a->get_property_bag().get_prop_list();
  } catch (const std::exception& e) {
    if (destination_failed(e)) throw;
    lost.push_back(attachment_name(nullptr, source_table, row) + " (it could not be read: " + e.what() + ")");
    return;
  }
  const property_bag& abag = a->get_property_bag();
  node parent = destination->get_node();
  // A value that cannot be read (its data, damaged) is left out and named; the attachment keeps
  // the rest, its name too.
  auto value_lost = [&](prop_tag t, const std::exception& e) {
    if (destination_failed(e)) throw;
    const bool data = tag_id(t) == tag_id(pr_attach_data_bin);
    const bool lie = dynamic_cast<const property_type_lie*>(&e) != nullptr;
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08X", t);
    lost.push_back((data ? std::string("the data of ") : "the property " + std::string(tag) + " of ") +
                   attachment_name(&abag, source_table, row) + " (" + (lie ? "" : "it could not be read: ") +
                   e.what() + ")");
  };
  auto copy_values = [&](property_bag& to, const std::shared_ptr<table_impl>& mirror, bool (*skip)(prop_tag)) {
    for (prop_tag t : props) {
      if (skip && skip(t)) continue;
      try {
        std::string kept;
        copy_prop(t, destination_tag(t, source_pst, destination_pst), abag, to, mirror, &kept);
        // Written whole, but not under the type it was stored with: named all the same.
        if (!kept.empty()) {
          char tag[16];
          std::snprintf(tag, sizeof tag, "0x%08X", t);
          lost.push_back("the property " + std::string(tag) + " of " + attachment_name(&abag, source_table, row) +
                         " as stored (" + kept + ")");
        }
      } catch (const std::exception& e) {
        value_lost(t, e);
      }
    }
  };

  if (abag.prop_exists(pr_attach_method) && abag.get_value_4(pr_attach_method) == afembeddedmessage) {
    std::wstring message_class = L"IPM.Note";
    if (abag.prop_exists(pr_message_class)) {
      std::wstring own = read_prop<std::wstring>(abag, pr_message_class);
      if (!own.empty()) message_class = own;
    }
    std::shared_ptr<message> embedded_source;
    try {
      embedded_source = a->open_attached_message();
    } catch (const std::exception& e) {
      if (destination_failed(e)) throw;
      const bool refused = dynamic_cast<const embedded_message_refused*>(&e) != nullptr;
      std::string words = "the message of " + attachment_name(&abag, source_table, row) + " (" +
                          (refused ? std::string() : std::string("it could not be read: ")) + e.what() + ")";
      // A fan-out refuses many alike: each is named once.
      if (std::find(lost.begin(), lost.end(), words) == lost.end()) lost.push_back(std::move(words));
      return;
    }
    std::shared_ptr<message> embedded = create_embedded_message(destination, message_class);
    // The method, size and reference the embedding sets are not copied; a type the source
    // stored them under that they cannot have is named all the same, as every output names it.
    for (prop_tag t : props) {
      if (!set_by_embedding(t)) continue;
      const std::string lie = property_type_lie_words(t);
      if (lie.empty()) continue;
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08X", t);
      lost.push_back("the property " + std::string(tag) + " of " + attachment_name(&abag, source_table, row) + " as stored (" +
                     lie + "; written as the embedding sets it)");
    }
    copy_message(*embedded_source, source_pst, embedded, destination_pst, &lost, embedded_copied);
    if (embedded_copied) embedded_copied(*embedded_source, *embedded);
    save_message(*embedded);
    // Taken after create_embedded_message, which makes the table when the message had none.
    const std::shared_ptr<table_impl>& table = destination->get_attachment_table();
    property_bag dbag(lookup_subnode(*parent.get_impl(), destination->get_embedded().back().attachment_id));
    dbag.hold_in_memory();
    copy_values(dbag, table, set_by_embedding);
    dbag.write_held();
    save_node(*dbag.get_node().get_impl());
    return;
  }

  std::shared_ptr<table_impl> table = destination_attachment_table(*destination);
  const shared_db_ptr& db = parent.get_impl()->get_db();
  node n = parent.create_subnode(db->alloc_nid(nid_type_attachment));
  property_bag bag(n);
  bag.hold_in_memory();
  table->add_row(n.get_id());
  copy_values(bag, table, nullptr);
  // An object value (an OLE attachment's data, method 6) names a subnode of the attachment
  // and its size: the subnode is copied, and the value names the copy.
  for (prop_tag t : props) {
    if (tag_type(t) != prop_type_object) continue;
    std::vector<unsigned char> data;
    try {
      const std::vector<unsigned char> value = abag.get_value_variable(t);
      if (value.size() < 8) throw database_corrupt("object property value shorter than 8 bytes");
      data = a->get_node().lookup(DecodeFixed32(value.data())).read_all();
    } catch (const std::exception& e) {
      value_lost(t, e);
      continue;
    }
    node owner = bag.get_node();  // the bag's own node: the one that is saved
    node object = owner.create_subnode(db->alloc_nid(nid_type_ltp));
    object.resize(data.size());
    if (!data.empty()) object.write(data.data(), data.size(), 0);
    save_node(*object.get_impl());
    write_prop_bytes(bag, destination_tag(t, source_pst, destination_pst),
                     le32_pair(object.get_id(), static_cast<uint32_t>(data.size())));
  }
  bag.write_held();
  save_node(*bag.get_node().get_impl());
}

}  // namespace

std::string prop_type_name(unsigned short type) {
  static const struct {
    unsigned short type;
    const char* name;
  } names[] = {{prop_type_short, "PT_SHORT"},       {prop_type_long, "PT_LONG"},          {prop_type_float, "PT_FLOAT"},
               {prop_type_double, "PT_DOUBLE"},     {prop_type_currency, "PT_CURRENCY"},  {prop_type_apptime, "PT_APPTIME"},
               {prop_type_error, "PT_ERROR"},       {prop_type_boolean, "PT_BOOLEAN"},    {prop_type_object, "PT_OBJECT"},
               {prop_type_longlong, "PT_I8"},       {prop_type_string8, "PT_STRING8"},    {prop_type_unicode, "PT_UNICODE"},
               {prop_type_systime, "PT_SYSTIME"},   {prop_type_guid, "PT_CLSID"},         {prop_type_binary, "PT_BINARY"},
               {prop_type_mv_string8, "PT_MV_STRING8"}, {prop_type_mv_unicode, "PT_MV_UNICODE"},
               {prop_type_mv_long, "PT_MV_LONG"},   {prop_type_mv_binary, "PT_MV_BINARY"}};
  for (const auto& n : names)
    if (n.type == type) return n.name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "type 0x%04X", type);
  return hex;
}

namespace {

enum class value_kind { text, html, data, rtf, integer, time };

// The properties whose kind is fixed and whose type, when it lies, loses or garbles what a
// user sees: their texts, bodies, names and addresses, attachment data, times and the numbers
// that steer a conversion.
bool fixed_kind(prop_id id, value_kind& kind) {
  static const struct {
    prop_id id;
    value_kind kind;
  } kinds[] = {
      {tag_id(pr_subject), value_kind::text},
      {tag_id(pr_normalized_subject), value_kind::text},
      {tag_id(pr_message_class), value_kind::text},
      {tag_id(pr_sent_representing_name), value_kind::text},
      {tag_id(pr_sender_name), value_kind::text},
      {tag_id(pr_sender_email_address), value_kind::text},
      {tag_id(pr_sent_representing_email_address), value_kind::text},
      {tag_id(pr_display_bcc), value_kind::text},
      {tag_id(pr_display_cc), value_kind::text},
      {tag_id(pr_display_to), value_kind::text},
      {tag_id(pr_body), value_kind::text},
      {tag_id(pr_internet_message_id), value_kind::text},
      {tag_id(pr_display_name), value_kind::text},
      {tag_id(pr_addrtype), value_kind::text},
      {tag_id(pr_email_address), value_kind::text},
      {tag_id(pr_smtp_address), value_kind::text},
      {tag_id(pr_attach_filename), value_kind::text},
      {tag_id(pr_attach_long_filename), value_kind::text},
      {tag_id(pr_attach_mime_tag), value_kind::text},
      {tag_id(pr_attach_content_id), value_kind::text},
      {tag_id(pr_html), value_kind::html},
      {tag_id(pr_attach_data_bin), value_kind::data},
      {tag_id(pr_rtf_compressed), value_kind::rtf},
      {tag_id(pr_recipient_type), value_kind::integer},
      {tag_id(pr_message_flags), value_kind::integer},
      {tag_id(pr_attach_method), value_kind::integer},
      {tag_id(pr_internet_cpid), value_kind::integer},
      {tag_id(pr_client_submit_time), value_kind::time},
      {tag_id(pr_message_delivery_time), value_kind::time},
      {tag_id(pr_creation_time), value_kind::time},
      {tag_id(pr_last_modification_time), value_kind::time},
  };
  for (const auto& k : kinds)
    if (k.id == id) {
      kind = k.kind;
      return true;
    }
  return false;
}

bool kind_takes(value_kind kind, unsigned short type) {
  switch (kind) {
    case value_kind::text: return is_text_type(type);
    case value_kind::html: return is_text_type(type) || type == prop_type_binary;
    case value_kind::data: return type == prop_type_binary || type == prop_type_object;
    case value_kind::rtf: return type == prop_type_binary;
    case value_kind::integer: return type == prop_type_long || type == prop_type_short;
    case value_kind::time: return type == prop_type_systime;
  }
  return true;
}

const char* kind_words(value_kind kind) {
  switch (kind) {
    case value_kind::text: return "its text";
    case value_kind::html: return "its HTML";
    case value_kind::data: return "attachment data";
    case value_kind::rtf: return "its compressed RTF";
    case value_kind::integer: return "its number";
    case value_kind::time: return "its time";
  }
  return "its value";
}

}  // namespace

std::string property_type_lie_words(prop_tag t) {
  value_kind kind;
  if (!fixed_kind(tag_id(t), kind) || kind_takes(kind, tag_type(t))) return {};
  return "stored as " + prop_type_name(tag_type(t)) + ", a type " + kind_words(kind) + " cannot have";
}

void copy_prop(prop_tag t, prop_tag u, const const_property_object& source, property_bag& destination,
               const std::shared_ptr<table_impl>& mirror, std::string* kept) {
  const unsigned short type = tag_type(t);
  if (std::string lie = property_type_lie_words(t); !lie.empty()) {
    value_kind kind{};
    // Attachment data under a fixed-width type still names its bytes: kept, as binary.
    if (fixed_kind(tag_id(t), kind) && kind == value_kind::data && kept && type != prop_type_unicode && type != prop_type_string8 &&
        (type & 0x1000) == 0) {
      std::vector<unsigned char> bytes = source.get_value_variable(t);
      store_bytes(destination, with_prop_type(u, prop_type_binary), bytes);
      *kept = lie + "; its " + std::to_string(bytes.size()) + " bytes are kept as PT_BINARY";
      return;
    }
    throw property_type_lie(lie + "; left out");
  }
  auto fixed_bytes = [&](size_t width) {
    std::vector<unsigned char> bytes = source.get_value_variable(t);
    // Never cut to the type's width, nor read short: a value of another width is not of its type.
    if (bytes.size() != width)
      throw property_type_lie("stored as " + prop_type_name(type) + " with " + std::to_string(bytes.size()) +
                              " bytes where the type holds " + std::to_string(width) + "; left out");
    return bytes;
  };
  switch (type) {
    case prop_type_short:
    case prop_type_long:
    case prop_type_float:
    case prop_type_boolean: {
      uint32_t v = type == prop_type_short     ? source.get_value_2(t)
                   : type == prop_type_boolean ? (source.get_value_1(t) != 0 ? 1u : 0u)
                                               : source.get_value_4(t);
      write_inline_prop(destination, u, v);
      if (mirror_cell m = find_mirror(mirror, destination, u); m.table) m.table->set_cell_value(m.row, u, v);
      return;
    }
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime: {
      std::vector<unsigned char> bytes = fixed_bytes(8);
      ulonglong v = DecodeFixed64(bytes.data());
      // Stored times keep whole seconds, as everywhere the engine writes them.
      if (type == prop_type_systime) {
        v = whole_seconds(v);
        EncodeFixed64(bytes.data(), v);
      }
      write_prop_bytes(destination, u, bytes);
      if (mirror_cell m = find_mirror(mirror, destination, u); m.table) m.table->set_cell_value(m.row, u, v);
      return;
    }
    case prop_type_guid:
      write_prop_bytes(destination, u, fixed_bytes(16));
      return;
    case prop_type_string8:
    case prop_type_unicode:
    case prop_type_binary: {
      std::vector<unsigned char> bytes = source.get_value_variable(t);
      if (type == prop_type_string8) bytes = string8_to_utf16(bytes, string8_value_encoding(t, source));
      if (type != prop_type_binary) {
        // A NUL ends the text for every reader that takes it as a C string: U+FFFD, named.
        // A terminator some writers store is no part of the text.
        while (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0)
          bytes.resize(bytes.size() - 2);
        bool nul = false;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
          if (bytes[i] == 0 && bytes[i + 1] == 0) {
            bytes[i] = 0xFD;
            bytes[i + 1] = 0xFF;
            nul = true;
          }
        if (nul && kept) *kept = "it held NUL characters, written as U+FFFD";
      }
      store_bytes(destination, u, bytes);
      if (mirror_cell m = find_mirror(mirror, destination, u); m.table) m.table->write_cell(m.row, u, bytes);
      return;
    }
    case prop_type_mv_string8:
      write_mv_string_prop(destination, u, read_mv_string_prop(source, t));
      return;
    case prop_type_mv_systime: {
      std::vector<unsigned char> bytes = source.get_value_variable(t);
      for (size_t off = 0; off + 8 <= bytes.size(); off += 8)
        EncodeFixed64(bytes.data() + off, whole_seconds(DecodeFixed64(bytes.data() + off)));
      write_prop_bytes(destination, u, bytes);
      return;
    }
    case prop_type_mv_short:
    case prop_type_mv_long:
    case prop_type_mv_float:
    case prop_type_mv_double:
    case prop_type_mv_longlong:
    case prop_type_mv_unicode:
    case prop_type_mv_binary:
      // The stored layout of multi-valued properties is the same in every PST file.
      write_prop_bytes(destination, u, source.get_value_variable(t));
      return;
    default:
      return;
  }
}

void copy_recipient_rows(table_impl& source, pst& source_pst, table_impl& destination, pst& destination_pst,
                         std::vector<std::string>* left_out) {
  const std::shared_ptr<TextEncodingInfo> encoding = table_string8_encoding(source);
  std::vector<prop_tag> columns;
  for (prop_tag t : source.get_prop_list()) {
    // An address typed as a number would be copied as that number: the column is left out.
    if (std::string lie = property_type_lie_words(t); !lie.empty()) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08X", t);
      if (left_out) left_out->push_back("the column " + std::string(tag) + " of its recipients (" + lie + "; left out)");
      continue;
    }
    columns.push_back(t);
  }
  for (ulonglong r = 0; r < source.size(); ++r) {
    const ulonglong row = destination.add_row(source.get_row_id(r));
    for (prop_tag t : columns) {
      if (!source.prop_exists(r, t)) continue;
      const prop_tag u = destination_tag(t, source_pst, destination_pst);
      if (!destination.has_column(u)) destination.add_column(u);
      const unsigned short type = tag_type(t);
      if (!column_accepts(destination, u, tag_type(u))) {
        CorvaneMIMEEngineCommon::ErrorPrintf(
            "ERROR: recipient column 0x%08X has another type in the destination; cell not copied\n", t);
        continue;
      }
      if (is_variable_type(type)) {
        std::vector<unsigned char> bytes = source.read_cell(r, t);
        if (type == prop_type_string8) bytes = string8_to_utf16(bytes, encoding);
        destination.write_cell(row, u, bytes);
      } else {
        destination.set_cell_value(row, u, source.get_cell_value(r, t));
      }
    }
  }
  destination.save();
}

std::string attachments_lacking(const property_bag& bag, const table_impl* attachments) {
  if (attachments && attachments->size() > 0) return {};
  if (!bag.prop_exists(pr_message_flags) || !(bag.get_value_4(pr_message_flags) & msgflag_hasattach)) return {};
  return attachments ? "its attachments (it is flagged as having attachments and its attachment table is empty)"
                     : attachments_without_table;
}

std::string recipients_lacking(const property_bag& bag, bool has_table, unsigned types_held) {
  static const struct {
    prop_tag display;
    unsigned type;
    const char* name;
  } kinds[] = {{pr_display_to, mapi_to, "To"}, {pr_display_cc, mapi_cc, "Cc"}, {pr_display_bcc, mapi_bcc, "Bcc"}};
  std::vector<const char*> lacking;
  for (const auto& kind : kinds)
    if (!(types_held & (1u << kind.type)) && bag.prop_exists(kind.display) &&
        !read_text_or_empty(bag, kind.display).empty())
      lacking.push_back(kind.name);
  if (lacking.empty()) return {};
  std::string names = lacking[0];
  for (size_t i = 1; i < lacking.size(); ++i) names += (i + 1 == lacking.size() ? " and " : ", ") + std::string(lacking[i]);
  return "its " + names + " recipients (the message names them and " +
         (has_table ? "its recipient table holds none" : "has no recipient table") + ")";
}

bool recipient_resend_copy(const std::shared_ptr<table_impl>& recipients, ulonglong r) {
  if (!recipients || !recipients->prop_exists(r, pr_recipient_type)) return false;
  const unsigned stored = static_cast<unsigned>(recipients->get_cell_value(r, pr_recipient_type));
  if (!(stored & mapi_p1)) return false;
  // A recipient is its address, or its name where it has none.
  auto who = [&](ulonglong row) {
    const const_table_row at(row, recipients);
    std::wstring id = read_text_or_empty(at, pr_smtp_address);
    if (id.empty()) id = read_text_or_empty(at, pr_email_address);
    if (id.empty()) id = L"\n" + read_text_or_empty(at, pr_display_name);
    for (wchar_t& c : id)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return id;
  };
  const std::wstring self = who(r);
  for (ulonglong other = 0; other < recipients->size(); ++other) {
    if (other == r || !recipients->prop_exists(other, pr_recipient_type)) continue;
    const unsigned type = static_cast<unsigned>(recipients->get_cell_value(other, pr_recipient_type));
    if (!(type & mapi_p1) && recipient_kind(type) == recipient_kind(stored) && who(other) == self) return true;
  }
  return false;
}

unsigned recipient_types_held(const table_impl& recipients) {
  unsigned held = 0;
  for (ulonglong r = 0; r < recipients.size(); ++r) {
    if (!recipients.prop_exists(r, pr_recipient_type)) continue;
    const unsigned type = recipient_kind(static_cast<unsigned>(recipients.get_cell_value(r, pr_recipient_type)));
    if (type < 32) held |= 1u << type;
  }
  return held;
}

void copy_message(message& source, pst& source_pst, const std::shared_ptr<message>& destination,
                  pst& destination_pst, std::vector<std::string>* left_out, const embedded_copy_hook& embedded_copied) {
  std::shared_ptr<table_impl> contents;
  if (const std::shared_ptr<folder>& parent = destination->get_parent()) {
    try {
      contents = parent->get_contents_table();
    } catch (const key_not_found<unsigned int>&) {
      contents = nullptr;  // nothing lost: a folder without a contents table has no row to mirror
    }
  }
  // Each copy of an item counts its embedded messages' work afresh.
  if (source.get_depth() == 0) source.start_embedded_work();
  std::vector<std::string> missing;
  std::vector<std::string>& lost = left_out ? *left_out : missing;
  // A property whose value, or whose name in the source's named-property map, cannot be read
  // is left out and named; the message keeps the rest.
  const property_bag& bag = source.get_property_bag();
  for (prop_tag t : bag.get_prop_list()) {
    if (excluded_from_message(t)) continue;
    try {
      std::string kept;
      copy_prop(t, destination_tag(t, source_pst, destination_pst), bag, destination->get_property_bag(), contents,
                &kept);
      if (!kept.empty()) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%08X", t);
        lost.push_back("the property " + std::string(tag) + " as stored (" + kept + ")");
      }
    } catch (const std::exception& e) {
      if (destination_failed(e)) throw;
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08X", t);
      const bool lie = dynamic_cast<const property_type_lie*>(&e) != nullptr;
      // An event's start or end is named as such: an event left without it is not a timeless one
      // in silence.
      const auto* unsound = dynamic_cast<const named_prop_unsound*>(&e);
      if (unsound && !unsound->words().empty())
        lost.push_back(unsound->words() + " (" + unsound->words() + " could not be read: the property " + tag + ": " +
                       e.what() + ")");
      else
        lost.push_back("the property " + std::string(tag) + " (" + (lie ? "" : "it could not be read: ") + e.what() +
                       ")");
    }
  }

  // A recipient table that cannot be read (whole) leaves the copy with the rows copied so far,
  // named, as every other output writes such a message.
  try {
    std::shared_ptr<table_impl> recipients = source_table(source, true);
    if (recipients && recipients->size() > 0)
      copy_recipient_rows(*recipients, source_pst, *destination->get_recipient_table(), destination_pst, &lost);
    // The copy's readers take its recipients from the table: those its display texts name and
    // the table lacks are lost to them.
    const std::string unlisted = recipients_lacking(source.get_property_bag(), recipients != nullptr,
                                                    recipients ? recipient_types_held(*recipients) : 0);
    if (!unlisted.empty()) lost.push_back(unlisted);
  } catch (const std::exception& e) {
    if (destination_failed(e)) throw;
    lost.push_back(std::string("its recipients (the recipient table could not be read: ") + e.what() + ")");
  }
  std::shared_ptr<table_impl> attachments;
  ulonglong count = 0;
  try {
    attachments = source_table(source, false);
    count = attachments ? attachments->size() : 0;
    // One that says it has attachments and has none has lost them.
    const std::string none = attachments_lacking(source.get_property_bag(), attachments.get());
    if (!none.empty()) lost.push_back(none);
  } catch (const std::exception& e) {
    if (destination_failed(e)) throw;
    lost.push_back(attachment_table_unread + std::string(e.what()) + ")");
    attachments.reset();
    count = 0;
  }
  for (ulonglong row = 0; row < count; ++row)
    copy_attachment(source, attachments, row, source_pst, destination, destination_pst, lost, embedded_copied);
  // A caller that takes no list of what was left out gets the first of it as the failure.
  if (!left_out && !missing.empty()) throw database_corrupt("the copy is without " + missing.front());
}

}  // namespace cvpst
