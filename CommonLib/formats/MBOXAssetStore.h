#pragma once
// MBOX files (store type 6, output) and Apple Mail mailbox archives (store type 1, source and
// output): a folder tree whose mailboxes are mbox files ("Name.mbox") or ".mbox" packages
// (directories holding a file "mbox"). The children of a written folder X live in a directory
// named X beside X's own file or package; the root's children live in the location itself.
#include <memory>
#include <string>

#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"

namespace CorvaneMIMEEngineCommon {

class MBOXAssetFolder;

class MBOXAssetStore : public AssetStoreBase {
 public:
  // An empty display name becomes "Apple Mail Mailbox Archive" (type 1) or "MBOX Store".
  MBOXAssetStore(const std::string& location, const std::wstring& displayName,
                 const std::string& stateDbPath, int32_t storeType);

  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  bool SupportsFolderType(int32_t folderType) override { return false; }
  // The root for e-mail, nothing for other kinds.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;
  // 0, or 1 when cancelled.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  // Scans one directory for mailboxes below `parent` (recursively, without following
  // symbolic links to directories). 0, or 1 when cancelled.
  int32_t LoadFolderTree(const std::string& directory, const std::shared_ptr<MBOXAssetFolder>& parent,
                         const PresenterPtr& presenter, const CancelablePtr& cancelable);

  // True for a regular file whose first line begins with "From ", or that is empty. Empty
  // lines before that line are passed over, as Python's mailbox reads past them.
  static bool IsMBOXFile(const std::string& path);
  // The same look at a file open already (read from its start with pread): 1 when its first
  // line that is not empty begins with "From ", 0 when not (an empty file included), -1 with
  // errno when it could not be read.
  static int OpensWithFromLine(int fd);

 private:
  // LoadFolderTree of one directory, which is no link.
  int32_t ScanLocation(const std::string& directory, const std::shared_ptr<MBOXAssetFolder>& parent,
                       bool insidePackage, int depth, const PresenterPtr& presenter,
                       const CancelablePtr& cancelable);
  // `listing` is the directory's.
  int32_t ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                        const std::shared_ptr<MBOXAssetFolder>& parent, bool insidePackage, int depth,
                        const WalkOptions& walk);
};

}  // namespace CorvaneMIMEEngineCommon
