#include "applemail/AppleAssetFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "applemail/AppleMailFolderLayoutStores.h"
#include "core/text/AsciiCase.h"
#include "applemail/EMLXEmailAsset.h"
#include "applemail/SourcePaths.h"
#include "core/runtime/ErrorStream.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::shared_ptr<IAssetQueryResult> NoItem() {
  return std::make_shared<NewAssetQueryResult>(nullptr, 0, "", kQueryStatusReadFailed);
}

class NoItemsIterator : public AssetIteratorBase {
 public:
  std::shared_ptr<IAssetQueryResult> GetCurrent() override { return NoItem(); }
  void Increment() override {}
  bool HasCurrent() override { return false; }
  int32_t GetItemCount(uint64_t* out) override {
    if (out) *out = 0;
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Container folder

AppleAssetFolder::AppleAssetFolder(const std::wstring& displayName, const std::string& path,
                                   std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent)
    : AssetFolderBase(displayName, path, std::move(store), std::move(parent), false) {}

std::shared_ptr<IAssetIterator> AppleAssetFolder::CreateAssetIterator(int32_t mode, const PresenterPtr& /*presenter*/,
                                                                      const CancelablePtr& /*cancelable*/,
                                                                      const LoggerPtr& /*logger*/) {
  if (mode != 0) return nullptr;
  return std::make_shared<NoItemsIterator>();
}

std::wstring AppleAssetFolder::MapFileName(const std::shared_ptr<IAsset>& /*asset*/) {
  throw std::runtime_error("AppleAssetFolder::MapFileName : Not implemented.");
}

bool AppleAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".emlx"); }

std::string AppleAssetFolder::LibraryRoot() {
  const std::shared_ptr<IAssetStoreMutable> store = GetAssetStoreMutable();
  if (auto layout = std::dynamic_pointer_cast<AppleMailFolderLayoutStore>(store)) {
    std::string root = layout->GetCanonicalLibraryRoot();
    if (!root.empty()) return root;
  }
  const std::string folder = CanonicalSourcePath(GetFolderPath());
  // A folder of message files found elsewhere in a source: its parts lie beside it (a loose
  // "Messages" folder with its "Attachments"), anywhere inside the source.
  if (store && !folder.empty()) {
    const std::string source = CanonicalSourcePath(store->GetLocation());
    if (!source.empty() && IsWithinFolder(folder, source)) return source;
  }
  return folder;
}

// ---------------------------------------------------------------------------------------
// Version-1 mailbox

AppleMailAssetFolderV1::AppleMailAssetFolderV1(const std::wstring& displayName, const std::string& path,
                                               std::weak_ptr<IAssetStoreMutable> store,
                                               std::weak_ptr<IAssetFolderMutable> parent)
    : AppleAssetFolder(displayName, path, std::move(store), std::move(parent)) {
  folderType_ = kFolderTypeMail;
  SetMessageDirectories({(fs::path(path) / "Messages").string()});
}

namespace {

// Marks a kept message directory given as the part of its path below the folder's directory.
constexpr char kBelowFolder = '\x01';

// The folder's directory as the paths below it begin (std::filesystem's join).
std::string FolderPrefix(const std::string& folderPath) {
  return folderPath.empty() || folderPath.back() == '/' ? folderPath : folderPath + '/';
}

}  // namespace

void AppleMailAssetFolderV1::SetMessageDirectories(const std::vector<std::string>& directories) {
  const std::string prefix = FolderPrefix(GetFolderPath());
  std::string kept;
  for (const std::string& directory : directories) {
    if (!prefix.empty() && directory.size() > prefix.size() && directory.compare(0, prefix.size(), prefix) == 0) {
      kept += kBelowFolder;
      kept.append(directory, prefix.size(), std::string::npos);
    } else {
      kept += directory;
    }
    kept += '\0';
  }
  kept.shrink_to_fit();
  messageDirectories_ = std::move(kept);
}

void AppleMailAssetFolderV1::ClaimSourceFiles(ISourceFileClaims& claims) {
  const bool unread = !GetUnreadReason().empty();
  for (const std::string& directory : GetMessageDirectories()) {
    claims.ReadsFilesIn(directory, ISourceFileClaims::kMessageFiles);
    if (unread) claims.NamesUnread(directory);
  }
}

