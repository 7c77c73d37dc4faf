#include "core/runtime/ErrorStream.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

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

void WriteErrorText(std::string_view text) {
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
