/*
 * Writes an export into archive packages, either one for the whole run or one per source.
 * MapFolder asks PackageFor for the package of the item's source store, which is made and opened
 * on first use, and then picks the default folder, the mapped folder, or a mapped folder below one
 * named after the source store. The lookup maps may lead to the same package from several stores,
 * while the package list holds it once, for listing and closing.
 */
#include "export/OutputMSEStoreProvider.h"

#include <filesystem>

#include "core/io/CVFileSystem.h"
#include "core/model/AssetTypes.h"
#include "core/text/OutputNaming.h"
#include "formats/MSEAssetStore.h"

namespace CorvaneMIMEEngineCommon {

OutputMSEStoreProvider::OutputMSEStoreProvider(const std::string& outputFolder, const std::wstring& baseName,
                                               bool perSourceStoreFolder, bool filePerSourceStore)
    : outputFolder_(outputFolder),
      perSourceStoreFolder_(perSourceStoreFolder),
      filePerSourceStore_(filePerSourceStore),
      baseName_(baseName) {}

// Tries the cheapest answer first: the package already tied to this store, then the run's single
// package, then one made for the same location, and only then a new one. It returns an open
// package or throws.
std::shared_ptr<MSEAssetStore> OutputMSEStoreProvider::PackageFor(const std::shared_ptr<IAssetStore>& sourceStore) {
  auto found = packageMap_.find(sourceStore);
  if (found != packageMap_.end()) return found->second;
  // With one package for the run, whichever was made first serves every later source store.
  if (!packageMap_.empty() && !filePerSourceStore_) return packageMap_.begin()->second;
  // The stores that read one folder (its mail, its contact files, its calendar files) are one
  // source: they fill one package.
  const std::string location =
      sourceStore ? std::filesystem::path(sourceStore->GetLocation()).lexically_normal().string() : std::string();
  if (!location.empty()) {
    auto same = packageByLocation_.find(location);
    // The store is tied to the shared package here, so its next item is answered by the first
    // lookup.
    if (same != packageByLocation_.end()) return packageMap_[sourceStore] = same->second;
  }
  // A package that could not be made (a full disk, no permission) would fail again for every
  // item and leave one more unused package name behind each time.
  if (packageFailed_) throw *packageFailure_;
  std::string path;
  try {
    path = MakeUniqueOutputPath(outputFolder_, baseName_, L"rge");
  } catch (const std::filesystem::filesystem_error& e) {
    packageFailed_ = true;
    packageFailure_ = OutputTargetError("Choosing a name in", outputFolder_, e.code().value());
    throw *packageFailure_;
  }
  // The package's folder is made here first, so that one that cannot be made says why.
  std::error_code made;
  if (!CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(path), made)) {
    packageFailed_ = true;
    packageFailure_ = OutputTargetError("Making the package", path, made ? made.value() : EIO);
    throw *packageFailure_;
  }
  auto package = std::make_shared<MSEAssetStore>(
      path, PathStringToWString(std::filesystem::path(path).filename().string()), ":memory:");
  if (package->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr) != kResultSuccess) {
    packageFailed_ = true;
    packageFailure_ = OutputTargetError("Opening the new package \"" + path + "\" failed", 0);
    throw *packageFailure_;
  }
  // Recorded only after the package has opened, so what the lookups find is ready to take items.
  packageMap_[sourceStore] = package;
  if (!location.empty()) packageByLocation_[location] = package;
  packages_.push_back(package);
  return package;
}

std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::GetOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, const std::shared_ptr<IAsset>& asset, bool useDefaultFolder) {
  return asset ? MapFolder(sourceFolder, asset->GetAssetType(), useDefaultFolder) : nullptr;
}

std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::MakeOutputFolder(
    const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind) {
  // Contacts and events go to the package's default folders: no folder of their own.
  if (kind != kAssetTypeEmail) return nullptr;
  return MapFolder(sourceFolder, kind, false);
}

// Contacts and events go to the package's default folder whatever the caller asks; other kinds do
// so only with useDefaultFolder.
std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::MapFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                                       int32_t kind, bool useDefaultFolder) {
  std::shared_ptr<IAssetStore> sourceStore = sourceFolder ? sourceFolder->GetAssetStore() : nullptr;
  std::shared_ptr<MSEAssetStore> package = PackageFor(sourceStore);
  if (!package) return nullptr;
  if (kind == kAssetTypeContact || kind == kAssetTypeCalendarEvent || useDefaultFolder)
    return package->GetDefaultFolderMutable(kind, true);
  // A folder per source store matters only when stores share the run's package; with a package for
  // each source, the source folder is mapped straight into it.
  if (!perSourceStoreFolder_ || filePerSourceStore_) return package->MapAssetFolder(sourceFolder, true);
  auto base = baseFolders_.find(sourceStore);
  if (base == baseFolders_.end()) {
    std::shared_ptr<IAssetFolderMutable> root = package->GetRootFolderMutable();
    // The folder takes its name from the source store, so without a store there is nothing to name
    // it after.
    if (!root || !sourceStore) return nullptr;
    const std::wstring name = root->MakeUniqueSubFolderName(sourceStore->GetDisplayName());
    // The result is kept even when it is null, so a folder that could not be created is not
    // attempted again for every item; the check below then answers null.
    base = baseFolders_.emplace(sourceStore, root->CreateAssetFolder(name, kFolderTypeSubFolder,
                                                                     sourceFolder->GetFolderUID())).first;
  }
  if (!base->second) return nullptr;
  return package->MapAssetFolderRelative(sourceFolder, base->second, true);
}

std::wstring OutputMSEStoreProvider::WhyNotTaken(const std::shared_ptr<IAsset>& asset) {
  // A missing asset becomes -1, matches no case and gives the empty answer, as do the kinds that
  // are written.
  switch (asset ? asset->GetAssetType() : -1) {
    case kAssetTypeTask: return L"Tasks are not written into archive packages";
    case kAssetTypeNote: return L"Notes are not written into archive packages";
    case kAssetTypeJournal: return L"Journal entries are not converted";
    default: return {};
  }
}

std::vector<std::shared_ptr<IAssetStoreMutable>> OutputMSEStoreProvider::GetOutputStores() {
  return {packages_.begin(), packages_.end()};
}

int32_t OutputMSEStoreProvider::CloseOutputStores(const PresenterPtr& presenter, const LoggerPtr& logger) {
  // Going through packages_ rather than packageMap_ closes a package once, even when several
  // source stores lead to it.
  for (const auto& package : packages_) package->Close(presenter, logger);
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
