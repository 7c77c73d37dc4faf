#include "convert/LenientUTF8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
  DecodeLenientUTF8(text, [&](uint32_t cp) { *o++ = cp ? static_cast<wchar_t>(cp) : L'\uFFFD'; });
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::wstring LenientUTF8ToWString(const char* textOrNull) {
  return textOrNull ? LenientUTF8ToWString(std::string(textOrNull)) : std::wstring();
}

namespace {

// Counts the UTF-16LE bytes of what ConvertSpan gives it, and whether a NUL is among them.
struct CountingSink {
  size_t total = 0;
  bool nul = false;
  void Ascii(const unsigned char* s, size_t count) {
    total += 2 * count;
    nul = nul || std::memchr(s, 0, count) != nullptr;
  }
  void Unit(uint32_t) { total += 2; }
};

// Writes the units into pages of one data block each, allocated once at the size a counting
// pass found; more units than that, or fewer at the end, is a mismatch (a source that changed
// between the passes). With `take`, each page is handed to it once full instead of kept.
class PageSink {
 public:
  using Take = std::function<void(std::vector<unsigned char>&&)>;
  explicit PageSink(size_t total, const Take* take = nullptr) : left_(total), take_(take) {
    out_.bytes.size = total;
    if (!take_) out_.bytes.pages.reserve((total + cvpst::paged_bytes::page_size - 1) / cvpst::paged_bytes::page_size);
  }

  // The page size is even, so a code unit never straddles two pages. Bodies are mostly
  // ASCII: its runs are widened a page's room at a time.
  void Ascii(const unsigned char* s, size_t count) {
    while (count > 0) {
      if (at_ == end_ && !NextPage()) return;
      const size_t k = std::min(count, static_cast<size_t>(end_ - at_) / 2);
      size_t i = 0;
      // A NUL would end the text for readers that take it as a C string: it is U+FFFD.
      if (std::memchr(s, 0, k)) {
        for (; i < k; ++i) {
          *at_++ = s[i] ? s[i] : 0xFD;
          *at_++ = s[i] ? 0 : 0xFF;
        }
      }
#if defined(__SSE2__)
      for (; i + 16 <= k; i += 16, at_ += 32) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at_), _mm_unpacklo_epi8(chars, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at_ + 16), _mm_unpackhi_epi8(chars, _mm_setzero_si128()));
      }
#endif
      for (; i < k; ++i) {
        *at_++ = s[i];
        *at_++ = 0;
      }
      s += k;
      count -= k;
    }
  }

  void Unit(uint32_t unit) {
    if (at_ == end_ && !NextPage()) return;
    *at_++ = static_cast<unsigned char>(unit & 0xFF);
    *at_++ = static_cast<unsigned char>(unit >> 8);
  }

  // The pages, when they hold exactly the bytes counted.
  bool Finish(cvpst::utf16le_text& out) {
    if (mismatch_ || left_ != 0 || at_ != end_) return false;
    out = std::move(out_);
    return true;
  }
  // The same where the pages were handed on: the last one goes too.
  bool Finish() {
    if (mismatch_ || left_ != 0 || at_ != end_) return false;
    HandOn();
    return true;
  }

 private:
  bool NextPage() {
    if (left_ == 0) {
      mismatch_ = true;
      return false;
    }
    HandOn();
    const size_t size = std::min(left_, cvpst::paged_bytes::page_size);
    left_ -= size;
    out_.bytes.pages.emplace_back(size);
    at_ = out_.bytes.pages.back().data();
    end_ = at_ + size;
    return true;
  }

  void HandOn() {
    if (!take_ || out_.bytes.pages.empty()) return;
    (*take_)(std::move(out_.bytes.pages.back()));
    out_.bytes.pages.clear();
  }

  cvpst::utf16le_text out_;
  size_t left_;
  const Take* take_;
  unsigned char* at_ = nullptr;
  unsigned char* end_ = nullptr;
  bool mismatch_ = false;
};

