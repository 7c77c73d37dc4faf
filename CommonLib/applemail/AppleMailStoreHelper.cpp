#include "applemail/AppleMailStoreHelper.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailFolderLayoutStores.h"
#include "applemail/EnvelopeIndexSQL.h"
#include "core/text/AsciiCase.h"
#include "applemail/SourcePaths.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// Any kind of file-system object, a dangling symbolic link included.
bool Exists(const std::string& path) {
  std::error_code ec;
  fs::file_type type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

std::string Join(std::string path, std::initializer_list<const char*> components) {
  for (const char* c : components) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += c;
  }
  return path;
}

fs::path WithoutTrailingSlash(const std::string& path) {
  fs::path normal = fs::path(path).lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

// "V2", "V7", ...: the folder of one version of Apple Mail's database inside a library.
bool IsVersionFolderName(const std::string& name) {
  int version = 0;
  if (name.size() < 2 || name.size() > 6 || name[0] != 'V') return false;
  auto [stop, error] = std::from_chars(name.data() + 1, name.data() + name.size(), version);
  return error == std::errc() && stop == name.data() + name.size() && version >= 2;
}

void ReportListingError() {
  WriteErrorText("ERROR: Exception while attempting to iterate directory - possible permission error.\n");
}

// A UUID-shaped name: 36 bytes with "-" at positions 8 and 13.
bool LooksLikeUUID(const std::string& name) { return name.size() == 36 && name[8] == '-' && name[13] == '-'; }

// `listedFolder`: the parent's listing gave `path` as a folder, no link: no look at it again
// (a tree of thousands of folders would cost a stat each). One gone or no folder since is met
// by its own listing, and answers as the look would have: nothing found, nothing reported.
int Probe(const fs::path& path, const std::shared_ptr<ICancelable>& cancel, bool followLink, SourceListings* listings,
          bool listedFolder = false) {
  if (!listedFolder) {
    std::error_code ec;
    fs::file_status st = followLink ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) ReportListingError();
      return kLayoutUnknown;
    }
    if (!fs::is_directory(st)) return kLayoutUnknown;  // symbolic links below the root stay unfollowed
  }

  const std::string ext = path.extension().string();
  const bool mailboxFolder = EqualsIgnoreCase(ext, ".mbox") || EqualsIgnoreCase(ext, ".imapmbox");
  if (mailboxFolder && Exists((path / "mbox").string())) return kLayoutMailboxArchive;

  // One listing (kept while the source is opened, for the looks that follow).
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(path.string(), listings);
  if (!listing->opened) {
    if (listedFolder && (listing->error == std::errc::no_such_file_or_directory ||
                         listing->error == std::errc::not_a_directory || listing->error == std::errc::too_many_symbolic_link_levels))
      return kLayoutUnknown;
    ReportListingError();
    return kLayoutUnknown;
  }
  // A mailbox archive's mailbox decides only when no .emlx mailbox follows: a library that
  // holds both kinds is read by the folder-layout store, which reads both.
  bool archive = false;
  for (const ListedEntry& entry : listing->entries) {
    if (mailboxFolder) {
      const std::string name = entry.Name();
      if (EqualsIgnoreCase(name, "Messages")) return kLayoutV1Mailboxes;
      if (LooksLikeUUID(name)) return kLayoutV2Mailboxes;
    }
    // Only a folder can hold a layout: the type the listing gave passes over files and links
    // without a look at each of them (links below the root stay unfollowed).
    std::error_code typeError;
    if (entry.IsLink(typeError) || (!typeError && !entry.IsFolder(typeError) && !typeError)) {
      if (cancel && cancel->IsCanceled()) return kLayoutUnknown;
      continue;
    }
    int result = Probe(fs::path(entry.path), cancel, false, listings, entry.type == DT_DIR);
    if (result == kLayoutMailboxArchive) archive = true;
    else if (result != kLayoutUnknown) return result;
    if (cancel && cancel->IsCanceled()) return kLayoutUnknown;
  }
  if (listing->error) {
    ReportListingError();
    return kLayoutUnknown;
  }
  return archive ? kLayoutMailboxArchive : kLayoutUnknown;
}

