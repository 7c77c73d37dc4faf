// The message walk of Envelope Index mailboxes: full and incremental walks, saved progress,
// deferred messages, label mailboxes and the counts the export shows.
#include <algorithm>
#include <filesystem>

#include "AppleMailDBTestSupport.h"
#include "core/model/FolderStateDB.h"
#include "core/runtime/ReadAhead.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

using WalkTest = AppleMailDBTest;

constexpr int kFull = 0;
constexpr int kIncremental = 1;

int64_t Progress(const std::shared_ptr<AppleMailDBStoreSQLITE>& store, int64_t mailbox) {
  return QueryNumber(store->GetStateDB(),
                     "SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=" +
                         std::to_string(mailbox));
}

int64_t DeferredRows(const std::shared_ptr<AppleMailDBStoreSQLITE>& store, int64_t mailbox) {
  return QueryNumber(
      store->GetStateDB(),
      "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=" + std::to_string(mailbox));
}

std::vector<std::string> MessageIds(int64_t mailbox, std::initializer_list<int64_t> numbers) {
  std::vector<std::string> ids;
  // std::string first: GCC 12 warns of an overlapping copy in "literal" + a new string
  // (-Wrestrict, a false positive).
  for (int64_t n : numbers)
    ids.push_back(std::string("m") + std::to_string(mailbox) + "." + std::to_string(n) + "@corvane.test");
  return ids;
}

TEST_F(WalkTest, IncrementalWalksResumeAfterTheLastMessageHandedOut) {
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);  // messages 1, 2, 3

  Walk first = WalkFolder(inbox, kIncremental);
  EXPECT_EQ(first.first, 0);
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(Ids(first), MessageIds(1, {1, 2, 3}));
  for (const WalkedItem& item : first.items) EXPECT_EQ(item.change, kChangeNew);
  EXPECT_EQ(Progress(store, 1), 3);

  Walk second = WalkFolder(inbox, kIncremental);
  EXPECT_TRUE(second.items.empty());
  EXPECT_EQ(second.count, 0u);
  EXPECT_EQ(second.lastError, 0);

  // A full walk reads everything again and leaves the progress alone.
  Walk full = WalkFolder(inbox, kFull);
  EXPECT_EQ(Ids(full), MessageIds(1, {1, 2, 3}));
  EXPECT_EQ(full.count, 3u);
  EXPECT_EQ(Progress(store, 1), 3);

  // Reset to "from now on": nothing; restart: everything again.
  EXPECT_EQ(inbox->ResetSyncState(nullptr, nullptr, false), 0);
  EXPECT_TRUE(WalkFolder(inbox, kIncremental).items.empty());
  EXPECT_EQ(inbox->ResetSyncState(nullptr, nullptr, true), 0);
  EXPECT_EQ(Progress(store, 1), -999);
  EXPECT_EQ(Ids(WalkFolder(inbox, kIncremental)), MessageIds(1, {1, 2, 3}));
}

// The progress moves past a message only once it was read and the walk stepped beyond it.
TEST_F(WalkTest, AWalkStoppedEarlyIsTakenUpWhereItStopped) {
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  Walk partial = WalkFolder(inbox, kIncremental, nullptr, 2);  // read 1 and 2, stepped past 1
  EXPECT_EQ(Ids(partial), MessageIds(1, {1, 2}));
  EXPECT_EQ(Progress(store, 1), 1);
  EXPECT_EQ(Ids(WalkFolder(inbox, kIncremental)), MessageIds(1, {2, 3}));
}

