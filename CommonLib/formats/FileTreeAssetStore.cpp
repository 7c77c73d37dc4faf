#include "formats/FileTreeAssetStore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <vector>

#include "core/text/AsciiCase.h"
#include "core/io/CVFileSystem.h"
#include "core/io/WriteAll.h"
#include "core/runtime/Logger.h"
#include "core/text/OutputNaming.h"
#include "core/model/WrittenCode.h"
#include "formats/ContentLineFile.h"
#include "formats/DirectoryFileIterator.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// Room left in a file name for "_<number>", a " (n)" counter and the extension.
constexpr size_t kMaxTitleBytes = kMaxPathComponentBytes - 40;

// An output stream onto a file descriptor, at its current offset, with a buffer of its own:
// an item goes to its file as it is rendered.
class FdWriter : public std::streambuf {
 public:
  explicit FdWriter(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  // Everything written so far reached the file.
  bool Finish() { return sync() == 0 && !failed_; }
  uint64_t Written() const { return written_ + static_cast<uint64_t>(pptr() - pbase()); }
  // A write to the file failed: the stream stopped for that, not for the item.
  bool Failed() const { return failed_; }
  // The system's error number of that failure.
  int Errno() const { return errno_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    if (n > 0) {
      if (!failed_ && !WriteAll(fd_, pbase(), n)) {
        failed_ = true;
        errno_ = errno;
      }
      written_ += n;
      setp(buffer_, buffer_ + sizeof buffer_);
    }
    return failed_ ? -1 : 0;
  }

 private:
  int fd_;
  bool failed_ = false;
  int errno_ = 0;
  uint64_t written_ = 0;
  char buffer_[1 << 16];
};

// A new hidden file beside `singleFile` (".<name><suffix>", "-2" and on when taken), open for
// reading and writing; -1 (and `why`) when none can be made; `path` is its name.
int MakeFileBeside(const std::string& singleFile, const char* suffix, std::string& path, std::string& why) {
  const size_t slash = singleFile.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : singleFile.substr(0, slash + 1);
  const std::string name = singleFile.substr(slash == std::string::npos ? 0 : slash + 1);
  for (int n = 1; n < 1000; ++n) {
    path = folder + "." + name + suffix + (n == 1 ? std::string() : "-" + std::to_string(n));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  why = std::strerror(errno);
  path.clear();
  return -1;
}

// The file that keeps the objects waiting to join `singleFile`: a new hidden file beside it
// (".<name>.waiting"), so that a run killed before the join leaves them in the output folder,
// on the disk the output has room on.
int MakeWaitingFile(const std::string& singleFile, std::string& path, std::string& why) {
  return MakeFileBeside(singleFile, ".waiting", path, why);
}

// The test hook of a killed join: 0 none, N > 0 killed after the join's Nth write, -1 killed
// where the joined file would be named.
std::atomic<int64_t> killJoinAt{0};
std::atomic<int64_t> joinWrites{0};

void JoinWritten() {
  const int64_t at = killJoinAt.load();
  if (at > 0 && joinWrites.fetch_add(1) + 1 >= at) ::raise(SIGKILL);
}

// The named points of the join the test hook may kill at.
constexpr int64_t kKillBeforeJoinedName = -1;  // the joined file whole, without a name
constexpr int64_t kKillJoinedNamed = -2;       // it has its hidden name, the waiting file is there
constexpr int64_t kKillWaitingRemoved = -3;    // the waiting file is gone, the rename not made
// In place: the record made, no batch begun; a batch on the disk in the merged file, the record
// not yet told; the record told, the waiting file not yet cut short of the batch.
constexpr int64_t kKillRecordMade = -4;
constexpr int64_t kKillBatchOnDisk = -5;
constexpr int64_t kKillBatchRecorded = -6;

// The test hook of a small disk: the room the join takes the disk to have (0: what it has).
std::atomic<uint64_t> joinRoomForTests{0};

void KillJoinAt(int64_t point) {
  if (killJoinAt.load() == point) ::raise(SIGKILL);
}

// The folder's entries (a name made, changed or removed) on the disk; nothing lost when it
// fails, the entries are the system's to write then.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) {
    // nothing lost: the entry is made; only its moment on the disk is the system's.
  }
  ::close(fd);
}

