/*
 * Holds the wizard's pages for choosing a mail source, choosing an output format, running the
 * export and reporting on it. The pages hand data on through the shared map behind WizardState():
 * the source pages store the mail folder, the format page the target and the output folder, and
 * the progress sheet replaces or adds results that the report page then shows. The export runs on
 * a thread owned by the progress sheet, which posts its texts and its end to the main queue, so
 * widgets are touched on the main thread only. That thread must be joined before its outcome is
 * read and before the sheet goes away. Dialogs and desktop calls go through AppServices().
 */
#include "ExportPages.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "AppStartup.h"
#include "PageSupport.h"
#include "FolderTree.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/MainQueue.h"
#include "export/ExportRun.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

namespace {

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// Joins the path to the home folder without asking whether it exists; callers that care test it
// with QFileInfo.
QString HomePath(const QString& relative) {
  return QDir(QString::fromStdString(GetHomeDirectory())).filePath(relative);
}

}  // namespace

// A missing, malformed or non-https address turns feedback off as a whole: the welcome page hides
// its button and Exit on the report page quits directly.
bool FeedbackEnabled() {
  const QUrl address(AppSettings::Instance().value(kFeedbackAddress).toString().trimmed());
  return address.isValid() && address.scheme() == QStringLiteral("https") && !address.host().isEmpty();
}

// ---------------------------------------------------------------------------------------------

namespace {
// Asked for at start; the first Next on the welcome page announces it, once per process.
std::atomic<bool> gDiagnosticAtStart{false};
}  // namespace

bool DiagnosticModeRequested(const QStringList& arguments) {
  if (arguments.contains(QStringLiteral("--diagnostic"))) return true;
  // Only the exact value "1" counts; "true" or "yes" leaves the mode off.
  return qEnvironmentVariable("CORVANE_DIAGNOSTIC") == QStringLiteral("1");
}

void SetDiagnosticModeAtStart(bool on) { gDiagnosticAtStart = on; }

// ---------------------------------------------------------------------------------------------

MailDBViewDnD::MailDBViewDnD(MailDBPathDnDHandler* controller, const QString& text, QWidget* parent)
    : QFrame(parent), controller_(controller) {
  // The style sheets in setHighlighted select by this name, so the border and fill apply to the
  // frame and not to the label inside it. Renaming it here alone would lose the frame.
  setObjectName(QStringLiteral("mailDropTarget"));
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  layout->addWidget(label);
  setHighlighted(false);
}

// Takes exactly one local folder; two folders, a file or a web address give an empty string.
// Cleaning the path drops a trailing slash, so that later tests of the path's end work.
QString MailDBViewDnD::OfferedFolder(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls[0].isLocalFile()) return {};
  const QString path = QDir::cleanPath(urls[0].toLocalFile());
  return QFileInfo(path).isDir() ? path : QString();
}

void MailDBViewDnD::setHighlighted(bool on) {
  highlighted_ = on;
  // A dashed frame marks the target; an acceptable drag over it fills it.
  setStyleSheet(on ? QStringLiteral("#mailDropTarget { border: 2px solid palette(highlight); border-radius: 6px; "
                                    "background: palette(alternate-base); }")
                   : QStringLiteral("#mailDropTarget { border: 2px dashed palette(mid); border-radius: 6px; }"));
}

// Answers a drag: a copy of its one folder, or a refusal. Returns the folder taken.
QString MailDBViewDnD::answerDrag(QDropEvent* event) const {
  QString path = MailDBViewDnD::OfferedFolder(event->mimeData());
  // Without a filter set, a single folder of any kind is accepted.
  if (!path.isEmpty() && accepts_ && !accepts_(path)) path.clear();
  if (path.isEmpty()) {
    event->ignore();
    return {};
  }
  // Forces a copy even where the source proposed a move, so that the source does not take the
  // folder as moved and delete it.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return path;
}

void MailDBViewDnD::dragEnterEvent(QDragEnterEvent* event) {
  // Refused at once, a drag sends no moves and no drop.
  if (!answerDrag(event).isEmpty()) setHighlighted(true);
}

// Repeats the answer for each move but leaves the highlight alone; that belongs to entering,
// leaving and dropping.
void MailDBViewDnD::dragMoveEvent(QDragMoveEvent* event) { answerDrag(event); }

void MailDBViewDnD::dragLeaveEvent(QDragLeaveEvent* event) {
  setHighlighted(false);
  event->accept();
}

void MailDBViewDnD::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the highlight has to be taken off here.
  setHighlighted(false);
  const QString path = answerDrag(event);
  if (!path.isEmpty() && controller_) controller_->setPath(path);
}

// ---------------------------------------------------------------------------------------------

QPixmap UsersAccountFolderHint() {
  // A folder panel drawn in the palette's colours: the home folder's Library opened in the
  // list, Accounts chosen, and Open marked.
  const QSize size(440, 210);
  QPixmap pixmap(size);
  // Leaves the area outside the rounded corners see-through, whatever colour the sheet has.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette pal = QGuiApplication::palette();
  QFont font = QGuiApplication::font();
  font.setPixelSize(12);
  p.setFont(font);
  // The half-pixel shift puts the one-pixel outline on pixel centres, so that antialiasing does
  // not smear it over two pixels.
  const QRectF frame(0.5, 0.5, size.width() - 1, size.height() - 1);
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(pal.color(QPalette::Base));
  p.drawRoundedRect(frame, 6, 6);
  // Title bar with the path of the folder shown.
  const QRectF bar(1, 1, size.width() - 2, 28);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.color(QPalette::Window));
  p.drawRect(bar);
  p.setPen(pal.color(QPalette::WindowText));
  p.drawText(bar.adjusted(12, 0, 0, 0), Qt::AlignVCenter, QStringLiteral("Home  \u203A  Library  \u203A"));
  // Places at the side.
  const QRectF side(1, 29, 110, size.height() - 30);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.color(QPalette::AlternateBase));
  p.drawRect(side);
  p.setPen(pal.color(QPalette::PlaceholderText));
  const QStringList places = {QStringLiteral("Home"), QStringLiteral("Desktop"), QStringLiteral("Documents"),
                              QStringLiteral("Downloads")};
  for (int i = 0; i < places.size(); ++i)
    p.drawText(QRectF(14, 40 + i * 24, 90, 20), Qt::AlignVCenter, places[i]);
  // The Library folder's contents, Accounts chosen.
  const QStringList folders = {QStringLiteral("Accounts"), QStringLiteral("Application Support"),
                               QStringLiteral("Caches"), QStringLiteral("Mail"), QStringLiteral("Preferences")};
  for (int i = 0; i < folders.size(); ++i) {
    // Rows are 22 high at a step of 24, so the first covers 36 to 58 and the second starts at 60.
    const QRectF row(118, 36 + i * 24, 312, 22);
    if (i == 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(pal.color(QPalette::Highlight));
      p.drawRoundedRect(row, 3, 3);
    }
    const QColor ink = pal.color(i == 0 ? QPalette::HighlightedText : QPalette::Text);
    // A small folder shape before the name.
    QPainterPath folder;
    folder.addRoundedRect(QRectF(row.left() + 8, row.top() + 6, 16, 11), 2, 2);
    folder.addRect(QRectF(row.left() + 8, row.top() + 4, 7, 3));
    p.setPen(Qt::NoPen);
    p.setBrush(i == 0 ? ink : pal.color(QPalette::Mid));
    // The tab overlaps the body by one pixel; simplified() merges the two, as the path's odd-even
    // fill would otherwise leave the overlap empty.
    p.drawPath(folder.simplified());
    p.setPen(ink);
    p.drawText(row.adjusted(32, 0, 0, 0), Qt::AlignVCenter, folders[i]);
  }
  // The Open button, ringed.
  const QRectF open(size.width() - 110, size.height() - 40, 80, 26);
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(pal.color(QPalette::Button));
  p.drawRoundedRect(open, 4, 4);
  p.setPen(pal.color(QPalette::ButtonText));
  p.drawText(open, Qt::AlignCenter, QStringLiteral("Open"));
  QPen ring(QColor(214, 69, 65));
  ring.setWidthF(2.5);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(open.adjusted(-8, -6, 8, 6));
  // Rings the chosen first row, which spans 118 to 430 across and 36 to 58 down, with a margin of
  // 4 at the sides and 3 above and below. It has fixed numbers, so it must be moved together with
  // the row.
  p.drawRoundedRect(QRectF(114, 33, 320, 28), 5, 5);
  return pixmap;
}

