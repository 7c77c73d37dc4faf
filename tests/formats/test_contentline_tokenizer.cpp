// The content-line tokenizer: unfolding, parameters, quoting, value decoding and rejections.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "formats/ContentLineParser.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Every callback as text: "P NAME [A=x][B]" for a property (a parameter without value in
// brackets alone), "V <bytes>" for value bytes, "E" for the end of a value.
struct Recorder {
  std::string events;
  // Static, because the parser takes plain function pointers; self is the pointer given as user
  // data. The params array holds name and value in turn and ends at a null name, hence the step of
  // two. A null value is a parameter without "=", logged as "[A]", while an empty one is logged as
  // "[A=]".
  static void Property(void* self, const char* name, char** params) {
    std::string& out = static_cast<Recorder*>(self)->events;
    out += "P ";
    out += name;
    for (char** p = params; p[0]; p += 2) {
      out += " [";
      out += p[0];
      if (p[1]) out += std::string("=") + p[1];
      out += "]";
    }
    out += "\n";
  }
  // A null pointer marks the end of the value. Otherwise the length counts, not a terminator, so
  // decoded zero bytes reach the log. Each call adds its own "V" line, so the expected texts also
  // check that a value arrives in one piece, even over folds.
  static void Value(void* self, const char* bytes, int length) {
    std::string& out = static_cast<Recorder*>(self)->events;
    if (bytes) out += "V " + std::string(bytes, static_cast<size_t>(length)) + "\n";
    else out += "E\n";
  }
};

// Here 1 means the text was accepted and 0 that it was rejected, unlike the 0 and 2 of the parsers
// built for iCalendar and vCard.
struct Outcome {
  int result;
  std::string events;
};

// Hands the whole text over in one call. With final at 1 the end of the text also ends the last
// line; with 0 that line stays open.
Outcome Tokenize(const std::string& text, bool foldKeepsSpace = false, int final = 1) {
  Recorder recorder;
  ContentLineParser* p = content_line_parser_new(nullptr);
  // The recorder lives on this stack frame, which is enough because the parser is freed before the
  // function returns.
  content_line_parser_set_user_data(p, &recorder);
  content_line_parser_set_property_callback(p, &Recorder::Property);
  content_line_parser_set_value_callback(p, &Recorder::Value);
  // Set before the parse, since it decides what each fold in the text leaves behind.
  content_line_parser_set_fold_keeps_space(p, foldKeepsSpace);
  int result = content_line_parser_parse(p, text.data(), static_cast<int>(text.size()), final);
  // The events are in the recorder, not in the parser, so they can be returned after this.
  content_line_parser_free(p);
  return {result, recorder.events};
}

struct Case {
  const char* what;
  std::string text;
  int result;
  std::string events;
  // Last and with a default, so that only the vCard 2.1 cases need to name it.
  bool foldKeepsSpace = false;
};

