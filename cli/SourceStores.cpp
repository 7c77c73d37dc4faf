#include "SourceStores.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "applemail/AppleMailStoreHelper.h"
#include "formats/EMLAssetStore.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace corvane_export {

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

enum class TreeKind { None, EML, MBOX };

// A folder of plain mail files: EML when an ".eml" file is met first in a breadth-first look
// (bounded, symbolic links to folders not followed), MBOX when only mbox files are met.
TreeKind ProbeMailTree(const std::string& path) {
  std::vector<fs::path> queue{path};
  std::error_code ec;
  bool sawMBOX = false;
  size_t entries = 0;
  for (size_t next = 0; next < queue.size() && entries < 100000; ++next) {
    for (fs::directory_iterator it(queue[next], ec), end; !ec && it != end && entries < 100000;
         it.increment(ec), ++entries) {
      if (it->is_symlink(ec)) continue;
      if (it->is_directory(ec)) {
        queue.push_back(it->path());
      } else if (it->is_regular_file(ec)) {
        const std::string file = it->path().string();
        if (HasExtensionIgnoringCase(file, ".eml")) return TreeKind::EML;
        if (!sawMBOX && MBOXAssetStore::IsMBOXFile(file) && fs::file_size(it->path(), ec) > 0) sawMBOX = true;
      }
    }
    ec.clear();
  }
  return sawMBOX ? TreeKind::MBOX : TreeKind::None;
}

OpenedSource Fail(int code, std::string error) {
  OpenedSource r;
  r.exitCode = code;
  r.error = std::move(error);
  return r;
}

}  // namespace

OpenedSource OpenSourceStore(const std::string& path, const std::string& accountsFolder,
                             const CancelablePtr& cancel) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return Fail(kExitSourceMissing, "The source " + path + " does not exist.");

  std::shared_ptr<IAssetStoreMutable> store;
  bool unrecognised = false;
  if (fs::is_regular_file(status)) {
    if (!MBOXAssetStore::IsMBOXFile(path))
      return Fail(kExitSourceMissing, "The source " + path + " is neither a folder nor an MBOX file.");
    store = std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX);
  } else {
    int storeType = kStoreTypeUndetermined;
    if (AppleMailStoreHelper::DetermineStoreType(path, cancel, storeType) == kProbeDatabaseUnusable)
      return Fail(kExitSourceMissing, "The Envelope Index database of the mail library " + path +
                                          " cannot be opened.");
    if (storeType == kStoreTypeAppleMailDB && !accountsFolder.empty())
      AppleMailStoreHelper::SetAccountsFolder(accountsFolder);
    // The factory turns any folder it does not recognise into a version-1 store: the EML and
    // MBOX trees are looked for first, and a version-1 store without a single mailbox means
    // nothing was found.
    const bool recognised = storeType == kStoreTypeAppleMailDB || storeType == kStoreTypeMailboxArchive ||
                            AppleMailStoreHelper::DetectMailboxLayout(path, cancel) != kLayoutUnknown;
    TreeKind tree = recognised ? TreeKind::None : ProbeMailTree(path);
    switch (tree) {
      case TreeKind::EML: store = std::make_shared<EMLAssetStore>(path, L"", 0, ":memory:"); break;
      case TreeKind::MBOX: store = std::make_shared<MBOXAssetStore>(path, L"", ":memory:", kStoreTypeMBOX); break;
      case TreeKind::None:
        store = AppleMailStoreHelper::CreateStore(path, L"", ":memory:", 0, cancel);
        if (!store) {
          if (cancel && cancel->IsCanceled()) return Fail(1, "Opening the source was cancelled.");
          return Fail(kExitSourceMissing, "The source " + path + " cannot be opened.");
        }
        unrecognised = !recognised;
        break;
    }
  }
  const int32_t opened = store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr);
  if (opened == kResultCancelled) return Fail(1, "Opening the source was cancelled.");
  if (opened != kResultSuccess) return Fail(kExitSourceMissing, "The source " + path + " cannot be opened.");
  if (unrecognised) {
    std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeRoot);
    if (!root || root->GetSubFolderCount() == 0) {
      store->Close(nullptr, nullptr);
      return Fail(kExitSourceMissing,
                  "No Apple Mail library, mailbox archive, EML or MBOX files were found in " + path + ".");
    }
  }
  OpenedSource r;
  r.store = store;
  return r;
}

}  // namespace corvane_export
