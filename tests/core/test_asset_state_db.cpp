// The folder-state database: schema version, snapshot and change records, migration.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "AssetTestSupport.h"
#include "CoreTestHelpers.h"
#include "TestSupport.h"

using namespace cvassettest;
using cvcoretest::CaptureErrors;

namespace {

// Orders by kind, then uid, then detail, so two lists can be compared by content alone. The
// parameter is a copy, and the caller's list keeps its order.
std::vector<FolderChangeRecord> Sorted(std::vector<FolderChangeRecord> records) {
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.folderUid, a.detail) < std::tie(b.kind, b.folderUid, b.detail);
  });
  return records;
}

// Ends every row with a newline, so rows "a" and "b" give "a\nb\n" and a row with empty text still
// shows as a bare newline. The SQL must select a single column, because ReadTextListCallback
// ignores wider rows. A failing statement marks the test as failed but does not stop it.
std::string Query(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  EXPECT_TRUE(ExecStateSQL(db, sql.c_str(), "test query", ReadTextListCallback, &rows)) << sql;
  std::string joined;
  for (const auto& r : rows) joined += r + "\n";
  return joined;
}

// Uses EXPECT because the ASSERT macros need a function that returns void; after a failed open the
// caller still gets the store and the test goes on.
std::shared_ptr<TestStore> OpenStore(const std::string& stateDb = "") {
  auto store = std::make_shared<TestStore>(L"State", stateDb);
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  return store;
}

}  // namespace

TEST(FolderStateDB, NewDatabasesCarryTheCurrentVersion) {
  auto memory = std::make_shared<TestStore>();
  ASSERT_NE(memory->GetStateDB(), nullptr);
  EXPECT_EQ(ReadDBSchemaVersion(memory->GetStateDB()), 180425);
  EXPECT_FALSE(memory->IsStateDBSchemaOutdated());
  EXPECT_EQ(memory->OpenStateDB(), kResultSuccess);  // already open

  cvtest::TempDir dir;
  const std::string path = (dir / "state.sqlite").string();
  { auto store = OpenStore(path); }
  // The file is read from outside by the command-line program, after the block above has released
  // the store. Without that program only this part is skipped; the checks in memory have already
  // run.
  if (!cvtest::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  auto r = cvtest::RunCommand("sqlite3 " + cvtest::ShellQuote(path) + " \"SELECT VALUE FROM DBSchemaInfo\"");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "180425\n");
  auto tables = cvtest::RunCommand("sqlite3 " + cvtest::ShellQuote(path) + " .tables");
  // A substring search, because .tables lists the other tables too.
  EXPECT_NE(tables.output.find("AssetStoreBase.FolderStateV1"), std::string::npos);
}

// A state in memory is made on first use: whichever call comes first, and from however many
// threads at once, there is one database, with the current schema and the folder-state table.
TEST(FolderStateDB, AStateInMemoryIsMadeOnceOnFirstUse) {
  using Use = std::function<void(TestStore&)>;
  // Each entry is one way to touch a new store first. The name labels failures and picks the
  // expected row count below.
  const std::pair<const char*, Use> firstUses[] = {
      {"GetStateDB", [](TestStore& s) { s.GetStateDB(); }},
      {"Open", [](TestStore& s) { EXPECT_EQ(s.Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess); }},
      {"SaveFolderState", [](TestStore& s) { s.SaveFolderState(s.shared_from_this()); }},
      {"LoadFolderState", [](TestStore& s) { EXPECT_TRUE(s.LoadFolderState().empty()); }},
      {"MigrateFolderState", [](TestStore& s) { s.MigrateFolderState({{"a", "b"}}); }},
      {"WriteDBSchemaVersion", [](TestStore& s) { s.WriteDBSchemaVersion(); }},
  };
  for (const auto& [name, use] : firstUses) {
    SCOPED_TRACE(name);
    CaptureErrors errors;
    auto store = TestStore::Make();
    // Nothing may touch the state before this call, or the entry would no longer be testing a
    // first use.
    use(*store);
    EXPECT_FALSE(store->IsStateDBSchemaOutdated());
    sqlite3* db = store->GetStateDB();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ReadDBSchemaVersion(db), 180425);
    // Saving writes a row for the root, the only folder of a new store, so that case expects 1 and
    // the others 0. Wrapping the literal in std::string makes this a comparison of text, not of
    // pointers.
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), name == std::string("SaveFolderState") ? "1\n" : "0\n");
    EXPECT_EQ(errors.Text(), "");
  }

  auto store = std::make_shared<TestStore>();
  std::vector<std::future<sqlite3*>> asked;
  // std::launch::async forces real threads. Without it the calls might be deferred and run one
  // after another in get(), and no race would be tried.
  for (int i = 0; i < 8; ++i) asked.push_back(std::async(std::launch::async, [&] { return store->GetStateDB(); }));
  std::set<sqlite3*> answers;
  for (auto& a : asked) answers.insert(a.get());
  // A set keeps equal pointers once, so size 1 means that all eight callers got the same
  // connection.
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_NE(*answers.begin(), nullptr);
  EXPECT_EQ(Query(*answers.begin(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), "0\n");
}

