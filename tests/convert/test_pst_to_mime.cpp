// PST messages written as MIME: header block, structure, attachments and the secure paths.
// Messages are made by the MIME-to-PST converter and then given the properties a case needs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MimeToPSTSupport.h"
#include "convert/PSTHeaderSynthesis.h"
#include "convert/PSTMessageToMIMEConverter.h"
#include "convert/RecipientsAndAttachments.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/messaging.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/node.h"

using CorvaneMIMEEngineCommon::PSTMessageToMIMEConverter;

namespace {

std::string Write(const std::shared_ptr<cvpst::message>& m, bool mbox = false, int* result = nullptr) {
  PSTMessageToMIMEConverter converter(mbox, mbox, true, 1252);
  std::ostringstream out;
  int r = converter.Convert(out, m);
  if (result) *result = r;
  return out.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A message without a Date field (its stored header block is written without one).
const char* kNoDate =
    "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>, carl@example.org\r\nCc: \"D, E\" <de@example.org>\r\n"
    "Subject: plain\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\nFrom here on\r\n";

// A message converted from kNoDate whose stored header block is empty, so the header block is
// built from its properties.
std::shared_ptr<cvpst::message> WithoutStoredHeader(mimetest::PSTTarget& target) {
  auto m = target.Convert(kNoDate);
  cvpst::write_empty_prop(m->get_property_bag(), cvpst::pr_transport_message_headers);
  return m;
}

}  // namespace

TEST(HeaderFieldStart, NamesBlanksAndColons) {
  const std::pair<const char*, bool> cases[] = {
      {"Subject: x", true}, {"X-A : y", true}, {"Subject:", true}, {"two words: no", false},
      {"no colon", false},  {"", false},       {"  : x", true},    {"-- boundary", false}};
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(CorvaneMIMEEngineCommon::IsHeaderFieldStart(line), expected) << line;
}

TEST(TransportHeaders, FilteredKeptOrDeclined) {
  PSTMessageToMIMEConverter eml(false, false, true, 1252), lf(true, true, true, 1252);
  struct Case {
    const char* stored;
    const PSTMessageToMIMEConverter* converter;
    bool reused;
    const char* written;
    const char* fromLine = "";
  } cases[] = {
      // Case of the field names does not matter; CR LF and LF blocks come out in the converter's newline.
      {"from: a@b.c\nDATE: Mon, 05 Mar 2012 14:03:09 +0100\n\n", &eml, true,
       "from: a@b.c\r\nDATE: Mon, 05 Mar 2012 14:03:09 +0100\r\nMIME-Version: 1.0\r\n"},
      {"From: a@b.c\r\nDate: x\r\nSubject: s\r\n", &lf, true, "From: a@b.c\nDate: x\nSubject: s\nMIME-Version: 1.0\n"},
      // Content fields and their continuations go; the version is normalised; body text ends the walk.
      {"From: a\r\nDate: d\r\nSubject: s\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b\"\r\nX-Mailer: m\r\n"
       "MIME-Version: 1.0 (Mac)\r\nnot a field line\r\n--b\r\nX-After: no\r\n",
       &eml, true, "From: a\r\nDate: d\r\nSubject: s\r\nX-Mailer: m\r\nMIME-Version: 1.0\r\n"},
      {"From: a\r\nDate: d\r\nX-Odd: a\rb\r\n", &eml, true, "From: a\r\nDate: d\r\nX-Odd: a b\r\nMIME-Version: 1.0\r\n"},
      // A block without Date is kept without one; the envelope line of a stored block is no field.
      {"From: a\r\nSubject: s\r\n", &eml, true, "From: a\r\nSubject: s\r\nMIME-Version: 1.0\r\n"},
      {"From a@b.c Mon Dec  7 10:00:00 2026\r\nFrom: a\r\nSubject: s\r\n", &lf, true,
       "From: a\nSubject: s\nMIME-Version: 1.0\n"},
      // A block without From is kept as it stands (a bounce's Received and X-Mailer fields are
      // the message's), with the sender of the properties added when they name one; a field
      // is From only by its whole name.
      {"Received: by mx; Mon, 07 Dec 2020 10:00:00 +0000\r\nX-Mailer: m\r\nSubject: s\r\n", &eml, true,
       "Received: by mx; Mon, 07 Dec 2020 10:00:00 +0000\r\nX-Mailer: m\r\nSubject: s\r\nMIME-Version: 1.0\r\n"},
      {"Date: d\r\nFromage: brie\r\n", &lf, true, "Date: d\nFromage: brie\nFrom: \"A\" <a@b.c>\nMIME-Version: 1.0\n",
       "From: \"A\" <a@b.c>"},
      {"From: x@y.z\r\nDate: d\r\n", &eml, true, "From: x@y.z\r\nDate: d\r\nMIME-Version: 1.0\r\n",
       "From: \"A\" <a@b.c>"},
      // No field at all: the block is built from the properties.
      {"\r\nnot a field\r\n", &eml, false, "", "From: \"A\" <a@b.c>"},
      // The obsolete "From  :" form is written "From:" (in an mbox entry a line beginning "From "
      // would start a message of its own, and quoted it is no field); a quoted line stays quoted.
      {"From  : John Doe <j@d.org>\r\nDate: d\r\n>From : x\r\n", &lf, true,
       "From: John Doe <j@d.org>\nDate: d\n>>From : x\nMIME-Version: 1.0\n"},
      {"From\t: John Doe <j@d.org>\r\nDate: d\r\n", &eml, true,
       "From: John Doe <j@d.org>\r\nDate: d\r\nMIME-Version: 1.0\r\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(CorvaneMIMEEngineCommon::WriteTransportHeaders(*c.converter, out, c.stored, c.fromLine), c.reused)
        << c.stored;
    EXPECT_EQ(out.str(), c.written) << c.stored;
  }
}

TEST(SynthesizedHeaders, FromSenderReplyToPriorityAndSubject) {
  mimetest::PSTTarget target;
  auto m = WithoutStoredHeader(target);
  auto& bag = m->get_property_bag();
  cvpst::write_string_prop(bag, cvpst::pr_subject, L"\u0001\u0002Re: hi\r\nBcc: evil@example.org");
  cvpst::write_string_prop(bag, cvpst::pr_reply_recipient_names, L"A;B");
  cvpst::write_string_prop(bag, cvpst::pr_reply_recipient_addresses, L"a@example.org;b@example.org");
  cvpst::write_inline_prop(bag, cvpst::pr_priority, 0xFFFFFFFFu);
  cvpst::write_inline_prop(bag, cvpst::pr_importance, 0);
  std::string text = Write(m);
  EXPECT_NE(text.find("From: \"Ann\" <ann@example.org>\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sender:"), std::string::npos) << text;
  EXPECT_NE(text.find("To: \"Bob\" <bob@example.org>,\r\n \"carl@example.org\" <carl@example.org>\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Reply-To: \"A\" <a@example.org>,\r\n \"B\" <b@example.org>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Priority: non-urgent\r\nX-Priority: 5 (Low)\r\nImportance: Low\r\n"), std::string::npos)
      << text;
  // The marker goes and the line break cannot open a field of its own.
  EXPECT_EQ(text.find("Subject: Re: hi\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: =?"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "MIME-Version: 1.0\r\n"), 1u) << text;
  EXPECT_NE(text.find("Message-ID: "), std::string::npos) << text;
}

TEST(SynthesizedHeaders, SenderAddressWithoutNameStillGivesFrom) {
  mimetest::PSTTarget target;
  auto m = target.Convert("To: bob@example.org\r\nSubject: s\r\n\r\nx\r\n");
  auto& bag = m->get_property_bag();
  cvpst::write_string_prop(bag, cvpst::pr_sent_representing_name, L"");
  cvpst::write_string_prop(bag, cvpst::pr_sent_representing_email_address, L"only@example.org");
  cvpst::write_string_prop(bag, cvpst::pr_sent_representing_addrtype, L"SMTP");
  std::string text = Write(m);
  EXPECT_NE(text.find("From: \"only@example.org\" <only@example.org>\r\n"), std::string::npos) << text;
}

// Every mbox entry ends in an empty line, whatever the message's own last line: a signed
// message whose stored entity ends without a line break included.
TEST(MessageStructure, MboxEntriesEndInAnEmptyLine) {
  mimetest::PSTTarget target;
  const std::string messages[] = {
      kNoDate,
      "From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; "
      "protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\n"
      "signed\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\nSIG\r\n--s--",
      "From: a@x.org\r\nSubject: s\r\n\r\nno line end at the end",
  };
  for (const std::string& mime : messages) {
    const std::string mbox = Write(target.Convert(mime), true);
    ASSERT_GE(mbox.size(), 2u);
    EXPECT_EQ(mbox.substr(mbox.size() - 2), "\n\n") << mbox;
  }
}

TEST(MessageStructure, SingleTextPartAndMboxQuoting) {
  mimetest::PSTTarget target;
  auto m = target.Convert(kNoDate);
  int result = -1;
  std::string eml = Write(m, false, &result);
  EXPECT_EQ(result, CorvaneMIMEEngineCommon::kMIMEWriteOK);
  EXPECT_NE(eml.find("Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello\r\nFrom here on"), std::string::npos)
      << eml;
  std::string mbox = Write(m, true);
  EXPECT_EQ(mbox.rfind("From - ", 0), 0u) << mbox;
  EXPECT_NE(mbox.find("\nHello\n>From here on"), std::string::npos) << mbox;
  EXPECT_EQ(mbox.find('\r'), std::string::npos) << mbox;
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  EXPECT_EQ(converter.Convert(out, nullptr), CorvaneMIMEEngineCommon::kMIMEWriteNoMessage);
  EXPECT_TRUE(out.str().empty());
}

TEST(MessageStructure, InlineAttachmentsFirstAndNestedBoundariesQuoted) {
  mimetest::PSTTarget target;
  auto m = target.Convert(
      "From: a@example.org\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--a--\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-ID: <A>\r\nContent-Disposition: inline; filename=\"A.png\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nQUFB\r\n--r--\r\n"
      "--o\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=utf-8''%C3%A4%20B.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nQkJC\r\n"
      "--o\r\nContent-Type: image/gif\r\nContent-ID: <C>\r\nContent-Disposition: inline; filename=\"C.gif\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nQ0ND\r\n--o--\r\n");
  std::string text = Write(m);
  std::string id = std::to_string(m->get_id());
  EXPECT_NE(text.find("multipart/mixed;\r\n boundary=\"----=_NEXTPART_MIXED_" + id + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("multipart/related;\r\n boundary=\"----=_NEXTPART_RELATED_" + id + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("multipart/alternative;\r\n boundary=\"----=_NEXTPART_ALTERNATE_" + id + "\""),
            std::string::npos)
      << text;
  // Content ids first (reverse table order), the related part closed, then the rest.
  size_t c = text.find("Content-ID: <C>"), a = text.find("Content-ID: <A>");
  size_t closeRelated = text.find("--" + std::string("----=_NEXTPART_RELATED_") + id + "--");
  size_t b = text.find("filename*=utf-8''%C3%A4%20B.bin");
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(c, a);
  EXPECT_LT(a, closeRelated);
  EXPECT_LT(closeRelated, b);
  EXPECT_NE(text.find("\r\n--" + std::string("----=_NEXTPART_MIXED_") + id + "--\r\n"), std::string::npos) << text;
}

TEST(MessageStructure, EmbeddedMessagesAndReferenceAttachments) {
  mimetest::PSTTarget target;
  auto m = target.Convert(
      "From: a@example.org\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter body\r\n"
      "--o\r\nContent-Type: message/rfc822\r\n\r\nFrom: b@example.org\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\n"
      "Subject: inner \xc3\xa4\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ninner \xc3\xa4\r\n"
"--o--\r\n");
  int result = -1;
  std::string text = Write(m, false, &result);
  EXPECT_NE(text.find("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\ninner \xc3\xa4\r\n"), std::string::npos) << text;
  EXPECT_EQ(result, CorvaneMIMEEngineCommon::kMIMEWriteOK);
}

TEST(MessageStructure, ReferenceAttachmentIsNamedNotDropped) {
  mimetest::PSTTarget target;
  auto m = target.NewMessage();
  cvpst::write_string_prop(m->get_property_bag(), cvpst::pr_subject, L"ref");
  auto ref = cvpst::create_attachment(m);
  auto& ab = ref->get_property_bag();
  cvpst::write_inline_prop(ab, cvpst::pr_attach_method, 2);
  cvpst::write_string_prop(ab, cvpst::pr_attach_long_filename, L"ref.doc");
  cvpst::write_string_prop(ab, cvpst::pr_attach_long_pathname, L"C:\\docs\\ref.doc");
  cvpst::save_node(*ab.get_node().get_impl());
  cvpst::save_message(*m);
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  CorvaneMIMEEngineCommon::ErrorTextCapture capture;
  const int result = converter.Convert(out, m);
  const std::string text = out.str();
  EXPECT_NE(text.find("filename=\"ref.doc.txt\"\r\n\r\nAttachment not included in the message: ref.doc (C:\\docs\\ref.doc)"),
            std::string::npos)
      << text;
  EXPECT_EQ(result, CorvaneMIMEEngineCommon::kMIMEWriteWithProblems);
  // The attachment was read whole and its form is the loss: the item's warning says that, in
  // the words of the converter's line, not that part of it could not be read.
  EXPECT_EQ(converter.WarningReason(), "An attachment is written as a reference (ref.doc)");
  EXPECT_EQ(capture.Take(), "WARNING: An attachment is written as a reference (ref.doc)\n");
}

TEST(MessageStructure, CompressedRTFOnlyBodyBecomesHTMLWithPictureParts) {
  mimetest::PSTTarget target;
  auto m = target.NewMessage();
  auto& bag = m->get_property_bag();
  cvpst::write_string_prop(bag, cvpst::pr_subject, L"rtf");
  const std::string rtf = "{\\rtf1\\ansi Hello {\\pict\\pngblip\\bliptag-77 89504e47} world}";
  // An LZFu stream of literals only: a zero control byte before every eight bytes.
  std::vector<unsigned char> body;
  for (size_t i = 0; i < rtf.size(); ++i) {
    if (i % 8 == 0) body.push_back(0);
    body.push_back(static_cast<unsigned char>(rtf[i]));
  }
  std::vector<unsigned char> stream(16);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) stream[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(body.size() + 12));
  put(4, static_cast<uint32_t>(rtf.size()));
  put(8, 0x75465A4C);
  put(12, CorvaneMIMEEngineCommon::CompressedRTFCRC(body.data(), body.size()));
  stream.insert(stream.end(), body.begin(), body.end());
  cvpst::write_prop_bytes(bag, cvpst::pr_rtf_compressed, stream);
  std::string text = Write(m);
  EXPECT_NE(text.find("Content-Type: multipart/mixed;"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Type: text/html;charset=\"UTF-8\""), std::string::npos) << text;
  EXPECT_NE(text.find("Hello"), std::string::npos) << text;
  EXPECT_NE(text.find("Attachment : Image -77.png"), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"Image -77.png\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n\r\niVBORw==\r\n"), std::string::npos) << text;
}

TEST(SynthesizedHeaders, ReturnPathInOnePairOfBrackets) {
  // The import keeps the value with its brackets; the line has exactly one pair, "<>" included.
  mimetest::PSTTarget target;
  auto imported = target.Convert("Return-Path: <>\r\nFrom: MAILER-DAEMON@example.net\r\nSubject: s\r\n\r\nx\r\n");
  std::string text = Write(imported);
  EXPECT_EQ(text.rfind("Return-Path: <>\r\n", 0), 0u) << text;
  EXPECT_EQ(text.find("<<"), std::string::npos) << text;

  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"<>", "Return-Path: <>\r\n"},
      {L"<bounce@example.org>", "Return-Path: <bounce@example.org>\r\n"},
      {L" < bounce@example.org > ", "Return-Path: <bounce@example.org>\r\n"},
      {L"bounce@example.org", "Return-Path: <bounce@example.org>\r\n"},
      {L"<<a@example.org>>", "Return-Path: <<a@example.org>>\r\n"},  // one pair only comes off
      {L"", nullptr},
  };
  for (const auto& [stored, line] : cases) {
    auto m = WithoutStoredHeader(target);
    cvpst::write_string_prop(m->get_property_bag(), cvpst::pr_original_message_id, stored);
    text = Write(m);
    if (line)
      EXPECT_EQ(text.rfind(line, 0), 0u) << text;
    else
      EXPECT_EQ(text.find("Return-Path"), std::string::npos) << text;
  }
}

