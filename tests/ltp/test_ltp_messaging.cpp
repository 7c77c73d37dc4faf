// Folders, messages, recipients, attachments and embedded messages written through our own
// layer into a seed file, committed, checked and read back.
#include <gtest/gtest.h>

#include "LtpWriteSupport.h"
#include "core/model/AssetInterfaces.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;

namespace {

std::wstring Text(const const_property_object& o, prop_tag tag) { return read_prop<std::wstring>(o, tag); }

class Stop : public CorvaneMIMEEngineCommon::ICancelable {
 public:
  bool IsCanceled() override { return canceled_; }
  void Cancel() override { canceled_ = true; }

 private:
  bool canceled_ = false;
};

class Messaging : public ::testing::TestWithParam<WriteFormat> {
 protected:
  cvtest::TempDir dir;
  fs::path path;
};

TEST_P(Messaging, FoldersMessagesAttachmentsRoundTrip) {
  const std::wstring inbox = L"Posteingang \u00c4", sub = L"Unter \u4e2d\u6587";
  const auto blob = ndbtest::Pattern(9, 20000);
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
    ltptest::AddStoreSkeleton(db);
    auto root = open_root_folder(db);
    auto f = create_folder(root, inbox, L"IPF.Note");
    EXPECT_EQ(create_folder(root, inbox, L"IPF.Note"), f);  // the same live object
    auto g = create_folder(f, sub, L"IPF.Note");
    EXPECT_EQ(get_nid_type(g->get_id()), nid_type_normal_folder);
    EXPECT_THROW(root->open_sub_folder(L"posteingang \u00e4"), key_not_found<std::wstring>);

    for (int i = 0; i < 30; ++i) {
      auto m = create_message(f, L"IPM.Note");
      m->write_prop(pr_subject, std::wstring(L"Nachricht ") + std::to_wstring(i));
      if (i < 3) m->write_prop(pr_message_flags, static_cast<long long>(msgflag_read));
      save_message(*m);
      save_message(*m);  // saving again changes no count
    }
    EXPECT_EQ(f->get_content_count(), 30u);
    EXPECT_EQ(f->get_unread_count(), 27u);

    auto m = create_message(g, L"IPM.Note");
    m->write_prop(pr_subject, std::wstring(L"Mit Anh\u00e4ngen"));
    auto recipients = m->get_recipient_table();
    for (unsigned int r = 0; r < 200; ++r) {
      ulonglong row = m->add_recipient_row(r);
      recipients->set_cell_value(row, pr_recipient_type, 1 + r % 3);
      recipients->write_cell(
          row, pr_email_address,
          CorvaneStringUtilities::WStringToUTF16LEBytes(L"user" + std::to_wstring(r) + L"@example.org"));
    }
    auto a = create_attachment(m);
    write_prop_bytes(a->get_property_bag(), pr_attach_data_bin, blob);
    write_string_prop(a->get_property_bag(), pr_attach_long_filename, L"daten.bin");
    save_node(*a->get_property_bag().get_node().get_impl());
    auto e1 = create_embedded_message(m, L"IPM.Note");
    e1->write_prop(pr_subject, std::wstring(L"Ebene 1"));
    auto e2 = create_embedded_message(e1, L"IPM.Note");
    e2->write_prop(pr_subject, std::wstring(L"Ebene 2"));
    EXPECT_EQ(e2->get_property_bag().get_value_variable(pr_search_key).size(), 16u);
    save_message(*e2);
    save_message(*e1);
    save_message(*m);
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(path);

  shared_db_ptr db = open_database(path.string(), true);
  auto root = open_root_folder(db);
  auto f = root->open_sub_folder(inbox);
  EXPECT_EQ(f->get_content_count(), 30u);
  EXPECT_EQ(f->get_unread_count(), 27u);
  const auto& h = root->get_hierarchy_table();
  EXPECT_EQ(h->get_cell_value(h->lookup_row(f->get_id()), pr_content_unread), 27u);
  auto contents = f->get_contents_table();
  ASSERT_EQ(contents->size(), 30u);
  for (ulonglong r = 0; r < 30; ++r) {
    auto m = f->message_from_row(r);
    EXPECT_EQ(Text(m->get_property_bag(), pr_subject), L"Nachricht " + std::to_wstring(r));
    EXPECT_EQ(Text(const_table_row(r, contents), pr_subject), L"Nachricht " + std::to_wstring(r));
    EXPECT_EQ(Text(m->get_property_bag(), pr_message_class), L"IPM.Note");
  }
  EXPECT_EQ(h->get_cell_value(h->lookup_row(f->get_id()), pr_subfolders), 1u);
  auto g = f->open_sub_folder(sub);
  EXPECT_EQ(Text(g->get_property_bag(), pr_container_class), L"IPF.Note");
  auto m = g->message_from_row(0);
  ASSERT_EQ(m->get_recipient_table()->size(), 200u);
  auto rec = recipient_from_row(m, 199);
  EXPECT_EQ(Text(*rec, pr_email_address), L"user199@example.org");
  EXPECT_EQ(m->get_property_bag().get_value_4(pr_message_flags) & msgflag_hasattach, msgflag_hasattach);
  std::vector<std::shared_ptr<attachment>> atts;
  for (auto it = attachment_rows_begin(m), end = attachment_rows_end(m); it != end; ++it) atts.push_back(*it);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0]->get_property_bag().get_value_variable(pr_attach_data_bin), blob);
  EXPECT_THROW(atts[0]->open_attached_message(), std::bad_cast);
  auto e1 = atts[1]->open_attached_message();
  EXPECT_EQ(Text(e1->get_property_bag(), pr_subject), L"Ebene 1");
  auto obj = atts[1]->get_property_bag().get_value_variable(pr_attach_data_bin);
  ASSERT_EQ(obj.size(), 8u);
  EXPECT_EQ(atts[1]->get_property_bag().get_prop_type(pr_attach_data_bin), prop_type_object);
  uint32_t size;
  std::memcpy(&size, obj.data() + 4, 4);
  EXPECT_EQ(size, get_node_total_size(e1->get_node()));
  auto e2 = e1->make_attachment(0)->open_attached_message();
  EXPECT_EQ(Text(e2->get_property_bag(), pr_subject), L"Ebene 2");
  EXPECT_EQ(e2->get_property_bag().get_value_4(pr_message_flags), 0u);

  // Opened with a run's cancel, the message and those it holds open no embedded message once
  // it is set; the opens before it are whole.
  auto cancel = std::make_shared<Stop>();
  auto heeding = message::open(m->get_node(), g, 0, cancel);
  auto level1 = heeding->make_attachment(1)->open_attached_message();
  auto level1Attachment = level1->make_attachment(0);
  cancel->Cancel();
  EXPECT_THROW(level1Attachment->open_attached_message(), CorvaneMIMEEngineCommon::RunCanceled);
  EXPECT_THROW(heeding->make_attachment(1)->open_attached_message(), CorvaneMIMEEngineCommon::RunCanceled);
  EXPECT_THROW(heeding->make_attachment(0)->open_attached_message(), std::bad_cast);  // no message to open
  EXPECT_EQ(Text(atts[1]->open_attached_message()->get_property_bag(), pr_subject), L"Ebene 1");  // opened without

  // One item's work over several looks through the same attachments (an appointment's modified
  // instances): a new look meets nothing "again", and the opens of all looks are counted to the
  // item's one bound.
  m->start_embedded_work();
  const std::shared_ptr<embedded_work> work = m->get_embedded_work();
  m->make_attachment(1)->open_attached_message();
  EXPECT_THROW(m->make_attachment(1)->open_attached_message(), embedded_message_refused);  // met again
  for (unsigned look = 1; look < embedded_work::max_opens; ++look) {
    work->forget_met();
    m->make_attachment(1)->open_attached_message();
  }
  EXPECT_EQ(work->opens(), embedded_work::max_opens);
  work->forget_met();
  EXPECT_THROW(m->make_attachment(1)->open_attached_message(), embedded_message_refused);  // past the bound
}

