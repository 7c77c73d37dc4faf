#include "formats/MBOXEmailAsset.h"

#include <ostream>

#include "convert/MBOXQuoting.h"

namespace CorvaneMIMEEngineCommon {
namespace {

// Forwards to another output and remembers whether any write came up short, so that a
// writer that does not answer its own failures can still be checked.
class CheckedOutput : public CVDataStreamOut {
 public:
  explicit CheckedOutput(std::shared_ptr<CVDataStreamOut> target) : target_(std::move(target)) {}
  void Lock() override { target_->Lock(); }
  void Unlock() override { target_->Unlock(); }
  uint64_t Write(const void* buffer, uint64_t length) override {
    const uint64_t written = target_->Write(buffer, length);
    if (written != length) failed_ = true;
    return written;
  }
  bool Flush() override { return target_->Flush(); }
  bool Failed() const { return failed_; }

 private:
  std::shared_ptr<CVDataStreamOut> target_;
  bool failed_ = false;
};

ByteVectorPtr CopyBytes(std::string_view bytes) {
  return std::make_shared<ByteVector>(bytes.begin(), bytes.end());
}

}  // namespace

MBOXEmailAsset::MBOXEmailAsset(std::string_view bytes)
    : MIMEBytesEmailAssetBase(CopyBytes(bytes), 0), separator_(MakeSeparatorLine()) {}

bool MBOXEmailAsset::WriteMBOXEntry(std::ostream& out) {
  const char* begin = reinterpret_cast<const char*>(data_->data());
  out << separator_ << '\n';
  // WORKAROUND: WriteSynthesizedReceivedForText hands GMime a null buffer (and GMime logs
  // critical warnings) when the text has no header line; such text has no header to look at.
  if (!data_->empty() && data_->front() != '\n' && data_->front() != '\r')
    WriteSynthesizedReceivedForText(begin, begin + data_->size(), out);
  out.write(begin, static_cast<std::streamsize>(data_->size()));
  out << '\n';
  return static_cast<bool>(out);
}

bool MBOXEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (!out) return false;
  auto checked = std::make_shared<CheckedOutput>(out);
  CopyMBOXMessageUnquoted(reinterpret_cast<const char*>(data_->data()), data_->size(), checked);
  return !checked->Failed();
}

}  // namespace CorvaneMIMEEngineCommon
