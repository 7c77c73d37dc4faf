#include "StoreContentViewController.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>
#include <utility>

#include "AppStartup.h"
#include "MainThread.h"
#include "PageSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/AssetTypes.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "source/SourceOpening.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

LoadingProgressController::LoadingProgressController(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Loading"));
  GuardSheet(this);
  auto* layout = new QVBoxLayout(this);
  messageLabel_ = MakeSheetMessage(this);
  layout->addWidget(messageLabel_);
  fileLabel_ = new QLabel(this);
  fileLabel_->setObjectName(QStringLiteral("filePath"));
  fileLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
  layout->addWidget(fileLabel_);
  // One line each at a fixed width: the sheet keeps its size whatever the texts.
  for (QLabel* l : {messageLabel_, fileLabel_}) {
    l->setFixedWidth(420);
    l->setFixedHeight(l->fontMetrics().height());
  }
  auto* bar = new QProgressBar(this);
  bar->setRange(0, 0);  // the load has no measure of its own: a busy bar
  bar->setAccessibleName(QStringLiteral("Loading the library"));
  bar->setTextVisible(false);
  layout->addWidget(bar);
  auto* cancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  connect(cancelButton, &QPushButton::clicked, this, &LoadingProgressController::clickCancel);
  layout->addLayout(MakeButtonRow({cancelButton}));
  setProgressMessage(QStringLiteral("Loading your mail library..."));
  setFixedSize(sizeHint().expandedTo(QSize(460, 0)));
}

void LoadingProgressController::setProgressMessage(const QString& message) {
  message_ = message;
  QString line = message;
  line.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
  // A mailbox's path, its control characters escaped as every path the window shows.
  line = EscapedPath(line);
  // A mailbox being read is named by its path: cut in its middle, the mailbox's name kept.
  const bool path = line.startsWith(QLatin1Char('/'));
  messageLabel_->setText(path ? ElidePath(messageLabel_->fontMetrics(), line, messageLabel_->width())
                              : messageLabel_->fontMetrics().elidedText(line, Qt::ElideRight, messageLabel_->width()));
  messageLabel_->setToolTip(QString::fromStdWString(CorvaneMIMEEngineCommon::EscapeControlCharacters(
      message.toStdWString(), CorvaneMIMEEngineCommon::ControlEscape::kKeepLines)));
}

void LoadingProgressController::setFilePath(const QString& path) {
  filePath_ = path;
  // Long paths keep their start and their file name.
  const QString shown = EscapedPath(path);
  fileLabel_->setText(ElidePath(fileLabel_->fontMetrics(), shown, fileLabel_->width()));
  fileLabel_->setToolTip(shown);
}

QString LoadingProgressController::progressMessage() const { return message_; }

QString LoadingProgressController::filePath() const { return filePath_; }

QString LoadingProgressController::shownMessage() const { return messageLabel_->text(); }

namespace {

// Progress of a load, forwarded to the sheet on the main thread.
class LoadingProgressPresenterWrapper final : public IProgressPresenter {
 public:
  explicit LoadingProgressPresenterWrapper(LoadingProgressController* sheet) : sheet_(sheet) {}
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t) override {}
  void SetOverallTotal(uint64_t) override {}
  void Advance(uint64_t) override {}
  void SetCurrentLabel(const std::wstring& label) override { PostMessage(label); }
  void SetOverallLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring& message) override {
    const QString text = QString::fromStdWString(message);
    PostToMainThread(sheet_, [text](LoadingProgressController* sheet) { sheet->setProgressMessage(text); });
  }
  void PostFilePath(const std::wstring& path) override {
    const QString text = QString::fromStdWString(path);
    PostToMainThread(sheet_, [text](LoadingProgressController* sheet) { sheet->setFilePath(text); });
  }

 private:
  LoadingProgressController* sheet_;  // outlives the load: the page joins the thread first
};

class LoadingCancelable final : public ICancelable {
 public:
  explicit LoadingCancelable(LoadingProgressController* sheet) : sheet_(sheet) {}
  bool IsCanceled() override { return sheet_->cancel.load(); }
  void Cancel() override { sheet_->cancel = true; }

 private:
  LoadingProgressController* sheet_;
};

