// The library page: the choice kept per source kind, the accounts folder in force, drops, and
// the accounts-access sheet with its checks and alerts.
#include "ExportPagesTest.h"

namespace {

using namespace cvapp;
using namespace cvapptest;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

TEST_F(ExportPagesTest, LibraryPageForgetsTheChoiceWhenTheSourceKindChanges) {
  cvtest::TempDir dir;
  const QString chosen = QString::fromStdString(dir.path().string());
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  EXPECT_FALSE(library->nextButtonEnabled());
  EXPECT_TRUE(library->hintHtml().contains(QStringLiteral("Library/Mail")));
  services->folderAnswer = chosen;
  library->changeMailLibraryFolderPath();
  EXPECT_EQ(services->folderPanels.back(), "Please select desired \"Mail\" folder.");
  // The panel starts in the real Desktop folder, never at the text "~/Desktop".
  EXPECT_FALSE(services->folderPanelStarts.back().startsWith(QLatin1Char('~')));
  EXPECT_TRUE(library->nextButtonEnabled());
  // The same kind again keeps it; the other kind forgets it.
  Go(kWelcomeView);
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  EXPECT_EQ(library->mailLibraryFolderPath(), chosen);
  EXPECT_TRUE(library->nextButtonEnabled());
  Go(kWelcomeView);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  EXPECT_TRUE(library->mailLibraryFolderPath().isEmpty());
  EXPECT_FALSE(library->nextButtonEnabled());
  EXPECT_TRUE(library->hintHtml().contains(QStringLiteral("mailbox archive")));
}

// The library page names the accounts folder that names the chosen library's accounts: the
// one beside it, else the home folder's; one chosen with Browse wins.
TEST_F(ExportPagesTest, LibraryPageNamesTheAccountsFolderInForce) {
  cvtest::TempDir dir;
  const QString mail = QString::fromStdString((dir.path() / "copy" / "Library" / "Mail").string());
  const QString beside = QString::fromStdString((dir.path() / "copy" / "Library" / "Accounts").string());
  const QString lone = QString::fromStdString((dir.path() / "lone" / "Mail").string());
  const QString chosen = QString::fromStdString((dir.path() / "chosen" / "Accounts").string());
  for (const QString& d : {mail, beside, lone, chosen}) QDir().mkpath(d);
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  library->setPath(mail);
  EXPECT_EQ(library->accountsHint(), QStringLiteral("Account names are read from %1.").arg(ShownPath(beside)));
  library->setPath(lone);
  const QString home = QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory());
  EXPECT_TRUE(library->accountsHint().startsWith(
      QStringLiteral("Account names are read from %1").arg(ShownPath(home + QStringLiteral("/Library/Accounts")))));
  SetChosenAccountsFolder(chosen);
  library->setPath(mail);
  EXPECT_EQ(library->accountsHint(),
            QStringLiteral("Account names are read from %1 (chosen with Browse on the welcome page).").arg(ShownPath(chosen)));
  SetChosenAccountsFolder(QString());
  // A mailbox archive has no accounts.
  Go(kWelcomeView);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  EXPECT_TRUE(library->accountsHint().isEmpty());
}

// On the library page any one folder is taken: it becomes the choice and Next is enabled.
TEST_F(ExportPagesTest, DroppingAFolderOnTheLibraryPage) {
  cvtest::TempDir dir;
  const QString archive = QString::fromStdString((dir.path() / "Archive").string());
  const QString file = QString::fromStdString((dir.path() / "a.mbox").string());
  QDir().mkpath(archive);
  QFile(file).open(QIODevice::WriteOnly);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  ASSERT_FALSE(library->nextButtonEnabled());
  for (const QStringList& refused : {QStringList{file}, QStringList{archive, archive}}) {
    const auto data = Offer(refused);
    EXPECT_FALSE(DragAndDrop(library->dropTarget(), data.get()));
  }
  EXPECT_FALSE(library->nextButtonEnabled());
  const auto data = Offer({archive});
  EXPECT_TRUE(DragAndDrop(library->dropTarget(), data.get()));
  EXPECT_EQ(library->mailLibraryFolderPath(), archive);
  EXPECT_TRUE(library->nextButtonEnabled());
  library->clickNext();
  EXPECT_EQ(state().value(kMailFolderPath).toString(), archive);
  EXPECT_EQ(state().value(kNextState).toString(), kFolderView);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !wizard->storeContentSubviewController()->isLoadRunning(); }));
  cvapptest::Pump();
}

