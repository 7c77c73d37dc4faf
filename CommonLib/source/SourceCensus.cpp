#include "source/SourceCensus.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailAssetFolderSQLITE.h"
#include "applemail/AppleMailDBStoreSQLITE.h"
#include "applemail/AppleMailStoreHelper.h"
#include "applemail/SourcePaths.h"
#include "applemail/UnlistedMessageFiles.h"
#include "core/io/SourceWalk.h"
#include "core/model/AssetStoreBase.h"
#include "core/text/OutputNaming.h"
#include "formats/EMLAssetStore.h"
#include "formats/FormatSupport.h"
#include "formats/ICSAssetStore.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/MBOXAssetStore.h"
#include "formats/VCFAssetStore.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace {

// The kinds of file the census looks for (those a folder claims as ISourceFileClaims names them).
enum Kind : unsigned char {
  kEMLX = ISourceFileClaims::kMessageFiles,
  kEML = ISourceFileClaims::kEMLFiles,
  kVCF = ISourceFileClaims::kCardFiles,
  kICS = ISourceFileClaims::kCalendarFiles,
  kMBOX = 16,
  kUnread = 32,  // a folder or file that could not be read
};

// What the stores read, keyed by paths as the census's walk forms them (the location joined
// with the names below it): what each folder answers it claims.
struct Claims final : ISourceFileClaims {
  std::string location;
  std::string canonicalLocation;
  std::unordered_map<std::string, unsigned char> directories;  // kinds read from a directory's files
  std::unordered_set<std::string> files;                       // mbox files read
  // Envelope Index mailboxes whose files could not be sorted: their ".emlx" files below them
  // (down to the next mailbox) are taken as read.
  std::unordered_set<std::string> mailboxes;
  std::unordered_set<std::string> unread;  // folders a store names as not read already
  // The folders above those: one that cannot be listed is named by the folders below it.
  std::unordered_set<std::string> aboveUnread;

  void ReadsFilesIn(const std::string& directory, unsigned char kinds) override {
    if (!directory.empty()) directories[Key(directory)] |= kinds;
  }
  void ReadsFile(const std::string& path) override { files.insert(Key(path)); }
  void ReadsEveryMessageFileBelow(const std::string& mailbox) override { mailboxes.insert(Key(mailbox)); }
  void NamesUnread(const std::string& path) override { NameUnread(path); }

  void NameUnread(const std::string& path) {
    std::string key = Key(path);
    unread.insert(key);
    for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > location.size();
         slash = key.rfind('/', slash - 1)) {
      if (!aboveUnread.insert(key.substr(0, slash)).second) break;
    }
  }
  bool Named(const std::string& path) const { return unread.count(path) > 0 || aboveUnread.count(path) > 0; }

  // The path as the walk meets it: a path of the stores that does not begin with the location
  // (a link resolved on the way) is resolved and put below the location again.
  std::string Key(const std::string& path) const {
    std::string plain = StripTrailingSlashes(path);
    if (plain == location || (plain.size() > location.size() && plain.compare(0, location.size(), location) == 0 &&
                              plain[location.size()] == '/'))
      return plain;
    std::error_code ec;
    const std::string resolved = StripTrailingSlashes(fs::weakly_canonical(plain, ec).string());
    if (ec || canonicalLocation.empty()) return plain;
    if (resolved == canonicalLocation) return location;
    if (resolved.size() > canonicalLocation.size() &&
        resolved.compare(0, canonicalLocation.size(), canonicalLocation) == 0 &&
        resolved[canonicalLocation.size()] == '/')
      return location + resolved.substr(canonicalLocation.size());
    return resolved;
  }
};

// What one folder of a store reads, and its subfolders'.
void CollectClaims(const std::shared_ptr<IAssetFolder>& folder, Claims& claims, int depth) {
  if (!folder || depth > kMaxFolderScanDepth + 8) return;
  const std::string path = folder->GetFolderPath();
  if (!path.empty() && !folder->GetUnreadReason().empty()) {
    claims.NameUnread(path);
    // An mbox tree names a directory that cannot be read as the mailbox "<name>.mbox".
    if (HasExtensionIgnoringCase(path, ".mbox")) claims.NameUnread(path.substr(0, path.size() - 5));
  }
  folder->ClaimSourceFiles(claims);
  for (const auto& child : folder->GetSubFolders()) CollectClaims(child, claims, depth + 1);
}

