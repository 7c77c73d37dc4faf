// Damaged and hostile Envelope Index libraries: keys of every type in the label table, reals
// out of every range, pipes in place of files, databases linked out of the library, and the
// write-ahead-log database Apple Mail keeps, read without writing a byte into the library.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "AppleMailDBTestSupport.h"
#include "BoundedRun.h"
#include "applemail/EnvelopeIndexSQL.h"

namespace amdbtest {
namespace {

namespace fs = std::filesystem;

using HostileTest = AppleMailDBTest;

constexpr int kFull = 0;
constexpr int kIncremental = 1;

// Every file below `root` with its bytes (links as their target text).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) files[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) files[name] = cvtest::ReadFileBytes(it->path());
    else files[name] = "<dir>";
  }
  return files;
}

// 300 label rows of mailbox 14 ("Travel" over All Mail) whose message_id is of a hostile
// type: more than a batch, so a walk that pages by number would fetch one batch for ever.
TEST_F(HostileTest, LabelKeysOfAnyTypeEndTheWalk) {
  const struct {
    const char* name;
    const char* key;  // SQL for row n (1..300)
  } cases[] = {
      {"text", "'x' || n"},
      {"huge reals", "n * 1e300"},
      {"reals just past the integers", "9.3e18 + n * 1e16"},
      {"fractions", "100000 + n + 0.5"},
      {"negative huge reals", "-n * 1e300"},
      {"blobs", "CAST('b' || n AS BLOB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedCase lib("db_v4");
    ExecOnFile(lib.Path("V4/MailData/Envelope Index"),
               std::string("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) "
                           "INSERT INTO labels (message_id, mailbox_id) SELECT ") +
                   c.key + ", 14 FROM c;");
    auto store = Open(lib);
    for (int kind : {kFull, kIncremental}) {
      Walk walk = WalkFolder(Mailbox(store, 14), kind, nullptr, 5000);
      EXPECT_EQ(walk.lastError, 0);
      EXPECT_LT(walk.items.size(), 5000u) << "the walk does not end";
      // The two real labels come out, each once.
      size_t real = 0;
      for (const WalkedItem& item : walk.items)
        if (item.id == "m12.20@corvane.test" || item.id == "m12.23@corvane.test") ++real;
      EXPECT_EQ(real, 2u);
    }
  }
}

// Reals outside the int64 range read as the nearest end of it, NaN as 0, never a cast
// whose result is undefined.
TEST(ColumnAsInt64, RealsOutOfRangeAreHeldToIt) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    const char* sql;
    int64_t want;
  } cases[] = {
      {"SELECT 1e300", max},       {"SELECT -1e300", min},         {"SELECT 9e999", max},
      {"SELECT -9e999", min},      {"SELECT 9223372036854775807.0", max},
      {"SELECT -9223372036854775808.0", min},                     {"SELECT 12.9", 12},
      {"SELECT -12.9", -12},       {"SELECT '99999999999999999999999'", max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLiteStatement stmt(db, c.sql);
    ASSERT_EQ(stmt.Step(), SQLITE_ROW);
    EXPECT_EQ(stmt.ColumnInt64(0), c.want);
  }
  sqlite3_close(db);
  // SQLite stores no NaN (it becomes NULL); a computed one still reads as 0.
  EXPECT_EQ(DoubleToInt64(std::nan("")), 0);
  EXPECT_EQ(DoubleToInt64(-0.0), 0);
}

