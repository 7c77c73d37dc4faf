// Library discovery on small hand-made folder trees: where the database is, what the folder
// probe finds, cancellation, symbolic links, and which accounts database is chosen. The
// generated libraries are checked as a whole by check_applemail_source.py.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/ErrorStream.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  cvtest::WriteFileBytes(p, bytes);
}

void MakeDatabase(const fs::path& p) {
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE properties (key TEXT, value TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class CountingCancel : public ICancelable {
 public:
  bool IsCanceled() override {
    ++asked;
    return canceled;
  }
  void Cancel() override { canceled = true; }
  bool canceled = false;
  std::atomic<int> asked{0};
};

struct Discovery {
  int result;
  int version;
  std::string path;
  int storeType;
};

Discovery Discover(const fs::path& library) {
  Discovery d{};
  d.path = "untouched";
  d.result = AppleMailStoreHelper::LocateEnvelopeIndex(library.string(), d.version, d.path);
  EXPECT_EQ(AppleMailStoreHelper::DetermineStoreType(library.string(), nullptr, d.storeType), d.result);
  return d;
}

TEST(LocateEnvelopeIndex, PlacesVersionsAndUnusableDatabases) {
  cvtest::TempDir dir;
  const fs::path lib = dir / "Mail";

  // Nothing at all: version 0, path untouched, the probe of an empty folder gives type 38.
  fs::create_directories(lib);
  Discovery d = Discover(lib);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.version, 0);
  EXPECT_EQ(d.path, "untouched");
  EXPECT_EQ(d.storeType, kStoreTypeAppleMailV1);

  // The highest version folder wins over a lower one and over the library folder itself.
  MakeDatabase(lib / "Envelope Index");
  MakeDatabase(lib / "V3/MailData/Envelope Index");
  MakeDatabase(lib / "V7/MailData/Envelope Index");
  d = Discover(lib);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.version, 7);
  EXPECT_EQ(d.path, (lib / "V7/MailData/Envelope Index").string());
  EXPECT_EQ(d.storeType, kStoreTypeAppleMailDB);

  // A database that does not open read-only: result 4, type 255, no folder probe.
  fs::remove(lib / "V7/MailData/Envelope Index");
  fs::create_directories(lib / "V7/MailData/Envelope Index");
  d = Discover(lib);
  EXPECT_EQ(d.result, kProbeDatabaseUnusable);
  EXPECT_EQ(d.version, 7);
  EXPECT_EQ(d.storeType, kStoreTypeUndetermined);
}

TEST(LocateEnvelopeIndex, VersionTwoNeedsAccountsPlist) {
  cvtest::TempDir dir;
  const fs::path lib = dir / "Mail";
  MakeDatabase(lib / "V2/MailData/Envelope Index");
  fs::create_directories(lib / "V2/Mailboxes");

  // Without Accounts.plist the path is emptied and the folder layout decides (V2 layout: 39).
  Discovery d = Discover(lib);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.storeType, kStoreTypeAppleMailV2);

  Touch(lib / "V2/MailData/Accounts.plist");
  d = Discover(lib);
  EXPECT_EQ(d.path, (lib / "V2/MailData/Envelope Index").string());
  EXPECT_EQ(d.storeType, kStoreTypeAppleMailDB);

  // The other version 2 places, in order, before the library folder's own database.
  cvtest::TempDir other;
  MakeDatabase(other / "MailData/Envelope Index");
  MakeDatabase(other / "Envelope Index");
  d = Discover(other.path());
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.path, "");  // version 2 and no V2/MailData/Accounts.plist
  MakeDatabase(other / "V2/Envelope Index");
  Touch(other / "V2/MailData/Accounts.plist");
  d = Discover(other.path());
  EXPECT_EQ(d.path, (other / "V2/Envelope Index").string());
}

