#include "ReportViewController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QLocale>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "AppStartup.h"
#include "Feedback.h"
#include "PageSupport.h"
#include "FolderTree.h"
#include "StoreContentViewController.h"
#include "core/model/AssetInterfaces.h"
#include "core/text/OutputNaming.h"
#include "export/ExportTypes.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

namespace {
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
    default: return QStringLiteral("EML files");
  }
}
}  // namespace

void ReportViewController::setGuideFolder(const QString& folder) { gGuideFolder = folder; }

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
  // The outcome reads as the page's text, wraps at the page's width (a long path or reason
  // anywhere it must, never past the edge) and scrolls where the window is too small for it.
  outcome_ = new QTextBrowser(this);
  outcome_->setObjectName(QStringLiteral("reportOutcome"));
  outcome_->setAccessibleName(QStringLiteral("Outcome of the export"));
  outcome_->setFrameShape(QFrame::NoFrame);
  outcome_->viewport()->setAutoFillBackground(false);
  outcome_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  outcome_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outcome_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outcome_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  outcome_->document()->setDocumentMargin(0);
  FitHeightToText(outcome_, 4);
  layout->addWidget(outcome_);
  report_ = new QTextBrowser(this);
  report_->setObjectName(QStringLiteral("briefReport"));
  // The log's lines as they are: its banners never wrap; long lines scroll.
  report_->setLineWrapMode(QTextEdit::NoWrap);
  // A log's columns and banners read best in the fixed-width font, which also fits the
  // banner in the window's default width.
  report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  report_->setAccessibleName(QStringLiteral("Log report"));
  layout->addWidget(report_, 1);
  footer1_ = WrappedLabel(QString(), this);
  footer2_ = WrappedLabel(QString(), this);
  for (QLabel* l : {footer1_, footer2_}) {
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    CopyWithoutWrapMarks(l);
  }
  auto* reveal = new QPushButton(QStringLiteral("Show O&utput"), this);
  auto* openLog = new QPushButton(QStringLiteral("&Open Log"), this);
  auto* saveLog = new QPushButton(QStringLiteral("Save &Log As..."), this);
  auto* row1 = new QHBoxLayout;
  row1->addWidget(footer1_, 1);
  row1->addWidget(reveal, 0, Qt::AlignBottom);
  auto* row2 = new QHBoxLayout;
  row2->addWidget(footer2_, 1);
  row2->addWidget(openLog, 0, Qt::AlignBottom);
  row2->addWidget(saveLog, 0, Qt::AlignBottom);
  layout->addLayout(row1);
  layout->addLayout(row2);
  auto* startOver = new QPushButton(QStringLiteral("&Start Over"), this);
  auto* exitButton = new QPushButton(QStringLiteral("E&xit"), this);
  exitButton->setDefault(true);
  layout->addLayout(MakeButtonRow({startOver, exitButton}));
  connect(reveal, &QPushButton::clicked, this, &ReportViewController::locateArchive);
  connect(openLog, &QPushButton::clicked, this, &ReportViewController::locateLogReport);
  connect(saveLog, &QPushButton::clicked, this, &ReportViewController::saveLogReport);
  connect(startOver, &QPushButton::clicked, this, &ReportViewController::clickStartOver);
  connect(exitButton, &QPushButton::clicked, this, &ReportViewController::clickExit);
  setFocusProxy(exitButton);
}