// What the top of a library shows of the Apple Mail versions that kept an Envelope Index: a
// "MailData" folder or a version folder "V2" and up; `newest` names a version folder above
// the newest one read (V7).
struct DatabaseFolders {
  bool any = false;
  std::string newest;
};

DatabaseFolders FindDatabaseFolders(const std::string& libraryPath) {
  DatabaseFolders found;
  int newestVersion = 7;
  std::error_code ec;
  fs::directory_iterator it(libraryPath, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (EqualsIgnoreCase(name, "MailData")) {
      found.any = true;
      continue;
    }
    if (name.size() < 2 || name.size() > 6 || name[0] != 'V') continue;
    int version = 0;
    auto [stop, error] = std::from_chars(name.data() + 1, name.data() + name.size(), version);
    if (error != std::errc() || stop != name.data() + name.size() || version < 2) continue;
    found.any = true;
    if (version > newestVersion) {
      newestVersion = version;
      found.newest = name;
    }
  }
  return found;
}

std::mutex& AccountsFolderMutex() {
  static std::mutex m;
  return m;
}
std::string& AccountsFolderOverride() {
  static std::string folder;
  return folder;
}

// The number in "Accounts{N}.sqlite"; 0 for a name shorter than 16 bytes, nothing when the
// middle part is not a decimal 32-bit number.
std::optional<int> AccountsFileNumber(const std::string& name) {
  if (name.size() < 16) return 0;
  std::string_view middle(name.data() + 8, name.size() - 8 - 7);
  int value = 0;
  auto [ptr, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), value);
  if (ec != std::errc() || ptr != middle.data() + middle.size()) return std::nullopt;
  return value;
}

}  // namespace

int AppleMailStoreHelper::LocateEnvelopeIndex(const std::string& libraryPath, int& version,
                                              std::string& envelopeIndexPath, std::string* reason) {
  struct Place {
    std::initializer_list<const char*> components;
    int version;
  };
  static const Place kPlaces[] = {
      {{"V7", "MailData", "Envelope Index"}, 7}, {{"V6", "MailData", "Envelope Index"}, 6},
      {{"V5", "MailData", "Envelope Index"}, 5}, {{"V4", "MailData", "Envelope Index"}, 4},
      {{"V3", "MailData", "Envelope Index"}, 3}, {{"V2", "MailData", "Envelope Index"}, 2},
      {{"V2", "Envelope Index"}, 2},             {{"MailData", "Envelope Index"}, 2},
      {{"Envelope Index"}, 1},
  };
  version = 0;
  std::string found;
  for (const Place& place : kPlaces) {
    std::string candidate = Join(libraryPath, place.components);
    if (Exists(candidate)) {
      found = std::move(candidate);
      version = place.version;
      break;
    }
  }
  if (version == 0) return kProbeDone;

  // Only a regular file is opened (a pipe in its place would block the open for ever), and its
  // schema is read: SQLite opens any file lazily.
  std::string why;
  const DatabaseState state = CheckDatabase(found, why);
  const int result = state == DatabaseState::kReadable  ? kProbeDone
                     : state == DatabaseState::kDamaged ? kProbeDatabaseDamaged
                                                        : kProbeDatabaseUnusable;
  if (reason) *reason = why;

  if (version == 2 && !Exists(Join(libraryPath, {"V2", "MailData", "Accounts.plist"}))) found.clear();
  envelopeIndexPath = found;
  return result;
}

bool AppleMailStoreHelper::HasV2Layout(const std::string& libraryPath) {
  const std::string v2 = Join(libraryPath, {"V2"});
  return Exists(v2) && Exists(Join(v2, {"Mailboxes"})) && Exists(Join(v2, {"MailData"}));
}

int AppleMailStoreHelper::ProbeMailboxLayout(const std::string& path, const std::shared_ptr<ICancelable>& cancel,
                                             SourceListings* listings) {
  return Probe(fs::path(path), cancel, true, listings);
}

int AppleMailStoreHelper::DetectMailboxLayout(const std::string& libraryPath,
                                              const std::shared_ptr<ICancelable>& cancel, SourceListings* listings) {
  if (HasV2Layout(libraryPath)) return kLayoutV2Library;
  return ProbeMailboxLayout(libraryPath, cancel, listings);
}

