// The e-mail items' CopyToPST (EML, MBOX, .emlx) into messages of a PST made from the blank
// template, the way the PST output folder calls them: it creates the message, the item fills
// it, the folder saves it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MimeToPSTSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "formats/EMLEmailAsset.h"
#include "formats/MBOXEmailAsset.h"

using namespace CorvaneMIMEEngineCommon;
using namespace mimetest;

namespace {

const char kMessage[] =
    "From: Vera <vera@example.org>\nTo: alex@example.com\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\n"
    "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nHello\n";

std::string Emlx(const std::string& message, const std::string& flags) {
  std::string out = std::to_string(message.size()) + "\n" + message;
  if (!flags.empty())
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>flags</key>\n\t<integer>" +
           flags + "</integer>\n</dict>\n</plist>\n";
  return out;
}

unsigned int Flags(const std::shared_ptr<cvpst::message>& m) {
  return m->get_property_bag().prop_exists(cvpst::pr_message_flags)
             ? m->get_property_bag().get_value_4(cvpst::pr_message_flags) : 0xDEADu;
}

}  // namespace

TEST(CopyToPST, EMLAndMBOXItemsFillTheMessage) {
  PSTTarget pst;
  auto bytes = std::make_shared<ByteVector>(kMessage, kMessage + sizeof kMessage - 1);
  const std::shared_ptr<IEmailAsset> items[] = {std::make_shared<EMLEmailAsset>(bytes, 0),
                                               std::make_shared<MBOXEmailAsset>(std::string(kMessage))};
  for (const auto& item : items) {
    auto m = pst.NewMessage();
    EXPECT_TRUE(item->CopyToPST(std::shared_ptr<cvpst::pst>(&pst.file(), [](cvpst::pst*) {}), m));
    cvpst::save_message(*m);
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_body), L"Hello\r\n");
    EXPECT_EQ(m->get_recipient_table()->size(), 1u);
  }
  auto reread = pst.Reopen(1);
  EXPECT_EQ(Text(reread->get_property_bag(), cvpst::pr_subject), L"Gr\u00fc\u00dfe");
}

TEST(CopyToPST, ItemsWithoutAMessageOrWithProblemsAnswerFalse) {
  PSTTarget pst;
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  // Bytes from which GMime builds no message.
  MBOXEmailAsset empty("");
  auto m = pst.NewMessage();
  EXPECT_FALSE(empty.CopyToPST(file, m));
  EXPECT_FALSE(m->get_property_bag().prop_exists(cvpst::pr_subject));
  // A message nested deeper than a PST holds: converted as far as possible, answered false.
  std::string deep = "Subject: bottom\n\nx\n";
  for (int level = 0; level < 40; ++level) deep = "Subject: level\nContent-Type: message/rfc822\n\n" + deep;
  MBOXEmailAsset nested(deep);
  cvtest::CapturedErrors errors;
  auto n = pst.NewMessage();
  EXPECT_FALSE(nested.CopyToPST(file, n));
  EXPECT_EQ(Text(n->get_property_bag(), cvpst::pr_subject), L"level");
}

class EmlxCopy : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    cvtest::WriteFileBytes(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  cvtest::TempDir dir_;
  PSTTarget pst;
};

TEST_F(EmlxCopy, ReadFlagFromTheEmlxFlags) {
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  struct Case {
    const char* what;
    std::string message, flags;
    unsigned int want;
  } cases[] = {
      {"read", kMessage, "8589934721", cvpst::msgflag_read},
      {"unread", kMessage, "8589934720", 0},
      {"no property list", kMessage, "", 0},
      // The flags of the MIME header and of the .emlx file add up.
      {"read by both", std::string("X-Mozilla-Status: 0001\n") + kMessage, "1", cvpst::msgflag_read},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EMLXEmailAsset item(Write(std::to_string(i++) + ".emlx", Emlx(c.message, c.flags)));
    auto m = pst.NewMessage();
    EXPECT_TRUE(item.CopyToPST(file, m));
    cvpst::save_message(*m);
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(Flags(m), c.want);
  }
}

TEST_F(EmlxCopy, MissingMessageFlagsDoNotAbortTheCopy) {
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  EMLXEmailAsset item(Write("r.emlx", Emlx("From: a@x.org\nSubject: s\n\nbody\n", "1")));
  // A message over a node without properties yet: no PR_MESSAGE_FLAGS to start from.
  auto outer = pst.NewMessage();
  const auto& db = outer->get_node().get_impl()->get_db();
  cvpst::node parent = outer->get_node();
  auto bare = cvpst::message::open(parent.create_subnode(db->alloc_nid(cvpst::nid_type_normal_message)), nullptr, 1);
  ASSERT_FALSE(bare->get_property_bag().prop_exists(cvpst::pr_message_flags));
  EXPECT_TRUE(item.CopyToPST(file, bare));
  EXPECT_EQ(Flags(bare), cvpst::msgflag_read);
  EXPECT_EQ(Text(bare->get_property_bag(), cvpst::pr_subject), L"s");
}

TEST_F(EmlxCopy, WithoutAParsedMessageNothingIsWrittenAndTheAnswerIsFalse) {
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  EMLXEmailAsset blank(Write("b.emlx", "0\n"));
  auto m = pst.NewMessage();
  const auto before = m->get_property_bag().get_prop_list();
  EXPECT_FALSE(blank.CopyToPST(file, m));
  EXPECT_EQ(m->get_property_bag().get_prop_list(), before);
}
