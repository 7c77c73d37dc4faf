#include "pststore/PSTItemPreparer.h"

#include <utility>

#include "core/runtime/ErrorStream.h"
#include "pststore/PSTAssetFolderIterator.h"
#include "pst/messaging/messaging.h"
#include "pst/ndb/database.h"

namespace CorvaneMIMEEngineCommon {

PSTItemPreparer::PSTItemPreparer(std::function<cvpst::shared_db_ptr()> openHandle, const cvpst::shared_db_ptr& own,
                                 bool unicode, int codePage)
    : openHandle_(std::move(openHandle)), own_(own), unicode_(unicode), codePage_(codePage) {}

cvpst::shared_db_ptr PSTItemPreparer::Borrow(bool& own) {
  own = false;
  if (std::this_thread::get_id() == walkThread_.load(std::memory_order_relaxed)) {
    if (cvpst::shared_db_ptr db = own_.lock()) {
      own = true;
      return db;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      cvpst::shared_db_ptr db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  try {
    return openHandle_();
  } catch (const std::exception&) {
    // nothing lost: without a handle of its own the worker prepares nothing, and the walk
    // reads each of those items on its own thread, where a failure is the item's.
    return nullptr;
  }
}

void PSTItemPreparer::Return(cvpst::shared_db_ptr db) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(db));
}

std::vector<PreparedPSTItem> PSTItemPreparer::Prepare(const std::vector<PSTRow>& rows, int32_t folderType,
                                                      MailForm form, const CancelablePtr& cancel) {
  std::vector<PreparedPSTItem> items(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) items[i].at = rows[i];
  bool own = false;
  cvpst::shared_db_ptr db = Borrow(own);
  if (!db) return items;
  for (PreparedPSTItem& item : items) {
    // A stopped run writes none of these: they are left as not prepared.
    if (cancel && cancel->IsCanceled()) break;
    // Between items nothing holds a place in this handle's trees: its memory stays bounded.
    db->release_clean_pages(kPSTPagesReadBetweenReleases);
    ErrorTextCapture capture;
    try {
      const uint64_t faults = PSTBlockFaultsOnThisThread();
      PSTMessagePtr message =
          cvpst::message::open(db->lookup_node(static_cast<cvpst::node_id>(item.at.nodeId)), nullptr, 0, cancel);
      if (PSTAssetFolderIterator::ItemTypeOf(message, folderType) == kAssetTypeEmail) {
        // The outputs that write MIME name a file after each item, the others none: the title
        // is made ahead for the first, and for a walk that does not know its output unless on
        // the walk's thread, which would have to make it anyway if asked.
        const bool title = form == MailForm::kMIME || (form == MailForm::kNone && !own);
        item.prepared = PreparePSTMail(message, form, title, unicode_, codePage_);
        // Opening the message read blocks too: one with a wrong CRC makes the item incomplete.
        if (PSTBlockFaultsOnThisThread() != faults) item.prepared.incomplete = true;
        item.mail = true;
      }
    } catch (...) {
      // Rethrown by the walk when it takes this item, as reading it there would have thrown.
      item.failure = std::current_exception();
    }
    item.readErrors = capture.Take();
  }
  if (!own) Return(std::move(db));
  return items;
}

PSTReadAheadQueue* PSTItemPreparer::QueueFor(const void* walk, unsigned workers) {
  if (workers == 0) return nullptr;
  walkThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (!queue_ || queue_->workers != workers || (queue_->stopped && queue_->walk != walk))
    queue_ = std::make_unique<PSTReadAheadQueue>(workers);
  if (queue_->walk != walk) {
    queue_->Clear();
    queue_->walk = walk;
  }
  return queue_.get();
}

void PSTItemPreparer::EndWalk(const void* walk) {
  if (!queue_ || queue_->walk != walk) return;
  queue_->Clear();
  queue_->walk = nullptr;
}

}  // namespace CorvaneMIMEEngineCommon
