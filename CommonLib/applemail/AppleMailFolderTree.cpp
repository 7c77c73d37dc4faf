// The folder-tree load of the Envelope Index store: the account names of the library version,
// then one folder per directory that a mailbox URL leads to, with one folder per account at
// the top named after the account.
//
// The tree is first built as plain nodes and only then turned into folders, so that a folder
// gets its final mailbox number (and so its UID, by which its parent orders it) before it is
// attached: a mailbox met after its child mailbox never re-keys an attached folder.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/AppleMailConstants.h"
#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"
#include "core/io/SourceWalk.h"
#include "core/runtime/ReadAhead.h"
#include "core/text/AsciiCase.h"
#include "core/text/NameMatching.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "applemail/PropertyList.h"
#include "applemail/UnlistedMessageFiles.h"
#include "applemail/SourcePaths.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "formats/FormatSupport.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {
namespace {

// Guards the account-parent walk of the accounts database against rows that form cycles.
constexpr size_t kMaxChildAccounts = 100000;
// Guards the BackupTOC walk against a hostile nesting depth.
constexpr int kMaxBackupTOCDepth = 64;

std::string JoinPath(std::string path, std::string_view component) {
  if (component.empty()) return path;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(component);
  return path;
}

// Path components: runs of "/" count as one, "." is dropped, a leading "/" is a component.
std::vector<std::string> SplitPathComponents(std::string_view path) {
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') components.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// A component read from the database may name a directory below its parent only: no "..",
// no absolute start, no NUL.
bool IsPlainComponent(const std::string& component) {
  return !component.empty() && component != ".." && component.find('/') == std::string::npos &&
         component.find('\0') == std::string::npos;
}

// A directory entry that is a directory itself (a symbolic link to one is not followed).
bool IsRealDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

struct PendingFolder {
  std::wstring name;
  std::string path;
  int64_t mailboxRowId = kNoMailboxRowId;
  bool isMailbox = false;  // the last component of some mailbox URL
  bool missing = false;    // no directory at `path`: the index alone knows the folder
  std::wstring unreadReason;  // a folder that is there but cannot be entered: nothing below it is read
  std::vector<std::unique_ptr<PendingFolder>> children;
};

}  // namespace

class AppleMailFolderTreeBuilder {
 public:
  AppleMailFolderTreeBuilder(AppleMailDBStoreSQLITE& store, CancelablePtr cancelable)
      : store_(store), library_(store.GetLocation()), version_(store.GetLibraryVersion()),
        cancelable_(std::move(cancelable)) {}

  int32_t Build();
  // SQLite's words when the mailboxes could not be read because the index is damaged.
  const std::string& Damage() const { return damage_; }

 private:
  void NoteDamage(sqlite3* db) {
    if (DatabaseReportsDamage(db)) damage_ = sqlite3_errmsg(db);
  }

  bool GatherAccounts();
  bool ReadVersion2Accounts();
  void ReadBackupTOCAccounts(const PropertyListValue& dictionary, int depth);
  void ReadAccountsDatabase();
  void AddChildAccountNames(SQLiteStatement& children, int64_t parentKey, const std::string& versionFolderPath,
                            const std::wstring& displayName);
  void MailboxRow(int64_t rowId, const std::string& url);
  bool RewriteURL(std::string& url, std::string& extension, std::string& versionFolder);
  // The folder of a version-2 account Accounts.plist does not name (or names with a type not
  // read): the folder Apple Mail names after scheme and account, when there; else the folder of
  // an Accounts.plist entry of another type with that user (and host); else the account itself.
  std::string UnnamedVersion2AccountFolder(const std::string& scheme, const std::string& account);
  void BuildMailboxFolderPath(PendingFolder& parent, const std::vector<std::string>& components, int64_t rowId,
                              const std::string& extension, std::string versionFolder);
  bool FindRenamedMailbox(const std::string& parentPath, const std::string& name, std::string& directory);
  // The one folder of `parentPath` named `name` (or `name.extension`, with an extension) when
  // case and Unicode normalisation are ignored, as the file system the library was made on
  // compares names (the URL in NFC, the folder in NFD; "Inbox" for "INBOX.mbox"); false when
  // there is none or more than one.
  bool FindNameAlike(const std::string& parentPath, const std::string& name, const std::string& extension,
                     std::string& directory);
  // A mailbox whose URL leads deeper than the walks go: one folder below `parent` named after
  // the components from `from` on, not read, with the count of the messages the index lists.
  void TooDeep(PendingFolder& parent, const std::vector<std::string>& components, size_t from, int64_t rowId,
               const std::string& extension);
  // Whether the index lists messages (or labels) in the mailbox; true when it cannot tell.
  bool HoldsMessages(int64_t rowId);
  // Drops the folders without a directory that lead to no message: nothing of theirs is lost.
  void PruneMissing();
  // False when a cancel was asked for meanwhile (looked at before each mailbox).
  bool Materialize();
  // Sorts the message files in the mailboxes' folders into those the index reads and those it
  // does not list, which the mailbox reads besides (SetFolderFiles). False when a cancel was
  // asked for (looked at before each mailbox: on slow storage one takes a while).
  bool SortFolderFiles(const std::vector<std::shared_ptr<AppleMailAssetFolderSQLITE>>& mailboxes);
  // The messages the index lists in a mailbox (`labels`: of a label mailbox), appended; false,
  // with SQLite's words in `failure`, when they cannot be read (reported only when the folder
  // holds files: the walk of a mailbox reports the index's failure itself).
  bool ReadMessageRows(int64_t rowId, bool labels, std::vector<int64_t>& rows, std::string& failure);

