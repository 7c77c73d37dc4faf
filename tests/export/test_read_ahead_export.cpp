// Whole exports of the generated sample library with every message read on the driver's
// thread and with four worker threads reading ahead: the output, the export log and the
// engine's error lines must not depend on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/ReadAhead.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;
using cvexporttest::FilesBelow;

struct WorkersScope {
  explicit WorkersScope(int workers) { SetReadAheadWorkers(workers); }
  ~WorkersScope() { SetReadAheadWorkers(-1); }
};

struct RunOutput {
  fs::path folder;  // the run's "Apple Mail Export" folder
  std::string log;  // with the output folder's path taken out
  std::string errors;
  ExportResult result;
};

RunOutput Export(const fs::path& library, ExportTargetFormat format, const fs::path& chosen, int workers) {
  WorkersScope scope(workers);
  cvtest::CapturedErrors errors;
  RunOutput out;
  AppleMailStoreHelper::SetAccountsFolder((library / "Accounts").string());
  std::shared_ptr<IAssetStoreMutable> store =
      AppleMailStoreHelper::CreateStore((library / "Mail").string(), L"", ":memory:", 0, nullptr);
  EXPECT_TRUE(store);
  if (!store) return out;
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), kResultSuccess);
  fs::create_directories(chosen);
  ExportRunRequest request;
  request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
  request.targetFormat = format;
  request.chosenFolder = chosen.string();
  const ExportRunOutcome outcome = RunExport(request);
  store->Close(nullptr, nullptr);
  AppleMailStoreHelper::SetAccountsFolder("");
  EXPECT_TRUE(outcome.started) << outcome.errorMessage;
  out.folder = outcome.outputFolder;
  out.result = outcome.result;
  out.log = cvtest::ReadFileBytes(outcome.logPath);
  for (size_t at; (at = out.log.find(outcome.outputFolder)) != std::string::npos;)
    out.log.erase(at, outcome.outputFolder.size());
  out.errors = errors.Text();
  return out;
}

class ReadAheadExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new cvtest::TempDir;
    const std::string gen = (cvtest::SourceDir() / "tests/fixtures/applemail_gen.py").string();
    const cvtest::CommandResult run = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(gen) + " " +
                                                         cvtest::ShellQuote((*dir_ / "gen").string()) +
                                                         " --sample >/dev/null");
    ASSERT_EQ(run.exitCode, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Library() { return *dir_ / "gen" / "sample" / "Library"; }
  static cvtest::TempDir* dir_;
};

cvtest::TempDir* ReadAheadExport::dir_ = nullptr;

TEST_F(ReadAheadExport, MailFilesAndLogAreTheSameWithAndWithoutWorkers) {
  for (ExportTargetFormat format : {kTargetMBOX, kTargetEML}) {
    SCOPED_TRACE(format);
    const fs::path base = *dir_ / ("files-" + std::to_string(format));
    const RunOutput alone = Export(Library(), format, base / "alone", 0);
    const RunOutput ahead = Export(Library(), format, base / "ahead", 4);
    EXPECT_EQ(alone.result.status, ahead.result.status);
    EXPECT_EQ(alone.result.processedCount, ahead.result.processedCount);
    EXPECT_GT(alone.result.processedCount, 20);  // enough messages for the workers to run ahead
    EXPECT_EQ(alone.log, ahead.log);
    EXPECT_EQ(alone.errors, ahead.errors);
    const std::vector<std::string> files = FilesBelow(alone.folder);
    ASSERT_EQ(files, FilesBelow(ahead.folder));
    for (const std::string& f : files) {
      if (f.find("Detailed Log Report") != std::string::npos) continue;  // compared above
      EXPECT_EQ(cvtest::ReadFileBytes(alone.folder / f), cvtest::ReadFileBytes(ahead.folder / f)) << f;
    }
  }
}

TEST_F(ReadAheadExport, PSTIsTheSameWithAndWithoutWorkers) {
  const fs::path base = *dir_ / "pst";
  const RunOutput alone = Export(Library(), kTargetPST, base / "alone", 0);
  const RunOutput ahead = Export(Library(), kTargetPST, base / "ahead", 4);
  EXPECT_EQ(alone.result.processedCount, ahead.result.processedCount);
  EXPECT_EQ(alone.log, ahead.log);
  EXPECT_EQ(alone.errors, ahead.errors);
  const fs::path a = alone.folder / "Apple Mail Export.pst";
  const fs::path b = ahead.folder / "Apple Mail Export.pst";
  ASSERT_TRUE(fs::exists(a) && fs::exists(b));
  // Equal but for search keys and times, which come from the random source and the clock.
  const std::string dev = (cvtest::BinaryDir() / "tools" / "corvane-dev").string();
  const cvtest::CommandResult compared = cvtest::RunCommand(
      "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_masked_compare.py").string()) +
      " --dev " + cvtest::ShellQuote(dev) + " " + cvtest::ShellQuote(a.string()) + " " + cvtest::ShellQuote(b.string()));
  EXPECT_EQ(compared.exitCode, 0) << compared.output;
}

}  // namespace