TEST(FolderStateDB, VersionTextIsReadStrictly) {
  cvtest::TempDir dir;
  // Spaces and tabs around the number are accepted. Trailing letters, or a number too large for
  // int32_t such as 99999999999, read as 0 and report a bad cast.
  struct Case {
    const char* value;
    int32_t version;
    bool badCast;
  } cases[] = {
      {"  180425 \t", 180425, false}, {"180426", 180426, false}, {"180424", 180424, false},
      {"180425x", 0, true},           {"", 0, false},            {"99999999999", 0, true},
  };
  // Numbers the files v0.sqlite, v1.sqlite and so on, so each case starts from its own database.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // std::string first: GCC 12 warns of an overlapping copy in "literal" + a new string (-Wrestrict, a false positive).
    const std::string path = (dir / (std::string("v") + std::to_string(n++) + ".sqlite")).string();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      // Makes the version table with its row, which the UPDATE then overwrites with the text of
      // the case.
      WriteDBSchemaInfo(db);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "UPDATE DBSchemaInfo SET VALUE=?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, c.value, -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      // The statement has to be finalized before the close, since sqlite3_close() refuses while
      // one is still open. The store below then opens the file with no other connection on it.
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    CaptureErrors errors;
    auto store = std::make_shared<TestStore>(L"S", path);
    EXPECT_EQ(ReadDBSchemaVersion(store->GetStateDB()), c.version);
    // Compares two booleans, so it also fails when the message appears for a case that should read
    // without one.
    EXPECT_EQ(errors.Text().find("ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n") == 0, c.badCast);
    // Only a lower version is outdated: 180424 is refused, while the newer 180426 opens. Text that
    // cannot be read counts as version 0 and is therefore refused as well.
    const bool outdated = c.version < 180425;
    EXPECT_EQ(store->IsStateDBSchemaOutdated(), outdated);
    EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr),
              outdated ? kResultFailed : kResultSuccess);
    if (outdated) {
      // Stamping the file with the current version is enough to lift the outdated state.
      store->WriteDBSchemaVersion();
      EXPECT_FALSE(store->IsStateDBSchemaOutdated());
    }
  }
  // A database without the table reads 0 quietly (an old database, not an error).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  CaptureErrors errors;
  EXPECT_EQ(ReadDBSchemaVersion(db), 0);
  EXPECT_EQ(ReadDBSchemaVersion(nullptr), 0);
  EXPECT_EQ(errors.Text(), "");
  sqlite3_close(db);
}

