// Start-up and the wizard's navigation: the first page, the moves between pages by state
// name, the push transition's direction, and what each move leaves in the shared state.
#include <gtest/gtest.h>

#include <csignal>

#include <QAbstractButton>
#include <QAction>
#include <QMap>
#include <QMenuBar>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>
#include <QFile>
#include <QTemporaryFile>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "AppTestSupport.h"
#include "TestSupport.h"
#include "FormatViewController.h"
#include "MailDBSelectionViewController.h"
#include "ProgressViewController.h"
#include "WelcomeViewController.h"
#include "Pages.h"
#include "Wizard.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"

namespace {

using namespace cvapp;
using Transition = WizardController::Transition;

TEST(ApplicationStartup, DefaultsResourceAndToolTipDelay) {
  cvapptest::UseFreshSettings();
  // The defaults come from the resource and stand under the user's own values.
  EXPECT_EQ(AppSettings::Instance().value(kMaxPSTFileSize).toInt(), 0);
  EXPECT_FALSE(AppSettings::Instance().value(kLicenseAgreed).toBool());
  AppSettings::Instance().setValue(kMaxPSTFileSize, 4);
  EXPECT_EQ(AppSettings::Instance().value(kMaxPSTFileSize).toInt(), 4);
  // Every start writes 250 ms, also over a value the user changed.
  AppSettings::Instance().setValue(kToolTipDelay, 900);
  ApplicationStartup();
  EXPECT_EQ(AppSettings::Instance().storage().value(kToolTipDelay).toInt(), 250);
  EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 250);
  // A missing resource registers nothing.
  EXPECT_TRUE(ReadUserDefaultsResource(QStringLiteral(":/NoSuchDefaults.ini")).isEmpty());
  // The engine sees the application's information.
  auto info = CorvaneMIMEEngineCommon::CopyAppInfo(CorvaneMIMEEngineCommon::GetAppInfoHolder());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetAppName(), "Corvane Mail Export");
  cvapptest::UseFreshSettings();
}

class WizardTest : public ::testing::Test {
 protected:
  void Start(bool licenseAgreed) {
    cvapptest::UseFreshSettings();
    if (licenseAgreed) AppSettings::Instance().setValue(kLicenseAgreed, true);
    window = std::make_unique<MainWindowController>();
    window->show();
    wizard = static_cast<DovettaWizardController*>(window->wizard());
    QObject::connect(wizard, &WizardController::pageChanged, [this](const QString& s) { visited << s; });
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentPage() != nullptr; }));
  }
  void TearDown() override {
    if (wizard) {
      wizard->cancelAndWaitBackgroundWork();
      cvapptest::Pump();
    }
    window.reset();
    cvapptest::UseFreshSettings();
  }
  QVariantMap& state() { return wizard->stateData(); }
  StoreContentViewController* folderPage() { return wizard->storeContentSubviewController(); }
  // Waits for a load that the folder page may have started to end.
  void SettleLoad() {
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !folderPage()->isLoadRunning(); }));
    cvapptest::Pump();
  }

  cvapptest::ScopedRecordingServices services;
  std::unique_ptr<MainWindowController> window;
  DovettaWizardController* wizard = nullptr;
  QStringList visited;
};

