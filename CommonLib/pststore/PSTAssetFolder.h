#pragma once
// One folder of a PST file: its kind from the container class, its item count from the
// folder's content count, its sub-folders from the hierarchy table. Items are written as new
// messages that the item fills through its CopyToPST; the file is committed when many blocks
// are pending, when its last commit is a moment ago, when the driver ends the batch and when
// the store closes.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/model/AssetFolderBase.h"

namespace cvpst {
class folder;
class table_impl;
class db_context;
}

namespace CorvaneMIMEEngineCommon {

class PSTAssetStore;

class PSTAssetFolder : public AssetFolderBase {
 public:
  // pstFolder may be empty (the name-less root above a top folder that holds items). An
  // empty display name is the folder's own PR_DISPLAY_NAME_W, or "-- No Name --".
  PSTAssetFolder(std::shared_ptr<cvpst::folder> pstFolder, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, const std::wstring& displayName);
  ~PSTAssetFolder() override;

  // Folder type of a container class; `fallback` for a class that is none of the known ones.
  static int32_t FolderTypeForContainerClass(const std::wstring& containerClass, int32_t fallback);
  // Container class given to a new folder of that type; empty for the other types.
  static std::wstring ContainerClassForFolderType(int32_t folderType);

  // The folder's PR_CONTENT_COUNT (0 without it). Always 0.
  int32_t UpdateItemCount() override;
  // Once: every folder of the hierarchy table (tasks, notes and journal included), counted.
  // The folders the node database lists with this folder as parent are added too when rows
  // (or the whole table) cannot be read or the table leaves them out, and the folder has a
  // read warning. A folder node already in the tree (above this folder, or listed elsewhere)
  // is not entered again, with a read warning. A second subfolder of one name is shown as
  // "Name (2)". A subfolder that cannot be opened (or a node database that cannot be read
  // for a damaged table) is left out and the first reason is kept: 2 then, else 0.
  int32_t LoadSubFolders() override;
  std::wstring GetSubFolderReadError() override;
  // Subfolders found through the node database, damaged blocks or pages met in its tables.
  std::wstring GetReadWarning() override;
  // The items an export's walk reads, by that walk's own reading of the contents table
  // against the node database.
  int64_t CountItemsForRun(const CancelablePtr& cancel, std::string& error) override;
  // A block or page with a wrong CRC was met while reading this folder's tables.
  void NoteTableFault();
  // The child of exactly that name, else a new PST folder ("-- NO NAME --" for an empty name)
  // of the type's container class.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, int32_t folderType,
                                                         const std::string& uid) override;
  // Mode 0: the folder's items, row by row of its contents table; none for other modes.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // Saves the folder's own tables into the file's open batch, which is committed only when
  // due (PSTAssetStore::CommitIfDue): the batch spans folders.
  void EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder, const PresenterPtr& presenter,
                    const LoggerPtr& logger) override;
  // The file's batch: uncommitted changes, and their commit.
  bool HasUnsavedBatch() override;
  void SaveBatch(const PresenterPtr& presenter) override;
  bool SavesInBatches() override { return true; }
  // A new message of the item kind's class, filled by the item's CopyToPST: 0 written, 5
  // written and the file has reached its size limit, 3 not converted (the message is taken
  // out again, nothing of the item stays in the file).
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

  // A PST folder holds messages, not files: both throw std::runtime_error.
  virtual std::wstring MapFileName(const std::shared_ptr<IAsset>& asset);
  virtual bool ShouldHandleThisFile(const std::string& path);

  // The folder's PST folder, opened again from the file when the folder let it go
  // (ReleaseDoneFolder): the object still alive when something else holds it (a subfolder's,
  // or the store's until its commit), so a node never has two; else opened anew under the
  // parent's. Null for the name-less root.
  const std::shared_ptr<cvpst::folder>& OpenPSTFolder();
  // The messages of this folder (a source's) that the node database holds and the contents
  // table does not list, when the table lists fewer of them than the node database holds or
  // the folder counts items: found once, and then a read warning names them; the walk reads
  // them after the table's rows. Found with the rows the walk leaves out (RowLeftOut).
  // `cancel` (may be empty) is asked between rows and nodes: a stop throws PSTWalkStopped and
  // keeps nothing found, so the next call looks again.
  const std::vector<uint32_t>& MessagesOnlyInNodeDatabase(const std::shared_ptr<cvpst::table_impl>& table,
                                                          const CancelablePtr& cancel = nullptr);
  // A row of the contents table that is no message of this folder: one that names a node of
  // another kind, a message listed by an earlier row, or a message that the node database puts
  // in another folder of the tree (written there). Named in a read warning, never written.
  // Known once MessagesOnlyInNodeDatabase has looked at the table.
  bool RowLeftOut(uint64_t row);
  // Rows left out, for the walk's count.
  uint64_t RowsLeftOut();
  // The messages the node database puts in this folder (a source's), walked in place of a
  // contents table that is missing or cannot be read (`why`): found once, and a read warning
  // names the table and what was found. Null where that gives no answer (a file being written,
  // a node database that cannot be walked, none found for a folder that counts items): the
  // table's failure then stands. A stop by `cancel` (may be empty) throws PSTWalkStopped.
  const std::vector<uint32_t>* MessagesInPlaceOfTable(const std::string& why, const CancelablePtr& cancel = nullptr);
  // The node database puts messages in this folder (a source's). A stop by `cancel` (may be
  // empty) throws PSTWalkStopped.
  bool NodeDatabaseHoldsMessages(const CancelablePtr& cancel = nullptr);

 private:
  std::shared_ptr<PSTAssetStore> PSTStore();
  std::shared_ptr<PSTAssetFolder> NewChild(std::shared_ptr<cvpst::folder> pstFolder);
  // The normal folders whose parent in the node database is this folder, but those listed.
  std::vector<uint32_t> FoldersOnlyInNodeDatabase(const std::set<uint32_t>& listed);
  // Opens and attaches the subfolder of node `id` unless that node is in the tree already.
  void AddChildFolder(uint32_t id, const std::function<std::shared_ptr<cvpst::folder>()>& open);
  void AddReadWarning(const std::wstring& warning);
  // Whether the node database leads from folder node `id` up to the root folder, so that the
  // folder tree holds it (its subfolders are found from the node database too).
  bool FolderReachesRoot(const std::shared_ptr<cvpst::db_context>& db, uint32_t id);
  // The PST folder's node id, whether the object is open or not (0 for the name-less root).
  uint32_t PSTNodeId() const;
  // At the end of a target folder's batch: a run of thousands of folders would keep each one's
  // property context open in memory to the end. Let go once it is saved (the store holds it
  // until its commit); the next use opens it again (OpenPSTFolder).
  void ReleaseDoneFolder();

  std::shared_ptr<cvpst::folder> pstFolder_;
  std::weak_ptr<cvpst::folder> released_;
  uint32_t releasedId_ = 0;
  std::wstring subFolderReadError_;
  std::wstring readWarning_;
  bool tableFault_ = false;
  bool messagesChecked_ = false;
  std::vector<uint32_t> unlistedMessages_;
  bool tableReplaced_ = false;  // MessagesInPlaceOfTable answered
  std::vector<uint32_t> messagesInPlaceOfTable_;
  std::vector<uint64_t> rowsLeftOut_;  // in row order
};

}  // namespace CorvaneMIMEEngineCommon
