#pragma once
// The one opening of a source for every front (the window, corvane-export, corvane-dev): which
// stores read the folder or file (a PST or OST file, an Apple Mail library with an Envelope
// Index, a mailbox archive, a folder-layout library of version 1 or 2, an EML tree or MBOX files,
// and the contacts and calendar files of a folder), the listings they share, the accounts note,
// the refusal of one mailbox folder, the libraries below and the census of what no store claims.
// A front that decided any of it itself would read, count or skip what the other does not.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

enum class SourceOpenFailure {
  kNone,
  kMissing,    // does not exist, is no source, or does not open: `failureReason` says which
  kCancelled,  // the opening was stopped
};

struct OpenedSource {
  std::string path;  // the source as given (a link is read as its target)
  // Every open store of the source, the main one first (a folder may hold mail, contacts and
  // calendar files, each read by its own store; the census adds the stores of what it found).
  std::vector<std::shared_ptr<IAssetStoreMutable>> stores;
  // Notes for the log, one line each (a library whose accounts folder is not there).
  std::vector<std::wstring> notes;
  // What the source's reading leaves aside (a library below it read without its Envelope
  // Index): warnings of the source, for --list, the window and the export alike.
  std::vector<std::wstring> warnings;
  // The main store's folders count bytes, not items (mbox files, archives): progress in bytes.
  bool countsBytes = false;
  int32_t storeType = -1;  // the main store's type
  // What the census found that no store of the source reads: the paths, and how many folders
  // of their own they were put in ("Found elsewhere in the source").
  std::vector<std::string> found;
  // The source is one mailbox folder of a library: why its messages are named, not read, and
  // what to choose instead; empty otherwise.
  std::string oneMailbox;
  // The library check's finding (kLibraryFound ...): the window words its alerts after it.
  int libraryCheck = 0;
  SourceOpenFailure failure = SourceOpenFailure::kNone;
  std::string failureReason;  // for the user, one sentence

  bool Opened() const { return failure == SourceOpenFailure::kNone && !stores.empty(); }
  std::shared_ptr<IAssetStoreMutable> MainStore() const { return stores.empty() ? nullptr : stores.front(); }
  // The root folder of every store, in store order.
  std::vector<std::shared_ptr<IAssetFolder>> Roots() const;
  // Closes every store (once; the stores stay listed).
  void Close();
};

// `accountsFolder` (may be empty) is where a library's accounts database lives. `presenter`
// (may be empty) hears what is being read. Never throws: a damaged source is a failure with its
// reason.
OpenedSource OpenSource(const std::string& path, const std::string& accountsFolder, const CancelablePtr& cancel,
                        const PresenterPtr& presenter = nullptr);

// A folder's one count (CountFolderItems) as taken: -1 when unknown, `error` saying why when it
// could not be counted (empty for a count a stop ended).
struct TakenCount {
  int64_t count = -1;
  std::string error;
};

// Where a front keeps the counts it took, by folder; null for a folder it did not count.
using TakenCounts = std::function<const TakenCount*(const IAssetFolder&)>;

// Which folders of an opened source an export reads.
struct FolderChoice {
  enum class Mode { kAll, kPaths, kTicked } mode = Mode::kAll;
  // kPaths: full paths as --list prints them (control characters escaped or not) or folder
  // identifiers; each names every folder of that path in every store, and the folders below.
  std::vector<std::string> paths;
  // kTicked: the folders the user ticked (the window's tree).
  std::function<bool(const std::shared_ptr<IAssetFolder>&)> ticked;
  // A folder that holds nothing and has no non-empty folder below is left out.
  bool ignoreEmptyFolders = false;
  // The one count of a folder where the front took it already (the window's tree, counted on its
  // load's thread): asked in place of counting again; empty, or null for a folder, counts it.
  TakenCounts counted;
  // The front's stop (may be empty): heeded by the counts ignoreEmptyFolders takes and between
  // folders; a stop ends the choice with nothing chosen (FolderSelectionResult::stopped).
  CancelablePtr cancel;
};

struct FolderSelectionResult {
  std::vector<std::shared_ptr<IAssetFolder>> folders;  // in export order, each once
  std::string missing;  // kPaths: the first path that names no folder (then `folders` is empty)
  bool stopped = false;  // the choice's cancel stopped it (then `folders` is empty)
};

// Not read, its subfolders not read, or read through a fallback: the export names such a folder,
// so no choice leaves it out as empty.
bool FolderIsDamaged(IAssetFolder& folder);

// The one rule of "Ignore empty folders", for the export's choice and the window's tree alike: a
// folder stays when it holds items or may hold some (uncounted, -1), or is damaged. One that
// does not is still shown while a folder below it stays, but is not exported. `counted` (may be
// null): the folder's one count taken already, used in place of counting it again.
// `cancel` (may be empty) stops the count: the folder then stays (its count unknown), and the
// caller, which asked for the stop, heeds it.
bool StaysWhenEmptyIgnored(IAssetFolder& folder, const TakenCount* counted = nullptr,
                           const CancelablePtr& cancel = nullptr);

// One rule for every mode: a folder (a root too) is exported when it holds items or may hold
// some; a damaged one (not read, its subfolders not read, read through a fallback) always, so
// that the export names it; with ignoreEmptyFolders an empty folder is left out unless damaged.
FolderSelectionResult SelectExportFolders(const OpenedSource& source, const FolderChoice& choice);

// Folders deeper than this below the start are left out of a selection.
constexpr int kMaxSelectedFolderDepth = 256;

// The rule above for `start` and every folder below it, in pre-order; `ticked`, when given,
// leaves out the folders it answers false for (their subfolders are asked on their own);
// `counted`, when given, the counts taken already; `cancel`, when given, is heeded between
// folders and by the counts (a stopped collection answers part of the folders: the caller
// heeds its stop).
std::vector<std::shared_ptr<IAssetFolder>> CollectFoldersBelow(
    const std::shared_ptr<IAssetFolder>& start, bool ignoreEmptyFolders,
    const std::function<bool(const std::shared_ptr<IAssetFolder>&)>& ticked = nullptr,
    const TakenCounts& counted = nullptr, const CancelablePtr& cancel = nullptr);

// The folders a path or identifier names among the folders below `root`.
std::vector<std::shared_ptr<IAssetFolder>> FindFoldersByPath(const std::shared_ptr<IAssetFolder>& root,
                                                             const std::string& wanted);

}  // namespace CorvaneMIMEEngineCommon
