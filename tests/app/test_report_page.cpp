// The report page: outcomes, guides, the PST files of a roll-over, the log copy, Show Output
// and exit with the feedback form.
#include "ExportPagesTest.h"

#include "../core/AssetTestSupport.h"
#include "FolderTree.h"
#include "core/text/OutputNaming.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QContextMenuEvent>
#include <QTimer>
#include <QMimeData>
#include <QMenu>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QScrollBar>
#include <QTreeView>

namespace {

using namespace cvapp;
using namespace cvapptest;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

TEST_F(ExportPagesTest, ReportOutcomesAndGuides) {
  const struct {
    int result, target;
    const char* title;  // "": unchanged
    bool guide;
  } cases[] = {
      {0, 3, "Export Process Completed Successfully.", true},
      {1, 3, "Operation aborted. Data was Partially exported.", true},
      {2, 3, "Export failed.", false},
      {3, 3, "Operation Completed with Warnings. Please see log for details.", true},
      {-4, 3, "", true},
      {0, 10, "Export Process Completed Successfully.", false},
      {0, 6, "Export Process Completed Successfully.", false},
      {0, 7, "Export Process Completed Successfully.", false},
  };
  auto* report = page<ReportViewController>(kReportView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result * 100 + c.target);
    const QString before = report->reportTitle();
    services->opened.clear();
    state()[kExportResult] = c.result;
    state()[kTargetFormat] = c.target;
    state()[kBriefReport] = QStringLiteral("brief");
    Go(kReportView);
    EXPECT_EQ(report->reportTitle(), *c.title ? QString::fromUtf8(c.title) : before);
    EXPECT_EQ(report->report(), "brief");
    EXPECT_EQ(services->opened.size(), c.guide ? 1u : 0u);
    EXPECT_EQ(state().value(kPostFeedbackAction).toInt(), 0);
    Go(kWelcomeView);
  }
  EXPECT_TRUE(services->alerts.empty());  // the guides exist
  // The archive package's guide opens once per process, whatever the number of runs.
  services->opened.clear();
  for (int run = 0; run < 2; ++run) {
    state()[kExportResult] = 0;
    state()[kTargetFormat] = 2;
    Go(kReportView);
    Go(kWelcomeView);
  }
  ASSERT_EQ(services->opened.size(), 1u);
  EXPECT_TRUE(services->opened[0].endsWith(QStringLiteral("/Outlook Import Guide Email Only.pdf")));
  EXPECT_TRUE(QFileInfo(services->opened[0]).isFile());
}

