#include "core/io/SourceWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The type of `path` as lstat (or stat, `follow`) gives it, DT_UNKNOWN with `ec` when the look fails.
unsigned char LookedUpType(const std::string& path, bool follow, std::error_code& ec) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    ec = LastError();
    return DT_UNKNOWN;
  }
  ec.clear();
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  return DT_FIFO;
}

// The type an entry has, a link followed: the listing's, else a look.
unsigned char FollowedType(const ListedEntry& entry, std::error_code& ec) {
  if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) {
    ec.clear();
    return entry.type;
  }
  return LookedUpType(entry.path, true, ec);
}

// What a symbolic link is to a walk: skipped unless it leads to a folder outside the source.
SourceEntryKind ClassifyLink(const std::string& path, const std::string& canonicalRoot, const char* sourceWord,
                             std::string& reason) {
  std::error_code targetError;
  // A link to a file, or one that leads nowhere, is no folder.
  if (!fs::is_directory(fs::status(path, targetError)) || targetError) return SourceEntryKind::kSkip;
  const std::string target = CanonicalFolderPath(path);
  if (!canonicalRoot.empty() && !target.empty() &&
      (target == canonicalRoot || target.starts_with(canonicalRoot == "/" ? canonicalRoot : canonicalRoot + "/")))
    return SourceEntryKind::kSkip;
  reason = std::string("a link to a folder outside the ") + sourceWord + ", not followed";
  return SourceEntryKind::kRefused;
}

// Sorts one entry of a listing for WalkFolder, listing it when it is a folder.
void ClassifyWalkedEntry(WalkedEntry& entry, const WalkOptions& options) {
  const std::string& path = entry.Path();
  unsigned char type = entry.listed.type;
  if (type == DT_UNKNOWN) {
    std::error_code ec;
    type = LookedUpType(path, false, ec);
    if (ec) {
      // Gone since it was listed: nothing there to lose.
      if (ec == std::errc::no_such_file_or_directory) return;
      entry.kind = SourceEntryKind::kRefused;
      entry.reason = ec.message();
      return;
    }
  }
  entry.type = type;
  if (type == DT_LNK) {
    entry.link = true;
    entry.kind = ClassifyLink(path, options.canonicalRoot, options.sourceWord, entry.reason);
    return;
  }
  if (type != DT_DIR) return;
  std::shared_ptr<const DirectoryListing> listing = ListDirectory(path, options.listings);
  if (!listing->opened) {
    // Gone since it was listed: nothing there to lose.
    if (listing->error == std::errc::no_such_file_or_directory) {
      entry.type = DT_UNKNOWN;
      return;
    }
    entry.kind = SourceEntryKind::kRefused;
    entry.reason = listing->error.message();
    entry.listing = std::move(listing);
    return;
  }
  entry.kind = SourceEntryKind::kFolder;
  entry.listing = std::move(listing);
}

}  // namespace

bool ListedEntry::IsLink(std::error_code& ec) const {
  if (type != DT_UNKNOWN) {
    ec.clear();
    return type == DT_LNK;
  }
  return LookedUpType(path, false, ec) == DT_LNK;
}

bool ListedEntry::IsFolder(std::error_code& ec) const { return FollowedType(*this, ec) == DT_DIR; }

bool ListedEntry::IsRegularFile(std::error_code& ec) const { return FollowedType(*this, ec) == DT_REG; }

std::shared_ptr<const DirectoryListing> ListDirectory(const std::string& directory, SourceListings* listings) {
  if (listings) return listings->List(directory);
  // Not made with its count (make_shared): an opening's listings keep only the count of a
  // listing they gave out once it is let go.
  std::shared_ptr<DirectoryListing> listing(new DirectoryListing);
  // Read with getdents64 itself, as opendir opens it: opendir would look at the directory
  // (fstat) and make a buffer for each of the tens of thousands of directories of a library.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    listing->error = LastError();
    return listing;
  }
  listing->opened = true;
  // Joined as std::filesystem joins a directory and a name.
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) {
      // A directory removed while it is read ends with what was read.
      if (got < 0 && errno != ENOENT) listing->error = LastError();
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ListedEntry listed;
      listed.path.reserve(prefix.size() + std::strlen(name));
      listed.path.append(prefix).append(name);
      listed.nameAt = prefix.size();
      listed.type = entry->d_type;
      listing->entries.push_back(std::move(listed));
    }
  }
  ::close(fd);
  return listing;
}

