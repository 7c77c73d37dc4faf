#include "formats/MBOXAssetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include "core/text/AsciiCase.h"
#include "core/io/CVFileSystem.h"
#include "core/io/LineReader.h"
#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "core/model/WrittenCode.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXEmailAsset.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// Appends to one data file through a buffer that holds a whole entry of the usual size, so an
// entry (its separator line, the message and the empty line after it) reaches the file in one
// write, and counts what it wrote: where the next entry begins is known without asking the
// system. A write the system refuses fails the stream (badbit), the reason kept in Error().
class AppendFileBuffer : public std::streambuf {
 public:
  AppendFileBuffer() = default;
  AppendFileBuffer(const AppendFileBuffer&) = delete;
  AppendFileBuffer& operator=(const AppendFileBuffer&) = delete;
  ~AppendFileBuffer() override { Close(); }

  // Opens `path` for appending (made when missing) and tells what was opened in `opened`;
  // false with errno set when it cannot be opened.
  bool Open(const std::string& path, struct stat& opened) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    if (::fstat(fd_, &opened) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      errno = error;
      return false;
    }
    end_ = static_cast<uint64_t>(opened.st_size);
    error_ = 0;
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    setp(buffer_.get(), buffer_.get() + kBufferBytes);
    return true;
  }
  // Writes what is held (unless a write failed) and closes the file.
  void Close() {
    if (fd_ < 0) return;
    if (error_ == 0) sync();
    ::close(fd_);
    fd_ = -1;
    buffer_.reset();
    setp(nullptr, nullptr);
  }
  bool IsOpen() const { return fd_ >= 0; }
  // Where the file ends once what is held is written: the size it had when opened and every
  // byte given since.
  uint64_t End() const { return end_ + static_cast<uint64_t>(pptr() - pbase()); }
  // The error number of the write the system refused, 0 while none was.
  int Error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (fd_ < 0 || error_ != 0) return traits_type::eof();
    if (pptr() == epptr() && !WriteHeld(nullptr, 0)) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (fd_ < 0 || error_ != 0 || n <= 0) return 0;
    const auto count = static_cast<size_t>(n);
    if (count <= static_cast<size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), s, count);
      pbump(static_cast<int>(count));
      return n;
    }
    // More than the buffer has room for: what it holds and these bytes go in one write.
    return WriteHeld(s, count) ? n : 0;
  }
  int sync() override {
    if (fd_ < 0) return 0;
    if (error_ != 0) return -1;
    return pptr() == pbase() || WriteHeld(nullptr, 0) ? 0 : -1;
  }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;

  // Writes the bytes held and then `more`; false (the reason in error_) when the system
  // refused a write.
  bool WriteHeld(const char* more, size_t moreCount) {
    struct iovec parts[2] = {{pbase(), static_cast<size_t>(pptr() - pbase())},
                             {const_cast<char*>(more), moreCount}};
    struct iovec* part = parts;
    int left = 2;
    for (size_t done = 0;;) {
      // Past what the last write took (a write may take less than it was given).
      while (left > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        ++part;
        --left;
      }
      if (left == 0) break;
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
      const ssize_t wrote = ::writev(fd_, part, left);
      if (wrote < 0 && errno == EINTR) {
        done = 0;
        continue;
      }
      if (wrote <= 0) {
        error_ = wrote < 0 && errno != 0 ? errno : EIO;
        return false;
      }
      end_ += static_cast<uint64_t>(wrote);
      done = static_cast<size_t>(wrote);
    }
    setp(buffer_.get(), buffer_.get() + kBufferBytes);
    return true;
  }

  int fd_ = -1;
  uint64_t end_ = 0;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

// The append stream of one folder's data file.
struct MBOXDataFile {
  ~MBOXDataFile();

  std::mutex mutex;
  AppendFileBuffer buffer;
  std::ostream stream{&buffer};
  bool open = false;
  // The file as this run first opened it. Reopened later (after the budget closed it, for the
  // next batch) it must be the same file: one made again in its place would hold none of
  // what was written, and its folder made again would hide that the output was removed.
  bool seen = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Why the last open failed: the system's error number and, where it says more, the words.
  int error = 0;
  std::string failure;

  void CloseLocked() {
    if (open) buffer.Close();
    stream.clear();
    open = false;
  }

