#include "applemail/AppleMailAssetFolderSQLITEIterator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <cstdint>
#include <optional>
#include <utility>

#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/EMLXEmailAsset.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "applemail/UnlistedMessageFiles.h"
#include "core/model/AssetBases.h"
#include "core/runtime/ErrorStream.h"
#include "core/model/FolderStateDB.h"
#include "core/runtime/Logger.h"
#include "core/text/ItemTexts.h"
#include "core/text/OutputNaming.h"
#include "core/runtime/ReadAhead.h"

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr const wchar_t kNotDownloadedWarning[] =
    L"\n---------------------------------------- WARNING ----------------------------------------\n"
    L"Apple Mail has not downloaded email content or attachments for following email: ";
// A message without any file in the library: the index alone keeps it; the path is the file
// it would have.
constexpr const wchar_t kIndexOnlyWarning[] =
    L"\n---------------------------------------- WARNING ----------------------------------------\n"
    L"The following email is kept only in the Envelope Index: its message file is not in the library, so only the "
    L"database's details are written. The file it would have: ";
// A message whose file is there but was refused: the reason and the file take the place of
// the words above, which would blame Apple Mail and name a file that is not there.
constexpr const wchar_t kRefusedFileWarning[] =
    L"\n---------------------------------------- WARNING ----------------------------------------\n"
    L"The message file of following email cannot be read (";

// The same stored value: same type and same bytes.
bool SameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
    case SQLITE_NULL: return true;
    default: {
      const void* da = sqlite3_value_blob(a);
      const void* db = sqlite3_value_blob(b);
      const int na = sqlite3_value_bytes(a);
      return na == sqlite3_value_bytes(b) && (na == 0 || std::memcmp(da, db, static_cast<size_t>(na)) == 0);
    }
  }
}

// The message number a message file is named by ("123.emlx", "123.partial.emlx"); -1 for
// any other name.
int64_t MessageNumberOfFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  return MessageFileNumber(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The item of a file the index does not list: its own reason, the file named beside it.
constexpr const wchar_t kUnlistedFileWarning[] =
    L"Not listed by the Envelope Index: read from its mailbox's folder";

}  // namespace

void SQLiteValueFree::operator()(sqlite3_value* value) const { sqlite3_value_free(value); }

namespace {

// The statement of a batch of a mailbox's messages: the rows after `after` (the last key read,
// kept as SQLite stored it) or, without one, after `fetchAfter`, into the vectors, the last key
// read into `last`; SQLITE_DONE or the failing step's code.
int QueryMessageBatch(AppleMailAssetFolderSQLITE& folder, bool labelMailbox, sqlite3_value* after,
                      int64_t fetchAfter, std::vector<int64_t>& rows, std::vector<std::optional<std::string>>& ids,
                      std::unique_ptr<sqlite3_value, SQLiteValueFree>& last) {
  // Keyset paging on the key as stored: SQLite orders and compares values of every type
  // alike, so each batch starts strictly after the last one, whatever the column holds.
  const char* sql = labelMailbox ? "SELECT message_id FROM labels WHERE mailbox_id=?1 AND message_id > ?2 "
                                   "ORDER BY message_id LIMIT ?3"
                                 : "SELECT ROWID, message_id FROM messages WHERE mailbox=?1 AND ROWID > ?2 ORDER BY ROWID "
                                   "LIMIT ?3";
  const std::shared_ptr<AppleMailDBStoreSQLITE> store = folder.GetDBStore();
  sqlite3* db = store ? store->GetEnvelopeIndexDB() : nullptr;
  SQLiteStatement stmt(db, sql, AppleMailAssetFolderSQLITE::EnvelopeStatements(store, db));
  stmt.BindInt64(1, folder.GetMailboxRowId());
  if (after && stmt.ok())
    sqlite3_bind_value(stmt.get(), 2, after);
  else
    stmt.BindInt64(2, fetchAfter);
  stmt.BindInt64(3, AppleMailAssetFolderSQLITEIterator::kBatchSize);
  int rc = stmt.Step();
  for (; rc == SQLITE_ROW; rc = stmt.Step()) {
    rows.push_back(stmt.ColumnInt64(0));
    // The message's id comes with its row: the same value a lookup by ROWID would read.
    if (!labelMailbox) ids.push_back(stmt.ColumnText(1));
    last.reset(sqlite3_value_dup(sqlite3_column_value(stmt.get(), 0)));
  }
  return rc;
}

}  // namespace

