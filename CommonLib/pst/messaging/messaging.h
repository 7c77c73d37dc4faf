#pragma once
// Folders, messages, recipients and attachments (MS-PST 2.4.4, 2.4.5) over property contexts
// and table contexts; creating folders and messages, and saving a filled message.
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pst/ltp/property_write.h"
#include "pst/ltp/table.h"

namespace CorvaneMIMEEngineCommon {
class ICancelable;
}

namespace cvpst {

class message;

inline constexpr node_id nid_attachment_table = 0x671;
inline constexpr node_id nid_recipient_table = 0x692;
// Template nodes whose blocks seed a new folder's tables.
inline constexpr node_id nid_hierarchy_table_template = 0x60D;
inline constexpr node_id nid_contents_table_template = 0x60E;
inline constexpr node_id nid_assoc_contents_table_template = 0x60F;
inline constexpr node_id nid_search_contents_table_template = 0x610;

// Embedded messages nest at most this deep; deeper data is damage.
inline constexpr int max_message_depth = 32;

class folder : public std::enable_shared_from_this<folder> {
 public:
  // new_folder: a folder object over a node (a node without data gets an empty property context).
  static std::shared_ptr<folder> open(const shared_db_ptr& db, const node& n, std::shared_ptr<folder> parent);
  ~folder();
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  const shared_db_ptr& get_db() const { return m_db; }
  node_id get_id() const { return m_bag.get_node().get_id(); }
  property_bag& get_property_bag() { return m_bag; }
  const std::shared_ptr<folder>& get_parent() const { return m_parent; }
  // PR_DISPLAY_NAME_W; empty when the folder has none.
  std::wstring get_name() const;
  unsigned int get_content_count() const;
  unsigned int get_unread_count() const;

  const std::shared_ptr<table_impl>& get_hierarchy_table();
  const std::shared_ptr<table_impl>& get_contents_table();
  // The sub-folder of that display name (exact, case-sensitive; the first in row order when
  // several share it); key_not_found<std::wstring>. The names are read once, into an index kept
  // with the hierarchy table: a lookup opens one folder, not every sibling.
  std::shared_ptr<folder> open_sub_folder(const std::wstring& name);
  // The same, null where no folder has that name (a name the index lacks because a sibling
  // could not be opened still raises that failure): a miss costs no exception.
  std::shared_ptr<folder> find_sub_folder(const std::wstring& name);
  std::shared_ptr<folder> folder_from_row(ulonglong row);
  std::shared_ptr<message> message_from_row(ulonglong row);
  // The count in the folder's properties and its row of the parent's hierarchy table; the table
  // is saved at once unless save_row is false (then save_row() saves it later).
  void set_content_count(unsigned int n, bool save_row = true);
  void set_unread_count(unsigned int n, bool save_row = true);
  void save_row();
  // Writes the folder's own node back.
  void save();
  // Saves the contents table when this object has opened it.
  void save_contents_table();
  // Saves what messages saved with `parent_save::deferred` left in memory: the contents table,
  // the folder's node and its row in the parent's hierarchy table. Nothing when none did.
  void save_changes();
  void note_unsaved_changes() { m_changes_unsaved = true; }
  bool has_unsaved_changes() const { return m_changes_unsaved; }
  // Forgets the opened contents table; the next use reads it from the file again. For after a
  // commit, when all of it is in the file: a table kept open holds every block it touched.
  void close_contents_table();
  // Files a sub-folder object under its name (replacing an entry of that name).
  void remember_sub_folder(const std::wstring& name, const std::shared_ptr<folder>& sub);
  // A sub-folder just given its row in the hierarchy table: entered in the name index (behind
  // a sibling of the same name, which stays the one found).
  void note_new_sub_folder(const std::shared_ptr<folder>& sub);

 private:
  folder(shared_db_ptr db, const node& n, std::shared_ptr<folder> parent);
  void set_count(prop_tag tag, unsigned int n, bool save_row);
  void forget_sub_folder(const std::wstring& name) noexcept;
  // Reads every sub-folder's name once (the rows of the hierarchy table as they are now).
  void build_name_index();

