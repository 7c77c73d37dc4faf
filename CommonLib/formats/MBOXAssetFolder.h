#pragma once
// One mail folder of an MBOX store or mailbox archive: one mbox data file that messages are
// appended to and read back from. A plain folder's data file is its path; a package folder's
// data file is the file "mbox" inside its path.
#include <memory>
#include <string>

#include "core/model/AssetBases.h"
#include "core/model/AssetFolderBase.h"
#include "formats/FormatSupport.h"
#include "core/io/DataStream.h"

namespace CorvaneMIMEEngineCommon {

class CVLineReader;
struct MBOXDataFile;

class MBOXAssetFolder : public AssetFolderBase {
 public:
  // An empty display name is taken from the path's last component without its extension
  // ("d/Inbox.mbox" gives "Inbox"). Type 4 with a live parent, else 9.
  MBOXAssetFolder(const std::string& path, const std::wstring& displayName, bool package,
                  std::weak_ptr<IAssetStoreMutable> store,
                  std::weak_ptr<IAssetFolderMutable> parent, bool flag);
  ~MBOXAssetFolder() override;

  // The data file's size in bytes (progress over an mbox folder runs in bytes); a missing
  // data file, or one that is a directory, leaves the count as it was. Always 0.
  int32_t UpdateItemCount() override;
  // Its data file.
  void ClaimSourceFiles(ISourceFileClaims& claims) override;
  // The messages of its data file (CountMboxMessages), its count being bytes; 0 when the file is
  // not there or is no regular file.
  int64_t CountItemsForRun(const CancelablePtr& cancel, std::string& error) override;
  // Mode 0 only.
  std::shared_ptr<IAssetIterator> CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                      const CancelablePtr& cancelable,
                                                      const LoggerPtr& logger) override;
  // Finds or makes the child named by the safe ASCII form of `name` and creates its data file;
  // a name whose safe form another name's folder has gets a mailbox of its own,
  // "<safe name> (n)", and is shown under that name.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name,
                                                         int32_t folderType,
                                                         const std::string& uid) override;
  // The child made for `name`; never one made for another name that its safe form matches.
  std::shared_ptr<IAssetFolderMutable> FindSubFolderByNameMutable(const std::wstring& name) override;
  bool BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                      const PresenterPtr& presenter, const LoggerPtr& logger) override;
  void EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                    const PresenterPtr& presenter, const LoggerPtr& logger) override;
  // Appends an e-mail as an mbox entry: code 0, or 3 when the data file cannot be opened or
  // the entry cannot be written. Other kinds go to the store's default folder for them.
  AssetWriteResult AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                            const LoggerPtr& logger, const CancelablePtr& cancelable,
                            const std::string& itemId) override;

  // Builds (does not attach) a child folder at basePath + ".mbox"; a package in a mailbox
  // archive (store type 1).
  virtual std::shared_ptr<MBOXAssetFolder> NewChildFolder(const std::string& basePath,
                                                          const std::wstring& displayName,
                                                          std::weak_ptr<IAssetStoreMutable> store,
                                                          std::weak_ptr<IAssetFolderMutable> parent,
                                                          bool flag);
  // Throws std::runtime_error: an mbox folder is one file, not one file per item.
  virtual std::wstring MapFileName(const std::shared_ptr<IAsset>& asset);
  // True for a ".mbox" extension, any case.
  virtual bool ShouldHandleThisFile(const std::string& path);

  // Opens the data file for appending (creating it and its folders). Only a bounded number
  // of data files stay open in the process at once: the least recently used are closed and
  // reopened on their next write. False (logged) when it cannot be opened.
  bool OpenDataFile(const LoggerPtr& logger);
  // The store's folder ("" without a store): a data file's missing folders are made inside it.
  std::string StoreLocation();

  const std::string& GetDataFilePath() const { return dataFilePath_; }
  bool IsPackage() const { return package_; }

 protected:
  // A folder whose data file is `dataFilePath` (not derived from the path).
  MBOXAssetFolder(const std::string& path, const std::wstring& displayName, const std::string& dataFilePath,
                  std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                  bool flag);

 private:
  MBOXAssetFolder(const std::string& path, const std::wstring& displayName, const std::string& dataFilePath,
                  bool package, std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                  bool flag);

  const std::string dataFilePath_;
  const bool package_;
  std::shared_ptr<MBOXDataFile> dataFile_;
  RequestedFolders requested_;
};

// The messages of the mbox file at `path`: its lines that begin with "From ". -1 when it cannot
// be read whole (`error` says why) or when `cancel` (may be empty) stops the count, which it asks
// between the file's blocks (error left empty).
int64_t CountMboxMessages(const std::string& path, std::string& error, const CancelablePtr& cancel = nullptr);

// Cuts an mbox data file into messages: a message is the lines after a "From " line up to
// the next one, each ended by "\n" (whatever the file used). Empty entries are passed over.
class MBOXAssetFolderIterator : public AssetIteratorBase {
 public:
  MBOXAssetFolderIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                          const LoggerPtr& logger, std::shared_ptr<MBOXAssetFolder> folder);
  ~MBOXAssetFolderIterator() override;

  // A new MBOXEmailAsset of the current message, its size in bytes, status 0; after a read
  // error of the data file one result without an item and status 2.
  std::shared_ptr<IAssetQueryResult> GetCurrent() override;
  void Increment() override;
  bool HasCurrent() override { return onItem_; }
  // Moves to the first message; non-zero when the data file, there when the folder was
  // counted, is gone (GetLastErrorText says which).
  int32_t First() override;
  // Non-zero as well once the data file ended before the size it had when the walk began
  // (cut short meanwhile): the text names it with the messages read.
  int32_t GetLastError() override { return lastError_; }
  std::wstring GetLastErrorText() override { return lastErrorText_; }
  // The folder's item count (the data file's size; 0 when never counted).
  int32_t GetItemCount(uint64_t* out) override;

 private:
  bool OpenReader();
  // Reads one line onto the message; false at the end of the data (the bytes of an
  // unterminated last line are then on the message).
  bool ReadLineOntoMessage();

  PresenterPtr presenter_;
  CancelablePtr cancelable_;
  LoggerPtr logger_;
  std::shared_ptr<MBOXAssetFolder> folder_;
  std::shared_ptr<CVFileData> input_;
  std::unique_ptr<CVLineReader> reader_;
  bool loneCRIsText_ = false;  // the message in hand has lines that end in LF: a CR alone is text
  bool lineEndsKnown_ = false;  // its first line was read, whose end tells which
  std::string message_;
  std::string separator_;      // the separator line of the entry in message_ (none before the first)
  std::string nextSeparator_;  // the one read last, which begins the next entry
  uint64_t entryNumber_ = 0;
  std::unique_ptr<CVDataLock<CVDataStreamOut>> messageSink_;  // writes onto message_
  std::string openError_;  // why a data file that is there could not be opened
  bool opened_ = false;
  bool atEnd_ = false;
  bool onItem_ = false;
  bool onError_ = false;
  bool started_ = false;
  int64_t entriesRead_ = 0;
  int32_t lastError_ = 0;
  std::wstring lastErrorText_;
};

}  // namespace CorvaneMIMEEngineCommon
