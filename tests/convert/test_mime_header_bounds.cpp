// Bounds on MIME header blocks: over-long header lines are left out wherever a header block
// stands (the message's own, a part's, an attached message's, at any depth), body lines are
// never cut, and what GMime then parses keeps the rest of the message.
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "core/io/GObjectPtr.h"
#include "convert/MimeHeaderBounds.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Stands for one line of more than the line bound in the cases below.
const std::string kLong = "@LONG@";
const std::string kLongLine = std::string(kMaxHeaderLineBytes + 10, 'a');

std::string Expand(const std::string& text, const std::string& with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kLong, from)) != std::string::npos; from = at + kLong.size())
    out += text.substr(from, at - from) + with;
  return out + text.substr(from);
}

std::string ReadAll(GMimeStream* stream) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

struct BoundsCase {
  const char* name;
  std::string message;   // kLong marks a long run of 'a's
  std::string expected;  // the bytes the parser is given, with the same marks
};

// "X-Junk: @LONG@\n" lines are header lines to leave out; "@LONG@\n" alone is body text.
const std::vector<BoundsCase>& Cases() {
  static const std::vector<BoundsCase> cases = {
      {"plain message, long body line kept",
       "From: a@example.com\nSubject: s\n\nbody " + kLong + "\nend\n",
       "From: a@example.com\nSubject: s\n\nbody " + kLong + "\nend\n"},
      {"own header line left out with its folded lines",
       "From: a@example.com\nX-Junk: " + kLong + "\n more\nSubject: s\n\nbody\n",
       "From: a@example.com\nSubject: s\n\nbody\n"},
      {"a part's header line, the part's long body line kept",
       "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\nX-Junk: " + kLong +
           "\n\n" + kLong + "\n--b1--\n",
       "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\n" + kLong + "\n--b1--\n"},
      {"boundary given on a folded line, CRLF lines",
       "Content-Type: multipart/mixed;\r\n\tboundary=b2\r\n\r\n--b2\r\nX-Junk: " + kLong + "\r\n\r\nx\r\n--b2--\r\n",
       "Content-Type: multipart/mixed;\r\n\tboundary=b2\r\n\r\n--b2\r\n\r\nx\r\n--b2--\r\n"},
      {"a nested multipart's part",
       "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; "
       "boundary=inner\n\n--inner\nX-Junk: " + kLong + "\n\ntext\n--inner--\n--outer--\n",
       "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; "
       "boundary=inner\n\n--inner\n\ntext\n--inner--\n--outer--\n"},
      {"an attached message's header",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nFrom: x@example.com\n"
       "X-Junk: " + kLong + "\nSubject: inner\n\ninner body\n--b--\n",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nFrom: x@example.com\n"
       "Subject: inner\n\ninner body\n--b--\n"},
      {"a digest's part without a type is a message",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: x@example.com\nX-Junk: " + kLong +
           "\n\nbody\n--d--\n",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: x@example.com\n\nbody\n--d--\n"},
      {"types in capitals",
       "Content-Type: MULTIPART/Mixed; boundary=b\n\n--b\nContent-Type: Message/RFC822\n\nX-Junk: " + kLong +
           "\n\nx\n--b--\n",
       "Content-Type: MULTIPART/Mixed; boundary=b\n\n--b\nContent-Type: Message/RFC822\n\n\nx\n--b--\n"},
      {"a digest's part typed as text is body text",
       "Content-Type: multipart/digest; boundary=d\n\n--d\nContent-Type: text/plain\n\nX-Junk: " + kLong +
           "\n--d--\n",
       "Content-Type: multipart/digest; boundary=d\n\n--d\nContent-Type: text/plain\n\nX-Junk: " + kLong +
           "\n--d--\n"},
      {"the epilogue and a text part are body text",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nX-Junk: " + kLong + "\n--b--\nX-Junk: " + kLong + "\n",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nX-Junk: " + kLong + "\n--b--\nX-Junk: " + kLong + "\n"},
      {"a header line left out, then a body that is not read to its end",
       "From: a@example.com\nX-Junk: " + kLong + "\nSubject: s\n\nbody " + kLong + "\n--b\nX-Junk: " + kLong + "\n",
       "From: a@example.com\nSubject: s\n\nbody " + kLong + "\n--b\nX-Junk: " + kLong + "\n"},
      // The scan reads 64 KiB at a time: a header line of 65,529 bytes puts the Content-Type
      // line across the end of the first read, and the part's header is still bounded.
      {"a Content-Type line across two reads",
       "X-Fill: " + std::string(65520, 'f') + "\nContent-Type: multipart/mixed; boundary=b\n\n--b\nX-Junk: " + kLong +
           "\n\nx\n--b--\n",
       "X-Fill: " + std::string(65520, 'f') + "\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n"},
      {"a last header line without a line break",
       "From: a@example.com\nX-Junk: " + kLong,
       "From: a@example.com\n"},
  };
  return cases;
}

TEST(MimeHeaderBounds, LongHeaderLinesAreLeftOutWhereverAHeaderBlockStands) {
  for (const BoundsCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = Expand(c.message, kLongLine);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(input.data(), input.size()));
    bool cut = true;
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
    EXPECT_EQ(cut, c.message != c.expected);
    if (!cut) {
      EXPECT_EQ(bounded.get(), stream.get());
    }
    // The stream given is where it was.
    EXPECT_EQ(g_mime_stream_tell(stream.get()), 0);
    const std::string out = ReadAll(bounded.get());
    EXPECT_TRUE(out == Expand(c.expected, kLongLine)) << "got " << out.size() << " bytes";
  }
}

