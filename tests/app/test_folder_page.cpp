// The folder page over generated Apple Mail libraries: loading behind the sheet on the worker
// thread, the tree it shows (compared with a golden dump), what it writes into the wizard
// state, replacing and keeping the store, and the failures.
#include <gtest/gtest.h>

#include <QFile>
#include <QTextStream>

#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QStyleOptionViewItem>
#include <QTreeView>

#include <cstdlib>
#include <filesystem>

#include "AppTestSupport.h"
#include "CancelAtCall.h"
#include "FormatViewController.h"
#include "ReportViewController.h"
#include "WelcomeViewController.h"
#include "Pages.h"
#include "TestSupport.h"
#include "Wizard.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/AssetTypes.h"
#include "source/SourceOpening.h"

namespace {

using namespace cvapp;
namespace fs = std::filesystem;

// The model as text: one line per visible row, indented by depth, with its check mark, label
// and folder type.
QString DumpTree(const FolderViewController& tree) {
  QString out;
  std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
    for (int r = 0; r < tree.rowCount(parent); ++r) {
      const QModelIndex i = tree.index(r, 0, parent);
      out += QString(depth * 2, QLatin1Char(' ')) +
             (i.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) +
             i.data(Qt::DisplayRole).toString() +
             QStringLiteral("  (type %1)\n").arg(i.data(FolderViewController::FolderTypeRole).toInt());
      walk(i, depth + 1);
    }
  };
  walk({}, 0);
  return out;
}

class FolderPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libraries = new cvtest::TempDir;
    for (const char* name : {"sample", "mbox_archive", "folder_v2", "broken_no_properties", "broken_index_folder"})
      paths[name] = cvapptest::GenerateLibrary(libraries->path().string(), name);
    // An Envelope Index that is a link out of its library: the store is made, and its Open
    // refuses to read another database. (One without its properties table opens through the
    // mailbox folders.)
    const std::filesystem::path index =
        std::filesystem::path(paths["broken_no_properties"]) / "V7" / "MailData" / "Envelope Index";
    const std::filesystem::path elsewhere = libraries->path() / "Envelope Index elsewhere";
    std::filesystem::rename(index, elsewhere);
    std::filesystem::create_symlink(elsewhere, index);
  }
  static void TearDownTestSuite() {
    delete libraries;
    libraries = nullptr;
  }

  void SetUp() override {
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kLicenseAgreed, true);
    window = std::make_unique<MainWindowController>();
    window->show();
    wizard = static_cast<DovettaWizardController*>(window->wizard());
    page = wizard->storeContentSubviewController();
    QObject::connect(page, &StoreContentViewController::loadFinished, [this](int r) { results.push_back(r); });
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kWelcomeView; }));
  }
  void TearDown() override {
    wizard->cancelAndWaitBackgroundWork();
    cvapptest::Pump();
    window.reset();
  }

  // Goes forward to the folder page with `path` and waits for the load (if one starts) to end.
  void Load(const std::string& path) {
    wizard->stateData()[kMailFolderPath] = QString::fromStdString(path);
    wizard->stateData()[kNextState] = kFolderView;
    wizard->SetNextStateLocal();
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !page->isLoadRunning(); }));
    cvapptest::Pump();
  }

  static inline cvtest::TempDir* libraries = nullptr;
  static inline std::map<std::string, std::string> paths;
  cvapptest::ScopedRecordingServices services;
  std::unique_ptr<MainWindowController> window;
  DovettaWizardController* wizard = nullptr;
  StoreContentViewController* page = nullptr;
  std::vector<int> results;
};

