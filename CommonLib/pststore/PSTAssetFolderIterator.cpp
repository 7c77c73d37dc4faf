#include "pststore/PSTAssetFolderIterator.h"

#include <algorithm>

#include "core/runtime/ErrorStream.h"
#include "core/runtime/ReadAhead.h"
#include "pststore/PSTAssetFolder.h"
#include "pststore/PSTAssetStore.h"
#include "pststore/PSTAssets.h"
#include "pststore/PSTItemKinds.h"
#include "pststore/PSTItemPreparer.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ltp/table.h"
#include "pst/ndb/database.h"
#include "pst/ndb/ndb_types.h"
#include "pst/ndb/node.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// A plain sub-folder (one without a known container class) holds mail.
int32_t ItemTypeForFolder(int32_t folderType) {
  const PSTItemKind* kind =
      PSTItemKindOfFolderType(folderType == kFolderTypeSubFolder ? int32_t{kFolderTypeMail} : folderType);
  return kind ? kind->itemType : kAssetTypeOtherPST;
}

template <class Item>
std::shared_ptr<IAsset> Make(const std::shared_ptr<PSTAssetStore>& store, const PSTMessagePtr& message,
                             uint64_t faultsBefore) {
  auto item = std::make_shared<Item>(store, message);
  if (PSTBlockFaultsOnThisThread() != faultsBefore) item->MarkIncomplete();
  return item;
}

// Incomplete when a block read since `faultsBefore` (opening the message, reading the item's
// texts) had a wrong CRC.
std::shared_ptr<IAsset> MakeItem(int32_t itemType, const std::shared_ptr<PSTAssetStore>& store,
                                 const PSTMessagePtr& message, uint64_t faultsBefore) {
  switch (itemType) {
    case kAssetTypeEmail: return Make<PSTEmailAsset>(store, message, faultsBefore);
    case kAssetTypeCalendarEvent: return Make<PSTCalendarAsset>(store, message, faultsBefore);
    case kAssetTypeContact: return Make<PSTContactAsset>(store, message, faultsBefore);
    case kAssetTypeJournal: return Make<PSTJournalAsset>(store, message, faultsBefore);
    case kAssetTypeNote: return Make<PSTNoteAsset>(store, message, faultsBefore);
    case kAssetTypeTask: return Make<PSTTaskAsset>(store, message, faultsBefore);
    default: return Make<GenericPSTAsset>(store, message, faultsBefore);
  }
}

std::shared_ptr<IAssetQueryResult> EmptyResult() {
  return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), kQueryStatusReadFailed);
}

}  // namespace

PSTAssetFolderIterator::PSTAssetFolderIterator(PresenterPtr presenter, CancelablePtr cancelable, LoggerPtr logger,
                                               std::shared_ptr<PSTAssetFolder> folder)
    : presenter_(std::move(presenter)),
      cancelable_(std::move(cancelable)),
      logger_(std::move(logger)),
      folder_(std::move(folder)) {}

PSTAssetFolderIterator::~PSTAssetFolderIterator() {
  if (preparer_) preparer_->EndWalk(this);
}

int32_t PSTAssetFolderIterator::ItemTypeFor(const std::wstring* messageClass, int32_t folderType) {
  if (const PSTItemKind* kind = messageClass ? PSTItemKindOfMessageClass(*messageClass) : nullptr)
    return kind->itemType;
  return ItemTypeForFolder(folderType);
}

int32_t PSTAssetFolderIterator::ItemTypeOf(const PSTMessagePtr& message, int32_t folderType) {
  const cvpst::property_bag& bag = message->get_property_bag();
  if (!bag.prop_exists(cvpst::pr_message_class)) return ItemTypeFor(nullptr, folderType);
  const std::wstring messageClass = cvpst::read_prop<std::wstring>(bag, cvpst::pr_message_class);
  return ItemTypeFor(&messageClass, folderType);
}

// Damaged blocks or pages met while reading the folder's contents table belong to the
// folder, not to the item whose row was being read.
class PSTAssetFolderIterator::TableRead {
 public:
  explicit TableRead(PSTAssetFolder* folder) : folder_(folder), start_(PSTBlockFaultsOnThisThread()) {}
  ~TableRead() {
    if (folder_ && PSTBlockFaultsOnThisThread() != start_) folder_->NoteTableFault();
  }
  TableRead(const TableRead&) = delete;
  TableRead& operator=(const TableRead&) = delete;

 private:
  PSTAssetFolder* folder_;
  uint64_t start_;
};

