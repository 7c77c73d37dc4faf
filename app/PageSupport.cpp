/*
 * Gives the wizard's pages their shared helpers for building widgets, changing state, remembering
 * folders and preparing text. Chosen folders live in variables that last until ForgetChosenFolders
 * or the end of the process, while the panels' last folders go to the settings. A path for display
 * passes through ShownPath and then WrappablePaths, and WithoutPathWrapMarks takes their marks off
 * again when text is copied. The event filters here are children of the widgets they serve and are
 * destroyed with them.
 */
#include "PageSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>

#include "AppStartup.h"
#include "Wizard.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/text/OutputNaming.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

QLabel* MakeTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.35);
  font.setBold(true);
  title->setFont(font);
  title->setWordWrap(true);
  return title;
}

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

QLabel* MakeSheetMessage(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("progressMessage"));
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

// The stretch takes the spare room, so left stays at the left edge and the buttons sit at the
// right in the order given. The row has no parent until the caller adds it to a layout.
QHBoxLayout* MakeButtonRow(std::initializer_list<QPushButton*> buttons, std::initializer_list<QWidget*> left) {
  auto* row = new QHBoxLayout;
  for (QWidget* w : left) row->addWidget(w);
  row->addStretch(1);
  for (QPushButton* b : buttons) row->addWidget(b);
  return row;
}

// A file that cannot be opened gives the same empty string as an empty file.
QString ReadResourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QWidget* WizardWindow() {
  WizardController* wizard = WizardController::getSingleton();
  return wizard ? wizard->wizardWindow() : nullptr;
}

// Points at the wizard's own map, so writes through it change the shared state. Null without a
// wizard, which callers have to test.
QVariantMap* WizardState() {
  WizardController* wizard = WizardController::getSingleton();
  return wizard ? &wizard->stateData() : nullptr;
}

// The name goes into the shared state before the call, as SetNextState takes no argument. Without
// a wizard nothing happens.
void GoForward(const QString& stateName) {
  if (WizardController* wizard = WizardController::getSingleton()) {
    wizard->stateData()[kNextState] = stateName;
    wizard->SetNextState();
  }
}

void GoBack(const QString& stateName) {
  if (WizardController* wizard = WizardController::getSingleton()) {
    wizard->stateData()[kPreviousState] = stateName;
    wizard->SetPreviousState();
  }
}

QString HomePath(const QString& relative) {
  return QDir(QString::fromStdString(GetHomeDirectory())).filePath(relative);
}

QString SupportAddress() {
  std::shared_ptr<IAppInfo> info = CopyAppInfo(GetAppInfoHolder());
  return info ? QString::fromStdString(info->GetSupportAddress()).trimmed() : QString();
}

// The leading space lets the result be appended straight to a finished sentence. Without an
// address the result is empty, so no sentence with a gap is shown. The sentence needs a %1 for the
// address.
QString SupportSentence(const QString& sentence) {
  const QString address = SupportAddress();
  return address.isEmpty() ? QString() : QStringLiteral(" ") + sentence.arg(address);
}

namespace {
// Empty when no accounts folder is chosen; gChosenAccountsFor matters only while this is set.
QString gChosenAccountsFolder;
QString gChosenAccountsFor;  // cleaned library path; "" for the next library chosen
QString gChosenMailFolder;
QString gLibraryInView;
// Two keys, so that choosing an output folder does not move the starting point of the other
// panels.
const QString kLastDialogFolder = QStringLiteral("lastDialogFolder");
const QString kLastOutputDialogFolder = QStringLiteral("lastOutputDialogFolder");

// "…/Library/Mail/." and "…/Library/Mail/" name the same library as "…/Library/Mail".
QString SameLibrary(const QString& path) { return path.isEmpty() ? QString() : QDir::cleanPath(path); }
}  // namespace

QString ChosenAccountsFolder() { return gChosenAccountsFolder; }

// An empty folder clears the choice and its tie to a library together. A folder given with an
// empty forLibrary stays untied until LibraryChosen ties it.
void SetChosenAccountsFolder(const QString& folder, const QString& forLibrary) {
  gChosenAccountsFolder = folder;
  gChosenAccountsFor = folder.isEmpty() ? QString() : SameLibrary(forLibrary);
}

// Returns the choice for its own library, or for any library while it is untied. Tied to /a/Mail,
// it is returned for /a/Mail/ and is empty for /b/Mail.
QString ChosenAccountsFolderFor(const QString& libraryPath) {
  if (gChosenAccountsFolder.isEmpty()) return {};
  if (gChosenAccountsFor.isEmpty() || gChosenAccountsFor == SameLibrary(libraryPath)) return gChosenAccountsFolder;
  return {};
}

