// corvane-dev am-walk: walks the messages of one mailbox of an Apple Mail library with an
// Envelope Index, in full or incrementally with a state file kept between runs.
#include <cstdio>
#include <filesystem>
#include <string>

#include "DevAppleMailDB.h"
#include "DevCommand.h"
#include "DevJSON.h"
#include "DevStreamFiles.h"
#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "core/io/DataStream.h"

using namespace CorvaneMIMEEngineCommon;
using corvane_dev::JSONString;

namespace {

// Streams one mailbox's messages as JSON lines, from a count line through one line per iterator
// result to an end line. Run opens the database store with the optional state file, finds the
// folder by UID and asks it for an iterator whose kind decides between a full and an incremental
// walk. Results are printed as they come, so a walk that ends with an error still has its earlier
// lines. The store is closed last, after the block around the walk has dropped its iterator.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev am-walk LIB --folder UID [--state FILE [--full]] [--accounts DIR]\n"
               "                          [--mime-dir DIR]\n\n"
               "Walks the messages of the folder with that UID. With --state the walk is incremental\n"
               "(deferred messages first, then the messages after the saved progress) and FILE keeps\n"
               "the progress between runs; --full walks every message with that state. Prints JSON\n"
               "lines: {\"count\": N, \"count_result\": R} first, one object per result (change,\n"
               "status, id, size, flags, item_id, preview, mime_file) and {\"end\": true,\n"
               "\"first\": F, \"last_error\": E, \"results\": N} last. --mime-dir writes each item's\n"
               "MIME text to DIR/N.eml (N counts from 1). Exits 1 when the store does not open or\n"
               "the folder is unknown, 2 when the walk ended with an error.\n");
  return code;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  std::string library, accounts, folderUid, state, mimeDir;
  bool full = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--accounts" && i + 1 < args.size())
      accounts = args[++i];
    else if (args[i] == "--folder" && i + 1 < args.size())
      folderUid = args[++i];
    else if (args[i] == "--state" && i + 1 < args.size())
      state = args[++i];
    else if (args[i] == "--mime-dir" && i + 1 < args.size())
      mimeDir = args[++i];
    else if (args[i] == "--full")
      full = true;
    else if (library.empty() && !args[i].starts_with("--"))
      library = args[i];
    else
      return Usage(stderr, 64);
  }
  if (library.empty() || folderUid.empty()) return Usage(stderr, 64);

  auto store = corvane_dev::OpenAppleMailDBStore(library, accounts, state);
  if (!store) return 1;
  std::shared_ptr<IAssetFolder> folder = store->RetrieveFolder(folderUid);
  if (!folder) {
    std::fprintf(stderr, "corvane-dev am-walk: no folder with the UID %s\n", folderUid.c_str());
    return 1;
  }
  // Kind 1 is the incremental walk and needs a state file; --full turns it back to 0, though the
  // store was still opened with that state. Without --state, --full changes nothing.
  const int kind = !state.empty() && !full ? 1 : 0;
  int lastError = 0;
  int first = 0;
  uint64_t results = 0;
  {
    std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(kind, nullptr, nullptr, nullptr);
    // A failing First does not return at once: its code is kept for the end line and the exit
    // status, and IsValid decides whether there is anything to walk.
    first = it->First();
    uint64_t count = 0;
    const int countResult = it->GetItemCount(&count);
    std::printf("{\"count\": %llu, \"count_result\": %d}\n", static_cast<unsigned long long>(count), countResult);
    while (it->IsValid()) {
      std::shared_ptr<IAssetQueryResult> result = it->GetCurrent();
      // Counted before the result is examined, so file numbers follow the printed result lines: if
      // result 2 of 3 is no email, the files are 1.eml and 3.eml.
      ++results;
      std::shared_ptr<IAsset> item = result ? result->GetAsset() : nullptr;
      auto email = std::dynamic_pointer_cast<IEmailAsset>(item);
      std::string mimeFile;
      if (email && !mimeDir.empty()) {
        mimeFile = (std::filesystem::path(mimeDir) / (std::to_string(results) + ".eml")).string();
        // CreateNewFile refuses an existing path and the || then skips WriteMIME, so a file from
        // an earlier run is not overwritten. Either failure shows as an empty mime_file and the
        // walk goes on.
        if (!corvane_dev::CreateNewFile(mimeFile) || !email->WriteMIME(MakeSharedFileData(mimeFile))) mimeFile.clear();
      }
      // Values of -1, 0 and empty strings stand in for a missing result or item, which keeps the
      // keys the same on each line.
      std::printf(
          "{\"change\": %d, \"status\": %d, \"id\": %s, \"size\": %llu, \"flags\": %d, \"item_id\": %s, "
          "\"preview\": %s, \"mime_file\": %s}\n",
          result ? result->GetChangeType() : -1, result ? result->GetStatus() : -1,
          JSONString(result ? result->GetAssetId() : std::string()).c_str(),
          static_cast<unsigned long long>(result ? result->GetAssetSize() : 0), item ? item->GetAssetFlags() : -1,
          JSONString(email ? email->GetItemId() : std::string()).c_str(),
          JSONString(item ? item->GetPreviewText() : std::wstring()).c_str(), JSONString(mimeFile).c_str());
      it->Increment();
    }
    lastError = it->GetLastError();
  }
  std::printf("{\"end\": true, \"first\": %d, \"last_error\": %d, \"results\": %llu}\n", first, lastError,
              static_cast<unsigned long long>(results));
  store->Close(nullptr, nullptr);
  // A result whose own status reports a failure does not change the exit status; only the codes of
  // First and GetLastError do.
  return first != 0 || lastError != 0 ? 2 : 0;
}

corvane_dev::DevCommandRegistrar reg({"am-walk", "walk one mailbox of an Apple Mail library with a database", Run});

}  // namespace