// The record of an in-place join: a hidden file beside the merged file (".<name>.joining"),
// there while the join runs, with one line for the merged file and one for the waiting file,
// each the number of the file's first bytes that hold whole objects (blanks before it make
// every record one size, so each change is one write in place, within one page, that needs
// no room) and the file's name. Those bytes of the two files hold every object once: cut to
// them, the files are as the join left them between two batches, whatever a kill cut short (a
// batch copied part way, or on the disk in both files before the waiting file gave it up).
class JoinRecord {
 public:
  ~JoinRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Made, saying the files are whole as they stand: false (and `why`) when it cannot be. It
  // takes over `reserved` (ReserveJoinRecord's, made with the waiting file) when there is one.
  bool Make(const std::string& merged, const std::string& waiting, uint64_t mergedWhole, uint64_t waitingWhole,
            int& reservedFd, std::string& reservedPath, std::string& why) {
    if (reservedFd >= 0) {
      fd_ = reservedFd;
      path_ = std::move(reservedPath);
      reservedFd = -1;
      reservedPath.clear();
    } else {
      fd_ = MakeFileBeside(merged, ".joining", path_, why);
    }
    if (fd_ < 0) return false;
    folder_ = FolderOf(merged);
    mergedName_ = merged.substr(merged.rfind('/') + 1);
    waitingName_ = waiting.substr(waiting.rfind('/') + 1);
    if (!Say(mergedWhole, waitingWhole)) {
      why = std::strerror(errno ? errno : EIO);
      Remove();
      return false;
    }
    SyncFolder(folder_);
    return true;
  }
  // Says how many bytes of each file are whole, on the disk when it answers true.
  bool Say(uint64_t mergedWhole, uint64_t waitingWhole) {
    const std::string text = Line(mergedWhole, mergedName_) + Line(waitingWhole, waitingName_);
    ssize_t n;
    do n = ::pwrite(fd_, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) != text.size()) errno = ENOSPC;
    return n >= 0 && static_cast<size_t>(n) == text.size() && ::fdatasync(fd_) == 0;
  }
  // Gone, once the files are whole as they stand.
  void Remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty() && ::unlink(path_.c_str()) == 0) SyncFolder(folder_);
    path_.clear();
  }
  const std::string& Path() const { return path_; }

 private:
  static std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  static std::string Line(uint64_t whole, const std::string& name) {
    char number[32];
    std::snprintf(number, sizeof number, "%20llu ", static_cast<unsigned long long>(whole));
    return number + name + "\n";
  }

  int fd_ = -1;
  std::string path_, folder_, mergedName_, waitingName_;
};

// The record of an in-place join, made empty beside the waiting file when that is made, with
// the room its text takes: the join that needs it comes when the disk is full, and a record made
// then would need a block of its own (the merged file's last block may have taken a small object
// where it could not). An empty record says nothing and cuts nothing. Where the file system
// cannot keep room for a file (no fallocate) or writes every change anew (copy on write: btrfs,
// ZFS), the room kept does not hold: a record that cannot be written then fails the join as it
// would have, every object whole in the waiting file. -1 when none can be made: the join makes
// its own then.
int ReserveJoinRecord(const std::string& merged, const std::string& waiting, std::string& path) {
  std::string why;
  const int fd = MakeFileBeside(merged, ".joining", path, why);
  if (fd < 0) return -1;
  const size_t size = 2 * 22 + merged.size() + waiting.size();  // at most, as JoinRecord::Line writes them
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    // nothing lost: without the room kept the record is made as any file is, when the join writes it.
  }
  return fd;
}

// Copies the bytes [from, to) of `in` to `out` at its current offset; `copied` counts the bytes
// that reached `out`, also when the copy fails.
bool JoinCopy(int in, off_t from, off_t to, int out, uint64_t& copied) {
  std::vector<char> buffer(1 << 16);
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(in, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than what it was known to hold
      return false;
    }
    size_t written = 0;
    const bool ok = WriteAll(out, buffer.data(), static_cast<size_t>(n), &written);
    copied += written;
    if (!ok) return false;
    from += n;
    JoinWritten();
  }
  return true;
}

bool WantsRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

