// Fuzz target for the header-text decoder: encoded words, the joining of runs for GMime, and
// RFC 2231 parameters. The input is one header value; nothing may crash, hang or produce text
// with a NUL or invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/HeaderText.h"
#include "convert/MailTextCodecs.h"

namespace {

void RequireValidUTF8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = CorvaneMIMEEngineCommon::UTF8SequenceLength(text, i);
    if (c == 0 || (c >= 0x80 && n == 1)) std::abort();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaneMIMEEngineCommon;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  RequireValidUTF8(DecodeHeaderText(raw));
  // A joined value decodes to the same text as the original.
  const std::string joined = JoinEncodedWordRuns(raw);
  if (joined.find('\0') == std::string::npos && raw.find('\0') == std::string_view::npos &&
      DecodeHeaderText(joined) != DecodeHeaderText(raw) &&
      raw.find_first_of("\r\n") == std::string_view::npos)
    std::abort();
  for (const HeaderParameter& p : ParseHeaderParameters(raw)) RequireValidUTF8(p.value);
  return 0;
}
