/*
 * Finds the output folder for each item of a plain-file export and opens the store of an item kind
 * when it is first needed. The kind picks a slot, which indexes parallel arrays of paths, stores,
 * base folders and failure records. Requests meet in MapFolder: CreateOutputStore opens the slot's
 * store or raises its recorded failure, BaseFolder finds where the source store's tree starts, and
 * the store then maps the source folder below that. The finishing and closing calls run over the
 * stores that were opened.
 */
#include "export/OutputGeneralFormatStoreProvider.h"

#include <algorithm>
#include <filesystem>

#include "core/io/CVFileSystem.h"
#include "core/model/AssetTypes.h"
#include "core/text/OutputNaming.h"
#include "formats/EMLAssetStore.h"
#include "formats/FileTreeAssetStore.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetStore.h"
#include "formats/TextNoteAssetStore.h"
#include "formats/VCFAssetStore.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Indexed by slot, so the order has to match Slot() and kBaseFolderTypes: an event has slot 2 and
// so gets "Calendar" and kFolderTypeCalendar.
constexpr const wchar_t* kSubfolderNames[] = {L"Mails", L"Contacts", L"Calendar", L"Notes", L"Tasks"};
// Folder type of the per-source-store folder, by slot.
constexpr int32_t kBaseFolderTypes[] = {kFolderTypeSubFolder, kFolderTypeContacts, kFolderTypeCalendar,
                                        kFolderTypeNotes, kFolderTypeTasks};