// The end of the run of ASCII bytes at s[i] of n (at an LF when `toLF`). Both are looked for
// in one scan: a scan to the run's end and back to the line's would read the rest of an ASCII
// text once for every line of it.
inline size_t AsciiRunEnd(const unsigned char* s, size_t n, size_t i, bool toLF) {
  size_t j = i;
  if (toLF) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (; j + 16 <= n; j += 16) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
      // The top bit of a byte that is not ASCII, and of the 0xFF an LF compares to.
      const int stops = _mm_movemask_epi8(_mm_or_si128(chars, _mm_cmpeq_epi8(chars, lf)));
      if (stops) return j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
    }
#endif
    while (j < n && s[j] < 0x80 && s[j] != '\n') ++j;
    return j;
  }
#if defined(__SSE2__)
  while (j + 16 <= n && AllASCII16(s + j)) j += 16;
#endif
  while (j + 8 <= n && AllASCII8(s + j)) j += 8;
  while (j < n && s[j] < 0x80) ++j;
  return j;
}

// Hands the characters of s[0, n) that start before `stop` (and the ASCII after them) to the
// sink as UTF-16 units, and answers where it stopped: every character decoded there had all
// the bytes it may take (stop is at most n - 3 unless the text ends at n). With crlf, an LF
// not preceded by CR (afterCR says whether the byte before s[0] was one) is given its CR. An
// LF is never a continuation byte, so inserting a CR changes how no sequence is read.
template <class Sink>
size_t ConvertSpan(const unsigned char* s, size_t n, size_t stop, bool crlf, bool& afterCR, Sink& sink) {
  size_t i = 0;
  while (i < stop) {
    if (s[i] < 0x80) {
      if (crlf && s[i] == '\n') {
        if (!afterCR) sink.Unit('\r');
        sink.Unit('\n');
        afterCR = false;
        ++i;
        continue;
      }
      const size_t j = AsciiRunEnd(s, n, i, crlf);
      sink.Ascii(s + i, j - i);
      afterCR = s[j - 1] == '\r';
      i = j;
      continue;
    }
    // One character that is not ASCII (or a byte read as Latin-1).
    size_t length = 0;
    const uint32_t cp = DecodeLenientCharacter(s, n, i, length);
    if (cp < 0x10000) {
      sink.Unit(cp);
    } else {
      sink.Unit(0xD800 + ((cp - 0x10000) >> 10));
      sink.Unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    afterCR = false;
    i += length;
  }
  return i;
}

// What a counting pass read, chunk by chunk, while it stays under `limit` bytes: the writing
// pass takes the same chunks from here instead of reading (and decoding) the text again.
struct ReadRecord {
  explicit ReadRecord(size_t most) : limit(most) {}
  size_t limit;
  bool kept = true;
  std::string bytes;
  std::vector<size_t> sizes;

  void Keep(const unsigned char* chunk, size_t size) {
    if (!kept) return;
    if (bytes.size() + size > limit) {
      kept = false;
      std::string().swap(bytes);
      std::vector<size_t>().swap(sizes);
      return;
    }
    bytes.append(reinterpret_cast<const char*>(chunk), size);
    sizes.push_back(size);
  }

  // A reader that gives the recorded chunks again, in the same sizes, then the end.
  TextChunkReader Replay() const {
    return [this, index = size_t(0), offset = size_t(0)](char* into, size_t size) mutable -> long long {
      if (index == sizes.size()) return 0;
      const size_t n = sizes[index++];
      if (n > size) return -1;
      std::memcpy(into, bytes.data() + offset, n);
      offset += n;
      return static_cast<long long>(n);
    };
  }
};

// Bodies up to this size (UTF-8 bytes) are read and decoded once for both passes.
constexpr size_t kKeptForSecondPass = 1 << 20;

// One pass of `read` over the text, in chunks; the bytes of a character cut by a chunk's end
// wait for the next chunk. False when a read fails. With `record`, what was read is kept.
template <class Sink>
bool ConvertChunks(const TextChunkReader& read, bool crlf, Sink& sink, ReadRecord* record = nullptr) {
  constexpr size_t kChunk = 64 * 1024;
  // One buffer per thread, never cleared: every body passes here twice, and the reads fill
  // what the conversion looks at.
  thread_local const std::unique_ptr<unsigned char[]> kBuffer(new unsigned char[kChunk + 4]);
  unsigned char* const buffer = kBuffer.get();
  size_t carry = 0;
  bool afterCR = false;
  for (;;) {
    const long long got = read(reinterpret_cast<char*>(buffer + carry), kChunk);
    if (got < 0 || static_cast<unsigned long long>(got) > kChunk) return false;
    if (record && got > 0) record->Keep(buffer + carry, static_cast<size_t>(got));
    const size_t n = carry + static_cast<size_t>(got);
    const bool last = got == 0;
    const size_t stop = last ? n : (n > 3 ? n - 3 : 0);
    const size_t done = ConvertSpan(buffer, n, stop, crlf, afterCR, sink);
    carry = n - done;
    if (last) return true;
    std::memmove(buffer, buffer + done, carry);
  }
}

}  // namespace