std::vector<std::string> AppleMailAssetFolderV1::GetMessageDirectories() {
  Lock lock(FolderMutex());
  const std::string prefix = FolderPrefix(GetFolderPath());
  std::vector<std::string> directories;
  for (size_t at = 0; at < messageDirectories_.size();) {
    size_t end = messageDirectories_.find('\0', at);
    if (end == std::string::npos) end = messageDirectories_.size();
    if (messageDirectories_[at] == kBelowFolder)
      directories.push_back(prefix + messageDirectories_.substr(at + 1, end - at - 1));
    else
      directories.push_back(messageDirectories_.substr(at, end - at));
    at = end + 1;
  }
  return directories;
}

std::wstring AppleMailAssetFolderV1::GetReadWarning() {
  Lock lock(FolderMutex());
  return readWarning_;
}

void AppleMailAssetFolderV1::SetReadWarning(const std::wstring& warning) {
  Lock lock(FolderMutex());
  readWarning_ = warning;
}

namespace {

// A mailbox without a messages folder holds no messages (one that only holds other mailboxes):
// nothing to read, nothing to report.
bool Missing(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// A message file as the walk meets it: a name of the mailbox's kind that is no directory
// itself. Links and other files that are not regular are items too, which fail with their
// reason, so that none is passed over in silence. Names beginning with "." are hidden: never
// read, so never counted either (a count the export cannot reach would be a loss it never names).
bool IsMessageEntry(AppleAssetFolder& folder, const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (name.empty() || !folder.ShouldHandleThisFile(name)) return false;
  if (name[0] == '.') return false;
  std::error_code statusError;
  return !entry.is_directory(statusError) || entry.is_symlink(statusError);
}

// Why the message file at `path` is not read: "" when it is a regular file inside the library.
std::string WhyMessageFileRefused(const std::string& path, const std::string& root) {
  if (IsRegularFileInside(path, root)) return {};
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || !fs::exists(own)) return "the file no longer exists";
  if (fs::is_symlink(own)) {
    std::error_code targetError;
    if (!fs::exists(fs::status(path, targetError))) return "a link that leads nowhere";
    return "a link to a file outside the library, not followed";
  }
  if (!fs::is_regular_file(own)) return "it is not a regular file";
  return "it could not be opened";
}

// Why the messages folder at `directory` cannot be read: "" when it can be (or is not there).
std::string WhyMessagesFolderRefused(const std::string& directory, const std::string& root) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(directory, ec);
  if (!ec && fs::is_symlink(own) && !IsDirectoryInside(directory, root))
    return "its messages folder " + directory + " is a link to a folder outside the library, not followed";
  fs::directory_iterator probe(directory, ec);
  if (ec) return "its messages folder " + directory + " could not be listed (" + ec.message() + ")";
  if (!IsDirectoryInside(directory, root)) return "its messages folder " + directory + " lies outside the library";
  return {};
}

}  // namespace