// A path as one word of a shell command: as it is when it needs no quoting, else quoted.
QString ShellWord(const QString& path) {
  static const QRegularExpression kPlain(QStringLiteral("^[A-Za-z0-9_./+,:@%=-]+$"));
  if (kPlain.match(path).hasMatch()) return path;
  const std::string bytes = QFile::encodeName(path).toStdString();
  const std::string shown = CorvaneMIMEEngineCommon::ShellQuotedPath(bytes);
  if (shown != bytes) return QString::fromStdString(shown);
  QString quoted = path;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The PST and OST files of a folder (and its folders one level down) in which the opening found
// nothing to read: each is a source of its own, which corvane-export reads. Only what the alert
// shows: a large folder is looked at in part.
struct OtherSources {
  QStringList pstFiles;
  bool any() const { return !pstFiles.isEmpty(); }
};

OtherSources FindOtherSources(const QString& folder) {
  static const QStringList kPST = {QStringLiteral("pst"), QStringLiteral("ost")};
  OtherSources found;
  int seen = 0;
  const auto look = [&](const QFileInfo& info) {
    if (kPST.contains(info.suffix(), Qt::CaseInsensitive)) found.pstFiles << info.filePath();
  };
  QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  QStringList below;
  while (it.hasNext() && seen < 2000) {
    const QFileInfo info(it.next());
    ++seen;
    if (info.isFile()) look(info);
    if (info.isDir() && !info.isSymLink()) below << info.filePath();
  }
  for (const QString& dir : below) {
    QDirIterator inner(dir, QDir::Files | QDir::Hidden);
    while (inner.hasNext() && seen < 2000) {
      ++seen;
      look(QFileInfo(inner.next()));
    }
  }
  found.pstFiles.sort();
  return found;
}

// The commands that export them: one per PST file (corvane-export refuses a folder of them).
QString OtherSourcesCommands(const OtherSources& found) {
  constexpr qsizetype kShown = 5;
  QStringList lines;
  for (qsizetype i = 0; i < found.pstFiles.size() && i < kShown; ++i)
    lines << QStringLiteral("corvane-export --source %1 --out OUTPUT-FOLDER").arg(ShellWord(found.pstFiles[i]));
  if (found.pstFiles.size() > kShown)
    lines << QStringLiteral("(and so on for the %1 other PST files)").arg(found.pstFiles.size() - kShown);
  return QStringLiteral("\n\nThis folder holds PST files, each a source of its own: those are exported with the "
                        "command-line program corvane-export (corvane-export --help tells more):\n\n%1")
      .arg(lines.join(QLatin1Char('\n')));
}

const QString kHintText =
    QStringLiteral("Tick the folders to export. Ctrl + click a folder to change it without its subfolders.");

// What the census found that no reader of the source takes, in one sentence; "" for nothing.
std::string FoundSummary(const OpenedSource& source) {
  if (source.found.empty() || !source.oneMailbox.empty()) return {};
  const size_t n = source.found.size();
  return "Found elsewhere in the source: " + std::to_string(n) + (n == 1 ? " place" : " places") +
         " holding mail, cards or calendars that no reader of the source takes, shown ticked under \"Found "
         "elsewhere in the source\".";
}

const QString kNothingCheckedText = QStringLiteral("Please select one or more folders for processing.");
const QString kLoadErrorText = QStringLiteral("Error occurred while loading your email data.");

}  // namespace

// What the loading thread found; handed to the main thread, which alone acts on it.
struct StoreContentViewController::LoadOutcome {
  std::shared_ptr<OpenedSource> source;  // the engine's opening, failed or not
  // What the tree shows of each store, counted here: the GUI thread reads nothing of the disk.
  std::vector<FolderFacts> trees;
  int result = 2;
  std::string path;  // the folder loaded
};

