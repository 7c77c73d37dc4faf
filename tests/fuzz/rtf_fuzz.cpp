// The RTF reader on arbitrary bytes, and the HTML it makes through the HTML-to-text converter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "convert/BodyConverters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvfuzz::Startup();
  const std::string rtf(reinterpret_cast<const char*>(data), size);
  std::string html;
  if (CorvaneMIMEEngineCommon::ConvertRTFToHTML(rtf, html)) {
    std::string text;
    CorvaneMIMEEngineCommon::ConvertHTMLToText(html, text);
  }
  return 0;
}
