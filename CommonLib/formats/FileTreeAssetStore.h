#pragma once
// The shared frame of the stores that keep one item per file in a directory tree (vCard,
// iCalendar and text-note files): every directory that holds such files, or has such
// directories below it, is a folder; a folder writes one new file per item, or, in
// single-file mode, all its items into one file named after the folder.
//
// Output never extends or cuts a file that this run did not make: a per-item file always gets
// a new name ("name (1).ext" when "name.ext" is taken), and a single file that exists already
// is left alone for a new one beside it. Items are written straight into their file (never
// held whole in memory a second time); a failed conversion takes back what it wrote.
//
// A single file holds its main object (the items that go inside it) while the run lasts, from
// its making on (then without items); the items that stand apart wait in a hidden file beside
// it (".<name>.waiting", where a killed run leaves them, itself a file of whole objects) and
// join once, when the store finishes its files (FinishSingleFiles, Close): the main object and
// they are copied into a new file, which gets a hidden name (".<name>.joined") when whole; the
// waiting file's removal commits the join, and the joined file then takes the single file's
// name. Whatever a kill leaves, the names say where each object is: a waiting file means the
// join did not happen (a joined file beside it is a copy not finished); a joined file alone is
// the merged file whole. Where the disk has no room for that copy, the objects are put after
// the main object in place, the last ones first, a batch at a time, and the waiting file gives
// back each batch's room once the batch is on the disk; what the disk cannot take stays whole
// in the waiting file, which is kept and named. While that join runs, a record beside the
// files (".<name>.joining") says how many bytes of each hold whole objects, every object once
// between them: a kill leaves it, and each file cut to what it says, the names say again
// where each object is.

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "core/model/AssetBases.h"
#include "core/model/AssetFolderBase.h"
#include "core/model/AssetStoreBase.h"
#include "formats/FormatSupport.h"

namespace CorvaneMIMEEngineCommon {

class FileTreeAssetFolder;

// Test hook: the process kills itself (SIGKILL) in the next join of a single file, after its
// `point`th write; where the joined file would take its hidden name (-1); once it has it, the
// waiting file still there (-2); once the waiting file is gone, before the rename (-3); in an
// in-place join, once its record is made (-4), once a batch is on the disk in the merged file
// (-5), once the record says so (-6); 0 for never.
void SetJoinKillPointForTests(int64_t point);
// Test hook: joins take the disk to have no more than `bytes` free (0: what it has), so a join
// with less room than a copy of the files needs goes in place, in batches of that size.
void SetJoinRoomForTests(uint64_t bytes);

class FileTreeAssetStore : public AssetStoreBase {
 public:
  // `defaultFolderPath` is the directory of the default folder (often the location itself).
  FileTreeAssetStore(const std::string& location, const std::string& defaultFolderPath,
                     const std::wstring& displayName, int32_t storeType, const std::string& stateDbPath);

  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
               const LoggerPtr& logger, bool create, bool reserved,
               const std::shared_ptr<void>& reserved1,
               const std::shared_ptr<void>& reserved2) override;
  // The root folder of the location and the directories below it that hold items. 0, or 1
  // when cancelled (then the store has no root).
  int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                         const LoggerPtr& logger) override;
  // The default folder for the store's item kinds (made on demand, with its directory when
  // `create` is set, and entered below the root); for other kinds the default folder as it
  // stands, possibly empty.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                               bool create) override;
  // The first location is the store's and the default folder's; a second one, when given,
  // the default folder's alone. 2 once the store is open.
  int32_t SetStoreLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) override;

  std::string GetDefaultFolderPath();
  // Puts what every single file of this store kept apart after its main object; answers the
  // items that could not be put there (their objects are not in the file but whole in the
  // waiting file beside it, which stays). Also done by Close, which can only log such items.
  std::vector<OutputItemLost> FinishSingleFiles();
  int32_t Close(const PresenterPtr& presenter, const LoggerPtr& logger) override;
  // The single files FinishSingleFiles joined into new files of the same names, since asked.
  std::vector<std::string> TakeRenewedFiles();
  // A folder whose single file has something to finish.
  void AddUnfinishedFolder(const std::shared_ptr<FileTreeAssetFolder>& folder);
  // A new (not attached) subfolder of this store's class below `parent`.
  std::shared_ptr<FileTreeAssetFolder> NewFolderFor(const std::string& path,
                                                    std::weak_ptr<IAssetFolderMutable> parent) {
    return NewFolder(path, std::move(parent), false);
  }

 protected:
  // A folder of this store's class (not attached). `isDefault` marks the default folder and
  // the root.
  virtual std::shared_ptr<FileTreeAssetFolder> NewFolder(const std::string& path,
                                                         std::weak_ptr<IAssetFolderMutable> parent,
                                                         bool isDefault) = 0;
  // The item kinds whose default folder this store makes.
  virtual bool IsDefaultKind(int32_t assetType) = 0;

 private:
  // `listing` is the directory's; `walk` holds the location with links resolved.
  int32_t ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                        const std::shared_ptr<FileTreeAssetFolder>& parent, int depth,
                        const WalkOptions& walk);

  std::mutex defaultPathMutex_;
  std::string defaultFolderPath_;
  std::shared_ptr<FileTreeAssetFolder> defaultFolder_;
  std::mutex unfinishedMutex_;
  std::vector<std::shared_ptr<FileTreeAssetFolder>> unfinished_;
  std::vector<std::string> renewed_;
};

