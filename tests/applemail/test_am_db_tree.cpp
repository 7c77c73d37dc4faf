// The folder tree of the Envelope Index store: account names, folders only for directories
// inside the library, mailboxes that cannot be found or counted, and folder identifiers.
#include <unistd.h>

#include <filesystem>

#include "AppleMailDBTestSupport.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

using TreeTest = AppleMailDBTest;

TEST_F(TreeTest, AccountNamesComeFromTheNewestAccountsDatabaseWithChildAccounts) {
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  const auto names = store->GetAccountNamesByFolder();
  auto name = [&](const std::string& folder) {
    auto it = names.find(CorvaneStringUtilities::UTF8ToWString(lib.Path(folder)));
    return it == names.end() ? std::wstring(L"<none>") : it->second;
  };
  EXPECT_EQ(name("V4/6B29FC40-CA47-1067-B31D-00DD010662DA"), L"jane.doe@example.com");
  EXPECT_EQ(name("V4/7C3AE251-DB58-4178-C42E-11EE121773EB"), L"jane.doe@example.com");  // child
  EXPECT_EQ(name("V4/8D4BF362-EC69-4289-D53F-22FF232884FC"), L"jane.doe@example.com");  // grandchild
  EXPECT_EQ(name("V4/9E5C0473-FD7A-439A-E640-330034399501"), L"Company Exchange");      // empty user name
  EXPECT_EQ(name("V4/AF6D1584-0E8B-44AB-F751-44114540A612"), L"Old POP");               // NULL user name
  EXPECT_EQ(name("V4/B07E2695-1F9C-45BC-0862-55225651B723"), L"<none>");                // not a mail account
  EXPECT_EQ(name("V4/Mailboxes"), L"On My Mac");
  for (const auto& [folder, display] : names) EXPECT_EQ(display.find(L"DECOY"), std::wstring::npos);

  // Two accounts of one name stay two folders, each found under its own directory.
  auto root = store->GetRootFolderMutable();
  int janes = 0;
  for (const auto& child : root->GetSubFoldersMutable()) janes += child->GetDisplayName() == L"jane.doe@example.com";
  EXPECT_EQ(janes, 2);

  // A second load keeps the maps and builds the same tree.
  store->Close(nullptr, nullptr);
  ASSERT_EQ(OpenStore(store), 0);
  EXPECT_EQ(store->GetAccountNamesByFolder(), names);
  EXPECT_EQ(store->GetRootFolderMutable()->GetSubFolderCount(), root->GetSubFolderCount());
}

// Archive (mailbox 3) is met after its child 2023 (mailbox 2): the folder is found by its final
// UID in its parent, and the child keeps its place below it.
TEST_F(TreeTest, MailboxMetAfterItsChildIsFoundByItsUID) {
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  auto archive = Mailbox(store, 3);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->GetFolderUID(), "3");
  EXPECT_EQ(archive->GetFolderType(), kFolderTypeMail);
  auto parent = archive->GetParentFolder();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->FindSubFolderByUID("3"), archive);
  EXPECT_EQ(store->RetrieveFolder("3"), archive);
  EXPECT_EQ(archive->FindSubFolderByUID("2"), Mailbox(store, 2));
  EXPECT_EQ(store->FindFolderByMailboxRowId(kNoMailboxRowId), store->GetRootFolderMutable());
  EXPECT_EQ(store->FindFolderByMailboxRowId(4242), nullptr);
}

TEST_F(TreeTest, IdentifiersOfRootAccountsContainersAndMailboxes) {
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  auto root = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(store->GetRootFolderMutable());
  const std::string rootUid = "placeholder." + std::to_string(TextCRC32(lib.Library()));
  EXPECT_EQ(root->GetFolderUID(), rootUid);
  EXPECT_EQ(root->GetSourceIdentifier(), rootUid);
  EXPECT_EQ(root->GetItemCount(), -1);

  auto allMail = Mailbox(store, 12);
  auto gmailFolder = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(allMail->GetParentFolder());
  auto account = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(gmailFolder->GetParentFolder());
  ASSERT_TRUE(gmailFolder && account);
  EXPECT_EQ(account->GetMailboxRowId(), kAccountFolderRowId);
  EXPECT_EQ(account->GetDisplayName(), L"jane@gmail.example");
  // An account is known by its directory's name, not by its display name.
  const std::string accountUid = rootUid + "." + std::to_string(TextCRC32("C18F37A6-20AD-46CD-1973-66336762C834"));
  EXPECT_EQ(account->GetFolderUID(), accountUid);
  EXPECT_EQ(gmailFolder->GetFolderUID(), accountUid + "." + std::to_string(TextCRC32("[Gmail]")));
  EXPECT_EQ(gmailFolder->GetSourceIdentifier(), "placeholder." + std::to_string(TextCRC32("[Gmail]")));
  EXPECT_EQ(allMail->GetFolderUID(), "12");
  EXPECT_EQ(allMail->GetSourceIdentifier(), "12");
  EXPECT_EQ(allMail->MapFileName(), L"Not mapped yet");
  EXPECT_TRUE(allMail->ShouldHandleThisFile());
  // A label mailbox counts its labels.
  EXPECT_EQ(Mailbox(store, 13)->GetItemCount(), 3);
  EXPECT_EQ(Mailbox(store, 13)->GetMailboxSource(), 12);
}

