// The content-line tokenizer: a byte-at-a-time state machine over one growable line buffer.
#include "formats/ContentLineParser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text/Base64Digit.h"
#include "core/text/HexDigit.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// isspace of the POSIX locale; bytes of 0x80 and above are never white space.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The two characters of a quoted-printable escape read as "%X" reads them: leading white space
// skipped, digits up to the first non-digit, 0 when there is none.
unsigned char QuotedPrintableByte(const unsigned char* digits) {
  int i = 0;
  while (i < 2 && IsSpace(digits[i])) ++i;
  unsigned value = 0;
  for (; i < 2 && HexDigitValue(digits[i]) >= 0; ++i) value = value * 16 + static_cast<unsigned>(HexDigitValue(digits[i]));
  return static_cast<unsigned char>(value & 0xFF);
}

// Pointers in `params` hold byte offsets while a line is read.
char* OffsetEntry(int32_t offset) { return reinterpret_cast<char*>(static_cast<std::uintptr_t>(offset)); }
int32_t EntryOffset(char* entry) { return static_cast<int32_t>(reinterpret_cast<std::uintptr_t>(entry)); }

// Appends one byte. The buffer grows geometrically so that a large value (a photo) costs
// linear time; a line may not reach 2 GiB. On failure the buffer is released and 0 returned.
int PushByte(ContentLineParser* p, unsigned char c) {
  if (p->length >= p->capacity) {
    if (p->length > INT32_MAX - 128) {
      std::free(p->bytes);
      p->bytes = nullptr;
      p->capacity = p->length = 0;
      return 0;
    }
    int64_t wanted = static_cast<int64_t>(p->length) + 128;
    if (p->capacity >= 1024) wanted = static_cast<int64_t>(p->capacity) * 2;
    if (wanted > INT32_MAX) wanted = INT32_MAX;
    char* grown = static_cast<char*>(std::realloc(p->bytes, static_cast<size_t>(wanted)));
    if (!grown) {
      std::free(p->bytes);
      p->bytes = nullptr;
      p->capacity = p->length = 0;
      return 0;
    }
    p->bytes = grown;
    p->capacity = static_cast<int32_t>(wanted);
  }
  p->bytes[p->length++] = static_cast<char>(c);
  return 1;
}

// Room for `pairs` parameter pairs. The array grows geometrically, so that a line with a
// great many parameters costs linear time.
int ReserveParams(ContentLineParser* p, int32_t pairs) {
  if (pairs <= p->param_capacity) return 1;
  if (pairs > INT32_MAX / 4) return 0;
  if (pairs < p->param_capacity * 2 && p->param_capacity * 2 <= INT32_MAX / 4) pairs = p->param_capacity * 2;
  if (pairs < 8) pairs = 8;
  void* grown = std::realloc(p->params, static_cast<size_t>(pairs) * 2 * sizeof(char*));
  if (!grown) return 0;
  p->params = static_cast<char**>(grown);
  p->param_capacity = pairs;
  return 1;
}

// A new pair {name offset = length, no value}.
int AddParam(ContentLineParser* p) {
  if (!ReserveParams(p, p->param_count + 1)) return 0;
  p->params[2 * p->param_count] = OffsetEntry(p->length);
  p->params[2 * p->param_count + 1] = nullptr;
  ++p->param_count;
  return 1;
}

int EncodingOf(const char* text) {
  if (content_line_equals_no_case(text, "QUOTED-PRINTABLE")) return kContentLineEncodingQuotedPrintable;
  if (content_line_equals_no_case(text, "BASE64")) return kContentLineEncodingBase64;
  if (content_line_equals_no_case(text, "8BIT")) return kContentLineEncoding8Bit;
  return -1;
}

