#pragma once
// The kinds of item a PST file holds, in one table: the item type, the message class of its
// messages, the container class of the folders that hold them and that folder type. The PST
// folder reads and writes container classes through it, the folder's iterator picks the item
// for a message, and a new message gets the class of its item's kind.
#include <cstdint>
#include <string_view>

#include "core/model/AssetTypes.h"

namespace CorvaneMIMEEngineCommon {

struct PSTItemKind {
  int32_t itemType;
  // A new message's class; a message whose class starts with it (case counts) is of this kind.
  std::wstring_view messageClass;
  // A new folder's class; a folder of exactly this class is of the folder type.
  std::wstring_view containerClass;
  int32_t folderType;
};

// Looked up by item type or folder type, the first row answers: mail folders of IMAP accounts
// are read as mail, but a new mail folder is IPF.Note. No message class is the start of another.
inline constexpr PSTItemKind kPSTItemKinds[] = {
    {kAssetTypeEmail, L"IPM.Note", L"IPF.Note", kFolderTypeMail},
    {kAssetTypeEmail, L"IPM.Note", L"IPF.Imap", kFolderTypeMail},
    {kAssetTypeCalendarEvent, L"IPM.Appointment", L"IPF.Appointment", kFolderTypeCalendar},
    {kAssetTypeContact, L"IPM.Contact", L"IPF.Contact", kFolderTypeContacts},
    {kAssetTypeJournal, L"IPM.Activity", L"IPF.Journal", kFolderTypeJournal},
    {kAssetTypeNote, L"IPM.StickyNote", L"IPF.StickyNote", kFolderTypeNotes},
    {kAssetTypeTask, L"IPM.Task", L"IPF.Task", kFolderTypeTasks},
};

// The first row that `match` accepts; null when none does.
template <typename Match>
constexpr const PSTItemKind* FindPSTItemKind(Match match) {
  for (const PSTItemKind& kind : kPSTItemKinds)
    if (match(kind)) return &kind;
  return nullptr;
}

constexpr const PSTItemKind* PSTItemKindOfItemType(int32_t itemType) {
  return FindPSTItemKind([itemType](const PSTItemKind& k) { return k.itemType == itemType; });
}

constexpr const PSTItemKind* PSTItemKindOfFolderType(int32_t folderType) {
  return FindPSTItemKind([folderType](const PSTItemKind& k) { return k.folderType == folderType; });
}

constexpr const PSTItemKind* PSTItemKindOfContainerClass(std::wstring_view containerClass) {
  return FindPSTItemKind([containerClass](const PSTItemKind& k) { return k.containerClass == containerClass; });
}

constexpr const PSTItemKind* PSTItemKindOfMessageClass(std::wstring_view messageClass) {
  return FindPSTItemKind([messageClass](const PSTItemKind& k) { return messageClass.starts_with(k.messageClass); });
}

}  // namespace CorvaneMIMEEngineCommon
