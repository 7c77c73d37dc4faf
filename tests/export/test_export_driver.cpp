// The export driver over fake sources, targets and providers: counts, status, log lines,
// brief report, progress, cancellation and failure handling; and one byte-exact log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "core/runtime/AppInfo.h"
#include "export/ExportAssetFolders.h"
#include "formats/MBOXAssetFolder.h"

namespace cvexporttest {
namespace {

const std::wstring kSquares(70, L'\u25A0');
const std::wstring kEquals(70, L'=');
const std::wstring kDashes(70, L'-');

// A source store with scripted folders and a target store with the folders "Out" and "Other".
struct Harness {
  Harness() {
    source = TestStore::Make(L"Source");
    targetStore = std::make_shared<TestStore>(L"Target", "", "/target");
    targetStore->SetRootFolder(std::make_shared<TestFolder>(L"", targetStore, std::weak_ptr<IAssetFolderMutable>()));
    for (const wchar_t* name : {L"Out", L"Other"}) {
      auto t = std::make_shared<RecordingTarget>(name, targetStore, targetStore->GetRootFolderMutable(), journal);
      std::dynamic_pointer_cast<AssetFolderBase>(targetStore->GetRootFolderMutable())->AddSubFolder(t);
      provider->targets[name] = t;
    }
  }

  std::shared_ptr<ScriptedFolder> AddFolder(const std::wstring& name, std::vector<Step> steps,
                                            std::shared_ptr<TestStore> store = nullptr) {
    if (!store) store = source;
    auto f = std::make_shared<ScriptedFolder>(name, store, store->GetRootFolderMutable());
    std::dynamic_pointer_cast<AssetFolderBase>(store->GetRootFolderMutable())->AddSubFolder(f);
    f->steps = std::move(steps);
    folders.push_back(f);
    return f;
  }

  ExportResult Run(bool keepFolderStructure = true, const ExportFaultHook& fault = {}) {
    foldersDone = 0;
    return ExportAssetFolders(static_cast<int64_t>(folders.size()), presenter, folders, logger, presenter, provider, 0,
                              keepFolderStructure, foldersDone, fault);
  }

  std::shared_ptr<TestStore> source;
  std::shared_ptr<TestStore> targetStore;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  int64_t foldersDone = 0;
};

Step Code(int32_t code) {
  Step s;
  s.code = code;
  return s;
}
Step WithStatus(int32_t status) {
  Step s;
  s.status = status;
  s.noItem = true;
  return s;
}

struct OutcomeCase {
  const char* name;
  std::vector<Step> steps;
  int32_t status;
  int64_t processed, failed, skipped;
  uint64_t advanced;  // progress units
  const wchar_t* logLine;  // a line the log must hold (nullptr: none asked)
};

TEST(ExportDriver, OutcomeTable) {
  Step deleted;
  deleted.change = kChangeDeleted;
  Step noTarget;
  noTarget.noTarget = true;
  Step throwing;
  throwing.throwOnAdd = true;
  Step journal;
  journal.kind = kAssetTypeJournal;
  journal.noTarget = true;
  Step stopped;
  stopped.stopOnAdd = true;
  const std::vector<OutcomeCase> cases = {
      {"two written", {Code(0), Code(0)}, ExportSucceeded, 2, 0, 0, 2, L"Total number of items processed:2"},
      {"written with warning", {Code(0), Code(1)}, ExportCompletedWithWarnings, 1, 1, 0, 2,
       L"Failed/Skipped Item Count: 1"},
      // An item the target does not take is named with a reason and keeps the run from success.
      {"skipped", {Code(2), Code(0)}, ExportCompletedWithWarnings, 1, 0, 1, 2,
       L"WARNING : This item is not taken by the output: item"},
      {"conversion failed", {Code(3)}, ExportFailed, 0, 1, 0, 1,
       L"ERROR : Error occurred while converting this item: item\r\n"},
      {"write failed", {Code(4), Code(0)}, ExportFailed, 1, 1, 0, 2, nullptr},
      {"unknown code", {Code(99)}, ExportFailed, 0, 1, 0, 1, nullptr},
      // Written, and the target is full: counted once, never written twice.
      {"target full", {Code(5), Code(0)}, ExportSucceeded, 2, 0, 0, 2, nullptr},
      // A failure is not hidden by a later warning, nor a warning by a later success.
      {"failure then warning", {Code(3), Code(1), Code(0)}, ExportFailed, 1, 2, 0, 3, nullptr},
      {"warning then failure", {Code(1), Code(3)}, ExportFailed, 0, 2, 0, 2, nullptr},
      {"unreadable item", {WithStatus(2), Code(0)}, ExportFailed, 1, 1, 0, 1,
       L"ERROR : An item could not be read from the source."},
      {"deleted item", {deleted, Code(0)}, ExportSucceeded, 1, 0, 0, 1, nullptr},
      // An item nothing can hold is lost to the output: it counts as failed.
      {"no target", {noTarget, Code(0)}, ExportFailed, 1, 1, 0, 2, L"ERROR : Failed to map this folder for current asset."},
      {"journal entry", {journal}, ExportFailed, 0, 1, 0, 1, nullptr},
      // One item's exception is that item's failure; the run goes on.
      {"item throws", {throwing, Code(0)}, ExportFailed, 1, 1, 0, 2,
       L"ERROR : Exception occurred during conversion - bad item"},
      // The failed item is named, not only its exception.
      {"item throws, named", {throwing}, ExportFailed, 0, 1, 0, 1, L"ERROR : The item that failed: item"},
      {"no target, named", {noTarget}, ExportFailed, 0, 1, 0, 1, L"ERROR : The item that failed: item"},
      {"empty folder", {}, ExportSucceeded, 0, 0, 0, 0, L"Processed Item Count: 0"},
      // A stop heeded inside an item: that item is named, not written and not counted, as the
      // items after it, and the run ends as canceled, after a warning too.
      {"stopped inside an item", {Code(0), stopped, Code(0)}, ExportCanceled, 1, 0, 0, 1,
       L"Not written, the run was canceled while it was being converted: item"},
      {"warning, then stopped inside an item", {Code(1), stopped, Code(0)}, ExportCanceled, 0, 1, 0, 1, nullptr},
  };
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddFolder(L"Inbox", c.steps);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.skippedCount, c.skipped);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(h.presenter->advanced, c.advanced);
    if (c.logLine) {
      EXPECT_TRUE(h.logger->Has(c.logLine));
    }
    EXPECT_EQ(h.foldersDone, 1);
    // Every item of the one folder that failed, however, is in the folder's own count too.
    if (c.failed > 0) {
      EXPECT_TRUE(h.logger->Has(L"Failed/Skipped Item Count: " + std::to_wstring(c.failed)));
    }
    // The closing words follow the outcome, and name the words that mark its lines.
    bool errors = false, warnings = false;
    for (const auto& e : h.logger->entries) {
      errors |= e.text.rfind(L"ERROR : ", 0) == 0;
      warnings |= e.text.rfind(L"WARNING : ", 0) == 0;
    }
    const std::wstring look = errors && warnings ? L"ERROR and WARNING" : errors ? L"ERROR" : L"WARNING";
    const std::wstring summary =
        c.status == ExportSucceeded ? L"Operation completed successfully.\n"
        : c.status == ExportCanceled ? L"Operation canceled by user.\n"
        : c.status == ExportCompletedWithWarnings
            ? L"Operation completed with warnings. Please look for " + look + L" in export log emitted above.\n"
            : L"Operation completed with errors. Please look for " + look + L" in export log emitted above.\n";
    EXPECT_TRUE(h.logger->Has(summary)) << c.name;
    if (c.status != ExportSucceeded && c.status != ExportCanceled) {
      EXPECT_TRUE(errors || warnings) << "no line begins with the word the closing names";
    }
  }
}