TEST(MimeHeaderBounds, APartsHeaderBlockBeyondItsBoundKeepsItsFirstLines) {
  // Header lines of half a megabyte each: the block's bound, not the line's, cuts them.
  const std::string line = "X-Fill: " + std::string((kMaxHeaderLineBytes / 2) - 9, 'f') + "\n";
  std::string part;
  for (int i = 0; i < 9; ++i) part += line;
  const std::string message = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n" +
                              part + "X-Last: gone\n\nkept body\n--b--\n";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  bool cut = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
  ASSERT_TRUE(cut);
  const std::string out = ReadAll(bounded.get());
  EXPECT_LE(out.size(), message.size() - 2 * line.size());
  EXPECT_EQ(out.find("X-Last"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain\nX-Fill"), std::string::npos);
  EXPECT_NE(out.find("\n\nkept body\n--b--\n"), std::string::npos);
}

TEST(MimeHeaderBounds, ALineLongerThanTheBlocksBoundLeavesTheLinesAfterItIn) {
  const std::string message = "From: a@example.com\nX-Junk: " + std::string(kMaxHeaderBlockBytes + 10, 'j') +
                              "\nTo: b@example.com\nSubject: s\n\nbody\n";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  bool cut = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
  ASSERT_TRUE(cut);
  EXPECT_EQ(ReadAll(bounded.get()), "From: a@example.com\nTo: b@example.com\nSubject: s\n\nbody\n");
}

TEST(MimeHeaderBounds, DeepNestingIsFollowedToABoundAndTheOuterPartsStillCount) {
  // Thousands of multiparts inside one another, then a damaged header in the outermost's
  // second part: the outer boundary is still known, the scan stays linear.
  std::string message = "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n";
  for (int i = 0; i < 5000; ++i)
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  message += "\ndeep text\n--outer\nX-Junk: " + kLongLine + "\nContent-Type: text/plain\n\nsecond\n--outer--\n";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  bool cut = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
  ASSERT_TRUE(cut);
  const std::string out = ReadAll(bounded.get());
  EXPECT_EQ(out.size(), message.size() - (kLongLine.size() + 9));
  EXPECT_NE(out.find("--outer\nContent-Type: text/plain\n\nsecond\n"), std::string::npos);
}

TEST(MimeHeaderBounds, TheParserKeepsTheOtherPartsOfAMessageWithADamagedPartHeader) {
  const std::string input = Expand(
      "From: a@example.com\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nfirst\n"
      "--b\nContent-Type: application/octet-stream\nX-Junk: @LONG@\nContent-Disposition: attachment; filename=a.bin\n\n"
      "data\n--b--\n",
      kLongLine);
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(input.data(), input.size()));
  bool cut = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
  ASSERT_TRUE(cut);
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  ASSERT_TRUE(message);
  EXPECT_STREQ(g_mime_message_get_subject(message.get()), "outer");
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(top)), 2);
  GMimeObject* second = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
  ASSERT_TRUE(GMIME_IS_PART(second));
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(second)), "a.bin");
  EXPECT_EQ(g_mime_object_get_header(second, "X-Junk"), nullptr);
}