TEST_F(FolderPageTest, SampleLibraryTreeMatchesGoldenDump) {
  ASSERT_FALSE(paths["sample"].empty()) << "the library generator failed";
  // The accounts beside the library name the account folders, whatever accounts folder was
  // in force before (the home folder's names another library's accounts).
  cvtest::TempDir elsewhere;
  CorvaneMIMEEngineCommon::AppleMailStoreHelper::SetAccountsFolder(elsewhere.path().string());
  Load(paths["sample"]);
  EXPECT_EQ(CorvaneMIMEEngineCommon::AppleMailStoreHelper::GetAccountsFolder(),
            (std::filesystem::path(paths["sample"]).parent_path() / "Accounts").string());
  CorvaneMIMEEngineCommon::AppleMailStoreHelper::SetAccountsFolder("");
  ASSERT_EQ(results, std::vector<int>{0});
  EXPECT_EQ(wizard->currentStateName(), kFolderView);
  EXPECT_FALSE(page->folderLoading());
  EXPECT_FALSE(page->loadingProgressController()->isVisible());
  const QString dump = DumpTree(*page->folderViewController());
  const QString golden = QString::fromStdString((cvtest::SourceDir() / "tests/app/golden/sample_tree.txt").string());
  if (std::getenv("CV_UPDATE_GOLDEN")) {
    QFile out(golden);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(dump.toUtf8());
  }
  QFile in(golden);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << "missing " << golden.toStdString();
  EXPECT_EQ(dump.toStdString(), QString::fromUtf8(in.readAll()).toStdString());
}

TEST_F(FolderPageTest, WhatEachKindOfLibraryShows) {
  const struct {
    const char* name;
    int storeType;
    bool hideIgnoreEmpty;
  } cases[] = {
      {"sample", 0, false},        // Envelope Index
      {"mbox_archive", 1, true},   // mailbox archive: counts are sizes
      {"folder_v2", 39, false},    // version 2 folder layout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(paths[c.name].empty());
    results.clear();
    Load(paths[c.name]);
    ASSERT_EQ(results, std::vector<int>{0});
    ASSERT_TRUE(page->sourceStore());
    EXPECT_EQ(page->sourceStore()->GetStoreType(), c.storeType);
    EXPECT_EQ(page->hideIgnoreEmptyFolders(), c.hideIgnoreEmpty);
    if (c.storeType == 1) {
      EXPECT_TRUE(DumpTree(*page->folderViewController()).contains(QStringLiteral(" KiB]")));
    }
  }
}

TEST_F(FolderPageTest, NextBackAndANewLibrary) {
  Load(paths["sample"]);
  ASSERT_EQ(results, std::vector<int>{0});
  std::shared_ptr<CorvaneMIMEEngineCommon::IAssetStore> first = page->sourceStore();
  FolderViewController* tree = page->folderViewController();

  // Nothing checked: an alert, and the page stays.
  tree->setFilter(FolderViewController::Email, 0);
  page->clickNext();
  cvapptest::Pump();
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "Please select one or more folders for processing.");
  EXPECT_EQ(wizard->currentStateName(), kFolderView);

  // Checked folders go on to the format page in tree order, the store's root left out.
  tree->setFilter(FolderViewController::Email, 1);
  tree->clickRow(tree->index(0, 0, tree->index(0, 0)), false, true);
  page->clickNext();
  cvapptest::Pump();
  EXPECT_EQ(wizard->currentStateName(), kFormatSelectionView);
  const auto selected = wizard->stateData().value(kSelectedItems).value<FolderNodeList>();
  FolderNodeList expected;
  tree->getSelectedItems(nullptr, expected);
  EXPECT_EQ(selected, expected);
  ASSERT_FALSE(selected.empty());
  for (const auto& d : selected) EXPECT_NE(d->folderType, 9);

  // Back and forward again with the same library: the same store, the same check marks.
  static_cast<FormatViewController*>(wizard->page(kFormatSelectionView))->clickPrevious();
  cvapptest::Pump();
  EXPECT_EQ(wizard->currentStateName(), kFolderView);
  Load(paths["sample"]);
  EXPECT_EQ(results, std::vector<int>{0});
  EXPECT_EQ(page->sourceStore(), first);
  EXPECT_EQ(wizard->stateData().value(kSelectedItems).value<FolderNodeList>(), selected);

  // Another library: the old store is closed, the selection dropped, the new one loaded.
  Load(paths["folder_v2"]);
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_FALSE(first->IsOpen());
  EXPECT_NE(page->sourceStore(), first);
  EXPECT_FALSE(wizard->stateData().contains(kSelectedItems));
  // One row per store of the source: what the census found elsewhere in it is a store too.
  ASSERT_TRUE(page->openedSource());
  EXPECT_EQ(page->folderViewController()->rowCount(), static_cast<int>(page->openedSource()->stores.size()));
}

