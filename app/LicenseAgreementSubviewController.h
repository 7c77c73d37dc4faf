#pragma once
// The licence page.
#include "Wizard.h"

namespace cvapp {

// The licence agreement: Agree records it and goes on to the welcome page, Disagree quits.
class LicenseAgreementSubviewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit LicenseAgreementSubviewController(QWidget* parent = nullptr);
  void clickAgree();
  void clickDisagree();
};

}  // namespace cvapp
