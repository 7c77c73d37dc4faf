#include "applemail/AppleMailFolderLayoutStores.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "applemail/AppleAssetFolder.h"
#include "core/text/AsciiCase.h"
#include "applemail/SourcePaths.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

std::wstring LayoutStoreName(const std::wstring& displayName) {
  return displayName.empty() ? std::wstring(L"Apple Mail Database") : displayName;
}

bool IsDirectoryFollowingLinks(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// Walks one folder of the library: `visit`(entry path, its listing) for every subdirectory in
// listing order, `refused`(entry path, reason) for a folder not read (a link to a folder out of
// the library, a folder that cannot be listed), hidden names excepted. What one entry throws is
// reported and that entry skipped, so one bad mailbox does not hide its later siblings.
template <typename Visit, typename Refused>
int32_t WalkLibraryFolder(const std::string& directory, const DirectoryListing& listing, int depth,
                          const WalkOptions& walk, Visit&& visit, Refused&& refused) {
  return WalkFolder(directory, listing, depth, walk, [&](WalkedEntry& entry) -> int32_t {
    const fs::path path(entry.Path());
    try {
      if (entry.kind == SourceEntryKind::kRefused) {
        if (!entry.Hidden()) refused(path, entry.reason);
        return 0;
      }
      if (entry.kind != SourceEntryKind::kFolder) return 0;
      return visit(path, *entry.listing);
    } catch (const std::exception& e) {
      ErrorPrintf("ERROR: Apple Mail source: the folder %s was skipped - %s\n", path.string().c_str(), e.what());
    } catch (...) {
      ErrorPrintf("ERROR: Apple Mail source: the folder %s was skipped\n", path.string().c_str());
    }
    return 0;
  });
}

// "Work.mbox" beside "Work.imapmbox" or a folder "Work" would give two children of one name
// and so one folder id, and the second would be dropped with its mail: it gets "Work (1)".
std::wstring MailboxName(AssetFolderBase& parent, const fs::path& entry) {
  return parent.MakeUniqueSubFolderName(PathStringToWString(entry.stem().string()));
}
std::wstring ContainerName(AssetFolderBase& parent, const fs::path& entry) {
  return parent.MakeUniqueSubFolderName(PathStringToWString(entry.filename().string()));
}

// A folder of the library that is there but cannot be read: in the tree, as a mailbox of the
// layout's kind or a plain container, with the reason it is not read.
template <typename Mailbox>
void AddUnreadFolder(const std::shared_ptr<IAssetStoreMutable>& store, const std::shared_ptr<AssetFolderBase>& parent,
                     const fs::path& entry, bool mailbox, const std::string& reason) {
  std::shared_ptr<AppleAssetFolder> folder;
  if (mailbox)
    folder = std::make_shared<Mailbox>(MailboxName(*parent, entry), entry.string(), store,
                                       std::weak_ptr<IAssetFolderMutable>(parent));
  else
    folder = std::make_shared<AppleAssetFolder>(ContainerName(*parent, entry), entry.string(), store,
                                                std::weak_ptr<IAssetFolderMutable>(parent));
  folder->SetUnreadReason(PathStringToWString(reason));
  parent->AddSubFolder(folder);
}

bool IsMailboxExtension(const fs::path& entry) {
  const std::string extension = entry.extension().string();
  return EqualsIgnoreCase(extension, ".mbox") || EqualsIgnoreCase(extension, ".imapmbox") ||
         EqualsIgnoreCase(extension, ".rssmbox");
}

// Why the file "mbox" in `directory` is there but cannot be read as the mailbox's messages (a
// pipe, a link out of the library, no permission): "" when it reads, is missing, or is no mbox
// file at all.
std::string MboxFileRefusal(const fs::path& directory, const std::string& canonicalRoot) {
  const fs::path file = directory / "mbox";
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(file, ec);
  if (!fs::exists(own) || AppleMailMboxFileMailbox::HoldsMboxFile(directory, canonicalRoot)) return {};
  if (fs::is_symlink(own)) return "its file \"mbox\" is a link out of the library, not followed";
  if (!fs::is_regular_file(own)) return "its file \"mbox\" is not a regular file";
  if (std::FILE* probe = std::fopen(file.c_str(), "rb")) {
    std::fclose(probe);
    return {};
  }
  return "its file \"mbox\" could not be opened (" + std::string(std::strerror(errno)) + ")";
}

// The version-2 mailbox's own folder: a child named like a UUID.
bool HasUUIDChild(const DirectoryListing& listing) {
  for (const ListedEntry& entry : listing.entries)
    if (AppleMailAssetFolderV2::IsUUIDName(entry.Name())) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Common part

AppleMailFolderLayoutStore::AppleMailFolderLayoutStore(const std::string& location, const std::wstring& displayName,
                                                       int32_t storeType, const std::string& stateDatabasePath)
    : AssetStoreBase(location, LayoutStoreName(displayName), storeType, stateDatabasePath) {}

std::string AppleMailFolderLayoutStore::GetCanonicalLibraryRoot() const {
  std::lock_guard<std::mutex> lock(rootMutex_);
  return canonicalLibraryRoot_;
}

int32_t AppleMailFolderLayoutStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                         const LoggerPtr& logger, bool create, bool /*reserved*/,
                                         const std::shared_ptr<void>& /*reserved1*/,
                                         const std::shared_ptr<void>& /*reserved2*/) {
  std::lock_guard<std::recursive_mutex> lock(StateDBMutex());
  // A source is never made: a request to create fails in the preparation step.
  const int32_t result = OpenStore(presenter, cancelable, logger, create, [] { return false; });
  if (result != kResultSuccess && !IsOpen() && GetStoreType() == kStoreTypeAppleMailV2) SetRootFolder(nullptr);
  return result;
}

void AppleMailFolderLayoutStore::AddReadingWarning(const std::wstring& warning) {
  std::lock_guard<std::mutex> lock(rootMutex_);
  readingWarnings_.push_back(warning);
}

std::vector<std::wstring> AppleMailFolderLayoutStore::GetReadWarnings() {
  std::lock_guard<std::mutex> lock(rootMutex_);
  return readingWarnings_;
}

std::shared_ptr<AppleAssetFolder> AppleMailFolderLayoutStore::BeginFolderTree() {
  {
    std::lock_guard<std::mutex> lock(rootMutex_);
    canonicalLibraryRoot_ = CanonicalSourcePath(GetLocation());
  }
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return std::make_shared<AppleAssetFolder>(PathStringToWString(GetLocation()), "", self,
                                            std::weak_ptr<IAssetFolderMutable>());
}

WalkOptions AppleMailFolderLayoutStore::LibraryWalk(const PresenterPtr& presenter, const CancelablePtr& cancelable) {
  WalkOptions walk(presenter, cancelable, GetCanonicalLibraryRoot(), LentSourceListings());
  walk.sourceWord = "library";
  walk.errorLabel = "Apple Mail source";
  return walk;
}

// ---------------------------------------------------------------------------------------
// Version 1

AppleMailDBStoreV1::AppleMailDBStoreV1(const std::string& location, const std::wstring& displayName,
                                       const std::string& stateDatabasePath)
    : AppleMailFolderLayoutStore(location, displayName, kStoreTypeAppleMailV1, stateDatabasePath) {}

int32_t AppleMailDBStoreV1::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                           const LoggerPtr& /*logger*/) {
  std::shared_ptr<AppleAssetFolder> root = BeginFolderTree();
  const WalkOptions walk = LibraryWalk(presenter, cancelable);
  const int32_t result = ScanFolderTree(GetLocation(), *ListDirectory(GetLocation(), walk.listings), root, 0, walk);
  SetRootFolder(root);
  return result;
}

