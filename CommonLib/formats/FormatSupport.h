#pragma once
// Small helpers shared by the file-format stores (EML trees, MBOX files, mailbox archives).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// Directory walks give up below this depth: a hostile or damaged tree cannot exhaust the stack.
constexpr int kMaxFolderScanDepth = 256;

// True when the path's last component ends in `extension` (".eml", ".mbox"), any case.
bool HasExtensionIgnoringCase(const std::string& path, const char* extension);

// The path without trailing "/" (a lone "/" stays).
std::string StripTrailingSlashes(std::string path);

// The one name a folder made from a requested (content) name gets: ASCII form, then the safe
// path-component helper, so it is never empty, "." or "..", holds no "/" and fits the
// file-system limit.
std::wstring SafeFolderName(const std::wstring& requested);

// The last character(s) of `text` dropped until its UTF-8 form has at most `maxBytes` bytes.
std::wstring LimitUTF8Bytes(std::wstring text, size_t maxBytes);

// Creates a new, empty file "stem[.extension]" in `directory`, or "stem (n)[.extension]" when
// that name is taken, never opening one that exists (no link followed): the file is the
// caller's own. The created path, or "" when none could be made.
std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension);
// The same, with the new file left open for reading and writing: `fd` takes its descriptor
// (the caller's to close), -1 when no file was made. Writing through it spares opening and
// examining the path a second time for every item.
std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension, int& fd);
// The same, saying why no file could be made: `error` takes the system's error number (0 when
// a file was made, or when no number says why).
std::string CreateUniqueNewFile(const std::string& directory, const std::wstring& stem,
                                const std::wstring& extension, int& fd, int& error);

// Output names on file systems that fold case ("Inbox" and "INBOX" one name there). The
// folders and mailbox files the output makes are noted with the name each was made under; one
// that is met again under another spelling is another source folder's, so the caller gives the
// new one a unique name rather than merge the two.
void NoteMadeOutputEntry(const std::string& path);
// True when `path` names an entry the output made under another spelling (the file system
// folds case, or the test hook below says it does).
bool MadeUnderAnotherSpelling(const std::string& path);
// True when `path` names an existing entry, compared as the file system (or the hook) does.
bool OutputEntryExists(const std::string& path);
// Test hook: the output compares names without (ASCII) case, as a case-folding file system.
void SetOutputFoldsCaseForTests(bool fold);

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

// Calls `visit` with the path of each subdirectory of `directory`, in listing order, after
// posting the directory to the presenter. Symbolic links to directories are not followed (a
// link back to an ancestor would never end); below kMaxFolderScanDepth nothing is visited
// (an error line says so); a directory that cannot be listed has none. 1 when cancelled,
// else the first non-zero answer of `visit`, else 0. With `refused`, a subdirectory that is
// not read (ClassifySourceEntry's kRefused below `canonicalRoot`) is handed to it with the
// reason instead of passed over.
int32_t ForEachSubdirectory(const std::string& directory, int depth, const PresenterPtr& presenter,
                            const CancelablePtr& cancelable,
                            const std::function<int32_t(const std::string&)>& visit,
                            const std::string& canonicalRoot = {},
                            const std::function<void(const std::string&, const std::string&)>& refused = nullptr);

// An entry of a directory listing: its path (the directory's joined with its name, as
// std::filesystem joins them) and the type the listing gave, so that a walk needs no look at
// each file; an entry of no known type is looked at when asked.
struct ListedEntry {
  std::string path;
  size_t nameAt = 0;      // where the name begins in `path`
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
// Lists `directory` whole. While a ListingMemo lives on this thread, a directory listed before
// under the same path is answered from memory.
std::shared_ptr<const DirectoryListing> ListDirectory(const std::string& directory);

// While it lives, the listings ListDirectory makes on this thread are kept, so that the looks
// that tell what a source is and the loads of its folder trees (one store per kind of file)
// list each directory once. Meant for the opening of a source (the listings are as old as the
// memo); what it keeps is bounded (beyond that, directories are listed again).
class ListingMemo {
 public:
  ListingMemo();
  ~ListingMemo();
  ListingMemo(const ListingMemo&) = delete;
  ListingMemo& operator=(const ListingMemo&) = delete;

  struct Kept;

 private:
  std::unique_ptr<Kept> kept_;
  Kept* previous_;
};

// ForEachSubdirectory (with `refused`) over a listing of `directory` already made: every
// directory is listed once for the whole walk. Each subdirectory is listed when it is met;
// `visit` gets its path and that listing (to count its files and to walk on with this
// function), a subdirectory that cannot be listed goes to `refused` with the system's reason,
// and one that has gone since its parent was listed is passed over. A file is passed over on
// the type the listing gave; a link, or an entry of no known type, is looked at as
// ClassifySourceEntry does. A listing that failed (`listing.error`) is said on the error
// stream, as ForEachSubdirectory does.
int32_t ForEachListedSubdirectory(
    const std::string& directory, const DirectoryListing& listing, int depth, const PresenterPtr& presenter,
    const CancelablePtr& cancelable,
    const std::function<int32_t(const std::string&, const DirectoryListing&)>& visit,
    const std::string& canonicalRoot, const std::function<void(const std::string&, const std::string&)>& refused);

inline bool IsCanceled(const CancelablePtr& cancelable) {
  return cancelable && cancelable->IsCanceled();
}

}  // namespace CorvaneMIMEEngineCommon
