// The format page: the format choices, the PST size field, the output folder it refuses and
// the folders its file dialogs start in.
#include "ExportPagesTest.h"

namespace {

using namespace cvapp;
using namespace cvapptest;
using CorvaneMIMEEngineCommon::AppleMailStoreHelper;
namespace fs = std::filesystem;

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

// File dialogs start in the home folder (the Desktop, when there is one, for the output), then
// in the last folder chosen for the same purpose: the output's first dialog never starts in the
// folder the source was chosen in.
TEST_F(ExportPagesTest, FileDialogsStartAtHomeThenTheLastFolder) {
  cvtest::TempDir dir;
  cvtest::TempDir source;
  RememberDialogFolder(QString::fromStdString(source.path().string()));
  auto* format = page<FormatViewController>(kFormatSelectionView);
  state()[kSelectedItems] = QVariant::fromValue(FolderNodeList{});
  Go(kFormatSelectionView);
  format->setOutputFormat(4);
  format->clickNext();
  ASSERT_EQ(services->folderPanelStarts.size(), 1u);
  const QString desktop = HomePath(QStringLiteral("Desktop"));
  EXPECT_EQ(services->folderPanelStarts[0], QFileInfo(desktop).isDir()
                                                ? desktop
                                                : QString::fromStdString(CorvaneMIMEEngineCommon::GetHomeDirectory()));
  EXPECT_EQ(DialogStartFolder(), QString::fromStdString(source.path().string()));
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

}  // namespace