// Builds an empty sheet; setContent fills it before it is opened. The buttons do nothing by
// themselves: the page that owns the sheet connects them and closes it.
FolderAccessSheet::FolderAccessSheet(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("folderAccessSheet"));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  title_ = MakeTitle(QString(), this);
  // Plain text keeps a "<" or "&" in a title from being read as markup.
  title_->setTextFormat(Qt::PlainText);
  layout->addWidget(title_);
  image_ = new QLabel(this);
  image_->setAlignment(Qt::AlignCenter);
  layout->addWidget(image_);
  layout->addSpacing(6);
  description_ = new QLabel(this);
  description_->setWordWrap(true);
  layout->addWidget(description_);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  browse_ = new QPushButton(QStringLiteral("Browse..."), this);
  browse_->setDefault(true);
  layout->addLayout(MakeButtonRow({cancel_, browse_}));
  setFixedWidth(500);
}

void FolderAccessSheet::setContent(const QString& title, const QPixmap& image, const QString& description) {
  // The original title is kept apart because the label's text gets invisible joiners; title()
  // returns this one.
  titleText_ = title;
  // Paths never break inside ("Library/" and "Accounts" on two lines): a word joiner after
  // each slash.
  title_->setText(QString(title).replace(QLatin1Char('/'), QStringLiteral("/\u2060")));
  image_->setPixmap(image);
  description_->setText(description);
}

QString FolderAccessSheet::title() const { return titleText_; }
QString FolderAccessSheet::description() const { return description_->text(); }

// ---------------------------------------------------------------------------------------------

namespace {
// The Library/Mail folder last chosen in the welcome page's panel, for the life of the process.
QString gChosenMailFolder;

// An existing folder whose cleaned path ends in `tail` ("Library/Mail", "Library/Accounts").
bool IsFolderEndingIn(const QString& cleanPath, const QString& tail) {
  return cleanPath.endsWith(tail) && QFileInfo(cleanPath).isDir();
}
}  // namespace

WelcomeViewController::WelcomeViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Welcome"), this));
  layout->addWidget(WrappedLabel(
      QStringLiteral("This assistant exports the mail of Apple Mail to PST, MBOX, EML and other files. "
                     "Choose what to export:"),
      this));
  // Two separate groups make the inner pair exclusive on its own. Without them the four buttons,
  // sharing one parent, would switch each other off.
  sourceGroup_ = new QButtonGroup(this);
  customGroup_ = new QButtonGroup(this);
  auto* standard = new QRadioButton(QStringLiteral("My Apple Mail library (~/Library/Mail)"), this);
  auto* other = new QRadioButton(QStringLiteral("Another source:"), this);
  auto* archive = new QRadioButton(QStringLiteral("The root folder of an Apple Mail mailbox archive"), this);
  auto* elsewhere = new QRadioButton(QStringLiteral("An Apple Mail library folder elsewhere on disk"), this);
  // The ids given here are the values the two selection indexes return and clickNext compares:
  // source 0 is the home library and 1 another source; custom 0 is an archive and 1 a library
  // elsewhere.
  sourceGroup_->addButton(standard, 0);
  sourceGroup_->addButton(other, 1);
  customGroup_->addButton(archive, 0);
  customGroup_->addButton(elsewhere, 1);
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
  layout->addWidget(dropTarget_);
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
  accountsButton_ = new QPushButton(QStringLiteral("Accounts Folder..."), this);
  auto* accountsRow = new QHBoxLayout;
  accountsRow->addWidget(accountsNote_, 1);
  accountsRow->addWidget(accountsButton_, 0, Qt::AlignTop);
  layout->addLayout(accountsRow);
  layout->addStretch(1);
  feedbackButton_ = new QPushButton(QStringLiteral("Give feedback"), this);
  feedbackButton_->setVisible(FeedbackEnabled());
  auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
  auto* next = new QPushButton(QStringLiteral("Next"), this);
  next->setDefault(true);
  layout->addLayout(MakeButtonRow({browse, next}, {feedbackButton_}));
  // idClicked comes from user clicks only, so setSourceSelectionIndex has to call refreshEnabled
  // itself.
  connect(sourceGroup_, &QButtonGroup::idClicked, this, [this] { refreshEnabled(); });
  // The keys held now, as the click is handled.
  connect(next, &QPushButton::clicked, this, [this] { clickNext(QGuiApplication::queryKeyboardModifiers()); });
  connect(browse, &QPushButton::clicked, this, &WelcomeViewController::clickBrowse);
  connect(feedbackButton_, &QPushButton::clicked, this, &WelcomeViewController::clickGiveFeedback);
  connect(accountsButton_, &QPushButton::clicked, this, &WelcomeViewController::clickLoadAccounts);
  accessSheet_ = new FolderAccessSheet(this);
  // The sheet's Browse runs the same code as the page's own, which closes the sheet before the
  // folder panel opens.
  connect(accessSheet_->browseButton(), &QPushButton::clicked, this, &WelcomeViewController::clickBrowse);
  connect(accessSheet_->cancelButton(), &QPushButton::clicked, this, &WelcomeViewController::clickCancel);
  setFocusProxy(next);
  refreshEnabled();
  refreshAccountsAccess();
}

// The inner pair can be used only while "Another source" is chosen; its selection is kept while
// disabled.
void WelcomeViewController::refreshEnabled() {
  const bool custom = sourceSelectionIndex() == 1;
  for (QAbstractButton* b : customGroup_->buttons()) b->setEnabled(custom);
}

void WelcomeViewController::refreshAccountsAccess() {
  // Nothing here asks for leave to read a folder: the sheet is offered where the accounts
  // folder of the home folder's library is one this user may not read.
  const bool denied = AppServices().FolderAccessDenied(AccountsFolderFor(HomePath(QStringLiteral("Library/Mail"))));
  accountsNote_->setVisible(denied);
  accountsButton_->setVisible(denied);
}

// An index other than 0 selects the second button, so a value out of range never leaves the group
// without a choice.
void WelcomeViewController::setSourceSelectionIndex(int index) {
  if (QAbstractButton* b = sourceGroup_->button(index == 0 ? 0 : 1)) b->setChecked(true);
  refreshEnabled();
}

int WelcomeViewController::sourceSelectionIndex() const { return sourceGroup_->checkedId(); }

void WelcomeViewController::setCustomSelectionIndex(int index) {
  if (QAbstractButton* b = customGroup_->button(index == 0 ? 0 : 1)) b->setChecked(true);
}

int WelcomeViewController::customSelectionIndex() const { return customGroup_->checkedId(); }

// Runs each time the page is shown and looks again at the disk and the settings, so that a library
// copied into place in the meantime removes the note.
void WelcomeViewController::postLoadSubView(bool) {
  feedbackButton_->setVisible(FeedbackEnabled());
  refreshAccountsAccess();
  noLibraryNote_->setVisible(!QFileInfo(HomePath(QStringLiteral("Library/Mail"))).isDir());
  if (WizardController* wizard = WizardController::getSingleton()) {
    // The reset has to come before the next line, or it could wipe the value set there. The report
    // page later sets the same key to 0.
    wizard->resetData();
    wizard->stateData()[kPostFeedbackAction] = 1;
  }
}