TEST_F(FolderPageTest, FailedLoadsAlertAndGoBack) {
  const struct {
    const char* what;
    std::string path;
    qint64 wizardMode;
    const char* informative;  // a piece of the alert's text
    QString page;
  } cases[] = {
      {"a library whose database cannot be opened gives no store", paths["broken_index_folder"], 1,
       "read data from disk", kMailDBView},
      // (An index SQLite calls no database is read through the mailbox folders instead.)
      {"a store whose Open fails", paths["broken_no_properties"], 0,
       "access the source path", kWelcomeView},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results.clear();
    services->alerts.clear();
    wizard->stateData()[kWizardMode] = c.wizardMode;  // non-zero: came through the library page
    Load(c.path);
    EXPECT_EQ(results, std::vector<int>{2});
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !services->alerts.empty(); }, 5000));
    EXPECT_EQ(services->alerts[0].message, "Error occurred while loading your email data.");
    EXPECT_TRUE(services->alerts[0].informative.contains(QString::fromLatin1(c.informative)))
        << services->alerts[0].informative.toStdString();
    // Linux wording: no macOS settings named.
    EXPECT_FALSE(services->alerts[0].informative.contains("Full Disk Access"));
    EXPECT_EQ(wizard->currentStateName(), c.page);
    EXPECT_EQ(page->sourceStore(), nullptr);
  }
}

// A folder without a library never passes for an empty one: the alert says what is wrong and
// the window goes back, with no store and no tree.
TEST_F(FolderPageTest, NoLibraryOrAnUnreadableOneAlertsAndGoesBack) {
  cvtest::TempDir dir;
  const fs::path empty = dir.path() / "empty";
  const fs::path emls = dir.path() / "emls";
  const fs::path pst = dir.path() / "pst";
  const fs::path loop = dir.path() / "loop";
  fs::create_directories(empty);
  fs::create_directories(emls);
  fs::create_directories(pst);
  cvtest::WriteFileBytes(emls / "one.eml", "From: a@example.com\r\nSubject: one\r\n\r\nbody\r\n");
  cvtest::WriteFileBytes(pst / "mail.pst", std::string("!BDN") + std::string(508, '\0'));
  fs::create_directory_symlink(loop, loop);  // a folder that cannot be read, even by root
  const struct {
    const char* what;
    fs::path path;
    QString message;
  } cases[] = {
      // The engine's own words, as corvane-export prints them.
      {"missing", dir.path() / "Library" / "Mail", QStringLiteral("The source %1 does not exist.")},
      {"empty", empty,
       QStringLiteral("No Apple Mail library, mailbox archive, EML or MBOX files were found in %1.")},
      {"a folder holding a PST", pst,
       QStringLiteral("No Apple Mail library, mailbox archive, EML or MBOX files were found in %1.")},
      {"unreadable", loop, QStringLiteral("%1 cannot be read: Too many levels of symbolic links.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results.clear();
    services->alerts.clear();
    wizard->stateData()[kWizardMode] = qint64(1);
    Load(c.path.string());
    EXPECT_EQ(results, std::vector<int>{2});
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !services->alerts.empty(); }, 5000));
    EXPECT_EQ(services->alerts[0].message, c.message.arg(QString::fromStdString(c.path.string())));
    EXPECT_FALSE(services->alerts[0].informative.isEmpty());
    EXPECT_EQ(wizard->currentStateName(), kMailDBView);
    EXPECT_EQ(page->sourceStore(), nullptr);
    EXPECT_EQ(page->folderViewController()->rowCount(), 0);
  }
  // A folder of ".eml" files is read as corvane-export reads it: the window opens it.
  services->alerts.clear();
  results.clear();
  Load(emls.string());
  EXPECT_EQ(results, std::vector<int>{0});
  EXPECT_TRUE(services->alerts.empty());
  ASSERT_TRUE(page->sourceStore());
  EXPECT_EQ(page->sourceStore()->GetStoreType(), CorvaneMIMEEngineCommon::kStoreTypeEML);
  if (geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    chmod(locked.c_str(), 0);
    services->alerts.clear();
    Load(locked.string());
    chmod(locked.c_str(), 0700);
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !services->alerts.empty(); }, 5000));
    EXPECT_EQ(services->alerts[0].message,
              QString::fromStdString(locked.string() + " cannot be read: Permission denied."));
  }
}