namespace {
// A warned item as the report lists it: its one-line name without the invisible characters a
// source may carry (a byte order mark, zero-width and control characters), then its reason.
QString WarnedItemLine(const QString& entry) {
  // "NAME\tREASON": the reason the log gives; without one, the log's general words.
  const qsizetype tab = entry.indexOf(QLatin1Char('\t'));
  const QString item = tab < 0 ? entry : entry.left(tab);
  QString reason = tab < 0 ? QString() : entry.mid(tab + 1).trimmed();
  const QString general = QStringLiteral("Written incomplete, part of it could not be read");
  if (reason.isEmpty()) reason = general;
  QString name;
  name.reserve(item.size());
  for (const QChar c : item) {
    const QChar::Category k = c.category();
    if (k == QChar::Other_Format || k == QChar::Other_Control) continue;
    name += c;
  }
  name = name.trimmed();
  if (name.isEmpty()) name = QStringLiteral("(an item without sender or subject)");
  // The source's own note in the summary ("(Warning: …)") already says what the log's general
  // words would say again: one reason per item.
  if (reason == general && name.contains(QStringLiteral("(Warning: "))) return name;
  return name + QStringLiteral(" (") + reason + QStringLiteral(")");
}
}  // namespace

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
    if (line.startsWith(QStringLiteral("Written with warnings: ")))
      warnedCount = line.mid(line.indexOf(QLatin1Char(':')) + 2).remove(QLatin1Char(',')).toLongLong();
  }
  // The folders not read or read with a warning, named under their counts as the command
  // line's summary does.
  for (const QString& note : state->value(kFolderNotes).toStringList()) outcome << QStringLiteral("  ") + note;
  const int result = state->value(kExportResult).toInt();
  const qlonglong total = state->value(kExportItemTotal).toLongLong();
  const qlonglong written = state->value(kExportItemsWritten).toLongLong();
  const QLocale numbers(QLocale::English);
  if (result == ExportCanceled && total > 0)
    outcome << QString()
            << QStringLiteral("The export was cancelled after %1 of %2 items were written.")
                   .arg(numbers.toString(written), numbers.toString(total));
  // The folders the run never began, as its result lists them (after a stop, or an error).
  const QStringList notReached = state->value(kFoldersNotReached).toStringList();
  const qlonglong chosen = state->value(kExportFoldersChosen).toLongLong();
  // A source that counts sizes (a mailbox archive) gives no total of items: the folders say
  // how far the run came.
  if (result == ExportCanceled && total <= 0 && chosen > 0)
    outcome << QString()
            << QStringLiteral("The export was cancelled after %1 items were written, in %2 of %3 folders.")
                   .arg(numbers.toString(written), numbers.toString(chosen - notReached.size()),
                        numbers.toString(chosen));
  if (!notReached.isEmpty()) {
    constexpr qsizetype kNamed = 20;
    outcome << QStringLiteral("The folders it never reached:");
    for (qsizetype i = 0; i < notReached.size() && i < kNamed; ++i) outcome << QStringLiteral("  • ") + notReached[i];
    if (notReached.size() > kNamed) outcome << QStringLiteral("  and %1 more").arg(notReached.size() - kNamed);
  }
  // What stopped the run, in the system's words, and a log that could not say everything.
  const QString outputFailure = ShownText(state->value(kOutputFailure).toString());
  if (!outputFailure.isEmpty())
    outcome << QString()
            << QStringLiteral("The export stopped because the output could not be written: %1. The items it did "
                              "not reach are counted as failed.")
                   .arg(outputFailure);
  const QString logFailure = ShownText(state->value(kLogFailure).toString());
  if (!logFailure.isEmpty())
    outcome << QString()
            << QStringLiteral("The log report is incomplete: it could not be written whole (%1). The counts above "
                              "are the run's own.")
                   .arg(logFailure);
  if (warnedCount > 0) {
    outcome << QString() << QStringLiteral("The items written with warnings:");
    for (const QString& item : warned) outcome << QStringLiteral("  • ") + WarnedItemLine(item);
    outcome << (warnedCount > warned.size()
                    ? QStringLiteral("%1 more are named in the log report (look for WARNING).").arg(warnedCount - warned.size())
                    : QStringLiteral("The log report says why (look for WARNING)."));
  }
  outcome_->setPlainText(outcome.join(QLatin1Char('\n')));
  outcome_->setVisible(!outcome.isEmpty());
  // A PST run that reached the size limit wrote more than one file (the run's folder is its
  // own: every PST file in it is this run's).
  const QString folder = state->value(kExportPath).toString();
  const qsizetype pstFiles =
      target == kTargetPST ? QDir(folder).entryList({QStringLiteral("*.pst")}, QDir::Files).size() : 0;
  // A run that wrote no item names no file as if it held the export.
  const bool nothingWritten = state->contains(kExportItemsWritten) && written == 0;
  if (nothingWritten) {
    setFooter(footer1_,
              QStringLiteral("No item was exported. The output folder is at following path:\n%1").arg(ShownPath(folder)));
  } else {
    setFooter(footer1_, QStringLiteral("Exported %1 saved at following path:\n%2")
                          .arg(pstFiles > 1 ? QStringLiteral("PST files (%1: a new one each time a file reached the "
                                                             "size limit) are")
                                                  .arg(pstFiles)
                               : target == kTargetPST || target == kTargetArchivePackage
                                   ? QStringLiteral("%1 is").arg(OutputName(target))
                                   : QStringLiteral("%1 are").arg(OutputName(target)),
                               ShownPath(folder)));
  }
  setFooter(footer2_, (logFailure.isEmpty() ? QStringLiteral("A detailed Log Report is saved at following path:\n%1")
                                           : QStringLiteral("The Log Report, incomplete, is saved at following path:\n%1"))
                        .arg(ShownPath(state->value(kExportLogReportPath).toString())));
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
  if (result >= 0 && result < static_cast<int>(std::size(kOutcomes))) {
    picture_->setPixmap(style()->standardIcon(kOutcomes[result].picture).pixmap(48));
    title_->setText(QString::fromUtf8(kOutcomes[result].title));
    // The picture is the outcome too: its words for those who do not see it.
    static const char* const kPictureNames[] = {"Succeeded", "Cancelled", "Failed", "Completed with warnings"};
    picture_->setAccessibleName(QStringLiteral("Outcome: %1").arg(QString::fromUtf8(kPictureNames[result])));
  }
  if (result != 2) launchGuide(target);
  (*state)[kPostFeedbackAction] = 0;
}