// One thing the census found: a directory's files of one kind, an mbox file, or what could
// not be read.
struct Finding {
  std::vector<std::string> components;  // its path below the location
  std::string path;                     // the directory (or the mbox file, or what was not read)
  Kind kind = kEML;
  std::string reason;  // kUnread: why
};

// A folder's name as a mailbox's is shown: without the mailbox extension of its directory.
std::wstring ShownName(const std::string& name) {
  for (const char* extension : {".mbox", ".imapmbox", ".rssmbox"})
    if (name.size() > std::strlen(extension) && HasExtensionIgnoringCase(name, extension))
      return PathStringToWString(name.substr(0, name.size() - std::strlen(extension)));
  return PathStringToWString(name);
}

// The name of the folder that holds what the census found: one that no folder at the top of
// the source's own stores has.
std::wstring TopFolderName(const std::vector<std::shared_ptr<IAssetStoreMutable>>& stores) {
  std::unordered_set<std::wstring> taken;
  for (const auto& store : stores) {
    const std::shared_ptr<IAssetFolder> root = store ? store->GetRootFolder(kFolderTypeRoot) : nullptr;
    if (!root) continue;
    taken.insert(root->GetDisplayName());
    for (const auto& child : root->GetSubFolders()) taken.insert(child->GetDisplayName());
  }
  const std::wstring base = L"Found elsewhere in the source";
  std::wstring name = base;
  for (int n = 1; taken.count(name); ++n) name = base + L" (" + std::to_wstring(n) + L")";
  return name;
}

// The first bytes of a file: an mbox file begins with "From ". False with `error` set when the
// file cannot be opened or read. `follow`: the path may be a link, looked through (only to
// name it: no walk goes through a link).
bool BeginsWithFromLine(const std::string& path, std::string& error, bool follow = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Gone since it was listed: nothing there to lose.
    if (errno != ENOENT) error = std::strerror(errno);
    return false;
  }
  // The rule the mbox stores read by (empty lines before the first "From " passed over).
  const int opens = MBOXAssetStore::OpensWithFromLine(fd);
  if (opens < 0) error = std::strerror(errno);
  ::close(fd);
  return opens == 1;
}

// A link in place of a file of mail: its name says so, or what it leads to begins as an mbox
// file does.
bool LinkToMail(const std::string& path, const std::string& name) {
  for (const char* extension : {".emlx", ".eml", ".mbox", ".mbx", ".vcf", ".ics"})
    if (HasExtensionIgnoringCase(name, extension)) return true;
  // Only a regular file is looked into: opening a device or a FIFO may act or block.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string error;
  return BeginsWithFromLine(path, error, true);
}

// An AppleDouble file ("._N.emlx", the resource fork a copy from macOS leaves beside a file) is
// no mail: it begins with the magic number 00 05 16 07.
bool IsAppleDouble(const std::string& path, const std::string& name) {
  if (name.rfind("._", 0) != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  const bool read = ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic);
  ::close(fd);
  return read && magic[0] == 0x00 && magic[1] == 0x05 && magic[2] == 0x16 && magic[3] == 0x07;
}