TEST_F(WizardTest, LicencePageUntilAgreedThenWelcome) {
  Start(false);
  EXPECT_EQ(wizard->currentStateName(), kLicenseView);
  EXPECT_EQ(wizard->lastTransition(), Transition::None);  // the first page comes without animation
  EXPECT_EQ(window->windowTitle(), "Corvane Mail Export");
  auto* licence = static_cast<LicenseAgreementSubviewController*>(wizard->page(kLicenseView));
  const auto* text = licence->findChild<QWidget*>(QStringLiteral("licenseText"));
  ASSERT_TRUE(text);

  licence->clickDisagree();
  EXPECT_EQ(services->quitCalls, 1);
  cvapptest::Pump();
  EXPECT_EQ(wizard->currentStateName(), kLicenseView);

  state()[kMailFolderPath] = QStringLiteral("/left/over");
  licence->clickAgree();
  EXPECT_EQ(wizard->currentStateName(), kLicenseView);  // the swap waits for the event loop
  cvapptest::Pump();
  EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  EXPECT_EQ(wizard->lastTransition(), Transition::FromRight);
  EXPECT_TRUE(AppSettings::Instance().value(kLicenseAgreed).toBool());
  // Arriving on the welcome page empties the state but for postFeedbackAction.
  EXPECT_EQ(state(), (QVariantMap{{kPostFeedbackAction, 1}}));
}

TEST_F(WizardTest, AgreedOnceStartsOnWelcome) {
  Start(true);
  EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  EXPECT_EQ(state().value(kPostFeedbackAction).toInt(), 1);
}

TEST_F(WizardTest, UnknownStateNameLeavesTheWindowAlone) {
  Start(true);
  for (const QVariant& name : {QVariant(QStringLiteral("NoSuchView")), QVariant()}) {
    state()[kNextState] = name;
    wizard->SetNextStateLocal();
    state()[kPreviousState] = name;
    wizard->SetPreviousStateLocal();
    EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  }
}

TEST_F(WizardTest, MovesByStateName) {
  const struct {
    const char* what;
    QVariantMap before;   // written into the state first
    std::function<void(DovettaWizardController*)> act;
    QString page;         // where the wizard stands afterwards
    Transition transition;
  } cases[] = {
      {"folder page back without wizardMode goes to the welcome page", {},
       [](DovettaWizardController* w) { w->storeContentSubviewController()->clickPrevious(); }, kWelcomeView,
       Transition::FromLeft},
      {"folder page back with wizardMode 0 goes to the welcome page", {{kWizardMode, qint64(0)}},
       [](DovettaWizardController* w) { w->storeContentSubviewController()->clickPrevious(); }, kWelcomeView,
       Transition::FromLeft},
      {"folder page back with wizardMode 1 goes to the library page", {{kWizardMode, qint64(1)}},
       [](DovettaWizardController* w) { w->storeContentSubviewController()->clickPrevious(); }, kMailDBView,
       Transition::FromLeft},
      {"library page back goes to the welcome page", {},
       [](DovettaWizardController* w) {
         w->stateData()[kNextState] = kMailDBView;
         w->SetNextStateLocal();
         static_cast<MailDBSelectionViewController*>(w->page(kMailDBView))->clickPrevious();
       },
       kWelcomeView, Transition::FromLeft},
      {"format page back goes to the folder page", {},
       [](DovettaWizardController* w) {
         w->stateData()[kNextState] = kFormatSelectionView;
         w->SetNextStateLocal();
         static_cast<FormatViewController*>(w->page(kFormatSelectionView))->clickPrevious();
       },
       kFolderView, Transition::FromLeft},
      {"a forward move pushes from the right", {{kNextState, kFeedbackView}},
       [](DovettaWizardController* w) { w->SetNextState(); }, kFeedbackView, Transition::FromRight},
  };
  Start(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state()[kNextState] = kWelcomeView;
    wizard->SetNextStateLocal();
    for (auto it = c.before.cbegin(); it != c.before.cend(); ++it) state()[it.key()] = it.value();
    c.act(wizard);
    cvapptest::Pump();
    EXPECT_EQ(wizard->currentStateName(), c.page);
    EXPECT_EQ(wizard->lastTransition(), c.transition);
    EXPECT_FALSE(folderPage()->isLoadRunning());  // going back to the folder page loads nothing
  }
}