// A released sub-folder object is found again by a new scan; a folder without a name is skipped.
TEST_P(Messaging, SubFolderCacheAndNamelessFolders) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  ltptest::AddStoreSkeleton(db);
  auto root = open_root_folder(db);
  node_id first;
  {
    auto a = create_folder(root, L"A", L"IPF.Note");
    first = a->get_id();
    // A second, temporary object over the same folder leaves the live cache entry alone.
    { auto temp = root->folder_from_row(0); }
    EXPECT_EQ(root->open_sub_folder(L"A"), a);
  }
  EXPECT_EQ(root->open_sub_folder(L"A")->get_id(), first);
  auto b = create_folder(root, L"B", L"IPF.Note");
  property_bag& bag = b->get_property_bag();
  bag.replace_bth_root(bag.get_bth_root()->remove(tag_id(pr_display_name)));
  b->save();
  b.reset();
  auto c = create_folder(root, L"C", L"IPF.Note");
  c.reset();
  EXPECT_NO_THROW(root->open_sub_folder(L"C"));
  EXPECT_THROW(root->open_sub_folder(L"B"), key_not_found<std::wstring>);
}

// Sub-folders are looked up by name through an index read once and kept with the hierarchy
// table (a lookup does not open every sibling): it follows folders made after it was read,
// search folders among them, and a fresh folder object reads it from the file. A sibling that
// cannot be opened hides none of the others, and a name the index lacks is then that failure,
// not "not found".
TEST_P(Messaging, SubFolderNameIndex) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  ltptest::AddStoreSkeleton(db);
  auto root = open_root_folder(db);
  std::vector<node_id> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(create_folder(root, L"F" + std::to_wstring(i), L"IPF.Note")->get_id());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(root->open_sub_folder(L"F" + std::to_wstring(i))->get_id(), ids[i]);
  const ulonglong rows = root->get_hierarchy_table()->size();
  EXPECT_EQ(create_folder(root, L"F7", L"IPF.Note")->get_id(), ids[7]);
  EXPECT_EQ(root->get_hierarchy_table()->size(), rows);
  create_search_folder(root, L"S");
  const node_id g = create_folder(root, L"G", L"IPF.Note")->get_id();
  EXPECT_EQ(root->open_sub_folder(L"G")->get_id(), g);
  EXPECT_EQ(root->open_sub_folder(L"F39")->get_id(), ids[39]);
  EXPECT_THROW(root->open_sub_folder(L"S"), key_not_found<std::wstring>);  // no folder of mail
  EXPECT_THROW(root->open_sub_folder(L"f1"), key_not_found<std::wstring>);
  // The lookup that answers a miss with null, as create_folder asks it.
  EXPECT_EQ(root->find_sub_folder(L"f1"), nullptr);
  EXPECT_EQ(root->find_sub_folder(L"S"), nullptr);
  EXPECT_EQ(root->find_sub_folder(L"G")->get_id(), g);

  db->delete_node(ids[3]);
  auto fresh = open_root_folder(db);
  EXPECT_EQ(fresh->open_sub_folder(L"F20")->get_id(), ids[20]);
  EXPECT_EQ(fresh->open_sub_folder(L"G")->get_id(), g);
  bool notFound = false, failed = false;
  try {
    fresh->open_sub_folder(L"none");
  } catch (const key_not_found<std::wstring>&) {
    notFound = true;
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_FALSE(notFound);
  EXPECT_TRUE(failed);
  // A miss that may be the folder that could not be opened is that failure for both, and no
  // second folder of its name is made.
  EXPECT_THROW(fresh->find_sub_folder(L"none"), std::exception);
  const ulonglong before = fresh->get_hierarchy_table()->size();
  EXPECT_THROW(create_folder(fresh, L"none", L"IPF.Note"), std::exception);
  EXPECT_EQ(fresh->get_hierarchy_table()->size(), before);
}