TEST(ProbeMailboxLayout, LayoutCodesAndStoreTypes) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // a trailing "/" makes a folder
    int layout;
  };
  const Case cases[] = {
      {"archive", {"Inbox.mbox/mbox"}, kLayoutMailboxArchive},
      {"archive wins over Messages", {"Inbox.mbox/Messages/", "Inbox.mbox/mbox"}, kLayoutMailboxArchive},
      {"version 1, any case", {"Inbox.MBOX/messages/"}, kLayoutV1Mailboxes},
      {"version 1 in imapmbox", {"IMAP-a/INBOX.imapmbox/Messages/1.emlx"}, kLayoutV1Mailboxes},
      {"version 2 UUID folder", {"Work.mbox/3F2504E0-4F89-41D3-9A0C-0305E82C3301/Data/"}, kLayoutV2Mailboxes},
      {"nested below ordinary folders", {"a/b/c/Deep.mbox/mbox"}, kLayoutMailboxArchive},
      {"mailbox inside a mailbox", {"Outer.mbox/Inner.mbox/mbox"}, kLayoutMailboxArchive},
      {"nothing decisive", {"a/b/", "notes.txt", "Box.mboxx/mbox"}, kLayoutUnknown},
      {"V2 library", {"V2/Mailboxes/", "V2/MailData/"}, kLayoutV2Library},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    for (const char* f : c.files) {
      std::string name = f;
      if (name.back() == '/') fs::create_directories(dir / name);
      else Touch(dir / name);
    }
    EXPECT_EQ(AppleMailStoreHelper::DetectMailboxLayout(dir.path().string(), nullptr), c.layout);
    int storeType = 0;
    EXPECT_EQ(AppleMailStoreHelper::DetermineStoreType(dir.path().string(), nullptr, storeType), 0);
    EXPECT_EQ(storeType, AppleMailStoreHelper::StoreTypeForLayout(c.layout));
  }
  EXPECT_EQ(AppleMailStoreHelper::StoreTypeForLayout(0), 1);
  EXPECT_EQ(AppleMailStoreHelper::StoreTypeForLayout(1), 38);
  EXPECT_EQ(AppleMailStoreHelper::StoreTypeForLayout(2), 39);
  EXPECT_EQ(AppleMailStoreHelper::StoreTypeForLayout(3), 39);
  EXPECT_EQ(AppleMailStoreHelper::StoreTypeForLayout(4), 38);
  EXPECT_EQ(AppleMailStoreHelper::ProbeMailboxLayout("/nonexistent/folder", nullptr), kLayoutUnknown);
}

TEST(ProbeMailboxLayout, SymbolicLinksToFoldersAreNotFollowed) {
  cvtest::TempDir dir;
  const fs::path lib = dir / "Mail";
  fs::create_directories(lib);
  Touch(dir / "elsewhere/Inbox.mbox/mbox");
  fs::create_directory_symlink(dir / "elsewhere", lib / "link");
  fs::create_directory_symlink(lib, lib / "loop");  // would never end if followed
  EXPECT_EQ(AppleMailStoreHelper::ProbeMailboxLayout(lib.string(), nullptr), kLayoutUnknown);
  // The folder named by the caller may itself be a link.
  fs::create_directory_symlink(dir / "elsewhere", dir / "library-link");
  EXPECT_EQ(AppleMailStoreHelper::ProbeMailboxLayout((dir / "library-link").string(), nullptr), kLayoutMailboxArchive);
}

TEST(ProbeMailboxLayout, CancellationEndsTheWalk) {
  cvtest::TempDir dir;
  for (int i = 0; i < 20; ++i) fs::create_directories(dir / ("plain" + std::to_string(i)) / "sub");
  Touch(dir / "zz/Inbox.mbox/mbox");

  auto cancel = std::make_shared<CountingCancel>();
  EXPECT_EQ(AppleMailStoreHelper::ProbeMailboxLayout(dir.path().string(), cancel), kLayoutMailboxArchive);
  EXPECT_GT(cancel->asked.load(), 0);

  cancel->Cancel();
  cancel->asked = 0;
  EXPECT_EQ(AppleMailStoreHelper::ProbeMailboxLayout(dir.path().string(), cancel), kLayoutUnknown);
  EXPECT_LE(cancel->asked.load(), 2);  // stops at the first undecided entry
}

