#include "pst/messaging/messaging.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <typeinfo>

#include "core/text/TextEncoding.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

namespace {

node_id table_nid(node_id folder, nid_type type) { return (folder & ~0x1Fu) | type; }

// Reads a PT_LONG property, 0 when absent.
unsigned int long_or_zero(const property_bag& bag, prop_tag tag) {
  return bag.prop_exists(tag) ? bag.get_value_4(tag) : 0;
}

std::vector<unsigned char> le32_pair(uint32_t a, uint32_t b) {
  std::vector<unsigned char> out;
  PutFixed32(out, a);
  PutFixed32(out, b);
  return out;
}

// A subnode of owner filled from the database's template node of the same id.
node create_from_template(const node& owner, node_id id, const shared_db_ptr& db) {
  node owner_handle = owner;
  node sub = owner_handle.create_subnode(id);
  node tmpl = db->lookup_node(id);
  copy_node_blocks(*sub.get_impl(), *tmpl.get_impl());
  return sub;
}

void save(const node& n) { save_node(*n.get_impl()); }

// Cells of a new message's contents-table row that readers expect to find, set to 0: the
// replication item id, change number, version history and flags, the copied-from version
// history and item id, and the temporary flags.
constexpr prop_tag new_message_row_cells[] = {with_prop_type(pr_repl_itemid, prop_type_binary),
                                              pr_repl_changenum,
                                              pr_repl_version_history,
                                              pr_repl_flags,
                                              pr_repl_copiedfrom_versionhistory,
                                              pr_repl_copiedfrom_itemid,
                                              pr_item_temporary_flags};

// A new top-level node id of that type. The file's counters may lag behind ids it already uses.
node_id alloc_free_nid(const shared_db_ptr& db, nid_type type) {
  for (int attempt = 0; attempt < 4096; ++attempt) {
    node_id id = db->alloc_nid(type);
    if (!db->node_exists(id)) return id;
  }
  throw std::runtime_error("no free node id");
}

}  // namespace

// ---- folders ----------------------------------------------------------------------------

folder::folder(shared_db_ptr db, const node& n, std::shared_ptr<folder> parent)
    : m_db(std::move(db)), m_bag(n), m_parent(std::move(parent)) {}

std::shared_ptr<folder> folder::open(const shared_db_ptr& db, const node& n, std::shared_ptr<folder> parent) {
  return std::shared_ptr<folder>(new folder(db, n, std::move(parent)));
}

folder::~folder() {
  if (!m_parent) return;
  try {
    m_parent->forget_sub_folder(get_name());
  } catch (...) {
    // nothing lost: a destructor lets nothing escape; a stale cache entry is rescanned on the
    // next lookup.
  }
}

void folder::forget_sub_folder(const std::wstring& name) noexcept {
  auto it = m_sub_folders.find(name);
  // Only an entry whose folder is gone: a temporary object leaves a live entry alone.
  if (it != m_sub_folders.end() && it->second.expired()) m_sub_folders.erase(it);
}

void folder::remember_sub_folder(const std::wstring& name, const std::shared_ptr<folder>& sub) {
  m_sub_folders[name] = sub;
}

std::wstring folder::get_name() const {
  if (!m_bag.prop_exists(pr_display_name)) return {};
  return read_prop<std::wstring>(m_bag, pr_display_name);
}

unsigned int folder::get_content_count() const { return long_or_zero(m_bag, pr_content_count); }
unsigned int folder::get_unread_count() const { return long_or_zero(m_bag, pr_content_unread); }

const std::shared_ptr<table_impl>& folder::get_hierarchy_table() {
  if (!m_hierarchy) m_hierarchy = table(m_db->lookup_node(table_nid(get_id(), nid_type_hierarchy_table))).get_impl();
  return m_hierarchy;
}

