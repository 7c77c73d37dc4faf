/*
 * Keeps a mail archive as one package directory with Mail, Contacts and Calendar below it, and
 * shows that directory as a folder tree. Open makes the directories and description files;
 * LoadFolderTree then reads the disk into a new tree and fills one default-folder slot for each of
 * the three kinds. GetDefaultFolderMutable hands out those slots and can create a missing one, but
 * only once a root folder has been set. MapAssetFolder routes a source folder to one of them by
 * its type. The slots are read and written under FolderTreeMutex. Mail folders are directories
 * that hold their own mbox file, while contacts and events become numbered files in a single
 * directory each.
 */
#include "formats/MSEAssetStore.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/io/CVFileSystem.h"
#include "core/io/WriteAll.h"
#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// The package's description files, in this program's own words: what the package holds and
// how its folders are laid out.
constexpr char kArchiveXML[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<archive-package format=\"rge\" version=\"1\" generator=\"Corvane Mail Export\">\n"
    "  <description>Mail, contacts and calendar events exported from Apple Mail.</description>\n"
    "  <folder name=\"Mail\" holds=\"mail\" layout=\"one directory per mailbox holding NAME.mbox\"/>\n"
    "  <folder name=\"Contacts\" holds=\"contacts\" layout=\"one .vcf file per source item: a contact file "
    "is copied as it was read (its vCard version and all its cards), any other contact becomes one vCard 3.0 "
    "card\"/>\n"
    "  <folder name=\"Calendar\" holds=\"calendar events\" layout=\"one .ics file per source item: a calendar "
    "file keeps each of its calendar objects with its version (iCalendar 2.0 or vCalendar 1.0) and its calendar "
    "properties, and all its events, time zones and journal entries, and the tasks of a file that also holds "
    "events (a file that holds only tasks is not written); any other event becomes one iCalendar 2.0 "
    "object\"/>\n"
    "</archive-package>\n";

// The package type and signature strings here must match kPkgInfo, which repeats them as one run
// of eight characters.
constexpr char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleInfoDictionaryVersion</key>\n"
    "\t<string>6.0</string>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Mail Archive</string>\n"
    "\t<key>CFBundleGetInfoString</key>\n"
    "\t<string>Mail, contacts and calendar events, written by Corvane Mail Export</string>\n"
    "\t<key>CFBundlePackageType</key>\n"
    "\t<string>RGEA</string>\n"
    "\t<key>CFBundleSignature</key>\n"
    "\t<string>OPIM</string>\n"
    "</dict>\n"
    "</plist>\n";

// CFBundlePackageType followed by CFBundleSignature from kInfoPlist. WriteNewFile measures with
// strlen, so the file holds these eight bytes and no terminator or line end.
constexpr char kPkgInfo[] = "RGEAOPIM";

// File name stems for PackageItemName. The zeros at the end are the place of the number, and the
// text before them must not itself end in '0': for large counts all trailing zeros are stripped.
constexpr wchar_t kContactsTemplate[] = L"OUTLOOKEXPORTEDADR00000000";
constexpr wchar_t kCalendarTemplate[] = L"OUTLOOKEXPORTEDCAL00000000";

// Writes `text` into a new file; a file that exists is kept as it is.
void WriteNewFile(const std::string& path, const char* text) {
  // O_EXCL makes the call fail when the name is taken, even by a dangling link, so an existing
  // description is not truncated. Every other failure to open is passed over in silence too,
  // including a missing parent directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  bool ok = WriteAll(fd, text, std::strlen(text));
  // Some file systems report a failed write only at close, so its result counts as much as that of
  // WriteAll.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());  // no half-written description is left for a later run to keep
}

// The type and creator codes as the Finder information holds them (big-endian, first 8 of
// 32 bytes). Best effort: file systems without extended attributes are fine.
void SetTypeAndCreator(const std::string& path, const char type[4], const char creator[4]) {
  // Zeroed first, so the 24 bytes after the two codes are written as zeros. Both codes must have
  // at least four characters; exactly four are copied, without a terminator.
  unsigned char info[32] = {};
  std::memcpy(info, type, 4);
  std::memcpy(info + 4, creator, 4);
  ::setxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0);
}

// Trailing slashes go first, so "/a/b/" and "Mail" give "/a/b/Mail" and not a doubled slash.
std::string Child(const std::string& package, const char* name) { return StripTrailingSlashes(package) + "/" + name; }

void CreateTree(const std::string& path) { CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(path)); }

}  // namespace

