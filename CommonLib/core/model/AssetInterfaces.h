#pragma once
// The asset model: stores of folders of items, iterators over a folder's items, the output
// store provider of an export, progress and cancellation. Every source and output format
// implements these; the common bodies live in AssetStoreBase and AssetFolderBase.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetTypes.h"
#include "core/model/MailForm.h"
#include "core/model/Notifications.h"

struct sqlite3;

namespace cvpst {
class pst;
class message;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

class ILogger;
class CVDataStreamOut;
class IAssetFolder;
class IAssetFolderMutable;
class IAssetStoreMutable;
class IAssetIterator;
// What one folder's walk hands on to the next one's (IAssetIterator::HandOn); its kind is the
// source's own.
class WalkHandOn {
 public:
  virtual ~WalkHandOn() = default;
};
class IAsset;
class ICalendarTimeZones;

class IProgressPresenter {
 public:
  virtual ~IProgressPresenter() = default;
  virtual void BeginTask() = 0;
  virtual void EndTask() = 0;
  virtual void SetCurrentTotal(uint64_t total) = 0;  // items of the current folder; resets the count
  virtual void SetOverallTotal(uint64_t total) = 0;
  virtual void Advance(uint64_t count) = 0;
  virtual void SetCurrentLabel(const std::wstring& label) = 0;
  virtual void SetOverallLabel(const std::wstring& label) = 0;
  virtual void PostMessage(const std::wstring& message) = 0;
  virtual void PostFilePath(const std::wstring& path) = 0;
};

class ICancelable {
 public:
  virtual ~ICancelable() = default;
  virtual bool IsCanceled() = 0;
  virtual void Cancel() = 0;
};

class ICancelableProgressPresenter : public IProgressPresenter, public ICancelable {};

// Thrown by the work inside one item that heeds the run's cancel (the opens of a PST message's
// embedded messages, of which one item can hold millions): the item is not written and the run
// ends as canceled. No std::exception on purpose: the catches that turn a part's failure into a
// warning on its item let a stop pass, and the export driver catches it by name.
class RunCanceled {};

// Where a store keeps its data; the only kind the engine knows is a storage path.
class ILocationBase {
 public:
  virtual ~ILocationBase() = default;
};

class StorageLocation : public ILocationBase {
 public:
  explicit StorageLocation(std::string path) : path_(std::move(path)) {}
  std::string GetPath() const { return path_; }

 private:
  std::string path_;
};

using PresenterPtr = std::shared_ptr<IProgressPresenter>;
using CancelablePtr = std::shared_ptr<ICancelable>;
using LoggerPtr = std::shared_ptr<ILogger>;

// The read side of a store.
class IAssetStore : public ICVNotificationSender {
 public:
  virtual std::wstring GetDisplayName() = 0;
  virtual std::string GetLocation() = 0;
  virtual int32_t GetStoreType() = 0;
  // 0 opened, 1 cancelled, 2 failed; opening an open store answers 0. `create` makes a missing
  // file or folder and opens for writing; `reserved` and the two pointers are not read.
  virtual int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                       const LoggerPtr& logger, bool create, bool reserved,
                       const std::shared_ptr<void>& reserved1,
                       const std::shared_ptr<void>& reserved2) = 0;
  virtual bool IsOpen() = 0;
  virtual int32_t Close(const PresenterPtr& presenter, const LoggerPtr& logger) = 0;
  virtual std::shared_ptr<IAssetFolder> GetRootFolder(int32_t folderType) = 0;
  virtual std::shared_ptr<IAssetFolder> GetDefaultFolder(int32_t assetType) = 0;
  virtual bool SupportsFolderType(int32_t folderType) = 0;
  virtual std::shared_ptr<IAssetFolder> RetrieveFolder(const std::string& folderUid) = 0;
  virtual std::shared_ptr<IAssetFolder> RetrieveFolderByPath(
      const std::vector<std::wstring>& names) = 0;
  // 0 in every store; a non-zero low byte maps target folders by UID instead of name.
  virtual int32_t GetStoreFlags() = 0;
  virtual int32_t SetStoreLocations(
      const std::vector<std::shared_ptr<ILocationBase>>& locations) = 0;
  // Damage of the source as a whole that its items and folders were read past (a file
  // shorter than it says, an unreadable table every item needs), or what the store reads in
  // place of what the source should hold (a library read through its mailbox folders: why, and
  // what that reading cannot give); each once, in the order found; the list only grows while
  // the store is open. The export names each as a warning.
  virtual std::vector<std::wstring> GetReadWarnings() { return {}; }
};

