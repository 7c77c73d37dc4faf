// A source database that fails in the middle of a mailbox's walk: the export names the mailbox
// as not read completely, counts it under the folders not read and ends as failed. The failure
// is injected by an SQLite file layer that fails every read of the Envelope Index once armed.
// When what fails is the index itself (SQLite calls it corrupt), the mailbox is read on from
// its folder instead: every message once, with a warning.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../applemail/AppleMailDBTestSupport.h"
#include "applemail/AppleMailAssetFolderSQLITEIterator.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"

using namespace amdbtest;
namespace fs = std::filesystem;

namespace {

// The file layer: the system's, with reads and locks of files named "... Envelope Index"
// failing while `armed` is set.
std::atomic<bool> armed{false};
// What a read answers once armed; a lock fails too, unless the answer is damage.
std::atomic<int> failure{SQLITE_IOERR_READ};
sqlite3_vfs* systemVfs = nullptr;

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool target;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
bool Failing(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->target && armed.load(); }

int Close(sqlite3_file* f) {
  const int rc = Real(f)->pMethods->xClose(Real(f));
  std::free(Real(f));
  return rc;
}
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Failing(f) ? failure.load() : Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xWrite(Real(f), b, n, o); }
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) {
  return Failing(f) && failure.load() != SQLITE_CORRUPT ? SQLITE_IOERR_LOCK : Real(f)->pMethods->xLock(Real(f), l);
}
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReserved(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Device(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), i, s, e, p);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); }

const sqlite3_io_methods kMethods = {2,        Close,         Read,        Write,    Truncate, Sync,
                                     FileSize, Lock,          Unlock,      CheckReserved,      FileControl,
                                     SectorSize, Device,      ShmMap,      ShmLock,  ShmBarrier, ShmUnmap,
                                     nullptr,  nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<FaultFile*>(f);
  file->base.pMethods = nullptr;
  file->real = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(systemVfs->szOsFile)));
  const int rc = systemVfs->xOpen(systemVfs, name, file->real, flags, outFlags);
  if (rc != SQLITE_OK || !file->real->pMethods) {
    std::free(file->real);
    return rc;
  }
  const std::string path = name ? name : "";
  file->target = path.size() >= 14 && path.compare(path.size() - 14, 14, "Envelope Index") == 0;
  file->base.pMethods = &kMethods;
  return rc;
}

sqlite3_vfs faultVfs;

// Installed as the default for one scope; the system's layer is the default again after it.
class FaultLayer {
 public:
  FaultLayer() {
    systemVfs = sqlite3_vfs_find(nullptr);
    faultVfs = *systemVfs;
    faultVfs.zName = "corvane-fault";
    faultVfs.szOsFile = sizeof(FaultFile);
    faultVfs.xOpen = Open;
    faultVfs.pNext = nullptr;
    sqlite3_vfs_register(&faultVfs, 1);
  }
  ~FaultLayer() {
    armed = false;
    failure = SQLITE_IOERR_READ;
    sqlite3_vfs_unregister(&faultVfs);
    sqlite3_vfs_register(systemVfs, 1);
  }
};

// Arms the fault once the export has written a few items: the walk's first batch of message
// numbers is read, the next one is not.
class ArmingPresenter : public IProgressPresenter {
 public:
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t) override {}
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t) override {
    if (++advanced == 10) armed = true;
  }
  void SetCurrentLabel(const std::wstring&) override {}
  void SetOverallLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring&) override {}
  int advanced = 0;
};

}  // namespace