std::wstring ItemName(IAsset& asset) {
  try {
    return asset.GetLogName();
  } catch (...) {
    // nothing lost: the name only serves a log line should the item be lost later.
    return L"(an item whose name cannot be read)";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Store

FileTreeAssetStore::FileTreeAssetStore(const std::string& location, const std::string& defaultFolderPath,
                                       const std::wstring& displayName, int32_t storeType,
                                       const std::string& stateDbPath)
    : AssetStoreBase(location, displayName, storeType, stateDbPath), defaultFolderPath_(defaultFolderPath) {}

int32_t FileTreeAssetStore::Open(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                 const LoggerPtr& logger, bool create, bool /*reserved*/,
                                 const std::shared_ptr<void>& /*reserved1*/,
                                 const std::shared_ptr<void>& /*reserved2*/) {
  return OpenStore(presenter, cancelable, logger, create);
}

void FileTreeAssetStore::AddUnfinishedFolder(const std::shared_ptr<FileTreeAssetFolder>& folder) {
  std::lock_guard<std::mutex> lock(unfinishedMutex_);
  if (std::find(unfinished_.begin(), unfinished_.end(), folder) == unfinished_.end()) unfinished_.push_back(folder);
}

std::vector<OutputItemLost> FileTreeAssetStore::FinishSingleFiles() {
  std::vector<std::shared_ptr<FileTreeAssetFolder>> folders;
  {
    std::lock_guard<std::mutex> lock(unfinishedMutex_);
    folders.swap(unfinished_);
  }
  std::vector<OutputItemLost> lost;
  for (const auto& folder : folders) {
    std::vector<OutputItemLost> more = folder->JoinApart();
    lost.insert(lost.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (std::string path = folder->TakeRenewed(); !path.empty()) {
      std::lock_guard<std::mutex> lock(unfinishedMutex_);
      renewed_.push_back(std::move(path));
    }
  }
  return lost;
}

std::vector<std::string> FileTreeAssetStore::TakeRenewedFiles() {
  std::lock_guard<std::mutex> lock(unfinishedMutex_);
  std::vector<std::string> renewed;
  renewed.swap(renewed_);
  return renewed;
}

std::string FileTreeAssetFolder::TakeRenewed() {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  std::string path;
  path.swap(renewed_);
  return path;
}

int32_t FileTreeAssetStore::Close(const PresenterPtr& presenter, const LoggerPtr& logger) {
  for (const OutputItemLost& item : FinishSingleFiles()) {
    if (logger)
      logger->Log(L"ERROR : Writing \"" + item.file + L"\" failed (" + PathStringToWString(item.reason) + L"): " +
                      EscapeControlCharacters(item.name),
                  true, true);
  }
  return AssetStoreBase::Close(presenter, logger);
}

std::string FileTreeAssetStore::GetDefaultFolderPath() {
  std::lock_guard<std::mutex> lock(defaultPathMutex_);
  return defaultFolderPath_;
}

int32_t FileTreeAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                           const LoggerPtr& /*logger*/) {
  const std::string location = StripTrailingSlashes(GetLocation());
  std::shared_ptr<FileTreeAssetFolder> root = NewFolder(location, {}, true);
  // One listing of each directory serves its count and its subfolders.
  const WalkOptions walk(presenter, cancelable, CanonicalFolderPath(GetLocation()), LentSourceListings());
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(location, walk.listings);
  root->CountItems(*listing);
  SetRootFolder(root);
  const int32_t scanned =
      ScanDirectory(location, *listing, root, 0, walk);
  if (scanned != 0) SetRootFolder(nullptr);  // a cancelled load leaves no half tree
  return scanned;
}

int32_t FileTreeAssetStore::ScanDirectory(const std::string& directory, const DirectoryListing& listing,
                                          const std::shared_ptr<FileTreeAssetFolder>& parent, int depth,
                                          const WalkOptions& walk) {
  return WalkFolder(directory, listing, depth, walk, [&](WalkedEntry& entry) -> int32_t {
    if (entry.kind == SourceEntryKind::kRefused) {
      // A folder that cannot be read may hold items: it is one all the same, named as not read.
      if (entry.Hidden()) return 0;
      std::shared_ptr<FileTreeAssetFolder> child =
          NewFolder(entry.Path(), std::weak_ptr<IAssetFolderMutable>(parent), false);
      child->SetUnreadReason(PathStringToWString(entry.reason));
      parent->AddSourceSubFolder(child);
      return 0;
    }
    if (entry.kind != SourceEntryKind::kFolder) return 0;
    std::shared_ptr<FileTreeAssetFolder> child =
        NewFolder(entry.Path(), std::weak_ptr<IAssetFolderMutable>(parent), false);
    child->CountItems(*entry.listing);
    if (int32_t r = ScanDirectory(entry.Path(), *entry.listing, child, depth + 1, walk); r != 0) return r;
    // Only directories that hold items, or lead to such, become folders.
    if (child->GetItemCount() > 0 || child->GetSubFolderCount() > 0) parent->AddSourceSubFolder(child);
    return 0;
  });
}

std::shared_ptr<IAssetFolderMutable> FileTreeAssetStore::GetDefaultFolderMutable(int32_t assetType, bool create) {
  std::lock_guard<std::recursive_mutex> lock(FolderTreeMutex());
  if (!IsDefaultKind(assetType) || defaultFolder_) return defaultFolder_;
  const std::string path = GetDefaultFolderPath();
  if (path.empty()) return nullptr;
  if (create) {
    CVFileSystem::CreateFolderTree(CVFileSystem::FilePath(path));
  } else {
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) return nullptr;
  }
  defaultFolder_ = NewFolder(StripTrailingSlashes(path), {}, true);
  defaultFolder_->UpdateItemCount();
  if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable())) root->AddSubFolder(defaultFolder_);
  return defaultFolder_;
}

int32_t FileTreeAssetStore::SetStoreLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(StateDBMutex());
  if (int32_t r = AssetStoreBase::SetStoreLocations(locations); r != kResultSuccess) return r;
  std::string defaultPath = std::static_pointer_cast<StorageLocation>(locations.front())->GetPath();
  if (locations.size() > 1) {
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1])) defaultPath = second->GetPath();
  }
  std::lock_guard<std::mutex> pathLock(defaultPathMutex_);
  defaultFolderPath_ = defaultPath;
  return kResultSuccess;
}

// ---------------------------------------------------------------------------------------
// Folder

FileTreeAssetFolder::FileTreeAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                                         std::weak_ptr<IAssetFolderMutable> parent, bool flag, bool singleFile,
                                         int32_t itemFolderType, bool typeFixed)
    : AssetFolderBase(L"", path, std::move(store), std::move(parent), flag),
      singleFile_(singleFile),
      itemFolderType_(itemFolderType),
      typeFixed_(typeFixed) {
  folderType_ = typeFixed ? itemFolderType : kFolderTypeSubFolder;
}

FileTreeAssetFolder::~FileTreeAssetFolder() {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  // Nobody is left to be told of a failure here: the run finished its files before, so this
  // only serves a store dropped without being closed.
  JoinApartLocked();
}

