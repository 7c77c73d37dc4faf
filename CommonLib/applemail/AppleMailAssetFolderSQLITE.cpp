#include "applemail/AppleMailAssetFolderSQLITE.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailAssetFolderSQLITEIterator.h"
#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/EMLXEmailAsset.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "applemail/SourcePaths.h"
#include "convert/MailTextCodecs.h"
#include "core/io/SourceWalk.h"
#include "core/text/AsciiCase.h"
#include "core/text/DateTimeUtils.h"
#include "core/runtime/ErrorStream.h"
#include "core/model/FolderStateDB.h"
#include "core/text/TextEncoding.h"
#include "formats/EMLEmailAsset.h"

using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string Decimal(int64_t value) { return std::to_string(value); }

std::string LastComponent(const std::string& path) {
  std::string_view view(path);
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const size_t slash = view.rfind('/');
  return std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Parses a whole signed decimal number.
bool ParseInt64(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  value = parsed;
  return true;
}

// Splits at ":" and "|"; runs of separators count as one.
std::vector<std::string> SplitFileId(const std::string& id) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : id) {
    if (c == ':' || c == '|') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

uint32_t SenderSubjectCRC(const std::optional<std::string>& name, const std::optional<std::string>& address,
                          const std::optional<std::string>& subject) {
  uint32_t crc = 0;
  for (const auto* text : {&name, &address, &subject})
    if (*text) crc = TextCRC32(**text, crc);
  return crc;
}

constexpr const char kMessageDetailsSQL[] =
    "SELECT adr.comment, adr.address, sub.SUBJECT, msg.date_sent, msg.date_received  FROM messages AS msg "
    "LEFT JOIN addresses AS adr ON adr.ROWID = msg.sender LEFT JOIN subjects AS sub ON sub.ROWID = msg.subject "
    "WHERE msg.ROWID=?1";

}  // namespace

