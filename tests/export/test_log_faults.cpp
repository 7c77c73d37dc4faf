// The export log's path taken over while a run writes it (a link to a file outside the output,
// a link to nowhere, a FIFO with or without a reader), or the log removed in the run's last
// moments: the run writes through the path to nothing but its own log, never waits on it, and
// never passes for a run whose log is whole (status 3, the failure named).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "formats/EMLAssetStore.h"

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;

namespace {

// Runs `action` once, when the export has taken `at` items.
class ActingPresenter : public IProgressPresenter {
 public:
  ActingPresenter(int at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t) override {}
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t) override {
    if (++advanced_ == at_) action_();
  }
  void SetCurrentLabel(const std::wstring&) override {}
  void SetOverallLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring&) override {}

 private:
  int at_;
  int advanced_ = 0;
  std::function<void()> action_;
};

// Two folders of three messages each.
std::shared_ptr<IAssetStoreMutable> MakeSource(const fs::path& src) {
  for (const char* folder : {"Inbox", "Work"})
    for (int n = 0; n < 3; ++n) {
      fs::create_directories(src / folder);
      const std::string id = std::string(folder) + "-" + std::to_string(n);
      cvtest::WriteFileBytes(src / folder / (std::to_string(n) + ".eml"),
                             "From: a@example.com\nSubject: " + id + "\nMessage-ID: <" + id + "@corvane.test>\n\nBody.\n");
    }
  auto store = std::make_shared<EMLAssetStore>(src.string(), L"", 0, ":memory:");
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
  return store;
}

// The run's output folder: the one "Apple Mail Export" folder made in `chosen`.
fs::path OutputFolder(const fs::path& chosen) { return chosen / "Apple Mail Export"; }

}  // namespace

TEST(LogFaults, TheLogsPathTakenOverMidRunIsNeverWrittenThroughNorWaitedOn) {
  struct Case {
    const char* what;
    // Puts something in place of the removed log at `log`; `outside` is a path beside the
    // output folder, which must end as it began.
    std::function<void(const fs::path& log, const fs::path& outside, int& reader)> replace;
    const char* reason;  // in the log failure
  };
  const Case cases[] = {
      {"a link to a file outside the output",
       [](const fs::path& log, const fs::path& outside, int&) {
         cvtest::WriteFileBytes(outside, "not the log\n");
         fs::create_symlink(outside, log);
       },
       "symbolic link"},
      {"a link to nowhere", [](const fs::path& log, const fs::path& outside, int&) { fs::create_symlink(outside, log); },
       "symbolic link"},
      {"a FIFO without a reader",
       [](const fs::path& log, const fs::path&, int&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "not a regular file"},
      {"a FIFO with a reader",
       [](const fs::path& log, const fs::path&, int& reader) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    auto store = MakeSource(dir / "src");
    const fs::path chosen = dir / "out";
    fs::create_directories(chosen);
    const fs::path log = OutputFolder(chosen) / "Detailed Log Report.txt";
    const fs::path outside = dir / "outside.txt";
    const bool outsideExisted = std::string(c.what).find("outside") != std::string::npos;
    int reader = -1;
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetEML;
    request.chosenFolder = chosen.string();
    request.presenter = std::make_shared<ActingPresenter>(2, [&] {
      fs::remove(log);
      c.replace(log, outside, reader);
    });
    cvtest::CapturedErrors errors;
    const ExportRunOutcome outcome = RunExport(request);
    store->Close(nullptr, nullptr);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    // Every item written; the log is not whole, and says why.
    EXPECT_EQ(outcome.result.processedCount, 6);
    EXPECT_EQ(outcome.result.failedCount, 0);
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    EXPECT_NE(outcome.logFailure.find(log.string()), std::string::npos) << outcome.logFailure;
    EXPECT_NE(outcome.logFailure.find(c.reason), std::string::npos) << outcome.logFailure;
    EXPECT_NE(outcome.logFailure.find("replaced"), std::string::npos) << outcome.logFailure;
    // Nothing written through the path: the file outside is as it was, or still not there.
    if (outsideExisted)
      EXPECT_EQ(cvtest::ReadFileBytes(outside), "not the log\n");
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0);  // no line of the log went into the FIFO
      ::close(reader);
    }
    // The summary reached the fronts all the same.
    EXPECT_NE(outcome.briefReport.find(L"Total number of items processed:6"), std::wstring::npos);
  }
}

// The log removed (or replaced) in the run's last moments: after the summary was written, or
// just before it. The summary cannot name a log that is not there as if all were well.
TEST(LogFaults, ALogRemovedAtTheEndIsNamedAndTheRunDoesNotSucceed) {
  struct Case {
    const char* what;
    const char* point;  // where the run is when it goes
    bool replaced;      // a file of the same name put in its place
    const char* failure;
  };
  const Case cases[] = {
      {"removed after the summary", "end-log-check", false, "the log was removed at the end of the run"},
      {"replaced after the summary", "end-log-check", true, "the log was replaced at the end of the run"},
      {"removed before the summary", "end-summary", false,
       "the log was removed during the run; the file there holds only what came after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir dir;
    auto store = MakeSource(dir / "src");
    const fs::path chosen = dir / "out";
    fs::create_directories(chosen);
    const fs::path log = OutputFolder(chosen) / "Detailed Log Report.txt";
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetMBOX;
    request.chosenFolder = chosen.string();
    request.fault = [&](const char* point) {
      if (std::strcmp(point, c.point) != 0) return;
      fs::remove(log);
      if (c.replaced) cvtest::WriteFileBytes(log, "someone else's\n");
    };
    const ExportRunOutcome outcome = RunExport(request);
    store->Close(nullptr, nullptr);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    EXPECT_EQ(outcome.result.processedCount, 6);
    EXPECT_EQ(outcome.result.status, ExportCompletedWithWarnings);
    EXPECT_EQ(outcome.logFailure, log.string() + ": " + c.failure);
  }
}