TEST(FolderStateDB, UnchangedTreeReportsNothingWhateverItsNames) {
  auto store = OpenStore();
  auto root = store->Root();
  EXPECT_TRUE(store->LoadFolderState().empty());  // empty snapshot: nothing, not all new

  auto inbox = store->Add(root, L"Inbox", kFolderTypeMail);
  store->Add(inbox, L"\u00c9t\u00e9 \u65e5\u672c");
  store->Add(root, L"a:b");
  store->Add(root, L".hidden");
  store->Add(root, L"  padded  ");
  store->Add(root, std::wstring(150, L'L'));
  // There are folders now but still no snapshot to compare them with, so none is reported. The
  // save below sets the baseline.
  EXPECT_TRUE(store->LoadFolderState().empty());
  store->SaveFolderState(store);
  // The root plus the six folders added above.
  EXPECT_EQ(Query(store->GetStateDB(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), "7\n");
  // Names that the ASCII file-name form would change are not reported as renamed.
  EXPECT_TRUE(store->LoadFolderState().empty());
  // Loading a second time gives the same answer, so the first load neither changed the snapshot
  // nor left anything in the way.
  EXPECT_TRUE(store->LoadFolderState().empty());
  // The work table is gone again.
  EXPECT_EQ(Query(store->GetStateDB(),
                  "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderStateTemp'"),
            "0\n");
}

TEST(FolderStateDB, ChangeRecordsForNewGoneRenamedAndMovedFolders) {
  auto store = OpenStore();
  auto root = store->Root();
  // Folders whose identity survives renames and moves, as a database-backed store's.
  auto a = store->AddWithUid(root, L"A", "uid-a");
  auto b = store->AddWithUid(root, L"B", "uid-b");
  auto c = store->AddWithUid(a, L"C", "uid-c");
  auto d = store->AddWithUid(a, L"D", "uid-d");
  auto gone = store->AddWithUid(root, L"Gone", "uid-gone");
  // The baseline. Everything below changes only the tree, and LoadFolderState() finds the
  // differences from these rows.
  store->SaveFolderState(store);

  EXPECT_EQ(c->Rename(L"C2"), kResultSuccess);
  EXPECT_EQ(d->MoveTo(b), kResultSuccess);
  // This folder is both moved and renamed, and gets a separate record for each change.
  EXPECT_EQ(d->Rename(L"\u00d0 moved"), kResultSuccess);
  EXPECT_EQ(gone->Delete(), kResultSuccess);
  store->AddWithUid(b, L"Fresh", "uid-fresh");

  std::vector<FolderChangeRecord> records = store->LoadFolderState();
  // The meaning of the second field depends on the kind: the new name in UTF-8 for a rename
  // (U+00D0 becomes C3 90), the uid of the new parent for a move, and the folder's own uid for a
  // new folder.
  std::vector<FolderChangeRecord> expected = {
      {"uid-c", "C2", kFolderRenamed},
      {"uid-d", "\xC3\x90 moved", kFolderRenamed},
      {"uid-d", "uid-b", kFolderMoved},
      {"uid-fresh", "uid-fresh", kFolderNew},
      {"uid-gone", "", kFolderGone},
  };
  // Records come in pre-order of the tree (A before B, in UID order), the gone ones last.
  EXPECT_EQ(records, expected);

  // With identities taken from paths, a rename is a new folder and a gone one.
  auto pathStore = OpenStore();
  auto x = pathStore->Add(pathStore->Root(), L"X");
  pathStore->Add(x, L"Y");
  pathStore->SaveFolderState(pathStore);
  // The uid is the percent-encoded path: "/" is %2F and U+0416 is %D0%96. Renaming X therefore
  // changes the uid of Y below it too, and one rename yields two new and two gone folders.
  EXPECT_EQ(x->Rename(L"\u0416"), kResultSuccess);
  EXPECT_EQ(Sorted(pathStore->LoadFolderState()),
            Sorted({{"%2F%D0%96%2F", "%2F%D0%96%2F", kFolderNew},
                    {"%2F%D0%96%2FY%2F", "%2F%D0%96%2FY%2F", kFolderNew},
                    {"%2FX%2F", "", kFolderGone},
                    {"%2FX%2FY%2F", "", kFolderGone}}));
}

TEST(FolderStateDB, UntrackedFoldersAreNeverReportedNewOrGone) {
  auto store = OpenStore();
  auto root = store->Root();
  auto notes = store->Add(root, L"Notes", kFolderTypeNotes);
  store->Add(notes, L"Inside notes");
  store->Add(root, L"Tasks", kFolderTypeTasks);
  auto hidden = store->Add(root, L"Hidden");
  store->Add(hidden, L"Below hidden");
  // The attribute is set on the parent alone, yet the folder below it drops out of the state as
  // well, just like the one inside Notes.
  hidden->SetAttributes(kFolderAttributeNoState);
  store->Add(root, L"Mail", kFolderTypeMail);
  store->SaveFolderState(store);
  EXPECT_EQ(Query(store->GetStateDB(), "SELECT NAME FROM `AssetStoreBase.FolderStateV1` ORDER BY NAME"),
            "\nMail\n");  // the root (empty name) and Mail
  // Saving and loading must leave out the same folders. If only the save did, they would be
  // reported as new on each load; if only the load did, as gone.
  EXPECT_TRUE(store->LoadFolderState().empty());
  EXPECT_TRUE(store->LoadFolderState().empty());

  // Journal folders appearing later are not news either; a tracked one is.
  store->Add(root, L"Journal", kFolderTypeJournal);
  store->Add(root, L"Sent", kFolderTypeMail);
  EXPECT_EQ(store->LoadFolderState(),
            (std::vector<FolderChangeRecord>{{"%2FSent%2F", "%2FSent%2F", kFolderNew}}));
}

TEST(FolderStateDB, StateInAFilePersistsAcrossStores) {
  cvtest::TempDir dir;
  const std::string path = (dir / "state.sqlite").string();
  {
    auto store = OpenStore(path);
    store->Add(store->Root(), L"Inbox");
    store->SaveFolderState(store);
  }
  auto store = OpenStore(path);
  // The second store starts with an empty tree, so Inbox is added again. It gets the same uid from
  // its path and matches the row saved by the first store; only New differs.
  store->Add(store->Root(), L"Inbox");
  store->Add(store->Root(), L"New");
  EXPECT_EQ(store->LoadFolderState(),
            (std::vector<FolderChangeRecord>{{"%2FNew%2F", "%2FNew%2F", kFolderNew}}));
}

TEST(FolderStateDB, MigrationMovesEveryRowAndKeepsTheOldTableWhenItCannot) {
  auto store = OpenStore();
  sqlite3* db = store->GetStateDB();
  CaptureErrors errors;
  store->MigrateFolderState({{"a", "b"}});  // no old table: nothing changes
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), "0\n");
  EXPECT_EQ(errors.Text(), "");

  // Four rows forming a chain: r holds old-a, which holds old-b, which holds c. The ids to be
  // mapped thus occur both as a folder's own id and as a parent.
  const char* oldTable =
      "CREATE TABLE `AssetStoreBase.FolderState` (`NAME` TEXT, `FOLDERID` TEXT PRIMARY KEY, "
      "`PARENTFOLDERID` TEXT, `DEFAULTTYPE` INTEGER);"
      "INSERT INTO `AssetStoreBase.FolderState` VALUES ('Root', 'r', NULL, 9), ('A', 'old-a', 'r', 4),"
      "('B', 'old-b', 'old-a', 7), ('C', 'c', 'old-b', 7);";
  ASSERT_TRUE(ExecStateSQL(db, oldTable, "make old table"));
  // The map applies to both id columns: row B goes from old-b under old-a to new-b under new-a,
  // and C keeps its own id but gets new-b as parent. An id without an entry, such as r, stays. The
  // last pair matches no row; its quotes would break the SQL if they were put in unescaped.
  store->MigrateFolderState({{"old-a", "new-a"}, {"old-b", "new-b"}, {"it's", "quoted'"}});
  // IFNULL is needed because joining text with NULL gives NULL in SQL, and the root, which has no
  // parent, would then be missing from the result.
  EXPECT_EQ(Query(db, "SELECT FOLDERID || '|' || IFNULL(PARENTFOLDERID, '-') FROM "
                      "`AssetStoreBase.FolderStateV1` ORDER BY NAME"),
            "new-a|r\nnew-b|new-a\nc|new-b\nr|-\n");
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='AssetStoreBase.FolderState'"), "0\n");
  EXPECT_EQ(errors.Text(), "");

  // A copy that fails (a row already there) keeps the old table and changes nothing.
  ASSERT_TRUE(ExecStateSQL(db, oldTable, "make old table"));
  // The rows r and c are still in the new table from the first migration. Mapping c to z avoids
  // one clash, but r still collides and the copy fails.
  store->MigrateFolderState({{"c", "z"}});
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderState`"), "4\n");
  // No z row may remain: the copy takes over all rows or none, so the old table is still the
  // complete source.
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1` WHERE FOLDERID='z'"), "0\n");
  // rfind with position 0 matches only at the start, which makes this a prefix check; the message
  // text from SQLite follows.
  EXPECT_EQ(errors.Text().rfind("ERROR: State database: copy old folder state failed - ", 0), 0u)
      << errors.Text();
}

