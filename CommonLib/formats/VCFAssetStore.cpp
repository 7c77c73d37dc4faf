/*
 * Reads and writes contacts as vCard files on top of the generic file-tree store. The store hands
 * its variant and single-file setting to each folder it builds; the folder turns files into
 * contact assets, names the output and passes the variant on when a contact writes itself.
 */
#include "formats/VCFAssetStore.h"

#include "formats/FormatSupport.h"
#include "formats/VCFContactView.h"

namespace CorvaneMIMEEngineCommon {

VCFAssetStore::VCFAssetStore(const std::string& location, const std::string& defaultFolderPath,
                             const std::wstring& displayName, int32_t variant, bool singleFile,
                             const std::string& stateDbPath)
    : FileTreeAssetStore(location, defaultFolderPath, displayName.empty() ? L"VCF Store" : displayName,
                         kStoreTypeVCF, stateDbPath),
      variant_(variant),
      singleFile_(singleFile) {}

std::shared_ptr<FileTreeAssetFolder> VCFAssetStore::NewFolder(const std::string& path,
                                                              std::weak_ptr<IAssetFolderMutable> parent,
                                                              bool isDefault) {
  // shared_from_this needs the store to be held by a shared_ptr already, so this must not run from
  // the constructor. The folder gets a weak_ptr and does not keep the store alive.
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return std::make_shared<VCFAssetFolder>(path, self, std::move(parent), variant_, singleFile_, isDefault);
}

VCFAssetFolder::VCFAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, int32_t variant, bool singleFile,
                               bool flag)
    : FileTreeAssetFolder(path, std::move(store), std::move(parent), flag, singleFile, kFolderTypeContacts, false),
      variant_(variant) {}

bool VCFAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".vcf"); }

void VCFAssetFolder::ClaimSourceFiles(ISourceFileClaims& claims) {
  claims.ReadsFilesIn(GetFolderPath(), ISourceFileClaims::kCardFiles);
}

std::shared_ptr<IAsset> VCFAssetFolder::ReadItem(const std::string& path) {
  auto contact = std::make_shared<VCFContactAsset>(path);
  // An unreadable file yields null instead of a contact without text.
  if (contact->ReadFailed()) return nullptr;
  return contact;
}

// A shared file, or a call without an asset, takes the base's name. Otherwise the title serves: a
// contact read from "Ann.vcf" is titled "Ann.vcf", so the ending is cut before the extension is
// added again.
std::wstring VCFAssetFolder::FileStem(const std::shared_ptr<IAsset>& asset) {
  if (singleFile_ || !asset) return FileTreeAssetFolder::FileStem(asset);
  return TitleStem(*asset, L".vcf");
}

bool VCFAssetFolder::Accepts(IAsset& asset) { return dynamic_cast<IContactAsset*>(&asset) != nullptr; }

// Call only for assets that Accepts lets through: the reference cast throws std::bad_cast on
// others.
bool VCFAssetFolder::WriteItem(IAsset& asset, std::ostream& out) {
  return dynamic_cast<IContactAsset&>(asset).WriteVCF(out, variant_);
}

}  // namespace CorvaneMIMEEngineCommon
