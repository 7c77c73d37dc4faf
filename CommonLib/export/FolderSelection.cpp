#include "export/FolderSelection.h"

#include "core/model/AssetTypes.h"
#include "core/model/FolderWalk.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Collects below `folder` and answers whether it stays shown (it or a descendant holds items).
bool Collect(const std::shared_ptr<IAssetFolder>& folder, int depth, bool ignoreEmpty,
             std::vector<std::shared_ptr<IAssetFolder>>& out) {
  if (!folder) return false;
  const int64_t count = folder->GetItemCount();
  const size_t at = out.size();
  // A folder that could not be read, or whose subfolders could not be, or were found through a
  // fallback, is exported (a root too, which holds no items of its own as a rule), so that the
  // export names it.
  const bool damaged = !folder->GetUnreadReason().empty() || !folder->GetSubFolderReadError().empty() ||
                       !folder->GetReadWarning().empty();
  const bool collect =
      (folder->GetFolderType() != kFolderTypeRoot || damaged) && (!ignoreEmpty || count != 0 || damaged);
  if (collect) out.push_back(folder);
  bool childShown = false;
  if (depth < kMaxFolderDepth)
    for (const auto& child : folder->GetSubFolders()) childShown |= Collect(child, depth + 1, ignoreEmpty, out);
  // An uncounted folder (-1) may hold items: only a folder counted empty is hidden.
  const bool shown = count != 0 || childShown || damaged;
  if (ignoreEmpty && !shown) out.resize(at);  // hidden, and so is all below it
  return shown;
}

}  // namespace

bool IsHiddenFolderType(int32_t folderType) {
  return folderType == kFolderTypeJournal || folderType == kFolderTypeNotes || folderType == kFolderTypeTasks;
}

void ForEachSelectableFolder(const std::shared_ptr<IAssetFolder>& start,
                             const std::function<void(const std::shared_ptr<IAssetFolder>&)>& visit) {
  WalkPreOrder(start, [&](const std::shared_ptr<IAssetFolder>& folder) {
    visit(folder);
    return WalkStep::Descend;
  });
}

std::vector<std::shared_ptr<IAssetFolder>> CollectExportFolders(const std::shared_ptr<IAssetFolder>& start,
                                                                bool ignoreEmptyFolders) {
  std::vector<std::shared_ptr<IAssetFolder>> out;
  Collect(start, 0, ignoreEmptyFolders, out);
  return out;
}

int64_t SumItemCounts(const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
  int64_t total = 0;
  for (const auto& folder : folders) {
    const int64_t count = folder ? folder->GetItemCount() : -1;
    if (count > 0) total += count;
  }
  return total;
}

}  // namespace CorvaneMIMEEngineCommon