uint32_t TextCRC32(const std::string& text, uint32_t crc) {
  // zlib takes the length as uInt: feed very long texts in pieces.
  const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  uLong value = crc;
  while (left > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    value = crc32(value, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<uint32_t>(value);
}

std::string MakeUIDFileId(const std::optional<std::string>& senderName, const std::optional<std::string>& senderAddress,
                          const std::optional<std::string>& subject, int64_t dateSent, int64_t dateReceived) {
  return "UID:" + std::to_string(SenderSubjectCRC(senderName, senderAddress, subject)) + "|" +
         std::to_string(dateSent) + "|" + std::to_string(dateReceived);
}

std::string BuildPlaceholderMessage(const std::string& senderName, const std::string& senderAddress,
                                    const std::string& subject, int64_t dateSent) {
  std::string sender;
  // Name and address become encoded words when they hold a line break, so none reaches the
  // header as a new line.
  FormatMailboxAddress(UTF8ToWString(senderName), UTF8ToWString(senderAddress), L"SMTP", L"", L"", sender);
  std::string encodedSubject = subject;
  EncodeHeaderValueInPlace(encodedSubject);
  return "From: " + sender + "\r\nDate: " + FormatRFC822Date(&dateSent, nullptr) + "\r\nSubject: " + encodedSubject;
}

AppleMailAssetFolderSQLITE::AppleMailAssetFolderSQLITE(const std::wstring& displayName, const std::string& path,
                                                       std::weak_ptr<IAssetStoreMutable> store,
                                                       std::weak_ptr<IAssetFolderMutable> parent, bool flag,
                                                       int64_t mailboxRowId)
    : AssetFolderBase(displayName, path, store, std::move(parent), flag),
      mailboxRowId_(mailboxRowId),
      dbStore_(std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store.lock())) {}

std::shared_ptr<AppleMailDBStoreSQLITE> AppleMailAssetFolderSQLITE::GetDBStore() { return dbStore_.lock(); }

// The connection is asked of the store at every use rather than kept, so a folder that
// outlives the store's Close finds none instead of a closed handle.
StatementShelf* AppleMailAssetFolderSQLITE::EnvelopeStatements(const std::shared_ptr<AppleMailDBStoreSQLITE>& store,
                                                              sqlite3* db) {
  return store && db && store->GetEnvelopeIndexDB() == db ? &store->EnvelopeStatements() : nullptr;
}

sqlite3* AppleMailAssetFolderSQLITE::GetEnvelopeIndexDB() {
  std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  return store ? store->GetEnvelopeIndexDB() : nullptr;
}

sqlite3* AppleMailAssetFolderSQLITE::GetStateDB() {
  std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  return store ? store->GetStateDB() : nullptr;
}

bool AppleMailAssetFolderSQLITE::ReadMailboxSource(int64_t& source) {
  const int64_t cached = mailboxSource_.load();
  if (cached != -1) {
    source = cached;
    return true;
  }
  int64_t value = 0;
  const std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  sqlite3* db = store ? store->GetEnvelopeIndexDB() : nullptr;
  if (!QueryInt64(db, "select source from mailboxes where ROWID=?1", GetMailboxRowId(), EnvelopeStatements(store, db),
                  value, "reading the source of a mailbox")) {
    source = 0;
    return false;
  }
  if (value == -1) value = 0;  // -1 marks "not read yet"
  mailboxSource_ = value;
  source = value;
  return true;
}

int64_t AppleMailAssetFolderSQLITE::GetMailboxSource() {
  int64_t source = 0;
  ReadMailboxSource(source);
  return source;
}

int32_t AppleMailAssetFolderSQLITE::UpdateItemCount() {
  Lock lock(FolderMutex());
  std::string damage;
  const int32_t counted = CountFromIndex(damage);
  return damage.empty() ? counted : CountFromMailboxFolder(damage);
}

int32_t AppleMailAssetFolderSQLITE::CountFromIndex(std::string& damage) {
  Lock lock(FolderMutex());
  damage.clear();
  const int64_t rowId = GetMailboxRowId();
  if (rowId < 0) {
    itemCount_ = 0;
    return kResultSuccess;
  }
  int64_t source = 0;
  int64_t count = 0;
  const std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  sqlite3* db = store ? store->GetEnvelopeIndexDB() : nullptr;
  const bool counted =
      ReadMailboxSource(source) &&
      QueryInt64(db,
                 source > 0 ? "SELECT COUNT(*) FROM labels WHERE mailbox_id=?1"
                            : "SELECT COUNT(*) FROM messages WHERE mailbox=?1",
                 rowId, EnvelopeStatements(store, db), count, "counting the messages of a mailbox");
  if (!counted) {
    // Taken now: the connection's next statement (even the end of a read) replaces the words.
    damage = IndexDamage();
    if (!damage.empty()) return kResultFailed;
    // Unknown stays unknown: a 0 would hide a mailbox that has mail.
    ErrorPrintf("ERROR: Apple Mail database: the messages of mailbox %lld could not be counted\n",
                static_cast<long long>(rowId));
    return kResultFailed;
  }
  itemCount_ = count + static_cast<int64_t>(unlistedFiles_.size());
  return kResultSuccess;
}

int32_t AppleMailAssetFolderSQLITE::CountFromMailboxFolder(const std::string& damage) {
  Lock lock(FolderMutex());
  if (std::shared_ptr<AppleMailAssetFolderV1> reader = ReadFromMailboxFolder(damage)) {
    itemCount_ = reader->GetItemCount();
    return kResultSuccess;
  }
  ErrorPrintf("ERROR: Apple Mail database: the messages of mailbox %lld could not be counted\n",
              static_cast<long long>(GetMailboxRowId()));
  return kResultFailed;
}

void AppleMailAssetFolderSQLITE::SetFolderFiles(std::vector<std::string> unlisted,
                                                const std::vector<std::string>& directories) {
  Lock lock(FolderMutex());
  // A mailbox counted already counts them too.
  if (itemCount_ >= 0)
    itemCount_ += static_cast<int64_t>(unlisted.size()) - static_cast<int64_t>(unlistedFiles_.size());
  unlistedFiles_ = std::move(unlisted);
  unlistedFiles_.shrink_to_fit();
  folderFileDirectories_.clear();
  const std::string below = GetFolderPath() + "/";
  for (const std::string& directory : directories) {
    // Those below the folder's own directory by the part after it, behind a byte 1 (no path
    // holds either byte).
    if (directory.size() > below.size() && directory.compare(0, below.size(), below) == 0) {
      folderFileDirectories_ += '\x01';
      folderFileDirectories_.append(directory, below.size(), std::string::npos);
    } else {
      folderFileDirectories_ += directory;
    }
    folderFileDirectories_ += '\0';
  }
  folderFileDirectories_.shrink_to_fit();
  folderFilesSorted_ = true;
}

std::vector<std::string> AppleMailAssetFolderSQLITE::GetUnlistedFiles() {
  Lock lock(FolderMutex());
  return unlistedFiles_;
}

std::vector<std::string> AppleMailAssetFolderSQLITE::GetFolderFileDirectories() {
  Lock lock(FolderMutex());
  std::vector<std::string> directories;
  const std::string below = GetFolderPath() + "/";
  for (size_t at = 0; at < folderFileDirectories_.size();) {
    const size_t end = folderFileDirectories_.find('\0', at);
    if (folderFileDirectories_[at] == '\x01')
      directories.push_back(below + folderFileDirectories_.substr(at + 1, end - at - 1));
    else
      directories.push_back(folderFileDirectories_.substr(at, end - at));
    at = end + 1;
  }
  return directories;
}

bool AppleMailAssetFolderSQLITE::FolderFilesSorted() {
  Lock lock(FolderMutex());
  return folderFilesSorted_;
}

void AppleMailAssetFolderSQLITE::ClaimSourceFiles(ISourceFileClaims& claims) {
  const std::string path = GetFolderPath();
  if (GetMailboxRowId() >= 1 && !path.empty()) {
    if (!FolderFilesSorted()) claims.ReadsEveryMessageFileBelow(path);
    for (const std::string& directory : GetFolderFileDirectories())
      claims.ReadsFilesIn(directory, ISourceFileClaims::kMessageFiles);
  }
  if (const auto reader = GetMailboxFolderReader())
    for (const std::string& directory : reader->GetMessageDirectories())
      claims.ReadsFilesIn(directory, ISourceFileClaims::kMessageFiles);
}

std::string AppleMailAssetFolderSQLITE::IndexDamage() {
  sqlite3* db = GetEnvelopeIndexDB();
  return DatabaseReportsDamage(db) ? std::string(sqlite3_errmsg(db)) : std::string();
}

std::shared_ptr<AppleMailAssetFolderV1> AppleMailAssetFolderSQLITE::ReadFromMailboxFolder(const std::string& damage) {
  Lock lock(FolderMutex());
  if (mailboxFolder_) return mailboxFolder_;
  std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  if (!store || GetMailboxRowId() < 1 || mailboxSource_.load() > 0) return nullptr;
  // The folder's own files, as the folder-layout store of its library version reads them; held
  // to the mailbox's folder, which the tree found inside the library.
  std::shared_ptr<AppleMailAssetFolderV1> reader;
  if (store->GetLibraryVersion() > 1)
    reader = std::make_shared<AppleMailAssetFolderV2>(GetDisplayName(true), GetFolderPath(),
                                                      std::weak_ptr<IAssetStoreMutable>(),
                                                      std::weak_ptr<IAssetFolderMutable>());
  else
    reader = std::make_shared<AppleMailAssetFolderV1>(GetDisplayName(true), GetFolderPath(),
                                                      std::weak_ptr<IAssetStoreMutable>(),
                                                      std::weak_ptr<IAssetFolderMutable>());
  reader->UpdateItemCount();
  ErrorPrintf("ERROR: Apple Mail database: mailbox %lld is read from its folder %s - the Envelope Index is damaged "
              "(%s)\n",
              static_cast<long long>(GetMailboxRowId()), GetFolderPath().c_str(), damage.c_str());
  indexDamage_ = damage.empty() ? std::string("damaged") : damage;
  mailboxFolder_ = reader;
  return reader;
}

std::shared_ptr<AppleMailAssetFolderV1> AppleMailAssetFolderSQLITE::GetMailboxFolderReader() {
  Lock lock(FolderMutex());
  return mailboxFolder_;
}

std::wstring AppleMailAssetFolderSQLITE::GetReadWarning() {
  Lock lock(FolderMutex());
  std::wstring warning;
  // A label mailbox's messages lie in their source mailbox's folder: its own is not needed; an
  // empty mailbox loses nothing.
  if (directoryMissing_ && GetMailboxRowId() >= 1 && mailboxSource_.load() <= 0 && itemCount_ != 0)
    warning = PathStringToWString("its mailbox folder " + GetFolderPath() +
                                  " is not in the library: the Envelope Index lists the mailbox, and its messages are "
                                  "written from the database's details only (sender, date and subject)");
  if (const size_t unlisted = unlistedFiles_.size(); unlisted > 0) {
    const std::wstring files = unlisted == 1 ? L"1 message file" : std::to_wstring(unlisted) + L" message files";
    const std::wstring more = files + L" in its folder " + PathStringToWString(GetFolderPath()) +
                              (unlisted == 1 ? L" is" : L" are") +
                              L" not listed by the Envelope Index: read from the folder, each with a warning";
    warning = warning.empty() ? more : warning + L"; " + more;
  }
  if (indexDamage_.empty()) return warning;
  std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  const std::wstring damage = store ? store->MailboxFolderWarning(indexDamage_, GetFolderPath())
                                    : PathStringToWString("The Envelope Index is damaged (" + indexDamage_ + ")");
  return warning.empty() ? damage : warning + L"; " + damage;
}

int32_t AppleMailAssetFolderSQLITE::LoadSubFolders() {
  Lock lock(FolderMutex());
  childrenLoaded_ = true;
  return kResultSuccess;
}

std::string AppleMailAssetFolderSQLITE::GetFolderUID() {
  const int64_t rowId = GetMailboxRowId();
  if (rowId >= 1) return Decimal(rowId);
  const std::string name =
      rowId == kAccountFolderRowId ? LastComponent(GetFolderPath()) : WStringToUTF8(GetDisplayName(true));
  std::shared_ptr<IAssetFolder> parent = GetParentFolder();
  const std::string prefix = parent ? parent->GetFolderUID() + "." : std::string("placeholder.");
  return prefix + std::to_string(TextCRC32(name));
}

std::string AppleMailAssetFolderSQLITE::GetSourceIdentifier() {
  const int64_t rowId = GetMailboxRowId();
  if (rowId > 0) return Decimal(rowId);
  const std::string name =
      GetFolderType() == kFolderTypeRoot ? WStringToUTF8(GetDisplayName(true)) : Stem(LastComponent(GetFolderPath()));
  return "placeholder." + std::to_string(TextCRC32(name));
}

std::shared_ptr<IAssetIterator> AppleMailAssetFolderSQLITE::CreateAssetIterator(int32_t kind,
                                                                                const PresenterPtr& presenter,
                                                                                const CancelablePtr& cancelable,
                                                                                const LoggerPtr& logger) {
  int mode;
  if (kind == 1) {
    mode = AppleMailAssetFolderSQLITEIterator::kIncremental;
  } else if (kind == 0) {
    mode = AppleMailAssetFolderSQLITEIterator::kFull;
  } else {
    return nullptr;
  }
  auto self = std::static_pointer_cast<AppleMailAssetFolderSQLITE>(shared_from_this());
  return std::make_shared<AppleMailAssetFolderSQLITEIterator>(presenter, cancelable, logger, self, mode);
}

int32_t AppleMailAssetFolderSQLITE::RetrieveAsset(const std::string& fileId, const std::shared_ptr<void>& /*reserved1*/,
                                                  const std::shared_ptr<void>& /*reserved2*/,
                                                  std::shared_ptr<IAsset>& out) {
  if (GetMailboxRowId() <= 0) return kResultFailed;
  const int64_t messageRowId = GetFileId(fileId);
  if (messageRowId == 0) return kResultSuccess;
  std::string path;
  std::string id = fileId;
  out = MakeAssetForMessage(messageRowId, path, id);
  return kResultSuccess;
}

int32_t AppleMailAssetFolderSQLITE::ResetSyncState(const std::shared_ptr<void>& /*reserved1*/,
                                                   const std::shared_ptr<void>& /*reserved2*/, bool restart) {
  const long long rowId = GetMailboxRowId();
  if (rowId < 1) return kResultSuccess;
  sqlite3* state = GetStateDB();
  if (restart) {
    ExecStateSQL(
        state,
        FormatSQL("DELETE FROM 'AppleMailDBStoreSQLITE.FolderQueryState'  WHERE FOLDERUID='%lld'", rowId).c_str(),
        "forgetting the progress of a mailbox");
  } else {
    int64_t source = 0;
    int64_t newest = 0;
    if (!ReadMailboxSource(source) ||
        !QueryInt64(GetEnvelopeIndexDB(),
                    source > 0 ? FormatSQL("SELECT MAX(message_id) FROM labels WHERE mailbox_id = %lld;", rowId)
                               : FormatSQL("SELECT MAX(ROWID) FROM messages WHERE mailbox = %lld;", rowId),
                    newest, "reading the newest message of a mailbox"))
      return kResultFailed;
    ExecStateSQL(state,
                 FormatSQL("DELETE FROM 'AppleMailDBStoreSQLITE.FolderQueryState' WHERE FOLDERUID='%lld'; INSERT INTO "
                           "'AppleMailDBStoreSQLITE.FolderQueryState' VALUES(NULL, %lld, %lld);",
                           rowId, rowId, static_cast<long long>(newest))
                     .c_str(),
                 "recording the progress of a mailbox");
  }
  ExecStateSQL(
      state, FormatSQL("DELETE FROM 'AppleMailDBStoreSQLITE.DeferredMessages' WHERE FOLDERUID='%lld';", rowId).c_str(),
      "forgetting the deferred messages of a mailbox");
  return kResultSuccess;
}

std::vector<std::string> AppleMailAssetFolderSQLITE::GetDeferredItems() {
  std::vector<std::string> items;
  sqlite3* state = GetStateDB();
  int64_t tables = 0;
  QueryInt64(state,
             "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
             "name='AppleMailDBStoreSQLITE.DeferredMessages'",
             tables, "looking for the deferred messages table");
  const long long rowId = GetMailboxRowId();
  if (tables == 0 || rowId <= 0) return items;
  std::vector<int64_t> numbers;
  {
    SQLiteStatement stmt(
        state,
        FormatSQL("SELECT MESSAGEROWID FROM `AppleMailDBStoreSQLITE.DeferredMessages` WHERE FOLDERUID=%lld", rowId));
    while (stmt.Step() == SQLITE_ROW) numbers.push_back(stmt.ColumnInt64(0));
  }
  sqlite3* envelope = GetEnvelopeIndexDB();
  for (int64_t number : numbers) {
    std::string messageId;
    QueryText(envelope, "SELECT message_id FROM 'messages' WHERE ROWID=" + Decimal(number), messageId,
              "reading the id of a deferred message");
    if (!messageId.empty()) items.push_back(std::move(messageId));
  }
  return items;
}

bool AppleMailAssetFolderSQLITE::GetEmlxPath(int64_t messageRowId, std::string& path) {
  MessageFile file = PlanMessageFile(messageRowId);
  FindMessageFile(file);
  path = std::move(file.path);
  return file.exists;
}

AppleMailAssetFolderSQLITE::MessageFile AppleMailAssetFolderSQLITE::PlanMessageFile(int64_t messageRowId) {
  MessageFile file;
  std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore();
  if (!store || messageRowId <= 0) return file;

  std::string directory = GetFolderPath();
  if (GetMailboxSource() >= 1) {
    if (std::shared_ptr<AppleMailAssetFolderSQLITE> source = store->FindFolderByMailboxRowId(GetMailboxSource()))
      directory = source->GetFolderPath();
  }
  directory = MessageDirectory(directory, store->GetLibraryVersion(), store->GetDatabaseUUIDComponent(), messageRowId);
  if (directory.empty()) return file;
  file.stem = directory + "/" + Decimal(messageRowId);
  file.libraryRoot = store->GetCanonicalLibraryRoot();
  file.store = std::move(store);
  return file;
}

std::string AppleMailAssetFolderSQLITE::MessageDirectory(const std::string& mailboxDirectory, int libraryVersion,
                                                         const std::string& uuid, int64_t number) {
  std::string directory = mailboxDirectory;
  if (libraryVersion > 1) {
    // The UUID comes from the database: one that is not a plain name leads nowhere.
    if (uuid.empty()) return {};
    directory += "/" + uuid + "/Data";
    // Every digit but the last three, right to left: 123456 gives 3/2/1.
    const std::string digits = Decimal(number);
    for (size_t i = digits.size(); i > 3; --i) {
      directory += '/';
      directory += digits[i - 4];
    }
  }
  return directory + "/Messages";
}

namespace {

// Why a file that is there is no message file to read: "" when nothing is there (or it
// passes now).
std::string WhyRefused(const std::string& path, const std::string& root) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (own.type() == fs::file_type::not_found) return {};
  // A folder on the way that cannot be searched: no link is involved.
  if (ec) return "it cannot be reached (" + ec.message() + ")";
  const fs::file_status status = fs::status(path, ec);
  if (ec) return "a link that leads nowhere (" + ec.message() + ")";
  if (!fs::is_regular_file(status)) return "not a regular file";
  if (!IsWithinFolder(CanonicalSourcePath(path), root)) return "outside the library";
  return {};
}

// The folder of the last message file this thread read ahead from a library, kept open: the
// next file of that folder and library (the usual case, the walk going through a mailbox in
// order) is opened from it, not by a walk of its whole path from the root. Another library
// (another store, another run) or another walk opens its folders anew (UseCachesOfWalk). Kept by
// the read-ahead's workers until they leave their walk's queue, and by the walk's own thread
// until the walk ends (ForgetReadAheadFolder): no folder of a library stays open once it is read.
class LastMessageFolder {
 public:
  LastMessageFolder() = default;
  LastMessageFolder(const LastMessageFolder&) = delete;
  LastMessageFolder& operator=(const LastMessageFolder&) = delete;
  ~LastMessageFolder() { Close(); }

  // Opens `path` (a file name after its folder's path) of the library `store` as
  // ::open(path, flags) does, from the folder kept when it is that file's folder.
  int Open(const std::shared_ptr<const AppleMailDBStoreSQLITE>& store, const std::string& path, int flags) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return ::open(path.c_str(), flags);
    const std::string_view folder(path.data(), slash);
    if (fd_ < 0 || folder != folder_ || store_.owner_before(store) || store.owner_before(store_) ||
        store_.expired()) {
      Close();
      store_ = store;
      folder_.assign(folder);
      fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) {
        folder_.clear();
        return ::open(path.c_str(), flags);
      }
    }
    return ::openat(fd_, path.c_str() + slash + 1, flags);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    folder_.clear();
    store_.reset();
  }

 private:
  int fd_ = -1;
  std::string folder_;
  std::weak_ptr<const AppleMailDBStoreSQLITE> store_;
};

