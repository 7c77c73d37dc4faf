#include "ProgressViewController.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "AppStartup.h"
#include "FolderTree.h"
#include "MainThread.h"
#include "PageSupport.h"
#include "Wizard.h"
#include "core/model/AssetTypes.h"
#include "export/ExportRun.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

double ExportProgressPresenter::Percent(int64_t done, int64_t total) {
  if (total <= 0) return 0.0;
  return std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

namespace {

// The engine's side of the sheet: counts and labels kept on the run's thread, texts posted to
// the sheet on the main thread.
class SheetPresenter final : public IProgressPresenter, public ICancelable {
 public:
  SheetPresenter(ProgressViewController* sheet, bool countsKnown) : sheet_(sheet), countsKnown_(countsKnown) {
    sheet->cancelProgress = false;
  }
  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t total) override {
    currentTotal_ = static_cast<int64_t>(total);
    currentAdvanced_ = currentShown_ = 0;
  }
  void SetOverallTotal(uint64_t total) override {
    overallTotal_ = static_cast<int64_t>(total);
    overallAdvanced_ = overallShown_ = 0;
  }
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
    const QString overallLabel = overallLabel_;
    Post([current, folder, overallLabel, overall, items](ProgressViewController* s) {
      s->setCurrentProgressValue(current);
      s->setCurrentProgressLabel(folder);
      s->setOverallFoldersLabel(overallLabel);
      s->setOverallProgressValue(overall);
      s->setOverallItemsLabel(items);
    });
  }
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
  bool IsCanceled() override { return sheet_->cancelProgress.load(); }
  void Cancel() override { sheet_->cancelProgress = true; }

 private:
  template <class F>
  void Post(F f) {
    PostToMainThread(sheet_, std::move(f));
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
  setFixedSize(sizeHint().expandedTo(QSize(480, 0)));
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
void ProgressViewController::setFilePath(const QString& text) { SetElided(file_, text); }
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
  ExportRunRequest request;
  for (const std::shared_ptr<FolderNodeData>& node : state->value(kSelectedItems).value<FolderNodeList>())
    if (node && node->getFolder()) request.folders.push_back(node->getFolder());
  request.targetFormat = static_cast<ExportTargetFormat>(state->value(kTargetFormat).toInt());
  request.chosenFolder = state->value(kExportPath).toString().toStdString();
  const qlonglong gib = std::clamp<qlonglong>(AppSettings::Instance().value(kMaxPSTFileSize).toLongLong(), 0, kMaxPSTGiB);
  request.pst.sizeLimit = PSTSizeLimitFromGiB(static_cast<uint64_t>(gib));
  // The store the folders are read from tells whether their progress counts items or bytes.
  const std::shared_ptr<IAssetStore> source = request.folders.empty() ? nullptr : request.folders.front()->GetAssetStore();
  const bool countsBytes = source && StoreCountsBytes(source->GetStoreType());
  auto presenter = std::make_shared<SheetPresenter>(this, !countsBytes);
  request.presenter = presenter;
  request.cancel = presenter;
  for (QLabel* l : {message_, file_, currentLabel_, foldersLabel_, itemsLabel_}) SetElided(l, QString());
  currentBar_->setValue(0);
  overallBar_->setValue(0);
  cancelProgress = false;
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
  std::shared_ptr<RunOutcome> outcome = std::move(outcome_);
  done(0);
  const ExportRunOutcome& run = outcome->run;
  if (!run.started) {
    // The output folder could not be made: the alert, and the format page stays.
    const QString text = QString::fromStdString(run.errorMessage);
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
  for (const ExportCountLine& line : ExportCountLines(run.result))
    counts << QStringLiteral("%1: %2").arg(QString::fromUtf8(line.label)).arg(line.count);
  (*state)[kExportCounts] = counts;
  QStringList warned;
  for (const std::wstring& item : run.result.warnedItems) warned << QString::fromStdWString(item);
  (*state)[kWarnedItems] = warned;
  GoForward(kReportView);
}

void ProgressViewController::cancelAndWait() {
  if (!worker_.joinable()) return;
  cancelProgress = true;
  finishRun();
}

}  // namespace cvapp
