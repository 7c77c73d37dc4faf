// The pages around an export: welcome and library choice, the format page, the export run
// behind its sheet end to end over a generated library (checked with real readers), and the
// report page with its guides, log copy and exit.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "AppTestSupport.h"
#include "Feedback.h"
#include "FolderAccessSheet.h"
#include "FormatViewController.h"
#include "MailDBSelectionViewController.h"
#include "ProgressViewController.h"
#include "ReportViewController.h"
#include "WelcomeViewController.h"
#include "PageSupport.h"
#include "Pages.h"
#include "TestSupport.h"
#include "Wizard.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/model/AssetInterfaces.h"

namespace {

using namespace cvapp;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

// What a drag offers: local paths (or other URLs), or text only.
std::unique_ptr<QMimeData> Offer(const QStringList& urls, bool asText = false) {
  auto data = std::make_unique<QMimeData>();
  if (asText) {
    data->setText(urls.join(QLatin1Char('\n')));
    return data;
  }
  QList<QUrl> list;
  for (const QString& u : urls) list.push_back(u.contains(QStringLiteral("://")) ? QUrl(u) : QUrl::fromLocalFile(u));
  data->setUrls(list);
  return data;
}

// Drags `data` over `target` and drops it there as a file manager would; answers whether the
// target took the drag when it entered.
bool DragAndDrop(MailDBViewDnD* target, const QMimeData* data) {
  const QPointF centre = QRectF(target->rect()).center();
  QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;  // a refused drag gets no moves and no drop
  EXPECT_TRUE(target->isHighlighted());
  QDragMoveEvent move(centre.toPoint(), Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  EXPECT_TRUE(move.isAccepted());
  QDropEvent drop(centre, Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  EXPECT_FALSE(target->isHighlighted());
  return true;
}

class ExportPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libraries = new cvtest::TempDir;
    sample = cvapptest::GenerateLibrary(libraries->path().string(), "sample");
    clean = cvapptest::GenerateLibrary(libraries->path().string(), "folder_v2");
    // Its mailboxes moved out of "V2" and without "MailData", the library shows no sign of ever
    // having had an Envelope Index: its folders are all there is, and it exports without a
    // warning that messages only in the database are not listed.
    const std::filesystem::path v2 = std::filesystem::path(clean) / "V2";
    for (const auto& entry : std::filesystem::directory_iterator(v2))
      if (entry.path().filename() != "MailData")
        std::filesystem::rename(entry.path(), std::filesystem::path(clean) / entry.path().filename());
    std::filesystem::remove_all(v2);
    archive = cvapptest::GenerateLibrary(libraries->path().string(), "mbox_archive");
  }
  static void TearDownTestSuite() {
    delete libraries;
    libraries = nullptr;
  }
  void SetUp() override {
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kLicenseAgreed, true);
    ReportViewController::setGuideFolder(QStringLiteral(CV_BINARY_DIR "/app/guides"));
    window = std::make_unique<MainWindowController>();
    window->show();
    wizard = static_cast<DovettaWizardController*>(window->wizard());
    QObject::connect(wizard, &WizardController::pageChanged, [this](const QString& s) { visited << s; });
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kWelcomeView; }));
  }
  void TearDown() override {
    wizard->cancelAndWaitBackgroundWork();
    cvapptest::Pump();
    window.reset();
    ReportViewController::setGuideFolder(QString());
  }
  QVariantMap& state() { return wizard->stateData(); }
  // The pages shown so far, in order: a page that a failed load leaves again at once is seen
  // here even when the event loop never turns while it shows.
  QStringList visited;
  template <class Page>
  Page* page(const QString& name) {
    return static_cast<Page*>(wizard->page(name));
  }
  void Go(const QString& name) {
    state()[kNextState] = name;
    wizard->SetNextStateLocal();
  }
  // Loads a library and ticks every mail folder.
  void LoadSample(const std::string& library = sample) {
    ASSERT_FALSE(library.empty());
    StoreContentViewController* folders = wizard->storeContentSubviewController();
    state()[kMailFolderPath] = QString::fromStdString(library);
    Go(kFolderView);
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !folders->isLoadRunning(); }));
    cvapptest::Pump();
    ASSERT_TRUE(folders->sourceStore());
    // Mail only: every format writes it.
    FolderViewController* tree = folders->folderViewController();
    for (int k = 0; k < FolderViewController::KindCount; ++k)
      if (tree->hasFolders(static_cast<FolderViewController::Kind>(k)))
        tree->setFilter(static_cast<FolderViewController::Kind>(k), k == FolderViewController::Email ? 1 : 0);
    folders->clickNext();
    cvapptest::Pump();
    ASSERT_EQ(wizard->currentStateName(), kFormatSelectionView);
  }
  // Runs the export to `outputFormat` into `folder` and waits for its end.
  void Export(int outputFormat, const QString& folder) {
    auto* format = page<FormatViewController>(kFormatSelectionView);
    format->setOutputFormat(outputFormat);
    services->folderAnswer = folder;
    format->clickNext();
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !format->progressViewController()->isRunning(); }, 120000));
    cvapptest::Pump();
  }

  static inline cvtest::TempDir* libraries = nullptr;
  static inline std::string sample;  // with messages whose files are missing: warnings
  static inline std::string clean;   // every message whole
  static inline std::string archive;  // a mailbox archive: its folders count bytes
  cvapptest::ScopedRecordingServices services;
  std::unique_ptr<MainWindowController> window;
  DovettaWizardController* wizard = nullptr;
};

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
  EXPECT_EQ(services->alerts[0].message, QStringLiteral("Failed to Access %1/Library/Mail folder.").arg(home));
  EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("[User Home]")));
  EXPECT_FALSE(services->alerts[0].informative.contains(QStringLiteral("  ")));
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("You chose %1.").arg(other)));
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
                .arg(mail));
  SetChosenAccountsFolder(QString());
}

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
  EXPECT_EQ(library->accountsHint(), QStringLiteral("Account names are read from %1.").arg(beside));
  library->setPath(lone);
  const QString home = QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory());
  EXPECT_TRUE(library->accountsHint().startsWith(
      QStringLiteral("Account names are read from %1/Library/Accounts").arg(home)));
  SetChosenAccountsFolder(chosen);
  library->setPath(mail);
  EXPECT_EQ(library->accountsHint(),
            QStringLiteral("Account names are read from %1 (chosen with Browse on the welcome page).").arg(chosen));
  SetChosenAccountsFolder(QString());
  // A mailbox archive has no accounts.
  Go(kWelcomeView);
  state()[kSourceFormat] = 1;
  Go(kMailDBView);
  EXPECT_TRUE(library->accountsHint().isEmpty());
}