  void SetAccountName(const std::string& folderPath, const std::wstring& name) {
    store_.accountNamesByFolder_[UTF8ToWString(folderPath)] = name;
  }
  bool FindAccountName(const std::string& folderPath, std::wstring& name) const {
    auto it = store_.accountNamesByFolder_.find(UTF8ToWString(folderPath));
    if (it == store_.accountNamesByFolder_.end()) return false;
    name = it->second;
    return true;
  }
  bool FindAccountFolder(const std::string& key, std::string& folder) const {
    auto it = store_.accountFoldersByKey_.find(UTF8ToWString(key));
    if (it == store_.accountFoldersByKey_.end()) return false;
    folder = WStringToUTF8(it->second);
    return true;
  }
  std::string VersionFolderName() const { return version_ >= 2 ? "V" + std::to_string(version_) : std::string(); }

  AppleMailDBStoreSQLITE& store_;
  const std::string library_;
  const int version_;
  PendingFolder root_;
  std::string damage_;
  CancelablePtr cancelable_;
  // Accounts.plist entries of types not read: "user@host" (or "user") to their folder.
  std::map<std::string, std::string> otherVersion2Folders_;
};

int32_t AppleMailDBStoreSQLITE::LoadFolderTree(const PresenterPtr& presenter, const CancelablePtr& cancelable,
                                               const LoggerPtr& logger) {
  std::lock_guard<std::recursive_mutex> lock(StateDBMutex());
  if (indexDamage_.empty()) {
    if (!envelopeIndex_) return kResultFailed;
    AppleMailFolderTreeBuilder builder(*this, cancelable);
    const int32_t built = builder.Build();
    if (built == kResultSuccess || builder.Damage().empty()) return built;
    IndexDamaged(builder.Damage());
  }
  return LoadMailboxFolders(presenter, cancelable, logger);
}

int32_t AppleMailFolderTreeBuilder::Build() {
  {
    std::lock_guard<std::recursive_mutex> lock(store_.accountsMutex_);
    if (!GatherAccounts()) return kResultFailed;
  }

  // The rows are read first and the statement finished, so the database is not held while
  // the mailbox directories are looked up.
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    sqlite3* db = store_.GetEnvelopeIndexDB();
    SQLiteStatement stmt(db, "select ROWID, url from mailboxes order by ROWID");
    if (!stmt.ok()) {
      ReportSQLiteFailure(db, "reading the mailboxes");
      NoteDamage(db);
      return kResultFailed;
    }
    int rc = stmt.Step();
    for (; rc == SQLITE_ROW; rc = stmt.Step()) {
      int64_t rowId = kNoMailboxRowId;
      if (sqlite3_column_type(stmt.get(), 0) == SQLITE_INTEGER) {
        rowId = sqlite3_column_int64(stmt.get(), 0);
      } else {
        WriteErrorText("ERROR: BadCast: On folderId in mailboxes_sqlitecallback\n");
      }
      rows.emplace_back(rowId, stmt.ColumnText(1).value_or(std::string()));
    }
    if (rc != SQLITE_DONE) {
      ReportSQLiteFailure(db, "reading the mailboxes");
      NoteDamage(db);
      return kResultFailed;
    }
  }

  root_.path = library_;
  {
    std::lock_guard<std::recursive_mutex> lock(store_.accountsMutex_);
    for (const auto& [rowId, url] : rows) {
      if (IsCanceled(cancelable_)) return kResultCancelled;
      MailboxRow(rowId, url);
    }
  }
  PruneMissing();
  return Materialize() ? kResultSuccess : kResultCancelled;
}

bool AppleMailFolderTreeBuilder::GatherAccounts() {
  if (version_ == 2) return ReadVersion2Accounts();
  if (version_ == 3) {
    const std::string tocPath = JoinPath(JoinPath(JoinPath(library_, "V3"), "MailData"), "BackupTOC.plist");
    if (store_.RegularFileInsideLibrary(tocPath)) ReadBackupTOCAccounts(ReadPropertyListFile(tocPath), 0);
  }
  if (version_ >= 3) ReadAccountsDatabase();
  return true;
}

