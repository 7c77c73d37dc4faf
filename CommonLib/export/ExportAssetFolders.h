#pragma once
// The export driver: walks the source folders item by item, asks the provider for each
// item's target folder, writes the item there, counts the results, reports progress, polls
// cancellation and writes the export log with its brief report. It creates and closes no
// store: the caller closes the provider's output stores afterwards.
#include <memory>
#include <vector>

#include "core/model/AssetInterfaces.h"
#include "export/ExportTypes.h"

namespace CorvaneMIMEEngineCommon {

// presenter, logger and cancel may be empty. foldersDone is incremented as each folder
// begins. Exceptions of one item are counted as that item's failure and the run goes on;
// exceptions of the source walk or of a target's batch end the run with status 2 after the
// open batch has been ended, so what was written is committed. Nothing escapes the run's end
// (its last save, the output's finish, the summary): a failure there fails the run, and the
// result keeps its counts, in which every item taken up is written, warned, failed or not
// reached.
ExportResult ExportAssetFolders(const int64_t& totalFolders, const PresenterPtr& presenter,
                                const std::vector<std::shared_ptr<IAssetFolder>>& folders,
                                const LoggerPtr& logger, const CancelablePtr& cancel,
                                const std::shared_ptr<IOutputStoreProvider>& provider,
                                int32_t iterationMode, bool keepFolderStructure,
                                int64_t& foldersDone, const ExportFaultHook& fault = {});

}  // namespace CorvaneMIMEEngineCommon
