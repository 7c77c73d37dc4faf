// corvane-dev am-tree: the folder tree of an Apple Mail library with an Envelope Index.
#include <cstdio>
#include <string>

#include "DevAppleMailDB.h"
#include "DevCommand.h"
#include "DevJSON.h"
#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/EMLXEmailAsset.h"

using namespace CorvaneMIMEEngineCommon;
using corvane_dev::JSONString;

namespace {

// Prints a library's folder tree by one of two routes, picked in Run by the detected store type.
// The two folder-layout types go to RunLayout, which opens a store through the factory; any other
// type goes to the database store. Each route fetches the root mail folder, walks it recursively
// and closes the store after printing. Plain text shares PrintText, while the JSON has a builder
// for each route, since layout mailboxes also list what their iterator yields.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev am-tree LIB [--accounts DIR] [--json]\n\n"
               "Opens the library's Envelope Index read-only and prints its folder tree, one folder a\n"
               "line, indented by depth: name, path, type, count (-1 when never counted) and UID,\n"
               "separated by tabs. --json prints one object instead: version, uuid, account_names\n"
               "and tree (name, path, full_path, type, count, mailbox_rowid, uid, source_id,\n"
               "children). The accounts database is looked up in DIR (default: the home\n"
               "directory's Library/Accounts). Exits 1 (with \"open=N\" on standard error) when the\n"
               "store does not open.\n\n"
               "A library without an Envelope Index (the folder layouts of versions 1 and 2) is\n"
               "opened through the store factory; --json then prints store_type and tree, whose\n"
               "mailboxes also list \"files\" (the paths their iterator yields) and \"failed\" (the\n"
               "results without an item).\n");
  return code;
}

// Prints a folder before its subfolders, so a line's parent is the nearest line above with less
// indent. The width argument pads an empty string: depth 0 gives no blanks, depth 2 gives four.
void PrintText(const std::shared_ptr<IAssetFolder>& folder, int depth) {
  std::printf("%*s%s\t%s\t%d\t%lld\t%s\n", depth * 2, "",
              CorvaneStringUtilities::WStringToUTF8(folder->GetDisplayName()).c_str(), folder->GetFolderPath().c_str(),
              folder->GetFolderType(), static_cast<long long>(folder->GetItemCount()), folder->GetFolderUID().c_str());
  for (const auto& child : folder->GetSubFolders()) PrintText(child, depth + 1);
}

// Builds the object depth first, with the children's text nested inside the parent's. A folder
// that is not an AppleMailAssetFolderSQLITE fails the cast and gets mailbox_rowid 0 and an empty
// source_id, so every object has the same keys.
std::string TreeJSON(const std::shared_ptr<IAssetFolder>& folder) {
  auto mailbox = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(folder);
  std::string out =
      "{\"name\": " + JSONString(folder->GetDisplayName()) + ", \"path\": " + JSONString(folder->GetFolderPath()) +
      ", \"full_path\": " + JSONString(folder->GetFullPath()) +
      ", \"type\": " + std::to_string(folder->GetFolderType()) +
      ", \"count\": " + std::to_string(folder->GetItemCount()) +
      ", \"mailbox_rowid\": " + std::to_string(mailbox ? mailbox->GetMailboxRowId() : 0) +
      ", \"uid\": " + JSONString(folder->GetFolderUID()) +
      ", \"source_id\": " + JSONString(mailbox ? mailbox->GetSourceIdentifier() : std::string()) + ", \"children\": [";
  bool first = true;
  for (const auto& child : folder->GetSubFolders()) {
    out += first ? "" : ", ";
    out += TreeJSON(child);
    first = false;
  }
  return out + "]}";
}