// No header field takes the time of the export: a message without a Date keeps its stored
// header block (Received lines and all) and gets no Date; one built from properties takes its
// date from the submit time only, never the last-modification time.
TEST(SynthesizedHeaders, NoDateIsMadeUp) {
  mimetest::PSTTarget target;
  auto kept = target.Convert("Received: from a by b; Mon, 07 Dec 2020 10:00:00 +0000\r\nX-Mailer: m\r\n" +
                             std::string(kNoDate));
  for (bool mbox : {false, true}) {
    const std::string text = Write(kept, mbox);
    const std::string nl = mbox ? "\n" : "\r\n";
    EXPECT_NE(text.find("Received: from a by b; Mon, 07 Dec 2020 10:00:00 +0000" + nl + "X-Mailer: m" + nl), std::string::npos)
        << text;
    for (const char* field : {"\nDate:", "Delivery-Date:", "Synthesized"})
      EXPECT_EQ(text.find(field), std::string::npos) << field << "\n" << text;
  }
  auto built = WithoutStoredHeader(target);
  const long long modified = 1700000000;
  cvpst::write_message_prop(built->get_property_bag(), nullptr, 0, cvpst::pr_last_modification_time, modified);
  const std::string text = Write(built);
  EXPECT_NE(text.find("From: \"Ann\" <ann@example.org>\r\n"), std::string::npos) << text;
  for (const char* field : {"\nDate:", "Delivery-Date:", "Synthesized"})
    EXPECT_EQ(text.find(field), std::string::npos) << field << "\n" << text;
  cvpst::write_message_prop(built->get_property_bag(), nullptr, 0, cvpst::pr_client_submit_time, modified);
  EXPECT_NE(Write(built).find("\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"), std::string::npos) << Write(built);
}