TEST_F(ExportPagesTest, FormatChoices) {
  const struct {
    int outputFormat, targetFormat;
    bool pstField;
    const char* hintStart;
  } cases[] = {
      {0, 2, false, "Your Emails will be saved in a Microsoft Entourage Archive"},
      {1, 10, true, "Your Emails will be saved in a Microsoft Outlook (Windows) PST File."},
      {2, 1, false, "Your Emails will be saved as Apple Mail Mailbox."},
      {3, 3, false, "Your emails will be saved as EML (*.eml) files in folder specific manner."},
      {4, 6, false, "MBOX file format is a standard mail box file format."},
      {5, 7, false, "EML (*.eml) is the most widely honoured email-file format."},
      {-1, 7, false, "EML (*.eml) is the most widely honoured email-file format."},
      {6, 7, false, "EML (*.eml) is the most widely honoured email-file format."},
  };
  auto* format = page<FormatViewController>(kFormatSelectionView);
  EXPECT_EQ(format->outputFormat(), 0);  // the first display
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputFormat);
    format->setOutputFormat(c.outputFormat);
    EXPECT_EQ(FormatViewController::TargetFormatOf(c.outputFormat), c.targetFormat);
    EXPECT_TRUE(format->outputFormatHint().startsWith(QString::fromUtf8(c.hintStart)));
    EXPECT_EQ(format->hidePSTPreference(), !c.pstField);
  }
  // Cancelling the folder panel keeps the page.
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  Go(kFormatSelectionView);
  format->setOutputFormat(4);
  format->clickNext();
  EXPECT_EQ(state().value(kTargetFormat).toInt(), 6);
  EXPECT_EQ(services->folderPanels.back(), "Select a folder to save exported data:");
  EXPECT_FALSE(format->progressViewController()->isRunning());
  EXPECT_EQ(wizard->currentStateName(), kFormatSelectionView);
}