  shared_db_ptr m_db;
  property_bag m_bag;
  std::shared_ptr<table_impl> m_contents;
  std::shared_ptr<table_impl> m_hierarchy;
  std::shared_ptr<folder> m_parent;
  std::map<std::wstring, std::weak_ptr<folder>> m_sub_folders;
  // Each named sub-folder's node by name, for the hierarchy table of m_name_index_rows rows: a
  // table of another size (rows added or taken out by other means) is read again.
  std::map<std::wstring, node_id> m_name_index;
  ulonglong m_name_index_rows = 0;
  bool m_name_index_built = false;
  // The first sub-folder that could not be opened while the index was read: a name the index
  // lacks may be that folder's, so a miss is that failure, not "not found".
  std::exception_ptr m_name_index_fault;
  bool m_changes_unsaved = false;
};

// Iterates the hierarchy-table rows of sub-folders (row ids of NID type 2), yielding folders.
class folder_row_iterator {
 public:
  folder_row_iterator(std::shared_ptr<folder> owner, ulonglong row, ulonglong end);
  std::shared_ptr<folder> operator*() const { return m_owner->folder_from_row(m_row); }
  folder_row_iterator& operator++();
  bool operator==(const folder_row_iterator& o) const { return m_row == o.m_row; }
  bool operator!=(const folder_row_iterator& o) const { return m_row != o.m_row; }
  ulonglong get_row() const { return m_row; }

 private:
  void skip_non_folder_rows();
  std::shared_ptr<folder> m_owner;
  ulonglong m_row;
  ulonglong m_end;
};
folder_row_iterator subfolder_rows_begin(const std::shared_ptr<folder>& f);
folder_row_iterator subfolder_rows_end(const std::shared_ptr<folder>& f);

class attachment;

// An embedded message not opened: what() says why, in words a warning can carry as they are.
class embedded_message_refused : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};

// An embedded message that is one of the messages holding it (the same node data and subnodes
// as a message on its path from the top-level one): opened, it would repeat without end.
class embedded_message_loop : public embedded_message_refused {
 public:
  using embedded_message_refused::embedded_message_refused;
};

// The work of one item's embedded messages, counted over all its branches: the messages
// opened, the bytes of their values and their attachments' values, and the nodes met. Distinct
// messages a few levels deep, each held by two attachments, are billions of opens within any
// depth cap; real mail holds a handful of levels and at most a few hundred messages.
class embedded_work {
 public:
  static constexpr unsigned max_opens = 1000;
  static constexpr ulonglong max_bytes = 256ULL << 20;
  // Before an open of n: embedded_message_refused when n was met before within the item (a
  // sign of damage) or when the item's work has passed its bound.
  void enter(const node& n);
  void charge(ulonglong bytes) { m_bytes += bytes; }
  // A new look through the same attachments (one per modified instance of an appointment):
  // nothing met so far is met "again", while the opens and bytes stay counted.
  void forget_met() { m_met.clear(); }
  unsigned opens() const { return m_opens; }
  ulonglong bytes() const { return m_bytes; }

 private:
  unsigned m_opens = 0;
  ulonglong m_bytes = 0;
  std::vector<std::pair<block_id, block_id>> m_met;
};

// Embedded messages opened in this process so far (of every item and thread): tests stop a
// run at the Nth open with it.
ulonglong embedded_messages_opened();

struct new_message_image;

class message : public std::enable_shared_from_this<message> {
 public:
  // new_message over a node; parent empty for an embedded message. With `cancel`, the opens of
  // its embedded messages (at any depth) throw CorvaneMIMEEngineCommon::RunCanceled once it is
  // set.
  static std::shared_ptr<message> open(const node& n, std::shared_ptr<folder> parent, int depth = 0,
                                       std::shared_ptr<CorvaneMIMEEngineCommon::ICancelable> cancel = nullptr);
  // A new message over an empty node, held in memory from the start (hold_in_memory).
  static std::shared_ptr<message> open_new(const node& n, std::shared_ptr<folder> parent, int depth = 0);
  message(const message&) = delete;
  message& operator=(const message&) = delete;

