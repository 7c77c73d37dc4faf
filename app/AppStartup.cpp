#include "AppStartup.h"

#include "FormatViewController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QFile>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStyleOption>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <system_error>

#include "MainThread.h"
#include "PageSupport.h"
#include "Pages.h"
#include "Wizard.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/EngineStartup.h"
#include "core/runtime/MainQueue.h"

// Resources of a static library are registered by name, outside any namespace.
static void InitAppResources() { Q_INIT_RESOURCE(app); }

namespace cvapp {

bool IAppServices::FolderAccessDenied(const QString& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(path.toStdString()), ec);
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool RevealInFileManager(const QString& path, const std::function<bool(const QString& url)>& showItems,
                         const std::function<bool(const QString& folder)>& openFolder) {
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return false;
  if (showItems && showItems(QUrl::fromLocalFile(info.absoluteFilePath()).toString())) return true;
  return openFolder && openFolder(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

bool OpenPathChecked(const QString& path, const QString& opener, QProcess** started) {
  if (started) *started = nullptr;
  if (path.isEmpty() || !QFileInfo::exists(path)) return false;
  const QString program = opener.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : opener;
  if (program.isEmpty()) return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  // xdg-open starts whatever handles the file and answers with its status: a status that says
  // no program took the file is the failure, told when it comes, the window never waiting.
  auto* process = new QProcess(qApp);
  process->setProgram(program);
  process->setArguments({path});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  const QString name = QFileInfo(path).fileName();
  const auto failed = [path, name](const QString& why) {
    AppServices().ShowAlert(
        QApplication::activeWindow(), QStringLiteral("No program opened \"%1\".").arg(ShownPath(name)),
        QStringLiteral("%1 Open it by hand: %2").arg(why, ShownPath(path)));
  };
  QObject::connect(process, &QProcess::finished, process,
                   [process, failed, program](int code, QProcess::ExitStatus status) {
                     if (status != QProcess::NormalExit || code != 0)
                       failed(QStringLiteral("%1 ended with status %2: no program on this system handles the file, "
                                             "or it could not be started.")
                                  .arg(QFileInfo(program).fileName())
                                  .arg(status == QProcess::NormalExit ? code : -1));
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, failed, program](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // the end of a started one is handled above
    failed(QStringLiteral("%1 could not be started: %2.").arg(QFileInfo(program).fileName(), process->errorString()));
    process->deleteLater();
  });
  process->start();
  if (started) *started = process;
  return true;
}

namespace {

// The freedesktop file manager's ShowItems on the session bus. A bounded wait: without a file
// manager that offers the interface the answer is an error at once.
bool ShowItemsOverDBus(const QString& url) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{url} << QString();
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

class DesktopServices final : public IAppServices {
 public:
  void ShowAlert(QWidget* window, const QString& message, const QString& informative) override {
    Show(QMessageBox::Warning, window, message, informative);
  }
  void ShowInformation(QWidget* window, const QString& message, const QString& informative) override {
    Show(QMessageBox::Information, window, message, informative);
  }
  static void Show(QMessageBox::Icon icon, QWidget* window, const QString& message, const QString& informative) {
    // Paths in the texts wrap at their slashes, never after the leading one.
    auto* box = new QMessageBox(icon, QString(), WrappablePaths(message), QMessageBox::NoButton, window);
    // As Linux desktops write it, with its access key.
    box->addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    box->setInformativeText(WrappablePaths(informative));
    // Its texts copied (the copy key, a selection) are the texts without the wrap marks.
    CopyWithoutWrapMarks(box);
    for (QLabel* part : box->findChildren<QLabel*>()) CopyWithoutWrapMarks(part);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
  }
  void Quit() override { QCoreApplication::quit(); }
  QString ChooseFolder(QWidget* window, const QString& message, const QString& startFolder,
                       bool canCreate) override {
    QFileDialog dialog(window, message, startFolder.isEmpty() ? QDir::homePath() : startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::ReadOnly, !canCreate);
    // Qt's own dialog on every desktop: the pages' texts say what it does ("click Open", its
    // "Directory" field that has the keyboard when it opens).
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Open"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
  }
  QString ChooseSaveFile(QWidget* window, const QString& proposedPath, const QString& filter) override {
    // Our own question about replacing follows; the panel asks none.
    return QFileDialog::getSaveFileName(window, QString(), proposedPath, filter, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
  }
  bool Confirm(QWidget* window, const QString& message, const QString& acceptText) override {
    QMessageBox box(QMessageBox::Question, QString(), message, QMessageBox::Cancel, window);
    // Every button of a dialog has its access key (Alt and the underlined letter).
    QPushButton* accept =
        box.addButton(acceptText.contains(QLatin1Char('&')) ? acceptText : QLatin1Char('&') + acceptText,
                      QMessageBox::AcceptRole);
    // Enter never replaces a file by mistake.
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == accept;
  }
  bool OpenPath(const QString& path) override { return OpenPathChecked(path); }
  void RunAlert(const QString& message, const QString& informative) override {
    QMessageBox box(QMessageBox::Information, QString(), message, QMessageBox::NoButton);
    box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    box.setInformativeText(informative);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }
  bool RevealPath(const QString& path) override {
    return RevealInFileManager(path, ShowItemsOverDBus, [](const QString& folder) { return OpenPathChecked(folder); });
  }
};

// The platform style with the tool-tip delay of the settings.
class AppStyle final : public QProxyStyle {
 public:
  explicit AppStyle(int toolTipDelay) : toolTipDelay_(toolTipDelay) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return toolTipDelay_;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
  // The default button is filled with the selection colour: a button that only has the
  // keyboard keeps the plain face and its focus ring, and the two never look alike.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (button && (button->features & QStyleOptionButton::DefaultButton) && (button->state & State_Enabled) &&
        (element == CE_PushButtonBevel || element == CE_PushButtonLabel)) {
      QStyleOptionButton filled(*button);
      // Darker than the selection itself: the style lightens a face, and its text stays legible.
      filled.palette.setColor(QPalette::Button, filled.palette.color(QPalette::Highlight).darker(135));
      filled.palette.setColor(QPalette::ButtonText, filled.palette.color(QPalette::HighlightedText));
      QProxyStyle::drawControl(element, &filled, painter, widget);
      // The style's focus ring does not show on the filled face: with the keyboard, the default
      // button gets a ring of its own in the text's colour inside its edge.
      if (element == CE_PushButtonBevel && (button->state & State_HasFocus)) {
        painter->save();
        QPen pen(filled.palette.color(QPalette::HighlightedText));
        pen.setWidth(2);
        pen.setStyle(Qt::DotLine);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(button->rect).adjusted(4, 4, -4, -4), 2, 2);
        painter->restore();
      }
      return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }

 private:
  int toolTipDelay_;
};

std::shared_ptr<IAppServices>& ServicesHolder() {
  static std::shared_ptr<IAppServices> services = std::make_shared<DesktopServices>();
  return services;
}

}  // namespace

IAppServices& AppServices() { return *ServicesHolder(); }

void SetAppServices(std::shared_ptr<IAppServices> services) {
  ServicesHolder() = services ? std::move(services) : std::make_shared<DesktopServices>();
}

AppSettings::AppSettings() : storage_(std::make_unique<QSettings>()) {}

AppSettings& AppSettings::Instance() {
  static AppSettings settings;
  return settings;
}

void AppSettings::registerDefaults(const QVariantMap& defaults) {
  for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) defaults_.insert(it.key(), it.value());
}

QVariant AppSettings::value(const QString& key) const {
  if (storage_->contains(key)) return storage_->value(key);
  return defaults_.value(key);
}

void AppSettings::setValue(const QString& key, const QVariant& value) {
  storage_->setValue(key, value);
  storage_->sync();
}

void AppSettings::setStorage(std::unique_ptr<QSettings> storage) {
  if (storage) storage_ = std::move(storage);
}

QSettings& AppSettings::storage() { return *storage_; }

QVariantMap ReadUserDefaultsResource(const QString& resourcePath) {
  QVariantMap defaults;
  if (!QFile::exists(resourcePath)) return defaults;
  QSettings file(resourcePath, QSettings::IniFormat);
  for (const QString& key : file.allKeys()) defaults.insert(key, file.value(key));
  return defaults;
}

void InstallMainQueueDrain() {
  auto& queue = CorvaneMIMEEngineCommon::MainQueue::Instance();
  // The engine's posts reach the main thread the way the window's own do.
  const auto drain = [](QCoreApplication*) { CorvaneMIMEEngineCommon::MainQueue::Instance().Drain(); };
  queue.SetWakeHandler([drain] {
    if (QCoreApplication* app = QCoreApplication::instance()) PostToMainThread(app, drain);
  });
  if (queue.PendingCount() > 0) PostToMainThread(QCoreApplication::instance(), drain);
}

void ApplicationStartup() {
  using namespace CorvaneMIMEEngineCommon;
  InitAppResources();
  // Our application information first, so that the engine's start-up keeps it.
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  EngineStartup("corvane-mail-export");
  QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
  QCoreApplication::setApplicationName(QString::fromStdString(GetBundleAppName()));
  QCoreApplication::setApplicationVersion(QString::fromStdString(GetBundleVersionString()));
  AppSettings& settings = AppSettings::Instance();
  settings.registerDefaults(ReadUserDefaultsResource());
  // Written on every start, also over a value the user changed.
  settings.setValue(kToolTipDelay, 250);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // Qt's tool-tip delay is a style hint.
    app->setStyle(new AppStyle(settings.value(kToolTipDelay).toInt()));
  }
  InstallMainQueueDrain();
}