// A report keeps its type where the stored header block holds it (as Outlook stores the whole
// header): multipart/report with its report type, not multipart/mixed; other stored types give
// multipart/mixed. A report without a report type, or with one that is no plain token, is a
// report still, written without one.
TEST(MessageStructure, AStoredReportTypeIsKept) {
  mimetest::PSTTarget target;
  const std::string report =
      "From: MAILER-DAEMON@example.org\r\nSubject: s\r\nDate: Mon, 07 Dec 2020 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n\r\n--r\r\n"
      "Content-Type: text/plain\r\n\r\nNot delivered.\r\n--r\r\nContent-Type: message/global-headers\r\n\r\n"
      "Subject: x\r\n--r--\r\n";
  const std::pair<std::wstring, std::string> cases[] = {
      {L"From: a@x.org\r\nDate: d\r\nContent-Type: multipart/report;\r\n report-type=delivery-status;\r\n boundary=r\r\n",
       "Content-Type: multipart/report; report-type=delivery-status;\r\n boundary="},
      {L"From: a@x.org\r\nDate: d\r\nContent-Type: multipart/mixed; boundary=r\r\n", "Content-Type: multipart/mixed;\r\n"},
      {L"From: a@x.org\r\nDate: d\r\nContent-Type: multipart/report; report-type=\"a b\"\r\n",
       "Content-Type: multipart/report;\r\n boundary="},
      {L"From: a@x.org\r\nDate: d\r\nContent-Type: Multipart/Report; boundary=r\r\n",
       "Content-Type: multipart/report;\r\n boundary="},
      {L"From: a@x.org\r\nDate: d\r\nContent-Type: multipart/reports; report-type=x\r\n",
       "Content-Type: multipart/mixed;\r\n"},
  };
  for (const auto& [stored, want] : cases) {
    auto m = target.Convert(report);
    cvpst::write_string_prop(m->get_property_bag(), cvpst::pr_transport_message_headers, stored);
    const std::string text = Write(m);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // The returned header block is text under its own type.
    EXPECT_NE(text.find("Content-Type: message/global-headers"), std::string::npos) << text;
  }
}

