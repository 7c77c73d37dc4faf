#pragma once
// A folder of the Envelope Index store: one row of the table `mailboxes` (mailbox number 1
// or more), or a node without a mailbox of its own: the root and plain intermediate folders
// (-1) and account folders (-2). It counts and walks its mailbox's messages, finds their
// message files, builds a placeholder message for one that Apple Mail has not downloaded,
// and keeps the mailbox's export state in the store's state database. It never writes to
// the Envelope Index and accepts no items.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AssetFolderBase.h"

struct sqlite3;

namespace CorvaneMIMEEngineCommon {

class AppleMailAssetFolderV1;
class AppleMailDBStoreSQLITE;
class StatementShelf;

// Mailbox numbers of folders that stand for no mailbox.
constexpr int64_t kNoMailboxRowId = -1;
constexpr int64_t kAccountFolderRowId = -2;

class AppleMailAssetFolderSQLITE : public AssetFolderBase {
 public:
  AppleMailAssetFolderSQLITE(const std::wstring& displayName, const std::string& path,
                             std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                             bool flag, int64_t mailboxRowId);

  // Counts the mailbox's messages (rows of `labels` for a label mailbox) and the message files
  // of its folder that the index does not list. A folder without a mailbox counts 0. When the count cannot be read the item count stays -1 (unknown), an
  // error line is written and the answer is 2; when it cannot because the index is damaged,
  // the mailbox is read from its folder from now on (ReadFromMailboxFolder) and counted there.
  int32_t UpdateItemCount() override;
  // Its two steps, for a caller holding one read of the index open over many mailboxes' counts:
  // CountFromIndex reads the index alone; when it fails because the index is damaged it answers
  // 2 with SQLite's words in `damage` and counts nothing, leaving CountFromMailboxFolder (which
  // walks the mailbox's folder on disk) to be called once that read is ended. Otherwise `damage`
  // is empty and the answer is UpdateItemCount's.
  int32_t CountFromIndex(std::string& damage);
  int32_t CountFromMailboxFolder(const std::string& damage);
  // Why the mailbox was read from its folder in place of the index, or from the index alone
  // because its folder is missing, and how many files of its folder the index does not list;
  // empty when none of these.
  std::wstring GetReadWarning() override;
  // The message files of its folder that it reads one by one (the index's and those it does not
  // list), or all below it while they are not sorted; those of its folder's reader.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;

  // What of the mailbox's folder the mailbox reads besides the index's rows, found once as the
  // tree is loaded (UnlistedMessageFiles): the message files no row of the index reads, read
  // after the index's messages, each with a warning; and the directories whose ".emlx" files the
  // mailbox reads all of.
  void SetFolderFiles(std::vector<std::string> unlisted, const std::vector<std::string>& directories);
  std::vector<std::string> GetUnlistedFiles();
  std::vector<std::string> GetFolderFileDirectories();
  // The folder's files were sorted one by one (SetFolderFiles); until then the mailbox is taken
  // to read every ".emlx" file below its folder.
  bool FolderFilesSorted();

  // The reader of the mailbox's own folder (its .emlx files, as a library without a database
  // is read), for a mailbox the index failed on because it is damaged: `damage` is SQLite's
  // words, kept for the warning. Made once; none for a folder without a mailbox and for a
  // label mailbox, whose messages lie in another mailbox's folder.
  std::shared_ptr<AppleMailAssetFolderV1> ReadFromMailboxFolder(const std::string& damage);
  // That reader once made, else none.
  std::shared_ptr<AppleMailAssetFolderV1> GetMailboxFolderReader();
  // SQLite's words when the connection's last failure says the index is damaged, else "".
  std::string IndexDamage();
  int32_t LoadSubFolders() override;
  // The decimal mailbox number; for other folders the parent's UID (or "placeholder." for the
  // root), "." and the CRC-32 of the display name (of the directory name for accounts).
  std::string GetFolderUID() override;
  // Kind 0: every message (full walk); kind 1: deferred and new messages (incremental walk);
  // any other kind: none. bad_weak_ptr when the folder is not owned by a shared pointer.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t kind, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // One message by its file id: 2 for a folder without a mailbox; 0 otherwise, with the item
  // (possibly empty) in `out`, or `out` untouched when no message has that id.
  int32_t RetrieveAsset(const std::string& fileId, const std::shared_ptr<void>& reserved1,
                        const std::shared_ptr<void>& reserved2, std::shared_ptr<IAsset>& out) override;
  // restart: the next incremental walk starts from the first message; otherwise it yields only
  // messages that arrive later. Deferred messages are forgotten either way. 0, or 2 when the
  // newest message could not be read (the state is then left as it was).
  int32_t ResetSyncState(const std::shared_ptr<void>& reserved1, const std::shared_ptr<void>& reserved2,
                         bool restart) override;
  std::string GetSourceIdentifier() override;
  // The `message_id` texts of the mailbox's deferred messages (those with one).
  std::vector<std::string> GetDeferredItems() override;