bool Contains(const std::vector<AssetType>& kinds, int32_t kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

OutputGeneralFormatStoreProvider::OutputGeneralFormatStoreProvider(
    const std::string& outputFolder, ExportTargetFormat formatCode, std::vector<AssetType> singleFileKinds,
    std::vector<AssetType> defaultFolderKinds, bool perSourceStoreFolder, std::shared_ptr<void> passThrough1,
    std::shared_ptr<void> passThrough2)
    : outputFolder_(outputFolder), passThrough1_(std::move(passThrough1)),
      passThrough2_(std::move(passThrough2)), singleFileKinds_(std::move(singleFileKinds)),
      defaultFolderKinds_(std::move(defaultFolderKinds)), formatCode_(formatCode),
      perSourceStoreFolder_(perSourceStoreFolder) {
  // All five paths are settled at once, before any store exists, so GetSubfolderPath can answer
  // for a kind of which no item has come yet.
  for (int slot = 0; slot < kSlots; ++slot)
    subfolderPaths_[slot] = MakeUniqueOutputPath(outputFolder_, kSubfolderNames[slot], L"");
}

int OutputGeneralFormatStoreProvider::Slot(int32_t kind) {
  switch (kind) {
    case kAssetTypeEmail: return 0;
    case kAssetTypeContact: return 1;
    case kAssetTypeCalendarEvent: return 2;
    case kAssetTypeNote: return 3;
    case kAssetTypeTask: return 4;
    default: return -1;
  }
}

std::string OutputGeneralFormatStoreProvider::GetSubfolderPath(int32_t kind) const {
  const int slot = Slot(kind);
  return slot < 0 ? std::string() : subfolderPaths_[slot];
}

// Only builds the store object for a kind; CreateOutputStore opens it. The single-file choice
// reaches the contact, calendar, task and note stores, while for mail the format code alone
// decides.
std::shared_ptr<IAssetStoreMutable> OutputGeneralFormatStoreProvider::MakeStore(int32_t kind) const {
  const int slot = Slot(kind);
  if (slot < 0) return nullptr;
  const std::string& location = subfolderPaths_[slot];
  const bool singleFile = Contains(singleFileKinds_, kind);
  switch (kind) {
    case kAssetTypeContact:
      return std::make_shared<VCFAssetStore>(location, location, L"", formatCode_ == kTargetMailboxArchive ? 1 : 0,
                                             singleFile, ":memory:");
    case kAssetTypeCalendarEvent:
    case kAssetTypeTask:
      return std::make_shared<ICSAssetStore>(location, location, L"", singleFile, ":memory:",
                                             kind == kAssetTypeTask);
    case kAssetTypeNote:
      return std::make_shared<TextNoteAssetStore>(location, location, L"", singleFile, ":memory:");
    // Only e-mail gets here, since kinds without a slot have already returned; the code after the
    // switch is therefore the mail case.
    default:
      break;
  }
  const std::wstring displayName = PathStringToWString(std::filesystem::path(location).filename().string());
  if (formatCode_ == kTargetMailboxArchive)
    return std::make_shared<MBOXAssetStore>(location, displayName, ":memory:", kStoreTypeMailboxArchive);
  if (formatCode_ == kTargetMBOX) return std::make_shared<MBOXAssetStore>(location, displayName, ":memory:", kStoreTypeMBOX);
  return std::make_shared<EMLAssetStore>(location, displayName, 1, ":memory:");
}

int32_t OutputGeneralFormatStoreProvider::CreateOutputStore(int32_t kind) {
  const int slot = Slot(kind);
  if (slot < 0) return 0;
  if (stores_[slot]) return 0;
  // A failure is remembered per slot, so a contacts folder that cannot be made stops contacts with
  // the same error each time, while mail goes on into its own store.
  if (storeFailed_[slot]) throw OutputTargetError(storeFailure_[slot], storeError_[slot]);
  // The store's folder is made here first, so that a folder that cannot be made says why.
  std::error_code made;
  if (!CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(subfolderPaths_[slot]), made)) {
    storeFailed_[slot] = true;
    // The call can fail without setting an error code; EIO then stands in, so that the recorded
    // error is not 0, which would read as success.
    storeError_[slot] = made ? made.value() : EIO;
    storeFailure_[slot] = OutputTargetError("Making the folder", subfolderPaths_[slot], storeError_[slot]).what();
    throw OutputTargetError(storeFailure_[slot], storeError_[slot]);
  }
  std::shared_ptr<IAssetStoreMutable> store = MakeStore(kind);
  int32_t opened = kResultFailed;
  if (store) {
    stores_[slot] = store;
    opened = store->Open(nullptr, nullptr, nullptr, true, false, passThrough1_, passThrough2_);
  }
  if (opened != 0) {
    // The slot is emptied again because a filled slot means an open store, both to the check at
    // the top and to the calls that list, finish and close the stores.
    stores_[slot].reset();
    storeFailed_[slot] = true;
    storeFailure_[slot] = "Opening the output folder \"" + subfolderPaths_[slot] + "\" failed";
    throw OutputTargetError(storeFailure_[slot], 0);
  }
  return opened;
}

// Returns the folder below which a source store's tree is rebuilt: the output root, or a folder
// named after the source store when each store gets its own. The answer is kept per slot and
// source store. Without that, MakeUniqueSubFolderName would find the name taken on the next item
// and start another folder.
std::shared_ptr<IAssetFolderMutable> OutputGeneralFormatStoreProvider::BaseFolder(
    int slot, int32_t kind, const std::shared_ptr<IAssetFolder>& sourceFolder) {
  std::shared_ptr<IAssetStore> sourceStore = sourceFolder ? sourceFolder->GetAssetStore() : nullptr;
  auto found = baseFolders_[slot].find(sourceStore);
  if (found != baseFolders_[slot].end()) return found->second;
  std::shared_ptr<IAssetFolderMutable> root = stores_[slot]->GetRootFolderMutable();
  std::shared_ptr<IAssetFolderMutable> base = root;
  if (perSourceStoreFolder_ && root && sourceStore) {
    // Two source stores may show the same display name; the unique name keeps their trees apart.
    const std::wstring name = root->MakeUniqueSubFolderName(sourceStore->GetDisplayName());
    base = root->CreateAssetFolder(name, kBaseFolderTypes[slot], sourceFolder->GetFolderUID());
  }
  baseFolders_[slot][sourceStore] = base;
  return base;
}