struct AppleMailAssetFolderSQLITEIterator::ReadAheadQueue : WalkHandOn {
  using MessageFile = AppleMailAssetFolderSQLITE::MessageFile;
  // Deep enough that a commit or a large message on the writer's thread does not leave a
  // worker idle with the queue full (a commit takes as long as dozens of messages take a
  // worker), and bounded in bytes of message files read and not yet written, whatever the size
  // of the library. Large blocks go back to the system when freed (the programs' allocator
  // policy), so the large parsed messages a deeper queue keeps alive do not raise the peak.
  explicit ReadAheadQueue(unsigned workers)
      : workers(workers), messages(workers, ReadAhead::Limits{32 * workers + 32, 16ull << 20}) {
    // The run's pool threads outlive the walk: each closes the folder it kept open for it.
    messages.OnWorkerLeaving(&AppleMailAssetFolderSQLITE::ForgetReadAheadFolder);
  }
  const unsigned workers;
  OrderedReadAhead<MessageFile> messages;
  std::deque<size_t> rows;  // the position in rows_ of each message of the walk queued
  // The first batch of the next folder's walk, read while this walk's last messages are
  // written: its first `queued` messages are in the queue behind this walk's. Its walk takes
  // it up when it reads the same batch (same mailbox, walk, form and starting point).
  struct NextBatch {
    const AppleMailAssetFolderSQLITE* folder = nullptr;
    int mode = 0;
    MailForm form = MailForm::kNone;
    std::string fileFolder;
    uint64_t walk = 0;  // the read-ahead key of that walk, which it takes up with the batch
    int64_t fetchAfter = 0;
    bool labelMailbox = false;
    std::vector<int64_t> rows;
    std::vector<std::optional<std::string>> ids;
    std::unique_ptr<sqlite3_value, SQLiteValueFree> last;
    size_t queued = 0;
  };
  std::unique_ptr<NextBatch> next;
};

AppleMailAssetFolderSQLITEIterator::AppleMailAssetFolderSQLITEIterator(
    const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger,
    const std::shared_ptr<AppleMailAssetFolderSQLITE>& folder, int mode)
    : presenter_(presenter),
      cancelable_(cancelable),
      logger_(logger),
      folder_(folder),
      mode_(mode),
      mailboxRowId_(folder ? folder->GetMailboxRowId() : kNoMailboxRowId),
      readAheadWalk_(AppleMailAssetFolderSQLITE::NewReadAheadWalk()) {}

AppleMailAssetFolderSQLITEIterator::~AppleMailAssetFolderSQLITEIterator() {
  // The read-ahead's workers leave it, closing what they kept open; the folder this thread
  // kept open for the read-ahead, when it read ahead itself, is closed with the walk.
  ahead_.reset();
  AppleMailAssetFolderSQLITE::ForgetReadAheadFolder();
  if (!folder_) return;
  sqlite3* state = folder_->GetStateDB();
  for (int64_t message : completedDeferred_) {
    const std::string sql = FormatSQL(
        "DELETE FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE MESSAGEROWID='%lld' AND FOLDERUID='%lld';",
        static_cast<long long>(message), static_cast<long long>(mailboxRowId_));
    ExecStateSQL(state, sql.c_str(), "forgetting a deferred message");
  }
}

void AppleMailAssetFolderSQLITEIterator::Fail(const char* what) {
  // A damaged index loses none of the messages whose files are there.
  if (mode_ == kFull && !folderWalk_) {
    if (const std::string damage = folder_->IndexDamage(); !damage.empty() && SwitchToMailboxFolder(damage)) return;
  }
  ErrorPrintf("ERROR: Apple Mail database: %s failed - the walk of mailbox %lld ends here\n", what,
              static_cast<long long>(mailboxRowId_));
  lastError_ = kResultFailed;
  hasItem_ = false;
  exhausted_ = true;
  DropReadAhead();
  rows_.clear();
  rowIds_.clear();
  nextRow_ = 0;
}