  property_bag& get_property_bag() { return m_bag; }
  const node& get_node() const { return m_bag.get_node(); }
  node_id get_id() const { return get_node().get_id(); }
  const std::shared_ptr<folder>& get_parent() const { return m_parent; }
  int get_depth() const { return m_depth; }
  // The message whose attachment holds this one (empty for a top-level message).
  const std::shared_ptr<const message>& get_enclosing() const { return m_enclosing; }
  // Starts the count of embedded-message work (embedded_work) for one conversion of this
  // message and all it holds: each conversion of an item starts one, so that a second
  // conversion of the same message meets none of its nodes "again".
  void start_embedded_work() { m_work = std::make_shared<embedded_work>(); }
  const std::shared_ptr<embedded_work>& get_embedded_work() const { return m_work; }

  // Typed property write, mirrored into the parent's contents-table row.
  void write_prop(prop_tag tag, const prop_value& value);
  // What is left of write_prop once the bag holds what a detached bag made of the same writes
  // (replay_message_prop).
  void replay_prop(prop_tag tag, prop_value&& value, bool deferred);
  // The image this new message started from (find_new_message_image), else null.
  const std::shared_ptr<const new_message_image>& get_start_image() const { return m_start_image; }
  void set_start_image(std::shared_ptr<const new_message_image> image) { m_start_image = std::move(image); }
  // The same; a value held in pages goes into the blocks without another copy.
  void write_prop(prop_tag tag, prop_value&& value);

  const std::shared_ptr<table_impl>& get_attachment_table();
  const std::shared_ptr<table_impl>& get_recipient_table();
  // A new message being filled: its properties and the tables it opens stay in memory until
  // save_message writes them (property_bag::hold_in_memory).
  void hold_in_memory();
  // Creates the attachment table from the database's template when the message has none.
  void ensure_attachment_table();
  std::shared_ptr<attachment> make_attachment(ulonglong row);
  ulonglong get_attachment_rows();
  // A row in the recipient table for that row id; its row number.
  ulonglong add_recipient_row(unsigned int row_id);
  // A new message's recipient table, held in memory, whose bytes are `before` takes `after` in
  // their place (table_impl::take_image; opened from them when not opened yet). False, and
  // nothing changed, where it holds other bytes or the message is not held in memory.
  bool take_recipient_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after);
  // A new message without an attachment table takes one from the template holding `after` in
  // place of `before` (its bytes), its rows' stand-in ids replaced by `ids`
  // (table_impl::take_image). False where it has a table already, is not held in memory, or the
  // template's table holds other bytes (then it has the template's table, empty).
  bool take_attachment_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                             const std::vector<unsigned int>& ids);

  // The tables as far as this object has opened them (else empty).
  const std::shared_ptr<table_impl>& opened_attachment_table() const { return m_attachments; }
  const std::shared_ptr<table_impl>& opened_recipient_table() const { return m_recipients; }

  struct embedded_entry {
    node_id attachment_id;
    std::shared_ptr<message> msg;
  };
  std::vector<embedded_entry>& get_embedded() { return m_embedded; }
  bool counted_as_read() const { return m_counted_read; }
  void set_counted_as_read(bool read) { m_counted_read = read; }
  // Set while the folder's counts, raised for this new message, wait for its first save.
  bool parent_counts_unsaved() const { return m_parent_counts_unsaved; }
  void set_parent_counts_unsaved(bool unsaved) { m_parent_counts_unsaved = unsaved; }

 private:
  message(const node& n, std::shared_ptr<folder> parent, int depth);
  message(const node& n, std::shared_ptr<folder> parent, int depth, property_bag::held_t);
  property_bag m_bag;
  std::shared_ptr<table_impl> m_attachments;
  std::shared_ptr<table_impl> m_recipients;
  std::shared_ptr<folder> m_parent;
  std::vector<embedded_entry> m_embedded;
  bool m_counted_read = false;
  bool m_parent_counts_unsaved = false;
  bool m_held = false;
  int m_depth = 0;
  std::shared_ptr<const message> m_enclosing;
  // The run's, asked between opens of embedded messages; shared by the messages it holds.
  std::shared_ptr<CorvaneMIMEEngineCommon::ICancelable> m_cancel;
  // Shared by the messages it holds, as m_cancel.
  std::shared_ptr<embedded_work> m_work;
  std::shared_ptr<const new_message_image> m_start_image;
  friend class attachment;
};

