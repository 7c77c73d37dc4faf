// PST contacts as vCard 3.0 cards: the standard lines, the preferred address and the e-mail
// slots from named properties, categories as a list, the extra fields by variant, the NOTE, the
// photo, birthdays, and every variant read back by python3-vobject.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "convert/PSTContactToVCF.h"
#include "core/text/TextEncoding.h"
#include "pststore/BlankPST.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

using CorvaneMIMEEngineCommon::ContactDateText;
using CorvaneMIMEEngineCommon::PSTContactToVCFConverter;

namespace {

namespace fs = std::filesystem;
using cvpst::prop_tag;
using Fill = std::function<void(cvpst::pst&, cvpst::message&)>;

// A new PST from the blank template with a contacts folder.
struct ContactFile {
  // A failed creation is reported with EXPECT because a fatal assertion needs to return, which a
  // constructor cannot do; the constructor then goes on to open the path. The contacts folder
  // hangs under "Top of Personal Folders", which the blank template must therefore contain under
  // exactly that name.
  ContactFile() {
    const std::string path = (dir.path() / "contacts.pst").string();
    EXPECT_TRUE(CorvaneMIMEEngineCommon::CreatePSTFromTemplate(path));
    db = cvpst::open_database(path, false);
    file = std::make_unique<cvpst::pst>(db);
    folder = cvpst::create_folder(cvpst::open_root_folder(db)->open_sub_folder(L"Top of Personal Folders"),
                                  L"Contacts", L"IPF.Contact");
  }
  std::shared_ptr<cvpst::message> NewContact() { return cvpst::create_message(folder, L"IPM.Contact"); }

