#pragma once
// Generated Envelope Index libraries and small helpers for the database store's tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/model/AssetInterfaces.h"
#include "core/runtime/Logger.h"
#include "core/text/TextEncoding.h"

namespace amdbtest {

using namespace CorvaneMIMEEngineCommon;

// One case of tests/fixtures/applemail_cases.py, written into a fresh temporary folder.
class GeneratedCase {
 public:
  explicit GeneratedCase(const std::string& name) : name_(name) {
    const std::string gen = (cvtest::SourceDir() / "tests" / "fixtures" / "applemail_cases.py").string();
    const cvtest::CommandResult run = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(gen) + " " +
                                                         cvtest::ShellQuote(dir_.path().string()) + " --only " +
                                                         cvtest::ShellQuote(name) + " >/dev/null");
    EXPECT_EQ(run.exitCode, 0) << "generator failed for " << name;
  }
  std::string CaseDir() const { return (dir_.path() / name_).string(); }
  std::string Library() const { return CaseDir() + "/Library/Mail"; }
  std::string Accounts() const { return CaseDir() + "/Library/Accounts"; }
  std::string Path(const std::string& relative) const { return Library() + "/" + relative; }
  const std::filesystem::path& Temp() const { return dir_.path(); }

 private:
  cvtest::TempDir dir_;
  std::string name_;
};

// Points the accounts lookup at a folder for one scope.
class AccountsFolderScope {
 public:
  explicit AccountsFolderScope(const std::string& folder) { AppleMailStoreHelper::SetAccountsFolder(folder); }
  ~AccountsFolderScope() { AppleMailStoreHelper::SetAccountsFolder(""); }
};

inline std::shared_ptr<AppleMailDBStoreSQLITE> MakeStore(const GeneratedCase& lib, const std::string& state = "") {
  return std::make_shared<AppleMailDBStoreSQLITE>(lib.Library(), L"", state);
}

inline int32_t OpenStore(const std::shared_ptr<AppleMailDBStoreSQLITE>& store,
                         const CancelablePtr& cancelable = nullptr) {
  return store->Open(nullptr, cancelable, nullptr, false, false, nullptr, nullptr);
}

// Runs SQL on a database file outside the store (the test plays Apple Mail or a damaged file).
inline void ExecOnFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first column of the first row, or `otherwise` without a row.
inline int64_t QueryNumber(sqlite3* db, const std::string& sql, int64_t otherwise = -999) {
  sqlite3_stmt* stmt = nullptr;
  int64_t value = otherwise;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

struct WalkedItem {
  int32_t change;
  std::string id;
  uint16_t flags;  // 0xFFFF without an item
  std::wstring reason = {};  // why it is written with a warning, when it says
};

struct Walk {
  std::vector<WalkedItem> items;
  int32_t first = -1;
  int32_t lastError = -1;
  uint64_t count = 0;
  int32_t countResult = -1;
};

// Walks an iterator made and set up by the caller to its end (or `limit` results, leaving the
// iterator unstepped after the last).
inline Walk WalkIterator(IAssetIterator& it, size_t limit = SIZE_MAX) {
  Walk walk;
  walk.first = it.First();
  walk.countResult = it.GetItemCount(&walk.count);
  while (it.IsValid()) {
    std::shared_ptr<IAssetQueryResult> result = it.GetCurrent();
    std::shared_ptr<IAsset> item = result->GetAsset();
    walk.items.push_back(
        {result->GetChangeType(), result->GetAssetId(), item ? item->GetAssetFlags() : static_cast<uint16_t>(0xFFFF),
         item ? item->GetWarningReason() : std::wstring()});
    if (walk.items.size() >= limit) break;
    it.Increment();
  }
  walk.lastError = it.GetLastError();
  return walk;
}

// Walks a folder to its end (or `limit` results, leaving the iterator unstepped after the last).
inline Walk WalkFolder(const std::shared_ptr<IAssetFolder>& folder, int kind, const LoggerPtr& logger = nullptr,
                       size_t limit = SIZE_MAX) {
  std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(kind, nullptr, nullptr, logger);
  if (!it) return Walk();
  return WalkIterator(*it, limit);
}

inline std::vector<std::string> Ids(const Walk& walk) {
  std::vector<std::string> ids;
  for (const WalkedItem& item : walk.items) ids.push_back(item.id);
  return ids;
}

inline std::shared_ptr<AppleMailAssetFolderSQLITE> Mailbox(const std::shared_ptr<AppleMailDBStoreSQLITE>& store,
                                                           int64_t rowId) {
  return store->FindFolderByMailboxRowId(rowId);
}

// An export log that keeps its entries.
class RecordingLogger final : public ILogger {
 public:
  void Log(const std::wstring& text, bool, bool) override { entries.push_back(text); }
  std::shared_ptr<CVDataStreamIn> GetCompressedLog() override { return nullptr; }
  std::string GetLogFilePath() override { return {}; }
  std::wstring GetLogTail(uint64_t) override { return {}; }
  std::vector<std::wstring> entries;
};

class FixedCancel : public ICancelable {
 public:
  explicit FixedCancel(bool cancelled) : cancelled_(cancelled) {}
  bool IsCanceled() override { return cancelled_; }
  void Cancel() override { cancelled_ = true; }

 private:
  bool cancelled_;
};

// The base fixture: every test points the accounts lookup at its library's folder.
class AppleMailDBTest : public ::testing::Test {
 protected:
  void TearDown() override { AppleMailStoreHelper::SetAccountsFolder(""); }
  std::shared_ptr<AppleMailDBStoreSQLITE> Open(const GeneratedCase& lib, const std::string& state = "") {
    AppleMailStoreHelper::SetAccountsFolder(lib.Accounts());
    auto store = MakeStore(lib, state);
    EXPECT_EQ(OpenStore(store), 0);
    return store;
  }
};

}  // namespace amdbtest
