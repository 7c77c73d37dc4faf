#pragma once
// Start-up of the desktop window: application information, the engine's start-up, the user
// settings with their defaults, the main window, and the small interface behind which the
// pages reach dialogs and the desktop (so that tests never block on one).
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

class QProcess;

namespace cvapp {

class WizardController;

// User settings keys.
inline const QString kLicenseAgreed = QStringLiteral("licenseAgreed");
inline const QString kLastFeedbackDate = QStringLiteral("lastFeedbackDate");
inline const QString kMaxPSTFileSize = QStringLiteral("maxPSTFileSize");
inline const QString kToolTipDelay = QStringLiteral("NSInitialToolTipDelay");

// Largest PST size limit the setting takes, in gibibytes: far beyond any disk, and shifted by
// 30 bits it stays well inside 64 bits.
constexpr int kMaxPSTGiB = 16384;

// Dialogs and desktop calls of the pages.
class IAppServices {
 public:
  virtual ~IAppServices() = default;
  // A message with one "Ok" button as a sheet of `window`; returns at once.
  virtual void ShowAlert(QWidget* window, const QString& message, const QString& informative) = 0;
  // The same with the information icon (About).
  virtual void ShowInformation(QWidget* window, const QString& message, const QString& informative) {
    ShowAlert(window, message, informative);
  }
  // A message with one "Ok" button, modal for the whole application; returns once it is closed.
  virtual void RunAlert(const QString& message, const QString& informative) {
    ShowAlert(nullptr, message, informative);
  }
  // Ends the application.
  virtual void Quit() = 0;
  // A folder chosen in a panel (`canCreate`: the panel may make new folders); empty on Cancel.
  virtual QString ChooseFolder(QWidget* window, const QString& message, const QString& startFolder,
                               bool canCreate) {
    return {};
  }
  // A file name chosen in a save panel proposing `proposedPath`; empty on Cancel.
  virtual QString ChooseSaveFile(QWidget* window, const QString& proposedPath, const QString& filter) { return {}; }
  // A question with Cancel (the default button) and `acceptText`; true when accepted.
  virtual bool Confirm(QWidget* window, const QString& message, const QString& acceptText) { return false; }
  // Opens a file or folder with its default application; false when that failed.
  virtual bool OpenPath(const QString& path) { return false; }
  // Shows a folder in the file manager; false when that failed.
  virtual bool RevealPath(const QString& path) { return false; }
  // True when the folder exists but this user may not list it.
  virtual bool FolderAccessDenied(const QString& path);
};

// Reveals `path` (a file or folder that exists): first `showItems` with its file URL (the file
// manager shows its folder with it selected), else `openFolder` with the folder itself (for a
// file, the folder that holds it). False when the path is missing or both fail.
bool RevealInFileManager(const QString& path, const std::function<bool(const QString& url)>& showItems,
                         const std::function<bool(const QString& folder)>& openFolder);

// Opens `path` (which must exist) with `opener` (the desktop's "xdg-open" when empty) without
// waiting for it: false when it could not start. Where it ends with a failure (no program
// handles the file), an alert through AppServices() says so with the path to open by hand.
// Without any opener, Qt's desktop services are asked. The process, for tests; null when none.
bool OpenPathChecked(const QString& path, const QString& opener = QString(), QProcess** started = nullptr);

// The services in force (the real ones until a test sets its own).
IAppServices& AppServices();
void SetAppServices(std::shared_ptr<IAppServices> services);

// The user's settings, with the registered defaults under them.
class AppSettings {
 public:
  static AppSettings& Instance();
  // Defaults answer for keys the user's settings lack; they are never written.
  void registerDefaults(const QVariantMap& defaults);
  QVariant value(const QString& key) const;
  void setValue(const QString& key, const QVariant& value);
  // Where the user's settings live (tests point it at a temporary file).
  void setStorage(std::unique_ptr<QSettings> storage);
  QSettings& storage();

 private:
  AppSettings();
  QVariantMap defaults_;
  std::unique_ptr<QSettings> storage_;
};

// The defaults from the resource "UserDefaults"; empty when it is missing or unreadable.
QVariantMap ReadUserDefaultsResource(const QString& resourcePath = QStringLiteral(":/UserDefaults.ini"));

// Steps before the window exists, once per process on the main thread: application
// information, engine start-up (GMime's lenient parser options), the defaults, the tool-tip
// delay of 250 ms, and the main queue drained from Qt's event loop. Needs a QApplication.
void ApplicationStartup();

// Makes the main queue's closures run on Qt's event loop.
void InstallMainQueueDrain();

// The one window: title from the application name; closing it stops background work (and
// waits for it) before the application quits.
class MainWindowController : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindowController(QWidget* parent = nullptr);
  WizardController* wizard() const { return wizard_; }
  QString appName() const { return appName_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString appName_;
  WizardController* wizard_ = nullptr;
};

// Catches SIGINT, SIGTERM and SIGHUP from here on (main calls it first of all, before Qt starts):
// one that comes before the window exists waits for it and closes it at once.
void CatchSessionEndSignals();
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, the end of the desktop session) close `window` as its
// close button does: a run in hand stops after its current item, saves what it wrote, and then
// the application quits; more of them while it stops change nothing. The session manager's
// request to save before logging out does the same.
void CloseOnSessionEnd(QWidget* window);
// True once SIGINT, SIGTERM or SIGHUP was caught: the application then ends with status 1 (cancelled).
bool SessionEndSignalled();

}  // namespace cvapp
