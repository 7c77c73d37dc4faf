#pragma once
// Shared pieces of the window's tests: services that record instead of showing dialogs, and
// waiting on Qt's event loop.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "AppStartup.h"

namespace cvapptest {

struct Alert {
  QString message;
  QString informative;
};

class RecordingServices : public cvapp::IAppServices {
 public:
  void ShowAlert(QWidget*, const QString& message, const QString& informative) override {
    alerts.push_back({message, informative});
  }
  // Recorded among the alerts too, and apart: the icon says it is no failure.
  void ShowInformation(QWidget*, const QString& message, const QString& informative) override {
    alerts.push_back({message, informative});
    informations.push_back(message);
  }
  void RunAlert(const QString& message, const QString& informative) override {
    modalAlerts.push_back({message, informative});
  }
  void Quit() override { ++quitCalls; }
  QString ChooseFolder(QWidget*, const QString& message, const QString& start, bool) override {
    folderPanels.push_back(message);
    folderPanelStarts.push_back(start);
    return folderAnswer;
  }
  QString ChooseSaveFile(QWidget*, const QString& proposed, const QString&) override {
    savePanels.push_back(proposed);
    return saveAnswer;
  }
  bool Confirm(QWidget*, const QString& message, const QString&) override {
    confirmations.push_back(message);
    return confirmAnswer;
  }
  bool OpenPath(const QString& path) override {
    opened.push_back(path);
    return openAnswer && QFileInfo::exists(path);
  }
  bool RevealPath(const QString& path) override {
    revealed.push_back(path);
    return QFileInfo(path).isDir();
  }
  bool FolderAccessDenied(const QString& path) override {
    for (const QString& denied : deniedFolders)
      if (QFileInfo(denied) == QFileInfo(path)) return true;
    return cvapp::IAppServices::FolderAccessDenied(path);
  }
  std::vector<Alert> alerts, modalAlerts;
  int quitCalls = 0;
  // Panels answer with these (empty: Cancel); the calls are recorded.
  QString folderAnswer;
  QString saveAnswer;
  bool confirmAnswer = false;
  bool openAnswer = true;
  std::vector<QString> informations;
  std::vector<QString> folderPanels, folderPanelStarts, savePanels, confirmations, opened, revealed;
  // Folders this user may not list, beside those the file system refuses.
  std::vector<QString> deniedFolders;
};

// Installs recording services for one test and puts the real ones back after it.
class ScopedRecordingServices {
 public:
  ScopedRecordingServices() : services(std::make_shared<RecordingServices>()) { cvapp::SetAppServices(services); }
  ~ScopedRecordingServices() { cvapp::SetAppServices(nullptr); }
  RecordingServices* operator->() { return services.get(); }
  std::shared_ptr<RecordingServices> services;
};

// Turns the event loop until `done` holds (or 30 s pass); answers `done()`.
inline bool WaitUntil(const std::function<bool()>& done, int milliseconds = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Turns the event loop a few times: queued calls, and the calls they queue, run.
inline void Pump() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Writes one case of the Apple Mail library generator; answers its library folder ("" when
// the generator failed).
std::string GenerateLibrary(const std::string& outDir, const std::string& caseName);

// Fresh, empty user settings in a temporary file (one per test binary run).
void UseFreshSettings();

}  // namespace cvapptest

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