// An empty value gives "E" with no "V" before it. Decoding takes in the line structure too: in
// "a=3Db=", line end, "c", the "=3D" becomes "=" and the soft break vanishes, which leaves "a=bc".
// An escape with one valid digit keeps that digit's value and uses up the other character, so
// "=4G" gives the single byte 04. A line end inside parameters does not end them: "X;A=1", line
// end, "B=2:v" is one property whose A is "1B=2".
TEST(ContentLineTokenizer, CutsUnfoldsAndDecodes) {
  const Case cases[] = {
      {"three lines", "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n", 1,
       "P BEGIN\nV VCARD\nE\nP FN\nV Ann\nE\nP END\nV VCARD\nE\n"},
      {"LF line ends", "FN:Ann\nN:x\n", 1, "P FN\nV Ann\nE\nP N\nV x\nE\n"},
      // RFC 5545/6350: the line end and one white-space byte go, nothing is inserted.
      {"fold removes one space", "NOTE:abc\r\n def", 1, "P NOTE\nV abcdef\nE\n"},
      {"fold keeps further spaces", "NOTE:abc\r\n  def", 1, "P NOTE\nV abc def\nE\n"},
      {"fold by tab", "NOTE:abc\r\n\tdef", 1, "P NOTE\nV abcdef\nE\n"},
      {"fold splits a UTF-8 character", "NOTE:\xC3\r\n \xA9", 1, "P NOTE\nV \xC3\xA9\nE\n"},
      {"fold inside the name", "DESCRIP\r\n TION:x", 1, "P DESCRIPTION\nV x\nE\n"},
      // RFC 822 folding (vCard 2.1) keeps the white space that starts the continuation.
      {"2.1 fold keeps its space", "NOTE:abc\r\n def", 1, "P NOTE\nV abc def\nE\n", true},
      {"2.1 fold keeps a tab", "NOTE:abc\r\n\tdef", 1, "P NOTE\nV abc\tdef\nE\n", true},
      {"leading value space dropped", "NOTE:   x", 1, "P NOTE\nV x\nE\n"},
      {"trailing value space kept", "NOTE:x   ", 1, "P NOTE\nV x   \nE\n"},
      {"empty value still ends", "NOTE:\r\n", 1, "P NOTE\nE\n"},
      {"space in parameters removed", "TEL;TYPE = HOME , WORK:1", 1, "P TEL [TYPE=HOME,WORK]\nV 1\nE\n"},
      {"escaped semicolon", "X;A=a\\;b:v", 1, "P X [A=a;b]\nV v\nE\n"},
      {"escaped backslash", "X;A=a\\\\b:v", 1, "P X [A=a\\b]\nV v\nE\n"},
      {"escape of a letter", "X;A=a\\nb;B=c:v", 1, "P X [A=anb] [B=c]\nV v\nE\n"},
      {"parameter without value", "X;A:v", 1, "P X [A]\nV v\nE\n"},
      // RFC 5545/6350 allow an empty parameter value; Apple Calendar writes 'X-TITLE=:geo:...'.
      {"empty parameter value", "X;A=:v\nN:after", 1, "P X [A=]\nV v\nE\nP N\nV after\nE\n"},
      {"empty value before ;", "X;A=;B:v", 1, "P X [A=] [B]\nV v\nE\n"},
      // Mozilla Calendar: the name, a blank line, then the rest of the line folded.
      {"blank line inside a name", "VERSION\n\n :2.0\nN:x", 1, "P VERSION\nV 2.0\nE\nP N\nV x\nE\n"},
      {"blank line inside parameters", "X;A=1\r\n\r\n ;B=2:v", 1, "P X [A=1] [B=2]\nV v\nE\n"},
      {"bare vCard 2.1 types", "TEL;WORK;VOICE:1", 1, "P TEL [WORK] [VOICE]\nV 1\nE\n"},
      // Quoted values: the quotes delimit; ':', ';' and white space inside are text.
      {"quoted value keeps space", "ORGANIZER;CN=\"Ann Lee\":mailto:a@b", 1,
       "P ORGANIZER [CN=Ann Lee]\nV mailto:a@b\nE\n"},
      {"quoted colon and semicolon", "X;A=\"a:b;c\";B=d:v", 1, "P X [A=a:b;c] [B=d]\nV v\nE\n"},
      {"quoted backslash is text", "X;A=\"C:\\dir\":v", 1, "P X [A=C:\\dir]\nV v\nE\n"},
      {"empty quoted value", "X;A=\"\":v", 1, "P X [A=]\nV v\nE\n"},
      {"fold inside quotes", "X;CN=\"Ann\r\n  Lee\":v", 1, "P X [CN=Ann Lee]\nV v\nE\n"},
      {"unclosed quote ends with its line", "X;A=\"ab\nY:v", 1, "P X [A=abY]\nV v\nE\n"},
      {"parameters run on into the next line", "X;A=1\nB=2:v", 1, "P X [A=1B=2]\nV v\nE\n"},
      {"name line without colon", "JUNK\nN:x", 1, "P N\nV x\nE\n"},
      {"blank lines", "\n\nN:x\n\n\nM:y", 1, "P N\nV x\nE\nP M\nV y\nE\n"},
      {"lone CR does not end a line", "N:a\rb", 1, "P N\nV ab\nE\n"},
      {"quoted-printable with soft break", "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=\r\nc", 1,
       "P NOTE [ENCODING=QUOTED-PRINTABLE]\nV a=bc\nE\n"},
      {"bare quoted-printable", "N;QUOTED-PRINTABLE:=C3=A9", 1, "P N [QUOTED-PRINTABLE]\nV \xC3\xA9\nE\n"},
      {"lower-case hex", "N;QUOTED-PRINTABLE:=c3=a9", 1, "P N [QUOTED-PRINTABLE]\nV \xC3\xA9\nE\n"},
      {"half a hex escape", "N;QUOTED-PRINTABLE:=4G", 1, "P N [QUOTED-PRINTABLE]\nV \x04\nE\n"},
      {"base64", "PHOTO;ENCODING=BASE64:QUJD", 1, "P PHOTO [ENCODING=BASE64]\nV ABC\nE\n"},
      {"base64 padded at line end", "PHOTO;ENCODING=BASE64:QUI", 1, "P PHOTO [ENCODING=BASE64]\nV AB\nE\n"},
      {"base64 over a fold", "PHOTO;ENCODING=BASE64:QUJD\r\n REVG", 1,
       "P PHOTO [ENCODING=BASE64]\nV ABCDEF\nE\n"},
      {"vCard 3.0 base64", "PHOTO;ENCODING=b:QUJD", 1, "P PHOTO [ENCODING=b]\nV ABC\nE\n"},
      {"a bare B is no encoding", "X;B:QUJD", 1, "P X [B]\nV QUJD\nE\n"},
      {"7bit left as it is", "X;ENCODING=7BIT:a=3D", 1, "P X [ENCODING=7BIT]\nV a=3D\nE\n"},
      // vCard 2.1 photos whose lines are not indented, ended by a blank line.
      {"unindented base64 lines", "PHOTO;BASE64:\r\nQUJD\r\nREVG\r\n\r\nEND:VCARD\r\n", 1,
       "P PHOTO [BASE64]\nV ABCDEF\nE\nP END\nV VCARD\nE\n"},
      {"base64 then a property", "PHOTO;BASE64:QUJD\r\nN:x\r\n", 1, "P PHOTO [BASE64]\nV ABC\nE\nP N\nV x\nE\n"},
  };
  for (const Case& c : cases) {
    Outcome got = Tokenize(c.text, c.foldKeepsSpace);
    EXPECT_EQ(got.result, c.result) << c.what;
    EXPECT_EQ(got.events, c.events) << c.what;
  }
}

