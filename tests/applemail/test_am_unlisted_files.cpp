// The message files in an Envelope Index mailbox's folder that the index does not list: which
// files the index reads, the walk of a mailbox's folder, and the mailbox that reads the others
// after the index's messages, each with a warning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "AppleMailDBTestSupport.h"
#include "applemail/UnlistedMessageFiles.h"
#include "core/io/SourceWalk.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

TEST(MessageFileNumberTest, OnlyTheNamesTheIndexGivesItsFiles) {
  const struct {
    const char* name;
    int64_t number;
  } cases[] = {
      {"12.emlx", 12},       {"12.partial.emlx", 12}, {"012.emlx", -1}, {"0.emlx", -1},
      {"12.EMLX", -1},       {"copy.emlx", -1},        {"12 2.emlx", -1}, {"12.emlxpart", -1},
      {"12", -1},            {".emlx", -1},            {"", -1},         {"99999999999999999999.emlx", -1},
      {"9223372036854775807.emlx", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageFileNumber(c.name), c.number) << c.name;
}

TEST(UnlistedMessageFilesTest, AFileIsTheIndexsOnlyWhereTheIndexLooksForItsNumber) {
  const std::string box = "/lib/V7/Mailboxes/Inbox.mbox";
  const std::string data = box + "/UUID/Data";
  const auto where = [&](int64_t number) {
    return AppleMailAssetFolderSQLITE::MessageDirectory(box, 7, "UUID", number);
  };
  const std::vector<int64_t> rows{1, 2, 1234};
  const std::vector<std::string> files{
      data + "/Messages/1.emlx",             // listed
      data + "/Messages/2.partial.emlx",     // listed (not downloaded whole)
      data + "/1/Messages/1234.emlx",        // listed, below its digit folder
      data + "/Messages/1234.emlx",          // a listed number, not where the index looks
      data + "/Messages/50.emlx",            // no row
      box + "/OTHER/Data/Messages/2.emlx",   // another database's folder
      data + "/Messages/copy.emlx",          // no number
      box + "/1.emlx",                       // loose in the mailbox folder
  };
  EXPECT_EQ(UnlistedMessageFiles(files, rows, where),
            (std::vector<std::string>{box + "/1.emlx", box + "/OTHER/Data/Messages/2.emlx", data + "/Messages/1234.emlx",
                                      data + "/Messages/50.emlx", data + "/Messages/copy.emlx"}));
  // Version 1 keeps every message in "Messages".
  EXPECT_EQ(UnlistedMessageFiles({box + "/Messages/1234.emlx", box + "/Messages/3.emlx"}, rows,
                                 [&](int64_t n) { return AppleMailAssetFolderSQLITE::MessageDirectory(box, 1, "", n); }),
            std::vector<std::string>{box + "/Messages/3.emlx"});
  // No UUID to look in: the index reads none of them.
  EXPECT_EQ(UnlistedMessageFiles({data + "/Messages/1.emlx"}, rows,
                                 [&](int64_t n) { return AppleMailAssetFolderSQLITE::MessageDirectory(box, 7, "", n); }),
            std::vector<std::string>{data + "/Messages/1.emlx"});
}

// The opening sorts a mailbox's files one directory at a time as its folder is listed, never
// holding all their paths: each file's fate must be the same as when every file of the folder is
// given at once. Names written otherwise than the index writes them ("4.EMLX") are the index's
// file only where their own directory holds no file of the right spelling, whatever other
// directories hold.
TEST(UnlistedMessageFilesTest, EachDirectoryAloneGivesWhatTheWholeFolderGives) {
  const std::string box = "/lib/V7/Mailboxes/Inbox.mbox";
  const std::string data = box + "/UUID/Data";
  const auto where = [&](int64_t number) { return AppleMailAssetFolderSQLITE::MessageDirectory(box, 7, "UUID", number); };
  const std::vector<int64_t> rows{1, 4, 5, 6, 1004};
  const std::vector<std::vector<std::string>> cases = {
      // One spelling each: the index's file, wherever it lies.
      {data + "/Messages/4.EMLX", data + "/1/Messages/1004.Emlx", data + "/1/Messages/4.emlx"},
      // Two spellings in one directory: neither is taken for the other; alone in the other, it is.
      {data + "/Messages/4.EMLX", data + "/Messages/4.emlx", data + "/1/Messages/1004.EMLX",
       data + "/1/Messages/1004.emlx", data + "/1/Messages/4.EMLX"},
      // A partial spelled otherwise beside the whole message, in its directory and in another.
      {data + "/Messages/5.partial.EMLX", data + "/Messages/5.emlx", data + "/Messages/6.PARTIAL.emlx",
       data + "/1/Messages/6.emlx"},
      // Case twins of a name the index does not write, and loose files.
      {data + "/Messages/Copy.emlx", data + "/Messages/copy.EMLX", box + "/1.EMLX", box + "/1.emlx", data + "/Messages/1.emlx"},
  };
  for (const std::vector<std::string>& files : cases) {
    SCOPED_TRACE(files.front());
    std::map<std::string, std::vector<std::string>> byDirectory;
    for (const std::string& file : files) byDirectory[file.substr(0, file.rfind('/'))].push_back(file);
    std::vector<std::string> oneByOne;
    for (const auto& [directory, inIt] : byDirectory)
      for (std::string& file : UnlistedMessageFiles(inIt, rows, where)) oneByOne.push_back(std::move(file));
    std::sort(oneByOne.begin(), oneByOne.end());
    EXPECT_EQ(oneByOne, UnlistedMessageFiles(files, rows, where));
  }
  // The figures the cases stand on: what the index reads of the first and the second case.
  EXPECT_EQ(UnlistedMessageFiles(cases[0], rows, where), std::vector<std::string>{data + "/1/Messages/4.emlx"});
  EXPECT_EQ(UnlistedMessageFiles(cases[1], rows, where),
            (std::vector<std::string>{data + "/1/Messages/1004.EMLX", data + "/1/Messages/4.EMLX",
                                      data + "/Messages/4.EMLX"}));
}

TEST(UnlistedMessageFilesTest, TheWalkOfAMailboxFolderStopsAtTheNextMailbox) {
  cvtest::TempDir temp;
  const std::string box = (temp.path() / "Inbox.mbox").string();
  for (const char* file : {"U/Data/Messages/1.emlx", "U/Data/1/Messages/1234.emlx", "U/Data/Messages/._1.emlx",
                           "U/Data/Messages/notes.txt", "U/Data/Attachments/1/2/forwarded.emlx",
                           "Child.mbox/Messages/3.emlx", "Other/Messages/4.emlx", ".hidden/5.emlx", "Loose/6.emlx"}) {
    fs::create_directories((fs::path(box) / file).parent_path());
    cvtest::WriteFileBytes(fs::path(box) / file, "x");
  }
  fs::create_symlink("1.emlx", fs::path(box) / "U/Data/Messages/7.emlx");
  fs::create_directory_symlink(box + "/Loose", fs::path(box) / "Linked");

  SourceListings listings;
  const MailboxFolderFiles found = CollectMailboxFolderFiles(box, &listings, {box + "/Other"});
  std::vector<std::string> files = found.files;
  std::sort(files.begin(), files.end());
  // A link is a file of the folder too: read as the walk reads it, it fails with its reason.
  EXPECT_EQ(files, (std::vector<std::string>{box + "/Loose/6.emlx", box + "/U/Data/1/Messages/1234.emlx",
                                             box + "/U/Data/Messages/1.emlx", box + "/U/Data/Messages/7.emlx"}));
  std::vector<std::string> directories = found.directories;
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{box, box + "/Loose", box + "/U", box + "/U/Data", box + "/U/Data/1",
                                                   box + "/U/Data/1/Messages", box + "/U/Data/Messages"}));

  // Listed one directory at a time: each hand-over holds the files of one directory, each file
  // once, and the directories are those of the whole walk.
  std::vector<std::string> walked;
  std::vector<std::string> handed;
  CollectMailboxFolderFiles(box, &listings, {box + "/Other"}, walked, [&](const std::vector<std::string>& inOne) {
    ASSERT_FALSE(inOne.empty());
    const std::string directory = inOne.front().substr(0, inOne.front().rfind('/'));
    for (const std::string& file : inOne) {
      EXPECT_EQ(file.substr(0, file.rfind('/')), directory);
      handed.push_back(file);
    }
  });
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, files);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, directories);
}

