#include "core/runtime/ErrorStream.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "core/text/OutputNaming.h"

namespace CorvaneMIMEEngineCommon {
namespace {
std::atomic<FILE*> g_stream{nullptr};
std::mutex g_mutex;  // keeps lines from interleaving when several threads report
thread_local std::string* t_capture = nullptr;
}  // namespace

ErrorTextCapture::ErrorTextCapture() : previous_(t_capture) { t_capture = &text_; }

ErrorTextCapture::~ErrorTextCapture() { t_capture = previous_; }

FILE* GetErrorStream() {
  FILE* s = g_stream.load();
  return s ? s : stderr;
}

void SetErrorStream(FILE* stream) { g_stream.store(stream); }

void WriteErrorText(std::string_view raw) {
  // The lines name files and quote messages: their control characters never reach a terminal
  // or "Engine Errors.txt" raw.
  std::string text = EscapeControlCharactersUTF8(std::string(raw), ControlEscape::kKeepLines);
  if (text.empty() && !raw.empty()) {
    // Bytes no charset reading took: each one outside printable ASCII shown as "\xNN".
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) {
      if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
        text.push_back(static_cast<char>(c));
      } else {
        text += "\\x";
        text.push_back(kHex[c >> 4]);
        text.push_back(kHex[c & 0xf]);
      }
    }
  }
  if (t_capture) {
    t_capture->append(text);
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  FILE* s = GetErrorStream();
  std::fwrite(text.data(), 1, text.size(), s);
  std::fflush(s);
}

void ErrorPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  WriteErrorText(text);
}

}  // namespace CorvaneMIMEEngineCommon
