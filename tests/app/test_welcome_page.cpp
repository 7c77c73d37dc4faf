// The welcome page: the source kinds and Next, Browse and drops of a library folder, what it
// shows when the home folder holds no library, and the diagnostic mode asked for at start or at Next.
#include "ExportPagesTest.h"

namespace {

using namespace cvapp;
using namespace cvapptest;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

TEST_F(ExportPagesTest, WelcomeNextBySource) {
  const struct {
    int source, custom;
    QString page;
    int sourceFormat;  // -1: not written
  } cases[] = {{0, 0, kFolderView, -1}, {1, 0, kMailDBView, 1}, {1, 1, kMailDBView, 0}};
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source * 10 + c.custom);
    Go(kWelcomeView);
    cvapptest::Pump();
    welcome->setSourceSelectionIndex(c.source);
    welcome->setCustomSelectionIndex(c.custom);
    visited.clear();
    welcome->clickNext();
    EXPECT_EQ(state().value(kNextState).toString(), c.page);
    EXPECT_EQ(state().value(kWizardMode).toLongLong(), c.source);
    if (c.sourceFormat >= 0) {
      EXPECT_EQ(state().value(kSourceFormat).toInt(), c.sourceFormat);
    }
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(c.page); }));
    wizard->cancelAndWaitBackgroundWork();
    cvapptest::Pump();
  }
}

TEST_F(ExportPagesTest, WelcomeBrowseTakesOnlyALibraryFolder) {
  cvtest::TempDir dir;
  const QString mail = QString::fromStdString((dir.path() / "Library" / "Mail").string());
  const QString other = QString::fromStdString((dir.path() / "Other").string());
  QDir().mkpath(mail);
  QDir().mkpath(other);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  services->folderAnswer = other;
  welcome->clickBrowse();
  cvapptest::Pump();
  // The panel's text names the button it has.
  EXPECT_EQ(services->folderPanels.back(), "Choose your \"Library/Mail\" folder and click Open.");
  ASSERT_EQ(services->alerts.size(), 1u);
  // The home folder written out, the folder chosen and why it was refused; no support offer
  // without an address.
  const QString home = QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory());
  EXPECT_EQ(services->alerts[0].message,
            QStringLiteral("Failed to Access %1 folder.").arg(ShownPath(home + QStringLiteral("/Library/Mail"))));
  EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("[User Home]")));
  EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("  ")));
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("You chose %1.").arg(ShownPath(other))));
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("neither an Envelope Index nor mailbox folders")));
  if (CorvaneMIMEEngineCommon::CopyAppInfo(CorvaneMIMEEngineCommon::GetAppInfoHolder())->GetSupportAddress().empty()) {
    EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("support")));
  }
  EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  services->folderAnswer.clear();  // Cancel: nothing happens
  welcome->clickBrowse();
  EXPECT_EQ(services->alerts.size(), 1u);
  services->folderAnswer = mail;
  visited.clear();
  welcome->clickBrowse();
  EXPECT_EQ(state().value(kMailFolderPath).toString(), mail);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView); }));
  wizard->cancelAndWaitBackgroundWork();
  cvapptest::Pump();
  // A second Browse asks for the accounts folder of that library, and says so.
  Go(kWelcomeView);
  services->folderAnswer.clear();
  welcome->clickBrowse();
  EXPECT_EQ(services->folderPanels.back(),
            QStringLiteral("Choose the \"Library/Accounts\" folder that names the accounts of %1, and click Open.")
                .arg(ShownPath(mail)));
  SetChosenAccountsFolder(QString());
}

// A folder dropped on the welcome page: only an existing "Library/Mail" folder moves on; the
// drop target refuses two items, files, missing paths and anything not a local path.
TEST_F(ExportPagesTest, DroppingAFolderOnTheWelcomePage) {
  cvtest::TempDir dir;
  const QString other = QString::fromStdString((dir.path() / "Other").string());
  const QString file = QString::fromStdString((dir.path() / "notes.txt").string());
  const QString library = QString::fromStdString(sample);
  QDir().mkpath(other);
  QFile(file).open(QIODevice::WriteOnly);
  const struct {
    const char* what;
    QStringList urls;
    bool asText;
    bool taken;      // the target takes the drag
    bool moves;      // the wizard goes to the folder page
  } cases[] = {
      {"a library folder", {library}, false, true, true},
      {"a library folder with a trailing slash", {library + QStringLiteral("/")}, false, true, true},
      // A folder the page would not use is not lit up or taken.
      {"another folder", {other}, false, false, false},
      {"two folders", {library, other}, false, false, false},
      {"a file", {file}, false, false, false},
      {"a missing folder", {other + QStringLiteral("/gone/Library/Mail")}, false, false, false},
      {"a web address", {QStringLiteral("https://example.org/Library/Mail")}, false, false, false},
      {"the path as text", {library}, true, false, false},
  };
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Go(kWelcomeView);
    cvapptest::Pump();
    const auto data = Offer(c.urls, c.asText);
    EXPECT_EQ(DragAndDrop(welcome->dropTarget(), data.get()), c.taken);
    cvapptest::Pump();
    if (c.moves) {
      EXPECT_EQ(state().value(kMailFolderPath).toString(), library);
      ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kFolderView; }));
      wizard->cancelAndWaitBackgroundWork();
      cvapptest::Pump();
    } else {
      EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
      EXPECT_FALSE(state().contains(kMailFolderPath));
    }
    EXPECT_TRUE(services->alerts.empty());
  }
}

