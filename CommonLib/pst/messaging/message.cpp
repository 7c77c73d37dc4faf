#include "pst/messaging/messaging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <typeinfo>

#include "core/model/AssetInterfaces.h"
#include "pst/messaging/messaging_internal.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

// ---- messages ---------------------------------------------------------------------------

message::message(const node& n, std::shared_ptr<folder> parent, int depth)
    : m_bag(n), m_parent(std::move(parent)), m_depth(depth) {
  if (m_bag.prop_exists(pr_message_flags)) m_counted_read = (m_bag.get_value_4(pr_message_flags) & msgflag_read) != 0;
}

std::shared_ptr<message> message::open(const node& n, std::shared_ptr<folder> parent, int depth,
                                       std::shared_ptr<CorvaneMIMEEngineCommon::ICancelable> cancel) {
  if (depth > max_message_depth) throw database_corrupt("embedded messages nested too deep");
  std::shared_ptr<message> opened(new message(n, std::move(parent), depth));
  opened->m_cancel = std::move(cancel);
  return opened;
}

message::message(const node& n, std::shared_ptr<folder> parent, int depth, property_bag::held_t)
    : m_bag(n, property_bag::held), m_parent(std::move(parent)), m_held(true), m_depth(depth) {}

std::shared_ptr<message> message::open_new(const node& n, std::shared_ptr<folder> parent, int depth) {
  if (depth > max_message_depth) throw database_corrupt("embedded messages nested too deep");
  return std::shared_ptr<message>(new message(n, std::move(parent), depth, property_bag::held));
}

void message::write_prop(prop_tag tag, const prop_value& value) {
  write_message_prop(m_bag, contents_of(m_parent), get_id(), tag, value);
}

void message::write_prop(prop_tag tag, prop_value&& value) {
  write_message_prop(m_bag, contents_of(m_parent), get_id(), tag, std::move(value));
}

void message::replay_prop(prop_tag tag, prop_value&& value, bool deferred) {
  replay_message_prop(m_bag, contents_of(m_parent), get_id(), tag, std::move(value), deferred);
}

namespace {

const std::shared_ptr<table_impl>& opened(std::shared_ptr<table_impl>& slot, const node& n, bool hold) {
  slot = table(n).get_impl();
  if (hold) slot->hold_in_memory();
  return slot;
}

}  // namespace

const std::shared_ptr<table_impl>& message::get_attachment_table() {
  if (!m_attachments) opened(m_attachments, lookup_subnode(*get_node().get_impl(), nid_attachment_table), m_held);
  return m_attachments;
}

const std::shared_ptr<table_impl>& message::get_recipient_table() {
  if (!m_recipients) opened(m_recipients, lookup_subnode(*get_node().get_impl(), nid_recipient_table), m_held);
  return m_recipients;
}

void message::hold_in_memory() {
  m_held = true;
  m_bag.hold_in_memory();
  for (const std::shared_ptr<table_impl>* t : {&m_attachments, &m_recipients})
    if (*t) (*t)->hold_in_memory();
}

void message::ensure_attachment_table() {
  if (find_subnode(*get_node().get_impl(), nid_attachment_table)) return;
  node sub = create_from_template(get_node(), nid_attachment_table, get_node().get_impl()->get_db());
  opened(m_attachments, sub, m_held);
}

namespace {

std::atomic<ulonglong> g_embedded_opened{0};

// The bytes of a bag's values as stored: what a conversion of them produces, about.
ulonglong stored_bytes(const property_bag& bag) {
  ulonglong total = 0;
  try {
    for (prop_tag tag : bag.get_prop_list()) total += bag.size(tag);
  } catch (const std::exception&) {
    // nothing lost: the count only bounds the work; a value that cannot be read is named by
    // the conversion that reads it.
  }
  return total;
}

}  // namespace

ulonglong embedded_messages_opened() { return g_embedded_opened.load(); }