  // Declared first and so destroyed last: folder, file and db let go of the database before the
  // directory that holds it goes away.
  cvtest::TempDir dir;
  cvpst::shared_db_ptr db;
  std::unique_ptr<cvpst::pst> file;
  std::shared_ptr<cvpst::folder> folder;
};

// A property named in a property set by number, in this file's ids (added when new).
prop_tag Named(cvpst::pst& file, const cvpst::guid& set, uint32_t id, uint16_t type) {
  // The id depends on the map of the file passed in, so a tag made here belongs with messages of
  // that same file. The type is joined to the id afterwards and has to match the value that is
  // written.
  return cvpst::make_prop_tag(file.get_name_id_map().get_or_add_named_prop_by_id(set, id, true), type);
}

// The lines of a card, unfolded, without BEGIN, VERSION, UID and END.
std::vector<std::string> CardLines(const std::string& card) {
  std::string unfolded;
  for (size_t i = 0; i < card.size(); ++i) {
    // A fold is CR, LF and one space. The index moves by two here and by one in the loop header,
    // so the three characters vanish: in "ab\r\n cd" the match at 2 continues at 5, the "c". One
    // space goes per fold, so a space that belongs to the value survives. Near the end compare
    // looks at fewer than three characters and does not match.
    if (card.compare(i, 3, "\r\n ") == 0) {
      i += 2;
      continue;
    }
    unfolded += card[i];
  }
  std::vector<std::string> lines;
  std::istringstream in(unfolded);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // UID is matched by its prefix because its value is not known beforehand. What is dropped here
    // goes unchecked by callers of CardLines; the bare card test checks these lines on the raw
    // text.
    if (line == "BEGIN:VCARD" || line == "VERSION:3.0" || line == "END:VCARD" || line.rfind("UID:", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// A new contact of a new file, filled by fill, as the card of that variant.
std::string Card(const Fill& fill, int32_t variant) {
  // Each call builds a file of its own, so the names and properties of one card cannot leak into
  // the next, even when a test passes the same fill for several variants.
  ContactFile file;
  auto contact = file.NewContact();
  fill(*file.file, *contact);
  PSTContactToVCFConverter converter(variant, 1252, true);
  // Has to come after fill: the converter looks up the names the file has at this moment, and a
  // name added later would stay tag 0 and lose its line.
  converter.ResolveNamedProperties(*file.file);
  std::ostringstream out;
  // A result other than 0 fails the test but still returns the text, so the caller's comparison
  // shows what was written.
  EXPECT_EQ(converter.WriteVCard(out, contact), 0);
  return out.str();
}

Fill Props(std::vector<std::pair<prop_tag, std::wstring>> texts) {
  // The list is captured by copy, since the returned function runs inside Card, after the
  // parameter of Props is gone.
  return [=](cvpst::pst&, cvpst::message& m) {
    for (const auto& [tag, text] : texts) m.write_prop(tag, text);
  };
}

TEST(PSTContactToVCF, AContactWithoutPropertiesIsABareCard) {
  const std::string card = Card([](cvpst::pst&, cvpst::message&) {}, 0);
  // The fixed text has 43 characters and the UID value 36, so 79 in total leaves no room for
  // another line. It is an ASSERT because the substr below subtracts 13 from the size, which would
  // wrap around on a shorter card.
  ASSERT_EQ(card.size(), std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:\r\nEND:VCARD\r\n").size() + 36) << card;
  EXPECT_EQ(card.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:", 0), 0u);
  EXPECT_EQ(card.substr(card.size() - 13), "\r\nEND:VCARD\r\n");
}

// Every physical line of a card is at most 75 octets, a long value folded, never inside a
// UTF-8 character; unfolded it is the value again.
TEST(PSTContactToVCF, LongLinesAreFoldedAt75Octets) {
  std::wstring company;
  // One repeat is 11 characters but 12 octets in UTF-8, as the sharp s takes two. Thirty repeats
  // make 360 octets, so a limit counted in characters would give lines that are too long.
  for (int i = 0; i < 30; ++i) company += L"Gro\u00dfhandel ";
  const std::string card = Card(Props({{cvpst::pr_company_name, company}}), 0);
  std::istringstream in(card);
  size_t physical = 0;
  for (std::string line; std::getline(in, line); ++physical) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 75u) << line;
  }
  // Unfolded, the card would have five lines. The ORG line is 18 octets of name, 360 of value and
  // a closing semicolon, 379 in all, which needs at least six lines of 75; with the four other
  // lines that makes ten.
  EXPECT_GT(physical, 8u);
  const std::vector<std::string> lines = CardLines(card);
  ASSERT_EQ(lines.size(), 1u);
  // The company ends in a space, which must survive the folding, and the last semicolon stands
  // before the empty department.
  EXPECT_EQ(lines[0], "ORG;CHARSET=UTF-8:" + CorvaneStringUtilities::WStringToUTF8(company) + ";");
}

TEST(PSTContactToVCF, StandardLines) {
  struct Case {
    const char* what;
    std::vector<std::pair<prop_tag, std::wstring>> props;
    std::vector<std::string> want;
  };
  // Empty components keep their separators: N has five parts, so a lone surname is followed by
  // four semicolons and a lone suffix is preceded by them; the postal code is the sixth of ADR's
  // seven parts. Semicolons and commas inside a value get a backslash, and CR LF becomes one
  // backslash and n. The telephones are given as business, mobile, fax but expected as mobile,
  // business, fax: the order is the converter's, not that of the writes.
  const std::vector<Case> cases = {
      {"surname only", {{cvpst::pr_surname, L"Smith"}}, {"N;CHARSET=UTF-8:Smith;;;;"}},
      {"suffix only", {{cvpst::pr_generation, L"Jr."}}, {"N;CHARSET=UTF-8:;;;;Jr."}},
      {"full name from the subject",
       {{cvpst::pr_subject, L"Ann; B, C"}, {cvpst::pr_nickname, L"Annie"}},
       {"FN;CHARSET=UTF-8:Ann\\; B\\, C", "NICKNAME;CHARSET=UTF-8:Annie"}},
      {"home postal code only",
       {{cvpst::pr_home_address_postal_code, L"12345"}},
       {"ADR;CHARSET=UTF-8;TYPE=HOME:;;;;;12345;"}},
      {"company without department", {{cvpst::pr_company_name, L"A;B"}}, {"ORG;CHARSET=UTF-8:A\\;B;"}},
      {"title with a line break", {{cvpst::pr_title, L"Chief\r\nEditor"}}, {"TITLE;CHARSET=UTF-8:Chief\\nEditor"}},
      {"telephones in their order",
       {{cvpst::pr_business_telephone_number, L"555-1"},
        {cvpst::pr_mobile_telephone_number, L"555-2"},
        {cvpst::pr_business_fax_number, L"555-3"}},
       {"TEL;TYPE=CELL;CHARSET=UTF-8:555-2", "TEL;TYPE=WORK;CHARSET=UTF-8:555-1",
        "TEL;TYPE=FAX,WORK;CHARSET=UTF-8:555-3"}},
      {"home page",
       {{cvpst::pr_personal_home_page, L"http://example.org/a,b"}},
       {"URL;TYPE=HOME;CHARSET=UTF-8:http://example.org/a\\,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole lists are compared, so an extra line or another order fails as well as a wrong text.
    EXPECT_EQ(CardLines(Card(Props(c.props), 0)), c.want);
  }
}

TEST(PSTContactToVCF, PreferredAddressAndEmailSlots) {
  const Fill fill = [](cvpst::pst& f, cvpst::message& m) {
    // The preference shows up as TYPE=PREF on both the ADR and the LABEL line of the work address,
    // while the home lines stay without it.
    m.write_prop(Named(f, cvpst::psetid_address, cvpst::lid_postal_address_id, cvpst::prop_type_long),
                 2LL);  // work is preferred
    m.write_prop(cvpst::pr_home_address_city, std::wstring(L"Hometown"));
    // Address texts and the e-mail slots: an Exchange address gives its original display name
    // when that looks like an address.
    const std::pair<uint32_t, const wchar_t*> texts[] = {
        {cvpst::lid_home_address, L"1 Home St"},
        {cvpst::lid_work_address_city, L"Worktown"},
        {cvpst::lid_work_address, L"2 Work Rd"},
        {cvpst::lid_email1_email_address, L"ann@example.org"},
        {cvpst::lid_email2_address_type, L"EX"},
        {cvpst::lid_email2_email_address, L"/o=Org/cn=ann"},
        {cvpst::lid_email2_original_display_name, L"ann@corp.example"},
        {cvpst::lid_email3_address_type, L"EX"},
        {cvpst::lid_email3_email_address, L"/o=Org/cn=bob"},
        {cvpst::lid_email3_original_display_name, L"Bob (no address)"},
    };
    for (const auto& [lid, text] : texts)
      m.write_prop(Named(f, cvpst::psetid_address, lid, cvpst::prop_type_unicode), std::wstring(text));
  };
  EXPECT_EQ(CardLines(Card(fill, 0)),
            (std::vector<std::string>{"ADR;CHARSET=UTF-8;TYPE=HOME:;;;Hometown;;;", "LABEL;CHARSET=UTF-8;TYPE=HOME:1 Home St",
                                      "ADR;CHARSET=UTF-8;TYPE=WORK;TYPE=PREF:;;;Worktown;;;",
                                      "LABEL;CHARSET=UTF-8;TYPE=WORK;TYPE=PREF:2 Work Rd",
                                      "EMAIL;TYPE=INTERNET;CHARSET=UTF-8:ann@example.org",
                                      "EMAIL;TYPE=INTERNET;CHARSET=UTF-8:ann@corp.example"}));
}

TEST(PSTContactToVCF, CategoriesAreAList) {
  const Fill fill = [](cvpst::pst& f, cvpst::message& m) {
    // This property is named by a string instead of a number, so Named does not serve; its type is
    // the multi-valued text one, to match the vector written below.
    const prop_tag keywords = cvpst::make_prop_tag(
        f.get_name_id_map().get_or_add_named_prop_by_name(cvpst::ps_public_strings, L"Keywords", true),
        cvpst::prop_type_mv_unicode);
    // Three values give two entries. The comma inside "Golf, Tennis" is escaped to tell it from
    // the commas between entries, and the empty value leaves no stray comma behind.
    m.write_prop(keywords, std::vector<std::wstring>{L"Friends", L"Golf, Tennis", L""});
  };
  EXPECT_EQ(CardLines(Card(fill, 0)), std::vector<std::string>{"CATEGORIES;CHARSET=UTF-8:Friends,Golf\\, Tennis"});
}

TEST(PSTContactToVCF, ExtraFieldsByVariant) {
  const Fill fill = [](cvpst::pst&, cvpst::message& m) {
    m.write_prop(cvpst::pr_assistant, std::wstring(L"Asa"));
    m.write_prop(cvpst::pr_wedding_anniversary, static_cast<long long>(946717200));  // 2000-01-01 09:00 UTC
    m.write_prop(cvpst::pr_spouse_name, std::wstring(L"Sam"));
    // No variant below has a line for this value, and in variant 1 the item numbers still run from
    // 1 to 4 without a gap.
    m.write_prop(cvpst::pr_gender, 0LL);  // gender unknown
    m.write_prop(cvpst::pr_other_telephone_number, std::wstring(L"555-9"));
  };
  // Variant 1 ties a value to its label by a shared ITEM number, so the two lines of a pair must
  // carry the same one.
  EXPECT_EQ(CardLines(Card(fill, 1)),
            (std::vector<std::string>{"ITEM1.X-ABRELATEDNAMES:Asa", "ITEM1.X-ABLABEL:_$!<Assistant>!$_",
                                      "ITEM2.X-ABDATE:2000-01-01", "ITEM2.X-ABLABEL:_$!<Anniversary>!$_",
                                      "ITEM3.X-ABRELATEDNAMES:Sam", "ITEM3.X-ABLABEL:_$!<Spouse>!$_",
                                      "ITEM4.TEL:555-9", "ITEM4.X-ABLABEL:Other Telephone"}));
  // In variant 2 the other telephone has no X- line of its own and falls back to the NOTE, with
  // its label in front.
  EXPECT_EQ(CardLines(Card(fill, 2)),
            (std::vector<std::string>{"X-ASSISTANT;CHARSET=UTF-8:Asa", "X-ANNIVERSARY:2000-01-01",
                                      "X-SPOUSE;CHARSET=UTF-8:Sam", "NOTE;CHARSET=UTF-8:Other Telephone Number: 555-9"}));
  // Variant 0 keeps them all in the NOTE, one entry a line.
  EXPECT_EQ(CardLines(Card(fill, 0)),
            (std::vector<std::string>{"NOTE;CHARSET=UTF-8:Assistant: Asa\\nAnniversary: 2000-01-01\\nSpouse Name: "
                                      "Sam\\nOther Telephone Number: 555-9"}));
}

TEST(PSTContactToVCF, NoteJoinsExtraFieldsAndBody) {
  const std::string card = Card(
      Props({{cvpst::pr_spouse_name, L"Sam"}, {cvpst::pr_body, L"Met at the fair; the stand was busy.\r\nCaf\u00e9"}}),
      0);
  // Extra fields come before the body, parted by one escaped line break. The body's CR LF turns
  // into the same single break, and its semicolon is escaped.
  EXPECT_EQ(CardLines(card), std::vector<std::string>{"NOTE;CHARSET=UTF-8:Spouse Name: Sam\\nMet at the fair\\; "
                                                      "the stand was busy.\\nCaf\u00e9"});
}

TEST(PSTContactToVCF, PhotoOnlyWithData) {
  auto photo = [](bool byValue, size_t size) {
    return [=](cvpst::pst&, cvpst::message& m) {
      // shared_from_this needs a message already owned by a shared_ptr, as the one from NewContact
      // is.
      auto attachment = cvpst::create_attachment(m.shared_from_this());
      cvpst::property_bag& bag = attachment->get_property_bag();
      cvpst::write_inline_prop(bag, cvpst::pr_attachment_contact_photo, 1);
      cvpst::write_inline_prop(bag, cvpst::pr_attach_method, byValue ? 1 : 6);
      // Size 0 leaves the data property out altogether; it does not write an empty one.
      if (size) cvpst::write_prop_bytes(bag, cvpst::pr_attach_data_bin, std::vector<unsigned char>(size, 0xFF));
      cvpst::save_node(*bag.get_node().get_impl());
    };
  };
  std::vector<std::string> lines = CardLines(Card(photo(true, 60), 0));
  ASSERT_EQ(lines.size(), 1u);
  // Sixty bytes are twenty groups of three, and a group gives four base64 characters: 80 without
  // padding. Six set bits are 63, the slash. The line is longer than 75 octets, so it is compared
  // unfolded.
  EXPECT_EQ(lines[0], "PHOTO;ENCODING=B;TYPE=JPEG:" + std::string(80, '/'));
  EXPECT_TRUE(CardLines(Card(photo(false, 60), 0)).empty());
  EXPECT_TRUE(CardLines(Card(photo(true, 0), 0)).empty());
}

TEST(PSTContactToVCF, BirthdaysKeepTheirDay) {
  struct Case {
    int64_t stored;
    const char* want;
  };
  // The wanted days fit rounding to the nearest UTC midnight: add 12 hours, then divide by 86400
  // rounding down. For -315655200 that is -315612000, or -3652.9 days, down to -3653, which is
  // 1960-01-01. Division that cuts toward zero would give -3652, a day late, which is why dates
  // before 1970 are among the cases.
  const Case cases[] = {
      {642722400, "1990-05-15"},   // local midnight at UTC+2, stored as 1990-05-14 22:00 UTC
      {642744000, "1990-05-15"},   // local midnight at UTC-4, stored as 1990-05-15 04:00 UTC
      {642729600, "1990-05-15"},   // UTC midnight
      {-315619200, "1960-01-01"},  // before 1970
      {-315655200, "1960-01-01"},  // 1959-12-31 14:00 UTC is nearer to the next day
      {-315680400, "1959-12-31"},  // 1959-12-31 07:00 UTC
  };
  for (const Case& c : cases) EXPECT_EQ(ContactDateText(c.stored), c.want) << c.stored;

  const std::string card = Card(
      [](cvpst::pst&, cvpst::message& m) { m.write_prop(cvpst::pr_birthday, static_cast<long long>(642722400)); }, 0);
  EXPECT_EQ(CardLines(card), std::vector<std::string>{"BDAY:1990-05-15"});
}

// A contact with a little of everything, read back by python3-vobject in every variant.
TEST(PSTContactToVCF, CardsParseInVobject) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const Fill fill = [](cvpst::pst& f, cvpst::message& m) {
    m.write_prop(cvpst::pr_subject, std::wstring(L"Zo\u00eb Smith, PhD"));
    m.write_prop(cvpst::pr_surname, std::wstring(L"Smith"));
    m.write_prop(cvpst::pr_given_name, std::wstring(L"Zo\u00eb"));
    m.write_prop(cvpst::pr_home_address_street, std::wstring(L"1 Long Road; Flat 2\r\nBack door"));
    m.write_prop(cvpst::pr_home_address_city, std::wstring(L"Springfield"));
    m.write_prop(cvpst::pr_company_name, std::wstring(L"Acme, Inc."));
    m.write_prop(cvpst::pr_department_name, std::wstring(L"R&D"));
    m.write_prop(cvpst::pr_birthday, static_cast<long long>(642722400));
    m.write_prop(Named(f, cvpst::psetid_address, cvpst::lid_email1_email_address, cvpst::prop_type_unicode),
                 std::wstring(L"zoe@example.org"));
    const prop_tag keywords = cvpst::make_prop_tag(
        f.get_name_id_map().get_or_add_named_prop_by_name(cvpst::ps_public_strings, L"Keywords", true),
        cvpst::prop_type_mv_unicode);
    m.write_prop(keywords, std::vector<std::wstring>{L"Friends", L"Golf, Tennis"});
    m.write_prop(cvpst::pr_assistant, std::wstring(L"Asa"));
    m.write_prop(cvpst::pr_childrens_names, std::vector<std::wstring>{L"Kim", L"Lee; Jr"});
    // The 120 letters make the NOTE longer than one physical line, so the parser has to undo a
    // fold too.
    m.write_prop(cvpst::pr_body, std::wstring(L"Met at the fair.\r\n") + std::wstring(120, L'x'));
    auto attachment = cvpst::create_attachment(m.shared_from_this());
    cvpst::property_bag& bag = attachment->get_property_bag();
    cvpst::write_inline_prop(bag, cvpst::pr_attachment_contact_photo, 1);
    cvpst::write_inline_prop(bag, cvpst::pr_attach_method, 1);
    cvpst::write_prop_bytes(bag, cvpst::pr_attach_data_bin, std::vector<unsigned char>(1000, 0xD8));
    cvpst::save_node(*bag.get_node().get_impl());
  };
  cvtest::TempDir dir;
  const std::string card[3] = {Card(fill, 0), Card(fill, 1), Card(fill, 2)};
  std::string files;
  for (int variant = 0; variant < 3; ++variant) {
    // Appended in steps: GCC 12 warns of an overlapping copy in "literal" + a new string
    // (-Wrestrict, a false positive).
    std::string name = std::to_string(variant);
    name.insert(name.begin(), 'v');
    name += ".vcf";
    const fs::path path = dir / name;
    cvtest::WriteFileBytes(path, card[variant]);
    // The command ends right after the quoted script path, so each file brings its own leading
    // space. The files go in variant order, which is what lets parsed[variant] be matched with
    // card[variant].
    files += ' ';
    files += cvtest::ShellQuote(path.string());
  }
  const auto script = cvtest::SourceDir() / "tests" / "e2e" / "vcard_check.py";
  const cvtest::CommandResult r = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(script.string()) + files);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> parsed;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) parsed.push_back(line);
  // The script is expected to print one line per card; the indexing below relies on there being
  // three.
  ASSERT_EQ(parsed.size(), 3u) << r.output;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(card[variant]);
    const std::string& p = parsed[variant];
    // The parsed values are sought without their vCard escapes, the comma here being plain again.
    // The name is compared as raw UTF-8, so the script must not print it as an escape sequence.
    EXPECT_NE(p.find("\"FN\": [\"Zo\u00eb Smith, PhD\"]"), std::string::npos) << p;
    EXPECT_NE(p.find("\"N\": [[\"Smith\", \"Zo\u00eb\", \"\", \"\", \"\"]]"), std::string::npos) << p;
    EXPECT_NE(p.find("[\"\", \"\", \"1 Long Road; Flat 2\\nBack door\", \"Springfield\", \"\", \"\", \"\"]"),
              std::string::npos) << p;
    EXPECT_NE(p.find("\"ORG\": [[\"Acme, Inc.\", \"R&D\"]]"), std::string::npos) << p;
    EXPECT_NE(p.find("\"BDAY\": [\"1990-05-15\"]"), std::string::npos) << p;
    EXPECT_NE(p.find("\"EMAIL\": [\"zoe@example.org\"]"), std::string::npos) << p;
    EXPECT_NE(p.find("\"CATEGORIES\": [[\"Friends\", \"Golf, Tennis\"]]"), std::string::npos) << p;
    EXPECT_NE(p.find(":1000\"]"), std::string::npos) << p;  // the whole photo
  }
  // The children are joined with a comma and a space inside one note entry. The doubled backslash
  // stands for the two characters backslash and n in the script's output, not for a real line
  // break.
  EXPECT_NE(parsed[0].find("\"NOTE\": [\"Assistant: Asa\\nChildren: Kim, Lee; Jr\\nMet at the fair.\\nxxx"),
            std::string::npos) << parsed[0];
  EXPECT_NE(parsed[1].find("\"ITEM1.X-ABRELATEDNAMES\": [\"Asa\"]"), std::string::npos) << parsed[1];
  // Each child takes an item of its own: the assistant is item 1, Kim item 2 and "Lee; Jr" item 3.
  EXPECT_NE(parsed[1].find("\"ITEM3.X-ABRELATEDNAMES\": [\"Lee; Jr\"]"), std::string::npos) << parsed[1];
  EXPECT_NE(parsed[2].find("\"X-CHILD\": [\"Kim\", \"Lee; Jr\"]"), std::string::npos) << parsed[2];
}

// The converter reads the names of the file it is given: a name the file lacks is tag 0 (and
// its lines are left out), one the file has is that file's tag with the value's type.
TEST(PSTContactToVCF, NamedTagsAreThoseOfTheFile) {
  ContactFile file;
  PSTContactToVCFConverter before(0, 1252, true);
  // Resolved while the file still lacks the names added below, so this converter shows the tag 0
  // side of the comparison. A second converter resolves after they are added, leaving these
  // results untouched.
  before.ResolveNamedProperties(*file.file);
  const prop_tag email = Named(*file.file, cvpst::psetid_address, cvpst::lid_email2_email_address,
                               cvpst::prop_type_unicode);
  const prop_tag billing = Named(*file.file, cvpst::psetid_common, cvpst::lid_billing, cvpst::prop_type_unicode);
  PSTContactToVCFConverter after(0, 1252, true);
  after.ResolveNamedProperties(*file.file);
  struct Case {
    const char* what;
    prop_tag before, after, want;
  };
  const Case cases[] = {
      {"second e-mail address", before.GetNamedTags().emails[1].address, after.GetNamedTags().emails[1].address, email},
      {"billing information", before.GetNamedTags().billing, after.GetNamedTags().billing, billing},
      {"a name added by neither", before.GetNamedTags().workCity, after.GetNamedTags().workCity, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.before, 0u);
    EXPECT_EQ(c.after, c.want);
  }
  // Ids of named properties start at 0x8000, so this shows that the tag came from the file's name
  // map and is not a fixed one.
  EXPECT_GE(cvpst::tag_id(email), 0x8000);
}

}  // namespace