bool FileTreeAssetFolder::MainObjectClosed() {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  return mainClosed_;
}

std::vector<OutputItemLost> FileTreeAssetFolder::JoinApart() {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  return JoinApartLocked();
}

void SetJoinKillPointForTests(int64_t point) {
  killJoinAt.store(point);
  joinWrites.store(0);
}

void SetJoinRoomForTests(uint64_t bytes) { joinRoomForTests.store(bytes); }

int FileTreeAssetFolder::JoinIntoNewFile(std::string& why) {
  const size_t slash = singleFilePath_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : singleFilePath_.substr(0, slash);
  const std::string name = singleFilePath_.substr(slash == std::string::npos ? 0 : slash + 1);
  const int main = ::open(singleFilePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (main < 0 || ::fstat(main, &st) != 0) {
    why = std::strerror(errno);
    if (main >= 0) ::close(main);
    return -1;
  }
  // A main object that holds no item is no part of the joined file.
  const off_t mainSize = hasMain_ || mainClosed_ ? st.st_size : 0;
  if (const uint64_t room = joinRoomForTests.load(); room > 0 && static_cast<uint64_t>(mainSize) + scratchSize_ > room) {
    // The test's small disk has no room for the copy.
    ::close(main);
    why = std::strerror(ENOSPC);
    return 0;
  }
  PendingOutputFile pending;
  if (!CreatePendingOutputFile(folder, pending)) {
    const int error = errno;
    why = std::strerror(error);
    ::close(main);
    return WantsRoom(error) ? 0 : -1;
  }
  uint64_t copied = 0;
  bool ok = JoinCopy(main, 0, mainSize, pending.fd, copied) &&
            JoinCopy(scratchFd_, 0, static_cast<off_t>(scratchSize_), pending.fd, copied);
  int error = ok ? 0 : errno;
  ::close(main);
  // On the disk before it takes a name: a power loss never leaves a name on a file that is
  // not whole.
  if (ok && ::fsync(pending.fd) != 0) {
    ok = false;
    error = errno;
  }
  if (ok && ::fchmod(pending.fd, st.st_mode & 07777) != 0) {
    // nothing lost: the file keeps the mode new files get.
  }
  if (ok) KillJoinAt(kKillBeforeJoinedName);
  // The joined file takes a hidden name of its own first (".<name>.joined"): a kill leaves it
  // beside the waiting file, a copy not finished that the rule below says to drop.
  std::string joined;
  if (ok) {
    for (int n = 1; n < 1000 && joined.empty(); ++n) {
      std::string hidden = folder + "/." + name + ".joined" + (n == 1 ? std::string() : "-" + std::to_string(n));
      if (PlacePendingOutputFile(pending, hidden)) joined = std::move(hidden);
      else if (errno != EEXIST) break;
    }
    if (joined.empty()) {
      ok = false;
      error = errno ? errno : EEXIST;
    } else {
      SyncFolder(folder);
    }
  }
  // The one step that commits the join is the waiting file's removal. Whatever a kill leaves,
  // its names tell what holds each object: a waiting file beside the merged file (with or
  // without a joined copy) holds the objects not joined; a joined file without a waiting file
  // is the merged file whole, caught before it took its name.
  if (ok) {
    KillJoinAt(kKillJoinedNamed);
    if (::unlink(scratchPath_.c_str()) != 0) {
      ok = false;
      error = errno;
      ::unlink(joined.c_str());
      joined.clear();
    } else {
      scratchPath_.clear();
      SyncFolder(folder);
      KillJoinAt(kKillWaitingRemoved);
    }
  }
  ::close(pending.fd);
  DiscardPendingOutputFile(pending);
  if (!ok) {
    why = std::strerror(error ? error : EIO);
    return WantsRoom(error) ? 0 : -1;
  }
  // The joined file takes the single file's name in one step: the name always stands for a
  // whole file, the one before the join or the joined one.
  if (::rename(joined.c_str(), singleFilePath_.c_str()) != 0) {
    why = std::string("the joined file could not take its name (") + std::strerror(errno) + "); it is whole as " + joined;
    return -2;
  }
  SyncFolder(folder);
  return 1;
}

bool FileTreeAssetFolder::JoinInPlace(size_t& joined, std::string& why) {
  // No room for a second copy (or no new file to be had): the objects are put after the main
  // object in place, the last ones first, a batch at a time. Each batch is on the disk before
  // the waiting file is cut short of it, so the room it held is given back only once its
  // objects are in the merged file, and a disk that can hold one batch more than the files
  // holds them all. A record beside the files says, from before each batch to after the waiting
  // file gives it up, how much of each file holds whole objects once between them (JoinRecord):
  // what a kill cuts short or leaves in both files is past what it says.
  joined = 0;
  const int fd = ::open(singleFilePath_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // A main object without items goes: the file holds the objects kept apart alone.
  const bool emptyMain = !hasMain_ && !mainClosed_;
  off_t end = emptyMain ? 0 : ::lseek(fd, 0, SEEK_END);
  const auto startOf = [&](size_t i) -> off_t { return i == 0 ? 0 : static_cast<off_t>(keptApart_[i - 1].end); };
  size_t remaining = keptApart_.size();  // objects [0, remaining) are still in the waiting file alone
  size_t batch = remaining;              // how many the next batch may take at most
  bool ok = end >= 0;
  if (!ok) why = std::strerror(errno);
  JoinRecord record;
  // Whether the files stand as the record says (it may go then) or hold more (it must stay).
  bool asRecorded = true;
  if (ok && !record.Make(singleFilePath_, scratchPath_, static_cast<uint64_t>(end), scratchSize_, recordFd_, recordPath_,
                         why)) {
    why = "the record of the join could not be made (" + why + ")";
    ok = false;
  }
  if (ok) KillJoinAt(kKillRecordMade);
  int error = 0;
  bool written = false;  // a batch was begun in the file
  while (ok && remaining > 0) {
    // The last objects whose bytes the free room takes (one at least, and no more than the
    // last batch that failed less one).
    struct statvfs disk {};
    uint64_t room = ::fstatvfs(fd, &disk) == 0 ? static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize : UINT64_MAX;
    if (const uint64_t test = joinRoomForTests.load(); test > 0) room = std::min(room, test);
    size_t first = remaining - 1;
    while (first > 0 && remaining - first < batch &&
           static_cast<uint64_t>(startOf(remaining) - startOf(first - 1)) <= room)
      --first;
    uint64_t copied = 0;
    asRecorded = false;
    written = true;
    bool copy = ::lseek(fd, end, SEEK_SET) == end && JoinCopy(scratchFd_, startOf(first), startOf(remaining), fd, copied);
    // An empty main object written over: what stood past the batch goes.
    if (copy && ::ftruncate(fd, end + static_cast<off_t>(copied)) != 0) copy = false;
    if (copy && ::fsync(fd) != 0) copy = false;
    if (copy) KillJoinAt(kKillBatchOnDisk);
    // The record says the batch is in the merged file, and no longer in the waiting file.
    bool told = copy && record.Say(static_cast<uint64_t>(end) + copied, static_cast<uint64_t>(startOf(first)));
    if (!told) {
      error = errno ? errno : EIO;
      if (copy && !record.Say(static_cast<uint64_t>(end), static_cast<uint64_t>(startOf(remaining)))) {
        // The record may say the batch is joined or not: the files, left as they stand, hold
        // every object once within what it says either way. It stays.
        why = std::string("the record of the join could not be written (") + std::strerror(error) + ")";
        ok = false;
        break;
      }
      // The batch goes again from the file, which ends with the last whole object before it.
      if (::ftruncate(fd, end) != 0 || ::fsync(fd) != 0) {
        why = std::strerror(errno);
        ok = false;
        break;
      }
      asRecorded = true;
      if (copy) {
        // The record could not be told: the batch stays in the waiting file alone.
        why = std::string("the record of the join could not be written (") + std::strerror(error) + ")";
        break;
      }
      if (WantsRoom(error) && remaining - first > 1) {
        batch = (remaining - first) / 2;
        continue;
      }
      why = std::strerror(error);
      break;
    }
    end += static_cast<off_t>(copied);
    KillJoinAt(kKillBatchRecorded);
    joined += remaining - first;
    remaining = first;
    // Its objects are in the merged file on the disk: the waiting file gives their room back.
    if (::ftruncate(scratchFd_, startOf(first)) != 0 || ::fsync(scratchFd_) != 0) {
      // The batch is in the merged file; the waiting file still holds it too, past what the
      // record, kept, says it holds. Unless it held nothing else: it goes then, and the record
      // only once it is gone.
      why = std::strerror(errno);
      ok = false;
      if (remaining == 0 && ::unlink(scratchPath_.c_str()) == 0) {
        scratchPath_.clear();
        const size_t slash = singleFilePath_.rfind('/');
        SyncFolder(slash == std::string::npos ? std::string(".") : singleFilePath_.substr(0, slash));
        asRecorded = true;
      }
      break;
    }
    asRecorded = true;
  }
  if (emptyMain && joined == 0 && written) {
    // nothing lost: the empty main object written over is made again (the record, which says
    // the file holds nothing, stays should this not be whole).
    const std::string shell = SingleFileHeader() + SingleFileFooter();
    asRecorded = asRecorded && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, shell) &&
                 ::fsync(fd) == 0;
  }
  if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (asRecorded) {
    record.Remove();
  } else if (!record.Path().empty()) {
    why += "; " + record.Path() + " says how much of each file holds whole objects, once";
  }
  return remaining == 0;
}

std::vector<OutputItemLost> FileTreeAssetFolder::JoinApartLocked() {
  std::vector<OutputItemLost> lost;
  if (singleFilePath_.empty()) return lost;
  bool keepWaiting = false;
  if (scratchFd_ >= 0 && scratchSize_ > 0) {
    std::string why;
    const int intoNew = JoinIntoNewFile(why);
    const std::wstring file = PathStringToWString(singleFilePath_);
    if (intoNew == 1) {
      renewed_ = singleFilePath_;
      mainClosed_ = true;
    } else if (intoNew == -2) {
      // The waiting file is gone; its objects are in the joined file alone, which keeps its
      // hidden name: they are not in the merged file.
      for (KeptApart& item : keptApart_)
        lost.push_back({std::move(item.name), file, why, item.warned, singleFilePath_});
    } else {
      why.clear();
      size_t joined = 0;
      if (!JoinInPlace(joined, why)) {
        // The objects not joined are still whole in the waiting file, which stays (a file of
        // whole objects, as a kill leaves it); the log names where they wait.
        keepWaiting = true;
        const std::string reason = (why.empty() ? std::string("not joined") : why) + "; the object waits whole in " + scratchPath_;
        for (size_t i = 0; i + joined < keptApart_.size(); ++i)
          lost.push_back({std::move(keptApart_[i].name), file, reason, keptApart_[i].warned, singleFilePath_});
      }
      if (joined > 0) mainClosed_ = true;
    }
  }
  if (scratchFd_ >= 0) ::close(scratchFd_);
  // The record kept for a join in place that did not need it.
  if (recordFd_ >= 0) ::close(recordFd_);
  if (!recordPath_.empty()) ::unlink(recordPath_.c_str());
  recordFd_ = -1;
  recordPath_.clear();
  // The objects it kept are in the file now, or counted as lost and kept in it.
  if (!scratchPath_.empty() && !keepWaiting) ::unlink(scratchPath_.c_str());
  scratchPath_.clear();
  scratchFd_ = -1;
  scratchSize_ = 0;
  keptApart_.clear();
  if (!hasMain_ && !mainClosed_ && !keepWaiting) {
    // Nothing stands in the file but the empty main object it was made with: it is this
    // run's own, and goes.
    struct stat st {};
    if (::stat(singleFilePath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == shellSize_) {
      ::unlink(singleFilePath_.c_str());
      singleFilePath_.clear();
    }
  }
  return lost;
}

int32_t FileTreeAssetFolder::UpdateItemCount() {
  CountItems(*ListDirectory(GetFolderPath()));
  return 0;
}

void FileTreeAssetFolder::CountItems(const DirectoryListing& listing) {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  int64_t count = 0;
  for (const ListedEntry& entry : listing.entries) {
    const std::string name = entry.Name();
    std::error_code statusError;
    if (name.empty() || name[0] == '.' || entry.IsFolder(statusError)) continue;
    if (ShouldHandleThisFile(entry.path)) ++count;
  }
  itemCount_ = count;
  if (count > 0 && !typeFixed_) folderType_ = itemFolderType_;
}

std::shared_ptr<IAssetIterator> FileTreeAssetFolder::CreateAssetIterator(int32_t mode, const PresenterPtr& presenter,
                                                                         const CancelablePtr& cancelable,
                                                                         const LoggerPtr& logger) {
  if (mode != 0) return nullptr;
  auto self = std::static_pointer_cast<FileTreeAssetFolder>(shared_from_this());
  return std::make_shared<DirectoryFileIterator>(
      presenter, cancelable, logger, self, [self](const std::string& path) { return self->ShouldHandleThisFile(path); },
      [self](const std::string& path) { return self->ReadItem(path); });
}

std::shared_ptr<IAssetFolderMutable> FileTreeAssetFolder::CreateAssetFolder(const std::wstring& name,
                                                                            int32_t folderType,
                                                                            const std::string& /*uid*/) {
  // The rule mail folders are named by: "a:b" and "a?b" keep a folder each.
  const ChildFolderPlace place = PlaceChildFolder(
      requested_, name, GetFolderPath(),
      [this](const std::wstring& safeName) { return AssetFolderBase::FindSubFolderByNameMutable(safeName); });
  if (place.existing) return place.existing;
  if (place.path.empty()) return nullptr;
  const std::string& path = place.path;
  std::error_code ec;
  if (place.free || !OutputEntryExists(path)) {
    CVFileSystem::CreateFolder(CVFileSystem::FilePath(path));
    NoteMadeOutputEntry(path);
  }
  auto store = std::dynamic_pointer_cast<FileTreeAssetStore>(GetAssetStoreMutable());
  if (!store) return nullptr;
  std::shared_ptr<FileTreeAssetFolder> child =
      store->NewFolderFor(path, std::static_pointer_cast<IAssetFolderMutable>(shared_from_this()));
  child->UpdateItemCount();
  if (!AddSubFolder(child)) return nullptr;
  AssetFolderBase::CreateAssetFolder(child->GetDisplayName(), folderType, child->GetFolderUID());
  requested_.Note(name, child);
  return child;
}

std::shared_ptr<IAssetFolderMutable> FileTreeAssetFolder::FindSubFolderByNameMutable(const std::wstring& name) {
  if (std::shared_ptr<IAssetFolderMutable> made = requested_.Find(name)) return made;
  std::shared_ptr<IAssetFolderMutable> found = AssetFolderBase::FindSubFolderByNameMutable(name);
  return found && requested_.MadeForAnother(found, name) ? nullptr : found;
}

std::wstring FileTreeAssetFolder::TitleStem(IAsset& asset, const wchar_t* dropExtension) {
  std::wstring title = asset.GetFileTitle();
  if (dropExtension) {
    const size_t n = std::wcslen(dropExtension);
    if (title.size() > n && EndsWithIgnoreCase(title, dropExtension)) title.resize(title.size() - n);
  }
  return title.empty() ? title : LimitUTF8Bytes(MakeSafePathComponent(title), kMaxTitleBytes);
}

std::wstring FileTreeAssetFolder::FileStem(const std::shared_ptr<IAsset>& asset) {
  if (singleFile_ || !asset) return LimitUTF8Bytes(MakeSafePathComponent(GetDisplayName()), kMaxTitleBytes);
  return TitleStem(*asset) + L"_" + std::to_wstring(GetItemCount() + 1);
}

std::wstring FileTreeAssetFolder::MapFileName(const std::shared_ptr<IAsset>& asset) {
  const std::wstring extension = FileExtension();
  return FileStem(singleFile_ ? nullptr : asset) + (extension.empty() ? L"" : L"." + extension);
}

std::string FileTreeAssetFolder::GetSingleFilePath() {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  return singleFilePath_;
}

AssetWriteResult FileTreeAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& /*presenter*/,
                                               const LoggerPtr& /*logger*/, const CancelablePtr& /*cancelable*/,
                                               const std::string& /*itemId*/) {
  if (!asset || !Accepts(*asset)) return {AssetSkipped, ""};
  const auto* file = dynamic_cast<const IFileItem*>(asset.get());
  if (file && !file->GetEmptyReason().empty()) {
    // Nothing to write: no empty file is made, and the source counts as failed.
    AssetWriteResult empty{AssetConversionFailed, ""};
    empty.reason = "Not written, " + file->GetEmptyReason();
    return empty;
  }
  std::string path;
  bool converted = true;
  bool written = false;
  bool keptApart = false;
  bool charsetGuessed = false;
  std::string writeError;
  if (singleFile_) {
    written = AppendToSingleFile(*asset, path, converted, keptApart, charsetGuessed, writeError);
  } else {
    // Written first without its name, which it gets when whole: a run killed part way (or an
    // item that fails) leaves no file under an item's name that is not the whole item.
    const std::wstring stem = FileStem(asset);
    const std::string directory = GetFolderPath();
    PendingOutputFile pending;
    if (CreatePendingOutputFile(directory, pending)) {
      FdWriter writer(pending.fd);
      std::ostream out(&writer);
      out << ItemPrefix(*asset);
      try {
        converted = WriteItem(*asset, out) || writer.Failed();
      } catch (...) {
        // The failure or stop goes on up, without this call's partial file.
        ::close(pending.fd);
        DiscardPendingOutputFile(pending);
        throw;
      }
      if (converted) out << ItemSuffix(*asset);
      written = writer.Finish() && converted;
      if (writer.Failed() && writer.Errno()) writeError = std::strerror(writer.Errno());
      if (written) {
        path = PublishPendingOutputFile(pending, directory, stem, FileExtension());
        if (path.empty()) {
          writeError = std::strerror(errno ? errno : EIO);
          written = false;
        }
      }
      if (::close(pending.fd) != 0 && written) {
        written = false;
        writeError = std::strerror(errno);
        ::unlink(path.c_str());  // named already, yet not whole on the disk
      }
      if (!written) DiscardPendingOutputFile(pending);  // this call's own partial file
    } else {
      writeError = std::strerror(errno ? errno : EIO);
    }
    if (path.empty()) {
      // The name it was meant to get, for the line that names the failure.
      path = directory;
      AppendWidePathComponent(path, MakeSafePathComponent(stem) + (FileExtension().empty() ? L"" : L"." + FileExtension()));
    }
  }
  if (!converted) return {AssetConversionFailed, ""};
  if (!written) return {.code = AssetWriteFailed, .message = path, .writeError = writeError};
  ++itemCount_;
  if (!typeFixed_) folderType_ = itemFolderType_;
  AssetWriteResult result{WrittenCode(*asset), path};
  std::string repairs = file ? file->GetRepairs() : std::string();
  if (charsetGuessed) repairs += (repairs.empty() ? "" : "; ") + std::string(UTF8ContentLines::kGuessNote);
  if (!repairs.empty()) {
    result.code = AssetWrittenWithWarning;
    result.reason = "Written repaired (" + repairs + ")";
  }
  if (keptApart) {
    std::lock_guard<std::mutex> lock(singleFileMutex_);
    keptApart_.push_back({ItemName(*asset), result.code == AssetWrittenWithWarning, scratchSize_});
  }
  return result;
}

void FileTreeAssetFolder::RestoreBeforeItem(int fd, off_t start, const std::string& footer) {
  // Back to what the file held before this item: the previous items and the footer, or the
  // empty main object it was made with.
  if (::ftruncate(fd, start) != 0 || ::lseek(fd, start, SEEK_SET) != start) return;
  if (hasMain_) WriteAll(fd, footer.data(), footer.size());
  else WriteAll(fd, SingleFileHeader() + SingleFileFooter());
}

bool FileTreeAssetFolder::AppendToSingleFile(IAsset& asset, std::string& path, bool& converted, bool& keptApart,
                                             bool& charsetGuessed, std::string& writeError) {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  // The item whole, prefix and suffix, into the file; false when it could not be converted.
  const auto render = [&](std::ostream& out, const FdWriter& writer) {
    if (!JoinsAsUTF8()) {
      out << ItemPrefix(asset);
      const bool whole = WriteItem(asset, out) || writer.Failed();
      if (whole) out << ItemSuffix(asset);
      return whole;
    }
    UTF8ContentLines lines(out);
    std::ostream joined(&lines);
    joined << ItemPrefix(asset);
    const bool whole = WriteItem(asset, joined) || writer.Failed();
    if (whole) joined << ItemSuffix(asset);
    lines.Finish();
    charsetGuessed = lines.Guessed();
    return whole;
  };
  if (singleFilePath_.empty()) {
    // The folder's file is made now; an existing file of that name is not this run's and
    // gets one beside it.
    int made = -1;
    singleFilePath_ = CreateUniqueNewFile(GetFolderPath(), FileStem(nullptr), FileExtension(), made);
    if (singleFilePath_.empty()) return false;
    hasMain_ = false;
    mainClosed_ = false;
    // Made with an empty main object, so that the file reads as what it is at every moment
    // (a calendar file of no bytes is none), also while every item stands apart.
    const std::string shell = SingleFileHeader() + SingleFileFooter();
    shellSize_ = shell.size();
    const bool shellWritten = WriteAll(made, shell);
    const int shellError = errno;
    ::close(made);
    if (!shellWritten) {
      writeError = std::strerror(shellError);
      ::unlink(singleFilePath_.c_str());
      singleFilePath_.clear();
      return false;
    }
    if (auto store = std::dynamic_pointer_cast<FileTreeAssetStore>(GetAssetStoreMutable()))
      store->AddUnfinishedFolder(std::static_pointer_cast<FileTreeAssetFolder>(shared_from_this()));
  }
  path = singleFilePath_;
  if (StandsApart(asset) || mainClosed_) {
    // Kept in the scratch file until the store finishes: the main object before it can still
    // grow without moving it.
    keptApart = true;
    if (scratchFd_ < 0) {
      scratchFd_ = MakeWaitingFile(singleFilePath_, scratchPath_, writeError);
      if (scratchFd_ < 0) {
        writeError = "the file for the objects kept apart cannot be made: " + writeError;
        return false;
      }
      if (recordFd_ < 0) recordFd_ = ReserveJoinRecord(singleFilePath_, scratchPath_, recordPath_);
      scratchSize_ = 0;
    }
    const off_t start = static_cast<off_t>(scratchSize_);
    bool ok = ::lseek(scratchFd_, start, SEEK_SET) == start;
    if (ok) {
      FdWriter writer(scratchFd_);
      std::ostream out(&writer);
      try {
        converted = render(out, writer);
      } catch (...) {
        // The failure or stop goes on up; what the item wrote goes.
        if (::ftruncate(scratchFd_, start) != 0) {
          // nothing lost: later items are written from `start` on, over what this one left.
        }
        throw;
      }
      ok = writer.Finish() && converted;
      if (writer.Failed() && writer.Errno())
        writeError = std::string("the file for the objects kept apart: ") + std::strerror(writer.Errno());
      if (ok) scratchSize_ += writer.Written();
    }
    // A failed item leaves nothing behind it in the scratch file.
    if (!ok && ::ftruncate(scratchFd_, start) != 0) {
      // nothing lost: later items are written from `start` on, over what this one left.
    }
    return ok;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    writeError = std::strerror(errno);
    return false;
  }
  const std::string footer = SingleFileFooter();
  // The file holds the main object alone until it is finished: the item replaces its footer.
  // The footer is cut only when it is really there, so the file never loses other bytes.
  off_t start = 0;
  bool ok = true;
  if (hasMain_) {
    start = static_cast<off_t>(mainEnd_);
    std::string found(footer.size(), '\0');
    ok = footer.empty() || (::pread(fd, found.data(), found.size(), start) == static_cast<ssize_t>(found.size()) &&
                            found == footer);
  }
  if (ok) ok = ::lseek(fd, start, SEEK_SET) == start;
  int64_t mainEnd = mainEnd_;
  if (ok) {
    FdWriter writer(fd);
    std::ostream out(&writer);
    // The main object begins with the first item that goes into it.
    if (!hasMain_) out << SingleFileHeader();
    try {
      converted = render(out, writer);
    } catch (...) {
      // The failure or stop goes on up; the file is left as it was before this item.
      RestoreBeforeItem(fd, start, footer);
      ::close(fd);
      throw;
    }
    out.flush();
    mainEnd = static_cast<int64_t>(start) + static_cast<int64_t>(writer.Written());
    if (converted) out << footer;
    ok = writer.Finish() && converted;
    if (writer.Failed() && writer.Errno()) writeError = std::strerror(writer.Errno());
    if (ok && ::ftruncate(fd, start + static_cast<off_t>(writer.Written())) != 0) {
      ok = false;
      writeError = std::strerror(errno);
    }
  }
  if (!ok) {
    RestoreBeforeItem(fd, start, footer);
  } else {
    hasMain_ = true;
    mainEnd_ = mainEnd;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    writeError = std::strerror(errno);
  }
  return ok && converted;
}

}  // namespace CorvaneMIMEEngineCommon
