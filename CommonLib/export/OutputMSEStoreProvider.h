#pragma once
// The output-store provider of the archive package: packages "<baseName>.rge" (made unique
// beside existing ones) in the output folder, one per source (the stores that read one
// source folder's mail, contacts and calendar files share it) or one shared by all.
// Contacts and calendar events go to the package's Contacts and Calendar folders, every other
// item where the package maps its source folder (mail folders mirrored below Mail).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

class MSEAssetStore;

class OutputMSEStoreProvider : public IOutputStoreProvider {
 public:
  OutputMSEStoreProvider(const std::string& outputFolder, const std::wstring& baseName, bool perSourceStoreFolder,
                         bool filePerSourceStore);

  // Empty when the item gets no target. A package that fails to open is not tried again for
  // the items that follow: they get no target either.
  std::shared_ptr<IAssetFolderMutable> GetOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                       const std::shared_ptr<IAsset>& asset,
                                                       bool useDefaultFolder) override;
  std::shared_ptr<IAssetFolderMutable> MakeOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                        int32_t kind) override;
  // The package holds mail, contacts and events: tasks, notes and journal entries have no
  // place in it.
  std::wstring WhyNotTaken(const std::shared_ptr<IAsset>& asset) override;
  // The package's mailboxes are mbox files.
  MailForm GetMailForm() override { return MailForm::kMBOX; }
  // The packages in the order they were made.
  std::vector<std::shared_ptr<IAssetStoreMutable>> GetOutputStores() override;
  // Closes every package; the provider keeps them. Always 0.
  int32_t CloseOutputStores(const PresenterPtr& presenter, const LoggerPtr& logger) override;

 private:
  std::shared_ptr<IAssetFolderMutable> MapFolder(const std::shared_ptr<IAssetFolder>& sourceFolder, int32_t kind,
                                                 bool useDefaultFolder);
  std::shared_ptr<MSEAssetStore> PackageFor(const std::shared_ptr<IAssetStore>& sourceStore);

  std::string outputFolder_;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<MSEAssetStore>> packageMap_;
  std::map<std::string, std::shared_ptr<MSEAssetStore>> packageByLocation_;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> baseFolders_;
  bool perSourceStoreFolder_;
  bool filePerSourceStore_;
  bool packageFailed_ = false;
  std::optional<OutputTargetError> packageFailure_;  // why, thrown again for every later item
  std::vector<std::shared_ptr<MSEAssetStore>> packages_;
  std::wstring baseName_;
};

}  // namespace CorvaneMIMEEngineCommon
