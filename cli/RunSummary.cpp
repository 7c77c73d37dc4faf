#include "RunSummary.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace corvane_export {

using namespace CorvaneMIMEEngineCommon;

EngineErrorCapture::EngineErrorCapture() {
  scratch_ = std::tmpfile();
  // Without a scratch file the lines stay on the terminal rather than being lost.
  if (scratch_) SetErrorStream(scratch_);
}

EngineErrorCapture::~EngineErrorCapture() {
  if (!scratch_) return;
  SetErrorStream(nullptr);
  std::fclose(scratch_);
}

namespace {

// Reads the lines at their offsets, leaving the stream's own position alone: an engine thread
// may still be appending.
template <typename Chunk>
bool ReadBack(std::FILE* scratch, Chunk&& chunk) {
  std::fflush(scratch);
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fileno(scratch), buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!chunk(buffer, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

}  // namespace

long EngineErrorCapture::LineCount() {
  if (!scratch_) return 0;
  long lines = 0;
  char last = '\n';
  ReadBack(scratch_, [&](const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
      if (data[i] == '\n') ++lines;
    last = data[size - 1];
    return true;
  });
  return last == '\n' ? lines : lines + 1;
}

std::string EngineErrorCapture::KeepIn(const std::string& folder, std::string& error) {
  if (!scratch_) return {};
  const std::string path = (std::filesystem::path(folder) / kEngineErrorsFileName).string();
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (!out) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  errno = 0;
  bool ok = ReadBack(scratch_, [&](const char* data, size_t size) { return std::fwrite(data, 1, size, out) == size; });
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    error = path + ": " + std::strerror(errno ? errno : EIO);
    return {};
  }
  return path;
}

std::string FormatElapsed(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  char text[64];
  const long long tenths = std::llround(seconds * 10);
  if (tenths < 600) {
    std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    return text;
  }
  const long long whole = std::llround(seconds);
  const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  if (h > 0)
    std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", h, m, s);
  else
    std::snprintf(text, sizeof text, "%lld min %02lld s", m, s);
  return text;
}

namespace {

const char* StatusText(int32_t status) {
  switch (status) {
    case ExportSucceeded: return "Export succeeded.";
    case ExportCanceled: return "Export cancelled.";
    case ExportCompletedWithWarnings: return "Export completed with warnings.";
    default: return "Export failed.";
  }
}

}  // namespace

std::string FormatSummary(const SummaryFacts& facts) {
  const ExportRunOutcome& outcome = *facts.outcome;
  const ExportResult& r = outcome.result;
  std::string text;
  // Paths and names from outside stay on their line, their control characters escaped.
  auto line = [&](const std::string& s) { text += EscapeControlCharactersUTF8(s) + "\n"; };
  if (!facts.quiet) {
    line(StatusText(r.status));
    const bool cancelled = r.status == ExportCanceled;
    bool first = true;
    for (const ExportCountLine& count : ExportCountLines(r)) {
      std::string text = std::string(count.label) + ": " + std::to_string(count.count);
      // The items written, out of how many, as the window says it: a count alone does not tell
      // how far a cancelled run came.
      if (first && cancelled && facts.itemTotal > 0) text += " of " + std::to_string(facts.itemTotal);
      first = false;
      line(text);
    }
    for (const std::wstring& folder : r.unreadFolders) line("  " + CorvaneStringUtilities::WStringToUTF8(folder));
    for (const std::wstring& folder : r.warnedFolders) line("  " + CorvaneStringUtilities::WStringToUTF8(folder));
    if (cancelled) {
      // The items the stop left out: neither written nor failed nor refused by the format.
      if (facts.itemTotal > 0)
        line("Not exported: " +
             std::to_string(std::max<int64_t>(0, facts.itemTotal - r.processedCount - r.failedCount - r.skippedCount)));
    }
    // The folders the run never began, from its result: after a stop, and after an error (whose
    // items are among the failed).
    if (!r.foldersNotReached.empty()) {
      line("Folders not reached: " + std::to_string(r.foldersNotReached.size()) + " of " +
           std::to_string(r.foldersChosen));
      // The window names as many; the rest would bury the summary.
      constexpr size_t kNamed = 20;
      for (size_t i = 0; i < r.foldersNotReached.size() && i < kNamed; ++i) {
        const FolderNotReached& folder = r.foldersNotReached[i];
        // A count the run did not know (an mbox file not read after a stop) is left out.
        line("  " + CorvaneStringUtilities::WStringToUTF8(folder.path) +
             (folder.items < 0    ? std::string()
              : folder.items == 1 ? std::string(" (1 item)")
                                  : " (" + std::to_string(folder.items) + " items)"));
      }
      if (r.foldersNotReached.size() > kNamed)
        line("  and " + std::to_string(r.foldersNotReached.size() - kNamed) + " more");
    }
    line("Elapsed time: " + FormatElapsed(facts.elapsedSeconds));
  }
  // Paths as they paste back into a shell.
  text += "Output folder: " + ShellQuotedPath(outcome.outputFolder) + "\n";
  text += "Log: " + ShellQuotedPath(outcome.logPath) + "\n";
  if (!facts.engineErrorsPath.empty()) text += "Engine errors: " + ShellQuotedPath(facts.engineErrorsPath) + "\n";
  return text;
}

std::string FormatOutcomeDiagnostics(const SummaryFacts& facts) {
  const ExportRunOutcome& outcome = *facts.outcome;
  const ExportResult& r = outcome.result;
  // A run that completed (with warnings or without) is told on standard output alone.
  if (r.status == ExportSucceeded || r.status == ExportCompletedWithWarnings) return {};
  std::string text = std::string("corvane-export: ") + StatusText(r.status);
  if (r.status != ExportCanceled) text += " The log names each item and folder that failed: " + ShellQuotedPath(outcome.logPath);
  text += "\n";
  for (const std::wstring& folder : r.unreadFolders)
    text += "corvane-export: folder not read: " + EscapeControlCharactersUTF8(CorvaneStringUtilities::WStringToUTF8(folder)) + "\n";
  return text;
}

}  // namespace corvane_export
