/*
 * Keeps a snapshot of an asset store's folder tree in SQLite and compares it with the current tree
 * to list folders that are new, renamed, moved or gone. OpenStateDB comes first, since the rest
 * works on the connection it leaves in stateDb_. SaveFolderState replaces the snapshot,
 * LoadFolderState compares against it without changing it, and MigrateFolderState fills it from an
 * older table, each inside a Savepoint. Where both locks are needed, stateDbMutex_ is taken before
 * folderTreeMutex_; reversing that in one place could deadlock.
 */
#include "core/FolderStateDB.h"

#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "core/AssetStoreBase.h"
#include "core/ErrorStream.h"
#include "core/FolderWalk.h"
#include "core/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using CorvaneStringUtilities::WStringToUTF8;

constexpr char kCreateSchemaInfoSQL[] =
    "CREATE TABLE IF NOT EXISTS 'DBSchemaInfo' ('KEY' TEXT PRIMARY KEY, 'VALUE' TEXT);";
constexpr char kReadSchemaVersionSQL[] =
    "SELECT VALUE from  'DBSchemaInfo' WHERE KEY='DB_SCHEMA_MINOR'";
constexpr char kCreateFolderStateSQL[] =
    "CREATE TABLE IF NOT EXISTS `AssetStoreBase.FolderStateV1` (\t\t\t\t\t\t\t`NAME`\tTEXT,"
    "\t\t\t\t\t\t\t`FOLDERID`\tTEXT PRIMARY KEY UNIQUE,\t\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,"
    "\t\t\t\t\t\t\t`DEFAULTTYPE`\tINTEGER);";
// A second folder with the same id replaces the first one's row instead of failing the save.
// SaveFolderState binds ?1 to ?4 by number, so the two must change together.
constexpr char kSaveFolderSQL[] =
    "INSERT OR REPLACE INTO `AssetStoreBase.FolderStateV1` "
    "(`NAME`,`FOLDERID`,`PARENTFOLDERID`,`DEFAULTTYPE`) VALUES(?1,?2, ?3, ?4)";
constexpr char kCountSnapshotSQL[] = "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`";
// Several statements in one string: fit for sqlite3_exec but not for a Statement, as
// sqlite3_prepare_v2 compiles just the first. The literal 0 starts each copied row as not yet
// seen.
constexpr char kBuildWorkTableSQL[] =
    "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;\t\t\t\t\t\t"
    "CREATE TABLE `AssetStoreBase.FolderStateTemp` (\t\t\t\t\t\t`NAME`\tTEXT,\t\t\t\t\t\t"
    "`FOLDERID`\tTEXT UNIQUE,\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,\t\t\t\t\t\t"
    "`DEFAULTTYPE`\tINTEGER,\t\t\t\t\t\t`PROCESSED` INTEGER,\t\t\t\t\t\t"
    "PRIMARY KEY(FOLDERID));\t\t\t\t\t\t"
    "INSERT INTO `AssetStoreBase.FolderStateTemp` SELECT `NAME`,`FOLDERID`,`PARENTFOLDERID`,"
    "`DEFAULTTYPE`, 0 from `AssetStoreBase.FolderStateV1`;";
constexpr char kMarkSeenSQL[] =
    "UPDATE `AssetStoreBase.FolderStateTemp` SET PROCESSED=1 WHERE FOLDERID = ?1";
constexpr char kReadSavedSQL[] =
    "SELECT NAME, PARENTFOLDERID, DEFAULTTYPE FROM `AssetStoreBase.FolderStateTemp` "
    "WHERE FOLDERID = ?1";
constexpr char kUnseenSQL[] =
    "SELECT FOLDERID FROM `AssetStoreBase.FolderStateTemp` WHERE PROCESSED=0;";
