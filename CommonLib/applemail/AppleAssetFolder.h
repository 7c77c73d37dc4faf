#pragma once
// The folders of the Apple Mail libraries that keep their mailboxes as plain directories (no
// Envelope Index). AppleAssetFolder is a container (the root and every directory that leads to
// mailboxes); AppleMailAssetFolderV1 is a version-1 mailbox, whose messages are the ".emlx"
// files of its "Messages" directory; AppleMailAssetFolderV2 is a version-2 mailbox, whose
// messages lie in every "Messages" directory below its UUID-named child. The iterator serves
// both mailbox kinds. Nothing here writes: these folders are sources only.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetBases.h"
#include "core/model/AssetFolderBase.h"
#include "formats/MBOXAssetFolder.h"

namespace CorvaneMIMEEngineCommon {

class AppleAssetFolder : public AssetFolderBase {
 public:
  // An empty display name is taken from the last component of `path`.
  AppleAssetFolder(const std::wstring& displayName, const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                   std::weak_ptr<IAssetFolderMutable> parent);

  // Mode 0: a walk that yields nothing (a container holds folders, not messages), so that
  // exporting it is a success; any other mode: none.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;

  // Throws std::runtime_error: these folders never name files.
  virtual std::wstring MapFileName(const std::shared_ptr<IAsset>& asset);
  // The path's extension is ".emlx", any case.
  virtual bool ShouldHandleThisFile(const std::string& path);

  // The library folder with links resolved, as the owning store saw it when it opened; the
  // folder's own directory (resolved) when it has no such store. Files are read only from
  // inside it.
  std::string LibraryRoot();
};

class AppleMailAssetFolderV1 : public AppleAssetFolder {
 public:
  // Type 4 (mail); the messages lie in "<path>/Messages".
  AppleMailAssetFolderV1(const std::wstring& displayName, const std::string& path,
                         std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent);

  // Counts the ".emlx" entries (not "._" names, not directories) of the message directories;
  // a messages folder that cannot be read (a link out of the library, no permission) makes
  // the mailbox one not read, with the reason. Always 0.
  int32_t UpdateItemCount() override;
  // Mode 0: a new iterator; any other mode: none.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // 0 and a new item when `itemId` names a regular file below this folder's directory (both
  // resolved, compared component by component) and inside the library; else 2.
  int32_t RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& reserved1,
                        const std::shared_ptr<void>& reserved2, std::shared_ptr<IAsset>& out) override;

  std::vector<std::string> GetMessageDirectories();
  // The ".emlx" files of its message directories; a mailbox not read names them as not read.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;

  // What of the mailbox's folder is not read (an mbox file beside its "Messages" folder):
  // the export names it as a warning.
  std::wstring GetReadWarning() override;
  void SetReadWarning(const std::wstring& warning);

 protected:
  // Counts over the current message directories; the caller holds the folder lock.
  void CountMessages();
  // Keeps the message directories, in their order (the caller holds the folder lock).
  void SetMessageDirectories(const std::vector<std::string>& directories);

  // The message directories, kept for the folder's walk. Held compactly, as a library of
  // thousands of mailboxes keeps dozens of long paths per mailbox for the whole run: one
  // string, each directory ended by a NUL, one below this folder's directory as the part after
  // it behind a byte 1 (no path holds either byte).
  std::string messageDirectories_;  // guarded by the folder lock
  std::wstring readWarning_;                     // guarded by the folder lock
};

class AppleMailAssetFolderV2 : public AppleMailAssetFolderV1 {
 public:
  using AppleMailAssetFolderV1::AppleMailAssetFolderV1;

  // Finds the message directories below the first UUID-named child again, then counts.
  int32_t UpdateItemCount() override;

  // Appends every "Messages" directory at or below `path`, not entering "Attachments" or a
  // "Messages" directory; symbolic links are not followed, and the walk stops `maxDepth` deep.
  static void CollectMessageDirectories(const std::string& path, std::vector<std::string>& list, int maxDepth);
  // 36 characters with "-" at positions 8 and 13.
  static bool IsUUIDName(const std::string& name);
};

