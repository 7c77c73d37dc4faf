// The end of a corvane-export run: the engine's lines kept aside, the elapsed time and the
// summary that replaces the whole report on the terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RunSummary.h"
#include "TestSupport.h"
#include "core/runtime/ErrorStream.h"

namespace {

using namespace corvane_export;
using namespace CorvaneMIMEEngineCommon;

TEST(CliElapsed, Formats) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0.0 s"},
      {4.24, "4.2 s"},
      {59.94, "59.9 s"},
      // Rounding up to a whole minute must not print "60.0 s".
      {59.96, "1 min 00 s"},
      {61.4, "1 min 01 s"},
      {3599.6, "1 h 00 min 00 s"},
      {7207, "2 h 00 min 07 s"},
      {-3, "0.0 s"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.seconds), c.text) << c.seconds;
}

ExportRunOutcome Outcome(ExportStatus status, int64_t processed, int64_t failed, int64_t warned, int64_t skipped) {
  ExportRunOutcome o;
  o.started = true;
  o.outputFolder = "/out/Apple Mail Export";
  o.logPath = "/out/Apple Mail Export/Detailed Log Report.txt";
  o.result.status = status;
  o.result.processedCount = processed;
  o.result.failedCount = failed;
  o.result.warnedCount = warned;
  o.result.skippedCount = skipped;
  return o;
}

TEST(CliSummary, CountsPathsAndQuiet) {
  const ExportRunOutcome warned = Outcome(ExportCompletedWithWarnings, 7, 3, 2, 0);
  SummaryFacts facts;
  facts.outcome = &warned;
  facts.elapsedSeconds = 2.5;
  // The log's failed count holds the items written with a warning; the summary splits them.
  EXPECT_EQ(FormatSummary(facts),
            "Export completed with warnings.\n"
            "Items written: 7\n"
            "Written with warnings: 2\n"
            "Failed: 1\n"
            "Elapsed time: 2.5 s\n"
            "Output folder: /out/Apple Mail Export\n"
            "Log: /out/Apple Mail Export/Detailed Log Report.txt\n");

  const ExportRunOutcome skipped = Outcome(ExportCanceled, 1, 0, 0, 4);
  facts.outcome = &skipped;
  facts.engineErrorsPath = "/out/Apple Mail Export/Engine Errors.txt";
  const std::string text = FormatSummary(facts);
  EXPECT_NE(text.find("Export cancelled.\n"), std::string::npos);
  EXPECT_NE(text.find("Not converted: 4\n"), std::string::npos);
  EXPECT_NE(text.find("Failed: 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nEngine errors: /out/Apple Mail Export/Engine Errors.txt\n"), std::string::npos);

  facts.quiet = true;
  EXPECT_EQ(FormatSummary(facts),
            "Output folder: /out/Apple Mail Export\n"
            "Log: /out/Apple Mail Export/Detailed Log Report.txt\n"
            "Engine errors: /out/Apple Mail Export/Engine Errors.txt\n");

  ExportRunOutcome failed = Outcome(ExportFailed, 0, 1, 0, 0);
  facts.outcome = &failed;
  facts.quiet = false;
  EXPECT_EQ(FormatSummary(facts).rfind("Export failed.\n", 0), 0u);
  // A folder of the source that could not be read is named with its reason.
  failed.result.unreadFolders = {L"/Top/Deleted Items/: its subfolders could not be read (key not found)"};
  EXPECT_NE(FormatSummary(facts).find("Failed: 1\nFolders not read: 1\n"
                                      "  /Top/Deleted Items/: its subfolders could not be read (key not found)\n"),
            std::string::npos);
}

