// corvane-dev pst-demo: writes a demonstration store into a PST file through the property,
// table and message layer, then reopens the file and reads every part of it back.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevNewPST.h"
#include "DevCommand.h"
#include "core/text/TextEncoding.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace {

// Builds a PST with known content and verifies it by reading the file again. Write and Check share
// the constants and the generators Pattern, Subject and Address, so the expected values are
// computed a second time instead of being kept. Write commits the message series in batches and
// the rest at the end; Check opens the file afresh, compares it part by part and counts the
// mismatches. Run chains the two, or calls Check alone, and turns exceptions into status 2.
const char* kHelp =
    "usage: corvane-dev pst-demo [--check-only] FILE.pst\n\n"
    "FILE.pst must not exist: the command writes it from the program's blank PST, then adds under\n"
    "\"Top of Personal Folders\":\n"
    "a three-level folder tree with non-ASCII names, 1,000 messages in one folder (10 of them\n"
    "unread), a message with 200 recipients, values of 3,579 and 3,580 bytes, a 20 MB\n"
    "attachment, an embedded message two levels deep and numeric and string named properties.\n"
    "It commits, reopens the file and reads everything back. --check-only only reads back.\n"
    "Prints one line per part checked; exit status 0 when all match, 1 on a mismatch, 2 when the\n"
    "file cannot be written or read.\n";

// Write creates the folders under these names and Check looks them up by the same ones. Changing a
// name or a count here makes files written before fail with --check-only.
const std::wstring kLevel1 = L"Posteingang \u00c4\u00d6\u00dc";
const std::wstring kLevel2 = L"Projekte \u00e9t\u00e9";
const std::wstring kLevel3 = L"Archiv \u65e5\u672c";
constexpr unsigned int kMessages = 1000;
// The first ten messages of the series, 0 to 9, are the unread ones.
constexpr unsigned int kUnread = 10;
constexpr unsigned int kRecipients = 200;
// 20 * 1024 * 1024 is 20,971,520 bytes.
constexpr size_t kBigAttachment = 20u * 1024 * 1024;
// Tags of the provider-defined range, free for a demonstration value.
constexpr prop_tag kValue3579 = make_prop_tag(0x6610, prop_type_binary);
constexpr prop_tag kValue3580 = make_prop_tag(0x6611, prop_type_binary);

// Gives the same bytes for the same seed and size, which lets Check rebuild a value instead of
// storing it. The arithmetic is meant to wrap at 32 bits.
std::vector<unsigned char> Pattern(unsigned int seed, size_t size) {
  std::vector<unsigned char> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates.
    out[i] = static_cast<unsigned char>(x >> 24);
  }
  return out;
}

// The index in the text ties a message to its row: Check expects row r to hold exactly Subject(r),
// so a lost or reordered message shows.
std::wstring Subject(unsigned int i) { return L"Nachricht " + std::to_wstring(i) + L" \u2013 Gr\u00fc\u00dfe"; }
std::wstring Address(unsigned int i) { return L"empf\u00e4nger" + std::to_wstring(i) + L"@example.org"; }

const std::wstring kTopFolder = L"Top of Personal Folders";