// What the listings of one opening keep at most, in bytes: every directory of a library of some
// hundreds of thousands of files, or of some tens of thousands of folders, listed once for the
// opening's looks, its stores and its census. Beyond that a directory is listed again when asked,
// so the opening's peak stays the same however many messages the source holds.
constexpr size_t kKeptBytes = 8u << 20;

// A directory's path is kept as a chain of names, each below its parent's, so the long paths of
// a library's folders share what they have in common; a directory listed keeps its entries as
// one run of names, each after its type and before a NUL (no name holds a NUL). Names and runs
// lie in blocks that never move.
struct SourceListings::Kept {
  struct Key {
    uint32_t parent;
    std::string_view name;
    bool operator==(const Key& other) const { return parent == other.parent && name == other.name; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::string_view>()(key.name) ^ (static_cast<size_t>(key.parent) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Node {
    uint32_t id = 0;
    bool listed = false;  // the directory's listing is kept
    bool opened = false;
    int error = 0;  // errno of the listing's failure
    uint32_t count = 0;  // entries
    const char* entries = nullptr;
    size_t size = 0;  // bytes of `entries`
    // The listing given out last, while someone holds it: asked again, the same one.
    std::weak_ptr<const DirectoryListing> given;
  };
  // A node's bytes beyond its name's: the map's node, its bucket, the allocator's share, and
  // what a listing given out leaves behind for `given` once it is let go (its count).
  static constexpr size_t kNodeBytes = sizeof(std::pair<const Key, Node>) + 48 + 32;
  static constexpr size_t kBlockBytes = 64u << 10;

  std::unordered_map<Key, Node, KeyHash> nodes;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t blockLeft = 0;
  char* blockAt = nullptr;
  uint32_t nextId = 1;  // 0: above every path
  size_t bytes = 0;
  bool full = false;  // a node or a listing found no room

  char* Room(size_t size) {
    if (size > blockLeft) {
      const size_t made = std::max(size, kBlockBytes);
      blocks.push_back(std::make_unique<char[]>(made));
      blockAt = blocks.back().get();
      blockLeft = made;
      bytes += made;
    }
    char* at = blockAt;
    blockAt += size;
    blockLeft -= size;
    return at;
  }

  // The node of `directory`, made (with the nodes above it) when `make`; null when there is
  // none, or no room to make it. A path is split at every "/" ("a//b" holds an empty name, as
  // "/a" begins with one), so that two spellings of a path never share a node.
  Node* Find(const std::string& directory, bool make) {
    uint32_t parent = 0;
    Node* node = nullptr;
    size_t from = 0;
    for (;;) {
      const size_t slash = directory.find('/', from);
      const std::string_view name(directory.data() + from,
                                  (slash == std::string::npos ? directory.size() : slash) - from);
      const auto found = nodes.find(Key{parent, name});
      if (found != nodes.end()) {
        node = &found->second;
      } else {
        if (!make) return nullptr;
        if (bytes + kNodeBytes + name.size() > kKeptBytes || nextId == UINT32_MAX) {
          full = true;
          return nullptr;
        }
        char* kept = name.empty() ? nullptr : Room(name.size());
        if (kept) std::memcpy(kept, name.data(), name.size());
        node = &nodes.emplace(Key{parent, std::string_view(kept, name.size())}, Node{}).first->second;
        node->id = nextId++;
        bytes += kNodeBytes;
      }
      if (slash == std::string::npos) return node;
      parent = node->id;
      from = slash + 1;
    }
  }

  // The run of types and names `listing` is kept as (made before the lock is taken).
  static std::string RunOf(const DirectoryListing& listing) {
    size_t size = 0;
    for (const ListedEntry& entry : listing.entries) size += entry.path.size() - entry.nameAt + 2;
    std::string run;
    run.reserve(size);
    for (const ListedEntry& entry : listing.entries) {
      run += static_cast<char>(entry.type);
      run.append(entry.path, entry.nameAt, std::string::npos);
      run += '\0';
    }
    return run;
  }

  // Keeps `listing`, whose run is `run`, at `node`, when it fits.
  void Keep(Node& node, const DirectoryListing& listing, const std::string& run) {
    Keep(node, run, listing.entries.size(), listing.opened, listing.error.value());
  }
  void Keep(Node& node, const std::string& run, size_t count, bool opened, int error) {
    if (bytes + run.size() > kKeptBytes || count > UINT32_MAX) {
      full = true;
      return;
    }
    char* at = run.empty() ? nullptr : Room(run.size());
    if (at) std::memcpy(at, run.data(), run.size());
    node.entries = at;
    node.size = run.size();
    node.count = static_cast<uint32_t>(count);
    node.opened = opened;
    node.error = error;
    node.listed = true;
  }

  // The listing kept at `node`, its entries' paths joined to `directory` as ListDirectory joins
  // them.
  static std::shared_ptr<const DirectoryListing> Given(const Node& node, const std::string& directory) {
    std::shared_ptr<DirectoryListing> listing(new DirectoryListing);
    listing->opened = node.opened;
    if (node.error != 0) listing->error = std::error_code(node.error, std::generic_category());
    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    listing->entries.reserve(node.count);
    for (const char *at = node.entries, *end = node.entries + node.size; at < end;) {
      ListedEntry listed;
      listed.type = static_cast<unsigned char>(*at++);
      const size_t length = std::strlen(at);
      listed.path.reserve(prefix.size() + length);
      listed.path.append(prefix).append(at, length);
      listed.nameAt = prefix.size();
      listing->entries.push_back(std::move(listed));
      at += length + 1;
    }
    return listing;
  }
};

SourceListings::SourceListings() : kept_(std::make_unique<Kept>()) {}
SourceListings::~SourceListings() = default;

size_t SourceListings::KeptBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_->bytes;
}

std::shared_ptr<const DirectoryListing> SourceListings::List(const std::string& directory) {
  // A kept node never moves and its listing never changes once kept: it is read with no lock
  // held, and only the one given out is looked at and set under it.
  const Kept::Node* kept = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (Kept::Node* node = kept_->Find(directory, false); node && node->listed) {
      if (auto given = node->given.lock()) return given;
      kept = node;
    }
  }
  std::shared_ptr<const DirectoryListing> listing;
  std::string run;
  if (kept) {
    listing = Kept::Given(*kept, directory);
  } else {
    // Listed without the lock: the opening's workers list their folders at once.
    listing = ListDirectory(directory);
    run = Kept::RunOf(*listing);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  Kept::Node* node = kept ? const_cast<Kept::Node*>(kept) : kept_->Find(directory, true);
  if (!node) {
    if (kept_->full) full_.store(true, std::memory_order_relaxed);
    return listing;
  }
  // Listed by another thread meanwhile: the one kept is the one given, so every asker sees the
  // directory alike.
  if (node->listed) {
    if (auto given = node->given.lock()) return given;
    if (!kept) {
      lock.unlock();
      listing = Kept::Given(*node, directory);
      lock.lock();
      if (auto given = node->given.lock()) return given;
    }
    node->given = listing;
    return listing;
  }
  kept_->Keep(*node, *listing, run);
  if (kept_->full) full_.store(true, std::memory_order_relaxed);
  if (node->listed) node->given = listing;
  return listing;
}

std::shared_ptr<const DirectoryListing> SourceListings::Batch::List(const std::string& directory) {
  if (!listings_) return ListDirectory(directory);
  const Kept::Node* kept = nullptr;
  {
    std::unique_lock<std::mutex> lock(listings_->mutex_);
    if (Kept::Node* node = listings_->kept_->Find(directory, false); node && node->listed) {
      if (auto given = node->given.lock()) return given;
      kept = node;
    }
  }
  if (kept) return Kept::Given(*kept, directory);
  std::shared_ptr<const DirectoryListing> listing = ListDirectory(directory);
  // Once the kept listings are full, what is listed would only be dropped at Keep: not held.
  if (listings_->full_.load(std::memory_order_relaxed)) return listing;
  // Held as it is kept (names, not paths): a mailbox's folders of many thousand files each cost
  // what the opening keeps of them, not their listings whole, and are kept every kBatchBytes.
  listed_.push_back(Listed{directory, Kept::RunOf(*listing), listing->entries.size(), listing->opened,
                           listing->error.value()});
  held_ += sizeof(Listed) + listed_.back().directory.capacity() + listed_.back().run.capacity();
  if (held_ >= kBatchBytes) Keep();
  return listing;
}

void SourceListings::Batch::Keep() {
  if (!listings_ || listed_.empty()) return;
  std::unique_lock<std::mutex> lock(listings_->mutex_);
  for (const Listed& listed : listed_) {
    Kept::Node* node = listings_->kept_->Find(listed.directory, true);
    if (!node || node->listed) continue;
    listings_->kept_->Keep(*node, listed.run, listed.count, listed.opened, listed.error);
  }
  if (listings_->kept_->full) listings_->full_.store(true, std::memory_order_relaxed);
  // Given back, not only emptied: the batch's peak is kBatchBytes, whatever it held at its largest.
  std::vector<Listed>().swap(listed_);
  held_ = 0;
}

std::string CanonicalFolderPath(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? std::string() : WithoutTrailingSlashes(resolved.string());
}

SourceEntryKind ClassifySourceEntry(const std::string& path, const std::string& canonicalRoot,
                                    const char* sourceWord, std::string& reason) {
  reason.clear();
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) {
    // Gone since it was listed: nothing there to lose.
    if (ec == std::errc::no_such_file_or_directory) return SourceEntryKind::kSkip;
    reason = ec.message();
    return SourceEntryKind::kRefused;
  }
  if (fs::is_symlink(own)) return ClassifyLink(path, canonicalRoot, sourceWord, reason);
  if (!fs::is_directory(own)) return SourceEntryKind::kSkip;
  fs::directory_iterator probe(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return SourceEntryKind::kSkip;
    reason = ec.message();
    return SourceEntryKind::kRefused;
  }
  return SourceEntryKind::kFolder;
}

const char* PseudoFileSystemName(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return nullptr;  // the walk's own look says why, if anything
  // The kernel's views of itself (processes, devices, control files): no files of mail, and
  // some never end (/proc/self/task/.../root leads round again).
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0: return "proc";
    case 0x62656572: return "sysfs";
    case 0x1cd1: return "devpts";
    case 0x27e0eb: return "cgroup";
    case 0x63677270: return "cgroup2";
    case 0x64626720: return "debugfs";
    case 0x74726163: return "tracefs";
    case 0x73636673: return "securityfs";
    case 0x6165676c: return "pstore";
    case 0xcafe4a11: return "bpf";
    case 0x62656570: return "configfs";
    case 0x65735543: return "fusectl";
    case 0x19800202: return "mqueue";
    case 0x42494e4d: return "binfmt_misc";
    case 0xf97cff8c: return "selinuxfs";
    case 0xde5e81e4: return "efivarfs";
    case 0x6e736673: return "nsfs";
    default: return nullptr;
  }
}