// Sizes count PT_LONG 4, PT_BOOLEAN 1, PT_SYSTIME 8 and the bytes of strings; nothing else.
TEST_P(Messaging, ComputesMessageSize) {
  shared_db_ptr db = ltptest::OpenSeed(dir.path(), GetParam().name, &path);
  property_bag bag(db->create_node(make_nid(nid_type_normal_message, 0x700)));
  write_inline_prop(bag, pr_message_flags, 3);
  write_inline_prop(bag, pr_hasattach, 1);
  write_string_prop(bag, pr_subject, L"abc");
  write_inline_prop(bag, 0x00170002, 1);
  write_prop_bytes(bag, pr_conversation_index, {1, 2, 3, 4});
  EXPECT_EQ(compute_message_size(bag), 11u);
  write_prop_bytes(bag, pr_creation_time, std::vector<unsigned char>(8, 0));
  EXPECT_EQ(compute_message_size(bag), 19u);
}

// A message created unsaved is in the file once the caller saves it, and leaves nothing behind
// when the caller takes it out unsaved: neither its node nor the blocks its attachment placed.
TEST_P(Messaging, DeferredFirstSave) {
  struct Case {
    const char* name;
    bool attachment;
    bool read;
    bool keep;
  };
  const Case cases[] = {
      {"kept, unread", false, false, true},
      {"kept, read, attachment", true, true, true},
      {"deleted", false, false, false},
      {"deleted, attachment", true, false, false},
      {"deleted, read, attachment", true, true, false},
  };
  const auto blob = ndbtest::Pattern(5, 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir caseDir;
    node_id id = 0;
    std::map<block_id, block_info> before;
    {
      shared_db_ptr db = ltptest::OpenSeed(caseDir.path(), GetParam().name, &path);
      ltptest::AddStoreSkeleton(db);
      auto f = create_folder(open_root_folder(db), L"Eingang", L"IPF.Note");
      db->commit(true);
      before = ndbtest::BbtEntries(db);
      auto m = create_message(f, L"IPM.Note", new_message_save::deferred);
      id = m->get_id();
      EXPECT_EQ(f->get_content_count(), 1u);
      m->write_prop(pr_subject, std::wstring(L"Betreff"));
      if (c.read) m->write_prop(pr_message_flags, static_cast<long long>(msgflag_read));
      if (c.attachment) {
        auto a = create_attachment(m);
        write_prop_bytes(a->get_property_bag(), pr_attach_data_bin, blob);
        save_node(*a->get_property_bag().get_node().get_impl());
      }
      if (c.keep) {
        save_message(*m);
      } else {
        delete_message(f, m);
      }
      EXPECT_EQ(f->get_content_count(), c.keep ? 1u : 0u);
      EXPECT_EQ(f->get_unread_count(), c.keep && !c.read ? 1u : 0u);
      db->commit(true);
    }
    ltptest::ExpectCheckerClean(path);
    shared_db_ptr db = open_database(path.string(), true);
    auto f = open_root_folder(db)->open_sub_folder(L"Eingang");
    EXPECT_EQ(f->get_content_count(), c.keep ? 1u : 0u);
    EXPECT_EQ(f->get_unread_count(), c.keep && !c.read ? 1u : 0u);
    ASSERT_EQ(f->get_contents_table()->size(), c.keep ? 1u : 0u);
    EXPECT_EQ(ndbtest::NbtEntries(db).count(id), c.keep ? 1u : 0u);
    size_t full_blocks = 0;
    for (const auto& [bid, info] : ndbtest::BbtEntries(db))
      if (info.size >= 8000 && !before.count(bid)) ++full_blocks;
    EXPECT_EQ(full_blocks, c.keep && c.attachment ? 2u : 0u);
    if (!c.keep) continue;
    auto m = f->message_from_row(0);
    EXPECT_EQ(Text(m->get_property_bag(), pr_subject), L"Betreff");
    EXPECT_EQ(Text(const_table_row(0, f->get_contents_table()), pr_subject), L"Betreff");
  }
}

