// corvane-mail-export: the desktop window.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppStartup.h"
#include "Feedback.h"
#include "PageSupport.h"
#include "FolderAccessSheet.h"
#include "FormatViewController.h"
#include "ProgressViewController.h"
#include "WelcomeViewController.h"
#include "Pages.h"
#include "Wizard.h"
#include "BuildInfo.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/StandardStreams.h"
#include "core/text/OutputNaming.h"

namespace {

void PrintHelp() {
  std::fputs(
      "Usage: corvane-mail-export [OPTION]...\n\n"
      "Opens the window of Corvane Mail Export, a wizard that exports the mail of an\n"
      "Apple Mail library: accept the licence agreement (once), choose the library,\n"
      "tick the folders to export, choose the output format (PST, MBOX, EML, the .rge\n"
      "archive package or Apple Mail mailboxes) and the folder to save into, and read\n"
      "the report of the run.\n\n"
      "The window needs a graphical session; --help and --version do not.\n"
      "corvane-export runs the same export from the command line.\n\n"
      "SIGINT (Ctrl-C), SIGTERM and SIGHUP close the window as its close button does:\n"
      "an export in hand stops after its current item and saves what it wrote. More\n"
      "of them while it stops do not cut it short; SIGKILL ends the program at once.\n\n"
      "Options:\n"
      "  --diagnostic      start in diagnostic mode (as does CORVANE_DIAGNOSTIC=1, or\n"
      "                    holding Alt while the program starts); the first Next on\n"
      "                    the welcome page says so\n"
      "  --help            print this help and exit\n"
      "  --version         print the version and the build date and exit\n\n"
      "Qt's own options (-platform, -style and the like, also as --platform,\n"
      "--style) are taken too.\n\n"
      "Exit status:\n"
      "  0                 the window was closed\n"
      "  1                 ended by a signal (SIGINT, SIGTERM, SIGHUP)\n"
      "  64                bad arguments\n"
      "  69                no display to open the window on (run it in a graphical\n"
      "                    session, or with --platform offscreen)\n"
      "  74                standard output could not be written (--help, --version)\n\n"
      "Environment:\n"
      "  CORVANE_DIAGNOSTIC\n"
      "                    1 starts in diagnostic mode, as --diagnostic does\n\n"
      "Files:\n"
      "  ~/.config/Corvane/Corvane Mail Export.conf\n"
      "                    the settings\n\n"
      "See also:\n"
      "  corvane-export(1), the same export from the command line\n",
      stdout);
}

// How many arguments from argv[at] on the window takes (an option and its value), 0 when it
// takes none of them. Besides its own options it takes Qt's, which QApplication reads.
int KnownArguments(int argc, char** argv, int at) {
  static const char* const kFlags[] = {"--diagnostic", "--feedback-module", "-reverse", "-widgetcount", "-nograb",
                                       "-dograb", "-sync"};
  // Its hidden options for scripts/screenshots.sh and Qt's options that take a value.
  static const char* const kWithValue[] = {"--screenshots", "--library", "--accounts", "-platform", "-platformpluginpath",
                                           "-platformtheme", "-plugin", "-qmljsdebugger", "-qwindowgeometry",
                                           "-qwindowicon", "-qwindowtitle", "-session", "-style", "-stylesheet",
                                           "-display", "-geometry", "-title"};
  std::string arg = argv[at];
  // Qt takes its options with one dash or two ("--platform offscreen").
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-' && arg != "--diagnostic" && arg != "--screenshots" &&
      arg != "--library" && arg != "--accounts" && arg != "--feedback-module")
    arg.erase(0, 1);
  for (const char* flag : kFlags)
    if (arg == flag) return 1;
  for (const char* option : kWithValue) {
    if (arg == option) return at + 1 < argc ? 2 : 0;
    // Qt takes "-style=fusion" as well.
    if (option[1] != '-' && arg.rfind(std::string(option) + "=", 0) == 0) return 1;
  }
  return 0;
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

// Services for the picture of a welcome page whose accounts folder cannot be read.
class LockedAccountsServices final : public cvapp::IAppServices {
 public:
  void ShowAlert(QWidget*, const QString&, const QString&) override {}
  void Quit() override {}
  bool FolderAccessDenied(const QString&) override { return true; }
};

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
  // A long path, as a deep library gives: cut in its middle, the sheet's size unchanged.
  sheet->setFilePath(library + QStringLiteral("/V7/6B1E0A52-3C0F-4D7A-9F0E-2B8C5D6E7F10/INBOX.mbox/"
                                              "0F4B2C1E-7A2D-4B8E-9C3F-1D2E3F4A5B6C/Data/4/3/Messages/34567.emlx"));
  sheet->show();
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