TEST_F(WizardTest, WelcomeNextNamesTheDefaultLibrary) {
  Start(true);
  auto* welcome = static_cast<WelcomeViewController*>(wizard->page(kWelcomeView));
  // Chosen by the user: without a library in the home folder "Another source" is preselected.
  welcome->setSourceSelectionIndex(0);
  welcome->clickNext();
  const std::string expected =
      (std::filesystem::path(CorvaneMIMEEngineCommon::GetHomeDirectory()) / "Library" / "Mail").string();
  EXPECT_EQ(state().value(kMailFolderPath).toString().toStdString(), expected);
  EXPECT_EQ(state().value(kWizardMode).toLongLong(), 0);
  EXPECT_EQ(state().value(kNextState).toString(), kFolderView);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView); }));
  SettleLoad();
}

// A close delivered as the window system delivers it (title bar, window manager), or Ctrl+Q
// pressed in the sheet, while a load or an export runs behind its sheet: the close is taken,
// the work cancelled and waited for, and the application asked to quit.
TEST_F(WizardTest, ClosingDuringALoadOrAnExportCancelsWaitsAndQuits) {
  const struct {
    const char* what;
    bool exportRun;
    bool byKey;
  } cases[] = {
      {"load, window closed", false, false},
      {"export, window closed", true, false},
      {"load, Ctrl+Q", false, true},
      {"export, Ctrl+Q", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(true);
    cvtest::TempDir dir;
    // The work waits at its start until it is cancelled.
    std::atomic<bool> sawCancel{false};
    auto waitForCancel = [&sawCancel](std::atomic<bool>& cancel) {
      while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sawCancel = true;
    };
    std::vector<int> results;
    QObject::connect(folderPage(), &StoreContentViewController::loadFinished, [&](int r) { results.push_back(r); });
    auto* format = static_cast<FormatViewController*>(wizard->page(kFormatSelectionView));
    ProgressViewController* progress = format->progressViewController();
    QDialog* sheet = nullptr;
    if (c.exportRun) {
      progress->runStartHookForTests = waitForCancel;
      state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
      state()[kNextState] = kFormatSelectionView;
      wizard->SetNextStateLocal();
      format->setOutputFormat(4);
      services->folderAnswer = QString::fromStdString(dir.path().string());
      format->clickNext();
      ASSERT_TRUE(progress->isRunning());
      sheet = progress;
    } else {
      folderPage()->loadStartHookForTests = waitForCancel;
      state()[kMailFolderPath] = QString::fromStdString(dir.path().string());
      state()[kNextState] = kFolderView;
      wizard->SetNextStateLocal();
      ASSERT_TRUE(folderPage()->isLoadRunning());
      sheet = folderPage()->loadingProgressController();
    }
    ASSERT_TRUE(sheet->isVisible());
    cvapptest::Pump();
    if (c.byKey) {
      // The sheet, a window of its own, has the focus.
      QApplication::setActiveWindow(sheet);
      QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier);
    } else {
      ASSERT_TRUE(window->windowHandle());
      EXPECT_TRUE(QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
          window->windowHandle()));
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(progress->isRunning());
    EXPECT_FALSE(folderPage()->isLoadRunning());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(services->quitCalls, 1);
    if (!c.exportRun) {
      EXPECT_EQ(results, std::vector<int>{1});
      EXPECT_EQ(folderPage()->sourceStore(), nullptr);
    }
    cvapptest::Pump();
    EXPECT_TRUE(services->alerts.empty());  // a cancelled load or run is no failure
    folderPage()->loadStartHookForTests = nullptr;
    progress->runStartHookForTests = nullptr;
    services->quitCalls = 0;
    TearDown();
    wizard = nullptr;
  }
}