// The folder-layout stores: the tree with what each mailbox's iterator yields.
std::string LayoutTreeJSON(const std::shared_ptr<IAssetFolder>& folder) {
  std::string out = "{\"name\": " + JSONString(folder->GetDisplayName()) +
                    ", \"path\": " + JSONString(folder->GetFolderPath()) +
                    ", \"full_path\": " + JSONString(folder->GetFullPath()) +
                    ", \"type\": " + std::to_string(folder->GetFolderType()) +
                    ", \"count\": " + std::to_string(folder->GetItemCount());
  // Only folders of this class get the files and failed keys; for others the keys are absent, not
  // empty.
  if (auto mailbox = std::dynamic_pointer_cast<AppleMailAssetFolderV1>(folder)) {
    std::string files;
    int failed = 0;
    // Kind 0 is also what am-walk passes for a full walk.
    auto it = mailbox->CreateAssetIterator(0, nullptr, nullptr, nullptr);
    for (it->First(); it->IsValid(); it->Increment()) {
      auto result = it->GetCurrent();
      auto item = result ? std::dynamic_pointer_cast<EMLXEmailAsset>(result->GetAsset()) : nullptr;
      // A missing result, an item that is not an EMLXEmailAsset and a status other than read all
      // count as failed. The continue still runs Increment, so one failed message does not stop
      // the walk. With three results, of which the second has no item and the others are read,
      // files holds two paths and failed is 1.
      if (!item || result->GetStatus() != kQueryStatusRead) {
        ++failed;
        continue;
      }
      files += (files.empty() ? "" : ", ") + JSONString(item->GetPath());
    }
    out += ", \"files\": [" + files + "], \"failed\": " + std::to_string(failed);
  }
  out += ", \"children\": [";
  bool first = true;
  for (const auto& child : folder->GetSubFolders()) {
    out += first ? "" : ", ";
    out += LayoutTreeJSON(child);
    first = false;
  }
  return out + "]}";
}

int RunLayout(const std::string& library, bool json) {
  auto store = AppleMailStoreHelper::CreateStore(library, L"", "", 0, nullptr);
  // When the factory gives no store, 2 stands in for the open status, so both failures take the
  // same exit below and print open=2 or the store's own code.
  const int32_t opened = store ? store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr) : 2;
  if (opened != 0) {
    std::fprintf(stderr, "open=%d\n", opened);
    return 1;
  }
  std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeMail);
  if (json)
    std::printf("{\"store_type\": %d, \"tree\": %s}\n", store->GetStoreType(), LayoutTreeJSON(root).c_str());
  else
    PrintText(root, 0);
  store->Close(nullptr, nullptr);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  std::string library, accounts;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--accounts" && i + 1 < args.size())
      accounts = args[++i];
    else if (args[i] == "--json")
      json = true;
    else if (library.empty() && !args[i].starts_with("--"))
      library = args[i];
    else
      return Usage(stderr, 64);
  }
  if (library.empty()) return Usage(stderr, 64);

  int storeType = kStoreTypeUndetermined;
  // The returned status is not looked at: the type alone picks the route, and a type still
  // undetermined goes on to the database store, whose failure to open ends the command with 1.
  AppleMailStoreHelper::DetermineStoreType(library, nullptr, storeType);
  if (storeType == kStoreTypeAppleMailV1 || storeType == kStoreTypeAppleMailV2) return RunLayout(library, json);
  auto store = corvane_dev::OpenAppleMailDBStore(library, accounts, "");
  if (!store) return 1;
  std::shared_ptr<IAssetFolder> root = store->GetRootFolder(kFolderTypeMail);
  if (!json) {
    PrintText(root, 0);
  } else {
    std::string names;
    // Joins the pairs as members of one JSON object, with the folder as key and the account name
    // as value; no pairs give an empty object.
    for (const auto& [folder, name] : store->GetAccountNamesByFolder())
      names += (names.empty() ? "" : ", ") + JSONString(folder) + ": " + JSONString(name);
    std::printf("{\"version\": %d, \"uuid\": %s, \"account_names\": {%s}, \"tree\": %s}\n", store->GetLibraryVersion(),
                JSONString(store->GetDatabaseUUID()).c_str(), names.c_str(), TreeJSON(root).c_str());
  }
  store->Close(nullptr, nullptr);
  return 0;
}

corvane_dev::DevCommandRegistrar reg({"am-tree", "print the folder tree of an Apple Mail library",
                                      Run});

}  // namespace
