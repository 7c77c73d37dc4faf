#pragma once
// One message of an EML folder (its file's bytes), or a message built from bytes in memory
// (the Apple Mail placeholder for a message whose file is missing).
#include <string>

#include "formats/MIMEBytesEmailAsset.h"

namespace CorvaneMIMEEngineCommon {

class EMLEmailAsset : public MIMEBytesEmailAssetBase {
 public:
  // Reads the whole file; a file that cannot be read leaves the item without bytes and
  // ReadFailed() true (its readers then report it instead of writing an empty message).
  explicit EMLEmailAsset(const std::string& path);
  // `data` is shared, not copied; `flags` becomes the item's flag word.
  EMLEmailAsset(ByteVectorPtr data, uint16_t flags);

  // The separator line, the message with LF line ends and mboxrd quoting (after the
  // synthesized Received line where one is due), then an empty line.
  bool WriteMBOXEntry(std::ostream& out) override;
  // The bytes exactly as read, in one locked write.
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) override;

  bool ReadFailed() const { return readFailed_; }
  // A message built in place of one that could not be read: why, as the log and the report
  // name it in place of the general words.
  void WarnBecause(const std::wstring& reason) { WarnFor(reason); }
  // The file it was read from; a message built in memory is named by its title.
  std::wstring GetLogName() override;

 private:
  struct FileBytes {
    ByteVectorPtr data;
    bool failed;
  };
  static FileBytes ReadWholeFile(const std::string& path);
  EMLEmailAsset(FileBytes read, const std::string& path);

  bool readFailed_ = false;
  std::string path_;
};

}  // namespace CorvaneMIMEEngineCommon
