// The iCalendar and vCard parsers: component events, refused lines, TYPE classes, charsets
// and the folding of vCard 2.1.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "formats/ContentLineParsers.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Built from the string's iterators, so zero bytes in the text are kept and the data has its own
// copy.
std::shared_ptr<CVMemoryData> Text(const std::string& text) {
  return std::make_shared<CVMemoryData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// Every event as one line: "B2", "E2", "P NAME [A=x] = value".
template <class Parser>
class Recording : public Parser {
 public:
  std::string events;
  // Parameters are logged in the order the record holds them. A bare one has an empty value and
  // shows as "[A=]", so this log does not tell it from a parameter written with an empty value.
  void OnProperty(const ContentLineRecord& record, const std::string& value) override {
    events += "P " + record.name;
    for (const auto& [name, v] : record.parameters) events += " [" + name + "=" + v + "]";
    events += " = " + value + "\n";
  }
  // Appended in steps: GCC 12 warns of an overlapping copy in "literal" + a new string
  // (-Wrestrict, a false positive).
  void OnComponentBegin(int code) override { ((events += 'B') += std::to_string(code)) += '\n'; }
  void OnComponentEnd(int code) override { ((events += 'E') += std::to_string(code)) += '\n'; }
  // Clears the log with the parser's own state, so after a second Parse the log holds the events
  // of the second text alone. SecondParseStartsEmpty depends on this.
  void Reset() override {
    Parser::Reset();
    events.clear();
  }
};

// The result is 0 for a text read to its end and 2 for one that was refused. The events are those
// delivered up to that point, so a refused text can still have some.
struct Case {
  const char* what;
  std::string text;
  int result;
  std::string events;
};

// The array is taken by reference so that its length is deduced and every case runs. Each case
// gets a new parser: no open component or folding mode passes from one to the next.
template <class Parser, size_t N>
void ExpectEvents(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    Recording<Parser> parser;
    EXPECT_EQ(parser.Parse(Text(c.text)), c.result) << c.what;
    EXPECT_EQ(parser.events, c.events) << c.what;
  }
}

// In these logs 0 stands for VCALENDAR, 2 for VEVENT and 3 for VALARM. A component without a code
// logs no begin or end, yet its properties are still delivered: SUMMARY:t inside VTODO arrives
// between B0 and E0. An END must match the innermost open component. With VALARM open, the first
// END:VEVENT logs nothing, ACTION still arrives, and the later END lines give E3 and then E2.
TEST(ContentLineParsers, ICalendarComponents) {
  const Case cases[] = {
      {"nesting", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\nEND:VCALENDAR\n", 0,
       "B0\nB2\nP SUMMARY = x\nE2\nE0\n"},
      {"any case", "begin:vevent\nend:Vevent\n", 0, "B2\nE2\n"},
      {"trailing space is no name", "BEGIN:VEVENT \nEND:VEVENT\n", 0, ""},
      {"unknown components change nothing", "BEGIN:VCALENDAR\nBEGIN:VTODO\nSUMMARY:t\nEND:VTODO\nEND:VCALENDAR\n", 0,
       "B0\nP SUMMARY = t\nE0\n"},
      {"mismatched END ignored",
       "BEGIN:VEVENT\nBEGIN:VALARM\nEND:VEVENT\nACTION:x\nEND:VALARM\nEND:VEVENT\n", 0,
       "B2\nB3\nP ACTION = x\nE3\nE2\n"},
      {"END with nothing open", "BEGIN:VTODO\nEND:VCALENDAR\nX:1\n", 0, "P X = 1\n"},
      {"escapes left as written", "BEGIN:VEVENT\nSUMMARY:a\\,b\\nc\n", 0, "B2\nP SUMMARY = a\\,b\\nc\n"},
      {"parameters in order, bare ones empty", "BEGIN:VEVENT\nX;B=2;A;C=\"q r\":v\n", 0,
       "B2\nP X [B=2] [A=] [C=q r] = v\n"},
      {"rejected line ends the parse", "BEGIN:VEVENT\nSUMMARY:a\nX;:b\nDESCRIPTION:c\n", 2,
       "B2\nP SUMMARY = a\n"},
      {"byte-order mark", "\xEF\xBB\xBF" "BEGIN:VEVENT\nEND:VEVENT\n", 0, "B2\nE2\n"},
      // vCalendar 1.0 folds the RFC 822 way, like vCard 2.1.
      {"vCalendar 1.0 folding", "BEGIN:VCALENDAR\nVERSION:1.0\nBEGIN:VEVENT\nSUMMARY:a\n b\n", 0,
       "B0\nP VERSION = 1.0\nB2\nP SUMMARY = a b\n"},
  };
  ExpectEvents<ICSParser>(cases);
}

