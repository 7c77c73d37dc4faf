#include "convert/MailTextCodecs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <ostream>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/io/Coding.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// "=?utf-8?B?...?=" words of at most 75 characters (RFC 2047), split between characters and
// separated by one space, so that the header writer can fold between them.
void AppendEncodedWords(std::string_view utf8, std::string& out) {
  constexpr std::size_t kMaxBytesPerWord = 45;  // 60 base64 characters + 12 of framing
  std::size_t start = 0;
  while (start < utf8.size()) {
    std::size_t end = start;
    while (end < utf8.size()) {
      const std::size_t n = UTF8SequenceLength(utf8, end);
      if (end > start && end + n - start > kMaxBytesPerWord) break;
      end += n;
    }
    if (start > 0) out += ' ';
    out += "=?utf-8?B?";
    out += EncodeBase64(utf8.data() + start, end - start);
    out += "?=";
    start = end;
  }
}

bool IsHeaderUnsafeChar(wchar_t c) { return c > 0x7E || (c < 0x20 && c != L'\t'); }

template <typename Char>
bool LooksLikeEmailAddressImpl(std::basic_string_view<Char> text) {
  const size_t at = text.find(Char('@'));
  return at != text.npos && text.find(Char('.'), at) != text.npos;
}

}  // namespace

std::size_t UTF8SequenceLength(std::string_view data, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(data[i]);
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0xC2 || lead > 0xF4) return 1;
  if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  if (i + length > data.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(data[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 1;
  }
  return length;
}

bool EncodeHeaderWord(std::wstring_view text, bool quote, std::string& out) {
  if (text.empty()) return true;
  bool needsEncoding = false;
  for (wchar_t c : text) needsEncoding = needsEncoding || IsHeaderUnsafeChar(c);
  const std::string utf8 = CorvaneStringUtilities::WStringToUTF8(std::wstring(text));
  if (needsEncoding) {
    AppendEncodedWords(utf8, out);
    return false;
  }
  if (!quote) {
    out += utf8;
    return true;
  }
  out += '"';
  for (char c : utf8) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

bool EncodeHeaderValueInPlace(std::string& value) {
  bool needsEncoding = false;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    needsEncoding = needsEncoding || c >= 0x80 || c == '\r' || c == '\n' || c == 0;
  }
  if (!needsEncoding) return true;
  std::string encoded;
  AppendEncodedWords(value, encoded);
  value.swap(encoded);
  return false;
}

std::string EncodeBase64(const void* data, std::size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const auto v = DecodeBigEndian(p + i, 3);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // The last one or two bytes, padded with zero bits to a group.
  unsigned char tail[3] = {};
  std::copy(p + i, p + length, tail);
  const auto v = DecodeBigEndian(tail, 3);
  if (length - i == 1) {
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// The value of each base64 character; 0x40 for '=', 0x80 for every byte outside the alphabet.
// `group[k]` holds the bits character k of a group of four adds to the three bytes (in memory
// order, as a little-endian word), or bit 24 for a character that is not of the alphabet.
struct Base64Ranks {
  unsigned char rank[256];
  uint32_t group[4][256];
  constexpr Base64Ranks() : rank(), group() {
    for (unsigned char& r : rank) r = 0x80;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) rank[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    rank[static_cast<unsigned char>('=')] = 0x40;
    for (int c = 0; c < 256; ++c) {
      const uint32_t v = rank[c];
      if (v & 0xC0) {
        for (auto& k : group) k[c] = 1u << 24;
        continue;
      }
      group[0][c] = v << 2;
      group[1][c] = (v >> 4) | ((v & 0x0F) << 12);
      group[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      group[3][c] = v << 16;
    }
  }
};
constexpr Base64Ranks kBase64Ranks;

#if defined(__x86_64__)
#define CV_AVX2_TARGET __attribute__((target("avx2")))

// Runs of 32 alphabet characters at a time, 24 bytes out of each, up to the first run that
// holds any other byte (a line end, padding), which is left to the caller; the characters
// taken. A byte is of the alphabet when the masks its two nibbles pick have no bit in common;
// its value is the byte plus an offset picked by its high nibble ('/' apart). Each store is of
// the 24 bytes alone, so decoding in place never writes past the characters already read.
CV_AVX2_TARGET size_t DecodeBase64Runs(const unsigned char* text, size_t length, unsigned char* decoded) {
  const __m256i lowMasks = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                            0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highMasks = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65,
                                           -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Bytes 2, 1, 0 of each 32-bit group (the three bytes in order), twelve per lane.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                         14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t in = 0, out = 0;
  for (; length - in >= 32; in += 32, out += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i low = _mm256_and_si256(chars, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowMasks, low), _mm256_shuffle_epi8(highMasks, high))) break;
    const __m256i offset = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), high));
    const __m256i values = _mm256_add_epi8(chars, offset);
    // Six bits each: pairs into 12 bits, pairs of those into 24, then the bytes in order.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(decoded + out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(decoded + out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return in;
}