// The closing line points at ERROR when items failed, at WARNING when there are only warnings,
// and at both when there are both; a file written repaired and one that holds nothing are named
// in the report (the brief log) with their file, the window's list names the repaired one by
// the same line.
TEST(ExportDriver, ClosingWordsAndFileItemsNamedAlike) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Step repaired = Code(AssetWrittenWithWarning);
  repaired.preview = L"/src/a.ics";
  repaired.reason = "Written repaired (VEVENT left open, closed)";
  Step empty = Code(AssetConversionFailed);
  empty.preview = L"/src/b.ics";
  empty.reason = "Not written, it holds no calendar component";
  Step mail = Code(AssetWrittenWithWarning);
  mail.preview = L"";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    ExportStatus status;
    const wchar_t* closing;
  } cases[] = {
      {"warnings only", {repaired, mail}, ExportCompletedWithWarnings,
       L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n"},
      {"an empty file only", {empty}, ExportCompletedWithWarnings,
       L"Operation completed with warnings. Please look for ERROR in export log emitted above.\n"},
      {"both", {repaired, empty}, ExportCompletedWithWarnings,
       L"Operation completed with warnings. Please look for ERROR and WARNING in export log emitted above.\n"},
      {"a failure and a warning", {repaired, Code(AssetWriteFailed)}, ExportFailed,
       L"Operation completed with errors. Please look for ERROR and WARNING in export log emitted above.\n"},
      {"a failure only", {Code(AssetWriteFailed)}, ExportFailed,
       L"Operation completed with errors. Please look for ERROR in export log emitted above.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddFolder(L"Calendar", c.steps);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::wstring> brief = h.logger->Brief();
    EXPECT_NE(std::find(brief.begin(), brief.end(), std::wstring(c.closing)), brief.end());
    for (const Step& s : c.steps) {
      if (s.reason.empty()) continue;
      const std::wstring line = (s.code == AssetWrittenWithWarning ? L"WARNING : " : L"ERROR : ") +
                                std::wstring(s.reason.begin(), s.reason.end()) + L": " + s.preview;
      EXPECT_NE(std::find(brief.begin(), brief.end(), line), brief.end()) << std::string(line.begin(), line.end());
    }
    // The window lists each by its name (a file item by its file) with the log's reason.
    std::vector<std::wstring> listed;
    std::vector<std::wstring> reasons;
    for (const Step& s : c.steps) {
      if (s.code != AssetWrittenWithWarning) continue;
      listed.push_back(s.preview);
      reasons.push_back(s.reason.empty() ? L"Written incomplete, part of it could not be read"
                                         : std::wstring(s.reason.begin(), s.reason.end()));
    }
    EXPECT_EQ(r.warnedItems, listed);
    EXPECT_EQ(r.warnedItemReasons, reasons);
  }
}

// An item whose kind the output has no place for is named with the output's reason, counted as
// not converted, and ends the run with warnings; no target is begun or written for it.
TEST(ExportDriver, ItemsTheOutputDoesNotTakeAreNamedAndCounted) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Harness h;
  h.provider->refusals[kAssetTypeJournal] = L"Journal entries are not converted";
  Step journal;
  journal.kind = kAssetTypeJournal;
  journal.preview = L"Call with Ann";
  h.AddFolder(L"Journal", {journal, journal});
  h.AddFolder(L"Inbox", {Code(0)});
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportCompletedWithWarnings);
  EXPECT_EQ(r.processedCount, 1);
  EXPECT_EQ(r.failedCount, 0);
  EXPECT_EQ(r.skippedCount, 2);
  EXPECT_EQ(h.presenter->advanced, 3u);
  EXPECT_TRUE(h.logger->Has(L"WARNING : Journal entries are not converted: Call with Ann"));
  EXPECT_TRUE(h.logger->Has(L"Not Converted Item Count: 2"));
  EXPECT_TRUE(h.logger->Has(L"Total number of items not converted:2"));
  const std::vector<std::string> expected = {"begin Out", "add Out id0", "end Out"};
  EXPECT_EQ(*h.journal, expected);
}

// A batch whose save fails is not in the file: its items, those written with a warning too,
// move to the failed, the report names none of them as written, and the log says how many.
TEST(ExportDriver, AFailedSaveTakesBackItsBatch) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Harness h;
  h.provider->targets[L"Out"]->saveFailsOnEnd = true;
  h.AddFolder(L"Inbox", {Code(0), Code(1), Code(0)});
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 0);
  EXPECT_EQ(r.failedCount, 3);
  EXPECT_EQ(r.warnedCount, 0);
  EXPECT_TRUE(r.warnedItems.empty());
  bool named = false;
  for (const auto& entry : h.logger->entries)
    named = named || entry.text.find(L"the last 3 items of folder") != std::wstring::npos;
  EXPECT_TRUE(named);
}

// What the output held back and could not put in place when it finished (the objects a merged
// calendar keeps apart) moves from written to failed, each item named with the reason, before
// the summary counts; this is asked once, also after a cancel.
TEST(ExportDriver, ItemsLostWhenTheOutputFinishesCountAsFailed) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Harness h;
  h.provider->lostAtFinish = {{L"/src/a.ics", L"/out/Calendar.ics", "No space left on device", false},
                              {L"/src/b.ics", L"/out/Calendar.ics", "No space left on device", true}};
  Step repaired = Code(1);
  repaired.preview = L"/src/b.ics";
  repaired.reason = "Written repaired (VEVENT left open, closed)";
  h.AddFolder(L"Calendar", {Code(0), repaired, Code(0)});
  const ExportResult r = h.Run();
  EXPECT_EQ(h.provider->finished, 1);
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 1);
  EXPECT_EQ(r.failedCount, 2);
  EXPECT_EQ(r.warnedCount, 0);
  EXPECT_TRUE(r.warnedItems.empty());
  EXPECT_TRUE(h.logger->Has(L"ERROR : Writing \"/out/Calendar.ics\" failed (No space left on device): /src/a.ics"));
  EXPECT_TRUE(h.logger->Has(L"ERROR : Writing \"/out/Calendar.ics\" failed (No space left on device): /src/b.ics"));
  EXPECT_TRUE(h.logger->Has(L"Total number of items failed:2"));
  EXPECT_EQ(r.outputFailure, L"Writing \"/out/Calendar.ics\" failed (No space left on device)");
}

// A merged file holds the items written into it and those it kept apart until the output
// finishes. Whether the join at the finish loses some, the file is gone by the run's end, or
// both, each item is counted once: written and failed (the warned among them) add up to the
// source's items.
TEST(ExportDriver, AMergedFileGoneAndItemsLostAtTheFinishCountEachItemOnce) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  struct Case {
    const char* name;
    bool removed;       // the merged file is removed after the last write
    bool lostAtFinish;  // the join loses the items kept apart: one written, one repaired
    int64_t processed, failed, warned;
    const wchar_t* notInOutput;  // the count the check of the written files names ("": none)
  };
  const std::vector<Case> cases = {
      {"kept whole", false, false, 3, 1, 1, L""},
      {"items kept apart lost at the finish", false, true, 2, 2, 0, L""},
      {"the file removed", true, false, 0, 4, 0, L"4 items"},
      {"the file removed and items kept apart lost at the finish", true, true, 0, 4, 0, L"2 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    const std::string merged = (dir / "Calendar.ics").string();
    Harness h;
    std::vector<Step> steps(4, Code(0));
    const wchar_t* previews[] = {L"/src/a.ics", L"/src/b.ics", L"/src/c.ics", L"/src/d.ics"};
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].preview = previews[i];
      steps[i].writtenFile = merged;
    }
    steps[1].code = AssetWrittenWithWarning;
    steps[1].reason = "Written repaired (VEVENT left open, closed)";
    if (c.removed) steps[3].afterWrite = remove;
    if (c.lostAtFinish)
      h.provider->lostAtFinish = {
          {L"/src/b.ics", PathStringToWString(merged), "No space left on device", true, merged},
          {L"/src/c.ics", PathStringToWString(merged), "No space left on device", false, merged}};
    h.AddFolder(L"Calendar", steps)->SetItemCount(4);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.warnedCount, c.warned);
    EXPECT_EQ(r.processedCount + r.failedCount, 4);
    EXPECT_EQ(r.status, c.removed || c.lostAtFinish ? ExportFailed : ExportCompletedWithWarnings);
    bool named = false;
    for (const std::wstring& line : h.logger->Brief())
      if (line.rfind(L"ERROR : Not in the output: ", 0) == 0) {
        EXPECT_EQ(line.substr(27, std::wcslen(c.notInOutput)), c.notInOutput);
        named = true;
      }
    EXPECT_EQ(named, *c.notInOutput != 0);
  }
}

// The output fails for good (a full disk): the run ends, and the items it did not reach, in the
// folder in hand and in every folder after it, count as failed, each folder named with how many,
// so that written and failed add up to the source's items. The output's reason is kept for the
// fronts. An item the output refused with the system's reason (the general formats go on after
// it) is named with that reason.
TEST(ExportDriver, ItemsNotReachedAfterTheOutputFailedCountAsFailed) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Step other = Code(0);
  other.target = L"Other";  // the second target: the first one's batch ends and fails to save
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> folders;
    int64_t processed, failed;
    std::vector<std::pair<const wchar_t*, size_t>> lines;  // "N item(s)", and of which folder
  };
  const std::vector<Case> cases = {
      {"at the end of the first folder", {{Code(0), Code(0)}, {Code(0), Code(0), Code(0)}, {}, {Code(0)}}, 0, 6,
       {{L"3 items", 1}, {L"1 item", 3}}},
      {"within the first folder", {{Code(0), other, Code(0), Code(0)}, {Code(0)}}, 0, 5,
       {{L"3 items", 0}, {L"1 item", 1}}},
      {"in the last folder", {{other}, {Code(0), Code(1)}}, 1, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.provider->targets[L"Out"]->saveFailsOnEnd = true;
    int64_t total = 0;
    for (size_t i = 0; i < c.folders.size(); ++i) {
      h.AddFolder(L"F" + std::to_wstring(i), c.folders[i])->SetItemCount(static_cast<int64_t>(c.folders[i].size()));
      total += static_cast<int64_t>(c.folders[i].size());
    }
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportFailed);
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.processedCount + r.failedCount, total);
    EXPECT_EQ(r.outputFailure.rfind(L"Saving \"", 0), 0u) << r.outputFailure;
    EXPECT_NE(r.outputFailure.find(L"failed (fwrite failed)"), std::wstring::npos) << r.outputFailure;
    for (const auto& [items, folder] : c.lines) {
      const std::wstring line = L"ERROR : Not reached after the output failed: " + std::wstring(items) +
                                L" of folder \"" + h.folders[folder]->GetFullPath() + L"\"";
      EXPECT_TRUE(h.logger->Has(line)) << std::string(line.begin(), line.end());
    }
    size_t named = 0;
    for (const auto& entry : h.logger->entries)
      named += entry.text.rfind(L"ERROR : Not reached", 0) == 0 ? 1 : 0;
    EXPECT_EQ(named, c.lines.size());
  }

  // Refused writes of the general formats that are not the disk's own (a file too large):
  // each named with the reason; the run goes on.
  Harness h;
  Step refused = Code(4);
  refused.writeError = "File too large";
  refused.writeErrno = EFBIG;
  h.AddFolder(L"Inbox", {Code(0), refused, refused})->SetItemCount(3);
  h.AddFolder(L"Sent", {refused})->SetItemCount(1);
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 1);
  EXPECT_EQ(r.failedCount, 3);
  EXPECT_TRUE(h.logger->Has(L"ERROR : Writing \"/target/Out/id1.eml\" failed (File too large): item\r\n"));
  EXPECT_EQ(r.outputFailure, L"Writing \"/target/Out/id1.eml\" failed (File too large)");
  for (const auto& entry : h.logger->entries) EXPECT_EQ(entry.text.find(L"Not reached"), std::wstring::npos);
}

