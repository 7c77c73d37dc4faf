#include "ProgressViewController.h"

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <QTimer>

#include <algorithm>
#include <mutex>

#include "AppStartup.h"
#include "FolderTree.h"
#include "MainThread.h"
#include "PageSupport.h"
#include "core/text/OutputNaming.h"
#include "Wizard.h"
#include "core/model/AssetTypes.h"
#include "export/ExportRun.h"
#include "export/SourceExport.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

double ExportProgressPresenter::Percent(int64_t done, int64_t total) {
  if (total <= 0) return 0.0;
  return std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

// What the run's thread last reported; the sheet reads it at its pace. Counts and labels only:
// the texts are made on the main thread, once per showing.
struct ProgressViewController::Latest {
  std::mutex lock;
  uint64_t version = 0;       // raised by every report
  uint64_t shownVersion = 0;  // main thread only
  bool countsKnown = true;
  int64_t currentTotal = 0, overallTotal = 0, currentAdvanced = 0, overallAdvanced = 0;
  int64_t currentShown = 0, overallShown = 0;
  QString currentLabel, overallLabel, message, filePath;
};

namespace {

// The engine's side of the sheet, on the run's thread: each report replaces the last one in
// the shared state, so a run posts nothing to the main thread per item.
class SheetPresenter final : public ICancelableProgressPresenter {
 public:
  using Latest = ProgressViewController::Latest;
  SheetPresenter(ProgressViewController* sheet, std::shared_ptr<Latest> latest)
      : sheet_(sheet), latest_(std::move(latest)) {}
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t total) override {
    Update([&](Latest& l) {
      l.currentTotal = static_cast<int64_t>(total);
      l.currentAdvanced = l.currentShown = 0;
    });
  }
  void SetOverallTotal(uint64_t total) override {
    Update([&](Latest& l) {
      l.overallTotal = static_cast<int64_t>(total);
      l.overallAdvanced = l.overallShown = 0;
    });
  }
  void Advance(uint64_t count) override {
    const auto n = static_cast<int64_t>(count);
    Update([&](Latest& l) {
      l.currentAdvanced += n;
      l.currentShown = l.countsKnown ? l.currentAdvanced : l.currentShown + 1;
      l.overallAdvanced += n;
      l.overallShown = l.countsKnown ? l.overallAdvanced : l.overallShown + 1;
    });
  }
  void SetCurrentLabel(const std::wstring& label) override {
    QString text = QString::fromStdWString(label);
    Update([&](Latest& l) { l.currentLabel = std::move(text); });
  }
  void SetOverallLabel(const std::wstring& label) override {
    QString text = QString::fromStdWString(label);
    Update([&](Latest& l) { l.overallLabel = std::move(text); });
  }
  void PostMessage(const std::wstring& message) override {
    QString text = QString::fromStdWString(message);
    Update([&](Latest& l) { l.message = std::move(text); });
  }
  void PostFilePath(const std::wstring& path) override {
    QString text = QString::fromStdWString(path);
    Update([&](Latest& l) { l.filePath = std::move(text); });
  }
  bool IsCanceled() override { return sheet_->cancelProgress.load(); }
  void Cancel() override { sheet_->cancelProgress = true; }

 private:
  template <class F>
  void Update(F f) {
    const std::lock_guard<std::mutex> hold(latest_->lock);
    f(*latest_);
    ++latest_->version;
  }
  ProgressViewController* sheet_;  // outlives the run: the sheet joins the thread first
  std::shared_ptr<Latest> latest_;
};

QProgressBar* PercentBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

constexpr int kPreviewLines = 3;

}  // namespace

struct ProgressViewController::RunOutcome {
  ExportRunOutcome run;
};

ProgressViewController::ProgressViewController(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Exporting"));
  GuardSheet(this);
  auto* layout = new QVBoxLayout(this);
  message_ = MakeSheetMessage(this);
  file_ = new QLabel(this);
  currentLabel_ = new QLabel(this);
  currentBar_ = PercentBar(this);
  currentBar_->setAccessibleName(QStringLiteral("Progress of the current folder"));
  foldersLabel_ = new QLabel(this);
  itemsLabel_ = new QLabel(this);
  overallBar_ = PercentBar(this);
  overallBar_->setAccessibleName(QStringLiteral("Progress of the whole export"));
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
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &ProgressViewController::clickCancel);
  layout->addLayout(MakeButtonRow({cancel}));
  setFixedSize(sizeHint().expandedTo(QSize(480, 0)));
  latest_ = std::make_shared<Latest>();
  pace_ = new QTimer(this);
  pace_->setInterval(kPaceMs);
  connect(pace_, &QTimer::timeout, this, [this] {
    ++paceTicks_;
    showLatest();
  });
}