// Symbolic links that leave the library lead nowhere: the mailbox behind one is left out and a
// message file behind one counts as missing.
TEST_F(TreeTest, LinksOutOfTheLibraryAreNotFollowed) {
  GeneratedCase lib("db_v7");
  const fs::path outside = lib.Temp() / "outside";
  fs::create_directories(outside);
  const fs::path variants = lib.Path("V7/Mailboxes/Variants.mbox");
  fs::rename(variants, outside / "Variants.mbox");
  fs::create_directory_symlink(outside / "Variants.mbox", variants);
  const std::string uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  const fs::path message =
      lib.Path("V7/6B29FC40-CA47-1067-B31D-00DD010662DA/INBOX.mbox/" + uuid + "/Data/Messages/1.emlx");
  fs::rename(message, outside / "1.emlx");
  fs::create_symlink(outside / "1.emlx", message);
  // A link that stays inside the library is followed.
  fs::create_directory_symlink(lib.Path("V7/Mailboxes"), lib.Path("V7/Linked"));
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "INSERT INTO mailboxes (ROWID, url) VALUES (40, 'local://Linked/Inside');");
  fs::create_directory(lib.Path("V7/Mailboxes/Inside.mbox"));

  auto store = Open(lib);
  // The mailbox linked out stays in the tree, named as a folder not read.
  ASSERT_NE(Mailbox(store, 2), nullptr);
  EXPECT_EQ(Mailbox(store, 2)->GetUnreadReason(), L"a link to a folder outside the library, not followed");
  ASSERT_NE(Mailbox(store, 40), nullptr);
  EXPECT_EQ(Mailbox(store, 40)->GetUnreadReason(), L"");
  std::string path;
  EXPECT_FALSE(Mailbox(store, 1)->GetEmlxPath(1, path));
  std::string id;
  auto item = Mailbox(store, 1)->MakeAssetForMessage(1, path, id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetAssetFlags(), kAssetFlagIncomplete);
}

// Mailbox rows that name a missing directory are left out, one that cannot be entered is a
// folder not read; the rest loads.
TEST_F(TreeTest, MailboxesWithoutReadableDirectoriesAreLeftOut) {
  GeneratedCase lib("db_v7");
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "INSERT INTO mailboxes (ROWID, url) VALUES (50, 'local://Mailboxes/File/Sub');"
             "INSERT INTO mailboxes (ROWID, url) VALUES (51, 'local://Mailboxes/Closed/Sub');"
             "INSERT INTO mailboxes (ROWID, url) VALUES (52, NULL);"
             "INSERT INTO mailboxes (ROWID, url) VALUES (53, 'local://Mailboxes');"
             "INSERT INTO mailboxes (ROWID, url) VALUES (54, 'nothing');");
  cvtest::WriteFileBytes(lib.Path("V7/Mailboxes/File.mbox"), "a file, not a mailbox\n");
  fs::create_directories(lib.Path("V7/Mailboxes/Closed.mbox"));
  fs::permissions(lib.Path("V7/Mailboxes/Closed.mbox"), fs::perms::none);

  cvtest::CapturedErrors errors;
  auto store = Open(lib);
  EXPECT_EQ(Mailbox(store, 50), nullptr);
  if (geteuid() != 0) {
    // Mode bits bind an ordinary user only.
    ASSERT_NE(Mailbox(store, 51), nullptr);
    EXPECT_EQ(Mailbox(store, 51)->GetUnreadReason(), L"Permission denied");
  }
  EXPECT_EQ(Mailbox(store, 52), nullptr);
  EXPECT_EQ(Mailbox(store, 54), nullptr);
  ASSERT_NE(Mailbox(store, 1), nullptr);
  ASSERT_NE(Mailbox(store, 2), nullptr);
  EXPECT_EQ(Mailbox(store, 2)->GetItemCount(), 7);
  fs::permissions(lib.Path("V7/Mailboxes/Closed.mbox"), fs::perms::owner_all);
}

