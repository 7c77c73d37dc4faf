// A source database that fails in the middle of a mailbox's walk: the export names the mailbox
// as not read completely, counts it under the folders not read and ends as failed. The failure
// is injected by an SQLite file layer that fails every read of the Envelope Index once armed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../applemail/AppleMailDBTestSupport.h"
#include "applemail/AppleMailAssetFolderSQLITEIterator.h"
#include "export/ExportRun.h"

using namespace amdbtest;
namespace fs = std::filesystem;

namespace {

// The file layer: the system's, with reads and locks of files named "... Envelope Index"
// failing while `armed` is set.
std::atomic<bool> armed{false};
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
  return Failing(f) ? SQLITE_IOERR_READ : Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xWrite(Real(f), b, n, o); }
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Failing(f) ? SQLITE_IOERR_LOCK : Real(f)->pMethods->xLock(Real(f), l); }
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