// A failure of the output disk itself (no space, no quota, a read-only file system, an I/O
// error), whether an item's bytes or its file or folder are refused, ends the run after the
// item in hand in every output: the items not reached count as failed, the reason is kept for
// the fronts. A target that cannot be made for another reason (no permission, a file where a
// folder must go, a path too long) fails the items meant for it, says why once and is not
// tried again; the other folders go on.
// An error that no item or folder takes (out of memory between items, a store that throws
// while its folder is opened) fails and ends the run inside the driver, never past it, and the
// items it does not reach count as failed, each folder named.
TEST(ExportDriver, AnErrorOutsideAnyItemEndsTheRunAndCountsWhatItDidNotReach) {
  struct Case {
    const char* name;
    bool outOfMemoryAtSent;  // else Sent's walk throws after its first item
    const wchar_t* error;
    int64_t processed;
    const wchar_t* sentNotReached;
  };
  for (const Case& c : std::vector<Case>{
           {"out of memory between folders", true, L"std::bad_alloc", 2, L"2 items"},
           {"the walk throws after an item", false, L"source went away", 3, L"1 item"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddFolder(L"Inbox", {Code(0), Code(0)})->SetItemCount(2);
    Step first = Code(0);
    first.throwOnIncrement = !c.outOfMemoryAtSent;
    h.AddFolder(L"Sent", {first, Code(0)})->SetItemCount(2);
    h.AddFolder(L"Drafts", {Code(0)})->SetItemCount(1);
    if (c.outOfMemoryAtSent) h.presenter->throwAtOverallLabel = 2;
    ExportResult r;
    ASSERT_NO_THROW(r = h.Run());
    EXPECT_EQ(r.status, ExportFailed);
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.processedCount + r.failedCount, 5);
    EXPECT_TRUE(h.logger->Has(L"ERROR : Exception occurred during conversion - " + std::wstring(c.error)));
    EXPECT_TRUE(h.logger->Has(L"ERROR : Not reached after an error ended the run: " + std::wstring(c.sentNotReached) +
                              L" of folder \"" + h.folders[1]->GetFullPath() + L"\""));
    EXPECT_TRUE(h.logger->Has(L"ERROR : Not reached after an error ended the run: 1 item of folder \"" +
                              h.folders[2]->GetFullPath() + L"\""));
  }
}

// Memory that gives out at any point a run passes, once or from there on: while an item is
// read, while any log entry is made, while a save, the output's finish, the check of the
// written files, the summary or the count of what was not reached is made. No failure leaves
// the driver, the run fails, and every item taken up is written, warned, failed (the items
// not reached among them) or not converted: the counts add up to the source's items. What is
// counted as written is in the file (the batch saved, or its items taken back), and an item
// whose reading failed is named by its place.
TEST(ExportDriver, OutOfMemoryAnywhereKeepsEveryItemInTheCounts) {
  constexpr int64_t kItems = 7;
  const auto make = [](Harness& h) {
    auto batch = std::make_shared<SharedBatch>();
    h.provider->targets[L"Out"]->batch = batch;  // one batch for every folder, saved at the end
    Step warned = Code(AssetWrittenWithWarning);
    warned.reason = "a part is missing";
    Step bad = Code(0);
    bad.throwOnAdd = true;
    Step card = Code(0);
    card.kind = kAssetTypeContact;
    h.provider->refusals[kAssetTypeContact] = L"Contacts are not written to this output";
    h.AddFolder(L"A", {Code(0), warned, bad})->SetItemCount(3);
    h.AddFolder(L"B", {Code(0), card})->SetItemCount(2);
    h.AddFolder(L"C", {Code(0), Code(0)})->SetItemCount(2);
    return batch;
  };
  // The points a run passes, and how often.
  std::map<std::string, int> passes;
  {
    Harness h;
    make(h);
    const ExportResult r = h.Run(true, [&](const char* point) { ++passes[point]; });
    ASSERT_EQ(r.processedCount + r.failedCount + r.skippedCount, kItems);
  }
  for (const char* point : {"read", "log", "save", "end-finish", "end-check", "end-summary"})
    ASSERT_GT(passes[point], 0) << point;
  passes["not-reached"] = 3;  // passed only by runs that end early
  std::map<std::string, int> failed;  // the runs that failed at each point
  for (const auto& [name, count] : passes)
    for (int at = 1; at <= count; ++at)
      for (const bool onward : {false, true}) {
        const std::string point = name;
        SCOPED_TRACE(point + ":" + std::to_string(at) + (onward ? "+" : ""));
        Harness h;
        auto batch = make(h);
        // A run that fails early passes "not-reached"; one that fails there ends early too.
        int pass = 0;
        int logPass = 0;
        ExportResult r;
        ASSERT_NO_THROW(r = h.Run(true, [&](const char* p) {
          if (point == "not-reached" && std::string(p) == "log" && ++logPass == 12) throw std::bad_alloc();
          if (point != p) return;
          ++pass;
          if (pass == at || (onward && pass > at)) throw std::bad_alloc();
        }));
        if (pass < at) continue;  // a point this run did not reach so often
        ++failed[point];
        EXPECT_EQ(r.status, ExportFailed);
        EXPECT_EQ(r.processedCount + r.failedCount + r.skippedCount, kItems)
            << r.processedCount << " + " << r.failedCount << " + " << r.skippedCount;
        EXPECT_GE(r.failedCount, r.warnedCount);
        EXPECT_TRUE(!batch->unsaved || r.processedCount + r.warnedCount == 0);
        if (point == "read") {
          const std::wstring folder = at <= 3 ? h.folders[0]->GetFullPath() : at <= 5 ? h.folders[1]->GetFullPath()
                                                                                      : h.folders[2]->GetFullPath();
          const int place = at <= 3 ? at : at <= 5 ? at - 3 : at - 5;
          EXPECT_TRUE(h.logger->Has(L"ERROR : The item that failed: item " + std::to_wstring(place) + L" of folder \"" +
                                    folder + L"\", which could not be read"));
        }
      }
  for (const auto& [point, count] : passes) EXPECT_GE(failed[point], std::min(count, 2)) << point;
}

TEST(ExportDriver, OutputFailuresEndTheRunOrTheirTarget) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  const auto refusedWrite = [](int error, bool unusable) {
    Step s = Code(4);
    s.writeError = std::strerror(error);
    s.writeErrno = error;
    s.targetUnusable = unusable;
    return s;
  };
  const auto unmade = [](int error) {
    Step s;
    s.targetError = error;
    return s;
  };
  struct Case {
    const char* name;
    Step fault;  // the second item of Inbox
    int64_t processed, failed;
    int targetRequests;  // how often the provider was asked for a target
    const wchar_t* failure;  // the run's output failure
    bool ends;
  };
  const std::vector<Case> cases = {
      {"no space", refusedWrite(ENOSPC, false), 1, 4, 2,
       L"Writing \"/target/Out/id1.eml\" failed (No space left on device)", true},
      {"no quota", refusedWrite(EDQUOT, true), 1, 4, 2, L"Writing \"/target/Out/id1.eml\" failed (Disk quota exceeded)",
       true},
      {"read-only", refusedWrite(EROFS, true), 1, 4, 2,
       L"Writing \"/target/Out/id1.eml\" failed (Read-only file system)", true},
      {"I/O error", refusedWrite(EIO, false), 1, 4, 2, L"Writing \"/target/Out/id1.eml\" failed (Input/output error)",
       true},
      {"no room for the folder", unmade(ENOSPC), 1, 4, 2,
       L"Making the folder \"/target/Out\" failed (No space left on device)", true},
      // Not the disk: Inbox's third item is not tried at its target, Sent is written.
      {"file not made, no permission", refusedWrite(EACCES, true), 3, 2, 5,
       L"Writing \"/target/Out/id1.eml\" failed (Permission denied)", false},
      {"folder not made, path too long", unmade(ENAMETOOLONG), 3, 2, 4,
       L"Making the folder \"/target/Out\" failed (File name too long)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Step later = c.fault;  // the third item is meant for the same target
    later.code = AssetWritten;
    later.writeError.clear();
    later.writeErrno = 0;
    h.AddFolder(L"Inbox", {Code(0), c.fault, later})->SetItemCount(3);
    Step sent = Code(0);
    sent.target = L"Other";
    h.AddFolder(L"Sent", {sent, sent})->SetItemCount(2);
    h.AddFolder(L"Empty", {})->SetItemCount(0);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportFailed);
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.processedCount + r.failedCount, 5);
    EXPECT_EQ(h.provider->targetRequests, c.targetRequests);
    EXPECT_EQ(r.outputFailure, c.failure);
    EXPECT_EQ(h.logger->Has(L"ERROR : The output disk failed, the run ends: " + std::wstring(c.failure)), c.ends);
    EXPECT_EQ(h.logger->Has(L"ERROR : Not reached after the output failed: 1 item of folder \"" +
                            h.folders[0]->GetFullPath() + L"\""),
              c.ends);
    EXPECT_EQ(h.logger->Has(L"ERROR : Not reached after the output failed: 2 items of folder \"" +
                            h.folders[1]->GetFullPath() + L"\""),
              c.ends);
    // The reason is given once in the brief report, whatever the number of items it fails.
    size_t said = 0;
    for (const auto& e : h.logger->entries)
      said += e.toMemory && e.text.find(c.failure) != std::wstring::npos ? 1 : 0;
    EXPECT_EQ(said, 1u);
    if (!c.ends) {
      bool laterNamed = false;
      for (const auto& e : h.logger->entries)
        laterNamed |= e.text.rfind(L"ERROR : Not written, its place in the output ", 0) == 0 &&
                      e.text.find(c.failure) != std::wstring::npos;
      EXPECT_TRUE(laterNamed) << "the third item is named with the reason";
    }
  }
}

