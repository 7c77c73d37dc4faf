// The e-mail items' CopyToPST (EML, MBOX, .emlx) into messages of a PST made from the blank
// template, the way the PST output folder calls them: it creates the message, the item fills
// it, the folder saves it.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "MimeToPSTSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "pststore/PSTAssetStore.h"
#include "core/text/TextEncoding.h"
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

// An mbox entry reaches the PST as it was mailed: one '>' taken from each quoted "From " line,
// other '>' lines kept; its mbox copy keeps the quoting it had in the file.
TEST(CopyToPST, MBOXEntriesLoseTheirFromQuotingOnTheWayIn) {
  PSTTarget pst;
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  const std::string entry =
      "From: Vera <vera@example.org>\nTo: alex@example.com\nSubject: quoted\nMIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=us-ascii\n\n>From one solid piece\n>>From two\n> From not\n>quoted\n";
  MBOXEmailAsset item(entry);
  auto m = pst.NewMessage();
  ASSERT_TRUE(item.CopyToPST(file, m));
  EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_body),
            L"From one solid piece\r\n>From two\r\n> From not\r\n>quoted\r\n");
  std::ostringstream copy;
  ASSERT_TRUE(item.WriteMBOXEntry(copy));
  EXPECT_EQ(copy.str().substr(copy.str().find('\n') + 1), entry + "\n");
}

TEST(CopyToPST, ItemsWithoutAMessageAnswerFalse) {
  PSTTarget pst;
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  // Bytes from which GMime builds no message.
  MBOXEmailAsset empty("");
  auto m = pst.NewMessage();
  EXPECT_FALSE(empty.CopyToPST(file, m));
  EXPECT_FALSE(m->get_property_bag().prop_exists(cvpst::pr_subject));
}

// A part that cannot be converted costs the message nothing else: it is kept, and the item is
// incomplete, its summary naming the part.
TEST(CopyToPST, MessagesWithAPartNotConvertedAreKeptAndWarned) {
  PSTTarget pst;
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  std::string deep = "Subject: bottom\n\nx\n";
  for (int level = 0; level < 40; ++level) deep = "Subject: level\nContent-Type: message/rfc822\n\n" + deep;
  const struct {
    const char* what;
    std::string bytes;
    std::wstring subject, named;
  } cases[] = {
      {"nested deeper than a PST holds", deep, L"level", L"nested too deep"},
      {"an empty message/rfc822 part",
       "Subject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "the text\n--b\nContent-Type: message/rfc822\n\n--b--\n",
       L"outer", L"the attached message part message/rfc822 holds no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MBOXEmailAsset item(c.bytes);
    cvtest::CapturedErrors errors;
    auto n = pst.NewMessage();
    EXPECT_TRUE(item.CopyToPST(file, n));
    EXPECT_EQ(Text(n->get_property_bag(), cvpst::pr_subject), c.subject);
    EXPECT_TRUE(item.GetAssetFlags() & kAssetFlagIncomplete);
    EXPECT_NE(item.GetPreviewText().find(c.named), std::wstring::npos) << CorvaneStringUtilities::WStringToUTF8(item.GetPreviewText());
  }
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
  // Through the PST output folder, which sets the read flag from the item's own.
  const std::string path = (dir_ / "out.pst").string();
  auto store = std::make_shared<PSTAssetStore>(path, L"out.pst", nullptr, 0, ":memory:");
  ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = std::make_shared<EMLXEmailAsset>(Write(std::to_string(i++) + ".emlx", Emlx(c.message, c.flags)));
    EXPECT_EQ(inbox->AddAsset(item, nullptr, nullptr, nullptr, "id").code, AssetWritten);
  }
  inbox->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  cvpst::shared_db_ptr db = cvpst::open_database(path, true);
  auto folder = (*cvpst::subfolder_rows_begin(cvpst::open_root_folder(db)))->open_sub_folder(L"Inbox");
  ASSERT_EQ(folder->get_contents_table()->size(), std::size(cases));
  for (size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(cases[row].what);
    auto m = folder->message_from_row(row);
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_subject), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(Flags(m) & cvpst::msgflag_read, cases[row].want);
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
  EXPECT_EQ(Text(bare->get_property_bag(), cvpst::pr_subject), L"s");
  // The item writes its content only; its read state is the output folder's to set.
  EXPECT_EQ(item.GetAssetFlags() & kAssetFlagRead, kAssetFlagRead);
  EXPECT_FALSE(bare->get_property_bag().prop_exists(cvpst::pr_message_flags));
}

TEST_F(EmlxCopy, WithoutAParsedMessageNothingIsWrittenAndTheAnswerIsFalse) {
  std::shared_ptr<cvpst::pst> file(&pst.file(), [](cvpst::pst*) {});
  EMLXEmailAsset blank(Write("b.emlx", "0\n"));
  auto m = pst.NewMessage();
  const auto before = m->get_property_bag().get_prop_list();
  EXPECT_FALSE(blank.CopyToPST(file, m));
  EXPECT_EQ(m->get_property_bag().get_prop_list(), before);
}
