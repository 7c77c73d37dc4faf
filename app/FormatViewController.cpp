/*
 * Builds the wizard page where the user picks an export format and, for PST, a size to split at. A
 * position in one table serves as radio button id, current choice and index of the hint, and is
 * turned into an engine format only when Next is clicked. The size goes from the field through
 * parsing into the application settings, while the format and the destination folder go into the
 * shared wizard state. Both must be there before the progress controller starts the export.
 */
#include "FormatViewController.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "AppStartup.h"
#include "PageSupport.h"
#include "ProgressViewController.h"
#include "export/ExportTypes.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

namespace {

struct FormatInfo {
  const char* label;
  // One of the kTarget constants, which clickNext puts into the wizard state. The page itself
  // works with the entry's position in kFormats instead.
  int targetFormat;
  const char* hint;
};

// The order matters: an entry's index is its button id and its output format number.
// setOutputFormat and clickNext test for the literal 1 to recognise PST, so that entry must stay
// second or both tests must change with it.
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

// Answers an entry for every number: -1 or 6 falls outside the six entries and gives the last one,
// EML files.
const FormatInfo& FormatAt(int outputFormat) {
  return outputFormat >= 0 && outputFormat < kFormatCount ? kFormats[outputFormat] : kFormats[kFormatCount - 1];
}

}  // namespace

int FormatViewController::TargetFormatOf(int outputFormat) { return FormatAt(outputFormat).targetFormat; }

// In table order, so a label's position in the list is the number setOutputFormat takes.
QStringList FormatViewController::FormatLabels() {
  QStringList labels;
  for (const FormatInfo& f : kFormats) labels << QString::fromUtf8(f.label);
  return labels;
}

FormatViewController::FormatViewController(QWidget* parent) : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Choose the Output Format"), this));
  formats_ = new QButtonGroup(this);
  auto* grid = new QGridLayout;
  for (int i = 0; i < kFormatCount; ++i) {
    auto* b = new QRadioButton(QString::fromUtf8(kFormats[i].label), this);
    formats_->addButton(b, i);
    // Fills downwards, three rows to a column: entry 4 lands in row 1, column 1.
    grid->addWidget(b, i % 3, i / 3);
  }
  layout->addLayout(grid);
  hint_ = WrappedLabel(QString(), this);
  hint_->setObjectName(QStringLiteral("formatHint"));
  hint_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  hint_->setFrameShape(QFrame::StyledPanel);
  hint_->setMargin(8);
  layout->addWidget(hint_);
  // One container for the size field, its note and its error, so that a single setVisible shows or
  // hides them together.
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
  const int stored = AppSettings::Instance().value(kMaxPSTFileSize).toInt();
  // A missing or non-numeric setting reads as 0. That and an out-of-range value leave the field
  // empty, so the "no limit" placeholder shows.
  if (stored > 0 && stored <= kMaxPSTGiB) pstSize_->setText(QString::number(stored));
  pst->addWidget(pstSize_);
  pst->addWidget(new QLabel(QStringLiteral("GiB (whole GiB up to 16384; empty or 0: no limit)"), pstRow_));
  pst->addStretch(1);
  pstColumn->addLayout(pst);
  // As the command line's help says: the limit is checked between messages.
  pstNote_ = WrappedLabel(QStringLiteral("A new PST file is started once a file has reached this size, so a file may "
                                         "pass it by its last message."),
                          pstRow_);
  pstNote_->setObjectName(QStringLiteral("pstSizeNote"));
  pstColumn->addWidget(pstNote_);
  pstError_ = WrappedLabel(QString(), pstRow_);
  pstError_->setObjectName(QStringLiteral("pstSizeError"));
  pstError_->hide();
  pstColumn->addWidget(pstError_);
  layout->addWidget(pstRow_);
  layout->addStretch(1);
  // The whole entry is checked when it is finished, never each keystroke.
  connect(pstSize_, &QLineEdit::editingFinished, this, [this] { commitPSTSize(); });
  // textEdited fires for the user's edits and not for setText, so a message goes away as soon as
  // its entry is being corrected.
  connect(pstSize_, &QLineEdit::textEdited, this, [this] { pstError_->hide(); });
  auto* previous = new QPushButton(QStringLiteral("&Previous"), this);
  auto* next = new QPushButton(QStringLiteral("&Next"), this);
  next->setDefault(true);
  layout->addLayout(MakeButtonRow({previous, next}));
  // idClicked comes from user clicks only, so the setChecked call in setOutputFormat does not lead
  // back into it.
  connect(formats_, &QButtonGroup::idClicked, this, &FormatViewController::setOutputFormat);
  connect(previous, &QPushButton::clicked, this, &FormatViewController::clickPrevious);
  connect(next, &QPushButton::clicked, this, &FormatViewController::clickNext);
  progress_ = new ProgressViewController(this);
  // Needs the buttons, hint_ and pstRow_ to exist already, as it updates all of them.
  setOutputFormat(0);
}

