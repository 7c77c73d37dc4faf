#pragma once
// The export run over an opened source: what the opening found that the run must say (its
// notes, its warnings, the path the output may not lie in) goes into the request here, the same
// for every front.
#include <memory>
#include <vector>

#include "export/ExportRun.h"
#include "source/SourceOpening.h"

namespace CorvaneMIMEEngineCommon {

// A request for `folders` (SelectExportFolders' choice) of `source`; the front adds the
// format, the chosen output folder, its presenter and cancel flag, and the PST options.
ExportRunRequest ExportRunRequestFor(const OpenedSource& source, std::vector<std::shared_ptr<IAssetFolder>> folders);

}  // namespace CorvaneMIMEEngineCommon