// While a sheet shows, the pages behind it take no clicks or keys.
TEST_F(WizardTest, ASheetHoldsBackThePagesInput) {
  Start(true);
  auto* welcome = static_cast<WelcomeViewController*>(wizard->page(kWelcomeView));
  welcome->setSourceSelectionIndex(0);  // Next then loads the home folder's library
  LoadingProgressController* sheet = folderPage()->loadingProgressController();
  sheet->show();
  cvapptest::Pump();
  QPushButton* next = nullptr;
  for (QPushButton* b : welcome->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("&Next")) next = b;
  ASSERT_TRUE(next);
  QTest::mouseClick(next, Qt::LeftButton);
  cvapptest::Pump();
  EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  sheet->hide();
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(state().value(kNextState).toString(), kFolderView);
  SettleLoad();
}

// Enter presses the page's highlighted button wherever the focus is on the page; focus frames
// show from the start, and the format page starts on the chosen format.
TEST_F(WizardTest, EnterPressesTheDefaultButtonAndFocusStartsOnTheChoice) {
  Start(false);
  QApplication::setActiveWindow(window.get());
  ASSERT_EQ(wizard->currentStateName(), kLicenseView);
  EXPECT_TRUE(window->testAttribute(Qt::WA_KeyboardFocusChange));
  auto* licence = wizard->currentPage()->findChild<QTextBrowser*>(QStringLiteral("licenseText"));
  ASSERT_TRUE(licence);
  licence->setFocus();
  QTest::keyClick(licence, Qt::Key_Return);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kWelcomeView; }));

  auto* format = static_cast<FormatViewController*>(wizard->page(kFormatSelectionView));
  format->setOutputFormat(4);
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  state()[kNextState] = kFormatSelectionView;
  wizard->SetNextStateLocal();
  cvapptest::Pump();
  auto* chosen = qobject_cast<QRadioButton*>(QApplication::focusWidget());
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->isChecked());
  EXPECT_EQ(chosen->text(), QStringLiteral("MBOX files"));
  // Enter on a radio button: Next, which asks for the output folder.
  QTest::keyClick(chosen, Qt::Key_Return);
  ASSERT_EQ(services->folderPanels.size(), 1u);
  // Enter on a focused button presses that button: Previous.
  QPushButton* previous = nullptr;
  for (QPushButton* b : format->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("&Previous")) previous = b;
  ASSERT_TRUE(previous);
  previous->setFocus();
  QTest::keyClick(previous, Qt::Key_Return);
  EXPECT_EQ(state().value(kPreviousState).toString(), kFolderView);
  EXPECT_EQ(services->folderPanels.size(), 1u);
}

// The real dialogs: About informs (no warning icon); the replace question's default is Cancel.
TEST_F(WizardTest, AboutInformsAndReplaceIsNotTheDefault) {
  Start(true);
  SetAppServices(nullptr);
  QAction* about = nullptr;
  for (QAction* a : window->findChildren<QAction*>())
    if (a->text().startsWith(QStringLiteral("About"))) about = a;
  ASSERT_TRUE(about);
  about->trigger();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return (box = window->findChild<QMessageBox*>()) != nullptr; }, 5000));
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  // Every output format the window writes is named.
  for (const char* format : {"PST", "MBOX", "EML", "Apple Mail mailbox", ".rge"})
    EXPECT_TRUE(box->text().contains(QString::fromUtf8(format)) ||
                box->informativeText().contains(QString::fromUtf8(format)))
        << format << ": " << box->text().toStdString();
  box->done(0);
  cvapptest::Pump();

  QString defaultText;
  QTimer::singleShot(0, [&] {
    if (auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (question->defaultButton()) defaultText = question->defaultButton()->text();
      question->reject();
    }
  });
  EXPECT_FALSE(AppServices().Confirm(window.get(), QStringLiteral("\"x.txt\" already exists. Do you want to replace it?"),
                                     QStringLiteral("Replace")));
  EXPECT_NE(defaultText, QStringLiteral("&Replace"));
  EXPECT_FALSE(defaultText.isEmpty());
  // An alert says "OK" as Linux desktops write it, with its access key, as every button of a
  // dialog has one.
  AppServices().ShowAlert(window.get(), QStringLiteral("An alert."), QStringLiteral("Its words."));
  QMessageBox* alert = nullptr;
  ASSERT_TRUE(cvapptest::WaitUntil(
      [&] {
        for (QMessageBox* b : window->findChildren<QMessageBox*>())
          if (b->text() == QStringLiteral("An alert.")) alert = b;
        return alert != nullptr;
      },
      5000));
  ASSERT_EQ(alert->buttons().size(), 1);
  EXPECT_EQ(alert->buttons()[0]->text(), QStringLiteral("&OK"));
  alert->done(0);
  cvapptest::Pump();
  SetAppServices(services.services);
}