  // A folder without a library: the alert says so and the window goes back.
  {
    QTemporaryDir empty;
    wizard->stateData()[cvapp::kMailFolderPath] = empty.path();
    wizard->stateData()[cvapp::kWizardMode] = qint64(1);
    wizard->stateData()[cvapp::kNextState] = cvapp::kFolderView;
    wizard->SetNextStateLocal();
    QMessageBox* alert = nullptr;
    WaitFor([&] { return (alert = window.findChild<QMessageBox*>()) != nullptr && alert->isVisible(); }, 20000);
    if (!alert) {
      std::fprintf(stderr, "corvane-mail-export: no alert for a folder without a library\n");
      return 1;
    }
    ok = SavePng(alert, outDir, QStringLiteral("NoLibraryAlert")) && ok;
    alert->done(0);
    QApplication::processEvents();
  }

  // The pages before the folder page, shown without their arrival work.
  auto show = [&](const QString& name) {
    wizard->stateData()[cvapp::kNextState] = name;
    wizard->SetNextStateLocal();
    QApplication::processEvents();
    return SavePng(&window, outDir, name);
  };
  ok = show(cvapp::kWelcomeView) && ok;

  // The welcome page while a library folder is dragged over its drop target.
  auto* welcome = static_cast<cvapp::WelcomeViewController*>(wizard->page(cvapp::kWelcomeView));
  QMimeData offer;
  offer.setUrls({QUrl::fromLocalFile(library)});
  cvapp::MailDBViewDnD* target = welcome->dropTarget();
  const QPoint centre = target->rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, &offer, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  ok = SavePng(&window, outDir, QStringLiteral("WelcomeViewDrop")) && ok;
  QDragLeaveEvent leave;
  QApplication::sendEvent(target, &leave);

  // The accounts-access sheet.
  welcome->clickLoadAccounts();
  ok = SavePng(welcome->folderAccessSheet(), outDir, QStringLiteral("FolderAccessSheet")) && ok;
  welcome->clickCancel();
  cvapp::SetAppServices(std::make_shared<LockedAccountsServices>());
  welcome->postLoadSubView(false);
  ok = SavePng(&window, outDir, QStringLiteral("WelcomeViewAccountsLocked")) && ok;
  cvapp::SetAppServices(nullptr);
  welcome->postLoadSubView(false);

  wizard->stateData()[cvapp::kSourceFormat] = cvapp::kSourceLibraryFolder;
  ok = show(cvapp::kMailDBView) && ok;

  // The format page with PST chosen, and its progress sheet with the texts of a run.
  auto* format = static_cast<cvapp::FormatViewController*>(wizard->page(cvapp::kFormatSelectionView));
  format->setOutputFormat(1);
  ok = show(cvapp::kFormatSelectionView) && ok;
  cvapp::ProgressViewController* progress = format->progressViewController();
  progress->setProgressMessage(QString::fromUtf8(
      "From : Анна Иванова <anna.ivanova@example.com>\r\nDate : Tue, 12 Mar 2024 09:41:07 +0100\r\n"
      "Subject : Re: Specs for Apollo, the quarterly report and the figures for March, with the attachments"));
  progress->setFilePath(library + QStringLiteral("/V7/6B1E0A52-3C0F-4D7A-9F0E-2B8C5D6E7F10/INBOX.mbox/Messages/34567.emlx"));
  progress->setCurrentProgressLabel(QStringLiteral("Inbox [ 7 / 40 ]"));
  progress->setCurrentProgressValue(17.5);
  progress->setOverallFoldersLabel(QStringLiteral("Overall: Folders [ 2 / 5 ]"));
  progress->setOverallItemsLabel(QStringLiteral("Overall: Items [ 31 / 120 ]"));
  progress->setOverallProgressValue(25.8);
  progress->show();
  ok = SavePng(progress, outDir, QStringLiteral("ProgressSheet")) && ok;
  progress->done(0);

