#include "pst/messaging/messaging.h"

#include <algorithm>

#include "pst/messaging/nameid.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace cvpst {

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

void renew_store_record_key(const shared_db_ptr& db) {
  property_bag bag(db->lookup_node(nid_message_store));
  std::vector<unsigned char> old;
  if (bag.prop_exists(pr_record_key)) old = bag.get_value_variable(pr_record_key);
  const std::vector<unsigned char> key = make_search_key();
  write_prop_bytes(bag, pr_record_key, key);
  // An entry id is 4 bytes of flags, the store's record key, then the node id.
  constexpr size_t kFlags = 4;
  for (prop_tag tag : {pr_ipm_subtree_entryid, pr_ipm_wastebasket_entryid, pr_finder_entryid}) {
    if (!bag.prop_exists(tag)) continue;
    std::vector<unsigned char> id = bag.get_value_variable(tag);
    if (old.size() != key.size() || id.size() < kFlags + old.size() ||
        !std::equal(old.begin(), old.end(), id.begin() + kFlags))
      continue;
    std::copy(key.begin(), key.end(), id.begin() + kFlags);
    write_prop_bytes(bag, tag, id);
  }
  save_node(*bag.get_node().get_impl());
}

}  // namespace cvpst