  // Its place among the open files (OpenDataFileBudget), guarded by the budget's mutex.
  bool listed = false;
  std::list<std::pair<MBOXDataFile*, std::weak_ptr<MBOXDataFile>>>::iterator place;
};

namespace {

// Data files that may stay open in the process at once. A library with thousands of
// mailboxes would otherwise run out of file handles: beyond this the least recently written
// file is closed, and reopened for appending when its folder writes again.
constexpr size_t kMaxOpenDataFiles = 64;

class OpenDataFileBudget {
 public:
  // Never destroyed: a data file may outlive the statics (it leaves the budget as it goes).
  static OpenDataFileBudget& Instance() {
    static OpenDataFileBudget* budget = new OpenDataFileBudget;
    return *budget;
  }

  // Marks `file` as just used (it must not be locked by the caller) and closes the files
  // beyond the budget. A file that another thread is writing right now is left open. Each file
  // knows its place in the list, so a use costs the same however many folders the run made.
  void Touch(const std::shared_ptr<MBOXDataFile>& file) {
    std::vector<std::shared_ptr<MBOXDataFile>> victims;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (file->listed) {
        recent_.splice(recent_.begin(), recent_, file->place);
      } else {
        recent_.emplace_front(file.get(), file);
        file->place = recent_.begin();
        file->listed = true;
      }
      while (recent_.size() > kMaxOpenDataFiles) {
        auto& [last, weak] = recent_.back();
        // One whose last owner is letting it go waits for this mutex to leave: it is taken
        // out here instead, and closes with its owner.
        if (std::shared_ptr<MBOXDataFile> victim = weak.lock()) victims.push_back(std::move(victim));
        last->listed = false;
        recent_.pop_back();
      }
    }
    for (const auto& victim : victims) {
      std::unique_lock<std::mutex> lock(victim->mutex, std::try_to_lock);
      if (lock.owns_lock()) victim->CloseLocked();
    }
  }

  // `file` is closed for good, or going: it no longer counts among the open ones.
  void Leave(MBOXDataFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file.listed) return;
    recent_.erase(file.place);
    file.listed = false;
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<MBOXDataFile*, std::weak_ptr<MBOXDataFile>>> recent_;
};

std::wstring StemDisplayName(const std::string& path) {
  return PathStringToWString(fs::path(StripTrailingSlashes(path)).stem().string());
}

bool OpenFailed(MBOXDataFile& file, int error, std::string failure) {
  file.error = error ? error : EIO;
  file.failure = failure.empty() ? std::string(std::strerror(file.error)) : std::move(failure);
  return false;
}

// Opens the stream when it is closed; `file` must be locked by the caller. On failure
// file.error and file.failure say why. `storeLocation`: the folder the store made when it
// opened, inside which the file's missing folders may be made.
bool OpenLocked(MBOXDataFile& file, const std::string& path, const std::string& storeLocation,
                const LoggerPtr& logger) {
  if (file.open) return true;
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(fs::symlink_status(parent, ec))) {
    // A folder this run made (the file's own, the store's) that has disappeared is not made
    // again in silence: what the run wrote there is gone.
    if (file.seen)
      return OpenFailed(file, ENOENT, "the folder " + parent.string() + " this run made has disappeared");
    if (!storeLocation.empty() && !fs::exists(fs::symlink_status(storeLocation, ec)))
      return OpenFailed(file, ENOENT, "the folder " + storeLocation + " this run made has disappeared");
    CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(parent.string()), ec);
    if (ec) return OpenFailed(file, ec.value(), "making its folder " + parent.string() + " failed: " + ec.message());
    NoteMadeOutputEntry(parent.string());
  }
  struct stat before {};
  if (file.seen && (::lstat(path.c_str(), &before) != 0 || before.st_dev != file.device || before.st_ino != file.inode))
    return OpenFailed(file, ENOENT, "the file this run wrote has disappeared");
  file.stream.clear();
  errno = 0;
  struct stat opened {};
  if (!file.buffer.Open(path, opened)) {
    const int openError = errno;
    if (logger) logger->Log(L"Error while opening file: " + PathStringToWString(path), true, true);
    return OpenFailed(file, openError, "");
  }
  if (!file.seen) {
    NoteMadeOutputEntry(path);
    file.seen = true;
    file.device = opened.st_dev;
    file.inode = opened.st_ino;
  }
  file.open = true;
  file.error = 0;
  file.failure.clear();
  return true;
}

}  // namespace