StoreContentViewController::StoreContentViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Select Folders"), this));
  hintLabel_ = new QLabel(kHintText, this);
  hintLabel_->setWordWrap(true);
  layout->addWidget(hintLabel_);

  folderViewController_ = new FolderViewController(this);
  folderViewController_->setStoreViewDelegate(this);
  treeView_ = new QTreeView(this);
  treeView_->setObjectName(QStringLiteral("folderTree"));
  treeView_->setAccessibleName(QStringLiteral("Folders of the library"));
  treeView_->setHeaderHidden(true);
  treeView_->setUniformRowHeights(true);
  treeView_->setModel(folderViewController_);
  treeView_->setExpandsOnDoubleClick(false);
  cell_ = new CheckBoxWithImageCell(this);
  cell_->setHeaderIcon(FolderIconNamed(QStringLiteral("Close.png")));
  treeView_->setItemDelegate(cell_);
  treeView_->setMouseTracking(true);
  folderViewController_->setFolderView(treeView_);
  layout->addWidget(treeView_, 1);

  auto* kinds = new QHBoxLayout;
  kinds->addWidget(new QLabel(QStringLiteral("Export:"), this));
  static const char* const kKindLabels[] = {"Mail", "Contacts", "Calendars", "Tasks", "Notes"};
  for (int k = 0; k < FolderViewController::KindCount; ++k) {
    auto* box = new QCheckBox(QString::fromLatin1(kKindLabels[k]), this);
    box->setTristate(true);
    box->hide();
    connect(box, &QCheckBox::clicked, this, [this, k, box] {
      // The box steps through its three states; the mixed one is refused by the tree.
      const int value = box->checkState() == Qt::Checked ? 1 : box->checkState() == Qt::Unchecked ? 0 : -1;
      folderViewController_->setFilter(static_cast<FolderViewController::Kind>(k), value);
    });
    kindBoxes_[k] = box;
    kinds->addWidget(box);
  }
  kinds->addStretch(1);
  ignoreEmptyBox_ = new QCheckBox(QStringLiteral("Ignore empty folders"), this);
  connect(ignoreEmptyBox_, &QCheckBox::toggled, folderViewController_, &FolderViewController::setIgnoreEmptyFolders);
  kinds->addWidget(ignoreEmptyBox_);
  layout->addLayout(kinds);

  auto* previous = new QPushButton(QStringLiteral("&Previous"), this);
  auto* next = new QPushButton(QStringLiteral("&Next"), this);
  next->setDefault(true);
  connect(previous, &QPushButton::clicked, this, &StoreContentViewController::clickPrevious);
  connect(next, &QPushButton::clicked, this, &StoreContentViewController::clickNext);
  layout->addLayout(MakeButtonRow({previous, next}));
  connect(folderViewController_, &FolderViewController::filtersChanged, this,
          &StoreContentViewController::refreshFilterBoxes);
  setFocusProxy(treeView_);

  loadingSheet_ = new LoadingProgressController(this);
}

StoreContentViewController::~StoreContentViewController() {
  cancelAndWaitBackgroundWork();
  if (source_) source_->Close();
}

std::shared_ptr<IAssetStore> StoreContentViewController::sourceStore() const {
  return source_ ? source_->MainStore() : nullptr;
}

void StoreContentViewController::refreshFilterBoxes() {
  for (int k = 0; k < FolderViewController::KindCount; ++k) {
    const auto kind = static_cast<FolderViewController::Kind>(k);
    QCheckBox* box = kindBoxes_[k];
    const int value = folderViewController_->filter(kind);
    const QSignalBlocker block(box);
    box->setCheckState(value == 1 ? Qt::Checked : value == 0 ? Qt::Unchecked : Qt::PartiallyChecked);
    box->setVisible(folderViewController_->hasFolders(kind));
  }
}

void StoreContentViewController::postLoadSubView(bool back) {
  if (back) return;  // back from the format page: tree, check marks and store stay
  QVariantMap* state = WizardState();
  if (!state) return;
  const std::string path = (*state)[kMailFolderPath].toString().toStdString();
  if (isLoadRunning()) return;
  // The library loaded already stays, unless another accounts folder now names its accounts
  // (one chosen since it loaded): the names are read as the library loads.
  keptUnchecked_.clear();
  // "…/Mail", "…/Mail/" and "…/Mail/." (as a dropped or browsed folder gives it) are one library.
  const auto sameFolder = [](const std::string& a, const std::string& b) {
    const auto normal = [](const std::string& p) {
      std::filesystem::path n = std::filesystem::path(p).lexically_normal();
      return n.has_filename() ? n : n.parent_path();
    };
    return normal(a) == normal(b);
  };
  const bool reload = std::exchange(readAgain_, false);
  if (source_ && !reload && sameFolder(source_->path, path)) {
    LibraryChosen(QString::fromStdString(path));
    if (AccountsFolderFor(QString::fromStdString(path)) == loadedAccountsFolder_) return;
    // The same library read again for its account names: the folders the user unchecked stay
    // unchecked.
    keptUnchecked_ = folderViewController_->uncheckedFolders();
  }
  // A copy: the first store taken from the view closes the source and lets it go.
  const auto shown = source_ ? source_->stores : std::vector<std::shared_ptr<IAssetStoreMutable>>();
  for (const auto& store : shown) folderViewController_->removeStoreFromFolderView(store.get());
  removedStoreFromView(nullptr);  // a store the tree did not show is closed all the same
  state->remove(kSelectedItems);
  state->remove(kOpenedSource);
  hintLabel_->setText(kHintText);
  folderLoading_ = true;
  startLoad(path);
}

