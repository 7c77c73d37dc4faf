// MIME to PST: one-off entry ids, addresses, the header table, bodies, attachments and
// embedded messages, read back through our own PST reader.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MimeToPSTSupport.h"
#include "convert/AddressParsing.h"
#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MailTextCodecs.h"
#include "convert/OneOffEntryID.h"
#include "core/text/AsciiCase.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
using namespace mimetest;
using cvpst::prop_tag;

namespace {

// Writes each 16-bit unit low byte first and ends with two zero bytes, so u"A" gives 41 00 00 00
// and an empty string gives just the two zeros. A character beyond U+FFFF is already two units in
// the input and comes out as four bytes.
std::vector<unsigned char> UTF16Z(const std::u16string& s) {
  std::vector<unsigned char> out;
  for (char16_t c : s) {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The one-off id laid out by hand from [MS-OXCDATA].
std::vector<unsigned char> ExpectedOneOff(const std::u16string& name, const std::u16string& address) {
  // These 24 bytes are fixed: they come before the strings and do not depend on the name or the
  // address. They are written out here, not taken from the builder, so that a wrong byte in the
  // builder shows up as a difference.
  std::vector<unsigned char> out = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                    0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x00, 0x80};
  // The order matters: name, then address type, then address, each with its own terminator. An
  // empty part therefore still takes two bytes.
  for (const auto& part : {name, std::u16string(u"SMTP"), address}) {
    auto z = UTF16Z(part);
    out.insert(out.end(), z.begin(), z.end());
  }
  return out;
}

// Puts the given header lines after four standard ones and adds the blank line that ends the
// header. Each line in `headers` must bring its own line feed: without the last one, the "\n"
// added here only ends that line and the body would be read as more header. Empty `headers` is
// fine.
std::string Message(const std::string& headers, const std::string& body = "body\n") {
  return "From: Alice <alice@example.org>\nTo: bob@example.org\nSubject: s\nMIME-Version: 1.0\n" + headers +
         "\n" + body;
}

// Reads the short file name of each attachment in row order. A message without the pr_hasattach
// property answers with an empty list before its attachment rows are touched; the test is on the
// property's presence, not its value.
std::vector<std::wstring> AttachmentNames(const std::shared_ptr<cvpst::message>& m) {
  std::vector<std::wstring> names;
  if (!m->get_property_bag().prop_exists(cvpst::pr_hasattach)) return names;
  for (unsigned long long r = 0; r < m->get_attachment_rows(); ++r)
    names.push_back(Text(m->make_attachment(r)->get_property_bag(), cvpst::pr_attach_filename));
  return names;
}

}  // namespace

TEST(OneOffEntryId, LayoutMatchesHandBuiltBytes) {
  // One-letter name and a three-character address: 24 + 4 + 10 + 8 bytes.
  auto id = BuildOneOffEntryID(L"A", L"SMTP", L"a@b");
  // The size is checked by itself before the bytes, so a missing terminator or a wrong character
  // width is easy to tell from a wrong byte in the fixed part.
  EXPECT_EQ(id.size(), 46u);
  EXPECT_EQ(id, ExpectedOneOff(u"A", u"a@b"));
  // Greek, CJK and a character beyond U+FFFF (a surrogate pair).
  EXPECT_EQ(BuildOneOffEntryID(L"\u0391\u03b8\u03ae\u03bd\u03b1 \u65e5\U0001F600", L"SMTP", L"x@y.gr"),
            ExpectedOneOff(u"\u0391\u03b8\u03ae\u03bd\u03b1 \u65e5\U0001F600", u"x@y.gr"));
}

// Uses one entry that needs padding and one that does not. The list is a count, a byte total, then
// each entry after its own four-byte length; the length states the entry's real size and the zeros
// after it are not counted in it.
TEST(OneOffEntryId, FlatEntryListPadsEachEntryToFourBytes) {
  // 46 bytes, which is two over a multiple of four. The extra letter in the next id adds one
  // UTF-16 unit, making 48, which is a multiple of four already.
  auto id46 = BuildOneOffEntryID(L"A", L"SMTP", L"a@b");
  auto id48 = BuildOneOffEntryID(L"AB", L"SMTP", L"a@b");
  auto list = BuildFlatEntryList({id46, id48});
  // The count of entries, 2, and four bytes for the total, whose low byte is filled in below.
  std::vector<unsigned char> expected = {2, 0, 0, 0, 0, 0, 0, 0};
  // The total covers the length fields, the entries and the padding but not the eight bytes in
  // front: 52 + 52 = 104.
  const uint32_t total = (4 + 46 + 2) + (4 + 48);
  // Setting the low byte is enough because 104 fits in one byte. With more or longer entries here,
  // the upper bytes would have to be set too.
  expected[4] = total & 0xFF;
  expected.insert(expected.end(), {46, 0, 0, 0});
  expected.insert(expected.end(), id46.begin(), id46.end());
  // Two zeros bring the 46-byte entry to 48, so the next length field starts at a multiple of
  // four.
  expected.insert(expected.end(), {0, 0});
  expected.insert(expected.end(), {48, 0, 0, 0});
  expected.insert(expected.end(), id48.begin(), id48.end());
  EXPECT_EQ(list, expected);
  // A list of no entries is still a list: a zero count and a zero total, eight bytes in all. The
  // Reply-To tests below rely on this form.
  EXPECT_EQ(BuildFlatEntryList({}), std::vector<unsigned char>(8, 0));
}

// A group's name and its closing semicolon disappear and its members join the list in order, so
// the text below gives Ann and bo from the group and carl after it. The semicolon followed by a
// comma must not yield an empty entry between them.
TEST(Addresses, GroupsGiveTheirMembersAndEmptyGroupsNobody) {
  auto pairs = ParseAddressList("Team: Ann <ann@x.org>, bo@y.org;, carl@z.org");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], AddressPair(L"Ann", L"ann@x.org"));
  // An address with no display name leaves the name empty here; replacing it with the address is
  // done elsewhere, by NormalizeNameAndAddress.
  EXPECT_EQ(pairs[1], AddressPair(L"", L"bo@y.org"));
  EXPECT_EQ(pairs[2].second, L"carl@z.org");
  EXPECT_TRUE(ParseAddressList("Undisclosed recipients:;").empty());
  EXPECT_TRUE(ParseAddressList("").empty());
}

TEST(Addresses, CommentsAloneAreBlanks) {
  // The true rows hold blanks and complete comments, nested and escaped ones included: in "(a \)
  // b)" the escaped parenthesis does not close the comment. An unclosed parenthesis is not a
  // comment, so it counts as text, and so does an address before or after a comment.
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {" \t\r\n", true}, {"(none)", true}, {" (a (nested) one) (two) ", true}, {"(a \\) b)", true},
      {"(unclosed", false}, {"(c) a@x.org", false}, {"a@x.org (Ann)", false}, {"x", false}};
  for (const auto& [text, blank] : cases) EXPECT_EQ(IsOnlyCommentsAndBlanks(text), blank) << text;
}

TEST(Addresses, NormalizeNameAndAddress) {
  // The two inputs, what they must become, and whether an address may be looked for inside the
  // name.
  struct Case {
    std::wstring name, address, wantName, wantAddress;
    bool extract;
  } cases[] = {
      {L"  Ann ", L" a@x.org ", L"Ann", L"a@x.org", false},
      {L"", L"a@x.org", L"a@x.org", L"a@x.org", false},
      {L"Just a name", L"", L"Just a name", L"Just a name", false},
      {L"Ann a@x.org", L"", L"Ann a@x.org", L"a@x.org", true},
      {L" ", L"", L"-", L"-", false},
  };
  for (const Case& c : cases) {
    // The function changes both strings in place, so it works on copies and the row stays as it
    // was for the comparison.
    std::wstring n = c.name, a = c.address;
    NormalizeNameAndAddress(n, a, c.extract);
    EXPECT_EQ(n, c.wantName);
    EXPECT_EQ(a, c.wantAddress);
  }
  // Brackets and the comma are not part of an address, while dots and hyphens inside one are.
  // "-@-" has an at sign but is not taken.
  EXPECT_EQ(ExtractEmailAddresses(L"x a.b@c-d.org, <e@f.g> -@-"), (std::vector<std::wstring>{L"a.b@c-d.org", L"e@f.g"}));
}

TEST(TextHelpers, LenientUTF8KeepsInvalidBytesAsLatin1) {
  // The valid sequence C3 A9 is one character. The next line has the lone byte E9 give the same é,
  // so UTF-8 and Latin-1 text both come out readable.
  EXPECT_EQ(LenientUTF8ToWString("caf\xc3\xa9"), L"caf\u00e9");
  EXPECT_EQ(LenientUTF8ToWString("caf\xe9 na\xefve"), L"caf\u00e9 na\u00efve");
  // The one four-byte sequence here, compared with a wide literal so that the test does not depend
  // on how wide wchar_t is.
  EXPECT_EQ(LenientUTF8ToWString("\xf0\x9f\x98\x80"), L"\U0001F600");
  EXPECT_EQ(LenientUTF8ToWString("\xc0\xaf"), L"\u00c0\u00af");      // overlong
  EXPECT_EQ(LenientUTF8ToWString("\xed\xa0\x80"), L"\u00ed\u00a0\u0080");  // surrogate
  EXPECT_EQ(LenientUTF8ToWString("ab\xe2\x82"), L"ab\u00e2\u0082");   // cut sequence
  // Only A to Z change. The byte C4 is left alone, because lowering it by a locale's rules could
  // break a UTF-8 sequence it belongs to.
  EXPECT_EQ(AsciiLower("SUBJECT-\xc4X"), "subject-\xc4x");
}

