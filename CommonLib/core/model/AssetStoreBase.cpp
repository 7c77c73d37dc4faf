/*
 * Holds a store's folder tree and open state, maps folders of another store onto that tree, and
 * reports how the tree differs from a snapshot kept in SQLite. A concrete store opens through
 * OpenStore, which prepares the state, calls the overridable LoadFolderTree and then marks the
 * store open. SaveFolderState writes the snapshot from a source store's tree; LoadFolderState
 * later compares this store's own tree with it. The tree and the state database have separate
 * recursive mutexes, so methods can call each other while holding them; code that needs both takes
 * the state mutex first.
 */
#include "core/model/AssetStoreBase.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/io/CVFileSystem.h"
#include "core/runtime/ErrorStream.h"
#include "core/model/FolderStateDB.h"
#include "core/model/FolderWalk.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using CorvaneStringUtilities::WStringToUTF8;

// Guards the walk from a source folder up to its store's root.
constexpr int kMaxMapDepth = 1 << 16;

// SQLite's name for a database that lives only as long as its connection. The path is also
// compared with this value to tell a state that is made on first use from one opened in the
// constructor.
constexpr char kMemoryStateDB[] = ":memory:";

// The dot is inside the backquotes, so this is one table name and not a table in an attached
// schema. The parameter numbers are the ones SaveFolderState binds: name, own UID, parent UID,
// folder type.
constexpr char kSaveFolderSQL[] =
    "INSERT OR REPLACE INTO `AssetStoreBase.FolderStateV1` "
    "(`NAME`,`FOLDERID`,`PARENTFOLDERID`,`DEFAULTTYPE`) VALUES(?1,?2, ?3, ?4)";
constexpr char kCountSnapshotSQL[] = "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`";
// Three statements run as one text. The leading DROP clears a work table that is already there,
// and each copied row starts with PROCESSED 0, meaning not yet met in the current tree.
constexpr char kBuildWorkTableSQL[] =
    "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;\t\t\t\t\t\t"
    "CREATE TABLE `AssetStoreBase.FolderStateTemp` (\t\t\t\t\t\t`NAME`\tTEXT,\t\t\t\t\t\t"
    "`FOLDERID`\tTEXT UNIQUE,\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,\t\t\t\t\t\t"
    "`DEFAULTTYPE`\tINTEGER,\t\t\t\t\t\t`PROCESSED` INTEGER,\t\t\t\t\t\t"
    "PRIMARY KEY(FOLDERID));\t\t\t\t\t\t"
    "INSERT INTO `AssetStoreBase.FolderStateTemp` SELECT `NAME`,`FOLDERID`,`PARENTFOLDERID`,"
    "`DEFAULTTYPE`, 0 from `AssetStoreBase.FolderStateV1`;";
constexpr char kMarkSeenSQL[] =
    "UPDATE `AssetStoreBase.FolderStateTemp` SET PROCESSED=1 WHERE FOLDERID = ?1";
// LoadFolderState reads these columns by position, 0 for the name and 1 for the parent, so their
// order must not change. The folder type is selected but not compared: a changed type alone gives
// no record.
constexpr char kReadSavedSQL[] =
    "SELECT NAME, PARENTFOLDERID, DEFAULTTYPE FROM `AssetStoreBase.FolderStateTemp` "
    "WHERE FOLDERID = ?1";
constexpr char kUnseenSQL[] =
    "SELECT FOLDERID FROM `AssetStoreBase.FolderStateTemp` WHERE PROCESSED=0;";