cvpst::utf16le_text LenientUTF8ToUTF16LE(std::string_view text, bool* nulReplaced) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Counted first, so every page is allocated once at its final size.
  CountingSink count;
  bool afterCR = false;
  ConvertSpan(s, n, n, false, afterCR, count);
  if (nulReplaced && count.nul) *nulReplaced = true;
  PageSink pages(count.total);
  ConvertSpan(s, n, n, false, afterCR, pages);
  cvpst::utf16le_text out;
  pages.Finish(out);
  return out;
}

namespace {

template <class Sink>
void ConvertUnits(const char16_t* u, size_t n, bool crlf, Sink& sink, bool* nulReplaced = nullptr) {
  bool afterCR = false;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = u[i];
    if (c == 0) {
      c = 0xFFFD;
      if (nulReplaced) *nulReplaced = true;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      sink.Unit(c);
      sink.Unit(u[++i]);
      afterCR = false;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (crlf && c == '\n' && !afterCR) sink.Unit('\r');
    sink.Unit(c);
    afterCR = c == '\r';
  }
}

}  // namespace

cvpst::utf16le_text UTF16UnitsToUTF16LE(const char16_t* units, size_t count, bool crlf, bool* nulReplaced) {
  CountingSink counted;
  ConvertUnits(units, count, crlf, counted, nulReplaced);
  PageSink pages(counted.total);
  ConvertUnits(units, count, crlf, pages);
  cvpst::utf16le_text out;
  pages.Finish(out);
  return out;
}

bool LenientUTF8ToUTF16LE(const std::function<bool()>& rewind, const TextChunkReader& read, bool crlf,
                          cvpst::utf16le_text& out) {
  CountingSink count;
  ReadRecord record(kKeptForSecondPass);
  if (!rewind() || !ConvertChunks(read, crlf, count, &record)) return false;
  PageSink pages(count.total);
  if (record.kept) return ConvertChunks(record.Replay(), crlf, pages) && pages.Finish(out);
  return rewind() && ConvertChunks(read, crlf, pages) && pages.Finish(out);
}

bool LenientUTF8ToUTF16LELater(const std::function<bool()>& rewind, const TextChunkReader& read, bool crlf,
                               size_t laterFrom, cvpst::utf16le_text& out, bool* nulReplaced) {
  CountingSink count;
  ReadRecord record(kKeptForSecondPass);
  if (!rewind() || !ConvertChunks(read, crlf, count, &record)) return false;
  if (nulReplaced && count.nul) *nulReplaced = true;
  const size_t total = count.total;
  if (total < laterFrom) {
    PageSink pages(total);
    if (record.kept) return ConvertChunks(record.Replay(), crlf, pages) && pages.Finish(out);
    return rewind() && ConvertChunks(read, crlf, pages) && pages.Finish(out);
  }
  out = cvpst::utf16le_text{};
  out.bytes.size = total;
  out.later = std::make_shared<const cvpst::page_maker>(
      [rewind, read, crlf, total](const std::function<void(std::vector<unsigned char>&&)>& take) {
        PageSink pages(total, &take);
        return rewind() && ConvertChunks(read, crlf, pages) && pages.Finish();
      });
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
