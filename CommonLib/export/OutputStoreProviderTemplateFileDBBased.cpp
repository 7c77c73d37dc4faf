/*
 * Finds the output folder for each item and opens output files as they are first needed.
 * GetOutputFolder and MakeOutputFolder both end in MapFolder, which picks or opens the current
 * file, finds or makes the source store's base folder in it, and returns either a default folder
 * or a mirror of the source folder. baseFolders_ ties these steps together: it tells which file a
 * source store writes to, and a store without an entry is mapped anew. CloseOutputStores ends the
 * run, as it empties the maps and the list of files.
 */
#include "export/OutputStoreProviderTemplateFileDBBased.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/io/CVFileSystem.h"
#include "core/text/OutputNaming.h"
#include "pststore/PSTAssetFolder.h"
#include "pststore/PSTAssetStore.h"
#include "formats/ContentLineFile.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Everything from the first "." on is cut off: "Mail.Export" names files "Mail.pst".
std::wstring FileStem(std::wstring name) {
  const size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  return name;
}

}  // namespace

template <class Store, class Folder>
OutputStoreProviderTemplateFileDBBased<Store, Folder>::OutputStoreProviderTemplateFileDBBased(
    std::string outputFolder, std::vector<AssetType> defaultFolderKinds, uint64_t sizeLimit, std::wstring baseName,
    std::wstring extension, bool perSourceStoreFolder, bool filePerSourceStore, std::shared_ptr<void> openArgument1,
    std::shared_ptr<void> openArgument2)
    : outputFolder_(std::move(outputFolder)),
      defaultFolderKinds_(std::move(defaultFolderKinds)),
      sizeLimit_(sizeLimit),
      baseName_(std::move(baseName)),
      extension_(std::move(extension)),
      perSourceStoreFolder_(perSourceStoreFolder),
      filePerSourceStore_(filePerSourceStore),
      openArgument1_(std::move(openArgument1)),
      openArgument2_(std::move(openArgument2)) {}

template <class Store, class Folder>
OutputStoreProviderTemplateFileDBBased<Store, Folder>::~OutputStoreProviderTemplateFileDBBased() = default;

template <class Store, class Folder>
std::shared_ptr<Store> OutputStoreProviderTemplateFileDBBased<Store, Folder>::OpenNewStore(
    const std::string& folder, const std::wstring& fileName) {
  // A file that could not be made fails the same way for every later item: it is not tried
  // again, and each item is told the first reason.
  if (createFailure_) throw *createFailure_;
  std::string path;
  try {
    path = MakeUniqueOutputPath(folder, fileName, extension_);
  } catch (const std::filesystem::filesystem_error& e) {
    // Looking for a free name can fail before any file exists, for example in an unreadable
    // folder. It is remembered like a failed creation, so later calls stop at the check above.
    createFailure_ = OutputTargetError("Choosing a name in", folder, e.code().value());
    throw *createFailure_;
  }
  auto store = std::make_shared<Store>(path, PathStringToWString(std::filesystem::path(path).filename().string()),
                                       nullptr, sizeLimit_, ":memory:");
  // The setup has to run before Open, so that its settings already hold while the file is being
  // created.
  if (storeSetup_) storeSetup_(*store);
  if (store->Open(nullptr, nullptr, nullptr, true, false, openArgument1_, openArgument2_) != 0) {
    // A create error of 0 means the file itself was made but opening it failed, so there is no
    // system error code to pass on.
    createFailure_ = store->GetCreateError()
                         ? OutputTargetError("Creating \"" + path + "\" failed (" + store->GetCreateFailure() + ")",
                                             store->GetCreateError())
                         : OutputTargetError("Opening the new file \"" + path + "\" failed", 0);
    throw *createFailure_;
  }
  // Reached after a successful Open alone, so GetOutputStores and CloseOutputStores never meet a
  // store that failed to open.
  stores_.push_back(store);
  return store;
}

template <class Store, class Folder>
std::shared_ptr<Store> OutputStoreProviderTemplateFileDBBased<Store, Folder>::StoreOf(
    const std::shared_ptr<IAssetFolderMutable>& folder) const {
  // Null both for a missing folder and for one whose store is not of type Store; MapFolder gives
  // the item no target in that case.
  return folder ? std::dynamic_pointer_cast<Store>(folder->GetAssetStoreMutable()) : nullptr;
}

template <class Store, class Folder>
std::wstring OutputStoreProviderTemplateFileDBBased<Store, Folder>::WhyNotTaken(const std::shared_ptr<IAsset>& asset) {
  if (!dynamic_cast<IFileItem*>(asset.get())) return {};
  if (asset->GetAssetType() == kAssetTypeNote) return L"Note files are not converted into PST files";
  return L"Contacts and calendar files are not converted into PST files";
}

template <class Store, class Folder>
std::shared_ptr<IAssetFolderMutable> OutputStoreProviderTemplateFileDBBased<Store, Folder>::GetOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, const std::shared_ptr<IAsset>& asset, bool useDefaultFolder) {
  return asset ? MapFolder(sourceFolder, asset->GetAssetType(), useDefaultFolder, false) : nullptr;
}

template <class Store, class Folder>
std::shared_ptr<IAssetFolderMutable> OutputStoreProviderTemplateFileDBBased<Store, Folder>::MakeOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind) {
  return MapFolder(sourceFolder, kind, false, true);
}

