#pragma once
// One PST (or OST) file as a store: written by the PST output of an export, where a missing
// file starts as the program's blank PST, or opened for reading. The folder tree is made of
// PSTAssetFolder objects rooted at the file's top folder.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/AssetStoreBase.h"

namespace CorvaneStringUtilities {
class TextEncodingInfo;
}
namespace cvpst {
class db_context;
class file;
class folder;
}

namespace CorvaneMIMEEngineCommon {

// A walk of the node database (or of a folder's rows against it) stopped by its cancel: no fault
// of the file, and nothing it found is kept.
class PSTWalkStopped : public std::runtime_error {
 public:
  PSTWalkStopped() : std::runtime_error("stopped") {}
};

class PSTItemPreparer;

// What may be put around a PST store's writing (only the test options of the command line
// do): the file layer a file opened for writing goes through, and a look at each item once it
// has filled its message, whose exception fails that item.
class PSTWriteWrapper {
 public:
  virtual ~PSTWriteWrapper() = default;
  virtual std::shared_ptr<cvpst::file> OpenForWriting(const std::string& path) = 0;
  virtual void ItemFilled() = 0;
};

class PSTAssetStore : public AssetStoreBase {
 public:
  // Why the last Open failed, in words for the user (empty when it did not, or gave none).
  const std::string& GetOpenFailure() const { return openFailure_; }
  using EncodingPtr = std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>;

  // Pending data blocks after which an item's write commits the file.
  static constexpr size_t kDefaultCommitThreshold = 10000;
  // A batch of large attachments reaches this long before the count: the blocks wait in
  // memory until the commit, so their bytes bound the batch too.
  static constexpr uint64_t kCommitBytesThreshold = 8ull << 20;
  // Items saved after which the file is committed, whatever their size: a batch spans folders
  // (a commit per folder would cost two syncs per folder), and this bounds what a killed run
  // loses to about a second's work. A count, not a clock: two runs of one export write the
  // same file.
  static constexpr size_t kDefaultCommitItems = 2000;

  // Store type 40 for a ".ost" path (any case), else 10; an empty display name becomes
  // "Outlook Data File". sizeLimit is in bytes, 0 for none.
  PSTAssetStore(const std::string& path, const std::wstring& displayName, EncodingPtr encoding,
                uint64_t sizeLimit, const std::string& stateDbPath);
  ~PSTAssetStore() override;

  // 0 opened (also when open already), 1 cancelled, 2 failed. With `create` a missing file is
  // first written from the blank PST (and removed again when it cannot be opened) and the
  // file is opened for writing; without it the file is opened read-only.
  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  // Commits what is pending (a file opened for writing), then releases the file. 0; an error
  // of the commit is thrown after the store has been closed.
  int32_t Close(const PresenterPtr& presenter, const LoggerPtr& logger) override;
  bool SupportsFolderType(int32_t /*folderType*/) override { return true; }
  // Opens the file (read-only unless the store is opened with `create`) and builds the tree.
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  // Below the root: "Inbox", "Contacts", "Calendar", "Task", "Note" or "Journal" by item kind,
  // made when missing and `create` is set; empty for other kinds.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;

  // Why the last Open with `create` could not write the new file: the system's error number
  // (0 when it did, or when the file was written and could not be opened) and its words.
  int GetCreateError() const { return createError_; }
  const std::string& GetCreateFailure() const { return createFailure_; }

  // True when a limit is set and the file on disk has reached it; a file-system error while
  // reading the size is thrown.
  bool IsSizeLimitReached();
  bool IsUnicodeFormat();
  EncodingPtr GetTextEncoding();
  // 2 (nothing changed) while the store is open, else 0.
  int32_t SetTextEncoding(EncodingPtr encoding);

  // A file shorter than its header says; a named-property map that cannot be read.
  std::vector<std::wstring> GetReadWarnings() override;

  // The open file; empty while the store is closed.
  PSTFilePtr GetPSTFile();
  // True while the file is open for writing (a target), false for a source read-only.
  bool IsWritable() const { return writable_; }
  // Prepares e-mail items on other threads, with handles of the file of their own (opened when
  // first needed, closed with the store); empty unless the file is open read-only.
  std::shared_ptr<PSTItemPreparer> GetItemPreparer();
  // Writes everything pending to the file ("Writing data to disk." to the presenter), the
  // folders noted below first, and answers what the file's saves now hold. A failure is thrown
  // as OutputSaveError (with the items on the disk before it); from then on the store saves
  // nothing more (Close included). First waits for the end of a commit made with `later` (its
  // failure thrown the same way). With `later` the commit's waits for the disk and its header
  // are done on another thread while the caller goes on: its items are under way in the answer,
  // on the disk once a later commit, or ThrowOutputFailed, waited.
  SavedItems Commit(const PresenterPtr& presenter, bool later = false);
  // What the file's saves hold: the one record of it, which each commit changes.
  SavedItems Saves() const { return saves_; }
  // A folder whose messages were saved leaving its contents table and counts in memory: saved
  // before every commit, so that each commit holds the rows of the messages it holds.
  void NoteUnsavedFolder(const std::shared_ptr<cvpst::folder>& folder);
  // Commits when more data blocks than the commit threshold, or more bytes of them than
  // kCommitBytesThreshold, are pending, or when the commit's item count of items were saved
  // since the last commit; true when it did.
  bool CommitIfDue(const PresenterPtr& presenter, bool later = false);
  // An item saved into the file's open batch: its number among the file's items (SavedItems).
  uint64_t NoteItemSaved() { return ++itemsTaken_; }
  // True while the file, open for writing, holds changes no commit has saved yet, or a commit
  // made with `later` was not waited for.
  bool HasUncommittedChanges();
  // A write to the file failed outside a save (a full disk while items are placed): thrown
  // as OutputSaveError, and the store saves nothing more, as after a failed save. A commit
  // still on its way to the disk is waited for first, so the error tells whether it got there.
  [[noreturn]] void ThrowOutputFailed(const std::exception& error);
  void SetCommitThreshold(size_t blocks) { commitThreshold_ = blocks; }
  // Whether the commits items make (AddAsset) are made with `later` (the export run's store;
  // off by default: a commit after an item is then on the disk when the item's write returns).
  void SetCommitsFinishLater(bool later) { commitsFinishLater_ = later; }
  bool CommitsFinishLater() const { return commitsFinishLater_; }
  void SetCommitItems(size_t items) { commitItems_ = items; }