TEST(SynthesizedHeaders, FromFallsBackToTheSender) {
  mimetest::PSTTarget target;
  const struct {
    const wchar_t *name, *address, *type, *smtp;
    const char* from;
  } cases[] = {
      {L"Bob Smith", L"bob@example.com", L"SMTP", nullptr, "From: \"Bob Smith\" <bob@example.com>\r\n"},
      {L"Bob", L"/O=ORG/OU=SITE/CN=BOB", L"EX", L"bob@example.com", "From: \"Bob\" <bob@example.com>\r\n"},
      {L"Bob", L"bob@example.org", L"", nullptr, "From: \"Bob\" <bob@example.org>\r\n"},
      {L"", L"bob@example.org", L"SMTP", nullptr, "From: \"bob@example.org\" <bob@example.org>\r\n"},
      {L"Bob", L"/O=ORG/OU=SITE/CN=BOB", L"EX", nullptr, "From: \"Bob\"\r\n"},
  };
  for (const auto& c : cases) {
    auto m = target.Convert("To: anna@example.org\r\nSubject: s\r\n\r\nx\r\n");
    auto& bag = m->get_property_bag();
    ASSERT_FALSE(bag.prop_exists(cvpst::pr_sent_representing_name));
    cvpst::write_string_prop(bag, cvpst::pr_sender_name, c.name);
    cvpst::write_string_prop(bag, cvpst::pr_sender_email_address, c.address);
    cvpst::write_string_prop(bag, cvpst::pr_sender_addrtype, c.type);
    if (c.smtp) cvpst::write_string_prop(bag, cvpst::pr_sender_smtp_address, c.smtp);
    const std::string text = Write(m);
    EXPECT_NE(text.find(c.from), std::string::npos) << text;
    EXPECT_EQ(text.find("Sender:"), std::string::npos) << text;  // the same person as From
  }
}

