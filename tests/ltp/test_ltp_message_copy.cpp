// Copying messages between two PST files written by our own layer: an ANSI or Unicode source
// message with every property type, named properties, recipients and attachments (embedded
// messages nested), copied into a Unicode file, committed, checked and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "LtpWriteSupport.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/nameid.h"
#include "pst/ndb/ndb_format.h"
#include "pst/ndb/node.h"

namespace fs = std::filesystem;
using namespace cvpst;
using ltptest::WriteFormat;
using Bytes = std::vector<unsigned char>;

namespace {

// The 1970 epoch as a file time, in 100-nanosecond ticks. It is an exact multiple of 10000000, so
// a time cut to a whole second relative to it is also a whole second by itself.
constexpr ulonglong kEpoch = 116444736000000000ULL;

// One byte per char and no terminator, so the 8-bit code page bytes above 0x7F go into the file
// unchanged.
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Utf16(const std::wstring& s) { return CorvaneStringUtilities::WStringToUTF16LEBytes(s); }
Bytes U64(ulonglong v) {
  Bytes b(8);
  EncodeFixed64(b.data(), v);
  return b;
}
// Joins items with no header between or before them. Multi-valued properties of fixed-size items
// are laid out like that, unlike the variable-size ones that Mv builds.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A variable-size multi-valued value: count, offsets from the value's start, items.
Bytes Mv(const std::vector<Bytes>& items) {
  // The header is reserved first, so item bytes can be appended behind it while the offsets are
  // filled in. For {1,2,3} and an empty item the header is 4 + 8 = 12 bytes, the offsets are 12
  // and 15, and the whole value is 15 bytes long.
  Bytes out(4 + 4 * items.size());
  EncodeFixed32(out.data(), static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    // Has to run before the insert: the current size is where this item is about to start. An
    // empty item therefore gets the same offset as whatever follows it, or the end of the value if
    // it is last.
    EncodeFixed32(out.data() + 4 + 4 * i, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), items[i].begin(), items[i].end());
  }
  return out;
}

// "Grüße €" in code page 1252 and as text.
const std::string kAnsiText = "Gr\xfc\xdf" "e \x80";
const std::wstring kText = L"Gr\u00fc\u00dfe \u20ac";

// One property of the source message and what the copy holds. Inline values are the 32-bit
// entry value (stored as 4 little-endian bytes here).
struct PropCase {
  // Label for SCOPED_TRACE, so a failure inside the loop over the cases names its property.
  const char* what;
  prop_tag source;
  // An inline type needs exactly four bytes here, even a short or a boolean, because Store decodes
  // all four. An empty value of another type means present but without data.
  Bytes stored;
  prop_tag copied;  // 0: not copied
  // Compared byte for byte with what Stored returns, so an inline value is again four bytes.
  // Ignored when copied is 0.
  Bytes expected;
};

// Store and Stored both branch on this, so a value is read back by the same route it was written.
// Multi-valued types such as 0x1002 do not match and count as variable-size data, even when their
// items are small.
bool IsInline(prop_tag tag) {
  unsigned short t = tag_type(tag);
  return t == prop_type_short || t == prop_type_long || t == prop_type_float || t == prop_type_boolean ||
         t == prop_type_error;
}
Bytes U32(uint32_t v) {
  Bytes b(4);
  EncodeFixed32(b.data(), v);
  return b;
}

