#include "formats/FileTreeAssetStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <vector>

#include "core/text/AsciiCase.h"
#include "core/io/CVFileSystem.h"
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

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and says no more means the disk has no room left.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// Copies the bytes [from, to) of `in` to `out`, at `outAt` or (-1) at its current offset.
bool CopyRange(int in, off_t from, off_t to, int out, off_t outAt = -1) {
  std::vector<char> buffer(1 << 16);
  off_t at = outAt;
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(in, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (at >= 0) {
      if (::lseek(out, at, SEEK_SET) != at) return false;
      at += n;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
    from += n;
  }
  return true;
}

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

std::string FileTreeAssetStore::GetDefaultFolderPath() {
  std::lock_guard<std::mutex> lock(defaultPathMutex_);
  return defaultFolderPath_;
}

int32_t FileTreeAssetStore::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                           const LoggerPtr& /*logger*/) {
  const std::string location = StripTrailingSlashes(GetLocation());
  std::shared_ptr<FileTreeAssetFolder> root = NewFolder(location, {}, true);
  root->UpdateItemCount();
  SetRootFolder(root);
  const int32_t scanned = ScanDirectory(location, root, 0, presenter, cancelable);
  if (scanned != 0) SetRootFolder(nullptr);  // a cancelled load leaves no half tree
  return scanned;
}