// The mailbox reads the files after the index's messages, in a full walk only, counted and
// named in its warning; each item says why.
TEST_F(AppleMailDBTest, AMailboxReadsTheFilesOfItsFolderThatTheIndexDoesNotList) {
  GeneratedCase lib("db_v7");
  std::string uuid;
  std::string folder;
  {
    auto store = Open(lib);
    uuid = store->GetDatabaseUUIDComponent();
    folder = Mailbox(store, 1)->GetFolderPath();
    EXPECT_EQ(Mailbox(store, 1)->GetItemCount(), 3);
    EXPECT_TRUE(Mailbox(store, 1)->GetUnlistedFiles().empty());
    store->Close(nullptr, nullptr);
  }
  const std::string message = "From: a@example.org\r\nSubject: Unlisted\r\nMessage-ID: <u@example.org>\r\n\r\nBody\r\n";
  const std::string emlx = std::to_string(message.size()) + "\n" + message;
  const std::string unlisted = folder + "/" + uuid + "/Data/Messages/77.emlx";
  const std::string elsewhere = folder + "/OLD-UUID/Data/Messages/1.emlx";
  for (const std::string& file : {unlisted, elsewhere}) {
    fs::create_directories(fs::path(file).parent_path());
    cvtest::WriteFileBytes(file, emlx);
  }

  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  EXPECT_EQ(inbox->GetItemCount(), 5);
  EXPECT_EQ(inbox->GetUnlistedFiles(), (std::vector<std::string>{unlisted, elsewhere}));
  EXPECT_NE(inbox->GetReadWarning().find(L"2 message files in its folder"), std::wstring::npos)
      << CorvaneStringUtilities::WStringToUTF8(inbox->GetReadWarning());

  const Walk full = WalkFolder(inbox, 0);
  EXPECT_EQ(full.count, 5u);
  EXPECT_EQ(full.lastError, 0);
  ASSERT_EQ(full.items.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(full.items[i].reason.empty());
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(full.items[i].change, kChangeNew);
    EXPECT_EQ(full.items[i].reason, L"Not listed by the Envelope Index: read from its mailbox's folder");
  }
  // An incremental walk hands out what the index lists, new since the last one.
  EXPECT_EQ(WalkFolder(inbox, 1).items.size(), 3u);

  // A file that is there but cannot be read fails as an item, named with its reason.
  if (::geteuid() != 0) {
    ::chmod(unlisted.c_str(), 0);
    const Walk refused = WalkFolder(inbox, 0);
    ASSERT_EQ(refused.items.size(), 5u);
    EXPECT_EQ(refused.items[3].flags, 0xFFFF);
    ::chmod(unlisted.c_str(), 0644);
  }
}

