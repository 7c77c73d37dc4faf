#pragma once
// The pages around an export: welcome, library choice, output format with the export run and
// its progress sheet, and the report.
#include <QDialog>
#include <QFrame>
#include <QPixmap>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Wizard.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTextBrowser;

namespace cvapp {

// Settings key of the feedback service's address (HTTPS); empty turns the feedback off.
inline const QString kFeedbackAddress = QStringLiteral("feedbackAddress");

// Whether the feedback form is offered at all.
bool FeedbackEnabled();

// Diagnostic mode: asked for at start (the command-line switch "--diagnostic", the
// environment variable CORVANE_DIAGNOSTIC=1, or Alt held while the program starts) or by
// holding Alt while clicking Next on the welcome page.
bool DiagnosticModeRequested(const QStringList& arguments);
void SetDiagnosticModeAtStart(bool on);

// Receives the folder dropped on a page's drop target.
class MailDBPathDnDHandler {
 public:
  virtual ~MailDBPathDnDHandler() = default;
  virtual void setPath(const QString& path) = 0;
};

// A drop target for one folder: it takes a drag of exactly one existing local folder and hands
// it to its controller; two items, a file or anything else are refused.
class MailDBViewDnD : public QFrame {
 public:
  MailDBViewDnD(MailDBPathDnDHandler* controller, const QString& text, QWidget* parent);
  // The one folder a drag offers; empty when it offers anything else.
  static QString OfferedFolder(const QMimeData* data);
  // Narrows the folders taken (by default any one folder): a folder the target will not use
  // is neither lit nor accepted.
  void setAcceptsFolder(std::function<bool(const QString& folder)> accepts) { accepts_ = std::move(accepts); }
  // True while an acceptable drag is over the target.
  bool isHighlighted() const { return highlighted_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void setHighlighted(bool on);
  QString answerDrag(QDropEvent* event) const;
  MailDBPathDnDHandler* controller_;
  std::function<bool(const QString&)> accepts_;
  bool highlighted_ = false;
};

// The picture of the accounts-access sheet: a folder panel that has the home folder's
// "Library/Accounts" chosen.
QPixmap UsersAccountFolderHint();

// The sheet that explains how to give the application the accounts folder.
class FolderAccessSheet : public QDialog {
 public:
  explicit FolderAccessSheet(QWidget* parent = nullptr);
  void setContent(const QString& title, const QPixmap& image, const QString& description);
  QString title() const;
  QString description() const;
  QPushButton* browseButton() const { return browse_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QLabel* title_;
  QString titleText_;
  QLabel* image_;
  QLabel* description_;
  QPushButton* browse_;
  QPushButton* cancel_;
};

// The first page of every run: the default library, another source, Browse, or a dropped
// library folder.
class WelcomeViewController : public WizardSubViewControllerBase, public MailDBPathDnDHandler {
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

  // Next; Alt among `modifiers` (the keys held at the click) starts the diagnostic mode.
  void clickNext(Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void clickBrowse();
  void clickGiveFeedback();
  // The accounts-access sheet, and its Cancel.
  void clickLoadAccounts();
  void clickCancel();
  // A folder chosen or dropped: empty reports the failure, naming `refused` (the folder
  // chosen) and `reason` (why it was not taken).
  void localFolderSelectionCompleted(const QString& path, const QString& refused = QString(),
                                     const QString& reason = QString());
  // Shown when the home folder holds no "Library/Mail".
  QLabel* noLibraryNote() const { return noLibraryNote_; }
  // A dropped folder: only an existing "Library/Mail" folder is taken.
  void setPath(const QString& path) override;
  QPushButton* feedbackButton() const { return feedbackButton_; }
  // Offered while the accounts folder in force cannot be read.
  QPushButton* accountsButton() const { return accountsButton_; }
  FolderAccessSheet* folderAccessSheet() const { return accessSheet_; }
  MailDBViewDnD* dropTarget() const { return dropTarget_; }

 private:
  void refreshEnabled();
  void refreshAccountsAccess();
  QButtonGroup* sourceGroup_;
  QButtonGroup* customGroup_;
  QPushButton* feedbackButton_;
  QPushButton* accountsButton_;
  QLabel* accountsNote_;
  QLabel* noLibraryNote_;
  MailDBViewDnD* dropTarget_;
  FolderAccessSheet* accessSheet_;
};

// Another library folder or a mailbox archive's root folder, chosen by panel or dropped.
class MailDBSelectionViewController : public WizardSubViewControllerBase, public MailDBPathDnDHandler {
  Q_OBJECT
 public:
  explicit MailDBSelectionViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  void setPath(const QString& path) override;
  MailDBViewDnD* dropTarget() const { return dropTarget_; }
  QString mailLibraryFolderPath() const { return path_; }
  bool nextButtonEnabled() const;
  QString hintHtml() const;
  // Which accounts folder names the chosen library's accounts.
  QString accountsHint() const;
  void changeMailLibraryFolderPath();
  void clickNext();
  void clickPrevious();

 private:
  void showPath();
  QString path_;
  int lastOption_ = 0;
  QLineEdit* pathField_;
  QTextBrowser* hint_;
  QLabel* accountsHint_;
  QPushButton* nextButton_;
  MailDBViewDnD* dropTarget_;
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
  // Test hook: runs on the run's thread before the export starts, with the cancel flag.
  std::function<void(std::atomic<bool>& cancel)> runStartHookForTests;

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
  QLineEdit* pstSizeField() const { return pstSize_; }
  // The size field's text as whole GiB: 0 to 16384, empty or 0 for no limit. False for
  // anything else.
  static bool ParsePSTSize(const QString& text, int& gibibytes);
  // Checks the field: a valid entry is stored, anything else is refused with its reason
  // shown under the field. True when valid.
  bool commitPSTSize();
  QString pstSizeError() const;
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
  QLineEdit* pstSize_;
  QLabel* pstError_;
  ProgressViewController* progress_;
};

// The outcome of a run: title, picture, brief report, where the output and the log are.
class ReportViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit ReportViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  QString reportTitle() const;
  // The outcome in counts, first on the page.
  QString outcome() const;
  QString report() const;
  QTextBrowser* reportView() const { return report_; }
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
  QLabel* outcome_;
  QTextBrowser* report_;
  QLabel* footer1_;
  QLabel* footer2_;
};

}  // namespace cvapp