void Write(const std::string& path) {
  shared_db_ptr db = corvane_dev::CreateNewPST(path);
  // The top folder comes with the blank PST and is opened, not created; the three levels below it
  // are nested in one another.
  auto root = open_root_folder(db)->open_sub_folder(kTopFolder);
  auto l1 = create_folder(root, kLevel1, L"IPF.Note");
  auto l2 = create_folder(l1, kLevel2, L"IPF.Note");
  auto l3 = create_folder(l2, kLevel3, L"IPF.Note");

  for (unsigned int i = 0; i < kMessages; ++i) {
    auto m = create_message(l1, L"IPM.Note");
    m->write_prop(pr_subject, Subject(i));
    // The read flag is set from index 10 on, which leaves the ten messages that the folder's
    // unread count must report.
    if (i >= kUnread) m->write_prop(pr_message_flags, static_cast<long long>(msgflag_read));
    save_message(*m);
    // Commits after messages 249, 499, 749 and 999, so changes do not pile up over the whole
    // series.
    if (i % 250 == 249) db->commit(false);
  }

  // The map turns a property set with a number or name into an id for this file, and the tags are
  // built from those ids. It is a separate object on the database, so its new entries need the
  // save below.
  name_id_map map(db);
  prop_tag numeric =
      make_prop_tag(map.get_or_add_named_prop_by_id(psetid_common, lid_internet_account_name, true), prop_type_unicode);
  prop_tag named =
      make_prop_tag(map.get_or_add_named_prop_by_name(ps_internet_headers, L"x-mailer", true), prop_type_unicode);
  map.save();

  auto big = create_message(l3, L"IPM.Note");
  big->write_prop(pr_subject, std::wstring(L"200 Empf\u00e4nger, gro\u00dfer Anhang"));
  auto recipients = big->get_recipient_table();
  for (unsigned int r = 0; r < kRecipients; ++r) {
    ulonglong row = big->add_recipient_row(r);
    // Cycles through 1, 2 and 3, MAPI's To, Cc and Bcc: recipient 0 gets 1, recipient 4 gets 2.
    recipients->set_cell_value(row, pr_recipient_type, 1 + r % 3);
    recipients->write_cell(row, pr_email_address, CorvaneStringUtilities::WStringToUTF16LEBytes(Address(r)));
  }
  // The size doubles as the seed, so the two values differ in content and not just by one byte of
  // length; a mix-up of the two would be noticed.
  big->write_prop(kValue3579, Pattern(3579, 3579));
  big->write_prop(kValue3580, Pattern(3580, 3580));
  big->write_prop(numeric, std::wstring(L"Kategorie \u00e4"));
  big->write_prop(named, std::wstring(L"Corvane Mail Export"));
  auto att = create_attachment(big);
  write_prop_bytes(att->get_property_bag(), pr_attach_data_bin, Pattern(20, kBigAttachment));
  write_string_prop(att->get_property_bag(), pr_attach_long_filename, L"gro\u00df.bin");
  // The attachment's node is saved on its own before the message that holds it.
  save_node(*att->get_property_bag().get_node().get_impl());
  save_message(*big);

  auto outer = create_message(l2, L"IPM.Note");
  outer->write_prop(pr_subject, std::wstring(L"Weitergeleitet"));
  auto e1 = create_embedded_message(outer, L"IPM.Note");
  e1->write_prop(pr_subject, std::wstring(L"Ebene 1"));
  auto e2 = create_embedded_message(e1, L"IPM.Note");
  e2->write_prop(pr_subject, std::wstring(L"Ebene 2 \u00fc"));
  // Saved from the inside out, because each embedded message lives in the one around it and that
  // one must be saved with finished content.
  save_message(*e2);
  save_message(*e1);
  save_message(*outer);
  db->commit(true);
}