// Messages without their file come out as placeholders and are deferred; later walks offer
// them again as modified until their file exists, and then forget them.
TEST_F(WalkTest, DeferredMessagesComeBackModifiedUntilComplete) {
  GeneratedCase lib("db_v5");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  Walk first = WalkFolder(inbox, kIncremental);
  ASSERT_EQ(first.items.size(), 12u);
  std::vector<std::string> incomplete;
  for (const WalkedItem& item : first.items)
    if (item.flags & kAssetFlagIncomplete) incomplete.push_back(item.id);
  ASSERT_EQ(incomplete.size(), 7u);
  EXPECT_EQ(DeferredRows(store, 1), 7);
  EXPECT_EQ(Progress(store, 1), 123464);
  // The ids of deferred messages that have one.
  EXPECT_EQ(inbox->GetDeferredItems().size(), 5u);

  Walk second = WalkFolder(inbox, kIncremental);
  EXPECT_EQ(second.count, 7u);
  EXPECT_EQ(Ids(second), incomplete);
  for (const WalkedItem& item : second.items) {
    EXPECT_EQ(item.change, kChangeModified);
    EXPECT_TRUE(item.flags & kAssetFlagIncomplete);
  }
  EXPECT_EQ(DeferredRows(store, 1), 7);

  // Apple Mail downloads one of them.
  std::string path;
  inbox->GetEmlxPath(123458, path);
  const std::string mime =
      "From: petra@example.com\nSubject: Never downloaded\nMessage-Id: <m1.123458@corvane.test>\n\nBody\n";
  cvtest::WriteFileBytes(path.substr(0, path.size() - std::string(".partial.emlx").size()) + ".emlx",
                         std::to_string(mime.size()) + "\n" + mime);
  Walk third = WalkFolder(inbox, kIncremental);
  ASSERT_EQ(third.items.size(), 7u);
  for (const WalkedItem& item : third.items) {
    if (item.id != "m1.123458@corvane.test") continue;
    EXPECT_EQ(item.change, kChangeModified);
    EXPECT_FALSE(item.flags & kAssetFlagIncomplete);
  }
  EXPECT_EQ(DeferredRows(store, 1), 6);  // forgotten when the walk went away
  EXPECT_EQ(WalkFolder(inbox, kIncremental).items.size(), 6u);

  EXPECT_EQ(inbox->ResetSyncState(nullptr, nullptr, true), 0);
  EXPECT_EQ(DeferredRows(store, 1), 0);
}

TEST_F(WalkTest, FullWalksWarnEveryTimeButDeferOnce) {
  GeneratedCase lib("db_v1");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);  // message 15 has no file
  for (int round = 0; round < 2; ++round) {
    auto logger = std::make_shared<RecordingLogger>();
    Walk walk = WalkFolder(inbox, kFull, logger);
    EXPECT_EQ(Ids(walk), MessageIds(1, {1, 2, 3, 15}));
    ASSERT_EQ(logger->entries.size(), 4u);
    // Said as it is: no file at all (not a partial one that is not there either).
    EXPECT_EQ(logger->entries[0],
              L"\n---------------------------------------- WARNING ----------------------------------------\n"
              L"The following email is kept only in the Envelope Index: its message file is not in the library, so "
              L"only the database's details are written. The file it would have: ");
    EXPECT_EQ(logger->entries[1], CorvaneStringUtilities::UTF8ToWString(
                                      lib.Path("IMAP-jdoe@imap.example.com/INBOX.imapmbox/Messages/15.emlx")));
    EXPECT_NE(logger->entries[2].find(L"Missing file"), std::wstring::npos);
    EXPECT_EQ(logger->entries[3], L"\n");
    EXPECT_EQ(DeferredRows(store, 1), 1);
  }
  EXPECT_EQ(Progress(store, 1), -999);  // full walks keep no progress
}

