#include "export/ExportRun.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "export/ExportAssetFolders.h"
#include "export/FolderSelection.h"
#include "export/OutputGeneralFormatStoreProvider.h"
#include "export/OutputMSEStoreProvider.h"
#include "export/OutputStoreProviderTemplateFileDBBased.h"
#include "pststore/PSTAssetStore.h"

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
        // The driver counts an item saved once a commit says so (under way, then on the disk).
        store.SetCommitsFinishLater(true);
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
  if (!result.warnedFolders.empty())
    lines.push_back({"Read with warnings", static_cast<int64_t>(result.warnedFolders.size())});
  return lines;
}

namespace {

// `path` with every link of its existing part resolved; the part that does not exist yet is
// kept as written.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).lexically_normal();
}

bool IsSameOrBelow(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // the trailing "" of "dir/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string SourceHoldingOutput(const std::string& chosenFolder, const std::vector<std::string>& sources) {
  const std::filesystem::path out = Resolved(chosenFolder);
  for (const std::string& source : sources)
    if (!source.empty() && IsSameOrBelow(out, Resolved(source))) return source;
  return {};
}

namespace {

// The run's last moments, after its last entry: the log looked at once more (one removed or
// replaced now would leave the summary naming no file), the report handed over, the log's
// failure taken. Nothing here lets a failure out: one (out of memory while the report is made
// whole) fails the run and keeps its counts.
void FinishOutcome(CorvaneLogger& logger, const ExportRunRequest& request, ExportRunOutcome& outcome) noexcept {
  try {
    // The summary's lines are written first: the look that follows is at the log they went to.
    logger.Flush();
    if (request.fault) request.fault("end-log-check");
    logger.CheckLogFile();
  } catch (const std::exception&) {
    outcome.result.status = ExportFailed;
  }
  try {
    if (request.fault) request.fault("end-report");
    // Nothing logs after this: the report is handed over, the logger keeps no copy.
    outcome.briefReport = logger.TakeBriefReport();
  } catch (const std::exception&) {
    // The log holds the report; the fronts show the counts, which the result keeps.
    outcome.result.status = ExportFailed;
    outcome.reportLost = true;
  }
  try {
    if (request.fault) request.fault("end-log-failure");
    // A log cut short (a full disk, a file size limit) cannot tell every item's fate.
    outcome.logFailure = logger.GetWriteFailure();
  } catch (const std::exception&) {
    outcome.result.status = ExportFailed;
    outcome.result.logIncomplete = true;
  }
  if (!outcome.logFailure.empty() && outcome.result.status == ExportSucceeded)
    outcome.result.status = ExportCompletedWithWarnings;
}

}  // namespace