// The welcome page chooses "Another source" when the home folder holds no library; the library
// page's empty field shows a hint, never a path as if chosen.
TEST_F(ExportPagesTest, NothingShownAsChosenThatWasNot) {
  const QString home = QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory());
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  Go(kWelcomeView);
  const bool homeLibrary = QFileInfo(home + QStringLiteral("/Library/Mail")).isDir();
  EXPECT_EQ(welcome->noLibraryNote()->isHidden(), homeLibrary);
  if (!homeLibrary) {
    EXPECT_EQ(welcome->sourceSelectionIndex(), 1);
  }
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  EXPECT_TRUE(library->pathField()->text().isEmpty());
  EXPECT_FALSE(library->pathField()->placeholderText().isEmpty());
  EXPECT_FALSE(library->pathField()->placeholderText().contains(QLatin1Char('~')));
}

TEST(DiagnosticMode, AskedForAtStart) {
  const char* saved = std::getenv("CORVANE_DIAGNOSTIC");
  const std::string savedValue = saved ? saved : "";
  const struct {
    QStringList arguments;
    const char* environment;  // nullptr: unset
    bool on;
  } cases[] = {
      {{QStringLiteral("corvane-mail-export")}, nullptr, false},
      {{QStringLiteral("corvane-mail-export"), QStringLiteral("--diagnostic")}, nullptr, true},
      {{QStringLiteral("corvane-mail-export"), QStringLiteral("--diagnostics")}, nullptr, false},
      {{QStringLiteral("corvane-mail-export")}, "1", true},
      {{QStringLiteral("corvane-mail-export")}, "0", false},
      {{QStringLiteral("corvane-mail-export")}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString() + " env " + (c.environment ? c.environment : "unset"));
    if (c.environment)
      setenv("CORVANE_DIAGNOSTIC", c.environment, 1);
    else
      unsetenv("CORVANE_DIAGNOSTIC");
    EXPECT_EQ(DiagnosticModeRequested(c.arguments), c.on);
  }
  if (saved)
    setenv("CORVANE_DIAGNOSTIC", savedValue.c_str(), 1);
  else
    unsetenv("CORVANE_DIAGNOSTIC");
}

// Alt at Next announces the diagnostic mode every time; asked for at start, the first Next
// announces it once. The wizard goes on after the notice.
TEST_F(ExportPagesTest, DiagnosticModeNoticeAtNext) {
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  const struct {
    const char* what;
    bool atStart;
    Qt::KeyboardModifiers modifiers;
    size_t notices;
  } cases[] = {
      {"no Alt", false, Qt::NoModifier, 0},
      {"Alt", false, Qt::AltModifier, 1},
      {"Alt with Shift", false, Qt::AltModifier | Qt::ShiftModifier, 1},
      {"Ctrl", false, Qt::ControlModifier, 0},
      {"asked for at start", true, Qt::NoModifier, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetDiagnosticModeAtStart(c.atStart);
    for (int click = 0; click < 2; ++click) {
      services->modalAlerts.clear();
      Go(kWelcomeView);
      welcome->setSourceSelectionIndex(1);
      welcome->clickNext(c.modifiers);
      const size_t expected = c.atStart && click == 1 ? 0 : c.notices;
      ASSERT_EQ(services->modalAlerts.size(), expected);
      if (expected) {
        EXPECT_EQ(services->modalAlerts[0].message, "Diagnostic Mode");
        EXPECT_EQ(services->modalAlerts[0].informative, "Diagnostic mode started.");
      }
      EXPECT_EQ(state().value(kNextState).toString(), kMailDBView);
    }
  }
  EXPECT_TRUE(services->alerts.empty());
}

}  // namespace