// A message only the index keeps whose details cannot be read either: a failed item that names
// the message and why, never one passed over as deleted; the walk goes on.
TEST_F(WalkTest, IndexOnlyMessageWithoutReadableDetailsFails) {
  GeneratedCase lib("db_v1");
  ExecOnFile(lib.Path("Envelope Index"), "DROP TABLE subjects;");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);  // message 15 has no file
  ASSERT_NE(inbox, nullptr);
  cvtest::CapturedErrors errors;
  std::shared_ptr<IAssetIterator> it = inbox->CreateAssetIterator(kFull, nullptr, nullptr, nullptr);
  ASSERT_EQ(it->First(), 0);
  std::vector<std::string> ids;
  std::wstring failure;
  for (; it->IsValid(); it->Increment()) {
    std::shared_ptr<IAssetQueryResult> result = it->GetCurrent();
    ASSERT_NE(result, nullptr);
    if (result->GetAsset()) {
      EXPECT_EQ(result->GetStatus(), kQueryStatusRead);
      ids.push_back(result->GetAssetId());
      continue;
    }
    EXPECT_EQ(result->GetStatus(), kQueryStatusReadFailed);
    EXPECT_NE(result->GetChangeType(), kChangeDeleted);
    EXPECT_TRUE(failure.empty()) << "a second failed item";
    failure = result->GetReadFailure();
  }
  EXPECT_EQ(it->GetLastError(), 0);
  EXPECT_EQ(ids, MessageIds(1, {1, 2, 3}));
  const std::string text = CorvaneStringUtilities::WStringToUTF8(failure);
  EXPECT_EQ(text.rfind("message 15 of mailbox 1 of the Envelope Index: its message file ", 0), 0u) << text;
  EXPECT_NE(text.find("Messages/15.emlx is not in the library"), std::string::npos) << text;
  EXPECT_NE(text.find("its details cannot be read from the index (no such table: subjects)"), std::string::npos)
      << text;
}

// A library removed while its tree is on screen: no message passes for one kept only in the
// index; each fails, naming the library that is gone.
TEST_F(WalkTest, ALibraryGoneSinceItOpenedFailsEveryMessage) {
  GeneratedCase lib("db_v1");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);  // messages 1, 2, 3 and 15, which has no file
  ASSERT_NE(inbox, nullptr);
  fs::rename(lib.Library(), lib.Library() + ".moved");
  std::shared_ptr<IAssetIterator> it = inbox->CreateAssetIterator(kFull, nullptr, nullptr, nullptr);
  ASSERT_EQ(it->First(), 0);
  std::vector<std::string> failures;
  for (; it->IsValid(); it->Increment()) {
    std::shared_ptr<IAssetQueryResult> result = it->GetCurrent();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetAsset(), nullptr);
    EXPECT_EQ(result->GetStatus(), kQueryStatusReadFailed);
    failures.push_back(CorvaneStringUtilities::WStringToUTF8(result->GetReadFailure()));
  }
  ASSERT_EQ(failures.size(), 4u);
  for (const std::string& text : failures)
    EXPECT_NE(text.find("the library folder " + lib.Library() + " is gone"), std::string::npos) << text;
  fs::rename(lib.Library() + ".moved", lib.Library());
}

TEST_F(WalkTest, LabelMailboxesWalkTheirLabels) {
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  auto travel = Mailbox(store, 14);  // labels on the 2nd and 5th message of All Mail (12)
  Walk walk = WalkFolder(travel, kIncremental);
  EXPECT_EQ(walk.count, 2u);
  EXPECT_EQ(Ids(walk), MessageIds(12, {20, 23}));
  EXPECT_EQ(Progress(store, 14), 23);
  EXPECT_EQ(WalkFolder(Mailbox(store, 13), kFull).items.size(), 3u);
  EXPECT_EQ(travel->ResetSyncState(nullptr, nullptr, false), 0);
  EXPECT_EQ(Progress(store, 14), 23);
}

