#include "applemail/EnvelopeIndexSQL.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "applemail/SourcePaths.h"
#include "core/io/CVFileSystem.h"
#include "core/runtime/ErrorStream.h"
#include "core/model/FolderStateDB.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

SQLiteStatement::SQLiteStatement(sqlite3* db, const std::string& sql) {
  if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SQLiteStatement::SQLiteStatement(sqlite3* db, const std::string& sql, StatementShelf* shelf) {
  if (!db) return;
  if (shelf) stmt_ = shelf->Take(db, sql, generation_);
  if (!stmt_ && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return;
  }
  shelf_ = shelf;
  db_ = db;
  sql_ = sql;
}

SQLiteStatement::~SQLiteStatement() {
  if (!shelf_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset, it holds no lock on the database and no value bound, as a new one would not.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  shelf_->Put(db_, sql_, stmt_, generation_);
}

void StatementShelf::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Kept& kept : kept_) sqlite3_finalize(kept.stmt);
  kept_.clear();
  ++generation_;
}

sqlite3_stmt* StatementShelf::Take(sqlite3* db, const std::string& sql, uint64_t& generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  generation = generation_;
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->db != db || it->sql != sql) continue;
    sqlite3_stmt* stmt = it->stmt;
    kept_.erase(it);
    return stmt;
  }
  return nullptr;
}

void StatementShelf::Put(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt, uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (generation != generation_) {
    lock.unlock();
    sqlite3_finalize(stmt);
    return;
  }
  kept_.push_back({db, sql, stmt});
}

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

