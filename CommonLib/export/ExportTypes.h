#pragma once
// What one export run is asked for and answers: the target format, the status and the item
// counts.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// Target formats as the wizard codes them.
enum ExportTargetFormat : int32_t {
  kTargetMailboxArchive = 1,
  kTargetArchivePackage = 2,
  kTargetEMLThunderbird = 3,
  kTargetMBOX = 6,
  kTargetEML = 7,
  kTargetPST = 10,
};

enum ExportStatus : int32_t {
  ExportSucceeded = 0,
  ExportCanceled = 1,
  ExportFailed = 2,
  ExportCompletedWithWarnings = 3,
};

inline constexpr size_t kNamedWarnedItems = 5;

// The test build's injected failures: called with the name of a point the run passes ("read"
// before each item is read, "log" before each entry, the steps of its end); a throw there
// stands for the allocation that fails at that point. Empty in every other build.
using ExportFaultHook = std::function<void(const char* point)>;

// A folder a run never began, a stop or an error having ended it before: its path as the log
// shows it, and its items (-1 when unknown).
struct FolderNotReached {
  std::wstring path;
  int64_t items = -1;
};

struct ExportResult {
  ExportStatus status = ExportSucceeded;
  int64_t processedCount = 0;  // items written
  int64_t failedCount = 0;     // items that failed
  int64_t skippedCount = 0;    // items the output does not take: not converted, named in the log
  // Of failedCount, the items written with a warning: the log counts them among the failed,
  // a front may show them apart.
  int64_t warnedCount = 0;
  // "PATH: reason" of each folder whose subfolders or items could not be read (a damaged
  // source); also named in the log.
  std::vector<std::wstring> unreadFolders;
  // "PATH: reason" of each source or folder read in part or through a fallback (its items
  // written, the damage named in the log): the run ends with warnings.
  std::vector<std::wstring> warnedFolders;
  // The first kNamedWarnedItems items written with a warning, each as one line of its preview
  // ("From : … Subject : …"); the log names them all.
  std::vector<std::wstring> warnedItems;
  // The log's reason for each of warnedItems, in the same order.
  std::vector<std::wstring> warnedItemReasons;
  // Why the output first refused to take what was written to it, with the system's reason
  // ("No space left on device"); also in the log. Empty when it never did.
  std::wstring outputFailure;
  // The log could not take every entry (out of memory while it was written), so it cannot name
  // every item: the run failed. The counts are whole all the same.
  bool logIncomplete = false;
  // The folders the run was given (a folder several stores read, mail and cards, is one), and
  // those it never began, in export order; empty when it began them all. After an error their
  // items are among the failed; after a stop they are not exported.
  int64_t foldersChosen = 0;
  std::vector<FolderNotReached> foldersNotReached;
  int32_t reserved = 0;
};

}  // namespace CorvaneMIMEEngineCommon