// What a hidden file or folder holds that would be read were it not hidden.
struct HiddenCount {
  int64_t messages = 0;
  int64_t contactFiles = 0;
  int64_t calendarFiles = 0;
  bool uncounted = false;  // an mbox file whose messages could not be counted
  std::string why;         // the first reason one could not be counted
  bool Any() const { return messages > 0 || contactFiles > 0 || calendarFiles > 0 || uncounted; }
};

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class CensusWalk {
 public:
  CensusWalk(const Claims& claims, SourceListings* listings, const CancelablePtr& cancel)
      : claims_(claims), options_(nullptr, cancel, claims.canonicalLocation, listings) {}

  std::vector<Finding> findings;
  std::vector<std::string> librariesBelow;
  // One line for each hidden file or folder that holds mail, cards or events: named, not read.
  std::vector<std::string> hidden;
  bool lookForLibraries = false;  // the source has no Envelope Index of its own
  // The numbers of the message files ("N.emlx", "N.partial.emlx") met, when asked for: the
  // messages the Envelope Index lists that a file is read for.
  bool collectNumbers = false;
  std::unordered_set<int64_t> numbers;

  int32_t Walk() {
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(claims_.location, options_.listings);
    if (!listing->opened) return 0;  // the stores said so when they opened
    std::vector<std::string> components;
    return Directory(claims_.location, *listing, 0, components, false, claims_.unread.count(claims_.location) > 0);
  }

 private:
  // A link to a folder or file of the source itself (one mailbox's folder linked to another's):
  // what it leads to is walked, read or named at its real place, so the link hides nothing.
  bool LinkInside(const std::string& path) const {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    return !ec && !claims_.canonicalLocation.empty() && IsWithinFolder(target.string(), claims_.canonicalLocation);
  }

  // `owned`: the directory lies in an Envelope Index mailbox whose ".emlx" files are read;
  // `named`: in a folder a store names as not read.
  int32_t Directory(const std::string& directory, const DirectoryListing& listing, int depth,
                    std::vector<std::string>& components, bool owned, bool named) {
    const auto claimed = claims_.directories.find(directory);
    const unsigned char read = claimed == claims_.directories.end() ? 0 : claimed->second;
    unsigned char left = 0;
    const bool attachments = !components.empty() && components.back() == "Attachments";
    std::unordered_set<std::string> messageNumbers;
    if (attachments) messageNumbers = MessageNumbers(directory);
    const int32_t walked = WalkFolder(directory, listing, depth, options_, [&](WalkedEntry& entry) -> int32_t {
      const std::string name = entry.Name();
      // Hidden names are not read (Apple Mail shows none, and they are mostly copies left
      // behind), but what they hold is named; below a hidden folder every name counts.
      if (entry.Hidden() && hiddenDepth_ == 0) {
        if (named || entry.link) return 0;
        // A hidden folder is named with what it holds; one that cannot be listed or walked
        // cannot be counted, so it is named as not read, with why, as any such folder is.
        if (entry.kind == SourceEntryKind::kRefused) {
          if (!claims_.Named(entry.Path()))
            Unread(components, name, entry.Path(), HiddenUncounted("it cannot be listed (" + entry.reason + ")"));
          return 0;
        }
        if (entry.kind == SourceEntryKind::kFolder) {
          if (depth + 1 > kMaxFolderScanDepth) {
            Unread(components, name, entry.Path(), HiddenUncounted("the folders below it are nested too deeply"));
            return 0;
          }
          components.push_back(name);
          const int32_t r = HiddenFolder(entry, depth, components, owned);
          components.pop_back();
          return r;
        }
        if (entry.type == DT_REG) HiddenFile(entry.Path(), name, components);
        return 0;
      }
      if (hiddenDepth_ > 0 && entry.type == DT_REG && IsAppleDouble(entry.Path(), name)) return 0;
      if (entry.kind == SourceEntryKind::kRefused) {
        if (!named && !claims_.Named(entry.Path())) Unread(components, name, entry.Path(), entry.reason);
        return 0;
      }
      if (entry.kind == SourceEntryKind::kFolder) {
        // The parts of a message that is read are that message's, not items of their own.
        if (attachments && messageNumbers.count(name)) return 0;
        if (lookForLibraries && name == "Mail") {
          int version = 0;
          std::string index;
          AppleMailStoreHelper::LocateEnvelopeIndex(entry.Path(), version, index);
          if (version != 0) librariesBelow.push_back(entry.Path());
        }
        const bool inMailbox = claims_.mailboxes.count(entry.Path()) > 0;
        const bool childOwned = inMailbox || (owned && !IsMailboxFolderName(name));
        const bool childNamed = named || claims_.unread.count(entry.Path()) > 0;
        components.push_back(name);
        int32_t r = 0;
        if (depth + 1 > kMaxFolderScanDepth) {
          if (!childNamed)
            Unread(components, {}, entry.Path(), "the folders below it are nested too deeply to be read");
        } else {
          r = Directory(entry.Path(), *entry.listing, depth + 1, components, childOwned, childNamed);
        }
        components.pop_back();
        return r;
      }
      if (entry.link) {
        // A link where a file of mail would be, in a folder no store reads for that kind: named,
        // as every store names the links it does not follow.
        const bool claimedKind = (HasExtensionIgnoringCase(name, ".emlx") && ((read & kEMLX) || owned)) ||
                                 (HasExtensionIgnoringCase(name, ".eml") && (read & kEML)) ||
                                 (HasExtensionIgnoringCase(name, ".vcf") && (read & kVCF)) ||
                                 (HasExtensionIgnoringCase(name, ".ics") && (read & kICS)) ||
                                 claims_.files.count(entry.Path()) > 0;
        if (!named && !claimedKind && !claims_.Named(entry.Path()) && !LinkInside(entry.Path()) &&
            LinkToMail(entry.Path(), name))
          Unread(components, name, entry.Path(), "it is a symbolic link, which is not followed");
        return 0;
      }
      if (entry.type != DT_REG) return 0;
      if (hiddenDepth_ > 0) {
        // No store reads a hidden file, whatever it reads beside it.
        Count(entry.Path(), name, entry.Hidden() ? 0 : read, owned && !entry.Hidden(), hiddenCount_,
              named ? nullptr : &components);
        return 0;
      }
      if (HasExtensionIgnoringCase(name, ".emlx")) {
        if (!(read & kEMLX) && !owned) left |= kEMLX;
        if (collectNumbers) NoteNumber(name);
      } else if (HasExtensionIgnoringCase(name, ".eml")) {
        if (!(read & kEML)) left |= kEML;
      } else if (HasExtensionIgnoringCase(name, ".vcf")) {
        if (!(read & kVCF)) left |= kVCF;
      } else if (HasExtensionIgnoringCase(name, ".ics")) {
        if (!(read & kICS)) left |= kICS;
      } else if (!claims_.files.count(entry.Path())) {
        std::string error;
        if (BeginsWithFromLine(entry.Path(), error)) {
          components.push_back(name);
          findings.push_back({components, entry.Path(), kMBOX, {}});
          components.pop_back();
        } else if (!error.empty() && !named) {
          Unread(components, name, entry.Path(), "it could not be read to tell whether it holds mail (" + error + ")");
        }
      }
      return 0;
    });
    if (walked != 0) return walked;
    for (Kind kind : {kEMLX, kEML, kVCF, kICS})
      if (left & kind) findings.push_back({components, directory, kind, {}});
    return 0;
  }

  void NoteNumber(std::string name) {
    name.resize(name.size() - 5);
    if (HasExtensionIgnoringCase(name, ".partial")) name.resize(name.size() - 8);
    if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos) return;
    numbers.insert(std::stoll(name));
  }

  // What one file would give were it read (a file a store reads counts nothing): messages, or
  // a file of cards or events. A file that cannot be read to tell whether it holds mail is named
  // as not read below `components` (none: named already, as what is below a folder not read).
  void Count(const std::string& path, const std::string& name, unsigned char read, bool owned, HiddenCount& count,
             std::vector<std::string>* components) {
    if (HasExtensionIgnoringCase(name, ".emlx")) {
      if (!(read & kEMLX) && !owned) ++count.messages;
    } else if (HasExtensionIgnoringCase(name, ".eml")) {
      if (!(read & kEML)) ++count.messages;
    } else if (HasExtensionIgnoringCase(name, ".vcf")) {
      if (!(read & kVCF)) ++count.contactFiles;
    } else if (HasExtensionIgnoringCase(name, ".ics")) {
      if (!(read & kICS)) ++count.calendarFiles;
    } else if (!claims_.files.count(path)) {
      std::string error;
      if (!BeginsWithFromLine(path, error)) {
        if (!error.empty() && components)
          Unread(*components, name, path,
                 HiddenUncounted("it could not be read to tell whether it holds mail (" + error + ")"));
        return;
      }
      // The run's stop ends a long count; the walk then ends at its next look.
      const int64_t messages = CountMboxMessages(path, error, options_.cancelable);
      if (!error.empty() || messages < 0) {
        count.uncounted = true;
        if (count.why.empty()) count.why = error.empty() ? "its messages could not be counted" : error;
      } else {
        count.messages += messages;
      }
    }
  }

  // "holds 3 messages, 1 file of contacts"
  static std::string Holds(const HiddenCount& count) {
    std::string what;
    const auto add = [&what](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (count.messages > 0 || count.uncounted)
      add((count.uncounted ? "at least " : "") + Plural(count.messages, "message", "messages"));
    if (count.contactFiles > 0) add(Plural(count.contactFiles, "file of contacts", "files of contacts"));
    if (count.calendarFiles > 0) add(Plural(count.calendarFiles, "calendar file", "calendar files"));
    if (count.uncounted) what += " (" + count.why + ")";
    return what;
  }

  // Why a hidden file or folder (or one below a hidden folder) is named as not read, where the
  // census cannot count what it holds.
  static std::string HiddenUncounted(const std::string& why) {
    return "it is hidden (its name, or a folder's above it, begins with \".\"), and what mail it holds cannot be "
           "counted: " + why;
  }

  // No store reads a hidden file, whatever it reads beside it.
  void HiddenFile(const std::string& path, const std::string& name, std::vector<std::string>& components) {
    if (IsAppleDouble(path, name)) return;
    HiddenCount count;
    Count(path, name, 0, false, count, &components);
    if (count.Any())
      hidden.push_back("the hidden file " + path + " is not read (its name begins with \".\"): it holds " +
                       Holds(count));
  }

  // Walks a hidden folder as any other, counting what it holds in place of reading it.
  int32_t HiddenFolder(WalkedEntry& entry, int depth, std::vector<std::string>& components, bool owned) {
    const size_t foundBefore = findings.size();
    const size_t librariesBefore = librariesBelow.size();
    const bool inMailbox = claims_.mailboxes.count(entry.Path()) > 0;
    const bool childOwned = inMailbox || (owned && !IsMailboxFolderName(entry.Name()));
    hiddenCount_ = {};
    ++hiddenDepth_;
    const int32_t r = Directory(entry.Path(), *entry.listing, depth + 1, components, childOwned,
                                claims_.unread.count(entry.Path()) > 0);
    --hiddenDepth_;
    // Nothing below it is read or named on its own: the one line names it all, but for what
    // cannot be counted there (a folder that cannot be listed, a file that cannot be read, a
    // link not followed), which is named as not read, as anywhere else.
    std::vector<Finding> unread;
    for (size_t i = foundBefore; i < findings.size(); ++i)
      if (findings[i].kind == kUnread) unread.push_back(std::move(findings[i]));
    findings.resize(foundBefore);
    for (Finding& finding : unread) findings.push_back(std::move(finding));
    librariesBelow.resize(librariesBefore);
    if (r == 0 && hiddenCount_.Any())
      hidden.push_back("the hidden folder " + entry.Path() + " is not read (its name begins with \".\"): it holds " +
                       Holds(hiddenCount_));
    return r;
  }

  void Unread(std::vector<std::string>& components, const std::string& name, const std::string& path,
              const std::string& reason) {
    if (!name.empty()) components.push_back(name);
    findings.push_back({components, path, kUnread, reason});
    if (!name.empty()) components.pop_back();
  }

  // The numbers of the message files in the "Messages" folder beside an "Attachments" folder
  // (each read, by a store or by the census): the names of their parts' folders.
  std::unordered_set<std::string> MessageNumbers(const std::string& attachments) {
    std::unordered_set<std::string> numbers;
    const std::string messages = attachments.substr(0, attachments.size() - std::strlen("Attachments")) + "Messages";
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(messages, options_.listings);
    for (const ListedEntry& entry : listing->entries) {
      std::string name = entry.Name();
      if (!HasExtensionIgnoringCase(name, ".emlx")) continue;
      name.resize(name.size() - 5);
      if (HasExtensionIgnoringCase(name, ".partial")) name.resize(name.size() - 8);
      numbers.insert(name);
    }
    return numbers;
  }

  const Claims& claims_;
  WalkOptions options_;
  int hiddenDepth_ = 0;       // inside a hidden folder: counted, not read
  HiddenCount hiddenCount_;  // of the hidden folder being walked
};

