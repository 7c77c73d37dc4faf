/*
 * Serves an Apple Mail library from its Envelope Index database, and from the library's mailbox
 * folders when that database is damaged. The constructor locates the index, and Open then runs the
 * common open sequence with OpenEnvelopeIndex as its preparation step. That step leaves either a
 * live connection or a reason in indexDamage_; LoadMailboxFolders builds the substitute store for
 * the second case and takes over its folder tree. Reading progress sits in two tables of the state
 * database keyed by folder uid, so deleting, migrating and resetting progress each have to treat
 * both. The open state goes under StateDBMutex, the watching under monitorMutex_.
 */
#include "applemail/AppleMailDBStoreSQLITE.h"

#include <sqlite3.h>

#include <filesystem>
#include <vector>

#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/AppleMailDBWatching.h"
#include "applemail/AppleMailFolderLayoutStores.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "applemail/SourcePaths.h"
#include "core/runtime/ErrorStream.h"
#include "core/model/FolderStateDB.h"
#include "core/model/FolderWalk.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::wstring StoreDisplayName(const std::wstring& displayName) {
  return displayName.empty() ? std::wstring(L"Apple Mail Store") : displayName;
}

}  // namespace

// Later opens reuse the path and version found here and do not search again, so both keep their
// values across Close and a new Open.
AppleMailDBStoreSQLITE::AppleMailDBStoreSQLITE(const std::string& libraryPath, const std::wstring& displayName,
                                               const std::string& stateDatabasePath)
    : AssetStoreBase(libraryPath, StoreDisplayName(displayName), kStoreTypeAppleMailDB, stateDatabasePath) {
  // The probe's answer is not needed: an unusable database leaves the path empty or the
  // version 0, and Open then answers 2.
  AppleMailStoreHelper::LocateEnvelopeIndex(GetLocation(), libraryVersion_, envelopeIndexPath_);
}

// The qualified call names this class's StopMonitoring, the one a destructor would reach anyway,
// as derived parts are gone by now. The watcher threads end before the connection is closed.
AppleMailDBStoreSQLITE::~AppleMailDBStoreSQLITE() {
  AppleMailDBStoreSQLITE::StopMonitoring();
  CloseEnvelopeIndex();
}

// The pointer is borrowed: the store closes it in Close, on a reopen and when the index turns out
// damaged. It is null before the open and while the library is read through its mailbox folders.
sqlite3* AppleMailDBStoreSQLITE::GetEnvelopeIndexDB() { return envelopeIndex_; }

// Tells why the last open of the index failed. It is empty when the index was found damaged,
// because that case counts as opened; GetIndexDamage has the reason then.
std::string AppleMailDBStoreSQLITE::GetOpenFailure() {
  Lock lock(StateDBMutex());
  return openFailure_;
}

// An empty answer means no damage was found since the last Open began; that Open clears the reason
// of the one before.
std::string AppleMailDBStoreSQLITE::GetIndexDamage() {
  Lock lock(StateDBMutex());
  return indexDamage_;
}

std::wstring AppleMailDBStoreSQLITE::MailboxFolderWarning(const std::string& damage,
                                                          const std::string& directory) const {
  return PathStringToWString("The Envelope Index " + envelopeIndexPath_ + " is damaged (" + damage +
                             "): the mailbox is read from its folder " + directory +
                             ", which does not list the messages that exist only in the database");
}

// A non-empty indexDamage_ is itself the mark that the index is not in use, hence the fallback
// word for an empty reason. The connection is closed last, and the reason must be a string of its
// own by then, since SQLite's message text does not outlive its connection.
void AppleMailDBStoreSQLITE::IndexDamaged(const std::string& reason) {
  indexDamage_ = reason.empty() ? std::string("damaged") : reason;
  ErrorPrintf("ERROR: Apple Mail source: the Envelope Index %s is damaged (%s); the library is read through its "
              "mailbox folders\n",
              envelopeIndexPath_.c_str(), indexDamage_.c_str());
  CloseEnvelopeIndex();
}