TEST(FolderStateDB, CallbacksAndTheBoundedBusyHandler) {
  auto store = OpenStore();
  sqlite3* db = store->GetStateDB();
  int64_t one = 0;
  // The callback runs once per row and overwrites its target each time.
  EXPECT_TRUE(ExecStateSQL(db, "SELECT 41 UNION ALL SELECT 42", "t", ReadInt64Callback, &one));
  EXPECT_EQ(one, 42);  // the last row wins
  std::vector<int64_t> ints;
  // The list variant takes every column of a row and passes over NULL.
  ExecStateSQL(db, "SELECT 1, NULL, 3", "t", ReadInt64ListCallback, &ints);
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 3}));
  std::string text;
  // The text variant appends row after row, so a long result is gathered into one string; NULL
  // adds nothing.
  ExecStateSQL(db, "SELECT 'a' UNION ALL SELECT NULL UNION ALL SELECT 'b'", "t", ReadTextCallback, &text);
  EXPECT_EQ(text, "ab");
  std::vector<std::string> texts;
  // A row with two columns is ignored entirely, not cut down to its first.
  ExecStateSQL(db, "SELECT 'x', 'y'", "t", ReadTextListCallback, &texts);
  EXPECT_TRUE(texts.empty());  // one column only

  CaptureErrors errors;
  // The third argument names the step in the error message, ahead of SQLite's own text.
  EXPECT_FALSE(ExecStateSQL(db, "SELECT * FROM missing", "read missing"));
  EXPECT_EQ(errors.Text(), "ERROR: State database: read missing failed - no such table: missing\n");
  // A null connection makes the call return false.
  EXPECT_FALSE(ExecStateSQL(nullptr, "SELECT 1", "no connection"));

  // SQLite passes the number of earlier calls for the same lock. A nonzero result means try again;
  // 0 makes the blocked statement fail as busy. Despite the name, the handler stops at
  // kBusyRetryLimit.
  EXPECT_EQ(AlwaysRetryBusyHandler(nullptr, 0), 1);
  EXPECT_EQ(AlwaysRetryBusyHandler(nullptr, kBusyRetryLimit - 1), 1);
  EXPECT_EQ(AlwaysRetryBusyHandler(nullptr, kBusyRetryLimit), 0);  // gives up
}