// Per thread, and a plain cache: the folder kept open changes how a file is opened, never what
// is read (the library is checked by identity), so no call depends on an earlier one.
thread_local LastMessageFolder t_lastFolder;

}  // namespace

namespace {

// The one file of `directory` named `wanted` (ASCII, lower case) but for the case of its letters
// ("4.EMLX"), or "". The last directory's names are kept per thread: the rows of a mailbox
// that lack their file lie mostly in one folder.
struct ListedAlike {
  std::string directory;
  std::multimap<std::string, std::string> byLowerName;
};
// Pool threads outlive a walk, and a walk's workers go on to the next walk (HandOn): the listing
// is dropped when a file of another walk is looked for (UseCachesOfWalk) and when the walk lets
// its folders go (ForgetReadAheadFolder), so no later walk or run sees a folder as it was before
// (a label mailbox walked after its source, a file renamed in between).
thread_local ListedAlike t_listedAlike;
// The walk whose files t_lastFolder and t_listedAlike were kept for (MessageFile::walk).
thread_local uint64_t t_cachesWalk = 0;

void UseCachesOfWalk(uint64_t walk) {
  if (t_cachesWalk == walk) return;
  t_lastFolder.Close();
  t_listedAlike = {};
  t_cachesWalk = walk;
}

std::string FileNamedAlike(const std::string& directory, const std::string& wanted) {
  ListedAlike& listed = t_listedAlike;
  if (listed.directory != directory) {
    listed.directory = directory;
    listed.byLowerName.clear();
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(directory);
    for (const ListedEntry& entry : listing->entries) {
      std::string lower = entry.Name();
      for (char& c : lower) c = AsciiLower(c);
      listed.byLowerName.emplace(std::move(lower), entry.path);
    }
  }
  if (listed.byLowerName.count(wanted) != 1) return {};
  return listed.byLowerName.find(wanted)->second;
}

}  // namespace