// May be run again on a finished package, as Open and GetDefaultFolderMutable both do: files
// already there keep their content. The package directory must exist beforehand, since
// WriteNewFile makes no directories.
void WriteEntourageArchiveSkeleton(const std::string& packagePath) {
  const std::string archive = Child(packagePath, "Archive.xml");
  WriteNewFile(archive, kArchiveXML);
  SetTypeAndCreator(archive, "TEXT", "OPIM");
  const std::string contents = Child(packagePath, "Contents");
  std::error_code ec;
  // symlink_status looks at the name itself and not at what it points to. A link called Contents
  // therefore counts as existing and is not replaced, and the directory test after it then turns
  // it away.
  if (!fs::exists(fs::symlink_status(contents, ec))) CVFileSystem::CreateFolder(CVFileSystem::FilePath(contents));
  if (!fs::is_directory(fs::symlink_status(contents, ec))) return;  // never written through a link
  WriteNewFile(contents + "/Info.plist", kInfoPlist);
  WriteNewFile(contents + "/PkgInfo", kPkgInfo);
}

void SetMailboxFileTypeAndCreator(const std::string& path) { SetTypeAndCreator(path, "MBOX", "OPIM"); }

// Builds a numbered file name from a template. Counts from 0 to 9999999 go to the shared helper;
// larger ones are written out in plain digits. With the contacts template, 12345678 gives
// OUTLOOKEXPORTEDADR12345678, the template's own length of 26, and from nine digits on the name
// grows longer.
std::wstring PackageItemName(const std::wstring& nameTemplate, int64_t count) {
  // The range check also keeps the cast to 32 bits free of loss.
  if (count >= 0 && count <= 9999999) return ReplaceSuffixWithLetterNumber(nameTemplate, static_cast<int32_t>(count));
  std::wstring prefix = nameTemplate;
  while (!prefix.empty() && prefix.back() == L'0') prefix.pop_back();
  // A negative count is written as 0, so no minus sign gets into a file name.
  return prefix + std::to_wstring(count < 0 ? 0 : count);
}

// ---------------------------------------------------------------------------------------
// Store

MSEAssetStore::MSEAssetStore(const std::string& packagePath, const std::wstring& displayName,
                             const std::string& stateDbPath)
    : AssetStoreBase(StripTrailingSlashes(packagePath), displayName.empty() ? L"Entourage Archive" : displayName,
                     kStoreTypeArchivePackage, stateDbPath) {}

// Hands OpenStore a function that lays out the package on disk and says whether that worked.
int32_t MSEAssetStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger,
                            bool create, bool /*reserved*/, const std::shared_ptr<void>& /*reserved1*/,
                            const std::shared_ptr<void>& /*reserved2*/) {
  return OpenStore(presenter, cancelable, logger, create, [this] {
    const std::string package = GetLocation();
    // Directories come before the description files, which can only be created inside a package
    // that exists.
    CreateTree(package);
    for (const char* name : {"Mail", "Contacts", "Calendar"}) CreateTree(Child(package, name));
    WriteEntourageArchiveSkeleton(package);
    std::error_code ec;
    // Success is judged by the package directory alone. A subdirectory or description file that
    // could not be made does not fail the open. With the error code given, a failed look answers
    // false and does not throw.
    return fs::is_directory(package, ec);
  });
}

// Builds a whole new tree in local variables and publishes it at the end. A scan that stops early
// returns its nonzero code before the slots or the root are touched, so the tree of an earlier
// load stays in place.
int32_t MSEAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                      const LoggerPtr& /*logger*/) {
  const std::string package = GetLocation();
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<MSEMailAssetFolder>(package, L"", self, std::weak_ptr<IAssetFolderMutable>(), false);
  auto mail = std::make_shared<MSEMailAssetFolder>(Child(package, "Mail"), L"", self, root, true);
  // Mail is put in the tree even when its directory is missing. Contacts and Calendar are added
  // only when theirs exist, and can otherwise be made later by GetDefaultFolderMutable.
  root->AddSubFolder(mail);
  mail->UpdateItemCount();
  std::error_code ec;
  if (fs::is_directory(mail->GetFolderPath(), ec)) {
    const WalkOptions walk(presenter, cancelable, {}, LentSourceListings());
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(mail->GetFolderPath(), walk.listings);
    // Depth 0 is the Mail directory itself; ScanMail adds one for each level below.
    if (int32_t r = ScanMail(mail->GetFolderPath(), *listing, mail, 0, walk); r != 0) return r;
  }
  if (fs::is_directory(Child(package, "Contacts"), ec)) {
    auto contacts = std::make_shared<MSEVCFAssetFolder>(Child(package, "Contacts"), self, root);
    contacts->UpdateItemCount();
    root->AddSubFolder(contacts);
  }
  if (fs::is_directory(Child(package, "Calendar"), ec)) {
    auto calendar = std::make_shared<MSEICSAssetFolder>(Child(package, "Calendar"), self, root);
    calendar->UpdateItemCount();
    root->AddSubFolder(calendar);
  }
  {
    // The three slots change under one lock, so GetDefaultFolderMutable, which takes the same
    // lock, cannot see slots from two different loads. Each is looked up afresh in the new root,
    // so none keeps pointing into the old tree.
    std::lock_guard<std::recursive_mutex> lock(FolderTreeMutex());
    mailFolder_ = root->FindSubFolderByNameMutable(L"Mail");
    contactsFolder_ = root->FindSubFolderByNameMutable(L"Contacts");
    calendarFolder_ = root->FindSubFolderByNameMutable(L"Calendar");
  }
  SetRootFolder(root);
  return 0;
}

