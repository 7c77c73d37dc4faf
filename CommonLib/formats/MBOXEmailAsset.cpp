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

// The bytes of the entry's first line when it is the quoted envelope line of the message (an
// envelope line an earlier export kept as the message's first line): one '>' and the line.
std::size_t QuotedEnvelopeLength(const ByteVectorPtr& entry) {
  const char* const text = reinterpret_cast<const char*>(entry->data());
  if (entry->empty() || text[0] != '>') return 0;
  const std::size_t line = EnvelopeLineLength(text + 1, entry->size() - 1);
  return line ? line + 1 : 0;
}

// The message as it was mailed: one '>' taken from each quoted "From " line, every other byte
// kept, and the envelope line at its start left out. The entry itself when it holds no such
// line.
ByteVectorPtr UnquotedBytes(const ByteVectorPtr& entry) {
  const char* const text = reinterpret_cast<const char*>(entry->data());
  const std::size_t length = entry->size();
  ByteVectorPtr out;
  const std::size_t envelope = QuotedEnvelopeLength(entry);
  std::size_t copied = envelope;
  if (envelope) {
    out = std::make_shared<ByteVector>();
    out->reserve(length);
  }
  for (std::size_t start = envelope; start < length;) {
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
  const std::size_t envelope = QuotedEnvelopeLength(entry_);
  const char* begin = reinterpret_cast<const char*>(entry_->data()) + envelope;
  const std::size_t size = entry_->size() - envelope;
  out << separator_ << '\n';
  WriteSynthesizedReceivedForText(begin, begin + size, out);
  EndMBOXEntry(WriteQuotedEntryText(begin, size, out), out);
  return static_cast<bool>(out);
}

bool MBOXEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (!out) return false;
  const std::size_t envelope = QuotedEnvelopeLength(entry_);
  return CopyMBOXMessageUnquoted(reinterpret_cast<const char*>(entry_->data()) + envelope, entry_->size() - envelope,
                                 out);
}

}  // namespace CorvaneMIMEEngineCommon