// Neither character after "=" is a hex digit, yet both are used up and one zero byte comes out.
TEST(ContentLineTokenizer, ZeroByteFromAHexEscapeWithoutDigits) {
  Outcome got = Tokenize("N;QUOTED-PRINTABLE:=G4");
  EXPECT_EQ(got.result, 1);
  // The length is given because the constructor would otherwise stop at the zero byte, after 25
  // characters. The header line has 23, and "V ", the zero byte, a line end, "E" and a line end
  // add 6, which makes 29.
  EXPECT_EQ(got.events, std::string("P N [QUOTED-PRINTABLE]\nV \0\nE\n", 29));
}

// How much is delivered depends on where the line fails. Bad parameters stop it before the
// property callback, so nothing of that line is logged. Bad base64 is found only after the
// property was delivered, which leaves a "P" line without "V" or "E". In both cases the lines
// after it are not read, and the events of earlier lines stand.
TEST(ContentLineTokenizer, RejectsMalformedParametersAndBase64) {
  const Case cases[] = {
      {"section ending in ;", "X;:v\nN:after", 0, ""},
      {"only ;", "X;:", 0, ""},
      {"lone base64 character", "PHOTO;ENCODING=BASE64:Q\nN:after", 0, "P PHOTO [ENCODING=BASE64]\n"},
      {"character outside the alphabet", "PHOTO;ENCODING=BASE64:QU*D\nN:after", 0, "P PHOTO [ENCODING=BASE64]\n"},
      {"delivered lines stay", "N:a\nX;A=1;:v", 0, "P N\nV a\nE\n"},
  };
  for (const Case& c : cases) {
    Outcome got = Tokenize(c.text);
    EXPECT_EQ(got.result, c.result) << c.what;
    EXPECT_EQ(got.events, c.events) << c.what;
  }
}

TEST(ContentLineTokenizer, LastLineNeedsFinal) {
  // The property is delivered as soon as its colon is read, but the value waits for the end of its
  // line. Without final, "M" is therefore logged and "b" is not.
  EXPECT_EQ(Tokenize("N:a\nM:b", false, 0).events, "P N\nV a\nE\nP M\n");
  EXPECT_EQ(Tokenize("N:a\nM:b", false, 1).events, "P N\nV a\nE\nP M\nV b\nE\n");
}

// The length is a signed int, so a negative one can be passed; it is answered with 0, the result
// of a rejected text.
TEST(ContentLineTokenizer, NegativeLengthRefused) {
  ContentLineParser* p = content_line_parser_new(nullptr);
  EXPECT_EQ(content_line_parser_parse(p, "N:a", -1, 1), 0);
  content_line_parser_free(p);
}

// One line of 100000 value bytes makes the parser's buffer grow. The memory must be given back
// once the line is delivered, not held until the parser is freed.
TEST(ContentLineTokenizer, LongLineReleasesItsBuffer) {
  Recorder recorder;
  ContentLineParser* p = content_line_parser_new(nullptr);
  content_line_parser_set_user_data(p, &recorder);
  content_line_parser_set_property_callback(p, &Recorder::Property);
  content_line_parser_set_value_callback(p, &Recorder::Value);
  const std::string text = "NOTE:" + std::string(100000, 'x') + "\n";
  ASSERT_EQ(content_line_parser_parse(p, text.data(), static_cast<int>(text.size()), 1), 1);
  // These are the parser's own fields, so they have to be read before it is freed.
  EXPECT_EQ(p->capacity, 0);
  EXPECT_EQ(p->bytes, nullptr);
  // A single "V" line: the long value is still delivered in one call.
  EXPECT_EQ(recorder.events, "P NOTE\nV " + std::string(100000, 'x') + "\nE\n");
  content_line_parser_free(p);
}

// The lone base64 character "Q" gives 0 when callbacks are set, as the rejection cases show. With
// none set the expected result is 1.
TEST(ContentLineTokenizer, WithoutCallbacksNothingIsDelivered) {
  ContentLineParser* p = content_line_parser_new(nullptr);
  const std::string text = "N;ENCODING=BASE64:Q\nX;A=\"b\":c\n";
  EXPECT_EQ(content_line_parser_parse(p, text.data(), static_cast<int>(text.size()), 1), 1);
  content_line_parser_free(p);
}

}  // namespace
