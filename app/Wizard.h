#pragma once
// The wizard: one window area shows one page at a time. Pages never call one another; they
// write what later pages need into the shared state and name the next page by its state name.
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class QAbstractAnimation;

namespace cvapp {

// State names of the pages.
inline const QString kLicenseView = QStringLiteral("LicenseView");
inline const QString kWelcomeView = QStringLiteral("WelcomeView");
inline const QString kMailDBView = QStringLiteral("MailDBView");
inline const QString kFolderView = QStringLiteral("FolderView");
inline const QString kFormatSelectionView = QStringLiteral("FormatSelectionView");
inline const QString kReportView = QStringLiteral("ReportView");
inline const QString kFeedbackView = QStringLiteral("FeedbackView");

// Keys of the shared wizard state.
inline const QString kNextState = QStringLiteral("nextState");
inline const QString kPreviousState = QStringLiteral("previousState");
inline const QString kPostFeedbackAction = QStringLiteral("postFeedbackAction");
inline const QString kWizardMode = QStringLiteral("wizardMode");
// The kind of source chosen on the welcome page, which the library page asks for.
inline const QString kSourceFormat = QStringLiteral("sourceFormat");
inline const QString kMailFolderPath = QStringLiteral("mailFolderPath");
inline const QString kSelectedItems = QStringLiteral("selectedItems");
// The source as the engine opened it (OpenedSourcePtr): the export run takes its notes and warnings.
inline const QString kOpenedSource = QStringLiteral("openedSource");
inline const QString kTargetFormat = QStringLiteral("targetFormat");
inline const QString kExportPath = QStringLiteral("exportPath");
inline const QString kExportLogReportPath = QStringLiteral("exportLogReportPath");
inline const QString kExportResult = QStringLiteral("exportResult");
inline const QString kBriefReport = QStringLiteral("briefReport");
// The run's counts as "Label: N" lines (the command line's summary), and the first items
// written with a warning.
inline const QString kExportCounts = QStringLiteral("exportCounts");
inline const QString kWarnedItems = QStringLiteral("warnedItems");
// Why the output refused to take more (the system's reason), why the log could not be written
// whole, and the items the run had to export: empty / 0 when there is nothing to say.
inline const QString kOutputFailure = QStringLiteral("outputFailure");
inline const QString kLogFailure = QStringLiteral("logFailure");
inline const QString kExportItemTotal = QStringLiteral("exportItemTotal");
// "PATH: reason" of each folder or source not read or read with a warning, as the log names them.
inline const QString kFolderNotes = QStringLiteral("folderNotes");
// Items written, with or without a warning.
inline const QString kExportItemsWritten = QStringLiteral("exportItemsWritten");
// The folders the run was given, and those it never began (stopped, or ended by an error) as
// the run's result lists them: "PATH" or "PATH (N items)" lines.
inline const QString kExportFoldersChosen = QStringLiteral("exportFoldersChosen");
inline const QString kFoldersNotReached = QStringLiteral("foldersNotReached");

// Values of kSourceFormat.
constexpr int kSourceLibraryFolder = 0;
constexpr int kSourceMailboxArchive = 1;

// The base of every page: the widget is the page's view.
class WizardSubViewControllerBase : public QWidget {
  Q_OBJECT
 public:
  explicit WizardSubViewControllerBase(QWidget* parent = nullptr) : QWidget(parent) {}
  QWidget* getSubView() { return this; }
  // Before the view enters the window; `back` is true when reached through previousState.
  virtual void preLoadSubView(bool back) {}
  // After the view has become the current one: pages do their arrival work here.
  virtual void postLoadSubView(bool back) {}
  // Stops the page's background work and waits for it; the window calls it before quitting.
  virtual void cancelAndWaitBackgroundWork() {}

 protected:
  // Enter presses the focused push button, else the page's default one (pages in a main
  // window have no dialog to do it).
  void keyPressEvent(QKeyEvent* event) override;
};

class WizardController : public QObject {
  Q_OBJECT
 public:
  enum class Transition { None, FromRight, FromLeft };

  // `parentView` shows the pages; `wizardWindow` is the parent of the pages' sheets.
  WizardController(QWidget* wizardWindow, QWidget* parentView, QObject* parent = nullptr);
  ~WizardController() override;

  // The controller of the process (the last one made and still alive), or null.
  static WizardController* getSingleton();

  QVariantMap& stateData() { return stateData_; }
  QWidget* wizardWindow() const { return wizardWindow_; }
  void resetData() { stateData_.clear(); }

  // Registers (or replaces) the page shown under a state name; the controller's parent view
  // becomes the page's parent.
  void registerPage(const QString& stateName, WizardSubViewControllerBase* page);
  WizardSubViewControllerBase* page(const QString& stateName) const { return registry_.value(stateName).data(); }
  WizardSubViewControllerBase* currentPage() const { return current_; }
  QString currentStateName() const;

  // Move to the page named by nextState / previousState. Callable from any thread; the swap
  // always runs later on the main thread, so a page may write more state after asking.
  void SetNextState();
  void SetPreviousState();
  // The swaps themselves (main thread). A name with no page leaves the window unchanged.
  void SetNextStateLocal();
  void SetPreviousStateLocal();

  // Cancels the background work of every page and waits for it (window closing).
  void cancelAndWaitBackgroundWork();

  Transition lastTransition() const { return lastTransition_; }
  // Duration of the push transition; 0 swaps at once (tests).
  static void setTransitionDuration(int milliseconds);

 Q_SIGNALS:
  void pageChanged(const QString& stateName);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void swapTo(const QString& stateKey, bool back);
  void finishTransition();

  QPointer<QWidget> wizardWindow_;
  QPointer<QWidget> parentView_;
  QVariantMap stateData_;
  QMap<QString, QPointer<WizardSubViewControllerBase>> registry_;
  QPointer<WizardSubViewControllerBase> current_;
  QPointer<QAbstractAnimation> animation_;
  Transition lastTransition_ = Transition::None;
};

}  // namespace cvapp