// Needs indexDamage_ set, as the warning quotes it. The substitute store is opened completely
// before anything is replaced, so when its Open fails the error goes to the caller and the present
// folder tree stays as it was.
int32_t AppleMailDBStoreSQLITE::LoadMailboxFolders(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                                   const LoggerPtr& logger) {
  // The store the library would have had without a database, with the same warning.
  const std::string location = GetLocation();
  const int type =
      AppleMailStoreHelper::StoreTypeForLayout(AppleMailStoreHelper::DetectMailboxLayout(location, cancelable));
  std::shared_ptr<AppleMailFolderLayoutStore> folders;
  // Any layout type other than version 2 is read as version 1. The path ":memory:" gives the
  // substitute a state database in memory, so it leaves no progress on disk.
  if (type == kStoreTypeAppleMailV2)
    folders = std::make_shared<AppleMailDBStoreV2>(location, GetDisplayName(), ":memory:");
  else
    folders = std::make_shared<AppleMailDBStoreV1>(location, GetDisplayName(), ":memory:");
  folders->AddReadingWarning(AppleMailStoreHelper::MailboxFolderReadingWarning(
      "The Envelope Index " + envelopeIndexPath_ + " is damaged (" + indexDamage_ + ")"));
  const int32_t opened = folders->Open(presenter, cancelable, logger, false, false, nullptr, nullptr);
  if (opened != kResultSuccess) return opened;
  if (mailboxFolders_) mailboxFolders_->Close(nullptr, nullptr);
  // The substitute store is kept as a member for as long as its folders serve as this store's
  // tree; Close and a failed Open let it go.
  mailboxFolders_ = std::move(folders);
  SetRootFolder(mailboxFolders_->GetRootFolderMutable());
  return kResultSuccess;
}

// Cached statements go first: sqlite3_close_v2 accepts a connection with unfinalized statements
// but keeps it alive until the last of them is finalized. Setting the pointer to null makes a
// second call harmless.
void AppleMailDBStoreSQLITE::CloseEnvelopeIndex() {
  envelopeStatements_.Clear();
  if (envelopeIndex_) {
    sqlite3_close_v2(envelopeIndex_);
    envelopeIndex_ = nullptr;
  }
}

void AppleMailDBStoreSQLITE::CreateStateTables() {
  sqlite3* state = GetStateDB();
  if (!state) return;
  // FOLDERUID has INTEGER affinity while the uids arrive as text. SQLite converts on storing and
  // on comparing, so the text '42' is stored as 42 and a later FOLDERUID='42' finds it.
  ExecStateSQL(state,
               "CREATE TABLE IF NOT EXISTS 'AppleMailDBStoreSQLITE.FolderQueryState' ('ROWID'\tINTEGER PRIMARY KEY "
               "AUTOINCREMENT UNIQUE,'FOLDERUID'\tINTEGER,'NEXTMESSAGEROWID'\tINTEGER);",
               "creating the folder query state table");
  ExecStateSQL(state,
               "CREATE TABLE IF NOT EXISTS 'AppleMailDBStoreSQLITE.DeferredMessages' ('ROWID'\tINTEGER PRIMARY KEY "
               "AUTOINCREMENT UNIQUE,'FOLDERUID'\tINTEGER,'MESSAGEROWID'\tTEXT);",
               "creating the deferred messages table");
}

