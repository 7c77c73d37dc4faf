// The export run behind its sheet: the percent shown, the counts by source, and the export to
// each format end to end over a generated library (checked with real readers).
#include "ExportPagesTest.h"

#include <QScrollBar>

#include <csignal>
#include <sys/resource.h>

#include "pststore/PSTTestHooks.h"

namespace {

using namespace cvapp;
using namespace cvapptest;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

TEST_F(ExportPagesTest, ProgressPercentStaysWithinBounds) {
  const struct {
    int64_t done, total;
    double percent;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {5, -3, 0}, {5, 10, 50}, {10, 10, 100}, {15, 10, 100}, {-2, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done * 1000 + c.total);
    EXPECT_DOUBLE_EQ(ExportProgressPresenter::Percent(c.done, c.total), c.percent);
  }
}

// Welcome, the generated library, a format, an output folder and the report page: the output
// is read by real readers.
TEST_F(ExportPagesTest, EndToEndExportToEachFormat) {
  const struct {
    int outputFormat;
    const char* name;     // of the output under the report's folder
    const char* checker;  // a shell command over the output folder ($1); empty: none
    bool sampleLibrary = false;
    const char* title = "Export Process Completed Successfully.";
  } cases[] = {
      {1, "PST file",
       "pffinfo \"$1/Apple Mail Export.pst\" >/dev/null"},
      {1, "PST file", "pffinfo \"$1/Apple Mail Export.pst\" >/dev/null", true,
       "Operation Completed with Warnings. Please see log for details."},
      {4, "MBOX files",
       "/usr/bin/python3 -c 'import mailbox,pathlib,sys; "
       "n=sum(len(mailbox.mbox(str(p))) for p in pathlib.Path(sys.argv[1]).rglob(\"*.mbox\") if p.is_file()); "
       "sys.exit(0 if n>0 else 1)' \"$1\""},
      {5, "EML files",
       "/usr/bin/python3 -c 'import email,pathlib,sys; "
       "ms=[email.message_from_bytes(p.read_bytes()) for p in pathlib.Path(sys.argv[1]).rglob(\"*.eml\")]; "
       "sys.exit(0 if ms and all(m[\"From\"] or m[\"Subject\"] for m in ms) else 1)' \"$1\""},
  };
  const bool havePffinfo = cvtest::HaveProgram("pffinfo");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.sampleLibrary ? " of the sample" : ""));
    cvtest::TempDir out;
    Go(kWelcomeView);
    cvapptest::Pump();
    LoadSample(c.sampleLibrary ? sample : clean);
    Export(c.outputFormat, QString::fromStdString(out.path().string()));
    ASSERT_EQ(wizard->currentStateName(), kReportView);
    auto* report = page<ReportViewController>(kReportView);
    EXPECT_EQ(report->reportTitle(), c.title) << report->report().toStdString();
    const QString folder = state().value(kExportPath).toString();
    EXPECT_EQ(folder.toStdString(), (out.path() / "Apple Mail Export").string());
    EXPECT_TRUE(report->footer1().contains(QString::fromUtf8(c.name))) << report->footer1().toStdString();
    EXPECT_TRUE(report->footer1().contains(folder));
    const QString log = state().value(kExportLogReportPath).toString();
    EXPECT_TRUE(QFileInfo(log).isFile());
    EXPECT_TRUE(report->footer2().contains(log));
    EXPECT_FALSE(report->report().isEmpty());
    // The outcome comes first, in the command line's counts; the sample's warned items are
    // named there, however the log's own closing words read.
    EXPECT_TRUE(report->outcome().startsWith(QStringLiteral("Items written: "))) << report->outcome().toStdString();
    EXPECT_TRUE(report->outcome().contains(QStringLiteral("\nFailed: 0"))) << report->outcome().toStdString();
    if (c.sampleLibrary) {
      EXPECT_FALSE(report->outcome().contains(QStringLiteral("Written with warnings: 0")));
      EXPECT_TRUE(report->outcome().contains(QStringLiteral("  • From : "))) << report->outcome().toStdString();
      EXPECT_TRUE(report->outcome().contains(QStringLiteral("WARNING")));
      // Each named item has the reason the log gives it, once.
      QFile logFile(log);
      ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
      const QString logText = QString::fromUtf8(logFile.readAll());
      int named = 0;
      for (const QString& line : report->outcome().split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("  • "))) continue;
        ++named;
        const qsizetype open = line.lastIndexOf(QStringLiteral(" ("));
        ASSERT_GT(open, 0) << line.toStdString();
        const QString reason = line.mid(open + 2, line.size() - open - 3);
        // The log's reason, or the source's own note that the log shows with the item.
        EXPECT_TRUE(logText.contains(QStringLiteral("WARNING : ") + reason + QStringLiteral(": ")) ||
                    (reason.startsWith(QStringLiteral("Warning: ")) &&
                     logText.contains(QStringLiteral("(") + reason + QStringLiteral(")"))))
            << reason.toStdString();
        EXPECT_EQ(line.count(QStringLiteral("incomplete")), reason.count(QStringLiteral("incomplete")))
            << line.toStdString();
      }
      EXPECT_GT(named, 0);
    } else {
      EXPECT_TRUE(report->outcome().contains(QStringLiteral("Written with warnings: 0")));
    }
    if (c.outputFormat == 1 && !havePffinfo) {
      std::cout << "pffinfo is not installed: the PST is not checked\n";
      continue;
    }
    const cvtest::CommandResult r = cvtest::RunCommand(std::string("sh -c ") + cvtest::ShellQuote(c.checker) +
                                                       " sh " + cvtest::ShellQuote(folder.toStdString()));
    EXPECT_EQ(r.exitCode, 0) << c.checker;
    EXPECT_TRUE(services->alerts.empty());
  }
  // A second run into the same folder gets a folder of its own.
  cvtest::TempDir out;
  fs::create_directories(out.path() / "Apple Mail Export");
  fs::create_directories(out.path() / "Apple Mail Export (1)");
  page<ReportViewController>(kReportView)->clickStartOver();
  cvapptest::Pump();
  LoadSample();
  Export(5, QString::fromStdString(out.path().string()));
  EXPECT_EQ(state().value(kExportPath).toString().toStdString(), (out.path() / "Apple Mail Export (2)").string());
}