  // The report page after a run to PST (its guide is none, so nothing is opened).
  QVariantMap& state = wizard->stateData();
  state[cvapp::kExportResult] = 3;
  state[cvapp::kTargetFormat] = 10;
  state[cvapp::kExportCounts] = QStringList{QStringLiteral("Items written: 15"), QStringLiteral("Written with warnings: 2"),
                                            QStringLiteral("Failed: 0")};
  state[cvapp::kWarnedItems] = QStringList{
      QStringLiteral("From : Alex Martin <alex.martin@example.com>  Subject : Flight tickets"),
      QStringLiteral("/home/user/Calendars/Weekend.ics\tWritten repaired (VEVENT left open, closed)")};
  state[cvapp::kExportPath] = QDir::homePath() + QStringLiteral("/Documents/Apple Mail Export");
  state[cvapp::kExportLogReportPath] =
      QDir::homePath() + QStringLiteral("/Documents/Apple Mail Export/Detailed Log Report.txt");
  state[cvapp::kBriefReport] = QString(70, QChar(0x25A0)) + QStringLiteral(
      "\nFolder Inbox: 12 items exported.\nFolder Sent: 5 items exported.\n"
      "Operation completed with warnings. Please look for WARNING in export log emitted above.\n"
      "Total number of items processed:15\nTotal number of items failed:2");
  ok = show(cvapp::kReportView) && ok;
  ok = show(cvapp::kFeedbackView) && ok;
  return ok ? 0 : 1;
}

// The window's display is checked by Qt's own attempt to reach it: the platform plugin makes
// the very connection the window uses (an X display by its abstract or file socket or over TCP,
// a Wayland compositor), and where none can be made Qt ends the process with its own advice,
// which is no answer for a user who ran the program over ssh or from a script. While the
// application is made, Qt's messages are held: its end becomes our one line and status 69, and
// once the application stands the held messages go out as Qt would have printed them.
struct HeldMessage {
  QtMsgType type;
  const char* file;
  int line;
  const char* function;
  const char* category;
  QString text;
};
std::vector<HeldMessage>* gHeldMessages = nullptr;
QtMessageHandler gQtHandler = nullptr;

constexpr const char kNoDisplay[] =
    "corvane-mail-export: no display to open the window on (the display named by DISPLAY, WAYLAND_DISPLAY or "
    "-display cannot be reached); run it in a graphical session, or use corvane-export\n";

void HoldWhileTheWindowSystemOpens(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // Nothing is open yet that would need closing: no file of ours, no window.
    std::fputs(kNoDisplay, stderr);
    std::fflush(stderr);
    _exit(69);
  }
  if (gHeldMessages)
    gHeldMessages->push_back({type, context.file, context.line, context.function, context.category, text});
}

void HoldQtMessages(std::vector<HeldMessage>& held) {
  gHeldMessages = &held;
  gQtHandler = qInstallMessageHandler(HoldWhileTheWindowSystemOpens);
}

