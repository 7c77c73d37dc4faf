// The Envelope Index store: opening and closing, what makes an open fail, cancellation, the
// store's own state tables (delete, migrate, the schema reset of label progress) and a
// database that Apple Mail keeps locked.
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "AppleMailDBTestSupport.h"
#include "CancelAtCall.h"
#include "core/model/FolderStateDB.h"
#include "core/runtime/ErrorStream.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

using StoreTest = AppleMailDBTest;

TEST_F(StoreTest, OpensOnceClosesOnceAndRebuildsItsTreeWhenOpenedAgain) {
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(store->GetStoreType(), kStoreTypeAppleMailDB);
  EXPECT_EQ(store->GetDisplayName(), L"Apple Mail Store");
  EXPECT_EQ(store->GetLibraryVersion(), 7);
  EXPECT_EQ(store->GetDatabaseVersion(), 9);
  EXPECT_EQ(store->GetDatabaseMinorVersion(), 2);
  EXPECT_EQ(store->GetDatabaseUUID(), L"3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  sqlite3* connection = store->GetEnvelopeIndexDB();
  ASSERT_NE(connection, nullptr);
  auto root = store->GetRootFolderMutable();
  ASSERT_NE(root, nullptr);

  EXPECT_EQ(OpenStore(store), 0);  // already open: nothing changes
  EXPECT_EQ(store->GetEnvelopeIndexDB(), connection);
  EXPECT_EQ(store->GetRootFolderMutable(), root);

  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetTypeEmail, false), root);
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetTypeContact, true), nullptr);
  EXPECT_TRUE(store->SupportsFolderType(kFolderTypeMail));
  EXPECT_FALSE(store->SupportsFolderType(kFolderTypeContacts));
  EXPECT_TRUE(store->SupportsLiveUpdate());

  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);  // closing a closed store

  // A folder kept past Close finds no connection rather than a closed one.
  auto inbox = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(root->GetSubFoldersMutable().front());
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->GetEnvelopeIndexDB(), nullptr);

  EXPECT_EQ(OpenStore(store), 0);
  ASSERT_NE(store->GetRootFolderMutable(), nullptr);
  EXPECT_NE(store->GetRootFolderMutable(), root);
  EXPECT_EQ(store->GetRootFolderMutable()->GetSubFolderCount(), root->GetSubFolderCount());
}

class RecordingPresenter : public IProgressPresenter {
 public:
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t) override {}
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t) override {}
  void SetCurrentLabel(const std::wstring&) override {}
  void SetOverallLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring& message) override { messages.push_back(message); }
  void PostFilePath(const std::wstring& path) override { paths.push_back(path); }
  std::vector<std::wstring> messages, paths;
};

TEST_F(StoreTest, TellsThePresenterWhatItReads) {
  GeneratedCase lib("db_v7");
  AccountsFolderScope accounts(lib.Accounts());
  auto store = std::make_shared<AppleMailDBStoreSQLITE>(lib.Library(), L"Mail of Alex", "");
  auto presenter = std::make_shared<RecordingPresenter>();
  EXPECT_EQ(store->Open(presenter, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  EXPECT_EQ(store->GetDisplayName(), L"Mail of Alex");
  EXPECT_EQ(presenter->messages, std::vector<std::wstring>{L"Reading Apple Mail database."});
  ASSERT_FALSE(presenter->paths.empty());
  EXPECT_EQ(presenter->paths.front(), CorvaneStringUtilities::UTF8ToWString(lib.Library()));
}

TEST_F(StoreTest, IsNeverWritable) {
  GeneratedCase lib("db_v7");
  auto store = MakeStore(lib);
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 2);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  // The own state tables are there all the same.
  EXPECT_EQ(QueryNumber(store->GetStateDB(),
                        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('AppleMailDBStoreSQLITE.FolderQueryState',"
                        "'AppleMailDBStoreSQLITE.DeferredMessages')"),
            2);
}

TEST_F(StoreTest, OpenFailsWithoutAUsableDatabase) {
  for (const char* name : {"broken_v2_no_accounts", "broken_index_folder", "empty_library"}) {
    SCOPED_TRACE(name);
    GeneratedCase lib(name);
    auto store = MakeStore(lib);
    EXPECT_EQ(OpenStore(store), 2);
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
    EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  }
}

// An index SQLite calls no database or corrupt, made into a store of its own (discovery would
// have chosen the folder store): the library is read through its mailbox folders, with the
// reason as that reading's warning.
TEST_F(StoreTest, DamagedIndexOpensThroughTheMailboxFolders) {
  GeneratedCase lib("broken_index_garbage");
  auto store = MakeStore(lib);
  cvtest::CapturedErrors errors;
  ASSERT_EQ(OpenStore(store), 0);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  EXPECT_EQ(store->GetIndexDamage(), "file is not a database");
  std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeRoot);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetSubFolderCount(), 1u);
  EXPECT_EQ(root->GetSubFolders()[0]->GetDisplayName(true), L"V7");
  const std::vector<std::wstring> warnings = root->GetAssetStore()->GetReadWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(L"Envelope Index is damaged (file is not a database): the library is read through its "
                             L"mailbox folders"),
            std::wstring::npos);
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
}