// Runs `check` in a child process that has dropped root (when the tests run as root, where
// permissions do not hold); the child's answer is its exit code.
template <class Check>
bool RunUnprivileged(Check&& check) {
  if (geteuid() != 0) return check();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProbeMailboxLayout, UnreadableFolderIsReportedAndSkipped) {
  cvtest::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  for (const char* locked : {"a-locked", "b-locked"}) {
    fs::create_directories(dir / locked / "Inbox.mbox");
    fs::permissions(dir / locked, fs::perms::none);
  }
  // Each unreadable folder gives one line and the walk goes on with the next entry.
  const bool ok = RunUnprivileged([&] {
    cvtest::CapturedErrors errors;
    const std::string line = "ERROR: Exception while attempting to iterate directory - possible permission error.\n";
    return AppleMailStoreHelper::ProbeMailboxLayout(dir.path().string(), nullptr) == kLayoutUnknown &&
           errors.Text() == line + line;
  });
  for (const char* locked : {"a-locked", "b-locked"}) fs::permissions(dir / locked, fs::perms::owner_all);
  EXPECT_TRUE(ok);
}

TEST(DetermineAccountsInfo, HighestNumberWinsAndOddNamesAreSkipped) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    int result;
    int number;
    const char* chosen;
  };
  const Case cases[] = {
      {"3 and 4", {"Accounts3.sqlite", "Accounts4.sqlite"}, 0, 4, "Accounts4.sqlite"},
      {"2 and 10, any case", {"accounts2.SQLITE", "ACCOUNTS10.Sqlite"}, 0, 10, "ACCOUNTS10.Sqlite"},
      {"plain Accounts.sqlite alone", {"Accounts.sqlite"}, 2, 0, ""},
      {"a name that is not a number", {"AccountsX.sqlite", "Accounts3.sqlite", "Accounts4x.sqlite"}, 0, 3,
       "Accounts3.sqlite"},
      {"other extensions and names", {"Accounts4.sqlite-wal", "Accounts5.db", "MyAccounts6.sqlite"}, 2, 0, ""},
      {"empty folder", {}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    for (const char* f : c.files) Touch(dir / f);
    int number = -1;
    std::string path = "untouched";
    EXPECT_EQ(AppleMailStoreHelper::DetermineAccountsInfoIn(dir.path().string(), number, path), c.result);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(path, *c.chosen ? (dir / c.chosen).string() : std::string("untouched"));
  }
}

TEST(DetermineAccountsInfo, FolderHookAndMissingFolder) {
  cvtest::TempDir dir;
  Touch(dir / "Accounts7.sqlite");
  AppleMailStoreHelper::SetAccountsFolder(dir.path().string());
  int number = 0;
  std::string path;
  EXPECT_EQ(AppleMailStoreHelper::GetAccountsFolder(), dir.path().string());
  EXPECT_EQ(AppleMailStoreHelper::DetermineAccountsInfo(number, path), 0);
  EXPECT_EQ(number, 7);

  // A folder that is not there leaves the accounts unnamed without an error line (the front
  // notes it in the log); one that cannot be listed is an error.
  struct Case {
    const char* name;
    const char* errors;
  };
  const Case cases[] = {
      {"missing", ""},
      {"Accounts7.sqlite", "ERROR: AppleMailStoreHelper::DetermineAccountsInfo - Failed to iterate accounts dir [Not a "
                           "directory]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppleMailStoreHelper::SetAccountsFolder((dir / c.name).string());
    cvtest::CapturedErrors errors;
    EXPECT_EQ(AppleMailStoreHelper::DetermineAccountsInfo(number, path), 2);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(errors.Text(), c.errors);
  }
  AppleMailStoreHelper::SetAccountsFolder("");
  EXPECT_EQ(AppleMailStoreHelper::GetAccountsFolder(), GetHomeDirectory() + "/Library/Accounts");
}

TEST(GetHomeDirectory, ComesFromThePasswordDatabase) {
  const struct passwd* pw = getpwuid(getuid());
  if (!pw) GTEST_SKIP() << "no password entry for this user";
  EXPECT_EQ(GetHomeDirectory(), pw->pw_dir);
}

}  // namespace