// Straight to UTF-16LE, the same reading of the bytes as through wide text, in pages of one
// data block's payload: lengths around a page edge, surrogate pairs across it, and every kind
// of bad sequence.
TEST(TextHelpers, LenientUTF8ToUTF16LEMatchesTheWideRoute) {
  // A page is counted in bytes and a UTF-16 unit takes two, so page / 2 ASCII characters fill one
  // page exactly. The rows named after a page are built from that.
  const size_t page = cvpst::paged_bytes::page_size;
  const std::string oneAtEdge = std::string(page - 2, 'a') + "\xf0\x9f\x98\x80";  // pair split by the page end
  struct Case {
    // Shown when a check fails, since the long texts would be unreadable in a message.
    const char* what;
    std::string text;
    std::vector<unsigned char> want;  // checked when not empty
  } cases[] = {
      {"empty", "", {}},
      {"ascii", "Ab", {'A', 0, 'b', 0}},
      {"two-byte", "caf\xc3\xa9", {'c', 0, 'a', 0, 'f', 0, 0xE9, 0}},
      {"Latin-1 byte", "\xe9", {0xE9, 0}},
      {"astral", "\xf0\x9f\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
      {"overlong", "\xc0\xaf", {0xC0, 0, 0xAF, 0}},
      {"surrogate", "\xed\xa0\x80", {0xED, 0, 0xA0, 0, 0x80, 0}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xF4, 0, 0x90, 0, 0x80, 0, 0x80, 0}},
      {"cut sequence", "ab\xe2\x82", {'a', 0, 'b', 0, 0xE2, 0, 0x82, 0}},
      {"lone continuation", "\x80", {0x80, 0}},
      // A NUL would end the text for readers that take it as a C string.
      {"NUL as U+FFFD", std::string("a\0b", 3), {'a', 0, 0xFD, 0xFF, 'b', 0}},
      {"NULs in a run of 40", std::string(19, 'x') + std::string(2, '\0') + std::string(19, 'y'), {}},
      {"one page less a byte", std::string(page / 2 - 1, 'x') + "\xff", {}},
      {"exactly one page", std::string(page / 2, 'x'), {}},
      {"one unit over", std::string(page / 2 + 1, 'x'), {}},
      {"pair across pages", oneAtEdge, {}},
      {"ASCII runs and accents over three pages", [] {
         // Each round is 13 bytes of UTF-8 and ten UTF-16 units: seven letters, one accented
         // letter and a surrogate pair. That makes 20 bytes a round and 100,000 in all.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "abcdefg\xc3\xa9\xf0\x9f\x98\x80";
         return s;
       }(), {}},
      {"ASCII runs of every length to 40 between other characters, over a page end", [] {
         // A run of letters ends in a valid two-byte character when its length is odd and in the
         // invalid byte FF when it is even. One round gives 820 letters and 41 other characters,
         // 1,722 bytes of UTF-16, and twelve rounds give 20,664, with the runs falling at
         // different places in the pages.
         std::string s;
         for (int round = 0; round < 12; ++round)
           for (int run = 0; run <= 40; ++run) s += std::string(static_cast<size_t>(run), 'a' + run % 26) + (run % 2 ? "\xc3\xa9" : "\xff");
         return s;
       }(), {}},
      {"three pages of CJK", [] {
         // Three bytes of UTF-8 become one unit here, so the output, 18,000 bytes, is shorter than
         // the 27,000 bytes of input. Sizing by the input's length would come out wrong.
         std::string s;
         for (int i = 0; i < 9000; ++i) s += "\xe4\xb8\xad";
         return s;
       }(), {}},
  };
  for (const Case& c : cases) {
    // Takes the whole text at once and gives pages; flatten joins them so that the bytes can be
    // compared without regard to where the pages break.
    const cvpst::utf16le_text got = LenientUTF8ToUTF16LE(c.text);
    const std::vector<unsigned char> flat = got.bytes.flatten();
    // The wide route is the reference for every row, including the long ones with no hand-written
    // bytes. The NUL row has both checks, so both routes have to give U+FFFD there, not just the
    // direct one.
    EXPECT_EQ(flat, CorvaneStringUtilities::WStringToUTF16LEBytes(LenientUTF8ToWString(c.text))) << c.what;
    // An empty `want` means the row is held to the wide route alone. The row for empty text falls
    // under this as well, and the comparison above covers it.
    if (!c.want.empty()) {
      EXPECT_EQ(flat, c.want) << c.what;
    }
    // The total is kept in a field of its own beside the pages, so it is checked against what the
    // pages really hold.
    EXPECT_EQ(got.bytes.size, flat.size()) << c.what;
    for (size_t i = 0; i < got.bytes.pages.size(); ++i) {
      const size_t size = got.bytes.pages[i].size();
      const bool last = i + 1 == got.bytes.pages.size();
      // Pages before the last must be full and the last must not be empty. So a text of exactly
      // one page must not leave an empty second page behind, and empty text must have no page at
      // all.
      EXPECT_TRUE(last ? size > 0 && size <= page : size == page) << c.what << " page " << i;
    }
  }
}

namespace {

// LF not preceded by CR made CR LF, byte by byte.
std::string WithCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks back in the input, not in the output, so the second LF of "\n\n" gets a CR of its own.
    // The test for i == 0 covers a text that begins with LF, which has nothing before it.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The text handed out at most `step` bytes per read; `second` in place of it after a rewind.
struct PieceReader {
  // The order of the members is part of the use: the tests below fill this struct by position as
  // text, second, step, at, rewinds, failRead.
  std::string text, second;
  size_t step = 1, at = 0;
  int rewinds = 0;
  bool failRead = false;
  // Goes back to the start and counts the calls, so a test can tell how many passes were made.
  bool Rewind() {
    at = 0;
    // The first rewind begins the first pass, so the text changes on the second one, just before a
    // second pass would read. With `second` empty the text stays the same however often it is
    // rewound.
    if (++rewinds == 2 && !second.empty()) text = second;
    return true;
  }
  long long Read(char* buffer, size_t size) {
    // Fails only once some bytes have been handed out, so the failure comes in the middle of a
    // text and the reader under test has already taken part of it.
    if (failRead && at > 0) return -1;
    // The smallest of the room in the buffer, the step and what is left. At the end this is 0,
    // which is how the caller learns that the text is over.
    const size_t n = std::min({size, step, text.size() - at});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long long>(n);
  }
};

}  // namespace

// Read in chunks, the same UTF-16LE as from the whole text: every kind of sequence cut at every
// place by reads of one to seven bytes, CR LF pairs split by a read, line ends made CR LF or
// kept; reads that fail and text that changes between the counting and the writing pass are
// refused.
TEST(TextHelpers, LenientUTF8InChunksMatchesTheWholeText) {
  // 3,000 characters with an LF at every fiftieth place, the first one included, so the text
  // starts with an LF that has nothing before it. It is 8,880 bytes of UTF-8, and 3,000 UTF-16
  // units before any CR is added.
  const std::string pageOfCJK = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += i % 50 ? "\xe4\xb8\xad" : "\n";
    return s;
  }();
  // ASCII lines of every length around the widths the scans take at once (16 bytes), each
  // ended by LF, CR LF or a character that is not ASCII.
  const std::string linesOfEveryLength = [] {
    // Lengths 0 to 39 with the three kinds of ending in turn: 0 ends in LF, 1 in CR LF, 2 in é, 3
    // in LF again.
    std::string s;
    for (size_t k = 0; k < 40; ++k) s += std::string(k, 'a') + (k % 3 == 0 ? "\n" : k % 3 == 1 ? "\r\n" : "\xc3\xa9");
    return s;
  }();
  const std::string texts[] = {
      linesOfEveryLength,
      "",
      "\n",
      "\r\n",
      "\r",
      "\n\n\r\n\r\r\n",
      "ab\ncd\r\nef\rgh\n",
      "caf\xc3\xa9\n\xf0\x9f\x98\x80\n\xe4\xb8\xad",
      "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \x80 \xff",
      "cut\xe2\x82\nafter a cut\xf0\x9f\x98\n",  // an LF ends a cut sequence
      "ends cut\xf0\x9f\x98",
      std::string("nul\0\n", 5),
      std::string(40, 'x') + "\n" + std::string(40, 'y') + "\xc3\xa9",
      pageOfCJK,
  };
  // Each text is run with line ends kept and with line ends changed, and for each of these at
  // every step size.
  for (const std::string& text : texts) {
    for (bool crlf : {false, true}) {
      // The expected bytes come from the whole-text conversion, with CR LF put in beforehand by
      // WithCRLF. The chunked call gets the unchanged text and the flag, so the two ways do the
      // line ends separately.
      const std::vector<unsigned char> want = LenientUTF8ToUTF16LE(crlf ? WithCRLF(text) : text).bytes.flatten();
      // The small steps cut sequences of two to four bytes and CR LF pairs at each possible place.
      // The last step is larger than any of these texts, so it hands over the whole text in one
      // read.
      for (size_t step : {1, 2, 3, 4, 5, 7, 1 << 20}) {
        // A new reader for each step, because the position and the rewind count carry over from
        // one conversion to the next.
        PieceReader reader{text, {}, step};
        cvpst::utf16le_text got;
        // The overload under test gets the text only through the two callbacks: one to go back to
        // the start, one to fill a buffer. It answers false when it refuses, so the checks on
        // `got` make sense only after true.
        ASSERT_TRUE(LenientUTF8ToUTF16LE([&] { return reader.Rewind(); },
                                         [&](char* b, size_t n) { return reader.Read(b, n); }, crlf, got))
            << text << " step " << step;
        EXPECT_EQ(got.bytes.flatten(), want) << text << " crlf " << crlf << " step " << step;
        EXPECT_EQ(got.bytes.size, want.size());
        // The loop stops before the last page, which may be shorter. When there are no pages, i +
        // 1 < 0 is false and nothing is looked at.
        for (size_t i = 0; i + 1 < got.bytes.pages.size(); ++i)
          EXPECT_EQ(got.bytes.pages[i].size(), cvpst::paged_bytes::page_size) << text << " page " << i;
      }
    }
  }
  // A text of up to a megabyte is read once: the writing pass takes what the counting pass
  // read. Past that it is read again, and must read the same.
  for (const size_t size : {size_t(1000), size_t(1) << 20, (size_t(1) << 20) + 1}) {
    // The replacement text is one byte longer, so a second pass cannot go unnoticed: it would
    // either fail or give a longer result. Reads of 64 KiB mean that even the 1 MiB text arrives
    // in several pieces.
    PieceReader reader{std::string(size, 'a'), std::string(size + 1, 'a'), 64 * 1024};
    cvpst::utf16le_text got;
    // The answer is kept, not asserted, because the largest size is expected to fail.
    const bool read = LenientUTF8ToUTF16LE([&] { return reader.Rewind(); },
                                           [&](char* b, size_t n) { return reader.Read(b, n); }, false, got);
    // The limit itself still counts as small: 1,048,576 bytes are read once and 1,048,577 twice.
    const bool again = size > (size_t(1) << 20);
    EXPECT_EQ(reader.rewinds, again ? 2 : 1) << size;
    // Success here goes with a single pass. Reading twice would find the longer text, which must
    // be refused, since its length no longer matches what was counted.
    EXPECT_EQ(read, !again) << size;  // read again, it grew between the passes
    if (read) {
      EXPECT_EQ(got.bytes.flatten(), LenientUTF8ToUTF16LE(std::string(size, 'a')).bytes.flatten()) << size;
    }
  }
  // Two megabytes are over the limit for a single read, so each refused row built on it gets a
  // second pass, and that pass is where the replaced text shows. The short rows fail before a
  // second pass matters.
  const std::string large(2 << 20, 'x');  // read twice
  // What must be turned away: a read or a rewind that fails, and a second pass whose text is
  // longer, shorter, or ends in a character that takes two UTF-16 units where the first pass
  // counted one.
  struct Refused {
    const char* what;
    PieceReader reader;
    bool rewindFails;
  } refused[] = {
      {"a read fails", PieceReader{"some text", {}, 4, 0, 0, true}, false},
      {"a read of a large text fails", PieceReader{large, {}, 4096, 0, 0, true}, false},
      {"the text grows between the passes", PieceReader{large + "some text", large + "some text!", 4096}, false},
      {"the text shrinks between the passes", PieceReader{large + "some text", large + "some", 4096}, false},
      {"a character needs a surrogate pair in the second",
       PieceReader{large + "caf\xc3\xa9", large + "caf\xf0\x9f\x98\x80", 4096}, false},
      {"rewinding fails", PieceReader{"some text", {}, 4}, true},
  };
  for (Refused& r : refused) {
    cvpst::utf16le_text got;
    // A value no conversion would leave by chance: UTF-16 output has an even number of bytes.
    // Finding 7 afterwards shows that a refused conversion did not touch the caller's result, not
    // even its size.
    got.bytes.size = 7;  // left as it is
    // When rewinding is to fail, the && answers false without calling the reader, so the text is
    // not read at all.
    EXPECT_FALSE(LenientUTF8ToUTF16LE([&] { return !r.rewindFails && r.reader.Rewind(); },
                                      [&](char* b, size_t n) { return r.reader.Read(b, n); }, false, got))
        << r.what;
    EXPECT_EQ(got.bytes.size, 7u) << r.what;
  }
}

