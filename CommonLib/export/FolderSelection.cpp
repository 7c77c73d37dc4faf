/*
 * Decides which folders of a source tree a run covers and adds up their items; the tree walk and
 * the collecting rule come from shared helpers, and no state is kept here.
 */
#include "export/FolderSelection.h"

#include "core/model/AssetTypes.h"
#include "core/model/FolderWalk.h"
#include "source/SourceOpening.h"

namespace CorvaneMIMEEngineCommon {

bool IsHiddenFolderType(int32_t folderType) {
  return folderType == kFolderTypeJournal || folderType == kFolderTypeNotes || folderType == kFolderTypeTasks;
}

void ForEachSelectableFolder(const std::shared_ptr<IAssetFolder>& start,
                             const std::function<void(const std::shared_ptr<IAssetFolder>&)>& visit) {
  WalkPreOrder(start, [&](const std::shared_ptr<IAssetFolder>& folder) {
    visit(folder);
    // Journal, notes and task folders are descended into as well: a caller that hides them has to
    // ask IsHiddenFolderType itself.
    return WalkStep::Descend;
  });
}

std::vector<std::shared_ptr<IAssetFolder>> CollectExportFolders(const std::shared_ptr<IAssetFolder>& start,
                                                                bool ignoreEmptyFolders) {
  return CollectFoldersBelow(start, ignoreEmptyFolders);
}

int64_t SumItemCounts(const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
  int64_t total = 0;
  for (const auto& folder : folders) {
    // A null folder counts as -1, like an unknown count, and adds nothing: 3, -1, null and 5 give
    // 8.
    const int64_t count = folder ? folder->GetItemCount() : -1;
    if (count > 0) total += count;
  }
  return total;
}

}  // namespace CorvaneMIMEEngineCommon
