#include "LtpWriteSupport.h"

#include "pst/ltp/messaging.h"
#include "pst/ltp/nameid.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace ltptest {

namespace {

node LookupOrCreate(const shared_db_ptr& db, node_id id) {
  try {
    return db->lookup_node(id);
  } catch (const key_not_found<node_id>&) {
    return db->create_node(id);
  }
}

}  // namespace

void AddStoreSkeleton(const shared_db_ptr& db) {
  auto make_template = [&](node_id id, const std::vector<prop_tag>& columns) {
    node n = LookupOrCreate(db, id);
    create_table(n, columns);
    n.save();
  };
  make_template(nid_hierarchy_table_template,
                {tag_display_name, tag_content_count, tag_content_unread, tag_subfolders, tag_container_class});
  make_template(nid_contents_table_template, {tag_message_class, 0x0037001F, tag_message_flags, tag_message_size,
                                              0x0E060040, tag_hasattach, tag_creation_time, tag_modification_time,
                                              0x0042001F});
  make_template(nid_assoc_contents_table_template, {tag_message_class, tag_message_flags});
  make_template(nid_attachment_table, {tag_attach_method, tag_rendering_position, tag_attach_size, 0x3704001F,
                                       0x3707001F});
  make_template(nid_recipient_table, {0x0C150003, tag_display_name, 0x3002001F, 0x3003001F, 0x39FE001F, 0x0FFF0102});

  auto fresh_bag_node = [&](node_id id, const std::wstring& name) {
    node n = LookupOrCreate(db, id);
    n.assign({});
    property_bag bag(n);
    write_string_prop(bag, tag_display_name, name);
    if (id == nid_root_folder) {
      write_inline_prop(bag, tag_content_count, 0);
      write_inline_prop(bag, tag_content_unread, 0);
      write_inline_prop(bag, tag_subfolders, 0);
    }
    save_node(*bag.get_node().get_impl());
  };
  fresh_bag_node(0x21, L"Corvane test store");
  fresh_bag_node(nid_root_folder, L"");
  for (auto [type, tmpl] : {std::pair{nid_type_hierarchy_table, nid_hierarchy_table_template},
                            std::pair{nid_type_contents_table, nid_contents_table_template},
                            std::pair{nid_type_associated_contents_table, nid_assoc_contents_table_template}}) {
    node t = LookupOrCreate(db, (nid_root_folder & ~0x1Fu) | type);
    copy_node_blocks(*t.get_impl(), *db->lookup_node(tmpl).get_impl());
    t.save();
  }
  name_id_map::create(db);
}

}  // namespace ltptest