  // What the node database says of the folders: each normal folder's normal subfolders and
  // the number of normal messages it holds, by the parent each node names. Read once, with
  // one walk of the node B-tree: a source's opening reads it with the opening's stop, so no
  // later check of the folders walks the tree without one. A tree that cannot be read is
  // thrown, and its failure thrown again to every later asking without a second walk.
  struct NodeCensus {
    std::map<uint32_t, std::vector<uint32_t>> subfolders;
    std::map<uint32_t, uint64_t> messages;
  };
  // `cancel` (may be empty) is asked between nodes: a stop throws PSTWalkStopped, and the census
  // is read afresh when next asked for.
  const NodeCensus& GetNodeCensus(const CancelablePtr& cancel = nullptr);
  // The normal messages whose parent in the node database is that folder, in id order: one
  // walk of the node B-tree; a tree that cannot be read is thrown, a stop by `cancel` (asked
  // between nodes) throws PSTWalkStopped.
  std::vector<uint32_t> MessagesInNodeDatabase(uint32_t folderId, const CancelablePtr& cancel = nullptr);
  // True once after the census's walk met damaged pages or blocks: the folder whose check first
  // reads it names them, wherever the walk was made.
  bool TakeCensusFaults();
  // Enters a folder node into the tree being built: false when it is there already (a loop
  // in the file's folders, or a folder listed twice), which is then not entered again.
  bool ClaimFolderNode(uint32_t nodeId);

  // Set before the store opens; empty (the default) writes the file directly.
  void SetWriteWrapper(std::shared_ptr<PSTWriteWrapper> wrapper) { writeWrapper_ = std::move(wrapper); }
  PSTWriteWrapper* GetWriteWrapper() const { return writeWrapper_.get(); }

 private:
  // A missing file is written from the blank PST; false when that fails.
  bool PrepareFile();
  void BuildFolderTree(bool fileIsNew);
  // A source shorter than the end its header records is said once, as a read warning.
  void NoteTruncation(const std::string& path, const std::shared_ptr<cvpst::db_context>& db);
  // A named-property map read with blocks of wrong CRC is said once, as a read warning: the
  // items that read names from it are not blamed for it.
  void NoteDamagedNameMap(const std::shared_ptr<cvpst::db_context>& db);
  // The folder nodes no walk reaches (the node database leads them to no root, their parents a
  // loop among themselves or missing) and no hierarchy table listed, with the messages they
  // hold: said once, as a read warning; empty when there are none.
  std::wstring UnreachedFolders();
  // A store node whose record key cannot be read is said once, as a read warning.
  void NoteUnreadableRecordKey(const std::shared_ptr<cvpst::db_context>& db);
  void ReleaseFile();

  PSTFilePtr pst_;
  std::shared_ptr<PSTItemPreparer> preparer_;
  EncodingPtr encoding_;
  const uint64_t sizeLimit_;
  size_t commitThreshold_ = kDefaultCommitThreshold;
  size_t commitItems_ = kDefaultCommitItems;
  uint64_t itemsTaken_ = 0;  // items saved into the file since it was opened
  SavedItems saves_;          // of those, what the commits hold
  bool writable_ = false;
  bool openForWriting_ = false;
  bool fileIsNew_ = false;
  bool saveFailed_ = false;
  bool commitsFinishLater_ = false;
  int createError_ = 0;
  std::string createFailure_;
  std::shared_ptr<PSTWriteWrapper> writeWrapper_;
  // Held until saved: a folder object dropped with its changes would leave saved messages
  // without their rows.
  std::vector<std::shared_ptr<cvpst::folder>> unsavedFolders_;
  std::vector<std::wstring> readWarnings_;
  std::string openFailure_;
  // The named-property map's faults named so far, each once.
  std::set<std::string> nameMapNamed_;
  bool unreachedNamed_ = false;
  std::mutex nodesMutex_;  // the two below
  std::unique_ptr<NodeCensus> census_;
  std::exception_ptr censusFailure_;
  bool censusFaults_ = false;
  std::set<uint32_t> folderNodes_;
};

}  // namespace CorvaneMIMEEngineCommon