namespace {

// The kernel's file systems are mounted somewhere: a folder is asked which file system it lies
// on only when its name is the last name of such a mount point (a path given otherwise, "//"
// or through a link, still ends in that name). Without a mount table every folder is asked.
struct PseudoMounts {
  std::mutex mutex;
  std::set<std::string> named;  // the folders named in this opening
  bool read = false;
  bool known = false;               // the mount table was read
  std::set<std::string> lastNames;  // of the mount points of the kernel's file systems
};

PseudoMounts& Mounts() {
  static PseudoMounts mounts;
  return mounts;
}

// The fields of /proc/self/mounts escape a blank, a tab, a line end and "\" as three octal digits.
std::string UnescapedMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

void ReadMountTable(PseudoMounts& mounts) {
  mounts.read = true;
  mounts.known = false;
  mounts.lastNames.clear();
  std::ifstream table("/proc/self/mounts");
  if (!table) return;
  static const std::set<std::string> kKernelTypes = {
      "proc",   "sysfs",   "devpts",  "cgroup", "cgroup2", "debugfs",     "tracefs",   "securityfs", "pstore",
      "bpf",    "configfs", "fusectl", "mqueue", "binfmt_misc", "selinuxfs", "efivarfs", "nsfs"};
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type)) continue;
    if (!kKernelTypes.count(type)) continue;
    point = UnescapedMountField(point);
    const size_t slash = point.find_last_of('/');
    mounts.lastNames.insert(slash == std::string::npos ? point : point.substr(slash + 1));
  }
  mounts.known = !table.bad();
}