// The real check behind the accounts-access offer.
TEST(FolderAccess, DeniedOnlyForAFolderThatCannotBeListed) {
  cvtest::TempDir dir;
  const QString readable = QString::fromStdString(dir.path().string());
  const QString file = QString::fromStdString((dir.path() / "file").string());
  const QString locked = QString::fromStdString((dir.path() / "locked").string());
  QFile(file).open(QIODevice::WriteOnly);
  QDir().mkpath(locked);
  ASSERT_EQ(chmod(locked.toLocal8Bit().constData(), 0), 0);
  cvapptest::RecordingServices services;  // its fallback is the real check
  EXPECT_FALSE(services.FolderAccessDenied(readable));
  EXPECT_FALSE(services.FolderAccessDenied(readable + QStringLiteral("/missing")));
  EXPECT_FALSE(services.FolderAccessDenied(file));
  const bool root = geteuid() == 0;
  if (!root) {
    EXPECT_TRUE(services.FolderAccessDenied(locked));
  }
  chmod(locked.toLocal8Bit().constData(), 0700);
  if (root) GTEST_SKIP() << "running as root, every folder can be listed: the locked folder is not checked";
}

// With an accounts folder that cannot be read, the welcome page offers the access sheet; its
// Browse closes it and opens the folder panel; a readable accounts folder ends the offer.
TEST_F(ExportPagesTest, AccountsAccessSheet) {
  cvtest::TempDir dir;
  const QString locked = QString::fromStdString((dir.path() / "locked" / "Library" / "Accounts").string());
  const QString copy = QString::fromStdString((dir.path() / "copy" / "Library" / "Accounts").string());
  QDir().mkpath(locked);
  QDir().mkpath(copy);
  QFile(copy + QStringLiteral("/Accounts4.sqlite")).open(QIODevice::WriteOnly);
  SetChosenAccountsFolder(locked);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  Go(kWelcomeView);
  EXPECT_TRUE(welcome->accountsButton()->isHidden());
  services->deniedFolders.push_back(locked);
  Go(kWelcomeView);
  ASSERT_FALSE(welcome->accountsButton()->isHidden());

  FolderAccessSheet* sheet = welcome->folderAccessSheet();
  welcome->accountsButton()->click();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->title(),
            "This application needs access to your Library/Accounts Folder as illustrated in following figure.");
  // Linux words: the file dialog's path field as Qt's own dialog has it (it has the keyboard
  // from the start: no key to press first), no Mac keys, buttons or machine.
  EXPECT_TRUE(sheet->description().contains(QStringLiteral("\"Directory\" field")));
  EXPECT_FALSE(sheet->description().contains(QStringLiteral("Ctrl+L")));
  for (const char* mac : {"command", "Go", "this Mac", "Finder", "Cmd"}) {
    EXPECT_FALSE(sheet->description().contains(QString::fromLatin1(mac))) << mac;
  }
  EXPECT_FALSE(UsersAccountFolderHint().isNull());
  sheet->cancelButton()->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_TRUE(services->folderPanels.empty());

  welcome->clickLoadAccounts();
  services->folderAnswer = copy;
  sheet->browseButton()->click();
  EXPECT_FALSE(sheet->isVisible());
  ASSERT_EQ(services->folderPanels.size(), 1u);
  // The dialog asks for what the sheet asks for, and the folder it names is taken as told.
  EXPECT_EQ(services->folderPanels[0], "Choose your \"Library/Accounts\" folder and click Open.");
  EXPECT_TRUE(services->alerts.empty());
  EXPECT_EQ(ChosenAccountsFolder(), copy);
  EXPECT_TRUE(welcome->accountsButton()->isHidden());
  wizard->cancelAndWaitBackgroundWork();
  cvapptest::Pump();
  SetChosenAccountsFolder(QString());
  AppleMailStoreHelper::SetAccountsFolder("");
}