void WelcomeViewController::clickNext(Qt::KeyboardModifiers modifiers) {
  QVariantMap* state = WizardState();
  if (!state) return;
  if ((modifiers & Qt::AltModifier) || gDiagnosticAtStart.exchange(false))
    AppServices().RunAlert(QStringLiteral("Diagnostic Mode"), QStringLiteral("Diagnostic mode started."));
  const int i = sourceSelectionIndex();
  // Another source goes through the folder page first: kSourceFormat is 1 for a mailbox archive
  // and 0 for a library. The home library skips that page and goes on with its fixed path.
  if (i != 0) {
    (*state)[kSourceFormat] = customSelectionIndex() == 0 ? 1 : 0;
    GoForward(kMailDBView);
  } else {
    localFolderSelectionCompleted(HomePath(QStringLiteral("Library/Mail")));
  }
  (*state)[kWizardMode] = qint64(i);
}

// Serves two purposes: the first successful choice is the mail folder, and once one was chosen the
// panel asks for the accounts folder. Either kind is accepted in both cases, since the answer is
// judged by the end of its path and not by what was asked.
void WelcomeViewController::clickBrowse() {
  clickCancel();
  // After a library folder was chosen, Browse asks for the accounts folder that names its
  // accounts; the panel's title says so.
  const bool accounts = !gChosenMailFolder.isEmpty();
  const QString beside = accounts ? QFileInfo(gChosenMailFolder).dir().filePath(QStringLiteral("Accounts")) : QString();
  // With /data/Library/Mail chosen earlier, the panel starts at /data/Library/Accounts if that
  // exists, else at /data/Library. With nothing chosen it starts at the home library if there is
  // one, else at the folder last used in a dialog.
  const QString start = accounts ? (QFileInfo(beside).isDir() ? beside : QFileInfo(gChosenMailFolder).path())
                                 : (QFileInfo(HomePath(QStringLiteral("Library/Mail"))).isDir()
                                        ? HomePath(QStringLiteral("Library/Mail"))
                                        : DialogStartFolder());
  const QString message =
      accounts ? QStringLiteral("Choose the \"Library/Accounts\" folder that names the accounts of %1, and click Open.")
                     .arg(QDir::toNativeSeparators(gChosenMailFolder))
               : QStringLiteral("Choose your \"Library/Mail\" folder and click Open.");
  const QString chosen = AppServices().ChooseFolder(WizardWindow(), message, start, false);
  if (chosen.isEmpty()) return;  // Cancel
  const QString clean = QDir::cleanPath(chosen);
  // The parent is remembered, not the folder itself, so that the next panel shows the folder among
  // its neighbours.
  RememberDialogFolder(QFileInfo(clean).path());
  if (IsFolderEndingIn(clean, QStringLiteral("Library/Mail"))) {
    // Kept beyond this page's reset; it is what makes the next Browse ask for accounts.
    gChosenMailFolder = clean;
    localFolderSelectionCompleted(clean);
    return;
  }
  if (IsFolderEndingIn(clean, QStringLiteral("Library/Accounts"))) {
    SetChosenAccountsFolder(clean);
    refreshAccountsAccess();
    // With a library already chosen, the accounts folder completes the pair and the wizard moves
    // on. The added "/." names the same folder by a different string, so the state then holds a
    // path that is not in its cleaned form.
    if (!gChosenMailFolder.isEmpty()) {
      localFolderSelectionCompleted(gChosenMailFolder + QStringLiteral("/."));
      return;
    }
    // No library is known yet, so the empty path leads to the alert, with the reason telling the
    // user what to choose next. The accounts folder stays set all the same.
    localFolderSelectionCompleted(
        QString(), clean,
        QStringLiteral("It is an accounts folder: it is used from now on to name the accounts. Now choose the "
                       "\"Library/Mail\" folder beside it."));
    return;
  }
  localFolderSelectionCompleted(QString(), clean,
                                QStringLiteral("Its path does not end in \"Library/Mail\"."));
}

void WelcomeViewController::setPath(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  // Any other folder is ignored; a dropped folder is not kept for a later Browse.
  if (!IsFolderEndingIn(clean, QStringLiteral("Library/Mail"))) return;
  localFolderSelectionCompleted(clean);
}

// Fills the sheet anew each time and opens it without waiting; the choice itself arrives through
// clickBrowse, connected to the sheet's button.
void WelcomeViewController::clickLoadAccounts() {
  accessSheet_->setContent(
      QStringLiteral("This application needs access to your Library/Accounts Folder as illustrated in following "
                     "figure."),
      UsersAccountFolderHint(),
      QStringLiteral("Please click the Browse button and select your Library/Accounts folder in the file dialog. If "
                     "the Accounts folder is not shown, press Ctrl+L in the dialog, type the folder's path (for a "
                     "library copied from a Mac, the \"Accounts\" folder beside its \"Mail\" folder; else "
                     "~/Library/Accounts) and click Open. The choice holds until the application quits."));
  accessSheet_->open();
}

void WelcomeViewController::clickCancel() {
  // The test makes the call harmless when the sheet is not open, as when the page's own Browse
  // button was clicked.
  if (accessSheet_->isVisible()) accessSheet_->done(QDialog::Rejected);
}

// The common end of every way to choose a library on this page. An empty path means failure: an
// alert is shown and the page stays. Any other path is stored for the pages after this one and the
// wizard goes to the folder view; it is not checked again here.
void WelcomeViewController::localFolderSelectionCompleted(const QString& path, const QString& refused,
                                                          const QString& reason) {
  if (path.isEmpty()) {
    const QString mail = QDir::toNativeSeparators(HomePath(QStringLiteral("Library/Mail")));
    QString informative =
        QStringLiteral("Please ensure that you select \"Library/Mail\" folder located in your User Home Directory.");
    if (!refused.isEmpty()) {
      // Both values go into one arg call, which replaces in a single pass, so a "%2" inside a
      // folder's name is not filled in by mistake.
      informative += QStringLiteral("\n\nYou chose %1. %2").arg(QDir::toNativeSeparators(refused), reason);
    }
    // The second value is itself the text "%1": it puts an open place marker where the contact
    // belongs, for SupportSentence to work on. An empty answer leaves the sentence out.
    const QString support =
        SupportSentence(QStringLiteral("If you are having trouble locating your \"%1\" folder then please contact "
                                       "for support at %2.")
                            .arg(mail, QStringLiteral("%1")));
    if (!support.isEmpty()) informative += QStringLiteral("\n\n") + support.trimmed();
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("Failed to Access %1 folder.").arg(mail), informative);
    return;
  }
  if (QVariantMap* state = WizardState()) (*state)[kMailFolderPath] = path;
  GoForward(kFolderView);
}

void WelcomeViewController::clickGiveFeedback() { GoForward(kFeedbackView); }

// ---------------------------------------------------------------------------------------------

MailDBSelectionViewController::MailDBSelectionViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Choose the Source Folder"), this));
  hint_ = new QTextBrowser(this);
  hint_->setObjectName(QStringLiteral("hintText"));
  // A click on a link in the hint must not replace the hint with another page.
  hint_->setOpenLinks(false);
  layout->addWidget(hint_, 1);
  auto* row = new QHBoxLayout;
  pathField_ = new QLineEdit(this);
  pathField_->setReadOnly(true);
  auto* change = new QPushButton(QStringLiteral("Choose..."), this);
  row->addWidget(pathField_, 1);
  row->addWidget(change);
  layout->addLayout(row);
  accountsHint_ = WrappedLabel(QString(), this);
  accountsHint_->setObjectName(QStringLiteral("accountsHint"));
  layout->addWidget(accountsHint_);
  dropTarget_ = new MailDBViewDnD(this, QStringLiteral("Or drop the folder here."), this);
  layout->addWidget(dropTarget_);
  auto* previous = new QPushButton(QStringLiteral("Previous"), this);
  nextButton_ = new QPushButton(QStringLiteral("Next"), this);
  nextButton_->setDefault(true);
  layout->addLayout(MakeButtonRow({previous, nextButton_}));
  connect(change, &QPushButton::clicked, this, &MailDBSelectionViewController::changeMailLibraryFolderPath);
  connect(previous, &QPushButton::clicked, this, &MailDBSelectionViewController::clickPrevious);
  connect(nextButton_, &QPushButton::clicked, this, &MailDBSelectionViewController::clickNext);
  // Focus starts on Choose, because Next stays disabled until there is a folder.
  setFocusProxy(change);
}

