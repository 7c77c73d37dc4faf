#pragma once
// The content-line tokenizer of vCard and iCalendar text: a push parser over one heap record
// that cuts 'NAME;PARAM=VALUE;...:value' lines into a property callback (name and parameters)
// and value callbacks (decoded bytes, then one NULL end call). Standard library only.
#include <cstdint>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

// Parameters as the property callback sees them: pairs of (name, value) NUL-terminated strings,
// ended by a pair of NULLs; a parameter written without "=" has a NULL value. Valid only during
// the callback.
using ContentLinePropertyCallback = void (*)(void* userData, const char* name, char** params);
// Value bytes of a line, then (userData, NULL, 0) once at its end.
using ContentLineValueCallback = void (*)(void* userData, const char* bytes, int length);

enum ContentLineEncoding : int32_t {
  kContentLineEncodingNone = 0,
  kContentLineEncodingQuotedPrintable = 1,
  kContentLineEncodingBase64 = 2,
  kContentLineEncoding8Bit = 3,
};

struct ContentLineParser {
  uint32_t at_line_start;     // the last byte fed was a line feed
  int32_t fold_pending;       // white space followed that line feed: a continuation
  char* bytes;                // the current line's name and parameters, later its value
  int32_t capacity;
  int32_t length;
  uint32_t state;             // 0 name, 1 parameter start, 2 parameter name,
                              // 3 parameter-value start, 4 parameter value, 5 value
  uint32_t skip_leading_space;
  char** params;              // pairs (name, value): offsets into `bytes` while reading
  int32_t param_count;
  int32_t escape_pending;
  int32_t encoding;           // ContentLineEncoding
  uint32_t qp_pending;
  unsigned char decode_buffer[4];
  int32_t decode_length;
  void* user_data;
  ContentLinePropertyCallback property_callback;
  ContentLineValueCallback value_callback;
  // Pairs allocated in `params` (the terminating pair needs one beyond `param_count`).
  int32_t param_capacity;
  // Inside a double-quoted parameter value: ':', ';' and white space are text there.
  int32_t quoted;
  // 1 for text folded the RFC 822 way (vCard 2.1, vCalendar 1.0): the white space that
  // starts a continuation line is kept. 0 (RFC 5545/6350): it is removed with the line end.
  int32_t fold_keeps_space;
  unsigned char fold_byte;    // the white-space byte that started the continuation
};

// A new record (the argument is ignored), or NULL when memory runs out.
ContentLineParser* content_line_parser_new(void* unused);
void content_line_parser_set_user_data(ContentLineParser* parser, void* userData);
void content_line_parser_set_property_callback(ContentLineParser* parser, ContentLinePropertyCallback callback);
void content_line_parser_set_value_callback(ContentLineParser* parser, ContentLineValueCallback callback);
// Chooses how continuation lines are unfolded (see `fold_keeps_space`); may change between lines.
void content_line_parser_set_fold_keeps_space(ContentLineParser* parser, int keepsSpace);
// Feeds `length` bytes; with `final` the last line is ended too. 1 when every byte was accepted,
// 0 at the first rejected byte (the rest is not read) and for a negative length.
int content_line_parser_parse(ContentLineParser* parser, const void* bytes, int length, int final);
// Prepares for the next line.
void content_line_parser_reset(ContentLineParser* parser);
void content_line_parser_free(ContentLineParser* parser);

// ASCII letters compared without regard to case (names of properties, parameters, components).
bool content_line_equals_no_case(std::string_view a, std::string_view b);

}  // namespace CorvaneMIMEEngineCommon