// An index without its properties table is damage as a damaged page is: the library is read
// through its mailbox folders, not refused.
TEST_F(StoreTest, IndexWithoutItsPropertiesTableOpensThroughTheMailboxFolders) {
  GeneratedCase lib("broken_no_properties");
  auto store = MakeStore(lib);
  cvtest::CapturedErrors errors;
  ASSERT_EQ(OpenStore(store), 0);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  EXPECT_EQ(store->GetIndexDamage(), "no such table: properties");
  std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeRoot);
  ASSERT_NE(root, nullptr);
  const std::vector<std::wstring> warnings = root->GetAssetStore()->GetReadWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(L"Envelope Index is damaged (no such table: properties): the library is read through "
                             L"its mailbox folders"),
            std::wstring::npos);
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
}

TEST_F(StoreTest, PropertiesWithoutTheKeysStillOpen) {
  GeneratedCase lib("db_v7");
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"), "DELETE FROM properties;");
  auto store = Open(lib);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(store->GetDatabaseVersion(), 0);
  EXPECT_EQ(store->GetDatabaseUUID(), L"");
  // Without a UUID there is no message folder to look in: version 7 messages become placeholders.
  std::string path;
  EXPECT_FALSE(Mailbox(store, 1)->GetEmlxPath(1, path));
}

TEST_F(StoreTest, CancelledAfterTheTreeLoadLeavesTheStoreClosedWithoutRoot) {
  GeneratedCase lib("db_v7");
  AccountsFolderScope accounts(lib.Accounts());
  auto store = MakeStore(lib);
  EXPECT_EQ(OpenStore(store, std::make_shared<FixedCancel>(true)), 1);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  EXPECT_EQ(OpenStore(store, std::make_shared<FixedCancel>(false)), 0);
  EXPECT_TRUE(store->IsOpen());
}

// A cancel asked for while the tree is built (the mailboxes' rows, their folders, the sorting
// of their message files, which on slow storage takes long) ends the load at the next mailbox:
// counted in calls, each call that answers yes is the last one asked, and the store stays
// closed. The load asks at least once per mailbox in each of the two passes.
TEST_F(StoreTest, CancelWhileMailboxFilesAreSortedEndsBeforeTheNextMailbox) {
  using cvtest::CancelAtCall;
  GeneratedCase lib("db_v7");
  AccountsFolderScope accounts(lib.Accounts());
  auto never = std::make_shared<CancelAtCall>(INT_MAX);
  auto whole = MakeStore(lib);
  ASSERT_EQ(OpenStore(whole, never), 0);
  size_t mailboxes = 0;
  std::vector<std::shared_ptr<IAssetFolder>> stack{whole->GetRootFolderMutable()};
  while (!stack.empty()) {
    auto folder = stack.back();
    stack.pop_back();
    if (auto mailbox = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(folder);
        mailbox && mailbox->GetMailboxRowId() >= 1)
      ++mailboxes;
    for (const auto& child : folder->GetSubFolders()) stack.push_back(child);
  }
  ASSERT_GE(mailboxes, 2u);
  EXPECT_GE(static_cast<size_t>(never->asked), 2 * mailboxes);
  for (int at = 1; at <= never->asked; ++at) {
    SCOPED_TRACE(at);
    auto cancel = std::make_shared<CancelAtCall>(at);
    auto store = MakeStore(lib);
    EXPECT_EQ(OpenStore(store, cancel), 1);
    EXPECT_EQ(cancel->asked, at);
    EXPECT_FALSE(store->IsOpen());
  }
}

