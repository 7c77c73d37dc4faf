#pragma once
// The shared vocabulary of the asset model: item, folder and store type codes, result codes
// and the small records that stores and folders hand back.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace CorvaneMIMEEngineCommon {

// Item (asset) types, as answered by IAsset::GetAssetType.
enum AssetType : int32_t {
  kAssetTypeAll = 1,  // only as the argument of GetTotalItemCount
  kAssetTypeEmail = 2,
  kAssetTypeContact = 3,
  kAssetTypeCalendarEvent = 4,
  kAssetTypeTask = 5,
  kAssetTypeNote = 6,
  kAssetTypeJournal = 7,
  kAssetTypeOtherPST = 8,
};

// Folder types, as answered by IAssetFolder::GetFolderType.
enum FolderType : int32_t {
  kFolderTypeCalendar = 1,
  kFolderTypeContacts = 2,
  kFolderTypeJournal = 3,
  kFolderTypeMail = 4,
  kFolderTypeNotes = 5,
  kFolderTypeTasks = 6,
  kFolderTypeSubFolder = 7,
  kFolderTypeRoot = 9,
};

// Store types, fixed when a store is made.
enum StoreType : int32_t {
  kStoreTypeAppleMailDB = 0,
  kStoreTypeMailboxArchive = 1,
  kStoreTypeArchivePackage = 2,
  kStoreTypeMBOX = 6,
  kStoreTypeEML = 7,
  kStoreTypePST = 10,
  kStoreTypeVCF = 11,  // vCard files and text notes
  kStoreTypeICS = 12,
  kStoreTypeAppleMailV1 = 38,
  kStoreTypeAppleMailV2 = 39,
  kStoreTypeOST = 40,
};

// Result codes of store and folder operations.
enum ResultCode : int32_t {
  kResultSuccess = 0,
  kResultCancelled = 1,
  kResultFailed = 2,  // also "not supported"
};

// Codes of AssetWriteResult::code, as the export driver reads them.
enum AssetWriteCode : int32_t {
  AssetWritten = 0,
  AssetWrittenWithWarning = 1,
  AssetSkipped = 2,
  AssetConversionFailed = 3,
  AssetWriteFailed = 4,
  AssetTargetFull = 5,  // written, and the target reached its size limit
};

// What the saves of a file that saves its items in batches (a PST file) hold, by the items'
// numbers in the file (from 1, in the order it took them): items 1 to `onDisk` are on the disk;
// items after it up to `underWay` are in a save begun and still on its way to the disk (there once
// a later answer says so, lost with it when it fails); items after `underWay` are in no save yet.
struct SavedItems {
  uint64_t onDisk = 0;
  uint64_t underWay = 0;
  bool operator==(const SavedItems&) const = default;
};

// What a target folder answers for one item it was given.
struct AssetWriteResult {
  int32_t code = AssetConversionFailed;
  std::string message;
  // A target whose file holds its items only once a save of a batch of them is on the disk
  // (SavesInBatches): the item's number among the items its file took (from 1; 0 when it took
  // none, or for other targets), and what the file's saves hold after it, as the saves
  // themselves answer. The driver's save marks and its count of what a failed save loses
  // follow this answer; it keeps no tally of its own of what was saved.
  uint64_t itemNumber = 0;
  SavedItems saves = {};
  // Why the item was written with a warning, in words for the log ("" for the general text).
  // With AssetConversionFailed: the source item holds nothing to write (an empty file); it is
  // named with this reason and counted as failed, and the output is whole, so the run ends with
  // warnings rather than as failed.
  std::string reason = {};
  // A write the system refused: its reason ("No space left on device"); empty otherwise.
  std::string writeError = {};
  // The system's error number of that refusal (0 when there is none or it is not known).
  int writeErrno = 0;
  // The refusal came when the item's file, or the folder's file, was to be made: the target
  // cannot take any item (a folder made read-only, a path too long), so it is not tried again.
  bool targetUnusable = false;
  // The file named in `message`, as the writer's own descriptor found it (fileKnown): the run
  // notes this one and checks at its end that the path still names it, without a look-up of
  // the path for every item, and a file replaced right after its write is not taken for it.
  bool fileKnown = false;
  uint64_t fileDevice = 0;
  uint64_t fileInode = 0;
};

// Failures of the output disk itself: no space or quota left, a read-only file system, an I/O
// error. Every later write would fail the same way, so the run ends after the item in hand.
inline bool IsOutputDiskFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
}

// Thrown by an output provider (or a target folder) that cannot make what an item needs: an
// output file or folder. what() names the path and the system's reason; a failure of the disk
// itself (IsOutputDiskFailure) ends the run, any other fails the items meant for it, and the
// provider does not try to make it again.
class OutputTargetError : public std::runtime_error {
 public:
  OutputTargetError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
  // "ACTION "PATH" failed (the system's reason)", as the log and the run's result say it.
  OutputTargetError(const std::string& action, const std::string& path, int error)
      : OutputTargetError(action + " \"" + path + "\" failed (" + std::strerror(error) + ")", error) {}
  int SystemError() const { return error_; }

 private:
  int error_;
};

// Thrown by a target whose file could not be saved (an I/O error of a commit): the items
// written to it since its last save on the disk are not in the file, and nothing more is
// written there.
class OutputSaveError : public std::runtime_error {
 public:
  // `onDisk`: of the file's items (SavedItems), those its saves got to the disk before the
  // failure (a save still on its way may have reached it); every item after them is lost.
  explicit OutputSaveError(const std::string& what, uint64_t onDisk = 0) : std::runtime_error(what), onDisk_(onDisk) {}
  uint64_t OnDisk() const { return onDisk_; }

 private:
  uint64_t onDisk_;
};

// Query-result status (IAssetQueryResult::GetStatus).
enum AssetQueryStatus : int32_t {
  kQueryStatusRead = 0,
  kQueryStatusReadFailed = 2,
  kQueryStatusReadFailedStop = 4,
};

// Query-result change type (IAssetQueryResult::GetChangeType).
enum AssetChangeType : int32_t {
  kChangeNew = 0,
  kChangeModified = 1,
  kChangeDeleted = 2,
};

// Bits of the asset flag word.
enum AssetFlag : uint16_t {
  kAssetFlagIncomplete = 4,
  kAssetFlagRead = 8,
};

// Folder attribute bit that keeps a folder and its subtree out of the saved folder state.
constexpr uint16_t kFolderAttributeNoState = 0x2000;

// Kinds of FolderChangeRecord.
enum FolderChangeKind : int32_t {
  kFolderNew = 0,      // detail: the folder UID
  kFolderGone = 1,     // detail: empty
  kFolderRenamed = 2,  // detail: the new display name in UTF-8
  kFolderMoved = 3,    // detail: the UID of the new parent
};

// One difference between a saved folder snapshot and the current tree.
struct FolderChangeRecord {
  std::string folderUid;
  std::string detail;
  int32_t kind = kFolderNew;

  bool operator==(const FolderChangeRecord&) const = default;
};

// The item type that a folder of this type holds; every type outside 1..6 gives 1.
int32_t FolderTypeToAssetType(int32_t folderType);

// 40 when the file name ends in ".ost" (any case), else 10.
int32_t PSTStoreTypeForPath(const std::string& path);

// True for the stores that read mailbox files (mailbox archives, MBOX, archive packages): their
// folders count bytes, not items, so progress over them counts steps and shows no total.
bool StoreCountsBytes(int32_t storeType);

}  // namespace CorvaneMIMEEngineCommon
