// The vCard contact view, the contact item of a ".vcf" file and the iCalendar event view.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "formats/ICSEventView.h"
#include "formats/VCFContactView.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Each line passed in has to bring its own CRLF, or the END that follows would join the last of
// them.
std::shared_ptr<CVMemoryData> Card(const std::string& lines) {
  std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n";
  return std::make_shared<CVMemoryData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// The lines stand inside the VEVENT, so they may hold nested components such as a VALARM. As with
// Card, each needs its own CRLF.
std::shared_ptr<CVMemoryData> Event(const std::string& lines) {
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return std::make_shared<CVMemoryData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// The parts of N come as family, given, middle, prefix and suffix, and are put together as prefix,
// given, middle, family, suffix without the empty ones. "Smith;Ann;;Dr.;" thus becomes "Dr. Ann
// Smith", whose 13 characters beat the 3 of FN "Ann". The text view lists both names in that case,
// but only one when they are the same, whichever line comes first.
TEST(VCFContactView, DisplayNameIsTheLongerName) {
  struct NameCase {
    std::string lines;
    std::wstring name;
    std::wstring textView;
  };
  const NameCase cases[] = {
      {"FN:Ann\r\nN:Smith;Ann;;Dr.;\r\n", L"Dr. Ann Smith", L"Name: Ann\nName: Dr. Ann Smith\n"},
      {"N:Smith;Ann\r\n", L"Ann Smith", L"Name: Ann Smith\n"},
      {"N:Smith;Ann\r\nFN:Ann Smith\r\n", L"Ann Smith", L"Name: Ann Smith\n"},
      {"N:Smith;Ann;B;Dr.;Jr.\r\n", L"Dr. Ann B Smith Jr.", L"Name: Dr. Ann B Smith Jr.\n"},
      // Equal length in characters: a name with non-ASCII letters is not listed twice.
      {"N:M\xC3\xBCller;J\xC3\xBCrgen\r\nFN:J\xC3\xBCrgen M\xC3\xBCller\r\n", L"J\u00FCrgen M\u00FCller",
       L"Name: J\u00FCrgen M\u00FCller\n"},
      {"FN:Lee\\, Ann\r\n", L"Lee, Ann", L"Name: Lee, Ann\n"},
  };
  for (const NameCase& c : cases) {
    VCFToContactViewConverter view;
    // A card that fails to parse ends the test, since the fields compared next would mean nothing.
    ASSERT_EQ(view.Parse(Card(c.lines)), 0);
    EXPECT_EQ(view.displayName, c.name);
    EXPECT_EQ(view.textView, c.textView);
  }
}

// The lists are indexed by the kind that GetTypeParameter gives: 0 for home or no type, 1 for
// work, 2 for any other. Within a kind the order of the card is kept.
TEST(VCFContactView, PhonesAddressesAndMailByKind) {
  VCFToContactViewConverter view;
  ASSERT_EQ(view.Parse(Card("TEL;TYPE=WORK,VOICE:123\r\nTEL;TYPE=HOME:1\r\nTEL:2\r\nTEL;TYPE=home:3\r\n"
                            "TEL;TYPE=CELL:4\r\nTEL;WORK;VOICE:5\r\n"
                            "ADR;TYPE=WORK:;;1 Main St;Town;;12345;Land\r\n"
                            "EMAIL;TYPE=INTERNET:a@b.c\r\nitem1.TEL:999\r\n"
                            "ORG:Acme;Sales\r\nNOTE:a\\nb\r\nTITLE:Boss\r\nUID:u\\,1\r\nBDAY:2000-01-01\r\n")),
            0);
  EXPECT_EQ(view.phones[1], (std::vector<std::wstring>{L"123", L"5"}));
  // "TEL:2" has no type and so stands among the home numbers.
  EXPECT_EQ(view.phones[0], (std::vector<std::wstring>{L"1", L"2", L"3"}));
  EXPECT_EQ(view.phones[2], (std::vector<std::wstring>{L"4"}));
  // ADR has seven fields, three of them empty here; the other four are joined with line breaks.
  EXPECT_EQ(view.addresses[1], (std::vector<std::wstring>{L"1 Main St\nTown\n12345\nLand"}));
  // INTERNET is neither home nor work, so the address falls under 2.
  EXPECT_EQ(view.emailAddresses[2], (std::vector<std::wstring>{L"a@b.c"}));
  // Only the first part of ORG is kept; the unit "Sales" is not.
  EXPECT_EQ(view.organisation, L"Acme");
  EXPECT_EQ(view.note, L"a\nb");
  EXPECT_EQ(view.title, L"Boss");
  // Unlike the note, the identifier keeps its escapes as written in the file.
  EXPECT_EQ(view.uniqueIdentifier, "u\\,1");
  // Follows the order of the card, not the kinds: the work number 123 is first and the work number
  // 5 last.
  EXPECT_EQ(view.textView, L"Phone: 123\nPhone: 1\nPhone: 2\nPhone: 3\nPhone: 4\nPhone: 5\nE-Mail: a@b.c\n");
  // Takes in the postal address and the note, which the text view leaves out, but neither the
  // organisation nor the title.
  EXPECT_EQ(view.allText, L"123\n1\n2\n3\n4\n5\n1 Main St\nTown\n12345\nLand\na@b.c\na\nb\n");

  // A second parse starts from nothing.
  ASSERT_EQ(view.Parse(Card("FN:X\r\n")), 0);
  EXPECT_TRUE(view.phones.empty());
  EXPECT_EQ(view.allText, L"X\n");
}

TEST(VCFContactAsset, NormalisesMarkAndLineEnds) {
  cvtest::TempDir dir;
  struct FileCase {
    const char* what;
    std::string bytes;
    std::string text;
    // Counted in UTF-8 after the byte-order mark is gone but before line ends become CRLF. The CR
    // case has 26 bytes in the file and 29 when written. The UTF-16 cases count 27, as the
    // accented letter takes two bytes in UTF-8.
    uint64_t size;
  };
  // Has no line end after END:VCARD, though the expected output does: the writer adds it.
  const std::string card = "BEGIN:VCARD\nEND:VCARD";
  // Each string starts with the mark of its byte order, from which the reader can tell the two
  // apart.
  std::string utf16be = "\xFE\xFF", utf16le = "\xFF\xFE";
  // A card with "N:é" in UTF-16, both byte orders (text outside cards is left out)
  const std::u16string units = u"BEGIN:VCARD\nN:\u00E9\nEND:VCARD\n";
  // Each unit is split by hand, so the bytes do not depend on the machine's own order: U+00E9 is
  // added as 00 E9 to the first string and as E9 00 to the second.
  for (char16_t u : units) {
    utf16be += static_cast<char>(u >> 8);
    utf16be += static_cast<char>(u & 0xFF);
    utf16le += static_cast<char>(u & 0xFF);
    utf16le += static_cast<char>(u >> 8);
  }
  const FileCase cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF" + card, "BEGIN:VCARD\r\nEND:VCARD\r\n", card.size()},
      {"LF lines", card + "\n", "BEGIN:VCARD\r\nEND:VCARD\r\n", card.size() + 1},
      {"CR lines", "BEGIN:VCARD\rB:1\rEND:VCARD\r", "BEGIN:VCARD\r\nB:1\r\nEND:VCARD\r\n", 26},
      {"UTF-16 big-endian", utf16be, "BEGIN:VCARD\r\nN:\xC3\xA9\r\nEND:VCARD\r\n", 27},
      {"UTF-16 little-endian", utf16le, "BEGIN:VCARD\r\nN:\xC3\xA9\r\nEND:VCARD\r\n", 27},
      {"empty file", "", "", 0},
  };
  for (const FileCase& c : cases) {
    const auto path = dir / "John Doe.vcf";
    cvtest::WriteFileBytes(path, c.bytes);
    VCFContactAsset asset(path.string());
    std::ostringstream out;
    // True for the empty file as well, so the result does not say whether a card was written.
    EXPECT_TRUE(asset.WriteVCF(out)) << c.what;
    EXPECT_EQ(out.str(), c.text) << c.what;
    EXPECT_EQ(asset.GetSize(), c.size) << c.what;
    EXPECT_EQ(asset.GetFileTitle(), L"John Doe.vcf");
    EXPECT_EQ(asset.GetPreviewText(), L"");
    EXPECT_EQ(asset.GetItemId(), "");
    EXPECT_EQ(asset.GetAssetType(), 3);
    EXPECT_FALSE(asset.CopyToPST(nullptr, nullptr));
    EXPECT_NO_THROW(asset.ConvertToXML());
  }
}

TEST(VCFContactAsset, ReadOnlyAndMissingFiles) {
  cvtest::TempDir dir;
  const auto path = dir / "ro.vcf";
  cvtest::WriteFileBytes(path, "BEGIN:VCARD\nEND:VCARD\n");
  // Takes the write permission from the owner too, so for an ordinary user opening the file for
  // writing would fail.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  // A source file is opened for reading only, so a read-only card is still read.
  VCFContactAsset readOnly(path.string());
  std::ostringstream out;
  readOnly.WriteVCF(out);
  EXPECT_EQ(out.str(), "BEGIN:VCARD\r\nEND:VCARD\r\n");

  VCFContactAsset missing((dir / "none.vcf").string());
  std::ostringstream none;
  // A missing file is handled like an empty one: the call succeeds, nothing is written and the
  // size is 0. The title still comes from the path.
  EXPECT_TRUE(missing.WriteVCF(none));
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(missing.GetSize(), 0u);
  EXPECT_EQ(missing.GetFileTitle(), L"none.vcf");
}

// The address loses its "mailto:" in either case of letters, and the name comes from CN. The
// VALARM carries a SUMMARY and a DESCRIPTION of its own, which must not replace those of the event
// around it.
TEST(ICSEventView, OrganiserAttendeesAndText) {
  ICSToCalendarEventViewConverter view;
  ASSERT_EQ(view.Parse(Event("ORGANIZER;CN=\"Ann Lee\":mailto:ann@x\r\n"
                             "ATTENDEE;CN=Al:MAILTO:al@x\r\nATTENDEE:bob\r\n"
                             "LOCATION:Room 1\r\nDESCRIPTION:Line\\nTwo\r\nSUMMARY:S\\, s\r\nUID:id\\,1\r\n"
                             "BEGIN:VALARM\r\nSUMMARY:alarm\r\nDESCRIPTION:alarm\r\nEND:VALARM\r\n")),
            0);
  // The quotes delimit the parameter; the white space inside them is part of the name.
  EXPECT_EQ(view.organiserName, L"Ann Lee");
  EXPECT_EQ(view.organiserAddress, L"ann@x");
  // Ends the test on a wrong count, because the next lines index the list.
  ASSERT_EQ(view.attendees.size(), 2u);
  EXPECT_EQ(view.attendees[0], (std::pair<std::wstring, std::wstring>{L"Al", L"al@x"}));
  // Without a "mailto:" the whole value is the address, and without CN the name is empty.
  EXPECT_EQ(view.attendees[1], (std::pair<std::wstring, std::wstring>{L"", L"bob"}));
  EXPECT_EQ(view.summary, L"S, s");
  EXPECT_EQ(view.description, L"Line\nTwo");
  // Holds the location and the unescaped description; the summary is not part of it.
  EXPECT_EQ(view.allText, L"Room 1\nLine\nTwo\n");
  EXPECT_EQ(view.uniqueIdentifier, "id\\,1");
  EXPECT_FALSE(view.dateOnlyOrRecurring);
}

TEST(ICSEventView, OnlyTheEventsOwnProperties) {
  ICSToCalendarEventViewConverter view;
  const std::string text =
      "BEGIN:VCALENDAR\r\nSUMMARY:calendar\r\nBEGIN:VTIMEZONE\r\nLOCATION:zone\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:event\r\nBEGIN:X-THING\r\nLOCATION:inner\r\nEND:X-THING\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // Built directly, because Event would wrap the whole text in another VEVENT.
  ASSERT_EQ(view.Parse(std::make_shared<CVMemoryData>(
                std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()))),
            0);
  // The calendar's own SUMMARY comes earlier in the text but lies outside the event, so it is not
  // taken.
  EXPECT_EQ(view.summary, L"event");
  // A property inside an unknown component nested in the event counts as the event's.
  EXPECT_EQ(view.location, L"inner");
}