// Pipes in place of the files the source opens: nothing blocks. A message file becomes the
// database's placeholder, a pipe for the Envelope Index fails the open, one for the accounts
// database only loses the account names.
// The statements run once per mailbox are prepared once: each use gets the one statement back
// reset, holding no lock and no value bound before; two uses at once get two; a statement out
// when the shelf is cleared (its connection closing) is finalized when it comes back, so the
// connection closes with nothing left open on it.
TEST(StatementShelf, AStatementIsPreparedOnceAndLeavesNothingOpen) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string sql = "SELECT x FROM t WHERE x=?1 OR ?1 IS NULL";
  StatementShelf shelf;
  sqlite3_stmt* first = nullptr;
  for (int64_t n : {1, 3, 2}) {
    SQLiteStatement stmt(db, sql, &shelf);
    ASSERT_TRUE(stmt.ok());
    if (!first) first = stmt.get();
    EXPECT_EQ(stmt.get(), first) << n;
    // Nothing bound by the use before: every row.
    ASSERT_EQ(stmt.Step(), SQLITE_ROW);
    EXPECT_EQ(stmt.ColumnInt64(0), 1);
    stmt.Reset();
    stmt.BindInt64(1, n);
    ASSERT_EQ(stmt.Step(), SQLITE_ROW);
    EXPECT_EQ(stmt.ColumnInt64(0), n);  // left on its row: given back unfinished
  }
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), first);
  EXPECT_FALSE(sqlite3_stmt_busy(first));  // reset: no read transaction stays open
  {
    SQLiteStatement outer(db, sql, &shelf);
    SQLiteStatement inner(db, sql, &shelf);
    EXPECT_EQ(outer.get(), first);
    EXPECT_NE(inner.get(), first);
    ASSERT_EQ(inner.Step(), SQLITE_ROW);
    shelf.Clear();  // the connection is about to close: both are out
  }
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  {
    SQLiteStatement alone(db, "SELECT no_such_column FROM t", &shelf);
    EXPECT_FALSE(alone.ok());
    SQLiteStatement without(db, sql, nullptr);
    EXPECT_TRUE(without.ok());
  }
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST_F(HostileTest, PipesInPlaceOfFilesNeverBlock) {
  const std::string database = "V7/MailData/Envelope Index";
  {
    SCOPED_TRACE("message file");
    GeneratedCase lib("db_v7");
    auto store = Open(lib);
    std::string path;
    ASSERT_TRUE(Mailbox(store, 1)->GetEmlxPath(2, path));
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Walk walk;
    EXPECT_TRUE(RunsWithoutBlocking([&] { walk = WalkFolder(Mailbox(store, 1), kFull); }, {path}));
    ASSERT_EQ(walk.items.size(), 3u);
    EXPECT_EQ(walk.items[1].flags, kAssetFlagIncomplete);  // the placeholder
    EXPECT_EQ(walk.items[0].flags & kAssetFlagIncomplete, 0);
  }
  {
    SCOPED_TRACE("Envelope Index");
    GeneratedCase lib("db_v7");
    fs::remove(lib.Path(database));
    ASSERT_EQ(mkfifo(lib.Path(database).c_str(), 0600), 0);
    AccountsFolderScope accounts(lib.Accounts());
    cvtest::CapturedErrors errors;
    int version = 0;
    std::string found;
    int located = -1, opened = -1;
    EXPECT_TRUE(RunsWithoutBlocking(
        [&] {
          located = AppleMailStoreHelper::LocateEnvelopeIndex(lib.Library(), version, found);
          opened = OpenStore(MakeStore(lib));
        },
        {lib.Path(database)}));
    EXPECT_EQ(located, kProbeDatabaseUnusable);
    EXPECT_EQ(opened, 2);
  }
  {
    SCOPED_TRACE("accounts database");
    GeneratedCase lib("db_v7");
    const std::string accountsDb = lib.Accounts() + "/Accounts4.sqlite";
    fs::remove(accountsDb);
    ASSERT_EQ(mkfifo(accountsDb.c_str(), 0600), 0);
    AccountsFolderScope accounts(lib.Accounts());
    auto store = MakeStore(lib);
    int opened = -1;
    cvtest::CapturedErrors errors;
    EXPECT_TRUE(RunsWithoutBlocking([&] { opened = OpenStore(store); }, {accountsDb}));
    EXPECT_EQ(opened, 0);
    // Only the account names are lost: the folders are named after their directories.
    for (const auto& [folder, name] : store->GetAccountNamesByFolder()) EXPECT_NE(name, L"jane.doe@example.com");
  }
}