TEST_F(StoreTest, DeleteAndMigrateFolderStateTouchOnlyTheirMailbox) {
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  sqlite3* state = store->GetStateDB();
  ExecStateSQL(state,
               "INSERT INTO 'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, 1, 3);"
               "INSERT INTO 'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, 2, 2005);"
               "INSERT INTO 'AppleMailDBStoreSQLITE.DeferredMessages' VALUES(NULL, 1, 2);"
               "INSERT INTO 'AppleMailDBStoreSQLITE.DeferredMessages' VALUES(NULL, 2, 2006);",
               "test rows");
  EXPECT_EQ(store->DeleteFolderState("99"), 0);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.FolderQueryState'"), 2);

  EXPECT_EQ(store->DeleteFolderState("1"), 0);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=1"), 0);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=1"), 0);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=2"), 1);

  // A UID is data, never SQL.
  EXPECT_EQ(store->DeleteFolderState("2 OR 1=1"), 0);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.FolderQueryState'"), 1);

  store->MigrateFolderState({{"2", "7"}, {"5", "6"}});
  EXPECT_EQ(
      QueryNumber(state, "SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=7"),
      2005);
  EXPECT_EQ(QueryNumber(state, "SELECT MESSAGEROWID FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=7"),
            2006);
  EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=2"), 0);
}

// The progress of label mailboxes is reset for a state database of schema 160926 and older,
// through a connection of its own; the live connection stays as it was.
TEST_F(StoreTest, SchemaResetOfLabelProgress) {
  GeneratedCase lib("db_v4");  // mailboxes 13 and 14 are label mailboxes
  for (int32_t recorded : {160926, 160927}) {
    SCOPED_TRACE(recorded);
    const std::string statePath = (lib.Temp() / ("state-" + std::to_string(recorded) + ".sqlite")).string();
    auto store = Open(lib, statePath);
    sqlite3* state = store->GetStateDB();
    EXPECT_EQ(ReadDBSchemaVersion(state), kStateDBSchemaVersion);  // a new state database is current
    ExecStateSQL(state,
                 "INSERT INTO 'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, 13, 21);"
                 "INSERT INTO 'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, 1, 4);"
                 "INSERT INTO 'AppleMailDBStoreSQLITE.DeferredMessages' VALUES(NULL, 14, 20);"
                 "INSERT INTO 'AppleMailDBStoreSQLITE.DeferredMessages' VALUES(NULL, 1, 3);",
                 "test rows");
    ExecStateSQL(
        state, ("UPDATE DBSchemaInfo SET VALUE='" + std::to_string(recorded) + "' WHERE KEY='DB_SCHEMA_MINOR'").c_str(),
        "old");
    ASSERT_EQ(ReadDBSchemaVersion(state), recorded);
    sqlite3* connection = store->GetEnvelopeIndexDB();

    store->WriteDBSchemaVersion();
    const bool reset = recorded <= kLabelProgressSchemaVersion;
    EXPECT_EQ(QueryNumber(state,
                          "SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE "
                          "FOLDERUID=13"),
              reset ? 0 : 21);
    EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=14"),
              reset ? 0 : 1);
    EXPECT_EQ(QueryNumber(state,
                          "SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE "
                          "FOLDERUID=1"),
              4);
    EXPECT_EQ(QueryNumber(state, "SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID=1"),
              1);
    EXPECT_EQ(ReadDBSchemaVersion(state), kStateDBSchemaVersion);
    EXPECT_EQ(store->GetEnvelopeIndexDB(), connection);
    EXPECT_EQ(Mailbox(store, 1)->UpdateItemCount(), 0);  // the live connection still works
    store->Close(nullptr, nullptr);
  }
}

// Without a database to read the label mailboxes from, the old schema stays recorded so the
// reset is not skipped for good.
TEST_F(StoreTest, SchemaResetThatCannotReadTheDatabaseRecordsNothing) {
  GeneratedCase lib("db_v4");
  auto store = Open(lib);
  sqlite3* state = store->GetStateDB();
  ExecStateSQL(state, "UPDATE DBSchemaInfo SET VALUE='150000' WHERE KEY='DB_SCHEMA_MINOR'", "old");
  store->Close(nullptr, nullptr);
  fs::rename(lib.Path("V4/MailData/Envelope Index"), lib.Path("V4/MailData/moved"));
  store->WriteDBSchemaVersion();
  EXPECT_EQ(ReadDBSchemaVersion(state), 150000);
}

