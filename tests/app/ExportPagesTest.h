#pragma once
// The window with its wizard over generated Apple Mail libraries, shared by the tests of the
// pages around an export (one file per page); not in an anonymous namespace, so that every
// file's tests use the one fixture class.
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

namespace cvapptest {

using namespace cvapp;

// What a drag offers: local paths (or other URLs), or text only.
inline std::unique_ptr<QMimeData> Offer(const QStringList& urls, bool asText = false) {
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
inline bool DragAndDrop(cvapp::MailDBViewDnD* target, const QMimeData* data) {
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
    // Nor does it keep the generator's message folder nested inside a mailbox, which no store
    // reads and the census reads with a warning (as corvane-export does).
    std::filesystem::remove_all(std::filesystem::path(clean) / "Mailboxes" / "Inbox.mbox" / "Plain");
    // Nor its hidden mailbox, which is not read but named with a warning.
    std::filesystem::remove_all(std::filesystem::path(clean) / ".Hidden");
    archive = cvapptest::GenerateLibrary(libraries->path().string(), "mbox_archive");
  }
  static void TearDownTestSuite() {
    delete libraries;
    libraries = nullptr;
  }
  void SetUp() override {
    cvapptest::UseFreshSettings();
    ForgetChosenFolders();  // no library of an earlier test stays in view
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

}  // namespace cvapptest