namespace {

ExportRunOutcome Run(const ExportRunRequest& request) {
  ExportRunOutcome outcome;
  {
    // The export never writes into what it reads: the run would change the library it
    // promises to leave alone, and export its own output the next time.
    std::vector<std::string> sources = {request.sourcePath};
    // Each location once, however many of its folders are chosen: a location is resolved link
    // by link, which thousands of folders would repeat for nothing.
    std::set<std::string> seen = {request.sourcePath};
    for (const auto& folder : request.folders)
      if (std::shared_ptr<IAssetStore> store = folder ? folder->GetAssetStore() : nullptr)
        if (std::string location = store->GetLocation(); seen.insert(location).second)
          sources.push_back(std::move(location));
    const std::string holder = SourceHoldingOutput(request.chosenFolder, sources);
    if (!holder.empty()) {
      outcome.outputInsideSource = true;
      outcome.refusedPath = holder;
      outcome.errorMessage = "The output folder cannot be inside the source.\nThe output folder " +
                             request.chosenFolder + " is the source " + holder +
                             " or lies inside it. Choose a folder outside the source.";
      return outcome;
    }
  }
  std::error_code ec;
  try {
    outcome.outputFolder = MakeUniqueOutputPath(request.chosenFolder, L"Apple Mail Export", L"");
    if (!std::filesystem::create_directories(outcome.outputFolder, ec) || ec)
      ec = ec ? ec : std::make_error_code(std::errc::file_exists);
  } catch (const std::filesystem::filesystem_error& e) {
    // nothing lost: the system's reason is kept in ec and said in the message below.
    ec = e.code();
    if (outcome.outputFolder.empty())
      outcome.outputFolder = (std::filesystem::path(request.chosenFolder) / "Apple Mail Export").string();
  }
  if (ec) {
    outcome.refusedPath = outcome.outputFolder;
    outcome.refusalReason = ec.message();
    outcome.errorMessage = "An error occurred.\nFailed to save converted data at following path:\n\n" +
                           outcome.outputFolder + "\n\nThe folder cannot be made: " + ec.message() + ".";
    return outcome;
  }
  outcome.started = true;
  outcome.logPath = (std::filesystem::path(outcome.outputFolder) / "Detailed Log Report.txt").string();

  const int64_t totalFolders = static_cast<int64_t>(request.folders.size());
  const int64_t totalItems = SumItemCounts(request.folders);
  std::shared_ptr<CorvaneLogger> logger;
  try {
    logger = std::make_shared<CorvaneLogger>(outcome.logPath, false, 0);
  } catch (const std::filesystem::filesystem_error& e) {
    // A log that cannot even be looked for (a path past the system's limit): nothing is
    // written without one.
    outcome.started = false;
    outcome.refusedPath = outcome.logPath;
    outcome.refusalReason = e.code().message();
    outcome.errorMessage = "An error occurred.\nFailed to save converted data at following path:\n\n" +
                           outcome.outputFolder + "\n\nThe log " + outcome.logPath +
                           " cannot be made: " + e.code().message() + ".";
    return outcome;
  }
  // The run's entries are written in batches: with one look at the log's path per write, not
  // one per item. The driver writes them at each save's marks and each folder's end.
  logger->SetBatched(true);
  // In the test build the log's entries can be made to fail (ExportFaultHook's "log").
  const auto log = [&](const std::wstring& text) {
    if (request.fault) request.fault("log");
    logger->Log(text, true, true);
  };
  // A line of the run's own that cannot be made: the log cannot name everything, so the run
  // fails; its counts are kept.
  const auto logOrFail = [&](auto&& line) noexcept {
    try {
      log(line());
    } catch (...) {
      outcome.result.status = ExportFailed;
      outcome.result.logIncomplete = true;
    }
  };
  std::shared_ptr<IOutputStoreProvider> provider;
  try {
    for (const std::wstring& note : request.logNotes) log(L"Note: " + note);
    for (const std::wstring& warning : request.sourceWarnings) log(L"WARNING : Read with a warning: " + warning);
    provider = MakeOutputStoreProvider(request.targetFormat, outcome.outputFolder, request.pst);
  } catch (const std::exception& e) {
    outcome.result.status = ExportFailed;
    logOrFail([&] { return L"ERROR : Exception occurred during conversion - " + PathStringToWString(e.what()); });
    FinishOutcome(*logger, request, outcome);
    return outcome;
  }
  if (request.presenter) request.presenter->SetOverallTotal(static_cast<uint64_t>(totalItems));
  int64_t foldersDone = 0;
  try {
    // The driver lets no failure out of its walk or its end and hands its counts over whole.
    outcome.result = ExportAssetFolders(totalFolders, request.presenter, request.folders, logger, request.cancel,
                                        provider, 0, true, foldersDone, request.fault);
  } catch (const std::exception& e) {
    // Out of memory before the driver took up any item: none is in the output.
    outcome.result.status = ExportFailed;
    logOrFail([&] { return L"ERROR : Exception occurred during conversion - " + PathStringToWString(e.what()); });
  }
  try {
    outcome.result.warnedFolders.insert(outcome.result.warnedFolders.begin(), request.sourceWarnings.begin(),
                                        request.sourceWarnings.end());
  } catch (const std::exception&) {
    // The source's warnings are in the log already; the result's list lacks them, so the run
    // cannot pass for one that ended well.
    outcome.result.status = ExportFailed;
  }
  if (!request.sourceWarnings.empty() && outcome.result.status == ExportSucceeded)
    outcome.result.status = ExportCompletedWithWarnings;
  try {
    if (request.fault) request.fault("end-close");
    provider->CloseOutputStores(nullptr, nullptr);
  } catch (const std::exception& e) {
    // Output that could not be finished: the run failed, whatever the driver counted.
    outcome.result.status = ExportFailed;
    logOrFail([&] { return L"ERROR : Exception occurred during conversion - " + PathStringToWString(e.what()); });
  }
  // The output's stores and folders are let go before the report is made whole: for thousands
  // of folders both are megabytes, and the end of a run need not hold them at once.
  provider.reset();
  FinishOutcome(*logger, request, outcome);
  return outcome;
}


}  // namespace

ExportRunOutcome RunExport(const ExportRunRequest& request) {
  try {
    return Run(request);
  } catch (const std::exception& e) {
    // What fails before the run has begun (out of memory while the folders' locations or
    // counts are gathered) ends it here, never in the front that asked: nothing was written.
    ExportRunOutcome outcome;
    outcome.errorMessage = std::string("An error occurred.\nThe export could not begin: ") + e.what() + ".";
    return outcome;
  }
}

}  // namespace CorvaneMIMEEngineCommon