  std::wstring MapFileName() const { return L"Not mapped yet"; }
  bool ShouldHandleThisFile() const { return true; }

  // The mailbox's directory is not in the library (the index alone knows it): its messages
  // are the database's details, and the folder is read with a warning that says so.
  void SetDirectoryMissing() { directoryMissing_ = true; }
  bool IsDirectoryMissing() const { return directoryMissing_; }

  int64_t GetMailboxRowId() const { return mailboxRowId_; }
  void SetMailboxRowId(int64_t rowId) { mailboxRowId_ = rowId; }
  void SetMailFolderType() { folderType_ = kFolderTypeMail; }

  // The mailbox's `source` column (greater than 0 for a label mailbox), read once; 0 when it
  // is NULL or missing, or when it could not be read (then it is read again next time).
  int64_t GetMailboxSource();
  // The same, telling a failed read apart: false (with an error line) when it failed.
  bool ReadMailboxSource(int64_t& source);
  // The source read before, without a look at the database; none when it was not read yet.
  std::optional<int64_t> KnownMailboxSource() const {
    const int64_t cached = mailboxSource_.load();
    return cached == -1 ? std::nullopt : std::optional<int64_t>(cached);
  }

  // The directory in which the index looks for message `number` of a mailbox whose folder is
  // `mailboxDirectory`: "<dir>/Messages" for version 1, else
  // "<dir>/<uuid>/Data/<digits>/Messages"; "" when it forms none (no usable UUID).
  static std::string MessageDirectory(const std::string& mailboxDirectory, int libraryVersion,
                                      const std::string& uuid, int64_t number);
  // The message file of a message number, from the folder's directory (for a label mailbox:
  // the source mailbox's): {dir}/Messages/{n}.emlx for version 1, else
  // {dir}/{database UUID}/Data/{digits}/Messages/{n}.emlx; {n}.partial.emlx when the first does
  // not exist. True when the file exists inside the library; `path` is the last path tried
  // (empty when none could be formed).
  bool GetEmlxPath(int64_t messageRowId, std::string& path);
  // A message's file: its path formed on the walk's thread (from the database and the folder
  // tree), then found, checked and read (FindMessageFile, ReadMessageFile), which may be done on
  // another thread: they touch nothing shared but the store's file checks, which lock.
  struct MessageFile {
    std::string stem;  // the path without ".emlx" (empty when none could be formed)
    std::shared_ptr<const AppleMailDBStoreSQLITE> store;
    std::string path;
    bool exists = false;
    std::string libraryRoot;  // detached parts are held to the library as the file is
    std::shared_ptr<IAsset> item;
    // The form the item will be written in (how far the reading parses it; EMLXEmailAsset).
    MailForm form = MailForm::kNone;
    uint64_t bytes = 0;  // the file's size, as read
    // Why the file at `path` was refused or could not be read ("not a regular file", "outside
    // the library", the system's words); "" when it was read, or none was there.
    std::string refusal;
    // The walk whose read-ahead finds the file (NewReadAheadWalk), 0 for none: what a thread
    // keeps from one file for the next (the folder open, a folder's listing) is kept for files
    // of one walk only, so no walk sees a folder as it was in the walk before.
    uint64_t walk = 0;
  };
  MessageFile PlanMessageFile(int64_t messageRowId);
  static void FindMessageFile(MessageFile& file);
  // `fd`: the file at file.path, open already (taken over), or -1; `fdSize`: its size when it
  // was found a regular file, or -1.
  static void ReadMessageFile(MessageFile& file, int fd = -1, int64_t fdSize = -1);
  // FindMessageFile and ReadMessageFile, with the usual message file ("N.emlx", a regular file
  // inside the library) opened and checked before anything else is looked at. A file of a
  // walk's read-ahead (file.walk) is opened from its folder when the thread opened that folder
  // for a file of the same walk before (kept open until ForgetReadAheadFolder on this thread,
  // or a file of another walk).
  static void FindAndReadMessageFile(MessageFile& file);
  // A key for one walk's read-ahead (MessageFile::walk), never handed out before.
  static uint64_t NewReadAheadWalk();
  // A file of the mailbox's folder that the index does not list, found and read as FindMessageFile
  // and ReadMessageFile do a message's (`refusal` says why a file that is there is not read).
  MessageFile ReadUnlistedFile(const std::string& path, MailForm form);
  // Closes the folder this thread kept open for the read-ahead (the end of a walk).
  static void ForgetReadAheadFolder();
  // What became of a message's file and details beside its item, for the walk's log.
  struct MessageNote {
    std::string refusal;  // the file's refusal when the item is a placeholder
    bool noFile = false;  // neither "N.emlx" nor "N.partial.emlx" is there
    // SQLite's words when the message has no readable file and its details could not be read
    // either, so there is no item although the index lists the message.
    std::string failure;
    // The library folder itself is gone since it was opened (no message file can be there):
    // its path; there is no item, for the database's details would pass for the message.
    std::string libraryGone;
  };
  // The item of a message: the .emlx item, or a placeholder (From, Date and Subject from the
  // database, flag 4) when the file is missing or holds no message; empty when there is
  // neither. An empty `fileId` is filled in (message_id, else the "UID:" id). `read`: the
  // message's file, located and read already. `filePath`: the file read, the file refused,
  // or, when none is there, the "N.emlx" the message would have.
  // `note` (may be null) receives what became of file and details. `form`: the form the item
  // will be written in, for a file read here.
  std::shared_ptr<IAsset> MakeAssetForMessage(int64_t messageRowId, std::string& filePath, std::string& fileId,
                                              MessageFile* read = nullptr, MessageNote* note = nullptr,
                                              MailForm form = MailForm::kNone);
  // The message number of a file id in this mailbox (its source mailbox for a label
  // mailbox); 0 when none matches.
  int64_t GetFileId(const std::string& fileId);

