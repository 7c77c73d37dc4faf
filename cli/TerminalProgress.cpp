#include "TerminalProgress.h"

#include <algorithm>
#include <csignal>

#include "core/text/TextEncoding.h"

namespace corvane_export {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Every signal stays caught: a second one while the stop finishes (the open batch's commit,
  // the merged files' join, the log's last lines) would otherwise cut the output and the log
  // short of each other. SIGKILL is the way to end at once. Restarted calls keep a commit's
  // writes from failing on the signal.
  action.sa_flags = SA_RESTART;
  // kill and the end of a session stop the run as Ctrl-C does: the batch in hand is saved.
  // A signal ignored by whoever started us (nohup, a background job) stays ignored.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous = {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

bool InterruptRequested() { return interrupted != 0; }

TerminalProgressPresenter::TerminalProgressPresenter(Mode mode, bool countsKnown, std::FILE* out)
    : mode_(mode), countsKnown_(countsKnown), out_(out) {}

void TerminalProgressPresenter::SetCurrentTotal(uint64_t total) {
  currentTotal_ = total;
  currentAdvanced_ = 0;
  currentSteps_ = 0;
}

void TerminalProgressPresenter::SetOverallTotal(uint64_t total) {
  overallTotal_ = total;
  overallAdvanced_ = 0;
  overallSteps_ = 0;
}

void TerminalProgressPresenter::Advance(uint64_t count) {
  currentAdvanced_ += count;
  overallAdvanced_ += count;
  ++currentSteps_;
  ++overallSteps_;
  Show(false);
}

bool TerminalProgressPresenter::IsCanceled() { return canceled_ || InterruptRequested(); }

void TerminalProgressPresenter::Show(bool force) {
  if (mode_ == Mode::Quiet) return;
  const std::string folder = CorvaneStringUtilities::WStringToUTF8(currentLabel_);
  const std::string folders = CorvaneStringUtilities::WStringToUTF8(overallLabel_);
  const unsigned long long shown = countsKnown_ ? overallAdvanced_ : overallSteps_;
  const unsigned long long folderShown = countsKnown_ ? currentAdvanced_ : currentSteps_;
  if (mode_ == Mode::Lines) {
    if (countsKnown_)
      std::fprintf(out_, "progress: items %llu/%llu; %s %llu/%llu; %s\n", shown,
                   static_cast<unsigned long long>(overallTotal_), folder.c_str(), folderShown,
                   static_cast<unsigned long long>(currentTotal_), folders.c_str());
    else
      std::fprintf(out_, "progress: items %llu; %s %llu; %s\n", shown, folder.c_str(), folderShown, folders.c_str());
    std::fflush(out_);
    return;
  }
  // A terminal: redraw at most ten times a second.
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  drawn_ = true;
  const double fraction =
      overallTotal_ > 0 ? std::min(1.0, static_cast<double>(overallAdvanced_) / static_cast<double>(overallTotal_)) : 0.0;
  constexpr int kWidth = 30;
  std::string bar(kWidth, '-');
  for (int i = 0; i < static_cast<int>(fraction * kWidth); ++i) bar[i] = '#';
  std::string line;
  if (countsKnown_ && overallTotal_ > 0)
    line = "[" + bar + "] " + std::to_string(static_cast<int>(fraction * 100)) + "% " + std::to_string(shown) + "/" +
           std::to_string(overallTotal_) + " items";
  else if (overallTotal_ > 0)
    line = "[" + bar + "] " + std::to_string(static_cast<int>(fraction * 100)) + "% " + std::to_string(shown) + " items";
  else
    line = std::to_string(shown) + " items";
  line += "  " + folders + "  " + folder;
  if (line.size() > 110) {
    size_t cut = 110;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    line.resize(cut);
  }
  std::fprintf(out_, "\r%-110s", line.c_str());
  std::fflush(out_);
}

void TerminalProgressPresenter::Finish() {
  if (mode_ != Mode::Bar || !drawn_) return;
  Show(true);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace corvane_export