// How deep the folders of what the census found are nested at most below their top folder.
constexpr size_t kMaxFoundNesting = 32;

// A folder read with the census's warning.
template <class Folder>
class FoundFolder : public Folder {
 public:
  template <class... Args>
  explicit FoundFolder(std::wstring warning, Args&&... args)
      : Folder(std::forward<Args>(args)...), warning_(std::move(warning)) {}
  std::wstring GetReadWarning() override { return warning_; }

 private:
  const std::wstring warning_;
};

// The ".emlx" files of one directory, read as a mailbox.
class FoundMessagesFolder : public AppleMailAssetFolderV1 {
 public:
  FoundMessagesFolder(const std::wstring& displayName, const std::string& directory,
                      std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                      const std::wstring& warning)
      : AppleMailAssetFolderV1(displayName, directory, std::move(store), std::move(parent)) {
    SetMessageDirectories({directory});
    SetReadWarning(warning);
  }
};

// What no other store of the source reads, of one sort (mail, contacts or calendars): one
// folder per place it was found, below folders named as the path that leads there.
class FoundFilesStore : public AssetStoreBase {
 public:
  FoundFilesStore(const std::string& location, int32_t storeType, std::wstring topName, std::vector<Finding> findings,
                  std::string unreadReason)
      : AssetStoreBase(location, L"Files no other reader of the source takes", storeType, ":memory:"),
        topName_(std::move(topName)),
        findings_(std::move(findings)),
        unreadReason_(std::move(unreadReason)) {}