void AppleMailAssetFolderSQLITE::FindMessageFile(MessageFile& file) {
  file.path.clear();
  file.exists = false;
  file.refusal.clear();
  if (file.stem.empty() || !file.store) return;
  UseCachesOfWalk(file.walk);
  // A refused "N.emlx" is named as such, not as a partial message that is not there either.
  std::string refusedPath;
  for (const char* suffix : {".emlx", ".partial.emlx"}) {
    file.path = file.stem + suffix;
    file.exists = file.store->RegularFileInsideLibrary(file.path);
    if (file.exists) return;
    if (file.refusal.empty()) {
      file.refusal = WhyRefused(file.path, file.libraryRoot);
      if (!file.refusal.empty()) refusedPath = file.path;
    }
  }
  if (!file.refusal.empty()) {
    file.path = refusedPath;
    return;
  }
  // Not there as named: one file named so but for case ("4.EMLX") is the message's.
  const fs::path stem(file.stem);
  std::string number = stem.filename().string();
  for (char& c : number) c = AsciiLower(c);
  for (const char* suffix : {".emlx", ".partial.emlx"}) {
    const std::string alike = FileNamedAlike(stem.parent_path().string(), number + suffix);
    if (alike.empty() || !file.store->RegularFileInsideLibrary(alike)) continue;
    file.path = alike;
    file.exists = true;
    return;
  }
  file.path = file.stem + ".partial.emlx";
}

