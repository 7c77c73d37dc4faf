#include "formats/DirectoryFileIterator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// Why the file at `path` gives no item.
std::string WhyUnreadable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "the file no longer exists";
  if (fs::is_symlink(status)) return "it is a symbolic link, which is not followed";
  if (!fs::is_regular_file(status)) return "it is not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "it could not be read";
}

}  // namespace

DirectoryFileIterator::DirectoryFileIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                             const LoggerPtr& logger, std::shared_ptr<IAssetFolder> folder,
                                             std::function<bool(const std::string&)> takes,
                                             std::function<std::shared_ptr<IAsset>(const std::string&)> read)
    : presenter_(presenter),
      cancelable_(cancelable),
      logger_(logger),
      folder_(std::move(folder)),
      takes_(std::move(takes)),
      read_(std::move(read)) {}

int32_t DirectoryFileIterator::First() {
  if (!started_) {
    started_ = true;
    Increment();
  }
  return lastError_;
}

void DirectoryFileIterator::Increment() {
  onItem_ = false;
  const std::string path = folder_->GetFolderPath();
  // The folder's directory was there when the source was read: one that is gone or cannot be
  // listed now is a folder not read, never an empty one.
  const auto listingFailed = [&](const std::string& how, const std::error_code& error) {
    if (lastError_ != 0) return;
    lastError_ = kResultFailed;
    lastErrorText_ = PathStringToWString(how + path + ": " + error.message());
  };
  if (!opened_) {
    opened_ = true;
    if (path.empty()) return;  // a folder of no directory of its own holds no files
    // Listed now, as the walk begins (not from what was listed when the source was opened).
    listing_ = ListDirectory(path);
    if (!listing_->opened) {
      const std::error_code error = listing_->error;
      listing_.reset();
      return listingFailed("", error);
    }
  }
  if (!listing_) return;
  if (gone_ > 0) {
    // The files counted when the source was opened that the listing no longer holds: each is
    // an item that fails with that reason, so the run's counts still add up to the source's.
    --gone_;
    onItem_ = gone_ > 0;
    if (onItem_) onGone_ = true;
    return;
  }
  if (atStart_) atStart_ = false;
  else if (at_ < listing_->entries.size()) ++at_;
  for (; at_ < listing_->entries.size(); ++at_) {
    const ListedEntry& entry = listing_->entries[at_];
    const std::string name = entry.Name();
    if (name.empty() || name[0] == '.') continue;
    if (!takes_(entry.path)) continue;
    // Directories named like items are folders, not items (a link is followed to see). A file
    // that has gone since it was listed stops here too and is reported by GetCurrent.
    std::error_code statusError;
    if (entry.IsFolder(statusError)) continue;
    onItem_ = true;
    ++listed_;
    return;
  }
  // The entries before a listing that stopped part way were walked; the rest are unknown.
  if (listing_->error) {
    listingFailed("the listing stopped part way, ", listing_->error);
    return;
  }
  const int64_t counted = folder_->GetItemCount();
  if (!goneCounted_ && counted > listed_) {
    goneCounted_ = true;
    gone_ = counted - listed_ + 1;  // the first is served at once below
    Increment();
  }
}

std::shared_ptr<IAssetQueryResult> DirectoryFileIterator::GetCurrent() {
  if (onGone_)
    return std::make_shared<UnreadableItemResult>(
        PathStringToWString(folder_->GetFolderPath()) +
        L": a file counted when the source was opened was gone when its folder was listed");
  std::shared_ptr<IAsset> asset;
  std::error_code ec;
  const std::string path = onItem_ ? listing_->entries[at_].path : std::string();
  // Only a regular file itself: a link could lead out of the source (or to a pipe), so it
  // is reported like an unreadable file rather than followed.
  if (onItem_ && fs::is_regular_file(fs::symlink_status(path, ec))) asset = read_(path);
  // An unreadable or vanished file is reported with its path, never handed on as an empty item.
  if (!asset) {
    if (!onItem_) return std::make_shared<NewAssetQueryResult>(nullptr, 0, "", kQueryStatusReadFailed);
    return std::make_shared<UnreadableItemResult>(PathStringToWString(path) + L": " +
                                                  PathStringToWString(WhyUnreadable(path)));
  }
  return std::make_shared<NewAssetQueryResult>(asset, 1, "", kQueryStatusRead);
}

int32_t DirectoryFileIterator::GetItemCount(uint64_t* out) {
  if (out) {
    const int64_t count = folder_->GetItemCount();
    *out = count > 0 ? static_cast<uint64_t>(count) : 0;
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
