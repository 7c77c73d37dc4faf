#pragma once
// The first page of every run, and the diagnostic mode it announces.
#include <QStringList>

#include "MailDBViewDnD.h"
#include "Wizard.h"

class QButtonGroup;
class QLabel;
class QPushButton;

namespace cvapp {

class FolderAccessSheet;

// Diagnostic mode: asked for at start (the command-line switch "--diagnostic", the
// environment variable CORVANE_DIAGNOSTIC=1, or Alt held while the program starts) or by
// holding Alt while clicking Next on the welcome page.
bool DiagnosticModeRequested(const QStringList& arguments);
void SetDiagnosticModeAtStart(bool on);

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
  // The accounts sheet's Browse: asks for an accounts folder only.
  void clickBrowseAccounts();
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
  // Why `folder`, chosen with Browse, is not taken as a library.
  static QString WhyNotALibrary(const QString& folder);
  void refreshEnabled();
  void refreshAccountsAccess();
  // Shows why `clean` cannot name a library's accounts and answers true; false when it can.
  bool refuseAccountsFolder(const QString& clean);
  QButtonGroup* sourceGroup_;
  QButtonGroup* customGroup_;
  QPushButton* feedbackButton_;
  QPushButton* accountsButton_;
  QPushButton* next_;
  QLabel* accountsNote_;
  QLabel* noLibraryNote_;
  MailDBViewDnD* dropTarget_;
  FolderAccessSheet* accessSheet_;
  bool sourcePicked_ = false;  // the user clicked a source: no longer preselected
};

}  // namespace cvapp