// GoogleTest makes a new fixture for each test, so each starts with its own PST. Conversions
// within one test go into the same file, one after the other.
class HeaderTable : public ::testing::Test {
 protected:
  PSTTarget pst;
};

// Each row is one header field and the number it must store. The words are compared without regard
// to case and as a whole: "urgent please" is not urgent and gives the normal value.
TEST_F(HeaderTable, PriorityImportanceAndStatus) {
  struct Case {
    // A header field without its line feed; the loop adds it, as Message needs.
    const char* header;
    prop_tag tag;
    // Values are compared as unsigned, so the -1 of a non-urgent message is written here as its
    // unsigned form.
    unsigned int want;
  } cases[] = {
      {"Priority: URGENT", cvpst::pr_priority, 1},
      {"Priority: urgent please", cvpst::pr_priority, 0},
      {"Priority: non-urgent", cvpst::pr_priority, static_cast<unsigned int>(-1)},
      {"Priority: ", cvpst::pr_priority, 0},
      {"Importance: LOW", cvpst::pr_importance, 0},
      {"Importance: high", cvpst::pr_importance, 2},
      {"Importance: ", cvpst::pr_importance, 1},
      {"X-Mozilla-Status: 0001", cvpst::pr_message_flags, 1},
      {"X-Mozilla-Status: 8000", cvpst::pr_message_flags, 0},
      {"X-Mozilla-Status: nonsense", cvpst::pr_message_flags, 0},
  };
  for (const Case& c : cases) {
    auto m = pst.Convert(Message(std::string(c.header) + "\n"));
    // The property must be there even when the field is empty or unreadable, with the default
    // value. This is asserted first because reading a missing property would say nothing about the
    // default.
    ASSERT_TRUE(m->get_property_bag().prop_exists(c.tag)) << c.header;
    EXPECT_EQ(m->get_property_bag().get_value_4(c.tag), c.want) << c.header;
  }
}

TEST_F(HeaderTable, SubjectsIdsDatesAndTransportHeaders) {
  auto m = pst.Convert(
      "From: a@x.org\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?B?4oKs?=\n"
      "Message-ID: <id1@x.org>\nDate: Tue, 01 Jun 2021 10:00:00 +0000\n"
      "Delivery-Date: Tue, 01 Jun 2021 09:00:00 +0000\nX-Other: 1\n\nbody\n");
  auto& bag = m->get_property_bag();
  // The blank between two encoded words is only a separator and is dropped, so Grüße and € stand
  // side by side even though the words use different charsets.
  EXPECT_EQ(Text(bag, cvpst::pr_subject), L"Gr\u00fc\u00dfe\u20ac");
  EXPECT_EQ(Text(bag, cvpst::pr_internet_message_id), L"<id1@x.org>");
  // 10:00 on 1 June 2021 in UTC. The Date field also supplies the modification time, while the
  // delivery time below is 3,600 less, from the 09:00 of Delivery-Date.
  EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time), 1622541600);
  EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_last_modification_time), 1622541600);
  EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_message_delivery_time), 1622538000);  // Delivery-Date wins
  // The transport headers hold the header as it was sent, so they are searched for the raw encoded
  // word and for a field that has no property of its own.
  const std::wstring headers = Text(bag, cvpst::pr_transport_message_headers);
  EXPECT_NE(headers.find(L"=?ISO-8859-1?Q?Gr=FC=DFe?="), std::wstring::npos);  // kept encoded
  EXPECT_NE(headers.find(L"X-Other: 1"), std::wstring::npos);
  // The two PSETID_Common values.
  EXPECT_EQ(bag.get_value_4(pst.NamedTag(cvpst::psetid_common, 0x8510, 0x0003)), 0x4000u);
  // A named property: its set, its id and its type are turned into the tag used in this file by
  // NamedTag, so 0x8552 must not be used as a tag itself.
  EXPECT_EQ(bag.get_value_4(pst.NamedTag(cvpst::psetid_common, 0x8552, 0x0003)), 0x23AD3u);

  // Without a Delivery-Date the delivery time falls back to Date.
  auto dateOnly = pst.Convert(Message("Date: Tue, 01 Jun 2021 10:00:00 +0000\n"));
  EXPECT_EQ(cvpst::read_time_t_prop(dateOnly->get_property_bag(), cvpst::pr_message_delivery_time), 1622541600);
  cvtest::CapturedErrors errors;
  auto badDate = pst.Convert(Message("Date: not a date\n"));
  // No time is stored when the date cannot be read. A made-up time would look like a real one to
  // whoever sorts by it.
  EXPECT_FALSE(badDate->get_property_bag().prop_exists(cvpst::pr_client_submit_time));
  EXPECT_NE(errors.Text().find("ERROR: MIME : Invalid date format : not a date"), std::string::npos);
}

// A field given twice is read from its first, as the log, the mbox separator and file names
// read it (and as Python does): one subject, date and id for the message everywhere.
TEST_F(HeaderTable, RepeatedFieldsAreReadFromTheFirst) {
  // The first Subject is written in capitals and the second in the usual way, so picking the field
  // by exact spelling would take the wrong one. Message-ID, Date, Delivery-Date and Priority are
  // each repeated with a different value as well.
  auto m = pst.Convert(
      "From: a@x.org\nSUBJECT: first\nMessage-ID: <id1@x.org>\nDate: Tue, 01 Jun 2021 10:00:00 +0000\n"
      "Subject: second\nMessage-ID: <id2@x.org>\nDate: Wed, 02 Jun 2021 11:00:00 +0000\n"
      "Delivery-Date: Tue, 01 Jun 2021 09:00:00 +0000\nDelivery-Date: Tue, 01 Jun 2021 08:00:00 +0000\n"
      "Priority: urgent\nPriority: non-urgent\n\nbody\n");
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, cvpst::pr_subject), L"first");
  EXPECT_EQ(Text(bag, cvpst::pr_internet_message_id), L"<id1@x.org>");
  EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time), 1622541600);
  // The first Delivery-Date, 09:00. Neither the earlier time in the second one nor the Date field
  // is taken.
  EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_message_delivery_time), 1622538000);
  EXPECT_EQ(bag.get_value_4(cvpst::pr_priority), 1u);
  // An empty first Date is no date, whatever follows.
  cvtest::CapturedErrors errors;
  // The second Date is perfectly readable, so a time stored here would show that the search had
  // gone on past the empty first one.
  auto undated = pst.Convert(Message("Date: \nDate: Wed, 02 Jun 2021 11:00:00 +0000\n"));
  EXPECT_FALSE(undated->get_property_bag().prop_exists(cvpst::pr_client_submit_time));
  // An empty date is left out silently, unlike the unreadable one in the test above, which is
  // reported.
  EXPECT_EQ(errors.Text(), "");
}

// An encoded word in a charset nothing knows stays as written and is warned, as a body in such a
// charset is; known charsets and broken words of a known charset are not warned.
TEST_F(HeaderTable, EncodedWordInAnUnknownCharsetIsWarned) {
  // The subject as sent, the text it must become, and whether the conversion reports a problem.
  // The third row holds a known charset with contents that are not base64: it too stays as
  // written, but is not reported.
  const struct {
    const char* subject;
    std::wstring want;
    bool warned;
  } cases[] = {
      {"=?x-unknown?q?caf=E9?= tea", L"=?x-unknown?q?caf=E9?= tea", true},
      {"=?iso-8859-1?q?caf=E9?= tea", L"caf\u00e9 tea", false},
      {"=?utf-8?b?!!!?= tea", L"=?utf-8?b?!!!?= tea", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kOK;
    auto m = pst.Convert(std::string("From: a@x.org\nSubject: ") + c.subject + "\n\nbody\n", &result);
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), c.want);
    // A warning about a charset also changes the answer of the conversion, so a caller that looks
    // only at the result still learns of it.
    EXPECT_EQ(result, c.warned ? ConvertResult::kWithProblems : ConvertResult::kOK);
    // Compares two truths, so it fails both when an expected warning is missing and when one
    // appears that should not.
    EXPECT_EQ(errors.Text().find("charset nothing knows") != std::string::npos, c.warned) << errors.Text();
  }
}

// The dates of the table are what decoding each Date field's text gives, whether or not the
// reading GMime made while parsing is taken: lone fields in many forms, several fields, folded
// and encoded ones, and ones that do not decode.
TEST_F(HeaderTable, DatesAreTheFieldsReading) {
  // What these lines should give is not written beside them, since for some, such as 31 February
  // at 25:61, it depends on GMime. The loop works it out with GMime's own decoder and holds the
  // converter to the same answer.
  const std::vector<std::string> dateLines = {
      "Date: Tue, 01 Jun 2021 10:00:00 +0000\n",
      "Date: Tue,  1 Jun 2021 10:00:00 -0730 (PDT)\n",
      "Date: 1 Jun 21 10:00 EST\n",
      "Date: Tue, 01 Jun 2021 10:00:00\n",
      "Date: Tue, 01 Jun 2021\n 10:00:00 +0200\n",
      "Date:Tue, 01 Jun 2021 10:00:00 GMT\n",
      "Date: 2021-06-01T10:00:00Z\n",
      "Date: Mon, 31 Feb 2021 25:61:00 +0000\n",
      "Date: Tue, 01 Jun 2021 10:00:00 +0000\nDate: Wed, 02 Jun 2021 11:00:00 +0000\n",
      "Date: =?us-ascii?q?Tue=2C_01_Jun_2021_10=3A00=3A00_+0000?=\n",
      "Date: Tue, 01 Jun 2021 10:00:00 +0000 \xe9\n",
      "Date: \n",
      "Date: yesterday\n",
  };
  for (const std::string& line : dateLines) {
    // What decoding the text of the first Date field gives (a repeated field is read from its
    // first, as everywhere).
    const size_t second = line.find("\nDate:");
    // Cuts out the value of the first field. The 5 skips "Date:", and with a second field the
    // length is second + 1 - 5, which keeps the line feed: in "Date: a\nDate: b\n" the line feed
    // is at 7, so three characters are taken, " a\n". With one field the rest of the line is
    // taken, folded parts included.
    const std::string raw = line.substr(5, second == std::string::npos ? std::string::npos : second + 1 - 5);
    // Unfolding comes before decoding, so that a value spread over two lines is read as one. GMime
    // allocates the result, and g_free gives it back below.
    char* unfolded = g_mime_utils_header_unfold(raw.c_str());
    const std::string value = DecodeHeaderText(unfolded);
    g_free(unfolded);
    // Null when the text cannot be read as a date. Otherwise the test owns the date and releases
    // it after comparing.
    GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
    cvtest::CapturedErrors errors;
    auto m = pst.Convert(Message(line));
    auto& bag = m->get_property_bag();
    // Both directions at once: a time is stored exactly when the decoder reads one. It must hold
    // before the stored value can be compared.
    ASSERT_EQ(bag.prop_exists(cvpst::pr_client_submit_time), date != nullptr) << line;
    if (date) {
      // Compared as seconds in UTC, so the time zone written in the field is already taken into
      // account on both sides.
      EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time), g_date_time_to_unix(date)) << line;
      g_date_time_unref(date);
    } else if (line == "Date: \n") {
      EXPECT_EQ(errors.Text(), "") << "an empty field is no date, and nothing to warn of";
    } else {
      EXPECT_NE(errors.Text().find("ERROR: MIME : Invalid date format"), std::string::npos) << line;
    }
  }
}

