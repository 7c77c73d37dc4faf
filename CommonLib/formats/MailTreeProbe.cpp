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

MailTreeKind ProbeMailTree(const std::string& folder) {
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
        if (HasExtensionIgnoringCase(file, ".eml")) return MailTreeKind::EML;
        if (!sawMBOX && MBOXAssetStore::IsMBOXFile(file) && fs::file_size(it->path(), ec) > 0) sawMBOX = true;
      }
    }
    ec.clear();
  }
  return sawMBOX ? MailTreeKind::MBOX : MailTreeKind::None;
}

}  // namespace CorvaneMIMEEngineCommon
