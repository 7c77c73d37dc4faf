#pragma once
// One message cut out of an mbox file: its lines as they stood in the file (LF ends, mboxrd
// quoting kept) for the mbox copy, and the message as it was mailed (the quoting undone) for
// every other consumer: the parsed message, the PST conversion, the preview and the log.
#include <string>
#include <string_view>

#include "formats/MIMEBytesEmailAsset.h"

namespace CorvaneMIMEEngineCommon {

class MBOXEmailAsset : public MIMEBytesEmailAssetBase {
 public:
  // Copies the bytes. `source` is the mbox file it was cut from, `entry` its number there (from
  // 1; 0 for none), `separatorLine` the "From " line before it.
  explicit MBOXEmailAsset(std::string_view bytes, std::string source = std::string(), uint64_t entry = 0,
                          std::string separatorLine = std::string());

  // The separator line, the synthesized Received line where one is due, the bytes unchanged
  // and one "\n".
  bool WriteMBOXEntry(std::ostream& out) override;
  // The message with CR LF line ends and one '>' taken from quoted "From " lines.
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) override;

  const std::string& GetSeparator() const { return separator_; }
  // The entry's bytes as the mbox file holds them (GetData() is the message as mailed).
  const ByteVectorPtr& GetEntry() const { return entry_; }
  // The size of the entry in the file.
  uint64_t GetSize() override { return entry_->size(); }
  // The mbox file and the entry's number and separator line, then the message's title.
  std::wstring GetLogName() override;

 private:
  MBOXEmailAsset(ByteVectorPtr entry, std::string source, uint64_t number, std::string separatorLine);

  ByteVectorPtr entry_;  // the entry's bytes as they stood in the file
  std::string separator_;
  std::string source_;
  uint64_t entryNumber_ = 0;
  std::string separatorLine_;
};

}  // namespace CorvaneMIMEEngineCommon
