#pragma once
// The listing of source folders and the one walk over them that every kind of source uses
// (EML and MBOX trees, mailbox archives, Apple Mail folder layouts): what a folder holds, which
// of its entries are folders to read, which are folders not read and why.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// Directory walks give up below this depth: a hostile or damaged tree cannot exhaust the stack.
constexpr int kMaxFolderScanDepth = 256;

// An entry of a directory listing: its path (the directory's joined with its name, as
// std::filesystem joins them) and the type the listing gave, so that a walk needs no look at
// each file; an entry of no known type is looked at when asked.
struct ListedEntry {
  std::string path;
  size_t nameAt = 0;       // where the name begins in `path`
  unsigned char type = 0;  // DT_* of the listing (DT_UNKNOWN: not given)
  std::string Name() const { return path.substr(nameAt); }
  // A symbolic link itself (not followed).
  bool IsLink(std::error_code& ec) const;
  // A directory, a link followed (false, with `ec`, when the look fails).
  bool IsFolder(std::error_code& ec) const;
  // A regular file, a link followed (false, with `ec`, when the look fails).
  bool IsRegularFile(std::error_code& ec) const;
};

// One listing of a directory: its entries in listing order ("." and ".." left out), and why the
// listing failed, if it did.
struct DirectoryListing {
  std::vector<ListedEntry> entries;
  // The directory could not be opened (no entries), or the listing stopped part way (the
  // entries before the failure kept).
  std::error_code error;
  bool opened = false;
};

// The listings one opening of a source makes: the looks that tell what the source is and the
// loads of its folder trees (one store per kind of file) list each directory once. The opening
// owns it and hands it to whoever lists for it; the listings are as old as the opening, so it
// is let go once the source is open. What it keeps is bounded: beyond that, directories are
// listed again. It keeps them compact (each directory's names once, its path as a link to its
// parent's), so the tens of thousands of directories of a library of many small mailboxes fit,
// and gives a listing out whole, with its entries' paths, while one is asked for.
class SourceListings {
 public:
  SourceListings();
  ~SourceListings();
  SourceListings(const SourceListings&) = delete;
  SourceListings& operator=(const SourceListings&) = delete;

  std::shared_ptr<const DirectoryListing> List(const std::string& directory);

  // Listings made for one walk of many directories (a mailbox's folder tree) and kept together:
  // one hold of the lock for every kBatchBytes of them, not one for each directory. A batch
  // holds no more than that, and nothing once the kept listings are full (all of it would be
  // dropped), so a worker's peak stays the same however large its mailbox's tree.
  class Batch {
   public:
    explicit Batch(SourceListings* listings) : listings_(listings) {}
    ~Batch() {
      try {
        Keep();
      } catch (...) {
        // nothing lost: a listing not kept is listed again when it is asked for.
      }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // As ListDirectory(directory, listings): a directory kept before is answered from what was
    // kept; one listed here is kept at Keep, or once the batch holds kBatchBytes.
    std::shared_ptr<const DirectoryListing> List(const std::string& directory);
    // Keeps what was listed (a directory another thread kept meanwhile keeps its first listing).
    void Keep();
    // The bytes the batch holds, not yet kept (for tests).
    size_t HeldBytes() const { return held_; }
    static constexpr size_t kBatchBytes = 256u << 10;

   private:
    struct Listed {
      std::string directory;
      std::string run;  // as kept: each entry's type, name and a NUL
      size_t count = 0;
      bool opened = false;
      int error = 0;
    };
    SourceListings* listings_;
    std::vector<Listed> listed_;
    size_t held_ = 0;
  };

  // The bytes the kept listings take (for tests and figures).
  size_t KeptBytes();