MainWindowController::MainWindowController(QWidget* parent) : QMainWindow(parent) {
  appName_ = QString::fromStdString(CorvaneMIMEEngineCommon::GetBundleAppName());
  setWindowTitle(appName_);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  wizard_ = new DovettaWizardController(this, central, this);
  QMenu* appMenu = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* quit = appMenu->addAction(QStringLiteral("Quit %1").arg(appName_));
  // Ctrl+Q on Linux, also where the platform (a bare X server, offscreen) binds no Quit key.
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!quitKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q))) quitKeys.prepend(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcuts(quitKeys);
  // Also while a sheet (a window of its own) has the focus.
  quit->setShortcutContext(Qt::ApplicationShortcut);
  quit->setMenuRole(QAction::QuitRole);
  connect(quit, &QAction::triggered, this, &QWidget::close);  // the same path as closing the window
  QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
  QAction* about = helpMenu->addAction(QStringLiteral("About %1").arg(appName_));
  about->setMenuRole(QAction::AboutRole);
  connect(about, &QAction::triggered, this, [this] {
    AppServices().ShowInformation(this, QStringLiteral("About %1").arg(appName_),
                            QStringLiteral("%1 %2\nExports the mail of Apple Mail libraries to: %3.")
                                .arg(appName_, QCoreApplication::applicationVersion(),
                                     FormatViewController::FormatLabels().join(QStringLiteral("; "))));
  });
  resize(760, 540);
  setMinimumSize(640, 460);
}