bool AppleMailAssetFolderSQLITEIterator::SwitchToMailboxFolder(const std::string& damage) {
  std::shared_ptr<AppleMailAssetFolderV1> reader = folder_->ReadFromMailboxFolder(damage);
  std::shared_ptr<IAssetIterator> walk = reader ? reader->CreateAssetIterator(0, presenter_, cancelable_, logger_)
                                                : nullptr;
  if (!walk) return false;
  ErrorPrintf("ERROR: Apple Mail database: the walk of mailbox %lld goes on over its folder, past %zu messages read "
              "from the index\n",
              static_cast<long long>(mailboxRowId_), handedOut_.size());
  DropReadAhead();
  rows_.clear();
  rowIds_.clear();
  nextRow_ = 0;
  exhausted_ = true;
  walk->SetMailForm(mailForm_);
  folderWalk_ = std::move(walk);
  if (folderWalk_->First() != 0) lastError_ = kResultFailed;
  SkipHandedOut();
  hasItem_ = folderWalk_->HasCurrent();
  return true;
}

void AppleMailAssetFolderSQLITEIterator::SkipHandedOut() {
  folderCurrent_.reset();
  while (!handedOut_.empty() && folderWalk_->HasCurrent()) {
    std::shared_ptr<IAssetQueryResult> current = folderWalk_->GetCurrent();
    const auto file = std::dynamic_pointer_cast<EMLXEmailAsset>(current ? current->GetAsset() : nullptr);
    if (!file || !handedOut_.count(MessageNumberOfFile(file->GetPath()))) {
      folderCurrent_ = std::move(current);
      return;
    }
    folderWalk_->Increment();
  }
}

int32_t AppleMailAssetFolderSQLITEIterator::First() {
  if (started_) return lastError_;
  started_ = true;
  // The root, plain folders and account folders hold no messages.
  if (!folder_ || mailboxRowId_ < 1) return kResultSuccess;
  // A mailbox the damaged index could not count is read from its folder from the start.
  if (mode_ == kFull && folder_->GetMailboxFolderReader()) {
    SwitchToMailboxFolder(std::string());
    return lastError_;
  }
  if (const unsigned workers = ReadAheadWorkers(); workers > 0) {
    // The queue of the walk before goes on, with its workers and what it read ahead for this one.
    ahead_ = handedOver_ && handedOver_->workers == workers ? std::move(handedOver_)
                                                            : std::make_shared<ReadAheadQueue>(workers);
    const ReadAheadQueue::NextBatch* next = ahead_->next.get();
    if (next && (next->folder != folder_.get() || next->mode != mode_ || next->form != mailForm_ ||
                 next->fileFolder != preparedFileFolder_)) {
      ahead_->messages.Clear();
      ahead_->next.reset();
    }
  }
  handedOver_.reset();
  // The deferred pass is read whole; a full walk has none and moves on at the first step.
  if (mode_ == kIncremental) LoadDeferredMessages();
  // Read ahead for a walk with nothing deferred: its messages would come after the deferred ones.
  if (ahead_ && ahead_->next && !rows_.empty()) {
    ahead_->messages.Clear();
    ahead_->next.reset();
  }
  exhausted_ = true;
  Increment();
  return lastError_;
}

void AppleMailAssetFolderSQLITEIterator::LoadDeferredMessages() {
  // The walk's own state: a state database that cannot answer leaves nothing deferred.
  SQLiteStatement stmt(
      folder_->GetStateDB(),
      FormatSQL("SELECT MESSAGEROWID FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld';",
                static_cast<long long>(mailboxRowId_)));
  while (stmt.Step() == SQLITE_ROW) rows_.push_back(stmt.ColumnInt64(0));
}

void AppleMailAssetFolderSQLITEIterator::StartNewMessagePass() {
  deferredPass_ = false;
  int64_t start = 0;
  if (mode_ == kIncremental) {
    sqlite3* state = folder_->GetStateDB();
    const long long rowId = mailboxRowId_;
    int64_t rows = 0;
    QueryInt64(state,
               FormatSQL("SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=%lld", rowId),
               rows, "reading the progress of a mailbox");
    if (rows != 0) {
      QueryInt64(
          state,
          FormatSQL("SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=%lld",
                    rowId),
          start, "reading the progress of a mailbox");
    } else {
      ExecStateSQL(
          state,
          FormatSQL("INSERT INTO 'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, %lld, 0)", rowId).c_str(),
          "recording the progress of a mailbox");
    }
  }
  currentIncomplete_ = false;
  currentMessage_ = 0;
  DropReadAhead();
  rows_.clear();
  rowIds_.clear();
  nextRow_ = 0;
  fetchAfter_ = start;
  lastKey_.reset();
  exhausted_ = false;
  int64_t source = 0;
  if (!folder_->ReadMailboxSource(source)) {
    Fail("reading the source of the mailbox");
    return;
  }
  labelMailbox_ = source > 0;
}