// Coming back leaves the page as the user left it. Going forward sets it up for the kind of source
// chosen on the welcome page, and a path chosen earlier survives only if that kind is the same as
// last time.
void MailDBSelectionViewController::postLoadSubView(bool back) {
  if (!back) {
    nextButton_->setEnabled(false);
    QVariantMap* state = WizardState();
    const int f = state ? state->value(kSourceFormat).toInt() : 0;
    if (f != lastOption_) path_.clear();  // another kind of source forgets the choice
    lastOption_ = f == 1 ? 1 : 0;
    hint_->setHtml(ReadResourceText(lastOption_ == 1 ? QStringLiteral(":/AppleMailMailboxHint.html")
                                             : QStringLiteral(":/AppleMailDBHint.html")));
    hint_->moveCursor(QTextCursor::Start);
    // The folder may have been removed or unmounted since it was chosen, so its existence is
    // tested again.
    nextButton_->setEnabled(!path_.isEmpty() && QFileInfo::exists(path_));
  }
  showPath();
}

// The "~/Desktop" shown for an empty choice is display text only: clickNext reads path_ and does
// nothing while that is empty.
void MailDBSelectionViewController::showPath() {
  pathField_->setText(path_.isEmpty() ? QStringLiteral("~/Desktop") : path_);
  // A mailbox archive has no accounts; a library's are named by the accounts folder in force.
  accountsHint_->setVisible(lastOption_ == 0);
  // Before a folder is chosen, the hint describes what would hold for the home library.
  const QString library = path_.isEmpty() ? HomePath(QStringLiteral("Library/Mail")) : path_;
  const QString folder = AccountsFolderFor(library);
  QString text = QStringLiteral("Account names are read from %1").arg(QDir::toNativeSeparators(folder));
  // The first match decides: a folder chosen by the user is named as such without a test for
  // existence, and only a folder found by rule can be reported as missing.
  if (!ChosenAccountsFolder().isEmpty())
    text += QStringLiteral(" (chosen with Browse on the welcome page).");
  else if (!QFileInfo(folder).isDir())
    text += QStringLiteral(", which does not exist: the accounts are shown by their identifiers.");
  else
    text += QStringLiteral(".");
  accountsHint_->setText(text);
}

// isHidden tells whether the label itself was hidden, so the answer is right even while the whole
// page is not on screen; isVisible would be false then.
QString MailDBSelectionViewController::accountsHint() const { return accountsHint_->isHidden() ? QString() : accountsHint_->text(); }

// Called for a drop and for the panel alike. Unlike the welcome page it does not ask how the path
// ends, since an archive's root folder can have any name.
void MailDBSelectionViewController::setPath(const QString& path) {
  path_ = path;
  nextButton_->setEnabled(!path.isEmpty());
  showPath();
}

bool MailDBSelectionViewController::nextButtonEnabled() const { return nextButton_->isEnabled(); }

QString MailDBSelectionViewController::hintHtml() const { return hint_->toHtml(); }

void MailDBSelectionViewController::changeMailLibraryFolderPath() {
  const QString message = lastOption_ != 0 ? QStringLiteral("Please select desired Mailbox Archive Root folder.")
                                           : QStringLiteral("Please select desired \"Mail\" folder.");
  // "~/Desktop" is only what the field shows; the panel starts at the real folder.
  const QString desktop = HomePath(QStringLiteral("Desktop"));
  // Prefers the current choice, then the desktop folder if it exists, then the folder last used in
  // a dialog.
  const QString start = !path_.isEmpty() ? path_ : QFileInfo(desktop).isDir() ? desktop : DialogStartFolder();
  const QString chosen = AppServices().ChooseFolder(WizardWindow(), message, start, false);
  if (chosen.isEmpty()) return;
  RememberDialogFolder(QFileInfo(QDir::cleanPath(chosen)).path());
  setPath(chosen);
}

void MailDBSelectionViewController::clickNext() {
  if (path_.isEmpty()) return;
  if (QVariantMap* state = WizardState()) (*state)[kMailFolderPath] = path_;
  GoForward(kFolderView);
}

void MailDBSelectionViewController::clickPrevious() { GoBack(kWelcomeView); }

// ---------------------------------------------------------------------------------------------

double ExportProgressPresenter::Percent(int64_t done, int64_t total) {
  // A total of zero, as before a total is set, gives 0 instead of a division by zero. Otherwise 25
  // of 200 gives 12.5, and 300 of 200 is held at 100. Multiplying as a double keeps large byte
  // counts from overflowing.
  if (total <= 0) return 0.0;
  return std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

namespace {

// The engine's side of the sheet: counts and labels kept on the run's thread, texts posted to
// the sheet through the main queue.
class SheetPresenter final : public IProgressPresenter, public ICancelable {
 public:
  // Clears the flag so that a cancel from an earlier run does not end this one at its first check.
  SheetPresenter(ProgressViewController* sheet, bool countsKnown) : sheet_(sheet), countsKnown_(countsKnown) {
    sheet->cancelProgress = false;
  }
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t total) override {
    currentTotal_ = static_cast<int64_t>(total);
    // A new total starts its own count from zero; the overall figures run on until SetOverallTotal
    // is called.
    currentAdvanced_ = currentShown_ = 0;
  }
  void SetOverallTotal(uint64_t total) override {
    overallTotal_ = static_cast<int64_t>(total);
    overallAdvanced_ = overallShown_ = 0;
  }
  // Keeps two figures apart: the sum of the counts, which moves the bars, and the number shown.
  // With known counts they are the same. Without, the number shown goes up by one per call: two
  // calls of 2048 against a total of 8192 put the bar at 50 and show "[ 2 ]" with no total.
  void Advance(uint64_t count) override {
    const auto n = static_cast<int64_t>(count);
    currentAdvanced_ += n;
    currentShown_ = countsKnown_ ? currentAdvanced_ : currentShown_ + 1;
    overallAdvanced_ += n;
    overallShown_ = countsKnown_ ? overallAdvanced_ : overallShown_ + 1;
    QString folder = currentLabel_ + QStringLiteral(" [ ") + QString::number(currentShown_);
    if (countsKnown_) folder += QStringLiteral(" / ") + QString::number(currentTotal_);
    folder += QStringLiteral(" ]");
    QString items = QStringLiteral("Overall: Items [ ") + QString::number(overallShown_);
    if (countsKnown_) items += QStringLiteral(" / ") + QString::number(overallTotal_);
    items += QStringLiteral(" ]");
    const double current = ExportProgressPresenter::Percent(currentAdvanced_, currentTotal_);
    const double overall = ExportProgressPresenter::Percent(overallAdvanced_, overallTotal_);
    // Copied for the closure, so that the main thread never reads a member that the run's thread
    // may be changing.
    const QString overallLabel = overallLabel_;
    // One closure sets all five, so the sheet does not show a new count beside an old bar.
    Post([current, folder, overallLabel, overall, items](ProgressViewController* s) {
      s->setCurrentProgressValue(current);
      s->setCurrentProgressLabel(folder);
      s->setOverallFoldersLabel(overallLabel);
      s->setOverallProgressValue(overall);
      s->setOverallItemsLabel(items);
    });
  }
  // Only stored: the label appears with the next Advance, which builds the text around it.
  void SetCurrentLabel(const std::wstring& label) override { currentLabel_ = QString::fromStdWString(label); }
  void SetOverallLabel(const std::wstring& label) override { overallLabel_ = QString::fromStdWString(label); }
  void PostMessage(const std::wstring& message) override {
    const QString text = QString::fromStdWString(message);
    Post([text](ProgressViewController* s) { s->setProgressMessage(text); });
  }
  void PostFilePath(const std::wstring& path) override {
    const QString text = QString::fromStdWString(path);
    Post([text](ProgressViewController* s) { s->setFilePath(text); });
  }
  // Read directly from the run's thread, not through the queue, so a cancel is seen even while the
  // main thread is busy or waiting in a join.
  bool IsCanceled() override { return sheet_->cancelProgress.load(); }
  void Cancel() override { sheet_->cancelProgress = true; }

 private:
  template <class F>
  void Post(F f) {
    // The closure holds a guarded pointer and tests it when it runs, on the main thread where the
    // sheet is also destroyed. Texts still queued after the sheet is gone are dropped.
    QPointer<ProgressViewController> sheet = sheet_;
    DispatchToMainQueue([sheet, f] {
      if (sheet) f(sheet.data());
    });
  }
  ProgressViewController* sheet_;  // outlives the run: the sheet joins the thread first
  bool countsKnown_;
  int64_t currentTotal_ = 0, overallTotal_ = 0, currentAdvanced_ = 0, overallAdvanced_ = 0;
  int64_t currentShown_ = 0, overallShown_ = 0;
  QString currentLabel_, overallLabel_;
};

QProgressBar* PercentBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(0);
  // The labels beside the bars carry the counts, so the bar's own percentage is switched off.
  bar->setTextVisible(false);
  return bar;
}