int32_t FileTreeAssetStore::ScanDirectory(const std::string& directory,
                                          const std::shared_ptr<FileTreeAssetFolder>& parent, int depth,
                                          const PresenterPtr& presenter, const CancelablePtr& cancelable) {
  // A folder that cannot be read may hold items: it is one all the same, named as not read.
  const auto refused = [&](const std::string& path, const std::string& reason) {
    std::shared_ptr<FileTreeAssetFolder> child = NewFolder(path, std::weak_ptr<IAssetFolderMutable>(parent), false);
    child->SetUnreadReason(PathStringToWString(reason));
    parent->AddSubFolder(child);
  };
  return ForEachSubdirectory(
      directory, depth, presenter, cancelable,
      [&](const std::string& path) {
        std::shared_ptr<FileTreeAssetFolder> child =
            NewFolder(path, std::weak_ptr<IAssetFolderMutable>(parent), false);
        child->UpdateItemCount();
        if (int32_t r = ScanDirectory(path, child, depth + 1, presenter, cancelable); r != 0) return r;
        // Only directories that hold items, or lead to such, become folders.
        if (child->GetItemCount() > 0 || child->GetSubFolderCount() > 0) parent->AddSubFolder(child);
        return 0;
      },
      CanonicalFolderPath(GetLocation()), refused);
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

int32_t FileTreeAssetFolder::UpdateItemCount() {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  int64_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(GetFolderPath(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statusError;
    if (name.empty() || name[0] == '.' || it->is_directory(statusError)) continue;
    if (ShouldHandleThisFile(it->path().string())) ++count;
  }
  itemCount_ = count;
  if (count > 0 && !typeFixed_) folderType_ = itemFolderType_;
  return 0;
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
  const std::wstring safeName = SafeFolderName(name);
  if (std::shared_ptr<IAssetFolderMutable> found = FindSubFolderByNameMutable(safeName)) return found;
  const std::string directory = GetFolderPath();
  std::string path = directory;
  AppendWidePathComponent(path, safeName);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A file or a link already has the name: the folder gets a directory of its own.
  if (fs::exists(status) && !fs::is_directory(status)) path = MakeUniqueOutputPath(directory, safeName, L"");
  if (!fs::exists(fs::symlink_status(path, ec))) CVFileSystem::CreateFolder(CVFileSystem::FilePath(path));
  auto store = std::dynamic_pointer_cast<FileTreeAssetStore>(GetAssetStoreMutable());
  if (!store) return nullptr;
  std::shared_ptr<FileTreeAssetFolder> child =
      store->NewFolderFor(path, std::static_pointer_cast<IAssetFolderMutable>(shared_from_this()));
  child->UpdateItemCount();
  if (!AddSubFolder(child)) return nullptr;
  AssetFolderBase::CreateAssetFolder(child->GetDisplayName(), folderType, child->GetFolderUID());
  return child;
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
  std::string writeError;
  if (singleFile_) {
    written = AppendToSingleFile(*asset, path, converted);
  } else {
    const std::wstring stem = FileStem(asset);
    int fd = -1;
    path = CreateUniqueNewFile(GetFolderPath(), stem, FileExtension(), fd);
    if (!path.empty()) {
      if (fd >= 0) {
        FdWriter writer(fd);
        std::ostream out(&writer);
        out << ItemPrefix(*asset);
        converted = WriteItem(*asset, out) || writer.Failed();
        if (converted) out << ItemSuffix(*asset);
        written = writer.Finish() && converted;
        if (writer.Failed() && writer.Errno()) writeError = std::strerror(writer.Errno());
      }
      if (fd >= 0 && ::close(fd) != 0) written = false;
      if (!written) ::unlink(path.c_str());  // this call's own partial file
    }
  }
  if (!converted) return {AssetConversionFailed, ""};
  if (!written) return {.code = AssetWriteFailed, .message = path, .writeError = writeError};
  ++itemCount_;
  if (!typeFixed_) folderType_ = itemFolderType_;
  AssetWriteResult result{WrittenCode(*asset), path};
  if (file && !file->GetRepairs().empty()) {
    result.code = AssetWrittenWithWarning;
    result.reason = "Written repaired (" + file->GetRepairs() + ")";
  }
  return result;
}

bool FileTreeAssetFolder::AppendToSingleFile(IAsset& asset, std::string& path, bool& converted) {
  std::lock_guard<std::mutex> lock(singleFileMutex_);
  const std::string header = SingleFileHeader();
  const std::string footer = SingleFileFooter();
  if (singleFilePath_.empty()) {
    // The folder's file is made now; an existing file of that name is not this run's and
    // gets one beside it.
    singleFilePath_ = CreateUniqueNewFile(GetFolderPath(), FileStem(nullptr), FileExtension());
    if (singleFilePath_.empty()) return false;
    const int fd = ::open(singleFilePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    const bool ok = fd >= 0 && WriteAll(fd, header + footer);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ::unlink(singleFilePath_.c_str());
      singleFilePath_.clear();
      return false;
    }
    mainEnd_ = static_cast<int64_t>(header.size());
  }
  path = singleFilePath_;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const bool apart = StandsApart(asset);
  off_t start = end;
  off_t tailStart = end;  // objects after the main one, moved behind the new item
  if (!apart && end >= 0) {
    // The footer is cut only when it is really there, so the file never loses other bytes.
    const off_t footerAt = static_cast<off_t>(mainEnd_);
    std::string found(footer.size(), '\0');
    if (footerAt + static_cast<off_t>(footer.size()) <= end &&
        (footer.empty() || (::pread(fd, found.data(), found.size(), footerAt) == static_cast<ssize_t>(found.size()) &&
                            found == footer))) {
      start = footerAt;
      tailStart = footerAt + static_cast<off_t>(footer.size());
    }
  }
  bool ok = end >= 0;
  // The objects standing after the main one wait in a scratch file while the item goes in.
  FILE* tail = nullptr;
  if (ok && tailStart < end) {
    tail = std::tmpfile();
    ok = tail && CopyRange(fd, tailStart, end, ::fileno(tail));
  }
  int64_t mainEnd = mainEnd_;
  if (ok) ok = ::lseek(fd, start, SEEK_SET) == start;
  if (ok) {
    FdWriter writer(fd);
    std::ostream out(&writer);
    out << ItemPrefix(asset);
    converted = WriteItem(asset, out) || writer.Failed();
    if (converted) out << ItemSuffix(asset);
    out.flush();
    if (!apart) mainEnd = static_cast<int64_t>(start) + static_cast<int64_t>(writer.Written());
    if (converted) {
      if (!apart) out << footer;
      if (!writer.Finish()) ok = false;
      const off_t at = start + static_cast<off_t>(writer.Written());
      if (ok && tail) ok = CopyRange(::fileno(tail), 0, static_cast<off_t>(end - tailStart), fd, at);
      if (ok) ok = ::ftruncate(fd, at + (tail ? end - tailStart : 0)) == 0;
    } else {
      writer.Finish();
      ok = false;
    }
  }
  if (!ok && end >= 0) {
    // Back to what the file held before this item: the previous items, the footer and the
    // objects after it.
    if (::ftruncate(fd, start) == 0 && start != end) {
      ::lseek(fd, start, SEEK_SET);
      if (!apart) {
        WriteAll(fd, footer);
        if (tail) CopyRange(::fileno(tail), 0, end - tailStart, fd, start + static_cast<off_t>(footer.size()));
      }
    }
  } else if (ok && !apart) {
    mainEnd_ = mainEnd;
  }
  if (tail) std::fclose(tail);
  if (::close(fd) != 0) ok = false;
  return ok && converted;
}

}  // namespace CorvaneMIMEEngineCommon