int AppleMailStoreHelper::StoreTypeForLayout(int layout) {
  switch (layout) {
    case kLayoutMailboxArchive: return kStoreTypeMailboxArchive;
    case kLayoutV2Mailboxes:
    case kLayoutV2Library: return kStoreTypeAppleMailV2;
    default: return kStoreTypeAppleMailV1;
  }
}

int AppleMailStoreHelper::DetermineStoreType(const std::string& libraryPath, const std::shared_ptr<ICancelable>& cancel,
                                             int& storeType) {
  const LibraryDiscovery found = DiscoverLibrary(libraryPath, cancel);
  storeType = found.storeType;
  return found.result;
}

LibraryDiscovery AppleMailStoreHelper::DiscoverLibrary(const std::string& libraryPath,
                                                       const std::shared_ptr<ICancelable>& cancel,
                                                       SourceListings* listings) {
  LibraryDiscovery found;
  int version = 0;
  const int located = LocateEnvelopeIndex(libraryPath, version, found.databasePath, &found.databaseReason);
  if (located == kProbeDatabaseUnusable) {
    found.result = located;
    return found;
  }
  if (located == kProbeDone && version != 0 && !found.databasePath.empty()) {
    found.storeType = kStoreTypeAppleMailDB;
    return found;
  }
  found.layout = DetectMailboxLayout(libraryPath, cancel, listings);
  found.storeType = StoreTypeForLayout(found.layout);
  // A mailbox archive never had a database.
  if (found.storeType == kStoreTypeMailboxArchive) return found;
  std::string why;
  if (located == kProbeDatabaseDamaged) {
    why = "The Envelope Index " + found.databasePath + " is damaged (" + found.databaseReason + ")";
  } else if (const fs::path given = WithoutTrailingSlash(libraryPath);
             version == 2 && found.databasePath.empty() && IsVersionFolderName(given.filename().string())) {
    // The version folder of a library given in place of the library: the file the version-2
    // layout wants is not what is missing.
    why = "The folder " + libraryPath + " is the " + given.filename().string() + " folder of the Apple Mail library " +
          given.parent_path().string() +
          ", whose Envelope Index is read when the library itself is the source";
  } else if (version == 2 && found.databasePath.empty()) {
    why = "The Envelope Index of " + libraryPath + " is not read without V2/MailData/Accounts.plist";
  } else if (const DatabaseFolders folders = FindDatabaseFolders(libraryPath); !folders.newest.empty()) {
    why = "The folder " + folders.newest + " of " + libraryPath + " is of a newer Apple Mail than this program reads";
  } else if (folders.any) {
    why = "No Envelope Index was found in " + libraryPath;
  }
  if (!why.empty()) found.fallbackWarning = MailboxFolderReadingWarning(why);
  return found;
}

std::wstring AppleMailStoreHelper::MailboxFolderReadingWarning(const std::string& why) {
  return PathStringToWString(
      why + ": the library is read through its mailbox folders, which give no account names (account folders "
            "are named by their identifiers) and do not list the messages that exist only in the database.");
}

std::shared_ptr<IAssetStoreMutable> AppleMailStoreHelper::CreateStore(const std::string& libraryPath,
                                                                      const std::wstring& displayName,
                                                                      const std::string& stateDatabasePath,
                                                                      int /*reserved*/,
                                                                      const std::shared_ptr<ICancelable>& cancel,
                                                                      SourceListings* listings) {
  const LibraryDiscovery found = DiscoverLibrary(libraryPath, cancel, listings);
  if (found.result != kProbeDone) return nullptr;
  if (cancel && cancel->IsCanceled()) return nullptr;
  std::shared_ptr<AppleMailFolderLayoutStore> folders;
  switch (found.storeType) {
    case kStoreTypeAppleMailDB:
      return std::make_shared<AppleMailDBStoreSQLITE>(libraryPath, displayName, stateDatabasePath);
    case kStoreTypeMailboxArchive:
      return std::make_shared<MBOXAssetStore>(libraryPath, displayName, stateDatabasePath, kStoreTypeMailboxArchive);
    case kStoreTypeAppleMailV2:
      folders = std::make_shared<AppleMailDBStoreV2>(libraryPath, displayName, stateDatabasePath);
      break;
    default:
      folders = std::make_shared<AppleMailDBStoreV1>(libraryPath, displayName, stateDatabasePath);
      break;
  }
  if (!found.fallbackWarning.empty()) folders->AddReadingWarning(found.fallbackWarning);
  return folders;
}

