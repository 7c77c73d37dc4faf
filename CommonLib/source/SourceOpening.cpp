#include "source/SourceOpening.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/LibraryOneLevelUp.h"
#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"
#include "core/model/AssetTypes.h"
#include "core/model/FolderWalk.h"
#include "core/text/AsciiCase.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "formats/EMLAssetStore.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MailTreeProbe.h"
#include "formats/VCFAssetStore.h"
#include "pststore/PSTAssetStore.h"
#include "source/SourceCensus.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

OpenedSource Fail(OpenedSource& r, SourceOpenFailure failure, std::string reason) {
  r.Close();
  r.stores.clear();
  r.failure = failure;
  r.failureReason = std::move(reason);
  return std::move(r);
}

OpenedSource Missing(OpenedSource& r, std::string reason) {
  return Fail(r, SourceOpenFailure::kMissing, std::move(reason));
}

OpenedSource Cancelled(OpenedSource& r) {
  return Fail(r, SourceOpenFailure::kCancelled, "Opening the source was cancelled.");
}

// A PST or OST file starts with the signature "!BDN".
bool IsPSTFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string(magic, 4) == "!BDN";
}

// ".pst" or ".ost", in any case.
bool HasPSTExtension(const std::string& path) {
  const std::string extension = fs::path(path).extension().string();
  return EqualsIgnoreCase(extension, ".pst") || EqualsIgnoreCase(extension, ".ost");
}

