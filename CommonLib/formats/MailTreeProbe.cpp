#include "formats/MailTreeProbe.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "formats/FormatSupport.h"
#include "formats/MBOXAssetStore.h"

namespace CorvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// Enough for any real library; a huge or looping tree cannot keep the front busy.
constexpr size_t kMaxProbedEntries = 100000;

}  // namespace

FileTreeProbe ProbeFileTree(const std::string& folder) {
  FileTreeProbe probe;
  std::vector<fs::path> queue{folder};
  std::error_code ec;
  bool sawMBOX = false;
  size_t entries = 0;
  for (size_t next = 0; next < queue.size() && entries < kMaxProbedEntries; ++next) {
    for (fs::directory_iterator it(queue[next], ec), end; !ec && it != end && entries < kMaxProbedEntries;
         it.increment(ec), ++entries) {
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