void ReleaseQtMessages() {
  qInstallMessageHandler(gQtHandler);
  if (!gHeldMessages) return;
  // The categories and places are Qt's own static strings: they outlive the wait.
  for (const HeldMessage& m : *gHeldMessages) {
    const QMessageLogContext context(m.file, m.line, m.function, m.category);
    gQtHandler(m.type, context, m.text);
  }
  gHeldMessages = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream is /dev/null that refuses its use,
  // not the number of the next file opened (Qt's, the log's).
  CorvaneMIMEEngineCommon::OpenClosedStandardDescriptors();
  // Then: SIGTERM or SIGHUP during the start-up closes the window once it exists,
  // instead of ending the process by the default action.
  cvapp::CatchSessionEndSignals();
  // The command line is read before Qt opens the display: help and version need none
  // (help2man reads them at build time), and a wrong option is named with the usage, status 64.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return CorvaneMIMEEngineCommon::StatusAfterStandardOutput(0, "corvane-mail-export");
    }
    if (const int taken = KnownArguments(argc, argv, i); taken > 0) {
      i += taken - 1;
      continue;
    }
    if (std::strcmp(argv[i], "--version") != 0) {
      // One line, as command-line tools name a wrong option; the help is a --help away.
      std::fprintf(stderr, "corvane-mail-export: unknown option '%s' (see --help)\n",
                   CorvaneMIMEEngineCommon::EscapeControlCharactersUTF8(argv[i]).c_str());
      return 64;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvane-mail-export (%s) %s\nBuild %lld, built %s\n",
                  CorvaneMIMEEngineCommon::GetBundleAppName().c_str(),
                  CorvaneMIMEEngineCommon::GetBundleVersionString().c_str(),
                  static_cast<long long>(CorvaneMIMEEngineCommon::GetBundleBuildNumber()), CV_BUILD_DATE);
      return CorvaneMIMEEngineCommon::StatusAfterStandardOutput(0, "corvane-mail-export");
    }
  }
  // Qt reads "-platform NAME" and "-display NAME" as two arguments: "--platform=NAME",
  // "-display=NAME" and their like, which the help allows, are handed to it so.
  std::vector<std::string> qtArguments{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const int taken = KnownArguments(argc, argv, i);
    if (arg.rfind("--", 0) == 0 && (arg.rfind("--platform", 0) == 0 || arg.rfind("--display", 0) == 0)) arg.erase(0, 1);
    const size_t equals = arg.find('=');
    if (taken == 1 && equals != std::string::npos &&
        (arg.rfind("-platform=", 0) == 0 || arg.rfind("-display=", 0) == 0)) {
      qtArguments.push_back(arg.substr(0, equals));
      qtArguments.push_back(arg.substr(equals + 1));
      continue;
    }
    qtArguments.push_back(arg);
    // An option's value is passed as it is, whatever it looks like.
    if (taken == 2) qtArguments.push_back(argv[++i]);
  }
  std::vector<char*> qtArgv;
  for (std::string& arg : qtArguments) qtArgv.push_back(arg.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArguments.size());
  std::vector<HeldMessage> heldMessages;
  HoldQtMessages(heldMessages);
  QApplication app(qtArgc, qtArgv.data());
  ReleaseQtMessages();
  cvapp::ApplicationStartup();
  const QStringList args = QApplication::arguments();
  // Hidden check of an installation: the feedback module loads as a send would load it.
  if (args.contains(QStringLiteral("--feedback-module"))) {
    QString path, reason;
    if (!cvapp::LoadFeedbackTransport(&path, &reason)) {
      std::fprintf(stderr, "corvane-mail-export: %s\n", qUtf8Printable(cvapp::ShownText(reason)));
      return 1;
    }
    std::printf("%s\n", qUtf8Printable(cvapp::ShownText(path)));
    return CorvaneMIMEEngineCommon::StatusAfterStandardOutput(0, "corvane-mail-export");
  }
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
      cvapp::SetChosenAccountsFolder(args[accounts + 1]);
    return RunScreenshots(args[shots + 1], args[lib + 1]);
  }
  cvapp::SetDiagnosticModeAtStart(cvapp::DiagnosticModeRequested(args) ||
                                  (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier));
  cvapp::MainWindowController window;
  cvapp::CloseOnSessionEnd(&window);
  window.show();
  const int status = app.exec();
  if (cvapp::SessionEndSignalled()) {
    std::fprintf(stderr, "corvane-mail-export: cancelled by a signal\n");
    return 1;
  }
  return status;
}
