#pragma once
// The archive package (store type 2): a folder "<name>.rge" holding "Archive.xml",
// "Contents/Info.plist" and "Contents/PkgInfo" (written by this program), the mail as mbox
// files below "Mail" (a directory per mail folder holding "<folder>.mbox"), the contacts below
// "Contacts" and the calendar events below "Calendar", one file per item named
// OUTLOOKEXPORTEDADR0000000A, OUTLOOKEXPORTEDCAL0000000A, ... Everything it makes lies inside
// the package folder.
#include <memory>
#include <string>

#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/VCFAssetStore.h"

namespace CorvaneMIMEEngineCommon {

class MSEAssetStore : public AssetStoreBase {
 public:
  // An empty display name becomes "Entourage Archive".
  MSEAssetStore(const std::string& packagePath, const std::wstring& displayName, const std::string& stateDbPath);

  // With `create`: the package with its Mail, Contacts and Calendar folders and its
  // description files (existing ones are kept).
  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  // 3 the Contacts folder, 4 the Calendar folder, any other kind the Mail folder.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;
  // A calendar source folder maps to Calendar, a contacts one to Contacts; every other
  // folder is mirrored below Mail.
  std::shared_ptr<IAssetFolderMutable> MapAssetFolder(const std::shared_ptr<IAssetFolder>& source,
                                                      bool create) override;
  bool SupportsFolderType(int32_t folderType) override {
    return folderType == kFolderTypeCalendar || folderType == kFolderTypeContacts;
  }

 private:
  // `listing` is the directory's.
  int32_t ScanMail(const std::string& directory, const DirectoryListing& listing,
                   const std::shared_ptr<IAssetFolderMutable>& parent, int depth, const WalkOptions& walk);
  std::shared_ptr<IAssetFolderMutable>& Slot(int32_t assetType);

  std::shared_ptr<IAssetFolderMutable> mailFolder_;
  std::shared_ptr<IAssetFolderMutable> contactsFolder_;
  std::shared_ptr<IAssetFolderMutable> calendarFolder_;
};

// A mail folder of the package: the directory `path` holding the data file
// "<last component>.mbox"; its subfolders are directories inside it.
class MSEMailAssetFolder : public MBOXAssetFolder {
 public:
  MSEMailAssetFolder(const std::string& path, const std::wstring& displayName,
                     std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                     bool flag);

  // The data file is opened by the first message, not here.
  bool BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder, const PresenterPtr& presenter,
                      const LoggerPtr& logger) override;
  // Marks the data file as a mailbox (type and creator codes), as far as the file system can.
  void EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder, const PresenterPtr& presenter,
                    const LoggerPtr& logger) override;
  // Children are directories inside this folder's directory.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, int32_t folderType,
                                                         const std::string& uid) override;
  // A child directory `basePath` (no ".mbox" added).
  std::shared_ptr<MBOXAssetFolder> NewChildFolder(const std::string& basePath, const std::wstring& displayName,
                                                  std::weak_ptr<IAssetStoreMutable> store,
                                                  std::weak_ptr<IAssetFolderMutable> parent, bool flag) override;
};

// The name of a package item: the template's end replaced by the count in the letters A-J
// ("OUTLOOKEXPORTEDADR00000000" with 12 gives "OUTLOOKEXPORTEDADR000000BC"); counts that
// do not fit seven letters are written in decimal after the template's letters.
std::wstring PackageItemName(const std::wstring& nameTemplate, int64_t count);

class MSEVCFAssetFolder : public VCFAssetFolder {
 public:
  MSEVCFAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                    std::weak_ptr<IAssetFolderMutable> parent);
  // Every file (but those beginning with ".") is a contact.
  bool ShouldHandleThisFile(const std::string& path) override { return true; }

 protected:
  std::wstring FileStem(const std::shared_ptr<IAsset>& asset) override;
  std::wstring FileExtension() override { return L""; }
};

class MSEICSAssetFolder : public ICSAssetFolder {
 public:
  MSEICSAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                    std::weak_ptr<IAssetFolderMutable> parent);
  bool ShouldHandleThisFile(const std::string& path) override { return true; }

 protected:
  std::wstring FileStem(const std::shared_ptr<IAsset>& asset) override;
  std::wstring FileExtension() override { return L""; }
};

// Writes the package's description files, keeping any that exist; errors are ignored.
void WriteEntourageArchiveSkeleton(const std::string& packagePath);
// Marks `path` as a mailbox file through the type and creator codes of its Finder
// information (an extended attribute); errors are ignored.
void SetMailboxFileTypeAndCreator(const std::string& path);

}  // namespace CorvaneMIMEEngineCommon