// The sheet's Browse asks for an accounts folder whatever was chosen before on the page: after
// a library folder, and with none; a folder that cannot be read is refused with its reason.
TEST_F(ExportPagesTest, AccountsSheetBrowseAsksForAnAccountsFolder) {
  cvtest::TempDir dir;
  const QString mail = QString::fromStdString((dir.path() / "copy" / "Library" / "Mail").string());
  const QString accounts = QString::fromStdString((dir.path() / "copy" / "Library" / "Accounts").string());
  const QString elsewhere = QString::fromStdString((dir.path() / "backup" / "Accounts").string());
  const QString empty = QString::fromStdString((dir.path() / "Library" / "Accounts").string());
  for (const QString& d : {mail, accounts, elsewhere, empty}) QDir().mkpath(d);
  for (const QString& d : {accounts, elsewhere}) QFile(d + QStringLiteral("/Accounts4.sqlite")).open(QIODevice::WriteOnly);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  const struct {
    const char* what;
    QString mailChosenBefore;
    QString answer;
    bool taken;
    const char* why = "";  // of a refusal
  } cases[] = {
      {"nothing chosen before", QString(), accounts, true},
      {"after a library folder", mail, accounts, true},
      {"an accounts folder of another name", QString(), elsewhere, true},
      {"a folder that does not exist", QString(), elsewhere + QStringLiteral("/gone"), false, "It does not exist."},
      {"a folder without an accounts database", QString(), empty, false, "It holds no accounts database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetChosenFolders();
    SetChosenMailFolder(c.mailChosenBefore);
    services->alerts.clear();
    services->folderPanels.clear();
    Go(kWelcomeView);
    welcome->clickLoadAccounts();
    services->folderAnswer = c.answer;
    welcome->folderAccessSheet()->browseButton()->click();
    ASSERT_EQ(services->folderPanels.size(), 1u);
    EXPECT_EQ(services->folderPanels[0], "Choose your \"Library/Accounts\" folder and click Open.");
    EXPECT_EQ(ChosenAccountsFolder(), c.taken ? c.answer : QString());
    ASSERT_EQ(services->alerts.size(), c.taken ? 0u : 1u);
    if (!c.taken) {
      EXPECT_FALSE(services->alerts[0].message.contains(QStringLiteral("Library/Mail")));
      EXPECT_TRUE(services->alerts[0].informative.startsWith(QStringLiteral("You chose %1. %2").arg(ShownPath(c.answer), QString::fromUtf8(c.why))))
          << services->alerts[0].informative.toStdString();
    }
    // Nothing is loaded: the page stays.
    EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  }
  ForgetChosenFolders();
  AppleMailStoreHelper::SetAccountsFolder("");
}

// A folder refused by the welcome page's Browse: the alert keeps its title and first words,
// names the folder, says why it is not a library and where a library elsewhere is taken.
TEST_F(ExportPagesTest, TheWrongFolderAlertSaysWhatWasWrong) {
  cvtest::TempDir dir;
  const QString empty = QString::fromStdString((dir.path() / "Empty").string());
  const QString accounts = QString::fromStdString((dir.path() / "copy" / "Library" / "Accounts").string());
  const QString locked = QString::fromStdString((dir.path() / "Locked").string());
  const QString library = QString::fromStdString(cvapptest::GenerateLibrary((dir.path() / "gen").string(), "folder_v2"));
  const QString moved = QString::fromStdString((dir.path() / "MyMail").string());
  for (const QString& d : {empty, accounts, locked}) QDir().mkpath(d);
  ASSERT_FALSE(library.isEmpty());
  ASSERT_TRUE(QDir().rename(library, moved));  // a library under another name
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    QString folder;
    const char* why;
    bool needsNonRoot = false;
  } cases[] = {
      {"an empty folder", empty, "neither an Envelope Index nor mailbox folders were found in it"},
      {"a library under another name", moved, "its path does not end in \"Library/Mail\""},
      {"a folder that cannot be read", locked, "It cannot be read", true},
  };
  const QString home = QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory());
  const bool homeLibrary = QFileInfo(home + QStringLiteral("/Library/Mail")).isDir();
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsNonRoot && root) continue;  // root lists every folder
    ForgetChosenFolders();
    services->alerts.clear();
    services->folderAnswer = c.folder;
    if (c.needsNonRoot) {
      ASSERT_EQ(chmod(c.folder.toLocal8Bit().constData(), 0), 0);
    }
    Go(kWelcomeView);
    welcome->clickBrowse();
    if (c.needsNonRoot) chmod(c.folder.toLocal8Bit().constData(), 0700);
    ASSERT_EQ(services->alerts.size(), 1u);
    const cvapptest::Alert& alert = services->alerts[0];
    EXPECT_EQ(alert.message,
              QStringLiteral("Failed to Access %1 folder.").arg(ShownPath(home + QStringLiteral("/Library/Mail"))));
    EXPECT_TRUE(alert.informative.startsWith(QStringLiteral("Please ensure that you select ")))
        << alert.informative.toStdString();
    // Where the home folder holds no library the page says libraries are copies: none is asked
    // for in the home folder.
    EXPECT_EQ(alert.informative.contains(QStringLiteral("User Home Directory")), homeLibrary);
    EXPECT_TRUE(alert.informative.contains(QStringLiteral("You chose %1. ").arg(ShownPath(c.folder))))
        << alert.informative.toStdString();
    EXPECT_TRUE(alert.informative.contains(QString::fromUtf8(c.why))) << alert.informative.toStdString();
    EXPECT_TRUE(alert.informative.contains(QStringLiteral("\"Another source\""))) << alert.informative.toStdString();
    EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  }
  ForgetChosenFolders();
}