constexpr char kDropWorkTableSQL[] = "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;";
constexpr char kHasOldTableSQL[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE TYPE='table' AND name='AssetStoreBase.FolderState'";
constexpr char kCopyOldTableSQL[] =
    "INSERT INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`, `PARENTFOLDERID`, "
    "`DEFAULTTYPE`) SELECT `NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE` FROM "
    "`AssetStoreBase.FolderState`;";
constexpr char kMigrateIdSQL[] =
    "UPDATE 'AssetStoreBase.FolderStateV1' SET FOLDERID = ?1 where FOLDERID= ?2;";
constexpr char kMigrateParentSQL[] =
    "UPDATE 'AssetStoreBase.FolderStateV1' SET PARENTFOLDERID = ?1 where PARENTFOLDERID= ?2;";
constexpr char kDropOldTableSQL[] = "DROP TABLE 'AssetStoreBase.FolderState'";

void ReportSQLite(sqlite3* db, const char* what) {
  ErrorPrintf("ERROR: State database: %s failed - %s\n", what, sqlite3_errmsg(db));
}

// One prepared statement; failures are written to the error stream.
class Statement {
 public:
  // Only the pointer to what is kept, so it must outlive the statement, as a string literal does.
  // With a null db nothing is prepared or reported and ok() stays false.
  Statement(sqlite3* db, const char* sql, const char* what) : db_(db), what_(what) {
    if (db_ && sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      ReportSQLite(db_, what_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass a temporary such as
  // the result of WStringToUTF8.
  void BindText(int index, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT);
  }
  void BindInt(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  }
  void BindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
  }
  // SQLITE_ROW, SQLITE_DONE, or an error (written to the error stream).
  int Step() {
    if (!stmt_) return SQLITE_MISUSE;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) ReportSQLite(db_, what_);
    return rc;
  }
  // sqlite3_reset alone keeps the old bindings; clearing them makes a parameter left unbound in
  // the next round NULL rather than the previous folder's value.
  void Reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  std::string ColumnText(int column) {
    // The text is fetched before its length so that the length is that of the UTF-8 form. NULL
    // comes back as an empty string; ColumnIsNull tells the two apart.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  bool ColumnIsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  const char* what_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A savepoint: one transaction for a batch of changes (so a file database is written once,
// and a failure part-way leaves the tables as they were). Works inside an open transaction.
class Savepoint {
 public:
  Savepoint(sqlite3* db, const char* what) : db_(db), active_(ExecStateSQL(db, "SAVEPOINT cvstate", what)) {}
  ~Savepoint() {
    if (active_) Rollback();
  }
  bool Commit() {
    if (!active_) return false;
    active_ = false;
    return ExecStateSQL(db_, "RELEASE cvstate", "commit");
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE must follow to end
  // it.
  void Rollback() {
    active_ = false;
    ExecStateSQL(db_, "ROLLBACK TO cvstate", "rollback");
    ExecStateSQL(db_, "RELEASE cvstate", "rollback");
  }

 private:
  sqlite3* db_;
  bool active_;
};

// A failed query counts as 0 rows, so a missing table or a null db looks like an empty snapshot to
// LoadFolderState.
int64_t CountRows(sqlite3* db, const char* sql, const char* what) {
  int64_t count = 0;
  if (!ExecStateSQL(db, sql, what, ReadInt64Callback, &count)) return 0;
  return count;
}

// Folders of these types, and folders marked kFolderAttributeNoState, stay out of the folder
// state with their subtrees: in the snapshot and in the comparison alike, so that they are
// never reported as new or gone.
bool IsTracked(IAssetFolder& folder) {
  const int32_t type = folder.GetFolderType();
  if (type == kFolderTypeJournal || type == kFolderTypeNotes || type == kFolderTypeTasks)
    return false;
  return (folder.GetAttributes() & kFolderAttributeNoState) == 0;
}

std::string TrimClassic(const std::string& text) {
  const char* spaces = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Returns false without an error line for a null db. sql may hold several statements, run in order
// up to the first failure; those before it keep their effect unless a Savepoint undoes them. out
// must point to the type the callback casts to.
bool ExecStateSQL(sqlite3* db, const char* sql, const char* what,
                  int (*callback)(void*, int, char**, char**), void* out) {
  if (!db) return false;
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, callback, out, &message);
  if (rc != SQLITE_OK) {
    ErrorPrintf("ERROR: State database: %s failed - %s\n", what,
                message ? message : sqlite3_errstr(rc));
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

void WriteDBSchemaInfo(sqlite3* db) {
  ExecStateSQL(db, kCreateSchemaInfoSQL, "create DBSchemaInfo");
  const std::string insert = "INSERT OR REPLACE INTO DBSchemaInfo VALUES('DB_SCHEMA_MINOR', '" +
                             std::to_string(kStateDBSchemaVersion) + "');";
  ExecStateSQL(db, insert.c_str(), "write schema version");
}

// Answers 0 when there is no db, table, row or readable number, which ranks such a database below
// any positive schema version in IsStateDBSchemaOutdated.
int32_t ReadDBSchemaVersion(sqlite3* db) {
  if (!db) return 0;
  std::string text;
  // A missing table is the normal sign of an old database: not worth an error line.
  if (sqlite3_exec(db, kReadSchemaVersionSQL, ReadTextCallback, &text, nullptr) != SQLITE_OK)
    return 0;
  text = TrimClassic(text);
  if (text.empty()) return 0;
  int32_t version = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars accepts no plus sign, so "+2" is advanced to "2". Trailing text as in "2x"
  // leaves ptr short of end, and a number too big for int32_t sets ec; both give 0.
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, version);
  if (ec != std::errc() || ptr != end || begin == end) {
    WriteErrorText("ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n");
    return 0;
  }
  return version;
}

void CreateFolderStateTable(sqlite3* db) {
  ExecStateSQL(db, kCreateFolderStateSQL, "create folder state table");
}

// Returns 0 because any other value makes sqlite3_exec stop with SQLITE_ABORT. A NULL value leaves
// the target as it was, so the caller must initialise it.
int ReadInt64Callback(void* out, int columns, char** values, char** /*names*/) {
  if (out && columns == 1 && values && values[0]) *static_cast<int64_t*>(out) = atoll(values[0]);
  return 0;
}

int ReadInt64ListCallback(void* out, int columns, char** values, char** /*names*/) {
  if (!out || !values) return 0;
  auto* list = static_cast<std::vector<int64_t>*>(out);
  for (int i = 0; i < columns; ++i)
    if (values[i]) list->push_back(atoll(values[i]));
  return 0;
}

int ReadTextCallback(void* out, int columns, char** values, char** /*names*/) {
  if (out && columns == 1 && values && values[0]) *static_cast<std::string*>(out) += values[0];
  return 0;
}

int ReadTextListCallback(void* out, int columns, char** values, char** /*names*/) {
  if (out && columns == 1 && values && values[0])
    static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
  return 0;
}

// SQLite passes the number of earlier calls for the same lock, starting at 0. Once it reaches
// kBusyRetryLimit, returning 0 makes SQLite give up instead of trying again.
int AlwaysRetryBusyHandler(void* /*context*/, int count) {
  if (count >= kBusyRetryLimit) return 0;
  sqlite3_sleep(10);
  return 1;
}

// May be called repeatedly: an open connection is kept. An empty path counts as success but leaves
// stateDb_ null, so success does not prove there is a database.
int32_t AssetStoreBase::OpenStateDB() {
  Lock lock(stateDbMutex_);
  if (stateDb_) return kResultSuccess;
  if (stateDbPath_.empty()) return kResultSuccess;
  // Decided before the open, because SQLITE_OPEN_CREATE can create the file and hide that it was
  // missing. An in-memory database starts empty and so is always new.
  bool isNew = stateDbPath_ == ":memory:";
  if (!isNew) {
    std::error_code ec;
    isNew = !std::filesystem::exists(std::filesystem::status(stateDbPath_, ec)) || ec;
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(stateDbPath_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    ErrorPrintf("ERROR: Unable to open state database %s - %s\n", stateDbPath_.c_str(),
                db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually hands back a handle even when opening fails, and it must be closed, but only
    // after sqlite3_errmsg has used it.
    sqlite3_close_v2(db);
    return kResultFailed;
  }
  stateDb_ = db;
  if (isNew) WriteDBSchemaInfo(stateDb_);
  sqlite3_busy_handler(stateDb_, AlwaysRetryBusyHandler, nullptr);
  return kResultSuccess;
}

bool AssetStoreBase::IsStateDBSchemaOutdated() {
  Lock lock(stateDbMutex_);
  return ReadDBSchemaVersion(stateDb_) < kStateDBSchemaVersion;
}

void AssetStoreBase::WriteDBSchemaVersion() {
  Lock lock(stateDbMutex_);
  WriteDBSchemaInfo(stateDb_);
}

std::string AssetStoreBase::StateRootUID() {
  Lock lock(folderTreeMutex_);
  return root_ ? root_->GetFolderUID() : std::string();
}

// Replaces the snapshot with the tracked folders of source. dbLock is declared before savepoint
// and so destroyed after it, which keeps a rollback from the destructor under the lock.
void AssetStoreBase::SaveFolderState(const std::shared_ptr<IAssetStoreMutable>& source) {
  Lock dbLock(stateDbMutex_);
  if (!stateDb_ || !source) return;
  Savepoint savepoint(stateDb_, "save folder state");
  ExecStateSQL(stateDb_, "DELETE FROM `AssetStoreBase.FolderStateV1`;", "clear folder state");

  Lock treeLock(folderTreeMutex_);
  const std::string rootUid = StateRootUID();
  // The root of source is saved under this store's root id. With source root S and own root R, a
  // top-level folder is saved with parent R, as LoadFolderState will see it here; S would make it
  // look moved.
  auto savedUid = [&](IAssetFolder& f) {
    return f.GetFolderType() == kFolderTypeRoot && !rootUid.empty() ? rootUid : f.GetFolderUID();
  };
  Statement insert(stateDb_, kSaveFolderSQL, "save folder");
  bool failed = !insert.ok();
  WalkPreOrder(std::shared_ptr<IAssetFolder>(source->GetRootFolderMutable()),
               [&](const std::shared_ptr<IAssetFolder>& folder) {
                 if (failed) return WalkStep::Stop;
                 if (!IsTracked(*folder)) return WalkStep::SkipChildren;
                 insert.Reset();
                 insert.BindText(1, WStringToUTF8(folder->GetDisplayName(true)));
                 insert.BindText(2, savedUid(*folder));
                 if (std::shared_ptr<IAssetFolder> parent = folder->GetParentFolder())
                   insert.BindText(3, savedUid(*parent));
                 else
                   insert.BindNull(3);
                 insert.BindInt(4, folder->GetFolderType());
                 // The walk ends at the next visited folder, which finds failed set and returns
                 // Stop.
                 if (insert.Step() != SQLITE_DONE) failed = true;
                 return WalkStep::Descend;
               });
  // A snapshot that could not be written whole keeps the previous one.
  if (!failed) savepoint.Commit();
}

std::vector<FolderChangeRecord> AssetStoreBase::LoadFolderState() {
  Lock dbLock(stateDbMutex_);
  Lock treeLock(folderTreeMutex_);
  std::vector<FolderChangeRecord> changes;
  // An empty snapshot reports nothing (not every folder as new).
  if (CountRows(stateDb_, kCountSnapshotSQL, "count folder state") == 0) return changes;

  Savepoint savepoint(stateDb_, "load folder state");
  if (!ExecStateSQL(stateDb_, kBuildWorkTableSQL, "copy folder state")) return changes;

  const std::string rootUid = StateRootUID();
  {
  Statement markSeen(stateDb_, kMarkSeenSQL, "mark folder seen");
  Statement readSaved(stateDb_, kReadSavedSQL, "read saved folder");
  WalkPreOrder(GetRootFolderMutable(), [&](const std::shared_ptr<IAssetFolderMutable>& folder) {
    if (!IsTracked(*folder)) return WalkStep::SkipChildren;
    const std::string uid = folder->GetFolderUID();
    // Marking comes before the root check, so that the root's row is not listed as gone.
    markSeen.Reset();
    markSeen.BindText(1, uid);
    markSeen.Step();
    if (uid == rootUid) return WalkStep::Descend;  // the root is never reported

    readSaved.Reset();
    readSaved.BindText(1, uid);
    if (readSaved.Step() != SQLITE_ROW) {
      readSaved.Reset();
      changes.push_back({uid, uid, kFolderNew});
      return WalkStep::Descend;
    }
    // The saved name is the display name in UTF-8: compare like with like.
    const std::string name = WStringToUTF8(folder->GetDisplayName(true));
    // One folder can give two records. Saved as "A" under P and now "B" under Q, it yields {uid,
    // "B", kFolderRenamed} and {uid, "Q", kFolderMoved}: the middle field holds the new name or
    // the new parent id.
    if (readSaved.ColumnText(0) != name) changes.push_back({uid, name, kFolderRenamed});
    std::shared_ptr<IAssetFolder> parent = folder->GetParentFolder();
    const std::string parentUid = parent ? parent->GetFolderUID() : std::string();
    // The type is read before the text, since SQLite leaves it undefined once a value has been
    // converted. A folder saved without a parent has moved if it has one now; otherwise the ids
    // decide.
    const bool savedWithoutParent = readSaved.ColumnIsNull(1);
    const std::string savedParent = readSaved.ColumnText(1);
    readSaved.Reset();  // no statement may stay active on the work table when it is dropped
    if (savedWithoutParent ? parent != nullptr : savedParent != parentUid)
      changes.push_back({uid, parentUid, kFolderMoved});
    return WalkStep::Descend;
  });
  }

  std::vector<std::string> unseen;
  // Rows still at PROCESSED=0 are folders the walk did not mark. They must be read before the work
  // table goes.
  ExecStateSQL(stateDb_, kUnseenSQL, "list gone folders", ReadTextListCallback, &unseen);
  for (std::string& uid : unseen) changes.push_back({std::move(uid), std::string(), kFolderGone});
  ExecStateSQL(stateDb_, kDropWorkTableSQL, "drop work table");
  savepoint.Commit();
  return changes;
}

// Does nothing unless the old table exists, so a second call after a successful one copies
// nothing. The V1 table must exist already, and an id present in both tables fails the plain
// INSERT. Each early return after the savepoint opens lets its destructor restore both tables.
void AssetStoreBase::MigrateFolderState(const std::map<std::string, std::string>& uidChanges) {
  Lock lock(stateDbMutex_);
  if (CountRows(stateDb_, kHasOldTableSQL, "look for old folder state") != 1) return;
  // All or nothing: the old table is dropped only when every row has been carried over.
  Savepoint savepoint(stateDb_, "migrate folder state");
  if (!ExecStateSQL(stateDb_, kCopyOldTableSQL, "copy old folder state")) return;
  // An id is rewritten both as a folder's own id and as its children's parent id; changing one
  // alone would cut the children off from their parent.
  for (const char* sql : {kMigrateIdSQL, kMigrateParentSQL}) {
    Statement update(stateDb_, sql, "migrate folder ids");
    if (!update.ok()) return;
    for (const auto& [oldUid, newUid] : uidChanges) {
      update.Reset();
      update.BindText(1, newUid);
      update.BindText(2, oldUid);
      if (update.Step() != SQLITE_DONE) return;
    }
  }
  if (!ExecStateSQL(stateDb_, kDropOldTableSQL, "drop old folder state")) return;
  savepoint.Commit();
}

}  // namespace CorvaneMIMEEngineCommon