std::shared_ptr<ICancelableProgressPresenter> ProgressViewController::makePresenter(bool countsKnown) {
  // A fresh state per run: a presenter of an earlier run never writes into this one.
  latest_ = std::make_shared<Latest>();
  latest_->countsKnown = countsKnown;
  cancelProgress = false;
  pace_->start();
  return std::make_shared<SheetPresenter>(this, latest_);
}

void ProgressViewController::showLatest() {
  Latest copy;
  {
    const std::lock_guard<std::mutex> hold(latest_->lock);
    if (latest_->version == latest_->shownVersion) return;
    latest_->shownVersion = latest_->version;
    copy.countsKnown = latest_->countsKnown;
    copy.currentTotal = latest_->currentTotal;
    copy.overallTotal = latest_->overallTotal;
    copy.currentAdvanced = latest_->currentAdvanced;
    copy.overallAdvanced = latest_->overallAdvanced;
    copy.currentShown = latest_->currentShown;
    copy.overallShown = latest_->overallShown;
    copy.currentLabel = latest_->currentLabel;
    copy.overallLabel = latest_->overallLabel;
    copy.message = latest_->message;
    copy.filePath = latest_->filePath;
  }
  ++sheetRefreshes_;
  // A name in a script written right to left (Arabic, Hebrew) would carry the counts after it
  // into its own direction: each name is isolated, its control characters escaped as the
  // report and the log show them.
  const auto isolated = [](const QString& name) { return ShownPath(name); };
  QString folder = isolated(copy.currentLabel) + QStringLiteral(" [ ") + QString::number(copy.currentShown);
  if (copy.countsKnown) folder += QStringLiteral(" / ") + QString::number(copy.currentTotal);
  folder += QStringLiteral(" ]");
  QString items = QStringLiteral("Overall: Items [ ") + QString::number(copy.overallShown);
  if (copy.countsKnown) items += QStringLiteral(" / ") + QString::number(copy.overallTotal);
  items += QStringLiteral(" ]");
  // Before the first item there are no counts to show.
  if (copy.overallAdvanced > 0 || copy.overallShown > 0) {
    setCurrentProgressValue(ExportProgressPresenter::Percent(copy.currentAdvanced, copy.currentTotal));
    setCurrentProgressLabel(folder);
    setOverallFoldersLabel(copy.overallLabel.isEmpty() ? copy.overallLabel : isolated(copy.overallLabel));
    setOverallProgressValue(ExportProgressPresenter::Percent(copy.overallAdvanced, copy.overallTotal));
    setOverallItemsLabel(items);
  }
  if (copy.message != message_->toolTip()) setProgressMessage(copy.message);
  if (EscapedPath(copy.filePath) != file_->toolTip()) setFilePath(copy.filePath);
}

ProgressViewController::~ProgressViewController() { cancelAndWait(); }