// Largest PST size limit the field takes, in gibibytes: far beyond any disk, and shifted by 30
// bits it stays well inside 64 bits.
constexpr int kMaxPSTGiB = 16384;
constexpr int kPreviewLines = 3;

}  // namespace

// Carries the result from the run's thread to the main thread. It is written before the end is
// posted and read only after the join, so it needs no lock.
struct ProgressViewController::RunOutcome {
  ExportRunOutcome run;
};

ProgressViewController::ProgressViewController(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Exporting"));
  GuardSheet(this);
  auto* layout = new QVBoxLayout(this);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("progressMessage"));
  QFont bold = message_->font();
  bold.setBold(true);
  message_->setFont(bold);
  file_ = new QLabel(this);
  currentLabel_ = new QLabel(this);
  currentBar_ = PercentBar(this);
  foldersLabel_ = new QLabel(this);
  itemsLabel_ = new QLabel(this);
  overallBar_ = PercentBar(this);
  // Fixed sizes: the sheet keeps its size as lines come and go. The preview has up to three
  // lines ("From", "Date", "Subject"), the other labels one.
  for (QLabel* l : {message_, file_, currentLabel_, foldersLabel_, itemsLabel_}) {
    l->setFixedWidth(440);
    l->setFixedHeight(l->fontMetrics().lineSpacing() * (l == message_ ? kPreviewLines : 1));
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
  }
  layout->addWidget(message_);
  layout->addWidget(file_);
  layout->addSpacing(8);
  layout->addWidget(currentLabel_);
  layout->addWidget(currentBar_);
  layout->addSpacing(8);
  layout->addWidget(foldersLabel_);
  layout->addWidget(itemsLabel_);
  layout->addWidget(overallBar_);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &ProgressViewController::clickCancel);
  layout->addLayout(MakeButtonRow({cancel}));
  // Fixed at the size the layout asks for but at least 480 wide, so that long file names cannot
  // resize the sheet during a run.
  setFixedSize(sizeHint().expandedTo(QSize(480, 0)));
}

// Destroying a std::thread that is still joinable ends the program, and the presenter holds a
// plain pointer to this sheet, so the run has to be stopped and joined first.
ProgressViewController::~ProgressViewController() { cancelAndWait(); }

namespace {
// The tool tip keeps the full text, not only for the user: the sheet's getters read it back, as
// the label may hold a shortened form.
void SetElided(QLabel* label, const QString& text, int lines = 1, Qt::TextElideMode mode = Qt::ElideMiddle) {
  // Each line elided on its own; lines beyond the label's are left out.
  QStringList shown = ElideLines(label->fontMetrics(), text, label->width(), mode).split(QLatin1Char('\n'));
  if (shown.size() > lines) shown.resize(lines);
  label->setText(shown.join(QLatin1Char('\n')));
  label->setToolTip(text);
}
}  // namespace

void ProgressViewController::setProgressMessage(const QString& text) {
  SetElided(message_, text, kPreviewLines, Qt::ElideRight);
}
void ProgressViewController::setFilePath(const QString& text) { SetElided(file_, text); }
void ProgressViewController::setCurrentProgressLabel(const QString& text) { SetElided(currentLabel_, text); }
void ProgressViewController::setCurrentProgressValue(double percent) {
  // The fraction is cut off, not rounded, so 99.9 shows as 99 and the bar is full only when the
  // count is.
  currentBar_->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
}
void ProgressViewController::setOverallFoldersLabel(const QString& text) { SetElided(foldersLabel_, text); }
void ProgressViewController::setOverallItemsLabel(const QString& text) { SetElided(itemsLabel_, text); }
void ProgressViewController::setOverallProgressValue(double percent) {
  overallBar_->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
}
QString ProgressViewController::progressMessage() const { return message_->toolTip(); }
QString ProgressViewController::currentProgressLabel() const { return currentLabel_->toolTip(); }
QString ProgressViewController::overallItemsLabel() const { return itemsLabel_->toolTip(); }
int ProgressViewController::overallProgressValue() const { return overallBar_->value(); }

// Gathers the request from the wizard's state, clears the sheet, shows it and starts the run on
// its own thread; it returns at once. A second call during a run does nothing, since assigning to
// a joinable thread would end the program.
void ProgressViewController::beginExport() {
  QVariantMap* state = WizardState();
  if (!state || isRunning()) return;
  ExportRunRequest request;
  // Empty entries and nodes without a folder behind them are skipped.
  for (const std::shared_ptr<FolderNodeData>& node : state->value(kSelectedItems).value<FolderNodeList>())
    if (node && node->getFolder()) request.folders.push_back(node->getFolder());
  request.targetFormat = static_cast<ExportTargetFormat>(state->value(kTargetFormat).toInt());
  request.chosenFolder = state->value(kExportPath).toString().toStdString();
  // The settings file can hold values the page would refuse, so the number is bounded again here:
  // -5 becomes 0 and 20000 becomes 16384. Text that is no number reads as 0.
  const qlonglong gib = std::clamp<qlonglong>(AppSettings::Instance().value(kMaxPSTFileSize).toLongLong(), 0, kMaxPSTGiB);
  request.pst.sizeLimit = PSTSizeLimitFromGiB(static_cast<uint64_t>(gib));
  // Source format 1, a mailbox archive, is shown without item totals; other sources show "done /
  // total".
  auto presenter = std::make_shared<SheetPresenter>(this, state->value(kSourceFormat).toInt() != 1);
  // One object serves both roles, and the request's shared pointers keep it alive as long as the
  // thread's closure holds the request.
  request.presenter = presenter;
  request.cancel = presenter;
  for (QLabel* l : {message_, file_, currentLabel_, foldersLabel_, itemsLabel_}) SetElided(l, QString());
  currentBar_->setValue(0);
  overallBar_->setValue(0);
  cancelProgress = false;
  show();
  // Owned jointly by the closure and the sheet, so whichever lets go first does not take the
  // result away from the other.
  auto outcome = std::make_shared<RunOutcome>();
  outcome_ = outcome;
  QPointer<ProgressViewController> self = this;
  // The plain this is needed for the cancel flag and holds because the destructor joins the
  // thread. The guarded pointer is for the closure posted at the end, which may run later than
  // that.
  worker_ = std::thread([request = std::move(request), outcome, self, hook = runStartHookForTests, this] {
    if (hook) hook(cancelProgress);
    outcome->run = RunExport(request);
    DispatchToMainQueue([self] {
      if (self) self->finishRun();
    });
  });
}

