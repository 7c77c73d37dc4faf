/*
 * Builds the wizard page where the user picks the mail source and turns that choice into entries
 * in the shared wizard state plus a jump to the next page. A library folder, whether from Next,
 * Browse or a drop, ends in localFolderSelectionCompleted, which stores the path and goes to the
 * folder page, or reports a refusal when the path is empty. "Another source" bypasses that and
 * goes to the page that asks for the source. Beside this, the page watches whether the accounts
 * folder of the library in view is there and readable, and offers a sheet to choose one. The
 * library and accounts folder chosen with Browse are kept outside the page, so each Browse depends
 * on what was chosen before.
 */
#include "WelcomeViewController.h"

#include <QButtonGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <memory>

#include "AppStartup.h"
#include "Feedback.h"
#include "FolderAccessSheet.h"
#include "PageSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/LibraryOneLevelUp.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

namespace {
// Asked for at start; the first Next on the welcome page announces it, once per process.
std::atomic<bool> gDiagnosticAtStart{false};
}  // namespace

// The argument must match exactly, and the variable must be exactly "1": a value such as "true" or
// "yes" leaves the mode off.
bool DiagnosticModeRequested(const QStringList& arguments) {
  if (arguments.contains(QStringLiteral("--diagnostic"))) return true;
  return qEnvironmentVariable("CORVANE_DIAGNOSTIC") == QStringLiteral("1");
}

// Only stores the wish; clickNext consumes it, so this has to run before the first Next to have an
// effect there.
void SetDiagnosticModeAtStart(bool on) { gDiagnosticAtStart = on; }

namespace {
// Cancels a search once a second has passed.
class Deadline final : public ICancelable {
 public:
  // The clock runs from construction, so the object has to be made right before the search it
  // limits.
  Deadline() { timer_.start(); }
  bool IsCanceled() override { return timer_.hasExpired(1000); }
  void Cancel() override {}

 private:
  // Tells the caller afterwards as well whether time ran out, as WhyNotALibrary uses it.
  QElapsedTimer timer_;
};

// An existing folder whose cleaned path ends in `tail` ("Library/Mail", "Library/Accounts").
bool IsFolderEndingIn(const QString& cleanPath, const QString& tail) {
  // The path must have been through QDir::cleanPath: "/x/Library/Mail/" would fail on its trailing
  // slash, while the cleaned "/x/Library/Mail" passes. The comparison is case-sensitive, and a
  // file of that name is turned down by isDir.
  return cleanPath.endsWith(tail) && QFileInfo(cleanPath).isDir();
}
}  // namespace