int AppleMailAssetFolderSQLITEIterator::QueryBatch(std::vector<int64_t>& rows,
                                                   std::vector<std::optional<std::string>>& ids,
                                                   std::unique_ptr<sqlite3_value, SQLiteValueFree>& last,
                                                   bool report) {
  const int rc = QueryMessageBatch(*folder_, labelMailbox_, lastKey_.get(), fetchAfter_, rows, ids, last);
  if (rc != SQLITE_DONE && report) ReportSQLiteFailure(folder_->GetEnvelopeIndexDB(), "reading the messages of a mailbox");
  return rc;
}

bool AppleMailAssetFolderSQLITEIterator::FetchAhead() {
  std::vector<int64_t> rows;
  std::vector<std::optional<std::string>> ids;
  std::unique_ptr<sqlite3_value, SQLiteValueFree> last;
  if (QueryBatch(rows, ids, last, false) != SQLITE_DONE) return false;
  if (rows.empty()) {
    exhausted_ = true;
    return false;
  }
  if (!last || (lastKey_ && SameValue(last.get(), lastKey_.get()))) return false;
  if (static_cast<int64_t>(rows.size()) < kBatchSize) exhausted_ = true;
  lastKey_ = std::move(last);
  // The rows before the one the walk stands on are done with: the rows stay one batch or two
  // however long the mailbox.
  const size_t done = nextRow_ > 0 ? nextRow_ - 1 : 0;
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(done));
  rowIds_.erase(rowIds_.begin(), rowIds_.begin() + static_cast<std::ptrdiff_t>(std::min(done, rowIds_.size())));
  nextRow_ -= done;
  if (ahead_)
    for (size_t& row : ahead_->rows) row -= done;
  rows_.insert(rows_.end(), rows.begin(), rows.end());
  rowIds_.insert(rowIds_.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  return true;
}

bool AppleMailAssetFolderSQLITEIterator::FetchBatch() {
  if (AdoptPlannedBatch()) return !rows_.empty();
  DropReadAhead();
  rows_.clear();
  rowIds_.clear();
  nextRow_ = 0;
  std::unique_ptr<sqlite3_value, SQLiteValueFree> last;
  if (QueryBatch(rows_, rowIds_, last, true) != SQLITE_DONE) {
    Fail("reading the messages");
    return false;
  }
  if (static_cast<int64_t>(rows_.size()) < kBatchSize) exhausted_ = true;
  if (!rows_.empty()) {
    // A batch that ends where the one before ended would be fetched for ever.
    if (!last || (lastKey_ && SameValue(last.get(), lastKey_.get()))) {
      Fail("paging the messages (the walk did not advance)");
      return false;
    }
    lastKey_ = std::move(last);
  }
  return !rows_.empty();
}

bool AppleMailAssetFolderSQLITEIterator::NextRow() {
  if (lastError_ != 0) return false;
  if (nextRow_ >= rows_.size() && (exhausted_ || !FetchBatch())) return false;
  positionId_ = nextRow_ < rowIds_.size() ? rowIds_[nextRow_] : std::nullopt;
  positionMessage_ = rows_[nextRow_++];
  return true;
}