OpenedSource Open(const std::string& givenPath, const std::string& accountsFolder, const CancelablePtr& cancel,
                  const PresenterPtr& presenter) {
  OpenedSource r;
  r.path = givenPath;
  // Each opening names the kernel's file systems it leaves aside once, whatever walks meet them.
  ForgetNamedPseudoFileSystems();
  std::error_code ec;
  const fs::file_status status = fs::status(givenPath, ec);
  // "Not found" and "could not be read" differ: a loop of links or a folder above that may not
  // be searched is named with the system's reason.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    r.libraryCheck = kLibraryUnreadable;
    return Missing(r, givenPath + " cannot be read: " + ec.message() + ".");
  }
  if (ec || !fs::exists(status)) {
    r.libraryCheck = kLibraryNotFound;
    return Missing(r, "The source " + givenPath + " does not exist.");
  }
  // A source given through a link is read as its target: the walks never go through a link.
  std::string path = givenPath;
  if (std::error_code linkError; fs::is_symlink(fs::symlink_status(givenPath, linkError))) {
    const fs::path target = fs::canonical(givenPath, linkError);
    if (linkError) return Missing(r, "The source " + givenPath + " cannot be opened: " + linkError.message() + ".");
    path = target.string();
  }
  // The looks that tell what the folder is and the loads of its stores (mail, contacts,
  // calendars) list each of its directories once; the export lists them again as it reads.
  const auto listings = std::make_shared<SourceListings>();

  std::shared_ptr<IAssetStoreMutable> store;
  std::vector<std::shared_ptr<IAssetStoreMutable>> extra;
  std::string accountsNote;
  bool unrecognised = false;
  if (fs::is_regular_file(status)) {
    if (HasPSTExtension(path) && !IsPSTFile(path)) {
      // Its name says Outlook data file: read as anything else it would be exported as nothing.
      return Missing(r, "The source " + path + " is not an Outlook PST or OST file.");
    } else if (IsPSTFile(path)) {
      // Opened read-only: Open without `create` never writes to the file.
      store = std::make_shared<PSTAssetStore>(path, L"", nullptr, 0, ":memory:");
    } else if (MBOXAssetStore::IsMBOXFile(path)) {
      store = std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX);
    } else {
      return Missing(r, "The source " + path + " is neither a folder, a PST file nor an MBOX file.");
    }
  } else {
    const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(path, cancel, listings.get());
    r.libraryCheck = check.check;
    if (cancel && cancel->IsCanceled()) return Cancelled(r);
    if (check.check == kLibraryDatabaseUnusable || check.check == kLibraryUnreadable)
      return Missing(r, check.message);
    const int storeType = check.storeType;
    if (storeType == kStoreTypeAppleMailDB && !accountsFolder.empty())
      AppleMailStoreHelper::SetAccountsFolder(accountsFolder);
    // A copy of a library often travels without its accounts: nothing is lost, only the names.
    if (storeType == kStoreTypeAppleMailDB) {
      const std::string accounts = AppleMailStoreHelper::GetAccountsFolder();
      std::error_code accountsError;
      if (accounts.empty() || (!fs::exists(accounts, accountsError) && !accountsError))
        accountsNote = "account names not found: folders are named by their identifiers";
    }
    // The factory turns any folder it does not recognise into a version-1 store: the EML and
    // MBOX trees are looked for first, and a version-1 store without a single mailbox means
    // nothing was found.
    const bool recognised = check.check == kLibraryFound;
    const FileTreeProbe probe = recognised ? FileTreeProbe{} : ProbeFileTree(path, listings.get());
    // Contacts and calendar files are read by stores of their own beside the mail store, and so
    // are the mbox files of a tree of ".eml" files.
    if (probe.mail == MailTreeKind::EML && probe.mboxFiles)
      extra.push_back(std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX));
    if (probe.contacts) extra.push_back(std::make_shared<VCFAssetStore>(path, path, L"", 0, false, ":memory:"));
    if (probe.calendars)
      extra.push_back(std::make_shared<ICSAssetStore>(path, path, L"", false, ":memory:", false));
    switch (probe.mail) {
      case MailTreeKind::EML: store = std::make_shared<EMLAssetStore>(path, L"", 0, ":memory:"); break;
      case MailTreeKind::MBOX: store = std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX); break;
      case MailTreeKind::None:
        if (!extra.empty()) break;
        store = AppleMailStoreHelper::CreateStore(path, L"", ":memory:", 0, cancel, listings.get());
        if (!store) {
          if (cancel && cancel->IsCanceled()) return Cancelled(r);
          return Missing(r, "The source " + path + " cannot be opened.");
        }
        unrecognised = !recognised;
        break;
    }
  }
  if (!store) {
    store = extra.front();
    extra.erase(extra.begin());
  }
  const auto lend = [&](const std::shared_ptr<IAssetStoreMutable>& opening) {
    if (const auto base = std::dynamic_pointer_cast<AssetStoreBase>(opening)) base->LendSourceListings(listings);
  };
  lend(store);
  const int32_t opened = store->Open(presenter, cancel, nullptr, false, false, nullptr, nullptr);
  // A store that did not open is closed here: it is not among the stores the failure closes.
  if (opened != kResultSuccess) store->Close(nullptr, nullptr);
  if (opened == kResultCancelled) return Cancelled(r);
  if (opened != kResultSuccess) {
    // The reason is the user's, not only a log's.
    const auto library = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store);
    const auto pstFile = std::dynamic_pointer_cast<PSTAssetStore>(store);
    const std::string reason =
        library ? library->GetOpenFailure() : pstFile ? pstFile->GetOpenFailure() : std::string();
    return Missing(r, "The source " + path + " cannot be opened" + (reason.empty() ? "." : ": " + reason + "."));
  }
  // Versions 1 and 2 never take account names from the accounts folder: nothing is missing.
  if (const auto library = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store);
      library && library->GetLibraryVersion() < 3)
    accountsNote.clear();
  r.stores.push_back(store);
  r.storeType = store->GetStoreType();
  r.countsBytes = StoreCountsBytes(r.storeType);
  if (!accountsNote.empty()) r.notes.push_back(CorvaneStringUtilities::UTF8ToWString(accountsNote));
  for (const auto& more : extra) {
    lend(more);
    const int32_t result = more->Open(presenter, cancel, nullptr, false, false, nullptr, nullptr);
    if (result == kResultSuccess) {
      r.stores.push_back(more);
      continue;
    }
    more->Close(nullptr, nullptr);
    if (result == kResultCancelled) return Cancelled(r);
    return Missing(r, "The source " + path + " cannot be opened.");
  }
  // What no store reads is read by stores of its own, or named as not read.
  bool foundMore = false;
  if (fs::is_directory(status)) {
    // A mailbox folder copied out of its library is no source of its own: its messages are
    // named, and the reason says what to give instead.
    if (IsOneMailboxFolder(path, listings.get()))
      r.oneMailbox = "the source " + path +
                     " is one mailbox folder, not a library or a mailbox archive; give the library folder "
                     "that holds it, or a folder into which it was copied";
    if (presenter) presenter->PostMessage(L"Looking for mail that no reader of the source takes...");
    SourceCensus census = TakeSourceCensus(path, r.stores, listings.get(), cancel, r.oneMailbox);
    if (census.status != kResultSuccess) {
      if (census.status == kResultCancelled) return Cancelled(r);
      return Missing(r, "The source " + path + " cannot be opened: the folders of the files no "
                        "reader takes could not be made.");
    }
    foundMore = !census.stores.empty();
    r.found = std::move(census.found);
    for (const std::string& mail : census.librariesBelow) r.warnings.push_back(LibraryBelowNote(mail));
    for (const std::string& line : census.hidden) r.warnings.push_back(PathStringToWString(line));
    for (const std::string& line : census.indexRows) r.warnings.push_back(PathStringToWString(line));
    for (auto& more : census.stores) r.stores.push_back(std::move(more));
  }
  if (unrecognised && !foundMore) {
    std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeRoot);
    if (!root || root->GetSubFolderCount() == 0) {
      r.libraryCheck = kLibraryNotFound;
      return Missing(r, "No Apple Mail library, mailbox archive, EML or MBOX files were found in " + path + ".");
    }
  }
  return r;
}

