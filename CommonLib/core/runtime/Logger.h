#pragma once
// The export log: a UTF-8 text file (byte-order mark, one CR LF line per entry) plus the
// in-memory brief report of the entries marked for the user's summary.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/DataStream.h"

namespace CorvaneMIMEEngineCommon {

// One entry of a batch (ILogger::LogEntries).
struct LogEntry {
  std::wstring text;
  bool toMemory = false;  // to the brief report as well as to the file
};

// Held through shared pointers made from the concrete logger, never destroyed through this.
class ILogger {
 public:
  // toMemory appends the entry to the brief report, toFile to the log file; both may be set.
  virtual void Log(const std::wstring& text, bool toMemory, bool toFile) = 0;
  // Several entries in a row, each to the file and, where its `toMemory` says so, to the brief
  // report, as Log would write them one by one; a file logger checks the log's size limit
  // once, before them, and writes them with one call.
  virtual void LogEntries(const LogEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) Log(entries[i].text, entries[i].toMemory, true);
  }
  // The whole log file as one zstd frame in a new memory stream positioned at its end (seek
  // to 0 before reading); empty when the log could not be read or compressed.
  virtual std::shared_ptr<CVDataStreamIn> GetCompressedLog() = 0;
  // Writes the entries a batching logger still holds (a save begins or ended, a folder ended).
  virtual void Flush() {}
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
  virtual ~CorvaneLogger();
  CorvaneLogger(const CorvaneLogger&) = delete;
  CorvaneLogger& operator=(const CorvaneLogger&) = delete;

  void Log(const std::wstring& text, bool toMemory, bool toFile) override;
  void LogEntries(const LogEntry* entries, size_t count) override;
  std::shared_ptr<CVDataStreamIn> GetCompressedLog() override;
  std::string GetLogFilePath() override { return logPath_; }
  std::wstring GetLogTail(uint64_t bytes) override;
  void Flush() override;
  // Batched (an export run): entries meant for the file are held and written together, with
  // one look at the log's path, once they are 100 ms old or 64 KiB long, at Flush, and before
  // the file is read, checked or closed. Not batched (the default): each call writes its
  // entries before it returns.
  void SetBatched(bool batched);

  // Every entry logged to memory, each ending in "\r\n": the brief report as built so far.
  std::wstring BriefReport();
  // The same, handed to the owner after the run; the logger keeps none of it.
  std::wstring TakeBriefReport();
  // The bytes held for the brief report while it is built.
  size_t BriefReportCapacity();

  // The first failure to write the log file ("PATH: the system's reason", or that the log was
  // removed or replaced during the run), or "" when every entry meant for the file reached it.
  // A log cut short must not pass for a whole one.
  std::string GetWriteFailure();
  // Looks once more that the file at the log's path is the one the entries went to (after the
  // last entry): a log removed or replaced after it is a write failure too.
  void CheckLogFile();

 private:
  // Log and LogEntries: entry i is textOf(i), to the brief report when toMemoryOf(i).
  template <class TextOf, class ToMemoryOf>
  void WriteEntries(size_t count, TextOf textOf, ToMemoryOf toMemoryOf, bool toFile);
  // Writes what is held; called with the mutex held.
  void FlushLocked();
  void TrimLogFile();
  // Makes sure logFd_ is open on the file now at logPath_ (creating it when missing) and
  // gives its size; false when the log cannot be opened or the path is no regular file (a
  // link, a FIFO, a device put there during the run).
  bool OpenLogFile(uint64_t& size);
  void CloseLogFile();
  void NoteWriteFailure(int error);
  void NoteOpenFailure();

  std::mutex mutex_;
  // The brief report as UTF-8, the very bytes its lines would have in the log file: a run of
  // thousands of folders logs megabytes of it, mostly ASCII, a quarter of a wide string.
  std::string brief_;
  // Kept open across entries (appending), so a line costs one write and no open and close;
  // reopened when the path names another file (the log was trimmed, removed or replaced). A log
  // removed or replaced behind the logger's back is a write failure: the file at the path then
  // begins with a line that says it continues the one lost.
  int logFd_ = -1;
  uint64_t logDevice_ = 0;
  uint64_t logInode_ = 0;
  std::string logPath_;
  std::string writeFailure_;
  std::string openFailure_;  // why the last open failed
  // "removed" or "replaced" once the log was found gone, until a file at its path takes the
  // line that says so.
  std::string lost_;
  bool timestamps_;
  int64_t sizeLimit_;
  bool batched_ = false;
  // The entries meant for the file and not written yet, and when the first of them came.
  std::string pending_;
  std::chrono::steady_clock::time_point pendingSince_;
};

}  // namespace CorvaneMIMEEngineCommon
