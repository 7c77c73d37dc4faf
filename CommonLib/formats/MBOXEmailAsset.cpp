#include "formats/MBOXEmailAsset.h"

#include <cstring>
#include <ostream>

#include "convert/MBOXQuoting.h"
#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {
namespace {

ByteVectorPtr CopyBytes(std::string_view bytes) {
  return std::make_shared<ByteVector>(bytes.begin(), bytes.end());
}

// The message as it was mailed: one '>' taken from each quoted "From " line, every other byte
// kept. The entry itself when it holds no such line.
ByteVectorPtr UnquotedBytes(const ByteVectorPtr& entry) {
  const char* const text = reinterpret_cast<const char*>(entry->data());
  const std::size_t length = entry->size();
  ByteVectorPtr out;
  std::size_t copied = 0;
  for (std::size_t start = 0; start < length;) {
    const char* lf = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - text) : length;
    if (IsQuotedFromLine(text + start, end - start)) {
      if (!out) {
        out = std::make_shared<ByteVector>();
        out->reserve(length);
      }
      out->insert(out->end(), entry->begin() + static_cast<std::ptrdiff_t>(copied),
                  entry->begin() + static_cast<std::ptrdiff_t>(start));
      copied = start + 1;  // the first '>'
    }
    start = lf ? end + 1 : length;
  }
  if (!out) return entry;
  out->insert(out->end(), entry->begin() + static_cast<std::ptrdiff_t>(copied), entry->end());
  return out;
}

}  // namespace

MBOXEmailAsset::MBOXEmailAsset(std::string_view bytes, std::string source, uint64_t entry, std::string separatorLine)
    : MBOXEmailAsset(CopyBytes(bytes), std::move(source), entry, std::move(separatorLine)) {}

MBOXEmailAsset::MBOXEmailAsset(ByteVectorPtr entry, std::string source, uint64_t number, std::string separatorLine)
    : MIMEBytesEmailAssetBase(UnquotedBytes(entry), 0),
      entry_(std::move(entry)),
      separator_(MakeSeparatorLine()),
      source_(std::move(source)),
      entryNumber_(number),
      separatorLine_(std::move(separatorLine)) {}

std::wstring MBOXEmailAsset::GetLogName() {
  const std::wstring title = MIMEBytesEmailAssetBase::GetLogName();
  if (source_.empty()) return title;
  // The file alone does not say which of its messages is meant.
  std::wstring name = PathStringToWString(source_);
  if (entryNumber_ > 0) {
    name += L", entry " + std::to_wstring(entryNumber_);
    if (!separatorLine_.empty()) name += L" (" + PathStringToWString(separatorLine_) + L")";
  }
  return name + (title.empty() ? std::wstring() : L": " + title);
}

bool MBOXEmailAsset::WriteMBOXEntry(std::ostream& out) {
  const char* begin = reinterpret_cast<const char*>(entry_->data());
  out << separator_ << '\n';
  WriteSynthesizedReceivedForText(begin, begin + entry_->size(), out);
  out.write(begin, static_cast<std::streamsize>(entry_->size()));
  out << '\n';
  return static_cast<bool>(out);
}

bool MBOXEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (!out) return false;
  return CopyMBOXMessageUnquoted(reinterpret_cast<const char*>(entry_->data()), entry_->size(), out);
}

}  // namespace CorvaneMIMEEngineCommon