std::shared_ptr<cvpst::table_impl> PSTAssetFolderIterator::ContentsTable() {
  if (!folder_ || !folder_->OpenPSTFolder()) return nullptr;
  if (instead_) return nullptr;
  TableRead watch(folder_.get());
  try {
    return folder_->OpenPSTFolder()->get_contents_table();
  } catch (const cvpst::key_not_found<cvpst::node_id>& e) {
    // nothing lost: a folder without a contents table (a search folder) holds no items; one
    // that counts items, or whose messages the node database holds, has lost only its table.
    if (folder_->GetItemCount() <= 0 && !folder_->NodeDatabaseHoldsMessages(cancelable_)) return nullptr;
    instead_ = folder_->MessagesInPlaceOfTable(e.what(), cancelable_);
    if (!instead_) throw;
    return nullptr;
  } catch (const std::exception& e) {
    // The node database names the folder's messages: they are walked in place of the table.
    instead_ = folder_->MessagesInPlaceOfTable(e.what(), cancelable_);
    if (!instead_) throw;
    return nullptr;
  }
}

const std::vector<uint32_t>& PSTAssetFolderIterator::Unlisted(const std::shared_ptr<cvpst::table_impl>& table) {
  return table ? folder_->MessagesOnlyInNodeDatabase(table, cancelable_) : *instead_;
}

void PSTAssetFolderIterator::Increment() {
  // A stop while the node database is asked about the folder is the run's stop, not damage.
  try {
    Step();
  } catch (const PSTWalkStopped&) {
    valid_ = false;
    throw RunCanceled();
  }
}

void PSTAssetFolderIterator::Step() {
  valid_ = false;
  std::shared_ptr<cvpst::table_impl> table = ContentsTable();
  if (!table && !instead_) return;
  if (!positioned_) {
    positioned_ = true;
    row_ = 0;
  } else {
    ++row_;
  }
  {
    TableRead watch(folder_.get());
    // The messages the table leaves out and the node database holds come after its rows;
    // rows that are no message of this folder are stepped over (the folder names them).
    const uint64_t rows = table ? table->size() : 0;
    const uint64_t unlisted = Unlisted(table).size();
    while (row_ < rows && folder_->RowLeftOut(row_)) ++row_;
    valid_ = row_ < rows + unlisted;
  }
  // A walk past the last row lets the folder forget its contents table: the store keeps every
  // folder for the whole run, and the table holds each block of rows it has read. A source
  // read-only has nothing in it to lose; the table is read again if the folder is walked again.
  if (!valid_ && table) {
    auto store = std::dynamic_pointer_cast<PSTAssetStore>(folder_->GetAssetStore());
    if (store && !store->IsWritable()) folder_->OpenPSTFolder()->close_contents_table();
  }
}

std::shared_ptr<IAssetQueryResult> PSTAssetFolderIterator::GetCurrent() {
  try {
    return Current();
  } catch (const PSTWalkStopped&) {
    throw RunCanceled();
  }
}

std::shared_ptr<IAssetQueryResult> PSTAssetFolderIterator::Current() {
  std::shared_ptr<cvpst::table_impl> table = positioned_ ? ContentsTable() : nullptr;
  if (!table && !instead_) return EmptyResult();
  const uint64_t rows = table ? table->size() : 0;
  const std::vector<cvpst::node_id>& unlisted = Unlisted(table);
  if (row_ >= rows + unlisted.size()) return EmptyResult();
  auto store = std::dynamic_pointer_cast<PSTAssetStore>(folder_->GetAssetStore());
  if (!store) return EmptyResult();
  // Between items nothing here holds a place inside the node or block tree: a long walk keeps
  // its memory bounded instead of ending up with both whole trees loaded.
  if (PSTFilePtr file = store->GetPSTFile()) file->get_db()->release_clean_pages(kPSTPagesReadBetweenReleases);
  std::shared_ptr<IAsset> item = row_ < rows ? TakePrepared(store, table) : nullptr;
  if (!item) {
    cvpst::node_id id = 0;
    if (row_ < rows) {
      TableRead watch(folder_.get());
      id = table->get_row_id(row_);
    } else {
      id = unlisted[row_ - rows];
    }
    const uint64_t faults = PSTBlockFaultsOnThisThread();
    const std::shared_ptr<cvpst::folder>& pstFolder = folder_->OpenPSTFolder();
    PSTMessagePtr message = cvpst::message::open(pstFolder->get_db()->lookup_node(id), pstFolder, 0, cancelable_);
    item = MakeItem(ItemTypeOf(message, folder_->GetFolderType()), store, message, faults);
  }
  return std::make_shared<NewAssetQueryResult>(std::move(item), 1, std::string(), kQueryStatusRead);
}