// Adds one folder for each real directory under `parent`, then calls itself on that directory. For
// Mail/Work/Old, the call at depth 0 adds Work to Mail, and the call at depth 1 adds Old to Work.
// A nonzero result from a deeper call is handed back through the callback to the walk above it.
int32_t MSEAssetStore::ScanMail(const std::string& directory, const DirectoryListing& listing,
                                const std::shared_ptr<IAssetFolderMutable>& parent, int depth, const WalkOptions& walk) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto parentFolder = std::dynamic_pointer_cast<AssetFolderBase>(parent);
  return WalkFolder(directory, listing, depth, walk, [&](WalkedEntry& entry) -> int32_t {
    // Links are not followed; a folder that cannot be listed is entered all the same, and its
    // walk says it could not be listed.
    if (entry.link || !entry.listing) return 0;
    // The empty display name makes the constructor use the directory's name.
    auto child = std::make_shared<MSEMailAssetFolder>(entry.Path(), L"", self, parent, false);
    if (parentFolder) parentFolder->AddSubFolder(child);
    child->UpdateItemCount();
    return ScanMail(entry.Path(), *entry.listing, child, depth + 1, walk);
  });
}

// Returns a reference so that GetDefaultFolderMutable can fill the slot in place; the caller must
// hold FolderTreeMutex. Each type other than contact and calendar event falls to mail.
std::shared_ptr<IAssetFolderMutable>& MSEAssetStore::Slot(int32_t assetType) {
  if (assetType == kAssetTypeContact) return contactsFolder_;
  if (assetType == kAssetTypeCalendarEvent) return calendarFolder_;
  return mailFolder_;
}

// Without `create` the answer is the slot as it stands, which may be null. With it, a missing
// folder is made on disk, added to the root and remembered. The lock is held throughout, so two
// threads asking at once cannot both create the same folder.
std::shared_ptr<IAssetFolderMutable> MSEAssetStore::GetDefaultFolderMutable(int32_t assetType, bool create) {
  std::lock_guard<std::recursive_mutex> lock(FolderTreeMutex());
  std::shared_ptr<IAssetFolderMutable>& slot = Slot(assetType);
  if (!create || slot) return slot;
  const std::string package = GetLocation();
  CreateTree(package);
  WriteEntourageArchiveSkeleton(package);
  // A new folder needs a root to hang from, so the answer is null until LoadFolderTree or another
  // caller has set one.
  auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable());
  if (!root) return nullptr;
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  std::shared_ptr<AssetFolderBase> folder;
  if (assetType == kAssetTypeContact) {
    CreateTree(Child(package, "Contacts"));
    folder = std::make_shared<MSEVCFAssetFolder>(Child(package, "Contacts"), self, root);
  } else if (assetType == kAssetTypeCalendarEvent) {
    CreateTree(Child(package, "Calendar"));
    folder = std::make_shared<MSEICSAssetFolder>(Child(package, "Calendar"), self, root);
  } else {
    CreateTree(Child(package, "Mail"));
    folder = std::make_shared<MSEMailAssetFolder>(Child(package, "Mail"), L"", self, root, true);
  }
  folder->UpdateItemCount();
  root->AddSubFolder(folder);
  // Looked up by name under the root, as LoadFolderTree does, so the slot holds the folder as the
  // tree knows it.
  slot = root->FindSubFolderByNameMutable(folder->GetDisplayName());
  return slot;
}

// Contact and calendar folders lose their place in the source tree: however many there are and
// however deep, each kind lands in one folder. Everything else keeps its hierarchy, rebuilt
// relative to Mail.
std::shared_ptr<IAssetFolderMutable> MSEAssetStore::MapAssetFolder(const std::shared_ptr<IAssetFolder>& source,
                                                                   bool create) {
  if (!source) return nullptr;
  const int32_t type = source->GetFolderType();
  if (type == kFolderTypeCalendar) return GetDefaultFolderMutable(kAssetTypeCalendarEvent, create);
  if (type == kFolderTypeContacts) return GetDefaultFolderMutable(kAssetTypeContact, create);
  std::shared_ptr<IAssetFolderMutable> mail = GetDefaultFolderMutable(kAssetTypeEmail, create);
  if (!mail) return nullptr;
  return MapAssetFolderRelative(source, mail, create);
}