// The table is built anew by each caller: WriteSource stores the source side and the test later
// compares the expected side. That works only because its contents are the same each time. A case
// added here is both written and checked without further changes, provided its property id is not
// used elsewhere on the message.
std::vector<PropCase> PropCases() {
  // Large enough that the value is held in a subnode and not beside the small properties, so the
  // copy has to carry the subnode's data as well.
  const Bytes big = ndbtest::Pattern(3, 20000);
  const Bytes guid = ndbtest::Pattern(4, 16);
  // Times are cut toward 1970, not rounded down: 12345678 ticks after the epoch become 10000000
  // after it, and 12345678 before become 10000000 before, where rounding down would give 20000000.
  // For all ones the remainder from the epoch is 9551615, leaving 18446744073700000000. In the
  // multi-valued case each item is cut by itself: 5 ticks become 0 and 30000001 become 30000000.
  return {
      {"short", 0x66010002, U32(0xFFFE), 0x66010002, U32(0xFFFE)},
      {"long", 0x66020003, U32(0x12345678), 0x66020003, U32(0x12345678)},
      {"float", 0x66030004, U32(0x3FC00000), 0x66030004, U32(0x3FC00000)},
      {"boolean normalised", 0x6604000B, U32(0x00000101), 0x6604000B, U32(1)},
      {"double", 0x66050005, U64(0x3FF8000000000000ULL), 0x66050005, U64(0x3FF8000000000000ULL)},
      {"currency", 0x66060006, U64(123456789), 0x66060006, U64(123456789)},
      {"apptime", 0x66070007, U64(0x40E5F54000000000ULL), 0x66070007, U64(0x40E5F54000000000ULL)},
      {"i8", 0x66080014, U64(0x0102030405060708ULL), 0x66080014, U64(0x0102030405060708ULL)},
      {"systime cut to the second", 0x66090040, U64(kEpoch + 12345678), 0x66090040, U64(kEpoch + 10000000)},
      {"systime before 1970 cut toward it", 0x661A0040, U64(kEpoch - 12345678), 0x661A0040,
       U64(kEpoch - 10000000)},
      {"systime all ones", 0x661B0040, U64(~0ULL), 0x661B0040, U64(~0ULL - (~0ULL - kEpoch) % 10000000)},
      {"clsid", 0x660A0048, guid, 0x660A0048, guid},
      {"unicode", 0x660B001F, Utf16(kText), 0x660B001F, Utf16(kText)},
      {"empty unicode stays present", 0x660C001F, {}, 0x660C001F, {}},
      {"string8 arrives as unicode", 0x660D001E, Raw(kAnsiText), 0x660D001F, Utf16(kText)},
      {"binary in a subnode", 0x660E0102, big, 0x660E0102, big},
      {"empty binary stays present", 0x661C0102, {}, 0x661C0102, {}},
      {"mv short", 0x660F1002, Cat({U32(0x00020001), U32(0x00040003)}), 0x660F1002,
       Cat({U32(0x00020001), U32(0x00040003)})},
      {"mv long", 0x66101003, Cat({U32(7), U32(0xFFFFFFFF)}), 0x66101003, Cat({U32(7), U32(0xFFFFFFFF)})},
      {"mv float", 0x66171004, Cat({U32(0x3FC00000)}), 0x66171004, Cat({U32(0x3FC00000)})},
      {"mv double", 0x66111005, U64(0x4000000000000000ULL), 0x66111005, U64(0x4000000000000000ULL)},
      {"mv i8", 0x66121014, Cat({U64(1), U64(2)}), 0x66121014, Cat({U64(1), U64(2)})},
      {"mv systime cut", 0x66131040, Cat({U64(kEpoch + 5), U64(kEpoch + 30000001)}), 0x66131040,
       Cat({U64(kEpoch), U64(kEpoch + 30000000)})},
      {"mv unicode", 0x6614101F, Mv({Utf16(L"eins"), Utf16(kText)}), 0x6614101F, Mv({Utf16(L"eins"), Utf16(kText)})},
      {"mv string8 arrives as mv unicode", 0x6615101E, Mv({Raw("zwei"), Raw(kAnsiText)}), 0x6615101F,
       Mv({Utf16(L"zwei"), Utf16(kText)})},
      {"mv binary", 0x66161102, Mv({Bytes{1, 2, 3}, Bytes{}}), 0x66161102, Mv({Bytes{1, 2, 3}, Bytes{}})},
      {"error skipped", 0x6618000A, U32(0x8004010F), 0, {}},
      {"message size left to the copy's own save", pr_message_size, U32(1234), 0, {}},
  };
}

// The inline test comes first because those types carry their value in the entry itself. An empty
// value goes through write_empty_prop, which gives the "stays present" cases a property that
// exists with no data.
void Store(property_bag& bag, const PropCase& c) {
  if (IsInline(c.source)) write_inline_prop(bag, c.source, DecodeFixed32(c.stored.data()));
  else if (c.stored.empty()) write_empty_prop(bag, c.source);
  else write_prop_bytes(bag, c.source, c.stored);
}