MBOXDataFile::~MBOXDataFile() { OpenDataFileBudget::Instance().Leave(*this); }

MBOXAssetFolder::MBOXAssetFolder(const std::string& path, const std::wstring& displayName,
                                 bool package, std::weak_ptr<IAssetStoreMutable> store,
                                 std::weak_ptr<IAssetFolderMutable> parent, bool flag)
    : MBOXAssetFolder(path, displayName, package ? StripTrailingSlashes(path) + "/mbox" : path, package,
                      std::move(store), std::move(parent), flag) {}

MBOXAssetFolder::MBOXAssetFolder(const std::string& path, const std::wstring& displayName,
                                 const std::string& dataFilePath, std::weak_ptr<IAssetStoreMutable> store,
                                 std::weak_ptr<IAssetFolderMutable> parent, bool flag)
    : MBOXAssetFolder(path, displayName, dataFilePath, false, std::move(store), std::move(parent), flag) {}

MBOXAssetFolder::MBOXAssetFolder(const std::string& path, const std::wstring& displayName,
                                 const std::string& dataFilePath, bool package,
                                 std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                                 bool flag)
    : AssetFolderBase(displayName.empty() ? StemDisplayName(path) : displayName, path, std::move(store),
                      parent, flag),
      dataFilePath_(dataFilePath),
      package_(package),
      dataFile_(std::make_shared<MBOXDataFile>()) {
  folderType_ = parent.lock() ? kFolderTypeMail : kFolderTypeRoot;
}

MBOXAssetFolder::~MBOXAssetFolder() = default;

int32_t MBOXAssetFolder::UpdateItemCount() {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  std::error_code ec;
  const fs::file_status status = fs::status(dataFilePath_, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    const uintmax_t size = fs::file_size(dataFilePath_, ec);
    if (!ec) itemCount_ = static_cast<int64_t>(size);
  }
  return 0;
}

int64_t CountMboxMessages(const std::string& path, std::string& error, const CancelablePtr& cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "the mailbox file " + path + " cannot be read - " + std::strerror(errno);
    return -1;
  }
  // "From " at the start of a line, the line possibly cut across two reads. Between line starts
  // the bytes are passed over a line at a time (memchr), not looked at one by one.
  static constexpr char kFrom[] = "From ";
  constexpr size_t kBlock = size_t{1} << 20;
  const std::unique_ptr<char[]> buffer(new char[kBlock]);
  int64_t count = 0;
  size_t matched = 0;
  bool lineStart = true;
  for (;;) {
    if (cancel && cancel->IsCanceled()) {
      ::close(fd);
      return -1;
    }
    const ssize_t n = ::read(fd, buffer.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "reading the mailbox file " + path + " failed - " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    const char* at = buffer.get();
    const char* const end = at + n;
    while (at < end) {
      if (!lineStart) {
        const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
        if (!newline) break;
        at = static_cast<const char*>(newline) + 1;
        lineStart = true;
        matched = 0;
        continue;
      }
      const char c = *at++;
      if (c == '\n') {
        matched = 0;
      } else if (c == kFrom[matched]) {
        if (++matched == 5) {
          ++count;
          lineStart = false;
        }
      } else {
        lineStart = false;
      }
    }
  }
  ::close(fd);
  return count;
}

void MBOXAssetFolder::ClaimSourceFiles(ISourceFileClaims& claims) {
  if (!dataFilePath_.empty()) claims.ReadsFile(dataFilePath_);
}

int64_t MBOXAssetFolder::CountItemsForRun(const CancelablePtr& cancel, std::string& error) {
  const int64_t bytes = GetItemCount();
  if (bytes <= 0) return bytes;  // uncounted, or empty
  std::error_code ec;
  if (!fs::is_regular_file(dataFilePath_, ec)) {
    if (!ec) return 0;  // gone since it was sized: nothing left to write
    error = "its file could not be examined: " + ec.message();
    return -1;
  }
  return CountMboxMessages(dataFilePath_, error, cancel);
}

std::shared_ptr<IAssetIterator> MBOXAssetFolder::CreateAssetIterator(int32_t mode,
                                                                     const PresenterPtr& presenter,
                                                                     const CancelablePtr& cancelable,
                                                                     const LoggerPtr& logger) {
  if (mode != 0) return nullptr;
  return std::make_shared<MBOXAssetFolderIterator>(
      presenter, cancelable, logger, std::static_pointer_cast<MBOXAssetFolder>(shared_from_this()));
}