// Can be reached twice for one run, from the closure posted by the thread and from cancelAndWait.
// The first call joins and handles the result; the second finds nothing to join and returns.
void ProgressViewController::finishRun() {
  if (!worker_.joinable()) return;
  // After the join the thread has finished writing, so the outcome can be read without a lock.
  worker_.join();
  std::shared_ptr<RunOutcome> outcome = std::move(outcome_);
  // Closes the sheet before any alert or page change, so that neither appears behind it.
  done(0);
  const ExportRunOutcome& run = outcome->run;
  if (!run.started) {
    // The output folder could not be made: the alert, and the format page stays.
    const QString text = QString::fromStdString(run.errorMessage);
    // The first line becomes the alert's message and the rest its details: "A\nB" is split into
    // "A" and "B", and a text without a line break has no details.
    const qsizetype cut = text.indexOf(QLatin1Char('\n'));
    AppServices().ShowAlert(WizardWindow(), cut < 0 ? text : text.left(cut), cut < 0 ? QString() : text.mid(cut + 1));
    return;
  }
  // Everything the report page shows is put into the state before the page is opened. kExportPath
  // held the folder the user chose until now; it is replaced by the folder the run actually wrote
  // to.
  QVariantMap* state = WizardState();
  if (!state) return;
  (*state)[kExportPath] = QString::fromStdString(run.outputFolder);
  (*state)[kExportLogReportPath] = QString::fromStdString(run.logPath);
  (*state)[kExportResult] = static_cast<int>(run.result.status);
  (*state)[kBriefReport] = QString::fromStdWString(run.briefReport);
  // Each line has the form "label: count". The report page finds the number of warnings by reading
  // such a line back, so the separator must stay the same in both places.
  QStringList counts;
  for (const ExportCountLine& line : ExportCountLines(run.result))
    counts << QStringLiteral("%1: %2").arg(QString::fromUtf8(line.label)).arg(line.count);
  (*state)[kExportCounts] = counts;
  QStringList warned;
  for (const std::wstring& item : run.result.warnedItems) warned << QString::fromStdWString(item);
  (*state)[kWarnedItems] = warned;
  GoForward(kReportView);
}

// Blocks the calling thread until the run has noticed the flag and ended. The result is then
// handled like that of a finished run, so this too can store the counts and open the report page.
void ProgressViewController::cancelAndWait() {
  if (!worker_.joinable()) return;
  cancelProgress = true;
  finishRun();
}

// ---------------------------------------------------------------------------------------------

namespace {

struct FormatInfo {
  const char* label;
  int targetFormat;
  const char* hint;
};

// The position in this table is also the button id and the value of outputFormat_. Entry 1 must
// stay the PST file, because setOutputFormat and clickNext test for that number; the export itself
// uses the target value in the second column.
const FormatInfo kFormats[] = {
    {"Archive package for Entourage and Outlook for Mac (.rge)", kTargetArchivePackage,
     "Your Emails will be saved in a Microsoft Entourage Archive along with the folder's hierarchical structure. "
     "This archive can be imported into Microsoft Entourage 2004/2008 or Outlook:mac 2011.\n\nA step by step guide "
     "to importing saved data will also follow."},
    {"Outlook PST file", kTargetPST,
     "Your Emails will be saved in a Microsoft Outlook (Windows) PST File.\n\nThis PST file can be opened with "
     "Microsoft Outlook:mac 2015 or Outlook (Windows) 2003 and later."},
    {"Apple Mail mailbox", kTargetMailboxArchive,
     "Your Emails will be saved as Apple Mail Mailbox. It can be easily imported into Apple Mail. Your email "
     "folder's hierarchical structure will be preserved as it is.\n\nA step by step guide to importing saved data "
     "will follow."},
    {"EML files for Thunderbird or Postbox", kTargetEMLThunderbird,
     "Your emails will be saved as EML (*.eml) files in folder specific manner. It can be easily imported into "
     "Thunderbird or Postbox.\n\nA step by step guide to importing saved data will also follow."},
    {"MBOX files", kTargetMBOX,
     "MBOX file format is a standard mail box file format. It can be used to archive your emails in a portable "
     "format. Many mail applications support import from a MBOX file on variety of platforms. Such as "
     "Thunderbird, Postbox, Apple Mail etc."},
    {"EML files", kTargetEML,
     "EML (*.eml) is the most widely honoured email-file format. It can be used to archive your emails in a "
     "reliable and well known format. Most of the Mailing applications can open or import eml files on variety "
     "of platforms (including smartphones). Such as Thunderbird, Postbox, Apple Mail, Outlook:mac and Outlook "
     "(Windows) etc."},
};
constexpr int kFormatCount = static_cast<int>(std::size(kFormats));

// An index out of range falls back to the last entry: -1 and 6 both give plain EML files.
const FormatInfo& FormatAt(int outputFormat) {
  return outputFormat >= 0 && outputFormat < kFormatCount ? kFormats[outputFormat] : kFormats[kFormatCount - 1];
}

}  // namespace

int FormatViewController::TargetFormatOf(int outputFormat) { return FormatAt(outputFormat).targetFormat; }

FormatViewController::FormatViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Choose the Output Format"), this));
  formats_ = new QButtonGroup(this);
  auto* grid = new QGridLayout;
  for (int i = 0; i < kFormatCount; ++i) {
    auto* b = new QRadioButton(QString::fromUtf8(kFormats[i].label), this);
    formats_->addButton(b, i);
    // Fills columns of three from the top: entry 2 is at row 2 of column 0, entry 4 at row 1 of
    // column 1.
    grid->addWidget(b, i % 3, i / 3);
  }
  layout->addLayout(grid);
  hint_ = WrappedLabel(QString(), this);
  hint_->setObjectName(QStringLiteral("formatHint"));
  hint_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  hint_->setFrameShape(QFrame::StyledPanel);
  hint_->setMargin(8);
  layout->addWidget(hint_);
  pstRow_ = new QWidget(this);
  auto* pstColumn = new QVBoxLayout(pstRow_);
  pstColumn->setContentsMargins(0, 0, 0, 0);
  auto* pst = new QHBoxLayout;
  auto* pstLabel = new QLabel(QStringLiteral("Split the PST file at"), pstRow_);
  pst->addWidget(pstLabel);
  pstSize_ = new QLineEdit(pstRow_);
  pstSize_->setObjectName(QStringLiteral("pstSize"));
  pstSize_->setPlaceholderText(QStringLiteral("no limit"));
  pstSize_->setMaxLength(12);
  pstSize_->setFixedWidth(pstSize_->fontMetrics().horizontalAdvance(QStringLiteral("no limit 00")) + 16);
  pstLabel->setBuddy(pstSize_);
  // A stored 0, or a value outside the range, leaves the field empty, so that the placeholder "no
  // limit" shows.
  const int stored = AppSettings::Instance().value(kMaxPSTFileSize).toInt();
  if (stored > 0 && stored <= kMaxPSTGiB) pstSize_->setText(QString::number(stored));
  pst->addWidget(pstSize_);
  pst->addWidget(new QLabel(QStringLiteral("GiB (whole GiB up to 16384; empty or 0: no limit)"), pstRow_));
  pst->addStretch(1);
  pstColumn->addLayout(pst);
  pstError_ = WrappedLabel(QString(), pstRow_);
  pstError_->setObjectName(QStringLiteral("pstSizeError"));
  pstError_->hide();
  pstColumn->addWidget(pstError_);
  layout->addWidget(pstRow_);
  layout->addStretch(1);
  // The whole entry is checked when it is finished, never each keystroke.
  connect(pstSize_, &QLineEdit::editingFinished, this, [this] { commitPSTSize(); });
  // The message refers to the text as it was when checked, so it goes away as soon as that text is
  // edited.
  connect(pstSize_, &QLineEdit::textEdited, this, [this] { pstError_->hide(); });
  auto* previous = new QPushButton(QStringLiteral("Previous"), this);
  auto* next = new QPushButton(QStringLiteral("Next"), this);
  next->setDefault(true);
  layout->addLayout(MakeButtonRow({previous, next}));
  connect(formats_, &QButtonGroup::idClicked, this, &FormatViewController::setOutputFormat);
  connect(previous, &QPushButton::clicked, this, &FormatViewController::clickPrevious);
  connect(next, &QPushButton::clicked, this, &FormatViewController::clickNext);
  // One sheet serves all runs started from this page; beginExport clears it each time.
  progress_ = new ProgressViewController(this);
  // Comes last because it writes to the hint and the PST row, which have to exist by then.
  setOutputFormat(0);
}