// What happens to a written file after its write, and the reason the run's end gives for it.
struct WrittenFileCase {
  const char* name;
  std::function<void(const std::string&)> afterWrite;
  const char* reason;  // "" when the file is still the one written
};

// The file an item was written to is checked at the run's end as the writer's descriptor found
// it: one removed or replaced after its write (before the run looked at it even) is named,
// and its item counted as failed, not merely one whose name is gone.
TEST(ExportDriver, AWrittenFileIsCheckedAsItsWriterFoundIt) {
  const auto replace = [](const std::string& path) {
    std::ofstream(path + ".new", std::ios::binary) << "another";
    std::filesystem::rename(path + ".new", path);
  };
  const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  const std::vector<WrittenFileCase> cases = {
      {"kept", nullptr, ""},
      {"replaced right after its write", replace, "was replaced during the run"},
      {"removed right after its write", remove, "was removed during the run"},
  };
  for (const WrittenFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    Harness h;
    Step first = Code(0);
    first.writtenFile = (dir / "first.eml").string();
    first.afterWrite = c.afterWrite;
    Step second = Code(0);
    second.writtenFile = (dir / "second.eml").string();
    h.AddFolder(L"Inbox", {first, second})->SetItemCount(2);
    const ExportResult r = h.Run();
    const bool lost = *c.reason != 0;
    EXPECT_EQ(r.status, lost ? ExportFailed : ExportSucceeded);
    EXPECT_EQ(r.processedCount, lost ? 1 : 2);
    EXPECT_EQ(r.failedCount, lost ? 1 : 0);
    if (lost) {
      EXPECT_EQ(r.outputFailure, L"The output file \"" + PathStringToWString(first.writtenFile) + L"\" " +
                                     PathStringToWString(c.reason));
    }
  }
}

// The files are looked up folder by folder at the run's end: what became of a file's folder
// after its write decides as it would for the file itself, and the files of the other folders
// (whose paths sort before, between and after its own) are still found as written.
TEST(ExportDriver, AWrittenFileIsCheckedWhateverBecameOfItsFolder) {
  namespace fs = std::filesystem;
  const auto removeFolder = [](const std::string& path) { fs::remove_all(fs::path(path).parent_path()); };
  const auto folderToFile = [](const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    fs::remove_all(folder);
    std::ofstream(folder, std::ios::binary) << "a file where the folder was";
  };
  const auto swapFolder = [](const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    fs::rename(folder, folder.string() + " (moved)");
    fs::create_directory(folder);
    std::ofstream(path, std::ios::binary) << "another";
  };
  const std::vector<WrittenFileCase> cases = {
      {"kept", nullptr, ""},
      {"its folder removed", removeFolder, "was removed during the run"},
      {"its folder replaced by a file", folderToFile, "was removed during the run"},
      {"its folder replaced by one holding a file of its name", swapFolder, "was replaced during the run"},
  };
  for (const WrittenFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    for (const char* folder : {"A", "A b", "B"}) fs::create_directory(dir / folder);
    Harness h;
    Step before = Code(0), first = Code(0), after = Code(0), beside = Code(0);
    before.writtenFile = (dir / "A b" / "x.eml").string();  // "A b/" sorts before "A/"
    first.writtenFile = (dir / "A" / "first.eml").string();
    first.afterWrite = c.afterWrite;
    beside.writtenFile = (dir / "B" / "y.eml").string();
    after.writtenFile = (dir / "Bz.eml").string();
    h.AddFolder(L"Inbox", {before, first, beside, after})->SetItemCount(4);
    const ExportResult r = h.Run();
    const bool lost = *c.reason != 0;
    EXPECT_EQ(r.status, lost ? ExportFailed : ExportSucceeded);
    EXPECT_EQ(r.processedCount, lost ? 3 : 4);
    EXPECT_EQ(r.failedCount, lost ? 1 : 0);
    if (lost) {
      EXPECT_EQ(r.outputFailure, L"The output file \"" + PathStringToWString(first.writtenFile) + L"\" " +
                                     PathStringToWString(c.reason));
    }
  }
}

// The items written with a warning are kept apart from the other failures, which they are
// counted among, across folders and whatever fails around them.
TEST(ExportDriver, WarnedItemsAreTalliedWithinTheFailed) {
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> folders;
    int64_t failed, warned;
  };
  const std::vector<Case> cases = {
      {"none", {{Code(0), Code(3)}}, 1, 0},
      {"one warning", {{Code(1), Code(0)}}, 1, 1},
      {"warnings and failures", {{Code(1), Code(3), Code(1)}, {Code(4), Code(1), Code(2)}}, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (size_t i = 0; i < c.folders.size(); ++i) h.AddFolder(L"F" + std::to_wstring(i), c.folders[i]);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.warnedCount, c.warned);
    EXPECT_EQ(r.warnedItems.size(), static_cast<size_t>(c.warned));
  }
}

// The first few items written with a warning are named, each on one line, for the report page.
TEST(ExportDriver, FirstWarnedItemsAreNamedOnOneLine) {
  std::vector<Step> steps;
  for (int i = 0; i < 7; ++i) {
    Step s = Code(1);
    s.preview = L"From : Anna <anna@example.com>\r\n\r\n  Subject : Report " + std::to_wstring(i) + L"  \r\n";
    steps.push_back(s);
  }
  Harness h;
  h.AddFolder(L"Inbox", steps);
  const ExportResult r = h.Run();
  EXPECT_EQ(r.warnedCount, 7);
  ASSERT_EQ(r.warnedItems.size(), kNamedWarnedItems);
  EXPECT_EQ(r.warnedItems[0], L"From : Anna <anna@example.com>  Subject : Report 0");
  EXPECT_EQ(r.warnedItems[4], L"From : Anna <anna@example.com>  Subject : Report 4");
}