// The welcome page says when the home folder holds no library (the usual case on Linux).
TEST_F(FolderPageTest, WelcomeNotesAMissingHomeLibrary) {
  auto* welcome = static_cast<WelcomeViewController*>(wizard->page(kWelcomeView));
  const bool present = fs::is_directory(
      fs::path(CorvaneMIMEEngineCommon::GetHomeDirectory()) / "Library" / "Mail");
  EXPECT_EQ(welcome->noLibraryNote()->isHidden(), present);
  EXPECT_TRUE(welcome->noLibraryNote()->text().contains(QStringLiteral("~/Library/Mail")));
}

// The row of a folder whose label starts with `name`; invalid when there is none.
QModelIndex RowNamed(const FolderViewController& tree, const QString& name) {
  std::function<QModelIndex(const QModelIndex&)> walk = [&](const QModelIndex& parent) -> QModelIndex {
    for (int r = 0; r < tree.rowCount(parent); ++r) {
      const QModelIndex i = tree.index(r, 0, parent);
      if (i.data(FolderViewController::NameRole).toString() == name) return i;
      if (const QModelIndex found = walk(i); found.isValid()) return found;
    }
    return {};
  };
  return walk({});
}

// Start Over reads the library again when it is chosen again: what changed on disk since (a
// mailbox added, one removed) shows, where Previous and Next keep the tree as it was. A folder
// that cannot be read (a link out of the library) is marked, its reason its tool tip.
TEST_F(FolderPageTest, StartOverReadsTheLibraryAgainAndUnreadFoldersAreMarked) {
  ASSERT_FALSE(paths["folder_v2"].empty());
  cvtest::TempDir dir;
  const fs::path library = dir.path() / "Library" / "Mail";
  fs::create_directories(library.parent_path());
  fs::copy(paths["folder_v2"], library, fs::copy_options::recursive);
  const fs::path mailboxes = library / "V2" / "Mailboxes";
  fs::create_directories(dir.path() / "elsewhere");
  fs::copy(mailboxes / "Inbox.mbox", dir.path() / "elsewhere" / "Away.mbox", fs::copy_options::recursive);
  fs::create_directory_symlink(dir.path() / "elsewhere" / "Away.mbox", mailboxes / "Away.mbox");
  Load(library.string());
  ASSERT_EQ(results, std::vector<int>{0});
  FolderViewController* tree = page->folderViewController();
  const QModelIndex away = RowNamed(*tree, QStringLiteral("Away"));
  ASSERT_TRUE(away.isValid()) << DumpTree(*tree).toStdString();
  EXPECT_EQ(away.data(FolderViewController::NoteRole).toString(), QStringLiteral("  (cannot be read)"));
  EXPECT_TRUE(away.data(Qt::DisplayRole).toString().endsWith(QStringLiteral("(cannot be read)")));
  const QString tip = away.data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(tip.startsWith(QStringLiteral("This folder cannot be read: "))) << tip.toStdString();
  EXPECT_TRUE(tip.contains(QStringLiteral("not followed"))) << tip.toStdString();
  // A folder read whole has no mark and no reason.
  const QModelIndex inbox = RowNamed(*tree, QStringLiteral("Inbox"));
  ASSERT_TRUE(inbox.isValid());
  EXPECT_TRUE(inbox.data(FolderViewController::NoteRole).toString().isEmpty());
  EXPECT_FALSE(inbox.data(Qt::ToolTipRole).toString().contains(QStringLiteral("cannot be read")));
  // The mark is drawn after the name: the row is as wide as name, count and mark.
  auto* view = page->findChild<QTreeView*>();
  ASSERT_NE(view, nullptr);
  QStyleOptionViewItem option;
  option.initFrom(view);
  EXPECT_GT(view->itemDelegate()->sizeHint(option, away).width(),
            QFontMetrics(option.font).horizontalAdvance(QStringLiteral("Away  (cannot be read)")));

  // Changed on disk: a mailbox added, the link removed.
  const std::shared_ptr<CorvaneMIMEEngineCommon::IAssetStore> first = page->sourceStore();
  fs::copy(mailboxes / "NoUUID.mbox", mailboxes / "Added Later.mbox", fs::copy_options::recursive);
  fs::remove(mailboxes / "Away.mbox");
  // Previous and Next: the tree as it was.
  wizard->stateData()[kPreviousState] = kWelcomeView;
  wizard->SetPreviousState();
  cvapptest::Pump();
  Load(library.string());
  EXPECT_EQ(page->sourceStore(), first);
  EXPECT_FALSE(RowNamed(*page->folderViewController(), QStringLiteral("Added Later")).isValid());
  // Start Over, then the same library: read again.
  wizard->stateData()[kExportResult] = 0;
  wizard->stateData()[kNextState] = kReportView;
  wizard->SetNextStateLocal();
  cvapptest::Pump();
  static_cast<ReportViewController*>(wizard->page(kReportView))->clickStartOver();
  cvapptest::Pump();
  ASSERT_EQ(wizard->currentStateName(), kWelcomeView);
  results.clear();
  Load(library.string());
  ASSERT_EQ(results, std::vector<int>{0});
  EXPECT_NE(page->sourceStore(), first);
  tree = page->folderViewController();
  EXPECT_TRUE(RowNamed(*tree, QStringLiteral("Added Later")).isValid()) << DumpTree(*tree).toStdString();
  EXPECT_FALSE(RowNamed(*tree, QStringLiteral("Away")).isValid()) << DumpTree(*tree).toStdString();
}