// For this parser code 0 is VCARD, while VCALENDAR is unknown and logs no begin or end.
// Quoted-printable is undone before the charset is converted: "=FC" becomes the byte FC, which is
// u-umlaut in ISO-8859-1 and C3 BC in UTF-8. The folding mode follows the VERSION line of the card
// being read, so "ab", line end, " cd" gives "ab cd" in a 2.1 card and "abcd" in a 4.0 card after
// it.
TEST(ContentLineParsers, VCardTexts) {
  const Case cases[] = {
      {"one card", "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n", 0, "B0\nP FN = Ann\nE0\n"},
      {"unknown component", "BEGIN:VCALENDAR\nX:1\nEND:VCALENDAR\n", 0, "P X = 1\n"},
      // RFC 6350: nothing is inserted at a fold.
      {"3.0 folding", "BEGIN:VCARD\nVERSION:3.0\nNOTE:ab\n cd\nEND:VCARD\n", 0,
       "B0\nP VERSION = 3.0\nP NOTE = abcd\nE0\n"},
      // vCard 2.1 folds at white space and keeps it.
      {"2.1 folding", "BEGIN:VCARD\nVERSION:2.1\nNOTE:ab\n cd\nEND:VCARD\n", 0,
       "B0\nP VERSION = 2.1\nP NOTE = ab cd\nE0\n"},
      {"2.1 mode ends with the card",
       "BEGIN:VCARD\nVERSION:2.1\nEND:VCARD\nBEGIN:VCARD\nVERSION:4.0\nNOTE:ab\n cd\nEND:VCARD\n", 0,
       "B0\nP VERSION = 2.1\nE0\nB0\nP VERSION = 4.0\nP NOTE = abcd\nE0\n"},
      {"charset converted to UTF-8",
       "BEGIN:VCARD\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\nEND:VCARD\n", 0,
       "B0\nP N [CHARSET=ISO-8859-1] [ENCODING=QUOTED-PRINTABLE] = M\xC3\xBCller;J\xC3\xBCrgen\nE0\n"},
      {"windows code page", "BEGIN:VCARD\nNOTE;CHARSET=windows-1252:\x80\nEND:VCARD\n", 0,
       "B0\nP NOTE [CHARSET=windows-1252] = \xE2\x82\xAC\nE0\n"},
      {"UTF-8 charset untouched", "BEGIN:VCARD\nN;CHARSET=UTF-8:\xC3\xA9\nEND:VCARD\n", 0,
       "B0\nP N [CHARSET=UTF-8] = \xC3\xA9\nE0\n"},
      {"unknown charset leaves the bytes", "BEGIN:VCARD\nN;CHARSET=x-none:\xE9\nEND:VCARD\n", 0,
       "B0\nP N [CHARSET=x-none] = \xE9\nE0\n"},
      {"2.1 photo ended by a blank line",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nPHOTO;TYPE=GIF;ENCODING=BASE64:\r\n    QUJD\r\n    REVG\r\n\r\nEND:VCARD\r\n", 0,
       "B0\nP VERSION = 2.1\nP PHOTO [TYPE=GIF] [ENCODING=BASE64] = ABCDEF\nE0\n"},
  };
  ExpectEvents<VCFParser>(cases);
}