// True has two meanings: the index is open, or it is damaged and indexDamage_ says why while
// envelopeIndex_ is null. Code that runs after it must tell the two apart. False means the library
// cannot be read, with the reason in openFailure_.
bool AppleMailDBStoreSQLITE::OpenEnvelopeIndex(const PresenterPtr& presenter) {
  if (presenter) {
    presenter->PostFilePath(PathStringToWString(GetLocation()));
    presenter->PostMessage(L"Reading Apple Mail database.");
  }
  openFailure_.clear();
  if (envelopeIndexPath_.empty() || libraryVersion_ == 0) {
    openFailure_ = "no Envelope Index was found";
    return false;
  }
  CloseEnvelopeIndex();
  // The resolved root has to be in place before the check below, and the store's own tests for
  // files inside the library rest on it too.
  canonicalLibraryRoot_ = CanonicalSourcePath(GetLocation());
  sourceFiles_.SetRoot(canonicalLibraryRoot_);
  // A pipe would block the open; a link out of the library would read another database.
  if (!IsRegularFileInside(envelopeIndexPath_, canonicalLibraryRoot_)) {
    ErrorPrintf("ERROR: Apple Mail source: the Envelope Index is not a regular file inside the library - %s\n",
                envelopeIndexPath_.c_str());
    openFailure_ = "the Envelope Index is not a regular file inside the library";
    return false;
  }
  std::string unopened;
  envelopeIndex_ = OpenReadOnlyDatabase(envelopeIndexPath_, &unopened);
  if (!envelopeIndex_) {
    // A failed open alone does not prove damage, so the source file is checked by itself. The
    // check writes its finding into openFailure_; for a damaged file that text moves to
    // indexDamage_ and openFailure_ is emptied, as the open goes on.
    if (CheckDatabase(envelopeIndexPath_, openFailure_) == DatabaseState::kDamaged) {
      IndexDamaged(openFailure_);
      openFailure_.clear();
      return true;
    }
    // The copy's own failure names the temporary folder: the source is not at fault.
    if (!unopened.empty()) openFailure_ = unopened;
    if (openFailure_.empty()) openFailure_ = "its private copy could not be made";
    return false;
  }

  int64_t version = 0, minorVersion = 0;
  std::string uuid;
  // The first query that fails stops the chain, so the error code and message read from the
  // connection below belong to that query and are not overwritten by a later one.
  const bool read =
      QueryInt64(envelopeIndex_, "select value from properties where key = 'version'", version,
                 "reading the database version") &&
      QueryInt64(envelopeIndex_, "select value from properties where key = 'minor_version'", minorVersion,
                 "reading the database minor version") &&
      QueryText(envelopeIndex_, "select value from properties where key = 'UUID'", uuid, "reading the database UUID");
  if (!read) {
    // A database that is damaged, or that lacks the table it describes itself in (a missing
    // table is damage too, whatever page lost it): the library's mailbox folders hold its
    // messages, and are read in its place.
    if (DatabaseReportsDamage(envelopeIndex_) || sqlite3_errcode(envelopeIndex_) == SQLITE_ERROR) {
      IndexDamaged(sqlite3_errmsg(envelopeIndex_));
      return true;
    }
    // The message is copied before the close, which frees the text it points to.
    openFailure_ = sqlite3_errmsg(envelopeIndex_);
    CloseEnvelopeIndex();
    return false;
  }
  // The members change once all three values were read, so a failed open does not leave a mix of
  // old and new ones.
  databaseVersion_ = version;
  databaseMinorVersion_ = minorVersion;
  databaseUUID_ = CorvaneStringUtilities::UTF8ToWString(CorvaneStringUtilities::URLUnescape(uuid));
  return true;
}

// A store that is already open answers success at once and keeps its connection and folders. The
// state lock is held through the whole sequence, so another thread sees the store before or after
// an open, not halfway.
int32_t AppleMailDBStoreSQLITE::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                     const LoggerPtr& logger, bool create, bool /*reserved*/,
                                     const std::shared_ptr<void>& /*reserved1*/,
                                     const std::shared_ptr<void>& /*reserved2*/) {
  Lock lock(StateDBMutex());
  if (IsOpen()) return kResultSuccess;
  // Damage found by an earlier open is forgotten here, so the index gets a new try, for example
  // after Apple Mail has rebuilt it.
  indexDamage_.clear();
  if (mailboxFolders_) mailboxFolders_->Close(nullptr, nullptr);
  mailboxFolders_.reset();
  // The own tables are made whatever the base answers, so a later schema reset finds them.
  CreateStateTables();
  // The common sequence runs the base Open, then its preparation step, which here opens the
  // Envelope Index instead of making a location (this store is never written: a request to
  // create fails there), then the folder-tree load and the cancellation check.
  const int32_t result =
      OpenStore(presenter, cancelable, logger, true, [&]() { return !create && OpenEnvelopeIndex(presenter); });
  // A sequence that fails after the index was opened, as on a cancellation, must not leave the
  // connection or the substitute store behind. The failure texts stay for the caller to ask for.
  if (result != kResultSuccess) {
    CloseEnvelopeIndex();
    if (mailboxFolders_) mailboxFolders_->Close(nullptr, nullptr);
    mailboxFolders_.reset();
  }
  return result;
}

