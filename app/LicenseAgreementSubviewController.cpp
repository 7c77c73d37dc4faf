/*
 * Builds the page that shows the licence text above two buttons and gives each button its outcome.
 * Agreeing stores a setting and moves the wizard on; disagreeing asks the application to quit and
 * stores nothing.
 */
#include "LicenseAgreementSubviewController.h"

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "AppStartup.h"
#include "PageSupport.h"
#include "core/runtime/AppInfo.h"

namespace cvapp {

using namespace CorvaneMIMEEngineCommon;

LicenseAgreementSubviewController::LicenseAgreementSubviewController(QWidget* parent)
    : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeTitle(QStringLiteral("Licence Agreement"), this));
  auto* intro = new QLabel(
      QStringLiteral("Please read the licence agreement. To use %1 you need to agree to it.")
          .arg(QString::fromStdString(GetBundleAppName())),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* text = new QTextBrowser(this);
  text->setObjectName(QStringLiteral("licenseText"));
  // Set as plain text, so characters such as < and & appear as written. A resource that cannot be
  // read leaves the view empty.
  text->setPlainText(ReadResourceText(QStringLiteral(":/License.txt")));
  text->setOpenExternalLinks(false);
  layout->addWidget(text, 1);
  auto* disagree = new QPushButton(QStringLiteral("&Disagree"), this);
  auto* agree = new QPushButton(QStringLiteral("&Agree"), this);
  agree->setDefault(true);
  connect(disagree, &QPushButton::clicked, this, &LicenseAgreementSubviewController::clickDisagree);
  connect(agree, &QPushButton::clicked, this, &LicenseAgreementSubviewController::clickAgree);
  layout->addLayout(MakeButtonRow({disagree, agree}));
  // Focus given to the page lands on Agree.
  setFocusProxy(agree);
}

void LicenseAgreementSubviewController::clickAgree() {
  // Stored before the move, so whatever GoForward sets off already finds the agreement recorded.
  AppSettings::Instance().setValue(kLicenseAgreed, true);
  GoForward(kWelcomeView);
}

void LicenseAgreementSubviewController::clickDisagree() { AppServices().Quit(); }

}  // namespace cvapp