TEST(ContentLineParsers, LinesBeforeBeginGoToTheErrorStream) {
  cvtest::CapturedErrors errors;
  Recording<VCFParser> parser;
  // Standard output is captured as well, to show that the message goes to the error stream alone.
  testing::internal::CaptureStdout();
  // A line before BEGIN is reported and dropped but does not end the parse: the result is still 0
  // and the card after it is delivered.
  EXPECT_EQ(parser.Parse(Text("VERSION:3.0\nBEGIN:VCARD\nFN:a\nEND:VCARD\n")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(errors.Text(), "ERROR:Property encountered with no BEGIN:\n");
  EXPECT_EQ(parser.events, "B0\nP FN = a\nE0\n");

  // Both lines are refused and the capture keeps adding up, so one message from the first parse
  // and two from this one make three.
  EXPECT_EQ(parser.Parse(Text("A:1\nB:2\n")), 0);
  EXPECT_EQ(parser.events, "");
  EXPECT_EQ(errors.Text(), std::string() +
                               "ERROR:Property encountered with no BEGIN:\n"
                               "ERROR:Property encountered with no BEGIN:\n"
                               "ERROR:Property encountered with no BEGIN:\n");
}

TEST(ContentLineParsers, SecondParseStartsEmpty) {
  Recording<ICSParser> parser;
  // Both components are left open at the end of the text, which is no error.
  EXPECT_EQ(parser.Parse(Text("BEGIN:VEVENT\nBEGIN:VALARM\n")), 0);
  // Nothing of the first text is open any more: this END closes nothing, the line before
  // BEGIN is refused.
  cvtest::CapturedErrors errors;
  EXPECT_EQ(parser.Parse(Text("X:1\nBEGIN:VCALENDAR\nEND:VALARM\n")), 0);
  EXPECT_EQ(parser.events, "B0\n");
  EXPECT_EQ(errors.Text(), "ERROR:Property encountered with no BEGIN:\n");
}

// The length passed is 2147483648, one more than an int can hold, while the array has only 14
// bytes with its terminator. A parser that began to read by that length would run past the array,
// so the refusal has to come first.
TEST(ContentLineParsers, TextsBeyondTwoGiBAreRefused) {
  Recording<ICSParser> parser;
  const unsigned char text[] = "BEGIN:VEVENT\n";
  // The length is checked before a byte is read.
  EXPECT_EQ(parser.ParseBytes(text, static_cast<size_t>(INT_MAX) + 1), 2);
  EXPECT_EQ(parser.events, "");
}

TEST(ContentLineParsers, TypeParameter) {
  struct TypeCase {
    ContentLineParameters parameters;
    // 0 is home, and also the answer when no type is given; 1 is work; 2 is another type such as
    // CELL.
    int kind;
  };
  // In a TYPE list the first entry that is not empty decides: "WORK,VOICE" gives 1, "VOICE,WORK"
  // gives 2 and ",,work" gives 1. A list of nothing but commas is passed over for the next TYPE.
  // Among bare names VOICE and PREF decide nothing, so VOICE followed by work gives 1, and VOICE
  // with QUOTED-PRINTABLE stays at 0.
  const TypeCase cases[] = {
      {{{"TYPE", "WORK,VOICE"}}, 1},
      {{{"type", "home"}}, 0},
      {{{"TYPE", "CELL"}}, 2},
      {{{"TYPE", "VOICE,WORK"}}, 2},
      {{{"TYPE", ",,work"}}, 1},
      {{{"TYPE", ","}, {"TYPE", "WORK"}}, 1},
      {{}, 0},
      {{{"PREF", "1"}}, 0},
      // vCard 2.1 bare types
      {{{"WORK", ""}, {"VOICE", ""}}, 1},
      {{{"VOICE", ""}, {"work", ""}}, 1},
      {{{"PREF", ""}, {"HOME", ""}}, 0},
      {{{"CELL", ""}}, 2},
      {{{"VOICE", ""}, {"QUOTED-PRINTABLE", ""}}, 0},
      {{{"TYPE", "HOME"}, {"WORK", ""}}, 0},
  };
  for (const TypeCase& c : cases) {
    std::string shown;
    // The parameters joined as text serve as the label of a failed case.
    for (const auto& [n, v] : c.parameters) shown += n + "=" + v + ";";
    EXPECT_EQ(VCFParser::GetTypeParameter(c.parameters), c.kind) << shown;
  }
}

}  // namespace