  int32_t Open(const PresenterPtr& presenter, const CancelablePtr& cancelable, const LoggerPtr& logger,
               bool create, bool /*reserved*/, const std::shared_ptr<void>& /*reserved1*/,
               const std::shared_ptr<void>& /*reserved2*/) override {
    return OpenStore(presenter, cancelable, logger, create);
  }
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(int32_t /*assetType*/, bool /*create*/) override {
    return nullptr;
  }
  bool SupportsFolderType(int32_t /*folderType*/) override { return false; }

  int32_t LoadFolderTree(const PresenterPtr& /*presenter*/, const CancelablePtr& cancelable,
                         const LoggerPtr& /*logger*/) override {
    const std::string location = StripTrailingSlashes(GetLocation());
    auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
    auto root = std::make_shared<AppleAssetFolder>(L"", location, self, std::weak_ptr<IAssetFolderMutable>());
    SetRootFolder(root);
    // Below one folder of their own, so that none of them falls together with a folder of the
    // source's own readers in the output.
    auto top = std::make_shared<AppleAssetFolder>(topName_, location, self, std::weak_ptr<IAssetFolderMutable>(root));
    if (!root->AddSubFolder(top)) return kResultFailed;
    // Shallower places first, so that a folder found is also the one its deeper finds lie in.
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) { return a.components.size() < b.components.size(); });
    std::unordered_map<std::string, std::shared_ptr<AssetFolderBase>> at;
    for (const Finding& finding : findings_) {
      std::shared_ptr<AssetFolderBase> parent = top;
      std::string key;
      std::string path = location;
      // A place deep down is named below a bounded chain of folders: the export leaves out
      // folders too deep below its start.
      const size_t depth =
          finding.components.empty() ? 0 : std::min(finding.components.size() - 1, kMaxFoundNesting);
      for (size_t i = 0; i < depth; ++i) {
        key += '/';
        key += finding.components[i];
        path += '/';
        path += finding.components[i];
        auto& folder = at[key];
        if (!folder) {
          auto container = std::make_shared<AppleAssetFolder>(ShownName(finding.components[i]), path, self,
                                                              std::weak_ptr<IAssetFolderMutable>(parent));
          if (!parent->AddSubFolder(container)) return kResultFailed;
          folder = container;
        }
        parent = folder;
      }
      std::string name = finding.components.empty() ? fs::path(location).filename().string() : finding.components.back();
      if (depth + 1 < finding.components.size()) {
        name = finding.components[depth];
        for (size_t i = depth + 1; i < finding.components.size(); ++i) name += " - " + finding.components[i];
      }
      std::shared_ptr<AssetFolderBase> made;
      for (int n = 0; !made; ++n) {
        const std::wstring shown = n == 0 ? ShownName(name) : ShownName(name) + L" (" + std::to_wstring(n) + L")";
        std::shared_ptr<AssetFolderBase> folder = Make(finding, shown, self, parent);
        if (!folder) return kResultFailed;
        if (parent->AddSubFolder(folder)) made = folder;
        if (n > 1000) return kResultFailed;
      }
      if (made && finding.kind != kUnread) {
        // An mbox file is read to its end to be counted: the opening's stop ends it.
        if (finding.kind == kMBOX) {
          if (std::static_pointer_cast<AppleMailMboxFileMailbox>(made)->CountMessages(cancelable) == kResultCancelled)
            return kResultCancelled;
        } else {
          made->UpdateItemCount();
        }
        if (!unreadReason_.empty()) {
          // Named with what it holds, never walked.
          const int64_t count = made->GetItemCount();
          made->SetUnreadReason(PathStringToWString(
              unreadReason_ + (count < 0 ? std::string()
                                         : " (" + std::to_string(count) + (count == 1 ? " item" : " items") + ")")));
        }
      }
      if (made && !finding.components.empty() && depth + 1 == finding.components.size())
        at.emplace(key + "/" + finding.components.back(), made);
    }
    return kResultSuccess;
  }

 private:
  std::shared_ptr<AssetFolderBase> Make(const Finding& finding, const std::wstring& name,
                                        const std::shared_ptr<IAssetStoreMutable>& self,
                                        const std::shared_ptr<AssetFolderBase>& parent) {
    // A folder named as not read carries no warning of being read.
    const std::wstring warning =
        unreadReason_.empty() ? L"found where no other reader of the source looks (" +
                                    PathStringToWString(finding.path) + L"): read as a folder of its own"
                              : std::wstring();
    const std::weak_ptr<IAssetFolderMutable> up(parent);
    switch (finding.kind) {
      case kEMLX: return std::make_shared<FoundMessagesFolder>(name, finding.path, self, up, warning);
      case kEML: return std::make_shared<FoundFolder<EMLAssetFolder>>(warning, finding.path, self, up, false, name);
      case kMBOX:
        return std::make_shared<FoundFolder<AppleMailMboxFileMailbox>>(warning, name, finding.path, self, up, false);
      case kVCF: return std::make_shared<FoundFolder<VCFAssetFolder>>(warning, finding.path, self, up, 0, false, false);
      case kICS:
        return std::make_shared<FoundFolder<ICSAssetFolder>>(warning, finding.path, self, up, false, false, false);
      case kUnread: {
        auto folder = std::make_shared<AppleAssetFolder>(name, finding.path, self, up);
        folder->SetUnreadReason(PathStringToWString(finding.reason));
        return folder;
      }
    }
    return nullptr;
  }

  const std::wstring topName_;
  std::vector<Finding> findings_;
  const std::string unreadReason_;
};

}  // namespace