// End of the name and parameters: hands them to the property callback. A line whose
// parameter array cannot be completed is refused rather than delivered broken.
int EndName(ContentLineParser* p) {
  if (p->property_callback) {
    if (!PushByte(p, 0) || !ReserveParams(p, p->param_count + 1)) {
      content_line_parser_reset(p);
      return 0;
    }
    for (int32_t i = 0; i < p->param_count; ++i) {
      p->params[2 * i] = p->bytes + EntryOffset(p->params[2 * i]);
      int32_t valueOffset = EntryOffset(p->params[2 * i + 1]);
      p->params[2 * i + 1] = valueOffset == 0 ? nullptr : p->bytes + valueOffset;
    }
    for (int32_t i = 0; i < p->param_count; ++i) {
      const char* name = p->params[2 * i];
      const char* value = p->params[2 * i + 1];
      int found = -1;
      if (content_line_equals_no_case(name, "ENCODING")) {
        if (value) {
          found = EncodingOf(value);
          // vCard 3.0 names base64 "b" (RFC 2426); only as the ENCODING value, never bare.
          if (found < 0 && content_line_equals_no_case(value, "B")) found = kContentLineEncodingBase64;
        }
      } else {
        found = EncodingOf(name);  // vCard 2.1 bare form: 'TEL;QUOTED-PRINTABLE:'
      }
      if (found >= 0) p->encoding = found;
    }
    p->params[2 * p->param_count] = nullptr;
    p->params[2 * p->param_count + 1] = nullptr;
    p->property_callback(p->user_data, p->bytes, p->params);
  }
  p->length = 0;
  p->state = 5;
  return 1;
}

// Decodes a full base64 group; 0 when a character is outside the alphabet.
int DecodeBase64Group(ContentLineParser* p) {
  const unsigned char* g = p->decode_buffer;
  int a = Base64DigitValue(g[0]), b = Base64DigitValue(g[1]);
  if (a < 0 || b < 0) return 0;
  if (!PushByte(p, static_cast<unsigned char>((a << 2 | b >> 4) & 0xFF))) return 0;
  if (g[2] != '=') {
    int c = Base64DigitValue(g[2]);
    if (c < 0) return 0;
    if (!PushByte(p, static_cast<unsigned char>((b << 4 | c >> 2) & 0xFF))) return 0;
    if (g[3] != '=') {
      int d = Base64DigitValue(g[3]);
      if (d < 0) return 0;
      if (!PushByte(p, static_cast<unsigned char>((c << 6 | d) & 0xFF))) return 0;
    }
  }
  std::memset(p->decode_buffer, 0, sizeof p->decode_buffer);
  p->decode_length = 0;
  return 1;
}

int ValueByte(ContentLineParser* p, unsigned char c) {
  if (p->skip_leading_space) {
    if (IsSpace(c)) return 1;
    p->skip_leading_space = 0;
  }
  if (!p->value_callback) return 1;
  switch (p->encoding) {
    case kContentLineEncodingQuotedPrintable:
      if (p->qp_pending) {
        if (p->decode_length == 0) {
          p->decode_buffer[0] = c;
          p->decode_length = 1;
          return 1;
        }
        p->decode_buffer[1] = c;
        p->decode_buffer[2] = 0;
        p->qp_pending = 0;
        p->decode_length = 0;
        return PushByte(p, QuotedPrintableByte(p->decode_buffer));
      }
      if (c == '=') {
        p->qp_pending = 1;
        std::memset(p->decode_buffer, 0, sizeof p->decode_buffer);
        p->decode_length = 0;
        return 1;
      }
      return PushByte(p, c);
    case kContentLineEncodingBase64:
      if (IsSpace(c)) return 1;
      p->decode_buffer[p->decode_length++] = c;
      if (p->decode_length < 4) return 1;
      return DecodeBase64Group(p);
    default:
      return PushByte(p, c);
  }
}