// An accounts folder chosen for one library names that library's accounts only: two libraries
// loaded one after the other, each with its own "Accounts" beside it, each read with its own
// unless the choice was made for it; Start Over forgets the choice.
// An accounts folder chosen after the library loaded reads the library again for its account
// names: the folders the user unchecked stay unchecked, the others stay checked.
TEST_F(ExportPagesTest, ALateAccountsChoiceKeepsTheUncheckedFolders) {
  cvtest::TempDir dir;
  const std::string mail = cvapptest::GenerateLibrary((dir.path() / "lib").string(), "folder_v2");
  ASSERT_FALSE(mail.empty());
  const QString chosen = QString::fromStdString((dir.path() / "chosen" / "Library" / "Accounts").string());
  QDir().mkpath(chosen);
  QFile(chosen + QStringLiteral("/Accounts4.sqlite")).open(QIODevice::WriteOnly);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  StoreContentViewController* folders = wizard->storeContentSubviewController();
  const auto loadWithBrowse = [&](const QString& answer) {
    Go(kWelcomeView);
    services->folderAnswer = answer;
    welcome->clickBrowse();
    EXPECT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView) && !folders->isLoadRunning(); }));
    cvapptest::Pump();
    visited.clear();
  };
  // The paths of the checked folders, in tree order.
  const auto checkedPaths = [&] {
    FolderNodeList selected;
    folders->folderViewController()->getSelectedItems(nullptr, selected);
    std::vector<std::wstring> paths;
    for (const auto& node : selected) paths.push_back(node->getFolder()->GetFullPath());
    return paths;
  };
  loadWithBrowse(QString::fromStdString(mail));
  FolderViewController* tree = folders->folderViewController();
  ASSERT_GT(tree->rowCount(), 0);
  const std::vector<std::wstring> all = checkedPaths();
  ASSERT_GE(all.size(), 3u);
  // The first folder below the top, alone, unchecked.
  tree->clickRow(tree->index(0, 0, tree->index(0, 0)), false, true);
  const std::vector<std::wstring> kept = checkedPaths();
  ASSERT_EQ(kept.size(), all.size() - 1);
  loadWithBrowse(chosen);
  EXPECT_EQ(QString::fromStdString(AppleMailStoreHelper::GetAccountsFolder()), chosen);
  EXPECT_EQ(checkedPaths(), kept);
  SetChosenAccountsFolder(QString());
}

