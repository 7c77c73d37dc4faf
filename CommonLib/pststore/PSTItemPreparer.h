#pragma once
// Reads and renders the e-mail items of a PST source on worker threads while the export's
// thread writes the items before them. The PST layer's caches belong to one handle of the
// file, so every thread that prepares items borrows a read-only handle of its own, opened
// once and kept until the store closes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/ReadAhead.h"
#include "pststore/PSTAssets.h"
#include "pst/ndb/ndb_types.h"

namespace CorvaneMIMEEngineCommon {

// B-tree pages a walk may read before a handle forgets its clean ones: a few hundred KB, and
// the pages near the items still being read are soon read again from the file's own cache.
inline constexpr size_t kPSTPagesReadBetweenReleases = 1024;

// A row of a folder's contents table and the node of its message.
struct PSTRow {
  uint64_t row = 0;
  uint64_t nodeId = 0;
};

// An item as a worker left it: an e-mail item read (and rendered when the output writes text), or
// not an e-mail item, and the walk reads it itself as before.
struct PreparedPSTItem {
  PSTRow at;
  bool mail = false;
  PreparedPSTMail prepared;
  // What reading the item wrote to the error stream and what it threw: written and thrown
  // when the walk takes the item, where reading it there would have.
  std::string readErrors;
  std::exception_ptr failure;
};

// The items a walk has queued for the workers, in row order, in batches: one hand-over
// between the threads per batch rather than per item.
struct PSTReadAheadQueue {
  static constexpr size_t kBatchItems = 16;
  // A few batches per worker, and no more than 16 MiB of rendered text not yet taken,
  // whatever the size of the folder. The walk's thread does not run later batches while a
  // worker ends the oldest: a batch of 16 items would hold it from writing their files,
  // the slower side here. A sleeping worker is woken once half the batches wait (or as few
  // are done ahead), so that one wake-up runs several batches: woken for each, it would
  // sleep again after each batch the walk takes and queues anew.
  explicit PSTReadAheadQueue(unsigned threads)
      : workers(threads),
        batches(threads, ReadAhead::Limits{2 * threads + 2, 16ull << 20, false, threads + 1}) {}
  const unsigned workers;
  OrderedReadAhead<std::vector<PreparedPSTItem>> batches;
  std::deque<std::pair<uint64_t, uint64_t>> queued;  // rows [first, end) of each batch queued
  std::deque<PreparedPSTItem> ready;                  // the batch taken, from the current row
  uint64_t nextRow = 0;                               // the first row not queued yet
  size_t rowsQueued = 0;                              // by the walk so far
  const void* walk = nullptr;                         // whose rows are queued
  bool stopped = false;  // the run was canceled: no worker starts another batch

  // Drops everything queued and taken.
  void Clear() {
    batches.Clear();
    queued.clear();
    ready.clear();
    nextRow = 0;
    rowsQueued = 0;
  }
};

class PSTItemPreparer {
 public:
  // `openHandle` opens another read-only handle of the file; `own` is the store's, which
  // only the walk's thread uses; `unicode` and `codePage` are the store's, for the converter.
  PSTItemPreparer(std::function<cvpst::shared_db_ptr()> openHandle, const cvpst::shared_db_ptr& own, bool unicode,
                  int codePage);

  // Reads the messages of those rows; an e-mail item (by its class, else by `folderType`) is
  // prepared, rendered in `form` when that is text (PreparePSTMail), another kind is left to
  // the walk, and so is every item when no handle of the file can be opened. Safe on any thread.
  // `cancel` is the run's: once it is set, the items not begun are left to the walk, and the
  // one in hand stops at its next embedded message (RunCanceled, thrown by its write).
  std::vector<PreparedPSTItem> Prepare(const std::vector<PSTRow>& rows, int32_t folderType, MailForm form,
                                       const CancelablePtr& cancel);

  // The queue for `walk`, with `workers` threads, on the export's thread: one for the whole
  // run, so its threads (and what each builds once: converters, date formats) serve every
  // folder. What another walk queued is dropped. Null without workers.
  PSTReadAheadQueue* QueueFor(const void* walk, unsigned workers);
  // The walk ends: what it queued is dropped.
  void EndWalk(const void* walk);

 private:
  // The store's own handle on the walk's thread (a batch no worker had started when the walk
  // reached it), else one no other thread uses.
  cvpst::shared_db_ptr Borrow(bool& own);
  void Return(cvpst::shared_db_ptr db);

  const std::function<cvpst::shared_db_ptr()> openHandle_;
  const std::weak_ptr<cvpst::db_context> own_;
  std::atomic<std::thread::id> walkThread_;
  const bool unicode_;
  const int codePage_;
  std::mutex mutex_;
  std::vector<cvpst::shared_db_ptr> idle_;  // handles no thread is using
  // Last: its threads end, and the jobs that use the handles above, before they go.
  std::unique_ptr<PSTReadAheadQueue> queue_;
};

}  // namespace CorvaneMIMEEngineCommon