// Blank text means 0, no limit. On false, `gibibytes` is left untouched.
bool FormatViewController::ParsePSTSize(const QString& text, int& gibibytes) {
  const QString t = text.trimmed();
  if (t.isEmpty()) {
    gibibytes = 0;
    return true;
  }
  // Five digits make at most 99999, so the sum below cannot overflow. Leading zeros count too:
  // "00008" is 8, but "000008" is refused.
  if (t.size() > 5) return false;
  int value = 0;
  for (QChar c : t) {
    // Accepts ASCII digits only, which rules out signs, decimal points and the digits of other
    // scripts. "512" builds up as 5, 51, 512.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    value = value * 10 + (c.unicode() - '0');
  }
  if (value > kMaxPSTGiB) return false;
  gibibytes = value;
  return true;
}

// A refused entry leaves the stored setting as it was and stays in the field for correction; an
// accepted one clears the message and is saved, 0 standing for no limit.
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

// isHidden reads the label's own flag, set by show and hide, so the message is still answered
// while the page or pstRow_ is off screen.
QString FormatViewController::pstSizeError() const { return pstError_->isHidden() ? QString() : pstError_->text(); }

QString FormatViewController::pstSizeNote() const { return pstNote_->isHidden() ? QString() : pstNote_->text(); }

void FormatViewController::setOutputFormat(int format) {
  outputFormat_ = format;
  // button() answers null for an id that no button has.
  if (QAbstractButton* b = formats_->button(format)) b->setChecked(true);
  // Keyboard focus starts on the chosen format.
  setFocusProxy(formats_->checkedButton());
  hint_->setText(QString::fromUtf8(FormatAt(format).hint));
  pstRow_->setVisible(format == 1);
}

QString FormatViewController::outputFormatHint() const { return hint_->text(); }

// Unlike !isVisible(), this does not depend on the page itself being shown.
bool FormatViewController::hidePSTPreference() const { return pstRow_->isHidden(); }

void FormatViewController::clickNext() {
  QVariantMap* state = WizardState();
  if (!state) return;
  (*state)[kTargetFormat] = TargetFormatOf(outputFormat_);
  // Checked again because a refusal on editingFinished does not keep the user from clicking Next.
  // For other formats a bad size is ignored, as its row is hidden.
  if (outputFormat_ == 1 && !commitPSTSize()) {
    pstSize_->setFocus();
    return;
  }
  const QString folder = AppServices().ChooseFolder(
      WizardWindow(), QStringLiteral("Select a folder to save exported data:"),
      DialogStartFolder(DialogPurpose::kOutput), true);
  // Cancelling the dialog stays on this page, with neither the remembered folder nor the export
  // path changed.
  if (folder.isEmpty()) return;
  RememberDialogFolder(folder, DialogPurpose::kOutput);
  (*state)[kExportPath] = folder;
  progress_->beginExport();
}

void FormatViewController::clickPrevious() { GoBack(kFolderView); }

void FormatViewController::cancelAndWaitBackgroundWork() { progress_->cancelAndWait(); }

}  // namespace cvapp
