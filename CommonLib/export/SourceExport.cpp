/*
 * Builds an export request that takes over the chosen folders and copies the opened source's path,
 * notes and warnings into it.
 */
#include "export/SourceExport.h"

namespace CorvaneMIMEEngineCommon {

ExportRunRequest ExportRunRequestFor(const OpenedSource& source, std::vector<std::shared_ptr<IAssetFolder>> folders) {
  ExportRunRequest request;
  request.folders = std::move(folders);
  request.sourcePath = source.path;
  request.logNotes = source.notes;
  request.sourceWarnings = source.warnings;
  return request;
}

}  // namespace CorvaneMIMEEngineCommon
