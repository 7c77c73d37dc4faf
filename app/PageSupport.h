#pragma once
// Small pieces the pages share: titles, button rows, resources and moves of the wizard.
#include <QString>
#include <QVariantMap>

#include <initializer_list>

class QDialog;
class QFontMetrics;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;

namespace cvapp {

// A page's bold title.
QLabel* MakeTitle(const QString& text, QWidget* parent);
// A label whose text wraps at the page's width.
QLabel* WrappedLabel(const QString& text, QWidget* parent);
// The bold message line at the top of a progress sheet ("progressMessage").
QLabel* MakeSheetMessage(QWidget* parent);
// A row of buttons at the page's foot: `left` at the start, `buttons` right-aligned.
QHBoxLayout* MakeButtonRow(std::initializer_list<QPushButton*> buttons, std::initializer_list<QWidget*> left = {});
// A resource's text as UTF-8; empty when it is missing.
QString ReadResourceText(const QString& path);
// The wizard's window and shared state; null without a wizard.
QWidget* WizardWindow();
QVariantMap* WizardState();
// Names the next (previous) page and asks the wizard to move there.
void GoForward(const QString& stateName);
void GoBack(const QString& stateName);
// `relative` inside the user's home folder ("Library/Mail", "Desktop").
QString HomePath(const QString& relative);
// The support e-mail address of the application information ("" when the build names none).
QString SupportAddress();
// `sentence` with its "%1" replaced by the support address, after a space; "" without an
// address, so that no text offers support at an empty address.
QString SupportSentence(const QString& sentence);

// The accounts folder the user chose ("" for none) and the library it was chosen for: it
// names that library's accounts only, ahead of the folder that travels with the library.
// `forLibrary` "" gives it to the next library chosen. Choosing another library, or Start
// Over, forgets it.
QString ChosenAccountsFolder();
void SetChosenAccountsFolder(const QString& folder, const QString& forLibrary = QString());
// The chosen accounts folder when it was chosen for `libraryPath` (or for the next library
// chosen), else "".
QString ChosenAccountsFolderFor(const QString& libraryPath);
// A library is being loaded: a choice waiting for the next library becomes its own, a choice
// made for another library is forgotten.
void LibraryChosen(const QString& libraryPath);
// Start Over: no accounts folder and no "Library/Mail" folder stay chosen.
void ForgetChosenFolders();
// The library the user dealt with last (chosen with Browse, on the library page, or loaded;
// "" for none): the welcome page's accounts choice is for it. Start Over forgets it.
QString LibraryInView();
void SetLibraryInView(const QString& libraryPath);
// The "Library/Mail" folder last chosen with the welcome page's Browse ("" for none).
QString ChosenMailFolder();
void SetChosenMailFolder(const QString& folder);
// The accounts folder read with the library at `libraryPath`: the one chosen for it, else
// "Accounts" beside the library, else the home folder's "Library/Accounts".
QString AccountsFolderFor(const QString& libraryPath);

// Where a file dialog starts: the last folder chosen in one of its purpose, else the home
// folder (the Desktop, when there is one, for what is saved). A source is read from one place
// and written to another: the output's first dialog never starts in the library's folder.
enum class DialogPurpose { kSource, kOutput };
QString DialogStartFolder(DialogPurpose purpose = DialogPurpose::kSource);
void RememberDialogFolder(const QString& folder, DialogPurpose purpose = DialogPurpose::kSource);

// Makes `sheet` a sheet of its window that never blocks the window system's close: not
// modal, while input to the window's pages is held back as long as the sheet shows.
void GuardSheet(QDialog* sheet);

// `path` cut to `width` in its middle, its last part (a mailbox's or a file's name) kept whole
// as long as it fits alone.
QString ElidePath(const QFontMetrics& metrics, const QString& path, int width);

// A path (or a folder's name) as the window prints it in a text: its control characters, the
// bidirectional ones among them, escaped as the log and the folder tree show them, and the whole
// isolated (U+2068 … U+2069), so that a name written right to left never carries the words
// around it into its own direction. "" stays "".
QString ShownPath(const QString& path);
// The same escaped, not isolated: for a label that shows one path alone.
QString EscapedPath(const QString& path);
// A text of the engine's that may hold paths (a reason, a refusal), its control characters
// escaped as in EscapedPath, its lines kept.
QString ShownText(const QString& text);

// `text` with each absolute path in it made to wrap as a path: never after its leading slash
// (a lone "/" at a line's end), else after any slash where the line is full. For alerts and
// labels whose text may hold long paths.
QString WrappablePaths(const QString& text);
// `text` as a user copies it: the marks WrappablePaths put after slashes and the isolates of
// ShownPath taken out again (a name's own isolates are escaped, never raw).
QString WithoutPathWrapMarks(const QString& text);
// Makes what `widget` (a label or an alert showing WrappablePaths's text) puts on the clipboard
// with the copy key, its context menu's Copy or a selection made with the mouse the text without
// the wrap marks, so a copied path pastes as the path it is. Only the window's own copies are
// made clean: another program's copy is never read nor changed.
void CopyWithoutWrapMarks(QWidget* widget);

// Keeps `view` as tall as its text at its width, never taller, and at least `minimumLines`
// lines where the page is short (the text scrolls then): no empty box on a large window.
void FitHeightToText(QTextEdit* view, int minimumLines);

// Each line of `text` elided on its own to `width` (`mode` for every line).
QString ElideLines(const QFontMetrics& metrics, const QString& text, int width, int mode);

}  // namespace cvapp
