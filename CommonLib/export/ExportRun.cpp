#include "export/ExportRun.h"

#include <filesystem>
#include <system_error>

#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "export/ExportAssetFolders.h"
#include "export/FolderSelection.h"
#include "export/OutputGeneralFormatStoreProvider.h"
#include "export/OutputMSEStoreProvider.h"
#include "export/OutputStoreProviderTemplateFileDBBased.h"
#include "export/pst/PSTAssetStore.h"

namespace CorvaneMIMEEngineCommon {

std::shared_ptr<IOutputStoreProvider> MakeOutputStoreProvider(ExportTargetFormat targetFormat,
                                                              const std::string& outputFolder,
                                                              const PSTOutputOptions& pst) {
  switch (targetFormat) {
    case kTargetArchivePackage:
      return std::make_shared<OutputMSEStoreProvider>(outputFolder, L"Apple Mail Export", true, true);
    case kTargetPST: {
      auto provider = std::make_shared<PSTOutputStoreProvider>(outputFolder, std::vector<AssetType>{}, pst.sizeLimit,
                                                               L"Apple Mail Export", L"pst", false, false);
      const size_t threshold = pst.commitThreshold ? pst.commitThreshold : PSTAssetStore::kDefaultCommitThreshold;
      provider->SetStoreSetup([threshold, wrapper = pst.writeWrapper](PSTAssetStore& store) {
        store.SetCommitThreshold(threshold);
        if (wrapper) store.SetWriteWrapper(wrapper);
      });
      return provider;
    }
    case kTargetMailboxArchive:
      return std::make_shared<OutputGeneralFormatStoreProvider>(
          outputFolder, kTargetMailboxArchive,
          std::vector<AssetType>{kAssetTypeContact, kAssetTypeCalendarEvent, kAssetTypeTask},
          std::vector<AssetType>{kAssetTypeContact, kAssetTypeCalendarEvent, kAssetTypeTask, kAssetTypeNote}, false);
    case kTargetMBOX:
      return std::make_shared<OutputGeneralFormatStoreProvider>(outputFolder, kTargetMBOX, std::vector<AssetType>{},
                                                                std::vector<AssetType>{}, false);
    default:
      return std::make_shared<OutputGeneralFormatStoreProvider>(outputFolder, kTargetEML, std::vector<AssetType>{},
                                                                std::vector<AssetType>{}, false);
  }
}

std::vector<ExportCountLine> ExportCountLines(const ExportResult& result) {
  // The log counts the items written with a warning among the failed; here they stand apart.
  std::vector<ExportCountLine> lines = {{"Items written", result.processedCount},
                                        {"Written with warnings", result.warnedCount},
                                        {"Failed", result.failedCount - result.warnedCount}};
  if (result.skippedCount > 0) lines.push_back({"Not converted", result.skippedCount});
  if (!result.unreadFolders.empty())
    lines.push_back({"Folders not read", static_cast<int64_t>(result.unreadFolders.size())});
  return lines;
}

ExportRunOutcome RunExport(const ExportRunRequest& request) {
  ExportRunOutcome outcome;
  std::error_code ec;
  try {
    outcome.outputFolder = MakeUniqueOutputPath(request.chosenFolder, L"Apple Mail Export", L"");
    if (!std::filesystem::create_directories(outcome.outputFolder, ec) || ec)
      ec = ec ? ec : std::make_error_code(std::errc::file_exists);
  } catch (const std::filesystem::filesystem_error& e) {
    ec = e.code();
    if (outcome.outputFolder.empty())
      outcome.outputFolder = (std::filesystem::path(request.chosenFolder) / "Apple Mail Export").string();
  }
  if (ec) {
    outcome.errorMessage = "An error occurred.\nFailed to save converted data at following path:\n\n" +
                           outcome.outputFolder +
                           "\n\nThis may happen if you do not have permission to save in this location.";
    return outcome;
  }
  outcome.started = true;
  outcome.logPath = (std::filesystem::path(outcome.outputFolder) / "Detailed Log Report.txt").string();

  const int64_t totalFolders = static_cast<int64_t>(request.folders.size());
  const int64_t totalItems = SumItemCounts(request.folders);
  auto logger = std::make_shared<CorvaneLogger>(outcome.logPath, false, 0);
  std::shared_ptr<IOutputStoreProvider> provider;
  try {
    provider = MakeOutputStoreProvider(request.targetFormat, outcome.outputFolder, request.pst);
  } catch (const std::exception& e) {
    logger->Log(L"Exception occurred during conversion - " + PathStringToWString(e.what()), true, true);
    outcome.result.status = ExportFailed;
    outcome.briefReport = logger->briefReport;
    return outcome;
  }
  if (request.presenter) request.presenter->SetOverallTotal(static_cast<uint64_t>(totalItems));
  int64_t foldersDone = 0;
  outcome.result = ExportAssetFolders(totalFolders, request.presenter, request.folders, logger, request.cancel,
                                      provider, 0, true, foldersDone);
  try {
    provider->CloseOutputStores(nullptr, nullptr);
  } catch (const std::exception& e) {
    // Output that could not be finished: the run failed, whatever the driver counted.
    logger->Log(L"Exception occurred during conversion - " + PathStringToWString(e.what()), true, true);
    outcome.result.status = ExportFailed;
  }
  outcome.briefReport = logger->briefReport;
  // A log cut short (a full disk, a file size limit) cannot tell every item's fate.
  outcome.logFailure = logger->GetWriteFailure();
  if (!outcome.logFailure.empty() && outcome.result.status == ExportSucceeded)
    outcome.result.status = ExportCompletedWithWarnings;
  return outcome;
}

}  // namespace CorvaneMIMEEngineCommon