// StopMonitoring comes before the lock: joining a thread while holding a lock that thread waits
// for would never end. The result is the base's own; that of the substitute store's Close is not
// looked at.
int32_t AppleMailDBStoreSQLITE::Close(const PresenterPtr& presenter, const LoggerPtr& logger) {
  // Closing ends the watching too, open or not: no watcher thread outlives the store's use.
  StopMonitoring();
  Lock lock(StateDBMutex());
  if (IsOpen()) CloseEnvelopeIndex();
  const int32_t closed = AssetStoreBase::Close(presenter, logger);
  if (mailboxFolders_) mailboxFolders_->Close(presenter, logger);
  mailboxFolders_.reset();
  return closed;
}

// The store must be owned by a shared_ptr, or shared_from_this throws. The invoker starts before
// the watchers exist, so it is there when the first change is signalled through changed_, which
// both sides share.
void AppleMailDBStoreSQLITE::StartMonitoring() {
  auto self = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(shared_from_this());
  std::lock_guard<std::recursive_mutex> lock(monitorMutex_);
  auto invoker = std::make_shared<AppleMailSyncInvoker>(self, changed_);
  invoker->Start(monitoringInterval_);
  syncInvoker_ = std::move(invoker);
  auto listener = std::make_shared<AppleMailDBUpdateListener>(changed_);
  // In WAL mode a commit goes to the "-wal" file, and the main file may not change until a
  // checkpoint, so watching the main file alone would miss new mail.
  for (const char* suffix : {"", "-wal", "-shm"})
    watchers_.push_back(std::make_shared<FSWatcher>(envelopeIndexPath_ + suffix, listener));
}

// The members are swapped into locals under the lock and destroyed after it is released, so a
// thread being joined can still take monitorMutex_. The watchers end before the invoker they
// signal. A second call finds both empty and does nothing.
void AppleMailDBStoreSQLITE::StopMonitoring() {
  std::vector<std::shared_ptr<FSWatcher>> watchers;
  std::shared_ptr<AppleMailSyncInvoker> invoker;
  {
    std::lock_guard<std::recursive_mutex> lock(monitorMutex_);
    watchers.swap(watchers_);
    invoker.swap(syncInvoker_);
  }
  while (!watchers.empty()) watchers.pop_back();  // last first; each joins its thread
  invoker.reset();
}

// StartMonitoring reads the interval when it starts the invoker, so it has to be set before that;
// this call does not notify a running one.
void AppleMailDBStoreSQLITE::SetMonitoringInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::recursive_mutex> lock(monitorMutex_);
  monitoringInterval_ = interval;
}

// Counts files watched: 3 after a start from the stopped state, 0 after StopMonitoring.
size_t AppleMailDBStoreSQLITE::GetWatcherCount() {
  std::lock_guard<std::recursive_mutex> lock(monitorMutex_);
  return watchers_.size();
}

std::shared_ptr<IAssetFolderMutable> AppleMailDBStoreSQLITE::GetDefaultFolderMutable(int32_t assetType,
                                                                                     bool /*create*/) {
  Lock lock(FolderTreeMutex());
  if (assetType != kAssetTypeEmail) return nullptr;
  return GetRootFolderMutable();
}