// The counts first, the named warnings and where the rest are; the log's banner stays one line
// at the window's default width.
TEST_F(ExportPagesTest, ReportOutcomeFirstAndBannerOnOneLine) {
  const struct {
    const char* what;
    QStringList counts;
    int named;
    const char* tail;  // the outcome's last line; nullptr: no warnings part
    QString stray = QString();  // invisible characters the source put around each name
  } cases[] = {
      {"clean", {"Items written: 4", "Written with warnings: 0", "Failed: 0"}, 0, nullptr},
      {"two warnings", {"Items written: 1", "Written with warnings: 2", "Failed: 0"}, 2,
       "The log report says why (look for WARNING)."},
      {"seven warnings, five named", {"Items written: 0", "Written with warnings: 7", "Failed: 1", "Not converted: 3"},
       5, "2 more are named in the log report (look for WARNING)."},
      {"names with a byte order mark", {"Items written: 0", "Written with warnings: 2", "Failed: 0"}, 2,
       "The log report says why (look for WARNING).", QStringLiteral("\uFEFF")},
      {"names with zero-width and control characters", {"Items written: 0", "Written with warnings: 1", "Failed: 0"},
       1, "The log report says why (look for WARNING).", QStringLiteral("\u200B\u0007")},
  };
  auto* report = page<ReportViewController>(kReportView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList named;
    QStringList reasons;
    QStringList given;
    for (int i = 0; i < c.named; ++i) {
      // A message by its summary, a file by its path; the first message with the log's reason, a
      // file with what was mended, the others without one (the log's general words).
      named << (i % 2 ? QStringLiteral("/src/item %1.ics").arg(i)
                      : QStringLiteral("From : a@example.com  Subject : item %1").arg(i));
      reasons << (i == 0  ? QStringLiteral("The message body is missing")
                  : i % 2 ? QStringLiteral("Written repaired (VEVENT left open, closed)")
                          : QString());
      given << c.stray + named.back() + c.stray + (reasons.back().isEmpty() ? QString() : "\t" + reasons.back());
    }
    state()[kExportResult] = c.named ? 3 : 0;
    state()[kTargetFormat] = 10;
    state()[kExportCounts] = c.counts;
    state()[kWarnedItems] = given;
    state()[kBriefReport] = QString(70, QChar(0x25A0)) + QStringLiteral("\nOperation completed successfully.");
    Go(kReportView);
    const QStringList lines = report->outcome().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.mid(0, c.counts.size()), c.counts);
    // Each named item with its reason, the same way, and nothing else on its line.
    for (int i = 0; i < named.size(); ++i)
      EXPECT_TRUE(lines.contains(QStringLiteral("  • ") + named[i] + QStringLiteral(" (") +
                                 (reasons[i].isEmpty() ? QStringLiteral("Written incomplete, part of it could not be read")
                                                       : reasons[i]) +
                                 QStringLiteral(")")))
          << report->outcome().toStdString();
    if (c.tail) {
      EXPECT_EQ(lines.last(), QString::fromUtf8(c.tail));
    } else {
      EXPECT_EQ(lines.size(), c.counts.size());
    }
    cvapptest::Pump();
    const QTextBlock banner = report->reportView()->document()->firstBlock();
    ASSERT_TRUE(banner.layout());
    EXPECT_EQ(banner.layout()->lineCount(), 1);
    Go(kWelcomeView);
  }
}

// After a run to PST that reached the size limit, the report says how many files it wrote.
TEST_F(ExportPagesTest, ReportCountsThePSTFilesOfARollOver) {
  const struct {
    int target;
    QStringList files;
    const char* footerStart;
    int written = -1;  // items written; -1: not said
  } cases[] = {
      {10, {"Apple Mail Export.pst"}, "Exported PST file is saved"},
      {10, {"Apple Mail Export.pst", "Apple Mail Export (1).pst", "Apple Mail Export (2).pst"},
       "Exported PST files (3: a new one each time a file reached the size limit) are saved"},
      {7, {"a.eml", "b.eml"}, "Exported EML files are saved"},
      {10, {"Apple Mail Export.pst"}, "Exported PST file is saved", 3},
      // A file that holds no item (a disk full from the start) is not named as the export.
      {10, {"Apple Mail Export.pst"}, "No item was exported. The output folder is at following path:\n", 0},
      {4, {}, "No item was exported.", 0},
  };
  auto* report = page<ReportViewController>(kReportView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footerStart);
    cvtest::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    for (const QString& f : c.files) QFile(folder + QLatin1Char('/') + f).open(QIODevice::WriteOnly);
    state()[kExportResult] = 0;
    state()[kTargetFormat] = c.target;
    state()[kExportPath] = folder;
    if (c.written >= 0) state()[kExportItemsWritten] = c.written;
    Go(kReportView);
    EXPECT_TRUE(report->footer1().startsWith(QString::fromUtf8(c.footerStart))) << report->footer1().toStdString();
    Go(kWelcomeView);
  }
}

TEST_F(ExportPagesTest, MissingGuideAndFailedRevealAreReported) {
  cvtest::TempDir empty;
  ReportViewController::setGuideFolder(QString::fromStdString(empty.path().string()));
  state()[kExportResult] = 0;
  state()[kTargetFormat] = 3;
  state()[kExportPath] = QString::fromStdString((empty.path() / "gone").string());
  Go(kReportView);
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "The import guide could not be opened.");
  page<ReportViewController>(kReportView)->locateArchive();
  ASSERT_EQ(services->alerts.size(), 2u);
  EXPECT_EQ(services->alerts[1].message, "The output folder could not be shown.");
}