// Widens an inline value to the four-byte form used in the table, so one EXPECT_EQ serves both
// kinds of property.
Bytes Stored(const property_bag& bag, prop_tag tag) {
  return IsInline(tag) ? U32(bag.get_value_4(tag)) : bag.get_value_variable(tag);
}

// One name is a string and the other a number, in different property sets, so both forms of named
// property have to be carried into the destination's map.
const named_prop kNamedText(ps_public_strings, L"X-Copy-Test");
const named_prop kNamedNumber(psetid_common, 0x8510);
// Names the destination knows before the copy, so the copied names get other ids there.
constexpr unsigned int kDestinationNames = 0x12;

// The parameter is the format of the source file only; the destination is Unicode in each run. The
// temporary directory belongs to the fixture, so the files outlive the blocks in which the tests
// write and close them.
class MessageCopy : public ::testing::TestWithParam<WriteFormat> {
 protected:
  // The source file: folder "Quelle" with one message holding every case, recipients and
  // attachments. Returns the source message's node id.
  void WriteSource() {
    shared_db_ptr db = ltptest::OpenSeed(dir.path() / "src", GetParam().name, &source_path);
    ltptest::AddStoreSkeleton(db);
    pst file(db);
    name_id_map& map = file.get_name_id_map();
    // The ids are handed out by the source file's map and mean nothing in the destination. They
    // are kept in the fixture's fields because the tags below are built from them.
    named_text = map.add_named_prop(kNamedText);
    named_number = map.add_named_prop(kNamedNumber);
    auto f = create_folder(open_root_folder(db), L"Quelle", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    property_bag& bag = m->get_property_bag();
    for (const PropCase& c : PropCases()) Store(bag, c);
    // Stored as 8-bit text even when the source file is Unicode, so the conversion to UTF-16 is
    // exercised in both kinds of run.
    write_prop_bytes(bag, with_prop_type(pr_subject, prop_type_string8), Raw(kAnsiText));
    // The id goes in the upper 16 bits and the type in the lower. The cast comes before the shift
    // because an unsigned short would otherwise be promoted to int, and an id from 0x8000 up would
    // be shifted into its sign bit.
    write_string_prop(bag, static_cast<prop_tag>(named_text) << 16 | prop_type_unicode, L"benannt");
    write_inline_prop(bag, static_cast<prop_tag>(named_number) << 16 | prop_type_long, 42);

    auto r = m->get_recipient_table();
    r->add_column(0x3A20001E);  // an 8-bit text column
    r->add_column(0x66200005);  // 8-byte fixed cells
    r->add_column(0x66210004);  // 4-byte fixed cells
    // A named property as a table column: its id has to be translated in the column's tag, not
    // just in property bags.
    r->add_column(static_cast<prop_tag>(named_number) << 16 | prop_type_long);
    for (unsigned int i = 0; i < 2; ++i) {
      // The argument is the row id, and the result is the row position that the cell calls below
      // take.
      ulonglong row = m->add_recipient_row(i);
      r->set_cell_value(row, pr_recipient_type, 1 + i);
      r->write_cell(row, pr_display_name, Utf16(L"Empf\u00e4nger " + std::to_wstring(i)));
      r->write_cell(row, 0x3A20001E, Utf16(kText));  // the table stores it in code page 1252
      r->set_cell_value(row, 0x66200005, 0x3FF8000000000000ULL);
      // Left unset in the second row on purpose, so the test can tell an absent cell from one
      // copied as zero.
      if (i == 0) r->set_cell_value(row, 0x66210004, 0x3FC00000);
      r->set_cell_value(row, static_cast<prop_tag>(named_number) << 16 | prop_type_long, 100 + i);
      r->write_cell(row, pr_entryid, Bytes{0, 0, 0, 0, static_cast<unsigned char>(i)});
    }

    auto a = create_attachment(m);
    write_prop_bytes(a->get_property_bag(), pr_attach_data_bin, ndbtest::Pattern(5, 9000));
    write_prop_bytes(a->get_property_bag(), with_prop_type(pr_attach_long_filename, prop_type_string8),
                     Raw("d\xe4ten.bin"));
    write_string_prop(a->get_property_bag(), pr_attach_mime_tag, L"application/octet-stream");
    write_string_prop(a->get_property_bag(), static_cast<prop_tag>(named_text) << 16 | prop_type_unicode, L"anh");
    // The attachment has a node of its own, so its properties are saved here, before the message
    // that holds it is saved at the end.
    save_node(*a->get_property_bag().get_node().get_impl());

    // From here the saves run from the inside out: the second level, its attachment, the first
    // level, its attachment, then the message. Each holder is saved after what it holds, so it
    // takes in the finished state of its subnodes.
    auto e1 = create_embedded_message(m, L"IPM.Note.Eigen");
    e1->write_prop(pr_subject, std::wstring(L"Ebene 1"));
    e1->get_recipient_table()->write_cell(e1->add_recipient_row(0), pr_display_name, Utf16(L"Innen"));
    write_string_prop(e1->get_property_bag(), static_cast<prop_tag>(named_text) << 16 | prop_type_unicode, L"e1");
    auto e2 = create_embedded_message(e1, L"IPM.Note");
    e2->write_prop(pr_subject, std::wstring(L"Ebene 2"));
    save_message(*e2);
    // The embedded message as the first attachment: its attachment's cells are shown too.
    property_bag inner(lookup_subnode(*e1->get_node().get_impl(), e1->get_embedded().back().attachment_id));
    write_string_prop(inner, pr_display_name, L"Ebene 2 Anhang");
    save_node(*inner.get_node().get_impl());
    // The name is put into the table row as well as into the attachment's bag, since the test
    // reads it from both places at the outer level and from the table here.
    e1->get_attachment_table()->write_cell(0, pr_display_name, Utf16(L"Ebene 2 Anhang"));
    save_message(*e1);
    // The attachment's own properties, once the embedded message below it is saved.
    property_bag outer(lookup_subnode(*m->get_node().get_impl(), m->get_embedded().back().attachment_id));
    write_string_prop(outer, pr_display_name, L"Weitergeleitet");
    write_string_prop(outer, pr_attach_mime_tag, L"message/rfc822");
    save_node(*outer.get_node().get_impl());
    // Row 1, because the by-value attachment created earlier took row 0.
    m->get_attachment_table()->write_cell(1, pr_display_name, Utf16(L"Weitergeleitet"));
    save_message(*m);
    source_id = m->get_id();
    // The pst object's opened nodes are saved before the commit. The source blocks of the other
    // tests make no pst object and go straight to the commit.
    file.save_opened_nodes();
    db->commit(true);
  }

  // A Unicode destination whose map already holds kDestinationNames other names, with a
  // contents-table column for the named text property's id there.
  shared_db_ptr OpenDestination() {
    // Makes just the seed file and the store skeleton. Names, folders and extra columns are added
    // by the caller, before it copies.
    shared_db_ptr db = ltptest::OpenSeed(dir.path() / "dst", "unicode", &dest_path);
    ltptest::AddStoreSkeleton(db);
    return db;
  }

  // Row 0 is enough because each source file here has a single message in its folder.
  std::shared_ptr<message> SourceMessage(const shared_db_ptr& db) {
    return open_root_folder(db)->open_sub_folder(L"Quelle")->message_from_row(0);
  }

  cvtest::TempDir dir;
  fs::path source_path, dest_path;
  unsigned short named_text = 0, named_number = 0;
  node_id source_id = 0;
};

TEST_P(MessageCopy, CopiesPropertiesRecipientsAndAttachments) {
  // The source and the destination get separate directories, so the two seed files cannot collide.
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "dst");
  WriteSource();
  ltptest::ExpectCheckerClean(source_path);