void AppleMailAssetFolderSQLITE::ForgetReadAheadFolder() {
  t_lastFolder.Close();
  t_listedAlike = {};
}

uint64_t AppleMailAssetFolderSQLITE::NewReadAheadWalk() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

AppleMailAssetFolderSQLITE::MessageFile AppleMailAssetFolderSQLITE::ReadUnlistedFile(const std::string& path,
                                                                                     MailForm form) {
  MessageFile file;
  file.store = GetDBStore();
  file.path = path;
  file.form = form;
  if (!file.store) {
    file.refusal = "the library is closed";
    return file;
  }
  file.libraryRoot = file.store->GetCanonicalLibraryRoot();
  file.exists = file.store->RegularFileInsideLibrary(path);
  if (!file.exists) file.refusal = WhyRefused(path, file.libraryRoot);
  ReadMessageFile(file);
  return file;
}

void AppleMailAssetFolderSQLITE::FindAndReadMessageFile(MessageFile& file) {
  // Opened without following a link and found a regular file, "N.emlx" is what
  // FindMessageFile would find (a file that is no link, in a folder inside the library), and
  // is read from what was opened: no look at its path before the open. Anything else is
  // looked for as FindMessageFile does.
  if (!file.stem.empty() && file.store) {
    UseCachesOfWalk(file.walk);
    const std::string path = file.stem + ".emlx";
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    const int fd = file.walk != 0 ? t_lastFolder.Open(file.store, path, flags) : ::open(path.c_str(), flags);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file.store->OpenedFileInsideLibrary(path)) {
        file.path = path;
        file.exists = true;
        file.refusal.clear();
        ReadMessageFile(file, fd, static_cast<int64_t>(st.st_size));
        return;
      }
      ::close(fd);
    }
  }
  FindMessageFile(file);
  ReadMessageFile(file);
}