// A named warned item carries the reason the log gives it, and its name is the summary the log
// showed before the write: what the write added to the summary is not a second reason.
TEST(ExportDriver, WarnedItemsAreNamedWithTheLogsReason) {
  Step withReason = Code(AssetWrittenWithWarning);
  withReason.preview = L"From : Anna  Subject : Partial";
  withReason.reason = "The message body is missing";
  withReason.addedToPreview = L"\r\n(incomplete: a part could not be read)";
  Step withoutReason = Code(AssetWrittenWithWarning);
  withoutReason.preview = L"From : Ben  Subject : Odd";
  Harness h;
  h.AddFolder(L"Inbox", {withReason, withoutReason});
  const ExportResult r = h.Run();
  ASSERT_EQ(r.warnedItems.size(), 2u);
  ASSERT_EQ(r.warnedItemReasons.size(), 2u);
  EXPECT_EQ(r.warnedItems[0], L"From : Anna  Subject : Partial");
  EXPECT_EQ(r.warnedItemReasons[0], L"The message body is missing");
  EXPECT_EQ(r.warnedItems[1], L"From : Ben  Subject : Odd");
  EXPECT_EQ(r.warnedItemReasons[1], L"Written incomplete, part of it could not be read");
  bool logged = false;
  for (const auto& e : h.logger->entries) logged |= e.text.rfind(L"WARNING : The message body is missing: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// An item that says itself why it is warned (what its conversion left out) is named with that
// reason, not the general words, in the log and in the window's list alike; the target's reason
// comes first when it gives one.
TEST(ExportDriver, AnItemsOwnWarningReasonIsTheOneReason) {
  Step own = Code(AssetWrittenWithWarning);
  own.preview = L"Contact  Name : Team list";
  own.itemReason = L"Written without its 2 members (no form for them)\nhere";
  Step both = Code(AssetWrittenWithWarning);
  both.preview = L"Contact  Name : Other";
  both.itemReason = L"Written without its 3 members";
  both.reason = "Written repaired (a line closed)";
  Harness h;
  h.AddFolder(L"Contacts", {own, both});
  const ExportResult r = h.Run();
  ASSERT_EQ(r.warnedItemReasons.size(), 2u);
  EXPECT_EQ(r.warnedItemReasons[0], L"Written without its 2 members (no form for them)  here");
  EXPECT_EQ(r.warnedItemReasons[1], L"Written repaired (a line closed)");
  bool logged = false;
  for (const auto& e : h.logger->entries)
    logged |= e.text == L"WARNING : Written without its 2 members (no form for them)  here: Contact  Name : Team list";
  EXPECT_TRUE(logged);
}

// Support is offered at an address only where the build names one.
TEST(ExportDriver, SupportSentenceOnlyWithAnAddress) {
  class Info final : public IAppInfo {
   public:
    explicit Info(std::string address) : address_(std::move(address)) {}
    std::string GetAppName() override { return "Corvane Mail Export"; }
    std::string GetProductDomain() override { return "corvane.invalid"; }
    std::string GetVersionString() override { return "1"; }
    std::int64_t GetBuildNumber() override { return 1; }
    std::string GetAppDataFolder() override { return "/tmp"; }
    std::int64_t GetBuildDate() override { return 0; }
    std::string GetSupportAddress() override { return address_; }

   private:
    std::string address_;
  };
  const struct {
    const char* address;
    const wchar_t* line;
  } cases[] = {
      {"", L"Total number of items failed:1"},
      {"help@example.org",
       L"Total number of items failed:1 (Please contact our Support Team for assistance at help@example.org)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    SetAppInfo(GetAppInfoHolder(), std::make_shared<Info>(c.address));
    Harness h;
    h.AddFolder(L"Inbox", {Code(3)});
    h.Run();
    EXPECT_TRUE(h.logger->Has(c.line));
  }
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
}

TEST(ExportDriver, EmptyFolderListWritesOnlyTheSummary) {
  Harness h;
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportSucceeded);
  EXPECT_EQ(h.logger->Brief(), (std::vector<std::wstring>{kSquares, L"Operation completed successfully.\n"}));
}

TEST(ExportDriver, QueryStatusFourEndsTheRunAfterTheFolder) {
  Harness h;
  h.AddFolder(L"A", {WithStatus(4), Code(0)});
  h.AddFolder(L"B", {Code(0)});
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.failedCount, 1);
  EXPECT_EQ(r.processedCount, 0);
  EXPECT_EQ(h.foldersDone, 1);
  EXPECT_TRUE(h.logger->Has(L"End processing Folder: A"));
  EXPECT_FALSE(h.logger->Has(L"Begin processing Folder: /B/"));
}

TEST(ExportDriver, FoldersWithoutIteratorOrCountAreWarnings) {
  {
    Harness h;
    h.AddFolder(L"A", {Code(0)})->noIterator = true;
    h.AddFolder(L"B", {Code(0)});
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportCompletedWithWarnings);
    EXPECT_EQ(r.processedCount, 1);
    EXPECT_EQ(h.foldersDone, 2);
    EXPECT_TRUE(h.logger->Has(L"Begin processing Folder: /A/"));
    EXPECT_FALSE(h.logger->Has(L"End processing Folder: A"));
  }
  {
    Harness h;
    h.AddFolder(L"A", {Code(0)})->countResult = 2;
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportCompletedWithWarnings);
    EXPECT_EQ(r.processedCount, 0);
    EXPECT_TRUE(h.logger->Has(L"WARNING : Failed to retrieve Unit count for this folder."));
  }
  {
    // A folder that only holds folders (no count, no items) is closed as empty, no warning.
    Harness h;
    h.AddFolder(L"Account", {})->countResult = 2;
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportSucceeded);
    EXPECT_TRUE(h.logger->Has(L"End processing Folder: Account"));
    EXPECT_FALSE(h.logger->Has(L"WARNING : Failed to retrieve Unit count for this folder."));
  }
}

TEST(ExportDriver, AFolderWhoseItemsCannotBeListedIsNamedAndTheRunGoesOn) {
  Harness h;
  h.AddFolder(L"A", {Code(0)})->firstFails = true;
  h.AddFolder(L"B", {Code(0)});
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(h.foldersDone, 2);
  EXPECT_EQ(r.processedCount, 1);
  ASSERT_EQ(r.unreadFolders.size(), 1u);
  EXPECT_EQ(r.unreadFolders[0], h.folders[0]->GetFullPath() + L": its items could not be listed");
  EXPECT_FALSE(h.logger->Has(L"End processing Folder: A"));
  EXPECT_TRUE(h.logger->Has(L"End processing Folder: B"));
}

// A folder of files that two stores read (its mail, its cards) is one folder of each store:
// the log shows it as one section whose counts add up both, whichever part cannot be read.
struct SharedFolderCase {
  const char* name;
  bool mailUnlisted, cardsUnlisted;
  std::vector<std::wstring> inboxBlock;  // the Brief lines of the /Inbox/ block that say something, in order
};

TEST(ExportDriver, AFolderTwoStoresReadIsOneBlock) {
  const std::vector<SharedFolderCase> cases = {
      {"both read", false, false, {L"Processed Item Count: 3", L"Failed/Skipped Item Count: 1"}},
      {"cards not listed", false, true,
       {L"ERROR : Folder not read: /Inbox/: its items could not be listed", L"Processed Item Count: 2"}},
      {"mail not listed", true, false,
       {L"ERROR : Folder not read: /Inbox/: its items could not be listed", L"Processed Item Count: 1",
        L"Failed/Skipped Item Count: 1"}},
      // Neither walked: the folder is named as not read and has no closing lines, as before.
      {"neither listed", true, true, {L"ERROR : Folder not read: /Inbox/: its items could not be listed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.source = std::make_shared<TestStore>(L"Mail", "", "/tree");
    h.source->SetRootFolder(std::make_shared<TestFolder>(L"", h.source, std::weak_ptr<IAssetFolderMutable>()));
    auto cards = std::make_shared<TestStore>(L"Cards", "", "/tree");
    cards->SetRootFolder(std::make_shared<TestFolder>(L"", cards, std::weak_ptr<IAssetFolderMutable>()));
    Step contact = Code(0);
    contact.kind = kAssetTypeContact;
    Step warnedContact = Code(1);
    warnedContact.kind = kAssetTypeContact;
    // In export order: every folder of the mail store, then those of the cards' store.
    h.AddFolder(L"Inbox", {Code(0), Code(0)}, h.source)->firstFails = c.mailUnlisted;
    h.AddFolder(L"Sub", {Code(0)}, h.source);
    h.AddFolder(L"Inbox", {contact, warnedContact}, cards)->firstFails = c.cardsUnlisted;
    const ExportResult r = h.Run();
    const int64_t mail = c.mailUnlisted ? 0 : 2, cardsWritten = c.cardsUnlisted ? 0 : 1;
    EXPECT_EQ(r.processedCount, mail + cardsWritten + 1);
    EXPECT_EQ(r.warnedCount, c.cardsUnlisted ? 0 : 1);
    EXPECT_EQ(h.foldersDone, 3);
    const std::vector<std::wstring> brief = h.logger->Brief();
    EXPECT_EQ(std::count(brief.begin(), brief.end(), L"Processing Content From: /tree"), 1);
    EXPECT_EQ(std::count(brief.begin(), brief.end(), L"Begin processing Folder: /Inbox/"), 1);
    // The shared folder's block, and the next folder's after it.
    const auto begin = std::find(brief.begin(), brief.end(), L"Begin processing Folder: /Inbox/");
    const auto next = std::find(begin, brief.end(), L"Begin processing Folder: /Sub/");
    ASSERT_NE(next, brief.end());
    std::vector<std::wstring> block;
    for (auto line = begin + 1; line != next - 1; ++line)
      if (!line->empty() && !line->starts_with(L"WARNING : Written incomplete")) block.push_back(*line);
    EXPECT_EQ(block, c.inboxBlock);
    const bool walked = !c.mailUnlisted || !c.cardsUnlisted;
    EXPECT_EQ(std::count_if(h.logger->entries.begin(), h.logger->entries.end(),
                            [](const auto& e) { return e.text == L"End processing Folder: Inbox"; }),
              walked ? 1 : 0);
  }
}

// A folder two stores read (a found folder of cards and events) with one warning: named and
// counted once, as a folder not read is.
TEST(ExportDriver, AFolderTwoStoresReadNamesItsWarningOnce) {
  Harness h;
  h.source = std::make_shared<TestStore>(L"Cards", "", "/tree");
  h.source->SetRootFolder(std::make_shared<TestFolder>(L"", h.source, std::weak_ptr<IAssetFolderMutable>()));
  auto events = std::make_shared<TestStore>(L"Events", "", "/tree");
  events->SetRootFolder(std::make_shared<TestFolder>(L"", events, std::weak_ptr<IAssetFolderMutable>()));
  Step card = Code(0);
  card.kind = kAssetTypeContact;
  Step event = Code(0);
  event.kind = kAssetTypeCalendarEvent;
  h.AddFolder(L"Found", {card}, h.source)->readWarning = L"read as a folder of its own";
  h.AddFolder(L"Found", {event}, events)->readWarning = L"read as a folder of its own";
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportCompletedWithWarnings);
  EXPECT_EQ(r.processedCount, 2);
  EXPECT_EQ(r.warnedFolders, std::vector<std::wstring>{L"/Found/: read as a folder of its own"});
  EXPECT_EQ(std::count_if(h.logger->entries.begin(), h.logger->entries.end(),
                          [](const auto& e) { return e.text.starts_with(L"WARNING : Read with a warning: "); }),
            1);
}

// The output fails in the first folder: a later place that two stores read is one line with
// the items of both, and a later folder that could not be read is still named as not read
// (its walk, which would have named it, never comes).
TEST(ExportDriver, WhatTheRunDidNotReachIsNamedOncePerPlaceAndUnreadFoldersStayNamed) {
  Harness h;
  Step full = Code(4);
  full.writeError = std::strerror(ENOSPC);
  full.writeErrno = ENOSPC;
  h.AddFolder(L"Inbox", {Code(0), full, Code(0)})->SetItemCount(3);
  auto cards = std::make_shared<TestStore>(L"Cards", "", h.source->GetLocation());
  cards->SetRootFolder(std::make_shared<TestFolder>(L"", cards, std::weak_ptr<IAssetFolderMutable>()));
  h.AddFolder(L"Found", {Code(0), Code(0)})->SetItemCount(2);
  h.AddFolder(L"Found", {Code(0)}, cards)->SetItemCount(1);
  auto refused = h.AddFolder(L"Refused", {});
  refused->SetUnreadReason(L"a link to a folder outside the source, not followed");
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 1);
  EXPECT_EQ(r.processedCount + r.failedCount, 6);
  EXPECT_TRUE(h.logger->Has(L"ERROR : Not reached after the output failed: 1 item of folder \"/Inbox/\""));
  EXPECT_TRUE(h.logger->Has(L"ERROR : Not reached after the output failed: 3 items of folder \"/Found/\""));
  EXPECT_EQ(r.unreadFolders,
            std::vector<std::wstring>{L"/Refused/: a link to a folder outside the source, not followed"});
  EXPECT_TRUE(h.logger->Has(L"Total number of folders not read:1"));
}