// Every store implements the mutable side.
class IAssetStoreMutable : public IAssetStore {
 public:
  virtual std::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t assetType,
                                                                       bool create) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> MapAssetFolder(
      const std::shared_ptr<IAssetFolder>& source, bool create) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> MapAssetFolderRelative(
      const std::shared_ptr<IAssetFolder>& source,
      std::shared_ptr<IAssetFolderMutable> destinationRoot, bool create) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutable(
      const std::string& folderUid) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::string& parentUid,
                                                                 const std::wstring& name,
                                                                 int32_t folderType,
                                                                 const std::string& uid) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableByPath(
      const std::vector<std::wstring>& names) = 0;
  virtual void CheckCanceled() = 0;
  virtual uint64_t GetTotalItemCount(int32_t assetType) = 0;
  virtual int32_t OpenStateDB() = 0;
  virtual sqlite3* GetStateDB() = 0;
  virtual std::vector<FolderChangeRecord> LoadFolderState() = 0;
  virtual int32_t LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                 const LoggerPtr& logger) = 0;
  virtual void SaveFolderState(const std::shared_ptr<IAssetStoreMutable>& source) = 0;
  virtual void StartMonitoring() = 0;
  virtual void StopMonitoring() = 0;
  virtual int32_t DeleteFolderState(const std::string& folderUid) = 0;
  virtual bool IsStateDBSchemaOutdated() = 0;
  virtual void WriteDBSchemaVersion() = 0;
  // Old UID (key) to new UID (value).
  virtual void MigrateFolderState(const std::map<std::string, std::string>& uidChanges) = 0;
  virtual bool SupportsLiveUpdate() = 0;
  virtual void UnimplementedOperation() = 0;
};

// What a folder reads of the files on the disk below its source, as the census of what no
// store reads (source/SourceCensus) asks it: each kind of folder answers for itself.
class ISourceFileClaims {
 public:
  // The kinds of file read from a directory.
  enum FileKind : unsigned char {
    kMessageFiles = 1,  // ".emlx"
    kEMLFiles = 2,
    kCardFiles = 4,      // ".vcf"
    kCalendarFiles = 8,  // ".ics"
  };
  virtual ~ISourceFileClaims() = default;
  // The files of `kinds` directly in `directory` are read.
  virtual void ReadsFilesIn(const std::string& directory, unsigned char kinds) = 0;
  // The one file at `path` is read (an mbox file).
  virtual void ReadsFile(const std::string& path) = 0;
  // Every message file below the mailbox folder `mailbox`, down to the next mailbox, is taken as
  // read (a mailbox whose files could not be sorted reads them all).
  virtual void ReadsEveryMessageFileBelow(const std::string& mailbox) = 0;
  // `path` is named as a folder not read already: the census names nothing there again.
  virtual void NamesUnread(const std::string& path) = 0;
};

// The read side of a folder.
class IAssetFolder : public ICVNotificationSender {
 public:
  virtual int32_t GetFolderType() = 0;
  virtual int64_t GetItemCount() = 0;  // -1 until counted
  virtual int32_t GetReserved5() = 0;
  virtual int32_t GetReserved6() = 0;
  virtual std::wstring GetDisplayName(bool flag = true) = 0;
  // "/" for a root, otherwise the parent's full path, the display name and "/".
  virtual std::wstring GetFullPath() = 0;
  virtual std::string GetFolderPath() = 0;
  virtual std::shared_ptr<IAssetFolder> GetParentFolder() = 0;
  virtual std::shared_ptr<IAssetStore> GetAssetStore() = 0;
  virtual int32_t UpdateItemCount() = 0;
  virtual int32_t LoadSubFolders() = 0;
  virtual std::vector<std::shared_ptr<IAssetFolder>> GetSubFolders() = 0;  // in UID order
  // Why some of the folder's subfolders could not be read (the ones that could are there);
  // empty when all were.
  virtual std::wstring GetSubFolderReadError() { return {}; }
  // Why what was read of the folder is incomplete or came through a fallback (damaged rows
  // of its tables, subfolders found another way): the folder is exported with a warning.
  // Empty when it was read whole; asked after its items were walked.
  virtual std::wstring GetReadWarning() { return {}; }
  // Why the folder itself could not be read (a link out of the source, not followed; a folder
  // or file that cannot be listed or opened): its items and subfolders are unknown, and it is
  // a folder not read. Empty when it could be read.
  virtual std::wstring GetUnreadReason() { return {}; }
  // What the folder itself (not its subfolders) reads of the files on the disk; nothing for a
  // folder that reads none of its own (a PST's, a container's, an output's).
  virtual void ClaimSourceFiles(ISourceFileClaims& /*claims*/) {}
  // The folder's items as a run counts them (CountFolderItems below is the one call).
  virtual int64_t CountItemsForRun(const CancelablePtr& /*cancel*/, std::string& /*error*/) { return GetItemCount(); }
  virtual uint64_t GetSubFolderCount() = 0;
  virtual std::shared_ptr<IAssetFolder> FindSubFolderByName(const std::wstring& name) = 0;
  virtual std::shared_ptr<IAssetFolder> FindSubFolderByUID(const std::string& uid) = 0;
  virtual std::string GetFolderUID() = 0;
  virtual uint16_t GetAttributes() = 0;
  // Mode 0 iterates every item; mode 1 only what was not handed out before. Empty when the
  // folder does not support the mode.
  virtual std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode,
                                                              const PresenterPtr& presenter,
                                                              const CancelablePtr& cancelable,
                                                              const LoggerPtr& logger) = 0;
  virtual int32_t RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& reserved1,
                                const std::shared_ptr<void>& reserved2,
                                std::shared_ptr<IAsset>& out) = 0;
  virtual int32_t ResetSyncState(const std::shared_ptr<void>& reserved1,
                                 const std::shared_ptr<void>& reserved2, bool dropState) = 0;
};

