#include "core/io/ZStdFilters.h"

#include <zstd.h>

#include <stdexcept>

#include "core/runtime/ErrorStream.h"

namespace CorvaneMIMEEngineCommon {
namespace {
constexpr size_t kStep = 4096;
constexpr int kCompressionLevel = 6;
}  // namespace

// ---- CVDataFilter ----

CVDataFilter::~CVDataFilter() = default;

void CVDataFilter::Lock() {
  std::shared_ptr<CVLockable> lockable = source_;
  auto base = std::make_shared<CVBaseLock>(std::move(lockable));
  // Another user may have moved a shared seekable source since this filter last read it.
  if (auto seekable = std::dynamic_pointer_cast<CVDataSeekable>(source_))
    seekable->Seek(static_cast<int64_t>(consumed_), 0);
  lockedSource_ = std::make_shared<CVDataLock<CVDataStreamIn>>(source_, std::move(base));
}

void CVDataFilter::Unlock() { lockedSource_.reset(); }

uint64_t CVDataFilter::ReadSource(void* buffer, uint64_t length) {
  if (!lockedSource_) return 0;  // read without the lock: nothing to read from
  uint64_t n = (*lockedSource_)->Read(buffer, length);
  consumed_ += n;
  return n;
}

uint64_t CVDataFilter::Read(void* buffer, uint64_t length) { return ReadSource(buffer, length); }

// ---- compression ----

struct ZStdCompressionFilter::State {
  unsigned char input[kStep];
  ZSTD_inBuffer window{nullptr, 0, 0};
  ZSTD_CStream* stream = nullptr;
  bool sourceDone = false;
  ~State() {
    if (stream) ZSTD_freeCStream(stream);
  }
  void End() {
    ZSTD_freeCStream(stream);
    stream = nullptr;
  }
};

ZStdCompressionFilter::ZStdCompressionFilter(std::shared_ptr<CVDataStreamIn> source)
    : CVDataFilter(std::move(source)), state_(std::make_unique<State>()) {
  state_->window.src = state_->input;
  state_->stream = ZSTD_createCStream();
  if (!state_->stream) throw std::runtime_error("Unable to init");
  if (ZSTD_isError(ZSTD_initCStream(state_->stream, kCompressionLevel)))
    throw std::runtime_error("Compression error : cannot create frame header");
  // A content checksum lets any reader tell a damaged copy from a good one.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(state_->stream, ZSTD_c_checksumFlag, 1)))
    throw std::runtime_error("Compression error : cannot create frame header");
}

ZStdCompressionFilter::~ZStdCompressionFilter() = default;

uint64_t ZStdCompressionFilter::Read(void* buffer, uint64_t length) {
  State& s = *state_;
  ZSTD_outBuffer out{buffer, static_cast<size_t>(length), 0};
  while (s.stream && out.pos < out.size) {
    if (s.window.pos == s.window.size && !s.sourceDone) {
      s.window.pos = 0;
      s.window.size = static_cast<size_t>(ReadSource(s.input, kStep));
      s.sourceDone = s.window.size == 0;
    }
    size_t r;
    if (s.window.size == s.window.pos) {
      // Source exhausted: write the frame's epilogue; 0 left to flush means the frame is complete.
      r = ZSTD_endStream(s.stream, &out);
      if (!ZSTD_isError(r) && r == 0) {
        s.End();
        break;
      }
    } else {
      r = ZSTD_compressStream(s.stream, &out, &s.window);
    }
    if (ZSTD_isError(r)) {
      WriteErrorText("ERROR: Compression error : Error compressing asset stream.\n");
      // A broken frame must not pass for a complete one: end the output as failed.
      SetFailed();
      s.End();
      break;
    }
  }
  return out.pos;
}

// ---- decompression ----

struct ZStdDecompressionFilter::State {
  unsigned char input[kStep];
  ZSTD_inBuffer window{nullptr, 0, 0};
  ZSTD_DStream* stream = nullptr;
  ~State() {
    if (stream) ZSTD_freeDStream(stream);
  }
  void End() {
    ZSTD_freeDStream(stream);
    stream = nullptr;
  }
};

ZStdDecompressionFilter::ZStdDecompressionFilter(std::shared_ptr<CVDataStreamIn> source, uint64_t declaredSize)
    : CVDataFilter(std::move(source)), state_(std::make_unique<State>()), declaredSize_(declaredSize) {
  state_->window.src = state_->input;
  state_->stream = ZSTD_createDStream();
  if (!state_->stream) throw std::runtime_error("Unable to init");
  if (ZSTD_isError(ZSTD_initDStream(state_->stream)))
    throw std::runtime_error("Decompression error : cannot create frame header");
}

ZStdDecompressionFilter::~ZStdDecompressionFilter() = default;

uint64_t ZStdDecompressionFilter::Read(void* buffer, uint64_t length) {
  State& s = *state_;
  if (!s.stream || length == 0) return 0;
  ZSTD_outBuffer out{buffer, static_cast<size_t>(length), 0};
  for (;;) {
    size_t r = ZSTD_decompressStream(s.stream, &out, &s.window);
    if (ZSTD_isError(r)) {
      WriteErrorText("ERROR: Decompression error : Error in asset stream.\n");
      // Retrying a damaged frame cannot succeed: end the output, marked as failed.
      SetFailed();
      s.End();
      return out.pos;
    }
    if (r == 0) {  // frame complete and flushed; bytes after it are never read
      s.End();
      return out.pos;
    }
    if (s.window.pos == s.window.size) {
      s.window.pos = 0;
      s.window.size = static_cast<size_t>(ReadSource(s.input, std::min(r, kStep)));
      if (s.window.size == 0) {
        // The source ended inside the frame: what was decoded is only a prefix.
        WriteErrorText("ERROR: Decompression error : Unexpected end of asset stream.\n");
        SetFailed();
        s.End();
        return out.pos;
      }
    }
    if (out.pos == out.size) return out.pos;
  }
}

}  // namespace CorvaneMIMEEngineCommon
