#include "applemail/UnlistedMessageFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/io/SourceWalk.h"
#include "core/text/AsciiCase.h"
#include "formats/FormatSupport.h"

namespace CorvaneMIMEEngineCommon {

bool IsMailboxFolderName(const std::string& name) {
  return HasExtensionIgnoringCase(name, ".mbox") || HasExtensionIgnoringCase(name, ".imapmbox");
}

int64_t MessageFileNumber(const std::string& name) {
  // Written as the index's numbers are: no leading zero.
  if (name.empty() || name[0] == '0') return -1;
  int64_t number = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (number > (INT64_MAX - 9) / 10) return -1;
    number = number * 10 + (name[i] - '0');
  }
  if (i == 0) return -1;
  const std::string rest = name.substr(i);
  return rest == ".emlx" || rest == ".partial.emlx" ? number : -1;
}

namespace {

// The entry's own type (a link not followed): the listing's, else a look; DT_UNKNOWN when gone.
unsigned char OwnType(const ListedEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
}

}  // namespace

MailboxFolderFiles CollectMailboxFolderFiles(const std::string& folder, SourceListings* listings,
                                             const std::unordered_set<std::string>& otherMailboxes) {
  MailboxFolderFiles found;
  CollectMailboxFolderFiles(folder, listings, otherMailboxes, found.directories,
                            [&found](const std::vector<std::string>& files) {
                              found.files.insert(found.files.end(), files.begin(), files.end());
                            });
  return found;
}

void CollectMailboxFolderFiles(const std::string& folder, SourceListings* listings,
                               const std::unordered_set<std::string>& otherMailboxes,
                               std::vector<std::string>& directories,
                               const std::function<void(const std::vector<std::string>& files)>& take) {
  // An explicit stack: the depth is the tree's on disk.
  std::vector<std::pair<std::string, int>> pending{{StripTrailingSlashes(folder), 0}};
  std::vector<std::string> files;
  // The opening's workers list many mailboxes' folders at once: what each lists is kept when
  // its walk ends, in one go.
  SourceListings::Batch batch(listings);
  while (!pending.empty()) {
    auto [directory, depth] = std::move(pending.back());
    pending.pop_back();
    const std::shared_ptr<const DirectoryListing> listing = batch.List(directory);
    if (!listing->opened) continue;
    directories.push_back(directory);
    files.clear();
    for (const ListedEntry& entry : listing->entries) {
      const std::string name = entry.Name();
      if (name.empty() || name[0] == '.') continue;
      const unsigned char type = OwnType(entry);
      if (type == DT_DIR) {
        if (depth + 1 > kMaxFolderScanDepth || name == "Attachments" || IsMailboxFolderName(name) ||
            otherMailboxes.count(entry.path))
          continue;
        pending.emplace_back(entry.path, depth + 1);
      } else if (type != DT_UNKNOWN && HasExtensionIgnoringCase(name, ".emlx")) {
        files.push_back(entry.path);
      }
    }
    if (!files.empty()) take(files);
  }
  batch.Keep();
}

std::vector<std::string> UnlistedMessageFiles(const std::vector<std::string>& files, const std::vector<int64_t>& rows,
                                              const std::function<std::string(int64_t)>& directoryOf) {
  std::vector<std::string> unlisted;
  // The files by their path with the name's letters in lower case: a listed message whose file
  // is not there as named reads the one file named so but for case ("4.EMLX"), "N.emlx" before
  // "N.partial.emlx", as the mailbox looks for it; that one is not unlisted.
  const auto lowered = [](std::string path) {
    const size_t slash = path.rfind('/');
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < path.size(); ++i) path[i] = AsciiLower(path[i]);
    return path;
  };
  // The sets of names are needed only for a name the index does not write so, and are then
  // made once: a mailbox of the usual names costs no copy of all its paths.
  std::unordered_map<std::string, int> spellings;
  std::unordered_set<std::string> exact;
  const auto made = [&] {
    if (!exact.empty() || files.empty()) return;
    exact.insert(files.begin(), files.end());
    for (const std::string& file : files) ++spellings[lowered(file)];
  };
  for (const std::string& file : files) {
    const size_t slash = file.rfind('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? std::string() : file.substr(0, slash);
    int64_t number = MessageFileNumber(name);
    if (number < 0) {
      made();
      const std::string lower = lowered(name);
      const int64_t alike = MessageFileNumber(lower);
      const std::string prefix = directory.empty() ? std::string() : directory + "/";
      const std::string plain = prefix + std::to_string(alike) + ".emlx";
      const std::string partial = prefix + std::to_string(alike) + ".partial.emlx";
      const bool isPartial = lower.size() > 13 && lower.compare(lower.size() - 13, 13, ".partial.emlx") == 0;
      if (alike >= 0 && !exact.count(plain) && !exact.count(partial) && spellings[lowered(file)] == 1 &&
          (!isPartial || spellings[plain] == 0))
        number = alike;
    }
    if (number >= 0 && std::binary_search(rows.begin(), rows.end(), number)) {
      const std::string expected = directoryOf(number);
      if (!expected.empty() && StripTrailingSlashes(expected) == directory) continue;
    }
    unlisted.push_back(file);
  }
  std::sort(unlisted.begin(), unlisted.end());
  return unlisted;
}

}  // namespace CorvaneMIMEEngineCommon
