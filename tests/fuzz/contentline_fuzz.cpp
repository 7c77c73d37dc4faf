// Fuzz target: the content-line tokenizer (both unfolding modes, fed whole and in two pieces),
// the iCalendar and vCard parsers and their contact and event views, and the one reader of the
// objects of card and calendar files (SplitCalendar, CloseCards) over the text as files give it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/ContentLineParser.h"
#include "formats/ContentLineFile.h"
#include "formats/ContentLineParsers.h"
#include "formats/ICSEventView.h"
#include "core/runtime/ErrorStream.h"
#include "formats/VCFContactView.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Checks what every callback hands over: a terminated parameter array of terminated strings.
struct Checker {
  size_t properties = 0;
  size_t valueBytes = 0;
  static void Property(void* self, const char* name, char** params) {
    if (!name || !params) std::abort();
    size_t total = std::strlen(name);
    for (char** p = params; p[0]; p += 2) total += std::strlen(p[0]) + (p[1] ? std::strlen(p[1]) : 0);
    static_cast<Checker*>(self)->properties += total + 1;
  }
  static void Value(void* self, const char* bytes, int length) {
    if (bytes && length <= 0) std::abort();
    if (!bytes && length != 0) std::abort();
    if (bytes) {
      volatile char sink = bytes[0] ^ bytes[length - 1];
      (void)sink;
      static_cast<Checker*>(self)->valueBytes += static_cast<size_t>(length);
    }
  }
};

void Tokenize(const uint8_t* data, size_t size, int keepsSpace, size_t split) {
  Checker checker;
  ContentLineParser* p = content_line_parser_new(nullptr);
  if (!p) return;
  content_line_parser_set_user_data(p, &checker);
  content_line_parser_set_property_callback(p, &Checker::Property);
  content_line_parser_set_value_callback(p, &Checker::Value);
  content_line_parser_set_fold_keeps_space(p, keepsSpace);
  if (content_line_parser_parse(p, data, static_cast<int>(split), 0)) {
    content_line_parser_parse(p, data + split, static_cast<int>(size - split), 1);
  }
  content_line_parser_free(p);
}

// The text with every line end CR LF, as ReadContentLineFile hands files on.
std::string WithCRLF(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size + size / 8 + 2);
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') text += "\r\n";
    else text += c;
  }
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines before a BEGIN are reported on the error stream; keep the run's output quiet.
  static const bool quiet = [] {
    if (std::FILE* sink = std::fopen("/dev/null", "w")) SetErrorStream(sink);
    return true;
  }();
  (void)quiet;
  if (size > (1u << 20)) return 0;
  const size_t split = size ? data[0] % (size + 1) : 0;
  Tokenize(data, size, 0, size);
  Tokenize(data, size, 1, split);

  ICSToCalendarEventViewConverter event;
  event.ParseBytes(data, size);
  VCFToContactViewConverter contact;
  contact.ParseBytes(data, size);

  std::string text = WithCRLF(data, size);
  const CalendarParts parts = SplitCalendar(text);
  for (const CalendarObject& o : parts.objects)
    if (!o.components.empty() && o.components.compare(o.components.size() - 2, 2, "\r\n") != 0) std::abort();
  std::string repairs;
  CloseCards(text, repairs);
  if (!text.empty() && text.compare(text.size() - 2, 2, "\r\n") != 0) std::abort();
  return 0;
}