void StoreContentViewController::startLoad(const std::string& path) {
  loadingSheet_->cancel = false;
  loadingSheet_->setProgressMessage(QStringLiteral("Loading your mail library..."));
  loadingSheet_->setFilePath(QString::fromStdString(path));
  // The accounts database that travels with the library names its accounts, unless the user
  // chose another accounts folder for this library.
  LibraryChosen(QString::fromStdString(path));
  loadedAccountsFolder_ = AccountsFolderFor(QString::fromStdString(path));
  AppleMailStoreHelper::SetAccountsFolder(loadedAccountsFolder_.toStdString());
  loadingSheet_->show();
  auto outcome = std::make_shared<LoadOutcome>();
  outcome->path = path;
  outcome_ = outcome;
  auto presenter = std::make_shared<LoadingProgressPresenterWrapper>(loadingSheet_);
  auto cancel = std::make_shared<LoadingCancelable>(loadingSheet_);
  const std::string accounts = loadedAccountsFolder_.toStdString();
  worker_ = std::thread([this, path, accounts, outcome, presenter, cancel, hook = loadStartHookForTests,
                         countCancelForTests = countCancelForTests] {
    if (hook) hook(loadingSheet_->cancel);
    // The engine's one opening, as corvane-export's: it never throws, a damaged source is a
    // failure with its reason.
    outcome->source = std::make_shared<OpenedSource>(OpenSource(path, accounts, cancel, presenter));
    outcome->result = outcome->source->Opened()                                             ? 0
                      : outcome->source->failure == SourceOpenFailure::kCancelled || cancel->IsCanceled() ? 1
                                                                                            : 2;
    if (outcome->result == 0) {
      // The tree's counts, as --list and the export take them: an mbox file is read to its end
      // and a PST folder's rows checked against its node database, so the load's cancel
      // (Cancel, Escape, closing the window, SIGTERM) ends them between blocks and nodes.
      presenter->PostMessage(L"Counting the items of each folder...");
      const CancelablePtr countCancel = countCancelForTests ? countCancelForTests(cancel) : cancel;
      try {
        for (const auto& store : outcome->source->stores) {
          std::optional<FolderFacts> facts =
              store ? TakeFolderFacts(store->GetRootFolder(kFolderTypeRoot), countCancel) : FolderFacts{};
          if (!facts) {
            outcome->result = 1;
            break;
          }
          outcome->trees.push_back(std::move(*facts));
        }
      } catch (const std::exception& e) {
        // A source whose folders fail as they are read fails its load with the reason, never the
        // window.
        outcome->trees.clear();
        outcome->source->failureReason = "The folders of " + path + " could not be read: " + e.what() + ".";
        outcome->source->libraryCheck = kLibraryFound;  // found and opened: the alert gives the reason
        outcome->result = 2;
      }
    }
    if (outcome->result == 0) presenter->PostMessage(CorvaneStringUtilities::UTF8ToWString(FoundSummary(*outcome->source)));
    // The thread writes nothing the window reads: the main thread takes the outcome.
    PostToMainThread(this, [](StoreContentViewController* page) { page->finishLoad(); });
  });
}