// The PST size field: the whole entry is checked when it is finished; only a valid one is
// stored, anything else is refused with its reason and Next stays on the page.
TEST_F(ExportPagesTest, PSTSizeFieldTakesWholeGiBOnly) {
  const struct {
    const char* text;
    bool valid;
    int stored;  // the setting afterwards (it was 7)
  } cases[] = {
      {"2", true, 2},          {"16384", true, 16384}, {"0", true, 0},   {"", true, 0},
      {" 12 ", true, 12},      {"1.5", false, 7},      {"-1", false, 7}, {"99999999", false, 7},
      {"16385", false, 7},     {"abc", false, 7},      {"+3", false, 7}, {"1e3", false, 7},
      {"\u0663", false, 7},
  };
  auto* format = page<FormatViewController>(kFormatSelectionView);
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  Go(kFormatSelectionView);
  format->setOutputFormat(1);
  QLineEdit* field = format->pstSizeField();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppSettings::Instance().setValue(kMaxPSTFileSize, 7);
    int gib = -1;
    EXPECT_EQ(FormatViewController::ParsePSTSize(QString::fromUtf8(c.text), gib), c.valid);
    // Typing stores nothing; the finished entry does.
    field->clear();
    field->setFocus();
    for (QChar ch : QString::fromUtf8(c.text)) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(field, &press);
    }
    EXPECT_EQ(AppSettings::Instance().value(kMaxPSTFileSize).toInt(), 7);
    EXPECT_EQ(field->text(), QString::fromUtf8(c.text));  // kept as typed
    services->folderPanels.clear();
    format->clickNext();
    EXPECT_EQ(AppSettings::Instance().value(kMaxPSTFileSize).toInt(), c.stored);
    EXPECT_EQ(format->pstSizeError().isEmpty(), c.valid);
    // A refused size never reaches the folder panel.
    EXPECT_EQ(services->folderPanels.size(), c.valid ? 1u : 0u);
    if (!c.valid) {
      EXPECT_TRUE(format->pstSizeError().contains(QStringLiteral("GiB")));
    }
  }
  EXPECT_EQ(wizard->currentStateName(), kFormatSelectionView);
}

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

TEST_F(ExportPagesTest, AnOutputFolderThatCannotBeMadeKeepsTheFormatPage) {
  cvtest::TempDir out;
  const fs::path file = out.path() / "a file";
  cvtest::WriteFileBytes(file, "x");
  LoadSample();
  Export(5, QString::fromStdString(file.string()));
  ASSERT_EQ(services->alerts.size(), 1u);
  EXPECT_EQ(services->alerts[0].message, "An error occurred.");
  EXPECT_TRUE(services->alerts[0].informative.startsWith(QStringLiteral("Failed to save converted data")));
  // The system's reason, not a guess at permissions.
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("Not a directory")))
      << services->alerts[0].informative.toStdString();
  EXPECT_EQ(wizard->currentStateName(), kFormatSelectionView);
  EXPECT_FALSE(page<FormatViewController>(kFormatSelectionView)->progressViewController()->isVisible());
  // Another folder works without restarting.
  Export(5, QString::fromStdString(out.path().string()));
  EXPECT_EQ(wizard->currentStateName(), kReportView);
}

// The window refuses, as the command line does, an output folder that is the library or lies
// inside it (through a link too): the library stays as it was and the format page stays.
TEST_F(ExportPagesTest, AnOutputFolderInsideTheSourceIsRefused) {
  cvtest::TempDir links;
  const fs::path link = links.path() / "library";
  fs::create_directory_symlink(clean, link);
  const struct {
    const char* name;
    fs::path chosen;
  } cases[] = {
      {"the library", fs::path(clean)},
      {"a folder inside it", fs::path(clean) / "exports"},
      {"inside it through a link", link / "V2"},
  };
  const auto listing = [] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(clean)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services->alerts.clear();
    Go(kWelcomeView);
    cvapptest::Pump();
    LoadSample(clean);
    Export(5, QString::fromStdString(c.chosen.string()));
    ASSERT_EQ(services->alerts.size(), 1u);
    EXPECT_EQ(services->alerts[0].message, "The output folder cannot be inside the source.");
    EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("Choose a folder outside the source.")))
        << services->alerts[0].informative.toStdString();
    EXPECT_EQ(wizard->currentStateName(), kFormatSelectionView);
  }
  EXPECT_EQ(listing(), before);
}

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
    QStringList given;
    for (int i = 0; i < c.named; ++i) {
      named << QStringLiteral("From : a@example.com  Subject : item %1").arg(i);
      given << c.stray + named.back() + c.stray;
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
    for (const QString& n : named)
      EXPECT_TRUE(lines.contains(QStringLiteral("  • ") + n +
                                 QStringLiteral(" (incomplete: a part could not be read)")))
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
  } cases[] = {
      {10, {"Apple Mail Export.pst"}, "Exported PST file is saved"},
      {10, {"Apple Mail Export.pst", "Apple Mail Export (1).pst", "Apple Mail Export (2).pst"},
       "Exported PST files (3: a new one each time a file reached the size limit) are saved"},
      {7, {"a.eml", "b.eml"}, "Exported EML files are saved"},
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
    Go(kReportView);
    EXPECT_TRUE(report->footer1().startsWith(QString::fromUtf8(c.footerStart))) << report->footer1().toStdString();
    Go(kWelcomeView);
  }
}

