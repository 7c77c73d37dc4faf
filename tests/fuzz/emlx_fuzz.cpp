// The .emlx reader on arbitrary file bytes: byte-count line, message and property-list
// trailer. The file is read as a partial message beside one detached part file and one
// attachment folder, so the restoring of detached bodies is reached too.
#include <cstddef>
#include <cstdint>

#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/DataStream.h"
#include "core/text/TextEncoding.h"

namespace {

// What an item shows and writes, read for the form given and prepared for `prepared` (which
// may let its parsed message go: what is asked after is read again).
std::string Face(const std::string& path, CorvaneMIMEEngineCommon::MailForm form,
                 CorvaneMIMEEngineCommon::MailForm prepared = CorvaneMIMEEngineCommon::MailForm::kNone) {
  using namespace CorvaneMIMEEngineCommon;
  ErrorTextCapture capture;
  EMLXEmailAsset item(path, std::string(), form);
  std::string face = capture.Take() + '\0';
  item.PrepareAhead(prepared);
  face += std::to_string(item.GetSize()) + '\0' +
                     std::to_string(item.GetAssetFlags()) + '\0' + CorvaneStringUtilities::WStringToUTF8(item.GetPreviewText()) + '\0' +
                     CorvaneStringUtilities::WStringToUTF8(item.GetFileTitle()) + '\0' + item.GetItemId() + '\0' +
                     std::to_string(item.HasNoHeaders()) + '\0';
  std::string mime;
  face += std::to_string(item.WriteMIME(std::make_shared<CVStringData>(&mime))) + mime + '\0';
  std::ostringstream mbox;
  face += std::to_string(item.WriteMBOXEntry(mbox));
  // A message without a date gets the time of writing on its separator line.
  const std::string entry = mbox.str();
  return face + entry.substr(entry.rfind("From - ", 0) == 0 ? entry.find('\n') : 0);
}

}  // namespace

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
  // Read for MIME or mbox (the header alone, when nothing is detached), the item shows and
  // writes exactly what the whole reading gives.
  const std::string whole = Face(path.string(), MailForm::kNone);
  if (Face(path.string(), MailForm::kMBOX) != whole || Face(path.string(), MailForm::kMIME) != whole)
    __builtin_trap();
  // Nor does preparing it for the form it is read for, or a PST draft.
  if (Face(path.string(), MailForm::kMIME, MailForm::kMIME) != whole ||
      Face(path.string(), MailForm::kMBOX, MailForm::kMBOX) != whole ||
      Face(path.string(), MailForm::kNone, MailForm::kPST) != whole)
    __builtin_trap();
  EMLXEmailAsset item(path.string());
  item.BuildSummary();
  cvfuzz::ReadEmailItem(item);
  return 0;
}