TEST_F(ExportPagesTest, SavingACopyOfTheLog) {
  cvtest::TempDir dir;
  const fs::path log = dir.path() / "Detailed Log Report.txt";
  cvtest::WriteFileBytes(log, "the log");
  const fs::path existing = dir.path() / "copy.txt";
  state()[kExportResult] = 2;
  state()[kExportLogReportPath] = QString::fromStdString(log.string());
  Go(kReportView);
  auto* report = page<ReportViewController>(kReportView);
  const struct {
    const char* what;
    fs::path target;
    bool exists, confirm;
    std::string expected;  // the target's content afterwards
    bool alert;
  } cases[] = {
      {"new file", dir.path() / "new.txt", false, false, "the log", false},
      {"existing, declined", existing, true, false, "old", false},
      {"existing, replaced", existing, true, true, "the log", false},
      {"folder missing", dir.path() / "none" / "x.txt", false, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exists) cvtest::WriteFileBytes(c.target, "old");
    services->alerts.clear();
    services->confirmations.clear();
    services->saveAnswer = QString::fromStdString(c.target.string());
    services->confirmAnswer = c.confirm;
    report->saveLogReport();
    EXPECT_TRUE(services->savePanels.back().endsWith(QStringLiteral("/Detailed Log Report.txt")));
    EXPECT_EQ(services->confirmations.size(), c.exists ? 1u : 0u);
    EXPECT_EQ(fs::exists(c.target) ? cvtest::ReadFileBytes(c.target) : std::string(), c.expected);
    EXPECT_EQ(services->alerts.size(), c.alert ? 1u : 0u);
    if (c.alert && !services->alerts.empty()) {
      // The reason, not only the path.
      const QString prefix = ShownPath(QString::fromStdString(c.target.string())) + QStringLiteral(" could not be written: ");
      EXPECT_TRUE(services->alerts[0].informative.startsWith(prefix)) << services->alerts[0].informative.toStdString();
      EXPECT_GT(services->alerts[0].informative.size(), prefix.size());
    }
  }
}

// After a full disk the log file is cut short (here in the middle of a line) while the window
// holds the run's report to its end: Save Log As saves the file's text, the items it names among
// it, then the window's report, and says so. A cut file that cannot be read is named in the
// alert as the place of the item list.
TEST_F(ExportPagesTest, SavingTheLogOfARunWhoseLogWasCut) {
  cvtest::TempDir dir;
  const fs::path log = dir.path() / "Detailed Log Report.txt";
  const std::string cut = "\xEF\xBB\xBFthe first lines\r\nWritten: Inbox/1.eml\r\nWritten: Inbox/2.em";
  cvtest::WriteFileBytes(log, cut);
  state()[kExportResult] = 3;
  state()[kExportLogReportPath] = QString::fromStdString(log.string());
  state()[kLogFailure] = QStringLiteral("No space left on device");
  state()[kBriefReport] = QStringLiteral("Summary\nItems written: 2\nEnd\n");
  Go(kReportView);
  auto* report = page<ReportViewController>(kReportView);
  const std::string summary = report->report().replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toStdString();
  const fs::path target = dir.path() / "saved.txt";
  services->saveAnswer = QString::fromStdString(target.string());
  report->saveLogReport();
  const std::string saved = cvtest::ReadFileBytes(target);
  ASSERT_EQ(saved.substr(0, cut.size()), cut);
  // The cut line ends, a line says where the file ended and why, then the window's report.
  EXPECT_EQ(saved.substr(cut.size(), 2), "\r\n");
  const size_t seam = saved.find("----- The log file was cut short here (No space left on device).");
  EXPECT_EQ(seam, cut.size() + 2);
  EXPECT_EQ(saved.substr(saved.size() - summary.size()), summary);
  EXPECT_EQ(saved.find("\xEF\xBB\xBF", 1), std::string::npos);  // one byte order mark, at the start
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "The cut log was saved with the window's report after it.");
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("No space left on device")));
  EXPECT_TRUE(services->alerts[0].informative.contains(ShownPath(QString::fromStdString(target.string()))));

  // The cut file gone since: the window's report alone, and the alert names the cut file.
  fs::remove(log);
  fs::remove(target);
  services->alerts.clear();
  report->saveLogReport();
  const std::string alone = cvtest::ReadFileBytes(target);
  EXPECT_EQ(alone.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(alone.find("could not be read"), std::string::npos) << alone;
  EXPECT_EQ(alone.substr(alone.size() - summary.size()), summary);
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "The report shown in the window was saved.");
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("the cut log file %1").arg(
      ShownPath(QString::fromStdString(log.string())))))
      << services->alerts[0].informative.toStdString();
  state().remove(kLogFailure);
}