std::shared_ptr<IAssetFolderMutable> OutputGeneralFormatStoreProvider::GetOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, const std::shared_ptr<IAsset>& asset,
    bool useDefaultFolder) {
  return asset ? MapFolder(sourceFolder, asset->GetAssetType(), useDefaultFolder, false) : nullptr;
}

std::shared_ptr<IAssetFolderMutable> OutputGeneralFormatStoreProvider::MakeOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind) {
  return MapFolder(sourceFolder, kind, false, true);
}

// Shared path of GetOutputFolder and MakeOutputFolder. With ownFolderOnly set, a kind that goes to
// the default folder gives null, because the source folder then has no counterpart of its own to
// make.
std::shared_ptr<IAssetFolderMutable> OutputGeneralFormatStoreProvider::MapFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind, bool useDefaultFolder, bool ownFolderOnly) {
  const int slot = Slot(kind);
  // This has to come before BaseFolder, which uses stores_[slot] without checking it. A failed
  // store does not return here but raises OutputTargetError.
  if (slot < 0 || CreateOutputStore(kind) != 0) return nullptr;
  std::shared_ptr<IAssetStoreMutable> store = stores_[slot];
  std::shared_ptr<IAssetFolderMutable> base = BaseFolder(slot, kind, sourceFolder);
  // Listing e-mail among the default-folder kinds has no effect; mail goes to the default folder
  // only when the caller asks for it.
  const bool toDefault = useDefaultFolder || (kind != kAssetTypeEmail && Contains(defaultFolderKinds_, kind));
  if (toDefault) return ownFolderOnly ? nullptr : store->GetDefaultFolderMutable(kind, true);
  // The base is compared as well as the source: a folder holding both mail and contacts maps into
  // two stores, whose base folders differ, so a contact does not land in the mail folder found
  // just before.
  if (lastMapped_.folder && lastMapped_.source == sourceFolder && lastMapped_.base == base) return lastMapped_.folder;
  std::shared_ptr<IAssetFolderMutable> folder = store->MapAssetFolderRelative(sourceFolder, base, true);
  // Only a folder that was found or made is remembered; after a null answer the next item asks the
  // store again.
  if (folder) lastMapped_ = {sourceFolder, base, folder};
  return folder;
}

std::wstring OutputGeneralFormatStoreProvider::WhyNotTaken(const std::shared_ptr<IAsset>& asset) {
  if (asset && asset->GetAssetType() == kAssetTypeJournal) return L"Journal entries are not converted";
  return {};
}

std::vector<std::shared_ptr<IAssetStoreMutable>> OutputGeneralFormatStoreProvider::GetOutputStores() {
  std::vector<std::shared_ptr<IAssetStoreMutable>> stores;
  // An empty slot belongs to a kind that no item or folder has asked for, or whose store failed to
  // open.
  for (const auto& store : stores_)
    if (store) stores.push_back(store);
  return stores;
}

std::vector<OutputItemLost> OutputGeneralFormatStoreProvider::FinishOutput() {
  std::vector<OutputItemLost> lost;
  for (const auto& store : stores_) {
    // The cast gives null for an empty slot and for a store that is not a file tree, so both are
    // passed over.
    auto files = std::dynamic_pointer_cast<FileTreeAssetStore>(store);
    if (!files) continue;
    std::vector<OutputItemLost> more = files->FinishSingleFiles();
    lost.insert(lost.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return lost;
}

std::vector<std::string> OutputGeneralFormatStoreProvider::TakeRenewedFiles() {
  std::vector<std::string> renewed;
  for (const auto& store : stores_)
    if (auto files = std::dynamic_pointer_cast<FileTreeAssetStore>(store)) {
      std::vector<std::string> more = files->TakeRenewedFiles();
      renewed.insert(renewed.end(), more.begin(), more.end());
    }
  return renewed;
}

int32_t OutputGeneralFormatStoreProvider::CloseOutputStores(const PresenterPtr& presenter,
                                                            const LoggerPtr& logger) {
  for (const auto& store : stores_)
    if (store) store->Close(presenter, logger);
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
