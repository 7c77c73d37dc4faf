#include "formats/MailTreeProbe.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

FileTreeProbe ProbeFileTree(const std::string& folder) {
  FileTreeProbe probe;
  std::vector<fs::path> queue{folder};
  std::error_code ec;
  bool& sawMBOX = probe.mboxFiles;
  // The whole tree is walked, however large (links to directories are not followed, so it
  // cannot loop), until every kind of file has been seen.
  auto allSeen = [&] { return probe.mail == MailTreeKind::EML && sawMBOX && probe.contacts && probe.calendars; };
  for (size_t next = 0; next < queue.size() && !allSeen(); ++next) {
    for (fs::directory_iterator it(queue[next], ec), end; !ec && it != end && !allSeen(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      if (it->is_directory(ec)) {
        queue.push_back(it->path());
      } else if (it->is_regular_file(ec)) {
        const std::string file = it->path().string();
        if (HasExtensionIgnoringCase(file, ".eml")) probe.mail = MailTreeKind::EML;
        else if (HasExtensionIgnoringCase(file, ".vcf")) probe.contacts = true;
        else if (HasExtensionIgnoringCase(file, ".ics")) probe.calendars = true;
        else if (!sawMBOX && MBOXAssetStore::IsMBOXFile(file) && fs::file_size(it->path(), ec) > 0) sawMBOX = true;
      }
    }
    ec.clear();
  }
  if (probe.mail == MailTreeKind::None && sawMBOX) probe.mail = MailTreeKind::MBOX;
  return probe;
}

MailTreeKind ProbeMailTree(const std::string& folder) { return ProbeFileTree(folder).mail; }

}  // namespace CorvaneMIMEEngineCommon
