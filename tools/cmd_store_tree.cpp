// corvane-dev store-tree: opens a mail file store and prints its folder tree with counts.
#include <cstdio>

#include "DevCommand.h"
#include "DevMailStores.h"
#include "core/model/FolderWalk.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Hands back the code it was given, so Run can print and leave in one statement: 0 on stdout for
// requested help, 64 on stderr for bad arguments.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev store-tree [--type eml|mbox|applemail] PATH\n\n"
               "Opens PATH as an EML folder tree, an MBOX store or an Apple Mail mailbox archive\n"
               "(without --type: as corvane-export opens it, every store of the source) and prints\n"
               "one line per folder, parents first:\n\n"
               "  FULL-PATH<TAB>MESSAGES<TAB>FAILED\n\n"
               "after a first line \"store<TAB>TYPE<TAB>DISPLAY-NAME\". MESSAGES counts the items read,\n"
               "FAILED those that could not be read. Exits 1 when the store cannot be opened or an\n"
               "item failed.\n");
  return code;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  std::string path;
  corvane_dev::MailStoreKind kind = corvane_dev::MailStoreKind::Unknown;
  if (args.size() == 3 && args[0] == "--type") {
    kind = corvane_dev::ParseMailStoreKind(args[1]);
    // Unknown also stands for "no --type given" further down, so an unrecognised type word has to
    // stop here; otherwise it would silently be opened as if --type were absent.
    if (kind == corvane_dev::MailStoreKind::Unknown) return Usage(stderr, 64);
    path = args[2];
  } else if (args.size() == 1 && args[0].rfind("-", 0) != 0) {
    path = args[0];
  } else {
    return Usage(stderr, 64);
  }
  OpenedSource source;
  if (kind == corvane_dev::MailStoreKind::Unknown) {
    source = corvane_dev::OpenSourceAsFronts(path, "store-tree");
  } else if (std::shared_ptr<AssetStoreBase> store = corvane_dev::OpenMailStore(kind, path, false, "store-tree")) {
    source.stores.push_back(store);
  }
  if (!source.Opened()) return 1;
  // The header line describes the main store alone, while the walk below covers every root the
  // source returns.
  const std::shared_ptr<IAssetStoreMutable> store = source.MainStore();
  std::printf("store\t%d\t%s\n", store->GetStoreType(),
              CorvaneStringUtilities::WStringToUTF8(store->GetDisplayName()).c_str());
  uint64_t failedTotal = 0;
  for (const auto& root : source.Roots())
  WalkPreOrder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
    uint64_t messages = 0, failed = 0;
    if (std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr)) {
      for (it->First(); it->HasCurrent(); it->Increment()) {
        std::shared_ptr<IAssetQueryResult> result = it->GetCurrent();
        // An item counts as read only if it has a result, a read status and an asset; every other
        // position counts as failed. Five positions with one null result print 4 and 1, so the two
        // columns add up to the positions visited.
        if (result && result->GetStatus() == kQueryStatusRead && result->GetAsset()) ++messages;
        else ++failed;
      }
    }
    // Summed over all folders and roots, because the exit status depends on the total and not on
    // the last folder.
    failedTotal += failed;
    std::printf("%s\t%llu\t%llu\n", CorvaneStringUtilities::WStringToUTF8(folder->GetFullPath()).c_str(),
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(failed));
    // Failed items do not cut the walk short: the folders below are still visited and printed.
    return WalkStep::Descend;
  });
  source.Close();
  return failedTotal == 0 ? 0 : 1;
}

corvane_dev::DevCommandRegistrar reg({"store-tree", "print the folder tree of an EML, MBOX or mailbox-archive store", Run});

}  // namespace