// The generated version-7 library with a mailbox "Bulk" of more messages than one batch of the
// walk reads, each with its file; the store open, `bulk` that mailbox.
struct BulkLibrary {
  static constexpr int64_t kMessages = AppleMailAssetFolderSQLITEIterator::kBatchSize + 60;
  BulkLibrary() : lib("db_v7"), accounts(lib.Accounts()) {}
  void Make() {
    ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
               "INSERT INTO mailboxes (url) VALUES ('local://Mailboxes/Bulk');"
               "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                   std::to_string(kMessages) +
                   ") INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) SELECT 10000 + n, "
                   "'bulk-' || n || '@corvane.test', (SELECT ROWID FROM mailboxes WHERE url = "
                   "'local://Mailboxes/Bulk'), 1704103200, 1704103200 FROM c;");
    fs::create_directories(lib.Path("V7/Mailboxes/Bulk.mbox"));
    store = MakeStore(lib);
    ASSERT_EQ(OpenStore(store), 0);
    for (int64_t rowId = 1; rowId < 100 && !bulk; ++rowId) {
      auto candidate = Mailbox(store, rowId);
      if (candidate && candidate->GetDisplayName(true) == L"Bulk") bulk = candidate;
    }
    ASSERT_TRUE(bulk);
    for (int64_t n = 1; n <= kMessages; ++n) {
      const std::string stem = bulk->PlanMessageFile(10000 + n).stem;
      fs::create_directories(fs::path(stem).parent_path());
      const std::string mime = "From: a@example.com\nSubject: bulk " + std::to_string(n) + "\nMessage-ID: <bulk-" +
                               std::to_string(n) + "@corvane.test>\n\nBody.\n";
      cvtest::WriteFileBytes(stem + ".emlx", std::to_string(mime.size()) + "\n" + mime);
    }
  }
  GeneratedCase lib;
  AccountsFolderScope accounts;
  std::shared_ptr<AppleMailDBStoreSQLITE> store;
  std::shared_ptr<AppleMailAssetFolderSQLITE> bulk;
};