// kill, Ctrl-C in the terminal and the end of the desktop session: the same path as the close
// button, so a run or a load in hand stops and finishes before the application quits.
class WizardSignalTest : public WizardTest, public ::testing::WithParamInterface<int> {};

TEST_P(WizardSignalTest, TerminationSignalClosesTheWindowAfterStoppingTheLoad) {
  Start(true);
  cvtest::TempDir dir;
  folderPage()->loadStartHookForTests = [](std::atomic<bool>& cancel) {
    while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<int> results;
  QObject::connect(folderPage(), &StoreContentViewController::loadFinished, [&](int r) { results.push_back(r); });
  CloseOnSessionEnd(window.get());
  state()[kMailFolderPath] = QString::fromStdString(dir.path().string());
  state()[kNextState] = kFolderView;
  wizard->SetNextStateLocal();
  ASSERT_TRUE(folderPage()->isLoadRunning());
  ASSERT_EQ(std::raise(GetParam()), 0);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return services->quitCalls == 1; }));
  EXPECT_FALSE(folderPage()->isLoadRunning());
  EXPECT_EQ(results, std::vector<int>{1});
  EXPECT_FALSE(window->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Signals, WizardSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace

namespace {

// Every push button of each page has its access key (Alt and the underlined letter), and no
// two of a page's buttons, nor a button and the menu bar's titles, share one.
TEST_F(WizardTest, EachPageButtonHasItsOwnAccessKey) {
  Start(true);
  QMap<QString, QString> menuKeys;  // key -> what holds it
  for (QAction* menu : window->menuBar()->actions()) {
    const QKeySequence key = QKeySequence::mnemonic(menu->text());
    ASSERT_FALSE(key.isEmpty()) << menu->text().toStdString();
    menuKeys.insert(key.toString(), menu->text());
  }
  for (const QString& name : {kLicenseView, kWelcomeView, kMailDBView, kFolderView, kFormatSelectionView, kReportView,
                              kFeedbackView}) {
    SCOPED_TRACE(name.toStdString());
    QWidget* page = wizard->page(name);
    ASSERT_NE(page, nullptr);
    QMap<QString, QString> keys = menuKeys;
    int pushButtons = 0;
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
      if (b->window() != page->window()) continue;  // a sheet's buttons are its own window's
      const QKeySequence key = QKeySequence::mnemonic(b->text());
      if (qobject_cast<QPushButton*>(b)) {
        ++pushButtons;
        EXPECT_FALSE(key.isEmpty()) << "no access key: " << b->text().toStdString();
      }
      if (key.isEmpty()) continue;
      EXPECT_FALSE(keys.contains(key.toString()))
          << b->text().toStdString() << " and " << keys.value(key.toString()).toStdString();
      keys.insert(key.toString(), b->text());
    }
    EXPECT_GT(pushButtons, 0);
  }
  // The key presses its button: Alt+S on the report page starts over.
  state()[kExportResult] = 0;
  state()[kNextState] = kReportView;
  wizard->SetNextStateLocal();
  cvapptest::Pump();
  ASSERT_EQ(wizard->currentStateName(), kReportView);
  QApplication::setActiveWindow(window.get());
  QTest::keyClick(window.get(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kWelcomeView; }));
}

}  // namespace
