#pragma once
// The page that takes another library folder or a mailbox archive.
#include <QString>

#include "MailDBViewDnD.h"
#include "Wizard.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

namespace cvapp {

// Another library folder or a mailbox archive's root folder, chosen by panel or dropped.
class MailDBSelectionViewController : public WizardSubViewControllerBase, public MailDBPathDnDHandler {
  Q_OBJECT
 public:
  explicit MailDBSelectionViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  void setPath(const QString& path) override;
  MailDBViewDnD* dropTarget() const { return dropTarget_; }
  QString mailLibraryFolderPath() const { return path_; }
  QLineEdit* pathField() const { return pathField_; }
  bool nextButtonEnabled() const;
  QString hintHtml() const;
  // Which accounts folder names the chosen library's accounts.
  QString accountsHint() const;
  // What the engine notes about the chosen folder (a library one level below it); "" for none.
  QString libraryNote() const;
  void changeMailLibraryFolderPath();
  void clickNext();
  void clickPrevious();

 private:
  void showPath();
  void showEvent(QShowEvent* event) override;
  QString path_;
  int lastOption_ = kSourceLibraryFolder;  // the kSourceFormat the page last showed
  QLineEdit* pathField_;
  QTextBrowser* hint_;
  QLabel* accountsHint_;
  QLabel* libraryNote_;
  QPushButton* nextButton_;
  QPushButton* change_;
  MailDBViewDnD* dropTarget_;
};

}  // namespace cvapp