TEST(ExportDriver, CancelWhileTheThirdItemIsInHand) {
  Harness h;
  h.AddFolder(L"A", {Code(0), Code(0), Code(0), Code(0)});
  h.AddFolder(L"B", {Code(0)});
  h.presenter->cancelAtPoll = 3;
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportCanceled);
  EXPECT_EQ(r.processedCount, 2);
  EXPECT_EQ(h.foldersDone, 1);
  EXPECT_TRUE(h.logger->Has(L"Processed Item Count: 2"));
  EXPECT_TRUE(h.logger->Has(L"Operation canceled by user.\n"));
  EXPECT_EQ(*h.journal, (std::vector<std::string>{"begin Out", "add Out id0", "add Out id1", "end Out"}));
}

// A folder whose count of its items fails (out of memory while an mbox file is counted).
class CountFailsFolder : public ScriptedFolder {
 public:
  using ScriptedFolder::ScriptedFolder;
  int64_t CountItemsForRun(const CancelablePtr&, std::string&) override { throw std::runtime_error("count went away"); }
};

// After a full disk every folder not reached is named with its items: one whose count is unknown
// (uncounted) too, and one whose count fails loses only its own count, named as a folder not
// read with the reason. The run's result lists the folders it never began, with their items, for
// the fronts, which no longer read them from the report.
TEST(ExportDriver, EveryFolderNotReachedIsNamedAndListedWithItsItems) {
  Harness h;
  Step full = Code(4);
  full.writeError = std::strerror(ENOSPC);
  full.writeErrno = ENOSPC;
  h.AddFolder(L"Inbox", {Code(0), full, Code(0)})->SetItemCount(3);
  h.AddFolder(L"Sent", {Code(0), Code(0), Code(0)})->SetItemCount(3);
  h.AddFolder(L"Container", {});  // uncounted: -1
  auto failing = std::make_shared<CountFailsFolder>(L"Failing", h.source, h.source->GetRootFolderMutable());
  h.source->Root()->AddSubFolder(failing);
  failing->SetItemCount(5);
  h.folders.push_back(failing);
  h.AddFolder(L"Drafts", {Code(0)})->SetItemCount(1);
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 1);
  // Inbox's failed item and its last not reached, Sent's 3 and Drafts' 1.
  EXPECT_EQ(r.failedCount, 1 + 1 + 3 + 1);
  const std::wstring lead = L"ERROR : Not reached after the output failed: ";
  EXPECT_TRUE(h.logger->Has(lead + L"1 item of folder \"/Inbox/\""));
  EXPECT_TRUE(h.logger->Has(lead + L"3 items of folder \"/Sent/\""));
  EXPECT_TRUE(h.logger->Has(lead + L"the items of folder \"/Container/\" (count unknown)"));
  EXPECT_TRUE(h.logger->Has(L"ERROR : Folder not read: /Failing/: its items could not be counted (count went away)"));
  EXPECT_TRUE(h.logger->Has(lead + L"1 item of folder \"/Drafts/\""));
  EXPECT_EQ(r.foldersChosen, 5);
  ASSERT_EQ(r.foldersNotReached.size(), 4u);
  const std::vector<std::pair<std::wstring, int64_t>> listed = {
      {L"/Sent/", 3}, {L"/Container/", -1}, {L"/Failing/", -1}, {L"/Drafts/", 1}};
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(r.foldersNotReached[i].path, listed[i].first);
    EXPECT_EQ(r.foldersNotReached[i].items, listed[i].second) << i;
  }
}

// A stopped run lists the folders it never began with their items as far as they are known
// without reading the source again: an mbox file's messages are not counted after the stop.
// A folder's control characters are escaped as the log shows them.
TEST(ExportDriver, AStoppedRunListsTheFoldersItNeverBegan) {
  cvtest::TempDir dir;
  const std::string message = "From a@example.com Thu Jan  1 00:00:00 1970\nSubject: x\n\nbody\n";
  cvtest::WriteFileBytes(dir / "Archive.mbox", message + message);
  Harness h;
  h.AddFolder(L"Inbox", {Code(0), Code(0), Code(0)})->SetItemCount(3);
  h.AddFolder(L"Sent\x1b[1m", {Code(0), Code(0)})->SetItemCount(2);
  auto archive = std::make_shared<MBOXAssetFolder>((dir / "Archive.mbox").string(), L"Archive", false, h.source,
                                                   h.source->GetRootFolderMutable(), false);
  archive->UpdateItemCount();
  ASSERT_GT(archive->GetItemCount(), 2);  // bytes
  h.source->Root()->AddSubFolder(archive);
  h.folders.push_back(archive);
  h.presenter->cancelAtPoll = 2;
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportCanceled);
  EXPECT_EQ(r.processedCount, 1);
  EXPECT_EQ(r.failedCount, 0);  // a stop's folders not reached are not exported, not failed
  EXPECT_EQ(r.foldersChosen, 3);
  ASSERT_EQ(r.foldersNotReached.size(), 2u);
  EXPECT_EQ(r.foldersNotReached[0].path, L"/Sent\\x1b[1m/");
  EXPECT_EQ(r.foldersNotReached[0].items, 2);
  EXPECT_EQ(r.foldersNotReached[1].path, archive->GetFullPath());
  EXPECT_EQ(r.foldersNotReached[1].items, -1);
  // A run that began every folder lists none.
  Harness whole;
  whole.AddFolder(L"Inbox", {Code(0)})->SetItemCount(1);
  const ExportResult done = whole.Run();
  EXPECT_EQ(done.foldersChosen, 1);
  EXPECT_TRUE(done.foldersNotReached.empty());
}

// An item written with a warning whose reason cannot be made (out of memory) is counted and
// named all the same, with the fixed reason, in the log and the result's list; the run goes on.
TEST(ExportDriver, AWarnedItemWhoseReasonCannotBeMadeIsNamed) {
  Harness h;
  Step warned = Code(AssetWrittenWithWarning);
  warned.reason = "a part is missing";
  warned.preview = L"the warned item";
  h.AddFolder(L"Inbox", {Code(0), warned, Code(0)})->SetItemCount(3);
  const ExportResult r = h.Run(true, [](const char* point) {
    if (std::string(point) == "warn-reason") throw std::bad_alloc();
  });
  const std::wstring fixed = L"Written with a warning whose reason could not be made (out of memory)";
  EXPECT_EQ(r.status, ExportCompletedWithWarnings);
  EXPECT_EQ(r.processedCount, 2);
  EXPECT_EQ(r.warnedCount, 1);
  EXPECT_EQ(r.failedCount, 1);
  EXPECT_EQ(r.warnedItemReasons, std::vector<std::wstring>{fixed});
  EXPECT_EQ(r.warnedItems, std::vector<std::wstring>{L"the warned item"});
  EXPECT_TRUE(h.logger->Has(L"WARNING : " + fixed + L": the warned item"));
  EXPECT_FALSE(r.logIncomplete);
}

