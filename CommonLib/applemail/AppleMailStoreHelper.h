#pragma once
// What lies under the folder the user named as the mail library: where its "Envelope Index"
// database is, which mailbox folder layout it has, and so which store reads it; and where
// the system accounts database is. Stateless: every call looks at the file system afresh.
// Paths are UTF-8 strings joined with one "/".
#include <memory>
#include <string>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

class SourceListings;

// Answers of the discovery operations.
enum AppleMailProbeResult : int {
  kProbeDone = 0,              // a database was found and opens, or none was found
  kProbeDatabaseUnusable = 4,  // a database was found but does not open read-only
  kProbeDatabaseDamaged = 5,   // a database was found that SQLite calls no database or corrupt
};

// Layout codes of the folder probe.
enum AppleMailLayout : int {
  kLayoutMailboxArchive = 0,  // a ".mbox"/".imapmbox" folder holds an entry "mbox"
  kLayoutV1Mailboxes = 1,     // such a folder holds "Messages"
  kLayoutV2Mailboxes = 2,     // such a folder holds an entry named like a UUID
  kLayoutV2Library = 3,       // "V2" holds both "Mailboxes" and "MailData"
  kLayoutUnknown = 4,
};

// Store type when none was determined.
constexpr int kStoreTypeUndetermined = 255;

// What CheckLibraryFolder found.
enum AppleMailLibraryCheck : int {
  kLibraryFound = 0,             // an Envelope Index, a mailbox archive or a known folder layout
  kLibraryNotFound = 1,          // no such folder, or nothing Apple Mail wrote in it
  kLibraryUnreadable = 2,        // the folder cannot be listed
  kLibraryDatabaseUnusable = 3,  // an Envelope Index that does not open read-only
};

struct LibraryCheckResult {
  int check = kLibraryNotFound;
  int storeType = kStoreTypeUndetermined;  // DetermineStoreType's answer when the folder was read
  std::string message;                     // why, for the user; empty when found
};

// What DiscoverLibrary found: DetermineStoreType's answer and store type, and why a database
// was refused or passed over.
struct LibraryDiscovery {
  int result = 0;
  int storeType = kStoreTypeUndetermined;
  std::string databasePath;    // the Envelope Index found, "" when none
  std::string databaseReason;  // SQLite's or the system's words when it is refused or damaged
  // Set when the library is read through its mailbox folders where it should have been read
  // through its Envelope Index (none, a damaged one, one of a newer Apple Mail): why, and
  // what that reading cannot give.
  std::wstring fallbackWarning;
  // The folder layout found when the folders were probed (no Envelope Index to read), else
  // kLayoutUnknown.
  int layout = kLayoutUnknown;
};

class AppleMailStoreHelper {
 public:
  // The store type for the library: 0 (Envelope Index), 1 (mailbox archive), 38 or 39 (the
  // folder layouts of versions 1 and 2). Answers 4 with type 255 when a database exists but
  // cannot be opened; the folders are then not probed.
  // A damaged database (SQLite calls it no database or corrupt) counts as none: the folders
  // decide, and the answer is 0.
  static int DetermineStoreType(const std::string& libraryPath, const std::shared_ptr<ICancelable>& cancel,
                                int& storeType);
  // `listings`: the opening's, when it lends them (the folders probed are listed once).
  static LibraryDiscovery DiscoverLibrary(const std::string& libraryPath, const std::shared_ptr<ICancelable>& cancel,
                                          SourceListings* listings = nullptr);

  // Finds the "Envelope Index" (V7 down to V3, then the version 2 places, then the library
  // folder itself). version 0 and the path untouched when there is none. A version 2 database
  // without "V2/MailData/Accounts.plist" gives an empty path. 0 when it reads, 4 when it cannot
  // be read now (busy, locked, permission denied, no regular file), 5 when SQLite calls it no
  // database or corrupt; `reason` (may be null) receives the words for 4 and 5.
  static int LocateEnvelopeIndex(const std::string& libraryPath, int& version, std::string& envelopeIndexPath,
                                 std::string* reason = nullptr);

  // 3 when HasV2Layout, else ProbeMailboxLayout of the library folder.
  static int DetectMailboxLayout(const std::string& libraryPath, const std::shared_ptr<ICancelable>& cancel,
                                 SourceListings* listings = nullptr);

  // "V2" exists with both "Mailboxes" and "MailData" in it.
  static bool HasV2Layout(const std::string& libraryPath);

  // Depth-first probe in listing order: 0, 1, 2 or 4 (see AppleMailLayout). Symbolic links to
  // directories below `path` are not followed. A cancellation seen after an undecided entry
  // ends the probe with 4.
  static int ProbeMailboxLayout(const std::string& path, const std::shared_ptr<ICancelable>& cancel,
                                SourceListings* listings = nullptr);

  // The accounts database "Accounts{N}.sqlite" with the highest N (a name shorter than 16
  // bytes has N 0 and is never chosen) in the accounts folder: 0 with its number and path,
  // 2 when there is none. A name whose N is not a number is skipped.
  static int DetermineAccountsInfo(int& accountsNumber, std::string& accountsDatabasePath);
  // The same in a given folder.
  static int DetermineAccountsInfoIn(const std::string& accountsFolder, int& accountsNumber,
                                     std::string& accountsDatabasePath);

  // The folder DetermineAccountsInfo lists: the one set with SetAccountsFolder, else the home
  // directory's "Library/Accounts". Setting "" goes back to the default. Process-wide; used by
  // tests and by fronts that read a library copied from another machine.
  static std::string GetAccountsFolder();
  static void SetAccountsFolder(const std::string& folder);

  // Whether `libraryPath` holds what the Apple Mail stores read. The version-1 store opens any
  // folder at all, so a folder with neither a database nor a known mailbox layout is "not
  // found" here, never an empty library.
  static LibraryCheckResult CheckLibraryFolder(const std::string& libraryPath,
                                               const std::shared_ptr<ICancelable>& cancel,
                                               SourceListings* listings = nullptr);

  // The accounts folder that travels with a library: "Accounts" beside the library folder
  // ("…/Library/Mail" -> "…/Library/Accounts") when it is a folder, else "" (the default).
  static std::string AccountsFolderBeside(const std::string& libraryPath);

  // The store type a layout code stands for when there is no database: 0 -> 1, 1 -> 38,
  // 2 and 3 -> 39, anything else -> 38.
  static int StoreTypeForLayout(int layout);

  // The warning of a library read through its mailbox folders where its Envelope Index should
  // have been read: `why`, then what that reading cannot give.
  static std::wstring MailboxFolderReadingWarning(const std::string& why);

  // The closed source store for the library: the Envelope Index store (type 0), the mailbox
  // archive store (1), the version-2 folder-layout store (39), and the version-1 store (38)
  // for everything else, an unrecognised folder included. Every store gets `libraryPath`
  // itself. Empty when a database exists but does not open, or when `cancel` reports
  // cancellation after the probe. `reserved` is not used; `listings` as DiscoverLibrary takes
  // them.
  static std::shared_ptr<IAssetStoreMutable> CreateStore(const std::string& libraryPath,
                                                         const std::wstring& displayName,
                                                         const std::string& stateDatabasePath, int reserved,
                                                         const std::shared_ptr<ICancelable>& cancel,
                                                         SourceListings* listings = nullptr);
};

// The current real user's home directory from the password database; $HOME when the
// database has no entry for the user, "" when neither is known.
std::string GetHomeDirectory();

}  // namespace CorvaneMIMEEngineCommon
