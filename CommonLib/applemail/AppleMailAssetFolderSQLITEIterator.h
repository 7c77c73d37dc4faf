#pragma once
// The walk over the messages of one Envelope Index mailbox. Full mode: every message, with a
// warning in the export log for each one Apple Mail has not downloaded. Incremental mode:
// first the messages an earlier walk met incomplete (deferred), then only those newer than
// the last one handed out before, with the progress kept in the store's state database.
// Message numbers are read in batches, so no statement stays open on Apple Mail's live
// database while an item is being exported. A full walk that the index fails because it is
// damaged goes on over the mailbox's own folder (the folder's ReadFromMailboxFolder), passing
// over the files of the messages the index handed out already. A full walk ends with the files
// of the mailbox's folder that the index does not list (the folder's GetUnlistedFiles), each
// with a warning that says so.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/AssetInterfaces.h"

struct sqlite3_value;

namespace CorvaneMIMEEngineCommon {

// Frees a value copied out of a statement.
struct SQLiteValueFree {
  void operator()(sqlite3_value* value) const;
};

class AppleMailAssetFolderSQLITE;

class AppleMailAssetFolderSQLITEIterator : public IAssetIterator {
 public:
  enum Mode : int { kIncremental = 0, kFull = 1 };

  // Message numbers read from the Envelope Index per statement.
  static constexpr int64_t kBatchSize = 256;

  AppleMailAssetFolderSQLITEIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                     const LoggerPtr& logger, const std::shared_ptr<AppleMailAssetFolderSQLITE>& folder,
                                     int mode);
  // Forgets the deferred messages that came out complete in this walk.
  ~AppleMailAssetFolderSQLITEIterator() override;

  // Positions on the first message, once; 0, or 2 when the database could not be read.
  int32_t First() override;
  // 2 once a statement on the Envelope Index failed (the walk then ends), else 0.
  int32_t GetLastError() override { return lastError_; }
  std::shared_ptr<IAssetQueryResult> GetCurrent() override;
  void Increment() override;
  bool HasCurrent() override { return hasItem_; }
  // The number of messages the walk hands out; 2 (and 0) when it cannot be told.
  int32_t GetItemCount(uint64_t* out) override;
  // The workers prepare each message they read for that form too (PrepareAhead).
  void SetMailForm(MailForm form) override { mailForm_ = form; }
  // And write the MIME file of each there (EML output), which the output then only names.
  void SetPreparedFileFolder(const std::string& folder) override { preparedFileFolder_ = folder; }
  // A next folder that is a mailbox of the same library has its first batch of messages read
  // ahead once this walk's are all queued; the queue and its workers go on to its walk.
  void SetNextFolder(const std::shared_ptr<IAssetFolder>& next) override;
  std::shared_ptr<WalkHandOn> HandOn() override;
  void TakeOver(std::shared_ptr<WalkHandOn> handed) override;

 private:
  struct ReadAheadQueue;
  // The read-ahead of the batch's next messages: their files located here (the library
  // checks stay on this thread), read and parsed on worker threads, taken in order.
  void FillReadAhead(size_t from);
  // Drops this walk's messages from the read-ahead; those read ahead for the next folder stay.
  void DropReadAhead();
  // The first batch of the next folder's walk, read as its walk would read it, its messages
  // queued behind this walk's; false when there is none to read ahead.
  bool PlanNextFolder();
  // `walk`: the read-ahead key of the walk the message is read for (MessageFile::walk).
  void QueueMessage(AppleMailAssetFolderSQLITE& folder, int64_t row, uint64_t walk);
  // Takes up the batch the walk before read ahead for this one when it is the batch this walk
  // is about to read; true when it did.
  bool AdoptPlannedBatch();

  bool NextRow();
  bool FetchBatch();
  // The next batch read while the read-ahead still works on this one: appended to the rows,
  // the rows stepped past let go. Quiet: a statement that fails (or does not advance) here
  // changes nothing, and runs again when the walk reaches it (FetchBatch), which reports it.
  bool FetchAhead();
  // The statement of a batch: the rows after the last key into the vectors, the last key
  // read into `last`; SQLITE_DONE or the failing step's code (reported when `report`).
  int QueryBatch(std::vector<int64_t>& rows, std::vector<std::optional<std::string>>& ids,
                 std::unique_ptr<sqlite3_value, SQLiteValueFree>& last, bool report);
  void LoadDeferredMessages();
  void StartNewMessagePass();
  void Fail(const char* what);
  // Goes on over the mailbox's folder; false when the folder has no reader.
  bool SwitchToMailboxFolder(const std::string& damage);
  // Steps the folder's walk past the files of messages handed out from the index.
  void SkipHandedOut();
  // Full walks, once the index's messages are done: the files the index does not list (those
  // the folder's walk did not read already), one by one.
  void StartUnlistedPass();
  void NextUnlisted();
  std::shared_ptr<IAssetQueryResult> UnlistedItem();

  PresenterPtr presenter_;
  CancelablePtr cancelable_;
  LoggerPtr logger_;
  std::shared_ptr<AppleMailAssetFolderSQLITE> folder_;
  const int mode_;
  const int64_t mailboxRowId_;
  // This walk's read-ahead key: its own, or the one the walk before read its first batch with.
  uint64_t readAheadWalk_;
  bool hasItem_ = false;
  bool started_ = false;
  bool deferredPass_ = true;
  bool currentIncomplete_ = false;
  int64_t currentMessage_ = 0;   // read by GetCurrent; cleared by every Increment
  int64_t positionMessage_ = 0;  // the message the iterator stands on
  std::optional<std::string> positionId_;  // its id when the batch read it
  std::vector<int64_t> completedDeferred_;
  int32_t lastError_ = 0;

  // The rows of the current pass read so far, and where the next batch starts: after the
  // key of the last row fetched, kept as SQLite stored it (a damaged index may hold text or
  // reals there, which no number stands for), else after fetchAfter_.
  std::vector<int64_t> rows_;
  // Beside rows_ when the batch read them with the rows (a plain mailbox): each message's
  // id, so the walk needs no query of its own per message; empty otherwise.
  std::vector<std::optional<std::string>> rowIds_;
  size_t nextRow_ = 0;
  int64_t fetchAfter_ = 0;
  std::unique_ptr<sqlite3_value, SQLiteValueFree> lastKey_;
  bool exhausted_ = false;
  bool labelMailbox_ = false;
  std::shared_ptr<ReadAheadQueue> ahead_;  // none without worker threads
  std::shared_ptr<AppleMailAssetFolderSQLITE> nextFolder_;  // SetNextFolder's, when a mailbox
  bool nextPlanned_ = false;                                // PlanNextFolder ran
  std::shared_ptr<ReadAheadQueue> handedOver_;              // TakeOver's, until First
  MailForm mailForm_ = MailForm::kNone;
  std::string preparedFileFolder_;
  // The walk over the mailbox's folder once the index failed (full walks), the item it stands
  // on when SkipHandedOut read it already, and the messages the index handed out before.
  std::shared_ptr<IAssetIterator> folderWalk_;
  std::shared_ptr<IAssetQueryResult> folderCurrent_;
  std::unordered_set<int64_t> handedOut_;
  bool unlistedPass_ = false;
  std::vector<std::string> unlisted_;
  size_t unlistedNext_ = 0;
  std::string unlistedCurrent_;
};

}  // namespace CorvaneMIMEEngineCommon