// The workers of every walk prepare the items in the one form the output writes, known before
// the walk's first item.
TEST(ExportDriver, EveryWalkIsToldTheOutputsMailForm) {
  for (MailForm form : {MailForm::kMIME, MailForm::kMBOX, MailForm::kPST}) {
    SCOPED_TRACE(static_cast<int>(form));
    Harness h;
    h.provider->mailForm = form;
    auto a = h.AddFolder(L"A", {Code(0), Code(0)});
    auto b = h.AddFolder(L"B", {Code(0)});
    EXPECT_EQ(h.Run().status, ExportSucceeded);
    for (const auto& folder : {a, b}) {
      ASSERT_TRUE(folder->lastIterator);
      EXPECT_EQ(folder->lastIterator->mailForm, form);
      EXPECT_TRUE(folder->lastIterator->mailFormBeforeFirst);
    }
  }
}

TEST(ExportDriver, TargetsAreBracketedByBatches) {
  Harness h;
  Step other;
  other.target = L"Other";
  h.AddFolder(L"A", {Code(0), other, Code(0), Code(0)});
  h.AddFolder(L"B", {Code(0)});
  h.Run(false);
  EXPECT_TRUE(h.provider->lastUseDefault);
  EXPECT_EQ(*h.journal, (std::vector<std::string>{"begin Out", "add Out id0", "end Out", "begin Other", "add Other id1",
                                                  "end Other", "begin Out", "add Out id2", "add Out id3", "end Out",
                                                  "begin Out", "add Out id0", "end Out"}));
  EXPECT_TRUE(h.logger->Has(L"Saved As: /target/Other/"));
}

// A file that keeps one batch open across its folders (PST) is not saved at the end of every
// folder but once, after the last folder and before the summary counts: whether the run ran
// to its end, stopped early or was cancelled. Another file taking the next item saves it first.
TEST(ExportDriver, ABatchThatSpansFoldersIsSavedBeforeTheSummary) {
  Step far = Code(0);
  far.target = L"Far";  // a folder of another file
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> folders;
    int cancelAtPoll;
    int32_t status;
    int64_t processed;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"to the end",
       {{Code(0), Code(0)}, {Code(0)}, {Code(1)}},
       0,
       ExportCompletedWithWarnings,
       3,
       {"begin Out", "add Out id0", "add Out id1", "end Out", "begin Out", "add Out id0", "end Out", "begin Out",
        "add Out id0", "end Out", "save Out"}},
      {"cancelled", {{Code(0), Code(0), Code(0)}, {Code(0)}}, 3, ExportCanceled, 2,
       {"begin Out", "add Out id0", "add Out id1", "end Out", "save Out"}},
      {"stopped by the source",
       {{Code(0)}, {Code(0), WithStatus(kQueryStatusReadFailedStop), Code(0)}, {Code(0)}},
       0,
       ExportFailed,
       2,
       {"begin Out", "add Out id0", "end Out", "begin Out", "add Out id0", "end Out", "save Out"}},
      {"another file takes the next item",
       {{Code(0)}, {Code(0), far}},
       0,
       ExportSucceeded,
       3,
       {"begin Out", "add Out id0", "end Out", "begin Out", "add Out id0", "end Out", "save Out", "begin Far",
        "add Far id1", "end Far"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto batch = std::make_shared<SharedBatch>();
    h.provider->targets[L"Out"]->batch = batch;
    auto farStore = std::make_shared<TestStore>(L"Far", "", "/far");
    farStore->SetRootFolder(std::make_shared<TestFolder>(L"", farStore, std::weak_ptr<IAssetFolderMutable>()));
    h.provider->targets[L"Far"] =
        std::make_shared<RecordingTarget>(L"Far", farStore, farStore->GetRootFolderMutable(), h.journal);
    size_t savedAt = 0;
    batch->onSave = [&] { savedAt = h.logger->entries.size(); };
    for (size_t i = 0; i < c.folders.size(); ++i) h.AddFolder(L"F" + std::to_wstring(i), c.folders[i]);
    h.presenter->cancelAtPoll = c.cancelAtPoll;
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(*h.journal, c.journal);
    EXPECT_FALSE(batch->unsaved);
    // Saved before the summary: its lines all come after the save.
    EXPECT_GT(savedAt, 0u);
    for (size_t i = 0; i < savedAt; ++i) EXPECT_NE(h.logger->entries[i].text.rfind(L"Operation ", 0), 0u);
    bool summary = false;
    for (size_t i = savedAt; i < h.logger->entries.size(); ++i)
      summary = summary || h.logger->entries[i].text.rfind(L"Operation ", 0) == 0;
    EXPECT_TRUE(summary);
  }
}

// The save of a batch that spans folders fails: every item it holds, of every folder, moves
// from written to failed, and the log names the folders it spans.
TEST(ExportDriver, AFailedSaveOfABatchThatSpansFoldersTakesBackAllItsItems) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  Harness h;
  auto batch = std::make_shared<SharedBatch>();
  batch->saveFails = true;
  h.provider->targets[L"Out"]->batch = batch;
  auto a = h.AddFolder(L"A", {Code(0), Code(0)});
  h.AddFolder(L"B", {Code(0)});
  auto c = h.AddFolder(L"C", {Code(1)});
  const ExportResult r = h.Run();
  EXPECT_EQ(r.status, ExportFailed);
  EXPECT_EQ(r.processedCount, 0);
  EXPECT_EQ(r.failedCount, 4);
  EXPECT_EQ(r.warnedCount, 0);
  EXPECT_TRUE(r.warnedItems.empty());
  const std::wstring line = L"ERROR : Saving \"/target/Out/\" failed (fwrite failed): the last 4 items of 3 folders, from \"" +
                            a->GetFullPath() + L"\" to \"" + c->GetFullPath() +
                            L"\", written since it was last saved are not in the file.";
  EXPECT_TRUE(h.logger->Has(line)) << std::string(line.begin(), line.end());
  EXPECT_TRUE(h.logger->Has(L"Total number of items failed:4"));
  EXPECT_EQ(h.journal->back(), "save Out");
}

// The log's save marks and the count of what a failed save loses follow the file's own answer
// (which of its items are on the disk, which in a save under way), given with every item: a
// save is marked begun below the last item it holds, and on the disk once an answer says so;
// a failed save loses exactly the items after those on the disk.
TEST(ExportDriver, SaveMarksAndLossesFollowTheFilesAnswer) {
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  struct Case {
    const char* name;
    bool saveFails;
    uint64_t onDiskAtFailure;
    int64_t processed;
    int64_t failed;
    std::vector<std::wstring> marks;  // the marks and items in the log's order
  };
  // Four items: the second's write begins a save that the fourth's finds on the disk, and
  // begins the next, which the end of the run waits for.
  const std::vector<std::wstring> whole = {L"i1", L"i2", L"begun 1", L"i3", L"i4", L"disk 1", L"begun 2", L"disk 2"};
  const std::vector<std::wstring> cut = {L"i1", L"i2", L"begun 1", L"i3", L"i4", L"disk 1", L"begun 2"};
  const Case cases[] = {
      {"saved", false, 0, 4, 0, whole},
      {"the last save fails: the items after the first are lost", true, 2, 2, 2, cut},
      {"the save under way got there before the failure", true, 4, 4, 0, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto batch = std::make_shared<SharedBatch>();
    batch->answer = [](uint64_t n) { return n < 2 ? SavedItems{0, 0} : n < 4 ? SavedItems{0, 2} : SavedItems{2, 4}; };
    batch->saveFails = c.saveFails;
    batch->onDiskAtFailure = c.onDiskAtFailure;
    h.provider->targets[L"Out"]->batch = batch;
    Step s = Code(0);
    std::vector<Step> steps;
    for (int i = 1; i <= 4; ++i) {
      s.preview = L"i" + std::to_wstring(i);
      steps.push_back(s);
    }
    h.AddFolder(L"A", steps);
    const ExportResult r = h.Run();
    EXPECT_EQ(r.processedCount, c.processed);
    EXPECT_EQ(r.failedCount, c.failed);
    EXPECT_EQ(r.status, c.saveFails ? ExportFailed : ExportSucceeded);
    std::vector<std::wstring> seen;
    const std::wregex mark(L"^Save (\\d+) of \".*\" (begun|is on the disk): .*");
    for (const auto& e : h.logger->entries) {
      std::wsmatch m;
      if (std::regex_match(e.text, m, mark))
        seen.push_back((m[2] == L"begun" ? L"begun " : L"disk ") + m[1].str());
      else
        for (int i = 1; i <= 4; ++i)
          if (e.text == L"i" + std::to_wstring(i)) seen.push_back(e.text);
    }
    EXPECT_EQ(seen, c.marks);
  }
}

TEST(ExportDriver, OutputFailureEndsTheRunAfterEndingTheBatch) {
  {
    // The source fails between items: the open batch is ended so its items are kept.
    Harness h;
    Step bad;
    bad.throwOnIncrement = true;
    h.AddFolder(L"A", {Code(0), bad, Code(0)});
    h.AddFolder(L"B", {Code(0)});
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportFailed);
    EXPECT_EQ(r.processedCount, 2);
    EXPECT_EQ(h.journal->back(), "end Out");
    EXPECT_TRUE(h.logger->Has(L"ERROR : Exception occurred during conversion - source went away"));
    EXPECT_EQ(h.foldersDone, 1);
  }
  {
    // Ending a batch fails: the output is in doubt, so the run ends failed.
    Harness h;
    h.provider->targets[L"Out"]->throwOnEnd = true;
    h.AddFolder(L"A", {Code(0)});
    h.AddFolder(L"B", {Code(0)});
    const ExportResult r = h.Run();
    EXPECT_EQ(r.status, ExportFailed);
    EXPECT_EQ(h.foldersDone, 1);
    EXPECT_EQ(std::count(h.journal->begin(), h.journal->end(), "end Out"), 1);
    EXPECT_TRUE(h.logger->Has(L"ERROR : Exception occurred during conversion - disk full"));
  }
}

