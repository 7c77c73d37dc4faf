// corvane-dev pst-ansi-sample: fills an ANSI PST with messages whose text is stored 8-bit, a
// source for checking that copies carry such text over as Unicode.
#include <cstdio>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using namespace cvpst;

namespace {

// Fills an existing ANSI PST with messages whose strings are stored as raw 8-bit bytes. Run adds
// the message store, one folder and three top-level messages; FillMessage writes the code page
// 1252 content and FillUTF8Message the UTF-8 bodies, both through Text8, which puts bytes into a
// property unconverted. Table cells go another way, since the tables take UTF-16 text. Messages
// are filled first and saved afterwards, an embedded one before its holder, and a single commit at
// the end closes the work.
const char* kHelp =
    "usage: corvane-dev pst-ansi-sample FILE.pst\n\n"
    "FILE.pst is an ANSI PST without a message store (tools/generators/pst_seed.py --format ansi\n"
    "--empty writes one). Adds the store, a folder \"Ablage\" and two messages whose subjects,\n"
    "bodies, HTML bodies, names, keywords, recipient cells and attachment names are 8-bit text\n"
    "in code page 1252; the second message holds the first as an embedded message. A third\n"
    "message declares the charset UTF-8 (PR_INTERNET_CPID 65001) and keeps its plain and HTML\n"
    "bodies as 8-bit text in it. Exit status 0 when written, 2 on failure.\n";

using Bytes = std::vector<unsigned char>;

// Code page 1252 bytes: "Grüße aus Köln – 10 €".
const std::string kSubject = "Gr\xfc\xdf" "e aus K\xf6ln \x96 10 \x80";

// Takes the characters as they are, one byte each, and adds no terminator.
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Replaces the type in the tag with the 8-bit string type and stores the bytes unchanged, so the
// caller must pass text already encoded in the code page the reader is to assume.
void Text8(property_bag& bag, prop_tag tag, const std::string& text) {
  write_prop_bytes(bag, with_prop_type(tag, prop_type_string8), Raw(text));
}

// A PT_MV_STRING8 value: count, offsets from the value's start, the items.
Bytes MultiText8(const std::vector<std::string>& items) {
  // Room for the count and one 4-byte offset per item, ahead of the text. For the two keywords
  // below that is 4 + 4 * 2 = 12 bytes, so the first item starts at 12, the second, after 4 bytes
  // of text, at 16, and the value ends at 24.
  Bytes out(4 + 4 * items.size());
  auto put32 = [&](size_t at, size_t v) {
    // Lowest byte first, as the file format stores integers.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The offset is noted before the item is appended, when the current size is exactly where the
    // item will start.
    put32(4 + 4 * i, out.size());
    out.insert(out.end(), items[i].begin(), items[i].end());
  }
  return out;
}

// Fills a message made by one of the create functions but does not save it; the caller does that
// afterwards. The number n goes into the subject alone, which tells the three copies of this
// content apart.
void FillMessage(const std::shared_ptr<message>& m, pst& file, int n) {
  property_bag& bag = m->get_property_bag();
  Text8(bag, pr_subject, kSubject + " " + std::to_string(n));
  // The literals are split after some escapes because a hex escape takes in all hex digits that
  // follow: without the break, the "e" after \xdf would become part of the number.
  Text8(bag, pr_body, "Sch\xf6ne Gr\xfc\xdf" "e,\r\n\xc5sa \x96 \x84" "Anf\xfchrung\x93\r\n");
  // HTML stored as 8-bit text, as some writers keep it, in the message's declared charset.
  write_inline_prop(bag, pr_internet_cpid, 1252);
  Text8(bag, pr_html,
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>"
        "<body><p>Sch\xf6ne Gr\xfc\xdf" "e \x96 \x84" "Anf\xfchrung\x93 10 \x80</p></body></html>\r\n");
  Text8(bag, pr_sender_name, "J\xfcrgen M\xfcller");
  Text8(bag, pr_display_to, "Ren\xe9" "e Fran\xe7ois");
  write_prop_bytes(bag, with_prop_type(pr_sender_email_address, prop_type_string8), Raw("juergen@example.org"));
  // Named properties have no fixed id. The file's map gives one out, adding the name when it is
  // new, and the tag is then built from that id.
  unsigned short keywords = file.get_name_id_map().get_or_add_named_prop_by_name(ps_public_strings, L"Keywords", true);
  write_prop_bytes(bag, make_prop_tag(keywords, prop_type_mv_string8), MultiText8({"B\xfcro", "\xc4nderung"}));
  // A name in a property set of its own, so the map's GUID stream has an entry.
  unsigned short reminder = file.get_name_id_map().get_or_add_named_prop_by_id(psetid_common, 0x8514, true);
  write_inline_prop(bag, make_prop_tag(reminder, prop_type_boolean), 1);

  const std::shared_ptr<table_impl>& r = m->get_recipient_table();
  const prop_tag transmitable8 = with_prop_type(pr_transmitable_display_name, prop_type_string8);
  const prop_tag recipient8 = with_prop_type(pr_recipient_display_name, prop_type_string8);
  // Adds the two 8-bit name columns where the table lacks them, before the row whose cells are
  // written below.
  for (prop_tag column : {transmitable8, recipient8})
    if (!r->has_column(column)) r->add_column(column);
  const ulonglong row = m->add_recipient_row(0);
  // Type 1 is MAPI's To recipient, in line with the display-to text set above.
  r->set_cell_value(row, pr_recipient_type, 1);
  // The table takes UTF-16 text and stores these 8-bit columns in code page 1252.
  const Bytes name = CorvaneStringUtilities::WStringToUTF16LEBytes(L"Ren\u00e9e Fran\u00e7ois");
  r->write_cell(row, pr_display_name, name);
  r->write_cell(row, transmitable8, name);
  r->write_cell(row, recipient8, name);
  r->write_cell(row, pr_email_address, CorvaneStringUtilities::WStringToUTF16LEBytes(L"renee@example.org"));

  std::shared_ptr<attachment> a = create_attachment(m);
  property_bag& abag = a->get_property_bag();
  Text8(abag, pr_attach_long_filename, "B\xfcro-Notiz.txt");
  Text8(abag, pr_attach_mime_tag, "text/plain");
  write_prop_bytes(abag, pr_attach_data_bin, Raw("Notiz f\xfcr das B\xfcro\r\n"));
  // The attachment has a node of its own, so its properties are saved here, apart from the
  // save_message that the caller makes for the message.
  save_node(*abag.get_node().get_impl());
  // The attachment table shows the names too; it takes UTF-16 text.
  const std::shared_ptr<table_impl>& t = m->get_attachment_table();
  // The row is found by the attachment's node id, not by position.
  const ulonglong arow = t->lookup_row(static_cast<unsigned int>(a->get_id()));
  t->write_cell(arow, pr_attach_long_filename, CorvaneStringUtilities::WStringToUTF16LEBytes(L"B\u00fcro-Notiz.txt"));
  t->write_cell(arow, pr_attach_mime_tag, CorvaneStringUtilities::WStringToUTF16LEBytes(L"text/plain"));
}

// A message whose bodies are 8-bit text in its own charset, UTF-8, not the file's code page.
void FillUTF8Message(const std::shared_ptr<message>& m) {
  property_bag& bag = m->get_property_bag();
  // The subject stays in code page 1252, where \xf6 is one letter; only the two bodies follow the
  // charset declared next.
  Text8(bag, pr_subject, "UTF-8 K\xf6rper");
  write_inline_prop(bag, pr_internet_cpid, 65001);
  // In UTF-8 the same letter takes two bytes, \xc3\xb6, and the euro sign three, \xe2\x82\xac, so
  // reading the body as 1252 would show several wrong characters for each.
  Text8(bag, pr_body, "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac \xe2\x82\xac\r\n");
  Text8(bag, pr_html,
        "<html><head><meta charset=\"utf-8\"></head><body><p>Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 "
        "\xe6\x9d\xb1\xe4\xba\xac \xe2\x82\xac</p></body></html>\r\n");
  write_prop_bytes(bag, with_prop_type(pr_sender_email_address, prop_type_string8), Raw("utf8@example.org"));
}

int Run(const std::vector<std::string>& args) {
  // A status of 0 or more is final and is returned as it is; a negative one means there is a path
  // to work on.
  if (int status = corvane_dev::CheckOnePathArgument(args, kHelp); status >= 0) return status;
  try {
    shared_db_ptr db = open_database(args[0], false);
    // Tested before the first change, so a Unicode file is refused untouched.
    if (db->get_header_values().wVer >= 20) throw std::runtime_error("not an ANSI PST");
    // The store has to exist before the pst object and the folder calls below work on the file.
    create_store_skeleton(db, L"ANSI-Beispiel");
    pst file(db);
    std::shared_ptr<folder> f = create_folder(open_root_folder(db), L"Ablage", L"IPF.Note");
    std::shared_ptr<message> first = create_message(f, L"IPM.Note");
    FillMessage(first, file, 1);
    save_message(*first);
    std::shared_ptr<message> second = create_message(f, L"IPM.Note");
    FillMessage(second, file, 2);
    // The embedded message is created in the second message and saved before it, so that the
    // holder is saved with its content complete.
    std::shared_ptr<message> inner = create_embedded_message(second, L"IPM.Note");
    FillMessage(inner, file, 3);
    save_message(*inner);
    save_message(*second);
    std::shared_ptr<message> third = create_message(f, L"IPM.Note");
    FillUTF8Message(third);
    save_message(*third);
    // Nodes still held open are saved first, so the commit that follows includes them. An
    // exception earlier on skips this commit.
    file.save_opened_nodes();
    db->commit(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 2;
  }
  return 0;
}

corvane_dev::DevCommandRegistrar registrar({"pst-ansi-sample", "fill an ANSI PST with 8-bit text messages", Run});

}  // namespace