std::shared_ptr<MBOXAssetFolder> MBOXAssetFolder::NewChildFolder(const std::string& basePath,
                                                                 const std::wstring& displayName,
                                                                 std::weak_ptr<IAssetStoreMutable> store,
                                                                 std::weak_ptr<IAssetFolderMutable> parent,
                                                                 bool flag) {
  std::shared_ptr<IAssetStoreMutable> owner = store.lock();
  const bool package = owner && owner->GetStoreType() == kStoreTypeMailboxArchive;
  return std::make_shared<MBOXAssetFolder>(basePath + ".mbox", displayName, package, std::move(store),
                                           std::move(parent), flag);
}

std::shared_ptr<IAssetFolderMutable> MBOXAssetFolder::CreateAssetFolder(const std::wstring& name,
                                                                        int32_t folderType,
                                                                        const std::string& /*uid*/) {
  if (std::shared_ptr<IAssetFolderMutable> made = requested_.Find(name)) return made;
  const std::wstring safeName = SafeFolderName(name);
  const std::shared_ptr<IAssetFolderMutable> found = AssetFolderBase::FindSubFolderByNameMutable(safeName);
  // Another name's folder has this safe name: merged, two folders of the source would be one.
  const bool clash = found && requested_.MadeForAnother(found, name);
  if (found && !clash) {
    requested_.Note(name, found);
    return found;
  }

  const fs::path path(StripTrailingSlashes(GetFolderPath()));
  std::error_code ec;
  fs::path directory;
  const bool isDirectory = fs::is_directory(path, ec);
  if (GetFolderType() == kFolderTypeRoot && !isDirectory) {
    directory = path.parent_path();  // "<location>/<name>.mbox": children in the location
  } else if (isDirectory && !EqualsIgnoreCase(fs::path(dataFilePath_).filename().string(), "mbox")) {
    // Messages in a file inside the folder's own directory (or none, for the root of a
    // single mbox file): children in that directory, never above it.
    directory = path;
  } else {
    directory = path.parent_path() / path.stem();  // d/X.mbox: children in d/X
  }
  // A symbolic link where the child would go is never written through: the child gets a
  // name of its own beside it.
  const auto basePathFor = [&directory](const std::wstring& component) {
    std::string base = directory.string();
    return AppendWidePathComponent(base, component);
  };
  // Nor is a mailbox (or its children's folder) that another folder of this run made under
  // another spelling, on a file system that folds case ("Inbox" for "INBOX"): merged, the two
  // would be one.
  const auto taken = [&](const std::wstring& component) {
    const std::string base = basePathFor(component);
    const fs::file_status mailbox = fs::symlink_status(base + ".mbox", ec);
    return fs::is_symlink(mailbox) ||
           (!NothingAtOutputPath(mailbox) && MadeUnderAnotherSpelling(base + ".mbox")) ||
           MadeUnderAnotherSpelling(base);
  };
  // The clash of two names made alike: the mailbox, its children's folder or a sibling may
  // have the name already.
  const auto inUse = [&](const std::wstring& component) {
    const std::string base = basePathFor(component);
    return taken(component) || AssetFolderBase::FindSubFolderByNameMutable(component) ||
           fs::exists(fs::symlink_status(base + ".mbox", ec)) || fs::exists(fs::symlink_status(base, ec));
  };
  std::wstring childName = safeName;
  for (int n = 1; n < 1000 && (clash ? inUse(childName) : taken(childName)); ++n)
    childName = LimitUTF8Bytes(safeName, kMaxPathComponentBytes - 16) + L" (" + std::to_wstring(n) + L")";
  const std::string basePath = basePathFor(childName);

  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  // Shown as the mailbox is named (its path's stem), so the log's "Saved As" shows the path
  // the output got.
  std::shared_ptr<MBOXAssetFolder> child = NewChildFolder(basePath, std::wstring(), GetAssetStoreMutable(), self, false);
  if (!AddSubFolder(child)) return nullptr;
  AssetFolderBase::CreateAssetFolder(child->GetDisplayName(), folderType, child->GetFolderUID());
  requested_.Note(name, child);
  // Types 7 (ordinary subfolder) and 8 are kept; every other request stays a mail folder.
  if (folderType == kFolderTypeSubFolder || folderType == 8) child->folderType_ = folderType;
  if (!child->OpenDataFile(nullptr)) {
    // A mailbox that cannot be made is said once, with the system's reason: its items are not
    // tried one by one.
    std::lock_guard<std::mutex> lock(child->dataFile_->mutex);
    throw OutputTargetError("Making the mailbox \"" + child->dataFilePath_ + "\" failed (" + child->dataFile_->failure + ")",
                            child->dataFile_->error);
  }
  return child;
}

