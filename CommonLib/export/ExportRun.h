#pragma once
// One whole export, as the window and corvane-export run it: a uniquely named "Apple Mail
// Export" folder inside the chosen folder, the "Detailed Log Report.txt" in it, the output
// provider of the target format, the export driver over the selected folders, and the output
// stores closed at the end.
#include <memory>
#include <string>
#include <vector>

#include "core/AssetInterfaces.h"
#include "export/ExportTypes.h"

namespace CorvaneMIMEEngineCommon {

// Target formats as the wizard codes them.
enum ExportTargetFormat : int32_t {
  kTargetMailboxArchive = 1,
  kTargetArchivePackage = 2,
  kTargetEMLThunderbird = 3,
  kTargetMBOX = 6,
  kTargetEML = 7,
  kTargetPST = 10,
};

struct ExportRunRequest {
  std::vector<std::shared_ptr<IAssetFolder>> folders;  // in export order
  int32_t targetFormat = kTargetEML;
  std::string chosenFolder;  // the output folder is made inside it
  std::shared_ptr<IProgressPresenter> presenter;  // may be empty
  std::shared_ptr<ICancelable> cancel;            // may be empty
};

struct ExportRunOutcome {
  // False when the run did not start (unsupported target, output folder not made); then
  // `errorMessage` says why and nothing was written.
  bool started = false;
  std::string errorMessage;
  std::string outputFolder;
  std::string logPath;
  ExportResult result;
  std::wstring briefReport;
};

// The provider of a target format; empty for formats whose output is not built yet (the
// archive package and PST).
std::shared_ptr<IOutputStoreProvider> MakeOutputStoreProvider(int32_t targetFormat,
                                                              const std::string& outputFolder);

// Runs on the caller's thread.
ExportRunOutcome RunExport(const ExportRunRequest& request);

}  // namespace CorvaneMIMEEngineCommon