// While another program holds a write lock, opening waits a bounded time and then fails.
TEST_F(StoreTest, LockedDatabaseFailsAfterABoundedWait) {
  GeneratedCase lib("db_v7");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(lib.Path("V7/MailData/Envelope Index").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  AccountsFolderScope accounts(lib.Accounts());
  auto store = MakeStore(lib);
  cvtest::CapturedErrors errors;
  EXPECT_EQ(OpenStore(store), 2);
  EXPECT_EQ(store->GetEnvelopeIndexDB(), nullptr);
  EXPECT_NE(errors.Text().find("ERROR: Apple Mail source: reading the database version failed"), std::string::npos)
      << errors.Text();
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(OpenStore(store), 0);
}

// The tree's load reads the mailboxes' counts, sources and message numbers in runs, each run in
// one read of the index: none is left open once the store is open, so Apple Mail can write the
// index at once (a read left open would make its writes wait, then fail).
TEST_F(StoreTest, OpeningLeavesNoReadOfTheIndexOpen) {
  for (const char* name : {"db_v7", "db_v4"}) {
    SCOPED_TRACE(name);
    GeneratedCase lib(name);
    auto store = Open(lib);
    ASSERT_NE(store->GetEnvelopeIndexDB(), nullptr);
    EXPECT_NE(sqlite3_get_autocommit(store->GetEnvelopeIndexDB()), 0);
    ASSERT_FALSE(store->GetRootFolder(kFolderTypeRoot)->GetSubFolders().empty());
    const std::string index = lib.Path(std::string(name) == "db_v7" ? "V7/MailData/Envelope Index" : "V4/MailData/Envelope Index");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &writer), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    store->Close(nullptr, nullptr);
  }
}

// The garbage written over the root pages of the messages table and its indexes: the mailboxes
// are listed, and each count of a mailbox's messages fails as damage.
void DamageMessagesTable(const std::string& index) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  std::vector<int64_t> pages;
  int64_t pageSize = 0;
  {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE tbl_name='messages' AND rootpage>0",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    pageSize = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  ASSERT_FALSE(pages.empty());
  std::string bytes = cvtest::ReadFileBytes(index);
  for (const int64_t page : pages) {
    ASSERT_LE(page * pageSize, static_cast<int64_t>(bytes.size()));
    bytes.replace((page - 1) * pageSize, pageSize, std::string(pageSize, '\xee'));
  }
  cvtest::WriteFileBytes(index, bytes);
}

// What is written to the error stream, seen line by line as it is written.
class ErrorLines {
 public:
  explicit ErrorLines(std::function<void(std::string_view)> seen)
      : seen_(std::move(seen)), previous_(CorvaneMIMEEngineCommon::GetErrorStream()) {
    static const cookie_io_functions_t functions{nullptr, &ErrorLines::Write, nullptr, nullptr};
    stream_ = fopencookie(this, "w", functions);
    setvbuf(stream_, nullptr, _IONBF, 0);
    CorvaneMIMEEngineCommon::SetErrorStream(stream_);
  }
  ~ErrorLines() {
    CorvaneMIMEEngineCommon::SetErrorStream(previous_);
    std::fclose(stream_);
  }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;
  std::string text;

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<ErrorLines*>(cookie);
    self->text.append(data, size);
    self->seen_(std::string_view(data, size));
    return static_cast<ssize_t>(size);
  }
  std::function<void(std::string_view)> seen_;
  FILE* previous_;
  FILE* stream_;
};

// A count the damaged index fails sends the mailbox to its folder on disk; that folder is walked
// with no read of the index open, so Apple Mail could take the index for writing meanwhile.
TEST_F(StoreTest, MailboxCountedFromItsFolderHoldsNoReadOfTheIndex) {
  GeneratedCase lib("db_v7");
  const std::string index = lib.Path("V7/MailData/Envelope Index");
  DamageMessagesTable(index);
  std::vector<int> takes;  // BEGIN EXCLUSIVE of another connection, as each folder is read
  ErrorLines errors([&](std::string_view line) {
    if (line.find("is read from its folder") == std::string_view::npos) return;
    sqlite3* writer = nullptr;
    if (sqlite3_open(index.c_str(), &writer) != SQLITE_OK) {
      takes.push_back(-1);
    } else {
      takes.push_back(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
      sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(writer);
  });
  auto store = Open(lib);
  ASSERT_NE(store->GetEnvelopeIndexDB(), nullptr) << errors.text;
  ASSERT_FALSE(takes.empty()) << errors.text;
  EXPECT_EQ(takes, std::vector<int>(takes.size(), SQLITE_OK)) << errors.text;
  // Each of them counted there, none left unknown.
  EXPECT_EQ(errors.text.find("could not be counted"), std::string::npos) << errors.text;
  store->Close(nullptr, nullptr);
}

}  // namespace
}  // namespace amdbtest