 private:
  struct Kept;
  // Held only to look up or keep a node: the opening's workers ask at once, and a listing is
  // built (its entries' paths joined) with no lock held.
  std::mutex mutex_;
  std::unique_ptr<Kept> kept_;
  // Set under mutex_ once a listing found no room; read without it by batches, which then stop
  // holding what would not be kept.
  std::atomic<bool> full_{false};
};

// Lists `directory` whole; with `listings`, a directory they listed before is answered from
// them.
std::shared_ptr<const DirectoryListing> ListDirectory(const std::string& directory,
                                                      SourceListings* listings = nullptr);

// What an entry of a source tree is to a walk that reads folders.
enum class SourceEntryKind {
  kSkip,     // no folder to read: a file, gone, or a link to a file, to nowhere or to a folder
             // inside the source (read under its own path)
  kFolder,   // a directory that can be listed
  kRefused,  // a folder that is not read: a link to a folder outside the source, or a
             // directory that cannot be listed
};
// Sorts `path`; for kRefused `reason` says why ("a link to a folder outside the <sourceWord>,
// not followed", or the system's reason). `canonicalRoot` is the source's folder with links
// resolved ("" when unknown: every link to a folder counts as leading out).
SourceEntryKind ClassifySourceEntry(const std::string& path, const std::string& canonicalRoot,
                                    const char* sourceWord, std::string& reason);

// The path with links, "." and ".." resolved and no trailing "/"; "" when it cannot be resolved.
std::string CanonicalFolderPath(const std::string& path);

// An entry of a source folder as WalkFolder meets it.
struct WalkedEntry {
  const ListedEntry& listed;  // its path, its name and the type the listing gave
  // The entry's own type: the listing's, or (not given there) a look at it; DT_UNKNOWN when
  // the look failed or the entry is gone.
  unsigned char type = 0;
  bool link = false;  // a symbolic link, which the walk never goes through
  SourceEntryKind kind = SourceEntryKind::kSkip;
  std::string reason;                               // kRefused: why the folder is not read
  // A folder's own listing: for kFolder the one to walk on with, for a folder that could not be
  // listed the failed one (its `error`); none for anything else.
  std::shared_ptr<const DirectoryListing> listing;

  const std::string& Path() const { return listed.path; }
  std::string Name() const { return listed.Name(); }
  // Names beginning with "." are never read, so they are never missed either.
  bool Hidden() const { return listed.path.size() > listed.nameAt && listed.path[listed.nameAt] == '.'; }
};

struct WalkOptions {
  WalkOptions() = default;
  WalkOptions(PresenterPtr presenter, CancelablePtr cancelable, std::string canonicalRoot = {},
              SourceListings* listings = nullptr)
      : presenter(std::move(presenter)),
        cancelable(std::move(cancelable)),
        canonicalRoot(std::move(canonicalRoot)),
        listings(listings) {}

  PresenterPtr presenter;   // told of each folder as it is walked
  CancelablePtr cancelable;
  std::string canonicalRoot;          // as ClassifySourceEntry takes it
  const char* sourceWord = "source";  // as ClassifySourceEntry takes it
  // Begins the walk's error lines ("Apple Mail source"); none: the lines of the file trees.
  const char* errorLabel = nullptr;
  SourceListings* listings = nullptr;  // the opening's listings, when it lends them
};

// The name of the kernel's file system `path` lies on when it is one that holds no files of
// mail (proc, sysfs, devpts, cgroup and the like, told by statfs), else null.
const char* PseudoFileSystemName(const std::string& path);

// A folder of such a file system is named once per opening of a source, however many walks
// (one per store, the census) meet it: the opening forgets the ones named before it, and reads
// the system's mount table again.
void ForgetNamedPseudoFileSystems();

// The one walk over a source folder. Calls `visit` with every entry of `listing` (the listing of
// `directory`) in listing order, after telling the presenter of the directory: a file as the
// listing typed it (no look at it), a link not followed (a link to a folder outside the source
// refused, any other link skipped, never walked through: what it leads to inside the source is
// read under its own path), a folder listed once, here, for the visitor to walk on with that
// listing (WalkFolder again at `depth` + 1) and to count its files, and a folder that cannot be
// listed refused with the system's reason, never handed on as an empty folder. A folder on a
// file system of the kernel's (PseudoFileSystemName; asked only of a folder named as such a
// file system's mount point is, when the mount table can be read) is not visited: a line names
// it, once per opening. An entry the
// listing gave no type is looked at (lstat); one gone since the listing is skipped.
// Below kMaxFolderScanDepth nothing is visited, and a listing that failed or stopped part way is
// said, each with an error line. 1 when cancelled, else the first non-zero answer of `visit`,
// else 0.
int32_t WalkFolder(const std::string& directory, const DirectoryListing& listing, int depth,
                   const WalkOptions& options, const std::function<int32_t(WalkedEntry&)>& visit);

}  // namespace CorvaneMIMEEngineCommon
