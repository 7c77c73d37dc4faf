#include "export/ExportAssetFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/io/FilesAhead.h"
#include "core/model/ItemCancel.h"
#include "core/model/AssetTypes.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/Logger.h"
#include "core/text/ItemTexts.h"
#include "core/text/OutputNaming.h"
#include "export/WrittenFiles.h"
#include "applemail/AppleAssetFolder.h"
#include "formats/FileTreeAssetStore.h"
#include "formats/MBOXAssetFolder.h"

namespace CorvaneMIMEEngineCommon {

namespace {

std::wstring Rule(wchar_t c) { return std::wstring(70, c); }

// A text from the source (a file name, a subject, a reason that quotes them) within one log
// line: it stays on that line.
std::wstring Shown(const std::wstring& text) { return EscapeControlCharacters(text); }

// The item's name for a log line: an item already written or refused never fails on its name.
std::wstring LogName(IAsset& item) {
  try {
    return Shown(item.GetLogName());
  } catch (...) {
    // nothing lost: the line still says what became of the item and it is counted; only its
    // name is this placeholder.
    return L"(an item whose name cannot be read)";
  }
}

constexpr wchar_t kBlackSquare = L'\u25A0';

// The reason of an item written with a warning whose own reason could not be made.
constexpr wchar_t kWarningReasonNotMade[] = L"Written with a warning whose reason could not be made (out of memory)";

// A multi-line preview as one line: its lines joined with "  ", blank ones dropped.
std::wstring OneLine(const std::wstring& text) {
  std::wstring out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    const size_t first = line.find_first_not_of(L" \t");
    if (first != std::wstring::npos) {
      line = line.substr(first, line.find_last_not_of(L" \t") - first + 1);
      if (!out.empty()) out += L"  ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// A source folder's path as the log and the progress show it: one line, whatever its name holds.
std::wstring ShownPath(IAssetFolder& folder) { return Shown(folder.GetFullPath()); }

std::wstring StoreLocation(const std::shared_ptr<IAssetStore>& store) {
  return store ? PathStringToWString(store->GetLocation()) : std::wstring();
}

// Where a target's items are: a folder of files by its directory, or the single file it writes
// (its path in its store would name a folder below the store's that does not exist); any other
// by its store's location and its path there.
std::wstring SavedAs(IAssetFolderMutable& target) {
  if (auto* files = dynamic_cast<FileTreeAssetFolder*>(&target)) {
    const std::string single = files->GetSingleFilePath();
    return PathStringToWString(single.empty() ? files->GetFolderPath() + "/" : single);
  }
  return StoreLocation(target.GetAssetStore()) + target.GetFullPath();
}

// The folders in export order, those that stand for one place of one source gathered in the
// order they first come: a folder of files read by several stores (mail, contacts, calendars)
// is one folder of each store, and the log shows it as one. Two folders of one store are never
// gathered, even under one path (two accounts of one name).
std::vector<std::vector<std::shared_ptr<IAssetFolder>>> FoldersByPlace(
    const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
  std::vector<std::vector<std::shared_ptr<IAssetFolder>>> groups;
  std::map<std::pair<std::wstring, std::wstring>, size_t> groupOf;
  for (const auto& folder : folders) {
    if (!folder) continue;
    const std::shared_ptr<IAssetStore> store = folder->GetAssetStore();
    const auto key = std::make_pair(StoreLocation(store), folder->GetFullPath());
    if (const auto found = groupOf.find(key); found != groupOf.end()) {
      auto& group = groups[found->second];
      if (std::none_of(group.begin(), group.end(), [&](const auto& f) { return f->GetAssetStore() == store; })) {
        group.push_back(folder);
        continue;
      }
    }
    groupOf[key] = groups.size();
    groups.push_back({folder});
  }
  return groups;
}

// One run of the driver over its folders (RunExport around it makes the output folder, the
// log and the provider): the counts, the log and the state of the folder in hand.
class DriverRun {
 public:
  DriverRun(const PresenterPtr& presenter, const LoggerPtr& logger, const CancelablePtr& cancel,
            const std::shared_ptr<IOutputStoreProvider>& provider, int32_t iterationMode,
            bool keepFolderStructure, const ExportFaultHook& fault)
      : presenter_(presenter), logger_(logger), cancel_(cancel), provider_(provider),
        mailForm_(provider ? provider->GetMailForm() : MailForm::kNone),
        preparedFileFolder_(provider ? provider->GetPreparedFileFolder() : std::string()), iterationMode_(iterationMode),
        useDefaultFolder_(!keepFolderStructure), fault_(fault) {}

  // Runs one source folder under one section of the log: `parts` are that folder as each store
  // that reads it has it (its mail, its contacts, its calendars), walked one after the other,
  // their items counted together. False when the run must end after it; `partsDone` says how
  // many parts were taken up.
  bool ExportFolder(const std::vector<std::shared_ptr<IAssetFolder>>& parts, const int64_t& totalFolders,
                    int64_t& foldersDone, size_t& partsDone);
  // The folder the run walks after the parts of ExportFolder's next call (null after the last):
  // its walk may be read ahead while theirs ends.
  void SetFollowingFolder(std::shared_ptr<IAssetFolder> following) { following_ = std::move(following); }
  // Lets go of what the last walk handed on (its read-ahead's workers) once no folder follows.
  void EndHandOn() { handOn_.reset(); }
  // ExportFolder's work, which logs the folder's section; ExportFolder holds its lines (HoldLog).
  bool ExportFolderSection(const std::vector<std::shared_ptr<IAssetFolder>>& parts, const int64_t& totalFolders,
                         int64_t& foldersDone, size_t& partsDone);
  // ExportFolder threw (`reason`, empty when unknown): what the folder logged stays; the run
  // fails and ends there.
  void ErrorEndedFolder(const char* reason) noexcept;
  // After the output failed or an error ended the run in part `partAt` of groups[groupAt]: the
  // items it did not reach there and in the folders after it are known but not in the output,
  // so they count as failed (all of them first, then the log names each place with how many,
  // once for the parts of every kind it holds). A folder not reached that could not be read
  // is named as one not read, as its walk would have named it.
  void CountNotReached(const std::vector<std::vector<std::shared_ptr<IAssetFolder>>>& groups, size_t groupAt,
                       size_t partAt);
  // The places from groups[from] on, which the run ended (stopped, or ended by an error) before
  // it began: the result's list for the fronts, each with its items as CountNotReached counted
  // them (groupAt: the place it began with) or, after a stop, as far as they are known without
  // reading the source again.
  void ListNotReached(const std::vector<std::vector<std::shared_ptr<IAssetFolder>>>& groups, size_t from,
                      size_t groupAt) noexcept;
  // One step of the run's end (its last save, the output's finish, the check of the written
  // files, the summary) failed, out of memory as a rule: the run fails, its counts stay.
  void EndStepFailed(const char* step, const std::exception* e) noexcept;
  // Saves the batch an output keeps open across folders (a PST file's): the run's last save,
  // whether it ran to the end, stopped early or was cancelled. What it loses is counted.
  void EndOpenBatch();
  // The output puts what it held back in place; items it could not are counted as failed.
  void FinishOutput();
  // Every file the items counted as written went into is still where it was written, the same
  // file (not merely one of the same name): what was removed or replaced during the run is
  // counted as failed, named with the reason, and the run fails.
  void CheckWrittenFiles();
  void WriteSummary();

  // The test build's injected failure at a named point (ExportFaultHook); nothing otherwise.
  void Fault(const char* point) {
    if (fault_) fault_(point);
  }
  // The run's result, moved out (no copy of its lists to make at the end of the run).
  ExportResult TakeResult() {
    result.logIncomplete = logLost_;
    return std::move(result);
  }

  ExportResult result;

 private:
  struct FolderTally {
    int64_t processed = 0;
    int64_t failed = 0;
    int64_t skipped = 0;
  };
  // Items counted as written since the target's file was last saved: the current target's,
  // and the earlier targets' in the same file when its output keeps the batch open across
  // folders (HasUnsavedBatch).
  struct OpenBatch {
    int64_t written = 0;
    int64_t warned = 0;
    size_t named = 0;  // of `warned`, the items named in result.warnedItems
    int64_t writtenHere = 0;  // of `written`, the folder in hand's (its tally counts them)
    int64_t folders = 0;      // the source folders whose items it holds
    std::wstring firstFolder, lastFolder;  // the first and the last of them, as the log shows them
  };
  // What became of an item, as the counts know it.
  enum class ItemFate {
    kWritten,   // whole (or the item that filled its file)
    kWarned,    // written with a warning: counted among the failed too
    kNotTaken,  // the output has no place for its kind
    kEmpty,     // a source item that holds nothing to write: failed, the output lost nothing
    kFailed,    // not read, not placed, or not written: the run fails
    kLost,      // its write ended in a save that failed (BatchLost ends the run)
  };
  // The item in hand during one pass of the loop.
  struct ItemInHand {
    std::shared_ptr<IAssetQueryResult> query;
    std::shared_ptr<IAsset> asset;
    std::wstring loggedPreview;  // the item's summary as the log shows it before the write
    std::shared_ptr<IAssetFolderMutable> target;
  };
  // Where an item's pass ends: its size shown as progress or not (a query that failed or a
  // deleted item's has none to show), and whether the loop goes on.
  struct ItemEnd {
    bool progress = true;
    bool goOn = true;
  };

  void Brief(const std::wstring& text) { Enter(text, true); }
  void File(const std::wstring& text) { Enter(text, false); }
  void Enter(const std::wstring& text, bool toMemory) {
    Mark(text);
    if (!logger_) return;
    try {
      if (!holding_) {
        Fault("log");
        logger_->Log(text, toMemory, true);
        return;
      }
      held_.push_back(LogEntry{text, toMemory});
    } catch (const std::exception&) {
      LogLost();
    }
  }
  // What the log holds is written now: a save's marks must be in the file before the save
  // (a run killed while the file is written) and once it is on the disk.
  void FlushLog() {
    if (!logger_) return;
    try {
      logger_->Flush();
    } catch (const std::exception&) {
      LogLost();
    }
  }
  // An entry the log could not take (out of memory as it was made): the log can no longer name
  // every item, so the run fails and ends; what it counted stays counted.
  void LogLost() {
    logLost_ = true;
    ErrorEndsRun();
  }

  // The lines a folder's opening and closing log one after the other are held and written
  // together (one write for each run of them, not one per line): from the start of the folder
  // until its items are listed, and from the end of its items to its last line. What is held
  // is written before anything else can log (the source, the output), in the order logged.
  void HoldLog() { holding_ = true; }
  void ReleaseLog() {
    holding_ = false;
    WriteHeldLog();
  }
  void WriteHeldLog() {
    if (held_.empty()) return;
    std::vector<LogEntry> lines;
    lines.swap(held_);
    try {
      Fault("log");
      logger_->LogEntries(lines.data(), lines.size());
    } catch (const std::exception&) {
      LogLost();
    }
  }
  // What the closing words point to: the words the log's lines begin with.
  void Mark(const std::wstring& text) {
    if (text.rfind(L"ERROR", 0) == 0) loggedError_ = true;
    else if (text.rfind(L"WARNING", 0) == 0) loggedWarning_ = true;
  }
  void Fail() { result.status = ExportFailed; }
  // An error no item or folder could take (out of memory while the log is written, a damaged
  // store that throws outside any item): the run fails and ends, and the items it does not
  // reach count as failed.
  void ErrorEndsRun();
  // The first refusal of the output is kept for the fronts, which print it.
  void OutputFailed(const std::wstring& reason) {
    if (result.outputFailure.empty()) result.outputFailure = reason;
  }
  // The output disk itself failed (no space, read-only, an I/O error): every later write would
  // fail the same way, so the run ends after the item in hand and the items it does not reach
  // count as failed (CountNotReached).
  void OutputDiskFailed(const std::wstring& reason) {
    Brief(L"ERROR : The output disk failed, the run ends: " + reason);
    OutputFailed(reason);
    notReachedAfter_ = L"the output failed";
    endRun_ = true;
    Fail();
  }
  // An output file or folder that could not be made for the item in hand (`thrown`: the
  // provider's reason). The disk's own failures end the run; any other fails this item and
  // the later ones meant for the same place, which is not tried again.
  ItemEnd TargetFailed(const std::shared_ptr<IAssetFolder>& folder, IAsset& item, const OutputTargetError& thrown);
  // A warning never hides an earlier failure, nor a stop.
  void Warn() {
    if (result.status != ExportFailed && result.status != ExportCanceled) result.status = ExportCompletedWithWarnings;
  }
  // Names the item that failed (a file item by its source file), so the log says which one
  // even when its summary holds nothing.
  void NameFailedItem(IAsset& item) { File(L"ERROR : The item that failed: " + LogName(item)); }
  // An item that failed before its object was made (its reading threw, or the source gave
  // nothing): named by its place in the folder, so no line of the item before it stands for it.
  void NameUnreadItem() {
    File(L"ERROR : The item that failed: item " + std::to_wstring(reached_) + L" of folder \"" + FolderShown() +
         L"\", which could not be read");
  }
  // The path of the folder in hand as the log shows it, made once.
  const std::wstring& FolderShown() {
    if (folderShown_.empty() && folder_) folderShown_ = ShownPath(*folder_);
    return folderShown_;
  }
  bool Canceled() { return cancel_ && cancel_->IsCanceled(); }
  // A folder of the source that could not be read whole: named with its path and the reason,
  // counted, and the run goes on with the other folders.
  void FolderNotRead(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& reason) {
    const std::wstring entry = ShownPath(*folder) + L": " + Shown(reason);
    Fail();
    // The stores that read one tree (mail, contacts, calendars) each meet a folder that
    // cannot be read: it is named once.
    if (std::find(result.unreadFolders.begin(), result.unreadFolders.end(), entry) != result.unreadFolders.end())
      return;
    Brief(L"ERROR : Folder not read: " + entry);
    result.unreadFolders.push_back(entry);
  }
  // A folder or source read in part or through a fallback: named with the reason, counted,
  // its items exported as far as they could be read.
  void ReadWithWarning(const std::wstring& where, const std::wstring& reason) {
    const std::wstring entry = Shown(where) + L": " + Shown(reason);
    Warn();
    // A folder that several stores read (a found folder of cards and events) says so once.
    if (std::find(result.warnedFolders.begin(), result.warnedFolders.end(), entry) != result.warnedFolders.end())
      return;
    Brief(L"WARNING : Read with a warning: " + entry);
    result.warnedFolders.push_back(entry);
  }
  // The store's warnings not named yet.
  void StoreWarnings(const std::shared_ptr<IAssetStore>& store) {
    if (!store) return;
    const std::vector<std::wstring> warnings = store->GetReadWarnings();
    size_t& named = storeWarningsNamed_[store.get()];
    for (; named < warnings.size(); ++named) ReadWithWarning(StoreLocation(store), warnings[named]);
  }
  // An item the output does not take: named with the reason, counted, and the run can no
  // longer count as a full success.
  void NotTaken(const std::wstring& reason, IAsset& item) {
    Count(ItemFate::kNotTaken);
    Brief(L"WARNING : " + Shown(reason) + L": " + LogName(item));
  }

  // How one store's part of a folder ended.
  enum class PartEnd {
    kNotWalked,  // its items could not be listed (named in the log), nothing walked
    kWalked,
    kRunEnds,    // walked, and the run ends with it
  };
  PartEnd ExportPart(const std::shared_ptr<IAssetFolder>& folder, const std::shared_ptr<IAssetFolder>& next,
                     const int64_t& totalFolders, int64_t& foldersDone);
  // A selected folder without items is still written: its own folder in the output, empty. (One
  // whose items the output does not take stays out, as they do; the log names them.)
  void WriteFolderWithoutItems(const std::shared_ptr<IAssetFolder>& folder);
  // One pass of the item loop, in steps: reading, routing, writing and tallying, then the step
  // over; false stops the loop.
  bool ExportItem(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& it);
  bool ExportItemSteps(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& it);
  // Each step answers where the item's pass ends, or nothing to go on to the next step.
  std::optional<ItemEnd> ReadItem(IAssetIterator& it, ItemInHand& item);
  std::optional<ItemEnd> RouteItem(const std::shared_ptr<IAssetFolder>& folder, ItemInHand& item);
  // The target's batch takes the item: a new target ends the batch of the one before. A
  // failure here ends the run before this item.
  std::optional<ItemEnd> EnterTarget(const std::shared_ptr<IAssetFolder>& folder, ItemInHand& item);
  ItemEnd WriteItem(const std::shared_ptr<IAssetFolder>& folder, ItemInHand& item);
  // Logs and counts what the output answered; false when the run must end after the item.
  bool TallyWrite(const ItemInHand& item, const AssetWriteResult& written);
  // An item that failed with an exception (`e`: null when it was not a std::exception).
  ItemEnd ItemFailed(const ItemInHand& item, const std::exception* e);
  // The run was stopped while the item was being converted (RunCanceled): it is not written
  // and, like the items the stop leaves unreached, not counted; the log names it.
  ItemEnd ItemCanceled(const ItemInHand& item);
  // The one step over an item, whatever became of it.
  bool StepOver(IAssetIterator& it, const ItemInHand& item, ItemEnd end);
  // The one place an item's fate raises the run's counts, the folder's tally and the open
  // batch (`item`: the one written with a warning, named in the summary's short list).
  // `item` (by `name`, its summary, when given) and `reason` name an item written with a
  // warning in the result's short list.
  void Count(ItemFate fate, IAsset* item = nullptr, const std::wstring& reason = std::wstring(),
             const std::wstring& name = std::wstring());
  void LogItemException(const std::exception* e);
  // The folder in hand among those whose items the open batch holds (before its first one).
  void NoteInBatch();
  // Ends the batch of the current target and logs where its items went; a target whose file
  // keeps the batch open becomes the one that holds it.
  void EndTarget(const std::shared_ptr<IAssetFolder>& folder);
  // After the current target ended its batch: the open batch is saved, or held by it.
  void BatchEnded(const std::shared_ptr<IAssetFolderMutable>& target);
  // Saves the open batch that batchTarget_ holds (when another file takes the next item, or
  // at the end of the run); a save that fails is BatchLost and rethrown.
  void SaveOpenBatch(const std::shared_ptr<IAssetFolder>& folder);
  // After an exception: ends the open batch so that what was written is kept; a second
  // failure there changes nothing more.
  void EndTargetQuietly(const std::shared_ptr<IAssetFolder>& folder);
  // The target's file could not be saved: the items of the open batch (and `inHand`, the item
  // whose write ended in the failed save, not counted yet) are not in the file. They move from
  // written to failed, the log names them, and the run ends as failed.
  void BatchLost(const std::shared_ptr<IAssetFolder>& folder, const std::shared_ptr<IAssetFolderMutable>& target,
                 const std::exception& error, int64_t inHand);
  // The log's marks of where the saves of a file that saves in batches fall: a save begun
  // takes the items written above its line, and once a save is said to be on the disk every
  // item written above its "begun" line is in the file. A killed run's log thus tells which of
  // its items the file holds.
  int64_t MarkSaveBegun(const std::shared_ptr<IAssetFolderMutable>& target);
  void MarkSaveOnDisk(const std::shared_ptr<IAssetFolderMutable>& target, int64_t mark);
  // What the target's saves hold after an item (its answer): the open items a save took
  // begin one, and the saves it says are on the disk leave the batch, each marked in the log.
  void SavesAnswered(const std::shared_ptr<IAssetFolderMutable>& target, const AssetWriteResult& written);
  // The target's file saved everything it took (the end of a batch, a save of the open batch).
  void AllSaved(const std::shared_ptr<IAssetFolderMutable>& target);

  PresenterPtr presenter_;
  LoggerPtr logger_;
  bool holding_ = false;  // Brief and File hold their lines (HoldLog)
  std::vector<LogEntry> held_;
  CancelablePtr cancel_;
  std::shared_ptr<IOutputStoreProvider> provider_;
  const MailForm mailForm_;  // what every walk's workers prepare
  const std::string preparedFileFolder_;  // where they may write message files ahead
  int32_t iterationMode_;
  bool useDefaultFolder_;

  bool haveStore_ = false;
  // The source whose section the log is in (the stores of one source share its location).
  std::wstring previousLocation_;
  std::shared_ptr<IAssetFolderMutable> target_;
  // The target whose file holds the open batch after its own batch ended unsaved.
  std::shared_ptr<IAssetFolderMutable> batchTarget_;
  std::shared_ptr<IAssetFolder> folder_;  // the source folder in hand, or the last one
  std::shared_ptr<IAssetFolder> following_;  // the folder after the parts in hand (SetFollowingFolder)
  // What the last walk that ran to its end handed on, for the next walk (IAssetIterator::HandOn).
  std::shared_ptr<WalkHandOn> handOn_;
  std::wstring folderShown_;              // its path as the log shows it, once asked
  FolderTally tally_;
  // The items of the open batch by the saves of its file that hold them, as the file's answers
  // (AssetWriteResult::saves) said: those in a save begun and not yet on the disk, each save
  // with the number of its last item in the file and its mark in the log; and those in no save
  // yet, the last of them numbered lastNumber_ (0 while none is numbered: a file that does not
  // save in batches, whose batch's end saves it).
  struct SaveUnderWay {
    uint64_t through = 0;
    int64_t mark = 0;
    OpenBatch items;
  };
  std::deque<SaveUnderWay> saving_;
  OpenBatch open_;
  uint64_t lastNumber_ = 0;
  // Empties the open batch (saved or lost).
  void ClearBatch() {
    saving_.clear();
    open_ = OpenBatch();
    lastNumber_ = 0;
  }
  bool endRun_ = false;
  std::map<const IAssetStore*, size_t> storeWarningsNamed_;
  bool loggedError_ = false;
  bool loggedWarning_ = false;
  // Why the run ended before its last folders ("the output failed", "an error ended the run"):
  // their items count as failed (CountNotReached). Empty while the run goes on or was stopped.
  const wchar_t* notReachedAfter_ = nullptr;
  // The reason an item written with a warning is named with when its own cannot be made (out of
  // memory): made before any item, so that naming it then needs no memory of its own.
  const std::wstring reasonNotMade_ = kWarningReasonNotMade;
  // CountNotReached's count of each place from the one in hand on (-1 unknown).
  std::vector<int64_t> notReachedItems_;
  // Entries the log could not take (LogLost).
  bool logLost_ = false;
  // Items whose fate raised a count (Count): an item's pass that throws is counted by the
  // count it has not raised yet.
  int64_t counted_ = 0;
  ExportFaultHook fault_;
  // Source folders whose place in the output could not be made, and target folders that
  // cannot take items (their files cannot be made): why, said once; their items fail.
  std::map<std::shared_ptr<IAssetFolder>, std::wstring> unmadeTargets_;
  std::map<std::shared_ptr<IAssetFolderMutable>, std::wstring> unusableTargets_;
  // The files items were written into (the item's own file, or its folder's, or the target
  // store's), each as it was when first written, with the items counted as written there.
  WrittenFiles writtenFiles_;
  void NoteWrittenFile(const ItemInHand& item, const AssetWriteResult& written);
  int64_t reached_ = 0;        // items of the folder in hand the loop took up, whatever became of them
  int64_t savesBegun_ = 0;     // the saves the log marked, numbered from 1
};

bool SavesInBatches(const std::shared_ptr<IAssetFolderMutable>& target) {
  try {
    return target && target->SavesInBatches();
  } catch (...) {
    // nothing lost: only the log's marks of the saves are left out; the items are counted.
    return false;
  }
}

std::wstring SavedFile(const std::shared_ptr<IAssetFolderMutable>& target) {
  return Shown(StoreLocation(target->GetAssetStore()));
}

// A mark that cannot be made never keeps a save from its file: the log lacks it, and says so
// by failing the run (LogLost).
int64_t DriverRun::MarkSaveBegun(const std::shared_ptr<IAssetFolderMutable>& target) {
  if (!SavesInBatches(target)) return 0;
  const int64_t mark = ++savesBegun_;
  try {
    File(L"Save " + std::to_wstring(mark) + L" of \"" + SavedFile(target) +
         L"\" begun: the items written above go into the file with it.");
  } catch (const std::exception&) {
    LogLost();
  }
  FlushLog();
  return mark;
}

void DriverRun::MarkSaveOnDisk(const std::shared_ptr<IAssetFolderMutable>& target, int64_t mark) {
  if (mark == 0) return;
  try {
    File(L"Save " + std::to_wstring(mark) + L" of \"" + SavedFile(target) +
         L"\" is on the disk: every item written above its line is in the file.");
  } catch (const std::exception&) {
    LogLost();
  }
  FlushLog();
}

void DriverRun::SavesAnswered(const std::shared_ptr<IAssetFolderMutable>& target, const AssetWriteResult& written) {
  if (written.itemNumber > 0) lastNumber_ = written.itemNumber;
  const SavedItems& saves = written.saves;
  auto landed = [&] {
    while (!saving_.empty() && saving_.front().through > 0 && saving_.front().through <= saves.onDisk) {
      MarkSaveOnDisk(target, saving_.front().mark);
      saving_.pop_front();
    }
  };
  // Saves begun earlier first: their marks stand above the one begun now.
  landed();
  if (lastNumber_ > 0 && saves.underWay >= lastNumber_ && open_.written + open_.warned > 0) {
    // The mark goes into the log before the batch leaves open_: a mark that cannot be made
    // leaves the items counted in the save all the same.
    const int64_t mark = MarkSaveBegun(target);
    saving_.push_back(SaveUnderWay{lastNumber_, mark, std::move(open_)});
    open_ = OpenBatch();
  }
  landed();
}

void DriverRun::AllSaved(const std::shared_ptr<IAssetFolderMutable>& target) {
  if (open_.written + open_.warned > 0) saving_.push_back(SaveUnderWay{lastNumber_, MarkSaveBegun(target), OpenBatch()});
  for (const SaveUnderWay& save : saving_) MarkSaveOnDisk(target, save.mark);
  ClearBatch();
}

// The output kind a folder's type stands for; mail for every other folder.
int32_t KindOfFolder(int32_t folderType) {
  switch (folderType) {
    case kFolderTypeContacts: return kAssetTypeContact;
    case kFolderTypeCalendar: return kAssetTypeCalendarEvent;
    case kFolderTypeTasks: return kAssetTypeTask;
    case kFolderTypeNotes: return kAssetTypeNote;
    default: return kAssetTypeEmail;
  }
}

void DriverRun::WriteFolderWithoutItems(const std::shared_ptr<IAssetFolder>& folder) {
  if (!provider_ || folder->GetFolderType() == kFolderTypeRoot) return;
  WriteHeldLog();  // the output may log as it makes the folder
  std::shared_ptr<IAssetFolderMutable> made;
  try {
    made = provider_->MakeOutputFolder(folder, KindOfFolder(folder->GetFolderType()));
    // nothing lost: this output keeps no folders of their own for the kind the folder holds
    if (!made) return;
    made->BeginAddAssets(folder, presenter_, logger_);
    target_ = made;
    EndTarget(folder);
  } catch (const OutputTargetError& e) {
    EndTargetQuietly(folder);
    const std::wstring reason = Shown(PathStringToWString(e.what()));
    if (IsOutputDiskFailure(e.SystemError())) {
      OutputDiskFailed(reason);
      return;
    }
    Brief(L"ERROR : The folder could not be made in the output: " + ShownPath(*folder) + L" (" + reason + L")");
    OutputFailed(reason);
    Fail();
  } catch (const std::exception& e) {
    EndTargetQuietly(folder);
    Brief(L"ERROR : The folder could not be made in the output: " + ShownPath(*folder) + L" (" +
          Shown(PathStringToWString(e.what())) + L")");
    Fail();
  }
}

void DriverRun::EndTarget(const std::shared_ptr<IAssetFolder>& folder) {
  std::shared_ptr<IAssetFolderMutable> target = std::move(target_);
  target_.reset();
  WriteHeldLog();  // the output may log as it ends the batch
  try {
    target->EndAddAssets(folder, presenter_, logger_);
  } catch (const OutputSaveError& e) {
    BatchLost(folder, target, e, 0);
    throw;
  }
  BatchEnded(target);
  File(Rule(L'-'));
  File(L"Saved As: " + Shown(SavedAs(*target)));
  Brief(L"");
}

void DriverRun::EndTargetQuietly(const std::shared_ptr<IAssetFolder>& folder) {
  if (!target_) return;
  std::shared_ptr<IAssetFolderMutable> target = std::move(target_);
  target_.reset();
  WriteHeldLog();
  try {
    target->EndAddAssets(folder, presenter_, logger_);
    BatchEnded(target);
  } catch (const OutputSaveError& e) {
    BatchLost(folder, target, e, 0);
  } catch (...) {
    // nothing lost: only called once the folder has failed the run and is named in the log; a
    // save that fails, losing the batch, is counted above.
  }
}

void DriverRun::BatchEnded(const std::shared_ptr<IAssetFolderMutable>& target) {
  bool open = false;
  try {
    open = target->HasUnsavedBatch();
  } catch (...) {
    // nothing lost: asking cannot answer, so the batch stays open and the run's end saves it.
    open = true;
  }
  if (open) {
    batchTarget_ = target;
    return;
  }
  AllSaved(target);
  batchTarget_.reset();
}

void DriverRun::SaveOpenBatch(const std::shared_ptr<IAssetFolder>& folder) {
  std::shared_ptr<IAssetFolderMutable> target = std::move(batchTarget_);
  batchTarget_.reset();
  if (!target) return;
  // The mark goes into the log before the save: a run killed while the file is written never
  // leaves items in it that the log places below its last "begun" line.
  if (open_.written + open_.warned > 0) {
    const int64_t mark = MarkSaveBegun(target);
    saving_.push_back(SaveUnderWay{lastNumber_, mark, std::move(open_)});
    open_ = OpenBatch();
  }
  try {
    Fault("save");
    target->SaveBatch(presenter_);
  } catch (const std::exception& e) {
    // A save that failed in any way (out of memory too) leaves the batch out of the file.
    BatchLost(folder, target, e, 0);
    throw;
  }
  AllSaved(target);
}

void DriverRun::EndOpenBatch() {
  if (!batchTarget_ || !folder_) return;
  try {
    SaveOpenBatch(folder_);
  } catch (const OutputSaveError&) {
    // nothing lost: BatchLost counted the batch's items as failed, named them, and failed the run.
  } catch (const std::exception& e) {
    Brief(L"ERROR : Exception occurred while saving the output - " + Shown(PathStringToWString(e.what())));
    Fail();
  }
}

void DriverRun::BatchLost(const std::shared_ptr<IAssetFolder>& folder,
                          const std::shared_ptr<IAssetFolderMutable>& target, const std::exception& error,
                          int64_t inHand) {
  // A save still on its way to the disk when this one failed may have reached it: the file's
  // answer says which of its items are on the disk, and only those after them are lost.
  const auto* save = dynamic_cast<const OutputSaveError*>(&error);
  const uint64_t onDisk = save ? save->OnDisk() : 0;
  // Taken out, not copied: nothing here needs memory before the counts are taken back.
  OpenBatch batch = std::move(open_);
  for (auto s = saving_.rbegin(); s != saving_.rend(); ++s) {
    if (s->through > 0 && s->through <= onDisk) break;
    // Earlier saves' items before the later ones'.
    batch.written += s->items.written;
    batch.warned += s->items.warned;
    batch.named += s->items.named;
    batch.writtenHere += s->items.writtenHere;
    if (s->items.folders == 0) continue;
    if (batch.folders == 0) {
      batch.folders = s->items.folders;
      batch.lastFolder = std::move(s->items.lastFolder);
    } else {
      batch.folders += s->items.folders - (s->items.lastFolder == batch.firstFolder ? 1 : 0);
    }
    batch.firstFolder = std::move(s->items.firstFolder);
  }
  const int64_t lost = batch.written + batch.warned + inHand;
  // Items written with a warning already count as failed.
  result.processedCount -= batch.written;
  result.failedCount += batch.written;
  result.warnedCount -= batch.warned;
  // Those are no longer items written with a warning: the report does not name them as such.
  result.warnedItems.resize(result.warnedItems.size() - std::min(batch.named, result.warnedItems.size()));
  result.warnedItemReasons.resize(std::min(result.warnedItemReasons.size(), result.warnedItems.size()));
  // The folder in hand's line counts its own; earlier folders' lines were written before.
  tally_.processed -= batch.writtenHere;
  tally_.failed += batch.writtenHere;
  ClearBatch();
  batchTarget_.reset();
  endRun_ = true;
  notReachedAfter_ = L"the output failed";
  Fail();
  const std::wstring location = target ? Shown(StoreLocation(target->GetAssetStore()) + target->GetFullPath()) : L"";
  const std::wstring why = Shown(PathStringToWString(error.what()));
  OutputFailed(L"Saving \"" + location + L"\" failed (" + why + L")");
  if (lost == 0) {
    Brief(L"ERROR : Saving \"" + location + L"\" failed (" + why +
          L"); the items of folder \"" + ShownPath(*folder) + L"\" counted as written were saved before.");
    return;
  }
  const std::wstring items = std::to_wstring(lost) + (lost == 1 ? L" item" : L" items");
  const std::wstring are = lost == 1 ? L"is" : L"are";
  if (batch.folders <= 1) {
    const std::wstring of = batch.lastFolder.empty() ? ShownPath(*folder) : batch.lastFolder;
    Brief(L"ERROR : Saving \"" + location + L"\" failed (" + why + L"): the last " + items + L" of folder \"" + of +
          L"\" written since it was last saved " + are + L" not in the file.");
    return;
  }
  // A batch that spans folders (the file saves one batch for many small folders).
  Brief(L"ERROR : Saving \"" + location + L"\" failed (" + why + L"): the last " + items + L" of " +
        std::to_wstring(batch.folders) + L" folders, from \"" + batch.firstFolder + L"\" to \"" + batch.lastFolder +
        L"\", written since it was last saved " + are + L" not in the file.");
}

void DriverRun::LogItemException(const std::exception* e) {
  if (e)
    Brief(L"ERROR : Exception occurred during conversion - " + Shown(PathStringToWString(e->what())));
  else
    Brief(L"ERROR : Unknown error occurred during conversion.");
}

bool DriverRun::ExportItem(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& it) {
  if (Canceled()) {
    result.status = ExportCanceled;
    return false;
  }
  // A lost log entry ended the run: the items left are not reached.
  if (endRun_) return false;
  ++reached_;
  const int64_t counted = counted_;
  const int64_t reached = reached_;
  try {
    return ExportItemSteps(folder, it);
  } catch (...) {
    // Whatever ends its pass (out of memory while its line is made), an item taken up is in
    // the counts, as a failure when nothing counted it yet; one the run ended before
    // (reached_ taken back) is counted as not reached.
    if (counted_ == counted && reached_ == reached) Count(ItemFate::kFailed);
    throw;
  }
}

bool DriverRun::ExportItemSteps(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& it) {
  ItemInHand item;
  std::optional<ItemEnd> end;
  try {
    end = ReadItem(it, item);
    if (!end) end = RouteItem(folder, item);
  } catch (const RunCanceled&) {
    end = ItemCanceled(item);
  } catch (const std::exception& e) {
    end = ItemFailed(item, &e);
  } catch (...) {
    end = ItemFailed(item, nullptr);
  }
  if (!end) end = EnterTarget(folder, item);
  if (!end) end = WriteItem(folder, item);
  return StepOver(it, item, *end);
}

std::optional<DriverRun::ItemEnd> DriverRun::ReadItem(IAssetIterator& it, ItemInHand& item) {
  Fault("read");
  item.query = it.GetCurrent();
  const int32_t status = item.query ? item.query->GetStatus() : kQueryStatusReadFailed;
  if (item.query && status == kQueryStatusRead && item.query->GetChangeType() == kChangeDeleted)
    return ItemEnd{false, true};  // nothing to write, nothing to count
  item.asset = item.query ? item.query->GetAsset() : nullptr;
  if (status == kQueryStatusReadFailed || status == kQueryStatusReadFailedStop || !item.asset) {
    Count(ItemFate::kFailed);
    // What happened, where the source says it, on the next line.
    File(L"ERROR : An item could not be read from the source.");
    if (const std::wstring failure = item.query ? item.query->GetReadFailure() : std::wstring(); !failure.empty())
      File(L"ERROR : Cannot read " + Shown(failure));
    else
      NameUnreadItem();
    return ItemEnd{false, status != kQueryStatusReadFailedStop};
  }
  item.loggedPreview = item.asset->GetPreviewText();
  if (presenter_) presenter_->PostMessage(item.loggedPreview);
  if (logger_) {
    try {
      Fault("log");
      // An item without a summary (a card or calendar file) is named by its file.
      const LogEntry entries[] = {{item.loggedPreview.empty() ? LogName(*item.asset) : item.loggedPreview}, {}};
      logger_->LogEntries(entries, 2);
    } catch (const std::exception&) {
      LogLost();
    }
  }
  return std::nullopt;
}

std::optional<DriverRun::ItemEnd> DriverRun::RouteItem(const std::shared_ptr<IAssetFolder>& folder,
                                                       ItemInHand& item) {
  const std::wstring refusal = provider_ ? provider_->WhyNotTaken(item.asset) : std::wstring();
  if (!refusal.empty()) {
    NotTaken(refusal, *item.asset);
    return ItemEnd{};
  }
  if (auto unmade = unmadeTargets_.find(folder); unmade != unmadeTargets_.end()) {
    Count(ItemFate::kFailed);
    File(L"ERROR : Not written, its place in the output could not be made (" + unmade->second + L"): " +
         LogName(*item.asset));
    return ItemEnd{};
  }
  try {
    item.target = provider_ ? provider_->GetOutputFolder(folder, item.asset, useDefaultFolder_) : nullptr;
  } catch (const OutputTargetError& e) {
    // Reported: TargetFailed names the item and the reason and counts the item as failed.
    return TargetFailed(folder, *item.asset, e);
  }
  return std::nullopt;
}

DriverRun::ItemEnd DriverRun::TargetFailed(const std::shared_ptr<IAssetFolder>& folder, IAsset& item,
                                            const OutputTargetError& thrown) {
  Count(ItemFate::kFailed);
  const std::wstring reason = Shown(PathStringToWString(thrown.what()));
  File(L"ERROR : " + reason + L": " + LogName(item));
  if (IsOutputDiskFailure(thrown.SystemError())) {
    OutputDiskFailed(reason);
    return ItemEnd{true, false};
  }
  Brief(L"ERROR : The folder could not be made in the output: " + ShownPath(*folder) + L" (" + reason +
        L"); its items are not written");
  unmadeTargets_[folder] = reason;
  OutputFailed(reason);
  return ItemEnd{};
}

std::optional<DriverRun::ItemEnd> DriverRun::EnterTarget(const std::shared_ptr<IAssetFolder>& folder,
                                                         ItemInHand& item) {
  if (!item.target) {
    // Nothing can hold this item: it is lost to the output, so it counts as failed.
    Count(ItemFate::kFailed);
    File(L"ERROR : Failed to map this folder for current asset.");
    NameFailedItem(*item.asset);
    return ItemEnd{};
  }
  if (auto unusable = unusableTargets_.find(item.target); unusable != unusableTargets_.end()) {
    Count(ItemFate::kFailed);
    File(L"ERROR : Not written, its place in the output cannot take items (" + unusable->second + L"): " +
         LogName(*item.asset));
    return ItemEnd{};
  }
  if (item.target != target_) {
    try {
      if (target_) EndTarget(folder);
      // Another file (the next one after a full file, or another source's) takes the item:
      // the open batch of the one before is saved first.
      if (batchTarget_ && batchTarget_->GetAssetStore() != item.target->GetAssetStore()) SaveOpenBatch(folder);
    } catch (const OutputSaveError&) {
      --reached_;  // the run ends before this item
      throw;
    }
    item.target->BeginAddAssets(folder, presenter_, logger_);
    target_ = item.target;
  }
  return std::nullopt;
}

DriverRun::ItemEnd DriverRun::WriteItem(const std::shared_ptr<IAssetFolder>& folder, ItemInHand& item) {
  AssetWriteResult written;
  try {
    // A conversion made here, not ahead on a worker, heeds the run's stop as the worker's does.
    const ItemWriteCancelScope stop(cancel_);
    written = target_->AddAsset(item.asset, presenter_, logger_, cancel_, item.query->GetAssetId());
  } catch (const OutputSaveError& e) {
    // The output itself failed: the run ends after this item, which is lost with its batch.
    Count(ItemFate::kLost);
    BatchLost(folder, target_, e, 1);
    target_.reset();  // its file takes nothing more, not even the end of the batch
    return ItemEnd{true, false};
  } catch (const RunCanceled&) {
    return ItemCanceled(item);
  } catch (const std::exception& e) {
    return ItemFailed(item, &e);
  } catch (...) {
    return ItemFailed(item, nullptr);
  }
  const bool goOn = TallyWrite(item, written);
  NoteWrittenFile(item, written);
  SavesAnswered(target_, written);
  // Every item the file took is on the disk: no batch is held open for a later target.
  if (lastNumber_ > 0 && written.saves.onDisk >= lastNumber_) {
    ClearBatch();
    batchTarget_.reset();
  }
  return ItemEnd{true, goOn};
}

bool DriverRun::TallyWrite(const ItemInHand& item, const AssetWriteResult& written) {
  IAsset& asset = *item.asset;
  switch (written.code) {
    case AssetWritten:
    case AssetTargetFull:  // written; the provider starts the next file for the next item
      Count(ItemFate::kWritten);
      return true;
    case AssetWrittenWithWarning: {
      // An item warned with a reason of its own (a file that was repaired, what its conversion
      // left out) is named with that reason, the same in the log, the report and the window's
      // list.
      std::wstring reason;
      std::wstring name;
      bool reasonMade = false;
      try {
        Fault("warn-reason");
        reason = written.reason.empty() ? Shown(OneLine(asset.GetWarningReason()))
                                        : Shown(PathStringToWString(written.reason));
        if (reason.empty()) reason = kWrittenIncompleteReason;
        reasonMade = true;
        // A message by its summary as the log showed it, a file item (no summary) by its file.
        name = item.loggedPreview.empty() ? LogName(asset) : item.loggedPreview;
      } catch (const std::exception&) {
        // nothing lost: an item whose reason cannot be made (out of memory) is named with the
        // fixed reason made when the run began, by its summary made again when it can be. A
        // stop (no std::exception) goes on up.
      }
      const std::wstring& said = reasonMade ? reason : reasonNotMade_;
      Count(ItemFate::kWarned, &asset, said, name);
      try {
        Brief(L"WARNING : " + said + L": " + LogName(asset));
      } catch (const std::exception&) {
        LogLost();
      }
      try {
        // What the write itself found missing (a part it could not convert) it added to the
        // summary after the log showed it: the log names it too.
        const std::wstring now = asset.GetPreviewText();
        const std::wstring& logged = item.loggedPreview;
        if (now.size() > logged.size() && now.compare(0, logged.size(), logged) == 0)
          File(Shown(OneLine(now.substr(logged.size()))));
      } catch (...) {
        // nothing lost: the item is written and named on the line above.
      }
      return true;
    }
    case AssetSkipped:
      NotTaken(written.message.empty() ? std::wstring(L"This item is not taken by the output")
                                       : PathStringToWString(written.message),
               asset);
      return true;
    default:
      break;
  }
  if (written.code == AssetConversionFailed && !written.reason.empty()) {
    // A source item that holds nothing to write: named and counted as failed; the output
    // lost nothing, so the run ends with warnings.
    Count(ItemFate::kEmpty);
    Brief(L"ERROR : " + Shown(PathStringToWString(written.reason)) + L": " + LogName(asset));
    return true;
  }
  Count(ItemFate::kFailed);
  if (written.writeError.empty()) {
    File(L"ERROR : Error occurred while converting this item: " + LogName(asset) + L"\r\n");
    return true;
  }
  // The output refused the item's bytes: the system's reason says why.
  const std::wstring file =
      written.message.empty() ? std::wstring(L"the item") : L"\"" + Shown(PathStringToWString(written.message)) + L"\"";
  const std::wstring reason = L"Writing " + file + L" failed (" + Shown(PathStringToWString(written.writeError)) + L")";
  File(L"ERROR : " + reason + L": " + LogName(asset) + L"\r\n");
  if (IsOutputDiskFailure(written.writeErrno)) {
    OutputDiskFailed(reason);
    return false;
  }
  OutputFailed(reason);
  if (written.targetUnusable && item.target && unusableTargets_.emplace(item.target, reason).second)
    Brief(L"ERROR : " + reason + L": the later items for \"" +
          Shown(StoreLocation(item.target->GetAssetStore()) + item.target->GetFullPath()) + L"\" are not tried");
  return true;
}

void DriverRun::NoteWrittenFile(const ItemInHand& item, const AssetWriteResult& written) {
  const bool warned = written.code == AssetWrittenWithWarning;
  if (!warned && written.code != AssetWritten && written.code != AssetTargetFull) return;
  std::string path = written.message;
  if (path.empty()) {
    std::shared_ptr<IAssetStore> store = item.target ? item.target->GetAssetStore() : nullptr;
    if (store) path = store->GetLocation();  // a file store (PST): the store is the file
  }
  if (path.empty()) return;
  writtenFiles_.Note(path, warned, written.fileKnown, written.fileDevice, written.fileInode);
}

void DriverRun::CheckWrittenFiles() {
  writtenFiles_.Check([this](const WrittenFiles::Gone& file) {
    const std::wstring reason =
        file.error == 0 ? L"was replaced during the run"
        : file.error == ENOENT || file.error == ENOTDIR
            ? L"was removed during the run"
            : L"cannot be examined: " + PathStringToWString(std::strerror(file.error));
    const int64_t lost = file.written + file.warned;
    // Items written with a warning already count as failed.
    result.processedCount -= file.written;
    result.failedCount += file.written;
    result.warnedCount -= file.warned;
    Fail();
    const std::wstring where = L"\"" + Shown(PathStringToWString(file.path)) + L"\" " + reason;
    OutputFailed(L"The output file " + where);
    Brief(L"ERROR : Not in the output: " + std::to_wstring(lost) + (lost == 1 ? L" item" : L" items") +
          L" counted as written, the file " + where);
  });
}

void DriverRun::NoteInBatch() {
  if (!folder_) return;
  try {
    // Every item asks: the path is made and escaped once for its folder.
    const std::wstring& path = FolderShown();
    if (open_.folders > 0 && open_.lastFolder == path) return;
    ++open_.folders;
    if (open_.firstFolder.empty()) open_.firstFolder = path;
    open_.lastFolder = path;
  } catch (...) {
    // nothing lost: the item is counted; only the names of the folders a lost batch would
    // name are missing, and its loss names the folder in hand instead.
  }
}

DriverRun::ItemEnd DriverRun::ItemFailed(const ItemInHand& item, const std::exception* e) {
  // Counted before its lines: a line that cannot be made leaves it counted all the same.
  Count(ItemFate::kFailed);
  LogItemException(e);
  if (item.asset)
    NameFailedItem(*item.asset);
  else
    NameUnreadItem();
  return ItemEnd{item.query != nullptr, true};
}

DriverRun::ItemEnd DriverRun::ItemCanceled(const ItemInHand& item) {
  result.status = ExportCanceled;
  if (item.asset) File(L"Not written, the run was canceled while it was being converted: " + LogName(*item.asset));
  return ItemEnd{false, false};
}

bool DriverRun::StepOver(IAssetIterator& it, const ItemInHand& item, ItemEnd end) {
  if (end.progress && presenter_) presenter_->Advance(item.query->GetAssetSize());
  try {
    it.Increment();
  } catch (const RunCanceled&) {
    // Stopped while the next step read the source: the item in hand is counted already.
    result.status = ExportCanceled;
    return false;
  }
  if (!end.goOn) endRun_ = true;
  return end.goOn;
}

void DriverRun::Count(ItemFate fate, IAsset* item, const std::wstring& reason, const std::wstring& name) {
  ++counted_;
  switch (fate) {
    case ItemFate::kWritten:
      ++result.processedCount;
      ++tally_.processed;
      ++open_.written;
      ++open_.writtenHere;
      NoteInBatch();
      break;
    case ItemFate::kWarned:
      ++result.failedCount;
      ++result.warnedCount;
      ++tally_.failed;
      ++open_.warned;
      NoteInBatch();
      Warn();
      if (item && result.warnedItems.size() < kNamedWarnedItems) {
        // The item is written: naming it for the report never turns into its failure. Named by
        // its summary as the log shows it before the write (what the write added to the summary
        // is the reason again), with the log's reason.
        try {
          std::wstring shown = Shown(OneLine(name.empty() ? item->GetPreviewText() : name));
          result.warnedItemReasons.push_back(reason);
          try {
            result.warnedItems.push_back(std::move(shown));
          } catch (...) {
            result.warnedItemReasons.pop_back();  // the two lists stay in step
            throw;
          }
          ++open_.named;
        } catch (...) {
          // nothing lost: the item is counted as warned and named in the log; only the
          // summary's short list lacks it.
        }
      }
      break;
    case ItemFate::kNotTaken:
      ++result.skippedCount;
      ++tally_.skipped;
      Warn();
      break;
    case ItemFate::kEmpty:
      ++result.failedCount;
      ++tally_.failed;
      Warn();
      break;
    case ItemFate::kFailed:
      // The folder's "Failed/Skipped" line counts it too: its items add up in the folder as
      // they do in the run.
      ++result.failedCount;
      ++tally_.failed;
      Fail();
      break;
    case ItemFate::kLost:
      ++result.failedCount;
      ++tally_.failed;
      break;
  }
}

bool DriverRun::ExportFolder(const std::vector<std::shared_ptr<IAssetFolder>>& parts, const int64_t& totalFolders,
                             int64_t& foldersDone, size_t& partsDone) {
  HoldLog();
  bool goOn = false;
  try {
    goOn = ExportFolderSection(parts, totalFolders, foldersDone, partsDone);
  } catch (...) {
    ReleaseLog();  // what the folder logged stays before what the run logs of the failure
    throw;
  }
  ReleaseLog();
  return goOn;
}

bool DriverRun::ExportFolderSection(const std::vector<std::shared_ptr<IAssetFolder>>& parts,
                                  const int64_t& totalFolders, int64_t& foldersDone, size_t& partsDone) {
  partsDone = 0;
  const std::shared_ptr<IAssetFolder>& folder = parts.front();
  const std::wstring location = StoreLocation(folder->GetAssetStore());
  if (!haveStore_ || location != previousLocation_) {
    haveStore_ = true;
    previousLocation_ = location;
    Brief(Rule(kBlackSquare));
    Brief(L"Processing Content From: " + Shown(location));
    if (presenter_) presenter_->PostFilePath(location);
  }
  for (const auto& part : parts) StoreWarnings(part->GetAssetStore());
  Brief(Rule(L'='));
  Brief(L"Begin processing Folder: " + ShownPath(*folder));
  File(Rule(L'='));
  tally_ = FolderTally();
  // The batch may go on from the folders before (its file keeps it open); the folder in hand
  // starts with none of its items in it.
  open_.writtenHere = 0;
  for (SaveUnderWay& save : saving_) save.items.writtenHere = 0;
  bool walked = false;
  bool goOn = true;
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::shared_ptr<IAssetFolder>& part = parts[p];
    const PartEnd end = ExportPart(part, p + 1 < parts.size() ? parts[p + 1] : following_, totalFolders, foldersDone);
    ++partsDone;
    walked = walked || end != PartEnd::kNotWalked;
    if (end == PartEnd::kRunEnds || endRun_ || result.status == ExportCanceled) {
      goOn = false;
      break;
    }
  }
  // The folder's closing lines count the items of every part that was walked, also when a
  // later part could not be read or ended the run.
  if (walked) {
    try {
      File(Rule(L'-'));
      File(L"End processing Folder: " + Shown(folder->GetDisplayName(true)));
    } catch (const std::exception& e) {
      Brief(L"ERROR : Exception occurred during conversion - " + Shown(PathStringToWString(e.what())));
      Fail();
      goOn = false;
    } catch (...) {
      Brief(L"ERROR : Unknown error occurred during conversion.");
      Fail();
      goOn = false;
    }
    Brief(L"Processed Item Count: " + std::to_wstring(tally_.processed));
    if (tally_.failed > 0) Brief(L"Failed/Skipped Item Count: " + std::to_wstring(tally_.failed));
    if (tally_.skipped > 0) Brief(L"Not Converted Item Count: " + std::to_wstring(tally_.skipped));
    Brief(L"");
  }
  // A folder's lines, its failed items' among them, are in the file once it ends, whatever
  // its output holds (only a saving store's marks flush the log otherwise).
  FlushLog();
  return goOn && !endRun_ && result.status != ExportCanceled;
}

DriverRun::PartEnd DriverRun::ExportPart(const std::shared_ptr<IAssetFolder>& folder,
                                         const std::shared_ptr<IAssetFolder>& next, const int64_t& totalFolders,
                                         int64_t& foldersDone) {
  // What the walk before handed on goes to this folder's walk, or with this call.
  std::shared_ptr<WalkHandOn> handed = std::move(handOn_);
  std::shared_ptr<IAssetStore> store = folder->GetAssetStore();
  ++foldersDone;
  if (presenter_)
    presenter_->SetOverallLabel(L"Overall: Folders [ " + std::to_wstring(foldersDone) + L" / " +
                                std::to_wstring(totalFolders) + L" ]");

  target_.reset();
  folder_ = folder;
  folderShown_.clear();
  reached_ = 0;
  const std::wstring subFolderError = folder->GetSubFolderReadError();
  if (!subFolderError.empty()) FolderNotRead(folder, L"its subfolders could not be read (" + subFolderError + L")");
  // A folder that could not be read at all (a link out of the source, no permission) has
  // nothing to walk.
  if (const std::wstring unread = folder->GetUnreadReason(); !unread.empty()) {
    FolderNotRead(folder, EscapeControlCharacters(unread));
    return PartEnd::kNotWalked;
  }
  std::shared_ptr<IAssetIterator> it;
  // The folder's opening lines are written before its items are read.
  ReleaseLog();
  // The walk's start reads the source only: damage there loses this folder's items, not the run.
  try {
    it = folder->CreateAssetIterator(iterationMode_, presenter_, cancel_, logger_);
    if (it) {
      it->SetMailForm(mailForm_);
      it->SetPreparedFileFolder(preparedFileFolder_);
      it->SetNextFolder(next);
      it->TakeOver(std::move(handed));
    }
    if (it && it->First() != 0) {
      const std::wstring why = it->GetLastErrorText();
      FolderNotRead(folder, L"its items could not be listed" +
                                (why.empty() ? std::wstring() : L" (" + EscapeControlCharacters(why) + L")"));
      return PartEnd::kNotWalked;
    }
  } catch (const RunCanceled&) {
    // Stopped while the walk's start read the source: the run's stop, not a folder not read.
    result.status = ExportCanceled;
    return PartEnd::kNotWalked;
  } catch (const std::exception& e) {
    FolderNotRead(folder, L"its items could not be listed (" + Shown(PathStringToWString(e.what())) + L")");
    return PartEnd::kNotWalked;
  } catch (...) {
    FolderNotRead(folder, L"its items could not be listed");
    return PartEnd::kNotWalked;
  }
  try {
    if (!it) {
      // The folder's items are not exported: the run cannot count as a full success.
      File(L"WARNING : Failed to retrieve items of this folder.");
      Warn();
      return PartEnd::kNotWalked;
    }
    if (presenter_) {
      uint64_t count = 0;
      if (it->GetItemCount(&count) != 0) {
        // A folder that only holds other folders has no count and nothing to lose; one
        // with items that cannot be counted is passed over, and that is a warning.
        if (it->IsValid()) {
          File(L"WARNING : Failed to retrieve Unit count for this folder.");
          Warn();
          return PartEnd::kNotWalked;
        }
        count = 0;
      }
      presenter_->SetCurrentTotal(count);
      presenter_->SetCurrentLabel(L"Folder: " + Shown(folder->GetDisplayName(true)));
    }
    while (it->IsValid() && ExportItem(folder, *it)) {
    }
    // A walk that ran to its end hands its read-ahead on; one the run leaves part way keeps it.
    if (!it->IsValid() && next) handOn_ = it->HandOn();
    // The folder's closing lines are held until its last one.
    HoldLog();
    if (target_) EndTarget(folder);
    if (reached_ == 0 && !endRun_ && !Canceled() && result.status != ExportCanceled)
      WriteFolderWithoutItems(folder);
    if (const std::wstring warning = folder->GetReadWarning(); !warning.empty())
      ReadWithWarning(folder->GetFullPath(), warning);
    StoreWarnings(store);
    // A walk that failed part way leaves the folder's later items unknown (not cancelled,
    // not stopped by the output).
    if (result.status != ExportCanceled && !endRun_ && it->GetLastError() != 0) {
      const std::wstring why = it->GetLastErrorText();
      FolderNotRead(folder, L"its items could not be read completely (" +
                                (why.empty() ? std::wstring(L"reading the source failed part way")
                                             : EscapeControlCharacters(why)) +
                                L")");
    }
  } catch (const std::exception& e) {
    ErrorEndsRun();
    EndTargetQuietly(folder);
    try {
      Brief(L"ERROR : Exception occurred during conversion - " + Shown(PathStringToWString(e.what())));
    } catch (const std::exception&) {
      LogLost();
    }
    return PartEnd::kRunEnds;
  } catch (...) {
    ErrorEndsRun();
    EndTargetQuietly(folder);
    Brief(L"ERROR : Unknown error occurred during conversion.");
    return PartEnd::kRunEnds;
  }
  return PartEnd::kWalked;
}

void DriverRun::ErrorEndedFolder(const char* reason) noexcept {
  ErrorEndsRun();
  try {
    Brief(!reason ? std::wstring(L"ERROR : Unknown error occurred during conversion.")
                  : L"ERROR : Exception occurred during conversion - " + Shown(PathStringToWString(reason)));
  } catch (...) {
    // nothing lost: the run is failed already and its status and summary say so; only this
    // line of the log is missing (the log itself could not take it).
  }
}

void DriverRun::ErrorEndsRun() {
  Fail();
  endRun_ = true;
  if (!notReachedAfter_) notReachedAfter_ = L"an error ended the run";
}

void DriverRun::CountNotReached(const std::vector<std::vector<std::shared_ptr<IAssetFolder>>>& groups,
                                size_t groupAt, size_t partAt) {
  if (!notReachedAfter_ || groupAt >= groups.size()) return;
  // The parts not reached, each counted before any is named: a line that cannot be made
  // leaves no item out of the counts.
  const auto firstPart = [&](size_t g) { return g == groupAt ? partAt : 0; };
  const size_t places = groups.size() - groupAt;
  std::vector<int64_t> counts;              // of each place
  std::vector<std::wstring> countErrors;    // why a part of the place could not be counted
  std::vector<char> unknown;                // a part of the place has items of a count unknown
  try {
    counts.assign(places, 0);
    countErrors.resize(places);
    unknown.assign(places, 0);
    notReachedItems_.assign(places, 0);
  } catch (const std::exception& e) {
    // nothing counted yet: the run fails, and the items not reached are in no count; the
    // step's line says so.
    notReachedItems_.clear();
    EndStepFailed("counting the items not reached", &e);
    return;
  }
  for (size_t g = groupAt; g < groups.size(); ++g) {
    const size_t place = g - groupAt;
    bool unreadPart = false;  // its items unknown: the place's listed count is too
    for (size_t p = firstPart(g); p < groups[g].size(); ++p) {
      const std::shared_ptr<IAssetFolder>& part = groups[g][p];
      if (!part) continue;
      // Each part on its own: a count that fails loses that part's, not the others'.
      try {
        // A folder that could not be read has nothing to reach: it is named below.
        if (!part->GetUnreadReason().empty()) {
          unreadPart = true;
          continue;
        }
        std::string error;
        // A stop asked for meanwhile ends the reading of an mbox file: its count is unknown.
        int64_t count = CountFolderItems(*part, cancel_, error);
        if (count < 0) {
          if (error.empty()) unknown[place] = 1;
          else if (countErrors[place].empty())
            countErrors[place] = L"its items could not be counted (" + PathStringToWString(error) + L")";
          continue;
        }
        // In the folder in hand, the items it took, failed or passed over were reached (none
        // when the run ended before its walk began).
        if (g == groupAt && p == partAt && part == folder_) count -= reached_;
        if (count > 0) {
          counts[place] += count;
          result.failedCount += count;
        }
      } catch (const std::exception& e) {
        try {
          if (countErrors[place].empty())
            countErrors[place] = L"its items could not be counted (" + PathStringToWString(e.what()) + L")";
        } catch (...) {
          // nothing lost: the place is still named below, its count as unknown.
          unknown[place] = 1;
        }
      } catch (...) {
        // nothing lost: the place is named below, its count as unknown.
        unknown[place] = 1;
      }
    }
    notReachedItems_[place] = unknown[place] || unreadPart || !countErrors[place].empty() ? -1 : counts[place];
  }
  for (size_t g = groupAt; g < groups.size(); ++g) {
    const size_t place = g - groupAt;
    try {
      Fault("not-reached");
      // Named as its walk would have named it: a folder not read, or whose subfolders were not.
      for (size_t p = firstPart(g); p < groups[g].size(); ++p) {
        const std::shared_ptr<IAssetFolder>& part = groups[g][p];
        if (!part) continue;
        if (const std::wstring unread = part->GetUnreadReason(); !unread.empty())
          FolderNotRead(part, unread);
        else if (const std::wstring damage = part->GetSubFolderReadError(); !damage.empty())
          FolderNotRead(part, L"its subfolders could not be read (" + damage + L")");
      }
      if (!countErrors[place].empty()) FolderNotRead(groups[g].front(), countErrors[place]);
      // One line for the place, whatever kinds of items its parts hold; a place whose items
      // could not be counted (a stop during the count) is named all the same.
      const int64_t count = counts[place];
      const std::wstring of = L" of folder \"" + ShownPath(*groups[g].front()) + L"\"";
      const std::wstring lead = L"ERROR : Not reached after " + std::wstring(notReachedAfter_) + L": ";
      if (count > 0)
        Brief(lead + std::to_wstring(count) + (count == 1 ? L" item" : L" items") + of +
              (unknown[place] ? L", and more whose count is unknown" : L""));
      else if (unknown[place])
        Brief(lead + L"the items" + of + L" (count unknown)");
    } catch (const std::exception&) {
      LogLost();
    }
  }
}

void DriverRun::ListNotReached(const std::vector<std::vector<std::shared_ptr<IAssetFolder>>>& groups, size_t from,
                               size_t groupAt) noexcept {
  try {
    for (size_t g = from; g < groups.size(); ++g) {
      int64_t items = 0;
      if (g >= groupAt && g - groupAt < notReachedItems_.size()) {
        items = notReachedItems_[g - groupAt];
      } else {
        for (const auto& part : groups[g]) {
          if (!part) continue;
          std::string error;
          // The run's stop is asked for: a count that would read the source (an mbox file's)
          // ends at once, unknown.
          const int64_t count = CountFolderItems(*part, cancel_, error);
          if (count < 0) {
            items = -1;
            break;
          }
          items += count;
        }
      }
      result.foldersNotReached.push_back({ShownPath(*groups[g].front()), items});
    }
  } catch (...) {
    // nothing lost: the items are in the counts (or, after a stop, were never taken up) and an
    // error's log names each place; only the fronts' list of them is left out.
    result.foldersNotReached.clear();
  }
}

void DriverRun::EndStepFailed(const char* step, const std::exception* e) noexcept {
  Fail();
  logLost_ = true;  // the step's own lines may be missing
  try {
    Brief(L"ERROR : The run's end failed while " + PathStringToWString(step) +
          (e ? L" - " + Shown(PathStringToWString(e->what())) : std::wstring(L".")));
  } catch (...) {
    // nothing lost: the run is failed and its counts are kept; only this line is missing.
  }
}

void DriverRun::FinishOutput() {
  if (!provider_) return;
  std::vector<OutputItemLost> lost;
  try {
    lost = provider_->FinishOutput();
  } catch (const std::exception& e) {
    Brief(L"ERROR : Exception occurred while finishing the output - " + PathStringToWString(e.what()));
    Fail();
    return;
  }
  // The merged files joined into new ones are this run's own.
  for (const std::string& path : provider_->TakeRenewedFiles()) writtenFiles_.Renew(path);
  for (const OutputItemLost& item : lost) {
    // Counted as written (or written with a warning, already among the failed) before; the
    // check of the written files counts it no more.
    if (!item.path.empty()) writtenFiles_.Forget(item.path, item.warned);
    if (item.warned) {
      --result.warnedCount;
      // No longer an item written with a warning: the list names it no more.
      const std::wstring name = Shown(OneLine(item.name));
      const auto named = std::find(result.warnedItems.begin(), result.warnedItems.end(), name);
      if (named != result.warnedItems.end()) {
        const auto at = static_cast<size_t>(named - result.warnedItems.begin());
        if (at < result.warnedItemReasons.size())
          result.warnedItemReasons.erase(result.warnedItemReasons.begin() + static_cast<std::ptrdiff_t>(at));
        result.warnedItems.erase(named);
      }
    } else {
      --result.processedCount;
      ++result.failedCount;
    }
    const std::wstring reason =
        L"Writing \"" + Shown(item.file) + L"\" failed (" + Shown(PathStringToWString(item.reason)) + L")";
    Brief(L"ERROR : " + reason + L": " + EscapeControlCharacters(item.name));
    OutputFailed(reason);
    Fail();
  }
}

void DriverRun::WriteSummary() {
  Brief(Rule(kBlackSquare));
  switch (result.status) {
    case ExportCanceled: Brief(L"Operation canceled by user.\n"); break;
    case ExportSucceeded: Brief(L"Operation completed successfully.\n"); break;
    // The closing words follow the outcome, and point at the words its lines begin with:
    // ERROR for items that failed, WARNING for warnings, or both.
    default: {
      const bool failed = result.status != ExportCompletedWithWarnings;
      const bool errors = loggedError_ || (failed && !loggedWarning_);
      const bool warnings = loggedWarning_ || (!failed && !loggedError_);
      Brief(std::wstring(failed ? L"Operation completed with errors." : L"Operation completed with warnings.") +
            L" Please look for " + (errors && warnings ? L"ERROR and WARNING" : errors ? L"ERROR" : L"WARNING") +
            L" in export log emitted above.\n");
      break;
    }
  }
  if (result.processedCount > 0)
    Brief(L"Total number of items processed:" + std::to_wstring(result.processedCount));
  if (result.skippedCount > 0)
    Brief(L"Total number of items not converted:" + std::to_wstring(result.skippedCount));
  if (!result.unreadFolders.empty()) {
    Brief(L"Total number of folders not read:" + std::to_wstring(result.unreadFolders.size()));
    for (const std::wstring& folder : result.unreadFolders) Brief(L"  " + folder);
  }
  if (!result.warnedFolders.empty()) {
    Brief(L"Total number of folders or sources read with warnings:" + std::to_wstring(result.warnedFolders.size()));
    for (const std::wstring& folder : result.warnedFolders) Brief(L"  " + folder);
  }
  if (result.failedCount > 0) {
    std::shared_ptr<IAppInfo> info = CopyAppInfo(GetAppInfoHolder());
    const std::string address = info ? info->GetSupportAddress() : std::string();
    // Support is offered only where the build names an address.
    Brief(L"Total number of items failed:" + std::to_wstring(result.failedCount) +
          (address.empty() ? std::wstring()
                           : L" (Please contact our Support Team for assistance at " + PathStringToWString(address) +
                                 L")"));
  }
}

}  // namespace

ExportResult ExportAssetFolders(const int64_t& totalFolders, const PresenterPtr& presenter,
                                const std::vector<std::shared_ptr<IAssetFolder>>& folders,
                                const LoggerPtr& logger, const CancelablePtr& cancel,
                                const std::shared_ptr<IOutputStoreProvider>& provider,
                                int32_t iterationMode, bool keepFolderStructure,
                                int64_t& foldersDone, const ExportFaultHook& fault) {
  DriverRun run(presenter, logger, cancel, provider, iterationMode, keepFolderStructure, fault);
  // A disk that had no room in an earlier run of the process stopped the files made ahead.
  FilesAhead::Resume();
  try {
    const std::vector<std::vector<std::shared_ptr<IAssetFolder>>> groups = FoldersByPlace(folders);
    run.result.foldersChosen = static_cast<int64_t>(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      size_t partsDone = 0;
      bool goOn = false;
      run.SetFollowingFolder(g + 1 < groups.size() ? groups[g + 1].front() : nullptr);
      try {
        goOn = run.ExportFolder(groups[g], totalFolders, foldersDone, partsDone);
      } catch (const std::exception& e) {
        run.ErrorEndedFolder(e.what());
      } catch (...) {
        run.ErrorEndedFolder(nullptr);
      }
      if (!goOn) {
        run.CountNotReached(groups, g, partsDone > 0 ? partsDone - 1 : 0);
        run.ListNotReached(groups, g + 1, g);
        break;
      }
    }
  } catch (const std::exception& e) {
    // nothing lost: the folders' order could not even be made (out of memory); no item was
    // taken up, and the run fails.
    run.EndStepFailed("ordering the folders", &e);
  }
  // The last walk's read-ahead ends (its jobs write into the output's folders) before the output does.
  run.EndHandOn();
  // Before the summary counts them: what it counts as written is saved. Each step runs
  // whatever became of the one before, and none lets a failure out: the run's counts are
  // handed over whole.
  const auto step = [&run](const char* what, const char* point, auto&& work) {
    try {
      if (point) run.Fault(point);
      work();
    } catch (const std::exception& e) {
      run.EndStepFailed(what, &e);
    } catch (...) {
      run.EndStepFailed(what, nullptr);
    }
  };
  // (The save itself is the point "save": a failure before it would leave the batch unsaved.)
  step("saving the output", nullptr, [&] { run.EndOpenBatch(); });
  step("finishing the output", "end-finish", [&] { run.FinishOutput(); });
  step("checking the written files", "end-check", [&] { run.CheckWrittenFiles(); });
  step("writing the summary", "end-summary", [&] { run.WriteSummary(); });
  return run.TakeResult();
}

}  // namespace CorvaneMIMEEngineCommon