// A path that holds bidirectional controls (an output folder named with U+202E) shows them
// escaped, and isolated from the words around it, wherever the window prints it: the report's
// footers, its alerts, the loading sheet and the alert of an output folder that cannot be made.
TEST_F(ExportPagesTest, PathsWithBidiControlsShowEscapedAndIsolated) {
  const QString raw = QString::fromUtf8("/nowhere/bidi-\u202Ex\u200F/Apple Mail Export");
  const QString escaped = QStringLiteral("/nowhere/bidi-\\u202ex\\u200f/Apple Mail Export");
  const auto shownSafely = [&](const QString& text) {
    return !text.contains(QChar(0x202E)) && !text.contains(QChar(0x200F)) && text.contains(escaped);
  };
  state()[kExportResult] = 0;
  state()[kExportPath] = raw;
  state()[kExportLogReportPath] = raw + QStringLiteral("/Detailed Log Report.txt");
  state()[kExportItemsWritten] = 1;
  Go(kReportView);
  auto* report = page<ReportViewController>(kReportView);
  for (const QString& footer : {report->footer1(), report->footer2()}) {
    EXPECT_TRUE(shownSafely(footer)) << footer.toStdString();
    EXPECT_TRUE(footer.contains(QChar(0x2068) + escaped)) << footer.toStdString();  // isolated
  }
  EXPECT_TRUE(report->footer1().endsWith(QChar(0x2069)));
  for (QLabel* label : report->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains(QChar(0x202E))) << label->text().toStdString();
  services->alerts.clear();
  report->locateArchive();
  report->locateLogReport();
  ASSERT_EQ(services->alerts.size(), 2u);
  for (const auto& alert : services->alerts) EXPECT_TRUE(shownSafely(alert.informative)) << alert.informative.toStdString();
  // A copy of a footer gives the path as shown, without the isolating marks.
  EXPECT_EQ(WithoutPathWrapMarks(WrappablePaths(ShownPath(raw))), escaped);

  // The loading sheet's line of the mailbox being read.
  LoadingProgressController* sheet = wizard->storeContentSubviewController()->loadingProgressController();
  sheet->setProgressMessage(raw + QStringLiteral("/Inbox.mbox"));
  EXPECT_FALSE(sheet->shownMessage().contains(QChar(0x202E))) << sheet->shownMessage().toStdString();

  // An output folder that cannot be made: the engine's message names it, escaped.
  LoadSample(clean);
  services->alerts.clear();
  Export(5, QStringLiteral("/dev/null") + raw);
  ASSERT_FALSE(services->alerts.empty());
  const QString said = services->alerts.back().message + services->alerts.back().informative;
  EXPECT_TRUE(said.contains(QStringLiteral("\\u202e"))) << said.toStdString();
  EXPECT_FALSE(said.contains(QChar(0x202E))) << said.toStdString();
}