// Every folder implements the mutable side.
class IAssetFolderMutable : public IAssetFolder {
 public:
  virtual std::shared_ptr<IAssetStoreMutable> GetAssetStoreMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name,
                                                                 int32_t folderType,
                                                                 const std::string& uid) = 0;
  virtual int32_t Delete() = 0;
  virtual int32_t Rename(const std::wstring& newName) = 0;
  virtual int32_t MoveTo(const std::shared_ptr<IAssetFolderMutable>& newParent) = 0;
  virtual bool BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                              const PresenterPtr& presenter, const LoggerPtr& logger) = 0;
  virtual void EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                            const PresenterPtr& presenter, const LoggerPtr& logger) = 0;
  // True while items this folder took are not saved yet once EndAddAssets has returned: an
  // output whose file keeps one batch open across its folders (PST) saves it when a size or
  // time bound is reached, at SaveBatch, or when it closes. The default saves at the end of
  // every batch.
  virtual bool HasUnsavedBatch() { return false; }
  // Saves the open batch of the folder's file; OutputSaveError when it cannot.
  virtual void SaveBatch(const PresenterPtr& /*presenter*/) {}
  // True when the folder's file holds its items only once a save of a batch of them is on the
  // disk (PST): the log then marks where the saves fall, so that the log of a killed run tells
  // which of its items the file holds.
  virtual bool SavesInBatches() { return false; }
  virtual AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset,
                                    const PresenterPtr& presenter, const LoggerPtr& logger,
                                    const CancelablePtr& cancelable,
                                    const std::string& itemId) = 0;
  virtual std::vector<std::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> FindSubFolderByNameMutable(
      const std::wstring& name) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> FindSubFolderByUIDMutable(
      const std::string& uid) = 0;
  virtual std::wstring MakeUniqueSubFolderName(const std::wstring& name) = 0;
  virtual void SetAttributes(uint16_t attributes) = 0;
  virtual std::string GetSourceIdentifier() = 0;
  virtual void RebuildFullPath() = 0;
  virtual std::vector<std::string> GetDeferredItems() = 0;
};

// The one count of a folder's items for --list, the window's tree and the export run: its
// items, in messages where its own count is the bytes progress runs in (an mbox file, counted
// by reading it); -1 when unknown: not counted, not read (a folder not read holds nothing the
// export writes), stopped by `cancel` (may be empty), or not countable (`error` says why).
inline int64_t CountFolderItems(IAssetFolder& folder, const CancelablePtr& cancel, std::string& error) {
  if (!folder.GetUnreadReason().empty()) return -1;
  return folder.CountItemsForRun(cancel, error);
}