std::shared_ptr<IAssetFolderMutable> MBOXAssetFolder::FindSubFolderByNameMutable(const std::wstring& name) {
  if (std::shared_ptr<IAssetFolderMutable> made = requested_.Find(name)) return made;
  std::shared_ptr<IAssetFolderMutable> found = AssetFolderBase::FindSubFolderByNameMutable(name);
  return found && requested_.MadeForAnother(found, name) ? nullptr : found;
}

std::string MBOXAssetFolder::StoreLocation() {
  std::shared_ptr<IAssetStoreMutable> store = GetAssetStoreMutable();
  return store ? StripTrailingSlashes(store->GetLocation()) : std::string();
}

bool MBOXAssetFolder::OpenDataFile(const LoggerPtr& logger) {
  {
    std::lock_guard<std::mutex> lock(dataFile_->mutex);
    if (!OpenLocked(*dataFile_, dataFilePath_, StoreLocation(), logger)) return false;
  }
  OpenDataFileBudget::Instance().Touch(dataFile_);
  return true;
}

bool MBOXAssetFolder::BeginAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                     const PresenterPtr& presenter, const LoggerPtr& logger) {
  if (!AssetFolderBase::BeginAddAssets(sourceFolder, presenter, logger)) return false;
  if (GetFolderType() == kFolderTypeMail) OpenDataFile(logger);
  return true;
}

void MBOXAssetFolder::EndAddAssets(const std::shared_ptr<IAssetFolder>& sourceFolder,
                                   const PresenterPtr& presenter, const LoggerPtr& logger) {
  {
    std::lock_guard<std::mutex> lock(dataFile_->mutex);
    dataFile_->CloseLocked();
  }
  // Closed at its folder's end, it keeps no place among the open files: the next folders'
  // uses do not pass over it (a later write opens it again and takes one).
  OpenDataFileBudget::Instance().Leave(*dataFile_);
  AssetFolderBase::EndAddAssets(sourceFolder, presenter, logger);
}

AssetWriteResult MBOXAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                                           const LoggerPtr& logger, const CancelablePtr& cancelable,
                                           const std::string& itemId) {
  if (!asset) return {AssetConversionFailed, ""};
  if (asset->GetAssetType() != kAssetTypeEmail) {
    std::shared_ptr<IAssetStoreMutable> store = GetAssetStoreMutable();
    std::shared_ptr<IAssetFolderMutable> target =
        store ? store->GetDefaultFolderMutable(asset->GetAssetType(), true) : nullptr;
    if (target && target.get() != static_cast<IAssetFolderMutable*>(this))
      return target->AddAsset(asset, presenter, logger, cancelable, itemId);
    return {AssetConversionFailed, ""};
  }
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!email) return {AssetConversionFailed, ""};
  bool written = false;
  std::string writeError;
  int writeErrno = 0;
  {
    std::lock_guard<std::mutex> lock(dataFile_->mutex);
    if (!OpenLocked(*dataFile_, dataFilePath_, StoreLocation(), logger))
      return {.code = AssetWriteFailed,
              .message = dataFilePath_,
              .writeError = dataFile_->failure,
              .writeErrno = dataFile_->error,
              .targetUnusable = true};
    // Every entry before this one was flushed: the file ends where this entry begins, as the
    // buffer counted what it wrote since the file was opened (no question to the system per
    // entry).
    const uint64_t entryStart = dataFile_->buffer.End();
    errno = 0;
    written = email->WriteMBOXEntry(dataFile_->stream);
    // Flushed per entry, so that a full disk shows at this item and not when the file closes.
    dataFile_->stream.flush();
    written = written && dataFile_->stream.good();
    // A stream the system refused a write (a full disk) is bad, with the refusal's reason.
    if (dataFile_->stream.bad() && (dataFile_->buffer.Error() != 0 || errno != 0)) {
      writeErrno = dataFile_->buffer.Error() != 0 ? dataFile_->buffer.Error() : errno;
      writeError = std::strerror(writeErrno);
    }
    if (!written) {
      dataFile_->CloseLocked();  // a failed stream is reopened for the next item
      // A torn entry would read as a message of its own ("From " line, half a body): the
      // file is cut back to where the entry began.
      if (::truncate(dataFilePath_.c_str(), static_cast<off_t>(entryStart)) != 0 && logger)
        logger->Log(L"Error while removing a partly written entry from: " + PathStringToWString(dataFilePath_),
                    true, true);
    }
  }
  if (written) OpenDataFileBudget::Instance().Touch(dataFile_);
  if (!written && !writeError.empty())
    return {.code = AssetWriteFailed, .message = dataFilePath_, .writeError = writeError, .writeErrno = writeErrno};
  // A written entry names its file: the run checks at its end that the file is still there.
  return {written ? WrittenCode(*asset) : AssetConversionFailed, written ? dataFilePath_ : std::string()};
}