// The widgets are built first, then connected, and the two refresh calls come last because they
// touch the radio buttons, the accounts note and its button, which must exist by then.
WelcomeViewController::WelcomeViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Welcome"), this));
  layout->addWidget(WrappedLabel(
      QStringLiteral("This assistant exports the mail of Apple Mail to PST, MBOX, EML and other files. "
                     "Choose what to export:"),
      this));
  sourceGroup_ = new QButtonGroup(this);
  customGroup_ = new QButtonGroup(this);
  auto* standard = new QRadioButton(QStringLiteral("My Apple Mail library (~/Library/Mail)"), this);
  auto* other = new QRadioButton(QStringLiteral("Another source:"), this);
  auto* archive = new QRadioButton(QStringLiteral("The root folder of an Apple Mail mailbox archive"), this);
  auto* elsewhere = new QRadioButton(QStringLiteral("An Apple Mail library folder elsewhere on disk"), this);
  // The ids 0 and 1 given here are what sourceSelectionIndex and customSelectionIndex return and
  // what clickNext branches on, so they must stay in step with those methods.
  sourceGroup_->addButton(standard, 0);
  sourceGroup_->addButton(other, 1);
  customGroup_->addButton(archive, 0);
  customGroup_->addButton(elsewhere, 1);
  // One button per group is checked from the start, and an exclusive group keeps one checked, so
  // checkedId never yields its "none" value of -1 here.
  standard->setChecked(true);
  archive->setChecked(true);
  layout->addWidget(standard);
  layout->addWidget(other);
  auto* sub = new QVBoxLayout;
  sub->setContentsMargins(24, 0, 0, 0);
  sub->addWidget(archive);
  sub->addWidget(elsewhere);
  layout->addLayout(sub);
  layout->addSpacing(12);
  layout->addWidget(WrappedLabel(
      QStringLiteral("If your library cannot be read where it is, choose its \"Library/Mail\" folder with "
                     "Browse."),
      this));
  dropTarget_ = new MailDBViewDnD(this, QStringLiteral("Or drop a \"Library/Mail\" folder here."), this);
  // Only a folder the page will use lights the target.
  dropTarget_->setAcceptsFolder(
      [](const QString& folder) { return IsFolderEndingIn(QDir::cleanPath(folder), QStringLiteral("Library/Mail")); });
  layout->addWidget(dropTarget_, 1);  // the room the texts leave
  noLibraryNote_ = WrappedLabel(
      QStringLiteral("There is no Apple Mail library in your home folder (~/Library/Mail). On Linux the library is "
                     "usually a copy from a Mac: choose it under \"Another source\", with Browse, or drop its "
                     "\"Library/Mail\" folder above."),
      this);
  noLibraryNote_->setObjectName(QStringLiteral("noLibraryNote"));
  layout->addWidget(noLibraryNote_);
  dropTarget_->setMinimumHeight(80);  // a target easy to hit
  accountsNote_ = WrappedLabel(
      QStringLiteral("Your \"Library/Accounts\" folder cannot be read, so the names of your accounts may be "
                     "missing."),
      this);
  accountsButton_ = new QPushButton(QStringLiteral("&Accounts Folder..."), this);
  auto* accountsRow = new QHBoxLayout;
  accountsRow->addWidget(accountsNote_, 1);
  accountsRow->addWidget(accountsButton_, 0, Qt::AlignTop);
  layout->addLayout(accountsRow);
  feedbackButton_ = new QPushButton(QStringLiteral("&Give feedback"), this);
  feedbackButton_->setVisible(FeedbackEnabled());
  auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
  auto* next = new QPushButton(QStringLiteral("&Next"), this);
  next->setDefault(true);
  next_ = next;
  layout->addLayout(MakeButtonRow({browse, next}, {feedbackButton_}));
  // idClicked comes from clicks, not from setChecked. The preselection in postLoadSubView
  // therefore leaves sourcePicked_ false, and only the user's own pick stops it from being applied
  // again.
  connect(sourceGroup_, &QButtonGroup::idClicked, this, [this] {
    sourcePicked_ = true;
    refreshEnabled();
  });
  connect(customGroup_, &QButtonGroup::idClicked, this, [this] { sourcePicked_ = true; });
  // The keys held now, as the click is handled.
  connect(next, &QPushButton::clicked, this, [this] { clickNext(QGuiApplication::queryKeyboardModifiers()); });
  connect(browse, &QPushButton::clicked, this, &WelcomeViewController::clickBrowse);
  connect(feedbackButton_, &QPushButton::clicked, this, &WelcomeViewController::clickGiveFeedback);
  connect(accountsButton_, &QPushButton::clicked, this, &WelcomeViewController::clickLoadAccounts);
  // One sheet is made for the life of the page and reused; clickLoadAccounts fills and opens it,
  // and its two buttons report back through these connections.
  accessSheet_ = new FolderAccessSheet(this);
  connect(accessSheet_->browseButton(), &QPushButton::clicked, this, &WelcomeViewController::clickBrowseAccounts);
  connect(accessSheet_->cancelButton(), &QPushButton::clicked, this, &WelcomeViewController::clickCancel);
  // Focus given to the page lands on Next, so Enter goes on at once.
  setFocusProxy(next);
  refreshEnabled();
  refreshAccountsAccess();
}

// The two lower choices can be used only under "Another source". Disabling them keeps their
// checked state, so the earlier pick is back when the source is switched again.
void WelcomeViewController::refreshEnabled() {
  const bool custom = sourceSelectionIndex() == 1;
  for (QAbstractButton* b : customGroup_->buttons()) b->setEnabled(custom);
}

