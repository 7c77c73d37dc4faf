/*
 * Takes a source folder from a panel or a drop; both end in setPath, which keeps the folder, sets
 * Next and has showPath rewrite the texts. postLoadSubView reads the kind of source from the
 * wizard's shared state and fits the page to it. The chosen path reaches that state only in
 * clickNext, just before the wizard moves on.
 */
#include "MailDBSelectionViewController.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "AppStartup.h"
#include "PageSupport.h"
#include "applemail/LibraryOneLevelUp.h"

namespace cvapp {

MailDBSelectionViewController::MailDBSelectionViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Choose the Source Folder"), this));
  hint_ = new QTextBrowser(this);
  hint_->setObjectName(QStringLiteral("hintText"));
  hint_->setOpenLinks(false);
  hint_->setAccessibleName(QStringLiteral("About the source folder"));
  FitHeightToText(hint_, 4);
  layout->addWidget(hint_);
  auto* row = new QHBoxLayout;
  pathField_ = new QLineEdit(this);
  pathField_->setReadOnly(true);
  pathField_->setAccessibleName(QStringLiteral("Chosen source folder"));
  pathField_->setPlaceholderText(QStringLiteral("No folder chosen: click Choose... or drop one below"));
  change_ = new QPushButton(QStringLiteral("&Choose..."), this);
  QPushButton* change = change_;
  row->addWidget(pathField_, 1);
  row->addWidget(change);
  layout->addLayout(row);
  libraryNote_ = WrappedLabel(QString(), this);
  libraryNote_->setObjectName(QStringLiteral("libraryNote"));
  // The note carries a folder's name, which may hold characters that Qt would otherwise read as
  // markup.
  libraryNote_->setTextFormat(Qt::PlainText);
  libraryNote_->hide();
  layout->addWidget(libraryNote_);
  accountsHint_ = WrappedLabel(QString(), this);
  accountsHint_->setObjectName(QStringLiteral("accountsHint"));
  layout->addWidget(accountsHint_);
  // The page is passed twice: as the handler whose setPath receives the drop, and as the parent
  // that owns the widget.
  dropTarget_ = new MailDBViewDnD(this, QStringLiteral("Or drop the folder here."), this);
  // The drop target takes the room the texts leave.
  layout->addWidget(dropTarget_, 1);
  auto* previous = new QPushButton(QStringLiteral("&Previous"), this);
  nextButton_ = new QPushButton(QStringLiteral("&Next"), this);
  nextButton_->setDefault(true);
  layout->addLayout(MakeButtonRow({previous, nextButton_}));
  connect(change, &QPushButton::clicked, this, &MailDBSelectionViewController::changeMailLibraryFolderPath);
  connect(previous, &QPushButton::clicked, this, &MailDBSelectionViewController::clickPrevious);
  connect(nextButton_, &QPushButton::clicked, this, &MailDBSelectionViewController::clickNext);
  // No folder is chosen yet, so focus starts on the button that chooses one; postLoadSubView and
  // showEvent set this again later.
  setFocusProxy(change);
}

// With back true the choice and the buttons stay as they were and only the texts are refreshed.
// Otherwise the source kind is read again and the kept folder is checked anew.
void MailDBSelectionViewController::postLoadSubView(bool back) {
  if (!back) {
    nextButton_->setEnabled(false);
    QVariantMap* state = WizardState();
    const int f = state ? state->value(kSourceFormat).toInt() : kSourceLibraryFolder;
    if (f != lastOption_) path_.clear();  // another kind of source forgets the choice
    // Everything but a mailbox archive counts as a library folder, so the rest of the page has two
    // cases to tell apart.
    lastOption_ = f == kSourceMailboxArchive ? kSourceMailboxArchive : kSourceLibraryFolder;
    hint_->setHtml(ReadResourceText(lastOption_ == kSourceMailboxArchive ? QStringLiteral(":/AppleMailMailboxHint.html")
                                             : QStringLiteral(":/AppleMailDBHint.html")));
    hint_->moveCursor(QTextCursor::Start);
    // A folder kept from an earlier visit may be gone from the disk by now, so a non-empty path is
    // not enough.
    nextButton_->setEnabled(!path_.isEmpty() && QFileInfo::exists(path_));
    // Next disabled while it had the keyboard (the page opened on it) hands the keyboard on to
    // the help text: it goes where the page starts instead.
    setFocusProxy(nextButton_->isEnabled() ? static_cast<QWidget*>(nextButton_) : change_);
    if (isVisible()) focusProxy()->setFocus();
  }
  showPath();
}