namespace {

std::vector<unsigned char> UTF16LEBytes(const std::string& utf8) {
  return CorvaneStringUtilities::WStringToUTF16LEBytes(CorvaneStringUtilities::UTF8ToWString(utf8));
}

}  // namespace

// HTML stored as UTF-16 text (a PST copy of an 8-bit HTML body holds it so) is written as text in
// the charset its part names: the message's own when that holds every character, else UTF-8;
// never the UTF-16 bytes under an 8-bit label. HTML alone and HTML beside plain text alike.
TEST(MessageStructure, HTMLOfTheStringFormIsDecodedAndLabelled) {
  const struct {
    const char* name;
    int codePage;  // PR_INTERNET_CPID, 0 for none
    bool withText;
    const char* html;
    const char* contentType;
    std::string bytes;
  } cases[] = {
      {"fits the declared charset", 1252, false, "<p>Grüße – 10 €</p>", "text/html;charset=\"windows-1252\"",
       "<p>Gr\xFC\xDF" "e \x96 10 \x80</p>"},
      {"fits, beside plain text", 1252, true, "<p>Grüße</p>", "text/html;charset=\"windows-1252\"",
       "<p>Gr\xFC\xDF" "e</p>"},
      {"does not fit: UTF-8", 1252, false, "<p>東京</p>", "text/html;charset=\"UTF-8\"",
       "<p>\xE6\x9D\xB1\xE4\xBA\xAC</p>"},
      {"does not fit, beside plain text", 1252, true, "<p>東京</p>", "text/html;charset=\"UTF-8\"",
       "<p>\xE6\x9D\xB1\xE4\xBA\xAC</p>"},
      {"declared UTF-8", 65001, false, "<p>Grüße</p>", "text/html;charset=\"UTF-8\"", "<p>Gr\xC3\xBC\xC3\x9F" "e</p>"},
      {"declared UTF-16: UTF-8", 1200, false, "<p>Grüße</p>", "text/html;charset=\"UTF-8\"",
       "<p>Gr\xC3\xBC\xC3\x9F" "e</p>"},
  };
  for (const auto& c : cases) {
    mimetest::PSTTarget target;
    auto m = target.NewMessage();
    auto& bag = m->get_property_bag();
    cvpst::write_string_prop(bag, cvpst::pr_subject, L"html");
    if (c.codePage) cvpst::write_inline_prop(bag, cvpst::pr_internet_cpid, static_cast<uint32_t>(c.codePage));
    if (c.withText) cvpst::write_string_prop(bag, cvpst::pr_body, L"plain");
    cvpst::write_prop_bytes(bag, 0x1013001F, UTF16LEBytes(c.html));
    int result = -1;
    const std::string eml = Write(m, false, &result);
    EXPECT_EQ(result, CorvaneMIMEEngineCommon::kMIMEWriteOK) << c.name;
    const std::string part = std::string("Content-Type: ") + c.contentType +
                             "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.bytes + "\r\n";
    EXPECT_EQ(Count(eml, part), 1u) << c.name << "\n" << eml;
  }
}