TEST_F(ExportPagesTest, AChosenAccountsFolderBelongsToItsLibrary) {
  cvtest::TempDir dir;
  const std::string first = cvapptest::GenerateLibrary((dir.path() / "first").string(), "folder_v2");
  const std::string second = cvapptest::GenerateLibrary((dir.path() / "second").string(), "folder_v2");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const QString firstMail = QString::fromStdString(first), secondMail = QString::fromStdString(second);
  const QString firstOwn = QFileInfo(firstMail).dir().filePath(QStringLiteral("Accounts"));
  const QString secondOwn = QFileInfo(secondMail).dir().filePath(QStringLiteral("Accounts"));
  const QString chosen = QString::fromStdString((dir.path() / "chosen" / "Library" / "Accounts").string());
  for (const QString& d : {firstOwn, secondOwn, chosen}) QDir().mkpath(d);
  // Browse takes an accounts folder that holds an accounts database.
  QFile(chosen + QStringLiteral("/Accounts4.sqlite")).open(QIODevice::WriteOnly);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  StoreContentViewController* folders = wizard->storeContentSubviewController();
  const auto waitForLoad = [&] {
    EXPECT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView) && !folders->isLoadRunning(); }));
    cvapptest::Pump();
    visited.clear();
  };
  // The accounts folder the last load read.
  const auto readWith = [] { return QString::fromStdString(AppleMailStoreHelper::GetAccountsFolder()); };
  // Another source: the library page's choice, then Next.
  const auto loadElsewhere = [&](const QString& mail) {
    Go(kWelcomeView);
    welcome->setSourceSelectionIndex(1);
    welcome->setCustomSelectionIndex(1);
    welcome->clickNext();
    library->setPath(mail);
    library->clickNext();
    waitForLoad();
  };

  // The first library with Browse, then its accounts chosen with Browse: it reloads with them.
  Go(kWelcomeView);
  services->folderAnswer = firstMail;
  welcome->clickBrowse();
  waitForLoad();
  EXPECT_EQ(readWith(), firstOwn);
  Go(kWelcomeView);
  services->folderAnswer = chosen;
  welcome->clickBrowse();
  waitForLoad();
  EXPECT_EQ(readWith(), chosen);
  // The library page names the folder in force for each library.
  Go(kWelcomeView);
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  library->setPath(secondMail);
  EXPECT_EQ(library->accountsHint(), QStringLiteral("Account names are read from %1.").arg(ShownPath(secondOwn)));
  library->setPath(firstMail);
  EXPECT_TRUE(library->accountsHint().contains(chosen));

  // The second library reads its own accounts; the choice went with the first.
  loadElsewhere(secondMail);
  EXPECT_EQ(readWith(), secondOwn);
  loadElsewhere(firstMail);
  EXPECT_EQ(readWith(), firstOwn);
  EXPECT_TRUE(ChosenAccountsFolder().isEmpty());

  // Chosen again for the first library, then Start Over: nothing stays chosen, and Browse asks
  // for a library folder again.
  Go(kWelcomeView);
  services->folderAnswer = firstMail;
  welcome->clickBrowse();
  waitForLoad();
  Go(kWelcomeView);
  services->folderAnswer = chosen;
  welcome->clickBrowse();
  waitForLoad();
  EXPECT_EQ(readWith(), chosen);
  state()[kExportResult] = 0;
  Go(kReportView);
  page<ReportViewController>(kReportView)->clickStartOver();
  cvapptest::Pump();
  EXPECT_TRUE(ChosenAccountsFolder().isEmpty());
  services->folderAnswer.clear();
  welcome->clickBrowse();
  EXPECT_EQ(services->folderPanels.back(), "Choose your \"Library/Mail\" folder and click Open.");
  loadElsewhere(firstMail);
  EXPECT_EQ(readWith(), firstOwn);
  wizard->cancelAndWaitBackgroundWork();
  ForgetChosenFolders();
  AppleMailStoreHelper::SetAccountsFolder("");
}