// The sheet counts items against their total where the source's folders count items, and
// only the steps where they count bytes.
TEST_F(ExportPagesTest, ProgressCountsItemsOrStepsBySource) {
  const struct {
    const char* name;
    const std::string* library;
    bool total;
  } cases[] = {
      {"Envelope Index", &sample, true},
      {"version 2 folders", &clean, true},
      {"mailbox archive", &archive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir out;
    Go(kWelcomeView);
    cvapptest::Pump();
    LoadSample(*c.library);
    Export(5, QString::fromStdString(out.path().string()));
    ASSERT_EQ(wizard->currentStateName(), kReportView);
    const QString items = page<FormatViewController>(kFormatSelectionView)->progressViewController()->overallItemsLabel();
    EXPECT_TRUE(QRegularExpression(c.total ? QStringLiteral("^Overall: Items \\[ [1-9][0-9]* / [1-9][0-9]* \\]$")
                                           : QStringLiteral("^Overall: Items \\[ [1-9][0-9]* \\]$"))
                    .match(items)
                    .hasMatch())
        << items.toStdString();
  }
}

// The counts of the report page's outcome ("Label: N" lines), by label.
std::map<QString, qlonglong> OutcomeCounts(const QString& outcome) {
  std::map<QString, qlonglong> counts;
  for (const QString& line : outcome.split(QLatin1Char('\n'))) {
    const qsizetype colon = line.indexOf(QStringLiteral(": "));
    bool number = false;
    // The window groups digits ("17,705").
    const qlonglong n = colon > 0 ? line.mid(colon + 2).remove(QLatin1Char(',')).toLongLong(&number) : 0;
    if (number) counts[line.left(colon)] = n;
  }
  return counts;
}

// The outcome is shown whole in the page's width: wrapped, never scrolled sideways.
void ExpectWrappedInside(ReportViewController* report) {
  QTextBrowser* view = report->outcomeView();
  EXPECT_LE(view->document()->idealWidth(), view->viewport()->width() + 1);
  EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
}

// The output's disk fills up (the PST file's test hook, as a disk would refuse): the run stops
// after the item in hand, the report names the cause wrapped in the page's width, counts the
// rest as failed, and names no PST file when the file holds no item.
TEST_F(ExportPagesTest, AFullDiskIsSaidAndStopsTheRun) {
  const struct {
    const char* what;
    uint64_t budget;  // bytes the PST file may grow by
    size_t commitBlocks;  // the commit threshold (0: the default)
    bool someWritten;
  } cases[] = {
      {"full after some folders, commits every few items", 330000, 25, true},
      // The run's one commit holds every folder: it needs the file to grow, so nothing is in it.
      {"full at the first growth of the file", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cvtest::TempDir out;
    Go(kWelcomeView);
    cvapptest::Pump();
    LoadSample(sample);
    ProgressViewController* sheet = page<FormatViewController>(kFormatSelectionView)->progressViewController();
    sheet->pstWriteWrapperForTests = CorvaneMIMEEngineCommon::MakePSTTestHooks(0, c.budget);
    sheet->pstCommitBlocksForTests = c.commitBlocks;
    Export(1, QString::fromStdString(out.path().string()));
    sheet->pstWriteWrapperForTests.reset();
    sheet->pstCommitBlocksForTests = 0;
    ASSERT_EQ(wizard->currentStateName(), kReportView);
    auto* report = page<ReportViewController>(kReportView);
    EXPECT_EQ(state().value(kExportResult).toInt(), 2);
    EXPECT_EQ(report->reportTitle(), "Export failed.");
    const QString outcome = report->outcome();
    EXPECT_TRUE(outcome.contains(QStringLiteral("The export stopped because the output could not be written: ")))
        << outcome.toStdString();
    EXPECT_TRUE(outcome.contains(QStringLiteral("No space left on device"))) << outcome.toStdString();
    // Written and failed add up to the items the run had to export, and some were not reached.
    std::map<QString, qlonglong> counts = OutcomeCounts(outcome);
    const qlonglong all = state().value(kExportItemTotal).toLongLong();
    ASSERT_GT(all, 0);
    EXPECT_EQ(counts["Items written"] + counts["Written with warnings"] + counts["Failed"], all) << outcome.toStdString();
    EXPECT_EQ(counts["Items written"] > 0, c.someWritten) << outcome.toStdString();
    EXPECT_GT(counts["Failed"], 0);
    // The run stopped: the sheet's last count is short of the total.
    EXPECT_FALSE(sheet->overallItemsLabel().contains(QStringLiteral("[ %1 / %1 ]").arg(all)))
        << sheet->overallItemsLabel().toStdString();
    EXPECT_EQ(report->footer1().startsWith(QStringLiteral("Exported PST file is saved")), c.someWritten)
        << report->footer1().toStdString();
    // At the window's smallest size the cause still wraps inside the page.
    window->resize(window->minimumSize());
    cvapptest::Pump();
    ExpectWrappedInside(report);
    window->resize(760, 540);
    cvapptest::Pump();
  }
}

// A log that cannot be written whole (its file may not grow: the system's "File too large")
// is said on the report page, and the footer says the log is incomplete.
TEST_F(ExportPagesTest, AnIncompleteLogIsSaid) {
  cvtest::TempDir out;
  LoadSample(sample);
  auto* format = page<FormatViewController>(kFormatSelectionView);
  format->setOutputFormat(5);
  services->folderAnswer = QString::fromStdString(out.path().string());
  // Files of this process may not grow beyond a few kilobytes while the run writes: the log
  // outgrows that, each message file does not.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  bool limited = false;
  format->progressViewController()->runStartHookForTests = [&](std::atomic<bool>&) {
    rlimit low = before;
    low.rlim_cur = 6000;
    limited = setrlimit(RLIMIT_FSIZE, &low) == 0;
  };
  format->clickNext();
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !format->progressViewController()->isRunning(); }, 120000));
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  format->progressViewController()->runStartHookForTests = nullptr;
  cvapptest::Pump();
  ASSERT_TRUE(limited);
  ASSERT_EQ(wizard->currentStateName(), kReportView);
  auto* report = page<ReportViewController>(kReportView);
  EXPECT_FALSE(state().value(kLogFailure).toString().isEmpty());
  EXPECT_TRUE(report->outcome().contains(QStringLiteral("The log report is incomplete: it could not be written whole (")))
      << report->outcome().toStdString();
  EXPECT_TRUE(report->outcome().contains(QStringLiteral("File too large"))) << report->outcome().toStdString();
  EXPECT_TRUE(report->footer2().startsWith(QStringLiteral("The Log Report, incomplete, is saved"))) << report->footer2().toStdString();
  EXPECT_NE(report->reportTitle(), "Export Process Completed Successfully.");
  ExpectWrappedInside(report);
  // Save Log As keeps what the cut file holds (the items it named before it was cut), then the
  // window's report.
  const fs::path logFile = state().value(kExportLogReportPath).toString().toStdString();
  const std::string cut = cvtest::ReadFileBytes(logFile);
  ASSERT_FALSE(cut.empty());
  const fs::path saved = out.path() / "saved log.txt";
  services->saveAnswer = QString::fromStdString(saved.string());
  services->alerts.clear();
  page<ReportViewController>(kReportView)->saveLogReport();
  const std::string text = cvtest::ReadFileBytes(saved);
  EXPECT_EQ(text.substr(0, cut.size()), cut);
  EXPECT_NE(text.find("----- The log file was cut short here (", cut.size()), std::string::npos);
  const std::string summary = report->report().replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toStdString();
  ASSERT_GE(text.size(), summary.size());
  EXPECT_EQ(text.substr(text.size() - summary.size()), summary);
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "The cut log was saved with the window's report after it.");
}

}  // namespace