  std::shared_ptr<AppleMailDBStoreSQLITE> GetDBStore();
  // The store's Envelope Index connection and state database; null when gone or closed.
  sqlite3* GetEnvelopeIndexDB();
  // The store's shelf of statements of `db` when `db` is its connection, else null (`store` keeps it).
  static StatementShelf* EnvelopeStatements(const std::shared_ptr<AppleMailDBStoreSQLITE>& store, sqlite3* db);
  sqlite3* GetStateDB();

 private:
  std::atomic<int64_t> mailboxRowId_;
  std::atomic<int64_t> mailboxSource_{-1};
  std::atomic<bool> directoryMissing_{false};
  std::string indexDamage_;                               // guarded by the folder lock
  std::shared_ptr<AppleMailAssetFolderV1> mailboxFolder_;  // guarded by the folder lock
  // SetFolderFiles's, guarded by the folder lock; the directories as one string, each ended by
  // a NUL, those below the folder's directory by the part below it (a library of thousands of
  // mailboxes keeps them for the whole run).
  std::vector<std::string> unlistedFiles_;
  std::string folderFileDirectories_;
  bool folderFilesSorted_ = false;
  const std::weak_ptr<AppleMailDBStoreSQLITE> dbStore_;
};

// The bytes of a placeholder message: "From: " sender "\r\nDate: " date "\r\nSubject: "
// subject, no line break at the end. The sender and subject never carry a line break into
// the header (they become encoded words).
std::string BuildPlaceholderMessage(const std::string& senderName, const std::string& senderAddress,
                                    const std::string& subject, int64_t dateSent);

// The file id of a message without a message_id: "UID:" + CRC-32 of name, address and
// subject (each when present) + "|" + date sent + "|" + date received.
std::string MakeUIDFileId(const std::optional<std::string>& senderName, const std::optional<std::string>& senderAddress,
                          const std::optional<std::string>& subject, int64_t dateSent, int64_t dateReceived);

// CRC-32 (zlib, PKZIP) of UTF-8 text.
uint32_t TextCRC32(const std::string& text, uint32_t crc = 0);

}  // namespace CorvaneMIMEEngineCommon
