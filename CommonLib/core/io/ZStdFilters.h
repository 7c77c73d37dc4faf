#pragma once
// Read-only data objects that transform what they read from a source: one zstd frame out of
// plain bytes, or plain bytes out of one zstd frame. zstd itself stays out of this header.
#include <cstdint>
#include <memory>

#include "core/io/DataStream.h"

namespace CorvaneMIMEEngineCommon {

// Owns the source and its locking: locking a filter locks its source (and puts a seekable
// source back where this filter stopped reading); reads are valid only while locked.
class CVDataFilter : public CVDataStreamIn {
 public:
  explicit CVDataFilter(std::shared_ptr<CVDataStreamIn> source) : source_(std::move(source)) {}
  ~CVDataFilter() override;
  CVDataFilter(const CVDataFilter&) = delete;
  CVDataFilter& operator=(const CVDataFilter&) = delete;

  void Lock() override;
  void Unlock() override;
  uint64_t GetSize() override { return source_->GetSize(); }
  uint64_t Read(void* buffer, uint64_t length) override;
  // True after a damaged or unreadable source, or after the filter itself failed.
  bool ReadFailed() const override { return failed_ || source_->ReadFailed(); }

 protected:
  // Reads from the locked source and counts what was consumed.
  uint64_t ReadSource(void* buffer, uint64_t length);
  void SetFailed() { failed_ = true; }

 private:
  std::shared_ptr<CVDataStreamIn> source_;
  std::shared_ptr<CVDataLock<CVDataStreamIn>> lockedSource_;
  uint64_t consumed_ = 0;
  bool failed_ = false;
};

// Turns its source into one zstd frame (level 6) while it is read. GetSize answers 0.
// Raises std::runtime_error "Unable to init" or "Compression error : cannot create frame
// header" when zstd cannot be set up.
class ZStdCompressionFilter : public CVDataFilter {
 public:
  explicit ZStdCompressionFilter(std::shared_ptr<CVDataStreamIn> source);
  ~ZStdCompressionFilter() override;
  uint64_t GetSize() override { return 0; }
  uint64_t Read(void* buffer, uint64_t length) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Turns the first zstd frame of its source back into plain bytes. GetSize answers the
// declared size. A corrupt or truncated frame writes an "ERROR: " line, ends the output and
// makes ReadFailed true. Raises std::runtime_error "Unable to init" or "Decompression error :
// cannot create frame header" when zstd cannot be set up.
class ZStdDecompressionFilter : public CVDataFilter {
 public:
  ZStdDecompressionFilter(std::shared_ptr<CVDataStreamIn> source, uint64_t declaredSize);
  ~ZStdDecompressionFilter() override;
  uint64_t GetSize() override { return declaredSize_; }
  uint64_t Read(void* buffer, uint64_t length) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t declaredSize_;
};

}  // namespace CorvaneMIMEEngineCommon