// The bytes E9 and EF stand alone and are not UTF-8, so they are read as Latin-1, by the same rule
// as in the LenientUTF8 tests above.
TEST_F(HeaderTable, InvalidUTF8SubjectKeepsItsCharacters) {
  auto m = pst.Convert("From: a@x.org\nSubject: Caf\xe9 na\xefve\n\nbody\n");
  EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"Caf\u00e9 na\u00efve");
}

TEST_F(HeaderTable, NullMessageWritesNothing) {
  auto m = pst.NewMessage();
  // Taken before the conversion, as a new message already has properties of its own. Comparing the
  // lists afterwards shows that no property was added or removed.
  const auto before = m->get_property_bag().get_prop_list();
  GMimeToPSTMessageConverter converter(&pst.file());
  // A missing message has an answer of its own, separate from success and from problems. The
  // recipient table must stay empty as well.
  EXPECT_EQ(converter.Convert(nullptr, m), ConvertResult::kNoMessage);
  EXPECT_EQ(m->get_property_bag().get_prop_list(), before);
  EXPECT_EQ(m->get_recipient_table()->size(), 0u);
}

TEST_F(HeaderTable, SendersReceivedByAndReplyTo) {
  // From names two people and there is no Sender field. The first of them is used for both the
  // represented sender and the sender.
  auto m = pst.Convert(
      "From: Alice <alice@example.org>, Other <o@x.org>\nDelivered-To: box@example.net\n"
      "Reply-To: R <r@x.org>, s@y.org\nSubject: s\n\nbody\n");
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_name), L"Alice");
  EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_email_address), L"alice@example.org");
  EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_addrtype), L"SMTP");
  EXPECT_EQ(Text(bag, cvpst::pr_sender_name), L"Alice");
  EXPECT_EQ(Text(bag, cvpst::pr_sender_email_address), L"alice@example.org");
  // One expected id serves both sender properties, because without a Sender field both describe
  // the same person.
  const auto oneOff = ExpectedOneOff(u"Alice", u"alice@example.org");
  EXPECT_EQ(bag.get_value_variable(cvpst::pr_sent_representing_entryid), oneOff);
  EXPECT_EQ(bag.get_value_variable(cvpst::pr_sender_entryid), oneOff);
  EXPECT_EQ(Text(bag, cvpst::pr_received_by_email_address), L"box@example.net");
  EXPECT_EQ(Text(bag, cvpst::pr_received_by_addrtype), L"SMTP");
  // The two reply lists run side by side, joined by a semicolon without a blank. The second entry
  // has no name, so its address stands in and the positions still match.
  EXPECT_EQ(Text(bag, cvpst::pr_reply_recipient_names), L"R;s@y.org");
  EXPECT_EQ(Text(bag, cvpst::pr_reply_recipient_addresses), L"r@x.org;s@y.org");
  // The same people as a flat entry list, one id each. For the entry without a name, the id also
  // uses the address as the name.
  EXPECT_EQ(bag.get_value_variable(cvpst::pr_reply_recipient_entries),
            BuildFlatEntryList({ExpectedOneOff(u"R", u"r@x.org"), ExpectedOneOff(u"s@y.org", u"s@y.org")}));

  // With a Sender field the two roles part: the sender is Sec, the represented sender is still
  // From. The Reply-To here is a lone comma, a field that is present but names nobody.
  auto withSender = pst.Convert("From: a@x.org\nSender: Sec <sec@x.org>\nReply-To: ,\n\nbody\n");
  EXPECT_EQ(Text(withSender->get_property_bag(), cvpst::pr_sender_email_address), L"sec@x.org");
  EXPECT_EQ(Text(withSender->get_property_bag(), cvpst::pr_sent_representing_email_address), L"a@x.org");
  // For such a Reply-To the property is written with the empty list of eight zeros, not left out.
  EXPECT_EQ(withSender->get_property_bag().get_value_variable(cvpst::pr_reply_recipient_entries),
            std::vector<unsigned char>(8, 0));
}

TEST_F(HeaderTable, RecipientRowsAndDisplayLists) {
  auto m = pst.Convert(
      "From: a@x.org\nTo: Bob <bob@x.org>, carl@y.org\nCc: Team: d@z.org, Eve <e@z.org>;\n"
      "Bcc: Nobody:;\n\nbody\n");
  auto& bag = m->get_property_bag();
  // Display lists join the names with a semicolon and a blank, and an entry without a name shows
  // its address.
  EXPECT_EQ(Text(bag, cvpst::pr_display_to), L"Bob; carl@y.org");
  // The name of the group, Team, is not shown; its members are listed as if they stood in the
  // field by themselves.
  EXPECT_EQ(Text(bag, cvpst::pr_display_cc), L"d@z.org; Eve");
  // The empty group stands for nobody: no row, no display list.
  EXPECT_FALSE(bag.prop_exists(cvpst::pr_display_bcc));
  auto table = m->get_recipient_table();
  // Two rows from To and two from Cc. This is asserted because the loop below reads four rows.
  ASSERT_EQ(table->size(), 4u);
  // 1 is a To recipient and 2 a Cc recipient, in the order of the fields: rows from To come first.
  const unsigned int wantTypes[] = {1, 1, 2, 2};
  const wchar_t* wantAddresses[] = {L"bob@x.org", L"carl@y.org", L"d@z.org", L"e@z.org"};
  for (unsigned long long r = 0; r < 4; ++r) {
    auto row = cvpst::recipient_from_row(m, r);
    // Row ids start at 1 while rows are counted from 0.
    EXPECT_EQ(table->get_row_id(r), r + 1);
    EXPECT_EQ(row->get_value_4(cvpst::pr_recipient_type), wantTypes[r]);
    EXPECT_EQ(Text(*row, cvpst::pr_addrtype), L"SMTP");
    if (wantAddresses[r]) {
      EXPECT_EQ(Text(*row, cvpst::pr_email_address), wantAddresses[r]);
      // The address is stored under two properties, and both have to agree.
      EXPECT_EQ(Text(*row, cvpst::pr_smtp_address), wantAddresses[r]);
    }
  }
  // The id of a row is built in the same way as the sender's, from the display name and the
  // address of that row.
  EXPECT_EQ(cvpst::recipient_from_row(m, 0)->get_value_variable(cvpst::pr_entryid),
            ExpectedOneOff(u"Bob", u"bob@x.org"));
}