int64_t DoubleToInt64(double value) {
  // A cast of a value outside the range is undefined: NaN reads as 0, the rest saturates.
  // 2^63 is exact as a double; anything from there up is out of range.
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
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
      return DoubleToInt64(sqlite3_column_double(stmt, column));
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

bool IsDatabaseDamageCode(int code) {
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

bool DatabaseReportsDamage(sqlite3* db) { return db && IsDatabaseDamageCode(sqlite3_extended_errcode(db)); }

void ReportSQLiteFailure(sqlite3* db, const char* what) {
  ErrorPrintf("ERROR: Apple Mail source: %s failed - %s\n", what, db ? sqlite3_errmsg(db) : "no open database");
}

namespace {

// Steps once; true when the statement ran (a row or its end).
template <typename Read>
bool QueryFirstRow(sqlite3* db, const std::string& sql, const char* what, Read read,
                   const std::optional<int64_t>& parameter = std::nullopt, StatementShelf* shelf = nullptr) {
  SQLiteStatement stmt(db, sql, shelf);
  if (parameter) stmt.BindInt64(1, *parameter);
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

bool QueryInt64(sqlite3* db, const std::string& sql, int64_t parameter, StatementShelf* shelf, int64_t& value,
                const char* what) {
  return QueryFirstRow(
      db, sql, what,
      [&](SQLiteStatement& stmt) {
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) value = stmt.ColumnInt64(0);
      },
      parameter, shelf);
}

bool QueryText(sqlite3* db, const std::string& sql, std::string& value, const char* what) {
  return QueryFirstRow(db, sql, what, [&](SQLiteStatement& stmt) {
    if (std::optional<std::string> text = stmt.ColumnText(0)) value = *text;
  });
}

SQLiteReadTransaction::SQLiteReadTransaction(sqlite3* db) {
  // nothing lost: a transaction that does not begin leaves each statement its own, as without.
  if (db && sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) db_ = db;
}

SQLiteReadTransaction::~SQLiteReadTransaction() {
  if (!db_) return;
  // nothing lost: nothing was written; a read that failed inside said so itself.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool ExecSQL(sqlite3* db, const std::string& sql, const char* what) {
  char* message = nullptr;
  if (db && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  ErrorPrintf("ERROR: Apple Mail source: %s failed - %s\n", what,
              message ? message : (db ? sqlite3_errmsg(db) : "no open database"));
  sqlite3_free(message);
  return false;
}

namespace {

// SQLite's database header says write-ahead logging (file format versions 2 at offsets 18 and 19).
bool HasWALHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  return in.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
}

// A "file:" URI for `path`: everything but unreserved characters and "/" percent-escaped.
std::string FileURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

sqlite3* OpenWith(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// What the database and its "-wal" file hold, read from private copies: the copy's log is
// folded into it and the copies are unlinked at once, so the open connection keeps reading
// them and nothing is left behind, even when the run is killed.
sqlite3* OpenSnapshot(const std::string& path, const std::string& wal, std::string* why) {
  std::error_code ec;
  std::string unmade;
  const std::string made = CVFileSystem::CreatePrivateTemporaryFolder("db", &unmade);
  if (made.empty()) {
    if (why) *why = "its private copy could not be made: " + unmade;
    return nullptr;
  }
  const fs::path folder(made);
  const fs::path copy = folder / "db";
  sqlite3* db = nullptr;
  // The copies are the run's own: owner-writable whatever the source's mode (a read-only
  // backup, another user's copy), or SQLite could not fold the log into them.
  const auto copyWritable = [&ec](const fs::path& from, const fs::path& to) {
    if (!fs::copy_file(from, to, ec) || ec) return false;
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    return !ec;
  };
  bool copied = copyWritable(path, copy);
  if (copied && !wal.empty()) copied = copyWritable(wal, folder / "db-wal");
  if (copied) db = OpenWith(copy.string(), SQLITE_OPEN_READWRITE);
  else if (why)
    *why = "its private copy could not be made in the temporary folder " + folder.parent_path().string() + " (" +
           ec.message() + ")";
  char* message = nullptr;
  if (db && sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA query_only=1;", nullptr, nullptr, &message) !=
                SQLITE_OK) {
    ErrorPrintf("ERROR: Apple Mail source: reading the write-ahead log of %s failed - %s\n", path.c_str(),
                message ? message : "unknown error");
    sqlite3_close_v2(db);
    db = nullptr;
  }
  sqlite3_free(message);
  fs::remove_all(folder, ec);
  return db;
}

bool IsDamage(int code) { return IsDatabaseDamageCode(code); }

// Reads the schema over `db` (closed here); SQLITE_OK or the failing code, with SQLite's words.
int ReadSchema(sqlite3* db, int openCode, std::string& reason) {
  int rc = openCode;
  if (db && rc == SQLITE_OK) {
    sqlite3_busy_handler(db, AlwaysRetryBusyHandler, nullptr);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  return rc;
}

int OpenAndReadSchema(const std::string& name, int flags, std::string& reason) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  return ReadSchema(db, rc, reason);
}

}  // namespace

DatabaseState CheckDatabase(const std::string& path, std::string& reason) {
  reason.clear();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    reason = ec.message();
    return DatabaseState::kRefused;
  }
  if (!fs::is_regular_file(status)) {
    reason = "not a regular file";
    return DatabaseState::kRefused;
  }
  // SQLite says only "unable to open database file" where the system knows why.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return DatabaseState::kRefused;
  }
  ::close(fd);
  int rc;
  if (HasWALHeader(path)) {
    // The file alone first, which creates nothing beside it; damage seen there is judged again
    // as the run reads it, with the pending log folded in.
    rc = OpenAndReadSchema(FileURI(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, reason);
    if (IsDamage(rc)) {
      sqlite3* db = OpenReadOnlyDatabase(path);
      if (db) rc = ReadSchema(db, SQLITE_OK, reason);
    }
  } else {
    rc = OpenAndReadSchema(path, SQLITE_OPEN_READONLY, reason);
  }
  if (rc == SQLITE_OK) return DatabaseState::kReadable;
  return IsDamage(rc) ? DatabaseState::kDamaged : DatabaseState::kRefused;
}

sqlite3* OpenReadOnlyDatabase(const std::string& path, std::string* why) {
  // A pipe or device in place of the database would block the open.
  if (!IsRegularSourceFile(path)) return nullptr;
  // A source is never written to. Opened read-only, SQLite still creates "-shm" (and "-wal")
  // beside a database in write-ahead mode, and fails where it may not: a pending log is
  // read from private copies; a database in that mode without one is opened as immutable,
  // which creates nothing.
  const std::string wal = path + "-wal";
  std::error_code ec;
  const fs::file_type walType = fs::symlink_status(wal, ec).type();
  sqlite3* db = nullptr;
  if (walType != fs::file_type::not_found && walType != fs::file_type::none) {
    // A log that is no regular file beside the database is not read.
    const bool usable = IsRegularFileInside(wal, CanonicalSourcePath(fs::path(path).parent_path().string()));
    db = OpenSnapshot(path, usable ? wal : std::string(), why);
  } else if (HasWALHeader(path)) {
    db = OpenWith(FileURI(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  } else {
    db = OpenWith(path, SQLITE_OPEN_READONLY);
  }
  if (!db) return nullptr;
  // Apple Mail may hold a lock for a while: wait, but not forever.
  sqlite3_busy_handler(db, AlwaysRetryBusyHandler, nullptr);
  return db;
}

}  // namespace CorvaneMIMEEngineCommon
