#include "RunSummary.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/ErrorStream.h"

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

long EngineErrorCapture::LineCount() {
  if (!scratch_) return 0;
  std::fflush(scratch_);
  std::rewind(scratch_);
  long lines = 0;
  int c = 0, last = '\n';
  while ((c = std::fgetc(scratch_)) != EOF) {
    if (c == '\n') ++lines;
    last = c;
  }
  if (last != '\n') ++lines;
  std::fseek(scratch_, 0, SEEK_END);  // the engine goes on appending
  return lines;
}

std::string EngineErrorCapture::KeepIn(const std::string& folder, std::string& error) {
  if (!scratch_) return {};
  const std::string path = (std::filesystem::path(folder) / kEngineErrorsFileName).string();
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (!out) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  std::fflush(scratch_);
  std::rewind(scratch_);
  char buffer[65536];
  bool ok = true;
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, scratch_)) > 0)
    if (std::fwrite(buffer, 1, n, out) != n) ok = false;
  if (std::ferror(scratch_)) ok = false;
  std::fseek(scratch_, 0, SEEK_END);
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
  auto line = [&](const std::string& s) { text += s + "\n"; };
  if (!facts.quiet) {
    line(StatusText(r.status));
    line("Items written: " + std::to_string(r.processedCount));
    // The log counts the items written with a warning among the failed; here they stand apart.
    line("Written with warnings: " + std::to_string(r.warnedCount));
    line("Failed: " + std::to_string(r.failedCount - r.warnedCount));
    if (r.skippedCount > 0) line("Skipped: " + std::to_string(r.skippedCount));
    line("Elapsed time: " + FormatElapsed(facts.elapsedSeconds));
  }
  line("Output folder: " + outcome.outputFolder);
  line("Log: " + outcome.logPath);
  if (!facts.engineErrorsPath.empty()) line("Engine errors: " + facts.engineErrorsPath);
  return text;
}

}  // namespace corvane_export
