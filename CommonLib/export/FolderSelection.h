#pragma once
// Which folders of a source store an export reads: every folder (tasks, notes and journal
// included: a PST source holds them), a store's root when it holds items or is damaged
// (the rule of SelectExportFolders, source/SourceOpening.h); with ignoreEmptyFolders a folder that holds nothing and has no non-empty
// descendant is hidden, unless its subfolders could not be read (the export names it then).
#include <functional>
#include <memory>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// Pre-order visit of `start` and every folder below it.
void ForEachSelectableFolder(const std::shared_ptr<IAssetFolder>& start,
                             const std::function<void(const std::shared_ptr<IAssetFolder>&)>& visit);

// Folders deeper than this below the start are left out of a collection.
constexpr int kMaxFolderDepth = 256;  // kMaxSelectedFolderDepth

// True for the folder types the window's tree leaves out with their subtrees (3, 5, 6): the
// Apple Mail sources it shows have none.
bool IsHiddenFolderType(int32_t folderType);

// The folders to export when `start` and all below it are ticked, in pre-order.
std::vector<std::shared_ptr<IAssetFolder>> CollectExportFolders(const std::shared_ptr<IAssetFolder>& start,
                                                                bool ignoreEmptyFolders);

// The run's item total: the sum of the folders' counts that are 0 or more.
int64_t SumItemCounts(const std::vector<std::shared_ptr<IAssetFolder>>& folders);

}  // namespace CorvaneMIMEEngineCommon