namespace {

// A library of version 7 whose Inbox holds one message, and whose Envelope Index is made by
// `database` (or left out when it is null).
fs::path VersionSevenLibrary(const fs::path& top) {
  const fs::path lib = top / "Mail";
  Touch(lib / "V7/Mailboxes/Inbox.mbox/3F2504E0-4F89-41D3-9A0C-0305E82C3301/Data/Messages/1.emlx", "5\nab\n\n\n");
  return lib;
}

// A database of several pages; `damage` then overwrites part of its first page.
void MakeDamagedDatabase(const fs::path& p, size_t from, size_t to) {
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  for (int i = 0; i < 30; ++i) {
    const std::string sql = "CREATE TABLE t" + std::to_string(i) + " (a INTEGER, b TEXT, c TEXT, d TEXT)";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
  std::string bytes = cvtest::ReadFileBytes(p);
  ASSERT_GT(bytes.size(), to);
  for (size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(i < 100 ? 'x' : 0xff);
  cvtest::WriteFileBytes(p, bytes);
}

}  // namespace

// A database SQLite calls no database or corrupt is read as none: the mailbox folders, with a
// warning that says why and what that reading cannot give. No database at all in a library of
// a version that keeps one, and one of a newer version than read here, say so too; a library
// of the first version, which never had one, reads without a word.
TEST(DiscoverLibrary, MailboxFoldersInPlaceOfTheEnvelopeIndex) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lib)> make;
    int storeType;
    const char* warning;  // a part of the warning; "" for none
  };
  const std::string index = "V7/MailData/Envelope Index";
  const Case cases[] = {
      {"first page overwritten", [&](const fs::path& lib) { MakeDamagedDatabase(lib / index, 0, 4096); },
       kStoreTypeAppleMailV2, "is damaged (file is not a database): the library is read through its mailbox folders"},
      {"schema page overwritten", [&](const fs::path& lib) { MakeDamagedDatabase(lib / index, 100, 4096); },
       kStoreTypeAppleMailV2, "is damaged (database disk image is malformed)"},
      {"no database", [](const fs::path&) {}, kStoreTypeAppleMailV2, "No Envelope Index was found in "},
      {"a newer version's database", [](const fs::path& lib) { MakeDatabase(lib / "V10/MailData/Envelope Index"); },
       kStoreTypeAppleMailV2, "The folder V10 of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    const fs::path lib = VersionSevenLibrary(dir.path());
    c.make(lib);
    const LibraryDiscovery found = AppleMailStoreHelper::DiscoverLibrary(lib.string(), nullptr);
    EXPECT_EQ(found.result, kProbeDone);
    EXPECT_EQ(found.storeType, c.storeType);
    const std::string warning = CorvaneStringUtilities::WStringToUTF8(found.fallbackWarning);
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    EXPECT_NE(warning.find("no account names"), std::string::npos) << warning;
    EXPECT_NE(warning.find("do not list the messages that exist only in the database"), std::string::npos) << warning;
    EXPECT_EQ(AppleMailStoreHelper::CheckLibraryFolder(lib.string(), nullptr).check, kLibraryFound);
    // The store made for it carries the warning to the export.
    auto store = AppleMailStoreHelper::CreateStore(lib.string(), L"", "", 0, nullptr);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetStoreType(), c.storeType);
    EXPECT_EQ(store->GetReadWarnings(), std::vector<std::wstring>{found.fallbackWarning});
  }
  // The V7 folder of a library given in the library's place: the warning names the library
  // to give, not the version-2 file it never had.
  {
    cvtest::TempDir v7;
    const fs::path lib = VersionSevenLibrary(v7.path());
    MakeDatabase(lib / index);
    for (const std::string& given : {(lib / "V7").string(), (lib / "V7").string() + "/"}) {
      SCOPED_TRACE(given);
      const std::string warning = CorvaneStringUtilities::WStringToUTF8(
          AppleMailStoreHelper::DiscoverLibrary(given, nullptr).fallbackWarning);
      EXPECT_NE(warning.find("is the V7 folder of the Apple Mail library " + lib.string() +
                             ", whose Envelope Index is read when the library itself is the source"),
                std::string::npos)
          << warning;
      EXPECT_EQ(warning.find("Accounts.plist"), std::string::npos) << warning;
    }
  }
  // Mailboxes of the first version, with no sign of a database: no warning.
  cvtest::TempDir dir;
  Touch(dir / "Mail/Mailboxes/Inbox.mbox/Messages/1.emlx", "5\nab\n\n\n");
  const LibraryDiscovery plain = AppleMailStoreHelper::DiscoverLibrary((dir / "Mail").string(), nullptr);
  EXPECT_EQ(plain.storeType, kStoreTypeAppleMailV1);
  EXPECT_TRUE(plain.fallbackWarning.empty());
}