// Ties an untied choice to this library. A choice tied to a different library is dropped, so one
// library's accounts folder does not carry over to another; the same library again changes
// nothing.
void LibraryChosen(const QString& libraryPath) {
  if (gChosenAccountsFolder.isEmpty()) return;
  if (gChosenAccountsFor.isEmpty())
    gChosenAccountsFor = SameLibrary(libraryPath);
  else if (gChosenAccountsFor != SameLibrary(libraryPath))
    SetChosenAccountsFolder(QString());
}

void ForgetChosenFolders() {
  SetChosenAccountsFolder(QString());
  gChosenMailFolder.clear();
  gLibraryInView.clear();
}

QString LibraryInView() { return gLibraryInView; }

void SetLibraryInView(const QString& libraryPath) { gLibraryInView = SameLibrary(libraryPath); }

QString ChosenMailFolder() { return gChosenMailFolder; }

// Clearing the mail folder leaves the library in view as it was; ForgetChosenFolders clears both.
void SetChosenMailFolder(const QString& folder) {
  gChosenMailFolder = folder;
  if (!folder.isEmpty()) SetLibraryInView(folder);
}

// Tried in order: the choice that applies to this library, the folder the engine finds beside it,
// then Library/Accounts in the home folder. The last is returned without a check, so a caller that
// needs it to exist must test it.
QString AccountsFolderFor(const QString& libraryPath) {
  const QString chosen = ChosenAccountsFolderFor(libraryPath);
  if (!chosen.isEmpty()) return chosen;
  const std::string beside = AppleMailStoreHelper::AccountsFolderBeside(libraryPath.toStdString());
  if (!beside.empty()) return QString::fromStdString(beside);
  return HomePath(QStringLiteral("Library/Accounts"));
}

// A remembered folder that is no longer there is passed over. Output panels then try the Desktop,
// the others go straight to the home folder.
QString DialogStartFolder(DialogPurpose purpose) {
  const bool output = purpose == DialogPurpose::kOutput;
  const QString last = AppSettings::Instance().value(output ? kLastOutputDialogFolder : kLastDialogFolder).toString();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  if (output) {
    const QString desktop = HomePath(QStringLiteral("Desktop"));
    if (QFileInfo(desktop).isDir()) return desktop;
  }
  const QString home = QString::fromStdString(GetHomeDirectory());
  return home.isEmpty() ? QDir::homePath() : home;
}

void RememberDialogFolder(const QString& folder, DialogPurpose purpose) {
  // An empty folder is ignored, so the last usable one stays remembered.
  if (!folder.isEmpty())
    AppSettings::Instance().setValue(purpose == DialogPurpose::kOutput ? kLastOutputDialogFolder : kLastDialogFolder,
                                     folder);
}

namespace {

// The part of the window a sheet covers: the pages (the menu bar stays live).
QWidget* PagesOf(QWidget* sheet) {
  // A sheet without a parent gives null, and the guard then holds nothing back.
  QWidget* top = sheet->parentWidget() ? sheet->parentWidget()->window() : nullptr;
  if (auto* main = qobject_cast<QMainWindow*>(top)) return main->centralWidget();
  return top;
}

// Holds back the pages' input while the sheet shows. A modal sheet would do the same, but the
// window system's close of a window blocked by a modal one is dropped: closing must stop a run.
class SheetInputGuard final : public QObject {
 public:
  // A filter on the application sees the events of every widget before they are delivered. Being
  // the sheet's child, it ends with the sheet.
  explicit SheetInputGuard(QDialog* sheet) : QObject(sheet), sheet_(sheet) { qApp->installEventFilter(this); }

 protected:
  // Returning true swallows an event. Only the kinds listed can be swallowed, so painting, timers
  // and the window's close go through.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
      case QEvent::TouchBegin:
        break;
      default:
        return false;
    }
    // The guard lives as long as the sheet, not just while it shows, so a hidden sheet must let
    // input pass.
    if (!sheet_->isVisible()) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* pages = PagesOf(sheet_);
    // isAncestorOf counts only widgets in the same window, so the sheet's own controls keep their
    // input even when its parent is one of the pages.
    return widget && pages && (widget == pages || pages->isAncestorOf(widget));
  }

 private:
  QDialog* sheet_;
};

}  // namespace

// Call it once for a sheet: each call installs another guard.
void GuardSheet(QDialog* sheet) {
  sheet->setWindowModality(Qt::NonModal);
  new SheetInputGuard(sheet);
}