// A cancelled run says what it left out, as the window does: the items written of all, those not
// exported, and the folders it never began, with their items, as the run's result lists them.
TEST(CliSummary, CancelledRunSaysWhatWasNotExported) {
  ExportRunOutcome o = Outcome(ExportCanceled, 9015, 3, 1, 2);
  o.result.foldersChosen = 5;
  o.result.foldersNotReached = {{L"/Archive", 12}, {L"/Inbox/Old", 1}, {L"/Old\\x1b", -1}};
  SummaryFacts facts;
  facts.outcome = &o;
  facts.itemTotal = 12000;
  EXPECT_NE(FormatSummary(facts).find("Export cancelled.\n"
                                      "Items written: 9015 of 12000\n"
                                      "Written with warnings: 1\n"
                                      "Failed: 2\n"
                                      "Not converted: 2\n"
                                      "Not exported: 2980\n"
                                      "Folders not reached: 3 of 5\n"
                                      "  /Archive (12 items)\n"
                                      "  /Inbox/Old (1 item)\n"
                                      "  /Old\\x1b\n"
                                      "Elapsed time: "),
            std::string::npos)
      << FormatSummary(facts);
  // A source that counts sizes gives no total: the folders alone say how far it came; past
  // twenty they are counted.
  facts.itemTotal = 0;
  o.result.foldersNotReached.assign(23, {L"/F", -1});
  o.result.foldersChosen = 30;
  const std::string sizes = FormatSummary(facts);
  EXPECT_NE(sizes.find("Items written: 9015\n"), std::string::npos) << sizes;
  EXPECT_EQ(sizes.find("Not exported"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("Folders not reached: 23 of 30\n"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("  /F\n  and 3 more\n"), std::string::npos) << sizes;
  // A run an error ended names the folders it never began too (their items are among the
  // failed), but says no total of items.
  o.result.status = ExportFailed;
  o.result.foldersNotReached = {{L"/Sent", 4}};
  facts.itemTotal = 12000;
  const std::string failed = FormatSummary(facts);
  EXPECT_EQ(failed.find(" of 12000"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Folders not reached: 1 of 30\n  /Sent (4 items)\n"), std::string::npos) << failed;
  // A run that began every folder names none.
  o.result.foldersNotReached.clear();
  EXPECT_EQ(FormatSummary(facts).find("not reached"), std::string::npos);
}

// What a script's "2>>errors" keeps: how a run that failed or was cancelled ended, the log, the folders
// not read; names escaped as everywhere they are printed.
TEST(CliSummary, OutcomeOnStandardErrorWhenTheRunFailedOrWasCancelled) {
  SummaryFacts facts;
  ExportRunOutcome o = Outcome(ExportSucceeded, 3, 0, 0, 0);
  facts.outcome = &o;
  EXPECT_EQ(FormatOutcomeDiagnostics(facts), "");
  o.result.status = ExportCompletedWithWarnings;
  EXPECT_EQ(FormatOutcomeDiagnostics(facts), "");
  o.result.status = ExportCanceled;
  EXPECT_EQ(FormatOutcomeDiagnostics(facts), "corvane-export: Export cancelled.\n");
  o.result.status = ExportFailed;
  o.result.unreadFolders = {L"/In\x1b[2Jbox/: its items could not be listed"};
  EXPECT_EQ(FormatOutcomeDiagnostics(facts),
            "corvane-export: Export failed. The log names each item and folder that failed: "
            "/out/Apple Mail Export/Detailed Log Report.txt\n"
            "corvane-export: folder not read: /In\\x1b[2Jbox/: its items could not be listed\n");
  // The summary's paths are escaped too, in the form that pastes back into a shell, bytes that
  // are no UTF-8 among them.
  o.outputFolder = "/out/\x1b]0;x\x07";
  o.logPath = "/out/caf\xe9/Detailed Log Report.txt";
  EXPECT_NE(FormatSummary(facts).find("Output folder: $'/out/\\x1b]0;x\\x07'\n"
                                      "Log: $'/out/caf\\xe9/Detailed Log Report.txt'\n"),
            std::string::npos);
  EXPECT_EQ(FormatOutcomeDiagnostics(facts).find("corvane-export: Export failed. The log names each item and folder "
                                                 "that failed: $'/out/caf\\xe9/Detailed Log Report.txt'\n"),
            0u);
}

TEST(CliEngineErrors, KeptAsideCountedAndCopiedOnce) {
  cvtest::TempDir dir;
  {
    EngineErrorCapture capture;
    EXPECT_NE(GetErrorStream(), stderr);
    EXPECT_EQ(capture.LineCount(), 0);
    WriteErrorText("ERROR: one\n");
    ErrorPrintf("ERROR: %s\n", "two");
    EXPECT_EQ(capture.LineCount(), 2);
    // Counting reads the lines back; what comes after is still appended, not written over.
    WriteErrorText("ERROR: three without an end");
    EXPECT_EQ(capture.LineCount(), 3);

    std::string error;
    const std::string path = capture.KeepIn(dir.path().string(), error);
    EXPECT_EQ(path, (dir / kEngineErrorsFileName).string());
    EXPECT_EQ(cvtest::ReadFileBytes(path), "ERROR: one\nERROR: two\nERROR: three without an end");

    // A file of that name is never replaced.
    cvtest::WriteFileBytes(dir / kEngineErrorsFileName, "someone else's");
    EXPECT_EQ(capture.KeepIn(dir.path().string(), error), "");
    EXPECT_NE(error.find(kEngineErrorsFileName), std::string::npos);
    EXPECT_EQ(cvtest::ReadFileBytes(dir / kEngineErrorsFileName), "someone else's");

    EXPECT_EQ(capture.KeepIn((dir / "missing").string(), error), "");
  }
  EXPECT_EQ(GetErrorStream(), stderr);
}

}  // namespace