void embedded_work::enter(const node& n) {
  const std::pair<block_id, block_id> id{n.get_data_id(), n.get_sub_id()};
  if (std::find(m_met.begin(), m_met.end(), id) != m_met.end())
    throw embedded_message_refused(
        "the same embedded message was met before within this item, a sign of damage; not opened again");
  if (m_opens >= max_opens || m_bytes >= max_bytes) {
    char why[200];
    std::snprintf(why, sizeof why,
                  "left out: the item's embedded messages reached the bound of %u messages or %llu MiB (%u opened, "
                  "%llu KiB)",
                  max_opens, max_bytes >> 20, m_opens, m_bytes >> 10);
    throw embedded_message_refused(why);
  }
  m_met.push_back(id);
  ++m_opens;
}

std::shared_ptr<attachment> message::make_attachment(ulonglong row) {
  node n = lookup_subnode(*get_node().get_impl(), get_attachment_table()->get_row_id(row));
  auto made = std::make_shared<attachment>(n, shared_from_this());
  // An embedded message's attachments are its work's bytes too.
  if (m_work && m_depth > 0) m_work->charge(stored_bytes(made->get_property_bag()));
  return made;
}

ulonglong message::get_attachment_rows() { return get_attachment_table()->size(); }

ulonglong message::add_recipient_row(unsigned int row_id) { return get_recipient_table()->add_row(row_id); }

bool message::take_recipient_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) {
  if (!m_held) return false;
  if (m_recipients) return m_recipients->take_image(before, after);
  std::shared_ptr<table_impl> t =
      open_table_from_image(lookup_subnode(*get_node().get_impl(), nid_recipient_table), before, after);
  if (!t) return false;
  m_recipients = std::move(t);
  return true;
}

attachment_row_iterator attachment_rows_begin(const std::shared_ptr<message>& m) { return {m, 0}; }
attachment_row_iterator attachment_rows_end(const std::shared_ptr<message>& m) { return {m, m->get_attachment_rows()}; }

std::shared_ptr<recipient> recipient_from_row(const std::shared_ptr<message>& m, ulonglong row) {
  return std::make_shared<recipient>(row, m->get_recipient_table());
}

std::shared_ptr<message> attachment::open_attached_message() {
  if (m_bag.get_value_4(pr_attach_method) != afembeddedmessage) throw std::bad_cast();
  // Distinct messages nested 32 deep, a few at each level, are billions of opens for one item:
  // a stopped run opens no more.
  const std::shared_ptr<CorvaneMIMEEngineCommon::ICancelable>* cancel = m_message ? &m_message->m_cancel : nullptr;
  if (cancel && *cancel && (*cancel)->IsCanceled()) throw CorvaneMIMEEngineCommon::RunCanceled();
  std::vector<unsigned char> obj = m_bag.get_value_variable(pr_attach_data_bin);
  // The first four bytes name the embedded message's node.
  if (obj.size() < 4) throw database_corrupt("embedded message reference shorter than 4 bytes");
  node n = lookup_subnode(*get_node().get_impl(), DecodeFixed32(obj.data()));
  // A file whose subnodes lead back to a message on the path would have it opened again and
  // again (twice per level with two such attachments), however deep the cap.
  if (n.get_sub_id() != 0)
    for (const message* m = m_message.get(); m; m = m->get_enclosing().get())
      if (m->get_node().get_data_id() == n.get_data_id() && m->get_node().get_sub_id() == n.get_sub_id())
        throw embedded_message_loop("the embedded message is a message that holds it (a loop), not opened again");
  // Counted within a conversion, which starts the work (message::start_embedded_work).
  std::shared_ptr<embedded_work> work = m_message ? m_message->m_work : nullptr;
  if (work) work->enter(n);
  std::shared_ptr<message> opened =
      message::open(n, nullptr, m_message ? m_message->get_depth() + 1 : 1, cancel ? *cancel : nullptr);
  ++g_embedded_opened;
  opened->m_enclosing = m_message;
  opened->m_work = work;
  if (work) work->charge(stored_bytes(opened->get_property_bag()));
  return opened;
}