std::wstring MBOXAssetFolder::MapFileName(const std::shared_ptr<IAsset>& /*asset*/) {
  throw std::runtime_error("MBOXAssetFolder::MapFileName : Not implemented.");
}

bool MBOXAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return HasExtensionIgnoringCase(path, ".mbox");
}

}  // namespace CorvaneMIMEEngineCommon

namespace CorvaneMIMEEngineCommon {
namespace {

bool IsFromLine(std::string_view line) { return line.size() >= 5 && line.compare(0, 5, "From ") == 0; }

// The empty line that ends an entry belongs to the separator after it (the writer puts one
// there, and other readers drop it): exactly one comes off, where there is one, so that a
// message read and written again keeps its size.
void DropSeparatorBlankLine(std::string& message) {
  if (message == "\n" || (message.size() >= 2 && message.compare(message.size() - 2, 2, "\n\n") == 0))
    message.pop_back();
}

}  // namespace

MBOXAssetFolderIterator::MBOXAssetFolderIterator(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                                 const LoggerPtr& logger, std::shared_ptr<MBOXAssetFolder> folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(std::move(folder)) {}

MBOXAssetFolderIterator::~MBOXAssetFolderIterator() = default;

int32_t MBOXAssetFolderIterator::First() {
  if (!started_) {
    started_ = true;
    Increment();
  }
  return lastError_ != 0 && entriesRead_ == 0 && !onItem_ ? lastError_ : 0;
}

bool MBOXAssetFolderIterator::OpenReader() {
  const std::string& path = folder_->GetDataFilePath();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    // A folder without a data file holds no messages; but one that had it when it was counted
    // (a size, 0 included) lost it since: its messages are not read.
    if (folder_->GetItemCount() >= 0) {
      lastError_ = kResultFailed;
      lastErrorText_ = PathStringToWString(path) + L": " +
                       (ec ? PathStringToWString(ec.message()) : std::wstring(L"no longer a file to read"));
    }
    return false;
  }
  try {
    input_ = MakeSharedFileData(path);
  } catch (const fs::filesystem_error& e) {
    // The file changed since it was looked at: one failed item names it, never an empty folder.
    openError_ = e.what();
    return false;
  }
  reader_ = std::make_unique<CVLineReader>(input_);
  messageSink_ = std::make_unique<CVDataLock<CVDataStreamOut>>(
      MakeDataLock<CVDataStreamOut>(std::make_shared<CVStringData>(&message_)));
  return true;
}

// Each message is read with the line ends its first line has: old Mac OS ended lines in CR
// alone, and such messages may stand beside others in one file (after a separator line that
// ends in LF, even). In a message whose lines end in LF (or CR LF), a CR alone is text of its
// line, never the end of a line nor the start of a separator.
bool MBOXAssetFolderIterator::ReadLineOntoMessage() {
  const size_t lineStart = message_.size();
  bool ended = reader_->ReadLine(*messageSink_);
  const bool separator = IsFromLine(std::string_view(message_).substr(lineStart));
  // A separator line ends at its first CR: the message after it may be one of CR line ends,
  // which a reading to the next LF would have run into the line.
  if (separator && loneCRIsText_) {
    if (const size_t cr = message_.find('\r', lineStart); cr != std::string::npos) {
      reader_->EndLineEarlier(message_.substr(cr));
      message_.resize(cr);
      ended = true;
    }
  }
  if (separator) {
    // The next message's first line is read up to a CR or an LF; its end tells the others'.
    loneCRIsText_ = false;
    reader_->SetLoneCREndsLine(true);
    lineEndsKnown_ = false;
  } else if (!lineEndsKnown_) {
    loneCRIsText_ = reader_->LastLineEnd() != CVLineReader::LineEnd::kCR;
    reader_->SetLoneCREndsLine(!loneCRIsText_);
    lineEndsKnown_ = true;
  }
  if (!ended) return false;
  message_ += '\n';
  return true;
}

void MBOXAssetFolderIterator::Increment() {
  onItem_ = false;
  onError_ = false;
  if (atEnd_) return;
  message_.clear();
  bool more = true;
  if (!opened_) {
    opened_ = true;
    if (!OpenReader()) {
      atEnd_ = true;
      onError_ = !openError_.empty();
      onItem_ = onError_;
      return;
    }
    // The first line is normally the first separator; any other first line is message text.
    // Empty lines before the first separator are passed over, as Python's mailbox does: they
    // make no entry of their own.
    more = ReadLineOntoMessage();
    while (more && (message_ == "\n" || message_ == "\r\n")) {
      message_.clear();
      more = ReadLineOntoMessage();
    }
    if (IsFromLine(message_)) {
      nextSeparator_.assign(message_, 0, message_.size() - 1);
      message_.clear();
    }
  }
  // Entries without any line (two "From " lines in a row) are passed over, never taken for
  // the end of the file.
  do {
    // Entries are numbered in the file's order, empty ones too, so the log names the one meant.
    separator_ = std::move(nextSeparator_);
    nextSeparator_.clear();
    ++entryNumber_;
    while (more) {
      const size_t lineStart = message_.size();
      more = ReadLineOntoMessage();
      if (IsFromLine(std::string_view(message_).substr(lineStart))) {
        nextSeparator_.assign(message_, lineStart, message_.size() - lineStart - (more ? 1 : 0));
        message_.resize(lineStart);
        DropSeparatorBlankLine(message_);
        break;
      }
    }
    // At the end of the file: an unterminated last line is text, no empty line.
    if (!more) DropSeparatorBlankLine(message_);
  } while (more && message_.empty());
  if (!more) {
    atEnd_ = true;
    // A data file that could not be read to its end is reported once, as a failed item.
    if (message_.empty() && input_->ReadFailed()) onError_ = true;
    // One that ends before the size it had when the walk began was cut short meanwhile: what
    // stood after the end is not read.
    const int64_t end = input_->Seek(0, 1);
    if (!input_->ReadFailed() && end >= 0 && static_cast<uint64_t>(end) < input_->GetSize()) {
      const int64_t read = entriesRead_ + (message_.empty() ? 0 : 1);
      lastError_ = kResultFailed;
      lastErrorText_ = PathStringToWString(folder_->GetDataFilePath()) + L" was cut short while it was read (it ended at " +
                       std::to_wstring(end) + L" of its " + std::to_wstring(input_->GetSize()) + L" bytes); " +
                       std::to_wstring(read) + (read == 1 ? L" message" : L" messages") + L" read";
    }
  }
  onItem_ = !message_.empty() || onError_;
  if (onItem_ && !onError_) ++entriesRead_;
}

std::shared_ptr<IAssetQueryResult> MBOXAssetFolderIterator::GetCurrent() {
  if (onItem_ && onError_)
    return std::make_shared<UnreadableItemResult>(
        PathStringToWString(folder_->GetDataFilePath()) +
        (openError_.empty() ? std::wstring(L": the file could not be read to its end")
                            : L": the file could not be opened (" + PathStringToWString(openError_) + L")"));
  if (!onItem_ || message_.empty())
    return std::make_shared<NewAssetQueryResult>(nullptr, 0, "", kQueryStatusReadFailed);
  return std::make_shared<NewAssetQueryResult>(std::make_shared<MBOXEmailAsset>(message_, folder_->GetDataFilePath(), entryNumber_, separator_), message_.size(), "",
                                               kQueryStatusRead);
}

int32_t MBOXAssetFolderIterator::GetItemCount(uint64_t* out) {
  if (out) {
    const int64_t count = folder_->GetItemCount();
    *out = count > 0 ? static_cast<uint64_t>(count) : 0;
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
