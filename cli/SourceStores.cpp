#include "SourceStores.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/LibraryOneLevelUp.h"
#include "applemail/SourceCensus.h"
#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"
#include "core/text/AsciiCase.h"
#include "pststore/PSTAssetStore.h"
#include "formats/EMLAssetStore.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MailTreeProbe.h"
#include "formats/VCFAssetStore.h"

namespace corvane_export {

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

OpenedSource Fail(int code, std::string error) {
  OpenedSource r;
  r.exitCode = code;
  r.error = std::move(error);
  return r;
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

}  // namespace

OpenedSource OpenSourceStore(const std::string& givenPath, const std::string& accountsFolder,
                             const CancelablePtr& cancel) {
  std::error_code ec;
  const fs::file_status status = fs::status(givenPath, ec);
  if (ec || !fs::exists(status)) return Fail(kExitSourceMissing, "The source " + givenPath + " does not exist.");
  // A source given through a link is read as its target: the walks never go through a link.
  std::string path = givenPath;
  if (std::error_code linkError; fs::is_symlink(fs::symlink_status(givenPath, linkError))) {
    const fs::path target = fs::canonical(givenPath, linkError);
    if (linkError)
      return Fail(kExitSourceMissing, "The source " + givenPath + " cannot be opened: " + linkError.message() + ".");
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
      return Fail(kExitSourceMissing, "The source " + path + " is not an Outlook PST or OST file.");
    } else if (IsPSTFile(path)) {
      // Opened read-only: Open without `create` never writes to the file.
      store = std::make_shared<PSTAssetStore>(path, L"", nullptr, 0, ":memory:");
    } else if (MBOXAssetStore::IsMBOXFile(path)) {
      store = std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX);
    } else {
      return Fail(kExitSourceMissing, "The source " + path + " is neither a folder, a PST file nor an MBOX file.");
    }
  } else {
    const LibraryCheckResult check = AppleMailStoreHelper::CheckLibraryFolder(path, cancel, listings.get());
    if (check.check == kLibraryDatabaseUnusable || check.check == kLibraryUnreadable)
      return Fail(kExitSourceMissing, check.message);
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
          if (cancel && cancel->IsCanceled()) return Fail(1, "Opening the source was cancelled.");
          return Fail(kExitSourceMissing, "The source " + path + " cannot be opened.");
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
  const int32_t opened = store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr);
  if (opened == kResultCancelled) return Fail(1, "Opening the source was cancelled.");
  if (opened != kResultSuccess) {
    // The reason is the user's, not only --verbose's.
    const auto library = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store);
    const auto pstFile = std::dynamic_pointer_cast<PSTAssetStore>(store);
    const std::string reason =
        library ? library->GetOpenFailure() : pstFile ? pstFile->GetOpenFailure() : std::string();
    return Fail(kExitSourceMissing,
                "The source " + path + " cannot be opened" + (reason.empty() ? "." : ": " + reason + "."));
  }
  // Versions 1 and 2 never take account names from the accounts folder: nothing is missing.
  if (const auto library = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store);
      library && library->GetLibraryVersion() < 3)
    accountsNote.clear();
  OpenedSource r;
  r.store = store;
  r.stores.push_back(store);
  r.note = accountsNote;
  for (const auto& more : extra) {
    lend(more);
    const int32_t result = more->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr);
    if (result == kResultSuccess) {
      r.stores.push_back(more);
      continue;
    }
    for (const auto& s : r.stores) s->Close(nullptr, nullptr);
    if (result == kResultCancelled) return Fail(1, "Opening the source was cancelled.");
    return Fail(kExitSourceMissing, "The source " + path + " cannot be opened.");
  }
  // What no store reads is read by stores of its own, or named as not read.
  bool foundMore = false;
  if (fs::is_directory(status)) {
    // A mailbox folder copied out of its library is no source of its own: its messages are
    // named, and the reason says what to give instead.
    std::string oneMailbox;
    if (IsOneMailboxFolder(path, listings.get()))
      oneMailbox = "the source " + path +
                   " is one mailbox folder, not a library or a mailbox archive; give the library folder "
                   "that holds it, or a folder into which it was copied";
    SourceCensus census = TakeSourceCensus(path, r.stores, listings.get(), cancel, oneMailbox);
    if (census.status != kResultSuccess) {
      for (const auto& s : r.stores) s->Close(nullptr, nullptr);
      if (census.status == kResultCancelled) return Fail(1, "Opening the source was cancelled.");
      return Fail(kExitSourceMissing, "The source " + path + " cannot be opened: the folders of the files no "
                                      "reader takes could not be made.");
    }
    foundMore = !census.stores.empty();
    for (const std::string& mail : census.librariesBelow) r.sourceWarnings.push_back(LibraryBelowNote(mail));
    for (auto& more : census.stores) r.stores.push_back(std::move(more));
  }
  if (unrecognised && !foundMore) {
    std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeRoot);
    if (!root || root->GetSubFolderCount() == 0) {
      for (const auto& s : r.stores) s->Close(nullptr, nullptr);
      return Fail(kExitSourceMissing,
                  "No Apple Mail library, mailbox archive, EML or MBOX files were found in " + path + ".");
    }
  }
  return r;
}

}  // namespace corvane_export
