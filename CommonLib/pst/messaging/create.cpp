#include "pst/messaging/messaging.h"

#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging_internal.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

// ---- creating folders and messages ------------------------------------------------------

namespace {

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

namespace {

// new_message_image: the held data of a new message's property context before and after
// init_new_message's writes, the same for every message of a class (in files of one page size)
// but for the two times and the search key, which lie in heap allocations of fixed size.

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
      m.set_start_image(image);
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

std::shared_ptr<const new_message_image> find_new_message_image(ulonglong page_size, const std::wstring& message_class) {
  return find_image({page_size, message_class});
}

void clear_new_message_images() {
  new_message_images& kept = images();
  std::lock_guard<std::mutex> guard(kept.mutex);
  kept.images.clear();
}

namespace {

// The attachment table of a message, created from the template when missing.
const std::shared_ptr<table_impl>& attachment_table_for_adding(message& m) {
  // One opened or made from the template in this object already (the draft writer makes it to
  // publish its start) is the one added to, not copied from the template again. A new message
  // has no attachment table yet: asked for without an exception, which costs more than the rest
  // of adding the attachment.
  if (!m.opened_attachment_table()) m.ensure_attachment_table();
  return m.get_attachment_table();
}

struct new_attachment {
  node n;
  ulonglong row;
};

new_attachment add_attachment_node(message& parent, unsigned int method, const new_attachment_id& given = {}) {
  const std::shared_ptr<table_impl>& t = attachment_table_for_adding(parent);
  const shared_db_ptr& db = parent.get_node().get_impl()->get_db();
  node parent_node = parent.get_node();
  node a = parent_node.create_subnode(given.id != 0 ? given.id : db->alloc_nid(nid_type_attachment));
  // A row that came with the table's image holds its cells already.
  const bool row_made = given.id != 0 && given.row_made;
  ulonglong row = row_made ? t->lookup_row(a.get_id()) : t->add_row(a.get_id());
  property_bag bag(a, property_bag::held);
  write_new_attachment_props(bag, method);
  if (!row_made) {
    t->set_cell_value(row, pr_attach_method, method);
    t->set_cell_value(row, pr_rendering_position, 0xFFFFFFFFu);
  }
  bag.write_held();
  save(bag.get_node());
  return {bag.get_node(), row};
}

}  // namespace

void write_new_attachment_props(property_bag& bag, unsigned int method) {
  write_inline_prop(bag, pr_attach_method, method);
  write_inline_prop(bag, pr_rendering_position, 0xFFFFFFFFu);
}

std::vector<node_id> reserve_attachment_ids(message& parent, size_t count) {
  const shared_db_ptr& db = parent.get_node().get_impl()->get_db();
  std::vector<node_id> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) ids.push_back(db->alloc_nid(nid_type_attachment));
  return ids;
}

void give_back_attachment_ids(message& parent, const std::vector<node_id>& reserved, size_t used) noexcept {
  if (used >= reserved.size()) return;
  // Only a run of consecutive ids ending at the last reserved can go back to the counter.
  for (size_t i = used + 1; i < reserved.size(); ++i)
    if (get_nid_index(reserved[i]) != get_nid_index(reserved[i - 1]) + 1) return;
  parent.get_node().get_impl()->get_db()->give_back_nids(nid_type_attachment, get_nid_index(reserved[used]),
                                                         get_nid_index(reserved.back()));
}

bool message::take_attachment_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                                    const std::vector<unsigned int>& ids) {
  // A table created in this object may not be in the node's subnodes yet.
  if (!m_held || m_attachments || find_subnode(*get_node().get_impl(), nid_attachment_table)) return false;
  ensure_attachment_table();
  return get_attachment_table()->take_image(before, after, ids);
}

std::shared_ptr<attachment> create_attachment(const std::shared_ptr<message>& parent, const new_attachment_id& given) {
  new_attachment a = add_attachment_node(*parent, afbyvalue, given);
  long long flags = parent->get_property_bag().prop_exists(pr_message_flags)
                        ? parent->get_property_bag().get_value_4(pr_message_flags) : 0;
  parent->write_prop(pr_hasattach, 1LL);
  parent->write_prop(pr_message_flags, flags | msgflag_hasattach);
  return parent->make_attachment(a.row);
}

std::shared_ptr<attachment> create_attachment_over_image(const std::shared_ptr<message>& parent, long long flags,
                                                        const new_attachment_id& given) {
  new_attachment a = add_attachment_node(*parent, afbyvalue, given);
  parent->replay_prop(pr_hasattach, 1LL, false);
  parent->replay_prop(pr_message_flags, flags, false);
  return parent->make_attachment(a.row);
}

std::shared_ptr<message> create_embedded_message(const std::shared_ptr<message>& parent,
                                                 const std::wstring& message_class, const long long* image_flags) {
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
  if (image_flags) {
    parent->replay_prop(pr_hasattach, 1LL, false);
    parent->replay_prop(pr_message_flags, *image_flags, false);
  } else {
    unsigned int flags = parent->get_property_bag().get_value_4(pr_message_flags);
    parent->write_prop(pr_hasattach, 1LL);
    parent->write_prop(pr_message_flags, static_cast<long long>(flags | msgflag_hasattach));
  }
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
  // Each new folder of a run misses here: a miss answers null, not an exception.
  if (std::shared_ptr<folder> found = parent->find_sub_folder(name)) return found;
  node_id nid = alloc_free_nid(parent->get_db(), nid_type_normal_folder);
  std::shared_ptr<folder> f = add_folder(parent, nid, name, container_class,
                                         {{nid_type_hierarchy_table, nid_hierarchy_table_template},
                                          {nid_type_contents_table, nid_contents_table_template},
                                          {nid_type_associated_contents_table, nid_assoc_contents_table_template}});
  parent->note_new_sub_folder(f);
  parent->remember_sub_folder(name, f);
  return f;
}

std::shared_ptr<folder> create_search_folder(const std::shared_ptr<folder>& parent, const std::wstring& name) {
  node_id nid = alloc_free_nid(parent->get_db(), nid_type_search_folder);
  std::shared_ptr<folder> f = add_folder(parent, nid, name, L"",
                                         {{nid_type_search_update_queue, 0},
                                          {nid_type_search_criteria_object, 0},
                                          {nid_type_search_contents_table, nid_search_contents_table_template}});
  parent->note_new_sub_folder(f);
  return f;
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
    // The row and the folder's counts reach the file with the message's own save, and so does
    // the message node: its subnodes' saves stop at it until save_message.
    m->set_parent_counts_unsaved(true);
    m->get_node().get_impl()->hold_saves(true);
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
  // A message created unsaved and never saved, or whose subnodes' saves stopped at it, is placed
  // first, so that its deletion releases the blocks its subnodes already placed as well.
  if (!db->node_exists(id) || m->get_node().get_impl()->has_unsaved_subnodes()) {
    m->get_property_bag().write_held();
    save_node(*m->get_node().get_impl());
  }
  db->delete_node(id);
}

}  // namespace cvpst
