// The main of the window's tests: a QApplication on the offscreen platform, the window's own
// start-up with settings in a temporary file, and page swaps without animation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>

#include "AppTestSupport.h"
#include "TestSupport.h"
#include "Wizard.h"

namespace cvapptest {

namespace {
QTemporaryDir* gSettingsDir = nullptr;
int gSettingsCount = 0;
}  // namespace

void UseFreshSettings() {
  const QString path = gSettingsDir->filePath(QStringLiteral("settings-%1.ini").arg(++gSettingsCount));
  cvapp::AppSettings::Instance().setStorage(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

std::string GenerateLibrary(const std::string& outDir, const std::string& caseName) {
  const std::string script = (cvtest::SourceDir() / "tests/fixtures/applemail_cases.py").string();
  const cvtest::CommandResult r = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(script) + " " +
                                                     cvtest::ShellQuote(outDir) + " --only " + caseName);
  if (r.exitCode != 0) return {};
  return outDir + "/" + caseName + "/Library/Mail";
}

}  // namespace cvapptest

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QTemporaryDir settingsDir;
  cvapptest::gSettingsDir = &settingsDir;
  cvapptest::UseFreshSettings();
  cvapp::ApplicationStartup();
  cvapp::WizardController::setTransitionDuration(0);
  return RUN_ALL_TESTS();
}