// Takes the first match in pre-order. Folders of another type, a plain root for example, are not a
// match but are still descended into. Null when no folder has that row id.
std::shared_ptr<AppleMailAssetFolderSQLITE> AppleMailDBStoreSQLITE::FindFolderByMailboxRowId(int64_t mailboxRowId) {
  Lock lock(FolderTreeMutex());
  std::shared_ptr<AppleMailAssetFolderSQLITE> found;
  WalkPreOrder(GetRootFolderMutable(), [&](const std::shared_ptr<IAssetFolderMutable>& folder) {
    auto mailbox = std::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(folder);
    if (!mailbox || mailbox->GetMailboxRowId() != mailboxRowId) return WalkStep::Descend;
    found = std::move(mailbox);
    return WalkStep::Stop;
  });
  return found;
}

// Gives the UUID in a form that can serve as one path component. The value was unescaped when it
// was read, so an escape such as %2F may have become a slash; a value that would leave or split
// the directory yields an empty string, which callers must expect.
std::string AppleMailDBStoreSQLITE::GetDatabaseUUIDComponent() const {
  const std::string uuid = CorvaneStringUtilities::WStringToUTF8(databaseUUID_);
  if (uuid.empty() || uuid == "." || uuid == ".." || uuid.find('/') != std::string::npos ||
      uuid.find('\0') != std::string::npos)
    return {};
  return uuid;
}

bool AppleMailDBStoreSQLITE::RegularFileInsideLibrary(const std::string& path) const {
  // The root is resolved when the store opens; before that nothing is inside.
  return sourceFiles_.IsRegularFileInside(path);
}

bool AppleMailDBStoreSQLITE::OpenedFileInsideLibrary(const std::string& path) const {
  return sourceFiles_.IsOpenedFileInside(path);
}

bool AppleMailDBStoreSQLITE::DirectoryInsideLibrary(const std::string& path) const {
  return sourceFiles_.IsDirectoryInside(path);
}

// Collects the messages whose mailbox is null or has no row in mailboxes, grouped by mailbox.
// Without an open index there is nothing to ask, and the answer is true with an empty list. After
// a false answer the list may hold the rows read before the failure.
bool AppleMailDBStoreSQLITE::ReadRowsOfNoMailbox(std::vector<RowsOfNoMailbox>& out) {
  Lock lock(StateDBMutex());
  out.clear();
  if (!indexDamage_.empty() || !envelopeIndex_) return true;
  // The null test stands apart because NULL NOT IN a non-empty list is NULL in SQL, not true, so
  // those rows would be dropped.
  SQLiteStatement stmt(envelopeIndex_,
                       "SELECT mailbox, ROWID FROM messages WHERE mailbox IS NULL OR mailbox NOT IN "
                       "(SELECT ROWID FROM mailboxes) ORDER BY mailbox, ROWID");
  int rc = stmt.Step();
  for (; rc == SQLITE_ROW; rc = stmt.Step()) {
    // A null mailbox stays an empty optional, since SQLite reads NULL as the integer 0 and it
    // would merge with a mailbox numbered 0.
    std::optional<int64_t> mailbox;
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) mailbox = stmt.ColumnInt64(0);
    // Comparing with the last group is enough because the rows come sorted by mailbox, nulls
    // first. Rows (null, 5), (7, 3), (7, 9) give two groups: no mailbox with 5, and mailbox 7 with
    // 3 and 9.
    if (out.empty() || out.back().mailbox != mailbox) out.push_back({mailbox, {}});
    out.back().rows.push_back(stmt.ColumnInt64(1));
  }
  if (rc == SQLITE_DONE) return true;
  ReportSQLiteFailure(envelopeIndex_, "reading the messages of mailboxes the index does not hold");
  return false;
}

// Returns a copy made under the lock, so the caller can walk it while the store's own map changes.
std::map<std::wstring, std::wstring> AppleMailDBStoreSQLITE::GetAccountFoldersByKey() const {
  Lock lock(accountsMutex_);
  return accountFoldersByKey_;
}

std::map<std::wstring, std::wstring> AppleMailDBStoreSQLITE::GetAccountNamesByFolder() const {
  Lock lock(accountsMutex_);
  return accountNamesByFolder_;
}