TEST(ExportDriver, StoreBlocksAndProgress) {
  Harness h;
  auto second = std::make_shared<TestStore>(L"Second", "", "/second");
  second->SetRootFolder(std::make_shared<TestFolder>(L"", second, std::weak_ptr<IAssetFolderMutable>()));
  h.AddFolder(L"A", {Code(0)});
  h.AddFolder(L"B", {Code(0)});
  h.AddFolder(L"C", {Code(0)}, second);
  h.AddFolder(L"D", {Code(0)});
  h.Run();
  int blocks = 0;
  for (const auto& e : h.logger->entries)
    if (e.text.starts_with(L"Processing Content From: ")) ++blocks;
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(h.presenter->paths, (std::vector<std::wstring>{L"", L"/second", L""}));
  EXPECT_EQ(h.presenter->overallLabels.back(), L"Overall: Folders [ 4 / 4 ]");
  EXPECT_EQ(h.presenter->currentLabels.front(), L"Folder: A");
  EXPECT_EQ(h.presenter->messages.size(), 4u);
}

// One folder, two items into one target, through the real log file.
TEST(ExportDriver, GoldenLog) {
  cvtest::TempDir dir;
  const std::string path = (dir / "Detailed Log Report.txt").string();
  Harness h;
  h.source = std::make_shared<TestStore>(L"Source", "", "/lib/Mail");
  h.source->SetRootFolder(std::make_shared<TestFolder>(L"", h.source, std::weak_ptr<IAssetFolderMutable>()));
  Step one;
  one.preview = L"From: a\nSubject: \u00e9t\u00e9";
  Step two;
  two.preview = L"From: b";
  h.AddFolder(L"Inbox", {one, two}, h.source);
  auto logger = std::make_shared<CorvaneLogger>(path, false, 0);
  int64_t done = 0;
  const ExportResult r =
      ExportAssetFolders(1, h.presenter, h.folders, logger, h.presenter, h.provider, 0, true, done);
  ASSERT_EQ(r.status, ExportSucceeded);
  const std::string sq = "\xE2\x96\xA0";
  std::string squares;
  for (int i = 0; i < 70; ++i) squares += sq;
  const std::string eq(70, '='), dash(70, '-');
  const std::string expected = "\xEF\xBB\xBF" + squares + "\r\n" + "Processing Content From: /lib/Mail\r\n" + eq +
                               "\r\n" + "Begin processing Folder: /Inbox/\r\n" + eq + "\r\n" +
                               "From: a\r\nSubject: \xC3\xA9t\xC3\xA9\r\n\r\n" + "From: b\r\n\r\n" + dash + "\r\n" +
                               "Saved As: /target/Out/\r\n\r\n" + dash + "\r\n" + "End processing Folder: Inbox\r\n" +
                               "Processed Item Count: 2\r\n\r\n" + squares + "\r\n" +
                               "Operation completed successfully.\r\n\r\n" + "Total number of items processed:2\r\n";
  EXPECT_EQ(cvtest::ReadFileBytes(path), expected);
  const std::wstring sqw = kSquares;
  EXPECT_EQ(logger->BriefReport(), sqw + L"\r\nProcessing Content From: /lib/Mail\r\n" + kEquals +
                                     L"\r\nBegin processing Folder: /Inbox/\r\n\r\nProcessed Item Count: 2\r\n\r\n" + sqw +
                                     L"\r\nOperation completed successfully.\r\n\r\nTotal number of items processed:2\r\n");
}

// The driver writes a folder's opening lines, and its closing lines, as one block each; what
// the source and the output log in between (listing the items, ending the target's batch,
// making an empty folder's place) still stands where it happened, and the lines keep their order.
class JournalLogger final : public ILogger {
 public:
  explicit JournalLogger(std::shared_ptr<std::vector<std::string>> journal) : journal_(std::move(journal)) {}
  void Log(const std::wstring& text, bool toMemory, bool) override {
    journal_->push_back((toMemory ? "brief " : "file ") + std::string(text.begin(), text.end()));
  }
  std::shared_ptr<CVDataStreamIn> GetCompressedLog() override { return nullptr; }
  std::string GetLogFilePath() override { return ""; }
  std::wstring GetLogTail(uint64_t) override { return L""; }

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
};

// A source folder that logs when its items are listed, and an output target and provider that
// log when a batch ends and when an empty folder's place is made.
class LoggingSourceFolder : public ScriptedFolder {
 public:
  using ScriptedFolder::ScriptedFolder;
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancel, const LoggerPtr& logger) override {
    if (logger) logger->Log(L"source lists " + GetDisplayName(), false, true);
    return ScriptedFolder::CreateAssetIterator(mode, presenter, cancel, logger);
  }
};
class LoggingTarget : public RecordingTarget {
 public:
  using RecordingTarget::RecordingTarget;
  void EndAddAssets(const std::shared_ptr<IAssetFolder>& folder, const PresenterPtr& presenter,
                    const LoggerPtr& logger) override {
    if (logger) logger->Log(L"output ends " + GetDisplayName(), false, true);
    RecordingTarget::EndAddAssets(folder, presenter, logger);
  }
};
class MakingProvider : public FakeProvider {
 public:
  std::shared_ptr<IAssetFolderMutable> MakeOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                        int32_t) override {
    if (logger) logger->Log(L"output makes " + sourceFolder->GetDisplayName(), false, true);
    return made;
  }
  LoggerPtr logger;
  std::shared_ptr<IAssetFolderMutable> made;
};

TEST(ExportDriver, FolderLinesKeepTheirPlaceAmongWhatTheSourceAndTheOutputLog) {
  Harness h;
  auto journal = h.journal;
  auto logger = std::make_shared<JournalLogger>(journal);
  auto provider = std::make_shared<MakingProvider>();
  provider->logger = logger;
  for (const wchar_t* name : {L"Out", L"Empty"}) {
    auto t = std::make_shared<LoggingTarget>(name, h.targetStore, h.targetStore->GetRootFolderMutable(), journal);
    provider->targets[name] = t;
    if (std::wstring(name) == L"Empty") provider->made = t;
  }
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  for (const wchar_t* name : {L"Inbox", L"Empty"}) {
    auto f = std::make_shared<LoggingSourceFolder>(name, h.source, h.source->GetRootFolderMutable());
    std::dynamic_pointer_cast<AssetFolderBase>(h.source->GetRootFolderMutable())->AddSubFolder(f);
    if (std::wstring(name) == L"Inbox") {
      Step one, two;
      one.preview = L"first";
      two.preview = L"second";
      f->steps = {one, two};
    }
    folders.push_back(f);
  }
  int64_t done = 0;
  const ExportResult r = ExportAssetFolders(2, nullptr, folders, logger, nullptr, provider, 0, true, done);
  ASSERT_EQ(r.status, ExportSucceeded);
  const std::string eq(70, '='), dash(70, '-');
  std::vector<std::string> expected = {
      "brief " + eq, "brief Begin processing Folder: /Inbox/", "file " + eq,
      "file source lists Inbox",
      "file first", "file ", "begin Out", "add Out id0",
      "file second", "file ", "add Out id1",
      "file output ends Out", "end Out",
      "file " + dash, "file Saved As: /target/Out/", "brief ",
      "file " + dash, "file End processing Folder: Inbox", "brief Processed Item Count: 2", "brief ",
      "brief " + eq, "brief Begin processing Folder: /Empty/", "file " + eq,
      "file source lists Empty",
      "file output makes Empty", "begin Empty", "file output ends Empty", "end Empty",
      "file " + dash, "file Saved As: /target/Empty/", "brief ",
      "file " + dash, "file End processing Folder: Empty", "brief Processed Item Count: 0", "brief "};
  // The run's own opening lines (the source's block) come first, its summary last.
  ASSERT_GE(journal->size(), expected.size() + 2);
  const std::vector<std::string> folderLines(journal->begin() + 2, journal->begin() + 2 + expected.size());
  EXPECT_EQ(folderLines, expected);
}

}  // namespace
}  // namespace cvexporttest
