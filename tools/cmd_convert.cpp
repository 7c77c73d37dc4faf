// corvane-dev convert: copies every message of one mail file store into another, folder by
// folder, the way an export fills its output store.
#include <cstdio>

#include "DevCommand.h"
#include "DevMailStores.h"
#include "core/model/FolderWalk.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Parses the arguments, opens both stores, then walks each source root parents first and passes
// the readable messages one by one to the target folder mapped for the current source folder. A
// message that cannot be read or written is reported on standard error and counted, and the walk
// goes on, so the two counters decide the exit code at the end. The target is closed before the
// source it was filled from.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev convert [--from eml|mbox|applemail] SRC --to mbox|applemail|eml OUT\n\n"
               "Reads SRC (an EML folder tree, an MBOX store or an Apple Mail mailbox archive; without\n"
               "--from any source, opened as corvane-export opens it) and writes its folders and messages into OUT as MBOX files,\n"
               "a mailbox archive or an EML tree (OUT and its parents are created). Prints\n"
               "\"written N\" and \"failed M\". Exits 1 when a store cannot be opened or a message\n"
               "could not be read or written.\n");
  return code;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  corvane_dev::MailStoreKind from = corvane_dev::MailStoreKind::Unknown, to = from;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing --from or --to with no value fails this test, falls through to the dash check and
    // ends as a usage error.
    if ((args[i] == "--from" || args[i] == "--to") && i + 1 < args.size()) {
      (args[i] == "--from" ? from : to) = corvane_dev::ParseMailStoreKind(args[i + 1]);
      // An unknown kind name is refused here, so after the loop Unknown can only mean that the
      // option was not given.
      if ((args[i] == "--from" ? from : to) == corvane_dev::MailStoreKind::Unknown) return Usage(stderr, 64);
      ++i;
    } else if (args[i].rfind("-", 0) == 0) {
      return Usage(stderr, 64);
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.size() != 2 || to == corvane_dev::MailStoreKind::Unknown) return Usage(stderr, 64);
  OpenedSource source;
  if (from == corvane_dev::MailStoreKind::Unknown) {
    source = corvane_dev::OpenSourceAsFronts(paths[0], "convert");
  } else if (std::shared_ptr<AssetStoreBase> store = corvane_dev::OpenMailStore(from, paths[0], false, "convert")) {
    source.stores.push_back(store);
  }
  if (!source.Opened()) return 1;
  std::shared_ptr<AssetStoreBase> target = corvane_dev::OpenMailStore(to, paths[1], true, "convert");
  // The source is open by now and has to be closed on this early return too.
  if (!target) {
    source.Close();
    return 1;
  }

  uint64_t written = 0, failed = 0;
  for (const auto& root : source.Roots())
  WalkPreOrder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
    std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    // A folder without an iterator adds nothing to either counter, but its subfolders are still
    // visited.
    if (!it) return WalkStep::Descend;
    std::shared_ptr<IAssetFolderMutable> output;
    for (it->First(); it->HasCurrent(); it->Increment()) {
      std::shared_ptr<IAssetQueryResult> result = it->GetCurrent();
      std::shared_ptr<IAsset> asset = result ? result->GetAsset() : nullptr;
      // An asset alone is not enough: an item whose status is not kQueryStatusRead counts as
      // failed even if it carries one.
      if (!asset || result->GetStatus() != kQueryStatusRead) {
        std::fprintf(stderr, "ERROR: an item of %s could not be read\n",
                     CorvaneStringUtilities::WStringToUTF8(folder->GetFullPath()).c_str());
        ++failed;
        continue;
      }
      // When mapping fails, output stays null, so the next message of the folder tries again and
      // each one that finds no folder is counted as failed.
      if (!output) {  // folders are made only for folders that hold messages
        output = target->MapAssetFolder(folder, true);
        if (output) output->BeginAddAssets(folder, nullptr, nullptr);
      }
      AssetWriteResult r = output ? output->AddAsset(asset, nullptr, nullptr, nullptr, result->GetAssetId())
                                  : AssetWriteResult{AssetWriteFailed, ""};
      if (r.code == AssetWritten || r.code == AssetWrittenWithWarning) {
        ++written;
      } else {
        std::fprintf(stderr, "ERROR: writing an item of %s failed (code %d) %s\n",
                     CorvaneStringUtilities::WStringToUTF8(folder->GetFullPath()).c_str(), r.code, r.message.c_str());
        ++failed;
      }
    }
    // Ends the batch begun with the folder's first readable message; without such a message there
    // is none to end.
    if (output) output->EndAddAssets(folder, nullptr, nullptr);
    return WalkStep::Descend;
  });
  target->Close(nullptr, nullptr);
  source.Close();
  std::printf("written %llu\nfailed %llu\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

corvane_dev::DevCommandRegistrar reg({"convert", "copy the messages of an EML, MBOX or mailbox-archive store into another", Run});

}  // namespace