TEST_F(FolderPageTest, CancelledLoadGoesBackWithoutAlert) {
  ASSERT_FALSE(paths["sample"].empty());
  // Cancel is pressed while the library is being probed.
  page->loadStartHookForTests = [](std::atomic<bool>& cancel) { cancel = true; };
  Load(paths["sample"]);
  EXPECT_EQ(results, std::vector<int>{1});
  cvapptest::Pump();
  EXPECT_TRUE(services->alerts.empty());
  EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
  EXPECT_EQ(page->sourceStore(), nullptr);
}

// The tree's counts are taken on the load's thread with the load's stop, asked before each
// folder and within each count (a stop counted in calls): a stop there ends the load, back to
// the page before with no alert and no store kept; the asks a whole count takes load it.
TEST_F(FolderPageTest, AStopDuringTheTreesCountEndsTheLoad) {
  ASSERT_FALSE(paths["sample"].empty());
  std::shared_ptr<cvtest::CancelAtCall> asked;
  page->countCancelForTests = [&asked](const CorvaneMIMEEngineCommon::CancelablePtr&) {
    return CorvaneMIMEEngineCommon::CancelablePtr(asked);
  };
  asked = std::make_shared<cvtest::CancelAtCall>(1 << 30);
  Load(paths["sample"]);
  ASSERT_EQ(results, std::vector<int>{0});
  const int whole = asked->asked;
  ASSERT_GT(whole, 3);
  for (const int at : {1, whole / 2, whole}) {
    SCOPED_TRACE(at);
    results.clear();
    services->alerts.clear();
    page->readAgainOnNextVisit();
    asked = std::make_shared<cvtest::CancelAtCall>(at);
    Load(paths["sample"]);
    EXPECT_EQ(results, std::vector<int>{1});
    // Ended at the stop: asked once more at most, to tell a stop from a count that failed.
    EXPECT_LE(asked->asked, at + 1);
    cvapptest::Pump();
    EXPECT_TRUE(services->alerts.empty());
    EXPECT_EQ(wizard->currentStateName(), kWelcomeView);
    EXPECT_EQ(page->sourceStore(), nullptr);
  }
  // One ask more than a whole count takes: the tree as before.
  results.clear();
  asked = std::make_shared<cvtest::CancelAtCall>(whole + 1);
  Load(paths["sample"]);
  EXPECT_EQ(results, std::vector<int>{0});
  EXPECT_EQ(wizard->currentStateName(), kFolderView);
  EXPECT_TRUE(page->sourceStore());
}

}  // namespace