void AppleMailAssetFolderV1::CountMessages() {
  // Counted locally and stored once: the folder never shows a half count or -1 meanwhile.
  int64_t count = 0;
  std::string refused;
  const std::string root = LibraryRoot();
  for (const std::string& directory : GetMessageDirectories()) {
    if (Missing(directory)) continue;
    if (std::string why = WhyMessagesFolderRefused(directory, root); !why.empty()) {
      if (refused.empty()) refused = why;
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(directory, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (IsMessageEntry(*this, *it)) ++count;
    if (ec && refused.empty())
      refused = "its messages folder " + directory + " could not be listed (" + ec.message() + ")";
  }
  itemCount_ = count;
  // Messages that cannot be reached make the mailbox one not read, never an empty one.
  SetUnreadReason(PathStringToWString(refused));
}

int32_t AppleMailAssetFolderV1::UpdateItemCount() {
  Lock lock(FolderMutex());
  CountMessages();
  return kResultSuccess;
}

std::shared_ptr<IAssetIterator> AppleMailAssetFolderV1::CreateAssetIterator(int32_t mode,
                                                                            const PresenterPtr& presenter,
                                                                            const CancelablePtr& cancelable,
                                                                            const LoggerPtr& logger) {
  if (mode != 0) return nullptr;
  return std::make_shared<AppleMailAssetFolderV1Iterator>(
      presenter, cancelable, logger, std::static_pointer_cast<AppleMailAssetFolderV1>(shared_from_this()));
}

int32_t AppleMailAssetFolderV1::RetrieveAsset(const std::string& itemId, const std::shared_ptr<void>& /*reserved1*/,
                                              const std::shared_ptr<void>& /*reserved2*/,
                                              std::shared_ptr<IAsset>& out) {
  const std::string folder = CanonicalSourcePath(GetFolderPath());
  const std::string item = CanonicalSourcePath(itemId);
  // Resolved first, so "Work.mbox/../Other.mbox/x.emlx" or a link is judged where it leads;
  // "Work.mbox-old/x.emlx" does not pass for "Work.mbox" as a byte prefix would.
  if (folder.empty() || item.empty() || item == folder || !IsWithinFolder(item, folder)) return kResultFailed;
  const std::string root = LibraryRoot();
  if (!IsRegularFileInside(item, root)) return kResultFailed;
  out = std::make_shared<EMLXEmailAsset>(item, root);
  return kResultSuccess;
}

// ---------------------------------------------------------------------------------------
// Version-2 mailbox

bool AppleMailAssetFolderV2::IsUUIDName(const std::string& name) {
  return name.size() == 36 && name[8] == '-' && name[13] == '-';
}

void AppleMailAssetFolderV2::CollectMessageDirectories(const std::string& path, std::vector<std::string>& list,
                                                       int maxDepth) {
  std::error_code ec;
  // Links are not followed: one pointing back up would never end.
  if (!fs::is_directory(fs::symlink_status(path, ec)) || ec) return;
  const std::string name = fs::path(path).filename().string();
  if (EqualsIgnoreCase(name, "Attachments")) return;
  if (EqualsIgnoreCase(name, "Messages")) {
    list.push_back(path);
    return;
  }
  if (maxDepth <= 0) {
    ErrorPrintf("ERROR: Apple Mail source: folders below %s are nested too deeply; not read\n", path.c_str());
    return;
  }
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) CollectMessageDirectories(it->path().string(), list, maxDepth - 1);
  if (ec) ErrorPrintf("ERROR: Apple Mail source: the folder %s cannot be read - %s\n", path.c_str(), ec.message().c_str());
}

int32_t AppleMailAssetFolderV2::UpdateItemCount() {
  Lock lock(FolderMutex());
  std::vector<std::string> directories;
  std::error_code ec;
  fs::directory_iterator it(GetFolderPath(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!IsUUIDName(it->path().filename().string())) continue;
    CollectMessageDirectories(it->path().string(), directories, kMaxFolderScanDepth);
    break;
  }
  SetMessageDirectories(directories);
  CountMessages();
  if (ec) {
    ErrorPrintf("ERROR: Apple Mail source: the mailbox folder %s cannot be read - %s\n", GetFolderPath().c_str(),
                ec.message().c_str());
    SetUnreadReason(PathStringToWString(ec.message()));
  }
  return kResultSuccess;
}

// ---------------------------------------------------------------------------------------
// Mailbox kept as an mbox file

namespace {

// A result as the mbox walk gives it, with the size of one message: progress over these
// mailboxes runs in messages, as over the library's .emlx mailboxes.
class OneMessageResult : public IAssetQueryResult {
 public:
  explicit OneMessageResult(std::shared_ptr<IAssetQueryResult> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<IAsset> GetAsset() override { return inner_->GetAsset(); }
  std::string GetAssetId() override { return inner_->GetAssetId(); }
  uint64_t GetAssetSize() override { return 1; }
  int32_t GetChangeType() override { return inner_->GetChangeType(); }
  int32_t GetStatus() override { return inner_->GetStatus(); }
  std::wstring GetReadFailure() override { return inner_->GetReadFailure(); }

 private:
  std::shared_ptr<IAssetQueryResult> inner_;
};

class MessageCountingIterator : public IAssetIterator {
 public:
  MessageCountingIterator(std::shared_ptr<IAssetIterator> inner, std::shared_ptr<IAssetFolder> folder)
      : inner_(std::move(inner)), folder_(std::move(folder)) {}
  int32_t First() override { return inner_->First(); }
  int32_t GetLastError() override { return inner_->GetLastError(); }
  std::shared_ptr<IAssetQueryResult> GetCurrent() override {
    std::shared_ptr<IAssetQueryResult> result = inner_->GetCurrent();
    return result ? std::make_shared<OneMessageResult>(std::move(result)) : nullptr;
  }
  void Increment() override { inner_->Increment(); }
  bool HasCurrent() override { return inner_->HasCurrent(); }
  bool IsValid() override { return inner_->IsValid(); }
  void SetMailForm(MailForm form) override { inner_->SetMailForm(form); }
  void SetPreparedFileFolder(const std::string& folder) override { inner_->SetPreparedFileFolder(folder); }
  int32_t GetItemCount(uint64_t* out) override {
    if (out) *out = static_cast<uint64_t>(std::max<int64_t>(folder_->GetItemCount(), 0));
    return 0;
  }

 private:
  std::shared_ptr<IAssetIterator> inner_;
  std::shared_ptr<IAssetFolder> folder_;
};

}  // namespace

AppleMailMboxFileMailbox::AppleMailMboxFileMailbox(const std::wstring& displayName, const std::string& path,
                                                   std::weak_ptr<IAssetStoreMutable> store,
                                                   std::weak_ptr<IAssetFolderMutable> parent)
    : MBOXAssetFolder(path, displayName, true, std::move(store), std::move(parent), false) {}

AppleMailMboxFileMailbox::AppleMailMboxFileMailbox(const std::wstring& displayName, const std::string& path,
                                                   std::weak_ptr<IAssetStoreMutable> store,
                                                   std::weak_ptr<IAssetFolderMutable> parent, bool package)
    : MBOXAssetFolder(path, displayName, package, std::move(store), std::move(parent), false) {}

std::wstring AppleMailMboxFileMailbox::GetReadWarning() {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  return readWarning_;
}

void AppleMailMboxFileMailbox::SetReadWarning(const std::wstring& warning) {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  readWarning_ = warning;
}

bool AppleMailMboxFileMailbox::HoldsMboxFile(const fs::path& directory, const std::string& canonicalRoot) {
  const std::string file = (directory / "mbox").string();
  return IsRegularFileInside(file, canonicalRoot) && MBOXAssetStore::IsMBOXFile(file);
}

int32_t AppleMailMboxFileMailbox::CountMessages(const CancelablePtr& cancel) {
  std::lock_guard<std::recursive_mutex> lock(FolderMutex());
  std::string error;
  const int64_t count = CountMboxMessages(GetDataFilePath(), error, cancel);
  if (count < 0 && error.empty() && cancel && cancel->IsCanceled()) {
    itemCount_ = -1;
    countError_.clear();
    return kResultCancelled;
  }
  if (!error.empty())
    ErrorPrintf("ERROR: Apple Mail source: %s\n", error.c_str());
  itemCount_ = count < 0 ? 0 : count;
  countError_ = count < 0 && error.empty() ? "its messages could not be counted" : error;
  return kResultSuccess;
}

int64_t AppleMailMboxFileMailbox::CountItemsForRun(const CancelablePtr& /*cancel*/, std::string& error) {
  {
    std::lock_guard<std::recursive_mutex> lock(FolderMutex());
    if (!countError_.empty()) {
      error = countError_;
      return -1;
    }
  }
  return GetItemCount();  // in messages already
}

std::shared_ptr<IAssetIterator> AppleMailMboxFileMailbox::CreateAssetIterator(int32_t mode,
                                                                              const PresenterPtr& presenter,
                                                                              const CancelablePtr& cancelable,
                                                                              const LoggerPtr& logger) {
  std::shared_ptr<IAssetIterator> inner = MBOXAssetFolder::CreateAssetIterator(mode, presenter, cancelable, logger);
  if (!inner) return nullptr;
  return std::make_shared<MessageCountingIterator>(std::move(inner),
                                                   std::static_pointer_cast<IAssetFolder>(shared_from_this()));
}

// ---------------------------------------------------------------------------------------
// Iterator

AppleMailAssetFolderV1Iterator::AppleMailAssetFolderV1Iterator(const PresenterPtr& presenter,
                                                               const CancelablePtr& cancelable,
                                                               const LoggerPtr& logger,
                                                               std::shared_ptr<AppleMailAssetFolderV1> folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(std::move(folder)) {}

int32_t AppleMailAssetFolderV1Iterator::First() {
  if (started_) return 0;
  started_ = true;
  // A copy: a recount meanwhile does not change a running walk.
  directories_ = folder_->GetMessageDirectories();
  libraryRoot_ = folder_->LibraryRoot();
  position_ = 0;
  Increment();
  return 0;
}

bool AppleMailAssetFolderV1Iterator::OpenNextDirectory() {
  while (position_ < directories_.size()) {
    const std::string& directory = directories_[position_++];
    if (Missing(directory)) continue;
    if (!IsDirectoryInside(directory, libraryRoot_)) {
      // Changed since the folder was counted: what it held is not read, and the walk says so.
      Refused(WhyMessagesFolderRefused(directory, libraryRoot_));
      continue;
    }
    std::error_code ec;
    walk_ = fs::directory_iterator(directory, ec);
    if (!ec) {
      walkOpen_ = true;
      return true;
    }
    Refused("its messages folder " + directory + " could not be listed (" + ec.message() + ")");
  }
  return false;
}

void AppleMailAssetFolderV1Iterator::Refused(const std::string& why) {
  ErrorPrintf("ERROR: Apple Mail source: %s\n", why.c_str());
  if (lastError_ != 0) return;
  lastError_ = kResultFailed;
  lastErrorText_ = PathStringToWString(why.empty() ? std::string("a messages folder could not be read") : why);
}

void AppleMailAssetFolderV1Iterator::Increment() {
  hasItem_ = false;
  if (gone_ > 0) {
    // The files counted when the source was opened that the walk did not meet: each is an
    // item that fails with that reason, so the run's counts still add up to the source's.
    --gone_;
    hasItem_ = onGone_ = gone_ > 0;
    return;
  }
  std::error_code ec;
  if (firstStep_) firstStep_ = false;
  else if (walkOpen_ && walk_ != fs::directory_iterator()) walk_.increment(ec);
  while (true) {
    if (walkOpen_ && !ec && walk_ != fs::directory_iterator()) {
      // Hidden files (Apple's "._" forks among them) and directories are never items; pipes
      // and links are, which fail with their reason.
      if (IsMessageEntry(*folder_, *walk_)) {
        hasItem_ = true;
        ++walked_;
        return;
      }
      walk_.increment(ec);
      continue;
    }
    if (walkOpen_) {
      if (ec) Refused("reading a messages folder failed part way (" + ec.message() + ")");
      walk_ = fs::directory_iterator();
      walkOpen_ = false;
      ec.clear();
    }
    if (!OpenNextDirectory()) break;
  }
  // A messages folder that could not be read is named as such (the folder is not read); its
  // files are not also counted as gone.
  const int64_t counted = folder_->GetItemCount();
  if (!goneCounted_ && lastError_ == 0 && counted > walked_) {
    goneCounted_ = true;
    gone_ = counted - walked_ + 1;  // the first is served at once below
    Increment();
  }
}

std::shared_ptr<IAssetQueryResult> AppleMailAssetFolderV1Iterator::GetCurrent() {
  if (onGone_ && hasItem_)
    return std::make_shared<UnreadableItemResult>(
        PathStringToWString(folder_->GetFolderPath()) +
        L": a message file counted when the source was opened was gone when its mailbox was read");
  if (!hasItem_ || !walkOpen_ || walk_ == fs::directory_iterator()) return NoItem();
  const std::string path = walk_->path().string();
  // The file may be a link or a pipe, or have gone or been replaced since the walk met it.
  if (const std::string why = WhyMessageFileRefused(path, libraryRoot_); !why.empty())
    return std::make_shared<UnreadableItemResult>(PathStringToWString(path + ": " + why));
  return std::make_shared<NewAssetQueryResult>(std::make_shared<EMLXEmailAsset>(path, libraryRoot_), 1, "",
                                               kQueryStatusRead);
}

int32_t AppleMailAssetFolderV1Iterator::GetItemCount(uint64_t* out) {
  if (out) {
    const int64_t count = folder_->GetItemCount();
    *out = count > 0 ? static_cast<uint64_t>(count) : 0;
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