// A partial message the index no longer lists is reported as a listed one is: the log's entry
// for a message Apple Mail has not downloaded whole, and the item says it is incomplete beside
// the reason it was read from the folder.
TEST_F(AppleMailDBTest, AnUnlistedPartialMessageIsReportedAsAListedOneIs) {
  GeneratedCase lib("db_v7");
  std::string uuid;
  std::string folder;
  {
    auto store = Open(lib);
    uuid = store->GetDatabaseUUIDComponent();
    folder = Mailbox(store, 1)->GetFolderPath();
    store->Close(nullptr, nullptr);
  }
  // Its attachment was left on the server: no .emlxpart file, no Attachments folder.
  const std::string message =
      "From: a@example.org\r\nSubject: Partial\r\nMessage-ID: <p@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nBody\r\n"
      "--b\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "X-Apple-Content-Length: 4000\r\n\r\n\r\n--b--\r\n";
  const std::string partial = folder + "/" + uuid + "/Data/Messages/78.partial.emlx";
  fs::create_directories(fs::path(partial).parent_path());
  cvtest::WriteFileBytes(partial, std::to_string(message.size()) + "\n" + message);

  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  auto logger = std::make_shared<RecordingLogger>();
  const Walk full = WalkFolder(inbox, 0, logger);
  ASSERT_EQ(full.items.size(), 4u);
  EXPECT_EQ(full.items[3].reason,
            L"Written incomplete, part of it could not be read; Not listed by the Envelope Index: read from its "
            L"mailbox's folder");
  std::wstring log;
  for (const std::wstring& entry : logger->entries) log += entry;
  const size_t warning = log.find(L"Apple Mail has not downloaded email content or attachments for following email: ");
  ASSERT_NE(warning, std::wstring::npos) << CorvaneStringUtilities::WStringToUTF8(log);
  EXPECT_NE(log.find(CorvaneStringUtilities::UTF8ToWString(partial), warning), std::wstring::npos);
}

}  // namespace
}  // namespace amdbtest
