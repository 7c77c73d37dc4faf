#pragma once
// Small SQLite helpers of the Envelope Index source: a prepared statement that finalizes
// itself, printf-style SQL from numbers, one-value queries that tell a failure apart from an
// empty answer, and the line written when a statement fails. Text from outside is bound,
// never formatted into SQL.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// Statements of one connection prepared once and lent out for one use at a time: those run
// once per mailbox, whose parsing cost as much as running them. Cleared (its statements
// finalized) before the connection closes; a statement lent out then is finalized when it
// comes back.
class StatementShelf {
 public:
  StatementShelf() = default;
  ~StatementShelf() { Clear(); }
  StatementShelf(const StatementShelf&) = delete;
  StatementShelf& operator=(const StatementShelf&) = delete;

  void Clear();
  // The statement of `sql` on `db`, prepared before and reset, taken off the shelf; null when
  // none is there. `generation` receives the shelf's, for Put.
  sqlite3_stmt* Take(sqlite3* db, const std::string& sql, uint64_t& generation);
  // Back on the shelf, or finalized when the shelf was cleared since it was taken.
  void Put(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt, uint64_t generation);

 private:
  struct Kept {
    sqlite3* db;
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  uint64_t generation_ = 0;
};

class SQLiteStatement {
 public:
  // Prepares `sql`; a failure leaves the statement empty (ok() false).
  SQLiteStatement(sqlite3* db, const std::string& sql);
  // The same, borrowed from `shelf` when it holds one, and given back to it, reset, at the end.
  // Null `shelf`: prepared for this use alone.
  SQLiteStatement(sqlite3* db, const std::string& sql, StatementShelf* shelf);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void BindInt64(int index, int64_t value);
  void BindText(int index, const std::string& value);
  // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE without a statement).
  int Step();
  void Reset();

  int64_t ColumnInt64(int column) const;
  // Empty for NULL.
  std::optional<std::string> ColumnText(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  // Borrowed statements: where they go back, as what.
  StatementShelf* shelf_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string sql_;
  uint64_t generation_ = 0;
};

// One read transaction over a run of statements that touch nothing but the database (one per
// mailbox, read one after another): each statement alone would take and give back the file's
// lock and look for a journal again. Held only while those statements run, so a writer of the
// database never waits on the looks at folders between them. Nothing when a transaction is
// open already or it cannot begin (each statement then reads as before); ended when it goes.
class SQLiteReadTransaction {
 public:
  explicit SQLiteReadTransaction(sqlite3* db);
  ~SQLiteReadTransaction();
  SQLiteReadTransaction(const SQLiteReadTransaction&) = delete;
  SQLiteReadTransaction& operator=(const SQLiteReadTransaction&) = delete;

 private:
  sqlite3* db_ = nullptr;  // while its transaction is open
};

// SQL from a format holding only numeric conversions (%lld with int64_t arguments).
std::string FormatSQL(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs a query whose first row's first column is a number; `value` is left unchanged when
// there is no row or the column is NULL. False, with an error line naming `what`, when the
// statement fails (or there is no connection).
bool QueryInt64(sqlite3* db, const std::string& sql, int64_t& value, const char* what);
// The same with `parameter` bound to ?1, the statement from `shelf` when it is given.
bool QueryInt64(sqlite3* db, const std::string& sql, int64_t parameter, StatementShelf* shelf, int64_t& value,
                const char* what);

// Same for a text column; `value` receives the text of the first row when it is not NULL.
bool QueryText(sqlite3* db, const std::string& sql, std::string& value, const char* what);

// Runs a statement without rows; false with an error line when it fails.
bool ExecSQL(sqlite3* db, const std::string& sql, const char* what);

// SQLite's answers that say the file is no database or a damaged one (extended codes too).
bool IsDatabaseDamageCode(int code);
// Whether the connection's last failure was such an answer.
bool DatabaseReportsDamage(sqlite3* db);

// "ERROR: Apple Mail source: <what> failed - <SQLite's message>".
void ReportSQLiteFailure(sqlite3* db, const char* what);

// Opens a database read-only without SQLite's own serialisation and installs the bounded
// busy handler; null (the handle closed) when it does not open or is no regular file. No
// file is created or changed beside it: a database with a write-ahead log is read from
// private copies that are gone once this returns; when they cannot be made, `why` (when
// given) takes the reason, naming the temporary folder.
sqlite3* OpenReadOnlyDatabase(const std::string& path, std::string* why = nullptr);

// What a first look at a database found: it reads; SQLite calls it no database or corrupt
// (at open or while reading its schema); or it cannot be read now (busy, locked, permission
// denied, no regular file). `reason` holds SQLite's or the system's words for the last two.
enum class DatabaseState { kReadable, kDamaged, kRefused };
DatabaseState CheckDatabase(const std::string& path, std::string& reason);

// Reads a column written as an integer, as decimal text or as a real (cut toward zero and
// held to the int64 range, NaN as 0); 0 for anything else.
int64_t ColumnAsInt64(sqlite3_stmt* stmt, int column);

// The real cut toward zero, saturated at the ends of the int64 range; NaN gives 0.
int64_t DoubleToInt64(double value);

}  // namespace CorvaneMIMEEngineCommon