unsigned int compute_message_size(const property_bag& bag) {
  unsigned int total = 0;
  for (prop_tag tag : bag.get_prop_list()) {
    switch (tag_type(tag)) {
      case prop_type_long: total += 4; break;
      case prop_type_boolean: total += 1; break;
      case prop_type_systime: total += 8; break;
      case prop_type_string8:
      case prop_type_unicode: total += static_cast<unsigned int>(bag.size(tag)); break;
      default: break;
    }
  }
  return total;
}

namespace {

// The sizes of the node's subnodes, each with its own subnodes.
ulonglong subnodes_total_size(const node& n, int depth) {
  ulonglong total = 0;
  for (const SLENTRY_INFO& e : n.list_subnodes())
    total += get_node_total_size(create_node_impl(n.get_impl(), e), depth + 1);
  return total;
}

}  // namespace

ulonglong get_node_total_size(const node& n, int depth) {
  // Message, attachment and embedded message nodes nest two levels per embedding.
  if (depth > 2 * max_message_depth + 4) throw database_corrupt("subnodes nested too deep");
  return n.size() + subnodes_total_size(n, depth);
}

std::vector<unsigned char> make_search_key() {
  // The system's random source, opened once per thread rather than once per message.
  thread_local std::random_device rd;
  std::vector<unsigned char> key(16);
  for (size_t i = 0; i < key.size(); i += 4) {
    unsigned int r = rd();
    std::memcpy(key.data() + i, &r, 4);
  }
  return key;
}

void save_message(message& m, parent_save parent_saving) {
  for (const message::embedded_entry& e : m.get_embedded()) {
    property_bag abag(lookup_subnode(*m.get_node().get_impl(), e.attachment_id));
    e.msg->get_property_bag().write_held();
    ulonglong size = get_node_total_size(e.msg->get_node());
    write_prop_bytes(abag, pr_attach_data_obj, le32_pair(e.msg->get_id(), static_cast<uint32_t>(size)));
    unsigned int attach_size = compute_message_size(abag) + static_cast<unsigned int>(size);
    write_inline_prop(abag, pr_attach_size, attach_size);
    save_node(*abag.get_node().get_impl());
    const std::shared_ptr<table_impl>& t = m.get_attachment_table();
    t->set_cell_value(t->lookup_row(e.attachment_id), pr_attach_size, attach_size);
  }
  if (m.opened_attachment_table()) m.opened_attachment_table()->save();
  if (m.opened_recipient_table()) m.opened_recipient_table()->save();
  // The size counts the data the bag holds (what its write puts into the node): the data is
  // written once, with the size in it.
  const std::shared_ptr<heap_impl> heap = m.get_property_bag().get_heap();
  const ulonglong size = heap->holds_data() ? heap->held_data().size() + subnodes_total_size(m.get_node(), 0)
                                            : get_node_total_size(m.get_node());
  m.write_prop(pr_message_size, static_cast<long long>(size));
  m.get_property_bag().write_held();
  save_node(*m.get_node().get_impl());
  // Saved whole: later changes to the message save up to the NBT again, as they are made.
  m.get_node().get_impl()->hold_saves(false);
  const std::shared_ptr<folder>& parent = m.get_parent();
  if (!parent) return;
  const bool deferred = parent_saving == parent_save::deferred;
  // The values mirrored into the folder's contents-table row reach the file with it.
  if (deferred)
    parent->note_unsaved_changes();
  else
    parent->save_contents_table();
  bool save_parent = m.parent_counts_unsaved();
  m.set_parent_counts_unsaved(false);
  property_bag& bag = m.get_property_bag();
  if (bag.prop_exists(pr_message_flags)) {
    bool read = (bag.get_value_4(pr_message_flags) & msgflag_read) != 0;
    if (read != m.counted_as_read()) {
      unsigned int unread = parent->get_unread_count();
      parent->set_unread_count(read ? (unread > 0 ? unread - 1 : 0) : unread + 1, false);
      m.set_counted_as_read(read);
      save_parent = true;
    }
  }
  if (save_parent && !deferred) {
    parent->save();
    parent->save_row();
  }
}

}  // namespace cvpst
