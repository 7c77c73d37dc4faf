#pragma once
// Converts text that arrives in chunks from one code page to another, carrying a character
// that straddles two chunks over to the next one (double-byte code pages, UTF-8, UTF-16).
#include <cstddef>
#include <string>

#include "core/text/TextEncoding.h"

struct UConverter;

namespace CorvaneMIMEEngineCommon {

class ChunkedCharsetConverter {
 public:
  // Raises std::runtime_error when ICU cannot open the source charset.
  ChunkedCharsetConverter(CorvaneStringUtilities::TextEncodingInfoPtr source,
                          CorvaneStringUtilities::TextEncodingInfoPtr target);
  ~ChunkedCharsetConverter();
  ChunkedCharsetConverter(const ChunkedCharsetConverter&) = delete;
  ChunkedCharsetConverter& operator=(const ChunkedCharsetConverter&) = delete;

  // The converted form of everything complete so far; `last` also ends a pending character.
  std::string Convert(const char* data, std::size_t length, bool last);

 private:
  UConverter* converter_ = nullptr;
  CorvaneStringUtilities::TextEncodingInfoPtr target_;
  bool utf8Target_ = false;  // well-formed text is then encoded without ICU
  char16_t highSurrogate_ = 0;  // a pair's first half, held until its second arrives
};

}  // namespace CorvaneMIMEEngineCommon