TEST_F(WalkTest, ContainersAndUncountedMailboxes) {
  GeneratedCase lib("db_v7");
  // An empty mailbox, to reset.
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "INSERT INTO mailboxes (ROWID, url) VALUES (60, 'local://Mailboxes/Empty');");
  fs::create_directory(lib.Path("V7/Mailboxes/Empty.mbox"));
  auto store = Open(lib);

  auto root = store->GetRootFolderMutable();
  for (int kind : {kFull, kIncremental}) {
    Walk walk = WalkFolder(root, kind);
    EXPECT_EQ(walk.first, 0);
    EXPECT_TRUE(walk.items.empty());
  }
  EXPECT_EQ(root->CreateAssetIterator(2, nullptr, nullptr, nullptr), nullptr);

  EXPECT_EQ(Mailbox(store, 60)->ResetSyncState(nullptr, nullptr, false), 0);
  EXPECT_EQ(Progress(store, 60), 0);

  // A folder that was never counted: the walk counts it rather than answer -1 as a number.
  auto loose = std::make_shared<AppleMailAssetFolderSQLITE>(L"Loose", Mailbox(store, 1)->GetFolderPath(),
                                                            std::weak_ptr<IAssetStoreMutable>(store),
                                                            std::weak_ptr<IAssetFolderMutable>(), false, 1);
  EXPECT_EQ(loose->GetItemCount(), -1);
  std::shared_ptr<IAssetIterator> it = loose->CreateAssetIterator(kFull, nullptr, nullptr, nullptr);
  uint64_t count = 99;
  EXPECT_EQ(it->GetItemCount(&count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(loose->GetItemCount(), 3);
}

// A walk whose statement fails ends with an error, not as a walk that found nothing.
TEST_F(WalkTest, AStatementThatFailsEndsTheWalkWithAnError) {
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"), "ALTER TABLE messages RENAME TO messages_gone;");
  cvtest::CapturedErrors errors;
  Walk walk = WalkFolder(inbox, kFull);
  EXPECT_EQ(walk.first, 2);
  EXPECT_EQ(walk.lastError, 2);
  EXPECT_TRUE(walk.items.empty());
  EXPECT_NE(errors.Text().find("the walk of mailbox 1 ends here"), std::string::npos) << errors.Text();
}

// The walk reads each id with its row; missing, empty and numeric ids come out as a lookup
// of the message alone gives them.
TEST_F(WalkTest, IdsReadWithTheRowsMatchALookupOfEachMessage) {
  GeneratedCase lib("db_v7");
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "UPDATE messages SET message_id=NULL WHERE ROWID=1; UPDATE messages SET message_id='' WHERE ROWID=2;"
             "UPDATE messages SET message_id=12345 WHERE ROWID=3;");
  auto store = Open(lib);
  auto inbox = Mailbox(store, 1);  // messages 1, 2, 3
  std::vector<std::string> alone;
  for (int64_t n : {1, 2, 3}) {
    std::string path, id;
    inbox->MakeAssetForMessage(n, path, id);
    alone.push_back(id);
  }
  EXPECT_EQ(alone[0].rfind("UID:", 0), 0u) << alone[0];
  EXPECT_EQ(alone[1].rfind("UID:", 0), 0u) << alone[1];
  EXPECT_EQ(alone[2], "12345");
  EXPECT_EQ(Ids(WalkFolder(inbox, kFull)), alone);
}

// More messages than one batch: every one, in order, once, with no read-ahead and with
// workers that read the next batch ahead while the walk is still in the one before.
TEST_F(WalkTest, LongMailboxesAreReadInBatches) {
  struct DefaultWorkersAfter {
    ~DefaultWorkersAfter() { SetReadAheadWorkers(-1); }
  } restore;
  for (int workers : {0, 1, 3})
    for (int kind : {kIncremental, kFull}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, walk " + std::to_string(kind));
      SetReadAheadWorkers(workers);
      GeneratedCase lib("db_v7");
      std::string insert = "BEGIN;";
      for (int n = 3001; n <= 3600; ++n)
        insert += "INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) VALUES (" +
                  std::to_string(n) + ", 'bulk" + std::to_string(n) + "', 1, 0, 0);";
      ExecOnFile(lib.Path("V7/MailData/Envelope Index"), insert + "COMMIT;");
      auto store = Open(lib);
      Walk walk = WalkFolder(Mailbox(store, 1), kind);
      ASSERT_EQ(walk.items.size(), 603u);
      EXPECT_EQ(walk.count, 603u);
      // The mailbox's own three messages, then the bulk.
      const std::vector<std::string> ids = Ids(walk);
      std::vector<std::string> want;
      for (int n = 3001; n <= 3600; ++n) want.push_back("bulk" + std::to_string(n));
      EXPECT_EQ(std::vector<std::string>(ids.begin() + 3, ids.end()), want);
      if (kind == kIncremental) {
        EXPECT_EQ(Progress(store, 1), 3600);
      }
    }
}