TEST_F(ExportPagesTest, ExitAndTheFeedbackForm) {
  const struct {
    const char* what;
    QString address;
    QVariant lastFeedback;
    bool quits;
  } cases[] = {
      {"no feedback address", QString(), QVariant(), true},
      {"an address without https", QStringLiteral("http://feedback.example/"), QVariant(), true},
      {"never given", QStringLiteral("https://feedback.example/"), QVariant(), false},
      {"given an hour ago", QStringLiteral("https://feedback.example/"),
       QDateTime::currentDateTime().addSecs(-3600), true},
      {"a date a year on", QStringLiteral("https://feedback.example/"), QDateTime::currentDateTime().addYears(1),
       true},
      {"given two days ago", QStringLiteral("https://feedback.example/"),
       QDateTime::currentDateTime().addDays(-2), false},
  };
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kFeedbackAddress, c.address);
    if (c.lastFeedback.isValid()) AppSettings::Instance().setValue(kLastFeedbackDate, c.lastFeedback);
    Go(kWelcomeView);
    EXPECT_EQ(welcome->feedbackButton()->isHidden(), !c.address.startsWith(QStringLiteral("https:")));
    state()[kExportResult] = 2;
    Go(kReportView);
    services->quitCalls = 0;
    page<ReportViewController>(kReportView)->clickExit();
    cvapptest::Pump();
    EXPECT_EQ(services->quitCalls, c.quits ? 1 : 0);
    EXPECT_EQ(wizard->currentStateName(), c.quits ? kReportView : kFeedbackView);
  }
}