// A database that cannot be read now (locked, no regular file, not readable for this user) is
// refused as before, and the refusal says why.
TEST(DiscoverLibrary, RefusedDatabaseSaysWhy) {
  const std::string index = "V7/MailData/Envelope Index";
  {
    SCOPED_TRACE("locked");
    cvtest::TempDir dir;
    const fs::path lib = VersionSevenLibrary(dir.path());
    MakeDatabase(lib / index);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((lib / index).c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(lib.string(), nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(check.check, kLibraryDatabaseUnusable);
    EXPECT_NE(check.message.find("cannot be opened: database is locked."), std::string::npos) << check.message;
  }
  {
    SCOPED_TRACE("a folder");
    cvtest::TempDir dir;
    const fs::path lib = VersionSevenLibrary(dir.path());
    fs::create_directories(lib / index);
    const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(lib.string(), nullptr);
    EXPECT_EQ(check.check, kLibraryDatabaseUnusable);
    EXPECT_NE(check.message.find("cannot be opened: not a regular file."), std::string::npos) << check.message;
  }
  {
    SCOPED_TRACE("permission denied");
    cvtest::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path lib = VersionSevenLibrary(dir.path());
    MakeDatabase(lib / index);
    for (const fs::path& p : {lib, lib / "V7", lib / "V7/MailData"}) fs::permissions(p, fs::perms::all);
    fs::permissions(lib / index, fs::perms::none);
    EXPECT_TRUE(RunUnprivileged([&] {
      const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(lib.string(), nullptr);
      return check.check == kLibraryDatabaseUnusable &&
             check.message.find("cannot be opened: Permission denied.") != std::string::npos;
    }));
  }
}

// A copy of a running library from read-only media or another user: the database, its pending
// log and its index all read-only. The private copies the log is folded into are the run's own
// and writable, so an ordinary user reads it, the log's rows included.
TEST(OpenReadOnlyDatabase, ReadOnlyCopyWithAPendingLog) {
  cvtest::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path work = dir / "work.db";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(work.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT);"
                         "INSERT INTO t VALUES ('only in the log');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path copy = dir / "copy";
  fs::create_directories(copy);
  const fs::path database = copy / "Envelope Index";
  // Copied while the writer holds them, as a backup of a running library would be.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::copy_file(work.string() + suffix, database.string() + suffix);
  sqlite3_close(writer);
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::permissions(database.string() + suffix,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const fs::path scratch = dir / "tmp";
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::all);
  const char* oldTemp = std::getenv("TMPDIR");
  const std::string keptTemp = oldTemp ? oldTemp : "";
  EXPECT_TRUE(RunUnprivileged([&] {
    setenv("TMPDIR", scratch.c_str(), 1);
    sqlite3* db = OpenReadOnlyDatabase(database.string());
    std::string value;
    const bool read = db && QueryText(db, "SELECT v FROM t", value, "reading the test row");
    sqlite3_close_v2(db);
    return read && value == "only in the log";
  }));
  if (oldTemp) setenv("TMPDIR", keptTemp.c_str(), 1);
  else unsetenv("TMPDIR");
  fs::permissions(copy, fs::perms::owner_all);
}
