#pragma once
// The source store of an Apple Mail library that has an "Envelope Index" database (store
// type 0). The database is Apple Mail's own and live: it is only ever opened read-only, no
// statement is kept open between calls, and no journal is left beside it. What the store has
// to remember between walks (progress of incremental walks, messages met before Apple Mail
// downloaded them) lives in two tables of the store's own state database.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applemail/EnvelopeIndexSQL.h"
#include "applemail/SourcePaths.h"
#include "core/model/AssetStoreBase.h"

struct sqlite3;

namespace CorvaneMIMEEngineCommon {

class AppleMailAssetFolderSQLITE;
class AppleMailFolderLayoutStore;
class AppleMailSyncInvoker;
class FSWatcher;

// The store's own state tables in the state database.
inline constexpr const char kFolderQueryStateTable[] = "AppleMailDBStoreSQLITE.FolderQueryState";
inline constexpr const char kDeferredMessagesTable[] = "AppleMailDBStoreSQLITE.DeferredMessages";

// A state database whose recorded schema is at most this number still holds the progress of
// label mailboxes in a form that is no longer valid; WriteDBSchemaVersion resets it.
constexpr int32_t kLabelProgressSchemaVersion = 160926;

class AppleMailDBStoreSQLITE : public AssetStoreBase {
 public:
  // An empty display name becomes "Apple Mail Store". Probes the library (version and
  // Envelope Index path) once, here.
  AppleMailDBStoreSQLITE(const std::string& libraryPath, const std::wstring& displayName,
                         const std::string& stateDatabasePath);
  ~AppleMailDBStoreSQLITE() override;

  // 0 opened (or already open), 1 cancelled, 2 failed. Never writable: `create` answers 2.
  // An Envelope Index that SQLite calls damaged (corrupt, no database) while it is opened or
  // its folder tree read does not fail the open: the library is then read through its mailbox
  // folders, as one without a database, and that store names why as its warning.
  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger, bool create,
               bool reserved, const std::shared_ptr<void>& reserved1, const std::shared_ptr<void>& reserved2) override;
  // Closes the Envelope Index connection and the tree; always 0.
  int32_t Close(const PresenterPtr& presenter, const LoggerPtr& logger) override;
  bool SupportsFolderType(int32_t folderType) override { return folderType == kFolderTypeMail; }
  // The root folder for e-mail, nothing for every other item type.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType, bool create) override;
  // The account names and the tree of mailbox folders (needs the open connection): 0 or 2.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  // Forgets the progress and deferred messages of one mailbox; always 0.
  int32_t DeleteFolderState(const std::string& folderUid) override;
  // Resets the progress of label mailboxes in a state database of an old schema, then records
  // the current schema.
  void WriteDBSchemaVersion() override;
  void MigrateFolderState(const std::map<std::string, std::string>& uidChanges) override;
  bool SupportsLiveUpdate() override { return true; }
  // Watches the database and its "-wal" and "-shm" files (through their folder, so a file
  // made again is still watched) and, once changes have come to rest, posts one
  // AssetStoreUpdateContentNotification: one to two intervals after the last change, and
  // once after the first two intervals because the store starts marked changed. A second
  // call replaces the ticker and adds three more watchers. bad_weak_ptr when the store is
  // not owned by a shared pointer. Nothing here keeps the store alive.
  void StartMonitoring() override;
  // Stops the watchers (last first) and the ticker and waits for their threads.
  void StopMonitoring() override;
  // The debounce interval (15 seconds); takes effect at the next StartMonitoring.
  void SetMonitoringInterval(std::chrono::milliseconds interval);
  size_t GetWatcherCount();

  virtual int32_t ReservedOperation() { return 0; }
  // The open Envelope Index connection, null while the store is closed. Owned by the store;
  // borrowers never close it and use it from one thread at a time.
  virtual sqlite3* GetEnvelopeIndexDB();
  // The statements of that connection run once per mailbox (its count, its source, its rows),
  // prepared once while it is open (SQLiteStatement's shelf).
  StatementShelf& EnvelopeStatements() { return envelopeStatements_; }

  // First folder, depth-first from the root, with that mailbox number (-1 answers the root).
  std::shared_ptr<AppleMailAssetFolderSQLITE> FindFolderByMailboxRowId(int64_t mailboxRowId);