const std::shared_ptr<table_impl>& folder::get_contents_table() {
  if (!m_contents) m_contents = table(m_db->lookup_node(table_nid(get_id(), nid_type_contents_table))).get_impl();
  return m_contents;
}

std::shared_ptr<folder> folder::folder_from_row(ulonglong row) {
  return folder::open(m_db, m_db->lookup_node(get_hierarchy_table()->get_row_id(row)), shared_from_this());
}

std::shared_ptr<message> folder::message_from_row(ulonglong row) {
  return message::open(m_db->lookup_node(get_contents_table()->get_row_id(row)), shared_from_this());
}

std::shared_ptr<folder> folder::open_sub_folder(const std::wstring& name) {
  auto cached = m_sub_folders.find(name);
  if (cached != m_sub_folders.end()) {
    if (std::shared_ptr<folder> live = cached->second.lock()) return live;
  }
  auto self = shared_from_this();
  for (auto it = subfolder_rows_begin(self), end = subfolder_rows_end(self); it != end; ++it) {
    std::shared_ptr<folder> sub = *it;
    // A folder without a name matches no name.
    if (sub->get_name() != name || !sub->m_bag.prop_exists(pr_display_name)) continue;
    m_sub_folders[name] = sub;
    return sub;
  }
  throw key_not_found<std::wstring>(name);
}

void folder::set_count(prop_tag tag, unsigned int n, bool save_row) {
  write_inline_prop(m_bag, tag, n);
  if (!m_parent) return;
  const std::shared_ptr<table_impl>& h = m_parent->get_hierarchy_table();
  h->set_cell_value(h->lookup_row(get_id()), tag, static_cast<ulonglong>(static_cast<long long>(static_cast<int>(n))));
  if (save_row) h->save();
}

void folder::set_content_count(unsigned int n, bool save_row) { set_count(pr_content_count, n, save_row); }
void folder::set_unread_count(unsigned int n, bool save_row) { set_count(pr_content_unread, n, save_row); }
void folder::save_row() {
  if (m_parent) m_parent->get_hierarchy_table()->save();
}
void folder::save() { cvpst::save(m_bag.get_node()); }
void folder::save_contents_table() {
  if (m_contents) m_contents->save();
}
void folder::close_contents_table() { m_contents.reset(); }
void folder::save_changes() {
  if (!m_changes_unsaved) return;
  save_contents_table();
  save();
  save_row();
  m_changes_unsaved = false;
}

folder_row_iterator::folder_row_iterator(std::shared_ptr<folder> owner, ulonglong row, ulonglong end)
    : m_owner(std::move(owner)), m_row(row), m_end(end) {
  skip_non_folder_rows();
}

void folder_row_iterator::skip_non_folder_rows() {
  const std::shared_ptr<table_impl>& t = m_owner->get_hierarchy_table();
  while (m_row < m_end && get_nid_type(t->get_row_id(m_row)) != nid_type_normal_folder) ++m_row;
}

folder_row_iterator& folder_row_iterator::operator++() {
  ++m_row;
  skip_non_folder_rows();
  return *this;
}

folder_row_iterator subfolder_rows_begin(const std::shared_ptr<folder>& f) {
  ulonglong n = f->get_hierarchy_table()->size();
  return folder_row_iterator(f, 0, n);
}

folder_row_iterator subfolder_rows_end(const std::shared_ptr<folder>& f) {
  ulonglong n = f->get_hierarchy_table()->size();
  return folder_row_iterator(f, n, n);
}

// ---- messages ---------------------------------------------------------------------------

message::message(const node& n, std::shared_ptr<folder> parent, int depth)
    : m_bag(n), m_parent(std::move(parent)), m_depth(depth) {
  if (m_bag.prop_exists(pr_message_flags)) m_counted_read = (m_bag.get_value_4(pr_message_flags) & msgflag_read) != 0;
}

