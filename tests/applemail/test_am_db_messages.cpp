// Message files, placeholder messages and file ids of the Envelope Index folders.
#include <filesystem>

#include "AppleMailDBTestSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "formats/EMLEmailAsset.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

using MessagesTest = AppleMailDBTest;

constexpr char kUUID[] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

std::string PlaceholderText(const std::shared_ptr<IAsset>& item) {
  auto eml = std::dynamic_pointer_cast<EMLEmailAsset>(item);
  if (!eml || !eml->GetData()) return {};
  return std::string(eml->GetData()->begin(), eml->GetData()->end());
}

TEST_F(MessagesTest, MessageFilesBelowTheUUIDFolderByDigits) {
  GeneratedCase lib("db_v5");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  ASSERT_NE(inbox, nullptr);
  const std::string base = lib.Path("V5/6B29FC40-CA47-1067-B31D-00DD010662DA/INBOX.mbox/") + kUUID + "/Data/";
  struct Case {
    int64_t number;
    bool exists;
    std::string path;
  } cases[] = {
      {999, true, base + "Messages/999.emlx"},
      {1000, true, base + "1/Messages/1000.emlx"},
      {4567, true, base + "4/Messages/4567.emlx"},
      {123456, true, base + "3/2/1/Messages/123456.emlx"},
      {123457, true, base + "3/2/1/Messages/123457.partial.emlx"},   // only the partial file
      {123458, false, base + "3/2/1/Messages/123458.partial.emlx"},  // the last path tried
      {0, false, ""},
      {-5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::string path = "stale";
    EXPECT_EQ(inbox->GetEmlxPath(c.number, path), c.exists);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(MessagesTest, VersionOneFilesAndLabelMailboxesUseTheSourceMailbox) {
  {
    GeneratedCase lib("db_v1");
    auto store = Open(lib);
    std::string path;
    EXPECT_TRUE(Mailbox(store, 1)->GetEmlxPath(1, path));
    EXPECT_EQ(path, lib.Path("IMAP-jdoe@imap.example.com/INBOX.imapmbox/Messages/1.emlx"));
  }
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  auto work = Mailbox(store, 13);  // a label mailbox over All Mail (12)
  std::string path;
  EXPECT_TRUE(work->GetEmlxPath(19, path));
  EXPECT_EQ(path, Mailbox(store, 12)->GetFolderPath() + "/" + kUUID + "/Data/Messages/19.emlx");
  // File ids are looked up in the source mailbox too.
  EXPECT_EQ(work->GetFileId("m12.19@corvane.test"), 19);
  EXPECT_EQ(Mailbox(store, 1)->GetFileId("m12.19@corvane.test"), 0);
}

// A database UUID that would climb out of the mailbox directory names no message folder: the
// messages become placeholders and the bait beside the library is never read.
TEST_F(MessagesTest, HostileDatabaseUUIDLeadsNowhere) {
  GeneratedCase lib("traversal_uuid");
  auto store = Open(lib);
  EXPECT_EQ(store->GetDatabaseUUID(), L"../../../../bait-uuid");
  EXPECT_EQ(store->GetDatabaseUUIDComponent(), "");
  std::string path, id;
  EXPECT_FALSE(Mailbox(store, 1)->GetEmlxPath(1, path));
  EXPECT_EQ(path, "");
  auto item = Mailbox(store, 1)->MakeAssetForMessage(1, path, id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetAssetFlags(), kAssetFlagIncomplete);
  EXPECT_EQ(PlaceholderText(item).find("BAIT"), std::string::npos);
  EXPECT_NE(PlaceholderText(item).find("\r\nSubject: Real message 1"), std::string::npos);
  EXPECT_EQ(id, "m1.1@corvane.test");
}

TEST_F(MessagesTest, ItemsPlaceholdersAndIds) {
  GeneratedCase lib("db_v5");
  // A message with its file but without a message_id gets the "UID:" id and stays the file's item.
  ExecOnFile(lib.Path("V5/MailData/Envelope Index"), "UPDATE messages SET message_id='' WHERE ROWID=999;");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);

  std::string path, id;
  auto parsed = inbox->MakeAssetForMessage(999, path, id);
  ASSERT_NE(std::dynamic_pointer_cast<EMLXEmailAsset>(parsed), nullptr);
  EXPECT_EQ(parsed->GetSize(), 1u);
  EXPECT_EQ(id, MakeUIDFileId(std::string("Sam Sender"), std::string("sam@example.com"), std::string("Number 999"),
                              1704103200 + 999 * 60, 1704103200 + 999 * 60 + 120));
  EXPECT_EQ(inbox->GetFileId(id), 999);

  // An id given by the caller is kept.
  id = "given";
  inbox->MakeAssetForMessage(1000, path, id);
  EXPECT_EQ(id, "given");

  // No file: a placeholder from the database, flagged incomplete.
  id.clear();
  auto missing = inbox->MakeAssetForMessage(123458, path, id);
  EXPECT_EQ(id, "m1.123458@corvane.test");
  EXPECT_EQ(missing->GetAssetFlags(), kAssetFlagIncomplete);
  const std::string text = PlaceholderText(missing);
  EXPECT_EQ(text.rfind("From: \"Petra Placeholder\" <petra@example.com>\r\nDate: ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nSubject: Never downloaded"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // No id, no sender, no subject: the checksum of nothing.
  id.clear();
  auto bare = inbox->MakeAssetForMessage(123460, path, id);
  EXPECT_EQ(id, "UID:0|1711510800|1711510920");
  EXPECT_EQ(PlaceholderText(bare).rfind("From: \r\nDate: ", 0), 0u);
  EXPECT_EQ(inbox->GetFileId(id), 123460);

  // A blank file holds no message: the placeholder takes its place.
  id.clear();
  auto blank = inbox->MakeAssetForMessage(123463, path, id);
  EXPECT_NE(std::dynamic_pointer_cast<EMLEmailAsset>(blank), nullptr);
  EXPECT_EQ(blank->GetAssetFlags(), kAssetFlagIncomplete);

  // Neither file nor row: no item.
  id.clear();
  EXPECT_EQ(inbox->MakeAssetForMessage(777777, path, id), nullptr);
  EXPECT_EQ(id, "");
}

TEST_F(MessagesTest, FileIdsThatMatchNothing) {
  GeneratedCase lib("db_v5");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  EXPECT_EQ(inbox->GetFileId("m1.4567@corvane.test"), 4567);
  EXPECT_EQ(inbox->GetFileId("no such id"), 0);
  EXPECT_EQ(inbox->GetFileId("x' OR '1'='1"), 0);
  // The same dates with another checksum is another message.
  EXPECT_EQ(inbox->GetFileId("UID:1|1711510800|1711510920"), 0);
  EXPECT_EQ(inbox->GetFileId("UID:1|2"), 0);  // too short: never made here
  {
    cvtest::CapturedErrors errors;
    EXPECT_EQ(inbox->GetFileId("UID:0|soon|1711510920"), 0);
    EXPECT_NE(errors.Text().find("ERROR: BadCast: While getting date in GetFileId\n"), std::string::npos);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(store->GetRootFolderMutable())
                ->GetFileId("m1.4567@corvane.test"),
            0);
}

TEST_F(MessagesTest, RetrieveAsset) {
  GeneratedCase lib("db_v5");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  std::shared_ptr<IAsset> out;
  EXPECT_EQ(store->GetRootFolderMutable()->RetrieveAsset("m1.999@corvane.test", nullptr, nullptr, out), 2);
  auto sentinel = std::make_shared<EMLEmailAsset>(std::make_shared<ByteVector>(), 0);
  out = sentinel;
  EXPECT_EQ(inbox->RetrieveAsset("unknown@corvane.test", nullptr, nullptr, out), 0);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(inbox->RetrieveAsset("m1.999@corvane.test", nullptr, nullptr, out), 0);
  auto email = std::dynamic_pointer_cast<IEmailAsset>(out);
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->GetItemId(), "m1.999@corvane.test");
  EXPECT_EQ(inbox->RetrieveAsset("UID:0|1711510800|1711510920", nullptr, nullptr, out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetAssetFlags(), kAssetFlagIncomplete);
}

// Line breaks in a sender's name or address, or in a subject, never start a header line.
TEST(PlaceholderMessage, LineBreaksNeverReachTheHeaders) {
  struct Case {
    std::string name, address, subject;
  } cases[] = {
      {"Evil\r\nBcc: victim@example.com", "evil@example.com", "Hi"},
      {"Name", "evil@example.com\r\nBcc: victim@example.com", "Hi"},
      {"", "a@example.com\nX-Injected: 1", "Hi"},
      {"Name", "a@example.com", "Line\r\nBcc: victim@example.com"},
      {"Name", "a@example.com", "Line\nbreak"},
  };
  for (const Case& c : cases) {
    const std::string text = BuildPlaceholderMessage(c.name, c.address, c.subject, 0);
    SCOPED_TRACE(text);
    size_t lines = 1;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      ++lines;
      ASSERT_GT(at, 0u);
      EXPECT_EQ(text[at - 1], '\r');
      EXPECT_TRUE(text.compare(at + 1, 6, "Date: ") == 0 || text.compare(at + 1, 9, "Subject: ") == 0);
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(text.find('\r', text.rfind("\r\n") + 2), std::string::npos);
  }
  const std::string text = BuildPlaceholderMessage("", "", "Grüße", 0);
  EXPECT_EQ(text.substr(text.rfind("Subject: ")), "Subject: =?utf-8?B?R3LDvMOfZQ==?=");
}

}  // namespace
}  // namespace amdbtest