// A message whose own texts name recipients, or whose flags say it has attachments, while its
// tables are there and empty, has lost them: the MIME writer and a PST copy both say what, in
// the same words. A message whose tables hold what it names is written without a word.
TEST(MessageStructure, EmptyTablesThatLackWhatTheMessageNamesAreNamed) {
  const struct {
    const char* name;
    const wchar_t* to;
    const wchar_t* cc;
    bool hasAttachments;
    bool recipientRow;  // a To row in the table
    std::string lost;   // empty: nothing lost
  } cases[] = {
      {"To named, table empty", L"Bob", nullptr, false, false,
       "its To recipients (the message names them and its recipient table holds none)"},
      {"To and Cc named, a To row only", L"Bob", L"Carl", false, true,
       "its Cc recipients (the message names them and its recipient table holds none)"},
      {"flagged with attachments, table empty", nullptr, nullptr, true, false,
       "its attachments (it is flagged as having attachments and its attachment table is empty)"},
      {"To named and held", L"Bob", nullptr, false, true, ""},
      {"nothing named", nullptr, nullptr, false, false, ""},
  };
  for (const auto& c : cases) {
    mimetest::PSTTarget target;
    auto m = target.NewMessage();
    auto& bag = m->get_property_bag();
    cvpst::write_string_prop(bag, cvpst::pr_subject, L"tables");
    cvpst::write_string_prop(bag, cvpst::pr_sender_email_address, L"ann@example.org");
    if (c.to) cvpst::write_string_prop(bag, cvpst::pr_display_to, c.to);
    if (c.cc) cvpst::write_string_prop(bag, cvpst::pr_display_cc, c.cc);
    if (c.hasAttachments) {
      cvpst::write_inline_prop(bag, cvpst::pr_message_flags, cvpst::msgflag_hasattach);
      m->ensure_attachment_table();
    }
    if (c.recipientRow)
      CorvaneMIMEEngineCommon::AddSMTPRecipient(m, L"Bob", cvpst::mapi_to, L"bob@example.org", L"SMTP");
    cvpst::save_message(*m);

    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    std::ostringstream out;
    const int result = converter.Convert(out, m);
    EXPECT_EQ(result, c.lost.empty() ? CorvaneMIMEEngineCommon::kMIMEWriteOK : CorvaneMIMEEngineCommon::kMIMEWriteWithProblems)
        << c.name;
    EXPECT_EQ(converter.WarningReason(), c.lost.empty() ? std::string() : "Written without " + c.lost) << c.name;

    auto copy = target.NewMessage();
    std::vector<std::string> lost;
    cvpst::copy_message(*m, target.file(), copy, target.file(), &lost);
    EXPECT_EQ(lost, c.lost.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lost}) << c.name;
  }
}

