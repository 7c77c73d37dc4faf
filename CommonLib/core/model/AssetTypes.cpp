/*
 * Maps folder types to asset types and sorts stores by file suffix and by how their progress is
 * counted.
 */
#include "core/model/AssetTypes.h"

#include <string_view>

#include "core/text/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

int32_t FolderTypeToAssetType(int32_t folderType) {
  switch (folderType) {
    case kFolderTypeCalendar:
      return kAssetTypeCalendarEvent;
    case kFolderTypeContacts:
      return kAssetTypeContact;
    case kFolderTypeJournal:
      return kAssetTypeJournal;
    case kFolderTypeMail:
      return kAssetTypeEmail;
    case kFolderTypeNotes:
      return kAssetTypeNote;
    case kFolderTypeTasks:
      return kAssetTypeTask;
    default:
      // Callers get kAssetTypeAll for the root and other unlisted types, not an error.
      return kAssetTypeAll;
  }
}

int32_t PSTStoreTypeForPath(const std::string& path) {
  constexpr std::string_view kSuffix = ".ost";
  // Without this check the subtraction below would wrap around for a short path and substr would
  // throw. Case is ignored, so "a.OST" gives kStoreTypeOST.
  if (path.size() < kSuffix.size()) return kStoreTypePST;
  return EqualsIgnoreCase(std::string_view(path).substr(path.size() - kSuffix.size()), kSuffix) ? kStoreTypeOST
                                                                                                : kStoreTypePST;
}

bool StoreCountsBytes(int32_t storeType) {
  return storeType == kStoreTypeMailboxArchive || storeType == kStoreTypeMBOX || storeType == kStoreTypeArchivePackage;
}

}  // namespace CorvaneMIMEEngineCommon