namespace {
// The library whose accounts the page's accounts choice names: the one the user dealt with
// last, else the home folder's.
QString AccountsLibrary() {
  return LibraryInView().isEmpty() ? HomePath(QStringLiteral("Library/Mail")) : LibraryInView();
}
}  // namespace

// Shows or hides the accounts note and its button for the library now in view. It has to be called
// again whenever that library or its accounts folder may have changed, as the page does on arrival
// and after a new accounts folder is taken.
void WelcomeViewController::refreshAccountsAccess() {
  // Nothing here asks for leave to read a folder: the sheet is offered where the accounts
  // folder of the library is one this user may not read, or where a library has none and so
  // shows its accounts by their identifiers.
  const QString library = AccountsLibrary();
  const QString folder = AccountsFolderFor(library);
  const bool denied = AppServices().FolderAccessDenied(folder);
  // Denied is ruled out first, so the two texts exclude each other. A library folder that does not
  // exist counts as neither: without ~/Library/Mail and with nothing else in view, the note stays
  // hidden unless the accounts folder itself is denied.
  const bool missing = !denied && QFileInfo(library).isDir() && !QFileInfo(folder).isDir();
  if (denied)
    accountsNote_->setText(QStringLiteral("Your \"Library/Accounts\" folder cannot be read, so the names of your "
                                          "accounts may be missing."));
  else if (missing)
    accountsNote_->setText(WrappablePaths(
        QStringLiteral("The library %1 has no accounts folder, so its accounts are shown by their identifiers. To "
                       "name them, choose the \"Accounts\" folder that came with it.")
            .arg(ShownPath(library))));
  accountsNote_->setVisible(denied || missing);
  accountsButton_->setVisible(denied || missing);
}

void WelcomeViewController::setSourceSelectionIndex(int index) {
  // Any index other than 0 selects the second button, so 1 and 5 have the same effect.
  if (QAbstractButton* b = sourceGroup_->button(index == 0 ? 0 : 1)) b->setChecked(true);
  // Needed because setChecked does not emit idClicked, so the handler that normally refreshes the
  // lower choices does not run.
  refreshEnabled();
}

int WelcomeViewController::sourceSelectionIndex() const { return sourceGroup_->checkedId(); }

void WelcomeViewController::setCustomSelectionIndex(int index) {
  if (QAbstractButton* b = customGroup_->button(index == 0 ? 0 : 1)) b->setChecked(true);
}

int WelcomeViewController::customSelectionIndex() const { return customGroup_->checkedId(); }

// Runs the same way whether the page is reached forwards or backwards. What depends on the disk or
// on settings is looked up afresh here, since it may have changed since the constructor ran.
void WelcomeViewController::postLoadSubView(bool) {
  feedbackButton_->setVisible(FeedbackEnabled());
  refreshAccountsAccess();
  const bool noLibrary = !QFileInfo(HomePath(QStringLiteral("Library/Mail"))).isDir();
  noLibraryNote_->setVisible(noLibrary);
  // Without a library in the home folder the note points to "Another source": it is chosen
  // already, until the user picks a source.
  if (noLibrary && !sourcePicked_) {
    setSourceSelectionIndex(1);
    setCustomSelectionIndex(1);
  }
  if (WizardController* wizard = WizardController::getSingleton()) {
    // The reset comes before the write below, so that the entry set for this visit is not subject
    // to it.
    wizard->resetData();
    wizard->stateData()[kPostFeedbackAction] = 1;
  }
}