// Rewrites the field and both notes from path_ and lastOption_, so it has to run after either of
// them changes.
void MailDBSelectionViewController::showPath() {
  // Nothing chosen yet: the field says so in grey, never a path as if chosen.
  pathField_->setText(path_);
  // A mailbox archive has no accounts; a library's are named by the accounts folder in force.
  accountsHint_->setVisible(lastOption_ == kSourceLibraryFolder);
  // With nothing chosen, the accounts line describes the library in the home folder.
  const QString library = path_.isEmpty() ? HomePath(QStringLiteral("Library/Mail")) : path_;
  const QString folder = AccountsFolderFor(library);
  QString text = QStringLiteral("Account names are read from %1").arg(ShownPath(folder));
  // When a chosen accounts folder applies to this library, AccountsFolderFor has returned that
  // same folder, and the line names it without testing that it exists.
  if (!ChosenAccountsFolderFor(library).isEmpty())
    text += QStringLiteral(" (chosen with Browse on the welcome page).");
  else if (!QFileInfo(folder).isDir())
    text += QStringLiteral(
        ", which does not exist: the accounts are shown by their identifiers. To name them, click Previous, "
        "then Accounts Folder... on the welcome page.");
  else
    text += QStringLiteral(".");
  // The label gets invisible break marks inside its paths; the tooltip keeps the text without
  // them, and accountsHint() reads it from there.
  accountsHint_->setText(WrappablePaths(text));
  accountsHint_->setToolTip(text);
  // A folder one level above a library ("Library" in place of "Library/Mail") reads as mailbox
  // folders without the library's Envelope Index: the engine's finding, said before the load.
  const QString below = lastOption_ == kSourceLibraryFolder && !path_.isEmpty()
                            ? QString::fromStdString(CorvaneMIMEEngineCommon::UnusedLibraryBelow(path_.toStdString()))
                            : QString();
  // The single arg call fills both %1 places with the same path.
  const QString note =
      below.isEmpty()
          ? QString()
          : QStringLiteral("%1 holds an Apple Mail library whose Envelope Index is not used when this folder is "
                           "read, so account names and messages kept only in the database would be missing. Choose "
                           "%1 to read the library whole.")
                .arg(ShownPath(below));
  libraryNote_->setText(WrappablePaths(note));
  libraryNote_->setToolTip(note);
  libraryNote_->setVisible(!below.isEmpty());
}

// Reads the tooltip, which lacks the label's break marks. isHidden reports the label's own
// setting, so the answer holds even while the whole page is off screen, when isVisible would be
// false.
QString MailDBSelectionViewController::libraryNote() const {
  return libraryNote_->isHidden() ? QString() : libraryNote_->toolTip();
}

QString MailDBSelectionViewController::accountsHint() const {
  return accountsHint_->isHidden() ? QString() : accountsHint_->toolTip();
}

// An empty path drops the choice and turns Next off. A mailbox archive is not recorded as the
// library in view, since it is no library. The path is not checked for existence here.
void MailDBSelectionViewController::setPath(const QString& path) {
  path_ = path;
  if (!path.isEmpty() && lastOption_ == kSourceLibraryFolder) SetLibraryInView(path);
  nextButton_->setEnabled(!path.isEmpty());
  showPath();
  // With a folder chosen the keyboard goes to Next: Enter goes on, it does not reopen the panel.
  if (!path.isEmpty()) nextButton_->setFocus();
}

// setPath may have changed Next's state since the proxy was last set, so it is picked again at
// each showing.
void MailDBSelectionViewController::showEvent(QShowEvent* event) {
  WizardSubViewControllerBase::showEvent(event);
  setFocusProxy(nextButton_->isEnabled() ? static_cast<QWidget*>(nextButton_) : change_);
}

bool MailDBSelectionViewController::nextButtonEnabled() const { return nextButton_->isEnabled(); }

QString MailDBSelectionViewController::hintHtml() const { return hint_->toHtml(); }

void MailDBSelectionViewController::changeMailLibraryFolderPath() {
  const QString message = lastOption_ == kSourceMailboxArchive ? QStringLiteral("Please select desired Mailbox Archive Root folder.")
                                           : QStringLiteral("Please select desired \"Mail\" folder.");
  // Without a choice the panel starts at the Desktop folder.
  const QString desktop = HomePath(QStringLiteral("Desktop"));
  // Tried in order: the current choice, the Desktop if it exists, then the folder
  // DialogStartFolder gives.
  const QString start = !path_.isEmpty() ? path_ : QFileInfo(desktop).isDir() ? desktop : DialogStartFolder();
  const QString chosen = AppServices().ChooseFolder(WizardWindow(), message, start, false);
  // An empty answer leaves the earlier choice and the page as they are.
  if (chosen.isEmpty()) return;
  // The parent is remembered, so a later panel opens where the chosen folder lies:
  // /Volumes/Old/Mail/ is cleaned to /Volumes/Old/Mail and stored as /Volumes/Old. Without
  // cleanPath the trailing slash would make path() return the Mail folder itself.
  RememberDialogFolder(QFileInfo(QDir::cleanPath(chosen)).path());
  setPath(chosen);
}

void MailDBSelectionViewController::clickNext() {
  // Next is disabled without a path, but this method is public and can be called without the
  // button.
  if (path_.isEmpty()) return;
  if (QVariantMap* state = WizardState()) (*state)[kMailFolderPath] = path_;
  GoForward(kFolderView);
}

void MailDBSelectionViewController::clickPrevious() { GoBack(kWelcomeView); }

}  // namespace cvapp
