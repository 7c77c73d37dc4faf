#pragma once
// The source stores of Apple Mail libraries without a usable "Envelope Index" that keep their
// mailboxes as plain directories: AppleMailDBStoreV1 (type 38; a mailbox directory holds a
// "Messages" directory) and AppleMailDBStoreV2 (type 39; a mailbox directory holds a
// UUID-named child with the message directories below it). Opening walks the library folder
// and builds containers (AppleAssetFolder) and mailboxes (AppleAssetFolder.h). Read-only, no
// default folders, no state beyond the base's.
//
// A directory that cannot be read, or a mailbox that cannot be counted, ends only its own
// part of the scan, with an error line; symbolic links to directories are never followed.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"

namespace CorvaneMIMEEngineCommon {

class AppleAssetFolder;
class AssetFolderBase;

class AppleMailFolderLayoutStore : public AssetStoreBase {
 public:
  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeMail; }
  // 0 opened (or already open), 1 cancelled, 2 failed (also for `create`: a source is never
  // made). Version 1 keeps the tree a scan stopped in; version 2 keeps none after a failure.
  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger, bool create,
               bool reserved, const std::shared_ptr<void>& reserved1, const std::shared_ptr<void>& reserved2) override;

  // The library folder with links resolved; "" before the first Open.
  std::string GetCanonicalLibraryRoot() const;

  // Why this library is read through its mailbox folders where its Envelope Index should have
  // been read, and what that reading cannot give: named by the export as a warning.
  void AddReadingWarning(const std::wstring& warning);
  std::vector<std::wstring> GetReadWarnings() override;

 protected:
  // An empty display name becomes "Apple Mail Database".
  AppleMailFolderLayoutStore(const std::string& location, const std::wstring& displayName, int32_t storeType,
                             const std::string& stateDatabasePath);

  // Resolves the library folder again and makes the root folder (display name: the location).
  std::shared_ptr<AppleAssetFolder> BeginFolderTree();
  // How the folder tree is walked: below the library folder resolved by BeginFolderTree, with
  // the listings the opening lent.
  WalkOptions LibraryWalk(const PresenterPtr& presenter, const CancelablePtr& cancelable);

 private:
  mutable std::mutex rootMutex_;
  std::string canonicalLibraryRoot_;
  std::vector<std::wstring> readingWarnings_;  // guarded by rootMutex_
};

class AppleMailDBStoreV1 : public AppleMailFolderLayoutStore {
 public:
  AppleMailDBStoreV1(const std::string& location, const std::wstring& displayName,
                     const std::string& stateDatabasePath);

  // The scan's result: 0, or 1 when cancelled. The root is set either way.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;

 private:
  // Mailboxes: ".mbox", ".imapmbox", ".rssmbox" directories, unless they hold both
  // "Messages" and "Messages<ext>" directories; one without "Messages" that holds an mbox
  // file "mbox" is a mailbox of that file. Any other directory holding an entry "mbox" is
  // skipped with everything below it; other directories are containers, shown when they lead
  // to a mailbox.
  // `listing` is the directory's.
  int32_t ScanFolderTree(const std::string& directory, const DirectoryListing& listing,
                         const std::shared_ptr<AssetFolderBase>& parent, int depth, const WalkOptions& walk);
};

class AppleMailDBStoreV2 : public AppleMailFolderLayoutStore {
 public:
  AppleMailDBStoreV2(const std::string& location, const std::wstring& displayName,
                     const std::string& stateDatabasePath);

  // 1 when cancelled, else 0.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;

 private:
  // Mailboxes: ".mbox" directories (one without a UUID-named child that holds an mbox file
  // "mbox" is a mailbox of that file); names beginning with "." are skipped; inside a mailbox
  // only nested ".mbox" directories are taken.
  // `listing` is the directory's.
  void ScanFolderTree(const std::string& directory, const DirectoryListing& listing,
                      const std::shared_ptr<AssetFolderBase>& parent, bool insideMailbox, int depth,
                      const WalkOptions& walk);
};

}  // namespace CorvaneMIMEEngineCommon
