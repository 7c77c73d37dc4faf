#pragma once
// The engine's one diagnostic stream: single lines starting "ERROR: ", flushed at once.
#include <cstdio>
#include <string>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

// Standard error unless replaced (tests redirect it to capture lines).
FILE* GetErrorStream();
void SetErrorStream(FILE* stream);

// Writes the text (callers include "ERROR: " and the line end) with its control characters other
// than line ends and tabs escaped, and flushes.
void WriteErrorText(std::string_view text);

// printf-style form of WriteErrorText.
void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, what this thread writes to the error stream is kept in it instead, so
// work done ahead on another thread can report at the moment its result is used.
class ErrorTextCapture {
 public:
  ErrorTextCapture();
  ~ErrorTextCapture();
  ErrorTextCapture(const ErrorTextCapture&) = delete;
  ErrorTextCapture& operator=(const ErrorTextCapture&) = delete;
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  std::string* previous_;
};

}  // namespace CorvaneMIMEEngineCommon