// To, Cc and Bcc as mail programs write them: every address that can be found is a recipient,
// text that holds none is kept as a name with no address (a warning, nothing lost: the message
// converts whole), a local part stays as written.
TEST_F(HeaderTable, RecipientFieldsAsMailProgramsWriteThem) {
  const struct {
    // A whole field with its name. The first letter decides below which display list is checked,
    // so it must begin with To, Cc or Bcc in this spelling.
    const char* field;
    std::vector<std::pair<std::wstring, std::wstring>> rows;  // display name, address
    bool warned;
  } cases[] = {
      {"To: ann@x.org; bob@x.org; \"Carl\" <carl@x.org>",
       {{L"ann@x.org", L"ann@x.org"}, {L"bob@x.org", L"bob@x.org"}, {L"Carl", L"carl@x.org"}}, false},
      {"To: \"Dee <dee@x.org>, eve@x.org", {{L"Dee", L"dee@x.org"}, {L"eve@x.org", L"eve@x.org"}}, false},
      {"To: \"Fay, F.\" <fay@x.org>; gus@x.org", {{L"Fay, F.", L"fay@x.org"}, {L"gus@x.org", L"gus@x.org"}}, false},
      {"To: Joe Smith joe@x.org", {{L"Joe Smith joe@x.org", L"joe@x.org"}}, false},
      // A phrase of words is a name with no address; one word stays an address without a domain.
      {"Cc: see below", {{L"see below", L""}}, true},
      {"To: Mary Smith, postmaster", {{L"Mary Smith", L""}, {L"postmaster", L"postmaster"}}, true},
      {"Bcc: undisclosed-recipients:;", {}, false},
      // Comments are folding white space: alone, or after an empty group, they name nobody.
      {"To: unlisted-recipients:; (no To-header on input)", {}, false},
      {"Cc: (none)", {}, false},
      {"Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;", {}, false},
      {"To:A Group(Some people)\n     :Chris Jones <c@(Chris's host.)public.example>,\n         joe@example.org,\n"
       "  John <jdoe@one.test> (my dear friend); (the end of the group)",
       {{L"Chris Jones", L"c@public.example"}, {L"joe@example.org", L"joe@example.org"}, {L"John", L"jdoe@one.test"}},
       false},
      {"To: ann@x.org (Ann Smith)", {{L"Ann Smith", L"ann@x.org"}}, false},
      {"To: Hal <=?utf-8?q?hal?=@x.org>", {{L"Hal", L"=?utf-8?q?hal?=@x.org"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kOK;
    auto m = pst.Convert(std::string("From: a@x.org\n") + c.field + "\nSubject: s\n\nbody\n", &result);
    auto table = m->get_recipient_table();
    // Asserted because the loop reads as many rows as the case lists. An empty list means that the
    // field names nobody and must leave no row.
    ASSERT_EQ(table->size(), c.rows.size());
    // The expected display list is built from the expected names, so a row and the list cannot ask
    // for different things.
    std::wstring display;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      auto row = cvpst::recipient_from_row(m, r);
      EXPECT_EQ(Text(*row, cvpst::pr_display_name), c.rows[r].first);
      EXPECT_EQ(Text(*row, cvpst::pr_email_address), c.rows[r].second);
      display += (r ? L"; " : L"") + c.rows[r].first;
    }
    // T is To, C is Cc, anything else is taken as Bcc.
    const auto tag = c.field[0] == 'T' ? cvpst::pr_display_to : c.field[0] == 'C' ? cvpst::pr_display_cc
                                                                                 : cvpst::pr_display_bcc;
    // A field that names nobody must leave the property out entirely. An empty one would be a
    // different result.
    if (display.empty()) EXPECT_FALSE(m->get_property_bag().prop_exists(tag));
    else EXPECT_EQ(Text(m->get_property_bag(), tag), display);
    // The name of the field stands between the two pieces of the message, so they are looked for
    // separately, and both must be there when a warning is expected.
    EXPECT_EQ(errors.Text().find("WARNING: MIME : the ") != std::string::npos &&
                  errors.Text().find(" field holds a name without an address: ") != std::string::npos,
              c.warned);
    // A name without an address is worth a warning but no more: there is no error line, and the
    // result stays kOK for the warned rows too.
    EXPECT_EQ(errors.Text().find("ERROR"), std::string::npos);
    EXPECT_EQ(result, ConvertResult::kOK);
  }
}

// A sender field of an empty group or of comments alone names nobody: no sender, no warning.
TEST_F(HeaderTable, SenderFieldsThatNameNobody) {
  // In the first pair both fields name nobody; in the second there is a From alone, a group
  // without members followed by a comment.
  for (const char* fields : {"From: (none)\nSender: undisclosed:;\n", "From: undisclosed-recipients:; (none)\n"}) {
    SCOPED_TRACE(fields);
    cvtest::CapturedErrors errors;
    // Starts out as the wrong answer, so the check for kOK passes only if the conversion really
    // sets it.
    ConvertResult result = ConvertResult::kWithProblems;
    auto m = pst.Convert(std::string(fields) + "To: b@x.org\nDelivered-To: (none)\nSubject: s\n\nbody\n", &result);
    EXPECT_EQ(result, ConvertResult::kOK);
    EXPECT_EQ(errors.Text(), "");
    // Missing, not empty, for all three. Delivered-To holds only a comment as well, so there is no
    // recipient to name either.
    for (auto tag : {cvpst::pr_sent_representing_name, cvpst::pr_sender_name, cvpst::pr_received_by_name})
      EXPECT_FALSE(m->get_property_bag().prop_exists(tag)) << std::hex << tag;
  }
}

// Names and subjects folded into several encoded words (the form mail programs give long
// non-ASCII text) arrive whole in every field, each read from the raw header.
TEST_F(HeaderTable, FoldedEncodedWordsArriveWhole) {
  // Two of these fields cut text where it cannot be decoded word by word. In Bcc the ü is C3 at
  // the end of one word and BC at the start of the next. In Cc the first word shifts to Japanese
  // and only the second shifts back. The bytes of neighbouring words must therefore be joined
  // before they are turned into characters.
  auto m = pst.Convert(
      "From: =?utf-8?b?QQ==?= =?utf-8?b?Qg==?= <ab@x.org>\n"
      "Sender: =?utf-8?b?U2Vj?=\n =?utf-8?b?w6Q=?= <sec@x.org>\n"
      "To: =?utf-8?b?0JjQstCw?=\n =?utf-8?b?0L0=?= <ivan@x.org>, \"=?utf-8?q?Plain?=\" <p@x.org>\n"
      "Cc: =?iso-2022-jp?b?GyRCRnxLXA==?= =?iso-2022-jp?b?OGwbKEI=?= <jp@x.org>\n"
      "Cc: Second <c2@x.org>\n"
      "Bcc: =?utf-8?b?R3LD?= =?utf-8?b?vMOfZQ==?= <g@x.org>\n"
      "Reply-To: =?utf-8?b?UQ==?= =?utf-8?b?Ug==?= <qr@x.org>\n"
      "Delivered-To: =?utf-8?b?RA==?= =?utf-8?b?VA==?= <dt@x.org>\n"
      "Subject: =?utf-8?b?w5xiZXI=?=\n =?utf-8?b?IMOEcGZlbA==?=\n =?utf-8?b?w7Y=?=\n\nbody\n");
  auto& bag = m->get_property_bag();
  // The blanks between the words and the folds are dropped; the one blank left comes from inside
  // the second word, which begins with it.
  EXPECT_EQ(Text(bag, cvpst::pr_subject), L"\u00dcber \u00c4pfel\u00f6");
  EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_name), L"AB");
  EXPECT_EQ(Text(bag, cvpst::pr_sender_name), L"Sec\u00e4");
  EXPECT_EQ(Text(bag, cvpst::pr_received_by_name), L"DT");
  EXPECT_EQ(Text(bag, cvpst::pr_reply_recipient_names), L"QR");
  EXPECT_EQ(bag.get_value_variable(cvpst::pr_sent_representing_entryid), ExpectedOneOff(u"AB", u"ab@x.org"));
  // The encoded word in quotes is decoded too, although strictly an encoded word has no place
  // inside a quoted string.
  EXPECT_EQ(Text(bag, cvpst::pr_display_to), L"\u0418\u0432\u0430\u043d; Plain");
  // Both Cc fields count. Repeated recipient fields are added together, unlike a repeated Subject
  // or Date, of which the first is taken.
  EXPECT_EQ(Text(bag, cvpst::pr_display_cc), L"\u65e5\u672c\u8a9e; Second");
  const wchar_t* wantNames[] = {L"\u0418\u0432\u0430\u043d", L"Plain", L"\u65e5\u672c\u8a9e", L"Second",
                                L"Gr\u00fc\u00dfe"};
  const wchar_t* wantAddresses[] = {L"ivan@x.org", L"p@x.org", L"jp@x.org", L"c2@x.org", L"g@x.org"};
  // Two rows from To, two from the Cc fields, one from Bcc, in that order, which is the order of
  // the two arrays above.
  ASSERT_EQ(m->get_recipient_table()->size(), 5u);
  for (unsigned long long r = 0; r < 5; ++r) {
    auto row = cvpst::recipient_from_row(m, r);
    EXPECT_EQ(Text(*row, cvpst::pr_display_name), wantNames[r]) << r;
    EXPECT_EQ(Text(*row, cvpst::pr_email_address), wantAddresses[r]) << r;
  }
}

// Covers what becomes of the parts of a message: which one is the body, which are attachments, and
// what is stored for each.
class Bodies : public ::testing::Test {
 protected:
  PSTTarget pst;
};

TEST_F(Bodies, AttachmentNamesFromEncodedWordsAndRFC2231) {
  // Three ways to name a file. The first uses encoded words inside the quotes. The second is cut
  // into numbered pieces, of which those marked with a second star are percent-encoded and the
  // middle one is plain; the charset is given only once, in the first. The third has no filename
  // and takes the name from its Content-Type, which has no slash.
  auto m = pst.Convert(Message(
      "Content-Type: multipart/mixed; boundary=\"m\"\n",
      "--m\nContent-Type: text/plain\n\nbody\n"
      "--m\nContent-Type: application/pdf; name=\"=?utf-8?b?0KDQsA==?= =?utf-8?b?0LfQvA==?=.pdf\"\n"
      "Content-Disposition: attachment; filename=\"=?utf-8?b?0KDQsA==?=\n =?utf-8?b?0LfQvA==?=.pdf\"\n\nx\n"
      "--m\nContent-Type: text/plain\nContent-Disposition: attachment;\n filename*0*=utf-8'de'Gr%C3%BC%C3%9Fe%20;\n"
      " filename*1=\"und \";\n filename*2*=%E2%82%AC.txt\n\ny\n"
      "--m\nContent-Type: application-x-gzip; name=\"document.xml.gz\"\nContent-Disposition: attachment\n\nz\n"
      "--m--\n"));
  // The first text part is the body and so is missing from this list. The blanks in the second
  // name come from the %20 of the first piece and the end of the quoted one.
  EXPECT_EQ(AttachmentNames(m), (std::vector<std::wstring>{L"\u0420\u0430\u0437\u043c.pdf",
                                                          L"Gr\u00fc\u00dfe und \u20ac.txt", L"document.xml.gz"}));
  for (unsigned long long r = 0; r < 3; ++r) {
    auto attachment = m->make_attachment(r);
    auto& bag = attachment->get_property_bag();
    // The same full name must be found under the short name, the long name and the display name,
    // so it does not matter which of them a reader looks at.
    EXPECT_EQ(Text(bag, cvpst::pr_attach_long_filename), Text(bag, cvpst::pr_attach_filename));  // long file name
    EXPECT_EQ(Text(bag, cvpst::pr_display_name), Text(bag, cvpst::pr_attach_filename));
  }
}

// An attachment of an embedded message is named after its subject and typed message/rfc822; a
// part without data keeps an empty data property; both as Outlook writes them.
TEST_F(Bodies, EmbeddedAttachmentLabelsAndEmptyData) {
  auto m = pst.Convert(Message(
      "Content-Type: multipart/mixed; boundary=\"o\"\n",
      "--o\nContent-Type: text/plain\n\nouter\n"
      "--o\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"gone.bin\"\n\n"
      "--o\nContent-Type: message/rfc822\n\nFrom: b@x.org\nSubject: =?utf-8?b?QQ==?= =?utf-8?b?Qg==?=\n\ninner\n"
      "--o\nContent-Type: message/rfc822\n\nFrom: c@x.org\n\nno subject\n"
      "--o--\n"));
  // Read again from the written file, so the checks are on what was stored and not on objects
  // still in memory.
  auto reread = pst.Reopen(0);
  ASSERT_EQ(reread->get_attachment_rows(), 3u);
  auto gone = reread->make_attachment(0);
  auto& empty = gone->get_property_bag();
  // There must be a property of size 0, not a missing one. It is asserted before its size and
  // value are asked for.
  ASSERT_TRUE(empty.prop_exists(cvpst::pr_attach_data_bin));
  EXPECT_EQ(empty.size(cvpst::pr_attach_data_bin), 0u);
  EXPECT_TRUE(empty.get_value_variable(cvpst::pr_attach_data_bin).empty());
  auto labelled = reread->make_attachment(1);
  auto& named = labelled->get_property_bag();
  // The name is the decoded subject of the inner message: its two encoded words give A and B with
  // no blank between.
  EXPECT_EQ(Text(named, cvpst::pr_display_name), L"AB");
  EXPECT_EQ(Text(named, cvpst::pr_attach_mime_tag), L"message/rfc822");
  // The inner message keeps its own subject; the label on the attachment is a copy beside it.
  EXPECT_EQ(Text(reread->make_attachment(1)->open_attached_message()->get_property_bag(), cvpst::pr_subject), L"AB");
  auto noSubject = reread->make_attachment(2);
  auto& untitled = noSubject->get_property_bag();
  EXPECT_EQ(Text(untitled, cvpst::pr_display_name), L"");
  EXPECT_EQ(Text(untitled, cvpst::pr_attach_mime_tag), L"message/rfc822");
  auto table = reread->get_attachment_table();
  // The attachment table holds its own copy of the name, which is read separately from the
  // attachment's properties, so a name set on one side only would be noticed here.
  EXPECT_EQ(cvpst::read_prop<std::wstring>(cvpst::const_table_row(1, table), cvpst::pr_display_name), L"AB");
}

TEST_F(Bodies, AlternativeLoneHtmlAndLonePlain) {
  // The line end before a boundary belongs to the boundary (RFC 2046).
  auto alt = pst.Convert(Message("Content-Type: multipart/alternative; boundary=\"b\"\n",
                                 "--b\nContent-Type: text/plain\n\nline 1\nline 2\n--b\nContent-Type: text/html\n\n"
                                 "<p>html</p>\n--b--\n"));
  // Line ends become CR LF inside the text, and the last one is gone because it belonged to the
  // boundary.
  EXPECT_EQ(Text(alt->get_property_bag(), cvpst::pr_body), L"line 1\r\nline 2");
  // HTML is stored as bytes, not as wide text, so it is compared with bytes.
  EXPECT_EQ(alt->get_property_bag().get_value_variable(cvpst::pr_html), Bytes("<p>html</p>"));
  EXPECT_TRUE(AttachmentNames(alt).empty());

  // With HTML alone, the plain body is made from it and the HTML is kept as well, so a reader of
  // either finds the text. Only the words are searched for, because the layout of the derived text
  // is not what matters.
  auto html = pst.Convert(Message("Content-Type: text/html; charset=utf-8\n", "<html><body><p>Hallo Welt</p></body></html>\n"));
  EXPECT_NE(Text(html->get_property_bag(), cvpst::pr_body).find(L"Hallo Welt"), std::wstring::npos);
  EXPECT_TRUE(html->get_property_bag().prop_exists(cvpst::pr_html));

  auto plain = pst.Convert(Message("Content-Type: text/plain\n", "just text\n"));
  // It does not go the other way: plain text alone gets no HTML.
  EXPECT_FALSE(plain->get_property_bag().prop_exists(cvpst::pr_html));
  // 65001 is the Windows code page number for UTF-8.
  EXPECT_EQ(plain->get_property_bag().get_value_4(cvpst::pr_internet_cpid), 65001u);
  EXPECT_EQ(plain->get_property_bag().get_value_1(cvpst::pr_rtf_in_sync), 0u);
}

