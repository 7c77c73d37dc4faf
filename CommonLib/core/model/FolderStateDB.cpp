/*
 * Creates and reads the schema-version and folder-snapshot tables of a SQLite state database and
 * wraps the calls used on it. Fixed SQL goes through ExecStateSQL, which passes rows to the Read
 * callbacks through an untyped out pointer. SQL with parameters goes through StateStatement:
 * prepare, bind, step, then reset before the next use. StateSavepoint groups changes under the
 * name cvstate and undoes them unless Commit comes first.
 */
#include "core/model/FolderStateDB.h"

#include <sqlite3.h>

#include <charconv>
#include <vector>

#include "core/runtime/ErrorStream.h"

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr char kCreateSchemaInfoSQL[] =
    "CREATE TABLE IF NOT EXISTS 'DBSchemaInfo' ('KEY' TEXT PRIMARY KEY, 'VALUE' TEXT);";
constexpr char kReadSchemaVersionSQL[] =
    "SELECT VALUE from  'DBSchemaInfo' WHERE KEY='DB_SCHEMA_MINOR'";
// The dot is part of the quoted table name, not a schema prefix, so queries must quote the whole
// name as well. FOLDERID as primary key allows one row per folder.
constexpr char kCreateFolderStateSQL[] =
    "CREATE TABLE IF NOT EXISTS `AssetStoreBase.FolderStateV1` (\t\t\t\t\t\t\t`NAME`\tTEXT,"
    "\t\t\t\t\t\t\t`FOLDERID`\tTEXT PRIMARY KEY UNIQUE,\t\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,"
    "\t\t\t\t\t\t\t`DEFAULTTYPE`\tINTEGER);";

void ReportSQLite(sqlite3* db, const char* what) {
  ErrorPrintf("ERROR: State database: %s failed - %s\n", what, sqlite3_errmsg(db));
}

std::string TrimClassic(const std::string& text) {
  const char* spaces = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

}  // namespace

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
  // from_chars accepts no leading plus sign, so it is stepped over here.
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, version);
  // The number must fill the whole text and fit 32 bits: "18x" stops at the x, before end, and
  // gives 0.
  if (ec != std::errc() || ptr != end || begin == end) {
    WriteErrorText("ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n");
    return 0;
  }
  return version;
}

void CreateFolderStateTable(sqlite3* db) {
  ExecStateSQL(db, kCreateFolderStateSQL, "create folder state table");
}

int ReadInt64Callback(void* out, int columns, char** values, char** /*names*/) {
  // A NULL or an empty result leaves the target alone, so the caller sets the default first; with
  // several rows the last one wins.
  if (out && columns == 1 && values && values[0]) *static_cast<int64_t*>(out) = atoll(values[0]);
  return 0;
}

int ReadInt64ListCallback(void* out, int columns, char** values, char** /*names*/) {
  if (!out || !values) return 0;
  auto* list = static_cast<std::vector<int64_t>*>(out);
  // Columns are flattened row by row and NULLs dropped: rows (1, NULL) and (3, 4) give 1, 3, 4.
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

int AlwaysRetryBusyHandler(void* /*context*/, int count) {
  // SQLite passes the number of earlier calls for the same lock: calls 0 to 499 sleep 10 ms each,
  // and at 500 the answer 0 ends the waiting.
  if (count >= kBusyRetryLimit) return 0;
  sqlite3_sleep(10);
  return 1;
}

// The text in what is kept as a bare pointer and must outlive the statement. If preparing fails,
// stmt_ stays null: binds and Reset then do nothing and Step answers SQLITE_MISUSE.
StateStatement::StateStatement(sqlite3* db, const char* sql, const char* what) : db_(db), what_(what) {
  if (db_ && sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    ReportSQLite(db_, what_);
    stmt_ = nullptr;
  }
}

StateStatement::~StateStatement() { sqlite3_finalize(stmt_); }

void StateStatement::BindText(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go before Step.
  if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void StateStatement::BindInt(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
}

void StateStatement::BindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
}

int StateStatement::Step() {
  if (!stmt_) return SQLITE_MISUSE;
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) ReportSQLite(db_, what_);
  return rc;
}

void StateStatement::Reset() {
  if (stmt_) {
    // sqlite3_reset keeps old bindings; clearing them makes a parameter that is not bound again
    // NULL instead of the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// Call it only after Step answered SQLITE_ROW. Taking the length from SQLite keeps embedded zero
// bytes; NULL gives an empty string, which ColumnIsNull tells apart from empty text.
std::string StateStatement::ColumnText(int column) {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool StateStatement::ColumnIsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

StateSavepoint::StateSavepoint(sqlite3* db, const char* what)
    : db_(db), active_(ExecStateSQL(db, "SAVEPOINT cvstate", what)) {}

StateSavepoint::~StateSavepoint() {
  if (active_) Rollback();
}

bool StateSavepoint::Commit() {
  if (!active_) return false;
  active_ = false;
  return ExecStateSQL(db_, "RELEASE cvstate", "commit");
}

void StateSavepoint::Rollback() {
  active_ = false;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to close
  // it.
  ExecStateSQL(db_, "ROLLBACK TO cvstate", "rollback");
  ExecStateSQL(db_, "RELEASE cvstate", "rollback");
}

int64_t CountStateRows(sqlite3* db, const char* sql, const char* what) {
  int64_t count = 0;
  if (!ExecStateSQL(db, sql, what, ReadInt64Callback, &count)) return 0;
  return count;
}

}  // namespace CorvaneMIMEEngineCommon