int EndValueLine(ContentLineParser* p) {
  if (!p->value_callback) {
    content_line_parser_reset(p);
    return 1;
  }
  if (p->encoding == kContentLineEncodingQuotedPrintable && p->qp_pending) {
    // Soft line break: the value goes on in the next line.
    p->qp_pending = 0;
    p->decode_length = 0;
    return 1;
  }
  if (p->encoding == kContentLineEncodingBase64 && p->decode_length > 0) {
    if (p->decode_length == 1) return 0;  // a lone character cannot be completed
    while (p->decode_length < 4) p->decode_buffer[p->decode_length++] = '=';
    if (!DecodeBase64Group(p)) return 0;
  }
  if (p->length > 0) p->value_callback(p->user_data, p->bytes, p->length);
  p->value_callback(p->user_data, nullptr, 0);
  content_line_parser_reset(p);
  return 1;
}

// The character machine: 1 accept, 0 reject.
int FeedChar(ContentLineParser* p, unsigned char c) {
  switch (p->state) {
    case 0:
      if (c == '\n') {
        content_line_parser_reset(p);
        return 1;
      }
      if (c == ':') return EndName(p);
      if (c == ';') {
        if (!PushByte(p, 0)) return 0;
        p->state = 1;
        return 1;
      }
      if (IsSpace(c)) return 1;
      return PushByte(p, c);
    case 1:
      if (c == ':') {
        content_line_parser_reset(p);
        return 0;
      }
      if (IsSpace(c)) return 1;
      if (!AddParam(p)) return 0;
      p->state = 2;
      return PushByte(p, c);
    case 2:
      if (c == ':') return EndName(p);
      if (c == ';') {
        if (!PushByte(p, 0)) return 0;
        p->state = 1;
        return 1;
      }
      if (c == '=') {
        if (!PushByte(p, 0)) return 0;
        p->state = 3;
        return 1;
      }
      if (IsSpace(c)) return 1;
      return PushByte(p, c);
    case 3:
      if (c == ':' || c == ';') {
        // An empty value ('X-TITLE=:', written by Apple Calendar) is allowed by RFC 5545 and
        // RFC 6350; refusing it would drop the rest of the file.
        p->params[2 * p->param_count - 1] = OffsetEntry(p->length);
        p->state = 4;
        return FeedChar(p, c);
      }
      if (IsSpace(c)) return 1;
      p->params[2 * p->param_count - 1] = OffsetEntry(p->length);
      p->state = 4;
      if (c == '"') {
        // RFC 5545/6350 quoted-string: the quotes delimit, they are not part of the value.
        // An empty quoted value still counts as a value: keep its offset distinct from "none".
        p->quoted = 1;
        return 1;
      }
      return PushByte(p, c);
    case 4:
      if (p->quoted) {
        if (c == '"') {
          p->quoted = 0;
          return 1;
        }
        if (c == '\n') {  // an unclosed quote ends with its physical line
          p->quoted = 0;
          return 1;
        }
        if (c == '\r') return 1;
        return PushByte(p, c);
      }
      if (c == ':') return EndName(p);
      if (c == ';') {
        if (p->escape_pending) {
          p->escape_pending = 0;
          return PushByte(p, ';');
        }
        if (!PushByte(p, 0)) return 0;
        p->state = 1;
        return 1;
      }
      if (IsSpace(c)) return 1;
      if (c == '\\') {
        if (p->escape_pending) {
          p->escape_pending = 0;
          return PushByte(p, '\\');
        }
        p->escape_pending = 1;
        return 1;
      }
      if (c == '"') {
        p->quoted = 1;
        return 1;
      }
      p->escape_pending = 0;
      return PushByte(p, c);
    default:
      if (c == '\r') return 1;
      if (c == '\n') return EndValueLine(p);
      return ValueByte(p, c);
  }
}

bool IsBase64Text(unsigned char c) {
  return Base64DigitValue(c) >= 0 || c == '=' || c == '\r' || c == ' ' || c == '\t';
}

