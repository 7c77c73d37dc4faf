#include "formats/MBOXEmailAsset.h"

#include <ostream>

#include "convert/MBOXQuoting.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {
namespace {

ByteVectorPtr CopyBytes(std::string_view bytes) {
  return std::make_shared<ByteVector>(bytes.begin(), bytes.end());
}

}  // namespace

MBOXEmailAsset::MBOXEmailAsset(std::string_view bytes, std::string source)
    : MIMEBytesEmailAssetBase(CopyBytes(bytes), 0), separator_(MakeSeparatorLine()), source_(std::move(source)) {}

std::wstring MBOXEmailAsset::GetLogName() {
  const std::wstring title = MIMEBytesEmailAssetBase::GetLogName();
  if (source_.empty()) return title;
  return PathStringToWString(source_) + (title.empty() ? std::wstring() : L": " + title);
}

bool MBOXEmailAsset::WriteMBOXEntry(std::ostream& out) {
  const char* begin = reinterpret_cast<const char*>(data_->data());
  out << separator_ << '\n';
  WriteSynthesizedReceivedForText(begin, begin + data_->size(), out);
  out.write(begin, static_cast<std::streamsize>(data_->size()));
  out << '\n';
  return static_cast<bool>(out);
}

bool MBOXEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (!out) return false;
  return CopyMBOXMessageUnquoted(reinterpret_cast<const char*>(data_->data()), data_->size(), out);
}

}  // namespace CorvaneMIMEEngineCommon