#undef CV_AVX2_TARGET

bool CpuHasAVX2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

std::size_t DecodeBase64(const unsigned char* text, std::size_t length, unsigned char* decoded, bool* cut) {
  const unsigned char* rank = kBase64Ranks.rank;
  std::size_t in = 0, out = 0;
  uint32_t saved = 0;
  int held = 0;  // characters of the unfinished group in `saved`
  while (in < length) {
    // Whole groups of four alphabet characters, the bulk of every line.
    if (held == 0) {
#if defined(__x86_64__)
      if (length - in >= 32 && CpuHasAVX2()) {
        const size_t taken = DecodeBase64Runs(text + in, length - in, decoded + out);
        in += taken;
        out += taken / 4 * 3;
      }
#endif
      const auto& group = kBase64Ranks.group;
      while (length - in >= 4) {
        const uint32_t bytes = group[0][text[in]] | group[1][text[in + 1]] | group[2][text[in + 2]] | group[3][text[in + 3]];
        if (bytes >> 24) break;
        // Four bytes stored, three kept: the fourth is room the caller gives, or text already
        // read when decoding in place (out <= in).
        const unsigned char le[4] = {static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8),
                                     static_cast<unsigned char>(bytes >> 16), 0};
        std::memcpy(decoded + out, le, 4);
        in += 4;
        out += 3;
      }
      if (in >= length) break;
    }
    const unsigned r = rank[text[in++]];
    if (r & 0x80) continue;
    if (r == 0x40) {
      if (held == 2) {
        decoded[out++] = static_cast<unsigned char>(saved >> 4);
      } else if (held == 3) {
        decoded[out++] = static_cast<unsigned char>(saved >> 10);
        decoded[out++] = static_cast<unsigned char>(saved >> 2);
      }
      return out;
    }
    saved = (saved << 6) | r;
    if (++held == 4) {
      decoded[out++] = static_cast<unsigned char>(saved >> 16);
      decoded[out++] = static_cast<unsigned char>(saved >> 8);
      decoded[out++] = static_cast<unsigned char>(saved);
      saved = 0;
      held = 0;
    }
  }
  // Cut short: what the last group holds of whole bytes is kept.
  if (held == 2) {
    decoded[out++] = static_cast<unsigned char>(saved >> 4);
  } else if (held == 3) {
    decoded[out++] = static_cast<unsigned char>(saved >> 10);
    decoded[out++] = static_cast<unsigned char>(saved >> 2);
  }
  if (held != 0 && cut) *cut = true;
  return out;
}

namespace {

enum class Base64Line { kBlank, kBase64, kText, kDamage };

// The kind of the line text[b, e) (its line end left out); b and e come back trimmed of blanks.
// Text is words with blanks between them or a line of marks such as "--" or "____"; a line of
// base64 with a stray byte in it is damage.
Base64Line KindOfLine(const char* text, std::size_t& b, std::size_t& e) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  if (e == b) return Base64Line::kBlank;
  std::size_t i = b;
  while (i < e && !(kBase64Ranks.rank[static_cast<unsigned char>(text[i])] & 0xC0)) ++i;
  std::size_t padding = 0;
  while (i < e && text[i] == '=' && padding < 2) ++i, ++padding;
  if (i == e) return Base64Line::kBase64;
  std::size_t alphabet = 0;
  bool blankInside = false;
  for (std::size_t k = b; k < e; ++k) {
    alphabet += !(kBase64Ranks.rank[static_cast<unsigned char>(text[k])] & 0xC0);
    blankInside = blankInside || text[k] == ' ' || text[k] == '\t';
  }
  return blankInside || 2 * alphabet < e - b ? Base64Line::kText : Base64Line::kDamage;
}

}  // namespace

std::size_t Base64EndBeforeFooter(const char* text, std::size_t length) {
  std::size_t start = length > kFooterWindow ? length - kFooterWindow : 0;
  if (start > 0 && text[start - 1] != '\n') {
    const void* feed = std::memchr(text + start, '\n', length - start);
    if (!feed) return 0;
    start = static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1;
  }
  std::size_t runEnd = 0;
  bool whole = true, afterRun = false, footer = false;
  for (std::size_t at = start; at < length;) {
    const void* feed = std::memchr(text + at, '\n', length - at);
    const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : length;
    std::size_t b = at, e = end;
    const Base64Line kind = KindOfLine(text, b, e);
    switch (kind) {
      case Base64Line::kBlank:
        break;
      case Base64Line::kBase64:
        runEnd = end;
        whole = whole && (e - b) % 4 == 0;
        afterRun = footer = false;
        break;
      case Base64Line::kText:
      case Base64Line::kDamage:
        // The first line with text after the last base64 line decides: text begins a footer,
        // damage is damage of the data.
        if (runEnd > 0 && !afterRun) footer = kind == Base64Line::kText;
        afterRun = runEnd > 0;
        break;
    }
    at = end + 1;
  }
  return footer && whole ? runEnd : 0;
}

