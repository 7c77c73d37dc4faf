#pragma once
// The report page: the outcome of a run, its brief report, where the output and the log are.
#include <QString>

#include "Wizard.h"

class QLabel;
class QTextBrowser;

namespace cvapp {

// The outcome of a run: title, picture, brief report, where the output and the log are.
class ReportViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit ReportViewController(QWidget* parent = nullptr);
  void postLoadSubView(bool back) override;
  QString reportTitle() const;
  // The outcome in counts, first on the page.
  QString outcome() const;
  QString report() const;
  QTextBrowser* reportView() const { return report_; }
  QTextBrowser* outcomeView() const { return outcome_; }
  QString footer1() const;
  QString footer2() const;
  void locateArchive();
  void locateLogReport();
  void saveLogReport();
  void clickStartOver();
  void clickExit();
  // The guide document's name for a target format; empty for none.
  static QString GuideNameFor(int targetFormat);
  // Where the guide documents are (a test may point elsewhere).
  static void setGuideFolder(const QString& folder);
  static QString guideFolder();

 private:
  void launchGuide(int targetFormat);
  QLabel* picture_;
  QLabel* title_;
  void setFooter(QLabel* label, const QString& text);
  QTextBrowser* outcome_;
  QTextBrowser* report_;
  QLabel* footer1_;
  QLabel* footer2_;
};
}  // namespace cvapp