bool AppleMailFolderTreeBuilder::ReadVersion2Accounts() {
  const std::string plistPath = JoinPath(JoinPath(JoinPath(library_, "V2"), "MailData"), "Accounts.plist");
  if (!store_.RegularFileInsideLibrary(plistPath)) return false;
  const PropertyListValue accounts = ReadPropertyListFile(plistPath).Get("MailAccounts");
  const std::string versionFolder = JoinPath(library_, "V2");
  for (size_t i = 0; i < accounts.GetCount(); ++i) {
    const PropertyListValue account = accounts.At(i);
    const std::string type = account.Get("AccountType").GetText();
    const std::string user = account.Get("Username").GetText();
    const std::string host = account.Get("Hostname").GetText();
    const std::string accountPath = account.Get("AccountPath").GetText();
    std::string address = account.Get("CanonicalEmailAddress").GetText();
    if (address.empty()) address = user;

    std::string key;
    std::string name = address;
    if (type == "LocalAccount") {
      key = "local://";
      name = "On My Mac";
    } else if (type == "RSSAccount") {
      key = "feed://";
      name = "RSS Feeds";
    } else if (type == "AosImapAccount") {
      key = "imap://" + user + kMailProviderV2HostSuffix;
    } else if (type == "IMAPAccount") {
      key = "imap://" + user + "@" + host;
    } else if (type == "POPAccount") {
      key = "pop://" + user + "@" + host;
    }
    const std::vector<std::string> parts = SplitPathComponents(accountPath);
    const std::string folder = parts.empty() || parts.back() == "/" ? std::string() : parts.back();
    if (key.empty()) {
      if (!user.empty() && !folder.empty()) otherVersion2Folders_[host.empty() ? user : user + "@" + host] = folder;
      continue;
    }
    store_.accountFoldersByKey_[UTF8ToWString(key)] = UTF8ToWString(folder);
    SetAccountName(JoinPath(versionFolder, folder), UTF8ToWString(name));
  }
  return true;
}

void AppleMailFolderTreeBuilder::ReadBackupTOCAccounts(const PropertyListValue& dictionary, int depth) {
  if (depth > kMaxBackupTOCDepth) return;
  const PropertyListValue mailboxes = dictionary.Get("mailboxes");
  for (size_t i = 0; i < mailboxes.GetCount(); ++i) {
    const PropertyListValue entry = mailboxes.At(i);
    if (entry.Get("type").GetInteger().value_or(0) != 8) {
      ReadBackupTOCAccounts(entry, depth + 1);
      continue;
    }
    const std::wstring accountId = UTF8ToWString(entry.Get("account-id").GetText());
    const PropertyListValue path = entry.Get("path");
    if (path.IsMissing() || store_.accountFoldersByKey_.count(accountId)) continue;
    std::vector<std::string> parts = SplitPathComponents(path.GetText());
    // The account folder is the second component ("V3", then the folder); shorter paths name none.
    if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
    if (parts.size() < 2) continue;
    store_.accountFoldersByKey_[accountId] = UTF8ToWString(parts[1]);
  }
}

void AppleMailFolderTreeBuilder::ReadAccountsDatabase() {
  int number = 0;
  std::string databasePath;
  if (AppleMailStoreHelper::DetermineAccountsInfo(number, databasePath) != 0) return;
  // The accounts database is the system's, outside the library by design; but a pipe in its
  // place would block the open.
  if (!IsRegularSourceFile(databasePath)) {
    ErrorPrintf("ERROR: Apple Mail source: the accounts database is not a regular file - %s\n", databasePath.c_str());
    return;
  }
  sqlite3* accounts = OpenReadOnlyDatabase(databasePath);
  if (!accounts) return;
  {
    // The two owning-bundle identifiers are bound, never written into the SQL.
    SQLiteStatement top(accounts,
                        "SELECT ZIDENTIFIER,ZACCOUNTDESCRIPTION,ZUSERNAME,Z_PK FROM ZACCOUNT WHERE "
                        "ZOWNINGBUNDLEID=?1 OR ZOWNINGBUNDLEID=?2;");
    SQLiteStatement children(accounts, "SELECT ZIDENTIFIER,Z_PK FROM ZACCOUNT WHERE ZPARENTACCOUNT=?1;");
    if (top.ok() && children.ok()) {
      top.BindText(1, kInternetAccountsBundleId);
      top.BindText(2, kAppleMailBundleId);
      const std::string versionFolder = JoinPath(library_, VersionFolderName());
      while (top.Step() == SQLITE_ROW) {
        const std::string identifier = top.ColumnText(0).value_or(std::string());
        std::string name = top.ColumnText(2).value_or(std::string());
        if (name.empty()) name = top.ColumnText(1).value_or(std::string());
        const std::wstring displayName = UTF8ToWString(name);
        if (!identifier.empty()) SetAccountName(JoinPath(versionFolder, identifier), displayName);
        AddChildAccountNames(children, top.ColumnInt64(3), versionFolder, displayName);
      }
    }
  }
  sqlite3_close_v2(accounts);
}

void AppleMailFolderTreeBuilder::AddChildAccountNames(SQLiteStatement& children, int64_t parentKey,
                                                      const std::string& versionFolderPath,
                                                      const std::wstring& displayName) {
  // Breadth-first over the descendants; a key is visited once, so cycles end.
  std::vector<int64_t> pending{parentKey};
  std::set<int64_t> visited{parentKey};
  for (size_t next = 0; next < pending.size() && visited.size() < kMaxChildAccounts; ++next) {
    children.BindInt64(1, pending[next]);
    while (children.Step() == SQLITE_ROW) {
      const std::string identifier = children.ColumnText(0).value_or(std::string());
      if (!identifier.empty()) SetAccountName(JoinPath(versionFolderPath, identifier), displayName);
      const int64_t key = children.ColumnInt64(1);
      if (visited.insert(key).second) pending.push_back(key);
    }
    children.Reset();
  }
}