// Reads everything through a new database handle and changes nothing. A wrong value is reported
// and counted, while a part that cannot be read at all throws and leaves the function.
int Check(const std::string& path) {
  int failures = 0;
  // Prints a line in both cases and carries on, so one run shows all mismatches.
  auto expect = [&](bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok" : "MISMATCH", what.c_str());
    if (!ok) ++failures;
  };
  // Takes the common property interface, so it reads from a message's bag, a contents row and a
  // recipient row alike.
  auto text = [](const const_property_object& o, prop_tag tag) { return read_prop<std::wstring>(o, tag); };
  shared_db_ptr db = open_database(path, true);
  auto root = open_root_folder(db)->open_sub_folder(kTopFolder);
  auto l1 = root->open_sub_folder(kLevel1);
  auto l2 = l1->open_sub_folder(kLevel2);
  auto l3 = l2->open_sub_folder(kLevel3);
  // Reaching this line is the check: an exception from one of the opens above would have skipped
  // it.
  expect(true, "folders 3 levels");
  auto contents = l1->get_contents_table();
  // The table's row count and the count kept by the folder are separate records, and both must be
  // right.
  expect(contents->size() == kMessages && l1->get_content_count() == kMessages, "messages 1000");
  expect(l1->get_unread_count() == kUnread, "unread 10");
  bool subjects = true;
  unsigned int unread = 0;
  for (ulonglong r = 0; r < contents->size(); ++r) {
    auto m = l1->message_from_row(r);
    // The subject is compared twice, in the message itself and in its contents row, since the two
    // are stored apart. After the first mismatch the && skips further subject reads.
    subjects = subjects && text(m->get_property_bag(), pr_subject) == Subject(static_cast<unsigned int>(r)) &&
               text(const_table_row(r, contents), pr_subject) == Subject(static_cast<unsigned int>(r));
    // Counted from the messages' own flags, to be set against the number the folder reports above.
    if ((m->get_property_bag().get_value_4(pr_message_flags) & msgflag_read) == 0) ++unread;
  }
  expect(subjects && unread == kUnread, "subjects and flags");

  auto big = l3->message_from_row(0);
  auto recipients = big->get_recipient_table();
  // The size is tested first and guards the loop, so a short table is reported as a mismatch
  // without a row being read past its end.
  bool recips = recipients->size() == kRecipients;
  for (ulonglong r = 0; recips && r < kRecipients; ++r)
    recips = text(*recipient_from_row(big, r), pr_email_address) == Address(static_cast<unsigned int>(r));
  expect(recips, "recipients 200");
  expect(big->get_property_bag().get_value_variable(kValue3579) == Pattern(3579, 3579) &&
             big->get_property_bag().get_value_variable(kValue3580) == Pattern(3580, 3580),
         "values 3579 3580");
  auto att = big->make_attachment(0);
  expect(att->get_property_bag().get_value_variable(pr_attach_data_bin) == Pattern(20, kBigAttachment),
         "attachment 20 MB");
  // A new map built from the reopened file looks the names up again, so the tags do not rely on
  // ids remembered from writing.
  name_id_map map(db);
  prop_tag numeric =
      make_prop_tag(map.lookup_named_prop_by_id(psetid_common, lid_internet_account_name), prop_type_unicode);
  prop_tag named = make_prop_tag(map.lookup_named_prop_by_name(ps_internet_headers, L"x-mailer"), prop_type_unicode);
  expect(text(big->get_property_bag(), numeric) == L"Kategorie \u00e4" &&
             text(big->get_property_bag(), named) == L"Corvane Mail Export",
         "named properties");
  auto outer = l2->message_from_row(0);
  // Each level holds its embedded message as attachment 0.
  auto e1 = outer->make_attachment(0)->open_attached_message();
  auto e2 = e1->make_attachment(0)->open_attached_message();
  expect(text(e1->get_property_bag(), pr_subject) == L"Ebene 1" &&
             text(e2->get_property_bag(), pr_subject) == L"Ebene 2 \u00fc",
         "embedded 2 levels");
  return failures == 0 ? 0 : 1;
}

int Run(const std::vector<std::string>& args) {
  bool check_only = false;
  std::string path;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--check-only") check_only = true;
    else if (path.empty()) path = a;
    else {
      // A second path is refused instead of replacing the first.
      std::fputs(kHelp, stderr);
      return 2;
    }
  }
  if (path.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  try {
    // Write keeps its database handle in locals alone, so Check has to open the file anew and sees
    // what was really stored.
    if (!check_only) Write(path);
    return Check(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pst-demo: %s: %s\n", path.c_str(), e.what());
    return 2;
  }
}

corvane_dev::DevCommandRegistrar registrar({"pst-demo", "write and read back a demonstration PST store", Run});

}  // namespace