// A reference to a body kept elsewhere keeps its parameters through the PST, in its MIME tag
// (nothing else holds them), and they come back as they were sent; a text attachment's tag stays
// the bare type, its charset kept apart. A tag another writer stored with parameters is written as
// it stands, without a second charset or name.
TEST(MessageStructure, MimeTagParametersComeBackOnce) {
  mimetest::PSTTarget target;
  auto m = target.Convert(
      "From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--m\r\nContent-Type: message/external-body; access-type=anon-ftp;\r\n site=\"ftp.example.org\";\r\n"
      "\tdirectory=\"pub\"; name=\"big.tar\"; expiration=\"Mon, 07 Dec 2026 10:00:00 +0000\"\r\n\r\n"
      "Content-Type: application/x-tar\r\n\r\n"
      "--m\r\nContent-Type: text/plain; charset=iso-8859-1; name=\"f.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "\r\nFr=F6sche\r\n--m--\r\n");
  ASSERT_EQ(m->get_attachment_rows(), 2u);
  const std::wstring externalTag =
      L"message/external-body; access-type=anon-ftp; site=\"ftp.example.org\";\tdirectory=\"pub\"; name=\"big.tar\"; "
      L"expiration=\"Mon, 07 Dec 2026 10:00:00 +0000\"";
  EXPECT_EQ(mimetest::Text(m->make_attachment(0)->get_property_bag(), cvpst::pr_attach_mime_tag), externalTag);
  EXPECT_EQ(mimetest::Text(m->make_attachment(1)->get_property_bag(), cvpst::pr_attach_mime_tag), L"text/plain");
  EXPECT_EQ(mimetest::Text(m->make_attachment(1)->get_property_bag(), cvpst::pr_text_attachment_charset), L"iso-8859-1");
  std::string text = Write(m);
  EXPECT_NE(text.find("Content-Type: " + CorvaneStringUtilities::WStringToUTF8(externalTag) + "\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Content-Type: text/plain; charset=\"iso-8859-1\"; name=\"f.txt\""), std::string::npos) << text;

  auto foreign = target.Convert("From: a@x.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n\r\nbody\r\n");
  CorvaneMIMEEngineCommon::AddAttachment(
      foreign, CorvaneMIMEEngineCommon::NamedAttachmentRequest(L"f.txt", L"text/plain; Charset=utf-8; NAME*=utf-8''f.txt",
                                                               {'c', 'a', 'f', 0xC3, 0xA9}));
  cvpst::save_message(*foreign);
  text = Write(foreign);
  EXPECT_NE(text.find("Content-Type: text/plain; Charset=utf-8; NAME*=utf-8''f.txt\r\n"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "harset="), 2u) << text;  // the body's and the tag's
}

// A recipient row's type with MAPI's flag bits: submitted (0x80000000) and resend (MAPI_P1,
// 0x10000000) rows are recipients of their kind; a resend row beside the row it repeats (same
// kind, same address) is written once; a type nothing knows is named, never folded into To.
TEST(SynthesizedHeaders, RecipientTypesWithFlagBits) {
  const struct {
    const char* name;
    std::vector<std::pair<unsigned, const wchar_t*>> rows;  // type, address
    std::string to, cc;                                      // the header fields' addresses, in order
    std::string lost;
  } cases[] = {
      {"resend row alone is the To recipient", {{0x10000001, L"bob@example.org"}}, "bob@example.org", "", ""},
      {"resend row beside the row it repeats", {{1, L"bob@example.org"}, {0x10000001, L"Bob@Example.org"}},
       "bob@example.org", "", ""},
      {"resend row of another recipient", {{1, L"bob@example.org"}, {0x10000001, L"carl@example.org"}},
       "bob@example.org carl@example.org", "", ""},
      {"resend Cc beside a To of the same address", {{1, L"bob@example.org"}, {0x10000002, L"bob@example.org"}},
       "bob@example.org", "bob@example.org", ""},
      {"submitted To", {{0x80000001, L"bob@example.org"}}, "bob@example.org", "", ""},
      {"unknown type", {{1, L"bob@example.org"}, {7, L"carl@example.org"}}, "bob@example.org", "",
       "Written without a recipient of unknown type 0x00000007 (row 2)"},
  };
  for (const auto& c : cases) {
    mimetest::PSTTarget target;
    auto m = target.NewMessage();
    auto& bag = m->get_property_bag();
    cvpst::write_string_prop(bag, cvpst::pr_subject, L"flags");
    cvpst::write_string_prop(bag, cvpst::pr_sender_email_address, L"ann@example.org");
    for (const auto& [type, address] : c.rows)
      CorvaneMIMEEngineCommon::AddSMTPRecipient(m, L"", type, address, L"SMTP");
    cvpst::save_message(*m);
    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    std::ostringstream out;
    converter.Convert(out, m);
    const std::string text = out.str();
    auto field = [&](const std::string& name) {
      const size_t at = text.find("\r\n" + name + ": ");
      if (at == std::string::npos) return std::string();
      std::string value;
      size_t end = text.find("\r\n", at + 2);
      while (end != std::string::npos && end + 2 < text.size() && text[end + 2] == ' ') end = text.find("\r\n", end + 2);
      value = text.substr(at + 4 + name.size(), end - at - 4 - name.size());
      std::string addresses;
      // Appended in steps: GCC 12 warns of an overlapping copy in "literal" + a new string
      // (-Wrestrict, a false positive).
      for (size_t p = value.find('<'); p != std::string::npos; p = value.find('<', p + 1)) {
        if (!addresses.empty()) addresses += ' ';
        addresses += value.substr(p + 1, value.find('>', p) - p - 1);
      }
      return addresses;
    };
    EXPECT_EQ(field("To"), c.to) << c.name << "\n" << text;
    EXPECT_EQ(field("Cc"), c.cc) << c.name;
    EXPECT_EQ(converter.WarningReason(), c.lost) << c.name;
  }
}