// Show Output: the file manager's ShowItems first, opening the folder when that fails.
TEST(RevealInFileManager, ShowItemsThenTheFolder) {
  cvtest::TempDir dir;
  const QString folder = QString::fromStdString((dir.path() / "Apple Mail Export").string());
  const QString log = folder + QStringLiteral("/Detailed Log Report.txt");
  QDir().mkpath(folder);
  QFile(log).open(QIODevice::WriteOnly);
  const struct {
    const char* what;
    QString path;
    bool showWorks, openWorks;
    bool result;
    QString shownUrl;      // empty: ShowItems is not asked
    QString openedFolder;  // empty: nothing is opened
  } cases[] = {
      {"shown by the file manager", folder, true, true, true, QUrl::fromLocalFile(folder).toString(), QString()},
      {"no file manager: the folder opens", folder, false, true, true, QUrl::fromLocalFile(folder).toString(),
       folder},
      {"both fail", folder, false, false, false, QUrl::fromLocalFile(folder).toString(), folder},
      {"a file falls back to its folder", log, false, true, true, QUrl::fromLocalFile(log).toString(), folder},
      {"a missing folder", folder + QStringLiteral("/gone"), true, true, false, QString(), QString()},
      {"no path", QString(), true, true, false, QString(), QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QString shown, opened;
    const bool result = RevealInFileManager(
        c.path,
        [&](const QString& url) {
          shown = url;
          return c.showWorks;
        },
        [&](const QString& f) {
          opened = f;
          return c.openWorks;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(shown, c.shownUrl);
    EXPECT_EQ(opened, c.openedFolder);
  }
}

// A cancelled run of a source that counts sizes (a mailbox archive) has no total of items: the
// report says how many folders of the chosen ones it came to, and names those it never reached,
// as the run's result lists them.
TEST_F(ExportPagesTest, ACancelledRunWithoutAnItemTotalNamesTheFoldersNotReached) {
  state()[kExportResult] = 1;
  state()[kTargetFormat] = 4;
  state()[kExportCounts] = QStringList{"Items written: 12", "Written with warnings: 0", "Failed: 0"};
  state()[kExportItemTotal] = 0;
  state()[kExportItemsWritten] = 12;
  state()[kExportFoldersChosen] = 3;
  state()[kFoldersNotReached] = QStringList{QStringLiteral("/Sent (4 items)"), QStringLiteral("/Old\\x1b[1m")};
  Go(kReportView);
  const QString outcome = page<ReportViewController>(kReportView)->outcome();
  EXPECT_TRUE(outcome.contains(QStringLiteral("The export was cancelled after 12 items were written, in 1 of 3 folders.")))
      << outcome.toStdString();
  EXPECT_TRUE(outcome.contains(QStringLiteral("The folders it never reached:\n  \u2022 /Sent (4 items)\n  \u2022 /Old\\x1b[1m")))
      << outcome.toStdString();
  state().remove(kFoldersNotReached);
  state().remove(kExportFoldersChosen);
}

// At the window's smallest size the report page shows its outcome whole or scrolls it: the
// list of warned items, the cause of a stop and the buttons stay inside the page. A cancelled
// run says how far it came.
TEST_F(ExportPagesTest, ReportOutcomeScrollsAtTheSmallestSize) {
  QStringList warned;
  for (int i = 0; i < 5; ++i)
    warned << QStringLiteral("From : Someone With A Long Name <someone.with.a.long.name@example.com>  Subject : "
                             "Quarterly report number %1 for the board\tThe message body is missing")
                  .arg(i);
  state()[kExportResult] = 1;
  state()[kTargetFormat] = 5;
  state()[kExportCounts] = QStringList{"Items written: 23887", "Written with warnings: 5", "Failed: 0"};
  state()[kWarnedItems] = warned;
  state()[kExportItemTotal] = 50000;
  state()[kExportItemsWritten] = 23892;
  state()[kOutputFailure] = QStringLiteral(
      "Writing \"/home/someone/Exports/Apple Mail Export/alex.martin@example.com/INBOX/Quarterly report.eml\" "
      "failed (No space left on device)");
  state()[kBriefReport] = QStringLiteral("brief");
  window->resize(window->minimumSize());
  Go(kReportView);
  cvapptest::Pump();
  auto* report = page<ReportViewController>(kReportView);
  EXPECT_TRUE(report->outcome().contains(QStringLiteral("The export was cancelled after 23,892 of 50,000 items were written.")))
      << report->outcome().toStdString();
  QTextBrowser* view = report->outcomeView();
  ASSERT_TRUE(view->isVisible());
  // Taller than the page gives it: it scrolls, and nothing below it is pushed out of the page.
  EXPECT_GT(view->document()->size().height(), view->viewport()->height());
  EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(view->document()->idealWidth(), view->viewport()->width() + 1);
  for (QPushButton* b : report->findChildren<QPushButton*>()) {
    const QRect r(b->mapTo(report, QPoint(0, 0)), b->size());
    EXPECT_TRUE(report->rect().contains(r)) << b->text().toStdString();
  }
  window->resize(760, 540);
}

// What assistive technologies call the parts that have no label of their own.
TEST_F(ExportPagesTest, UnlabelledPartsHaveAccessibleNames) {
  state()[kExportResult] = 3;
  state()[kTargetFormat] = 5;
  Go(kReportView);
  auto* report = page<ReportViewController>(kReportView);
  EXPECT_FALSE(report->reportView()->accessibleName().isEmpty());
  EXPECT_FALSE(report->outcomeView()->accessibleName().isEmpty());
  bool picture = false;
  for (QLabel* l : report->findChildren<QLabel*>()) picture |= l->accessibleName() == "Outcome: Completed with warnings";
  EXPECT_TRUE(picture);
  EXPECT_FALSE(page<MailDBSelectionViewController>(kMailDBView)->pathField()->accessibleName().isEmpty());
  EXPECT_FALSE(wizard->storeContentSubviewController()->folderView()->accessibleName().isEmpty());
  for (QProgressBar* bar : page<FormatViewController>(kFormatSelectionView)->progressViewController()->findChildren<QProgressBar*>())
    EXPECT_FALSE(bar->accessibleName().isEmpty());
  for (QProgressBar* bar : wizard->storeContentSubviewController()->loadingProgressController()->findChildren<QProgressBar*>())
    EXPECT_FALSE(bar->accessibleName().isEmpty());
}

// A partial message whose summary carries the source's own warning is listed with that one
// reason, not with the log's general words after it; a reason of its own is kept.
TEST_F(ExportPagesTest, AWarnedItemHasOneReason) {
  const QString partial =
      QStringLiteral("From : Vera <vera@example.org>  Subject : Variant  (Warning: This email has been partially "
                     "downloaded from server.)");
  state()[kExportResult] = 3;
  state()[kTargetFormat] = 5;
  state()[kExportCounts] = QStringList{"Items written: 0", "Written with warnings: 2", "Failed: 0"};
  state()[kWarnedItems] = QStringList{partial, partial + QStringLiteral("\tA part could not be decoded")};
  Go(kReportView);
  const QStringList lines = page<ReportViewController>(kReportView)->outcome().split(QLatin1Char('\n'));
  EXPECT_TRUE(lines.contains(QStringLiteral("  • ") + partial)) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("  • ") + partial + QStringLiteral(" (A part could not be decoded)")));
}

}  // namespace

