#include "applemail/EnvelopeIndexSQL.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/ErrorStream.h"
#include "core/FolderStateDB.h"

namespace CorvaneMIMEEngineCommon {

SQLiteStatement::SQLiteStatement(sqlite3* db, const std::string& sql) {
  if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(stmt_); }

void SQLiteStatement::BindInt64(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
}

void SQLiteStatement::BindText(int index, const std::string& value) {
  if (stmt_) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

int SQLiteStatement::Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

void SQLiteStatement::Reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int64_t SQLiteStatement::ColumnInt64(int column) const { return ColumnAsInt64(stmt_, column); }

std::optional<std::string> SQLiteStatement::ColumnText(int column) const {
  if (!stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int length = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)) : std::string();
}

int64_t ColumnAsInt64(sqlite3_stmt* stmt, int column) {
  if (!stmt) return 0;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return text ? std::strtoll(text, nullptr, 10) : 0;
    }
    case SQLITE_FLOAT:
      return static_cast<int64_t>(sqlite3_column_double(stmt, column));
    default:
      return 0;
  }
}

std::string FormatSQL(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string sql;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    sql.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return sql;
}

void ReportSQLiteFailure(sqlite3* db, const char* what) {
  ErrorPrintf("ERROR: Apple Mail source: %s failed - %s\n", what, db ? sqlite3_errmsg(db) : "no open database");
}

namespace {

// Steps once; true when the statement ran (a row or its end).
template <typename Read>
bool QueryFirstRow(sqlite3* db, const std::string& sql, const char* what, Read read) {
  SQLiteStatement stmt(db, sql);
  if (!stmt.ok()) {
    ReportSQLiteFailure(db, what);
    return false;
  }
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    read(stmt);
    return true;
  }
  if (rc == SQLITE_DONE) return true;
  ReportSQLiteFailure(db, what);
  return false;
}

}  // namespace

bool QueryInt64(sqlite3* db, const std::string& sql, int64_t& value, const char* what) {
  return QueryFirstRow(db, sql, what, [&](SQLiteStatement& stmt) {
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) value = stmt.ColumnInt64(0);
  });
}

bool QueryText(sqlite3* db, const std::string& sql, std::string& value, const char* what) {
  return QueryFirstRow(db, sql, what, [&](SQLiteStatement& stmt) {
    if (std::optional<std::string> text = stmt.ColumnText(0)) value = *text;
  });
}

bool ExecSQL(sqlite3* db, const std::string& sql, const char* what) {
  char* message = nullptr;
  if (db && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  ErrorPrintf("ERROR: Apple Mail source: %s failed - %s\n", what,
              message ? message : (db ? sqlite3_errmsg(db) : "no open database"));
  sqlite3_free(message);
  return false;
}

sqlite3* OpenReadOnlyDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Apple Mail may hold a lock for a while: wait, but not forever.
  sqlite3_busy_handler(db, AlwaysRetryBusyHandler, nullptr);
  return db;
}

}  // namespace CorvaneMIMEEngineCommon