// A path as the choices compare them: one leading "/", no trailing one.
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// Collects below `folder` and answers, with ignoreEmpty, whether it stays shown (it or a
// descendant is taken).
bool Collect(const std::shared_ptr<IAssetFolder>& folder, int depth, bool ignoreEmpty,
             const std::function<bool(const std::shared_ptr<IAssetFolder>&)>& ticked, const TakenCounts& counted,
             const CancelablePtr& cancel, std::vector<std::shared_ptr<IAssetFolder>>& out) {
  if (!folder || (cancel && cancel->IsCanceled())) return false;
  const size_t at = out.size();
  const bool wanted = !ticked || ticked(folder);
  // Asked only where it decides (the answer may count the folder's items): a folder left out
  // unticked changes nothing of the choice, for a folder taken below it stays and so shows the
  // folders above it.
  const bool stays = ignoreEmpty && wanted && StaysWhenEmptyIgnored(*folder, counted ? counted(*folder) : nullptr, cancel);
  // A root is a folder like any other: one that holds items (the loose files of an EML tree) is
  // exported; the roots of most stores hold none and are left out.
  const bool root = folder->GetFolderType() == kFolderTypeRoot;
  const bool collect =
      wanted && (!root || folder->GetItemCount() > 0 || FolderIsDamaged(*folder)) && (!ignoreEmpty || stays);
  if (collect) out.push_back(folder);
  bool childShown = false;
  if (depth < kMaxSelectedFolderDepth)
    for (const auto& child : folder->GetSubFolders()) childShown |= Collect(child, depth + 1, ignoreEmpty, ticked, counted, cancel, out);
  const bool shown = stays || childShown;
  if (ignoreEmpty && !shown) out.resize(at);  // hidden, and so is all below it
  return shown;
}

}  // namespace

bool FolderIsDamaged(IAssetFolder& folder) {
  return !folder.GetUnreadReason().empty() || !folder.GetSubFolderReadError().empty() ||
         !folder.GetReadWarning().empty();
}

bool StaysWhenEmptyIgnored(IAssetFolder& folder, const TakenCount* counted, const CancelablePtr& cancel) {
  // Only a folder counted empty is: an uncounted one (-1) may hold items.
  if (folder.GetItemCount() != 0 || FolderIsDamaged(folder)) return true;
  // Empty by its own count, the one count may still find items (a PST folder's messages that
  // only its node database lists) or fail to count them: such a folder stays, to be written or
  // named.
  if (counted) return counted->count != 0 || !counted->error.empty();
  std::string error;
  return CountFolderItems(folder, cancel, error) != 0 || !error.empty();
}

