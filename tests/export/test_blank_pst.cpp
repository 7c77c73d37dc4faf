// The blank PST every written file starts from, read back through the engine's own readers: the
// nodes a minimal store needs, the folders readers look for, and every column the folder, message
// and attachment code writes cells into (a missing column throws there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/text/TextEncoding.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/property.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"

namespace {

using namespace cvpst;

// Checks a freshly created blank PST from three sides, each test on its own BlankFile. The first
// compares the column lists below with the tables in the file through Missing, the second walks
// the nodes and folder rows, and the third writes real cells through the folder and message code
// and commits. Member order in BlankFile matters: path is built from dir, and db, declared last,
// is released before dir is destroyed.
struct BlankFile {
  cvtest::TempDir dir;
  std::string path = (dir.path() / "blank.pst").string();
  shared_db_ptr db;
  BlankFile() {
    EXPECT_TRUE(CorvaneMIMEEngineCommon::CreatePSTFromTemplate(path));
    db = open_database(path, false);
  }
  // Takes the first row of the root's hierarchy table, so it depends on row order and on there
  // being a row; HoldsTheNodesAndFoldersOfAMinimalStore pins that row to "Top of Personal
  // Folders".
  std::shared_ptr<folder> top() {
    auto root = open_root_folder(db);
    return *subfolder_rows_begin(root);
  }
};

// Row id and row version: in every table.
const std::vector<prop_tag> kRowColumns = {pr_ltp_row_id, pr_ltp_row_ver};
// Folder rows: the five cells the folder code writes, and MS-PST's hierarchy template.
const std::vector<prop_tag> kHierarchy = {
    pr_display_name, pr_container_class, pr_content_count, pr_content_unread, pr_subfolders, pr_repl_itemid,
    pr_repl_changenum, pr_repl_version_history, pr_repl_flags, pr_hierarchy_template_6633, pr_hierarchy_template_6634};
// Message rows: the cells the output folder zeroes in a new row (the replication id, written as
// 0x0E300102, is matched by property id and kept a PT_LONG as in MS-PST), the properties mirrored
// from a new message, and MS-PST's contents template.
const std::vector<prop_tag> kContents = {
    pr_repl_itemid, pr_repl_changenum, pr_repl_version_history, pr_repl_flags, pr_repl_copiedfrom_versionhistory,
    pr_repl_copiedfrom_itemid, pr_item_temporary_flags, pr_message_class, pr_message_flags, pr_message_size,
    pr_hasattach, pr_creation_time, pr_last_modification_time, pr_importance, pr_sensitivity, pr_subject,
    pr_client_submit_time, pr_sent_representing_name, pr_message_to_me, pr_message_cc_me, pr_conversation_topic,
    pr_conversation_index, pr_display_cc, pr_display_to, pr_message_delivery_time, pr_message_status,
    pr_secure_submit_flags};
const std::vector<prop_tag> kAssociated = {
    pr_message_class, pr_message_flags, pr_message_status, pr_display_name, pr_repl_itemid, pr_repl_changenum,
    pr_repl_version_history, pr_repl_flags, pr_offline_address_book_name, pr_send_outlook_recall_report,
    pr_offline_address_book_truncated_properties, pr_view_descriptor_flags, pr_view_descriptor_link_to,
    pr_view_descriptor_view_folder, pr_view_descriptor_name, pr_view_descriptor_version};
// Unlike kContents this has pr_parent_display and pr_ltp_parent_nid, because the rows of a search
// folder stand for messages that live in other folders.
const std::vector<prop_tag> kSearchContents = {
    pr_message_class, pr_importance, pr_sensitivity, pr_subject, pr_client_submit_time, pr_sent_representing_name,
    pr_message_to_me, pr_message_cc_me, pr_conversation_topic, pr_conversation_index, pr_display_cc, pr_display_to,
    pr_parent_display, pr_message_delivery_time, pr_message_flags, pr_message_size, pr_message_status,
    pr_item_temporary_flags, pr_last_modification_time, pr_secure_submit_flags, pr_ltp_parent_nid};
// TakesEveryCellTheWritersSet writes these same ten columns, so a tag added here needs a write
// there too.
const std::vector<prop_tag> kAttachments = {
    pr_attach_size, pr_attach_filename, pr_attach_method, pr_rendering_position, pr_attach_content_id,
    pr_attach_content_location, pr_attach_long_filename, pr_display_name, pr_attach_mime_tag, pr_attach_extension};
const std::vector<prop_tag> kRecipients = {
    pr_recipient_type, pr_display_name, pr_addrtype, pr_email_address, pr_entryid, pr_smtp_address, pr_responsibility,
    pr_record_key, pr_object_type, pr_search_key, pr_display_type, pr_7bit_display_name, pr_send_rich_info};

// The required tags the table lacks (compared with their types).
std::vector<prop_tag> Missing(const shared_db_ptr& db, node_id id, const std::vector<prop_tag>& required) {
  // The tags carry the type in their low 16 bits, so a column with the right property id but
  // another type still counts as missing.
  std::vector<prop_tag> have = open_table(db->lookup_node(id))->get_prop_list();
  std::vector<prop_tag> missing;
  // Pointers keep the two vectors from being copied into the list; row columns are checked first
  // and so lead the result.
  for (const auto* list : {&kRowColumns, &required})
    for (prop_tag tag : *list)
      if (std::find(have.begin(), have.end(), tag) == have.end()) missing.push_back(tag);
  return missing;
}

TEST(BlankPST, EveryTemplateTableHasTheColumnsWritten) {
  BlankFile f;
  std::shared_ptr<folder> top = f.top();
  // The low five bits of a node id are its type and the rest its index, so clearing them and
  // adding another type gives a sibling node: 0x122 becomes 0x120, and with the hierarchy type
  // 0x0D it is 0x12D.
  const node_id root = nid_root_folder & ~0x1Fu;
  const node_id t = top->get_id() & ~0x1Fu;
  // Its contents table shares the index: 0x80023 becomes 0x80020, and with the search contents
  // type 0x10 it is 0x80030.
  const node_id spam = 0x80023;  // the first search folder MS-PST's starting counter gives
  struct Case {
    const char* what;
    node_id id;
    const std::vector<prop_tag>& columns;
  } cases[] = {
      {"hierarchy template", nid_hierarchy_table_template, kHierarchy},
      {"contents template", nid_contents_table_template, kContents},
      {"associated contents template", nid_assoc_contents_table_template, kAssociated},
      {"search contents template", nid_search_contents_table_template, kSearchContents},
      {"attachment template", nid_attachment_table, kAttachments},
      {"recipient template", nid_recipient_table, kRecipients},
      {"root hierarchy", root | nid_type_hierarchy_table, kHierarchy},
      {"root contents", root | nid_type_contents_table, kContents},
      {"root associated contents", root | nid_type_associated_contents_table, kAssociated},
      {"top folder hierarchy", t | nid_type_hierarchy_table, kHierarchy},
      {"top folder contents", t | nid_type_contents_table, kContents},
      {"top folder associated contents", t | nid_type_associated_contents_table, kAssociated},
      {"spam search folder contents", (spam & ~0x1Fu) | nid_type_search_contents_table, kSearchContents},
  };
  // Gathers the missing tags of a table into one message and goes on to the next table, so a
  // single run reports them all.
  for (const Case& c : cases) {
    std::vector<prop_tag> missing = Missing(f.db, c.id, c.columns);
    std::string text;
    // Each piece is a space, "0x" and eight digits: 11 characters and the terminator, which fit in
    // 16.
    char hex[16];
    for (prop_tag tag : missing) {
      std::snprintf(hex, sizeof hex, " 0x%08X", tag);
      text += hex;
    }
    EXPECT_TRUE(missing.empty()) << c.what << " lacks" << text;
  }
}

TEST(BlankPST, HoldsTheNodesAndFoldersOfAMinimalStore) {
  BlankFile f;
  // Presence only; the columns are the previous test's concern. A failure prints the id in
  // decimal, so 0x122 shows as 290.
  for (node_id id : {0x21u, 0x61u, 0x122u, 0x12Du, 0x12Eu, 0x12Fu, 0x1E1u, 0x201u, 0x261u, 0x281u, 0x2A1u, 0x321u,
                     0x60Du, 0x60Eu, 0x60Fu, 0x610u, 0x671u, 0x692u})
    EXPECT_TRUE(f.db->node_exists(id)) << id;

  // The root folder's display name is present and empty, as in files Outlook makes.
  property_bag rootBag(f.db->lookup_node(nid_root_folder));
  // Absent and empty are different states, so presence is asserted before the size is read.
  ASSERT_TRUE(rootBag.prop_exists(pr_display_name));
  EXPECT_EQ(rootBag.size(pr_display_name), 0u);

  auto root = open_root_folder(f.db);
  const std::shared_ptr<table_impl>& h = root->get_hierarchy_table();
  std::vector<std::pair<node_id, std::wstring>> rows;
  for (ulonglong r = 0; r < h->size(); ++r) {
    // The cell holds raw UTF-16LE bytes, so size() counts bytes and not characters.
    std::vector<unsigned char> name = h->read_cell(r, pr_display_name);
    rows.emplace_back(h->get_row_id(r), CorvaneStringUtilities::UTF16LEBytesToWString(name.data(), name.size()));
  }
  // Fatal on a mismatch, because the checks below index rows 0 to 2; they also fix the order of
  // the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(get_nid_type(rows[0].first), nid_type_normal_folder);
  EXPECT_EQ(rows[0].second, L"Top of Personal Folders");
  EXPECT_FALSE(h->prop_exists(0, pr_container_class)) << "a folder without a class has no class cell";
  EXPECT_EQ(rows[1].second, L"Search Root");
  EXPECT_EQ(get_nid_type(rows[2].first), nid_type_search_folder);
  EXPECT_EQ(rows[2].second, L"Spam Search Folder");
  // A search folder's companion nodes share its index and differ in type; here the index comes
  // from the row itself, not from a constant.
  for (nid_type type : {nid_type_search_update_queue, nid_type_search_criteria_object, nid_type_search_contents_table})
    EXPECT_TRUE(f.db->node_exists((rows[2].first & ~0x1Fu) | type)) << type;

  std::shared_ptr<folder> top = f.top();
  EXPECT_EQ(top->get_content_count(), 0u);
  // No null check is needed for a missing folder: the lookup throws key_not_found, which fails the
  // test.
  std::shared_ptr<folder> deleted = top->open_sub_folder(L"Deleted Items");
  EXPECT_EQ(deleted->get_content_count(), 0u);
  const std::shared_ptr<table_impl>& th = top->get_hierarchy_table();
  // read_cell wants a row position, so the folder's node id goes through lookup_row first.
  std::vector<unsigned char> cls = th->read_cell(th->lookup_row(deleted->get_id()), pr_container_class);
  EXPECT_EQ(CorvaneStringUtilities::UTF16LEBytesToWString(cls.data(), cls.size()), L"IPF.Note");
  // Name lookups see ordinary folders only.
  EXPECT_THROW(root->open_sub_folder(L"Spam Search Folder"), key_not_found<std::wstring>);
}

// The cells a new folder, message, attachment and recipient get are written without a throw.
TEST(BlankPST, TakesEveryCellTheWritersSet) {
  BlankFile f;
  std::shared_ptr<folder> inbox = create_folder(f.top(), L"Inbox", L"IPF.Note");
  std::shared_ptr<message> m = create_message(inbox, L"IPM.Note");
  const std::shared_ptr<table_impl>& contents = inbox->get_contents_table();
  ulonglong row = contents->lookup_row(m->get_id());
  // The first tag asks for the binary type while the column is a PT_LONG, so it succeeds only if
  // cells are found by property id.
  for (prop_tag tag : {with_prop_type(pr_repl_itemid, prop_type_binary), pr_repl_changenum, pr_repl_version_history,
                       pr_repl_flags, pr_repl_copiedfrom_versionhistory, pr_repl_copiedfrom_itemid,
                       pr_item_temporary_flags})
    EXPECT_NO_THROW(contents->set_cell_value(row, tag, 0)) << tag;

  // Copied, where contents above is bound by reference: the folder returned by f.top() is a
  // temporary gone after this statement, and the table must outlive it.
  std::shared_ptr<table_impl> hierarchy = f.top()->get_hierarchy_table();
  ulonglong frow = hierarchy->lookup_row(inbox->get_id());
  // The counts sit in the parent's row for the Inbox, so creating one message has to update that
  // row as well; a new message counts as unread, giving 1 and 1 even before it is saved.
  EXPECT_EQ(hierarchy->get_cell_value(frow, pr_content_count), 1u);
  EXPECT_EQ(hierarchy->get_cell_value(frow, pr_content_unread), 1u);

  // Gives the attachment table the row 0 that the writes below address; the object itself is not
  // used.
  std::shared_ptr<attachment> a = create_attachment(m);
  (void)a;
  const std::shared_ptr<table_impl>& at = m->get_attachment_table();
  const std::vector<unsigned char> text = CorvaneStringUtilities::WStringToUTF16LEBytes(L"a.txt");
  // Text columns take bytes through write_cell, while the numeric ones in the next loop take a
  // value through set_cell_value.
  for (prop_tag tag : {pr_attach_filename, pr_attach_content_id, pr_attach_content_location, pr_attach_long_filename,
                       pr_display_name, pr_attach_mime_tag, pr_attach_extension})
    EXPECT_NO_THROW(at->write_cell(0, tag, text)) << tag;
  for (prop_tag tag : {pr_attach_method, pr_rendering_position, pr_attach_size})
    EXPECT_NO_THROW(at->set_cell_value(0, tag, 1)) << tag;

  const std::shared_ptr<table_impl>& rt = m->get_recipient_table();
  // The returned row position is what the recipient cells are addressed by.
  ulonglong r = m->add_recipient_row(0);
  EXPECT_NO_THROW(rt->write_cell(r, pr_smtp_address, text));
  EXPECT_NO_THROW(rt->set_cell_value(r, pr_recipient_type, 1));
  // The message is saved before the commit so that its changes are part of what is committed.
  // Neither call has an expectation around it, but an exception from either fails the test.
  save_message(*m);
  f.db->commit(true);
}

}  // namespace
