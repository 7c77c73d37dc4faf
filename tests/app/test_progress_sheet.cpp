// The sheets over the window: the export sheet keeps up with its run (the run's thread only
// replaces the latest counts, the main thread shows them at the sheet's pace, and a cancel
// ends the run within one item); the loading sheet's paths keep their last part; buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <thread>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>

#include "AppTestSupport.h"
#include "PageSupport.h"
#include "Pages.h"
#include "ProgressViewController.h"
#include "core/model/AssetInterfaces.h"

namespace {

using namespace cvapp;
using CorvaneMIMEEngineCommon::ICancelableProgressPresenter;

constexpr int kUpdates = 100000;

// The count the items line shows ("Overall: Items [ N / T ]"); -1 before the first.
int64_t ShownItems(const ProgressViewController& sheet) {
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("^Overall: Items \\[ ([0-9]+)")).match(sheet.overallItemsLabel());
  return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// One report per item, as the export reports: a preview, the item's path, one step.
void ReportItem(ICancelableProgressPresenter& presenter, int i) {
  presenter.PostMessage(L"From : someone@example.com\nSubject : item " + std::to_wstring(i));
  presenter.PostFilePath(L"/out/Apple Mail Export/INBOX/" + std::to_wstring(i) + L".eml");
  presenter.Advance(1);
}

// 100,000 items reported while the main thread is busy elsewhere: nothing waits in its queue
// for each of them; the first pace shows the last one, and later paces show nothing anew.
TEST(ProgressSheet, AFloodOfUpdatesIsShownOncePerPaceAtItsLatest) {
  ProgressViewController sheet;
  std::shared_ptr<ICancelableProgressPresenter> presenter = sheet.makePresenter(true);
  std::thread run([&] {
    presenter->SetOverallTotal(kUpdates);
    presenter->SetCurrentTotal(kUpdates);
    presenter->SetCurrentLabel(L"INBOX");
    for (int i = 1; i <= kUpdates; ++i) ReportItem(*presenter, i);
  });
  run.join();  // the main thread turned no event meanwhile
  EXPECT_EQ(sheet.sheetRefreshes(), 0);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return sheet.paceTicks() >= 1; }));
  EXPECT_EQ(sheet.sheetRefreshes(), 1);
  EXPECT_EQ(sheet.overallItemsLabel(), QStringLiteral("Overall: Items [ 100000 / 100000 ]"));
  EXPECT_EQ(sheet.currentProgressLabel(), QStringLiteral("\u2068INBOX\u2069 [ 100000 / 100000 ]"));
  EXPECT_EQ(sheet.progressMessage(), QStringLiteral("From : someone@example.com\nSubject : item 100000"));
  EXPECT_EQ(sheet.overallProgressValue(), 100);
  // Nothing new: the following paces leave the sheet as it is.
  const int ticks = sheet.paceTicks();
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return sheet.paceTicks() >= ticks + 3; }));
  EXPECT_EQ(sheet.sheetRefreshes(), 1);
}

// A folder's name in a script written right to left keeps the counts after it where they
// belong: the name is isolated (U+2068 ... U+2069), and its control characters are shown
// escaped, as the report and the log show them.
TEST(ProgressSheet, FolderNamesAreIsolatedAndEscaped) {
  const struct {
    std::wstring name;
    QString shown;
  } cases[] = {
      {L"\u0627\u0644\u0628\u0631\u064a\u062f 2024", QStringLiteral("\u0627\u0644\u0628\u0631\u064a\u062f 2024")},
      {L"Box\x1b[2J\u202e", QStringLiteral("Box\\x1b[2J\\u202e")},
  };
  for (const auto& c : cases) {
    ProgressViewController sheet;
    std::shared_ptr<ICancelableProgressPresenter> presenter = sheet.makePresenter(true);
    presenter->SetOverallTotal(5);
    presenter->SetCurrentTotal(5);
    presenter->SetCurrentLabel(c.name);
    ReportItem(*presenter, 1);
    ReportItem(*presenter, 2);
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return sheet.sheetRefreshes() >= 1; }));
    EXPECT_EQ(sheet.currentProgressLabel(), QChar(0x2068) + c.shown + QChar(0x2069) + QStringLiteral(" [ 2 / 5 ]"));
  }
}

// The same flood while the main thread turns its loop: never more than one showing per pace,
// and the last pace shows the last item.
TEST(ProgressSheet, WhileTheRunGoesOnTheSheetChangesAtMostOncePerPace) {
  ProgressViewController sheet;
  std::shared_ptr<ICancelableProgressPresenter> presenter = sheet.makePresenter(true);
  std::atomic<bool> finished{false};
  std::thread run([&] {
    presenter->SetOverallTotal(kUpdates);
    presenter->SetCurrentTotal(kUpdates);
    presenter->SetCurrentLabel(L"INBOX");
    for (int i = 1; i <= kUpdates; ++i) ReportItem(*presenter, i);
    finished = true;
  });
  int64_t lastShown = -1;
  bool backwards = false;
  cvapptest::WaitUntil([&] {
    const int64_t shown = ShownItems(sheet);
    backwards = backwards || shown < lastShown;
    lastShown = shown;
    return finished.load();
  }, 120000);
  run.join();
  const int ticks = sheet.paceTicks();
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return sheet.paceTicks() > ticks; }));
  EXPECT_FALSE(backwards);
  EXPECT_LE(sheet.sheetRefreshes(), sheet.paceTicks());
  EXPECT_EQ(ShownItems(sheet), kUpdates);
}

