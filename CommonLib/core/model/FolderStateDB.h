#pragma once
// The SQLite side of a store's folder-state database: schema version, row callbacks for
// sqlite3_exec and the busy handler, shared with the Apple Mail source's own tables.
// Text from outside is always bound, never spliced into SQL.
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace CorvaneMIMEEngineCommon {

// The current schema version; a database with a lower one is outdated.
constexpr int32_t kStateDBSchemaVersion = 180425;

// Creates DBSchemaInfo when missing and records the current version.
void WriteDBSchemaInfo(sqlite3* db);

// The recorded version; 0 when missing, unreadable or not a whole number (the last case
// also writes "ERROR: BadCast: on minorVersion in ReadDBSchemaVersion").
int32_t ReadDBSchemaVersion(sqlite3* db);

// Creates the snapshot table `AssetStoreBase.FolderStateV1` when missing.
void CreateFolderStateTable(sqlite3* db);

// Runs SQL with sqlite3_exec; a failure is written to the error stream as
// "ERROR: State database: <what> failed - <SQLite's message>" and answers false. A missing
// connection answers false quietly (its open failure was reported already).
bool ExecStateSQL(sqlite3* db, const char* sql, const char* what,
                  int (*callback)(void*, int, char**, char**) = nullptr, void* out = nullptr);

// Row callbacks for sqlite3_exec; each answers 0 so that the query runs to its end.
int ReadInt64Callback(void* out, int columns, char** values, char** names);      // int64_t*
int ReadInt64ListCallback(void* out, int columns, char** values, char** names);  // vector<int64_t>*
int ReadTextCallback(void* out, int columns, char** values, char** names);       // std::string*
int ReadTextListCallback(void* out, int columns, char** values, char** names);  // vector<string>*

// Busy handler of the state databases and the Envelope Index connection: waits 10 ms and
// retries while the database is locked, giving up after kBusyRetryLimit tries (~5 s) so
// that a database locked by another program never hangs the run.
constexpr int kBusyRetryLimit = 500;
int AlwaysRetryBusyHandler(void* context, int count);

// One prepared statement; failures are written to the error stream like ExecStateSQL's.
class StateStatement {
 public:
  StateStatement(sqlite3* db, const char* sql, const char* what);
  ~StateStatement();
  StateStatement(const StateStatement&) = delete;
  StateStatement& operator=(const StateStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void BindText(int index, const std::string& text);
  void BindInt(int index, int64_t value);
  void BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE, or an error (written to the error stream).
  int Step();
  void Reset();
  std::string ColumnText(int column);
  bool ColumnIsNull(int column);

 private:
  sqlite3* db_;
  const char* what_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A savepoint: one transaction for a batch of changes (so a file database is written once,
// and a failure part-way leaves the tables as they were). Works inside an open transaction.
// Rolled back unless committed.
class StateSavepoint {
 public:
  StateSavepoint(sqlite3* db, const char* what);
  ~StateSavepoint();
  StateSavepoint(const StateSavepoint&) = delete;
  StateSavepoint& operator=(const StateSavepoint&) = delete;
  bool Commit();
  void Rollback();

 private:
  sqlite3* db_;
  bool active_;
};

// The one number a COUNT query answers; 0 when it fails.
int64_t CountStateRows(sqlite3* db, const char* sql, const char* what);

}  // namespace CorvaneMIMEEngineCommon
