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

#include "AppStartup.h"
#include "MainThread.h"
#include "PageSupport.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/model/AssetInterfaces.h"
#include "core/model/AssetTypes.h"
#include "core/text/OutputNaming.h"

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
  // A mailbox being read is named by its path: cut in its middle, the mailbox's name kept.
  const bool path = line.startsWith(QLatin1Char('/'));
  messageLabel_->setText(path ? ElidePath(messageLabel_->fontMetrics(), line, messageLabel_->width())
                              : messageLabel_->fontMetrics().elidedText(line, Qt::ElideRight, messageLabel_->width()));
  messageLabel_->setToolTip(message);
}

void LoadingProgressController::setFilePath(const QString& path) {
  filePath_ = path;
  // Long paths keep their start and their file name.
  fileLabel_->setText(ElidePath(fileLabel_->fontMetrics(), path, fileLabel_->width()));
  fileLabel_->setToolTip(path);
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

// Whether `folder` holds, near its top, files that corvane-export reads and the window does
// not (PST, OST, EML, MBOX); a large folder is looked at in part.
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

// The files of a folder (and its folders one level down) that corvane-export reads and the
// window does not: PST and OST files, each of which is a source of its own, and whether there
// are EML or MBOX files, which are read with the folder as the source.
struct OtherSources {
  QStringList pstFiles;
  bool mailFiles = false;
  bool any() const { return !pstFiles.isEmpty() || mailFiles; }
};

OtherSources FindOtherSources(const QString& folder) {
  static const QStringList kPST = {QStringLiteral("pst"), QStringLiteral("ost")};
  static const QStringList kMail = {QStringLiteral("eml"), QStringLiteral("mbox"), QStringLiteral("mbx")};
  OtherSources found;
  int seen = 0;
  const auto look = [&](const QFileInfo& info) {
    if (kPST.contains(info.suffix(), Qt::CaseInsensitive)) found.pstFiles << info.filePath();
    else if (kMail.contains(info.suffix(), Qt::CaseInsensitive)) found.mailFiles = true;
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

// The commands that export them: one per PST file (corvane-export refuses a folder of them),
// and one for the folder's EML and MBOX files.
QString OtherSourcesCommands(const QString& folder, const OtherSources& found) {
  constexpr qsizetype kShown = 5;
  QStringList lines;
  for (qsizetype i = 0; i < found.pstFiles.size() && i < kShown; ++i)
    lines << QStringLiteral("corvane-export --source %1 --out OUTPUT-FOLDER").arg(ShellWord(found.pstFiles[i]));
  if (found.pstFiles.size() > kShown)
    lines << QStringLiteral("(and so on for the %1 other PST files)").arg(found.pstFiles.size() - kShown);
  if (found.mailFiles) lines << QStringLiteral("corvane-export --source %1 --out OUTPUT-FOLDER").arg(ShellWord(folder));
  return QStringLiteral("\n\nThis folder holds %1: those are exported with the command-line program corvane-export "
                        "(corvane-export --help tells more):\n\n%2")
      .arg(!found.pstFiles.isEmpty() && found.mailFiles ? QStringLiteral("PST files and EML or MBOX files")
           : !found.pstFiles.isEmpty()                  ? QStringLiteral("PST files, each a source of its own")
                                                        : QStringLiteral("EML or MBOX files"),
           lines.join(QLatin1Char('\n')));
}

const QString kNothingCheckedText = QStringLiteral("Please select one or more folders for processing.");
const QString kLoadErrorText = QStringLiteral("Error occurred while loading your email data.");

}  // namespace

// What the loading thread found; handed to the main thread, which alone acts on it.
struct StoreContentViewController::LoadOutcome {
  std::shared_ptr<IAssetStoreMutable> store;
  int result = 2;
  int storeType = -1;
  int check = kLibraryFound;  // what the library check found before any store was made
  QString message;            // its words, when it found nothing to read
  std::string path;           // the folder loaded
};

StoreContentViewController::StoreContentViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Select Folders"), this));
  hintLabel_ = new QLabel(
      QStringLiteral("Tick the folders to export. Ctrl + click a folder to change it without its "
                     "subfolders."),
      this);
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

  auto* previous = new QPushButton(QStringLiteral("Previous"), this);
  auto* next = new QPushButton(QStringLiteral("Next"), this);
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
  if (sourceAssetStore_) sourceAssetStore_->Close(nullptr, nullptr);
}

std::shared_ptr<IAssetStore> StoreContentViewController::sourceStore() const { return sourceAssetStore_; }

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
  if (sourceAssetStore_ && sameFolder(sourceAssetStore_->GetLocation(), path)) {
    LibraryChosen(QString::fromStdString(path));
    if (AccountsFolderFor(QString::fromStdString(path)) == loadedAccountsFolder_) return;
    // The same library read again for its account names: the folders the user unchecked stay
    // unchecked.
    keptUnchecked_ = folderViewController_->uncheckedFolders();
  }
  folderViewController_->removeStoreFromFolderView(sourceAssetStore_.get());
  removedStoreFromView(nullptr);  // a store the tree did not show is closed all the same
  state->remove(kSelectedItems);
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
  worker_ = std::thread([this, path, outcome, presenter, cancel, hook = loadStartHookForTests] {
    if (hook) hook(loadingSheet_->cancel);
    std::shared_ptr<IAssetStoreMutable> store;
    int result = 2;
    // A damaged source fails its load, never the thread.
    try {
      // The factory opens any folder at all as an empty version-1 library: a folder without a
      // library is told apart first. A database that does not open is the factory's failure.
      const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(path, cancel);
      outcome->check = check.check;
      outcome->message = QString::fromStdString(check.message);
      if (!cancel->IsCanceled() && (check.check == kLibraryFound || check.check == kLibraryDatabaseUnusable))
        store = AppleMailStoreHelper::CreateStore(path, L"Apple Mail Store", std::string(), 0, cancel);
      result = cancel->IsCanceled() ? 1 : store ? 0 : 2;
      if (store) {
        result = store->Open(presenter, cancel, nullptr, false, false, nullptr, nullptr);
        outcome->storeType = store->GetStoreType();
      }
    } catch (const std::exception&) {
      result = 2;
    }
    outcome->store = std::move(store);
    outcome->result = result;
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
  std::shared_ptr<IAssetStoreMutable> store = outcome->store;
  if (store) {
    hideIgnoreEmptyFolders_ = outcome->storeType == kStoreTypeMailboxArchive;
    ignoreEmptyBox_->setVisible(!hideIgnoreEmptyFolders_);
  }
  const int result = outcome->result;
  if (result == 0 && store) {
    // A library (a mailbox archive has no accounts) is the one the welcome page's accounts
    // choice is for.
    if (outcome->storeType != kStoreTypeMailboxArchive) SetLibraryInView(QString::fromStdString(outcome->path));
    sourceAssetStore_ = store;
    folderViewController_->addStoreToFolderView(sourceAssetStore_.get());
    folderViewController_->uncheckFolders(keptUnchecked_);
    keptUnchecked_.clear();
    folderLoading_ = false;
  } else if (result == 1) {
    if (store) store->Close(nullptr, nullptr);  // a cancelled Open may have left it half open
    clickPrevious();
  } else {
    // Any other answer is a failure, never a page left without a tree.
    if (store && result != 2) store->Close(nullptr, nullptr);
    clickPrevious();
    const bool factoryMadeStore = static_cast<bool>(store);
    const int check = outcome->check;
    const QString message = outcome->message;
    const QString folder = QString::fromStdString(outcome->path);
    const OtherSources found = check == kLibraryNotFound ? FindOtherSources(folder) : OtherSources{};
    const QString otherSources = found.any() ? OtherSourcesCommands(folder, found) : QString();
    PostToMainThread(this, [store, factoryMadeStore, check, message, otherSources](StoreContentViewController*) {
      if (check == kLibraryNotFound) {
        QString informative = QStringLiteral(
            "Choose the \"Library/Mail\" folder of a library copied from a Mac, or the root folder of an Apple Mail "
            "mailbox archive.");
        informative += otherSources;
        AppServices().ShowAlert(WizardWindow(), message, informative);
        return;
      }
      if (check == kLibraryUnreadable) {
        AppServices().ShowAlert(WizardWindow(), message,
                                QStringLiteral("Check that your user account may read the folder and the files in "
                                               "it."));
        return;
      }
      const QString informative =
          factoryMadeStore
              ? QStringLiteral("This may happen if you do not have sufficient privileges to access the source path.") +
                    SupportSentence(QStringLiteral("If this problem persists then please contact us at %1."))
              : QStringLiteral("This may happen if the application does not have sufficient privileges to read "
                               "data from disk. Please check that your user account may read the library folder "
                               "and the files in it.");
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
  FolderNodeList selected;
  folderViewController_->getSelectedItems(nullptr, selected);
  if (selected.empty()) {
    AppServices().ShowAlert(WizardWindow(), kNothingCheckedText, QString());
    return;
  }
  if (QVariantMap* state = WizardState()) (*state)[kSelectedItems] = QVariant::fromValue(selected);
  GoForward(kFormatSelectionView);
}

void StoreContentViewController::clickPrevious() {
  QVariantMap* state = WizardState();
  const bool viaLibraryPage = state && state->value(kWizardMode).toLongLong() != 0;
  GoBack(viaLibraryPage ? kMailDBView : kWelcomeView);
}

void StoreContentViewController::removedStoreFromView(IAssetStore*) {
  if (!sourceAssetStore_) return;
  sourceAssetStore_->Close(nullptr, nullptr);
  sourceAssetStore_.reset();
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