constexpr char kDropWorkTableSQL[] = "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;";
constexpr char kHasOldTableSQL[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE TYPE='table' AND name='AssetStoreBase.FolderState'";
constexpr char kCopyOldTableSQL[] =
    "INSERT INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`, `PARENTFOLDERID`, "
    "`DEFAULTTYPE`) SELECT `NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE` FROM "
    "`AssetStoreBase.FolderState`;";
// SQLite accepts a single-quoted text as an identifier where only a name can stand, so this
// addresses the same table as the backquoted statements.
constexpr char kMigrateIdSQL[] =
    "UPDATE 'AssetStoreBase.FolderStateV1' SET FOLDERID = ?1 where FOLDERID= ?2;";
constexpr char kMigrateParentSQL[] =
    "UPDATE 'AssetStoreBase.FolderStateV1' SET PARENTFOLDERID = ?1 where PARENTFOLDERID= ?2;";
constexpr char kDropOldTableSQL[] = "DROP TABLE 'AssetStoreBase.FolderState'";

// Folders of these types, and folders marked kFolderAttributeNoState, stay out of the folder
// state with their subtrees: in the snapshot and in the comparison alike, so that they are
// never reported as new or gone.
bool IsTracked(IAssetFolder& folder) {
  const int32_t type = folder.GetFolderType();
  if (type == kFolderTypeJournal || type == kFolderTypeNotes || type == kFolderTypeTasks)
    return false;
  return (folder.GetAttributes() & kFolderAttributeNoState) == 0;
}

}  // namespace

AssetStoreBase::AssetStoreBase(const std::string& location, const std::wstring& displayName,
                               int32_t storeType, const std::string& stateDbPath)
    : location_(location),
      displayName_(displayName),
      storeType_(storeType),
      stateDbPath_(stateDbPath.empty() ? std::string(kMemoryStateDB) : stateDbPath) {
  // A state kept in memory is made when first asked for (StateDb): a run that never asks for
  // it, such as a one-off export of a PST or mbox source, does not pay for SQLite's set-up and
  // the schema's statements. A state kept in a file is opened here, so that a file that cannot
  // be opened is named at once.
  if (stateDbPath_ == kMemoryStateDB) return;
  // The call is qualified because a constructor runs this class's version in any case: the derived
  // part of the store does not exist yet, so an override could not take effect here.
  AssetStoreBase::OpenStateDB();
  // With a file path this opens nothing. It publishes the handle just opened, so that GetStateDB
  // can answer without the mutex; after a failed open the handle stays null and the store is still
  // constructed.
  StateDb();
}

// The state database is closed here and not in Close, so a closed store can be opened again with
// the same connection. sqlite3_close_v2 lets statements that are still unfinalized keep the
// connection alive until they are finalized. A handle taken from GetStateDB must not be used after
// this.
AssetStoreBase::~AssetStoreBase() {
  if (stateDb_) {
    sqlite3_close_v2(stateDb_);
    stateDb_ = nullptr;
  }
}

int64_t AssetStoreBase::GetSenderTypeId() { return StoreSenderTypeId(); }

std::string AssetStoreBase::GetLocation() {
  std::lock_guard<std::mutex> lock(locationMutex_);
  return location_;
}

void AssetStoreBase::NotifyStoreOpened() {
  CVNotificationCenter::Instance()->Notify(
      std::make_shared<AssetStoreOpenNotification>(shared_from_this()));
}

void AssetStoreBase::SetRootFolder(const std::shared_ptr<IAssetFolderMutable>& root) {
  Lock lock(folderTreeMutex_);
  root_ = root;
}

int32_t AssetStoreBase::Open(const PresenterPtr& /*presenter*/, const CancelablePtr& cancelable,
                             const LoggerPtr& /*logger*/, bool /*create*/, bool /*reserved*/,
                             const std::shared_ptr<void>& /*reserved1*/,
                             const std::shared_ptr<void>& /*reserved2*/) {
  Lock lock(stateDbMutex_);
  // A state in memory not made yet gets its table when it is made.
  if (stateDb_) CreateFolderStateTable(stateDb_);
  // Held as a weak reference: the store does not keep the caller's cancel object alive.
  cancelable_ = cancelable;
  return IsStateDBSchemaOutdated() ? kResultFailed : kResultSuccess;
}

