#pragma once
// The application's wizard, which registers every page; the licence page and the folder page
// live in files of their own.
#include "LicenseAgreementSubviewController.h"
#include "StoreContentViewController.h"
#include "Wizard.h"

namespace cvapp {

// The application's wizard: registers every page and shows the licence page until the
// agreement was accepted once, else the welcome page.
class DovettaWizardController : public WizardController {
  Q_OBJECT
 public:
  DovettaWizardController(QWidget* wizardWindow, QWidget* parentView, QObject* parent = nullptr);
  StoreContentViewController* storeContentSubviewController() const { return storeContent_; }

 private:
  StoreContentViewController* storeContent_;
};

}  // namespace cvapp
