#pragma once
// Small helpers shared by the file-format stores (EML trees, MBOX files, mailbox archives).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/io/SourceWalk.h"
#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

// True when the path's last component ends in `extension` (".eml", ".mbox"), any case.
bool HasExtensionIgnoringCase(const std::string& path, const char* extension);

// The path without trailing "/" (a lone "/" stays).
std::string StripTrailingSlashes(std::string path);

// The one name a folder made from a requested (content) name gets: ASCII form, then the safe
// path-component helper, so it is never empty, "." or "..", holds no "/" and fits the
// file-system limit; nor is it a name Windows file systems refuse (a device name, a trailing
// dot or space).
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
// True when `status` (of an output path, not following a link) says nothing is there and no
// other spelling can answer to it (the test hook does not fold case): then neither
// MadeUnderAnotherSpelling nor OutputEntryExists can find anything there.
bool NothingAtOutputPath(const std::filesystem::file_status& status);

// The child folders an output folder made, by the name each was asked for. Names that differ
// may come out of the one safe-name helper alike ("a:b" and "a?b", "Réunion" and "Reunion"):
// each asked-for name keeps a folder of its own (the later ones get " (n)"), and the same name
// asked again finds the folder made for it.
class RequestedFolders {
 public:
  // The folder made for `requested`, or null.
  std::shared_ptr<IAssetFolderMutable> Find(const std::wstring& requested);
  // True when `child` was made for another asked-for name than `requested`.
  bool MadeForAnother(const std::shared_ptr<IAssetFolderMutable>& child, const std::wstring& requested);
  void Note(const std::wstring& requested, const std::shared_ptr<IAssetFolderMutable>& child);

 private:
  std::mutex mutex_;
  std::map<std::wstring, std::weak_ptr<IAssetFolderMutable>> byRequest_;
  std::map<const IAssetFolderMutable*, std::wstring> requestOf_;
};
// Where an output folder's child asked for as `name` goes, by one rule for every kind of
// output folder (mail, contacts, calendars): the folder made for that name already
// (`existing`), or the directory for a new one below `directory` (`path`) and its display
// name (`shown`). The safe form of the name (SafeFolderName) is the directory's name unless a
// folder made for another asked-for name has it (its own " (n)" then), a file or a link is in
// its place, or the output made it under another spelling. `findByName` finds a child by its
// display name. The caller makes the directory and notes the folder in `requested`. No
// existing folder and an empty path: `directory` is "", nowhere to make one.
struct ChildFolderPlace {
  std::shared_ptr<IAssetFolderMutable> existing;
  std::string path;
  std::wstring shown;
  bool free = false;  // nothing was at `path` under any spelling when it was placed
};
ChildFolderPlace PlaceChildFolder(
    RequestedFolders& requested, const std::wstring& name, const std::string& directory,
    const std::function<std::shared_ptr<IAssetFolderMutable>(const std::wstring&)>& findByName);

// True when `path` names an entry the output made under another spelling (the file system
// folds case, or the test hook below says it does).
bool MadeUnderAnotherSpelling(const std::string& path);
// True when `path` names an existing entry, compared as the file system (or the hook) does.
bool OutputEntryExists(const std::string& path);
// Test hook: the output compares names without (ASCII) case, as a case-folding file system.
void SetOutputFoldsCaseForTests(bool fold);

inline bool IsCanceled(const CancelablePtr& cancelable) {
  return cancelable && cancelable->IsCanceled();
}

}  // namespace CorvaneMIMEEngineCommon
