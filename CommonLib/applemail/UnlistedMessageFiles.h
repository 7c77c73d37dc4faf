#pragma once
// The message files in the folder of an Envelope Index mailbox that no row of the index reads:
// mail deleted from the index by a rebuild, files copied in by hand. They are read from the
// mailbox's folder, never dropped. The files are found in the listings the opening of the source
// makes; a file is the index's when its name is "N.emlx" or "N.partial.emlx", N is a message the
// index lists in that folder, and the file lies where the index looks for message N.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace CorvaneMIMEEngineCommon {

class SourceListings;

// A directory name of a mailbox of its own (".mbox", ".imapmbox", any case): no part of the
// mailbox around it.
bool IsMailboxFolderName(const std::string& name);

// The message number of a message file's name ("123.emlx", "123.partial.emlx", the number
// written without leading zeros); -1 for any other name.
int64_t MessageFileNumber(const std::string& name);

// What a mailbox's folder holds of message files.
struct MailboxFolderFiles {
  // Every directory walked: the folder and those below it, down to the next mailbox (a name of
  // a mailbox's own, or a folder of `otherMailboxes`), leaving out "Attachments" (the parts of
  // messages), hidden names and links. Every ".emlx" file in them is read by the mailbox.
  std::vector<std::string> directories;
  // The ".emlx" entries of those directories (hidden names left out), regular files or not.
  std::vector<std::string> files;
};

// Lists the mailbox folder `folder` with `listings` (none: lists afresh). Bounded in depth; a
// directory that cannot be listed is left out (the walk of the source names it).
MailboxFolderFiles CollectMailboxFolderFiles(const std::string& folder, SourceListings* listings,
                                             const std::unordered_set<std::string>& otherMailboxes);
// The same walk, the directories into `directories` and each directory's ".emlx" entries handed
// to `take` as that directory is listed, then let go: the files of a mailbox of many messages
// are never all held at once.
void CollectMailboxFolderFiles(const std::string& folder, SourceListings* listings,
                               const std::unordered_set<std::string>& otherMailboxes,
                               std::vector<std::string>& directories,
                               const std::function<void(const std::vector<std::string>& files)>& take);

// The files of `files` that the index does not read: `rows` are the messages the index lists in
// the folder (ascending), `directoryOf` the directory in which the index looks for a message
// ("" when it forms none). A file's fate depends only on the files of its own directory, so the
// files may be given one directory at a time.
std::vector<std::string> UnlistedMessageFiles(const std::vector<std::string>& files, const std::vector<int64_t>& rows,
                                              const std::function<std::string(int64_t)>& directoryOf);

}  // namespace CorvaneMIMEEngineCommon