// Times are seconds since 1970 in UTC. 09:00Z on 1 January 2024 is 1704099600; the same clock time
// in Berlin, one hour ahead in winter, is 3600 less, 1704096000. Quotes around the zone name
// change nothing. A date that cannot be read gives 0 and does not fail the parse.
TEST(ICSEventView, DatesAndTheRecurrenceFlag) {
  struct DateCase {
    std::string lines;
    int64_t start;
    bool flag;
  };
  const DateCase cases[] = {
      {"DTSTART:20240101T090000Z\r\n", 1704099600, false},
      {"DTSTART;TZID=Europe/Berlin:20240101T090000\r\n", 1704096000, false},
      {"DTSTART;TZID=\"Europe/Berlin\":20240101T090000\r\n", 1704096000, false},
      {"DTSTART:20240101T090000Z\r\nRRULE:FREQ=WEEKLY\r\n", 1704099600, true},
      {"DTSTART:garbage\r\n", 0, false},
  };
  for (const DateCase& c : cases) {
    ICSToCalendarEventViewConverter view;
    ASSERT_EQ(view.Parse(Event(c.lines)), 0);
    EXPECT_EQ(view.start, c.start) << c.lines;
    EXPECT_EQ(view.dateOnlyOrRecurring, c.flag) << c.lines;
  }
  ICSToCalendarEventViewConverter view;
  ASSERT_EQ(view.Parse(Event("DTSTART;VALUE=DATE:20240101\r\nDTEND;VALUE=DATE:20240102\r\n")), 0);
  // Set by the date-only values alone: there is no RRULE, as the empty rule below confirms.
  EXPECT_TRUE(view.dateOnlyOrRecurring);
  // Compared as a difference, so the check holds whichever zone the two midnights are taken in.
  EXPECT_EQ(view.end - view.start, 86400);
  EXPECT_EQ(view.recurrenceRule, L"");
}