// Shortens the folders before the last name and keeps that name whole where it fits. For
// /Volumes/Data/Old/Mail, the part /Mail is kept and /Volumes/Data/Old is elided in the middle to
// the width that remains.
QString ElidePath(const QFontMetrics& metrics, const QString& path, int width) {
  if (metrics.horizontalAdvance(path) <= width) return path;
  // With a trailing slash left on, the last part of /a/Mail/ would be a bare slash. A path that is
  // only / keeps it.
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
  const QString last = slash < 0 ? trimmed : trimmed.mid(slash);  // with its slash
  const int lastWidth = metrics.horizontalAdvance(last);
  const int ellipsis = metrics.horizontalAdvance(QStringLiteral("\u2026"));
  // With no folder before the last name, or a last name too wide beside an ellipsis, the whole
  // path is elided in the middle.
  if (slash <= 0 || lastWidth + ellipsis > width) return metrics.elidedText(path, Qt::ElideMiddle, width);
  const QString head = metrics.elidedText(trimmed.left(slash), Qt::ElideMiddle, width - lastWidth);
  return head + last;
}

QString EscapedPath(const QString& path) {
  return QString::fromStdWString(EscapeControlCharacters(QDir::toNativeSeparators(path).toStdWString()));
}

QString ShownText(const QString& text) {
  return QString::fromStdWString(EscapeControlCharacters(text.toStdWString(), ControlEscape::kKeepLines));
}

// U+2068 and U+2069 isolate the path's text direction, so right-to-left letters in a name do not
// reorder the sentence around it. An empty path gets no marks, so callers can still test for it.
QString ShownPath(const QString& path) {
  if (path.isEmpty()) return path;
  return QChar(0x2068) + EscapedPath(path) + QChar(0x2069);
}

// Adds invisible marks that control where a path may wrap. In "in /a/b" the first slash gets a
// word joiner and the second a zero-width space. A space does not end a path, as folder names may
// contain spaces; only a line break does, so later slashes on the same line get a mark too.
QString WrappablePaths(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  bool inPath = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A slash opens a path at the start of the text or after whitespace, a quote, a bracket or
    // ShownPath's opening mark. The slash in "and/or" does not open one.
    const bool starts = c == QLatin1Char('/') &&
                        (i == 0 || text.at(i - 1).isSpace() || text.at(i - 1) == QLatin1Char('"') ||
                         text.at(i - 1) == QLatin1Char('(') || text.at(i - 1) == QChar(0x2068));
    if (c == QLatin1Char('\n')) inPath = false;
    out += c;
    if (starts) {
      inPath = true;
      out += QChar(0x2060);  // word joiner: the leading slash stays with what follows
    } else if (inPath && c == QLatin1Char('/')) {
      out += QChar(0x200B);  // zero-width space: a long path may wrap here
    }
  }
  return out;
}

// Undoes the marks of ShownPath and WrappablePaths, so that a copied path can be pasted and used.
// The two isolate marks are dropped wherever they stand; characters that EscapedPath replaced are
// not turned back.
QString WithoutPathWrapMarks(const QString& text) {
  if (!text.contains(QChar(0x2060)) && !text.contains(QChar(0x200B)) && !text.contains(QChar(0x2068)) &&
      !text.contains(QChar(0x2069)))
    return text;
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QChar(0x2068) || c == QChar(0x2069)) continue;
    // Only the marks that follow a slash are WrappablePaths's: a name's own zero-width
    // characters elsewhere stay.
    if ((c == QChar(0x2060) || c == QChar(0x200B)) && i > 0 && text.at(i - 1) == QLatin1Char('/')) continue;
    out += c;
  }
  return out;
}

namespace {

// Above zero while one of the window's own widgets handles an input event that may copy (the
// copy key, a selection made with the mouse, its context menu's Copy): the clipboard's changes
// then are the window's. Every other change (another program's copy) is never read.
int gOwnCopyDepth = 0;

void CleanOwnCopy(QClipboard::Mode mode) {
  if (gOwnCopyDepth == 0) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString text = clipboard->text(mode);
  const QString plain = WithoutPathWrapMarks(text);
  // setText replaces the clipboard's whole content, other formats included, so it runs only when
  // marks were found.
  if (plain != text) clipboard->setText(plain, mode);  // signals again, then finds nothing to change
}

// The property on the clipboard makes this connect once, however many widgets ask for it.
void ListenForOwnCopies() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || clipboard->property("cvOwnCopyListener").toBool()) return;
  clipboard->setProperty("cvOwnCopyListener", true);
  QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [] { CleanOwnCopy(QClipboard::Clipboard); });
  QObject::connect(clipboard, &QClipboard::selectionChanged, clipboard, [] { CleanOwnCopy(QClipboard::Selection); });
}

