#pragma once
// What the terminal shows after an export: the engine's "ERROR: " lines kept out of the way
// in a file, and a short summary in place of the whole report.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "export/ExportRun.h"

namespace corvane_export {

// The file beside the log that keeps the engine's lines of a run.
inline constexpr const char* kEngineErrorsFileName = "Engine Errors.txt";

// While alive, the engine's error stream goes to a scratch file instead of the terminal.
class EngineErrorCapture {
 public:
  EngineErrorCapture();
  ~EngineErrorCapture();
  EngineErrorCapture(const EngineErrorCapture&) = delete;
  EngineErrorCapture& operator=(const EngineErrorCapture&) = delete;

  // Lines written so far (a last line without its end counts too).
  long LineCount();
  // Copies the lines into kEngineErrorsFileName inside `folder` (a new file, never one that
  // is there already); the file's path, or "" with `error` set when it cannot be written.
  std::string KeepIn(const std::string& folder, std::string& error);

 private:
  std::FILE* scratch_ = nullptr;
};

// "4.2 s" under a minute, else "3 min 05 s" or "2 h 00 min 07 s".
std::string FormatElapsed(double seconds);

struct SummaryFacts {
  const CorvaneMIMEEngineCommon::ExportRunOutcome* outcome = nullptr;
  double elapsedSeconds = 0;
  std::string engineErrorsPath;  // empty when there were none (or --verbose showed them)
  bool quiet = false;            // paths only
  // For a cancelled run: the items the run set out to export (0 when the source counts sizes,
  // not items).
  int64_t itemTotal = 0;
};

// The summary's lines, each ending in "\n". A cancelled run says what it did not export: "Items
// written: N of TOTAL" and "Not exported: M" where the items were counted. A run that ended
// before some folders (stopped, or ended by an error) names those it never reached, as the
// run's result lists them, with their items.
std::string FormatSummary(const SummaryFacts& facts);

// For standard error, so that a script's "2>>errors" keeps them: how a run that failed or was
// cancelled ended, with the log's path, and each folder not read; "" for a run that completed.
std::string FormatOutcomeDiagnostics(const SummaryFacts& facts);

}  // namespace corvane_export