void AppleMailFolderTreeBuilder::MailboxRow(int64_t rowId, const std::string& encodedUrl) {
  if (encodedUrl.empty()) return;
  std::string url = CorvaneStringUtilities::URLUnescape(encodedUrl);
  // A NUL would cut the path short wherever it is handed to the system, and ".." or an
  // absolute path would leave the library: such a mailbox is refused, and said so, because
  // its messages are not exported.
  // The mailbox stays in the tree, named as not read with its count, at the top.
  const auto refuse = [this, rowId] {
    ErrorPrintf("ERROR: Apple Mail database: mailbox %lld skipped - its URL names a path outside the library\n",
                static_cast<long long>(rowId));
    // One that lists no message loses nothing. The folder has no mailbox of its own to walk:
    // it is named, with the number of messages the index lists.
    int64_t count = 0;
    if (!QueryInt64(store_.GetEnvelopeIndexDB(),
                    FormatSQL("SELECT COUNT(*) FROM messages WHERE mailbox=%lld", static_cast<long long>(rowId)), count,
                    "counting the messages of a mailbox outside the library"))
      count = -1;
    if (count == 0 && !HoldsMessages(rowId)) return;
    auto refused = std::make_unique<PendingFolder>();
    refused->name = L"Mailbox " + std::to_wstring(rowId);
    refused->unreadReason = L"its URL in the Envelope Index names a path outside the library, not followed" +
                            (count > 0 ? L" (" + std::to_wstring(count) + (count == 1 ? L" message)" : L" messages)")
                                       : std::wstring());
    root_.children.push_back(std::move(refused));
  };
  if (url.find('\0') != std::string::npos) return refuse();
  std::string extension = "mbox";
  std::string versionFolder = VersionFolderName();
  if (!RewriteURL(url, extension, versionFolder)) return;
  const std::vector<std::string> components = SplitPathComponents(url);
  if (components.empty()) return;
  if (!std::all_of(components.begin(), components.end(), IsPlainComponent)) return refuse();
  BuildMailboxFolderPath(root_, components, rowId, extension, versionFolder);
}

bool AppleMailFolderTreeBuilder::RewriteURL(std::string& url, std::string& extension, std::string& versionFolder) {
  if (version_ <= 1) {
    struct Scheme {
      const char* prefix;
      const char* replacement;
      const char* extension;
    };
    static const Scheme kSchemes[] = {{"imap://", "IMAP-", "imapmbox"},
                                      {"feed://", "RSS", "rssmbox"},
                                      {"local://", "Mailboxes", "mbox"},
                                      {"ews://", "EWS-", "mbox"},
                                      {"pop://", "POP-", "mbox"}};
    for (const Scheme& scheme : kSchemes) {
      if (!url.starts_with(scheme.prefix)) continue;
      const std::string rest = url.substr(std::string_view(scheme.prefix).size());
      extension = scheme.extension;
      url = scheme.replacement + rest;
      if (std::string_view(scheme.prefix) == "imap://") {
        const size_t slash = rest.find('/');
        const std::string account = slash == std::string::npos ? std::string() : rest.substr(0, slash);
        for (const char* domain : {kMailProviderDomain1, kMailProviderDomain2, kMailProviderDomain3}) {
          if (!account.empty() && account.ends_with(domain)) {
            url = "AosIMAP-" + account.substr(0, account.find('@')) + rest.substr(slash);
            break;
          }
        }
      }
      break;
    }
    return true;
  }

  // Versions 2 and later need a scheme and a "/" after the account part.
  const size_t separator = url.find("://");
  if (separator == std::string::npos) return false;
  const size_t slash = url.find('/', separator + 3);
  if (slash == std::string::npos) return false;
  const std::string rest = url.substr(slash);

  if (version_ == 2) {
    std::string folder;
    if (!FindAccountFolder(url.substr(0, slash), folder))
      folder = UnnamedVersion2AccountFolder(url.substr(0, separator), url.substr(separator + 3, slash - separator - 3));
    url = folder + rest;
    return true;
  }

  const std::string scheme = url.substr(0, separator);
  const std::string account = url.substr(separator + 3, slash - separator - 3);
  std::string folder = account;
  if (version_ == 3) {
    std::string mapped;
    if (FindAccountFolder(account, mapped)) folder = mapped;
  }
  if (EqualsIgnoreCase(scheme, "local")) {
    if (version_ == 3) {
      if (folder.empty()) folder = "Mailboxes";
      if (IsPlainComponent(folder) &&
          !store_.DirectoryInsideLibrary(JoinPath(JoinPath(library_, versionFolder), folder)) &&
          store_.DirectoryInsideLibrary(JoinPath(JoinPath(library_, "V2"), folder)))
        versionFolder = "V2";
    }
    // Later versions always name the local account's folder.
    if (folder.empty()) return false;
    SetAccountName(JoinPath(JoinPath(library_, versionFolder), folder), L"On My Mac");
  }
  if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
  url = folder + rest;
  return true;
}