void AppleMailAssetFolderSQLITEIterator::Increment() {
  if (!folder_ || mailboxRowId_ < 1) {
    hasItem_ = false;
    return;
  }
  if (unlistedPass_) {
    NextUnlisted();
    return;
  }
  if (folderWalk_) {
    folderWalk_->Increment();
    SkipHandedOut();
    hasItem_ = folderWalk_->HasCurrent();
    if (!hasItem_) StartUnlistedPass();
    return;
  }
  hasItem_ = NextRow();
  if (deferredPass_) {
    if (!currentIncomplete_ && currentMessage_ != 0) completedDeferred_.push_back(currentMessage_);
    if (!hasItem_ && lastError_ == 0) {
      StartNewMessagePass();
      hasItem_ = NextRow();
    }
  }
  // The progress moves past a message only once it was read and stepped beyond.
  if (mode_ == kIncremental && !deferredPass_ && currentMessage_ > 0) {
    const std::string sql =
        FormatSQL("UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET NEXTMESSAGEROWID = %lld WHERE FOLDERUID='%lld'",
                  static_cast<long long>(currentMessage_), static_cast<long long>(mailboxRowId_));
    ExecStateSQL(folder_->GetStateDB(), sql.c_str(), "recording the progress of a mailbox");
  }
  currentMessage_ = 0;
  // The index failed on this step and the walk went on over the folder.
  if (folderWalk_) hasItem_ = folderWalk_->HasCurrent();
  if (!hasItem_) StartUnlistedPass();
}

void AppleMailAssetFolderSQLITEIterator::StartUnlistedPass() {
  // A walk that failed ends where it failed: the folder is named as such.
  if (unlistedPass_ || mode_ != kFull || lastError_ != 0) return;
  unlistedPass_ = true;
  DropReadAhead();
  unlisted_ = folder_->GetUnlistedFiles();
  if (folderWalk_) {
    // The folder's walk read every file of its directories.
    const std::shared_ptr<AppleMailAssetFolderV1> reader = folder_->GetMailboxFolderReader();
    const std::vector<std::string> read = reader ? reader->GetMessageDirectories() : std::vector<std::string>();
    std::erase_if(unlisted_, [&read](const std::string& path) {
      const size_t slash = path.rfind('/');
      return slash != std::string::npos && std::find(read.begin(), read.end(), path.substr(0, slash)) != read.end();
    });
  }
  NextUnlisted();
}

void AppleMailAssetFolderSQLITEIterator::NextUnlisted() {
  hasItem_ = unlistedNext_ < unlisted_.size();
  if (hasItem_) unlistedCurrent_ = unlisted_[unlistedNext_++];
}

std::shared_ptr<IAssetQueryResult> AppleMailAssetFolderSQLITEIterator::UnlistedItem() {
  const std::string& path = unlistedCurrent_;
  AppleMailAssetFolderSQLITE::MessageFile file = folder_->ReadUnlistedFile(path, mailForm_);
  if (!file.item || (file.item->GetSize() != 1 && !file.refusal.empty()))
    return std::make_shared<UnreadableItemResult>(PathStringToWString(
        path + ": a message file the Envelope Index does not list, which cannot be read (" +
        (file.refusal.empty() ? std::string("the file no longer exists") : file.refusal) + ")"));
  if (const auto emlx = std::dynamic_pointer_cast<EMLXEmailAsset>(file.item)) {
    // Reported as a listed message is: a partial one (parts Apple Mail has not downloaded) gets
    // the log's entry, and keeps saying it is incomplete beside the reason it is unlisted.
    if ((emlx->GetAssetFlags() & kAssetFlagIncomplete) != 0) {
      if (emlx->GetWarningReason().empty()) emlx->WarnBecause(kWrittenIncompleteReason);
      if (mode_ == kFull && logger_) {
        logger_->Log(kNotDownloadedWarning, true, true);
        logger_->Log(PathStringToWString(path), true, true);
        logger_->Log(emlx->GetPreviewText(), true, false);
        logger_->Log(L"\n", true, true);
      }
    }
    emlx->WarnBecause(kUnlistedFileWarning);
  }
  return std::make_shared<NewAssetQueryResult>(file.item, 1, "", kQueryStatusRead);
}

void AppleMailAssetFolderSQLITEIterator::DropReadAhead() {
  if (!ahead_) return;
  if (!ahead_->next) {
    ahead_->messages.Clear();
  } else {
    // This walk's are first in the queue; a job still running finishes on its worker.
    for (size_t i = 0; i < ahead_->rows.size(); ++i) ahead_->messages.DropFront();
  }
  ahead_->rows.clear();
}

void AppleMailAssetFolderSQLITEIterator::SetNextFolder(const std::shared_ptr<IAssetFolder>& next) {
  nextFolder_ = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(next);
  if (nextFolder_ == folder_) nextFolder_.reset();
}