// ---------------------------------------------------------------------------------------
// Folders

MSEMailAssetFolder::MSEMailAssetFolder(const std::string& path, const std::wstring& displayName,
                                       std::weak_ptr<IAssetStoreMutable> store,
                                       std::weak_ptr<IAssetFolderMutable> parent, bool flag)
    : MBOXAssetFolder(StripTrailingSlashes(path),
                      // A folder is a directory: its whole name, dots and all, is the folder's.
                      displayName.empty()
                          ? PathStringToWString(fs::path(StripTrailingSlashes(path)).filename().string())
                          : displayName,
                      StripTrailingSlashes(path) + "/" + fs::path(StripTrailingSlashes(path)).filename().string() +
                          ".mbox",
                      std::move(store), std::move(parent), flag) {
  // The mbox file handed to the base class lies inside the folder's own directory: Mail/Work keeps
  // its messages in Mail/Work/Work.mbox. The folder is typed as mail here only if that file is
  // already present.
  std::error_code ec;
  if (fs::is_regular_file(GetDataFilePath(), ec)) folderType_ = kFolderTypeMail;
}

// Calls AssetFolderBase directly, so the MBOXAssetFolder version of this step is not run for
// package folders. EndAddAssets, by contrast, does go through MBOXAssetFolder.
bool MSEMailAssetFolder::BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                        const PresenterPtr& presenter, const LoggerPtr& logger) {
  return AssetFolderBase::BeginAddAssets(sourceFolder, presenter, logger);
}

void MSEMailAssetFolder::EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                      const PresenterPtr& presenter, const LoggerPtr& logger) {
  std::error_code ec;
  // A folder that received no messages may have no mbox file, and then there is nothing to label.
  if (fs::is_regular_file(GetDataFilePath(), ec)) SetMailboxFileTypeAndCreator(GetDataFilePath());
  MBOXAssetFolder::EndAddAssets(sourceFolder, presenter, logger);
}

// Gives the mbox base class children of this type, so that they too keep their mbox file inside
// their own directory.
std::shared_ptr<MBOXAssetFolder> MSEMailAssetFolder::NewChildFolder(const std::string& basePath,
                                                                    const std::wstring& displayName,
                                                                    std::weak_ptr<IAssetStoreMutable> store,
                                                                    std::weak_ptr<IAssetFolderMutable> parent,
                                                                    bool flag) {
  return std::make_shared<MSEMailAssetFolder>(basePath, displayName, std::move(store), std::move(parent), flag);
}

std::shared_ptr<IAssetFolderMutable> MSEMailAssetFolder::CreateAssetFolder(const std::wstring& name,
                                                                           int32_t folderType,
                                                                           const std::string& uid) {
  // The folder's own directory exists before a child is made, so the child lies inside it
  // (never beside the package, nor beside a folder whose name holds a "."). Only the folder
  // itself: one above it that has disappeared during the run is not made again in silence.
  // One that cannot be made is named with its reason when the child's mailbox is made in it.
  std::error_code made;
  CVFileSystem::CreateFolder(CVFileSystem::FilePath(GetFolderPath()), made);
  return MBOXAssetFolder::CreateAssetFolder(name, folderType, uid);
}

MSEVCFAssetFolder::MSEVCFAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                                     std::weak_ptr<IAssetFolderMutable> parent)
    : VCFAssetFolder(path, std::move(store), std::move(parent), 2, false, true) {}

// The name comes from the folder's item count and not from the contact, so names stay distinct
// only while the count rises with each file written. LoadFolderTree and GetDefaultFolderMutable
// call UpdateItemCount on the folder before handing it out.
std::wstring MSEVCFAssetFolder::FileStem(const std::shared_ptr<IAsset>& /*asset*/) {
  return PackageItemName(kContactsTemplate, GetItemCount());
}

MSEICSAssetFolder::MSEICSAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                                     std::weak_ptr<IAssetFolderMutable> parent)
    : ICSAssetFolder(path, std::move(store), std::move(parent), false, true, false) {}

// Numbered like contacts, but from this folder's own count, so the two sequences run
// independently.
std::wstring MSEICSAssetFolder::FileStem(const std::shared_ptr<IAsset>& /*asset*/) {
  return PackageItemName(kCalendarTemplate, GetItemCount());
}

}  // namespace CorvaneMIMEEngineCommon
