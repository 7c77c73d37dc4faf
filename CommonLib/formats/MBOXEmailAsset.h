#pragma once
// One message cut out of an mbox file: its lines as they stood in the file (LF ends, mboxrd
// quoting kept), the "From - " separator made from its date, and the parsed message.
#include <string>
#include <string_view>

#include "formats/MIMEBytesEmailAsset.h"

namespace CorvaneMIMEEngineCommon {

class MBOXEmailAsset : public MIMEBytesEmailAssetBase {
 public:
  // Copies the bytes. `source` is the mbox file it was cut from.
  explicit MBOXEmailAsset(std::string_view bytes, std::string source = std::string());

  // The separator line, the synthesized Received line where one is due, the bytes unchanged
  // and one "\n".
  bool WriteMBOXEntry(std::ostream& out) override;
  // The message with CR LF line ends and one '>' taken from quoted "From " lines.
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) override;

  const std::string& GetSeparator() const { return separator_; }
  // The mbox file, then the message's title.
  std::wstring GetLogName() override;

 private:
  std::string separator_;
  std::string source_;
};

}  // namespace CorvaneMIMEEngineCommon
