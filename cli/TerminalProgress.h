#pragma once
// Progress of an export on the terminal, and the cancel flag that Ctrl-C sets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/model/AssetInterfaces.h"

namespace corvane_export {

// Installs the handler of SIGINT, SIGTERM and SIGHUP: the first signal asks the run to stop,
// further ones change nothing, so the stop ends as the first asked.
void InstallInterruptHandler();
bool InterruptRequested();

// `text` cut to the terminal columns it may take, and padded with spaces to them, so that a
// redraw covers what the last one drew. Wide characters take two columns, combining marks none.
std::string FitToColumns(const std::wstring& text, int columns);

class TerminalProgressPresenter : public CorvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  enum class Mode {
    Quiet,  // nothing (scripts)
    Bar,    // one redrawn line with a bar (a terminal)
    Lines,  // one line per step ("progress: ..."), for callers that watch the output
  };
  // countsKnown false: the source counts sizes, not items; the numbers then count steps.
  TerminalProgressPresenter(Mode mode, bool countsKnown, std::FILE* out);

  void BeginTask() override {}
  void EndTask() override {}
  void SetCurrentTotal(uint64_t total) override;
  void SetOverallTotal(uint64_t total) override;
  void Advance(uint64_t count) override;
  void SetCurrentLabel(const std::wstring& label) override { currentLabel_ = label; }
  void SetOverallLabel(const std::wstring& label) override { overallLabel_ = label; }
  void PostMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring&) override {}
  // Asked on the threads that convert items ahead of the writer too.
  bool IsCanceled() override;
  void Cancel() override { canceled_.store(true, std::memory_order_relaxed); }

  // Ends the bar's line.
  void Finish();
  // The items the run set out to export; 0 when the source counts sizes, not items.
  uint64_t ItemTotal() const { return countsKnown_ ? overallTotal_ : 0; }

 private:
  void Show(bool force);

  Mode mode_;
  bool countsKnown_;
  std::FILE* out_;
  uint64_t currentTotal_ = 0, overallTotal_ = 0;
  uint64_t currentAdvanced_ = 0, overallAdvanced_ = 0;
  uint64_t currentSteps_ = 0, overallSteps_ = 0;
  std::wstring currentLabel_, overallLabel_;
  std::atomic<bool> canceled_{false};
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace corvane_export