  // 0 when no database was found, 1 to 7 otherwise.
  int GetLibraryVersion() const { return libraryVersion_; }
  const std::string& GetEnvelopeIndexPath() const { return envelopeIndexPath_; }
  int64_t GetDatabaseVersion() const { return databaseVersion_; }
  int64_t GetDatabaseMinorVersion() const { return databaseMinorVersion_; }
  std::wstring GetDatabaseUUID() const { return databaseUUID_; }
  // The UUID as the name of the per-library folder inside each mailbox directory; empty when
  // it could not be one safely ("", ".", "..", "/" or NUL in it).
  std::string GetDatabaseUUIDComponent() const;

  // Account key to account folder name, and account folder path to display name.
  std::map<std::wstring, std::wstring> GetAccountFoldersByKey() const;
  std::map<std::wstring, std::wstring> GetAccountNamesByFolder() const;

  // True when `path` leads to a regular file that, with symbolic links resolved, lies inside
  // the library folder: nothing the database names is read from outside it, and no pipe or
  // device is opened.
  bool RegularFileInsideLibrary(const std::string& path) const;
  // The same for a file opened without following a link and found a regular file.
  bool OpenedFileInsideLibrary(const std::string& path) const;
  // The same for a directory (a symbolic link to one counts when it stays inside).
  bool DirectoryInsideLibrary(const std::string& path) const;
  // A folder with symbolic links resolved (CanonicalSourcePath), its parents resolved once for
  // all the folders of the library.
  std::string ResolvedSourceFolder(const std::string& path) const { return sourceFiles_.Resolved(path); }
  // The library folder with links resolved, "" before the store opened.
  const std::string& GetCanonicalLibraryRoot() const { return canonicalLibraryRoot_; }
  // Why the last Open could not read the Envelope Index (SQLite's or the system's words), for
  // the user; "" when it opened or no reason is known.
  std::string GetOpenFailure();
  // SQLite's words for the damage that made this open read the mailbox folders instead of
  // the Envelope Index; "" while the index serves.
  std::string GetIndexDamage();
  // The warning of a mailbox read from its folder `directory` because the index failed on it
  // with `damage` (SQLite's words): why, and what that reading cannot give.
  std::wstring MailboxFolderWarning(const std::string& damage, const std::string& directory) const;

  // The messages the index lists in a mailbox that its table `mailboxes` does not hold (or in
  // none): their ROWIDs by that mailbox number (none for NULL). No mailbox of the tree reads
  // them. False (with an error line) when they cannot be read; none while the index is damaged.
  struct RowsOfNoMailbox {
    std::optional<int64_t> mailbox;
    std::vector<int64_t> rows;
  };
  bool ReadRowsOfNoMailbox(std::vector<RowsOfNoMailbox>& out);

 private:
  friend class AppleMailFolderTreeBuilder;

  bool OpenEnvelopeIndex(const PresenterPtr& presenter);
  void CloseEnvelopeIndex();
  // Notes the damage SQLite reported on the Envelope Index connection (closed here).
  void IndexDamaged(const std::string& reason);
  // The folder tree of the folder-layout store that reads the library's mailbox folders.
  int32_t LoadMailboxFolders(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger);
  void CreateStateTables();

  sqlite3* envelopeIndex_ = nullptr;
  StatementShelf envelopeStatements_;  // of envelopeIndex_, cleared before it closes
  int64_t databaseVersion_ = 0;
  int64_t databaseMinorVersion_ = 0;
  std::wstring databaseUUID_;
  int libraryVersion_ = 1;
  std::string envelopeIndexPath_;
  std::string canonicalLibraryRoot_;
  std::string openFailure_;  // guarded by the state database lock
  std::string indexDamage_;  // guarded by the state database lock
  // The store that reads the mailbox folders in place of a damaged index; its folders are ours.
  std::shared_ptr<AppleMailFolderLayoutStore> mailboxFolders_;
  mutable SourceFileChecker sourceFiles_;
  mutable std::recursive_mutex accountsMutex_;
  std::map<std::wstring, std::wstring> accountFoldersByKey_;
  std::map<std::wstring, std::wstring> accountNamesByFolder_;

  std::recursive_mutex monitorMutex_;
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AppleMailSyncInvoker> syncInvoker_;
  std::vector<std::shared_ptr<FSWatcher>> watchers_;
  std::chrono::milliseconds monitoringInterval_{std::chrono::seconds(15)};
};

}  // namespace CorvaneMIMEEngineCommon