std::size_t Base64TextLength(const char* text, std::size_t length) {
  const std::size_t sample = std::min<std::size_t>(length, 4096);
  std::size_t lines = 0, base64Lines = 0;
  // The run of base64 lines the text begins with (empty lines inside it allowed): its end, the
  // characters it holds, and whether a line with text that is no base64 ended it.
  std::size_t runEnd = 0, runCharacters = 0, base64AfterRun = 0;
  bool runOpen = true, runEndedByText = false;
  for (std::size_t start = 0; start < sample;) {
    // Every text part said to be base64 is sampled: the line's end is found by memchr.
    const void* feed = std::memchr(text + start, '\n', sample - start);
    const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : sample;
    std::size_t b = start, e = end;
    const Base64Line kind = KindOfLine(text, b, e);
    if (kind != Base64Line::kBlank) {
      ++lines;
      if (kind == Base64Line::kBase64) {
        ++base64Lines;
        if (runOpen) {
          runEnd = end;
          runCharacters += e - b;
        } else {
          ++base64AfterRun;
        }
      } else if (runOpen) {
        runOpen = false;
        runEndedByText = kind == Base64Line::kText;
      }
    }
    start = end + 1;
  }
  // Base64 followed by text that is none (a mailing list's footer, a disclaimer appended on the
  // way): the run decodes whole when it is of whole groups of four; the text after it is left
  // out, as Python's reading leaves it out after the padding.
  const bool footer = !runOpen && runEndedByText && base64AfterRun == 0 && runCharacters >= 8 && runCharacters % 4 == 0;
  if (footer && length == sample) return runEnd;
  if (lines == 0 || 2 * base64Lines >= lines) {
    // A body longer than the sample has its footer at its end, past what the sample saw.
    if (length > sample) {
      const std::size_t end = Base64EndBeforeFooter(text, length);
      if (end > 0) return end;
    }
    return length;
  }
  return footer ? runEnd : 0;
}

bool LooksLikeBase64(const char* text, std::size_t length) {
  return length == 0 || Base64TextLength(text, length) > 0;
}

std::string TextAttachmentCharset(const std::string& stored,
                                  const std::function<std::vector<unsigned char>()>& readBytes, bool& unknown) {
  unknown = false;
  bool token = !stored.empty() && stored.size() <= 64;
  for (char c : stored) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    token = token && (letterOrDigit || c == '-' || c == '_' || c == '.' || c == ':');
  }
  if (token) return stored;
  const std::vector<unsigned char> bytes = readBytes();
  const unsigned char* data = bytes.data();
  const std::size_t length = bytes.size();
  if (length >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) return "utf-16";
  bool ascii = true;
  if (CorvaneStringUtilities::IsValidUTF8(data, length, &ascii)) return ascii ? std::string() : "utf-8";
  unknown = true;
  return {};
}

void WriteBase64Lines(const void* data, std::size_t length, std::ostream& out, std::string_view newline) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; i += 57) {
    if (i > 0) out << newline;
    out << EncodeBase64(p + i, std::min<std::size_t>(57, length - i));
  }
}

void FormatMailboxAddress(const std::wstring& displayName, const std::wstring& emailAddress,
                          const std::wstring& addressType, const std::wstring& smtpAddress,
                          const std::wstring& fallback, std::string& out) {
  if (!displayName.empty()) EncodeHeaderWord(displayName, true, out);
  const std::wstring* address = nullptr;
  if (!emailAddress.empty() && (addressType.empty() || addressType == L"SMTP")) {
    address = &emailAddress;
  } else if (!smtpAddress.empty()) {
    address = &smtpAddress;
  } else if (LooksLikeEmailAddress(fallback.c_str())) {
    address = &fallback;
  } else {
    return;
  }
  if (displayName.empty()) EncodeHeaderWord(*address, true, out);
  out += " <";
  AppendAddressText(*address, out);
  out += '>';
}

void AppendAddressText(std::wstring_view address, std::string& out) {
  // Encoded words are not allowed in an address (RFC 2047 section 5): a non-ASCII address is
  // written in UTF-8 (RFC 6532). Control characters, which no address holds, would break the
  // header line: they are left out.
  std::wstring kept;
  kept.reserve(address.size());
  for (wchar_t c : address)
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) kept += c;
  out += CorvaneStringUtilities::WStringToUTF8(kept);
}