LibraryCheckResult AppleMailStoreHelper::CheckLibraryFolder(const std::string& libraryPath,
                                                          const std::shared_ptr<ICancelable>& cancel,
                                                          SourceListings* listings) {
  LibraryCheckResult r;
  std::error_code ec;
  const fs::file_status status = fs::status(libraryPath, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                       (!ec && !fs::exists(status));
  if (!missing && !ec && fs::is_directory(status)) fs::directory_iterator probe(libraryPath, ec);
  if (ec && !missing) {
    r.check = kLibraryUnreadable;
    r.message = libraryPath + " cannot be read: " + ec.message() + ".";
    return r;
  }
  if (missing || !fs::is_directory(status)) {
    r.message = "No Apple Mail library was found in " + libraryPath + ".";
    return r;
  }
  const LibraryDiscovery found = DiscoverLibrary(libraryPath, cancel, listings);
  r.storeType = found.storeType;
  if (found.result == kProbeDatabaseUnusable) {
    r.check = kLibraryDatabaseUnusable;
    r.message = "The Envelope Index database of the mail library " + libraryPath + " cannot be opened: " +
                found.databaseReason + ".";
    return r;
  }
  // The layout the discovery found: the folders are not walked a second time.
  if (r.storeType == kStoreTypeAppleMailDB || r.storeType == kStoreTypeMailboxArchive ||
      found.layout != kLayoutUnknown) {
    r.check = kLibraryFound;
    return r;
  }
  r.message = "No Apple Mail library was found in " + libraryPath + ".";
  return r;
}

std::string AppleMailStoreHelper::AccountsFolderBeside(const std::string& libraryPath) {
  std::error_code ec;
  fs::path normal = fs::path(libraryPath).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  const fs::path candidate = normal.parent_path() / "Accounts";
  return fs::is_directory(candidate, ec) ? candidate.string() : std::string();
}

std::string AppleMailStoreHelper::GetAccountsFolder() {
  {
    std::lock_guard<std::mutex> lock(AccountsFolderMutex());
    if (!AccountsFolderOverride().empty()) return AccountsFolderOverride();
  }
  std::string home = GetHomeDirectory();
  return home.empty() ? std::string() : Join(home, {"Library", "Accounts"});
}

void AppleMailStoreHelper::SetAccountsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(AccountsFolderMutex());
  AccountsFolderOverride() = folder;
}

int AppleMailStoreHelper::DetermineAccountsInfo(int& accountsNumber, std::string& accountsDatabasePath) {
  return DetermineAccountsInfoIn(GetAccountsFolder(), accountsNumber, accountsDatabasePath);
}

int AppleMailStoreHelper::DetermineAccountsInfoIn(const std::string& accountsFolder, int& accountsNumber,
                                                  std::string& accountsDatabasePath) {
  accountsNumber = 0;
  int result = 2;
  std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  fs::directory_iterator it;
  if (!accountsFolder.empty()) it = fs::directory_iterator(accountsFolder, ec);
  if (ec) {
    // nothing lost: a folder that is not there only leaves the accounts unnamed, which the
    // front notes in the log; one that cannot be read is an error.
    if (ec != std::errc::no_such_file_or_directory)
      ErrorPrintf("ERROR: AppleMailStoreHelper::DetermineAccountsInfo - Failed to iterate accounts dir [%s]\n",
                  ec.message().c_str());
    return result;
  }
  // An error while advancing the listing is raised to the caller.
  for (; it != fs::directory_iterator(); ++it) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (!EqualsIgnoreCase(entry.extension().string(), ".sqlite") || !StartsWithIgnoreCase(name, "Accounts")) continue;
    std::optional<int> number = AccountsFileNumber(name);
    if (!number) continue;  // "AccountsX.sqlite" and the like: not an accounts database
    if (*number > accountsNumber) {
      accountsNumber = *number;
      accountsDatabasePath = entry.string();
      result = 0;
    }
  }
  return result;
}

std::string GetHomeDirectory() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd pwd;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
  // A user without an entry (a container run under a bare uid): the environment is all there is.
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace CorvaneMIMEEngineCommon
