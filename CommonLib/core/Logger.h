#pragma once
// The export log: a UTF-8 text file (byte-order mark, one CR LF line per entry) plus the
// in-memory brief report of the entries marked for the user's summary.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/DataStream.h"

namespace CorvaneMIMEEngineCommon {

// Held through shared pointers made from the concrete logger, never destroyed through this.
class ILogger {
 public:
  // toMemory appends the entry to the brief report, toFile to the log file; both may be set.
  virtual void Log(const std::wstring& text, bool toMemory, bool toFile) = 0;
  // The whole log file as one zstd frame in a new memory stream positioned at its end (seek
  // to 0 before reading); empty when the log could not be read or compressed.
  virtual std::shared_ptr<CVDataStreamIn> GetCompressedLog() = 0;
  virtual std::string GetLogFilePath() = 0;
  // The last complete lines within the last `bytes` bytes of the file.
  virtual std::wstring GetLogTail(uint64_t bytes) = 0;

 protected:
  ~ILogger() = default;
};

class CorvaneLogger : public ILogger {
 public:
  // Makes sure the log exists and begins with the byte-order mark. sizeLimit <= 0: no
  // trimming. Raises std::filesystem::filesystem_error when the path cannot be examined.
  CorvaneLogger(const std::string& logPath, bool timestamps, int64_t sizeLimit);
  virtual ~CorvaneLogger() = default;

  void Log(const std::wstring& text, bool toMemory, bool toFile) override;
  std::shared_ptr<CVDataStreamIn> GetCompressedLog() override;
  std::string GetLogFilePath() override { return logPath_; }
  std::wstring GetLogTail(uint64_t bytes) override;

  // Every entry logged to memory, each ending in "\r\n". Read by the owner after the run.
  std::wstring briefReport;

 private:
  void TrimLogFile();

  std::mutex mutex_;
  std::string logPath_;
  bool timestamps_;
  int64_t sizeLimit_;
};

}  // namespace CorvaneMIMEEngineCommon