void AppleMailAssetFolderSQLITE::ReadMessageFile(MessageFile& file, int fd, int64_t fdSize) {
  if (!file.exists) {
    if (fd >= 0) ::close(fd);
    return;
  }
  auto item = std::make_shared<EMLXEmailAsset>(file.path, file.libraryRoot, file.form, fd, fdSize);
  file.bytes = item->GetFileBytes();
  if (item->GetSize() != 1) {
    // Not read: a file this user may not open is named with the system's reason.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) file.refusal = std::strerror(errno);
    else ::close(fd);
  }
  file.item = std::move(item);
}

std::shared_ptr<IAsset> AppleMailAssetFolderSQLITE::MakeAssetForMessage(int64_t messageRowId, std::string& filePath,
                                                                        std::string& fileId, MessageFile* read,
                                                                        MessageNote* note, MailForm form) {
  MessageFile own;
  if (!read) {
    own = PlanMessageFile(messageRowId);
    own.form = form;
    FindAndReadMessageFile(own);
    read = &own;
  }
  const std::string& path = read->path;
  const bool exists = read->exists;
  sqlite3* envelope = GetEnvelopeIndexDB();
  if (fileId.empty()) {
    QueryText(envelope, "SELECT message_id FROM 'messages' WHERE ROWID=" + Decimal(messageRowId), fileId,
              "reading the id of a message");
  }

  std::shared_ptr<IAsset> result;
  bool wantPlaceholder = true;
  if (exists && read->item) {
    result = read->item;
    if (result->GetSize() == 1) {
      wantPlaceholder = false;
      if (!fileId.empty()) {
        filePath = path;
        return result;
      }
    }
  }

  // Nothing is at the message's place: the path shown is the file it would have.
  const bool noFile = !exists && read->refusal.empty();
  if (note) note->noFile = noFile;
  // A file missing from a folder that was there when the library opened: the library may be
  // gone as a whole, and then nothing of it is written as if it were the index's alone.
  if (noFile && !directoryMissing_) {
    if (const std::shared_ptr<AppleMailDBStoreSQLITE> store = GetDBStore()) {
      const std::string library = store->GetLocation();
      std::error_code ec;
      if (!library.empty() && fs::symlink_status(library, ec).type() == fs::file_type::not_found) {
        if (note) note->libraryGone = library;
        filePath = read->stem.empty() ? path : read->stem + ".emlx";
        return nullptr;
      }
    }
  }
  SQLiteStatement stmt(envelope, kMessageDetailsSQL);
  stmt.BindInt64(1, messageRowId);
  const int rc = stmt.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && wantPlaceholder) {
    ReportSQLiteFailure(envelope, "reading the details of a message");
    if (note) note->failure = envelope ? sqlite3_errmsg(envelope) : "no open database";
  }
  if (rc == SQLITE_ROW) {
    const std::optional<std::string> name = stmt.ColumnText(0);
    const std::optional<std::string> address = stmt.ColumnText(1);
    const std::optional<std::string> subject = stmt.ColumnText(2);
    const int64_t dateSent = stmt.ColumnInt64(3);
    const int64_t dateReceived = stmt.ColumnInt64(4);
    if (fileId.empty()) fileId = MakeUIDFileId(name, address, subject, dateSent, dateReceived);
    if (wantPlaceholder) {
      const std::string text = BuildPlaceholderMessage(name.value_or(std::string()), address.value_or(std::string()),
                                                       subject.value_or(std::string()), dateSent);
      auto bytes = std::make_shared<ByteVector>(text.begin(), text.end());
      auto placeholder = std::make_shared<EMLEmailAsset>(std::move(bytes), static_cast<uint16_t>(kAssetFlagIncomplete));
      // A file that is there but no message file was not left undownloaded by Apple Mail:
      // the reason names it.
      std::string refusal = read->refusal;
      const auto emlx = exists ? std::dynamic_pointer_cast<EMLXEmailAsset>(read->item) : nullptr;
      if (refusal.empty() && emlx && emlx->LacksByteCount())
        refusal = "it is not a message file: its first line is not a byte count";
      if (note) note->refusal = refusal;
      // The item's own reason: the whole body is missing, not a part of it.
      if (!refusal.empty())
        placeholder->WarnBecause(PathStringToWString("Its message file cannot be read: " + refusal +
                                                     "; only the database's details are written"));
      else if (noFile)
        placeholder->WarnBecause(L"Its message file is not in the library; only the database's details are written");
      result = std::move(placeholder);
    }
  }
  filePath = noFile && !read->stem.empty() ? read->stem + ".emlx" : path;
  return result;
}