std::shared_ptr<WalkHandOn> AppleMailAssetFolderSQLITEIterator::HandOn() {
  if (!ahead_) return nullptr;
  DropReadAhead();
  return std::move(ahead_);
}

void AppleMailAssetFolderSQLITEIterator::TakeOver(std::shared_ptr<WalkHandOn> handed) {
  handedOver_ = std::dynamic_pointer_cast<ReadAheadQueue>(std::move(handed));
}

bool AppleMailAssetFolderSQLITEIterator::PlanNextFolder() {
  if (nextPlanned_) return ahead_->next != nullptr;
  nextPlanned_ = true;
  AppleMailAssetFolderSQLITE* next = nextFolder_.get();
  if (!next || next->GetMailboxRowId() < 1 || !next->GetDBStore()) return false;
  // A mailbox read from its folder (a damaged index) has no batch to read ahead.
  if (mode_ == kFull && next->GetMailboxFolderReader()) return false;
  // Read as its walk reads it, but quietly and changing nothing: what fails here fails again
  // there, and is reported there.
  auto batch = std::make_unique<ReadAheadQueue::NextBatch>();
  batch->folder = next;
  batch->mode = mode_;
  batch->form = mailForm_;
  batch->fileFolder = preparedFileFolder_;
  batch->walk = AppleMailAssetFolderSQLITE::NewReadAheadWalk();
  if (mode_ == kIncremental) {
    sqlite3* state = next->GetStateDB();
    SQLiteStatement deferred(
        state, FormatSQL("SELECT 1 FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld' LIMIT 1;",
                         static_cast<long long>(next->GetMailboxRowId())));
    if (deferred.Step() != SQLITE_DONE) return false;  // messages deferred, or no answer
    SQLiteStatement progress(
        state, FormatSQL("SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID=%lld",
                         static_cast<long long>(next->GetMailboxRowId())));
    const int rc = progress.Step();
    if (rc == SQLITE_ROW && sqlite3_column_type(progress.get(), 0) != SQLITE_NULL)
      batch->fetchAfter = progress.ColumnInt64(0);
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      return false;
  }
  const std::optional<int64_t> source = next->KnownMailboxSource();
  if (!source) return false;
  batch->labelMailbox = *source > 0;
  if (QueryMessageBatch(*next, batch->labelMailbox, nullptr, batch->fetchAfter, batch->rows, batch->ids,
                        batch->last) != SQLITE_DONE ||
      (!batch->rows.empty() && !batch->last))
    return false;
  ahead_->next = std::move(batch);
  return true;
}

bool AppleMailAssetFolderSQLITEIterator::AdoptPlannedBatch() {
  if (!ahead_ || !ahead_->next) return false;
  std::unique_ptr<ReadAheadQueue::NextBatch> next = std::move(ahead_->next);
  if (next->folder != folder_.get() || lastKey_ || !rows_.empty() || next->fetchAfter != fetchAfter_ ||
      next->labelMailbox != labelMailbox_) {
    ahead_->messages.Clear();
    ahead_->rows.clear();
    return false;
  }
  rows_ = std::move(next->rows);
  rowIds_ = std::move(next->ids);
  readAheadWalk_ = next->walk;
  nextRow_ = 0;
  if (static_cast<int64_t>(rows_.size()) < kBatchSize) exhausted_ = true;
  if (!rows_.empty()) lastKey_ = std::move(next->last);
  ahead_->rows.clear();
  for (size_t i = 0; i < next->queued; ++i) ahead_->rows.push_back(i);
  return true;
}

void AppleMailAssetFolderSQLITEIterator::QueueMessage(AppleMailAssetFolderSQLITE& folder, int64_t row,
                                                       uint64_t walk) {
  ahead_->messages.Push(
      // The file's path is formed here; finding it (a look at the disk) and reading it are
      // done on a worker.
      [file = folder.PlanMessageFile(row), form = mailForm_, cancel = cancelable_, fileFolder = preparedFileFolder_,
       walk]() mutable {
        file.form = form;
        file.walk = walk;
        AppleMailAssetFolderSQLITE::FindAndReadMessageFile(file);
        // The run's stop reaches the preparing in progress, as it does on the writer's thread.
        if (file.item) file.bytes += file.item->PrepareAhead(form, cancel);
        // EML output: the message's file is written here too; the writer only names it.
        if (file.item && form == MailForm::kMIME && !fileFolder.empty() && !(cancel && cancel->IsCanceled()))
          if (auto* email = dynamic_cast<IEmailAsset*>(file.item.get())) email->PrepareMIMEFile(fileFolder);
        return std::move(file);
      },
      [](const ReadAheadQueue::MessageFile& file) { return file.bytes; });
}