TEST_F(Bodies, MultipartWithoutUsableBoundaryKeepsItsText) {
  // Boundary never used, and boundary parameter missing: the text must not vanish.
  auto unused = pst.Convert(Message("Content-Type: multipart/mixed; boundary=\"never\"\n",
                                    "--other\nContent-Type: text/plain\n\nmessage 1\n--other--\n"));
  // Searched for, not compared, because what else the body keeps of the unused delimiter lines is
  // left open.
  EXPECT_NE(Text(unused->get_property_bag(), cvpst::pr_body).find(L"message 1"), std::wstring::npos);
  auto missing = pst.Convert(Message("Content-Type: multipart/alternative;\n", "Blah blah blah\n"));
  EXPECT_NE(Text(missing->get_property_bag(), cvpst::pr_body).find(L"Blah blah blah"), std::wstring::npos);
  EXPECT_TRUE(AttachmentNames(missing).empty());
}

TEST_F(Bodies, CharsetsAndInvalidUTF8) {
  // The quoted-printable bytes FC and DF are ü and ß in ISO-8859-1, so the transfer encoding has
  // to be undone before the charset is applied.
  auto latin = pst.Convert(Message("Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
                                   "Gr=FC=DFe\n"));
  EXPECT_EQ(Text(latin->get_property_bag(), cvpst::pr_body), L"Gr\u00fc\u00dfe\r\n");
  auto utf8 = pst.Convert(Message("Content-Type: text/plain; charset=utf-8\n", "\xe2\x82\xac\n"));
  EXPECT_EQ(Text(utf8->get_property_bag(), cvpst::pr_body), L"\u20ac\r\n");
  // Labelled UTF-8 but holding a lone E9, which is kept as é by the lenient reading. The us-ascii
  // text below holds a byte outside ASCII and is treated as kindly.
  auto broken = pst.Convert(Message("Content-Type: text/plain; charset=utf-8\n", "caf\xe9\n"));
  EXPECT_EQ(Text(broken->get_property_bag(), cvpst::pr_body), L"caf\u00e9\r\n");
  auto ascii = pst.Convert(Message("Content-Type: text/plain; charset=us-ascii\n", "na\xefve\n"));
  EXPECT_EQ(Text(ascii->get_property_bag(), cvpst::pr_body), L"na\u00efve\r\n");
}

// A NUL in a text body is U+FFFD in the PST (readers that take the body as a C string would end
// it there), whichever way the text is read (UTF-8 straight, in a charset ICU reads, in the
// windows-1252 family, as HTML), and warned; a UTF-16 body's zero bytes are no NUL.
TEST_F(Bodies, NULInTextBecomesReplacementCharacterAndIsWarned) {
  const struct {
    const char* headers;
    // Strings with a NUL inside are built with an explicit length, since a plain literal would end
    // at the NUL. The first one is 23 bytes: 16 before the NUL, the NUL, and 6 after it.
    std::string body;
    prop_tag tag;
    std::wstring want;
    bool warned;
  } cases[] = {
      {"Content-Type: text/plain; charset=utf-8\n", std::string("we have a lot of\0 text\n", 23), cvpst::pr_body,
       std::wstring(L"we have a lot of\uFFFD text\r\n"), true},
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n", "YQBi\n", cvpst::pr_body,
       L"a\uFFFDb", true},
      {"Content-Type: text/plain; charset=koi8-r\n", std::string("a\0b\n", 4), cvpst::pr_body, L"a\uFFFDb\r\n", true},
      {"Content-Type: text/plain; charset=iso-8859-1\n", std::string("a\0b\n", 4), cvpst::pr_body, L"a\uFFFDb\r\n", true},
      {"Content-Type: text/plain; charset=utf-16le\n", std::string("a\0b\0", 4), cvpst::pr_body, L"ab", false},
      {"Content-Type: text/plain; charset=utf-8\n", "no NUL here\n", cvpst::pr_body, L"no NUL here\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kOK;
    auto m = pst.Convert(Message(c.headers, c.body), &result);
    // The text after the NUL must be there as well. In the base64 row, YQBi decodes to a, NUL, b;
    // the line feed belongs to the encoding, so no CR LF is expected at the end.
    EXPECT_EQ(Text(m->get_property_bag(), c.tag), c.want);
    // In the UTF-16 row the zero bytes are halves of ordinary letters, so looking for zeros before
    // decoding would report it wrongly.
    EXPECT_EQ(result, c.warned ? ConvertResult::kWithProblems : ConvertResult::kOK);
    EXPECT_EQ(errors.Text().find("NUL") != std::string::npos, c.warned) << errors.Text();
  }
  cvtest::CapturedErrors errors;
  ConvertResult result = ConvertResult::kOK;
  // HTML is tested apart from the table because it is stored as bytes. The length 11 counts the
  // NUL and the line feed.
  auto html = pst.Convert(Message("Content-Type: text/html; charset=utf-8\n", std::string("<p>a\0b</p>\n", 11)), &result);
  const std::vector<unsigned char> stored = html->get_property_bag().get_value_variable(cvpst::pr_html);
  // EF BF BD is U+FFFD in UTF-8. The literal is split before b because b is a hexadecimal digit
  // and would otherwise be read as part of the escape.
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "<p>a\xEF\xBF\xBD" "b</p>\r\n");  // lines as mailed
  EXPECT_EQ(result, ConvertResult::kWithProblems);
}

// Base64 cut short (an attachment or a body whose last group lost its end) keeps the bytes it
// holds, and the item is warned.
TEST_F(Bodies, Base64CutShortKeepsItsBytesAndIsWarned) {
  std::string data;
  // Runs through many byte values, zero and those above 7F among them, so the data cannot pass for
  // text and a changed byte would be seen.
  for (int i = 0; i < 524; ++i) data += static_cast<char>(i * 7 + 3);
  std::string encoded = EncodeBase64(data.data(), data.size());
  // 524 is 174 groups of three and two bytes over, so exactly one padding sign ends the text. This
  // makes sure that the next step removes padding and not data.
  ASSERT_EQ(encoded.substr(encoded.size() - 1), "=");
  encoded.pop_back();  // 524 bytes: two in the last group, cut before its padding
  cvtest::CapturedErrors errors;
  ConvertResult result = ConvertResult::kOK;
  auto m = pst.Convert(Message("Content-Type: multipart/mixed; boundary=\"b\"\n",
                               "--b\nContent-Type: text/plain\n\ntext\n--b\nContent-Type: application/octet-stream; "
                               "name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n" + encoded + "\n--b--\n"),
                       &result);
  ASSERT_EQ(m->get_attachment_rows(), 1u);
  const auto stored = m->make_attachment(0)->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin);
  // All 524 bytes are back: the three characters left in the last group are enough for its two
  // bytes.
  EXPECT_EQ(std::string(stored.begin(), stored.end()), data);
  EXPECT_EQ(result, ConvertResult::kWithProblems);
  EXPECT_NE(errors.Text().find("cut short"), std::string::npos) << errors.Text();

  // A capture of its own, so that the message checked at the end comes from the second conversion
  // and not from the first.
  cvtest::CapturedErrors bodyErrors;
  // The same for a body: fifteen characters, three short groups' worth of which the last has three
  // of its four, still give the eleven letters of "Hello world".
  auto body = pst.Convert(Message("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
                                  "SGVsbG8gd29ybGQ\n"),
                          &result);
  EXPECT_EQ(Text(body->get_property_bag(), cvpst::pr_body), L"Hello world");
  EXPECT_EQ(result, ConvertResult::kWithProblems);
  EXPECT_NE(bodyErrors.Text().find("cut short"), std::string::npos) << bodyErrors.Text();
}

// A signed part nested in the message (a list that wraps a signed post in multipart/mixed) is
// filed part by part, so its signature no longer covers what the PST holds: the item is warned.
// A signed top level is kept whole and is no warning.
TEST_F(Bodies, SignedPartBelowTheTopIsWarned) {
  // A part with its own header and body, used in two ways. Nested, it goes in whole. For the top
  // level it is cut at its first empty line: the header piece keeps one line feed, as Message
  // needs, and the body starts after both. The Content-Type line must stay the only thing before
  // that empty line.
  const std::string signedPart =
      "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"s\"\n\n"
      "--s\nContent-Type: text/plain\n\nsigned text\n--s\nContent-Type: application/pgp-signature; "
      "name=\"signature.asc\"\n\n-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n--s--\n";
  const struct {
    const char* name;
    std::string headers, body;
    bool warned;
  } cases[] = {
      {"nested in multipart/mixed", "Content-Type: multipart/mixed; boundary=\"m\"\n",
       "--m\n" + signedPart + "--m\nContent-Type: text/plain\n\nlist footer\n--m--\n", true},
      {"at the top", signedPart.substr(0, signedPart.find("\n\n") + 1), signedPart.substr(signedPart.find("\n\n") + 2),
       false},
      {"no signed part", "Content-Type: multipart/mixed; boundary=\"m\"\n",
       "--m\nContent-Type: text/plain\n\ntext\n--m--\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kOK;
    // Only the answer and the error text matter here, so the message itself is not kept.
    pst.Convert(Message(c.headers.c_str(), c.body), &result);
    EXPECT_EQ(result, c.warned ? ConvertResult::kWithProblems : ConvertResult::kOK);
    // Checked both ways, so the signed message at the top and the one without a signature must
    // stay silent.
    EXPECT_EQ(errors.Text().find("signature no longer covers") != std::string::npos, c.warned) << errors.Text();
  }
}

// A text body said to be base64 that plainly is not is kept as it is (as Python keeps it), and
// warned; base64 with damage here and there is still decoded.
TEST_F(Bodies, TextThatIsNotBase64IsKeptAsItIs) {
  const struct {
    const char* headers;
    std::string body;
    std::wstring want;
    bool warned;
    // What the warning has to say. Rows that do not set it get "is not", and for a row without a
    // warning this is the text that must be absent.
    const char* reason = "is not";
  } cases[] = {
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "Hello Bob,\nthis text was never encoded.\n", L"Hello Bob,\r\nthis text was never encoded.\r\n", true},
      {"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n", "Gr\xfc\xdf Gott!\n",
       L"Gr\u00fc\u00df Gott!\r\n", true},
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "SGVsbG8gQm9iLAp0aGlzIHRl\neHQg!d2FzIGVuY29kZWQuCg==\n", L"Hello Bob,\r\nthis text was encoded.\r\n", false},
      // A footer a mailing list appended after the base64: the text decodes, the footer is
      // left out (as Python reads it), warned.
      {"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "SGVsbG8gQm9iLAp0aGlzIHRleHQgd2FzIGVuY29kZWQuCg==\n\n-- \nList mailing list\nhttp://lists.example.org/list\n",
       L"Hello Bob,\r\nthis text was encoded.\r\n", true, "not base64 (a footer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cvtest::CapturedErrors errors;
    ConvertResult result = ConvertResult::kOK;
    auto m = pst.Convert(Message(c.headers, c.body), &result);
    // The third row has a stray exclamation mark and a line break inside its base64, and both are
    // skipped. The last row's text ends where its padding does, so nothing of the footer may show.
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_body), c.want);
    EXPECT_EQ(result, c.warned ? ConvertResult::kWithProblems : ConvertResult::kOK);
    EXPECT_EQ(errors.Text().find(c.reason) != std::string::npos, c.warned) << errors.Text();
  }
}