void ReportViewController::launchGuide(int targetFormat) {
  const QString name = GuideNameFor(targetFormat);
  if (name.isEmpty()) return;
  bool* opened = targetFormat == kTargetArchivePackage  ? &gOutlookGuideOpened
                 : targetFormat == kTargetMailboxArchive ? &gAppleGuideOpened
                                                          : nullptr;
  if (opened) {
    if (*opened) return;
    *opened = true;
  }
  const QString path = QDir::cleanPath(QDir(guideFolder()).filePath(name));
  if (!AppServices().OpenPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The import guide could not be opened."), ShownPath(path));
}

QString ReportViewController::reportTitle() const { return title_->text(); }
QString ReportViewController::report() const { return report_->toPlainText(); }
QString ReportViewController::outcome() const { return outcome_->isHidden() ? QString() : outcome_->toPlainText(); }

QString ReportViewController::footer1() const { return footer1_->toolTip(); }
QString ReportViewController::footer2() const { return footer2_->toolTip(); }

void ReportViewController::setFooter(QLabel* label, const QString& text) {
  // Shown with its path wrapping at slashes, never past the page's edge; kept whole for tests
  // and as the tool tip.
  label->setText(WrappablePaths(text));
  label->setToolTip(text);
}

void ReportViewController::locateArchive() {
  const QString path = WizardState() ? WizardState()->value(kExportPath).toString() : QString();
  if (!AppServices().RevealPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The output folder could not be shown."), ShownPath(path));
}

void ReportViewController::locateLogReport() {
  const QString path = WizardState() ? WizardState()->value(kExportLogReportPath).toString() : QString();
  if (!AppServices().OpenPath(path))
    AppServices().ShowAlert(WizardWindow(), QStringLiteral("The log report could not be opened."), ShownPath(path));
}

void ReportViewController::saveLogReport() {
  const QString log = WizardState() ? WizardState()->value(kExportLogReportPath).toString() : QString();
  const QString desktop = HomePath(QStringLiteral("Desktop"));
  const QString folder = QFileInfo(desktop).isDir() ? desktop : DialogStartFolder(DialogPurpose::kOutput);
  const QString target = AppServices().ChooseSaveFile(WizardWindow(), QDir(folder).filePath(QFileInfo(log).fileName()),
                                                      QStringLiteral("Text files (*.txt)"));
  if (target.isEmpty()) return;
  if (QFileInfo::exists(target)) {
    if (!AppServices().Confirm(WizardWindow(),
                               QStringLiteral("\"%1\" already exists. Do you want to replace it?")
                                   .arg(ShownPath(QFileInfo(target).fileName())),
                               QStringLiteral("Replace")))
      return;
  }
  // Copy beside the target first, so that a failed copy leaves the existing file as it was.
  const QString temp = target + QStringLiteral(".part");
  QFile::remove(temp);
  QString why;
  bool ok = false;
  // A log file that could not be written whole (a full disk) is cut short: it keeps the items
  // it named before it was cut, while the window holds the run's report to its end. Both are
  // saved, the file's text and then the window's report, in the log's own form.
  const QString logFailure = WizardState() ? ShownText(WizardState()->value(kLogFailure).toString()) : QString();
  QString cutUnread;  // why the cut file could not be read; "" when it was
  if (logFailure.isEmpty()) {
    QFile source(log);
    ok = source.copy(temp);
    if (!ok) why = source.errorString();
  } else {
    QFile copy(temp);
    ok = copy.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    if (!ok) why = copy.errorString();
    QFile cut(log);
    bool wroteAny = false, endsWithLine = true;
    if (ok && !cut.open(QIODevice::ReadOnly)) cutUnread = cut.errorString();
    while (ok && cut.isOpen()) {
      const QByteArray chunk = cut.read(1 << 20);
      if (chunk.isEmpty()) {
        if (cut.error() != QFileDevice::NoError) cutUnread = cut.errorString();
        break;
      }
      ok = copy.write(chunk) == chunk.size();
      if (!ok) why = copy.errorString();
      wroteAny = true;
      endsWithLine = chunk.endsWith('\n');
    }
    if (ok) {
      QString text = report_->toPlainText();
      text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
      const QString seam =
          cutUnread.isEmpty()
              ? QStringLiteral("----- The log file was cut short here (%1). The report of the run as the window "
                               "shows it follows. -----")
                    .arg(logFailure)
              : QStringLiteral("----- The log file %1 could not be written whole (%2) and could not be read (%3). "
                               "The report of the run as the window shows it follows. -----")
                    .arg(EscapedPath(log), logFailure, cutUnread);
      QByteArray bytes = wroteAny ? QByteArray() : QByteArray("\xEF\xBB\xBF");
      if (!endsWithLine) bytes += "\r\n";
      bytes += (seam + QStringLiteral("\r\n\r\n") + text).toUtf8();
      ok = copy.write(bytes) == bytes.size() && copy.flush();
      if (!ok) why = copy.errorString();
    }
    copy.close();
  }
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
                            QStringLiteral("%1 could not be written: %2").arg(ShownPath(target), why));
  } else if (!logFailure.isEmpty()) {
    if (cutUnread.isEmpty())
      AppServices().ShowAlert(WizardWindow(), QStringLiteral("The cut log was saved with the window's report after it."),
                              QStringLiteral("The log file could not be written whole (%1). %2 holds what the file "
                                             "kept, the items it named among it, followed by the report of the run "
                                             "as this window shows it.")
                                  .arg(logFailure, ShownPath(target)));
    else
      AppServices().ShowAlert(WizardWindow(), QStringLiteral("The report shown in the window was saved."),
                              QStringLiteral("The log file could not be written whole (%1), and it could not be read "
                                             "now (%2): %3 holds the report as this window shows it. The items the "
                                             "run named are in the cut log file %4 as far as it was written.")
                                  .arg(logFailure, cutUnread, ShownPath(target), ShownPath(log)));
  }
}

void ReportViewController::clickStartOver() {
  // A new start: the folders chosen for the last library go with it, and the library is read
  // anew (it may have changed on disk since it was loaded).
  ForgetChosenFolders();
  if (WizardController* wizard = WizardController::getSingleton())
    if (auto* folders = qobject_cast<StoreContentViewController*>(wizard->page(kFolderView)))
      folders->readAgainOnNextVisit();
  GoBack(kWelcomeView);
}

void ReportViewController::clickExit() {
  if (!FeedbackEnabled()) {
    AppServices().Quit();
    return;
  }
  const QDateTime last = AppSettings::Instance().value(kLastFeedbackDate).toDateTime();
  if (last.isValid() && QDateTime::currentDateTime() <= last.addSecs(86400)) {
    AppServices().Quit();
    return;
  }
  GoForward(kFeedbackView);
}

}  // namespace cvapp
