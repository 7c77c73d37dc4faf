#pragma once
// One whole export, as the window and corvane-export run it: a uniquely named "Apple Mail
// Export" folder inside the chosen folder, the "Detailed Log Report.txt" in it, the output
// provider of the target format, the export driver over the selected folders, and the output
// stores closed at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"
#include "export/ExportTypes.h"

namespace CorvaneMIMEEngineCommon {

class PSTWriteWrapper;

// What PST output is given besides the output folder.
struct PSTOutputOptions {
  uint64_t sizeLimit = 0;      // bytes per file; 0 for none
  size_t commitThreshold = 0;  // pending data blocks after which an item's write commits; 0: 10,000
  // Put around every file of the run (the command line's test options); empty for none.
  std::shared_ptr<PSTWriteWrapper> writeWrapper;
};

// The size limit of a PST file from the user's setting in gibibytes (0 stays no limit).
constexpr uint64_t PSTSizeLimitFromGiB(uint64_t gibibytes) { return gibibytes << 30; }

struct ExportRunRequest {
  std::vector<std::shared_ptr<IAssetFolder>> folders;  // in export order
  ExportTargetFormat targetFormat = kTargetEML;
  std::string chosenFolder;  // the output folder is made inside it
  std::shared_ptr<IProgressPresenter> presenter;  // may be empty
  std::shared_ptr<ICancelable> cancel;            // may be empty
  PSTOutputOptions pst;                           // for kTargetPST
  // The source as the user named it (the folders' stores are read too): the output may not be
  // it nor lie inside it.
  std::string sourcePath;
  // Notes about the source written at the top of the log, one line each.
  std::vector<std::wstring> logNotes;
  // What the source's reading leaves out (a library below the folder given, read without its
  // Envelope Index): each is a warning at the top of the log and a "Read with warnings" entry
  // of the result, so the run ends with warnings at best.
  std::vector<std::wstring> sourceWarnings;
  // The test build's injected failures (see ExportFaultHook); empty otherwise.
  ExportFaultHook fault;
};

struct ExportRunOutcome {
  // False when the run did not start (unsupported target, output folder not made); then
  // `errorMessage` says why and nothing was written.
  bool started = false;
  std::string errorMessage;
  // Why it did not start: the chosen folder is the source or lies inside it (a bad choice,
  // not a folder that cannot be made).
  bool outputInsideSource = false;
  // The same refusal in parts, for a one-line message: the path concerned (the output folder or
  // the log that could not be made; the source that holds the output) and the system's reason.
  std::string refusedPath;
  std::string refusalReason;
  std::string outputFolder;
  std::string logPath;
  ExportResult result;
  std::wstring briefReport;
  // The log could not be written whole ("PATH: the system's reason"); empty when it was. A
  // run that would have succeeded then ends with warnings.
  std::string logFailure;
  // The brief report could not be handed over (out of memory at the run's end): the log holds
  // it, the result keeps the counts, and the run failed.
  bool reportLost = false;
};

// The provider of a target format. PST output writes "Apple Mail Export.pst", rolled over at
// the size limit; the archive package is "Apple Mail Export.rge".
std::shared_ptr<IOutputStoreProvider> MakeOutputStoreProvider(ExportTargetFormat targetFormat,
                                                              const std::string& outputFolder,
                                                              const PSTOutputOptions& pst = {});

// A run's counts as the fronts show them, in this order: "Items written", "Written with
// warnings", "Failed" (the items that failed outright), and "Not converted" only when some
// were. The command line prints them as "Label: N".
struct ExportCountLine {
  const char* label;
  int64_t count;
};
std::vector<ExportCountLine> ExportCountLines(const ExportResult& result);

// The source among `sources` (files or folders) that `chosenFolder` is or lies inside, links
// resolved; "" when there is none.
std::string SourceHoldingOutput(const std::string& chosenFolder, const std::vector<std::string>& sources);

// Runs on the caller's thread.
ExportRunOutcome RunExport(const ExportRunRequest& request);

}  // namespace CorvaneMIMEEngineCommon