class FileTreeAssetFolder : public AssetFolderBase {
 public:
  // `itemFolderType` is the type the folder takes once it holds items; with `typeFixed` the
  // folder has that type from the start, else 7 until then.
  FileTreeAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                      std::weak_ptr<IAssetFolderMutable> parent, bool flag, bool singleFile,
                      int32_t itemFolderType, bool typeFixed);
  // What was kept apart and never finished is put in place now.
  ~FileTreeAssetFolder() override;

  // Counts the files of the directory that ShouldHandleThisFile accepts (names beginning
  // with "." and directories are not counted); a listing error ends the count. Always 0.
  int32_t UpdateItemCount() override;
  // The same count from a listing of the directory already made.
  void CountItems(const DirectoryListing& listing);
  // Mode 0 only.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // Finds or makes the child directory for `name`, named as mail folders are
  // (PlaceChildFolder): two names with one safe form keep a directory each.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, int32_t folderType,
                                                         const std::string& uid) override;
  // The child made for `name`, else the child of that display name unless it was made for
  // another name.
  std::shared_ptr<IAssetFolderMutable> FindSubFolderByNameMutable(const std::wstring& name) override;
  // 0 (1 for an incomplete item) when written; 2 for an item of a kind this folder does not
  // take; 3 when the item could not be converted; 4 when the file could not be written.
  // The message is the path written to.
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

  // The file name an item gets (before a clash is resolved); in single-file mode the
  // folder's file name (the item is not used and may be empty).
  std::wstring MapFileName(const std::shared_ptr<IAsset>& asset);
  virtual bool ShouldHandleThisFile(const std::string& path) = 0;
  // The item of one file, for the iterator; empty when the file cannot be read.
  virtual std::shared_ptr<IAsset> ReadItem(const std::string& path) = 0;

  bool IsSingleFile() const { return singleFile_; }
  // The single file this folder writes ("" before its first item or in per-item mode).
  std::string GetSingleFilePath();
  // Puts the objects kept apart in the scratch file after the main object (the scratch file
  // is then gone; later items start a new one). Answers the items whose objects could not be
  // put there: they stay whole in the scratch file, which is then kept, and the reason says
  // so. A single file that holds nothing is removed.
  std::vector<OutputItemLost> JoinApart();
  // The single file's path when the last join made it a new file (once), else "".
  std::string TakeRenewed();

 protected:
  // The item's file name without extension: per item, or (empty item) the single file's.
  virtual std::wstring FileStem(const std::shared_ptr<IAsset>& asset);
  // The extension without ".", "" for none.
  virtual std::wstring FileExtension() = 0;
  virtual bool Accepts(IAsset& asset) = 0;
  // Writes the item's own text; false when it could not be converted.
  virtual bool WriteItem(IAsset& asset, std::ostream& out) = 0;
  // What stands before and after an item: in its own file, and in the single file.
  virtual std::string ItemPrefix(IAsset& /*asset*/) { return {}; }
  virtual std::string ItemSuffix(IAsset& /*asset*/) { return {}; }
  // In single-file mode, an item that cannot stand inside the file's main object: it is
  // written after that object, as one of its own (its prefix and suffix make it whole), and
  // the items that follow still go inside the main object.
  virtual bool StandsApart(IAsset& /*asset*/) { return false; }
  // Whether the single file is of a format whose text is UTF-8 alone (vCard, iCalendar): what
  // each item brings is transcoded on its way in (see UTF8ContentLines).
  virtual bool JoinsAsUTF8() { return false; }
  // Whether objects kept apart stand after the main object already: every later item then
  // stands apart too.
  bool MainObjectClosed();
  // What a single file begins with, and what always stands at its end (dropped before the
  // next item is appended and written again after it).
  virtual std::string SingleFileHeader() { return {}; }
  virtual std::string SingleFileFooter() { return {}; }
  // The title of an item as a file name stem: safe, without `dropExtension` at its end.
  static std::wstring TitleStem(IAsset& asset, const wchar_t* dropExtension = nullptr);

  const bool singleFile_;

 private:
  // Writes the item into the single file's main object, or (standing apart) into the scratch
  // file; `converted` is false when WriteItem failed, `keptApart` true for the scratch file,
  // `charsetGuessed` true when text not in UTF-8 was transcoded from a guessed charset,
  // `writeError` the system's reason of a failed write.
  bool AppendToSingleFile(IAsset& asset, std::string& path, bool& converted, bool& keptApart,
                          bool& charsetGuessed, std::string& writeError);
  std::vector<OutputItemLost> JoinApartLocked();
  // Joins the main object and the objects kept apart into a new file without a name, which
  // takes the single file's name when whole. 1 when done; 0 when the disk had no room for it,
  // -1 when it failed otherwise (`why` says why), the files then as they were; -2 when the
  // joined file, whole, could not take the name (the waiting file is gone, `why` says where
  // the file is).
  int JoinIntoNewFile(std::string& why);
  // Puts the objects kept apart after the main object in place, giving the waiting file's room
  // back as they go. True when all went in; else `joined` of the last ones did, the others
  // are whole in the waiting file still, and `why` says why.
  bool JoinInPlace(size_t& joined, std::string& why);
  // After an item that failed: the single file as it was before it.
  void RestoreBeforeItem(int fd, off_t start, const std::string& footer);

  const int32_t itemFolderType_;
  const bool typeFixed_;
  std::mutex singleFileMutex_;
  std::string singleFilePath_;  // made by this folder, so it may cut its own footer
  bool hasMain_ = false;        // the single file holds the main object (its header written)
  int64_t mainEnd_ = 0;         // where the single file's main object has its footer
  bool mainClosed_ = false;     // objects kept apart were put after the main object
  int scratchFd_ = -1;          // the objects kept apart, until JoinApart
  std::string scratchPath_;     // its name: a hidden file beside the single file
  uint64_t scratchSize_ = 0;
  int recordFd_ = -1;           // the empty record of a join in place, made with the scratch file
  std::string recordPath_;
  uint64_t shellSize_ = 0;      // the single file as made: its main object without items
  std::string renewed_;         // the single file, made a new one by the last join
  struct KeptApart {
    std::wstring name;
    bool warned;
    uint64_t end;  // where its objects end in the scratch file
  };
  std::vector<KeptApart> keptApart_;  // the items whose objects the scratch file holds
  RequestedFolders requested_;         // the children made, by the name each was asked for
};

}  // namespace CorvaneMIMEEngineCommon