TEST(FolderStateDB, AnUnopenableDatabaseLeavesTheStoreUnopenable) {
  cvtest::TempDir dir;
  CaptureErrors errors;
  // SQLite creates a missing file but not missing directories, so this open must fail.
  auto store = std::make_shared<TestStore>(L"S", (dir / "no" / "such" / "state.sqlite").string());
  EXPECT_EQ(store->GetStateDB(), nullptr);
  EXPECT_EQ(errors.Text().rfind("ERROR: Unable to open state database ", 0), 0u);
  // Without a connection no version can be read. The state counts as outdated, and Open() fails
  // for that reason.
  EXPECT_TRUE(store->IsStateDBSchemaOutdated());
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultFailed);
  EXPECT_TRUE(store->LoadFolderState().empty());
  // There is nothing to check afterwards; the call only has to return without a connection.
  store->SaveFolderState(store);
}

TEST(FolderStateDB, ASnapshotThatCannotBeWrittenWholeKeepsThePreviousOne) {
  auto store = OpenStore();
  auto root = store->Root();
  store->Add(root, L"Kept");
  store->SaveFolderState(store);
  sqlite3* db = store->GetStateDB();
  // The trigger makes the insert of one particular name fail on demand, so the save breaks off
  // partway through the tree.
  ASSERT_TRUE(ExecStateSQL(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON `AssetStoreBase.FolderStateV1` "
                           "WHEN NEW.NAME = 'Bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           "make trigger"));
  store->Add(root, L"Bad");
  store->Add(root, L"Later");
  CaptureErrors errors;
  store->SaveFolderState(store);
  // Exactly one message: the save gives up at the first folder that is refused and does not go on
  // to report others.
  EXPECT_EQ(errors.Text(), "ERROR: State database: save folder failed - refused\n");
  // The root and Kept come from the earlier save. Neither new folder is there, so a failed save
  // also undoes its removal of the old rows.
  EXPECT_EQ(Query(db, "SELECT NAME FROM `AssetStoreBase.FolderStateV1` ORDER BY NAME"), "\nKept\n");
}

TEST(FolderStateDB, ADatabaseLockedByAnotherProgramFailsInsteadOfHanging) {
  cvtest::TempDir dir;
  const std::string path = (dir / "state.sqlite").string();
  auto store = OpenStore(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and holds it until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  CaptureErrors errors;
  // The busy handler retries for a bounded time, then the write fails and is reported.
  auto done = std::async(std::launch::async, [&] { store->WriteDBSchemaVersion(); });
  // Once the future is ready the write has finished, so the captured errors can be read here
  // without a race. The limit is far from exact; it only separates slow retries from endless ones.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_NE(errors.Text().find("failed - database is locked"), std::string::npos) << errors.Text();
  // The lock is released only after the check, so the write cannot succeed on a late retry.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}
