#pragma once
// The items of a PST folder: the rows of its contents table in table order, each opened as the
// PST item its message class names (or, when the class names none, its folder's kind). With
// read-ahead workers, the e-mail items of a source read-only are read and rendered ahead on
// them, in the same order and to the same result.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetBases.h"

namespace cvpst {
class table_impl;
}

namespace CorvaneMIMEEngineCommon {

class PSTAssetFolder;
class PSTAssetStore;
class PSTItemPreparer;
struct PSTReadAheadQueue;

class PSTAssetFolderIterator : public AssetIteratorBase {
 public:
  PSTAssetFolderIterator(PresenterPtr presenter, CancelablePtr cancelable, LoggerPtr logger,
                         std::shared_ptr<PSTAssetFolder> folder);
  ~PSTAssetFolderIterator() override;

  // The item at the current row (a new one on every call), or an empty result with status 2
  // where there is none. Errors of the PST layer while the message is read leave as exceptions:
  // the export counts that item as failed and goes on with the next.
  std::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // The next row; the end is taken afresh, so rows added meanwhile are visited too. A stop
  // of the walk's cancel while the node database is checked throws RunCanceled (as GetCurrent).
  void Increment() override;
  bool HasCurrent() override { return valid_; }
  // The folder's count; a folder not counted yet (-1) answers its contents table's rows.
  int32_t GetItemCount(uint64_t* count) override;
  // The items the walk reads: the table's rows less those that are no message of the folder,
  // and the messages the node database puts here that the table does not list (or, with no
  // table to read, all of them). Throws what keeps the table from being read when nothing
  // stands in for it, and PSTWalkStopped when the walk's cancel stops the check of its rows.
  uint64_t CountWalked();
  // The workers render the e-mail items in that form when it is text (MIME or mbox).
  void SetMailForm(MailForm form) override { mailForm_ = form; }

  // The item type a message of that class gets in a folder of that type (2 to 8).
  static int32_t ItemTypeFor(const std::wstring* messageClass, int32_t folderType);
  // The same for a message, by its PR_MESSAGE_CLASS.
  static int32_t ItemTypeOf(const PSTMessagePtr& message, int32_t folderType);

 private:
  class TableRead;
  void Step();
  std::shared_ptr<IAssetQueryResult> Current();
  // The folder's contents table; none for a folder without one, or for one whose table is
  // missing or cannot be read while the node database names its messages (instead_).
  std::shared_ptr<cvpst::table_impl> ContentsTable();
  // The messages walked after the table's rows: those it does not list, or with no table, all
  // the node database puts in the folder.
  const std::vector<uint32_t>& Unlisted(const std::shared_ptr<cvpst::table_impl>& table);
  // The current item as a worker prepared it; empty when no worker did (no workers, another
  // kind of item, a row that could not be queued), and the item is read here.
  std::shared_ptr<IAsset> TakePrepared(const std::shared_ptr<PSTAssetStore>& store,
                                       const std::shared_ptr<cvpst::table_impl>& table);
  // Queues the rows from the current one on while there is room.
  void FillReadAhead(PSTReadAheadQueue& ahead, const std::shared_ptr<cvpst::table_impl>& table);

  PresenterPtr presenter_;
  CancelablePtr cancelable_;
  LoggerPtr logger_;
  std::shared_ptr<PSTAssetFolder> folder_;
  const std::vector<uint32_t>* instead_ = nullptr;  // the folder's, in place of its table
  uint64_t row_ = 0;
  bool positioned_ = false;
  bool valid_ = false;
  bool aheadChecked_ = false;
  unsigned workers_ = 0;
  std::shared_ptr<PSTItemPreparer> preparer_;  // none without workers or for a writable file
  MailForm mailForm_ = MailForm::kNone;
};

}  // namespace CorvaneMIMEEngineCommon