// A run that writes items until it is cancelled: cancelled once the sheet shows N items, it
// ends with at most N, the items written since that showing, and the one in hand.
TEST(ProgressSheet, ACancelEndsTheRunWithinOneItemOfWhatTheSheetShows) {
  const int64_t cases[] = {1, 500, 5000};
  for (const int64_t n : cases) {
    SCOPED_TRACE(n);
    ProgressViewController sheet;
    std::shared_ptr<ICancelableProgressPresenter> presenter = sheet.makePresenter(true);
    std::atomic<int64_t> written{0};
    std::thread run([&] {
      presenter->SetOverallTotal(kUpdates);
      presenter->SetCurrentTotal(kUpdates);
      for (int i = 1; i <= kUpdates && !presenter->IsCanceled(); ++i) {
        // An item takes its time to write.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        written = i;
        ReportItem(*presenter, i);
      }
    });
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return ShownItems(sheet) >= n; }, 120000));
    const int64_t shown = ShownItems(sheet);
    sheet.clickCancel();
    const int64_t inHand = written.load() - shown;  // written since the sheet's last showing
    run.join();
    EXPECT_LE(written.load(), shown + inHand + 1);
    EXPECT_LT(written.load(), kUpdates);
  }
}

// The loading sheet names the mailbox it reads by its path: a long one is cut in its middle and
// keeps its last part, the mailbox's name; a short one is shown whole.
TEST(LoadingSheet, AMailboxPathKeepsItsLastPart) {
  const QString deep = QStringLiteral(
      "/home/someone/Backups/Mac mini 2019/Users/someone/Library/Mail/V7/6B1E0A52-3C0F-4D7A-9F0E-2B8C5D6E7F10/"
      "Archive.mbox/Projects.mbox/Clients.mbox/Quarterly Reports 2024.mbox");
  const struct {
    const char* what;
    QString message;
    QString shownEnd;  // the shown text ends so; empty: shown whole
  } cases[] = {
      {"a deep mailbox", deep, QStringLiteral("/Quarterly Reports 2024.mbox")},
      {"a deep mailbox with a trailing slash", deep + QStringLiteral("/"), QStringLiteral("/Quarterly Reports 2024.mbox")},
      {"a short path", QStringLiteral("/mail/INBOX.mbox"), QString()},
      {"words", QStringLiteral("Reading Apple Mail database."), QString()},
  };
  LoadingProgressController sheet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sheet.setProgressMessage(c.message);
    EXPECT_EQ(sheet.progressMessage(), c.message);
    if (c.shownEnd.isEmpty()) {
      EXPECT_EQ(sheet.shownMessage(), c.message);
    } else {
      EXPECT_TRUE(sheet.shownMessage().endsWith(c.shownEnd)) << sheet.shownMessage().toStdString();
      EXPECT_TRUE(sheet.shownMessage().startsWith(QStringLiteral("/home/"))) << sheet.shownMessage().toStdString();
      EXPECT_TRUE(sheet.shownMessage().contains(QChar(0x2026)));
    }
  }
  // A last part too long for the line alone is cut in its own middle.
  const QFontMetrics metrics(sheet.font());
  const QString name = QStringLiteral("/x/") + QString(200, QLatin1Char('m'));
  const QString shown = ElidePath(metrics, name, 100);
  EXPECT_LE(metrics.horizontalAdvance(shown), 100);
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
}

// The default button and a button that has the keyboard do not look alike: the default one's
// face has the selection colour.
TEST(Buttons, TheDefaultButtonDiffersFromAFocusedOne) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* other = new QPushButton(QStringLiteral("Back"), &window);
  auto* main = new QPushButton(QStringLiteral("Next"), &window);
  main->setDefault(true);
  for (QPushButton* b : {other, main}) {
    b->setFixedSize(120, 32);
    row->addWidget(b);
  }
  window.show();
  window.activateWindow();
  other->setFocus();
  cvapptest::Pump();
  ASSERT_TRUE(other->hasFocus());
  // The face beside the text, away from the frame and its focus ring.
  const auto face = [](QPushButton* b) { return b->grab().toImage().pixelColor(12, 16); };
  EXPECT_NE(face(other), face(main));
  // Nearer the selection colour than the other face (the style shades it).
  const QColor highlight = main->palette().color(QPalette::Highlight);
  const auto distance = [&](const QColor& c) {
    return std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
           std::abs(c.blue() - highlight.blue());
  };
  EXPECT_LT(distance(face(main)), distance(face(other)) / 2)
      << face(main).name().toStdString() << " " << face(other).name().toStdString();
}

// The default button shows when it has the keyboard: its face with the focus differs from its
// face without.
TEST(Buttons, TheFocusedDefaultButtonShowsItsFocus) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* other = new QPushButton(QStringLiteral("Back"), &window);
  auto* main = new QPushButton(QStringLiteral("Next"), &window);
  main->setDefault(true);
  for (QPushButton* b : {other, main}) {
    b->setFixedSize(120, 32);
    row->addWidget(b);
  }
  window.show();
  window.activateWindow();
  other->setFocus();
  cvapptest::Pump();
  ASSERT_FALSE(main->hasFocus());
  const QImage without = main->grab().toImage();
  main->setFocus();
  cvapptest::Pump();
  ASSERT_TRUE(main->hasFocus());
  const QImage with = main->grab().toImage();
  EXPECT_NE(with, without);
}

}  // namespace