class attachment : public std::enable_shared_from_this<attachment> {
 public:
  attachment(const node& n, std::shared_ptr<message> owner) : m_bag(n), m_message(std::move(owner)) {}
  property_bag& get_property_bag() { return m_bag; }
  const node& get_node() const { return m_bag.get_node(); }
  node_id get_id() const { return get_node().get_id(); }
  const std::shared_ptr<message>& get_message() const { return m_message; }
  // The embedded message of a PR_ATTACH_METHOD 5 attachment (std::bad_cast for other methods);
  // CorvaneMIMEEngineCommon::RunCanceled when the holding message's cancel is set;
  // embedded_message_refused for a loop, a node met again within the item, or an item past
  // the bound of its embedded_work.
  std::shared_ptr<message> open_attached_message();

 private:
  property_bag m_bag;
  std::shared_ptr<message> m_message;
};

// One recipient-table row seen as properties.
class recipient : public const_table_row {
 public:
  using const_table_row::const_table_row;
};
std::shared_ptr<recipient> recipient_from_row(const std::shared_ptr<message>& m, ulonglong row);

// Iterates attachment rows, yielding attachments.
class attachment_row_iterator {
 public:
  attachment_row_iterator(std::shared_ptr<message> owner, ulonglong row) : m_owner(std::move(owner)), m_row(row) {}
  std::shared_ptr<attachment> operator*() const { return m_owner->make_attachment(m_row); }
  attachment_row_iterator& operator++() {
    ++m_row;
    return *this;
  }
  bool operator!=(const attachment_row_iterator& o) const { return m_row != o.m_row; }
  bool operator==(const attachment_row_iterator& o) const { return m_row == o.m_row; }

 private:
  std::shared_ptr<message> m_owner;
  ulonglong m_row;
};
attachment_row_iterator attachment_rows_begin(const std::shared_ptr<message>& m);
attachment_row_iterator attachment_rows_end(const std::shared_ptr<message>& m);

// Sum of the stored sizes of a bag's PT_LONG, PT_BOOLEAN, PT_SYSTIME and string properties.
unsigned int compute_message_size(const property_bag& bag);
// The node's data size plus that of every subnode below it.
ulonglong get_node_total_size(const node& n, int depth = 0);
// 16 bytes from the system's random source.
std::vector<unsigned char> make_search_key();
// New messages of a class take a copy of the first one's property context (only the times and
// the search key written anew): forgets those copies, so that the next message of each class is
// written property by property again (tests compare the two).
void clear_new_message_images();
// The property context a new message of a class starts with, as the first one of the class left
// it (in files of one page size): its held bytes, and the heap ids of the three values each
// message writes anew in the same places (the times and the search key).
struct new_message_image {
  std::vector<unsigned char> before;
  std::vector<unsigned char> after;
  heap_id last_modification_time = 0;
  heap_id creation_time = 0;
  heap_id search_key = 0;
};
// The image new messages of that class take in files of that page size (database
// get_external_block_max()); null until the first such message was made.
std::shared_ptr<const new_message_image> find_new_message_image(ulonglong page_size, const std::wstring& message_class);