int32_t AppleMailDBStoreV1::ScanFolderTree(const std::string& directory, const DirectoryListing& listing,
                                           const std::shared_ptr<AssetFolderBase>& parent, int depth,
                                           const WalkOptions& walk) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const auto refused = [&](const fs::path& entry, const std::string& reason) {
    // A mailbox's own messages folder is part of it: the mailbox names it when it counts.
    if (EqualsIgnoreCase(entry.filename().string(), "Messages") &&
        std::dynamic_pointer_cast<AppleMailAssetFolderV1>(parent))
      return;
    AddUnreadFolder<AppleMailAssetFolderV1>(self, parent, entry, IsMailboxExtension(entry), reason);
  };
  const std::string& canonicalRoot = walk.canonicalRoot;
  return WalkLibraryFolder(directory, listing, depth, walk, [&](const fs::path& entry, const DirectoryListing& below) -> int32_t {
    const std::string extension = entry.extension().string();
    const bool mailboxExtension = EqualsIgnoreCase(extension, ".mbox") || EqualsIgnoreCase(extension, ".imapmbox") ||
                                  EqualsIgnoreCase(extension, ".rssmbox");
    std::error_code ec;
    const std::string mboxRefusal =
        mailboxExtension ? MboxFileRefusal(entry, canonicalRoot) : std::string();
    if (mailboxExtension && !fs::exists(fs::symlink_status(entry / "Messages", ec)) &&
        (!mboxRefusal.empty() || AppleMailMboxFileMailbox::HoldsMboxFile(entry, canonicalRoot))) {
      // A mailbox of one mbox file; its children are mailboxes inside it, as an archive keeps them.
      auto mailbox = std::make_shared<AppleMailMboxFileMailbox>(MailboxName(*parent, entry), entry.string(), self,
                                                                std::weak_ptr<IAssetFolderMutable>(parent));
      parent->AddSubFolder(mailbox);
      // The opening's stop ends a long count; the opening then ends as stopped.
      if (mboxRefusal.empty() && mailbox->CountMessages(walk.cancelable) == kResultCancelled) return kResultCancelled;
      if (!mboxRefusal.empty()) mailbox->SetUnreadReason(PathStringToWString(mboxRefusal));
      return ScanFolderTree(entry.string(), below, mailbox, depth + 1, walk);
    }
    if (mailboxExtension && !(IsDirectoryFollowingLinks(entry / "Messages") &&
                              IsDirectoryFollowingLinks(entry / ("Messages" + extension)))) {
      auto mailbox = std::make_shared<AppleMailAssetFolderV1>(MailboxName(*parent, entry), entry.string(), self,
                                                              std::weak_ptr<IAssetFolderMutable>(parent));
      parent->AddSubFolder(mailbox);
      mailbox->UpdateItemCount();
      // Its messages are the .emlx files; an mbox file of messages beside them is read as a
      // folder of its own below the mailbox, and that is said.
      if (AppleMailMboxFileMailbox::HoldsMboxFile(entry, canonicalRoot)) {
        const std::string file = (entry / "mbox").string();
        std::string error;
        const int64_t messages = CountMboxMessages(file, error, walk.cancelable);
        if (messages < 0 && error.empty()) return kResultCancelled;  // stopped
        if (messages != 0) {
          auto beside = std::make_shared<AppleMailMboxFileMailbox>(mailbox->GetDisplayName(), entry.string(), self,
                                                                   std::weak_ptr<IAssetFolderMutable>(mailbox));
          beside->SetReadWarning(L"the mbox file " + PathStringToWString(file) +
                                 L" beside its mailbox's Messages folder is read as a folder of its own");
          if (messages < 0) beside->SetUnreadReason(PathStringToWString(error));
          else if (beside->CountMessages(walk.cancelable) == kResultCancelled) return kResultCancelled;
          mailbox->AddSourceSubFolder(beside);
        }
      }
      // Mailboxes nested in this one become its children.
      return ScanFolderTree(entry.string(), below, mailbox, depth + 1, walk);
    }
    // A folder holding "mbox" is a mailbox archive's, whatever lies below it.
    if (fs::exists(fs::symlink_status(entry / "mbox", ec))) return 0;
    auto container = std::make_shared<AppleAssetFolder>(ContainerName(*parent, entry), entry.string(), self,
                                                        std::weak_ptr<IAssetFolderMutable>(parent));
    if (int32_t r = ScanFolderTree(entry.string(), below, container, depth + 1, walk); r != 0) return r;
    if (container->GetSubFolderCount() > 0) parent->AddSubFolder(container);
    return 0;
  }, refused);
}