// A message made with a deferred save enters the NBT once, when save_message saves it: its value
// subnodes, attachments (with their data subnodes), tables and attached messages save into its
// subnode tree in memory, not each up to the NBT with the message's tree placed anew. What it
// holds is read back whole, and one taken out again leaves no block of it in the file.
TEST_P(Messaging, DeferredMessageEntersTheNodeTreeOnce) {
  struct Case {
    const char* name;
    int attachments;
    bool large_body;
    bool attached_message;
  };
  const Case cases[] = {
      {"bare", 0, false, false},
      {"large body", 0, true, false},
      {"one attachment", 1, false, false},
      {"five attachments and a large body", 5, true, false},
      {"attached message holding an attachment", 2, false, true},
  };
  const auto body = ndbtest::Pattern(7, 30000);
  auto data = [](int i) { return ndbtest::Pattern(i + 1, 5000 + 100 * i); };
  // Blocks a deleted message leaves behind beyond those of the folder's own tables: none.
  size_t bare_deleted_blocks = 0;
  for (bool keep : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : ", deleted"));
      cvtest::TempDir caseDir;
      node_id id = 0;
      std::map<block_id, block_info> before;
      {
        shared_db_ptr db = ltptest::OpenSeed(caseDir.path(), GetParam().name, &path);
        ltptest::AddStoreSkeleton(db);
        auto f = create_folder(open_root_folder(db), L"Eingang", L"IPF.Note");
        db->commit(true);
        before = ndbtest::BbtEntries(db);
        auto m = create_message(f, L"IPM.Note", new_message_save::deferred);
        id = m->get_id();
        m->write_prop(pr_subject, std::wstring(L"Betreff"));
        if (c.large_body) write_prop_bytes(m->get_property_bag(), pr_body, body);
        m->get_recipient_table()->set_cell_value(m->add_recipient_row(0), pr_recipient_type, 1);
        for (int i = 0; i < c.attachments; ++i) {
          auto a = create_attachment(m);
          write_prop_bytes(a->get_property_bag(), pr_attach_data_bin, data(i));
          save_node(*a->get_property_bag().get_node().get_impl());
        }
        if (c.attached_message) {
          auto e = create_embedded_message(m, L"IPM.Note");
          e->write_prop(pr_subject, std::wstring(L"Angehängt"));
          auto a = create_attachment(e);
          write_prop_bytes(a->get_property_bag(), pr_attach_data_bin, data(9));
          save_node(*a->get_property_bag().get_node().get_impl());
          save_message(*e);
        }
        EXPECT_EQ(db->nbt_action_count(), 0u) << "the message entered the NBT before its own save";
        if (keep) {
          save_message(*m, parent_save::deferred);
          EXPECT_EQ(db->nbt_action_count(), 1u);
          // Its size, counted from the data its bag held, is that of the message as saved.
          EXPECT_EQ(m->get_property_bag().get_value_4(pr_message_size), get_node_total_size(m->get_node()));
          // Its subnode tree's root takes its id as it is placed, after every block it names: it
          // enters the BBT at its end, where an id taken when the tree was first changed would
          // split a full leaf page.
          const block_id root = db->lookup_node_info(id).sub_bid;
          for (const auto& entry : ndbtest::BbtEntries(db))
            if (!before.count(entry.first)) {
              EXPECT_LE(entry.first & ~block_id{1}, root & ~block_id{1});
            }
          // Saved whole, the message saves its subnodes' later saves up to the NBT again.
          write_prop_bytes(m->get_property_bag(), make_prop_tag(0x6001, prop_type_binary), data(20));
          EXPECT_EQ(db->nbt_action_count(), 2u);
          m->get_property_bag().write_held();
          save_node(*m->get_node().get_impl());
        } else {
          delete_message(f, m);
        }
        f->save_changes();
        db->commit(true);
      }
      ltptest::ExpectCheckerClean(path);
      shared_db_ptr db = open_database(path.string(), true);
      EXPECT_EQ(ndbtest::NbtEntries(db).count(id), keep ? 1u : 0u);
      auto f = open_root_folder(db)->open_sub_folder(L"Eingang");
      ASSERT_EQ(f->get_contents_table()->size(), keep ? 1u : 0u);
      if (!keep) {
        size_t added = 0;
        for (const auto& entry : ndbtest::BbtEntries(db)) added += before.count(entry.first) ? 0 : 1;
        if (c.attachments == 0 && !c.large_body && !c.attached_message) bare_deleted_blocks = added;
        EXPECT_EQ(added, bare_deleted_blocks) << "blocks of the deleted message stayed in the file";
        continue;
      }
      auto m = f->message_from_row(0);
      EXPECT_EQ(Text(m->get_property_bag(), pr_subject), L"Betreff");
      EXPECT_EQ(m->get_property_bag().get_value_variable(make_prop_tag(0x6001, prop_type_binary)), data(20));
      if (c.large_body) {
        EXPECT_EQ(m->get_property_bag().get_value_variable(pr_body), body);
      }
      EXPECT_EQ(m->get_recipient_table()->size(), 1u);
      const size_t expected = static_cast<size_t>(c.attachments + (c.attached_message ? 1 : 0));
      // A message that never had one has no attachment table.
      if (expected == 0) continue;
      std::vector<std::shared_ptr<attachment>> atts;
      for (auto it = attachment_rows_begin(m), end = attachment_rows_end(m); it != end; ++it) atts.push_back(*it);
      ASSERT_EQ(atts.size(), expected);
      for (int i = 0; i < c.attachments; ++i)
        EXPECT_EQ(atts[static_cast<size_t>(i)]->get_property_bag().get_value_variable(pr_attach_data_bin), data(i));
      if (c.attached_message) {
        auto e = atts.back()->open_attached_message();
        EXPECT_EQ(Text(e->get_property_bag(), pr_subject), L"Angehängt");
        EXPECT_EQ(e->make_attachment(0)->get_property_bag().get_value_variable(pr_attach_data_bin), data(9));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Messaging, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