namespace {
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
void ProgressViewController::setFilePath(const QString& text) { SetElided(file_, EscapedPath(text)); }
void ProgressViewController::setCurrentProgressLabel(const QString& text) { SetElided(currentLabel_, text); }
void ProgressViewController::setCurrentProgressValue(double percent) {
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

void ProgressViewController::beginExport() {
  QVariantMap* state = WizardState();
  if (!state || isRunning()) return;
  // The folders the folder page chose, over the source the engine opened: the request takes
  // what the opening says of the source (its notes, its warnings) as corvane-export's does.
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  for (const std::shared_ptr<FolderNodeData>& node : state->value(kSelectedItems).value<FolderNodeList>())
    if (node && node->getFolder()) folders.push_back(node->getFolder());
  const OpenedSourcePtr opened = state->value(kOpenedSource).value<OpenedSourcePtr>();
  OpenedSource none;
  ExportRunRequest request = ExportRunRequestFor(opened ? *opened : none, std::move(folders));
  // The source as chosen (the opening reads a link as its target).
  request.sourcePath = state->value(kMailFolderPath).toString().toStdString();
  request.targetFormat = static_cast<ExportTargetFormat>(state->value(kTargetFormat).toInt());
  request.chosenFolder = state->value(kExportPath).toString().toStdString();
  const qlonglong gib = std::clamp<qlonglong>(AppSettings::Instance().value(kMaxPSTFileSize).toLongLong(), 0, kMaxPSTGiB);
  request.pst.sizeLimit = PSTSizeLimitFromGiB(static_cast<uint64_t>(gib));
  request.pst.writeWrapper = pstWriteWrapperForTests;
  request.pst.commitThreshold = pstCommitBlocksForTests;
  // The opening tells whether progress counts items or bytes; without one, the folders' store.
  const std::shared_ptr<IAssetStore> source = request.folders.empty() ? nullptr : request.folders.front()->GetAssetStore();
  const bool countsBytes = opened ? opened->countsBytes : source && StoreCountsBytes(source->GetStoreType());
  for (QLabel* l : {message_, file_, currentLabel_, foldersLabel_, itemsLabel_}) SetElided(l, QString());
  currentBar_->setValue(0);
  overallBar_->setValue(0);
  std::shared_ptr<ICancelableProgressPresenter> presenter = makePresenter(!countsBytes);
  request.presenter = presenter;
  request.cancel = presenter;
  show();
  auto outcome = std::make_shared<RunOutcome>();
  outcome_ = outcome;
  worker_ = std::thread([request = std::move(request), outcome, hook = runStartHookForTests, this] {
    if (hook) hook(cancelProgress);
    outcome->run = RunExport(request);
    PostToMainThread(this, [](ProgressViewController* sheet) { sheet->finishRun(); });
  });
}

void ProgressViewController::finishRun() {
  if (!worker_.joinable()) return;
  worker_.join();
  pace_->stop();
  showLatest();  // the run's last counts
  std::shared_ptr<RunOutcome> outcome = std::move(outcome_);
  done(0);
  const ExportRunOutcome& run = outcome->run;
  if (!run.started) {
    // The output folder could not be made: the alert, and the format page stays.
    const QString text = ShownText(QString::fromStdString(run.errorMessage));
    const qsizetype cut = text.indexOf(QLatin1Char('\n'));
    AppServices().ShowAlert(WizardWindow(), cut < 0 ? text : text.left(cut), cut < 0 ? QString() : text.mid(cut + 1));
    return;
  }
  QVariantMap* state = WizardState();
  if (!state) return;
  (*state)[kExportPath] = QString::fromStdString(run.outputFolder);
  (*state)[kExportLogReportPath] = QString::fromStdString(run.logPath);
  (*state)[kExportResult] = static_cast<int>(run.result.status);
  (*state)[kBriefReport] = QString::fromStdWString(run.briefReport);
  QStringList counts;
  // Digits grouped as in the report's sentences ("17,705"), whatever the user's locale.
  const QLocale numbers(QLocale::English);
  for (const ExportCountLine& line : ExportCountLines(run.result))
    counts << QStringLiteral("%1: %2").arg(QString::fromUtf8(line.label), numbers.toString(static_cast<qlonglong>(line.count)));
  (*state)[kExportCounts] = counts;
  QStringList warned;
  // Each named item with the log's reason, tab-separated.
  for (size_t i = 0; i < run.result.warnedItems.size(); ++i)
    warned << QString::fromStdWString(run.result.warnedItems[i]) + QLatin1Char('\t') +
                  (i < run.result.warnedItemReasons.size() ? QString::fromStdWString(run.result.warnedItemReasons[i])
                                                           : QString());
  (*state)[kWarnedItems] = warned;
  QStringList folderNotes;
  for (const std::wstring& f : run.result.unreadFolders) folderNotes << QString::fromStdWString(f);
  for (const std::wstring& f : run.result.warnedFolders) folderNotes << QString::fromStdWString(f);
  (*state)[kFolderNotes] = folderNotes;
  (*state)[kOutputFailure] = QString::fromStdWString(run.result.outputFailure);
  (*state)[kLogFailure] = QString::fromStdString(run.logFailure);
  (*state)[kExportItemsWritten] = static_cast<qlonglong>(run.result.processedCount + run.result.warnedCount);
  (*state)[kExportFoldersChosen] = static_cast<qlonglong>(run.result.foldersChosen);
  QStringList notReached;
  // A count the run did not know (an mbox file not read after a stop) is left out.
  for (const FolderNotReached& folder : run.result.foldersNotReached)
    notReached << (folder.items < 0 ? QString::fromStdWString(folder.path)
                                    : QStringLiteral("%1 (%2)").arg(QString::fromStdWString(folder.path),
                                                                    folder.items == 1 ? QStringLiteral("1 item")
                                                                                      : QStringLiteral("%1 items").arg(numbers.toString(static_cast<qlonglong>(folder.items)))));
  (*state)[kFoldersNotReached] = notReached;
  {
    const std::lock_guard<std::mutex> hold(latest_->lock);
    (*state)[kExportItemTotal] = static_cast<qlonglong>(latest_->countsKnown ? latest_->overallTotal : 0);
  }
  GoForward(kReportView);
}

void ProgressViewController::cancelAndWait() {
  if (!worker_.joinable()) return;
  cancelProgress = true;
  finishRun();
}

}  // namespace cvapp