// Returns false and leaves gibibytes untouched for text that is not a whole number in range.
// Blanks around the number are ignored, and an empty field means 0, no limit.
bool FormatViewController::ParsePSTSize(const QString& text, int& gibibytes) {
  const QString t = text.trimmed();
  if (t.isEmpty()) {
    gibibytes = 0;
    return true;
  }
  // Five digits hold the largest value allowed and cannot overflow the int below: the highest
  // possible sum is 99999. Leading zeros count, so "00016" gives 16 and "000016" is refused.
  if (t.size() > 5) return false;
  int value = 0;
  for (QChar c : t) {
    // Takes ASCII digits only, so a sign, a decimal point or digits of another script are refused.
    // "250" builds up as 2, 25, 250.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    value = value * 10 + (c.unicode() - '0');
  }
  if (value > kMaxPSTGiB) return false;
  gibibytes = value;
  return true;
}

// Stores the size only if it can be read. After a bad entry the setting keeps its earlier value
// and the message stays until the field is edited or passes the check.
bool FormatViewController::commitPSTSize() {
  int gib = 0;
  if (!ParsePSTSize(pstSize_->text(), gib)) {
    pstError_->setText(QStringLiteral("\"%1\" is not a size the PST file can be split at: enter a whole number of GiB "
                                      "from 1 to 16384, or leave the field empty (or 0) for no limit.")
                           .arg(pstSize_->text().trimmed()));
    pstError_->show();
    return false;
  }
  pstError_->hide();
  AppSettings::Instance().setValue(kMaxPSTFileSize, gib);
  return true;
}

QString FormatViewController::pstSizeError() const { return pstError_->isHidden() ? QString() : pstError_->text(); }

void FormatViewController::setOutputFormat(int format) {
  outputFormat_ = format;
  // Checking the button in code does not emit idClicked, so this does not call itself again. It
  // must come before the focus line, which asks the group for its checked button.
  if (QAbstractButton* b = formats_->button(format)) b->setChecked(true);
  // Keyboard focus starts on the chosen format.
  setFocusProxy(formats_->checkedButton());
  hint_->setText(QString::fromUtf8(FormatAt(format).hint));
  // The split size applies to format 1 alone, the PST file.
  pstRow_->setVisible(format == 1);
}

QString FormatViewController::outputFormatHint() const { return hint_->text(); }

bool FormatViewController::hidePSTPreference() const { return pstRow_->isHidden(); }

void FormatViewController::clickNext() {
  QVariantMap* state = WizardState();
  if (!state) return;
  (*state)[kTargetFormat] = TargetFormatOf(outputFormat_);
  // Checked before the folder panel opens, so that a bad size does not cost the user a folder
  // choice; the cursor goes back to the field. A bad size left behind under another format does
  // not hold up the export.
  if (outputFormat_ == 1 && !commitPSTSize()) {
    pstSize_->setFocus();
    return;
  }
  const QString folder = AppServices().ChooseFolder(
      WizardWindow(), QStringLiteral("Select a folder to save exported data:"), DialogStartFolder(), true);
  if (folder.isEmpty()) return;
  // Here the folder itself is remembered and not its parent, so the next export's panel opens
  // inside it.
  RememberDialogFolder(folder);
  (*state)[kExportPath] = folder;
  // Returns while the run goes on behind the sheet; the move to the report page comes from
  // finishRun.
  progress_->beginExport();
}

void FormatViewController::clickPrevious() { GoBack(kFolderView); }

void FormatViewController::cancelAndWaitBackgroundWork() { progress_->cancelAndWait(); }

// ---------------------------------------------------------------------------------------------

namespace {
// Each is set once its guide was launched and lasts for the life of the process, so a second
// export to the same format does not open the guide again.
bool gOutlookGuideOpened = false;
bool gAppleGuideOpened = false;
QString gGuideFolder;

// What the output is called on the report page.
QString OutputName(int targetFormat) {
  switch (targetFormat) {
    case kTargetPST: return QStringLiteral("PST file");
    case kTargetMBOX: return QStringLiteral("MBOX files");
    case kTargetArchivePackage: return QStringLiteral("archive package");
    case kTargetMailboxArchive: return QStringLiteral("Apple Mail mailboxes");
    // Covers both EML targets, the plain one and the one for Thunderbird.
    default: return QStringLiteral("EML files");
  }
}
}  // namespace

void ReportViewController::setGuideFolder(const QString& folder) { gGuideFolder = folder; }

// Tried in order: a folder set by setGuideFolder, "guides" beside the program, then the installed
// place. For a program in /usr/bin the last is /usr/share/corvane-mail-export/guides. That one is
// returned without a test, so a missing guide shows up when it is opened.
QString ReportViewController::guideFolder() {
  if (!gGuideFolder.isEmpty()) return gGuideFolder;
  // Beside the program in a build, under share/ once installed.
  const QString dir = QCoreApplication::applicationDirPath();
  const QString beside = QDir(dir).filePath(QStringLiteral("guides"));
  if (QFileInfo(beside).isDir()) return beside;
  return QDir::cleanPath(dir + QStringLiteral("/../share/corvane-mail-export/guides"));
}

QString ReportViewController::GuideNameFor(int targetFormat) {
  switch (targetFormat) {
    case kTargetEMLThunderbird: return QStringLiteral("Thunderbird Import Guide Email Only.pdf");
    case kTargetArchivePackage: return QStringLiteral("Outlook Import Guide Email Only.pdf");
    case kTargetMailboxArchive: return QStringLiteral("Apple Import Guide Email Only.pdf");
    // PST, MBOX and plain EML have no guide; launchGuide stops on the empty name.
    default: return {};
  }
}

ReportViewController::ReportViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  picture_ = new QLabel(this);
  picture_->setFixedSize(48, 48);
  title_ = MakeTitle(QString(), this);
  title_->setObjectName(QStringLiteral("reportTitle"));
  head->addWidget(picture_);
  head->addWidget(title_, 1);
  layout->addLayout(head);
  outcome_ = WrappedLabel(QString(), this);
  outcome_->setObjectName(QStringLiteral("reportOutcome"));
  // The outcome lists names of mail items, which may contain "<" or "&"; as plain text they are
  // shown unchanged.
  outcome_->setTextFormat(Qt::PlainText);
  outcome_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(outcome_);
  report_ = new QTextBrowser(this);
  report_->setObjectName(QStringLiteral("briefReport"));
  // The log's lines as they are: its banners never wrap; long lines scroll.
  report_->setLineWrapMode(QTextEdit::NoWrap);
  // A log's columns and banners read best in the fixed-width font, which also fits the
  // banner in the window's default width.
  report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(report_, 1);
  footer1_ = WrappedLabel(QString(), this);
  footer2_ = WrappedLabel(QString(), this);
  // Lets the user copy the paths shown in the footers.
  for (QLabel* l : {footer1_, footer2_}) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* reveal = new QPushButton(QStringLiteral("Show Output"), this);
  auto* openLog = new QPushButton(QStringLiteral("Open Log"), this);
  auto* saveLog = new QPushButton(QStringLiteral("Save Log As..."), this);
  auto* row1 = new QHBoxLayout;
  row1->addWidget(footer1_, 1);
  row1->addWidget(reveal, 0, Qt::AlignBottom);
  auto* row2 = new QHBoxLayout;
  row2->addWidget(footer2_, 1);
  row2->addWidget(openLog, 0, Qt::AlignBottom);
  row2->addWidget(saveLog, 0, Qt::AlignBottom);
  layout->addLayout(row1);
  layout->addLayout(row2);
  auto* startOver = new QPushButton(QStringLiteral("Start Over"), this);
  auto* exitButton = new QPushButton(QStringLiteral("Exit"), this);
  exitButton->setDefault(true);
  layout->addLayout(MakeButtonRow({startOver, exitButton}));
  connect(reveal, &QPushButton::clicked, this, &ReportViewController::locateArchive);
  connect(openLog, &QPushButton::clicked, this, &ReportViewController::locateLogReport);
  connect(saveLog, &QPushButton::clicked, this, &ReportViewController::saveLogReport);
  connect(startOver, &QPushButton::clicked, this, &ReportViewController::clickStartOver);
  connect(exitButton, &QPushButton::clicked, this, &ReportViewController::clickExit);
  setFocusProxy(exitButton);
}

