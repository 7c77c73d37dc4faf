/*
 * Decodes each chunk to UTF-16 through one ICU converter kept open for the object's life, then
 * encodes the units for the target. Chunks must arrive in text order, since the ICU converter and
 * highSurrogate_ both carry state between calls.
 */
#include "convert/ChunkedCharsetConverter.h"

#include <unicode/ucnv.h>

#include <stdexcept>

namespace CorvaneMIMEEngineCommon {

ChunkedCharsetConverter::ChunkedCharsetConverter(CorvaneStringUtilities::TextEncodingInfoPtr source,
                                                 CorvaneStringUtilities::TextEncodingInfoPtr target)
    : target_(std::move(target)),
      utf8Target_(target_ && target_ == CorvaneStringUtilities::TextEncodingInfo::UTF8()) {
  UErrorCode status = U_ZERO_ERROR;
  converter_ = ucnv_open(source->name.c_str(), &status);
  if (U_FAILURE(status) || !converter_) {
    if (converter_) ucnv_close(converter_);
    throw std::runtime_error("ChunkedCharsetConverter : ucnv_open failed with " + source->name +
                             ", invalid source converter.");
  }
}

ChunkedCharsetConverter::~ChunkedCharsetConverter() { ucnv_close(converter_); }

std::string ChunkedCharsetConverter::Convert(const char* data, std::size_t length, bool last) {
  std::u16string units;
  if (highSurrogate_) units += highSurrogate_;
  highSurrogate_ = 0;
  const char* source = data;
  const char* sourceEnd = data + length;
  // ICU keeps the bytes of an incomplete character until the next call.
  for (;;) {
    char16_t buffer[4096];
    UChar* target = buffer;
    // Cleared on each pass, because ICU does nothing when handed a failure status; source keeps
    // its place, so 10,000 ASCII bytes take passes of 4096, 4096 and 1808 units.
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter_, &target, buffer + 4096, &source, sourceEnd, nullptr, last, &status);
    units.append(buffer, target - buffer);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  // If U+1F600 is split after D83D, that half waits here and joins DE00 on the next call.
  if (!last && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    highSurrogate_ = units.back();
    units.pop_back();
  }
  // Drops the decoder's state so that the next call can begin a new text.
  if (last) ucnv_reset(converter_);
  if (units.empty()) return {};
  if (utf8Target_) {
    std::string utf8;
    // Text this refuses goes to the general encoder below.
    if (CorvaneStringUtilities::AppendWellFormedUTF16LEAsUTF8(units.data(), units.size() * 2, utf8)) return utf8;
  }
  const std::vector<unsigned char> bytes =
      CorvaneStringUtilities::UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, target_);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace CorvaneMIMEEngineCommon