int32_t AssetStoreBase::OpenStore(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                  const LoggerPtr& logger, bool create,
                                  const std::function<bool()>& prepareLocation) {
  Lock lock(stateDbMutex_);
  // Declared after the lock, so it is destroyed before it: the cancel object is forgotten on every
  // way out, exceptions included, while the state mutex is still held.
  struct ForgetCancelable {
    std::weak_ptr<ICancelable>& ref;
    ~ForgetCancelable() { ref.reset(); }
  } forget{cancelable_};
  if (IsOpen()) return kResultSuccess;
  try {
    // The qualified name avoids virtual dispatch. A store whose own Open override calls OpenStore
    // would otherwise end up back in itself without end.
    if (AssetStoreBase::Open(presenter, cancelable, logger, create, false, nullptr, nullptr) != 0)
      return kResultFailed;
  } catch (...) {
    return kResultFailed;
  }
  try {
    if (create) {
      bool ready = prepareLocation ? prepareLocation()
                                   : CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(GetLocation()));
      if (!ready) return kResultFailed;
    }
    if (presenter) presenter->PostFilePath(PathStringToWString(GetLocation()));
    int32_t loaded = LoadFolderTree(presenter, cancelable, logger);
    lentListings_.reset();
    if (loaded != 0) return loaded;
    // Asked again after a load that reported success, because a cancelled load may have stopped
    // early. The root is cleared so that a partly filled tree is not left for lookups to find.
    if (cancelable && cancelable->IsCanceled()) {
      SetRootFolder(nullptr);
      return kResultCancelled;
    }
    SetOpen(true);
    NotifyStoreOpened();
    return kResultSuccess;
  } catch (...) {
    lentListings_.reset();
    return kResultFailed;
  }
}

int32_t AssetStoreBase::Close(const PresenterPtr& /*presenter*/, const LoggerPtr& /*logger*/) {
  // Runs before the mutex is taken and before anything changes, so if the cancel object throws,
  // the store stays open with its tree in place.
  CheckCanceled();
  Lock lock(stateDbMutex_);
  if (IsOpen()) {
    SetRootFolder(nullptr);
    SetOpen(false);
    CVNotificationCenter::Instance()->Notify(
        std::make_shared<AssetStoreCloseNotification>(shared_from_this()));
  }
  return kResultSuccess;
}