// The names of the tree's rows, at every depth.
QStringList TreeLabels(const FolderViewController& tree) {
  QStringList out;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < tree.rowCount(parent); ++r) {
      const QModelIndex i = tree.index(r, 0, parent);
      out << i.data(Qt::DisplayRole).toString();
      walk(i);
    }
  };
  walk({});
  return out;
}

// A library copied without its accounts shows them by their identifiers; the library page
// says where to choose them; an accounts folder chosen after the load (the welcome page's
// sheet, then forward again) reloads the library, and the tree and the export name them.
TEST_F(ExportPagesTest, AnAccountsFolderChosenAfterTheLoadApplies) {
  cvtest::TempDir dir;
  const std::string mail = cvapptest::GenerateLibrary((dir.path() / "gen").string(), "sample");
  ASSERT_FALSE(mail.empty());
  const QString mailPath = QString::fromStdString(mail);
  const QString moved = QString::fromStdString((dir.path() / "backup" / "Accounts").string());
  QDir().mkpath(QFileInfo(moved).path());
  ASSERT_TRUE(QDir().rename(QFileInfo(mailPath).dir().filePath(QStringLiteral("Accounts")), moved));
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  StoreContentViewController* folders = wizard->storeContentSubviewController();
  const auto forward = [&] {
    visited.clear();
    welcome->setSourceSelectionIndex(1);
    welcome->setCustomSelectionIndex(1);
    welcome->clickNext();
    cvapptest::Pump();
    ASSERT_EQ(wizard->currentStateName(), kMailDBView);
    library->clickNext();
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView) && !folders->isLoadRunning(); }));
    cvapptest::Pump();
    ASSERT_EQ(wizard->currentStateName(), kFolderView);
  };
  const QString identifier = QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA");
  const QString name = QStringLiteral("alex.martin@example.com");

  Go(kWelcomeView);
  welcome->setSourceSelectionIndex(1);
  welcome->setCustomSelectionIndex(1);
  welcome->clickNext();
  cvapptest::Pump();
  library->setPath(mailPath);
  EXPECT_TRUE(library->accountsHint().contains(QStringLiteral("Previous, then Accounts Folder...")))
      << library->accountsHint().toStdString();
  library->clickNext();
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return visited.contains(kFolderView) && !folders->isLoadRunning(); }));
  cvapptest::Pump();
  EXPECT_TRUE(TreeLabels(*folders->folderViewController()).contains(identifier));
  EXPECT_FALSE(TreeLabels(*folders->folderViewController()).contains(name));

  // Back to the welcome page, which offers the accounts folder for this library.
  folders->clickPrevious();
  cvapptest::Pump();
  library->clickPrevious();
  cvapptest::Pump();
  ASSERT_EQ(wizard->currentStateName(), kWelcomeView);
  ASSERT_FALSE(welcome->accountsButton()->isHidden());
  welcome->accountsButton()->click();
  services->folderAnswer = moved;
  welcome->folderAccessSheet()->browseButton()->click();
  EXPECT_TRUE(services->alerts.empty());
  EXPECT_TRUE(welcome->accountsButton()->isHidden());
  forward();
  EXPECT_EQ(QString::fromStdString(AppleMailStoreHelper::GetAccountsFolder()), moved);
  const QStringList labels = TreeLabels(*folders->folderViewController());
  EXPECT_TRUE(labels.contains(name)) << labels.join(QLatin1Char(',')).toStdString();
  EXPECT_FALSE(labels.contains(identifier));
  // Back and forward again with nothing changed: the loaded library stays.
  const auto store = folders->sourceStore();
  folders->clickPrevious();
  cvapptest::Pump();
  library->clickPrevious();
  cvapptest::Pump();
  forward();
  EXPECT_EQ(folders->sourceStore(), store);
  wizard->cancelAndWaitBackgroundWork();
  ForgetChosenFolders();
  AppleMailStoreHelper::SetAccountsFolder("");
}

