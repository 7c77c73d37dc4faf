/*
 * Builds the wizard's set of pages, each under its state name, then picks the first one from the
 * stored licence setting and asks the base class to move there.
 */
#include "Pages.h"

#include "AppStartup.h"
#include "Feedback.h"
#include "FormatViewController.h"
#include "MailDBSelectionViewController.h"
#include "PageSupport.h"
#include "ReportViewController.h"
#include "WelcomeViewController.h"

namespace cvapp {

DovettaWizardController::DovettaWizardController(QWidget* wizardWindow, QWidget* parentView, QObject* parent)
    : WizardController(wizardWindow, parentView, parent) {
  registerPage(kLicenseView, new LicenseAgreementSubviewController);
  registerPage(kWelcomeView, new WelcomeViewController);
  registerPage(kMailDBView, new MailDBSelectionViewController);
  // Kept in a member as well, because storeContentSubviewController() hands out this same page.
  storeContent_ = new StoreContentViewController;
  registerPage(kFolderView, storeContent_);
  registerPage(kFormatSelectionView, new FormatViewController);
  registerPage(kReportView, new ReportViewController);
  registerPage(kFeedbackView, new FeedbackViewController);
  // An invalid setting value converts to false, so the licence page comes first.
  const bool agreed = AppSettings::Instance().value(kLicenseAgreed).toBool();
  // The name goes into the shared state before SetNextState(), which takes no argument to say
  // where to go.
  stateData()[kNextState] = agreed ? kWelcomeView : kLicenseView;
  SetNextState();  // shown once the event loop turns
}

}  // namespace cvapp