// The fuzz seeds replayed through both views under the sanitizers: the well-formed ones are
// read whole, the broken one stops at its first malformed line.
TEST(ContentLineViews, FuzzSeedsReplay) {
  const auto corpus = cvtest::SourceDir() / "tests" / "fuzz" / "corpus" / "contentline";
  // Without the folder the iterator below would throw; this gives a plain failure instead.
  ASSERT_TRUE(std::filesystem::is_directory(corpus));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string bytes = cvtest::ReadFileBytes(entry.path());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The same result is expected from both views for each seed, whether it is a calendar or a
    // card, because the rules for a malformed line are those of the shared content-line syntax.
    const int expected = entry.path().filename() == "broken.ics" ? 2 : 0;
    ICSToCalendarEventViewConverter event;
    VCFToContactViewConverter contact;
    // Collects what the parsers report for lines outside any component, which does not change
    // their result.
    cvtest::CapturedErrors errors;
    EXPECT_EQ(event.ParseBytes(data, bytes.size()), expected) << entry.path();
    EXPECT_EQ(contact.ParseBytes(data, bytes.size()), expected) << entry.path();
    ++files;
  }
  // Guards against a corpus that is empty or has shrunk, with which the loop would pass without
  // testing much.
  EXPECT_GE(files, 6u);
}

}  // namespace