// An accounts folder chosen with the welcome page's Browse before any library is taken for
// the next library without a failure alert; one without an accounts database is refused with
// its reason, never as a library folder that failed.
TEST_F(ExportPagesTest, WelcomeBrowseTakesAnAccountsFolderWithoutAFailureAlert) {
  cvtest::TempDir dir;
  const QString good = QString::fromStdString((dir.path() / "copy" / "Library" / "Accounts").string());
  const QString empty = QString::fromStdString((dir.path() / "bare" / "Library" / "Accounts").string());
  for (const QString& d : {good, empty}) QDir().mkpath(d);
  QFile(good + QStringLiteral("/Accounts4.sqlite")).open(QIODevice::WriteOnly);
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  const struct {
    QString folder;
    bool taken;
    const char* title;
  } cases[] = {
      {good, true, "The accounts folder is chosen."},
      {empty, false, "This accounts folder cannot be used."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ForgetChosenFolders();
    services->alerts.clear();
    services->informations.clear();
    Go(kWelcomeView);
    services->folderAnswer = c.folder;
    welcome->clickBrowse();
    ASSERT_EQ(services->alerts.size(), 1u);
    // A folder taken is confirmed with the information icon, never the warning one.
    EXPECT_EQ(services->informations.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(services->alerts[0].message, QString::fromUtf8(c.title));
    EXPECT_FALSE(services->alerts[0].message.startsWith(QStringLiteral("Failed")));
    EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("Library/Mail folder located")));
    EXPECT_TRUE(services->alerts[0].informative.contains(c.folder)) << services->alerts[0].informative.toStdString();
    EXPECT_EQ(ChosenAccountsFolder(), c.taken ? c.folder : QString());
    EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  }
  ForgetChosenFolders();
}

// The "Library" folder chosen in place of "Library/Mail": the library page says, before the
// load, which folder holds the library whose Envelope Index would not be used; the folder is
// still read as mailbox folders, and the run's outcome names the same finding and ends with
// warnings. A folder of PST, EML or MBOX files is sent to corvane-export by name.
TEST_F(ExportPagesTest, TheFolderAboveALibraryIsNamedOnTheLibraryPage) {
  const QString mail = QString::fromStdString(sample);
  const QString above = QFileInfo(mail).path();
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  library->setPath(mail);
  EXPECT_TRUE(library->libraryNote().isEmpty()) << library->libraryNote().toStdString();
  library->setPath(above);
  EXPECT_TRUE(library->libraryNote().startsWith(
      QStringLiteral("%1 holds an Apple Mail library whose Envelope Index is not used").arg(ShownPath(mail))))
      << library->libraryNote().toStdString();
  EXPECT_TRUE(library->libraryNote().endsWith(QStringLiteral("Choose %1 to read the library whole.").arg(ShownPath(mail))));
  // Read all the same, with the engine's note in the outcome and the log.
  cvtest::TempDir out;
  LoadSample(above.toStdString());
  Export(5, QString::fromStdString(out.path().string()));
  ASSERT_EQ(wizard->currentStateName(), kReportView);
  EXPECT_EQ(state().value(kExportResult).toInt(), 3);
  const QString outcome = page<ReportViewController>(kReportView)->outcome();
  EXPECT_TRUE(outcome.contains(QStringLiteral("Read with warnings: 1"))) << outcome.toStdString();
  EXPECT_TRUE(outcome.contains(QStringLiteral("  %1 holds an Apple Mail library whose Envelope Index was not used").arg(mail)))
      << outcome.toStdString();
  QFile log(state().value(kExportLogReportPath).toString());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(QStringLiteral("give %1 as the source").arg(mail)));

  // PST files, which a folder source does not read, in a folder of no library. The command
  // given for each (%1: the folder): corvane-export refuses a folder of PST files, so each PST
  // file is a command of its own, its path quoted for the shell where it must be. A folder of
  // ".eml" files is opened as corvane-export opens it: no alert.
  const struct {
    const char* file;
    size_t alerts;
    bool named;
    const char* command;
  } cases[] = {{"backup.pst", 1, true, "corvane-export --source %1/backup.pst --out OUTPUT-FOLDER"},
               {"old/My Backup's.OST", 1, true, "corvane-export --source '%1/old/My Backup'\\''s.OST' --out OUTPUT-FOLDER"},
               {"letters/one.eml", 0, false, ""},
               {"Inbox.mbox", 1, false, ""},  // not an mbox file: "x"
               {"notes.txt", 1, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    cvtest::TempDir dir;
    const QString folder = QString::fromStdString((dir.path() / "Files").string());
    const QString file = folder + QLatin1Char('/') + QString::fromUtf8(c.file);
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    services->alerts.clear();
    state()[kMailFolderPath] = folder;
    Go(kFolderView);
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !wizard->storeContentSubviewController()->isLoadRunning(); }));
    cvapptest::Pump();
    ASSERT_EQ(services->alerts.size(), c.alerts);
    if (c.alerts == 0) continue;
    EXPECT_EQ(services->alerts[0].informative.contains(QStringLiteral("corvane-export --source")), c.named)
        << services->alerts[0].informative.toStdString();
    if (c.named) {
      EXPECT_TRUE(services->alerts[0].informative.contains(QString::fromUtf8(c.command).arg(folder)))
          << services->alerts[0].informative.toStdString();
    }
    // No command names the folder of PST files itself.
    if (QString::fromUtf8(c.file).contains(QStringLiteral(".pst"), Qt::CaseInsensitive) ||
        QString::fromUtf8(c.file).contains(QStringLiteral(".OST"))) {
      EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("--source %1 --out").arg(folder)));
    }
  }
}