void AssetStoreBase::CheckCanceled() {
  // The answer is dropped on purpose of the call's form: only what IsCanceled itself does, such as
  // throwing, can affect the caller. Once the cancel object is forgotten or destroyed, nothing
  // happens.
  if (std::shared_ptr<ICancelable> cancelable = cancelable_.lock()) cancelable->IsCanceled();
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetRootFolderMutable() {
  Lock lock(folderTreeMutex_);
  return root_;
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetRootFolder(int32_t /*folderType*/) {
  return GetRootFolderMutable();
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetDefaultFolder(int32_t assetType) {
  return GetDefaultFolderMutable(assetType, false);
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetDefaultFolderMutable(int32_t /*assetType*/,
                                                                             bool /*create*/) {
  throw std::runtime_error("IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
}

void AssetStoreBase::UnimplementedOperation() {
  throw std::runtime_error("Need to implement in derived class.");
}

// OpenStore calls this with the state mutex held. An override builds the tree and hands it over
// with SetRootFolder; this version sets no root, so a store that keeps it opens with an empty
// tree.
int32_t AssetStoreBase::LoadFolderTree(const PresenterPtr& /*presenter*/,
                                       const CancelablePtr& /*cancelable*/,
                                       const LoggerPtr& /*logger*/) {
  return kResultSuccess;
}

// Takes no lock itself; RetrieveFolderMutable holds the tree mutex around it. The walk stops at
// the first match, and a UID that is not found gives null without a message, unlike a null start
// folder.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableLocal(
    const std::string& uid, const std::shared_ptr<IAssetFolderMutable>& folder) {
  if (!folder) {
    WriteErrorText("ERROR: RetrieveFolderMutableLocal got a null folder to look\n");
    return nullptr;
  }
  std::shared_ptr<IAssetFolderMutable> found;
  WalkPreOrder(folder, [&](const std::shared_ptr<IAssetFolderMutable>& f) {
    if (f->GetFolderUID() != uid) return WalkStep::Descend;
    found = f;
    return WalkStep::Stop;
  });
  return found;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutable(
    const std::string& folderUid) {
  Lock lock(folderTreeMutex_);
  return RetrieveFolderMutableLocal(folderUid, root_);
}

std::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolder(const std::string& folderUid) {
  return RetrieveFolderMutable(folderUid);
}

// Follows one name per level from the root. With the names Inbox and 2020 it looks for Inbox under
// the root and then 2020 under Inbox; a missing level gives null, and an empty list gives the root
// itself.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableByPath(
    const std::vector<std::wstring>& names) {
  Lock lock(folderTreeMutex_);
  std::shared_ptr<IAssetFolderMutable> current = root_;
  for (const std::wstring& name : names) {
    if (!current) break;
    current = current->FindSubFolderByNameMutable(name);
  }
  return current;
}

std::shared_ptr<IAssetFolder> AssetStoreBase::RetrieveFolderByPath(
    const std::vector<std::wstring>& names) {
  return RetrieveFolderMutableByPath(names);
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::CreateAssetFolder(
    const std::string& parentUid, const std::wstring& name, int32_t folderType,
    const std::string& uid) {
  std::shared_ptr<IAssetFolderMutable> parent = RetrieveFolderMutable(parentUid);
  return parent ? parent->CreateAssetFolder(name, folderType, uid) : nullptr;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolder(
    const std::shared_ptr<IAssetFolder>& source, bool create) {
  return MapAssetFolderRelative(source, nullptr, create);
}

// Rebuilds the source folder's path below destinationRoot in two passes: it collects the folders
// from the source upwards, then finds or creates each one downwards. For root/Inbox/2020 the chain
// is 2020, Inbox, and reading it backwards handles Inbox first. When the source is its store's
// root the chain is empty and destinationRoot itself is returned. A null destinationRoot stands
// for this store's root.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolderRelative(
    const std::shared_ptr<IAssetFolder>& source,
    std::shared_ptr<IAssetFolderMutable> destinationRoot, bool create) {
  if (!source) return nullptr;
  Lock lock(folderTreeMutex_);
  if (!destinationRoot) destinationRoot = GetRootFolderMutable();
  if (!destinationRoot) return nullptr;

  // Without its store the source folder has no root to stop at.
  std::shared_ptr<IAssetStore> sourceStore = source->GetAssetStore();
  if (!sourceStore) return nullptr;
  const std::shared_ptr<IAssetFolder> sourceRoot = sourceStore->GetRootFolder(source->GetFolderType());

  // From the source folder up to the child of the source root.
  std::vector<std::shared_ptr<IAssetFolder>> chain;
  std::shared_ptr<IAssetFolder> current = source;
  // The bound of 65536 levels ends the walk if the parent links form a loop.
  while (current && current != sourceRoot && chain.size() < kMaxMapDepth) {
    chain.push_back(current);
    current = current->GetParentFolder();
  }
  if (current != sourceRoot)
    WriteErrorText("ERROR: Failed to traverse to root in MapAssetFolderRelative\n");

  // A store chooses by overriding GetStoreFlags: any bit set in the low byte means that folders
  // are matched by UID. The base flags are 0, which matches by name.
  const bool byUid = (GetStoreFlags() & 0xFF) != 0;
  std::shared_ptr<IAssetFolderMutable> cursor = destinationRoot;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::shared_ptr<IAssetFolder>& element = *it;
    const int32_t type = element->GetFolderType();
    std::wstring name;
    if (type == kFolderTypeRoot) {
      std::shared_ptr<IAssetStore> store = element->GetAssetStore();
      if (store) name = store->GetDisplayName();
    } else {
      name = element->GetDisplayName(true);
    }
    const std::string uid = element->GetFolderUID();
    std::shared_ptr<IAssetFolderMutable> child =
        byUid ? cursor->FindSubFolderByUIDMutable(uid) : cursor->FindSubFolderByNameMutable(name);
    if (!child && create) {
      child = cursor->CreateAssetFolder(name, type, uid);
      if (!child) child = cursor->CreateAssetFolder(name, source->GetFolderType(), source->GetFolderUID());
      if (!child) {
        WriteErrorText("ERROR: CreateAssetFolder failed - creating the folder in defaultfolder instead\n");
        // Reached only when both attempts below the cursor failed. The base
        // GetDefaultFolderMutable throws, so a store whose folders can refuse a creation needs its
        // own version. The folders that remain in the chain are then placed below the one created
        // here.
        std::shared_ptr<IAssetFolderMutable> fallback =
            GetDefaultFolderMutable(FolderTypeToAssetType(type), true);
        if (fallback) child = fallback->CreateAssetFolder(name, type, uid);
      }
    }
    cursor = child;
    // Without create, the first level that is missing ends the mapping with null, and nothing has
    // been added to the target.
    if (!cursor) return nullptr;
  }
  return cursor;
}

uint64_t AssetStoreBase::GetTotalItemCount(int32_t assetType) {
  // Both mutexes are only tried, in the usual order of state before tree. They are recursive, so
  // the thread that already holds them gets a fresh count, while other threads get the cached one.
  std::unique_lock<std::recursive_mutex> dbLock(stateDbMutex_, std::try_to_lock);
  if (!dbLock.owns_lock()) return cachedItemCount_.load();
  // A folder-tree walk (a mapping during an export) is no reason to wait either.
  std::unique_lock<std::recursive_mutex> treeLock(folderTreeMutex_, std::try_to_lock);
  if (!treeLock.owns_lock()) return cachedItemCount_.load();
  uint64_t total = 0;
  if (IsOpen() && root_) {
    // Folders with counts 5, -1 and 7 add up to 12. When one asset type is asked for, a folder
    // whose type maps to kAssetTypeAll, such as one of no listed type, is left out.
    WalkPreOrder(std::shared_ptr<IAssetFolder>(root_), [&](const std::shared_ptr<IAssetFolder>& f) {
      const int64_t count = f->GetItemCount();
      // A folder not counted yet (-1) adds nothing.
      if (count > 0 &&
          (assetType == kAssetTypeAll || FolderTypeToAssetType(f->GetFolderType()) == assetType))
        total += static_cast<uint64_t>(count);
      return WalkStep::Descend;
    });
  }
  // A store that is not open stores 0 here, so a count from an earlier open is not handed out
  // afterwards.
  cachedItemCount_ = total;
  return total;
}

int32_t AssetStoreBase::SetStoreLocations(
    const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  Lock lock(stateDbMutex_);
  // The location is fixed while the store is open. Only the first entry is looked at, and it must
  // be a StorageLocation; on failure the old location is kept.
  if (IsOpen() || locations.empty()) return kResultFailed;
  auto storage = std::dynamic_pointer_cast<StorageLocation>(locations.front());
  if (!storage) return kResultFailed;
  std::lock_guard<std::mutex> locationLock(locationMutex_);
  location_ = storage->GetPath();
  return kResultSuccess;
}

// ---- folder state ------------------------------------------------------------------------

sqlite3* AssetStoreBase::StateDb() {
  Lock lock(stateDbMutex_);
  // Only a state in memory is opened here, and a failed attempt is repeated on the next call
  // because the handle is still null. A state file that failed to open in the constructor is not
  // retried here.
  if (!stateDb_ && stateDbPath_ == kMemoryStateDB && OpenStateDB() == kResultSuccess)
    CreateFolderStateTable(stateDb_);
  // Handed out without the mutex only once its table is there.
  if (stateDb_) stateDbMade_.store(stateDb_, std::memory_order_release);
  return stateDb_;
}

// Once made, the database is answered without the mutex, as before it was made lazily.
sqlite3* AssetStoreBase::GetStateDB() {
  // The acquire load pairs with the release store in StateDb, so a thread that sees the pointer
  // also sees the set-up done before it was published.
  if (sqlite3* db = stateDbMade_.load(std::memory_order_acquire)) return db;
  return StateDb();
}

int32_t AssetStoreBase::OpenStateDB() {
  Lock lock(stateDbMutex_);
  if (stateDb_) return kResultSuccess;
  if (stateDbPath_.empty()) return kResultSuccess;
  // Must be settled before the open, since SQLITE_OPEN_CREATE may make the file and it would then
  // look like an existing one. A path whose status cannot be read counts as new.
  bool isNew = stateDbPath_ == kMemoryStateDB;
  if (!isNew) {
    std::error_code ec;
    isNew = !std::filesystem::exists(std::filesystem::status(stateDbPath_, ec)) || ec;
  }
  sqlite3* db = nullptr;
  // The full-mutex mode lets several threads use one connection, which is needed because
  // GetStateDB hands the handle out without stateDbMutex_.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(stateDbPath_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    ErrorPrintf("ERROR: Unable to open state database %s - %s\n", stateDbPath_.c_str(),
                db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite can hand back a handle even when the open fails, and it still has to be closed. The
    // message above is read first because it belongs to that handle; closing null does nothing.
    sqlite3_close_v2(db);
    return kResultFailed;
  }
  stateDb_ = db;
  if (isNew) WriteDBSchemaInfo(stateDb_);
  sqlite3_busy_handler(stateDb_, AlwaysRetryBusyHandler, nullptr);
  return kResultSuccess;
}

bool AssetStoreBase::IsStateDBSchemaOutdated() {
  Lock lock(stateDbMutex_);
  // A state in memory is made with the current schema.
  if (!stateDb_ && stateDbPath_ == kMemoryStateDB) return false;
  return ReadDBSchemaVersion(stateDb_) < kStateDBSchemaVersion;
}

void AssetStoreBase::WriteDBSchemaVersion() {
  Lock lock(stateDbMutex_);
  WriteDBSchemaInfo(StateDb());
}

std::string AssetStoreBase::StateRootUID() {
  Lock lock(folderTreeMutex_);
  return root_ ? root_->GetFolderUID() : std::string();
}

// Replaces the whole snapshot inside one savepoint: the old rows are deleted, then the source's
// tracked folders are inserted in pre-order, and the first failed insert stops the walk.
void AssetStoreBase::SaveFolderState(const std::shared_ptr<IAssetStoreMutable>& source) {
  Lock dbLock(stateDbMutex_);
  sqlite3* const stateDb = StateDb();
  if (!stateDb || !source) return;
  StateSavepoint savepoint(stateDb, "save folder state");
  ExecStateSQL(stateDb, "DELETE FROM `AssetStoreBase.FolderStateV1`;", "clear folder state");

  Lock treeLock(folderTreeMutex_);
  const std::string rootUid = StateRootUID();
  // The source's root is saved under this store's root UID, since LoadFolderState compares against
  // this store's tree. With source root S and own root D, a folder directly below S is saved with
  // parent D and so is not reported as moved. Without an own root the source's UID is kept.
  auto savedUid = [&](IAssetFolder& f) {
    return f.GetFolderType() == kFolderTypeRoot && !rootUid.empty() ? rootUid : f.GetFolderUID();
  };
  StateStatement insert(stateDb, kSaveFolderSQL, "save folder");
  bool failed = !insert.ok();
  WalkPreOrder(std::shared_ptr<IAssetFolder>(source->GetRootFolderMutable()),
               [&](const std::shared_ptr<IAssetFolder>& folder) {
                 if (failed) return WalkStep::Stop;
                 if (!IsTracked(*folder)) return WalkStep::SkipChildren;
                 insert.Reset();
                 insert.BindText(1, WStringToUTF8(folder->GetDisplayName(true)));
                 insert.BindText(2, savedUid(*folder));
                 if (std::shared_ptr<IAssetFolder> parent = folder->GetParentFolder())
                   insert.BindText(3, savedUid(*parent));
                 else
                   insert.BindNull(3);
                 insert.BindInt(4, folder->GetFolderType());
                 if (insert.Step() != SQLITE_DONE) failed = true;
                 return WalkStep::Descend;
               });
  // A snapshot that could not be written whole keeps the previous one.
  if (!failed) savepoint.Commit();
}

// Marks each tracked folder of the current tree in a work copy of the snapshot and compares it
// with its saved row; rows left unmarked are folders that are gone. The second field of a record
// depends on its kind: the UID for new, the name for renamed, the parent's UID for moved, empty
// for gone. One folder can give both a renamed and a moved record.
std::vector<FolderChangeRecord> AssetStoreBase::LoadFolderState() {
  Lock dbLock(stateDbMutex_);
  Lock treeLock(folderTreeMutex_);
  sqlite3* const stateDb = StateDb();
  std::vector<FolderChangeRecord> changes;
  // An empty snapshot reports nothing (not every folder as new).
  if (CountStateRows(stateDb, kCountSnapshotSQL, "count folder state") == 0) return changes;

  // The work table is created inside the savepoint, so leaving before Commit undoes it as well.
  StateSavepoint savepoint(stateDb, "load folder state");
  if (!ExecStateSQL(stateDb, kBuildWorkTableSQL, "copy folder state")) return changes;

  const std::string rootUid = StateRootUID();
  {
  // Both statements live in this inner block so that they are finalized before the work table is
  // dropped; SQLite refuses to drop a table that a running statement is still reading.
  StateStatement markSeen(stateDb, kMarkSeenSQL, "mark folder seen");
  StateStatement readSaved(stateDb, kReadSavedSQL, "read saved folder");
  WalkPreOrder(GetRootFolderMutable(), [&](const std::shared_ptr<IAssetFolderMutable>& folder) {
    if (!IsTracked(*folder)) return WalkStep::SkipChildren;
    const std::string uid = folder->GetFolderUID();
    markSeen.Reset();
    markSeen.BindText(1, uid);
    markSeen.Step();
    if (uid == rootUid) return WalkStep::Descend;  // the root is never reported

    readSaved.Reset();
    readSaved.BindText(1, uid);
    if (readSaved.Step() != SQLITE_ROW) {
      readSaved.Reset();
      changes.push_back({uid, uid, kFolderNew});
      return WalkStep::Descend;
    }
    // The saved name is the display name in UTF-8: compare like with like.
    const std::string name = WStringToUTF8(folder->GetDisplayName(true));
    if (readSaved.ColumnText(0) != name) changes.push_back({uid, name, kFolderRenamed});
    std::shared_ptr<IAssetFolder> parent = folder->GetParentFolder();
    const std::string parentUid = parent ? parent->GetFolderUID() : std::string();
    const bool savedWithoutParent = readSaved.ColumnIsNull(1);
    // Copied into a string before the reset below, after which the row's column values can no
    // longer be read.
    const std::string savedParent = readSaved.ColumnText(1);
    readSaved.Reset();  // no statement may stay active on the work table when it is dropped
    // A saved NULL parent is kept apart from a saved text. NULL and a parent now is a move, A
    // saved and B now is a move, and A saved with no parent now is one too, because A differs from
    // the empty text.
    if (savedWithoutParent ? parent != nullptr : savedParent != parentUid)
      changes.push_back({uid, parentUid, kFolderMoved});
    return WalkStep::Descend;
  });
  }

  std::vector<std::string> unseen;
  ExecStateSQL(stateDb, kUnseenSQL, "list gone folders", ReadTextListCallback, &unseen);
  for (std::string& uid : unseen) changes.push_back({std::move(uid), std::string(), kFolderGone});
  ExecStateSQL(stateDb, kDropWorkTableSQL, "drop work table");
  savepoint.Commit();
  return changes;
}

// Carries the rows of the old table into the current one and then replaces old UIDs by new ones,
// both as folder and as parent, so that children still point to their parents. It does nothing
// unless the old table exists. With an empty map the rows are carried over unchanged.
void AssetStoreBase::MigrateFolderState(const std::map<std::string, std::string>& uidChanges) {
  Lock lock(stateDbMutex_);
  sqlite3* const stateDb = StateDb();
  if (CountStateRows(stateDb, kHasOldTableSQL, "look for old folder state") != 1) return;
  // All or nothing: the old table is dropped only when every row has been carried over.
  StateSavepoint savepoint(stateDb, "migrate folder state");
  if (!ExecStateSQL(stateDb, kCopyOldTableSQL, "copy old folder state")) return;
  for (const char* sql : {kMigrateIdSQL, kMigrateParentSQL}) {
    StateStatement update(stateDb, sql, "migrate folder ids");
    if (!update.ok()) return;
    for (const auto& [oldUid, newUid] : uidChanges) {
      update.Reset();
      update.BindText(1, newUid);
      update.BindText(2, oldUid);
      // Returning here finalizes the statement first and then ends the savepoint without Commit,
      // so the old table stays for another attempt.
      if (update.Step() != SQLITE_DONE) return;
    }
  }
  if (!ExecStateSQL(stateDb, kDropOldTableSQL, "drop old folder state")) return;
  savepoint.Commit();
}

}  // namespace CorvaneMIMEEngineCommon
