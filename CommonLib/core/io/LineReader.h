#pragma once
// Splits a byte stream into lines ending in LF, CR or CR LF (each one terminator, also when
// a CR LF pair is split across two reads); or, for text whose lines end in LF, in LF only (with
// the CRs right before it), any other CR being text of its line. Used by the mbox readers.
#include <cstdint>
#include <memory>
#include <string>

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

  // Whether a CR that no LF follows ends a line (the default) or is text, from the next line on.
  void SetLoneCREndsLine(bool ends) { loneCREndsLine_ = ends; }

  // What ended the line read last (kNone: the input ran out first, or nothing was read yet). A
  // line read while a lone CR is text ends in kLF, whatever CRs stood before its LF.
  enum class LineEnd { kNone, kLF, kCR, kCRLF };
  LineEnd LastLineEnd();

  // The line read last ends earlier than it did: `rest`, its bytes from the terminator that now
  // ends it (a CR) on, is read again before whatever followed it.
  void EndLineEarlier(std::string rest);

 private:
  // Up to `length` bytes: those to read again first, then the input's.
  uint64_t Next(unsigned char* buffer, uint64_t length);
  bool ReadLFLine(const CVDataLock<CVDataStreamOut>& output);
  // The look-ahead in `buf`, with the previous line's terminator dropped; its byte count.
  unsigned TakeLookAhead(unsigned char (&buf)[8]);

  bool loneCREndsLine_ = true;
  CVDataLock<CVDataStreamIn> input_;
  uint64_t lookAhead_ = 0;   // up to 8 input bytes, first byte in the low-order byte
  unsigned lookAheadCount_ = 0;
  std::string reread_;       // bytes read again before the input's next, from rereadAt_
  size_t rereadAt_ = 0;
};

}  // namespace CorvaneMIMEEngineCommon