  // The 0x12 names added first take the ids 0x8000 to 0x8011. The copied text name is then
  // expected at 0x8012, giving the tag 0x8012001F, and the number at 0x8013, giving 0x80130003. A
  // change in the order in which names are added shifts these.
  const prop_tag dest_text = static_cast<prop_tag>(0x8000 + kDestinationNames) << 16 | prop_type_unicode;
  const prop_tag dest_number = static_cast<prop_tag>(0x8000 + kDestinationNames + 1) << 16 | prop_type_long;
  node_id copy_id = 0;
  {
    shared_db_ptr src = open_database(source_path.string(), true);
    pst source_pst(src);
    shared_db_ptr db = OpenDestination();
    pst dest_pst(db);
    // These names belong to another property set, so neither of the two copied names can match one
    // of them and reuse its id.
    for (unsigned int i = 0; i < kDestinationNames; ++i)
      dest_pst.get_name_id_map().add_named_prop(named_prop(psetid_address, 0x9000 + i));
    auto f = create_folder(open_root_folder(db), L"Ziel", L"IPF.Note");
    // The column is added before the copy, under the id the name is going to receive, so that the
    // message's row has somewhere to show the named text.
    f->get_contents_table()->add_column(dest_text);
    auto m = create_message(f, L"IPM.Note");
    // The copy fills a message the caller has already created and leaves saving to the caller.
    // Both pst objects are passed because named ids are looked up in the source's map and entered
    // in the destination's.
    copy_message(*SourceMessage(src), source_pst, m, dest_pst);
    save_message(*m);
    copy_id = m->get_id();
    dest_pst.save_opened_nodes();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(dest_path);

  // The writing objects were released at the end of the block above, so everything below is read
  // from the committed file and not from live objects.
  shared_db_ptr db = open_database(dest_path.string(), true);
  pst dest_pst(db);
  EXPECT_EQ(dest_pst.get_name_id_map().get_named_prop(tag_id(dest_text)), kNamedText);
  EXPECT_EQ(dest_pst.get_name_id_map().get_named_prop(tag_id(dest_number)), kNamedNumber);
  auto f = open_root_folder(db)->open_sub_folder(L"Ziel");
  auto m = f->message_from_row(0);
  ASSERT_EQ(m->get_id(), copy_id);
  property_bag& bag = m->get_property_bag();

  for (const PropCase& c : PropCases()) {
    SCOPED_TRACE(c.what);
    if (c.copied == 0) {
      if (c.source == pr_message_size) {
        // The property is still there, but with the size of the copy itself and not the 1234
        // planted in the source.
        EXPECT_NE(bag.get_value_4(pr_message_size), 1234u);
      } else {
        EXPECT_FALSE(bag.prop_exists(c.source));
      }
      continue;
    }
    // Ends the test on a missing property, since the reads below need it to be there.
    ASSERT_TRUE(bag.prop_exists(c.copied));
    // Checked apart from presence because the id alone does not show a conversion: 0x660D001E and
    // 0x660D001F share the id 0x660D and differ in type.
    EXPECT_EQ(bag.get_prop_type(c.copied), tag_type(c.copied));
    EXPECT_EQ(Stored(bag, c.copied), c.expected);
  }
  EXPECT_EQ(bag.get_prop_type(pr_subject), prop_type_unicode);
  EXPECT_EQ(read_prop<std::wstring>(bag, pr_subject), kText);
  EXPECT_EQ(read_prop<std::wstring>(bag, dest_text), L"benannt");
  EXPECT_EQ(bag.get_value_4(dest_number), 42u);
  // Mirrored into the folder's contents-table row, the named text under its new id.
  const auto& contents = f->get_contents_table();
  // Rows are found by the message's node id, which is why copy_id was kept from the writing block.
  const ulonglong crow = contents->lookup_row(copy_id);
  EXPECT_EQ(contents->read_cell(crow, pr_subject), Utf16(kText));
  EXPECT_EQ(contents->read_cell(crow, dest_text), Utf16(L"benannt"));

  // Recipients: same row ids, 8-bit text as UTF-16, cells of every width, the named column
  // under its new id, an absent cell absent.
  const auto& r = m->get_recipient_table();
  ASSERT_EQ(r->size(), 2u);
  for (ulonglong row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(r->get_row_id(row), row);
    EXPECT_EQ(r->get_cell_value(row, pr_recipient_type), 1 + row);
    EXPECT_EQ(r->read_cell(row, pr_display_name), Utf16(L"Empf\u00e4nger " + std::to_wstring(row)));
    EXPECT_EQ(r->get_prop_type(0x3A20001F), prop_type_unicode);
    EXPECT_EQ(r->read_cell(row, 0x3A20001F), Utf16(kText));
    EXPECT_EQ(r->get_cell_value(row, 0x66200005), 0x3FF8000000000000ULL);
    EXPECT_EQ(r->prop_exists(row, 0x66210004), row == 0);
    if (row == 0) {
      EXPECT_EQ(r->get_cell_value(row, 0x66210004), 0x3FC00000u);
    }
    EXPECT_EQ(r->get_cell_value(row, dest_number), 100 + row);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(r->read_cell(row, pr_entryid), (Bytes{0, 0, 0, 0, static_cast<unsigned char>(row)}));
  }

  // Attachments: a by-value one with its bytes and names, an embedded message whose
  // attachment keeps its own properties, nested one level deeper.
  ASSERT_EQ(m->get_attachment_rows(), 2u);
  auto a = m->make_attachment(0);
  EXPECT_EQ(get_nid_type(a->get_id()), nid_type_attachment);
  // An attachment row's id is the node id of the attachment, so the copied table has to point at
  // the copy's own nodes.
  EXPECT_EQ(m->get_attachment_table()->get_row_id(0), a->get_id());
  EXPECT_EQ(a->get_property_bag().get_value_variable(pr_attach_data_bin), ndbtest::Pattern(5, 9000));
  EXPECT_EQ(read_prop<std::wstring>(a->get_property_bag(), pr_attach_long_filename), L"d\u00e4ten.bin");
  EXPECT_EQ(a->get_property_bag().get_prop_type(pr_attach_long_filename), prop_type_unicode);
  EXPECT_EQ(read_prop<std::wstring>(a->get_property_bag(), dest_text), L"anh");
  // WriteSource put this value into the attachment's bag and wrote no cell for it, so the row has
  // to be filled from the properties.
  EXPECT_EQ(m->get_attachment_table()->read_cell(0, pr_attach_mime_tag), Utf16(L"application/octet-stream"));

  auto outer = m->make_attachment(1);
  EXPECT_EQ(outer->get_property_bag().get_value_4(pr_attach_method), afembeddedmessage);
  EXPECT_EQ(read_prop<std::wstring>(outer->get_property_bag(), pr_display_name), L"Weitergeleitet");
  EXPECT_EQ(read_prop<std::wstring>(outer->get_property_bag(), pr_attach_mime_tag), L"message/rfc822");
  EXPECT_EQ(m->get_attachment_table()->read_cell(1, pr_display_name), Utf16(L"Weitergeleitet"));
  auto e1 = outer->open_attached_message();
  EXPECT_EQ(read_prop<std::wstring>(e1->get_property_bag(), pr_message_class), L"IPM.Note.Eigen");
  EXPECT_EQ(read_prop<std::wstring>(e1->get_property_bag(), pr_subject), L"Ebene 1");
  // Named ids have to be translated at each depth, not just on the outermost message.
  EXPECT_EQ(read_prop<std::wstring>(e1->get_property_bag(), dest_text), L"e1");
  ASSERT_EQ(e1->get_recipient_table()->size(), 1u);
  EXPECT_EQ(e1->get_recipient_table()->read_cell(0, pr_display_name), Utf16(L"Innen"));
  ASSERT_EQ(e1->get_attachment_rows(), 1u);
  EXPECT_EQ(e1->get_attachment_table()->read_cell(0, pr_display_name), Utf16(L"Ebene 2 Anhang"));
  auto e2 = e1->make_attachment(0)->open_attached_message();
  EXPECT_EQ(read_prop<std::wstring>(e2->get_property_bag(), pr_subject), L"Ebene 2");
  EXPECT_EQ(read_prop<std::wstring>(e2->get_property_bag(), pr_message_class), L"IPM.Note");
}

// A source message whose named property has no name in its file cannot be copied whole; the
// caller takes the half-filled copy out again and the destination stays sound.
TEST_P(MessageCopy, FailedCopyIsTakenOutByTheCaller) {
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "dst");
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path() / "src", GetParam().name, &source_path);
    ltptest::AddStoreSkeleton(db);
    auto f = create_folder(open_root_folder(db), L"Quelle", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    m->write_prop(pr_subject, std::wstring(L"vorher"));
    // The id 0x8050 lies in the range of named properties, but this block adds no name to the
    // file.
    write_inline_prop(m->get_property_bag(), 0x80500003, 1);  // no name in the map
    save_message(*m);
    db->commit(true);
  }
  {
    shared_db_ptr src = open_database(source_path.string(), true);
    pst source_pst(src);
    shared_db_ptr db = OpenDestination();
    pst dest_pst(db);
    auto f = create_folder(open_root_folder(db), L"Ziel", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    // The property is left out and the rest copied; without a list of what was left out the
    // copy then throws, naming it.
    EXPECT_THROW(copy_message(*SourceMessage(src), source_pst, m, dest_pst), database_corrupt);
    // The caller created the message, so the caller also removes it after the failure. The commit
    // that follows shows that the destination can still be written and checked afterwards.
    delete_message(f, m);
    EXPECT_EQ(f->get_content_count(), 0u);
    dest_pst.save_opened_nodes();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(dest_path);
  shared_db_ptr db = open_database(dest_path.string(), true);
  EXPECT_EQ(open_root_folder(db)->open_sub_folder(L"Ziel")->get_contents_table()->size(), 0u);
}

// An OLE attachment (method 6): its object value names a subnode of the attachment, which the
// copy holds too, under the id its own value names.
TEST_P(MessageCopy, CopiesTheSubnodeOfAnOLEObject) {
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "dst");
  const Bytes object = ndbtest::Pattern(7, 6000);
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path() / "src", GetParam().name, &source_path);
    ltptest::AddStoreSkeleton(db);
    auto f = create_folder(open_root_folder(db), L"Quelle", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    auto a = create_attachment(m);
    property_bag& bag = a->get_property_bag();
    write_inline_prop(bag, pr_attach_method, 6);
    node owner = bag.get_node();
    node data = owner.create_subnode(make_nid(nid_type_ltp, 0x41));
    // The size is set first, then the data is written from offset 0.
    data.resize(object.size());
    data.write(object.data(), object.size(), 0);
    save_node(*data.get_impl());
    // The object value is eight bytes: the subnode's id, then the data size, both little-endian.
    // For 6000 bytes the second half is 70 17 00 00.
    Bytes value(8);
    EncodeFixed32(value.data(), data.get_id());
    EncodeFixed32(value.data() + 4, static_cast<uint32_t>(object.size()));
    write_prop_bytes(bag, pr_attach_data_obj, value);
    // Saved after the data subnode and before the message, again from the inside out.
    save_node(*bag.get_node().get_impl());
    save_message(*m);
    db->commit(true);
  }
  {
    shared_db_ptr src = open_database(source_path.string(), true);
    pst source_pst(src);
    shared_db_ptr db = OpenDestination();
    pst dest_pst(db);
    auto f = create_folder(open_root_folder(db), L"Ziel", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    copy_message(*SourceMessage(src), source_pst, m, dest_pst);
    save_message(*m);
    dest_pst.save_opened_nodes();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(dest_path);
  shared_db_ptr db = open_database(dest_path.string(), true);
  auto m = open_root_folder(db)->open_sub_folder(L"Ziel")->message_from_row(0);
  ASSERT_EQ(m->get_attachment_rows(), 1u);
  auto a = m->make_attachment(0);
  const property_bag& bag = a->get_property_bag();
  EXPECT_EQ(bag.get_value_4(pr_attach_method), 6u);
  ASSERT_TRUE(bag.prop_exists(pr_attach_data_obj));
  const Bytes value = bag.get_value_variable(pr_attach_data_obj);
  ASSERT_EQ(value.size(), 8u);
  EXPECT_EQ(DecodeFixed32(value.data() + 4), object.size());
  // The id is taken from the copy's own value and looked up in the copy's attachment. It is not
  // compared with the source's id, so the copy may number its subnode differently.
  EXPECT_EQ(a->get_node().lookup(DecodeFixed32(value.data())).read_all(), object);
}

// An attachment whose data cannot be read (its object names a subnode the attachment lacks) is
// copied without it, its name kept, and named in what the copy left out; the message's other
// attachment and its own properties are copied whole. A caller that takes no such list gets the
// loss as the copy's failure.
TEST_P(MessageCopy, AnAttachmentWhoseDataCannotBeReadIsLeftOutAndNamed) {
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "dst");
  const Bytes good = ndbtest::Pattern(3, 100);
  {
    shared_db_ptr db = ltptest::OpenSeed(dir.path() / "src", GetParam().name, &source_path);
    ltptest::AddStoreSkeleton(db);
    auto f = create_folder(open_root_folder(db), L"Quelle", L"IPF.Note");
    auto m = create_message(f, L"IPM.Note");
    m->write_prop(pr_subject, std::wstring(L"mit Anlagen"));
    auto lost = create_attachment(m);
    property_bag& lbag = lost->get_property_bag();
    write_inline_prop(lbag, pr_attach_method, 6);
    write_string_prop(lbag, pr_attach_long_filename, L"Zeichnung.ole");
    Bytes value(8);
    // The value has the same form as a good one, with a plausible size, so the loss shows only
    // when the subnode is looked up.
    EncodeFixed32(value.data(), make_nid(nid_type_ltp, 0x77));  // no such subnode
    EncodeFixed32(value.data() + 4, 6000);
    write_prop_bytes(lbag, pr_attach_data_obj, value);
    save_node(*lbag.get_node().get_impl());
    // Created after the broken attachment, so finding it in the copy proves that copying went on
    // past the failure.
    auto kept = create_attachment(m);
    property_bag& kbag = kept->get_property_bag();
    write_inline_prop(kbag, pr_attach_method, 1);
    write_string_prop(kbag, pr_attach_long_filename, L"gut.bin");
    write_prop_bytes(kbag, pr_attach_data_bin, good);
    save_node(*kbag.get_node().get_impl());
    save_message(*m);
    db->commit(true);
  }
  {
    shared_db_ptr src = open_database(source_path.string(), true);
    pst source_pst(src);
    shared_db_ptr db = OpenDestination();
    pst dest_pst(db);
    auto f = create_folder(open_root_folder(db), L"Ziel", L"IPF.Note");
    auto failing = create_message(f, L"IPM.Note");
    EXPECT_THROW(copy_message(*SourceMessage(src), source_pst, failing, dest_pst), database_corrupt);
    // The first attempt is removed before the second, so the folder ends up with one message and
    // row 0 below is the complete copy.
    delete_message(f, failing);
    auto m = create_message(f, L"IPM.Note");
    std::vector<std::string> left_out;
    // With the list passed, the same loss is reported in it and the call returns normally.
    copy_message(*SourceMessage(src), source_pst, m, dest_pst, &left_out);
    ASSERT_EQ(left_out.size(), 1u);
    // A search limited to position 0 works as a prefix test. The wording after the prefix is the
    // reason for the failure and is left open.
    EXPECT_EQ(left_out[0].rfind("the data of attachment \"Zeichnung.ole\" (it could not be read: ", 0), 0u)
        << left_out[0];
    save_message(*m);
    dest_pst.save_opened_nodes();
    db->commit(true);
  }
  ltptest::ExpectCheckerClean(dest_path);
  shared_db_ptr db = open_database(dest_path.string(), true);
  auto m = open_root_folder(db)->open_sub_folder(L"Ziel")->message_from_row(0);
  EXPECT_EQ(read_prop<std::wstring>(m->get_property_bag(), pr_subject), L"mit Anlagen");
  ASSERT_EQ(m->get_attachment_rows(), 2u);
  // Keyed by file name so that the checks do not depend on the order of the copied attachments.
  std::map<std::wstring, std::shared_ptr<attachment>> by_name;
  for (ulonglong r = 0; r < 2; ++r) {
    auto a = m->make_attachment(r);
    by_name[read_prop<std::wstring>(a->get_property_bag(), pr_attach_long_filename)] = a;
  }
  ASSERT_EQ(by_name.count(L"Zeichnung.ole"), 1u);
  ASSERT_EQ(by_name.count(L"gut.bin"), 1u);
  // The value is dropped together with its data, so the copy holds no reference to a subnode that
  // does not exist.
  EXPECT_FALSE(by_name[L"Zeichnung.ole"]->get_property_bag().prop_exists(pr_attach_data_obj));
  EXPECT_EQ(by_name[L"gut.bin"]->get_property_bag().get_value_variable(pr_attach_data_bin), good);
}

// Runs each test above once per write format, with the format's name in the test name.
INSTANTIATE_TEST_SUITE_P(Formats, MessageCopy, ::testing::ValuesIn(ltptest::kWriteFormats), ltptest::WriteFormatName);

}  // namespace