std::string AppleMailFolderTreeBuilder::UnnamedVersion2AccountFolder(const std::string& scheme,
                                                                     const std::string& account) {
  std::string named;
  if (EqualsIgnoreCase(scheme, "local")) named = "Mailboxes";
  else if (EqualsIgnoreCase(scheme, "feed")) named = "RSS";
  else if (EqualsIgnoreCase(scheme, "pop")) named = "POP-" + account;
  else if (EqualsIgnoreCase(scheme, "ews")) named = "EWS-" + account;
  else if (EqualsIgnoreCase(scheme, "imap"))
    named = account.ends_with(kMailProviderV2HostSuffix)
                ? "AosIMAP-" + account.substr(0, account.size() - std::string_view(kMailProviderV2HostSuffix).size())
                : "IMAP-" + account;
  if (IsPlainComponent(named) && store_.DirectoryInsideLibrary(JoinPath(JoinPath(library_, "V2"), named)))
    return named;
  if (auto other = otherVersion2Folders_.find(account); other != otherVersion2Folders_.end()) return other->second;
  // Named by its identifier, as accounts without names are in the other versions.
  return !account.empty() ? account : !named.empty() ? named : scheme;
}

bool AppleMailFolderTreeBuilder::FindRenamedMailbox(const std::string& parentPath, const std::string& name,
                                                    std::string& directory) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(parentPath, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    ErrorPrintf("ERROR: Apple Mail database: cannot list the mailbox folder %s - %s\n", parentPath.c_str(),
                ec.message().c_str());
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& entry : entries) {
    if (!IsRealDirectory(entry)) continue;
    const std::string info = (entry.path() / "Info.plist").string();
    if (!fs::is_regular_file(fs::symlink_status(info, ec))) continue;
    if (ReadPropertyListFile(info).Get("MailboxName").GetText() != name) continue;
    if (!store_.DirectoryInsideLibrary(entry.path().string())) continue;
    directory = entry.path().string();
    return true;
  }
  return false;
}

bool AppleMailFolderTreeBuilder::FindNameAlike(const std::string& parentPath, const std::string& name,
                                               const std::string& extension, std::string& directory) {
  if (name.empty()) return false;
  const std::string key = LooseNameKey(name);
  const std::string withExtension = extension.empty() ? std::string() : LooseNameKey(name + "." + extension);
  std::string found;
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(parentPath, store_.LentSourceListings());
  for (const ListedEntry& entry : listing->entries) {
    const std::string entryKey = LooseNameKey(entry.Name());
    if (entryKey != key && (withExtension.empty() || entryKey != withExtension)) continue;
    std::error_code ec;
    if (!entry.IsFolder(ec) || !store_.DirectoryInsideLibrary(entry.path)) continue;
    if (!found.empty()) return false;  // more than one: none is the mailbox's more than another
    found = entry.path;
  }
  if (found.empty()) return false;
  directory = found;
  return true;
}

void AppleMailFolderTreeBuilder::BuildMailboxFolderPath(PendingFolder& rootParent,
                                                        const std::vector<std::string>& components, int64_t rowId,
                                                        const std::string& extension, std::string versionFolder) {
  PendingFolder* parent = &rootParent;
  for (size_t index = 0; index < components.size(); ++index, versionFolder.clear()) {
    // The walks of the tree go as deep as the folders of every other source: a mailbox below
    // that is named at that depth as not read, never left out unseen.
    if (index + 1 == kMaxFolderScanDepth && components.size() > kMaxFolderScanDepth)
      return TooDeep(*parent, components, index, rowId, extension);
    const std::string& name = components[index];
    const std::string candidate = JoinPath(JoinPath(parent->path, versionFolder), name);

    std::wstring displayName = UTF8ToWString(name);
    int64_t number = kNoMailboxRowId;
    if (FindAccountName(candidate, displayName)) number = kAccountFolderRowId;

    std::string directory = candidate;
    if (index > 0 && !store_.DirectoryInsideLibrary(directory)) directory += "." + extension;
    bool missing = false;
    std::string refusal;
    const bool inside = store_.DirectoryInsideLibrary(directory);
    if (!inside && index > 0 && parent->missing) {
      // Below a folder that is not there nothing can be.
      missing = true;
    } else if (!inside) {
      // A folder that is there but cannot be entered (a link out of the library, no
      // permission) holds mail that is not read: it stays in the tree, named as not read.
      std::vector<std::string> tried{candidate};
      if (index > 0) tried.push_back(candidate + "." + extension);
      for (const std::string& path : tried) {
        std::string why;
        if (ClassifySourceEntry(path, store_.GetCanonicalLibraryRoot(), "library", why) == SourceEntryKind::kRefused) {
          directory = path;
          refusal = why;
          break;
        }
      }
      // A folder named alike but for case or normalisation is the mailbox's (else its messages
      // would be written twice: from the index without their files, and from the census).
      const bool alike = refusal.empty() && !(index > 0 && parent->missing) &&
                         FindNameAlike(JoinPath(parent->path, versionFolder), name, index > 0 ? extension : "", directory);
      // The account folder must be there as named; deeper down a mailbox may have been renamed.
      if (alike) {
        // found under its other spelling
      } else if (refusal.empty() && (index == 0 || parent->missing || !FindRenamedMailbox(parent->path, name, directory))) {
        // With nothing at all in its place the mailbox is still the index's: its messages are
        // written from the database's details.
        // Something other than a folder in its place (a file) leaves the same: the index's
        // details of its messages, written with the warning of a missing folder.
        missing = true;
      }
    }

    // Children are told apart by their directory: two accounts that share a display name
    // keep one folder each.
    PendingFolder* child = nullptr;
    const bool last = index + 1 == components.size();
    for (const auto& existing : parent->children)
      if (existing->path == directory) child = existing.get();
    // Two mailboxes whose URLs lead to one folder are two mailboxes all the same: each keeps
    // its own messages (their folders share the path, as two accounts of one name do).
    if (child && last && child->isMailbox && child->mailboxRowId != rowId) child = nullptr;
    if (!child) {
      auto created = std::make_unique<PendingFolder>();
      created->name = displayName;
      created->path = directory;
      created->mailboxRowId = number;
      created->missing = missing;
      child = created.get();
      parent->children.push_back(std::move(created));
    }
    if (!child->unreadReason.empty()) return;
    if (last) {
      child->mailboxRowId = rowId;
      child->isMailbox = true;
    }
    if (!refusal.empty()) {
      child->unreadReason = UTF8ToWString(refusal);
      child->children.clear();
      return;
    }
    parent = child;
  }
}