int64_t AppleMailAssetFolderSQLITE::GetFileId(const std::string& fileId) {
  const int64_t rowId = GetMailboxRowId();
  if (rowId < 1) return 0;
  const int64_t source = GetMailboxSource();
  const int64_t mailbox = source > 0 ? source : rowId;
  sqlite3* envelope = GetEnvelopeIndexDB();

  if (fileId.compare(0, 4, "UID:") == 0) {
    const std::vector<std::string> parts = SplitFileId(fileId);
    int64_t checksum = 0, dateSent = 0, dateReceived = 0;
    // Ids of another shape are never made here: they match nothing.
    if (parts.size() < 4) return 0;
    if (!ParseInt64(parts[1], checksum) || !ParseInt64(parts[2], dateSent) || !ParseInt64(parts[3], dateReceived)) {
      WriteErrorText("ERROR: BadCast: While getting date in GetFileId\n");
      return 0;
    }
    SQLiteStatement stmt(envelope,
                         "SELECT adr.comment, adr.address, sub.SUBJECT, msg.ROWID FROM messages AS msg LEFT JOIN "
                         "addresses AS adr ON adr.ROWID = msg.sender LEFT JOIN subjects AS sub ON sub.ROWID = "
                         "msg.subject WHERE msg.date_sent=?1 AND msg.date_received=?2 and mailbox=?3;");
    stmt.BindInt64(1, dateSent);
    stmt.BindInt64(2, dateReceived);
    stmt.BindInt64(3, mailbox);
    while (stmt.Step() == SQLITE_ROW) {
      if (SenderSubjectCRC(stmt.ColumnText(0), stmt.ColumnText(1), stmt.ColumnText(2)) == checksum)
        return stmt.ColumnInt64(3);
    }
    return 0;
  }

  SQLiteStatement stmt(envelope, "SELECT ROWID FROM messages WHERE message_id = ?1 AND mailbox = ?2;");
  stmt.BindText(1, fileId);
  stmt.BindInt64(2, mailbox);
  return stmt.Step() == SQLITE_ROW ? stmt.ColumnInt64(0) : 0;
}

}  // namespace CorvaneMIMEEngineCommon