// Property lists of the library holding a NUL character (a mailbox's Info.plist, the accounts
// list) neither stop the process nor cut a name short: the renamed mailbox is found only
// through an intact "MailboxName" (else it stays the index's, a folder whose directory is
// missing), and the rest of the library loads.
TEST_F(TreeTest, PropertyListsWithNulCharactersDoNotStopTheLoad) {
  GeneratedCase lib("db_v4");
  const std::string info = lib.Path("V4/6B29FC40-CA47-1067-B31D-00DD010662DA/Projekte.mbox/Info.plist");
  struct Case {
    const char* what;
    const char* python;  // writes the Info.plist bytes to stdout
    bool found;          // the renamed mailbox "Projects" (row 4) is found at its directory
  };
  const Case cases[] = {
      {"XML value", "w(b'<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MailboxName</key>"
                    "<string>Proj\\x00ects</string></dict></plist>')", false},
      {"binary value", "w(plistlib.dumps({'MailboxName': 'Proj\\x00ects\\u00e9'}, fmt=plistlib.FMT_BINARY))", false},
      {"binary key", "w(plistlib.dumps({'MailboxName': 'Projects', 'X\\x00\\u00e9': 1}, fmt=plistlib.FMT_BINARY))",
       false},
      {"binary control", "w(plistlib.dumps({'MailboxName': 'Projects'}, fmt=plistlib.FMT_BINARY))", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = std::string("import plistlib, sys\nw = sys.stdout.buffer.write\n") + c.python;
    const cvtest::CommandResult run =
        cvtest::RunCommand("/usr/bin/python3 -c " + cvtest::ShellQuote(script) + " > " + cvtest::ShellQuote(info));
    ASSERT_EQ(run.exitCode, 0);
    auto store = Open(lib);
    ASSERT_NE(Mailbox(store, 1), nullptr);
    EXPECT_EQ(Mailbox(store, 1)->GetItemCount(), 4);
    ASSERT_NE(Mailbox(store, 4), nullptr);
    EXPECT_EQ(Mailbox(store, 4)->IsDirectoryMissing(), !c.found);
    EXPECT_EQ(Mailbox(store, 4)->GetFolderPath().ends_with("/Projekte.mbox"), c.found);
  }
}

// A count that cannot be read stays unknown (-1) and is reported; the mailbox stays in the
// tree, and walking it ends with an error instead of an empty success.
TEST_F(TreeTest, FailedCountStaysUnknownAndTheWalkReportsTheFailure) {
  GeneratedCase lib("db_v7");
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"), "ALTER TABLE messages RENAME TO messages_gone;");
  cvtest::CapturedErrors errors;
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->GetItemCount(), -1);
  EXPECT_NE(errors.Text().find("the messages of mailbox 1 could not be counted"), std::string::npos) << errors.Text();
  EXPECT_EQ(inbox->UpdateItemCount(), 2);
  EXPECT_EQ(inbox->GetItemCount(), -1);

  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    Walk walk = WalkFolder(inbox, kind);
    EXPECT_EQ(walk.first, 2);
    EXPECT_EQ(walk.lastError, 2);
    EXPECT_TRUE(walk.items.empty());
    EXPECT_EQ(walk.countResult, 2);
    EXPECT_EQ(walk.count, 0u);
  }
  EXPECT_EQ(inbox->ResetSyncState(nullptr, nullptr, false), 2);
}

// The opening reads each mailbox's message numbers to sort its folder's files. When they
// cannot be read, that is reported for a folder that holds files (the mailbox then takes them
// all); a folder without any loses nothing, and its walk reports the failure itself.
TEST_F(TreeTest, MessagesUnreadForSortingAreReportedOnlyForAFolderWithFiles) {
  const std::string sortFailure = "reading the messages of a mailbox to sort the files of its folder failed";
  struct Case {
    const char* name;
    bool emptyInbox;  // the inbox's folder holds no files
    size_t reports;   // of the two mailboxes
  };
  for (const Case& c : {Case{"files in both folders", false, 2}, Case{"the inbox's folder empty", true, 1}}) {
    SCOPED_TRACE(c.name);
    GeneratedCase lib("db_v7");
    if (c.emptyInbox) {
      const std::string inbox = Mailbox(Open(lib), 1)->GetFolderPath();
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(inbox))
        if (entry.is_regular_file()) files.push_back(entry.path());
      ASSERT_FALSE(files.empty());
      for (const fs::path& file : files) fs::remove(file);
    }
    ExecOnFile(lib.Path("V7/MailData/Envelope Index"), "ALTER TABLE messages RENAME TO messages_gone;");
    cvtest::CapturedErrors errors;
    auto store = Open(lib);
    ASSERT_NE(Mailbox(store, 1), nullptr);
    const std::string text = errors.Text();
    size_t reports = 0;
    for (size_t at = text.find(sortFailure); at != std::string::npos; at = text.find(sortFailure, at + 1)) ++reports;
    EXPECT_EQ(reports, c.reports) << text;
    // The inbox's walk reports the failure, its folder empty or not.
    EXPECT_EQ(WalkFolder(Mailbox(store, 1), 0).lastError, 2);
  }
}

}  // namespace
}  // namespace amdbtest
