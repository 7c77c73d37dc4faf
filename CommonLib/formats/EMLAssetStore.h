#pragma once
// Mail kept as a directory tree: every directory is a folder, every ".eml" file in it one
// message holding the message's MIME text byte for byte.
#include <filesystem>
#include <memory>
#include <string>

#include "core/model/AssetBases.h"
#include "core/model/AssetFolderBase.h"
#include "core/model/AssetStoreBase.h"
#include "formats/DirectoryFileIterator.h"
#include "formats/FormatSupport.h"

namespace CorvaneMIMEEngineCommon {

class EMLAssetFolder;
struct PendingOutputFile;

class EMLAssetStore : public AssetStoreBase {
 public:
  // An empty display name becomes "EML Store". With keepEmptyFolders 0 a directory that
  // holds no ".eml" file and keeps no subfolder is left out of the tree when it is loaded.
  EMLAssetStore(const std::string& location, const std::wstring& displayName, int keepEmptyFolders,
                const std::string& stateDbPath);

  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeMail; }
  // The root for e-mail, nothing for other kinds.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;
  // A location that itself holds ".eml" files gets a nameless top folder without a
  // directory above the location's own folder and the folders of its subdirectories.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;

  bool KeepsEmptyFolders() const { return keepEmptyFolders_ != 0; }

 private:
  // `listing` is the directory's; `walk` holds the location with links resolved.
  int32_t ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                        const std::shared_ptr<EMLAssetFolder>& parent, int depth, const WalkOptions& walk);

  const unsigned char keepEmptyFolders_;
};

class EMLAssetFolder : public AssetFolderBase {
 public:
  // Display name: `displayName`, or the path's last component when that is empty. Type 4.
  EMLAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, bool flag,
                 const std::wstring& displayName = L"");

  // Counts the ".eml" files of the directory (not "._" names); always 0.
  int32_t UpdateItemCount() override;
  // The same count from a listing of the directory already made.
  void CountItems(const DirectoryListing& listing);
  // The ".eml" files of its directory.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // 0 and a new item when itemId names a readable file inside this folder's directory (path
  // components compared after resolving "..", "." and links); else 2.
  int32_t RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& reserved1,
                        const std::shared_ptr<void>& reserved2, std::shared_ptr<IAsset>& out) override;
  // Finds or makes the child directory named by the safe ASCII form of `name`; a name whose
  // safe form another name's folder has gets a directory of its own, "<safe name> (n)".
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name,
                                                         int32_t folderType,
                                                         const std::string& uid) override;
  // The child made for `name`; never one made for another name that its safe form matches.
  std::shared_ptr<IAssetFolderMutable> FindSubFolderByNameMutable(const std::wstring& name) override;
  // Writes an e-mail into a new file "<title>_<count + 1>.eml" (a unique name when that
  // exists): code 0, or 4 with nothing left behind; message = the path.
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

  virtual std::wstring MapFileName(const std::shared_ptr<IAsset>& asset);
  virtual bool ShouldHandleThisFile(const std::string& path);

 private:
  // The directory this folder's children and files go in: its path, or for the nameless top
  // folder the store's location.
  std::string ContentDirectory();
  // The folder of the store's location below the nameless top folder.
  std::shared_ptr<IAssetFolderMutable> LocationFolder();
  // Names the whole file a read-ahead worker made (PrepareMIMEFile) "<stem>.eml" (or a
  // unique name beside it) in `directory`, closing it: true with the path and the file's
  // identity in `result`; false when it could not be named, and then it is gone.
  bool PublishMadeFile(PendingOutputFile& pending, const std::string& directory, const std::wstring& stem,
                       AssetWriteResult& result);

  RequestedFolders requested_;
};

class EMLAssetFolderIterator : public DirectoryFileIterator {
 public:
  // Items are new EMLEmailAssets of the folder's ".eml" files.
  EMLAssetFolderIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger, std::shared_ptr<EMLAssetFolder> folder);
};

}  // namespace CorvaneMIMEEngineCommon