namespace {

// An opener that xdg-open stands for: a script that ends with `status`.
QString OpenerScript(const cvtest::TempDir& dir, int status) {
  const QString path = QString::fromStdString((dir.path() / ("opener-" + std::to_string(status))).string());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QStringLiteral("#!/bin/sh\nexit %1\n").arg(status).toUtf8());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// Opening a file through the desktop's opener: started without waiting; an opener that ends
// with a failure (no program handles the file) brings an alert with the path to open by hand,
// one that succeeds none, one that cannot start answers false at once.
TEST(OpenPathChecked, AFailedOpenIsSaidWithThePath) {
  cvtest::TempDir dir;
  const QString file = QString::fromStdString((dir.path() / "Detailed Log Report.txt").string());
  cvtest::WriteFileBytes(dir.path() / "Detailed Log Report.txt", "log");
  cvapptest::ScopedRecordingServices services;
  const struct {
    int status;
    bool alert;
  } cases[] = {{0, false}, {3, true}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    services->alerts.clear();
    QProcess* process = nullptr;
    ASSERT_TRUE(cvapp::OpenPathChecked(file, OpenerScript(dir, c.status), &process));
    ASSERT_NE(process, nullptr);
    QPointer<QProcess> watched = process;
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return watched.isNull(); }));
    ASSERT_EQ(services->alerts.size(), c.alert ? 1u : 0u);
    if (!c.alert) continue;
    EXPECT_EQ(services->alerts[0].message,
              QStringLiteral("No program opened \"%1\".").arg(cvapp::ShownPath(QStringLiteral("Detailed Log Report.txt"))));
    EXPECT_TRUE(services->alerts[0].informative.endsWith(QStringLiteral("Open it by hand: ") + cvapp::ShownPath(file)))
        << services->alerts[0].informative.toStdString();
    EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("status %1").arg(c.status)));
  }
  // A file that is not there is not handed to the opener.
  EXPECT_FALSE(cvapp::OpenPathChecked(file + QStringLiteral(".gone"), OpenerScript(dir, 0)));
  // An opener that cannot start is said too.
  services->alerts.clear();
  QProcess* process = nullptr;
  ASSERT_TRUE(cvapp::OpenPathChecked(file, QString::fromStdString((dir.path() / "no-such-opener").string()), &process));
  QPointer<QProcess> watched = process;
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return watched.isNull(); }));
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("could not be started")));
}

// Alerts' paths wrap at their slashes where a line is full, never right after their leading
// slash; the text reads the same.
TEST(WrappablePaths, APathNeverBreaksAfterItsLeadingSlash) {
  const QString path = QStringLiteral("/home/someone/Backups/Mac mini 2019/Users/someone/Library/Mail/Exports");
  const QString text = QStringLiteral("The output folder %1 is the source /home/someone/Backups or lies inside it. "
                                      "Choose a folder outside the source.")
                           .arg(path);
  const QString wrapped = cvapp::WrappablePaths(text);
  // What a user copies is the text itself (PathsCopiedFromLabelsAndAlertsPasteAsThemselves).
  EXPECT_EQ(cvapp::WithoutPathWrapMarks(wrapped), text);
  const QFont font = QApplication::font();
  for (int width = 60; width <= 600; width += 20) {
    SCOPED_TRACE(width);
    QTextLayout layout(wrapped, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << wrapped.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    for (QString line : lines) {
      line.remove(QChar(0x2060)).remove(QChar(0x200B));
      EXPECT_FALSE(line.trimmed().endsWith(QStringLiteral(" /")) || line.trimmed() == QStringLiteral("/"))
          << lines.join(QStringLiteral(" | ")).toStdString();
    }
  }
}

// Another program's copy on the clipboard, which counts how often its data is read.
class ForeignCopy final : public QMimeData {
 public:
  mutable int reads = 0;

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    ++reads;
    return QMimeData::retrieveData(mimeType, type);
  }
};

