#include "core/model/AssetTypes.h"

#include <array>

namespace CorvaneMIMEEngineCommon {

int32_t FolderTypeToAssetType(int32_t folderType) {
  static constexpr std::array<int32_t, 6> kTable{4, 3, 7, 2, 6, 5};
  if (folderType < 1 || folderType > 6) return kAssetTypeAll;
  return kTable[static_cast<size_t>(folderType - 1)];
}

int32_t PSTStoreTypeForPath(const std::string& path) {
  static constexpr char kSuffix[] = ".ost";
  constexpr size_t n = sizeof(kSuffix) - 1;
  if (path.size() < n) return kStoreTypePST;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(path[path.size() - n + i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (c != static_cast<unsigned char>(kSuffix[i])) return kStoreTypePST;
  }
  return kStoreTypeOST;
}

}  // namespace CorvaneMIMEEngineCommon