void AppleMailFolderTreeBuilder::TooDeep(PendingFolder& parent, const std::vector<std::string>& components,
                                         size_t from, int64_t rowId, const std::string& extension) {
  sqlite3* db = store_.GetEnvelopeIndexDB();
  int64_t count = 0;
  if (!QueryInt64(db, FormatSQL("SELECT COUNT(*) FROM messages WHERE mailbox=%lld", static_cast<long long>(rowId)),
                  count, "counting the messages of a mailbox nested too deeply"))
    count = -1;
  if (count == 0) {
    // A library without label mailboxes may have no table for them.
    SQLiteStatement labels(db, "SELECT COUNT(*) FROM labels WHERE mailbox_id=?1");
    labels.BindInt64(1, rowId);
    if (labels.Step() == SQLITE_ROW) count = labels.ColumnInt64(0);
  }
  // One that lists no message loses nothing of the index's; a file below it is the walk's to name.
  if (count == 0) return;
  std::string name;
  std::string directory = parent.path;
  for (size_t index = from; index < components.size(); ++index) {
    name += (index == from ? "" : " - ") + components[index];
    directory = JoinPath(directory, components[index]);
    if (!store_.DirectoryInsideLibrary(directory)) directory += "." + extension;
  }
  ErrorPrintf("ERROR: Apple Mail database: mailbox %lld is nested too deeply to be read - %s\n",
              static_cast<long long>(rowId), directory.c_str());
  auto deep = std::make_unique<PendingFolder>();
  deep->name = UTF8ToWString(name);
  deep->path = directory;
  deep->mailboxRowId = rowId;
  deep->isMailbox = true;
  deep->unreadReason =
      L"its mailbox is nested too deeply to be read" +
      (count > 0 ? L" (" + std::to_wstring(count) + (count == 1 ? L" message)" : L" messages)") : std::wstring());
  parent.children.push_back(std::move(deep));
}

bool AppleMailFolderTreeBuilder::HoldsMessages(int64_t rowId) {
  sqlite3* db = store_.GetEnvelopeIndexDB();
  int64_t count = 0;
  if (!QueryInt64(db, FormatSQL("SELECT COUNT(*) FROM messages WHERE mailbox=%lld", static_cast<long long>(rowId)),
                  count, "counting the messages of a mailbox without a folder"))
    return true;
  if (count > 0) return true;
  // A library without label mailboxes may have no table for them.
  SQLiteStatement labels(db, "SELECT COUNT(*) FROM labels WHERE mailbox_id=?1");
  labels.BindInt64(1, rowId);
  return labels.Step() == SQLITE_ROW && labels.ColumnInt64(0) > 0;
}

void AppleMailFolderTreeBuilder::PruneMissing() {
  // Children before parents (the reverse of a pre-order), with an explicit list: the depth is
  // that of the URLs.
  std::vector<std::pair<PendingFolder*, PendingFolder*>> order;
  std::vector<PendingFolder*> stack{&root_};
  while (!stack.empty()) {
    PendingFolder* folder = stack.back();
    stack.pop_back();
    for (const auto& child : folder->children) {
      order.emplace_back(child.get(), folder);
      stack.push_back(child.get());
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    PendingFolder* folder = it->first;
    PendingFolder* parent = it->second;
    if (!folder->missing || !folder->children.empty()) continue;
    if (folder->isMailbox && folder->mailboxRowId >= 1 && HoldsMessages(folder->mailboxRowId)) continue;
    auto& siblings = parent->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [folder](const std::unique_ptr<PendingFolder>& c) { return c.get() == folder; }),
                   siblings.end());
  }
}