void WelcomeViewController::clickNext(Qt::KeyboardModifiers modifiers) {
  QVariantMap* state = WizardState();
  if (!state) return;
  // exchange reads and clears the flag in one step, so a start-up request is announced by one
  // click and not by the next. Holding Alt asks for the announcement on any click.
  if ((modifiers & Qt::AltModifier) || gDiagnosticAtStart.exchange(false))
    AppServices().RunAlert(QStringLiteral("Diagnostic Mode"), QStringLiteral("Diagnostic mode started."));
  // Taken once, before any page change, and used again after it for the mode.
  const int i = sourceSelectionIndex();
  if (i != 0) {
    (*state)[kSourceFormat] = customSelectionIndex() == 0 ? kSourceMailboxArchive : kSourceLibraryFolder;
    GoForward(kMailDBView);
  } else {
    // The standard library takes the same path as a browsed or dropped one, but without a check
    // here that the folder exists.
    localFolderSelectionCompleted(HomePath(QStringLiteral("Library/Mail")));
  }
  (*state)[kWizardMode] = qint64(i);
}

// One button serves two questions: the library first, then the accounts folder for it. The title
// only suggests which; the answer is sorted by how its path ends, so a "Library/Mail" folder is
// taken as a new library even when accounts were asked for.
void WelcomeViewController::clickBrowse() {
  clickCancel();
  // After a library folder was chosen, Browse asks for the accounts folder that names its
  // accounts; the panel's title says so.
  const QString library = ChosenMailFolder();
  const bool accounts = !library.isEmpty();
  // dir() is the parent folder: for "/x/Library/Mail" this gives "/x/Library/Accounts".
  const QString beside = accounts ? QFileInfo(library).dir().filePath(QStringLiteral("Accounts")) : QString();
  // The panel opens at the accounts folder beside the library if there is one, else at the
  // library's parent. With no library chosen it opens at ~/Library/Mail, or at the general dialog
  // folder if that is missing.
  const QString start = accounts ? (QFileInfo(beside).isDir() ? beside : QFileInfo(library).path())
                                 : (QFileInfo(HomePath(QStringLiteral("Library/Mail"))).isDir()
                                        ? HomePath(QStringLiteral("Library/Mail"))
                                        : DialogStartFolder());
  const QString message =
      accounts ? QStringLiteral("Choose the \"Library/Accounts\" folder that names the accounts of %1, and click Open.")
                     .arg(ShownPath(library))
               : QStringLiteral("Choose your \"Library/Mail\" folder and click Open.");
  const QString chosen = AppServices().ChooseFolder(WizardWindow(), message, start, false);
  // After the panel the keyboard goes to Next: Enter goes on, it does not reopen the panel.
  next_->setFocus();
  if (chosen.isEmpty()) return;  // Cancel
  const QString clean = QDir::cleanPath(chosen);
  // The parent is remembered, not the folder itself, so a later panel shows the chosen folder
  // among its neighbours.
  RememberDialogFolder(QFileInfo(clean).path());
  if (IsFolderEndingIn(clean, QStringLiteral("Library/Mail"))) {
    // Remembering the library is what turns the next Browse into the question for its accounts
    // folder.
    SetChosenMailFolder(clean);
    localFolderSelectionCompleted(clean);
    return;
  }
  if (IsFolderEndingIn(clean, QStringLiteral("Library/Accounts"))) {
    // The refusal has already shown its own alert, so nothing more is reported and the earlier
    // choice stays in force.
    if (refuseAccountsFolder(clean)) return;
    // For the library chosen before; without one, for the next library chosen.
    SetChosenAccountsFolder(clean, library);
    refreshAccountsAccess();
    if (accounts) {
      // With "/." added, the path names the same directory but is a different string from the
      // library's plain path.
      localFolderSelectionCompleted(library + QStringLiteral("/."));
      return;
    }
    // Taken: no failure to report, only what comes next.
    AppServices().ShowInformation(WizardWindow(), QStringLiteral("The accounts folder is chosen."),
                            QStringLiteral("%1 names the accounts of the next library you choose. Now choose its "
                                           "\"Library/Mail\" folder with Browse.")
                                .arg(ShownPath(clean)));
    return;
  }
  // An empty path means failure; the refused folder and the reason go along for the alert.
  localFolderSelectionCompleted(QString(), clean, WhyNotALibrary(clean));
}

