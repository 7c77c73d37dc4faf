#include "formats/FileTreeAssetStore.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <sstream>

#include "core/CVFileSystem.h"
#include "core/OutputNaming.h"
#include "core/WrittenCode.h"
#include "formats/DirectoryFileIterator.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// Room left in a file name for "_<number>", a " (n)" counter and the extension.
constexpr size_t kMaxTitleBytes = kMaxPathComponentBytes - 40;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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
  return ForEachSubdirectory(directory, depth, presenter, cancelable, [&](const std::string& path) {
    std::shared_ptr<FileTreeAssetFolder> child = NewFolder(path, std::weak_ptr<IAssetFolderMutable>(parent), false);
    child->UpdateItemCount();
    if (int32_t r = ScanDirectory(path, child, depth + 1, presenter, cancelable); r != 0) return r;
    // Only directories that hold items, or lead to such, become folders.
    if (child->GetItemCount() > 0 || child->GetSubFolderCount() > 0) parent->AddSubFolder(child);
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
    if (title.size() > n && wcscasecmp(title.c_str() + title.size() - n, dropExtension) == 0)
      title.resize(title.size() - n);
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
  std::ostringstream text;
  text << ItemPrefix();
  if (!WriteItem(*asset, text)) return {AssetConversionFailed, ""};
  text << ItemSuffix();
  std::string path;
  bool written = false;
  if (singleFile_) {
    written = AppendToSingleFile(text.str(), path);
  } else {
    const std::wstring stem = FileStem(asset);
    int fd = -1;
    path = CreateUniqueNewFile(GetFolderPath(), stem, FileExtension(), fd);
    if (!path.empty()) {
      written = fd >= 0 && WriteAll(fd, text.str());
      if (fd >= 0 && ::close(fd) != 0) written = false;
      if (!written) ::unlink(path.c_str());  // this call's own partial file
    }
  }
  if (!written) return {AssetWriteFailed, path};
  ++itemCount_;
  if (!typeFixed_) folderType_ = itemFolderType_;
  return {WrittenCode(*asset), path};
}

bool FileTreeAssetFolder::AppendToSingleFile(const std::string& bytes, std::string& path) {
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
  }
  path = singleFilePath_;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = true;
  off_t end = ::lseek(fd, 0, SEEK_END);
  off_t start = end;
  // The footer is cut only when it is really there, so the file never loses other bytes.
  if (end >= static_cast<off_t>(footer.size()) && !footer.empty()) {
    std::string tail(footer.size(), '\0');
    if (::pread(fd, tail.data(), tail.size(), end - static_cast<off_t>(footer.size())) ==
            static_cast<ssize_t>(tail.size()) &&
        tail == footer)
      start = end - static_cast<off_t>(footer.size());
  }
  ok = start >= 0 && ::lseek(fd, start, SEEK_SET) == start && WriteAll(fd, bytes + footer);
  if (!ok) {
    // Back to what the file held before this item: the previous items and the footer.
    if (::ftruncate(fd, start) == 0 && start != end) {
      ::lseek(fd, start, SEEK_SET);
      WriteAll(fd, footer);
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace CorvaneMIMEEngineCommon
