// corvane-mail-export: the desktop window.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

#include "AppStartup.h"
#include "Pages.h"
#include "Wizard.h"
#include "BuildInfo.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/AppInfo.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: corvane-mail-export\n\n"
      "Opens the window of Corvane Mail Export, a wizard that exports the mail of an Apple Mail\n"
      "library: accept the licence agreement (once), load the library, tick the folders to\n"
      "export, and go on to the output format.\n\n"
      "Options:\n"
      "  --help       print this help and exit\n"
      "  --version    print the version and the build date and exit\n\n"
      "The window needs a graphical session. corvane-export runs the same export from the\n"
      "command line.\n");
}

// Waits on the event loop until `done` holds or the time runs out.
template <class Done>
bool WaitFor(Done done, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

bool SavePng(QWidget* widget, const QString& outDir, const QString& name) {
  QApplication::processEvents();
  const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
  if (!widget->grab().save(path)) {
    std::fprintf(stderr, "corvane-mail-export: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// Hidden switch of scripts/screenshots.sh: one picture per page or sheet of the window, with
// settings kept in a temporary folder and `library` loaded on the folder page.
int RunScreenshots(const QString& outDir, const QString& library) {
  QTemporaryDir settingsDir;
  cvapp::AppSettings::Instance().setStorage(std::make_unique<QSettings>(
      settingsDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
  cvapp::WizardController::setTransitionDuration(0);
  QDir().mkpath(outDir);
  cvapp::MainWindowController window;
  window.show();
  auto* wizard = static_cast<cvapp::DovettaWizardController*>(window.wizard());
  if (!WaitFor([&] { return wizard->currentStateName() == cvapp::kLicenseView; }, 5000)) return 1;
  bool ok = SavePng(&window, outDir, cvapp::kLicenseView);

  cvapp::StoreContentViewController* folderPage = wizard->storeContentSubviewController();
  cvapp::LoadingProgressController* sheet = folderPage->loadingProgressController();
  sheet->setProgressMessage(QStringLiteral("Loading your mail library..."));
  sheet->setFilePath(library);
  sheet->open();
  ok = SavePng(sheet, outDir, QStringLiteral("LoadingSheet")) && ok;
  sheet->done(0);

  wizard->stateData()[cvapp::kMailFolderPath] = library;
  wizard->stateData()[cvapp::kNextState] = cvapp::kFolderView;
  wizard->SetNextStateLocal();
  if (!WaitFor([&] { return !folderPage->isLoadRunning() && !folderPage->folderLoading(); }, 60000) ||
      wizard->currentStateName() != cvapp::kFolderView) {
    std::fprintf(stderr, "corvane-mail-export: the library %s did not load\n", qPrintable(library));
    return 1;
  }
  ok = SavePng(&window, outDir, cvapp::kFolderView) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display (help2man reads them at build time).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvane-mail-export (%s) %s\nBuild %lld, built %s\n",
                  CorvaneMIMEEngineCommon::GetBundleAppName().c_str(),
                  CorvaneMIMEEngineCommon::GetBundleVersionString().c_str(),
                  static_cast<long long>(CorvaneMIMEEngineCommon::GetBundleBuildNumber()), CV_BUILD_DATE);
      return 0;
    }
  }
  QApplication app(argc, argv);
  cvapp::ApplicationStartup();
  const QStringList args = QApplication::arguments();
  const qsizetype shots = args.indexOf(QStringLiteral("--screenshots"));
  if (shots > 0) {
    const qsizetype lib = args.indexOf(QStringLiteral("--library"));
    if (shots + 1 >= args.size() || lib < 0 || lib + 1 >= args.size()) {
      std::fprintf(stderr, "usage: corvane-mail-export --screenshots OUTDIR --library PATH [--accounts PATH]\n");
      return 64;
    }
    // The accounts folder that names the library's accounts (the welcome page's choice).
    const qsizetype accounts = args.indexOf(QStringLiteral("--accounts"));
    if (accounts > 0 && accounts + 1 < args.size())
      CorvaneMIMEEngineCommon::AppleMailStoreHelper::SetAccountsFolder(args[accounts + 1].toStdString());
    return RunScreenshots(args[shots + 1], args[lib + 1]);
  }
  cvapp::MainWindowController window;
  window.show();
  return app.exec();
}
