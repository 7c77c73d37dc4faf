#include "TerminalProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include <unicode/uchar.h>

#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace corvane_export {

namespace {

// Read by the threads that convert items ahead of the writer too: an atomic that needs no lock
// is both safe in a signal handler and seen by every thread.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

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

bool InterruptRequested() { return interrupted.load(std::memory_order_relaxed); }

namespace {

// The columns a character takes on a terminal, by Unicode's own tables (ICU's, so they keep up
// with new emoji): none for combining and enclosing marks, format characters, default-ignorable
// ones and the vowels and finals that join a Hangul syllable; two for East Asian wide and
// full-width characters and for emoji shown as pictures by default; else one.
int ColumnsOf(uint32_t c) {
  // The soft hyphen is a format character that terminals draw as a hyphen.
  if (c == 0x00ad) return 1;
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
      return 0;
    default:
      break;
  }
  if (u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  const int hangul = u_getIntPropertyValue(code, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
  const int eastAsian = u_getIntPropertyValue(code, UCHAR_EAST_ASIAN_WIDTH);
  if (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(code, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// The terminal's width now (it may have been resized since the last redraw); COLUMNS, else 80,
// when the stream is no terminal that tells.
int TerminalColumns(std::FILE* out) {
  struct winsize size = {};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

}  // namespace

std::string FitToColumns(const std::wstring& text, int columns) {
  std::wstring fitted;
  int used = 0;
  for (wchar_t c : text) {
    const int width = ColumnsOf(static_cast<uint32_t>(c));
    if (used + width > columns) break;
    fitted += c;
    used += width;
  }
  return CorvaneStringUtilities::WStringToUTF8(fitted) + std::string(static_cast<size_t>(columns - used), ' ');
}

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

bool TerminalProgressPresenter::IsCanceled() { return canceled_.load(std::memory_order_relaxed) || InterruptRequested(); }

void TerminalProgressPresenter::Show(bool force) {
  if (mode_ == Mode::Quiet) return;
  // Names of folders as every printed name: with their controls escaped.
  using CorvaneMIMEEngineCommon::EscapeControlCharacters;
  const unsigned long long shown = countsKnown_ ? overallAdvanced_ : overallSteps_;
  const unsigned long long folderShown = countsKnown_ ? currentAdvanced_ : currentSteps_;
  if (mode_ == Mode::Lines) {
    const std::string folder = CorvaneStringUtilities::WStringToUTF8(EscapeControlCharacters(currentLabel_));
    const std::string folders = CorvaneStringUtilities::WStringToUTF8(EscapeControlCharacters(overallLabel_));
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
  const std::wstring folderName = EscapeControlCharacters(currentLabel_);
  const std::wstring foldersName = EscapeControlCharacters(overallLabel_);
  const double fraction =
      overallTotal_ > 0 ? std::min(1.0, static_cast<double>(overallAdvanced_) / static_cast<double>(overallTotal_)) : 0.0;
  std::string counts;
  if (countsKnown_ && overallTotal_ > 0)
    counts = std::to_string(static_cast<int>(fraction * 100)) + "% " + std::to_string(shown) + "/" +
             std::to_string(overallTotal_) + " items";
  else if (overallTotal_ > 0)
    counts = std::to_string(static_cast<int>(fraction * 100)) + "% " + std::to_string(shown) + " items";
  else
    counts = std::to_string(shown) + " items";
  // The line fits the terminal as it is now, one column short of its width: a character in the
  // last column makes some terminals wrap, and every redraw would then leave a line behind. The
  // bar gives way first, the folder names are cut.
  const int columns = std::max(1, TerminalColumns(out_) - 1);
  const int barWidth = overallTotal_ > 0 ? std::min(30, columns - static_cast<int>(counts.size()) - 24) : 0;
  std::string line;
  if (barWidth >= 10) {
    std::string bar(static_cast<size_t>(barWidth), '-');
    for (int i = 0; i < static_cast<int>(fraction * barWidth); ++i) bar[static_cast<size_t>(i)] = '#';
    line = "[" + bar + "] ";
  }
  line += counts;
  std::fprintf(out_, "\r%s", FitToColumns(CorvaneStringUtilities::UTF8ToWString(line) + L"  " + foldersName + L"  " +
                                                folderName,
                                            columns)
                                 .c_str());
  std::fflush(out_);
}

void TerminalProgressPresenter::Finish() {
  if (mode_ != Mode::Bar || !drawn_) return;
  Show(true);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace corvane_export
