#pragma once
// The sheet over the window while an export runs, and the run on its own thread.
#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class QLabel;
class QProgressBar;
class QTimer;

namespace CorvaneMIMEEngineCommon {
class ICancelableProgressPresenter;
class PSTWriteWrapper;
}  // namespace CorvaneMIMEEngineCommon

namespace cvapp {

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

  // The engine's side of a run shown on this sheet: it keeps only the latest counts, labels and
  // preview, which the sheet shows at its pace. `countsKnown`: items against their total,
  // else steps. Starts the pace.
  std::shared_ptr<CorvaneMIMEEngineCommon::ICancelableProgressPresenter> makePresenter(bool countsKnown);
  // Every kPaceMs while a run shows: the latest state, when it changed since the last time.
  static constexpr int kPaceMs = 75;
  void showLatest();
  // How often the pace came, and how often it changed the sheet.
  int paceTicks() const { return paceTicks_; }
  int sheetRefreshes() const { return sheetRefreshes_; }
  // The state shared with the run's presenter.
  struct Latest;

  QString progressMessage() const;
  QString currentProgressLabel() const;
  QString overallItemsLabel() const;
  int overallProgressValue() const;

  std::atomic<bool> cancelProgress{false};
  // Test hook: runs on the run's thread before the export starts, with the cancel flag.
  std::function<void(std::atomic<bool>& cancel)> runStartHookForTests;
  // Test hook: put around every PST file of the next runs (a disk that fills up); empty for none.
  std::shared_ptr<CorvaneMIMEEngineCommon::PSTWriteWrapper> pstWriteWrapperForTests;
  // Test hook: the PST files' commit threshold in blocks (commits every few items); 0 for the default.
  size_t pstCommitBlocksForTests = 0;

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
  std::shared_ptr<Latest> latest_;
  QTimer* pace_;
  int paceTicks_ = 0;
  int sheetRefreshes_ = 0;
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

}  // namespace cvapp