TEST_F(Bodies, AttachmentsInlinePartsAndContentIds) {
  // The image and its HTML sit together in an inner part, followed by a text marked as an
  // attachment and one that is not. Only the disposition tells the two texts apart.
  auto m = pst.Convert(Message(
      "Content-Type: multipart/mixed; boundary=\"m\"\n",
      "--m\nContent-Type: multipart/related; boundary=\"r\"\n\n"
      "--r\nContent-Type: text/html\n\n<img src=\"cid:img1\">\n"
      "--r\nContent-Type: image/png\nContent-ID: <img1>\nContent-Location: pic.png\nContent-Transfer-Encoding: base64\n\n"
      "iVBORw0KGgo=\n--r--\n"
      "--m\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"notes.txt\"\n\nnot the body\n"
      "--m\nContent-Type: text/plain\n\nsecond inline text\n"
      "--m--\n"));
  auto& bag = m->get_property_bag();
  EXPECT_FALSE(bag.prop_exists(cvpst::pr_body) &&
               Text(bag, cvpst::pr_body).find(L"not the body") != std::wstring::npos);
  // The unmarked text becomes the body even though an HTML part came first, and the file notes.txt
  // does not, although it is plain text and comes earlier.
  EXPECT_EQ(Text(bag, cvpst::pr_body), L"second inline text");
  // The image and the notes, in the order of the message. The HTML part is not among them.
  ASSERT_EQ(m->get_attachment_rows(), 2u);
  auto image = m->make_attachment(0);
  // The angle brackets are removed, so that the id matches the one after "cid:" in the HTML.
  EXPECT_EQ(Text(image->get_property_bag(), cvpst::pr_attach_content_id), L"img1");
  EXPECT_EQ(Text(image->get_property_bag(), cvpst::pr_attach_content_location), L"pic.png");
  EXPECT_EQ(Text(image->get_property_bag(), cvpst::pr_attach_mime_tag), L"image/png");
  // The length is given to keep all eight bytes of the decoded image data whatever they are.
  EXPECT_EQ(image->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin),
            Bytes(std::string("\x89PNG\r\n\x1a\n", 8)));
  auto notes = m->make_attachment(1);
  EXPECT_EQ(Text(notes->get_property_bag(), cvpst::pr_attach_filename), L"notes.txt");
  // An attached text is kept as its own bytes, not treated as a body. The line feed in front of
  // the boundary is not part of it.
  EXPECT_EQ(notes->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin), Bytes("not the body"));
  // 1 is the method for an attachment whose data is stored in the message itself.
  EXPECT_EQ(notes->get_property_bag().get_value_4(cvpst::pr_attach_method), 1u);
  // The flag is one bit among others, so it is picked out with the mask and not compared as a
  // whole.
  EXPECT_NE(bag.get_value_4(cvpst::pr_message_flags) & cvpst::msgflag_hasattach, 0u);
}

TEST_F(Bodies, PgpControlPartTakesOnlyAnEmptyPlainSlot) {
  // Used twice: as the body of a whole message and nested in another. It brings its own boundary
  // lines, and its first part is the short control text, the second the encrypted message.
  const std::string encrypted =
      "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
      "--e\nContent-Type: application/octet-stream\nContent-Disposition: inline; filename=\"msg.asc\"\n\n"
      "-----BEGIN PGP MESSAGE-----\n--e--\n";
  auto pgp = pst.Convert(Message("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\n",
                                 encrypted));
  // Nothing else offers plain text, so the control text takes the place of the body. The encrypted
  // part is an attachment although it is marked inline.
  EXPECT_EQ(Text(pgp->get_property_bag(), cvpst::pr_body), L"Version: 1");
  EXPECT_EQ(AttachmentNames(pgp), std::vector<std::wstring>{L"msg.asc"});

  // A real text body stays; the control part becomes an attachment.
  auto mixed = pst.Convert(Message("Content-Type: multipart/mixed; boundary=\"x\"\n",
                                   "--x\nContent-Type: text/plain\n\nthe real text\n"
                                   "--x\nContent-Type: multipart/encrypted; boundary=\"e\"\n\n" +
                                       encrypted + "--x--\n"));
  EXPECT_EQ(Text(mixed->get_property_bag(), cvpst::pr_body), L"the real text");
  // The control part and msg.asc. Neither of them displaces the text that came first.
  EXPECT_EQ(mixed->get_attachment_rows(), 2u);
}

TEST_F(Bodies, UnconvertibleRtfIsKeptAsAnAttachment) {
  cvtest::CapturedErrors errors;
  auto m = pst.Convert(Message("Content-Type: text/rtf\n", "this is not rtf at all\n"));
  // The warning names the file under which the text was kept, so the reader of the log can find
  // it.
  EXPECT_NE(errors.Text().find("kept as the attachment body.rtf"), std::string::npos);
  EXPECT_EQ(AttachmentNames(m), std::vector<std::wstring>{L"body.rtf"});
  // The text is kept in full, but its line end is stored as CR LF.
  EXPECT_EQ(m->make_attachment(0)->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin),
            Bytes("this is not rtf at all\r\n"));  // its lines as they were mailed
  // RTF that can be read gives a plain body and leaves no copy behind as an attachment.
  auto good = pst.Convert(Message("Content-Type: text/rtf\n", "{\\rtf1\\ansi Hello RTF\\par}\n"));
  EXPECT_NE(Text(good->get_property_bag(), cvpst::pr_body).find(L"Hello RTF"), std::wstring::npos);
  EXPECT_TRUE(AttachmentNames(good).empty());
}

TEST_F(Bodies, EmbeddedMessagesTwoLevelsAndMessageGlobal) {
  // The innermost message is built first and then placed inside the next. Each level uses its own
  // boundary, i and o, so the end of one cannot be taken for the end of the other.
  const std::string inner2 = "From: c@x.org\nSubject: level 2\n\ninnermost\n";
  const std::string inner1 = "From: b@x.org\nSubject: level 1\nContent-Type: multipart/mixed; boundary=\"i\"\n\n"
                             "--i\nContent-Type: text/plain\n\nmiddle\n--i\nContent-Type: message/rfc822\n\n" +
                             inner2 + "--i--\n";
  // Starts as kNoMessage, which a conversion of a real message must replace.
  ConvertResult result = ConvertResult::kNoMessage;
  auto m = pst.Convert(Message("Content-Type: multipart/mixed; boundary=\"o\"\n",
                               "--o\nContent-Type: text/plain\n\nouter\n--o\nContent-Type: message/rfc822\n\n" + inner1 +
                                   "--o\nContent-Type: message/global\n\nFrom: g@x.org\nSubject: global\n\nglobal body\n"
                                   "--o--\n"),
                       &result);
  EXPECT_EQ(result, ConvertResult::kOK);
  // Only the two messages directly inside the outer one; the third belongs to the first of them
  // and is reached through it.
  ASSERT_EQ(m->get_attachment_rows(), 2u);
  // Each level is opened through its attachment, and the result is again a message with a body and
  // attachments of its own.
  auto level1 = m->make_attachment(0)->open_attached_message();
  EXPECT_EQ(Text(level1->get_property_bag(), cvpst::pr_subject), L"level 1");
  EXPECT_EQ(Text(level1->get_property_bag(), cvpst::pr_body), L"middle");
  auto level2 = level1->make_attachment(0)->open_attached_message();
  EXPECT_EQ(Text(level2->get_property_bag(), cvpst::pr_subject), L"level 2");
  EXPECT_EQ(Text(level2->get_property_bag(), cvpst::pr_body), L"innermost");
  // message/global is the form for messages with UTF-8 in their headers, and it is opened like
  // message/rfc822.
  auto global = m->make_attachment(1)->open_attached_message();
  EXPECT_EQ(Text(global->get_property_bag(), cvpst::pr_subject), L"global");

  // Read back from the committed file.
  auto reread = pst.Reopen(0);
  EXPECT_EQ(Text(reread->get_property_bag(), cvpst::pr_body), L"outer");
  EXPECT_EQ(Text(reread->make_attachment(0)->open_attached_message()->get_property_bag(), cvpst::pr_subject),
            L"level 1");
}

// Has enough recipients to make the table and the display list long, and checks them only after
// reading the file again.
TEST(ManyRecipients, TwoHundredRowsSurviveTheFile) {
  PSTTarget pst;
  std::string to = "To: ";
  for (int i = 0; i < 200; ++i) to += (i ? ", " : "") + std::string("R") + std::to_string(i) + " <r" + std::to_string(i) + "@example.org>";
  pst.Convert("From: a@x.org\n" + to + "\nSubject: many\n\nbody\n");
  auto m = pst.Reopen(0);
  auto table = m->get_recipient_table();
  ASSERT_EQ(table->size(), 200u);
  // Takes a sample across the whole table: rows 0, 37, 74, 111, 148 and 185.
  for (unsigned long long r = 0; r < 200; r += 37) {
    auto row = cvpst::recipient_from_row(m, r);
    EXPECT_EQ(Text(*row, cvpst::pr_email_address), L"r" + std::to_wstring(r) + L"@example.org");
    // The builder is used for the expected id here, because its layout is already checked against
    // hand-laid bytes in the OneOffEntryId tests.
    EXPECT_EQ(row->get_value_variable(cvpst::pr_entryid),
              BuildOneOffEntryID(L"R" + std::to_wstring(r), L"SMTP", L"r" + std::to_wstring(r) + L"@example.org"));
  }
  const std::wstring display = Text(m->get_property_bag(), cvpst::pr_display_to);
  // Only the two ends of the long list are looked at: six characters at the start and the six of
  // "; R199" at the end, which is enough to notice a list cut short.
  EXPECT_EQ(display.substr(0, 6), L"R0; R1");
  EXPECT_EQ(display.substr(display.size() - 6), L"; R199");
}

namespace {

// ISO-2022-JP text as one encoded word per piece: each piece shifts to JIS X 0208 and back.
std::string JISWord(const std::string& jis) {
  // The two escape sequences switch to the two-byte set and back to ASCII, so each word can be
  // decoded without the others.
  const std::string shifted = "\x1b$B" + jis + "\x1b(B";
  return "=?ISO-2022-JP?B?" + EncodeBase64(shifted.data(), shifted.size()) + "?=";
}

// "テスト" in JIS X 0208 bytes.
const std::string kTesutoJIS = "%F%9%H";

}  // namespace