// Finds one sentence for the alert, going from cheap checks to the costly search and stopping at
// the first that applies. It expects a folder that clickBrowse has already turned down for its
// path; the last sentence below relies on that.
QString WelcomeViewController::WhyNotALibrary(const QString& folder) {
  const QFileInfo info(folder);
  if (!info.exists()) return QStringLiteral("It does not exist.");
  if (!info.isDir()) return QStringLiteral("It is a file, not a folder.");
  if (AppServices().FolderAccessDenied(folder))
    return QStringLiteral("It cannot be read: your user account may not list what it holds.");
  // One level too high: the library is in its "Mail" folder.
  const QString below = QString::fromStdString(UnusedLibraryBelow(folder.toStdString()));
  if (!below.isEmpty())
    return QStringLiteral("It holds a library one level down: choose %1 to read it whole.")
        .arg(ShownPath(below));
  // What the loading would find there; a large folder (the home folder, a disk) is searched
  // for a moment only, as the window waits.
  const auto deadline = std::make_shared<Deadline>();
  const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(folder.toStdString(), deadline);
  // The clock is asked before the result: once the second is over, the search may have been cut
  // short, so its result is not used and the wording speaks only of what lies near the top.
  if (deadline->IsCanceled())
    return QStringLiteral("It is not a library: no Envelope Index or mailbox folders were found near its top.");
  switch (check.check) {
    case kLibraryUnreadable:
      return QStringLiteral("It cannot be read: your user account may not list what it holds.");
    case kLibraryNotFound:
      return QStringLiteral("It is not a library: neither an Envelope Index nor mailbox folders were found in it.");
    default:
      return QStringLiteral("It holds mail, but its path does not end in \"Library/Mail\".");
  }
}

// Unlike clickBrowse, this does not ask for a path ending in "Library/Accounts": any folder that
// passes refuseAccountsFolder is taken, which suits a copy stored under another name.
void WelcomeViewController::clickBrowseAccounts() {
  clickCancel();
  // The accounts of the library the user dealt with last (chosen with Browse, on the library
  // page or loaded), else of the home folder's.
  const QString library = AccountsLibrary();
  const QString beside = QFileInfo(library).dir().filePath(QStringLiteral("Accounts"));
  // Tried in order: the accounts folder beside the library, the library's parent, the general
  // dialog folder. The parent is tested too, since the library in view may no longer be on disk.
  const QString start = QFileInfo(beside).isDir() ? beside : QFileInfo(QFileInfo(library).path()).isDir()
                                                                 ? QFileInfo(library).path()
                                                                 : DialogStartFolder();
  const QString chosen = AppServices().ChooseFolder(
      WizardWindow(), QStringLiteral("Choose your \"Library/Accounts\" folder and click Open."), start, false);
  next_->setFocus();
  if (chosen.isEmpty()) return;  // Cancel
  const QString clean = QDir::cleanPath(chosen);
  RememberDialogFolder(QFileInfo(clean).path());
  if (refuseAccountsFolder(clean)) return;
  // Uses the library read before the panel opened, so the choice belongs to the one whose folder
  // was offered.
  SetChosenAccountsFolder(clean, library);
  refreshAccountsAccess();
}

// Returns true when the folder is unusable, after telling the user why; callers then just return.
// False means nothing was shown and the folder may be stored.
bool WelcomeViewController::refuseAccountsFolder(const QString& clean) {
  QString refusal;
  if (!QFileInfo(clean).isDir()) {
    refusal = QStringLiteral("It does not exist.");
  } else if (AppServices().FolderAccessDenied(clean)) {
    refusal = QStringLiteral("It cannot be read: your user account may not list what it holds.");
  } else {
    int number = 0;
    std::string database;
    try {
      // A result other than 0 is taken as no accounts database. Number and name are required by
      // the call but not used, as only the presence matters here.
      if (AppleMailStoreHelper::DetermineAccountsInfoIn(clean.toStdString(), number, database) != 0)
        refusal = QStringLiteral("It holds no accounts database (a file named like \"Accounts4.sqlite\"): choose "
                                 "the \"Accounts\" folder beside the library's \"Mail\" folder.");
    } catch (const std::exception& e) {
      // A read error becomes part of the alert instead of leaving a slot as an exception.
      refusal = QStringLiteral("It could not be read to the end: %1.").arg(QString::fromLocal8Bit(e.what()));
    }
  }
  if (refusal.isEmpty()) return false;
  AppServices().ShowAlert(WizardWindow(), QStringLiteral("This accounts folder cannot be used."),
                          QStringLiteral("You chose %1. %2").arg(ShownPath(clean), refusal));
  return true;
}