// A mailbox kept as one mbox file ("Name.mbox/mbox") beside the .emlx mailboxes of a library
// read through its folders (a mailbox imported or restored from an archive). Counted and walked
// in messages, as the library's other mailboxes are.
class AppleMailMboxFileMailbox : public MBOXAssetFolder {
 public:
  AppleMailMboxFileMailbox(const std::wstring& displayName, const std::string& path,
                           std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent);
  // `package` false: `path` is the mbox file itself (one found loose in a source).
  AppleMailMboxFileMailbox(const std::wstring& displayName, const std::string& path,
                           std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                           bool package);

  // Why the file is read apart from where a library keeps its messages (an mbox file beside a
  // mailbox's "Messages" folder): the export names it as a warning.
  std::wstring GetReadWarning() override;
  void SetReadWarning(const std::wstring& warning);

  // The messages of the file: its lines that begin with "From ". A file that cannot be read
  // counts as empty, with an error line, and its reason is kept for the run's count. Always 0.
  int32_t UpdateItemCount() override { return CountMessages(nullptr); }
  // The same, `cancel` (may be empty) asked between the file's blocks: the opening's stop ends a
  // long count, the count then unknown (-1) with no reason (no fault of the file); answers
  // kResultCancelled then, else 0.
  int32_t CountMessages(const CancelablePtr& cancel);
  // Mode 0: the mbox walk, each message of size 1; any other mode: none.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;

  // `directory` holds a file "mbox" that is a regular file inside `canonicalRoot` and an mbox
  // file (its first line a "From " line, or empty).
  static bool HoldsMboxFile(const std::filesystem::path& directory, const std::string& canonicalRoot);
  // Its count, which is in messages already; -1 with the reason when it could not be counted.
  int64_t CountItemsForRun(const CancelablePtr& cancel, std::string& error) override;

 private:
  std::wstring readWarning_;  // guarded by the folder lock
  std::string countError_;    // why the last count failed; guarded by the folder lock
};

class AppleMailAssetFolderV1Iterator : public IAssetIterator {
 public:
  AppleMailAssetFolderV1Iterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                 const LoggerPtr& logger, std::shared_ptr<AppleMailAssetFolderV1> folder);

  // The first call takes a copy of the message directories and moves to the first message;
  // later calls do nothing. Always 0.
  int32_t First() override;
  // Non-zero once a messages folder could not be read during the walk; the text says which.
  int32_t GetLastError() override { return lastError_; }
  std::wstring GetLastErrorText() override { return lastErrorText_; }
  // A new item for the current file, size 1, status 0; no item and status 2 when there is no
  // current file or it is no longer a regular file inside the library.
  std::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // To the next ".emlx" entry whose name does not begin with "." and that is no directory
  // (a link or a pipe is an item that fails with its reason); a messages folder that cannot
  // be read sets the last error. After the last entry, one failed item for each file counted
  // when the source was opened that the walk no longer met.
  void Increment() override;
  bool HasCurrent() override { return hasItem_; }
  // The folder's count (0 while it is uncounted); always 0.
  int32_t GetItemCount(uint64_t* out) override;

 private:
  bool OpenNextDirectory();
  void Refused(const std::string& why);

  PresenterPtr presenter_;
  CancelablePtr cancelable_;
  LoggerPtr logger_;
  std::shared_ptr<AppleMailAssetFolderV1> folder_;
  std::string libraryRoot_;
  std::vector<std::string> directories_;
  size_t position_ = 0;
  std::filesystem::directory_iterator walk_;
  bool walkOpen_ = false;
  bool firstStep_ = true;
  bool hasItem_ = false;
  bool started_ = false;
  // Message files the folder's count (made when the source was opened) holds and the walk
  // did not meet: they went in between, and each is served as an item that cannot be read.
  int64_t walked_ = 0;
  int64_t gone_ = 0;
  bool goneCounted_ = false;
  bool onGone_ = false;
  int32_t lastError_ = 0;
  std::wstring lastErrorText_;
};

}  // namespace CorvaneMIMEEngineCommon