// Header and body cases read as mail readers read them: the message comes out whole, and what
// it is written without makes the conversion answer ConvertResult::kWithProblems with an error line.
TEST_F(HeaderTable, MailAsItsReadersReadIt) {
  // Two complete words with a blank between them. The blank is dropped on decoding, so the
  // expected text is the word twice with nothing between.
  const std::string two = JISWord(kTesutoJIS) + " " + JISWord(kTesutoJIS);
  const std::wstring tesuto = L"\u30c6\u30b9\u30c8";
  // Each row is a whole message. One of them cuts the shift sequence itself: the first word holds
  // only ESC and $, the second the missing B, six bytes of text and three to shift back, ten in
  // all. Neither half means anything until the two are joined.
  const struct Case {
    const char* what;
    std::string mime;
    prop_tag tag;          // a property to check, or 0
    std::wstring want;     // its text
    ConvertResult result;  // the converter's answer
    const char* error;     // text of the error line, or null for none
  } cases[] = {
      {"adjacent ISO-2022-JP words in the subject",
       "From: a@x.org\nSubject: Re: TEST " + two + "\n\nbody\n", cvpst::pr_subject,
       L"Re: TEST " + tesuto + tesuto, ConvertResult::kOK, nullptr},
      {"adjacent ISO-2022-JP words in the display name", "From: " + two + " <a@x.org>\nSubject: s\n\nbody\n",
       cvpst::pr_sent_representing_name, tesuto + tesuto, ConvertResult::kOK, nullptr},
      {"an ISO-2022-JP word split inside its shift sequence",
       "From: a@x.org\nSubject: =?ISO-2022-JP?B?" + EncodeBase64("\x1b$", 2) + "?= =?ISO-2022-JP?B?" +
           EncodeBase64(("B" + kTesutoJIS + "\x1b(B").c_str(), 10) + "?=\n\nbody\n",
       cvpst::pr_subject, tesuto, ConvertResult::kOK, nullptr},
      {"iso-8859-1 text holding windows-1252 characters",
       "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=iso-8859-1\n\n\x93q\x94 \x80 \x96 caf\xe9\n",
       cvpst::pr_body, L"\u201cq\u201d \u20ac \u2013 caf\u00e9\r\n", ConvertResult::kOK, nullptr},
      {"latin1 and us-ascii labels", "From: a@x.org\nSubject: =?latin1?Q?=93a=94?= =?us-ascii?Q?_=80_=C3=A9?=\n"
       "Content-Type: text/plain; charset=us-ascii\n\n\x93 caf\xc3\xa9\n",
       cvpst::pr_subject, L"\u201ca\u201d \u20ac \u00e9", ConvertResult::kOK, nullptr},
      {"us-ascii body: UTF-8 kept, other bytes as windows-1252",
       "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=us-ascii\n\n\x93 caf\xc3\xa9\n", cvpst::pr_body,
       L"\u201c caf\u00e9\r\n", ConvertResult::kOK, nullptr},
      {"a Content-Type without '/' is a text body",
       "From: a@x.org\nSubject: s\nContent-Type: application-x-gzip\n\nplain words\n", cvpst::pr_body,
       L"plain words\r\n", ConvertResult::kOK, nullptr},
      {"a Content-Type without a subtype keeps its charset",
       "From: a@x.org\nSubject: s\nContent-Type: text; charset=utf-8\n\ncaf\xc3\xa9\n", cvpst::pr_body,
       L"caf\u00e9\r\n", ConvertResult::kOK, nullptr},
      // Body charsets under the labels mail programs use, read as the same labels in headers.
      {"windows-31j", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=windows-31j\n\n\x93\xfa\x96\x7b\n",
       cvpst::pr_body, L"\u65e5\u672c\r\n", ConvertResult::kOK, nullptr},
      {"x-sjis", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-sjis\n\n\x93\xfa\x96\x7b\n",
       cvpst::pr_body, L"\u65e5\u672c\r\n", ConvertResult::kOK, nullptr},
      {"x-euc-jp", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-euc-jp\n\n\xc6\xfc\xcb\xdc\n",
       cvpst::pr_body, L"\u65e5\u672c\r\n", ConvertResult::kOK, nullptr},
      {"x-gbk", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-gbk\n\n\xc8\xd5\xb1\xbe\n",
       cvpst::pr_body, L"\u65e5\u672c\r\n", ConvertResult::kOK, nullptr},
      {"x-mac-roman", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-mac-roman\n\n\x8a\n",
       cvpst::pr_body, L"\u00e4\r\n", ConvertResult::kOK, nullptr},
      {"x-cp1250", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-cp1250\n\n\x9a\n",
       cvpst::pr_body, L"\u0161\r\n", ConvertResult::kOK, nullptr},
      {"x-cp1251", "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-cp1251\n\n\xc6\n",
       cvpst::pr_body, L"\u0416\r\n", ConvertResult::kOK, nullptr},
      {"a charset nothing knows: windows-1252 text, warned",
       "From: a@x.org\nSubject: s\nContent-Type: text/plain; charset=x-unknown\n\ncaf\xe9 \x80\n", cvpst::pr_body,
       L"caf\u00e9 \u20ac\r\n", ConvertResult::kWithProblems, "the text's charset is unknown"},
      // Headers read as Python's e-mail reader reads them, warned.
      {"a line without a colon begins the text", "From: a@x.org\nSubject: s\nno colon here\nmore\n", cvpst::pr_body,
       L"no colon here\r\nmore\r\n", ConvertResult::kWithProblems, "header is not well formed"},
      {"a message without a header is all text", "Just text\nno header\n", cvpst::pr_body,
       L"Just text\r\nno header\r\n", ConvertResult::kWithProblems, "header is not well formed"},
      {"CR line ends", "From: a@x.org\rSubject: cr\r\rthe text\r", cvpst::pr_subject, L"cr",
       ConvertResult::kWithProblems, "header is not well formed"},
      {"a date GMime reads without its time", "From: a@x.org\nSubject: s\nDate: Tue, 01 Jun 2021 10.11.12 +0000 junk\n\nb\n",
       cvpst::pr_subject, L"s", ConvertResult::kWithProblems, "Invalid date format : Tue, 01 Jun 2021 10.11.12 +0000 junk"},
      {"an empty date is no date", "From: a@x.org\nSubject: s\nDate: \n\nb\n", cvpst::pr_subject, L"s",
       ConvertResult::kOK, nullptr},
      {"an attached message with an empty date",
       "From: a@x.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\nSubject: inner\nDate: \n\nb\n",
       cvpst::pr_subject, L"s", ConvertResult::kOK, nullptr},
      {"an obsolete date", "From: a@x.org\nSubject: s\nDate: Mon, 07 Dec 2026 09(comment):   55  :  06 -0600\n\nb\n", 0,
       L"", ConvertResult::kOK, nullptr},
      {"an unreadable date", "From: a@x.org\nSubject: s\nDate: the day after tomorrow\n\nb\n", cvpst::pr_subject, L"s",
       ConvertResult::kWithProblems, "ERROR: MIME : Invalid date format : the day after tomorrow"},
      {"an address after a name without brackets", "From: Big Bug bb@bug.com\nSubject: s\n\nb\n",
       cvpst::pr_sent_representing_email_address, L"bb@bug.com", ConvertResult::kOK, nullptr},
      {"a sender with empty brackets", "From: MAILER DAEMON <>\nSubject: s\n\nb\n", cvpst::pr_sent_representing_name,
       L"MAILER DAEMON", ConvertResult::kOK, "WARNING: MIME : the From field holds a name without an address: MAILER DAEMON"},
      {"a sender without an address", "From: Big Bug\nSubject: s\n\nb\n", cvpst::pr_sent_representing_name,
       L"Big Bug", ConvertResult::kOK, "WARNING: MIME : the From field holds a name without an address: Big Bug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::CapturedErrors errors;
    // The message is created and saved by the test itself, since ConvertMIMEBytes fills one it is
    // given and answers with the result.
    auto m = pst.NewMessage();
    const ConvertResult result = ConvertMIMEBytes(c.mime, &pst.file(), m);
    cvpst::save_message(*m);
    EXPECT_EQ(result, c.result) << errors.Text();
    auto& bag = m->get_property_bag();
    // The row with tag 0 has no text to compare; its date is checked further down.
    if (c.tag) {
      EXPECT_EQ(Text(bag, c.tag), c.want);
    }
    // A row without an error text must leave the log entirely empty. A row may expect a warning
    // and still kOK, as the senders without an address do, so the log and the result are separate
    // columns.
    if (c.error) EXPECT_NE(errors.Text().find(c.error), std::string::npos) << errors.Text();
    else EXPECT_EQ(errors.Text(), "");
    if (std::string(c.what) == "an obsolete date") {
      // 09:55:06 at six hours behind UTC is 15:55:06 on 7 December 2026. The comment inside the
      // time and the extra blanks around the colons have to be skipped to get there.
      EXPECT_EQ(cvpst::read_time_t_prop(bag, cvpst::pr_client_submit_time), 1796658906);
    }
    if (std::string(c.what) == "a sender with empty brackets") {
      // No display text in the address properties.
      EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_email_address).find(L"MAILER"), std::wstring::npos);
      EXPECT_EQ(Text(bag, cvpst::pr_sender_email_address).find(L"MAILER"), std::wstring::npos);
    }
    if (std::string(c.what) == "an address after a name without brackets") {
      // The whole text stays as the name while the address is picked out of it, for both the
      // sender and the represented sender.
      EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_name), L"Big Bug bb@bug.com");
      EXPECT_EQ(Text(bag, cvpst::pr_sender_email_address), L"bb@bug.com");
    }
  }
}

// The line break before a boundary belongs to the boundary, whatever follows the boundary line:
// CR LF, LF or the end of the message.
TEST_F(Bodies, LastPartEndsBeforeTheLineBreakOfItsBoundary) {
  // Ends just after the header of the second part, so each tail below begins with that part's data
  // and decides how the message ends.
  const std::string head =
      "From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n";
  const std::string data = "123456789012345678";
  const struct {
    const char* what;
    // What follows the head: the data, and then the end of the message in one of several forms,
    // some without any line end after the boundary.
    std::string tail;
    // Exactly the data that must be stored. Only one line break goes with the boundary, so a CR of
    // the data's own stays, and a last line with an unknown boundary is data along with the break
    // before it.
    std::string want;
  } cases[] = {
      {"closing boundary, then the end", data + "\r\n--b--", data},
      {"closing boundary with blanks, then the end", data + "\r\n--b-- \t", data},
      {"closing boundary and CR LF", data + "\r\n--b--\r\n", data},
      {"a part boundary, then the end", data + "\r\n--b", data},
      {"LF lines, closing boundary, then the end", data + "\n--b--", data},
      {"a CR of the data's own before the line break", data + "\r\r\n--b--", data + "\r"},
      {"a last line like a boundary that no boundary parameter names", data + "\r\n--zz--", data + "\r\n--zz--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = pst.NewMessage();
    EXPECT_EQ(ConvertMIMEBytes(head + c.tail, &pst.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
    // Stays empty if no attachment has the expected name, so a missing attachment fails the
    // comparison below.
    std::vector<unsigned char> got;
    for (unsigned long long r = 0; r < m->get_attachment_rows(); ++r) {
      auto a = m->make_attachment(r);
      // Looked up by name and not by row, so the check does not depend on which other parts became
      // attachments.
      if (Text(a->get_property_bag(), cvpst::pr_attach_filename) == L"a.bin")
        got = a->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want);
  }
}
