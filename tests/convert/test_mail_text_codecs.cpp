/*
 * Checks the text encoders that mail and calendar output go through: header words, base64,
 * quoted-printable, mailbox addresses, and escaped and folded content lines. Fixed cases pin the
 * exact output at the edges, such as line limits, padding, empty input and embedded NULs. The
 * CodecsAgainstPython tests then write generated inputs beside their encoded forms into a
 * temporary directory and have a Python checker decode them, so encoder and decoder do not share
 * code. Most encoders append to a string or stream given by the caller, which is why the tests
 * clear or recreate the output between calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "TestSupport.h"
#include "convert/MailTextCodecs.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace {

// Collects the stream output unchanged, so expected values show exactly where soft breaks fall and
// that no line end is added after the last byte.
std::string QP(const std::string& text) {
  std::ostringstream os;
  WriteQuotedPrintable(text, os);
  return os.str();
}

// Starts from an empty string, so with fold set the column count begins at zero and the expected
// fold positions can be counted from the first character.
std::string Escaped(const std::string& utf8, bool fold) {
  std::string out;
  AppendContentLineText(utf8, fold, out);
  return out;
}

}  // namespace

// The result is true when the text went out literally and false when it became an encoded word.
// The flag asks for quotes around literal text.
TEST(EncodeHeaderWord, PlainQuotedEncodedAndEmpty) {
  std::string out = "x";
  EXPECT_TRUE(EncodeHeaderWord(L"Jane Doe", true, out));
  // The leading x was there before the call: the function appends and does not replace.
  EXPECT_EQ(out, "x\"Jane Doe\"");

  out.clear();
  EXPECT_TRUE(EncodeHeaderWord(L"plain", false, out));
  EXPECT_EQ(out, "plain");

  // One accented letter: the whole text becomes one encoded word.
  out.clear();
  EXPECT_FALSE(EncodeHeaderWord(L"Ren\u00e9 Smith", true, out));
  EXPECT_EQ(out, "=?utf-8?B?" + EncodeBase64("Ren\xc3\xa9 Smith", 11) + "?=");

  // An empty text leaves what the caller had.
  out = "kept";
  EXPECT_TRUE(EncodeHeaderWord(L"", true, out));
  EXPECT_EQ(out, "kept");
}

TEST(EncodeHeaderWord, QuotesBackslashesAndLineBreaksAreSafe) {
  std::string out;
  EXPECT_TRUE(EncodeHeaderWord(L"a \"b\" \\c", true, out));
  // Inside the quotes each quote and backslash gains a backslash, so a "b" \c stays a literal
  // quoted string and needs no encoding.
  EXPECT_EQ(out, "\"a \\\"b\\\" \\\\c\"");

  // CR and LF never reach the header: such a name is encoded.
  out.clear();
  EXPECT_FALSE(EncodeHeaderWord(L"Evil\r\nBcc: x@y.z", true, out));
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
}

// Unlike EncodeHeaderWord, the value is both input and output. It is replaced as a whole when any
// part needs encoding, and stays untouched with a true result otherwise.
TEST(EncodeHeaderValueInPlace, EncodesOnlyWhatNeedsIt) {
  std::string v = "Hello world";
  EXPECT_TRUE(EncodeHeaderValueInPlace(v));
  EXPECT_EQ(v, "Hello world");

  std::string empty;
  EXPECT_TRUE(EncodeHeaderValueInPlace(empty));
  EXPECT_EQ(empty, "");

  v = "line\nbreak";
  EXPECT_FALSE(EncodeHeaderValueInPlace(v));
  EXPECT_EQ(v, "=?utf-8?B?" + EncodeBase64("line\nbreak", 10) + "?=");

  // A NUL byte no longer hides a CR behind it.
  v = std::string("a\0b\rc", 5);
  EXPECT_FALSE(EncodeHeaderValueInPlace(v));
  // The search set needs its explicit length of 3; as a plain literal it would end at the NUL and
  // leave that byte unchecked.
  EXPECT_EQ(v.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
}

TEST(Base64, GroupsPaddingAndLines) {
  EXPECT_EQ(EncodeBase64("", 0), "");
  EXPECT_EQ(EncodeBase64("abc", 3), "YWJj");
  EXPECT_EQ(EncodeBase64("a", 1), "YQ==");
  EXPECT_EQ(EncodeBase64("ab", 2), "YWI=");

  // 114 bytes are two full lines: 57 bytes make 19 groups of three, and 19 * 4 = 76 characters.
  const std::string bytes(114, '\xfe');
  std::ostringstream os;
  WriteBase64Lines(bytes.data(), bytes.size(), os, "\r\n");
  const std::string line = EncodeBase64(bytes.data(), 57);
  ASSERT_EQ(line.size(), 76u);
  // The line end stands between lines only, so the last line has none and a caller must add its
  // own.
  EXPECT_EQ(os.str(), line + "\r\n" + line);

  std::ostringstream shortOut;
  WriteBase64Lines("xy", 2, shortOut, "\n");
  EXPECT_EQ(shortOut.str(), "eHk=");
}

TEST(QuotedPrintable, SoftBreaksSpacesAndLineEnds) {
  // A full line is 75 characters plus the "=" of the soft break, 76 in all; the remaining 5 go to
  // the next line.
  EXPECT_EQ(QP(std::string(80, 'a')), std::string(75, 'a') + "=\r\n" + std::string(5, 'a'));
  EXPECT_EQ(QP("end "), "end=20");
  EXPECT_EQ(QP("end \r"), "end=20");  // the trailing CR is dropped, so the space is the last byte
  // Line breaks inside the text are escaped as data bytes. Only a CR at the very end is dropped,
  // as in the case above.
  EXPECT_EQ(QP("a\r\nb"), "a=0D=0Ab");
  // Spaces and tabs stay literal while something follows them; at the end of the text a space must
  // become =20, because trailing white space may be lost in transport.
  EXPECT_EQ(QP("x=y\t z"), "x=3Dy\t z");
  EXPECT_EQ(QP("\xc3\xa9"), "=C3=A9");

  // The escapes of one UTF-8 character stay on one line, and no line exceeds 76 characters.
  const std::string text = std::string(73, 'a') + "\xe2\x82\xac" + std::string(74, 'b') + "=";
  const std::string qp = QP(text);
  // After 73 letters the nine characters of =E2=82=AC would reach column 82, so the soft break
  // comes before the whole group.
  EXPECT_NE(qp.find("=\r\n=E2=82=AC"), std::string::npos) << qp;
  std::istringstream lines(qp);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 77u) << l;  // 76 + the CR
}

// An address of type SMTP or of no type is used directly; for type EX the separate SMTP address is
// taken instead. The fallback counts only if it looks like an address, so "no address" leaves just
// the name. Without a name the address doubles as the display name, and with nothing at all the
// output stays empty.
TEST(FormatMailboxAddress, ChoosesTheAddress) {
  struct Case {
    std::wstring name, email, type, smtp, fallback;
    std::string want;
  } cases[] = {
      {L"Jane", L"jane@x.org", L"SMTP", L"", L"", "\"Jane\" <jane@x.org>"},
      {L"Jane", L"jane@x.org", L"", L"", L"", "\"Jane\" <jane@x.org>"},
      {L"", L"/o=ex/cn=jane", L"EX", L"jane@x.org", L"", "\"jane@x.org\" <jane@x.org>"},
      {L"Jane", L"", L"", L"", L"jane@x.org", "\"Jane\" <jane@x.org>"},
      {L"Jane", L"", L"", L"", L"no address", "\"Jane\""},
      {L"", L"", L"", L"", L"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    FormatMailboxAddress(c.name, c.email, c.type, c.smtp, c.fallback, out);
    EXPECT_EQ(out, c.want) << WStringToUTF8(c.name) << " / " << WStringToUTF8(c.email);
  }
  std::string out;
  FormatMailboxAddress(L"Zo\u00eb", L"zoe@x.org", L"SMTP", L"", L"", out);
  EXPECT_EQ(out, "=?utf-8?B?" + EncodeBase64("Zo\xc3\xab", 4) + "?= <zoe@x.org>");
}

// Only the name is encoded: an address stands in its brackets as it is, in UTF-8, never as
// encoded words, and without control characters that would break the line.
TEST(FormatMailboxAddress, WritesNonASCIIAddressesAsUTF8) {
  const std::string name = "=?utf-8?B?" + EncodeBase64("J\xc3\xb6rg", 5) + "?=";
  // The literal is split after \xbc because the c of "cher" is a hex digit and would otherwise be
  // read as part of the escape.
  const std::string address = "j\xc3\xb6rg@b\xc3\xbc" "cher.example";
  // With an empty name the address is also the display name, and in that place it is encoded like
  // any other non-ASCII name.
  const std::string asName = "=?utf-8?B?" + EncodeBase64(address.data(), address.size()) + "?=";
  struct Case {
    std::wstring name, email, type, smtp;
    std::string want;
  } cases[] = {
      {L"J\u00f6rg", L"j\u00f6rg@b\u00fccher.example", L"SMTP", L"", name + " <" + address + ">"},
      {L"", L"j\u00f6rg@b\u00fccher.example", L"SMTP", L"", asName + " <" + address + ">"},
      {L"J\u00f6rg", L"/o=ex/cn=j", L"EX", L"j\u00f6rg@b\u00fccher.example", name + " <" + address + ">"},
      {L"J\u00f6rg", L"j\u00f6rg@b\u00fccher.exa\r\nmple", L"SMTP", L"", name + " <" + address + ">"},
  };
  for (const Case& c : cases) {
    std::string out;
    FormatMailboxAddress(c.name, c.email, c.type, c.smtp, L"", out);
    EXPECT_EQ(out, c.want) << WStringToUTF8(c.name) << " / " << WStringToUTF8(c.email);
    // An encoded word inside the angle brackets would start with "<=?", so this catches one
    // whatever the name looks like.
    EXPECT_EQ(out.find("<=?"), std::string::npos) << out;
  }
}

// The dot must come after the '@': "a.b@c" has both characters but in the wrong order.
TEST(LooksLikeEmailAddress, NeedsAtThenDot) {
  EXPECT_TRUE(LooksLikeEmailAddress("a@b.c"));
  EXPECT_FALSE(LooksLikeEmailAddress("a.b@c"));
  EXPECT_FALSE(LooksLikeEmailAddress("abc"));
  EXPECT_TRUE(LooksLikeEmailAddress(L"x@y.z"));
  // The casts choose the wide or narrow form, which a bare nullptr could not do. Null is a valid
  // argument and answers false.
  EXPECT_FALSE(LooksLikeEmailAddress(static_cast<const wchar_t*>(nullptr)));
  EXPECT_FALSE(LooksLikeEmailAddress(static_cast<const char*>(nullptr)));
  // A text with its length reads past a NUL, as PST strings may hold one.
  EXPECT_TRUE(LooksLikeEmailAddress(std::wstring(L"x\0@y.z", 6)));
  EXPECT_FALSE(LooksLikeEmailAddress(std::wstring(L"x.y@z\0", 6)));
}

TEST(ContentLineText, EscapeFoldUnescapeSplit) {
  // CRLF, a lone LF and a lone CR each become a single \n escape, so CRLF does not count twice.
  EXPECT_EQ(Escaped("a,b;c\\d\ne\r\nf\rg", false), "a\\,b\\;c\\\\d\\ne\\nf\\ng");

  std::string folded;
  EscapeICalendarText(std::wstring(200, L'x'), folded);
  // Each piece holds 74 bytes, which with the leading space of a continuation line makes 75: 74 +
  // 74 + 52 = 200.
  EXPECT_EQ(folded, std::string(74, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + std::string(52, 'x'));

  // Neither an escape nor a UTF-8 character is split by a fold.
  const std::string escapes = Escaped(std::string(73, 'x') + "," + "\n", true);
  // The comma's escape takes two bytes and 73 + 2 exceeds 74, so the fold comes one byte early and
  // the pair moves to the next line.
  EXPECT_EQ(escapes, std::string(73, 'x') + "\r\n \\,\\n");
  const std::string accents = Escaped(std::string(73, 'x') + "\xc3\xa9", true);
  EXPECT_EQ(accents, std::string(73, 'x') + "\r\n \xc3\xa9");

  // Both \N and \n give a line break, an unknown escape such as \t loses only its backslash, and a
  // lone backslash at the end is dropped.
  EXPECT_EQ(UnescapeContentLineValue("a\\Nb\\nc\\td\\\\e\\,f\\"), "a\nb\nctd\\e,f");
  // A separator at the end yields a last empty element, and an empty text yields one empty
  // element, not an empty list.
  EXPECT_EQ(SplitContentLineValueList("a;b\\;c;"), (std::vector<std::string>{"a", "b;c", ""}));
  EXPECT_EQ(SplitContentLineValueList(""), (std::vector<std::string>{""}));
  // The first backslash escapes the second, so the semicolon after them is a real separator.
  // Looking only at the character before it would get this wrong.
  EXPECT_EQ(SplitContentLineValueList("x\\\\;y"), (std::vector<std::string>{"x\\", "y"}));
}

TEST(ContentLineText, WholeLinesFoldAt75BytesWithoutSplittingCharacters) {
  auto fold = [](const std::string& lines) {
    std::ostringstream os;
    WriteFoldedContentLines(lines, os);
    return os.str();
  };
  // The line is 13 + 70 + 20 = 103 bytes, so it folds once, after byte 75. The empty line and the
  // short SUMMARY before it pass through, and the count starts again at each line end.
  const std::string attendee = "ATTENDEE;CN=\"" + std::string(70, 'n') + "\":mailto:a@b.example";
  const std::string folded = fold("\r\nSUMMARY:x" + std::string("\r\n") + attendee + "\r\n");
  EXPECT_EQ(folded, "\r\nSUMMARY:x\r\n" + attendee.substr(0, 75) + "\r\n " + attendee.substr(75) + "\r\n");
  // Unfolding gives back the input; no physical line passes 75 bytes.
  std::string wide = "LOCATION:" + std::string(65, 'x');
  // The prefix is 9 + 65 = 74 bytes, so the first two-byte character would straddle byte 75 and
  // the fold has to come before it.
  for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";
  const std::string out = fold(wide);
  std::string unfolded;
  size_t pos = 0, longest = 0;
  // Each step skips the three bytes of CRLF and space. The space belongs to the next physical
  // line, so every line but the first counts one byte more.
  for (size_t nl; (nl = out.find("\r\n ", pos)) != std::string::npos; pos = nl + 3) {
    longest = std::max(longest, nl - pos + (pos ? 1 : 0));
    unfolded += out.substr(pos, nl - pos);
    // A byte of the form 10xxxxxx continues a UTF-8 character; finding one right after a fold
    // would mean the character was cut.
    EXPECT_NE(static_cast<unsigned char>(out[nl + 3]) & 0xC0, 0x80u) << "a fold split a character";
  }
  unfolded += out.substr(pos);
  longest = std::max(longest, out.size() - pos + 1);
  EXPECT_EQ(unfolded, wide);
  EXPECT_LE(longest, 75u);
  EXPECT_EQ(fold("SHORT:1"), "SHORT:1");
}

// 10,000 random inputs through base64 and quoted-printable, decoded by Python.
TEST(CodecsAgainstPython, Base64AndQuotedPrintableRoundTrip) {
  CV_REQUIRE_PYTHON();
  // The fixed seed makes the engine repeat its sequence, so a failing input can be produced again.
  std::mt19937 rng(20261213);
  cvtest::TempDir dir;
  std::string cases;
  for (int i = 0; i < 10000; ++i) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, i % 10 == 0 ? 400 : 120)(rng);
    std::string input;
    const int flavour = i % 3;  // random bytes, text with line breaks, UTF-8 text
    static const char* const kPieces[] = {"a", " ", "\t", "=", "\r\n", "\n", "\r", "\xc3\xa9", "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80", "From ", ".", "z"};
    // The last flavour adds pieces of up to five bytes, so an input may pass the chosen size by up
    // to four; the size is a target, not a limit.
    while (input.size() < size) {
      if (flavour == 0) input += static_cast<char>(rng() & 0xFF);
      else if (flavour == 1) input += static_cast<char>(std::uniform_int_distribution<int>(9, 126)(rng));
      else input += kPieces[rng() % std::size(kPieces)];
    }
    cases += "b64 " + Hex(input) + " " + Hex(EncodeBase64(input.data(), input.size())) + "\n";
    cases += "qp " + Hex(input) + " " + Hex(QP(input)) + "\n";
  }
  cvtest::WriteFileBytes(dir / "cases.txt", cases);
  // Each of the 10,000 inputs adds one base64 and one quoted-printable line, hence 20,000.
  EXPECT_EQ(RunChecker("b64qp " + cvtest::ShellQuote((dir / "cases.txt").string())), "OK 20000\n");
}

TEST(CodecsAgainstPython, EncodedWordsAndMailboxesDecode) {
  CV_REQUIRE_PYTHON();
  std::mt19937 rng(7);
  static const wchar_t* const kPieces[] = {L"a", L"Z", L" ", L"\u00e9", L"\u00fc", L"\u4e2d", L"\u6587",
                                           L"\U0001F600", L"\"", L"\\", L"\r\n", L"\n", L"x.y", L"\u0416"};
  cvtest::TempDir dir;
  std::string words, mailboxes;
  for (int i = 0; i < 500; ++i) {
    std::wstring text;
    const std::size_t count = 1 + rng() % (i % 5 == 0 ? 120 : 12);
    for (std::size_t k = 0; k < count; ++k) text += kPieces[rng() % std::size(kPieces)];
    std::string value;
    EncodeHeaderWord(text, false, value);
    const bool asciiPrintable = text.find_first_not_of(L" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~") == std::wstring::npos;
    // Printable ASCII is written literally here and holds no encoded word to decode, so only the
    // other texts are listed.
    if (!asciiPrintable) words += Hex(WStringToUTF8(text)) + " " + Hex(value) + "\n";

    std::string mailbox;
    FormatMailboxAddress(text, L"user" + std::to_wstring(i) + L"@example.org", L"SMTP", L"", L"", mailbox);
    // Python's parseaddr drops the line breaks of a name that was not encoded; ours always are.
    mailboxes += Hex(WStringToUTF8(text)) + " " + Hex("user" + std::to_string(i) + "@example.org") + " " +
                 Hex(mailbox) + "\n";
  }
  std::string value = "Subject line with \xc3\xa9 and a long tail " + std::string(200, 'q') + " \xe2\x82\xac";
  // The call below overwrites value, so the text to compare with must be copied first.
  const std::string original = value;
  EncodeHeaderValueInPlace(value);
  words += Hex(original) + " " + Hex(value) + "\n";

  cvtest::WriteFileBytes(dir / "words.txt", words);
  cvtest::WriteFileBytes(dir / "mailboxes.txt", mailboxes);
  // The number of word cases depends on the random texts, so only the start of the answer is
  // compared. Mailboxes get one line per round, so their count is exact.
  EXPECT_EQ(RunChecker("words " + cvtest::ShellQuote((dir / "words.txt").string())).substr(0, 3), "OK ");
  EXPECT_EQ(RunChecker("mailbox " + cvtest::ShellQuote((dir / "mailboxes.txt").string())), "OK 500\n");
}

// A VEVENT whose text went through our escaping and folding reads back equal in icalendar.
TEST(CodecsAgainstPython, ICalendarTextReadsBack) {
  CV_REQUIRE_PYTHON();
  std::wstring text;
  // 200 two-byte letters are 400 bytes, enough for several folds inside a run of multi-byte
  // characters.
  for (int i = 0; i < 200; ++i) text += L"\u00e9";
  text += L", commas; semicolons\nnew line\\backslash\n";
  for (int i = 0; i < 30; ++i) text += L"x,;\u00e9\u4e2d ";
  std::string escaped;
  EscapeICalendarText(text, escaped);
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Test//EN\r\nBEGIN:VEVENT\r\n"
                          "UID:1@corvane.test\r\nDTSTAMP:20200101T000000Z\r\nDTSTART:20200101T100000Z\r\n"
                          "SUMMARY:" + escaped + "\r\nDESCRIPTION:" + escaped + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "event.ics", ics);
  // The expected text is the one from before escaping, so the check covers unfolding and
  // unescaping together.
  cvtest::WriteFileBytes(dir / "expected.txt", WStringToUTF8(text));
  EXPECT_EQ(RunChecker("vevent " + cvtest::ShellQuote((dir / "event.ics").string()) + " " +
                       cvtest::ShellQuote((dir / "expected.txt").string())),
            "OK 1\n");
}