// A path copied from the report's footer or an alert (the copy key, the context menu's Copy) is
// the path itself: pasted into a terminal it names the file. Another program's copy is neither
// read nor changed, its formats all kept, even where its text holds a slash and a wrap mark.
TEST(WrappablePaths, PathsCopiedFromLabelsAndAlertsPasteAsThemselves) {
  const QString path = QStringLiteral("/home/someone/Exports/Apple Mail Export/Detailed Log Report.txt");
  const QString text = QStringLiteral("Open it by hand: %1").arg(path);
  QClipboard* clipboard = QGuiApplication::clipboard();
  QLabel label;
  label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label.setText(cvapp::WrappablePaths(text));
  ASSERT_NE(label.text(), text);  // the marks are there to wrap the path
  cvapp::CopyWithoutWrapMarks(&label);
  label.show();
  label.setFocus();
  label.setSelection(0, static_cast<int>(label.text().size()));
  clipboard->clear();
  QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), text);

  // The label's context menu: Copy.
  clipboard->clear();
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
      if (action->text() == QStringLiteral("&Copy")) action->trigger();
    }
    menu->close();
  });
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(2, 2), label.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&label, &menuEvent);
  EXPECT_EQ(clipboard->text(), text);

  // An alert as the window shows it, its texts selectable (as some styles make them): the copy key.
  cvapp::SetAppServices(nullptr);
  cvapp::AppServices().ShowAlert(nullptr, text, QStringLiteral("The folder %1 is kept.").arg(path));
  QMessageBox* box = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<QMessageBox*>(top); found && found->isVisible()) box = found;
  ASSERT_NE(box, nullptr);
  for (QLabel* part : box->findChildren<QLabel*>()) {
    if (!part->text().contains(QLatin1Char('/'))) continue;
    ASSERT_TRUE(part->text().contains(QChar(0x200B)));
    part->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    part->setFocus();
    part->setSelection(0, static_cast<int>(part->text().size()));
    clipboard->clear();
    QTest::keyClick(part, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(clipboard->text() == text || clipboard->text() == QStringLiteral("The folder %1 is kept.").arg(path))
        << clipboard->text().toStdString();
  }
  box->close();
  QApplication::processEvents();

  // Another program's copy, in three formats, made while the window's labels and alerts are there.
  const QString foreign = QStringLiteral("another's text: a\u200Bb /x/\u200By");
  auto* copy = new ForeignCopy;
  copy->setText(foreign);
  copy->setHtml(QStringLiteral("<b>another's</b> /x/\u200By"));
  copy->setData(QStringLiteral("application/x-another-program"), QByteArray("\x01\x02 /\xE2\x80\x8B", 6));
  clipboard->setMimeData(copy);
  QApplication::processEvents();
  EXPECT_EQ(copy->reads, 0) << "another program's copy was read";
  ASSERT_EQ(clipboard->mimeData(), copy) << "another program's copy was replaced";
  EXPECT_EQ(clipboard->text(), foreign);
  EXPECT_TRUE(clipboard->mimeData()->hasHtml());
  EXPECT_EQ(clipboard->mimeData()->data(QStringLiteral("application/x-another-program")),
            QByteArray("\x01\x02 /\xE2\x80\x8B", 6));
  // The same text typed into the window's own field and copied from there is the user's text too.
  QLineEdit field;
  field.setText(foreign);
  field.show();
  field.selectAll();
  field.copy();
  EXPECT_EQ(clipboard->text(), foreign);
  clipboard->clear();

  EXPECT_EQ(cvapp::WithoutPathWrapMarks(QStringLiteral("a\u200Bb /\u2060x/\u200By")), QStringLiteral("a\u200Bb /x/y"));
}

}  // namespace