std::shared_ptr<message> message::open(const node& n, std::shared_ptr<folder> parent, int depth) {
  if (depth > max_message_depth) throw database_corrupt("embedded messages nested too deep");
  return std::shared_ptr<message>(new message(n, std::move(parent), depth));
}

message::message(const node& n, std::shared_ptr<folder> parent, int depth, property_bag::held_t)
    : m_bag(n, property_bag::held), m_parent(std::move(parent)), m_held(true), m_depth(depth) {}

std::shared_ptr<message> message::open_new(const node& n, std::shared_ptr<folder> parent, int depth) {
  if (depth > max_message_depth) throw database_corrupt("embedded messages nested too deep");
  return std::shared_ptr<message>(new message(n, std::move(parent), depth, property_bag::held));
}

namespace {

std::shared_ptr<table_impl> contents_of(const std::shared_ptr<folder>& parent) {
  if (!parent) return nullptr;
  try {
    return parent->get_contents_table();
  } catch (const key_not_found<unsigned int>&) {
    return nullptr;  // nothing lost: a folder without a contents table has no row to mirror
  }
}

}  // namespace

void message::write_prop(prop_tag tag, const prop_value& value) {
  write_message_prop(m_bag, contents_of(m_parent), get_id(), tag, value);
}

void message::write_prop(prop_tag tag, prop_value&& value) {
  write_message_prop(m_bag, contents_of(m_parent), get_id(), tag, std::move(value));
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

std::shared_ptr<attachment> message::make_attachment(ulonglong row) {
  node n = lookup_subnode(*get_node().get_impl(), get_attachment_table()->get_row_id(row));
  return std::make_shared<attachment>(n, shared_from_this());
}

ulonglong message::get_attachment_rows() { return get_attachment_table()->size(); }

ulonglong message::add_recipient_row(unsigned int row_id) { return get_recipient_table()->add_row(row_id); }

attachment_row_iterator attachment_rows_begin(const std::shared_ptr<message>& m) { return {m, 0}; }
attachment_row_iterator attachment_rows_end(const std::shared_ptr<message>& m) { return {m, m->get_attachment_rows()}; }

std::shared_ptr<recipient> recipient_from_row(const std::shared_ptr<message>& m, ulonglong row) {
  return std::make_shared<recipient>(row, m->get_recipient_table());
}

std::shared_ptr<message> attachment::open_attached_message() {
  if (m_bag.get_value_4(pr_attach_method) != afembeddedmessage) throw std::bad_cast();
  std::vector<unsigned char> obj = m_bag.get_value_variable(pr_attach_data_bin);
  // The first four bytes name the embedded message's node.
  if (obj.size() < 4) throw database_corrupt("embedded message reference shorter than 4 bytes");
  return message::open(lookup_subnode(*get_node().get_impl(), DecodeFixed32(obj.data())), nullptr,
                       m_message ? m_message->get_depth() + 1 : 1);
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

ulonglong get_node_total_size(const node& n, int depth) {
  // Message, attachment and embedded message nodes nest two levels per embedding.
  if (depth > 2 * max_message_depth + 4) throw database_corrupt("subnodes nested too deep");
  ulonglong total = n.size();
  for (const SLENTRY_INFO& e : n.list_subnodes()) total += get_node_total_size(n.lookup(e.id), depth + 1);
  return total;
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

namespace {

// The held data of a new message's property context before and after init_new_message's
// writes: the same for every message of a class (in files of one page size) but for the two
// times and the search key, which lie in heap allocations of fixed size.
struct new_message_image {
  std::vector<unsigned char> before;
  std::vector<unsigned char> after;
  heap_id last_modification_time = 0;
  heap_id creation_time = 0;
  heap_id search_key = 0;
};

using image_key = std::pair<ulonglong, std::wstring>;

struct new_message_images {
  // A few classes at most in a run; beyond this many, messages are filled step by step.
  static constexpr size_t max_images = 32;
  std::mutex mutex;
  std::map<image_key, std::shared_ptr<const new_message_image>> images;
};

new_message_images& images() {
  static new_message_images kept;
  return kept;
}

std::shared_ptr<const new_message_image> find_image(const image_key& key) {
  new_message_images& kept = images();
  std::lock_guard<std::mutex> guard(kept.mutex);
  auto it = kept.images.find(key);
  return it == kept.images.end() ? nullptr : it->second;
}

// The image of a bag filled step by step from `before`; none where a value lies outside the
// heap (a class too long for it).
void keep_image(const image_key& key, std::vector<unsigned char>&& before, const property_bag& bag) {
  auto image = std::make_shared<new_message_image>();
  for (prop_tag tag : bag.get_prop_list()) {
    const unsigned short type = tag_type(tag);
    if (type == prop_type_long || type == prop_type_short || type == prop_type_boolean) continue;
    if (is_subnode_id(bag.get_value_4(tag))) return;
  }
  image->before = std::move(before);
  image->after = bag.get_heap()->held_data();
  image->last_modification_time = bag.get_value_4(pr_last_modification_time);
  image->creation_time = bag.get_value_4(pr_creation_time);
  image->search_key = bag.get_value_4(pr_search_key);
  new_message_images& kept = images();
  std::lock_guard<std::mutex> guard(kept.mutex);
  if (kept.images.size() < new_message_images::max_images) kept.images.emplace(key, std::move(image));
}

// Class, times, flags 0, a random search key and size 0 on a new message. The first message of
// a class is written property by property; later ones take a copy of its heap with their own
// times and search key put in place, and the same cells in the contents table.
void init_new_message(message& m, const std::wstring& message_class) {
  const long long now = static_cast<long long>(std::time(nullptr));
  std::vector<unsigned char> search_key = make_search_key();
  property_bag& bag = m.get_property_bag();
  // A copy: the bag's tree, which holds the heap, is replaced by one read from the image.
  const std::shared_ptr<heap_impl> heap = bag.get_heap();
  const bool held = heap->holds_data();
  image_key key;
  if (held) {
    key = {heap->get_db()->get_external_block_max(), message_class};
    std::shared_ptr<const new_message_image> image = find_image(key);
    if (image && image->before == heap->held_data()) {
      bag.hold_bytes(image->after);
      unsigned char time[8];
      EncodeFixed64(time, static_cast<uint64_t>(time_t_to_filetime(static_cast<time_t>(now))));
      heap->write(image->last_modification_time, time, sizeof time);
      heap->write(image->creation_time, time, sizeof time);
      heap->write(image->search_key, search_key);
      const std::shared_ptr<table_impl> contents = contents_of(m.get_parent());
      if (!contents) return;
      const node_id id = m.get_id();
      mirror_message_prop(bag, contents, id, pr_message_class, message_class);
      mirror_message_prop(bag, contents, id, pr_last_modification_time, now);
      mirror_message_prop(bag, contents, id, pr_creation_time, now);
      mirror_message_prop(bag, contents, id, pr_message_flags, 0LL);
      mirror_message_prop(bag, contents, id, pr_search_key, search_key);
      mirror_message_prop(bag, contents, id, pr_message_size, 0LL);
      return;
    }
  }
  std::vector<unsigned char> before;
  if (held) before = heap->held_data();
  m.write_prop(pr_message_class, message_class);
  m.write_prop(pr_last_modification_time, now);
  m.write_prop(pr_creation_time, now);
  m.write_prop(pr_message_flags, 0LL);
  m.write_prop(pr_search_key, std::move(search_key));
  m.write_prop(pr_message_size, 0LL);
  if (held && !find_image(key)) keep_image(key, std::move(before), bag);
}

}  // namespace

void clear_new_message_images() {
  new_message_images& kept = images();
  std::lock_guard<std::mutex> guard(kept.mutex);
  kept.images.clear();
}

namespace {

// The attachment table of a message, created from the template when missing.
const std::shared_ptr<table_impl>& attachment_table_for_adding(message& m) {
  // A new message has no attachment table yet: asked for without an exception, which costs
  // more than the rest of adding the attachment.
  if (m.opened_attachment_table() || find_subnode(*m.get_node().get_impl(), nid_attachment_table)) {
    const std::shared_ptr<table_impl>& t = m.get_attachment_table();
    if (t->size() > 0) return t;
  }
  m.ensure_attachment_table();
  return m.get_attachment_table();
}

struct new_attachment {
  node n;
  ulonglong row;
};

new_attachment add_attachment_node(message& parent, unsigned int method) {
  const std::shared_ptr<table_impl>& t = attachment_table_for_adding(parent);
  const shared_db_ptr& db = parent.get_node().get_impl()->get_db();
  node parent_node = parent.get_node();
  node a = parent_node.create_subnode(db->alloc_nid(nid_type_attachment));
  ulonglong row = t->add_row(a.get_id());
  property_bag bag(a, property_bag::held);
  write_inline_prop(bag, pr_attach_method, method);
  t->set_cell_value(row, pr_attach_method, method);
  write_inline_prop(bag, pr_rendering_position, 0xFFFFFFFFu);
  t->set_cell_value(row, pr_rendering_position, 0xFFFFFFFFu);
  bag.write_held();
  save(bag.get_node());
  return {bag.get_node(), row};
}

}  // namespace

std::shared_ptr<attachment> create_attachment(const std::shared_ptr<message>& parent) {
  new_attachment a = add_attachment_node(*parent, afbyvalue);
  long long flags = parent->get_property_bag().prop_exists(pr_message_flags)
                        ? parent->get_property_bag().get_value_4(pr_message_flags) : 0;
  parent->write_prop(pr_hasattach, 1LL);
  parent->write_prop(pr_message_flags, flags | msgflag_hasattach);
  return parent->make_attachment(a.row);
}

std::shared_ptr<message> create_embedded_message(const std::shared_ptr<message>& parent,
                                                 const std::wstring& message_class) {
  if (parent->get_depth() >= max_message_depth) throw std::length_error("embedded messages nested too deep");
  const shared_db_ptr& db = parent->get_node().get_impl()->get_db();
  new_attachment a = add_attachment_node(*parent, afembeddedmessage);
  const std::shared_ptr<table_impl>& t = parent->get_attachment_table();
  property_bag abag(a.n);
  abag.hold_in_memory();
  node attach_node = abag.get_node();
  node embedded = attach_node.create_subnode(db->alloc_nid(nid_type_normal_message));
  node recipients = create_from_template(embedded, nid_recipient_table, db);
  save_subnode(*embedded.get_impl(), *recipients.get_impl());
  std::shared_ptr<message> m = message::open_new(embedded, nullptr, parent->get_depth() + 1);
  parent->get_embedded().push_back({attach_node.get_id(), m});
  init_new_message(*m, message_class);
  m->get_property_bag().write_held();
  save_node(*m->get_node().get_impl());
  ulonglong size = get_node_total_size(m->get_node());
  write_prop_bytes(abag, pr_attach_data_obj, le32_pair(m->get_id(), static_cast<uint32_t>(size)));
  unsigned int flags = parent->get_property_bag().get_value_4(pr_message_flags);
  parent->write_prop(pr_hasattach, 1LL);
  parent->write_prop(pr_message_flags, static_cast<long long>(flags | msgflag_hasattach));
  unsigned int attach_size = static_cast<unsigned int>(size) + compute_message_size(abag);
  write_inline_prop(abag, pr_attach_size, attach_size);
  t->set_cell_value(a.row, pr_attach_size, attach_size);
  // The attachment node is saved as the container of the message too: with its properties.
  abag.write_held();
  save_message(*m);
  abag.write_held();
  save_node(*abag.get_node().get_impl());
  return m;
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
  m.get_property_bag().write_held();
  m.write_prop(pr_message_size, static_cast<long long>(get_node_total_size(m.get_node())));
  m.get_property_bag().write_held();
  save_node(*m.get_node().get_impl());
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

// ---- creating folders and messages ------------------------------------------------------

std::shared_ptr<folder> open_root_folder(const shared_db_ptr& db) {
  return folder::open(db, db->lookup_node(nid_root_folder), nullptr);
}

namespace {

struct table_seed {
  nid_type type;
  node_id template_id;  // 0: an empty node
};

// A folder node under parent: its tables at its own index, its properties and its row in the
// parent's hierarchy table, with the parent's sub-folder flags set.
std::shared_ptr<folder> add_folder(const std::shared_ptr<folder>& parent, node_id nid, const std::wstring& name,
                                   const std::wstring& container_class, std::initializer_list<table_seed> tables) {
  const shared_db_ptr& db = parent->get_db();
  node n = db->create_node(nid);
  n.get_impl()->set_parent_id(parent->get_id());
  for (const table_seed& seed : tables) {
    // Keeps the table type's node counter in step with the folder's.
    node t = db->create_node(db->alloc_nid_at(seed.type, get_nid_index(nid)));
    if (seed.template_id != 0) copy_node_blocks(*t.get_impl(), *db->lookup_node(seed.template_id).get_impl());
    save(t);
  }
  std::shared_ptr<folder> f = folder::open(db, n, parent);
  property_bag& bag = f->get_property_bag();
  write_string_prop(bag, pr_display_name, name);
  write_string_prop(bag, pr_container_class, container_class);
  write_inline_prop(bag, pr_content_count, 0);
  write_inline_prop(bag, pr_content_unread, 0);
  write_inline_prop(bag, pr_subfolders, 0);
  f->save();

  const std::shared_ptr<table_impl>& h = parent->get_hierarchy_table();
  ulonglong row = h->add_row(nid);
  // Like the folder's own properties, an empty text leaves its cell unset.
  auto text = [&](prop_tag tag, const std::wstring& s) {
    if (!s.empty() && h->has_column(tag)) h->write_cell(row, tag, CorvaneStringUtilities::WStringToUTF16LEBytes(s));
  };
  text(pr_display_name, name);
  text(pr_container_class, container_class);
  for (prop_tag tag : {pr_content_count, pr_content_unread, pr_subfolders})
    if (h->has_column(tag)) h->set_cell_value(row, tag, 0);
  h->save();
  write_inline_prop(parent->get_property_bag(), pr_subfolders, 1);
  parent->save();
  // Readers show the parent's expander from its own row in the grandparent's hierarchy table.
  if (const std::shared_ptr<folder>& grand = parent->get_parent()) {
    const std::shared_ptr<table_impl>& gh = grand->get_hierarchy_table();
    if (gh->has_column(pr_subfolders)) {
      gh->set_cell_value(gh->lookup_row(parent->get_id()), pr_subfolders, 1);
      gh->save();
    }
  }
  return f;
}

}  // namespace

std::shared_ptr<folder> create_folder(const std::shared_ptr<folder>& parent, const std::wstring& name,
                                      const std::wstring& container_class) {
  try {
    return parent->open_sub_folder(name);
  } catch (const key_not_found<std::wstring>&) {
    // nothing lost: no folder of that name yet; it is made below.
  }
  node_id nid = alloc_free_nid(parent->get_db(), nid_type_normal_folder);
  std::shared_ptr<folder> f = add_folder(parent, nid, name, container_class,
                                         {{nid_type_hierarchy_table, nid_hierarchy_table_template},
                                          {nid_type_contents_table, nid_contents_table_template},
                                          {nid_type_associated_contents_table, nid_assoc_contents_table_template}});
  parent->remember_sub_folder(name, f);
  return f;
}

std::shared_ptr<folder> create_search_folder(const std::shared_ptr<folder>& parent, const std::wstring& name) {
  node_id nid = alloc_free_nid(parent->get_db(), nid_type_search_folder);
  return add_folder(parent, nid, name, L"",
                    {{nid_type_search_update_queue, 0},
                     {nid_type_search_criteria_object, 0},
                     {nid_type_search_contents_table, nid_search_contents_table_template}});
}

std::shared_ptr<message> create_message(const std::shared_ptr<folder>& f, const std::wstring& message_class,
                                        new_message_save save) {
  const shared_db_ptr& db = f->get_db();
  node_id nid = alloc_free_nid(db, nid_type_normal_message);
  node n = db->create_node(nid);
  n.get_impl()->set_parent_id(f->get_id());
  std::shared_ptr<message> m = message::open_new(n, f);
  node recipients = create_from_template(m->get_node(), nid_recipient_table, db);
  save_subnode(*m->get_node().get_impl(), *recipients.get_impl());
  const std::shared_ptr<table_impl>& contents = f->get_contents_table();
  const ulonglong row = contents->add_row(nid);
  for (prop_tag tag : new_message_row_cells) {
    if (!contents->has_column(tag)) contents->add_column(tag);
    contents->set_cell_value(row, tag, 0);
  }
  init_new_message(*m, message_class);
  const bool now = save == new_message_save::now;
  f->set_content_count(f->get_content_count() + 1, now);
  f->set_unread_count(f->get_unread_count() + 1, now);
  if (save == new_message_save::deferred) {
    // The row and the folder's counts reach the file with the message's own save.
    m->set_parent_counts_unsaved(true);
    return m;
  }
  f->get_contents_table()->save();
  f->save();
  save_message(*m);
  return m;
}

void delete_message(const std::shared_ptr<folder>& f, const std::shared_ptr<message>& m) {
  const node_id id = m->get_id();
  const bool counted_unread = !m->counted_as_read();
  const std::shared_ptr<table_impl>& contents = f->get_contents_table();
  contents->delete_row(contents->lookup_row(id));
  contents->save();
  const unsigned int count = f->get_content_count();
  f->set_content_count(count > 0 ? count - 1 : 0);
  const unsigned int unread = f->get_unread_count();
  if (counted_unread) f->set_unread_count(unread > 0 ? unread - 1 : 0);
  f->save();
  const shared_db_ptr& db = f->get_db();
  // A message created unsaved and never saved is placed first, so that its deletion releases
  // the blocks its subnodes already placed as well.
  if (!db->node_exists(id)) {
    m->get_property_bag().write_held();
    save_node(*m->get_node().get_impl());
  }
  db->delete_node(id);
}

// ---- a store in a file that has only nodes ------------------------------------------

namespace {

// The node of that id, created when the file lacks it.
node lookup_or_create(const shared_db_ptr& db, node_id id) {
  try {
    return db->lookup_node(id);
  } catch (const key_not_found<node_id>&) {
    return db->create_node(id);  // nothing lost: the node is new
  }
}

}  // namespace

void create_store_skeleton(const shared_db_ptr& db, const std::wstring& store_name) {
  auto make_template = [&](node_id id, const std::vector<prop_tag>& columns) {
    node n = lookup_or_create(db, id);
    create_table(n, columns);
    n.save();
  };
  // The template columns MS-PST lists, plus the cells this engine and the PST output folder write:
  // set_cell_value and write_cell throw on a missing column. Every table also has the row id and
  // row version columns. Columns are matched by property id, so the replication id 0x0E30 serves
  // the folder code's 0x0E300102 cell as the PT_LONG that MS-PST gives it.
  make_template(nid_hierarchy_table_template,
                {pr_repl_itemid, pr_repl_changenum, pr_repl_version_history, pr_repl_flags, pr_display_name,
                 pr_content_count, pr_content_unread, pr_subfolders, pr_container_class, pr_hierarchy_template_6633,
                 pr_hierarchy_template_6634});
  make_template(nid_contents_table_template,
                {pr_importance, pr_message_class, pr_sensitivity, pr_subject, pr_client_submit_time,
                 pr_sent_representing_name, pr_message_to_me, pr_message_cc_me, pr_conversation_topic,
                 pr_conversation_index, pr_display_cc, pr_display_to, pr_message_delivery_time, pr_message_flags,
                 pr_message_size, pr_message_status, pr_hasattach, pr_repl_itemid, pr_repl_changenum,
                 pr_repl_version_history, pr_repl_flags, pr_repl_copiedfrom_versionhistory, pr_repl_copiedfrom_itemid,
                 pr_item_temporary_flags, pr_creation_time, pr_last_modification_time, pr_secure_submit_flags});
  make_template(nid_assoc_contents_table_template,
                {pr_message_class, pr_message_flags, pr_message_status, pr_display_name, pr_repl_itemid,
                 pr_repl_changenum, pr_repl_version_history, pr_repl_flags, pr_offline_address_book_name,
                 pr_send_outlook_recall_report, pr_offline_address_book_truncated_properties, pr_view_descriptor_flags,
                 pr_view_descriptor_link_to, pr_view_descriptor_view_folder, pr_view_descriptor_name,
                 pr_view_descriptor_version});
  make_template(nid_search_contents_table_template,
                {pr_importance, pr_message_class, pr_sensitivity, pr_subject, pr_client_submit_time,
                 pr_sent_representing_name, pr_message_to_me, pr_message_cc_me, pr_conversation_topic,
                 pr_conversation_index, pr_display_cc, pr_display_to, pr_parent_display, pr_message_delivery_time,
                 pr_message_flags, pr_message_size, pr_message_status, pr_hasattach, pr_item_temporary_flags,
                 pr_last_modification_time, pr_secure_submit_flags, pr_ltp_parent_nid});
  make_template(nid_attachment_table,
                {pr_attach_size, pr_attach_filename, pr_attach_method, pr_rendering_position, pr_attach_long_filename,
                 pr_attach_content_id, pr_attach_content_location, pr_display_name, pr_attach_mime_tag,
                 pr_attach_extension});
  make_template(nid_recipient_table,
                {pr_recipient_type, pr_responsibility, pr_record_key, pr_object_type, pr_entryid, pr_display_name,
                 pr_addrtype, pr_email_address, pr_search_key, pr_display_type, pr_smtp_address, pr_7bit_display_name,
                 pr_send_rich_info});

  auto fresh_bag_node = [&](node_id id, const std::wstring& name) {
    node n = lookup_or_create(db, id);
    n.assign({});
    property_bag bag(n);
    // Outlook's root folder has an empty display name that readers expect to find.
    if (name.empty()) write_empty_prop(bag, pr_display_name);
    else write_string_prop(bag, pr_display_name, name);
    if (id == nid_root_folder) {
      write_inline_prop(bag, pr_content_count, 0);
      write_inline_prop(bag, pr_content_unread, 0);
      write_inline_prop(bag, pr_subfolders, 0);
    }
    save_node(*bag.get_node().get_impl());
  };
  fresh_bag_node(nid_message_store, store_name);
  fresh_bag_node(nid_root_folder, L"");
  for (auto [type, tmpl] : {std::pair{nid_type_hierarchy_table, nid_hierarchy_table_template},
                            std::pair{nid_type_contents_table, nid_contents_table_template},
                            std::pair{nid_type_associated_contents_table, nid_assoc_contents_table_template}}) {
    node t = lookup_or_create(db, (nid_root_folder & ~0x1Fu) | type);
    copy_node_blocks(*t.get_impl(), *db->lookup_node(tmpl).get_impl());
    t.save();
  }
  name_id_map::create(db);
}

}  // namespace cvpst
