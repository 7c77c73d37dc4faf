// The .emlx reader on arbitrary file bytes: byte-count line, message and property-list
// trailer. The file is read as a partial message beside one detached part file and one
// attachment folder, so the restoring of detached bodies is reached too.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "applemail/EMLXEmailAsset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaneMIMEEngineCommon;
  cvfuzz::Startup();
  static const std::filesystem::path mailbox = [] {
    const std::filesystem::path dir = cvfuzz::ScratchDir() / "Box.mbox";
    const std::string part = "Detached body text.\n";
    cvfuzz::WriteFile(dir / "Messages" / "7.2.emlxpart", part.data(), part.size());
    const std::string attachment = "attachment bytes";
    cvfuzz::WriteFile(dir / "Attachments" / "7" / "3" / "file.txt", attachment.data(), attachment.size());
    return dir;
  }();
  static const std::filesystem::path path = mailbox / "Messages" / "7.partial.emlx";
  cvfuzz::WriteFile(path, data, size);
  EMLXEmailAsset item(path.string());
  item.BuildSummary();
  cvfuzz::ReadEmailItem(item);
  return 0;
}
