#include "formats/MailTreeProbe.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

FileTreeProbe ProbeFileTree(const std::string& folder, SourceListings* listings) {
  FileTreeProbe probe;
  std::vector<std::string> queue{folder};
  bool& sawMBOX = probe.mboxFiles;
  // The whole tree is walked, however large (links to directories are not followed, so it
  // cannot loop), until every kind of file has been seen.
  auto allSeen = [&] { return probe.mail == MailTreeKind::EML && sawMBOX && probe.contacts && probe.calendars; };
  for (size_t next = 0; next < queue.size() && !allSeen(); ++next) {
    // The listing's types spare a look at each file (a listing that fails part way keeps the
    // entries before the failure).
    const std::shared_ptr<const DirectoryListing> listing = ListDirectory(queue[next], listings);
    // An "Attachments" folder beside "Messages" holds the parts of a mailbox's messages: a
    // forwarded ".eml" there makes no tree of ".eml" files.
    bool hasMessages = false;
    for (const ListedEntry& entry : listing->entries)
      if (entry.Name() == "Messages") hasMessages = true;
    for (const ListedEntry& entry : listing->entries) {
      if (allSeen()) break;
      std::error_code ec;
      if (entry.IsLink(ec)) continue;
      if (entry.IsFolder(ec)) {
        if (hasMessages && entry.Name() == "Attachments") continue;
        queue.push_back(entry.path);
      } else if (entry.IsRegularFile(ec)) {
        const std::string& file = entry.path;
        if (HasExtensionIgnoringCase(file, ".eml")) probe.mail = MailTreeKind::EML;
        else if (HasExtensionIgnoringCase(file, ".vcf")) probe.contacts = true;
        else if (HasExtensionIgnoringCase(file, ".ics")) probe.calendars = true;
        else if (!sawMBOX && MBOXAssetStore::IsMBOXFile(file) && fs::file_size(file, ec) > 0) sawMBOX = true;
      }
    }
  }
  if (probe.mail == MailTreeKind::None && sawMBOX) probe.mail = MailTreeKind::MBOX;
  return probe;
}

MailTreeKind ProbeMailTree(const std::string& folder) { return ProbeFileTree(folder).mail; }

}  // namespace CorvaneMIMEEngineCommon
