// The export run behind its sheet: the percent shown, the counts by source, and the export to
// each format end to end over a generated library (checked with real readers).
#include "ExportPagesTest.h"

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

}  // namespace
