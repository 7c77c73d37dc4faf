#include "convert/LenientUTF8.h"

#include <cstdint>

namespace CorvaneMIMEEngineCommon {

std::wstring LenientUTF8ToWString(const std::string& text) {
  // Never more characters than bytes: written in place, then cut to length (bodies of
  // megabytes pass here, so no growth per character).
  std::wstring out(text.size(), L'\0');
  wchar_t* o = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int length = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      *o++ = c;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07, min = 0x10000;
    bool valid = length > 0 && i + length <= n;
    for (int k = 1; valid && k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      *o++ = static_cast<wchar_t>(cp);
      i += length;
    } else {
      *o++ = static_cast<wchar_t>(c);  // the byte as a Latin-1 character
      ++i;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::wstring LenientUTF8ToWString(const char* textOrNull) {
  return textOrNull ? LenientUTF8ToWString(std::string(textOrNull)) : std::wstring();
}

}  // namespace CorvaneMIMEEngineCommon