std::shared_ptr<IAsset> PSTAssetFolderIterator::TakePrepared(const std::shared_ptr<PSTAssetStore>& store,
                                                             const std::shared_ptr<cvpst::table_impl>& table) {
  if (!aheadChecked_) {
    aheadChecked_ = true;
    workers_ = ReadAheadWorkers();
    if (workers_ > 0) preparer_ = store->GetItemPreparer();
  }
  PSTReadAheadQueue* ahead = preparer_ ? preparer_->QueueFor(this, workers_) : nullptr;
  if (!ahead) return nullptr;
  // Items stepped over without being asked for were prepared for nothing.
  while (!ahead->ready.empty() && ahead->ready.front().at.row < row_) ahead->ready.pop_front();
  if (ahead->ready.empty()) {
    while (!ahead->queued.empty() && ahead->queued.front().second <= row_) {
      ahead->queued.pop_front();
      ahead->batches.DropFront();
    }
    FillReadAhead(*ahead, table);
    if (ahead->queued.empty() || ahead->queued.front().first > row_) return nullptr;
    ahead->queued.pop_front();
    for (PreparedPSTItem& item : ahead->batches.Take())
      if (item.at.row >= row_) ahead->ready.push_back(std::move(item));
  }
  FillReadAhead(*ahead, table);
  if (ahead->ready.empty() || ahead->ready.front().at.row != row_) return nullptr;
  PreparedPSTItem item = std::move(ahead->ready.front());
  ahead->ready.pop_front();
  if (!item.readErrors.empty()) WriteErrorText(item.readErrors);
  if (item.failure) std::rethrow_exception(item.failure);  // as reading the item here would have thrown
  if (!item.mail) return nullptr;
  return std::make_shared<PSTEmailAsset>(store, item.at.nodeId, std::move(item.prepared), cancelable_);
}

void PSTAssetFolderIterator::FillReadAhead(PSTReadAheadQueue& ahead, const std::shared_ptr<cvpst::table_impl>& table) {
  // A canceled run prepares nothing more ahead; what the walk is asked for is read here.
  if (cancelable_ && cancelable_->IsCanceled()) {
    ahead.batches.Stop();
    ahead.stopped = true;
    return;
  }
  const int32_t folderType = folder_->GetFolderType();
  const uint64_t end = table->size();
  uint64_t next = std::max(row_, ahead.nextRow);
  while (next < end && ahead.batches.HasRoom()) {
    // A walk's first batches are small and grow: the first is read here while the workers
    // start, and the next are ready sooner.
    const size_t batchItems = std::clamp<size_t>(ahead.rowsQueued, 1, PSTReadAheadQueue::kBatchItems);
    std::vector<PSTRow> rows;
    TableRead watch(folder_.get());
    for (; next < end && rows.size() < batchItems; ++next) {
      try {
        rows.push_back({next, table->get_row_id(next)});
      } catch (const std::exception&) {
        break;  // nothing lost: the walk reads that row itself and reports what is wrong with it
      }
    }
    if (rows.empty()) break;
    ahead.queued.emplace_back(rows.front().row, rows.back().row + 1);
    ahead.nextRow = rows.back().row + 1;
    ahead.rowsQueued += rows.size();
    // The queue belongs to the preparer and ends before it: its jobs need no hold on it.
    ahead.batches.Push(
        [preparer = preparer_.get(), rows = std::move(rows), folderType, form = mailForm_, cancel = cancelable_] {
          return preparer->Prepare(rows, folderType, form, cancel);
        },
        [](const std::vector<PreparedPSTItem>& items) {
          size_t bytes = 0;
          for (const PreparedPSTItem& item : items) bytes += item.prepared.text.size();
          return bytes;
        });
  }
}

uint64_t PSTAssetFolderIterator::CountWalked() {
  std::shared_ptr<cvpst::table_impl> table = folder_ ? ContentsTable() : nullptr;
  if (!table) return instead_ ? instead_->size() : 0;
  TableRead watch(folder_.get());
  const uint64_t unlisted = folder_->MessagesOnlyInNodeDatabase(table, cancelable_).size();
  return table->size() - folder_->RowsLeftOut() + unlisted;
}

int32_t PSTAssetFolderIterator::GetItemCount(uint64_t* count) {
  if (!count) return 0;
  const int64_t folderCount = folder_ ? folder_->GetItemCount() : 0;
  *count = folderCount >= 0 ? static_cast<uint64_t>(folderCount) : 0;
  // Items the table left out and the node database holds are walked too.
  try {
    const uint64_t walked = CountWalked();
    if (walked > *count || instead_ || folderCount < 0) *count = walked;
  } catch (const PSTWalkStopped&) {
    // nothing lost: the count only sizes the progress, and the stop is heeded before the
    // next item is read (the walk's own check throws it again as the run's stop).
  } catch (const std::exception&) {
    // nothing lost: the count only sizes the progress; the walk reads the table itself and
    // names what keeps it from being read.
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
