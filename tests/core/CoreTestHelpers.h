#pragma once
// Helpers shared by the core tests.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"

namespace cvcoretest {

// Collects what the engine writes to its error stream while it lives.
class CaptureErrors {
 public:
  CaptureErrors() {
    stream_ = open_memstream(&buf_, &len_);
    CorvaneMIMEEngineCommon::SetErrorStream(stream_);
  }
  ~CaptureErrors() {
    CorvaneMIMEEngineCommon::SetErrorStream(nullptr);
    std::fclose(stream_);
    std::free(buf_);
  }
  CaptureErrors(const CaptureErrors&) = delete;
  CaptureErrors& operator=(const CaptureErrors&) = delete;
  std::string Text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }

 private:
  FILE* stream_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

inline std::shared_ptr<CorvaneMIMEEngineCommon::CVMemoryData> MemoryOf(const std::string& bytes) {
  return CorvaneMIMEEngineCommon::MakeMemoryStream(std::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end()));
}

inline std::string BytesOf(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// Deterministic pseudo-random bytes.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Reads a locked-or-not input through a data lock to its end, `step` bytes per Read.
inline std::string ReadAll(const std::shared_ptr<CorvaneMIMEEngineCommon::CVDataStreamIn>& in, size_t step = 4096) {
  auto lock = CorvaneMIMEEngineCommon::MakeDataLock(in);
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    uint64_t n = lock->Read(buf.data(), step);
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

}  // namespace cvcoretest