// ---------------------------------------------------------------------------------------
// Version 2

AppleMailDBStoreV2::AppleMailDBStoreV2(const std::string& location, const std::wstring& displayName,
                                       const std::string& stateDatabasePath)
    : AppleMailFolderLayoutStore(location, displayName, kStoreTypeAppleMailV2, stateDatabasePath) {}

int32_t AppleMailDBStoreV2::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                           const LoggerPtr& /*logger*/) {
  std::shared_ptr<AppleAssetFolder> root = BeginFolderTree();
  const WalkOptions walk = LibraryWalk(presenter, cancelable);
  ScanFolderTree(GetLocation(), *ListDirectory(GetLocation(), walk.listings), root, false, 0, walk);
  SetRootFolder(root);
  return IsCanceled(cancelable) ? kResultCancelled : kResultSuccess;
}

void AppleMailDBStoreV2::ScanFolderTree(const std::string& directory, const DirectoryListing& listing,
                                        const std::shared_ptr<AssetFolderBase>& parent, bool insideMailbox, int depth,
                                        const WalkOptions& walk) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const auto refused = [&](const fs::path& entry, const std::string& reason) {
    // Inside a mailbox only nested mailboxes are folders; what else cannot be read there is
    // part of the mailbox, which names it when it reads its messages.
    const bool mailbox = EqualsIgnoreCase(entry.extension().string(), ".mbox");
    if (insideMailbox && !mailbox) return;
    AddUnreadFolder<AppleMailAssetFolderV2>(self, parent, entry, mailbox, reason);
  };
  const std::string& canonicalRoot = walk.canonicalRoot;
  WalkLibraryFolder(directory, listing, depth, walk, [&](const fs::path& entry, const DirectoryListing& below) -> int32_t {
    const std::string name = entry.filename().string();
    if (name.empty() || name[0] == '.') return 0;
    if (walk.presenter) walk.presenter->PostMessage(PathStringToWString(entry.string()));
    const bool mboxName = EqualsIgnoreCase(entry.extension().string(), ".mbox");
    const std::string mboxRefusal = mboxName ? MboxFileRefusal(entry, canonicalRoot) : std::string();
    if (mboxName && !HasUUIDChild(below) &&
        (!mboxRefusal.empty() || AppleMailMboxFileMailbox::HoldsMboxFile(entry, canonicalRoot))) {
      // A mailbox of one mbox file; its children are mailboxes inside it, as an archive keeps them.
      auto mailbox = std::make_shared<AppleMailMboxFileMailbox>(MailboxName(*parent, entry), entry.string(), self,
                                                                std::weak_ptr<IAssetFolderMutable>(parent));
      // The opening's stop ends a long count; the load then ends as stopped (LoadFolderTree).
      if (mboxRefusal.empty()) mailbox->CountMessages(walk.cancelable);
      else mailbox->SetUnreadReason(PathStringToWString(mboxRefusal));
      parent->AddSubFolder(mailbox);
      ScanFolderTree(entry.string(), below, mailbox, true, depth + 1, walk);
      return 0;
    }
    if (EqualsIgnoreCase(entry.extension().string(), ".mbox")) {
      auto mailbox = std::make_shared<AppleMailAssetFolderV2>(MailboxName(*parent, entry), entry.string(), self,
                                                              std::weak_ptr<IAssetFolderMutable>(parent));
      mailbox->UpdateItemCount();
      parent->AddSubFolder(mailbox);
      ScanFolderTree(entry.string(), below, mailbox, true, depth + 1, walk);
      return 0;
    }
    // Inside a mailbox only nested mailboxes count: the UUID child, "Messages" and
    // "Attachments" hold messages, not folders.
    if (insideMailbox) return 0;
    auto container = std::make_shared<AppleAssetFolder>(ContainerName(*parent, entry), entry.string(), self,
                                                        std::weak_ptr<IAssetFolderMutable>(parent));
    ScanFolderTree(entry.string(), below, container, false, depth + 1, walk);
    if (container->GetSubFolderCount() > 0) parent->AddSubFolder(container);
    return 0;
  }, refused);
}

}  // namespace CorvaneMIMEEngineCommon