// Hands the events that may copy to the widget itself, with the clipboard's changes meanwhile
// taken as the window's. A label's context menu is the filter's own, so that no clipboard change
// made elsewhere while the menu is open passes for the window's.
class OwnCopyFilter final : public QObject {
 public:
  explicit OwnCopyFilter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* label = qobject_cast<QLabel*>(watched);
    switch (event->type()) {
      case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The copy key, and keys that select (the platform's selection takes what is selected).
        if (!key->matches(QKeySequence::Copy) && !key->matches(QKeySequence::SelectAll) &&
            !(key->modifiers() & Qt::ShiftModifier))
          return false;
        break;
      }
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        break;
      case QEvent::ContextMenu:
        // Only a label with selectable text gets the menu below; any other widget's context menu
        // event goes its usual way.
        if (!label || !(label->textInteractionFlags() & Qt::TextSelectableByMouse)) return false;
        ShowLabelMenu(label, static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
      default:
        return false;
    }
    // Delivered here, past the filters the event met already (the sheet's guard among them); Qt
    // still passes an event the widget leaves unaccepted on to its parent.
    ++gOwnCopyDepth;
    // Calls the widget directly, since sending the event through Qt again would bring it back to
    // this filter.
    watched->event(event);
    // A count and not a flag, so that an event handled inside another does not end the outer one's
    // claim on the clipboard.
    --gOwnCopyDepth;
    // True keeps Qt from delivering the event to the widget a second time.
    return true;
  }

 private:
  // exec returns only when the menu closes, and gOwnCopyDepth is not raised meanwhile. Copy
  // therefore strips the marks itself before it writes to the clipboard.
  static void ShowLabelMenu(QLabel* label, const QPoint& at) {
    QMenu menu(label);
    QAction* copy = menu.addAction(QStringLiteral("&Copy"));
    copy->setEnabled(label->hasSelectedText());
    QAction* all = menu.addAction(QStringLiteral("Select &All"));
    QObject::connect(copy, &QAction::triggered, label, [label] {
      QGuiApplication::clipboard()->setText(WithoutPathWrapMarks(label->selectedText()));
    });
    QObject::connect(all, &QAction::triggered, label,
                     [label] { label->setSelection(0, static_cast<int>(label->text().size())); });
    menu.exec(at);
  }
};

}  // namespace

// The property makes a second call for the same widget do nothing.
void CopyWithoutWrapMarks(QWidget* widget) {
  if (!widget || widget->property("cvOwnCopyFilter").toBool()) return;
  widget->setProperty("cvOwnCopyFilter", true);
  ListenForOwnCopies();
  new OwnCopyFilter(widget);
}

namespace {
// Keeps a text view no taller than its text and no shorter than a given number of lines, fitting
// again when the text changes or the view is resized or shown.
class TextHeightFitter final : public QObject {
 public:
  TextHeightFitter(QTextEdit* view, int minimumLines) : QObject(view), view_(view), lines_(minimumLines) {
    view->installEventFilter(this);
    QObject::connect(view->document(), &QTextDocument::contentsChanged, this, [this] { Fit(); });
    Fit();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) Fit();
    // False lets the view handle the event as well.
    return false;
  }

 private:
  void Fit() {
    QTextDocument* doc = view_->document();
    const int width = view_->viewport()->width();
    // The height depends on where lines wrap, so the document is laid out at the visible width
    // first. A view not yet laid out may have no width, and then the earlier setting stays.
    if (width > 0) doc->setTextWidth(width);
    const int frame = view_->frameWidth() * 2;
    // Rounded up so that the last line is not cut: a document 100.4 high in a frame of 1 gives 101
    // + 2 + 2 = 105.
    const int text = static_cast<int>(std::ceil(doc->size().height())) + frame + 2;
    const int least = view_->fontMetrics().lineSpacing() * lines_ + frame + 2;
    view_->setMaximumHeight(text);
    // A text shorter than the minimum sets both limits to its own height. With a least height of
    // 68, a text of 105 may range from 68 to 105, while one of 40 is fixed at 40.
    view_->setMinimumHeight(std::min(text, least));
  }
  QTextEdit* view_;
  int lines_;
};
}  // namespace

void FitHeightToText(QTextEdit* view, int minimumLines) { new TextHeightFitter(view, minimumLines); }

// Shortens each line on its own; mode is a Qt::TextElideMode passed as an int. The pattern tries
// \r\n first, so that pair counts as one break and not two, and every break comes out as \n.
QString ElideLines(const QFontMetrics& metrics, const QString& text, int width, int mode) {
  QStringList lines = text.split(QRegularExpression(QStringLiteral("\\r\\n|\\n|\\r")));
  for (QString& line : lines) line = metrics.elidedText(line, static_cast<Qt::TextElideMode>(mode), width);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace cvapp
