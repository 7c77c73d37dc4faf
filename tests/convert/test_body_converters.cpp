/*
 * Feeds small enriched-text, HTML and RTF inputs to the converters and compares the result with
 * exact strings, with the words an outside reader extracts, or with a list of allowed tags. The
 * wrappers Enriched, Text and RTF record a failed conversion and still return the output, so a
 * test can compare it in one expression. For the outside comparisons both documents go to a
 * temporary directory and through the same Python checker, so both sides are split into words by
 * the same rules.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "TestSupport.h"
#include "convert/BodyConverters.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

std::string Enriched(const std::string& in) {
  std::string out;
  EXPECT_TRUE(ConvertEnrichedToHTML(in, out));
  return out;
}

std::string Text(const std::string& html) {
  std::string out;
  EXPECT_TRUE(ConvertHTMLToText(html, out));
  return out;
}

std::string RTF(const std::string& rtf) {
  std::string html;
  EXPECT_TRUE(ConvertRTFToHTML(rtf, html)) << rtf.substr(0, 80);
  return html;
}

// The body of our HTML document, between <body> and </body>.
std::string Body(const std::string& html) {
  // The markers are matched exactly, and 7 is the length of "<body>\n". If either one is missing,
  // the whole document comes back, so a comparison fails with all of the output in view. A body
  // tag with attributes, as in unwrapped HTML, does not match.
  const auto start = html.find("<body>\n");
  const auto end = html.find("</body>");
  if (start == std::string::npos || end == std::string::npos) return html;
  return html.substr(start + 7, end - start - 7);
}

// The words of an HTML file as Python's html.parser sees them (head, script, style skipped);
// with `blocksOnly` only block elements separate words, not every text run.
std::string PythonWords(const fs::path& html, bool blocksOnly = false) {
  return RunChecker(std::string(blocksOnly ? "htmlblocks " : "htmltext ") + cvtest::ShellQuote(html.string()));
}

}  // namespace

// Between text, a run of n line breaks gives n-1 <br> and one CRLF: three breaks give
// "<br><br>\r\n". Inside nofill each break stays a plain CRLF, since <pre> shows it as it is.
// Command names match in either case and with spaces around them, and a command without an HTML
// counterpart, such as color, keeps its name behind a question mark.
TEST(EnrichedToHTML, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\n\nb", "a<br>\r\nb"},
      {"a\n\n\nb", "a<br><br>\r\nb"},
      {"a\r\n\r\nb", "a<br>\r\nb"},
      {"x\n\n", "x<br>"},
      {"<<a & b>", "&lt;a &amp; b&gt;"},
      {"<bold>B</bold><Italic>I</italic><fixed>F</fixed>", "<b>B</b><i>I</i><tt>F</tt>"},
      {"<excerpt>q</excerpt>", "<blockquote>q</blockquote>"},
      {"<color>red</color>", "<?color>red<?/color>"},
      {"<nofill>a\n\nb</nofill>\n\nc", "<pre>a\r\n\r\nb</pre><br>\r\nc"},
      {"<color><param>red<bold></param>x</color>", "<?color><?param red&lt;bold&gt;>x<?/color>"},
      {"end<", "end"},
      {"cut <bol", "cut <?bol>"},
      {"< bold >x", "<b>x"},
      // Stray closing commands do not drive the depths below zero: filled text stays filled.
      {"</nofill></param>a\n\nb", "</pre>a<br>\r\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Enriched(c.in), c.want) << c.in;

  // The converter appends to its output: text already in out must survive in front of the new
  // HTML.
  std::string out = "kept:";
  ConvertEnrichedToHTML("x", out);
  EXPECT_EQ(out, "kept:x");
}

TEST(HTMLToText, BlocksInlineAndSkippedElements) {
  EXPECT_EQ(Text("<p>First para.</p><p>Second para.</p>"), "First para.\nSecond para.\n");
  EXPECT_EQ(Text("<html><head><title>T</title><style>p{color:red}</style></head><body>"
                 "<script>var x = 1;</script><p>Only this</p></body></html>"),
            "Only this\n");
  EXPECT_EQ(Text("<p>one <b>two</b> <span>three</span> <a href=x>four</a></p>"), "one two three four\n");
  // Text runs are separated by a space even where the HTML has none between "one" and <b>, so a
  // word with inline markup in its middle comes out as two.
  EXPECT_EQ(Text("<p>one<b>two</b></p>"), "one two\n");
  EXPECT_EQ(Text("<div>left<br>right</div>"), "left \nright\n");
  EXPECT_EQ(Text("<ul><li>a</li><li>b</li></ul>tail"), "a\nb\ntail\n");
  EXPECT_EQ(Text(""), "");
  EXPECT_EQ(Text("caf&eacute; &amp; &lt;tag&gt;"), "caf\xc3\xa9 & <tag>\n");
}

TEST(HTMLToText, InvalidUTF8IsNotAnEmptySuccess) {
  std::string out;
  // E9 followed by a space and FF are not valid UTF-8. Each is replaced by U+FFFD, the bytes EF BF
  // BD, and the words around them are kept.
  EXPECT_TRUE(ConvertHTMLToText("<p>caf\xe9 au lait \xff</p>", out));
  EXPECT_EQ(out, "caf\xef\xbf\xbd au lait \xef\xbf\xbd\n");
}

TEST(HTMLToText, MatchesPythonTextExtraction) {
  CV_REQUIRE_PYTHON();
  const std::vector<std::string> docs = {
      "<!DOCTYPE html><html><head><title>Skipped title</title><style>body { font: 12px }</style>"
      "<script>document.write('no')</script></head><body><h1>Heading words</h1><p>A paragraph with "
      "<b>bold</b>, <i>italic</i> and <a href='http://example.org'>a link</a>.</p><ul><li>first item</li>"
      "<li>second item</li></ul><table><tr><td>cell one</td><td>cell two</td></tr></table>"
      "<blockquote>quoted &amp; escaped &lt;text&gt; &eacute;t&eacute;</blockquote>"
      "<script>more(); hidden</script><div>last<br>line</div></body></html>",
      "<html><body><p>Line one<br>Line two</p><pre>  preformatted\n  block</pre><p>caf\xc3\xa9 "
      "\xe4\xb8\xad\xe6\x96\x87 &#8364; &nbsp; end</p><!-- a comment --><style>.x{}</style></body></html>",
      "<html><head></head><body><div><div><span>nested</span> <em>inline</em></div><p>para</p></div>"
      "<form><input value=x>form text</form><footer>foot</footer></body></html>",
  };
  cvtest::TempDir dir;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const fs::path in = dir / ("doc" + std::to_string(i) + ".html");
    const fs::path ours = dir / ("ours" + std::to_string(i) + ".html");
    cvtest::WriteFileBytes(in, docs[i]);
    // Our text, escaped back into a document, read by the same parser.
    std::string text = Text(docs[i]), escaped;
    // Only < and & need escaping in running text. Without it the decoded "<text>" of the first
    // document would be read back as a tag and its word would be lost.
    for (char c : text) escaped += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    cvtest::WriteFileBytes(ours, escaped);
    const std::string want = PythonWords(in);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(PythonWords(ours), want) << "document " << i;
  }
}

TEST(RTFToHTML, FixturesMatchUnrtfWordForWord) {
  CV_REQUIRE_PYTHON();
  if (!cvtest::HaveProgram("unrtf")) GTEST_SKIP() << "unrtf is not installed";
  cvtest::TempDir dir;
  // unrtf's --text output writes only Latin-1, so its HTML output is read by the same parser
  // as ours.
  for (const char* name : {"styles", "codepages", "unicode", "tables", "fromhtml"}) {
    const fs::path rtf = cvtest::SourceDir() / "tests" / "fixtures" / "rtf" / (std::string(name) + ".rtf");
    const fs::path ours = dir / (std::string(name) + ".ours.html");
    const fs::path theirs = dir / (std::string(name) + ".unrtf.html");
    cvtest::WriteFileBytes(ours, RTF(cvtest::ReadFileBytes(rtf)));
    const auto unrtf = cvtest::RunCommand("unrtf --html " + cvtest::ShellQuote(rtf.string()) + " 2>/dev/null");
    ASSERT_EQ(unrtf.exitCode, 0) << name;
    cvtest::WriteFileBytes(theirs, unrtf.output);
    // With blocks as the only separators, inline tags that the two converters place differently
    // inside a word do not change the words.
    const std::string want = PythonWords(theirs, true);
    EXPECT_GT(want.size(), 20u) << name;
    EXPECT_EQ(PythonWords(ours, true), want) << name;
  }
}

TEST(RTFToHTML, StylesAndMarkupAsText) {
  const std::string html = RTF(cvtest::ReadFileBytes(cvtest::SourceDir() / "tests/fixtures/rtf/styles.rtf"));
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<b>bold words</b>"), std::string::npos);
  EXPECT_NE(html.find("<i>italic words</i>"), std::string::npos);
  EXPECT_NE(html.find("<u>underlined words</u>"), std::string::npos);
  EXPECT_NE(html.find("<s>struck words</s>"), std::string::npos);
  EXPECT_NE(html.find("<p style=\"text-align:center\"><b><i>both styles</i></b> in a centred line<br>second half"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("Hidden"), std::string::npos);
  EXPECT_EQ(html.find("hidden"), std::string::npos);
  EXPECT_NE(html.find("<sup>sup</sup>"), std::string::npos);
}

TEST(RTFToHTML, Tables) {
  const std::string html = RTF(cvtest::ReadFileBytes(cvtest::SourceDir() / "tests/fixtures/rtf/tables.rtf"));
  // The exact string also fixes the structure: consecutive rows share one table, a line break
  // inside a cell becomes <br> without starting a new row, and the paragraphs before and after
  // stay outside the table.
  EXPECT_EQ(Body(html),
            "<p>Before the table.</p>\n<table border=\"1\">\n"
            "<tr><td>Name</td><td>Quantity</td><td>Price</td></tr>\n"
            "<tr><td>Apples</td><td>12</td><td><b>3.50</b></td></tr>\n"
            "<tr><td>Two lines<br>in a cell</td><td>7</td><td>1.25</td></tr>\n"
            "</table>\n<p>After the table.</p>\n");
}

TEST(RTFToHTML, EncapsulatedHTMLIsUnwrapped) {
  const std::string html = RTF(cvtest::ReadFileBytes(cvtest::SourceDir() / "tests/fixtures/rtf/fromhtml.rtf"));
  // The whole result is compared, not Body(): the encapsulated document brings its own head and
  // body, and no second set from the converter may be wrapped around it.
  EXPECT_EQ(html,
            "<html><head>\r\n<style>p { margin: 0 }</style></head>\r\n<body lang=EN-US>"
            "<p class=MsoNormal>Hello from the&nbsp;encapsulated<b>bold</b> HTML caf&#233;&lt;tag&gt;</p>"
            "<p class=MsoNormal>Second paragraph &#8364; price</p></body></html>");
}

TEST(RTFToHTML, UnicodeAndCodePages) {
  struct Case {
    const char* rtf;
    // Expected UTF-8 bytes. Some literals are split, as in "\xc3\xa9" "b", because a hex escape
    // would take a following b as one more digit.
    const char* body;
  } cases[] = {
      {"{\\rtf1\\uc1 a\\u233?b}", "<p>a\xc3\xa9" "b</p>\n"},
      {"{\\rtf1{\\uc2 a\\u8364\\'80\\'80 b}c}", "<p>a\xe2\x82\xac bc</p>\n"},
      {"{\\rtf1\\uc0 a\\u233 b}", "<p>a\xc3\xa9" "b</p>\n"},
      {"{\\rtf1 x\\u-10179?\\u-8704?y}", "<p>x\xf0\x9f\x98\x80y</p>\n"},
      {"{\\rtf1\\uc1 {\\uc3 a}\\u233?z}", "<p>a\xc3\xa9z</p>\n"},  // \uc is scoped to its group
      {"{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1}", "<p>\xd0\x90\xd0\xb1</p>\n"},
      {"{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0}", "<p>\xe3\x81\x82</p>\n"},
      {"{\\rtf1\\mac \\'8e}", "<p>\xc3\xa9</p>\n"},
      {"{\\rtf1\\ansi\\ansicpg99999 \\'e9}", "<p>\xc3\xa9</p>\n"},  // unknown code page: Windows-1252
      {"{\\rtf1 a  b\\par\\par c}", "<p>a &nbsp;b</p>\n<p><br></p>\n<p>c</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(RTF(c.rtf)), c.body) << c.rtf;
}

TEST(RTFToHTML, HostileInputIsBounded) {
  // Not RTF: false, output untouched.
  std::string html = "untouched";
  EXPECT_FALSE(ConvertRTFToHTML("<html>no</html>", html));
  EXPECT_EQ(html, "untouched");
  std::vector<unsigned char> bytes = {'x'};
  EXPECT_FALSE(ConvertRTFToHTMLBytes({'{', '\\', 'r'}, bytes));
  EXPECT_EQ(bytes, std::vector<unsigned char>{'x'});

  // Deep nesting: text at the bottom still comes out, and the document closes.
  std::string deep = "{\\rtf1 ";
  // Each of the 100,000 groups sets bold again, yet only one <b> may appear, and the closing
  // braces have to restore the state so that " after" is plain again.
  for (int i = 0; i < 100000; ++i) deep += "{\\b ";
  deep += "deep";
  for (int i = 0; i < 100000; ++i) deep += "}";
  deep += " after}";
  EXPECT_EQ(Body(RTF(deep)), "<p><b>deep</b> after</p>\n");

  // \bin skips its bytes, braces included, and never more than there is.
  EXPECT_EQ(Body(RTF("{\\rtf1 a{\\bin5 }{<x>}b}")), "<p>ab</p>\n");
  EXPECT_EQ(Body(RTF("{\\rtf1 a\\bin99999999999 xyz")), "<p>a</p>\n");
  // A negative count skips nothing, so b is still read as text.
  EXPECT_EQ(Body(RTF("{\\rtf1 a\\bin-5 b}")), "<p>ab</p>\n");
  // Huge numbers, truncated input and stray closing braces.
  EXPECT_EQ(Body(RTF("{\\rtf1 \\u99999999999999999999? \\uc-7 x\\'")), "<p>\xef\xbf\xbd x</p>\n");
  EXPECT_EQ(Body(RTF("{\\rtf1 ok}}}} trailing")), "<p>ok</p>\n");

  std::vector<unsigned char> out;
  const std::string rtf = "{\\rtf1 bytes}";
  EXPECT_TRUE(ConvertRTFToHTMLBytes(std::vector<unsigned char>(rtf.begin(), rtf.end()), out));
  EXPECT_NE(std::string(out.begin(), out.end()).find("<p>bytes</p>"), std::string::npos);
}

// Random documents from RTF pieces: nothing crashes, and every tag in the HTML is one the
// reader writes itself (text never becomes markup).
TEST(RTFToHTML, RandomDocumentsOnlyCarryOurTags) {
  // Pieces may join into something new: \i followed by text reads as the one word \itext, a lone
  // backslash applies to whatever piece comes next, and \'8 has no second digit.
  static const char* const kPieces[] = {
      "{", "}", "\\b ", "\\b0 ", "\\i", "\\ul ", "\\strike ", "\\par ", "\\line ", "\\tab ", "\\cell ", "\\row ",
      "\\intbl ", "\\pard ", "\\'e9", "\\'8", "\\u8364?", "\\u-10179?", "\\uc0 ", "\\uc3 ", "\\*", "\\fonttbl ",
      "\\f1 ", "\\fcharset128 ", "\\ansicpg932 ", "\\bin3 ", "\\super ", "\\qc ", "<script>", "<b>", "&amp;",
      "\"", " ", "text", "\\", "\\\\", "\\{", "\\htmltag ", "\\htmlrtf ", "\\~", "\r\n", "\\x", "\\-",
      "\\cpg1251 ", "\\ansicpg65001 ", "\\'81\\'40"};
  // Entries that end in a space stand for tags with attributes; a bare "<p" would also accept
  // <pre> or <param>. A tag newly written by the RTF reader has to be added here.
  static const std::string kOurTags[] = {"<p>", "<p ", "</p>", "<br>", "<b>", "</b>", "<i>", "</i>", "<u>", "</u>",
                                         "<s>", "</s>", "<sup>", "</sup>", "<sub>", "</sub>", "<table ", "</table>",
                                         "<tr>", "</tr>", "<td>", "</td>", "<span ", "</span>"};
  // The standard fixes the sequence of mt19937 for a seed, and % is used in place of a library
  // distribution, whose results may differ between libraries, so a failure comes back on every
  // run.
  std::mt19937 rng(4106);
  for (int n = 0; n < 2000; ++n) {
    std::string rtf = "{\\rtf1 ";
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < count; ++k) rtf += kPieces[rng() % std::size(kPieces)];
    std::string html;
    ASSERT_TRUE(ConvertRTFToHTML(rtf, html));
    const std::string body = Body(html);
    for (std::size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
      bool ours = false;
      for (const std::string& tag : kOurTags) ours = ours || body.compare(at, tag.size(), tag) == 0;
      ASSERT_TRUE(ours) << rtf << "\n" << body;
    }
  }
  // Up to 299 random bytes, zero bytes included. The results are not compared: a converter may
  // refuse the input, but it must return. The RTF call puts the signature in front so that the
  // reader gets past its first check.
  for (int n = 0; n < 500; ++n) {
    std::string bytes;
    for (int k = static_cast<int>(rng() % 300); k > 0; --k) bytes += static_cast<char>(rng() % 256);
    std::string out;
    ConvertHTMLToText(bytes, out);
    ConvertEnrichedToHTML(bytes, out);
    ConvertRTFToHTML("{\\rtf1" + bytes, out);
  }
}