int32_t AppleMailDBStoreSQLITE::DeleteFolderState(const std::string& folderUid) {
  sqlite3* state = GetStateDB();
  for (const char* sql : {"DELETE FROM `AppleMailDBStoreSQLITE.FolderQueryState` WHERE FOLDERUID=?1",
                          "DELETE FROM `AppleMailDBStoreSQLITE.DeferredMessages` WHERE FOLDERUID=?1"}) {
    SQLiteStatement stmt(state, sql);
    stmt.BindText(1, folderUid);
    stmt.Step();
  }
  return kResultSuccess;
}

// Resets the progress of label mailboxes before the new version is recorded. The version is
// written last, so each early return leaves the old one in place and the reset is due again.
void AppleMailDBStoreSQLITE::WriteDBSchemaVersion() {
  Lock lock(StateDBMutex());
  sqlite3* state = GetStateDB();
  if (ReadDBSchemaVersion(state) <= kLabelProgressSchemaVersion) {
    // A connection of its own: the store's live connection (and any borrower of it) is left
    // alone, and this one is closed before the state database is touched.
    sqlite3* envelope = envelopeIndexPath_.empty() ? nullptr : OpenReadOnlyDatabase(envelopeIndexPath_);
    if (!envelope) return;  // not recorded: the reset runs again next time
    std::vector<int64_t> labelMailboxes;
    bool listed = false;
    {
      // The inner block destroys the statement before its connection is closed. Row ids are
      // collected first and applied to the state database afterwards.
      SQLiteStatement stmt(envelope, "SELECT ROWID FROM `mailboxes` WHERE SOURCE > 0;");
      int rc = stmt.Step();
      while (rc == SQLITE_ROW) {
        labelMailboxes.push_back(stmt.ColumnInt64(0));
        rc = stmt.Step();
      }
      // Anything but SQLITE_DONE means the list may be short, and a label mailbox missing from it
      // would keep its old progress.
      listed = rc == SQLITE_DONE;
      if (!listed) ReportSQLiteFailure(envelope, "listing the label mailboxes");
    }
    sqlite3_close_v2(envelope);
    // Recording the schema without the reset would leave stale progress that skips messages.
    if (!listed) return;
    // For row id 42 the progress row with FOLDERUID 42 goes back to 0 and its deferred messages
    // are removed. Mailboxes that are not labels keep both.
    for (int64_t rowId : labelMailboxes) {
      const std::string reset =
          FormatSQL("UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET NEXTMESSAGEROWID = 0 WHERE FOLDERUID='%lld'",
                    static_cast<long long>(rowId));
      ExecStateSQL(state, reset.c_str(), "resetting the progress of a label mailbox");
      const std::string forget =
          FormatSQL("DELETE FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld';",
                    static_cast<long long>(rowId));
      ExecStateSQL(state, forget.c_str(), "forgetting the deferred messages of a label mailbox");
    }
  }
  AssetStoreBase::WriteDBSchemaVersion();
}

// Moves the progress of renamed folders from the old uid to the new one. A table whose statement
// cannot be prepared is skipped without holding up the other, and the base then migrates what it
// keeps itself.
void AppleMailDBStoreSQLITE::MigrateFolderState(const std::map<std::string, std::string>& uidChanges) {
  Lock lock(StateDBMutex());
  sqlite3* state = GetStateDB();
  for (const char* sql : {"UPDATE 'AppleMailDBStoreSQLITE.FolderQueryState' SET FOLDERUID = ?1 where FOLDERUID= ?2;",
                          "UPDATE 'AppleMailDBStoreSQLITE.DeferredMessages' SET FOLDERUID = ?1 where FOLDERUID= ?2;"}) {
    SQLiteStatement stmt(state, sql);
    if (!stmt.ok()) continue;
    for (const auto& [oldUid, newUid] : uidChanges) {
      stmt.BindText(1, newUid);
      stmt.BindText(2, oldUid);
      stmt.Step();
      // SQLite refuses new bindings on a statement that was stepped and not reset, so without this
      // the second pair would not be bound.
      stmt.Reset();
    }
  }
  AssetStoreBase::MigrateFolderState(uidChanges);
}

}  // namespace CorvaneMIMEEngineCommon