// A header read as Python's e-mail reader reads it: the first line that is no field begins the
// body, in any header block; a block that begins folded leaves that line out; CR alone ends a
// line. The parser is given the empty line the message lacks, and the reading is told.
TEST(MimeHeaderBounds, ALineThatIsNoFieldBeginsTheBody) {
  const struct {
    const char* name;
    std::string message, expected;
  } cases[] = {
      {"a well-formed message is given as it is", "From 1@x Mon Dec  7 10:00:00 2026\nSubject : s\nX: 1\n\nbody\n", ""},
      {"an attached message sent base64-encoded is no header block",
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\nU3ViamVjdDogeA0K\n", ""},
      {"a line without a colon", "Subject: s\nTo: b@x\nThis line has no colon\nmore\n",
       "Subject: s\nTo: b@x\n\nThis line has no colon\nmore\n"},
      {"CR LF lines", "Subject: s\r\nno colon\r\n", "Subject: s\r\n\r\nno colon\r\n"},
      {"no header at all", "Just text\nno header\n", "\nJust text\nno header\n"},
      {"a message that begins folded", " Subject: s\n\tmore\nTo: b@x\n\nbody\n", "To: b@x\n\nbody\n"},
      {"CR alone", "Subject: s\rTo: b@x\r\rbody\r", "Subject: s\nTo: b@x\n\nbody\n"},
      {"a part's header running into its text",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nText right away\n--b--\n",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nText right away\n--b--\n"},
      {"an attached message's header running into its text",
       "Content-Type: message/rfc822\n\nSubject: inner\nInner text\n",
       "Content-Type: message/rfc822\n\nSubject: inner\n\nInner text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(c.message.data(), c.message.size()));
    bool cut = true, repaired = false;
    GObjectPtr<GMimeStream> given(BoundHeaderBlock(stream.get(), cut, repaired));
    EXPECT_FALSE(cut);
    EXPECT_EQ(repaired, !c.expected.empty());
    EXPECT_EQ(ReadAll(given.get()), c.expected.empty() ? c.message : c.expected);
  }
  // What GMime then reads of a headerless message: all of it is the text.
  const std::string text = "Just text\n";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  bool cut = false, repaired = false;
  GObjectPtr<GMimeStream> given(BoundHeaderBlock(stream.get(), cut, repaired));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(given.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  ASSERT_TRUE(message);
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  ASSERT_TRUE(body && GMIME_IS_PART(body));
  GObjectPtr<GMimeStream> content(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(body)), content.get());
  g_mime_stream_seek(content.get(), 0, GMIME_STREAM_SEEK_SET);
  EXPECT_EQ(ReadAll(content.get()), text);
}

// What GMime would misread is written another way, without a warning: a NUL in a header line
// (GMime's values end there), a quoted boundary ending in blanks (GMime finds no part).
TEST(MimeHeaderBounds, NulsAndBlankEndedBoundariesAreWrittenAsTheParserReadsThem) {
  const struct {
    const char* name;
    std::string message, expected;
  } cases[] = {
      {"a NUL in the subject", std::string("Subject: one") + '\0' + "two\nTo: b@x\n\nbody\n",
       "Subject: one\xEF\xBF\xBDtwo\nTo: b@x\n\nbody\n"},
      {"a boundary ending in blanks",
       "Content-Type: multipart/mixed; boundary=\"abc  \"\n\n--abc\nContent-Type: text/plain\n\none\n--abc--\n",
       "Content-Type: multipart/mixed; boundary=\"abc\"\n\n--abc\nContent-Type: text/plain\n\none\n--abc--\n"},
      // The parser crashed on the separator rewritten; it passes over the line in any case.
      {"a NUL in the mbox separator", std::string("From x\r") + '\0' + "\nTo: b@x\n\nbody\n", "To: b@x\n\nbody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(c.message.data(), c.message.size()));
    bool cut = true, repaired = true;
    GObjectPtr<GMimeStream> given(BoundHeaderBlock(stream.get(), cut, repaired));
    EXPECT_FALSE(cut);
    EXPECT_FALSE(repaired);
    EXPECT_EQ(ReadAll(given.get()), c.expected);
    g_mime_stream_seek(given.get(), 0, GMIME_STREAM_SEEK_SET);
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(given.get()));
    GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    EXPECT_NE(parsed.get(), nullptr);
  }
}

}  // namespace
