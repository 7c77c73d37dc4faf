#pragma once
// The item iterator of the stores that keep one item per file in a directory: it stands on
// each file of the folder's directory that the folder takes (names beginning with "." and
// directories passed over) and reads the item when asked.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/model/AssetBases.h"
#include "formats/FormatSupport.h"

namespace CorvaneMIMEEngineCommon {

class DirectoryFileIterator : public AssetIteratorBase {
 public:
  // `takes` decides on a file's path; `read` makes its item (empty when it cannot be read).
  DirectoryFileIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger,
                        std::shared_ptr<IAssetFolder> folder, std::function<bool(const std::string&)> takes,
                        std::function<std::shared_ptr<IAsset>(const std::string&)> read);

  // Moves to the first file; non-zero when the folder's directory could not be listed (gone
  // since the source was opened, no permission), which GetLastErrorText says.
  int32_t First() override;
  // Non-zero once the directory could not be listed, at the start or part way.
  int32_t GetLastError() override { return lastError_; }
  std::wstring GetLastErrorText() override { return lastErrorText_; }
  // The item of the current file, size 1, status 0; status 2 without an item when the file
  // has gone, is no regular file or cannot be read.
  std::shared_ptr<IAssetQueryResult> GetCurrent() override;
  void Increment() override;
  bool HasCurrent() override { return onItem_; }
  // The folder's item count (0 when never counted).
  int32_t GetItemCount(uint64_t* out) override;

 private:
  PresenterPtr presenter_;
  CancelablePtr cancelable_;
  LoggerPtr logger_;
  std::shared_ptr<IAssetFolder> folder_;
  std::function<bool(const std::string&)> takes_;
  std::function<std::shared_ptr<IAsset>(const std::string&)> read_;
  // The directory's entries, listed as the walk begins; `at_` the one in hand.
  std::shared_ptr<const DirectoryListing> listing_;
  size_t at_ = 0;
  bool opened_ = false;
  bool atStart_ = true;
  bool onItem_ = false;
  bool started_ = false;
  // Files the folder's count (made when the source was opened) holds and the listing does
  // not: they went in between, and each is served as an item that cannot be read.
  int64_t listed_ = 0;
  int64_t gone_ = 0;
  bool goneCounted_ = false;
  bool onGone_ = false;
  int32_t lastError_ = 0;
  std::wstring lastErrorText_;
};

}  // namespace CorvaneMIMEEngineCommon