bool AppleMailFolderTreeBuilder::Materialize() {
  std::weak_ptr<IAssetStoreMutable> store = std::static_pointer_cast<IAssetStoreMutable>(store_.shared_from_this());
  auto root = std::make_shared<AppleMailAssetFolderSQLITE>(UTF8ToWString(library_), library_, store,
                                                           std::weak_ptr<IAssetFolderMutable>(), true, kNoMailboxRowId);
  store_.SetRootFolder(root);

  // Parents before children, with an explicit stack: the depth is that of the directories.
  std::vector<std::shared_ptr<AppleMailAssetFolderSQLITE>> mailboxes;
  std::vector<std::pair<const PendingFolder*, std::shared_ptr<AppleMailAssetFolderSQLITE>>> stack;
  for (const auto& child : root_.children) stack.emplace_back(child.get(), root);
  {
    // The mailboxes' counts, read in one go.
    std::optional<SQLiteReadTransaction> counts(std::in_place, store_.GetEnvelopeIndexDB());
    while (!stack.empty()) {
      if (IsCanceled(cancelable_)) return false;
      auto [pending, parent] = std::move(stack.back());
      stack.pop_back();
      auto folder = std::make_shared<AppleMailAssetFolderSQLITE>(
          pending->name, pending->path, store, std::weak_ptr<IAssetFolderMutable>(parent), false, pending->mailboxRowId);
      if (pending->isMailbox && pending->mailboxRowId != kNoMailboxRowId) folder->SetMailFolderType();
      if (pending->missing) folder->SetDirectoryMissing();
      if (!pending->unreadReason.empty()) folder->SetUnreadReason(pending->unreadReason);
      if (!parent->AddSubFolder(folder)) {
        ErrorPrintf("ERROR: Apple Mail database: the folder %s clashes with another of the same name\n",
                    pending->path.c_str());
        continue;
      }
      if (pending->isMailbox) {
        std::string damage;
        folder->CountFromIndex(damage);
        if (!damage.empty()) {
          // The damaged index sends the mailbox to its folder on disk, walked with no read of the
          // index open: Apple Mail writing the index meanwhile must not wait on it.
          counts.reset();
          folder->CountFromMailboxFolder(damage);
          counts.emplace(store_.GetEnvelopeIndexDB());
        }
      }
      if (pending->isMailbox && pending->mailboxRowId >= 1 && !pending->missing && pending->unreadReason.empty())
        mailboxes.push_back(folder);
      for (const auto& child : pending->children) stack.emplace_back(child.get(), folder);
    }
  }
  return SortFolderFiles(mailboxes);
}

bool AppleMailFolderTreeBuilder::ReadMessageRows(int64_t rowId, bool labels, std::vector<int64_t>& rows,
                                                 std::string& failure) {
  sqlite3* db = store_.GetEnvelopeIndexDB();
  SQLiteStatement stmt(db,
                       labels ? "SELECT message_id FROM labels WHERE mailbox_id=?1"
                              : "SELECT ROWID FROM messages WHERE mailbox=?1",
                       &store_.EnvelopeStatements());
  stmt.BindInt64(1, rowId);
  int rc = stmt.Step();
  for (; rc == SQLITE_ROW; rc = stmt.Step()) rows.push_back(stmt.ColumnInt64(0));
  if (rc == SQLITE_DONE) return true;
  failure = db ? sqlite3_errmsg(db) : "no open database";
  return false;
}