// The library page opens with the keyboard on a button: Choose... when no folder is chosen (also
// after a visit that left it on Next, which is then disabled), Next when one is; its help text
// has a name for screen readers.
TEST_F(ExportPagesTest, TheLibraryPageOpensOnChoose) {
  cvtest::TempDir dir;
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  const auto keyboardOn = [&] {
    auto* button = qobject_cast<QPushButton*>(library->window()->focusWidget());
    return button ? button->text() : QStringLiteral("(not a button)");
  };
  state()[kSourceFormat] = 0;
  Go(kMailDBView);
  cvapptest::Pump();
  services->folderAnswer = QString::fromStdString(dir.path().string());
  library->changeMailLibraryFolderPath();
  cvapptest::Pump();
  EXPECT_EQ(keyboardOn(), "&Next");
  // Another kind of source forgets the folder: Next is disabled as the page opens.
  Go(kWelcomeView);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  cvapptest::Pump();
  EXPECT_FALSE(library->nextButtonEnabled());
  EXPECT_EQ(keyboardOn(), "&Choose...");
  auto* hint = library->findChild<QTextBrowser*>(QStringLiteral("hintText"));
  ASSERT_NE(hint, nullptr);
  EXPECT_FALSE(hint->accessibleName().isEmpty());
}

// After a file panel the keyboard is on Next: Enter goes on and does not reopen the panel.
TEST_F(ExportPagesTest, AfterAFilePanelTheKeyboardIsOnNext) {
  cvtest::TempDir dir;
  const QString folder = QString::fromStdString(dir.path().string());
  auto* library = page<MailDBSelectionViewController>(kMailDBView);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  cvapptest::Pump();
  services->folderAnswer = folder;
  library->changeMailLibraryFolderPath();
  cvapptest::Pump();
  QWidget* focused = QApplication::focusWidget();
  auto* button = qobject_cast<QPushButton*>(focused);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "&Next");
  // The welcome page after its panel, whatever the panel answered.
  auto* welcome = page<WelcomeViewController>(kWelcomeView);
  for (const QString& answer : {QString(), folder}) {
    Go(kWelcomeView);
    cvapptest::Pump();
    services->folderAnswer = answer;
    welcome->clickBrowse();
    cvapptest::Pump();
    button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "&Next");
  }
}

}  // namespace