void StoreContentViewController::finishLoad() {
  if (!worker_.joinable()) return;
  worker_.join();
  std::shared_ptr<LoadOutcome> outcome = std::move(outcome_);
  loadingSheet_->hide();
  loadingSheet_->done(0);
  std::shared_ptr<OpenedSource> source = outcome->source;
  const int result = outcome->result;
  if (result == 0 && source) {
    hideIgnoreEmptyFolders_ = source->storeType == kStoreTypeMailboxArchive;
    ignoreEmptyBox_->setVisible(!hideIgnoreEmptyFolders_);
    // A library (a mailbox archive has no accounts) is the one the welcome page's accounts
    // choice is for.
    if (source->storeType != kStoreTypeMailboxArchive) SetLibraryInView(QString::fromStdString(outcome->path));
    source_ = source;
    // Every store of the source, the folders found elsewhere in it among them, ticked.
    for (const FolderFacts& tree : outcome->trees) folderViewController_->addFolderFactsToFolderView(tree);
    folderViewController_->uncheckFolders(keptUnchecked_);
    keptUnchecked_.clear();
    folderLoading_ = false;
    const QString found = QString::fromStdString(FoundSummary(*source_));
    hintLabel_->setText(kHintText + (found.isEmpty() ? QString() : QStringLiteral("\n") + found));
    // A single mailbox folder opens with its messages named, not read: the user is told what
    // to choose instead, as corvane-export tells it.
    if (!source_->oneMailbox.empty()) {
      QString reason = ShownText(QString::fromStdString(source_->oneMailbox));
      if (!reason.isEmpty()) reason[0] = reason[0].toUpper();
      PostToMainThread(this, [reason](StoreContentViewController*) {
        AppServices().ShowAlert(WizardWindow(), QStringLiteral("This folder is one mailbox, not a mail library."),
                                reason + QLatin1Char('.'));
      });
    }
  } else if (result == 1) {
    // Stopped once it was opened (while its folders were counted): its stores are let go.
    if (source && source->Opened()) source->Close();
    clickPrevious();
  } else {
    if (source && source->Opened()) source->Close();
    // Any other answer is a failure, never a page left without a tree.
    clickPrevious();
    const int check = source ? source->libraryCheck : kLibraryNotFound;
    const QString reason = source ? ShownText(QString::fromStdString(source->failureReason)) : kLoadErrorText;
    const OtherSources others = check == kLibraryNotFound ? FindOtherSources(QString::fromStdString(outcome->path))
                                                          : OtherSources{};
    const QString otherSources = others.any() ? OtherSourcesCommands(others) : QString();
    PostToMainThread(this, [check, reason, otherSources](StoreContentViewController*) {
      if (check == kLibraryNotFound) {
        QString informative = QStringLiteral(
            "Choose the \"Library/Mail\" folder of a library copied from a Mac, the root folder of an Apple Mail "
            "mailbox archive, or a folder of EML or MBOX files.");
        informative += otherSources;
        AppServices().ShowAlert(WizardWindow(), reason, informative);
        return;
      }
      if (check == kLibraryUnreadable) {
        AppServices().ShowAlert(WizardWindow(), reason,
                                QStringLiteral("Check that your user account may read the folder and the files in "
                                               "it."));
        return;
      }
      // A database that does not open, or a store whose opening failed: the engine's reason,
      // then what the user may check.
      const QString informative =
          reason + QStringLiteral("\n\n") +
          (check == kLibraryDatabaseUnusable
               ? QStringLiteral("This may happen if the application does not have sufficient privileges to read "
                                "data from disk. Please check that your user account may read the library folder "
                                "and the files in it.")
               : QStringLiteral("This may happen if you do not have sufficient privileges to access the source "
                                "path.") +
                     SupportSentence(QStringLiteral("If this problem persists then please contact us at %1.")));
      AppServices().ShowAlert(WizardWindow(), kLoadErrorText, informative);
    });
  }
  Q_EMIT loadFinished(result);
}

void StoreContentViewController::cancelAndWaitBackgroundWork() {
  if (!worker_.joinable()) return;
  loadingSheet_->cancel = true;
  finishLoad();
}

void StoreContentViewController::clickNext() {
  // The engine chooses among the ticked folders, by the rule corvane-export's choice follows.
  FolderNodeList selected;
  if (source_) selected = folderViewController_->exportSelection(*source_);
  if (selected.empty()) {
    AppServices().ShowAlert(WizardWindow(), kNothingCheckedText, QString());
    return;
  }
  if (QVariantMap* state = WizardState()) {
    (*state)[kSelectedItems] = QVariant::fromValue(selected);
    (*state)[kOpenedSource] = QVariant::fromValue(OpenedSourcePtr(source_));
  }
  GoForward(kFormatSelectionView);
}

void StoreContentViewController::clickPrevious() {
  QVariantMap* state = WizardState();
  const bool viaLibraryPage = state && state->value(kWizardMode).toLongLong() != 0;
  GoBack(viaLibraryPage ? kMailDBView : kWelcomeView);
}

void StoreContentViewController::removedStoreFromView(IAssetStore*) {
  if (!source_) return;
  source_->Close();
  source_.reset();
}

QString StoreContentViewController::getFolderIconNameForFolderType(int folderType, int) {
  switch (folderType) {
    case kFolderTypeCalendar: return QStringLiteral("Calendar.png");
    case kFolderTypeContacts: return QStringLiteral("Contact.png");
    case kFolderTypeSubFolder: return QStringLiteral("AssetFolder.png");
    case 8: return QStringLiteral("FolderGroup.png");
    case kFolderTypeRoot: return QStringLiteral("AppleMailLogo.png");
    default: return QStringLiteral("Folder.png");
  }
}

}  // namespace cvapp