// The Message-ID of every message of the mbox files below `root` ("" for one without), sorted
// (a line "From " begins each message: the writer quotes those in bodies).
std::vector<std::string> MessageIdsInMboxes(const fs::path& root) {
  std::vector<std::string> ids;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || (name != "mbox" && entry.path().extension() != ".mbox")) continue;
    const std::string bytes = cvtest::ReadFileBytes(entry.path());
    bool inHeader = false;
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
      if (line.rfind("From ", 0) == 0) {
        inHeader = true;
        ids.emplace_back();
      } else if (line.empty()) {
        inHeader = false;
      } else if (inHeader && strncasecmp(line.c_str(), "Message-ID:", 11) == 0) {
        std::string id = line.substr(11);
        id.erase(0, id.find_first_not_of(" \t"));
        if (!ids.empty()) ids.back() = id;
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The Message-ID of every .emlx file below `root`.
std::vector<std::string> MessageIdsInFiles(const fs::path& root) {
  std::vector<std::string> ids;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".emlx") continue;
    const std::string bytes = cvtest::ReadFileBytes(entry.path());
    const size_t headerEnd = bytes.find("\n\n");
    size_t at = 0;
    while (at < headerEnd) {
      const size_t end = bytes.find('\n', at);
      const std::string line = bytes.substr(at, end - at);
      at = end + 1;
      if (strncasecmp(line.c_str(), "Message-ID:", 11) != 0) continue;
      std::string id = line.substr(11);
      id.erase(0, id.find_first_not_of(" \t"));
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      ids.push_back(id);
      break;
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(SourceWalkFailure, MailboxNotReadCompletelyIsNamedAndFails) {
  FaultLayer layer;
  GeneratedCase lib("db_v7");
  AccountsFolderScope accounts(lib.Accounts());
  // A mailbox of more messages than one batch of the walk reads.
  const int64_t messages = AppleMailAssetFolderSQLITEIterator::kBatchSize + 60;
  ExecOnFile(lib.Path("V7/MailData/Envelope Index"),
             "INSERT INTO mailboxes (url) VALUES ('local://Mailboxes/Bulk');"
             "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                 std::to_string(messages) +
                 ") INSERT INTO messages (ROWID, message_id, mailbox, date_sent, date_received) SELECT 10000 + n, "
                 "'bulk-' || n || '@corvane.test', (SELECT ROWID FROM mailboxes WHERE url = "
                 "'local://Mailboxes/Bulk'), 1704103200, 1704103200 FROM c;");
  fs::create_directories(lib.Path("V7/Mailboxes/Bulk.mbox"));
  auto store = MakeStore(lib);
  ASSERT_EQ(OpenStore(store), 0);
  std::shared_ptr<AppleMailAssetFolderSQLITE> bulk;
  for (int64_t rowId = 1; rowId < 100 && !bulk; ++rowId) {
    auto candidate = Mailbox(store, rowId);
    if (candidate && candidate->GetDisplayName(true) == L"Bulk") bulk = candidate;
  }
  ASSERT_TRUE(bulk);
  for (int64_t n = 1; n <= messages; ++n) {
    const std::string stem = bulk->PlanMessageFile(10000 + n).stem;
    fs::create_directories(fs::path(stem).parent_path());
    const std::string mime = "From: a@example.com\nSubject: bulk " + std::to_string(n) + "\nMessage-ID: <bulk-" +
                             std::to_string(n) + "@corvane.test>\n\nBody.\n";
    cvtest::WriteFileBytes(stem + ".emlx", std::to_string(mime.size()) + "\n" + mime);
  }

  cvtest::TempDir out;
  ExportRunRequest request;
  request.folders = {bulk};
  request.targetFormat = kTargetMBOX;
  request.chosenFolder = out.path().string();
  auto presenter = std::make_shared<ArmingPresenter>();
  request.presenter = presenter;
  cvtest::CapturedErrors errors;
  const ExportRunOutcome outcome = RunExport(request);
  ASSERT_TRUE(outcome.started);
  EXPECT_TRUE(armed.load());
  EXPECT_EQ(outcome.result.status, ExportFailed);
  EXPECT_GE(outcome.result.processedCount, 10);
  EXPECT_LE(outcome.result.processedCount, AppleMailAssetFolderSQLITEIterator::kBatchSize);
  ASSERT_EQ(outcome.result.unreadFolders.size(), 1u);
  const std::string entry = CorvaneStringUtilities::WStringToUTF8(outcome.result.unreadFolders[0]);
  EXPECT_NE(entry.find("Bulk"), std::string::npos) << entry;
  EXPECT_NE(entry.find("could not be read completely"), std::string::npos) << entry;
  const std::string log = cvtest::ReadFileBytes(outcome.logPath);
  EXPECT_NE(log.find("Folder not read: "), std::string::npos) << log;
  EXPECT_NE(log.find("Total number of folders not read:1"), std::string::npos) << log;
  store->Close(nullptr, nullptr);
}

TEST(SourceWalkFailure, DamagedIndexMidWalkReadsTheMailboxFromItsFolderOnce) {
  FaultLayer layer;
  failure = SQLITE_CORRUPT;
  BulkLibrary bulk;
  bulk.Make();
  ASSERT_TRUE(bulk.bulk);

  cvtest::TempDir out;
  ExportRunRequest request;
  request.folders = {bulk.bulk};
  request.targetFormat = kTargetMBOX;
  request.chosenFolder = out.path().string();
  request.presenter = std::make_shared<ArmingPresenter>();
  cvtest::CapturedErrors errors;
  const ExportRunOutcome outcome = RunExport(request);
  ASSERT_TRUE(outcome.started);
  EXPECT_TRUE(armed.load());
  // Every message once: the first batch from the index, the rest from the folder.
  std::vector<std::string> want;
  for (int64_t n = 1; n <= BulkLibrary::kMessages; ++n) want.push_back("<bulk-" + std::to_string(n) + "@corvane.test>");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(MessageIdsInMboxes(out.path()), want);
  EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
  EXPECT_EQ(outcome.result.processedCount, BulkLibrary::kMessages);
  EXPECT_EQ(outcome.result.failedCount, 0);
  EXPECT_TRUE(outcome.result.unreadFolders.empty());
  ASSERT_EQ(outcome.result.warnedFolders.size(), 1u);
  const std::string entry = CorvaneStringUtilities::WStringToUTF8(outcome.result.warnedFolders[0]);
  EXPECT_NE(entry.find("Bulk"), std::string::npos) << entry;
  EXPECT_NE(entry.find("is damaged (database disk image is malformed)"), std::string::npos) << entry;
  EXPECT_NE(entry.find("read from its folder " + bulk.lib.Path("V7/Mailboxes/Bulk.mbox")), std::string::npos) << entry;
  const std::string log = cvtest::ReadFileBytes(outcome.logPath);
  EXPECT_NE(log.find("is damaged (database disk image is malformed)"), std::string::npos) << log;
  bulk.store->Close(nullptr, nullptr);
}

// Each 4 KiB page of the sample's Envelope Index in turn filled with garbage, every message file
// intact: each export, read back, holds every message whose file the library has, none twice,
// and says where the index failed it.
TEST(SourceWalkFailure, EveryDamagedPageOfTheSampleIndexLosesNoMessageFile) {
  GeneratedCase lib("sample");
  AccountsFolderScope accounts(lib.Accounts());
  const std::string index = lib.Path("V7/MailData/Envelope Index");
  const std::string original = cvtest::ReadFileBytes(index);
  const std::vector<std::string> files = MessageIdsInFiles(lib.Library());
  ASSERT_EQ(files.size(), 297u);
  constexpr size_t kPage = 4096;
  ASSERT_EQ(original.size() % kPage, 0u);
  for (size_t page = 0; page < original.size() / kPage; ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    std::string damaged = original;
    damaged.replace(page * kPage, kPage, std::string(kPage, '\xa5'));
    cvtest::WriteFileBytes(index, damaged);
    // As the command line opens a library: the probe, then the store it chose.
    std::shared_ptr<IAssetStoreMutable> store = AppleMailStoreHelper::CreateStore(lib.Library(), L"", ":memory:", 0, nullptr);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    cvtest::TempDir out;
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetMBOX;
    request.chosenFolder = out.path().string();
    cvtest::CapturedErrors errors;
    const ExportRunOutcome outcome = RunExport(request);
    store->Close(nullptr, nullptr);
    ASSERT_TRUE(outcome.started);
    const std::vector<std::string> written = MessageIdsInMboxes(out.path());
    std::vector<std::string> ids;
    std::copy_if(written.begin(), written.end(), std::back_inserter(ids), [](const auto& id) { return !id.empty(); });
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "a message written twice";
    EXPECT_TRUE(std::includes(ids.begin(), ids.end(), files.begin(), files.end())) << ids.size() << " messages written";
    EXPECT_EQ(static_cast<int64_t>(written.size()), outcome.result.processedCount + outcome.result.warnedCount);
    EXPECT_TRUE(outcome.result.unreadFolders.empty());
    // The message only the index holds is written with a warning, counted as failed with its
    // number, or left out by a reading of the folders whose warning says so; never in silence.
    const std::string log = cvtest::ReadFileBytes(outcome.logPath);
    if (written.size() == files.size() + 1) {
      EXPECT_EQ(outcome.result.failedCount, outcome.result.warnedCount);
      EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    } else if (outcome.result.failedCount > outcome.result.warnedCount) {
      EXPECT_EQ(outcome.result.failedCount, outcome.result.warnedCount + 1);
      EXPECT_NE(log.find("Cannot read message "), std::string::npos) << log;
      EXPECT_EQ(outcome.result.status, ExportFailed);
    } else {
      EXPECT_NE(log.find("exist only in the database"), std::string::npos) << log;
      EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    }
  }
  cvtest::WriteFileBytes(index, original);
}
