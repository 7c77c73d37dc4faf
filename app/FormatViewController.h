#pragma once
// The page where the output format is chosen, which starts the run.
#include <QString>
#include <QStringList>

#include "Wizard.h"

class QButtonGroup;
class QLabel;
class QLineEdit;

namespace cvapp {

class ProgressViewController;

// The output format, the PST size limit, and Next into the folder panel and the run.
class FormatViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit FormatViewController(QWidget* parent = nullptr);
  void setOutputFormat(int format);
  int outputFormat() const { return outputFormat_; }
  QString outputFormatHint() const;
  bool hidePSTPreference() const;
  QLineEdit* pstSizeField() const { return pstSize_; }
  // The size field's text as whole GiB: 0 to 16384, empty or 0 for no limit. False for
  // anything else.
  static bool ParsePSTSize(const QString& text, int& gibibytes);
  // Checks the field: a valid entry is stored, anything else is refused with its reason
  // shown under the field. True when valid.
  bool commitPSTSize();
  QString pstSizeError() const;
  // What the field's size means, under it.
  QString pstSizeNote() const;
  ProgressViewController* progressViewController() const { return progress_; }
  void clickNext();
  void clickPrevious();
  void cancelAndWaitBackgroundWork() override;

  // The label of every output format, in the page's order.
  static QStringList FormatLabels();
  // The stored code of a format choice (0 to 5); anything else is EML.
  static int TargetFormatOf(int outputFormat);

 private:
  int outputFormat_ = 0;
  QButtonGroup* formats_;
  QLabel* hint_;
  QWidget* pstRow_;
  QLineEdit* pstSize_;
  QLabel* pstError_;
  QLabel* pstNote_;
  ProgressViewController* progress_;
};
}  // namespace cvapp
