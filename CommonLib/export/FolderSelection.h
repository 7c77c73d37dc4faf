#pragma once
// Which folders of a source store an export reads, by the rules of the folder tree the user
// ticks: journal, notes and task folders are never shown (nor anything below them), a store's
// root is never exported, and with ignoreEmptyFolders a folder that holds nothing and has no
// non-empty descendant is hidden, while a shown folder with a count of 0 is not exported.
#include <functional>
#include <memory>
#include <vector>

#include "core/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// Pre-order visit of `start` and the folders below it that the tree shows.
void ForEachSelectableFolder(const std::shared_ptr<IAssetFolder>& start,
                             const std::function<void(const std::shared_ptr<IAssetFolder>&)>& visit);

// Folders deeper than this below the start are left out of a collection.
constexpr int kMaxFolderDepth = 256;

// True for the folder types the tree leaves out with their subtrees (3, 5, 6).
bool IsHiddenFolderType(int32_t folderType);

// The folders to export when `start` and all below it are ticked, in pre-order.
std::vector<std::shared_ptr<IAssetFolder>> CollectExportFolders(const std::shared_ptr<IAssetFolder>& start,
                                                                bool ignoreEmptyFolders);

// The run's item total: the sum of the folders' counts that are 0 or more.
int64_t SumItemCounts(const std::vector<std::shared_ptr<IAssetFolder>>& folders);

}  // namespace CorvaneMIMEEngineCommon