bool IsOneMailboxFolder(const std::string& path, SourceListings* listings) {
  const std::string folder = StripTrailingSlashes(path);
  if (!IsMailboxFolderName(folder) && !HasExtensionIgnoringCase(folder, ".rssmbox")) return false;
  // Held for the loop: the listing given out lives as long as someone holds it.
  const std::shared_ptr<const DirectoryListing> listing = ListDirectory(folder, listings);
  for (const ListedEntry& entry : listing->entries) {
    const std::string name = entry.Name();
    if (name == "Messages" || AppleMailAssetFolderV2::IsUUIDName(name)) return true;
  }
  return false;
}

SourceCensus TakeSourceCensus(const std::string& location,
                              const std::vector<std::shared_ptr<IAssetStoreMutable>>& stores,
                              SourceListings* listings, const CancelablePtr& cancel, const std::string& unreadReason) {
  SourceCensus census;
  Claims claims;
  claims.location = StripTrailingSlashes(location);
  claims.canonicalLocation = CanonicalFolderPath(claims.location);
  for (const auto& store : stores)
    if (store) CollectClaims(store->GetRootFolder(kFolderTypeRoot), claims, 0);
  CensusWalk walk(claims, listings, cancel);
  {
    int version = 0;
    std::string index;
    AppleMailStoreHelper::LocateEnvelopeIndex(claims.location, version, index);
    walk.lookForLibraries = version == 0;
  }
  // The Envelope Index's rows are the census's too: those of a mailbox its table does not hold
  // are read by no mailbox, and are named unless a message file of theirs is read.
  std::vector<AppleMailDBStoreSQLITE::RowsOfNoMailbox> rowsOfNoMailbox;
  for (const auto& store : stores)
    if (const auto index = std::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store)) {
      std::vector<AppleMailDBStoreSQLITE::RowsOfNoMailbox> rows;
      if (!index->ReadRowsOfNoMailbox(rows))
        census.indexRows.push_back("the Envelope Index of " + index->GetLocation() +
                                   " could not be read for the messages of mailboxes its table of mailboxes does "
                                   "not hold: any such message is not written");
      for (auto& row : rows) rowsOfNoMailbox.push_back(std::move(row));
    }
  walk.collectNumbers = !rowsOfNoMailbox.empty();
  if (walk.Walk() == kResultCancelled) {
    census.status = kResultCancelled;
    return census;
  }
  for (const auto& [mailbox, rows] : rowsOfNoMailbox) {
    const int64_t without = std::count_if(rows.begin(), rows.end(), [&](int64_t row) { return !walk.numbers.count(row); });
    if (without == 0) continue;
    census.indexRows.push_back(
        "the Envelope Index lists " + Plural(without, "message", "messages") +
        (mailbox ? " in mailbox " + std::to_string(*mailbox) + ", which its table of mailboxes does not hold,"
                 : std::string(" in no mailbox")) +
        " and the library holds no file of " + (without == 1 ? "it" : "theirs") +
        ": not written, for the index has only " + (without == 1 ? "its" : "their") +
        " sender, date and subject");
  }
  // Cards and calendars go to stores of their own, as the source's own files of those kinds do.
  census.librariesBelow = std::move(walk.librariesBelow);
  census.hidden = std::move(walk.hidden);
  const std::wstring topName = TopFolderName(stores);
  std::vector<Finding> mail, cards, calendars;
  for (Finding& finding : walk.findings) {
    census.found.push_back(finding.path);
    if (finding.kind == kVCF) cards.push_back(std::move(finding));
    else if (finding.kind == kICS) calendars.push_back(std::move(finding));
    else mail.push_back(std::move(finding));
  }
  for (auto [found, type] : {std::pair{&mail, kStoreTypeEML}, std::pair{&cards, kStoreTypeVCF},
                             std::pair{&calendars, kStoreTypeICS}}) {
    if (found->empty()) continue;
    auto store = std::make_shared<FoundFilesStore>(claims.location, type, topName, std::move(*found), unreadReason);
    const int32_t opened = store->Open(nullptr, cancel, nullptr, false, false, nullptr, nullptr);
    if (opened == kResultCancelled) {
      census.stores.clear();
      census.status = kResultCancelled;
      return census;
    }
    if (opened != kResultSuccess) {
      // The files found would go unnamed: the source is not opened at all.
      for (const auto& made : census.stores) made->Close(nullptr, nullptr);
      census.stores.clear();
      census.status = kResultFailed;
      return census;
    }
    census.stores.push_back(store);
  }
  return census;
}

}  // namespace CorvaneMIMEEngineCommon
