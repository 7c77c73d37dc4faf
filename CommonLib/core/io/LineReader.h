#pragma once
// Splits a byte stream into lines ending in LF, CR or CR LF (each one terminator, also when
// a CR LF pair is split across two reads). Used by the mbox readers.
#include <cstdint>
#include <memory>

#include "core/io/DataStream.h"

namespace CorvaneMIMEEngineCommon {

class CVLineReader {
 public:
  // Locks the input for the reader's whole life; the caller must not lock it again meanwhile.
  explicit CVLineReader(std::shared_ptr<CVDataStreamIn> input);

  // Writes the next line, without its terminator, to the output's target. True when a
  // terminator ended the line; false when the input ran out first (the bytes of an
  // unterminated last line have then still been written).
  bool ReadLine(const CVDataLock<CVDataStreamOut>& output);

 private:
  CVDataLock<CVDataStreamIn> input_;
  uint64_t lookAhead_ = 0;   // up to 8 input bytes, first byte in the low-order byte
  unsigned lookAheadCount_ = 0;
};

}  // namespace CorvaneMIMEEngineCommon