// Applies the same test as the drop target's filter, after the same cleaning, so a folder that
// lights the target is also accepted here as long as it still exists.
void WelcomeViewController::setPath(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  // Any other folder is ignored; a dropped folder is not kept for a later Browse.
  if (!IsFolderEndingIn(clean, QStringLiteral("Library/Mail"))) return;
  localFolderSelectionCompleted(clean);
}

void WelcomeViewController::clickLoadAccounts() {
  accessSheet_->setContent(
      QStringLiteral("This application needs access to your Library/Accounts Folder as illustrated in following "
                     "figure."),
      UsersAccountFolderHint(),
      QStringLiteral("Please click the Browse button and select your Library/Accounts folder in the file dialog. If "
                     "the Accounts folder is not shown, type its path in the dialog's \"Directory\" field, which has "
                     "the keyboard when the dialog opens (for a library copied from a Mac, the \"Accounts\" folder "
                     "beside its \"Mail\" folder; else ~/Library/Accounts), and click Open. The choice names the "
                     "accounts of this library until you choose another library or start over."));
  // open() returns at once, so the answer does not arrive here but through the sheet's buttons, in
  // clickBrowseAccounts or clickCancel.
  accessSheet_->open();
}

void WelcomeViewController::clickCancel() {
  // Does nothing while the sheet is hidden, which lets both browse methods call it first to clear
  // the sheet away before their panel opens.
  if (accessSheet_->isVisible()) accessSheet_->done(QDialog::Rejected);
}

// A non-empty path is stored for the folder page, which is then opened. An empty one builds an
// alert and stays on this page; refused and reason matter only then.
void WelcomeViewController::localFolderSelectionCompleted(const QString& path, const QString& refused,
                                                          const QString& reason) {
  if (path.isEmpty()) {
    const QString mail = ShownPath(HomePath(QStringLiteral("Library/Mail")));
    // Where the home folder holds no library, libraries are copies: the page asks for none in
    // the home folder.
    const bool homeLibrary = QFileInfo(HomePath(QStringLiteral("Library/Mail"))).isDir();
    QString informative =
        homeLibrary
            ? QStringLiteral("Please ensure that you select \"Library/Mail\" folder located in your User Home Directory.")
            : QStringLiteral("Please ensure that you select a \"Library/Mail\" folder.");
    if (!refused.isEmpty()) {
      // Both values go into one arg call, which fills the places in a single pass: a folder whose
      // name contains "%2" is shown as it is. Chained calls would replace inside the path.
      informative += QStringLiteral("\n\nYou chose %1. %2").arg(ShownPath(refused), reason);
    }
    informative += QStringLiteral(
        "\n\nA library elsewhere (a copy from a Mac, whatever its path) or a mailbox archive is exported with "
        "\"Another source\" on this page.");
    // The second argument is the text "%1" itself: the first place receives the folder, and "at
    // %2" becomes "at %1", a fresh place left for SupportSentence to fill.
    const QString support =
        SupportSentence(QStringLiteral("If you are having trouble locating your \"%1\" folder then please contact "
                                       "for support at %2.")
                            .arg(mail, QStringLiteral("%1")));
    // With no support sentence the alert ends after the hint above, without a trailing blank
    // paragraph.
    if (!support.isEmpty()) informative += QStringLiteral("\n\n") + support.trimmed();
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("Failed to Access %1 folder.").arg(mail), informative);
    return;
  }
  if (QVariantMap* state = WizardState()) (*state)[kMailFolderPath] = path;
  GoForward(kFolderView);
}

void WelcomeViewController::clickGiveFeedback() { GoForward(kFeedbackView); }

}  // namespace cvapp
