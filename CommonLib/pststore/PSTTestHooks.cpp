#include "pststore/PSTTestHooks.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ndb/database.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// The bytes the disk still takes, shared by the files of one run.
struct Budget {
  std::mutex mutex;
  uint64_t left = 0;
};

// The file layer on a disk that fills up: the bytes that grow the file draw on the budget.
class BudgetedFile : public cvpst::file {
 public:
  BudgetedFile(const std::string& path, std::shared_ptr<Budget> budget)
      : cvpst::file(path, false), budget_(std::move(budget)) {}
  size_t write(const std::vector<unsigned char>& buffer, cvpst::ulonglong location) override {
    Draw(location + buffer.size());
    return cvpst::file::write(buffer, location);
  }
  void grow(cvpst::ulonglong location, cvpst::ulonglong bytes) override {
    Draw(location + bytes);
    cvpst::file::grow(location, bytes);
  }

 private:
  // The bytes by which a file reaching `end` grows, from the budget.
  void Draw(cvpst::ulonglong end) {
    const cvpst::ulonglong have = size();
    if (end <= have) return;
    const cvpst::ulonglong growth = end - have;
    cvpst::ulonglong allowed = growth;
    {
      std::lock_guard<std::mutex> guard(budget_->mutex);
      allowed = std::min<cvpst::ulonglong>(growth, budget_->left);
      budget_->left -= allowed;
    }
    // What the file layer does with a write the disk takes in part: nothing of it stays, and
    // the refusal gives the system's reason.
    if (allowed != growth) throw cvpst::system_write_error(ENOSPC);
  }

  std::shared_ptr<Budget> budget_;
};

class PSTTestHooks final : public PSTWriteWrapper {
 public:
  PSTTestHooks(int64_t failingItem, uint64_t writableBytes) : failingItem_(failingItem) {
    if (writableBytes > 0) {
      budget_ = std::make_shared<Budget>();
      budget_->left = writableBytes;
    }
  }
  std::shared_ptr<cvpst::file> OpenForWriting(const std::string& path) override {
    if (budget_) return std::make_shared<BudgetedFile>(path, budget_);
    return std::make_shared<cvpst::file>(path, false);
  }
  void ItemFilled() override {
    if (failingItem_ > 0 && ++itemsSeen_ == failingItem_) throw std::runtime_error("injected conversion failure");
  }

 private:
  const int64_t failingItem_;
  std::atomic<int64_t> itemsSeen_{0};
  std::shared_ptr<Budget> budget_;
};

}  // namespace

std::shared_ptr<PSTWriteWrapper> MakePSTTestHooks(int64_t failingItem, uint64_t writableBytes) {
  if (failingItem <= 0 && writableBytes == 0) return nullptr;
  return std::make_shared<PSTTestHooks>(failingItem, writableBytes);
}

}  // namespace CorvaneMIMEEngineCommon
