/*
 * Opens PST folders by node id and reads or changes their names, counts and tables. A folder gets
 * its hierarchy and contents tables when first asked and keeps them; rows of those tables give the
 * node ids from which sub folders and messages are opened. Children hold their parent strongly,
 * while the parent's cache holds them weakly, so lookups by name go through the cache and then a
 * name index rebuilt from the hierarchy table. Counts live both in the folder's own properties and
 * in its row of the parent's table, so a change has to reach both.
 */
#include "pst/messaging/messaging.h"

#include "pst/messaging/messaging_internal.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

namespace {

// The low five bits of a node id are its type, so swapping them names a folder's own table: folder
// 0x122 with type 0x0D gives 0x12D.
node_id table_nid(node_id folder, nid_type type) { return (folder & ~0x1Fu) | type; }

// Reads a PT_LONG property, 0 when absent.
unsigned int long_or_zero(const property_bag& bag, prop_tag tag) {
  return bag.prop_exists(tag) ? bag.get_value_4(tag) : 0;
}

}  // namespace

// ---- folders ----------------------------------------------------------------------------

folder::folder(shared_db_ptr db, const node& n, std::shared_ptr<folder> parent)
    : m_db(std::move(db)), m_bag(n), m_parent(std::move(parent)) {}

std::shared_ptr<folder> folder::open(const shared_db_ptr& db, const node& n, std::shared_ptr<folder> parent) {
  return std::shared_ptr<folder>(new folder(db, n, std::move(parent)));
}

// The parent's weak entry has already expired when this runs, which is what lets forget_sub_folder
// erase it.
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

// The reference is to the member itself: after close_contents_table it reads null until the next
// call here opens the table again.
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
  if (std::shared_ptr<folder> sub = find_sub_folder(name)) return sub;
  throw key_not_found<std::wstring>(name);
}

std::shared_ptr<folder> folder::find_sub_folder(const std::wstring& name) {
  auto cached = m_sub_folders.find(name);
  if (cached != m_sub_folders.end()) {
    if (std::shared_ptr<folder> live = cached->second.lock()) return live;
  }
  // A second reading of the index when the folder it names has another name now (changed in
  // place): the index follows the file, not the other way round.
  for (int reading = 0; reading < 2; ++reading) {
    // The first pass reuses the index while its row count matches the table's; the second always
    // rebuilds. An index built at 5 rows is read again once the table has 6.
    if (reading > 0 || !m_name_index_built || m_name_index_rows != get_hierarchy_table()->size()) build_name_index();
    auto found = m_name_index.find(name);
    if (found == m_name_index.end()) break;
    std::shared_ptr<folder> sub = folder::open(m_db, m_db->lookup_node(found->second), shared_from_this());
    if (!sub->m_bag.prop_exists(pr_display_name) || sub->get_name() != name) continue;
    m_sub_folders[name] = sub;
    return sub;
  }
  // A read fault matters only on a miss, since the unreadable folder might have been the one
  // sought; names that were read are still found.
  if (m_name_index_fault) std::rethrow_exception(m_name_index_fault);
  return nullptr;
}

void folder::build_name_index() {
  m_name_index.clear();
  m_name_index_fault = nullptr;
  // Stays false until the loop ends, so an exception outside the inner try leaves the index to be
  // rebuilt.
  m_name_index_built = false;
  auto self = shared_from_this();
  const ulonglong rows = get_hierarchy_table()->size();
  for (auto it = subfolder_rows_begin(self), end = subfolder_rows_end(self); it != end; ++it) {
    try {
      std::shared_ptr<folder> sub = *it;
      // A folder without a name matches no name; the first of a name in row order is the one found.
      if (sub->m_bag.prop_exists(pr_display_name)) m_name_index.emplace(sub->get_name(), sub->get_id());
    } catch (const std::exception&) {
      // Reported: a lookup that misses rethrows it, as reading every sibling in turn would.
      if (!m_name_index_fault) m_name_index_fault = std::current_exception();
    }
  }
  m_name_index_rows = rows;
  m_name_index_built = true;
}

// Call after the row is in the hierarchy table: an index at 5 rows is extended when the table has
// 6, but dropped when it has 7.
void folder::note_new_sub_folder(const std::shared_ptr<folder>& sub) {
  // An index that no longer matches the table is read again at the next lookup anyway.
  if (!m_name_index_built || m_name_index_rows + 1 != get_hierarchy_table()->size()) {
    m_name_index_built = false;
    return;
  }
  ++m_name_index_rows;
  // Other node types still count as a row but get no name, matching the rows the iterator skips
  // during a rebuild.
  if (get_nid_type(sub->get_id()) == nid_type_normal_folder && sub->m_bag.prop_exists(pr_display_name))
    m_name_index.emplace(sub->get_name(), sub->get_id());
}

void folder::set_count(prop_tag tag, unsigned int n, bool save_row) {
  write_inline_prop(m_bag, tag, n);
  if (!m_parent) return;
  const std::shared_ptr<table_impl>& h = m_parent->get_hierarchy_table();
  // Going through int sign-extends the value to 64 bits: 0xFFFFFFFF is passed as
  // 0xFFFFFFFFFFFFFFFF.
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
  // Cleared last, so a save that throws leaves the flag set and the next call repeats all three.
  m_changes_unsaved = false;
}

folder_row_iterator::folder_row_iterator(std::shared_ptr<folder> owner, ulonglong row, ulonglong end)
    : m_owner(std::move(owner)), m_row(row), m_end(end) {
  // Needed here as well as in the increment: if row 0 is not a normal folder, begin must already
  // stand on the first that is, or at the end.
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

std::shared_ptr<folder> open_root_folder(const shared_db_ptr& db) {
  // With no parent, the root's counts go to its own properties only and save_row does nothing.
  return folder::open(db, db->lookup_node(nid_root_folder), nullptr);
}

}  // namespace cvpst
