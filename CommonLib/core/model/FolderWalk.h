#pragma once
// Pre-order walks of a folder tree with an explicit stack, so that a deep tree (from a
// damaged or hostile file) cannot exhaust the call stack.
#include <memory>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

enum class WalkStep { Descend, SkipChildren, Stop };

inline std::vector<std::shared_ptr<IAssetFolder>> ChildrenOf(IAssetFolder& f) {
  return f.GetSubFolders();
}
inline std::vector<std::shared_ptr<IAssetFolderMutable>> ChildrenOf(IAssetFolderMutable& f) {
  return f.GetSubFoldersMutable();
}

// Visits `root` and its subtree, parents before children, children in their list order.
template <typename Folder, typename Visit>
void WalkPreOrder(const std::shared_ptr<Folder>& root, Visit&& visit) {
  std::vector<std::shared_ptr<Folder>> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    std::shared_ptr<Folder> folder = std::move(stack.back());
    stack.pop_back();
    WalkStep step = visit(folder);
    if (step == WalkStep::Stop) return;
    if (step == WalkStep::SkipChildren) continue;
    auto children = ChildrenOf(*folder);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (*it) stack.push_back(std::move(*it));
  }
}

}  // namespace CorvaneMIMEEngineCommon