void MainWindowController::closeEvent(QCloseEvent* event) {
  // A run or a load in the background is cancelled and finishes (its output committed and its
  // store closed) before the application ends.
  wizard_->cancelAndWaitBackgroundWork();
  event->accept();
  AppServices().Quit();
}

namespace {

int g_sessionEndPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_sessionEndSignalled = 0;

void OnSessionEndSignal(int) {
  // Only what is safe in a handler: a flag, and one byte to the event loop.
  g_sessionEndSignalled = 1;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_sessionEndPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void CatchSessionEndSignals() {
  if (g_sessionEndPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sessionEndPipe) != 0) {
    g_sessionEndPipe[0] = g_sessionEndPipe[1] = -1;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = OnSessionEndSignal;
  sigemptyset(&action.sa_mask);
  // Caught every time, never reset: a second signal while the run in hand stops only asks for
  // the same close again, so the stop ends as the first asked. Ctrl-C in the terminal that
  // started the window is one more way to close it.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous = {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

bool SessionEndSignalled() { return g_sessionEndSignalled != 0; }

void CloseOnSessionEnd(QWidget* window) {
  QPointer<QWidget> target = window;
  auto closeWindow = [target] {
    if (target) target->close();
  };
  CatchSessionEndSignals();
  if (g_sessionEndPipe[0] >= 0) {
    // A byte written before this (a signal during the start) is read as soon as the loop runs.
    auto* notifier = new QSocketNotifier(g_sessionEndPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [closeWindow] {
      char bytes[16];
      [[maybe_unused]] const ssize_t n = ::read(g_sessionEndPipe[0], bytes, sizeof bytes);
      closeWindow();
    });
  }
#ifndef QT_NO_SESSIONMANAGER
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, window, [closeWindow](QSessionManager&) {
    closeWindow();
  });
#endif
}

}  // namespace cvapp