// Whether a folder named `name` may be a mount point of the kernel's file systems.
bool MayBePseudoMountPoint(const std::string& name) {
  PseudoMounts& mounts = Mounts();
  std::lock_guard<std::mutex> lock(mounts.mutex);
  if (!mounts.read) ReadMountTable(mounts);
  return !mounts.known || mounts.lastNames.count(name) > 0;
}

// True the first time `path` is named since the opening began.
bool FirstNaming(const std::string& path) {
  PseudoMounts& mounts = Mounts();
  std::lock_guard<std::mutex> lock(mounts.mutex);
  return mounts.named.insert(path).second;
}

}  // namespace

void ForgetNamedPseudoFileSystems() {
  PseudoMounts& mounts = Mounts();
  std::lock_guard<std::mutex> lock(mounts.mutex);
  mounts.named.clear();
  mounts.read = false;
}

int32_t WalkFolder(const std::string& directory, const DirectoryListing& listing, int depth,
                   const WalkOptions& options, const std::function<int32_t(WalkedEntry&)>& visit) {
  const char* label = options.errorLabel;
  if (depth > kMaxFolderScanDepth) {
    if (label)
      ErrorPrintf("ERROR: %s: folders below %s are nested too deeply; not scanned\n", label, directory.c_str());
    else
      ErrorPrintf("ERROR: Folders below %s are nested too deeply; not scanned\n", directory.c_str());
    return 0;
  }
  if (options.presenter) options.presenter->PostMessage(PathStringToWString(directory));
  for (const ListedEntry& listed : listing.entries) {
    if (options.cancelable && options.cancelable->IsCanceled()) return kResultCancelled;
    WalkedEntry entry{listed, DT_UNKNOWN, false, SourceEntryKind::kSkip, {}, {}};
    ClassifyWalkedEntry(entry, options);
    if (entry.kind == SourceEntryKind::kFolder && !entry.link && MayBePseudoMountPoint(entry.Name())) {
      if (const char* pseudo = PseudoFileSystemName(entry.Path())) {
        // A source as wide as "/" holds the kernel's own trees: said, never walked.
        if (FirstNaming(entry.Path()))
          ErrorPrintf("NOTE: %s is not walked: it is a %s file system, which holds no mail\n", entry.Path().c_str(),
                      pseudo);
        continue;
      }
    }
    if (int32_t r = visit(entry); r != 0) return r;
  }
  if (listing.error) {
    if (label)
      ErrorPrintf("ERROR: %s: the folder %s cannot be read - %s\n", label, directory.c_str(),
                  listing.error.message().c_str());
    else
      ErrorPrintf("ERROR: The folder %s could not be listed to its end - %s\n", directory.c_str(),
                  listing.error.message().c_str());
  }
  return 0;
}

}  // namespace CorvaneMIMEEngineCommon