std::vector<std::shared_ptr<IAssetFolder>> CollectFoldersBelow(
    const std::shared_ptr<IAssetFolder>& start, bool ignoreEmptyFolders,
    const std::function<bool(const std::shared_ptr<IAssetFolder>&)>& ticked, const TakenCounts& counted,
    const CancelablePtr& cancel) {
  std::vector<std::shared_ptr<IAssetFolder>> out;
  Collect(start, 0, ignoreEmptyFolders, ticked, counted, cancel, out);
  return out;
}

std::vector<std::shared_ptr<IAssetFolder>> OpenedSource::Roots() const {
  std::vector<std::shared_ptr<IAssetFolder>> roots;
  for (const auto& store : stores)
    if (store) roots.push_back(store->GetRootFolder(kFolderTypeRoot));
  return roots;
}

void OpenedSource::Close() {
  for (const auto& store : stores)
    if (store) store->Close(nullptr, nullptr);
}

OpenedSource OpenSource(const std::string& path, const std::string& accountsFolder, const CancelablePtr& cancel,
                        const PresenterPtr& presenter) {
  try {
    return Open(path, accountsFolder, cancel, presenter);
  } catch (const std::exception& e) {
    // A damaged source fails its opening, never the front that asked.
    OpenedSource r;
    r.path = path;
    r.failure = SourceOpenFailure::kMissing;
    r.failureReason = "The source " + path + " cannot be opened: " + e.what() + ".";
    return r;
  }
}

std::vector<std::shared_ptr<IAssetFolder>> FindFoldersByPath(const std::shared_ptr<IAssetFolder>& root,
                                                             const std::string& wanted) {
  std::vector<std::shared_ptr<IAssetFolder>> found;
  const std::string wantedPath = Trimmed(wanted);
  WalkPreOrder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
    const std::string path = CorvaneStringUtilities::WStringToUTF8(folder->GetFullPath());
    if (Trimmed(path) == wantedPath || Trimmed(EscapeControlCharactersUTF8(path)) == wantedPath ||
        folder->GetFolderUID() == wanted)
      found.push_back(folder);
    return WalkStep::Descend;
  });
  return found;
}

FolderSelectionResult SelectExportFolders(const OpenedSource& source, const FolderChoice& choice) {
  FolderSelectionResult result;
  const std::vector<std::shared_ptr<IAssetFolder>> roots = source.Roots();
  const auto take = [&](const std::vector<std::shared_ptr<IAssetFolder>>& folders, std::set<IAssetFolder*>& seen) {
    for (const auto& f : folders)
      if (seen.insert(f.get()).second) result.folders.push_back(f);
  };
  std::set<IAssetFolder*> seen;
  switch (choice.mode) {
    case FolderChoice::Mode::kAll:
    case FolderChoice::Mode::kTicked: {
      const auto ticked = choice.mode == FolderChoice::Mode::kTicked ? choice.ticked : nullptr;
      for (const auto& root : roots) take(CollectFoldersBelow(root, choice.ignoreEmptyFolders, ticked, choice.counted, choice.cancel), seen);
      break;
    }
    case FolderChoice::Mode::kPaths:
      for (const std::string& wanted : choice.paths) {
        // The folder as every store of the source has it: its mail, its contacts, its events.
        std::vector<std::shared_ptr<IAssetFolder>> found;
        for (const auto& root : roots)
          for (const auto& folder : FindFoldersByPath(root, wanted)) found.push_back(folder);
        if (found.empty()) {
          result.folders.clear();
          result.missing = wanted;
          return result;
        }
        for (const auto& folder : found) take(CollectFoldersBelow(folder, choice.ignoreEmptyFolders, nullptr, choice.counted, choice.cancel), seen);
      }
      break;
  }
  // A stopped choice is no choice: a folder whose count the stop ended is not known to stay.
  if (choice.cancel && choice.cancel->IsCanceled()) {
    result.folders.clear();
    result.stopped = true;
  }
  return result;
}

}  // namespace CorvaneMIMEEngineCommon