// File dialogs start in the home folder, then in the last folder chosen.
TEST_F(ExportPagesTest, FileDialogsStartAtHomeThenTheLastFolder) {
  cvtest::TempDir dir;
  auto* format = page<FormatViewController>(kFormatSelectionView);
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  Go(kFormatSelectionView);
  format->setOutputFormat(4);
  format->clickNext();
  ASSERT_EQ(services->folderPanelStarts.size(), 1u);
  EXPECT_EQ(services->folderPanelStarts[0], QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory()));
  const QString chosen = QString::fromStdString(dir.path().string());
  services->folderAnswer = chosen;
  format->progressViewController()->runStartHookForTests = [](std::atomic<bool>& cancel) { cancel = true; };
  format->clickNext();
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !format->progressViewController()->isRunning(); }));
  cvapptest::Pump();
  Go(kFormatSelectionView);
  services->folderAnswer.clear();
  format->clickNext();
  EXPECT_EQ(services->folderPanelStarts.back(), chosen);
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
      const QString prefix = QString::fromStdString(c.target.string()) + QStringLiteral(" could not be written: ");
      EXPECT_TRUE(services->alerts[0].informative.startsWith(prefix)) << services->alerts[0].informative.toStdString();
      EXPECT_GT(services->alerts[0].informative.size(), prefix.size());
    }
  }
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
      EXPECT_TRUE(services->alerts[0].informative.startsWith(QStringLiteral("You chose %1. %2").arg(c.answer, QString::fromUtf8(c.why))))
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
      {"an accounts folder first", accounts, "It is an accounts folder, not a library"},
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
    if (c.needsNonRoot) ASSERT_EQ(chmod(c.folder.toLocal8Bit().constData(), 0), 0);
    Go(kWelcomeView);
    welcome->clickBrowse();
    if (c.needsNonRoot) chmod(c.folder.toLocal8Bit().constData(), 0700);
    ASSERT_EQ(services->alerts.size(), 1u);
    const cvapptest::Alert& alert = services->alerts[0];
    EXPECT_EQ(alert.message, QStringLiteral("Failed to Access %1/Library/Mail folder.").arg(home));
    EXPECT_TRUE(alert.informative.startsWith(QStringLiteral("Please ensure that you select ")))
        << alert.informative.toStdString();
    // Where the home folder holds no library the page says libraries are copies: none is asked
    // for in the home folder.
    EXPECT_EQ(alert.informative.contains(QStringLiteral("User Home Directory")), homeLibrary);
    EXPECT_TRUE(alert.informative.contains(QStringLiteral("You chose %1. ").arg(c.folder)))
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
  EXPECT_EQ(library->accountsHint(), QStringLiteral("Account names are read from %1.").arg(secondOwn));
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

// The PST size field says what its size means: a file is closed after the message that takes
// it to the size, so it may pass it by that message. Only the PST format shows the field.
TEST_F(ExportPagesTest, PSTSizeFieldSaysAFileMayPassTheLimit) {
  auto* format = page<FormatViewController>(kFormatSelectionView);
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  Go(kFormatSelectionView);
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    format->setOutputFormat(f);
    const bool pst = FormatViewController::TargetFormatOf(f) == 10;
    EXPECT_EQ(format->hidePSTPreference(), !pst);
    if (pst) {
      EXPECT_EQ(format->pstSizeNote(),
                "A new PST file is started once a file has reached this size, so a file may pass it by its last "
                "message.");
    }
  }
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

}  // namespace