// Walks `folder` as the export driver does: told the folder it walks next, taking over what
// the walk before handed on (`handOn`), and handing on what it leaves there at its end.
Walk WalkHandingOn(const std::shared_ptr<IAssetFolder>& folder, int kind, const std::shared_ptr<IAssetFolder>& next,
                   std::shared_ptr<WalkHandOn>& handOn) {
  std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(kind, nullptr, nullptr, nullptr);
  if (!it) return Walk();
  it->SetNextFolder(next);
  it->TakeOver(std::move(handOn));
  Walk walk = WalkIterator(*it);
  handOn = it->HandOn();
  return walk;
}

void ExpectSameWalk(const Walk& a, const Walk& b) {
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.lastError, b.lastError);
  EXPECT_EQ(a.count, b.count);
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i) {
    SCOPED_TRACE(a.items[i].id);
    EXPECT_EQ(a.items[i].change, b.items[i].change);
    EXPECT_EQ(a.items[i].id, b.items[i].id);
    EXPECT_EQ(a.items[i].flags, b.items[i].flags);
    EXPECT_EQ(a.items[i].reason, b.items[i].reason);
  }
}

// A walk reads the first messages of the mailbox the driver walks next, and hands them on with
// its queue: that walk must hand out what it hands out alone, whether the mailbox named next is
// the one walked next or not, and whatever that one holds (deferred messages come first in an
// incremental walk; labels; several batches), with the same progress and deferred messages.
// Nor may a worker carry what it saw of a folder into the next walk: a file of the folder a
// label mailbox shares with its source, spelled anew between the two walks, is found.
TEST_F(WalkTest, TheNextMailboxReadAheadIsHandedOutAsItsWalkAloneWould) {
  struct DefaultWorkersAfter {
    ~DefaultWorkersAfter() { SetReadAheadWorkers(-1); }
  } restore;
  struct Case {
    const char* name;
    const char* library;
    int64_t first, named, walked;  // the mailbox walked first, the one named next, the one walked next
    bool walkedBefore;             // both mailboxes walked once before (incremental: deferred messages)
    bool bulk;                     // the mailbox walked next holds more than a batch
    // A message of the mailbox walked first has no file (its walk lists the folder for one
    // named alike), and the last one of the mailbox walked next, of the same folder, is
    // renamed "N.EMLX" between the walks.
    bool respell = false;
  };
  const Case cases[] = {
      {"the next mailbox", "db_v7", 1, 2, 2, false, false},
      {"the next mailbox, in several batches", "db_v7", 2, 1, 1, false, true},
      {"the next mailbox, walked before", "db_v7", 1, 2, 2, true, false},
      {"another mailbox than named", "db_v7", 2, 1, 2, false, false},
      {"the same mailbox again", "db_v7", 1, 1, 1, true, false},
      {"a label mailbox", "db_v4", 12, 14, 14, false, false},
      {"a label mailbox after its source, a file respelled in between", "db_v4", 12, 1, 14, false, false, true},
  };
  for (const Case& c : cases) {
    GeneratedCase lib(c.library);
    if (c.bulk) {
      std::string insert = "BEGIN;";
      for (int n = 3001; n <= 3300; ++n)
        insert += "INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) VALUES (" +
                  std::to_string(n) + ", 'bulk" + std::to_string(n) + "', " + std::to_string(c.walked) + ", 0, 0);";
      ExecOnFile(lib.Path("V7/MailData/Envelope Index"), insert + "COMMIT;");
    }
    for (int workers : {1, 3})
      for (int kind : {kFull, kIncremental}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers, walk " + std::to_string(kind));
        SetReadAheadWorkers(workers);
        // The same walks of two copies of the library: one by one, and handed on.
        Walk alone[2];
        Walk handed[2];
        int64_t progress[2];
        int64_t deferred[2];
        for (int run = 0; run < 2; ++run) {
          cvtest::TempDir copy;
          fs::copy(lib.CaseDir(), copy.path(), fs::copy_options::recursive);
          AccountsFolderScope accounts((copy.path() / "Library/Accounts").string());
          auto store = std::make_shared<AppleMailDBStoreSQLITE>((copy.path() / "Library/Mail").string(), L"", "");
          ASSERT_EQ(OpenStore(store), 0);
          const auto first = Mailbox(store, c.first);
          const auto named = Mailbox(store, c.named);
          const auto walked = Mailbox(store, c.walked);
          ASSERT_TRUE(first && named && walked);
          std::string respelled;
          if (c.respell) {
            sqlite3* index = store->GetEnvelopeIndexDB();
            const int64_t unlabelled = QueryNumber(
                index, "SELECT MIN(ROWID) FROM messages WHERE mailbox=" + std::to_string(c.first) +
                           " AND ROWID NOT IN (SELECT message_id FROM labels WHERE mailbox_id=" +
                           std::to_string(c.walked) + ")");
            const int64_t labelled = QueryNumber(
                index, "SELECT MAX(message_id) FROM labels WHERE mailbox_id=" + std::to_string(c.walked));
            std::string gone;
            ASSERT_TRUE(first->GetEmlxPath(unlabelled, gone));
            fs::remove(gone);
            ASSERT_TRUE(walked->GetEmlxPath(labelled, respelled));
          }
          if (c.walkedBefore) {
            WalkFolder(first, kind);
            WalkFolder(walked, kind);
          }
          Walk* out = run == 0 ? alone : handed;
          if (run == 0) {
            out[0] = WalkFolder(first, kind);
            if (!respelled.empty()) fs::rename(respelled, respelled.substr(0, respelled.size() - 4) + "EMLX");
            out[1] = WalkFolder(walked, kind);
          } else {
            std::shared_ptr<WalkHandOn> handOn;
            out[0] = WalkHandingOn(first, kind, named, handOn);
            EXPECT_NE(handOn, nullptr);  // the queue, with its workers
            if (!respelled.empty()) fs::rename(respelled, respelled.substr(0, respelled.size() - 4) + "EMLX");
            out[1] = WalkHandingOn(walked, kind, nullptr, handOn);
          }
          progress[run] = Progress(store, c.walked);
          deferred[run] = DeferredRows(store, c.walked);
        }
        if (kind == kFull) {
          EXPECT_FALSE(alone[1].items.empty());
        }
        if (c.respell) {
          // The first walk met its missing file; the second found the respelled one.
          EXPECT_TRUE(std::any_of(handed[0].items.begin(), handed[0].items.end(),
                                  [](const WalkedItem& item) { return item.flags & kAssetFlagIncomplete; }));
          for (const WalkedItem& item : handed[1].items) EXPECT_EQ(item.flags & kAssetFlagIncomplete, 0) << item.id;
        }
        ExpectSameWalk(alone[0], handed[0]);
        ExpectSameWalk(alone[1], handed[1]);
        EXPECT_EQ(progress[0], progress[1]);
        EXPECT_EQ(deferred[0], deferred[1]);
      }
  }
}

}  // namespace
}  // namespace amdbtest