void AppleMailAssetFolderSQLITEIterator::FillReadAhead(size_t from) {
  // A canceled run reads nothing more ahead; what the walk is asked for is read here.
  if (cancelable_ && cancelable_->IsCanceled()) {
    ahead_->messages.Stop();
    return;
  }
  // Once the next folder's messages are queued, this walk's are all.
  if (!ahead_->next) {
    size_t next = ahead_->rows.empty() ? from : std::max(from, ahead_->rows.back() + 1);
    for (; ahead_->messages.HasRoom(); ++next) {
      // At the end of the batch the next one is read now, so the workers do not run dry while
      // the writer takes the last messages of this one. Only on the pass of new messages: the
      // deferred ones are read whole.
      if (next >= rows_.size()) {
        const size_t before = nextRow_;
        if (deferredPass_ || exhausted_ || lastError_ != 0 || !FetchAhead()) break;
        next -= before - nextRow_;  // the rows stepped past were let go
      }
      QueueMessage(*folder_, rows_[next], readAheadWalk_);
      ahead_->rows.push_back(next);
    }
    // Every message of the walk is queued: the workers go on with the next folder's first
    // ones while the writer takes this folder's last, instead of the queue running dry at
    // each folder's end.
    if (!ahead_->messages.HasRoom() || deferredPass_ || !exhausted_ || lastError_ != 0 || next < rows_.size() ||
        !PlanNextFolder())
      return;
  }
  ReadAheadQueue::NextBatch& batch = *ahead_->next;
  for (; batch.queued < batch.rows.size() && ahead_->messages.HasRoom(); ++batch.queued)
    QueueMessage(*nextFolder_, batch.rows[batch.queued], batch.walk);
}

std::shared_ptr<IAssetQueryResult> AppleMailAssetFolderSQLITEIterator::GetCurrent() {
  if (!hasItem_ || !folder_) return nullptr;
  if (unlistedPass_) return UnlistedItem();
  if (folderWalk_) {
    if (folderCurrent_) return std::exchange(folderCurrent_, nullptr);
    return folderWalk_->GetCurrent();
  }
  currentMessage_ = positionMessage_;
  std::string path;
  std::string fileId = positionId_.value_or(std::string());
  std::optional<ReadAheadQueue::MessageFile> read;
  if (ahead_ && nextRow_ > 0) {
    const size_t current = nextRow_ - 1;
    // Messages stepped over without being asked for were read for nothing.
    while (!ahead_->rows.empty() && ahead_->rows.front() < current) {
      ahead_->rows.pop_front();
      ahead_->messages.DropFront();
    }
    FillReadAhead(current);
    // Reading the next batch ahead lets go of the rows before this one: it moved down.
    if (!ahead_->rows.empty() && ahead_->rows.front() == nextRow_ - 1) {
      ahead_->rows.pop_front();
      read = ahead_->messages.Take();  // throws what reading it here would have thrown
    }
  }
  AppleMailAssetFolderSQLITE::MessageNote note;
  std::shared_ptr<IAsset> item =
      folder_->MakeAssetForMessage(currentMessage_, path, fileId, read ? &*read : nullptr, &note, mailForm_);
  const std::string& refusal = note.refusal;
  currentIncomplete_ = !item || (item->GetAssetFlags() & kAssetFlagIncomplete) != 0;

  if (!deferredPass_ && currentIncomplete_) {
    sqlite3* state = folder_->GetStateDB();
    const long long rowId = mailboxRowId_;
    const long long message = currentMessage_;
    int64_t known = 0;
    QueryInt64(state,
               FormatSQL("SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld' AND "
                         "MESSAGEROWID='%lld';",
                         rowId, message),
               known, "looking up a deferred message");
    if (known == 0) {
      ExecStateSQL(
          state,
          FormatSQL("INSERT INTO 'AppleMailDBStoreSQLITE.DeferredMessages' VALUES(NULL, %lld, %lld);", rowId, message)
              .c_str(),
          "deferring a message");
    }
  }

  if (mode_ == kFull && logger_ && currentIncomplete_ && item) {
    if (!refusal.empty())
      logger_->Log(kRefusedFileWarning + PathStringToWString(refusal) + L"); only the database's details are written: ",
                   true, true);
    else if (note.noFile)
      logger_->Log(kIndexOnlyWarning, true, true);
    else
      logger_->Log(kNotDownloadedWarning, true, true);
    logger_->Log(PathStringToWString(path), true, true);
    // The log file gets the item's summary from the export as it takes the item up: here only
    // the report does, so the file shows it once.
    logger_->Log(item->GetPreviewText(), true, false);
    logger_->Log(L"\n", true, true);
  }

  if (item && mode_ == kFull) handedOut_.insert(currentMessage_);
  // Listed by the index, but neither its file nor its details could be read: a failed item,
  // named by its number, never a deletion.
  if (!item && !note.libraryGone.empty())
    return std::make_shared<UnreadableItemResult>(
        PathStringToWString("message " + std::to_string(currentMessage_) + " of mailbox " +
                            std::to_string(mailboxRowId_) + " of the Envelope Index: the library folder " +
                            note.libraryGone + " is gone, so its message file " + path + " cannot be read"));
  if (!item && !note.failure.empty()) {
    std::string what = "message " + std::to_string(currentMessage_) + " of mailbox " + std::to_string(mailboxRowId_) +
                       " of the Envelope Index: ";
    what += refusal.empty() ? "its message file " + path + " is not in the library"
                            : "its message file " + path + " cannot be read (" + refusal + ")";
    what += ", and its details cannot be read from the index (" + note.failure + ")";
    return std::make_shared<UnreadableItemResult>(PathStringToWString(what));
  }
  if (!item) return std::make_shared<DeleteAssetQueryResult>(fileId, 1, kQueryStatusRead);
  if (deferredPass_) return std::make_shared<ModifiedAssetQueryResult>(item, 1, fileId, kQueryStatusRead);
  return std::make_shared<NewAssetQueryResult>(item, 1, fileId, kQueryStatusRead);
}

