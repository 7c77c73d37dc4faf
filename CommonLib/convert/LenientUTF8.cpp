#include "convert/LenientUTF8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CorvaneMIMEEngineCommon {

namespace {

// The character at s[i] of n bytes, read leniently: a byte that does not start a valid
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) is its Latin-1 character.
// `length` receives the bytes it takes.
inline uint32_t DecodeLenientCharacter(const unsigned char* s, size_t n, size_t i, size_t& length) {
  const unsigned char c = s[i];
  length = 1;
  if (c < 0x80) return c;
  size_t need = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) need = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) need = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) need = 4, cp = c & 0x07, min = 0x10000;
  bool valid = need > 0 && i + need <= n;
  for (size_t k = 1; valid && k < need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) valid = false;
    else cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  if (!valid) return c;
  length = need;
  return cp;
}

// Eight bytes at `s` are all ASCII.
inline bool AllASCII8(const unsigned char* s) {
  uint64_t word;
  std::memcpy(&word, s, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

#if defined(__SSE2__)
// Sixteen at a time where the processor has 128-bit registers (every x86-64 one).
inline bool AllASCII16(const unsigned char* s) {
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))) == 0;
}
#endif

// Calls emit(code point) for each character of the text, read as above.
template <class Emit>
void DecodeLenientUTF8(std::string_view text, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0, length = 0; i < n; i += length) emit(DecodeLenientCharacter(s, n, i, length));
}

}  // namespace

std::wstring LenientUTF8ToWString(const std::string& text) {
  // Never more characters than bytes: written in place, then cut to length (bodies of
  // megabytes pass here, so no growth per character).
  std::wstring out(text.size(), L'\0');
  wchar_t* o = out.data();
  DecodeLenientUTF8(text, [&](uint32_t cp) { *o++ = static_cast<wchar_t>(cp); });
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::wstring LenientUTF8ToWString(const char* textOrNull) {
  return textOrNull ? LenientUTF8ToWString(std::string(textOrNull)) : std::wstring();
}

cvpst::utf16le_text LenientUTF8ToUTF16LE(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Counted first, so every page is allocated once at its final size.
  size_t total = 0;
  for (size_t i = 0, length = 0; i < n; i += length) {
#if defined(__SSE2__)
    if (i + 16 <= n && AllASCII16(s + i)) {
      total += 32;
      length = 16;
      continue;
    }
#endif
    if (i + 8 <= n && AllASCII8(s + i)) {
      total += 16;
      length = 8;
      continue;
    }
    total += DecodeLenientCharacter(s, n, i, length) < 0x10000 ? 2 : 4;
  }
  cvpst::utf16le_text out;
  std::vector<std::vector<unsigned char>>& pages = out.bytes.pages;
  pages.reserve((total + cvpst::paged_bytes::page_size - 1) / cvpst::paged_bytes::page_size);
  size_t left = total;
  unsigned char* at = nullptr;
  unsigned char* end = nullptr;
  auto nextPage = [&] {
    const size_t size = std::min(left, cvpst::paged_bytes::page_size);
    left -= size;
    pages.emplace_back(size);
    at = pages.back().data();
    end = at + size;
  };
  auto put = [&](uint32_t unit) {
    if (at == end) nextPage();
    *at++ = static_cast<unsigned char>(unit & 0xFF);
    *at++ = static_cast<unsigned char>(unit >> 8);
  };
  // The page size is even, so a code unit never straddles two pages. Bodies are mostly
  // ASCII: its runs are widened a page's room at a time.
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      if (at == end) nextPage();
      const size_t limit = i + std::min(n - i, static_cast<size_t>(end - at) / 2);
#if defined(__SSE2__)
      for (; i + 16 <= limit && AllASCII16(s + i); i += 16, at += 32) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi8(chars, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), _mm_unpackhi_epi8(chars, _mm_setzero_si128()));
      }
#endif
      for (; i + 8 <= limit && AllASCII8(s + i); i += 8, at += 16)
        for (size_t k = 0; k < 8; ++k) at[2 * k] = s[i + k], at[2 * k + 1] = 0;
      for (; i < limit && s[i] < 0x80; ++i) {
        *at++ = s[i];
        *at++ = 0;
      }
      continue;
    }
    // One character that is not ASCII (or a byte read as Latin-1).
    size_t length = 0;
    const uint32_t cp = DecodeLenientCharacter(s, n, i, length);
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    i += length;
  }
  out.bytes.size = total;
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