bool LooksLikeEmailAddress(const char* text) { return text && LooksLikeEmailAddressImpl(std::string_view(text)); }
bool LooksLikeEmailAddress(const wchar_t* text) { return text && LooksLikeEmailAddressImpl(std::wstring_view(text)); }
bool LooksLikeEmailAddress(std::wstring_view text) { return LooksLikeEmailAddressImpl(text); }

void QuotedPrintableLines::AppendEscapes(std::string_view bytes, std::string& token) {
  for (char ch : bytes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    token += '=';
    token += kHexDigits[b >> 4];
    token += kHexDigits[b & 15];
  }
}

void QuotedPrintableLines::Put(std::string_view token, std::string& out) {
  constexpr std::size_t kMaxLine = 75;  // plus the '=' of a soft break: 76
  if (column_ > 0 && column_ + token.size() > kMaxLine) {
    out += "=\r\n";
    column_ = 0;
  }
  out += token;
  column_ += token.size();
}

void WriteQuotedPrintable(std::string_view utf8, std::ostream& out) {
  // Trailing CRs are dropped, so the last byte that counts is the last one written.
  std::size_t end = utf8.size();
  while (end > 0 && utf8[end - 1] == '\r') --end;

  std::string text;
  std::string token;
  QuotedPrintableLines lines;
  for (std::size_t i = 0; i < end;) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    std::size_t consumed = 1;
    token.clear();
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      token = "=0D=0A";
    } else if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && i + 1 < end)) {
      token = static_cast<char>(c);
    } else {
      consumed = c >= 0x80 ? UTF8SequenceLength(utf8.substr(0, end), i) : 1;
      QuotedPrintableLines::AppendEscapes(utf8.substr(i, consumed), token);
    }
    lines.Put(token, text);
    i += consumed;
  }
  out << text;
}

void ContentLineTextWriter::Emit(std::string_view token, std::string& out) {
  // Every segment follows a fold's space (the first one too: values are written after
  // "NAME:\r\n "), so 74 bytes keep each physical line within 75.
  constexpr std::size_t kMaxSegment = 74;
  if (fold_ && column_ > 0 && column_ + token.size() > kMaxSegment) {
    out += "\r\n ";
    column_ = 0;
  }
  out += token;
  column_ += token.size();
}

void ContentLineTextWriter::Append(std::string_view utf8, std::string& out) {
  for (std::size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    const bool pairsWithCR = c == '\n' && afterCR_;
    afterCR_ = c == '\r';
    if (pairsWithCR) {
      ++i;  // the LF of a CR LF, whose CR was already written as one line break
    } else if (c == '\r' || c == '\n') {
      Emit("\\n", out);
      ++i;
    } else if (c == ',' || c == ';' || c == '\\') {
      const char escaped[2] = {'\\', c};
      Emit(std::string_view(escaped, 2), out);
      ++i;
    } else {
      const std::size_t n = UTF8SequenceLength(utf8, i);
      Emit(utf8.substr(i, n), out);
      i += n;
    }
  }
}

void AppendContentLineText(std::string_view utf8, bool fold, std::string& out) {
  ContentLineTextWriter(fold).Append(utf8, out);
}

void WriteFoldedContentLines(std::string_view lines, std::ostream& out) {
  constexpr std::size_t kMaxLine = 75;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find("\r\n", start);
    const std::size_t next = end == std::string_view::npos ? lines.size() : end + 2;
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(start, end - start);
    // A continuation segment starts with its fold's space, which counts towards its length.
    for (std::size_t column = 0, i = 0; i < line.size();) {
      const std::size_t n = static_cast<unsigned char>(line[i]) >= 0x80 ? UTF8SequenceLength(line, i) : 1;
      if (column > 0 && column + n > kMaxLine) {
        out << "\r\n ";
        column = 1;
      }
      out.write(line.data() + i, static_cast<std::streamsize>(n));
      column += n;
      i += n;
    }
    out.write(lines.data() + end, static_cast<std::streamsize>(next - end));
    start = next;
  }
}

void EscapeICalendarText(std::wstring_view text, std::string& out) {
  AppendContentLineText(CorvaneStringUtilities::WStringToUTF8(std::wstring(text)), true, out);
}

std::string UnescapeContentLineValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) break;
    out += (value[i] == 'n' || value[i] == 'N') ? '\n' : value[i];
  }
  return out;
}

std::vector<std::string> SplitContentLineValueList(std::string_view value) {
  std::vector<std::string> pieces;
  std::string piece;
  bool escaped = false;
  for (char c : value) {
    if (c == '\\') {
      piece += c;
      escaped = !escaped;
    } else if (c == ';' && !escaped) {
      pieces.push_back(UnescapeContentLineValue(piece));
      piece.clear();
    } else {
      piece += c;
      escaped = false;
    }
  }
  pieces.push_back(UnescapeContentLineValue(piece));
  return pieces;
}

}  // namespace CorvaneMIMEEngineCommon