// One item. Its one field is the flag word (kAssetFlagIncomplete, kAssetFlagRead).
class IAsset {
 public:
  virtual ~IAsset() = default;
  virtual std::wstring GetPreviewText() = 0;
  virtual std::wstring GetFileTitle() = 0;  // ASCII only; used to form file names
  // How the log names this item when it says what became of it (a file item names its file).
  virtual std::wstring GetLogName() { return GetFileTitle(); }
  virtual int32_t GetAssetType() = 0;
  virtual uint16_t GetAssetFlags() { return assetFlags_; }
  // Why the item is written with a warning when it knows better than the general words ("part
  // of it could not be read"): what the conversion left out. The log, the report and the window
  // give this one text; empty for the general words.
  virtual std::wstring GetWarningReason() { return warningReason_; }
  // Marks an item written with a warning for `reason` in its flags and reasons (an item's own,
  // or held apart from it); the reasons of one item are joined with "; ", each said once.
  static void AddWarningReason(uint16_t& flags, std::wstring& reasons, const std::wstring& reason) {
    flags |= kAssetFlagIncomplete;
    if (reason.empty() || reasons.find(reason) != std::wstring::npos) return;
    if (!reasons.empty()) reasons += L"; ";
    reasons += reason;
  }
  virtual uint64_t GetSize() = 0;
  virtual void ConvertToXML() = 0;
  // On a read-ahead worker, before the walk hands the item out: prepares what writing it in
  // `form` takes, so that the writer only writes; the bytes that holds. Most items prepare
  // nothing. `cancel` is the run's: a stop reaches the work in progress (RunCanceled, thrown
  // where the item is written).
  virtual uint64_t PrepareAhead(MailForm form, const std::shared_ptr<ICancelable>& cancel = nullptr) { return 0; }

 protected:
  // Marks the item written with a warning for `reason` (AddWarningReason).
  void WarnFor(const std::wstring& reason) { AddWarningReason(assetFlags_, warningReason_, reason); }

  uint16_t assetFlags_ = 0;
  std::wstring warningReason_;
};

using PSTFilePtr = std::shared_ptr<cvpst::pst>;
using PSTMessagePtr = std::shared_ptr<cvpst::message>;

class IEmailAsset : public virtual IAsset {
 public:
  virtual std::string GetItemId() = 0;
  virtual bool WriteMBOXEntry(std::ostream& out) = 0;
  virtual bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) = 0;
  // False when converting the item failed.
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
  // On a read-ahead worker, for an output of a MIME file per message: writes what WriteMIME
  // would into a new file without a name in `folder`, on the output's file system (never one
  // with a hidden name, which a kill would leave there). False when none was made (no such file
  // there, the disk without room, the files ahead at their bound): the output then writes the
  // item itself.
  virtual bool PrepareMIMEFile(const std::string& folder) { return false; }
  // The file PrepareMIMEFile made, whole, handed over once: its descriptor (the caller's to
  // close) and its hidden name ("" for a file without a name). False when there is none, or it
  // was dropped for want of room on the disk (FilesAhead).
  virtual bool TakeMIMEFile(int& fd, std::string& hiddenPath) { return false; }
};

class IContactAsset : public virtual IAsset {
 public:
  virtual std::string GetItemId() = 0;
  virtual bool WriteVCF(std::ostream& out) = 0;
  // The card in a vCard folder's variant (0 plain, 1 mailbox archive, 2 archive package); a
  // contact with only one form writes that.
  virtual bool WriteVCF(std::ostream& out, int32_t variant) { return WriteVCF(out); }
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};

class ICalendarEventAsset : public virtual IAsset {
 public:
  virtual std::string GetItemId() = 0;
  // The second argument is passed empty by every caller. The components written are whole:
  // the VTIMEZONE of every TZID they use stands among them.
  virtual bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) = 0;
  // The same components for a file that holds its zones once: the VTIMEZONE blocks go to
  // `zones` instead (see ICalendarEnvelope).
  virtual bool WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) { return WriteICS(out, nullptr); }
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};

class ITaskAsset : public virtual IAsset {
 public:
  virtual bool WriteICS(std::ostream& out, const std::shared_ptr<void>& reserved) = 0;
  virtual bool WriteICSComponents(std::ostream& out, ICalendarTimeZones& zones) { return WriteICS(out, nullptr); }
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};

class INoteAsset : public virtual IAsset {
 public:
  virtual bool WriteTextNote(std::ostream& out) = 0;
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};

class IJournalAsset : public virtual IAsset {
 public:
  virtual bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) = 0;
};

class IAssetQueryResult {
 public:
  virtual ~IAssetQueryResult() = default;
  // Empty when reading the item failed, and for a deleted item.
  virtual std::shared_ptr<IAsset> GetAsset() = 0;
  virtual std::string GetAssetId() = 0;
  virtual uint64_t GetAssetSize() = 0;
  virtual int32_t GetChangeType() = 0;
  virtual int32_t GetStatus() = 0;
  // When reading failed: what could not be read (a file's path) and why, or empty.
  virtual std::wstring GetReadFailure() { return {}; }
};