// Files the database leads to are read only inside the library: an Envelope Index or a
// message file linked to one outside is not read.
TEST_F(HostileTest, LinksOutOfTheLibraryAreNotFollowed) {
  {
    GeneratedCase lib("db_v7");
    const fs::path outside = lib.Temp() / "elsewhere.db";
    fs::rename(lib.Path("V7/MailData/Envelope Index"), outside);
    fs::create_symlink(outside, lib.Path("V7/MailData/Envelope Index"));
    AccountsFolderScope accounts(lib.Accounts());
    cvtest::CapturedErrors errors;
    EXPECT_EQ(OpenStore(MakeStore(lib)), 2);
  }
  GeneratedCase lib("db_v7");
  auto store = Open(lib);
  std::string path;
  ASSERT_TRUE(Mailbox(store, 1)->GetEmlxPath(2, path));
  const fs::path outside = lib.Temp() / "outside.emlx";
  fs::rename(path, outside);
  fs::create_symlink(outside, path);
  EXPECT_FALSE(Mailbox(store, 1)->GetEmlxPath(2, path));
  // A link that stays inside the library is followed.
  std::string third;
  ASSERT_TRUE(Mailbox(store, 1)->GetEmlxPath(3, third));
  fs::remove(path);
  fs::create_symlink(third, path);
  EXPECT_TRUE(Mailbox(store, 1)->GetEmlxPath(2, path));
}

// Makes a folder unwritable for this process, root included (where the file system lets
// root mark it immutable); undone when it goes.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    if (geteuid() == 0)
      immutable_ = cvtest::RunCommand("chattr +i " + cvtest::ShellQuote(folder.string()) + " 2>/dev/null").exitCode == 0;
    else
      fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    const fs::path probe = folder / "probe";
    FILE* f = std::fopen(probe.c_str(), "wb");
    works_ = f == nullptr;
    if (f) {
      std::fclose(f);
      fs::remove(probe);
    }
  }
  ~ReadOnlyFolder() {
    if (immutable_) cvtest::RunCommand("chattr -i " + cvtest::ShellQuote(folder_.string()));
    else fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add);
  }
  bool Works() const { return works_; }

 private:
  fs::path folder_;
  bool immutable_ = false;
  bool works_ = false;
};

// Apple Mail keeps its Envelope Index in write-ahead-log mode, often with a log not yet
// folded in. The source reads what the log holds, and creates or changes nothing in the
// library, whether its folder is writable or not.
TEST_F(HostileTest, WriteAheadLogDatabasesAreReadWithoutWritingToTheLibrary) {
  const struct {
    const char* name;
    bool pendingLog;  // a "-wal" file with a message the database file does not hold yet
  } cases[] = {{"with a pending log", true}, {"with the log folded in", false}};
  // The read-only runs come last: where the folder cannot be made read-only they are skipped.
  for (bool readOnly : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? ", read-only folder" : ", writable folder"));
      GeneratedCase lib("db_v7");
      const fs::path database = lib.Path("V7/MailData/Envelope Index");
      {
        // Play Apple Mail: write in WAL mode and copy the files while the log is pending.
        const fs::path work = lib.Temp() / "work.db";
        fs::copy_file(database, work);
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(work.c_str(), &writer), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(writer,
                               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) "
                               "VALUES (4, 'wal-only@corvane.test', 1, 0, 0);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        if (!c.pendingLog) {
          ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        fs::copy_file(work, database, fs::copy_options::overwrite_existing);
        if (c.pendingLog) fs::copy_file(work.string() + "-wal", database.string() + "-wal");
        sqlite3_close(writer);
      }
      std::unique_ptr<ReadOnlyFolder> lock;
      if (readOnly) {
        lock = std::make_unique<ReadOnlyFolder>(database.parent_path());
        if (!lock->Works()) {
          lock.reset();
          GTEST_SKIP() << "this file system lets the test user write everywhere";
        }
      }
      const auto before = Snapshot(lib.Library());
      {
        auto store = Open(lib);
        ASSERT_TRUE(store->IsOpen());
        Walk walk = WalkFolder(Mailbox(store, 1), kFull);
        EXPECT_EQ(Ids(walk), (std::vector<std::string>{"m1.1@corvane.test", "m1.2@corvane.test", "m1.3@corvane.test",
                                                       "wal-only@corvane.test"}));
        store->Close(nullptr, nullptr);
      }
      lock.reset();
      EXPECT_EQ(Snapshot(lib.Library()), before);
    }
  }
}

}  // namespace
}  // namespace amdbtest