// Builds the whole page from the state that finishRun left, then opens the import guide unless the
// run failed.
void ReportViewController::postLoadSubView(bool) {
  QVariantMap* state = WizardState();
  if (!state) return;
  report_->setPlainText(state->value(kBriefReport).toString());
  const int target = state->value(kTargetFormat).toInt();
  // The outcome first, in the command line's counts; the items written with a warning are
  // named, the first few here and all of them in the log.
  QStringList outcome;
  const QStringList counts = state->value(kExportCounts).toStringList();
  const QStringList warned = state->value(kWarnedItems).toStringList();
  qint64 warnedCount = 0;
  for (const QString& line : counts) {
    outcome << line;
    // The number is read back from the text: in "Written with warnings: 12" the colon is at
    // position 21, and skipping it and the blank leaves "12". A changed label would leave the
    // count at 0 and hide the list.
    if (line.startsWith(QStringLiteral("Written with warnings: ")))
      warnedCount = line.mid(line.indexOf(QLatin1Char(':')) + 2).toLongLong();
  }
  if (warnedCount > 0) {
    outcome << QString() << QStringLiteral("The items written with warnings:");
    for (const QString& item : warned) outcome << QStringLiteral("  • ") + item;
    // The list of names can be shorter than the count: with 12 warnings and 5 names the last line
    // speaks of 7 more.
    outcome << (warnedCount > warned.size()
                    ? QStringLiteral("%1 more are named in the log report (look for WARNING).").arg(warnedCount - warned.size())
                    : QStringLiteral("The log report says why (look for WARNING)."));
  }
  outcome_->setText(outcome.join(QLatin1Char('\n')));
  outcome_->setVisible(!outcome.isEmpty());
  // Path and format name go into one arg call, so a percent sign followed by a digit in the path
  // is not taken for a place marker.
  footer1_->setText(QStringLiteral("Exported %1 saved at following path:\n%2")
                        .arg(target == kTargetPST || target == kTargetArchivePackage
                                 ? QStringLiteral("%1 is").arg(OutputName(target))
                                 : QStringLiteral("%1 are").arg(OutputName(target)),
                             state->value(kExportPath).toString()));
  footer2_->setText(QStringLiteral("A detailed Log Report is saved at following path:\n%1")
                        .arg(state->value(kExportLogReportPath).toString()));
  const int result = state->value(kExportResult).toInt();
  // Outcomes by the run's status; any other value leaves picture and title as they were.
  static const struct {
    QStyle::StandardPixmap picture;
    const char* title;
  } kOutcomes[] = {
      {QStyle::SP_DialogApplyButton, "Export Process Completed Successfully."},
      {QStyle::SP_DialogCancelButton, "Operation aborted. Data was Partially exported."},
      {QStyle::SP_MessageBoxCritical, "Export failed."},
      {QStyle::SP_MessageBoxWarning, "Operation Completed with Warnings. Please see log for details."},
  };
  // The status is the index into the table, so the order of its entries has to follow the status
  // values.
  if (result >= 0 && result < static_cast<int>(std::size(kOutcomes))) {
    picture_->setPixmap(style()->standardIcon(kOutcomes[result].picture).pixmap(48));
    title_->setText(QString::fromUtf8(kOutcomes[result].title));
  }
  // Status 2 is the failed run, which leaves nothing to import. A cancelled run still opens the
  // guide, as part of the mail was exported.
  if (result != 2) launchGuide(target);
  (*state)[kPostFeedbackAction] = 0;
}

void ReportViewController::launchGuide(int targetFormat) {
  const QString name = GuideNameFor(targetFormat);
  if (name.isEmpty()) return;
  // Thunderbird's guide has no flag, so the pointer is null and the guide opens after each such
  // export.
  bool* opened = targetFormat == kTargetArchivePackage  ? &gOutlookGuideOpened
                 : targetFormat == kTargetMailboxArchive ? &gAppleGuideOpened
                                                          : nullptr;
  if (opened) {
    if (*opened) return;
    *opened = true;
  }
  // The flag is already set at this point, so a guide that cannot be opened raises its alert once
  // and is not tried again for the next export.
  const QString path = QDir::cleanPath(QDir(guideFolder()).filePath(name));
  if (!AppServices().OpenPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The import guide could not be opened."), path);
}

QString ReportViewController::reportTitle() const { return title_->text(); }
QString ReportViewController::report() const { return report_->toPlainText(); }
QString ReportViewController::outcome() const { return outcome_->isHidden() ? QString() : outcome_->text(); }
QString ReportViewController::footer1() const { return footer1_->text(); }
QString ReportViewController::footer2() const { return footer2_->text(); }

void ReportViewController::locateArchive() {
  // Without a wizard state the path is empty; a false answer for it leads to the same alert as a
  // folder that cannot be shown.
  const QString path = WizardState() ? WizardState()->value(kExportPath).toString() : QString();
  if (!AppServices().RevealPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The output folder could not be shown."), path);
}

void ReportViewController::locateLogReport() {
  const QString path = WizardState() ? WizardState()->value(kExportLogReportPath).toString() : QString();
  if (!AppServices().OpenPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The log report could not be opened."), path);
}

void ReportViewController::saveLogReport() {
  const QString log = WizardState() ? WizardState()->value(kExportLogReportPath).toString() : QString();
  const QString desktop = HomePath(QStringLiteral("Desktop"));
  const QString folder = QFileInfo(desktop).isDir() ? desktop : DialogStartFolder();
  // Proposes the log's own file name, on the desktop if there is one, else in the folder last used
  // in a dialog.
  const QString target = AppServices().ChooseSaveFile(WizardWindow(), QDir(folder).filePath(QFileInfo(log).fileName()),
                                                      QStringLiteral("Text files (*.txt)"));
  if (target.isEmpty()) return;
  if (QFileInfo::exists(target)) {
    if (!AppServices().Confirm(WizardWindow(),
                               QStringLiteral("\"%1\" already exists. Do you want to replace it?")
                                   .arg(QFileInfo(target).fileName()),
                               QStringLiteral("Replace")))
      return;
  }
  // Copy beside the target first, so that a failed copy leaves the existing file as it was.
  const QString temp = target + QStringLiteral(".part");
  // QFile::copy refuses to write over an existing file, so a part file left by an earlier attempt
  // would make this copy fail.
  QFile::remove(temp);
  QFile source(log);
  QString why;
  bool ok = source.copy(temp);
  if (!ok) why = source.errorString();
  // QFile::rename does not replace an existing file, so the old one has to be removed first. This
  // happens only after the copy is complete.
  if (ok && QFileInfo::exists(target)) {
    QFile old(target);
    ok = old.remove();
    if (!ok) why = old.errorString();
  }
  if (ok) {
    QFile copy(temp);
    ok = copy.rename(target);
    if (!ok) why = copy.errorString();
  }
  if (!ok) {
    QFile::remove(temp);
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("Error while saving report !"),
                            QStringLiteral("%1 could not be written: %2").arg(QDir::toNativeSeparators(target), why));
  }
}

void ReportViewController::clickStartOver() { GoBack(kWelcomeView); }

void ReportViewController::clickExit() {
  if (!FeedbackEnabled()) {
    AppServices().Quit();
    return;
  }
  // Feedback is asked for at most once in 86400 seconds, a day. With the last one on Monday at
  // 10:00, Exit on Tuesday at 09:00 quits and at 11:00 opens the feedback page. Without a stored
  // date the value is not valid and the page opens.
  const QDateTime last = AppSettings::Instance().value(kLastFeedbackDate).toDateTime();
  if (last.isValid() && QDateTime::currentDateTime() <= last.addSecs(86400)) {
    AppServices().Quit();
    return;
  }
  GoForward(kFeedbackView);
}

}  // namespace cvapp