// The export drives it as: First (non-zero ends the run), GetItemCount, then while IsValid:
// GetCurrent, handle the result, Increment.
class IAssetIterator {
 public:
  virtual ~IAssetIterator() = default;
  virtual int32_t First() = 0;
  virtual int32_t GetLastError() = 0;
  // Why the walk could not begin or stopped short (GetLastError non-zero): what failed, with
  // the system's reason or what was read; may be empty.
  virtual std::wstring GetLastErrorText() { return {}; }
  virtual std::shared_ptr<IAssetQueryResult> GetCurrent() = 0;
  virtual void Increment() = 0;
  // True while the iterator stands on an item.
  virtual bool HasCurrent() = 0;
  virtual int32_t GetItemCount(uint64_t* out) = 0;
  virtual bool IsValid() { return HasCurrent(); }
  // The form the run writes e-mail items in, set before First: a walk with read-ahead workers
  // prepares its items in it. A walk without workers has no use for it.
  virtual void SetMailForm(MailForm form) {}
  // Where the workers may write the MIME files of e-mail items ahead (PrepareMIMEFile), set
  // before First; empty (the default): they write none.
  virtual void SetPreparedFileFolder(const std::string& folder) {}
  // The folder the run walks after this one, set before First: a walk with read-ahead workers
  // may start reading that folder's first items while the driver finishes this one's.
  virtual void SetNextFolder(const std::shared_ptr<IAssetFolder>& next) {}
  // At the end of a whole walk: what it hands on to the walk of the next folder (its read-ahead,
  // the workers it holds and what they read ahead for that folder); null for nothing.
  virtual std::shared_ptr<WalkHandOn> HandOn() { return nullptr; }
  // Before First: what the walk before handed on; a walk that has no use for it lets it go.
  virtual void TakeOver(std::shared_ptr<WalkHandOn> handed) {}
};

// An item counted as written whose bytes its store could not put in their final place when
// it finished its files (see IOutputStoreProvider::FinishOutput): it is not in the output.
struct OutputItemLost {
  std::wstring name;     // the item as the log names it
  std::wstring file;     // the file it was meant for
  std::string reason;    // the system's reason
  bool warned = false;   // it was counted as written with a warning
  std::string path = {};  // that file's path, as the item's write named it
};

class IOutputStoreProvider {
 public:
  virtual ~IOutputStoreProvider() = default;
  // The target folder for this item, creating output stores and folders as needed; empty
  // when none can be mapped.
  virtual std::shared_ptr<IAssetFolderMutable> GetOutputFolder(
      const std::shared_ptr<IAssetFolder>& sourceFolder, const std::shared_ptr<IAsset>& asset,
      bool useDefaultFolder) = 0;
  // The folder of its own that `sourceFolder` gets for items of `kind`, made when missing, so
  // that a source folder without items is in the output too; empty when this output has no
  // folder of its own for that kind (one default folder, or no folders at all).
  virtual std::shared_ptr<IAssetFolderMutable> MakeOutputFolder(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                                                int32_t kind) {
    return nullptr;
  }
  // Why this output does not take this item (its kind has no place there), or empty when it
  // does. Asked before GetOutputFolder, so that nothing is made in the output for such an item.
  virtual std::wstring WhyNotTaken(const std::shared_ptr<IAsset>& asset) { return {}; }
  // The form this output's stores write e-mail items in.
  virtual MailForm GetMailForm() { return MailForm::kNone; }
  // A folder on the output's file system where read-ahead workers may write the MIME file of
  // each e-mail item ahead, which the output then only names; empty: none.
  virtual std::string GetPreparedFileFolder() { return {}; }
  virtual std::vector<std::shared_ptr<IAssetStoreMutable>> GetOutputStores() = 0;
  // Closes every store opened so far and forgets them; answers 0.
  virtual int32_t CloseOutputStores(const PresenterPtr& presenter, const LoggerPtr& logger) = 0;
  // Called once the run has written its last item (also after a cancel or a failure), before
  // its counts are final: the stores put in place what they held back (the calendar objects a
  // merged file keeps apart) and answer the items that could not be, so that they count as failed.
  virtual std::vector<OutputItemLost> FinishOutput() { return {}; }
  // The files FinishOutput put in place of those the items were written to, whole new files of
  // the same names (a merged file joined into a new one): no file replaced by another.
  virtual std::vector<std::string> TakeRenewedFiles() { return {}; }
};

}  // namespace CorvaneMIMEEngineCommon
