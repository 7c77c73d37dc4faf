#pragma once
// Contacts kept as ".vcf" files in a directory tree (store type 11): one file per contact
// named after the contact, or in single-file mode one file per folder named after the folder.
#include "formats/FileTreeAssetStore.h"

namespace CorvaneMIMEEngineCommon {

class VCFAssetStore : public FileTreeAssetStore {
 public:
  // An empty display name becomes "VCF Store". `variant` is kept for the folders (1 for the
  // mailbox-archive output, 2 for the archive package, else 0).
  VCFAssetStore(const std::string& location, const std::string& defaultFolderPath,
                const std::wstring& displayName, int32_t variant, bool singleFile,
                const std::string& stateDbPath);

  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeContacts; }

 protected:
  std::shared_ptr<FileTreeAssetFolder> NewFolder(const std::string& path, std::weak_ptr<IAssetFolderMutable> parent,
                                                 bool isDefault) override;
  bool IsDefaultKind(int32_t assetType) override { return assetType == kAssetTypeContact; }

 private:
  const int32_t variant_;
  const bool singleFile_;
};

class VCFAssetFolder : public FileTreeAssetFolder {
 public:
  // Type 7 until the folder holds a contact, then 2.
  VCFAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, int32_t variant, bool singleFile, bool flag);

  // A ".vcf" extension, any case.
  bool ShouldHandleThisFile(const std::string& path) override;
  std::shared_ptr<IAsset> ReadItem(const std::string& path) override;
  int32_t GetVariant() const { return variant_; }
  // The ".vcf" files of its directory.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;

 protected:
  // The contact's title without a ".vcf" it may already end in (a card read from a file).
  std::wstring FileStem(const std::shared_ptr<IAsset>& asset) override;
  std::wstring FileExtension() override { return L"vcf"; }
  bool Accepts(IAsset& asset) override;
  bool WriteItem(IAsset& asset, std::ostream& out) override;
  bool JoinsAsUTF8() override { return true; }

 private:
  const int32_t variant_;
};

}  // namespace CorvaneMIMEEngineCommon