// What a new attachment's property context starts with (its method, no rendering position),
// written into its bag: create_attachment's own steps, and those of a bag made ahead.
void write_new_attachment_props(property_bag& bag, unsigned int method);
// The node id a new attachment takes (0: the next of the file's counter), and whether its row is in
// the attachment table already, with its cells (a table taken from an image).
struct new_attachment_id {
  node_id id = 0;
  bool row_made = false;
};
// The ids the next `count` attachments of the message would take from the file's counter, taken
// now in that order (for a table made ahead with their rows).
std::vector<node_id> reserve_attachment_ids(message& parent, size_t count);
// The ids of `reserved` from `used` on given back, where nothing took an attachment id since they
// were reserved: the file's counter then stands as if only the used ones were taken.
void give_back_attachment_ids(message& parent, const std::vector<node_id>& reserved, size_t used) noexcept;
// A new by-value attachment (PR_ATTACH_METHOD 1) in the message's attachment table.
std::shared_ptr<attachment> create_attachment(const std::shared_ptr<message>& parent, const new_attachment_id& given = {});
// The same for a parent whose bag holds already what the attachment writes into it (an image
// made ahead of the same writes): only their contents-table cells are written, the message's
// flags as they were then (`flags`, PR_HASATTACH's bit set).
std::shared_ptr<attachment> create_attachment_over_image(const std::shared_ptr<message>& parent, long long flags,
                                                        const new_attachment_id& given = {});
// A new embedded message (PR_ATTACH_METHOD 5) in a new attachment of the parent. With
// `image_flags`, the parent's bag holds already what the attachment writes into it (an image made
// ahead): only their contents-table cells are written, the message's flags as they were then.
// std::length_error, with nothing written, where the parent is nested as deep as a file allows.
std::shared_ptr<message> create_embedded_message(const std::shared_ptr<message>& parent, const std::wstring& message_class,
                                                 const long long* image_flags = nullptr);
// Fixes sizes and the parent's unread count, saves tables and nodes. With
// `parent_save::deferred` the parent folder's contents table, counts and hierarchy row change
// in memory only: the caller saves them (folder::save_changes) before the file's next commit,
// once for many messages rather than once for each.
enum class parent_save { now, deferred };
void save_message(message& m, parent_save parent_saving = parent_save::now);

std::shared_ptr<folder> open_root_folder(const shared_db_ptr& db);
// The sub-folder of that name, created when missing.
std::shared_ptr<folder> create_folder(const std::shared_ptr<folder>& parent, const std::wstring& name,
                                      const std::wstring& container_class);
// A new, empty search folder under parent (not found by name lookups, which see ordinary folders
// only): its update queue, criteria object and search-contents table at its own index.
std::shared_ptr<folder> create_search_folder(const std::shared_ptr<folder>& parent, const std::wstring& name);
// A new message in the folder: class, times, flags 0, a random search key, its contents-table
// row (with the replication and temporary-flag cells readers expect, columns added when the
// table lacks them) and the folder's counts raised. Saved at once unless save is
// `new_message_save::deferred`: then the caller fills it and saves it once with save_message
// (delete_message takes it out again either way), so its blocks are placed once, not twice.
enum class new_message_save { now, deferred };
std::shared_ptr<message> create_message(const std::shared_ptr<folder>& f, const std::wstring& message_class,
                                        new_message_save save = new_message_save::now);
// Takes a message that create_message made out of its folder again: row, node and subnodes
// gone, the folder's counts lowered. The message object must not be used afterwards.
void delete_message(const std::shared_ptr<folder>& f, const std::shared_ptr<message>& m);

// Writes into a file that holds only nodes what folders and messages need: the message store,
// the root folder with its tables, the table templates and an empty named-property map.
void create_store_skeleton(const shared_db_ptr& db, const std::wstring& store_name);

// Gives the message store a new record key from the system's random source, as every new store
// has its own, and puts it into the store's entry ids that held the old one. Saved, not committed.
void renew_store_record_key(const shared_db_ptr& db);

}  // namespace cvpst