bool AppleMailFolderTreeBuilder::SortFolderFiles(
    const std::vector<std::shared_ptr<AppleMailAssetFolderSQLITE>>& mailboxes) {
  // Two mailboxes whose URLs lead to one folder read its files together: the first takes the
  // files neither lists. A label mailbox's messages lie in its source mailbox's folder. One
  // folder is one however it is reached: a mailbox folder that is a link to another mailbox's
  // is that mailbox's folder, its files read once.
  std::unordered_map<const AppleMailAssetFolderSQLITE*, std::string> keyOf;
  for (const auto& folder : mailboxes) {
    std::string key = store_.ResolvedSourceFolder(folder->GetFolderPath());
    keyOf.emplace(folder.get(), key.empty() ? folder->GetFolderPath() : std::move(key));
  }
  std::unordered_map<std::string, std::vector<std::pair<int64_t, bool>>> listedIn;  // folder: (mailbox, labels)
  std::unordered_map<int64_t, std::string> pathOf;
  for (const auto& folder : mailboxes) pathOf.emplace(folder->GetMailboxRowId(), keyOf[folder.get()]);
  for (const auto& folder : mailboxes) {
    const std::string& path = keyOf[folder.get()];
    auto& listed = listedIn[path];
    // The mailbox that reaches the folder by its own path reads it, so its files are read
    // (and claimed) where they lie, not through a link.
    if (path == folder->GetFolderPath() && !listed.empty())
      listed.emplace(listed.begin(), folder->GetMailboxRowId(), false);
    else
      listed.emplace_back(folder->GetMailboxRowId(), false);
  }
  {
    const SQLiteReadTransaction sources(store_.GetEnvelopeIndexDB());
    for (const auto& folder : mailboxes) {
      int64_t source = 0;
      if (!folder->ReadMailboxSource(source) || source < 1) continue;
      if (const auto found = pathOf.find(source); found != pathOf.end())
        listedIn[found->second].emplace_back(folder->GetMailboxRowId(), true);
    }
  }
  // The walk of a folder stops at the other mailboxes' folders as it meets them, by path (its
  // own is never met below it).
  std::unordered_set<std::string> folders;
  for (const auto& folder : mailboxes) folders.insert(folder->GetFolderPath());
  const std::string uuid = store_.GetDatabaseUUIDComponent();
  // The mailboxes that read their folder's files, in order.
  std::vector<AppleMailAssetFolderSQLITE*> readers;
  for (const auto& folder : mailboxes) {
    const auto listed = listedIn.find(keyOf[folder.get()]);
    // A folder shared with a mailbox met before: that one reads its files.
    if (listed == listedIn.end() || listed->second.empty() || listed->second.front().first != folder->GetMailboxRowId()) {
      folder->SetFolderFiles({}, {});
      continue;
    }
    // A mailbox the damaged index could not count is read from its folder whole.
    if (folder->GetMailboxFolderReader()) continue;
    readers.push_back(folder.get());
  }
  // The folders are listed on the run's worker threads, ahead of this one, which takes their
  // files in the mailboxes' order: a library of many small mailboxes costs its listing spread
  // over the cores, not one thread's walk of each folder in turn. The worker sorts each
  // directory's files as it lists them and keeps only those the index does not read: the paths
  // of all a mailbox's files are never held at once, only the index's message numbers, read here
  // (the index's connection stays on this thread) before the folder is handed to a worker.
  struct SortedFiles {
    std::vector<std::string> directories;
    std::vector<std::string> unlisted;
    bool anyFiles = false;
    bool rowsRead = true;
    std::string rowsFailure;  // SQLite's words when they were not
  };
  SourceListings* listings = store_.LentSourceListings();
  const unsigned workers = ReadAheadWorkers();
  // Bounded by the paths the listed folders hold, not only by their count.
  const size_t depth = 8 * workers + 8;
  OrderedReadAhead<SortedFiles> ahead(workers, ReadAhead::Limits{depth, 2ull << 20});
  size_t queued = 0;
  const int version = version_;
  const auto fill = [&] {
    // Topped up once half the queue is taken, not after each folder: each read of the index
    // (its locks and looks at its files) then serves some folders, and the workers still have
    // half a queue to list meanwhile.
    if (queued == readers.size() || !ahead.HasRoom() || ahead.Size() > depth / 2) return;
    // The message numbers of the folders queued now, read in one go.
    const SQLiteReadTransaction numbers(store_.GetEnvelopeIndexDB());
    for (; queued < readers.size() && ahead.HasRoom(); ++queued) {
      AppleMailAssetFolderSQLITE* reader = readers[queued];
      std::vector<int64_t> rows;
      bool read = true;
      std::string failure;
      for (const auto& [rowId, labels] : listedIn.find(keyOf[reader])->second)
        read = read && ReadMessageRows(rowId, labels, rows, failure);
      std::sort(rows.begin(), rows.end());
      ahead.Push(
          [path = reader->GetFolderPath(), listings, &folders, &uuid, version, read, failure = std::move(failure),
           rows = std::move(rows)] {
            SortedFiles sorted;
            sorted.rowsRead = read;
            sorted.rowsFailure = failure;
            const auto directoryOf = [&](int64_t number) {
              return AppleMailAssetFolderSQLITE::MessageDirectory(path, version, uuid, number);
            };
            CollectMailboxFolderFiles(path, listings, folders, sorted.directories,
                                      [&](const std::vector<std::string>& files) {
                                        sorted.anyFiles = true;
                                        // Which files the index reads cannot be told: none kept.
                                        if (!read) return;
                                        std::vector<std::string> unlisted = UnlistedMessageFiles(files, rows, directoryOf);
                                        sorted.unlisted.insert(sorted.unlisted.end(),
                                                               std::make_move_iterator(unlisted.begin()),
                                                               std::make_move_iterator(unlisted.end()));
                                      });
            std::sort(sorted.unlisted.begin(), sorted.unlisted.end());
            return sorted;
          },
          [](const SortedFiles& files) {
            size_t bytes = 0;
            for (const std::string& file : files.unlisted) bytes += file.size() + sizeof file;
            for (const std::string& directory : files.directories) bytes += directory.size() + sizeof directory;
            return bytes;
          });
    }
  };
  for (AppleMailAssetFolderSQLITE* folder : readers) {
    if (IsCanceled(cancelable_)) {
      ahead.Clear();
      return false;
    }
    fill();
    SortedFiles files = ahead.Take();
    // Which files the index reads cannot be told: the mailbox is taken to read them all. A
    // folder without files loses nothing by it (its walk reports the index's failure itself).
    if (files.anyFiles && !files.rowsRead) {
      ErrorPrintf("ERROR: Apple Mail source: reading the messages of a mailbox to sort the files of its folder failed "
                  "- %s\n",
                  files.rowsFailure.c_str());
      continue;
    }
    folder->SetFolderFiles(std::move(files.unlisted), files.directories);
  }
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