int32_t AppleMailAssetFolderSQLITEIterator::GetItemCount(uint64_t* out) {
  if (!out) return kResultFailed;
  *out = 0;
  if (!folder_) return kResultFailed;
  if (mode_ == kFull) {
    // An uncounted mailbox is counted now; a count that stays unknown is no number of items.
    if (folder_->GetItemCount() < 0 && mailboxRowId_ >= 1) folder_->UpdateItemCount();
    const int64_t count = folder_->GetItemCount();
    if (count < 0) return kResultFailed;
    *out = static_cast<uint64_t>(count);
    return kResultSuccess;
  }
  if (mailboxRowId_ < 1) return kResultSuccess;

  const long long rowId = mailboxRowId_;
  sqlite3* state = folder_->GetStateDB();
  int64_t start = 0;
  QueryInt64(
      state,
      FormatSQL("SELECT NEXTMESSAGEROWID FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID='%lld'", rowId),
      start, "reading the progress of a mailbox");
  int64_t source = 0;
  int64_t fresh = 0;
  if (!folder_->ReadMailboxSource(source) ||
      !QueryInt64(folder_->GetEnvelopeIndexDB(),
                  source > 0
                      ? FormatSQL("SELECT COUNT(*) FROM labels WHERE mailbox_id=%lld AND message_id > %lld ORDER BY "
                                  "message_id",
                                  rowId, static_cast<long long>(start))
                      : FormatSQL("SELECT COUNT(*) FROM messages WHERE mailbox=%lld AND ROWID > %lld ORDER BY ROWID",
                                  rowId, static_cast<long long>(start)),
                  fresh, "counting the new messages of a mailbox"))
    return kResultFailed;
  int64_t deferred = 0;
  QueryInt64(state,
             FormatSQL("SELECT COUNT(*) FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld';", rowId),
             deferred, "counting the deferred messages of a mailbox");
  *out = static_cast<uint64_t>(std::max<int64_t>(fresh, 0) + std::max<int64_t>(deferred, 0));
  return kResultSuccess;
}

}  // namespace CorvaneMIMEEngineCommon
