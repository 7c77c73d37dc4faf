#pragma once
// The output-store provider of file-database targets (PST): files made on demand in the output
// folder, each source store mapped to a base folder in the current file and its folders
// mirrored below it. When the current file has reached the size limit the next item starts a
// new file beside it ("Name.pst", then "Name (1).pst", "Name (2).pst", ...). Every file made
// stays open until CloseOutputStores, which closes them in creation order.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

class PSTAssetStore;
class PSTAssetFolder;

template <class Store, class Folder>
class OutputStoreProviderTemplateFileDBBased : public IOutputStoreProvider {
 public:
  // sizeLimit in bytes, 0 for none. With perSourceStoreFolder each source store gets its own
  // folder below the root of the file; with filePerSourceStore its own series of files in its
  // own subfolder of outputFolder. Nothing is created yet.
  OutputStoreProviderTemplateFileDBBased(std::string outputFolder, std::vector<AssetType> defaultFolderKinds,
                                         uint64_t sizeLimit, std::wstring baseName, std::wstring extension,
                                         bool perSourceStoreFolder, bool filePerSourceStore,
                                         std::shared_ptr<void> openArgument1 = nullptr,
                                         std::shared_ptr<void> openArgument2 = nullptr);
  ~OutputStoreProviderTemplateFileDBBased() override;

  // When no file can be made or opened for the item an OutputTargetError says why (and no
  // later request tries again).
  std::shared_ptr<IAssetFolderMutable> GetOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                       const std::shared_ptr<IAsset>& asset,
                                                       bool useDefaultFolder) override;
  std::shared_ptr<IAssetFolderMutable> MakeOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                        int32_t kind) override;
  // Items read from contact, calendar and note files have no place in a PST file.
  std::wstring WhyNotTaken(const std::shared_ptr<IAsset>& asset) override;
  MailForm GetMailForm() override { return MailForm::kPST; }
  // The folder of an item of `assetType`; with ownFolderOnly empty where it would be a default folder.
  std::shared_ptr<IAssetFolderMutable> MapFolder(const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t assetType,
                                                 bool useDefaultFolder, bool ownFolderOnly);
  // Every file made, in creation order, full ones included.
  std::vector<std::shared_ptr<IAssetStoreMutable>> GetOutputStores() override;
  // Closes every file in creation order and forgets them. 0; when closing a file fails (its
  // last commit) the others are still closed and the first error is thrown afterwards.
  int32_t CloseOutputStores(const PresenterPtr& presenter, const LoggerPtr& logger) override;

  // Runs on every new store before it is opened (commit threshold, test hooks).
  void SetStoreSetup(std::function<void(Store&)> setup) { storeSetup_ = std::move(setup); }

 private:
  using StoreKey = std::shared_ptr<IAssetStore>;
  // A new store at a free name in `folder`, opened with creation. When that fails an
  // OutputTargetError says why, and the same error is thrown for every later file.
  std::shared_ptr<Store> OpenNewStore(const std::string& folder, const std::wstring& fileName);
  std::shared_ptr<Store> StoreOf(const std::shared_ptr<IAssetFolderMutable>& folder) const;

  std::string outputFolder_;
  std::vector<AssetType> defaultFolderKinds_;
  std::map<StoreKey, std::shared_ptr<IAssetFolderMutable>, std::owner_less<StoreKey>> baseFolders_;
  std::map<StoreKey, std::wstring, std::owner_less<StoreKey>> folderNames_;
  uint64_t sizeLimit_;
  std::wstring baseName_;
  std::wstring extension_;
  bool perSourceStoreFolder_;
  bool filePerSourceStore_;
  std::vector<std::shared_ptr<Store>> stores_;
  std::shared_ptr<void> openArgument1_;
  std::shared_ptr<void> openArgument2_;
  std::function<void(Store&)> storeSetup_;
  std::optional<OutputTargetError> createFailure_;
  // The last source folder mapped below which base folder, and to what: every item of a folder
  // asks again. The output tree only grows during a run, and a new file has a new base folder.
  struct Mapping {
    std::weak_ptr<IAssetFolder> source;
    std::weak_ptr<IAssetFolderMutable> base;
    std::weak_ptr<IAssetFolderMutable> target;
  };
  Mapping lastMapping_;
};

extern template class OutputStoreProviderTemplateFileDBBased<PSTAssetStore, PSTAssetFolder>;
using PSTOutputStoreProvider = OutputStoreProviderTemplateFileDBBased<PSTAssetStore, PSTAssetFolder>;

}  // namespace CorvaneMIMEEngineCommon
