#pragma once
// The folder page and its loading sheet.
#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CheckBoxWithImageCell.h"
#include "FolderTree.h"
#include "Wizard.h"

namespace CorvaneMIMEEngineCommon {
class IAssetStoreMutable;
struct OpenedSource;
}  // namespace CorvaneMIMEEngineCommon
class QCheckBox;
class QLabel;
class QTreeView;

namespace cvapp {

// The modal loading sheet: a message line, a file line and Cancel.
class LoadingProgressController : public QDialog {
  Q_OBJECT
 public:
  explicit LoadingProgressController(QWidget* parent = nullptr);
  void setProgressMessage(const QString& message);
  void setFilePath(const QString& path);
  QString progressMessage() const;
  QString filePath() const;
  // The message line as shown, elided.
  QString shownMessage() const;
  void clickCancel() { cancel = true; }

  std::atomic<bool> cancel{false};  // set on the main thread, polled by the loading thread

 protected:
  void reject() override { clickCancel(); }  // Escape cancels the load, the sheet stays until it ends

 private:
  QLabel* messageLabel_;
  QLabel* fileLabel_;
  QString message_;
  QString filePath_;
};

// The folder page: loads the library named by mailFolderPath behind the loading sheet on a
// worker thread, shows its folder tree and hands the checked folders on.
class StoreContentViewController : public WizardSubViewControllerBase, public IStoreViewDelegate {
  Q_OBJECT
 public:
  explicit StoreContentViewController(QWidget* parent = nullptr);
  ~StoreContentViewController() override;

  void postLoadSubView(bool back) override;
  void cancelAndWaitBackgroundWork() override;
  void clickNext();
  void clickPrevious();
  // Start Over: the next visit reads the source again, the same folder too, as the disk holds
  // it then (folders added or removed since it was loaded).
  void readAgainOnNextVisit() { readAgain_ = true; }

  void removedStoreFromView(IAssetStore* store) override;
  QString getFolderIconNameForFolderType(int folderType, int storeType) override;

  FolderViewController* folderViewController() const { return folderViewController_; }
  QTreeView* folderView() const { return treeView_; }
  LoadingProgressController* loadingProgressController() const { return loadingSheet_; }
  std::shared_ptr<IAssetStore> sourceStore() const;  // the main store of the source
  std::shared_ptr<CorvaneMIMEEngineCommon::OpenedSource> openedSource() const { return source_; }
  bool folderLoading() const { return folderLoading_; }
  bool hideIgnoreEmptyFolders() const { return hideIgnoreEmptyFolders_; }
  bool isLoadRunning() const { return worker_.joinable(); }
  // Test hook: runs on the loading thread before the library is probed, with the cancel flag.
  std::function<void(std::atomic<bool>& cancel)> loadStartHookForTests;
  // Test hook: the cancel the tree's count asks, in place of the load's (given).
  std::function<CorvaneMIMEEngineCommon::CancelablePtr(const CorvaneMIMEEngineCommon::CancelablePtr& load)>
      countCancelForTests;

 Q_SIGNALS:
  void loadFinished(int result);

 private:
  struct LoadOutcome;
  void startLoad(const std::string& path);
  void finishLoad();
  void refreshFilterBoxes();

  FolderViewController* folderViewController_;
  QTreeView* treeView_;
  CheckBoxWithImageCell* cell_;
  LoadingProgressController* loadingSheet_;
  QCheckBox* kindBoxes_[FolderViewController::KindCount] = {};
  QCheckBox* ignoreEmptyBox_;
  QLabel* hintLabel_;
  // The source as the engine opened it: every store of it is in the tree.
  std::shared_ptr<CorvaneMIMEEngineCommon::OpenedSource> source_;
  std::shared_ptr<LoadOutcome> outcome_;
  std::thread worker_;
  // The folders unchecked before the library is read again with other account names.
  std::vector<FolderViewController::FolderKey> keptUnchecked_;
  QString loadedAccountsFolder_;  // the accounts folder the loaded library's names came from
  bool folderLoading_ = false;
  bool readAgain_ = false;
  bool hideIgnoreEmptyFolders_ = false;
};

}  // namespace cvapp
