#pragma once
// The pages around an export: welcome, library choice, output format with the export run and
// its progress sheet, and the report.
#include <QDialog>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Wizard.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTextBrowser;

namespace cvapp {

// Settings key of the feedback service's address (HTTPS); empty turns the feedback off.
inline const QString kFeedbackAddress = QStringLiteral("feedbackAddress");

// Whether the feedback form is offered at all.
bool FeedbackEnabled();

// The first page of every run: the default library, another source, or Browse.
class WelcomeViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit WelcomeViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;

  // 0 the default library, 1 another source.
  void setSourceSelectionIndex(int index);
  int sourceSelectionIndex() const;
  // With another source: 0 a mailbox archive, 1 a library folder elsewhere.
  void setCustomSelectionIndex(int index);
  int customSelectionIndex() const;

  void clickNext();
  void clickBrowse();
  void clickGiveFeedback();
  // A folder chosen or dropped: empty reports the failure.
  void localFolderSelectionCompleted(const QString& path);
  QPushButton* feedbackButton() const { return feedbackButton_; }

 private:
  void refreshEnabled();
  QButtonGroup* sourceGroup_;
  QButtonGroup* customGroup_;
  QPushButton* feedbackButton_;
};

// Another library folder or a mailbox archive's root folder, chosen by panel.
class MailDBSelectionViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit MailDBSelectionViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  void setPath(const QString& path);
  QString mailLibraryFolderPath() const { return path_; }
  bool nextButtonEnabled() const;
  QString hintHtml() const;
  void changeMailLibraryFolderPath();
  void clickNext();
  void clickPrevious();

 private:
  void showPath();
  QString path_;
  int lastOption_ = 0;
  QLineEdit* pathField_;
  QTextBrowser* hint_;
  QPushButton* nextButton_;
};

// Progress of a run as texts and percentages for the sheet; cancels through the sheet's flag.
class ExportProgressPresenter;

// The modal sheet over the window while an export runs.
class ProgressViewController : public QDialog {
  Q_OBJECT
 public:
  explicit ProgressViewController(QWidget* parent = nullptr);
  ~ProgressViewController() override;

  // Starts the run of the wizard state's selection on a thread of its own.
  void beginExport();
  bool isRunning() const { return worker_.joinable(); }
  void cancelAndWait();
  void clickCancel() { cancelProgress = true; }

  QString progressMessage() const;
  QString currentProgressLabel() const;
  QString overallItemsLabel() const;
  int overallProgressValue() const;

  std::atomic<bool> cancelProgress{false};

  // Setters for the presenter (main thread).
  void setProgressMessage(const QString& text);
  void setFilePath(const QString& text);
  void setCurrentProgressLabel(const QString& text);
  void setCurrentProgressValue(double percent);
  void setOverallFoldersLabel(const QString& text);
  void setOverallItemsLabel(const QString& text);
  void setOverallProgressValue(double percent);

 protected:
  void reject() override { clickCancel(); }

 private:
  void finishRun();
  QLabel* message_;
  QLabel* file_;
  QLabel* currentLabel_;
  QProgressBar* currentBar_;
  QLabel* foldersLabel_;
  QLabel* itemsLabel_;
  QProgressBar* overallBar_;
  std::thread worker_;
  struct RunOutcome;
  std::shared_ptr<RunOutcome> outcome_;
};

class ExportProgressPresenter {
 public:
  // Percent of `done` in `total`, within 0 to 100; 0 for a total of 0.
  static double Percent(int64_t done, int64_t total);
};

// The output format, the PST size limit, and Next into the folder panel and the run.
class FormatViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit FormatViewController(QWidget* parent = nullptr);
  void setOutputFormat(int format);
  int outputFormat() const { return outputFormat_; }
  QString outputFormatHint() const;
  bool hidePSTPreference() const;
  QSpinBox* pstSizeField() const { return pstSize_; }
  ProgressViewController* progressViewController() const { return progress_; }
  void clickNext();
  void clickPrevious();
  void cancelAndWaitBackgroundWork() override;

  // The stored code of a format choice (0 to 5); anything else is EML.
  static int TargetFormatOf(int outputFormat);

 private:
  int outputFormat_ = 0;
  QButtonGroup* formats_;
  QLabel* hint_;
  QWidget* pstRow_;
  QSpinBox* pstSize_;
  ProgressViewController* progress_;
};

// The outcome of a run: title, picture, brief report, where the output and the log are.
class ReportViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit ReportViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  QString reportTitle() const;
  QString report() const;
  QString footer1() const;
  QString footer2() const;
  void locateArchive();
  void locateLogReport();
  void saveLogReport();
  void clickStartOver();
  void clickExit();
  // The guide document's name for a target format; empty for none.
  static QString GuideNameFor(int targetFormat);
  // Where the guide documents are (a test may point elsewhere).
  static void setGuideFolder(const QString& folder);
  static QString guideFolder();

 private:
  void launchGuide(int targetFormat);
  QLabel* picture_;
  QLabel* title_;
  QTextBrowser* report_;
  QLabel* footer1_;
  QLabel* footer2_;
};

}  // namespace cvapp