template <class Store, class Folder>
std::shared_ptr<IAssetFolderMutable> OutputStoreProviderTemplateFileDBBased<Store, Folder>::MapFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t assetType, bool useDefaultFolder, bool ownFolderOnly) {
  if (!sourceFolder) return nullptr;
  // May be null for a folder without a store. Such folders share one map entry, and baseName_
  // stands in for the display name.
  const StoreKey sourceStore = sourceFolder->GetAssetStore();
  bool mapped = baseFolders_.count(sourceStore) != 0;
  // With one shared file, source A's first item opens it and source B's first item finds
  // baseFolders_ filled, so B joins that file. With filePerSourceStore_, B starts a series of its
  // own.
  const bool newSeries = !mapped && (filePerSourceStore_ || baseFolders_.empty());
  const std::wstring fileName =
      FileStem(filePerSourceStore_ && sourceStore ? sourceStore->GetDisplayName() : baseName_);

  std::shared_ptr<Store> current;
  if (newSeries) {
    std::string folder = outputFolder_;
    if (filePerSourceStore_) {
      folder = MakeUniqueOutputPath(outputFolder_, sourceStore ? sourceStore->GetDisplayName() : baseName_, L"");
      std::error_code made;
      if (!CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(folder), made))
        throw OutputTargetError("Making the folder", folder, made ? made.value() : EIO);
    }
    current = OpenNewStore(folder, fileName);
  } else {
    // An unmapped store gets here only when all sources share one file, so every entry leads to
    // the same file and the first will do.
    current = StoreOf(mapped ? baseFolders_.at(sourceStore) : baseFolders_.begin()->second);
    if (!current) return nullptr;
    // The limit is tested before an item is placed: the item that crosses it stays in the old
    // file, and the next one moves on.
    if (current->IsSizeLimitReached()) {
      // Every source store mapped into the full file maps again into the next one.
      for (auto it = baseFolders_.begin(); it != baseFolders_.end();)
        it = StoreOf(it->second) == current ? baseFolders_.erase(it) : std::next(it);
      // The entry was erased just now, so the base folder must be made again below; looking it up
      // with at() would throw.
      mapped = false;
      // Taking the full file's own folder keeps a series together: the next file of a source lands
      // in the same subfolder instead of a new one.
      const std::string folder = std::filesystem::path(current->GetLocation()).parent_path().string();
      current = OpenNewStore(folder, fileName);
    }
  }

  std::shared_ptr<IAssetFolderMutable> base;
  if (mapped) {
    base = baseFolders_.at(sourceStore);
  } else {
    base = current->GetRootFolderMutable();
    if (perSourceStoreFolder_ && base) {
      // The name used first is kept for the whole run, so a source's folder is called the same in
      // each later file of its series.
      auto named = folderNames_.find(sourceStore);
      const std::wstring name = named != folderNames_.end() ? named->second
                                : sourceStore                 ? sourceStore->GetDisplayName()
                                                              : std::wstring();
      base = base->CreateAssetFolder(name, kFolderTypeSubFolder, sourceFolder->GetFolderUID());
      folderNames_[sourceStore] = name;
    }
    if (!base) return nullptr;
    baseFolders_[sourceStore] = base;
  }

  const bool toDefault = useDefaultFolder || std::find(defaultFolderKinds_.begin(), defaultFolderKinds_.end(),
                                                       assetType) != defaultFolderKinds_.end();
  // Default folders belong to the file, not to the source. A caller that wants a folder of its own
  // therefore gets null here, and none is created.
  if (toDefault) return ownFolderOnly ? nullptr : current->GetDefaultFolderMutable(assetType, true);
  // Both ends must match. An expired source locks to null and cannot equal sourceFolder, and after
  // a change of file the base differs, so an old target is not returned.
  if (lastMapping_.source.lock() == sourceFolder && lastMapping_.base.lock() == base)
    if (std::shared_ptr<IAssetFolderMutable> target = lastMapping_.target.lock()) return target;
  std::shared_ptr<IAssetStoreMutable> baseStore = base->GetAssetStoreMutable();
  std::shared_ptr<IAssetFolderMutable> target =
      baseStore ? baseStore->MapAssetFolderRelative(sourceFolder, base, true) : nullptr;
  // A failed mapping empties the cache, so the next item of the folder tries again.
  lastMapping_ = target ? Mapping{sourceFolder, base, target} : Mapping{};
  return target;
}

template <class Store, class Folder>
std::vector<std::shared_ptr<IAssetStoreMutable>> OutputStoreProviderTemplateFileDBBased<Store, Folder>::GetOutputStores() {
  return std::vector<std::shared_ptr<IAssetStoreMutable>>(stores_.begin(), stores_.end());
}

template <class Store, class Folder>
int32_t OutputStoreProviderTemplateFileDBBased<Store, Folder>::CloseOutputStores(const PresenterPtr& presenter,
                                                                                const LoggerPtr& logger) {
  baseFolders_.clear();
  folderNames_.clear();
  lastMapping_ = {};
  std::vector<std::shared_ptr<Store>> stores;
  // Taking the list out first leaves the provider empty even when a close throws, so a second call
  // closes nothing twice.
  stores.swap(stores_);
  std::exception_ptr failure;
  for (const std::shared_ptr<Store>& store : stores) {
    try {
      store->Close(presenter, logger);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}

// The header declares this instantiation extern, and the member bodies exist only here. Another
// Store and Folder pair needs a line like this one, or it will not link.
template class OutputStoreProviderTemplateFileDBBased<PSTAssetStore, PSTAssetFolder>;

}  // namespace CorvaneMIMEEngineCommon