// Some vCard 2.1 writers continue a base64 value on lines that do not start with white space
// and end it with a blank line. Such a line holds base64 text only; a property line always
// holds a ':' and so never looks like one.
bool IsBareBase64Continuation(const unsigned char* from, const unsigned char* end, bool final) {
  const unsigned char* q = from;
  for (; q < end && *q != '\n'; ++q) {
    if (!IsBase64Text(*q)) return false;
  }
  return q < end || final;
}

}  // namespace

ContentLineParser* content_line_parser_new(void*) {
  auto* p = static_cast<ContentLineParser*>(std::calloc(1, sizeof(ContentLineParser)));
  if (!p) return nullptr;
  p->at_line_start = 1;
  content_line_parser_reset(p);
  return p;
}

void content_line_parser_set_user_data(ContentLineParser* parser, void* userData) { parser->user_data = userData; }

void content_line_parser_set_property_callback(ContentLineParser* parser, ContentLinePropertyCallback callback) {
  parser->property_callback = callback;
}

void content_line_parser_set_value_callback(ContentLineParser* parser, ContentLineValueCallback callback) {
  parser->value_callback = callback;
}

void content_line_parser_set_fold_keeps_space(ContentLineParser* parser, int keepsSpace) {
  parser->fold_keeps_space = keepsSpace ? 1 : 0;
}

void content_line_parser_reset(ContentLineParser* p) {
  p->length = 0;
  p->state = 0;
  if (p->capacity > 1024) {
    std::free(p->bytes);
    p->bytes = nullptr;
    p->capacity = 0;
  }
  p->skip_leading_space = 1;
  p->param_count = 0;
  p->escape_pending = 0;
  p->encoding = kContentLineEncodingNone;
  p->qp_pending = 0;
  std::memset(p->decode_buffer, 0, sizeof p->decode_buffer);
  p->decode_length = 0;
  p->quoted = 0;
}

int content_line_parser_parse(ContentLineParser* p, const void* data, int length, int final) {
  if (length < 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const unsigned char* end = bytes + length;
  for (const unsigned char* at = bytes; at < end; ++at) {
    const unsigned char c = *at;
    if (p->at_line_start) {
      if (c == '\n') {
        // A blank line ends a value line. Inside a name or parameter section it is dropped:
        // Mozilla Calendar writes 'VERSION', a blank line, then ' :2.0'.
        if (p->state == 5) {
          if (!FeedChar(p, '\n')) return 0;
          content_line_parser_reset(p);
        }
        continue;
      }
      if (p->fold_pending) {
        p->at_line_start = 0;
        if (p->encoding == kContentLineEncodingQuotedPrintable) p->qp_pending = 0;
        // RFC 5545/6350 remove the line end and the one white-space byte; RFC 822 folding
        // (vCard 2.1) keeps that byte as part of the text.
        if (p->fold_keeps_space && !FeedChar(p, p->fold_byte)) return 0;
      } else if (IsSpace(c)) {
        p->fold_pending = 1;
        p->fold_byte = c;
        continue;
      } else if (p->state == 5 && p->encoding == kContentLineEncodingBase64 &&
                 IsBareBase64Continuation(at, end, final != 0)) {
        p->at_line_start = 0;
      } else {
        p->at_line_start = 0;
        if (!FeedChar(p, '\n')) return 0;
      }
    } else if (c == '\n') {
      p->at_line_start = 1;
      p->fold_pending = 0;
      continue;
    }
    if (!FeedChar(p, c)) return 0;
  }
  if (final) {
    if (!FeedChar(p, '\n')) return 0;
    // The next text starts a new line.
    p->at_line_start = 1;
    p->fold_pending = 0;
  }
  return 1;
}

bool content_line_equals_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

void content_line_parser_free(ContentLineParser* parser) {
  if (!parser) return;
  std::free(parser->bytes);
  std::free(parser->params);
  std::free(parser);
}

}  // namespace CorvaneMIMEEngineCommon
