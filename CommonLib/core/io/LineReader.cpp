#include "core/io/LineReader.h"

#include "core/io/Coding.h"

namespace CorvaneMIMEEngineCommon {
namespace {
constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The bytes of a word, first byte in the low-order byte (independent of the host's order).
uint64_t Pack(const unsigned char* b, unsigned n) { return DecodeLittleEndian(b, n); }
void Unpack(uint64_t w, unsigned char* b, unsigned n) { EncodeLittleEndian(b, n, w); }

// Marks (0x80) every byte of w equal to c; exact, no false positives.
uint64_t MatchBytes(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return ~(((x & ~kHighs) + ~kHighs) | x | ~kHighs);
}

// Index of the first CR or LF among the first n bytes of w, or n when there is none.
unsigned FindTerminator(uint64_t w, unsigned n) {
  uint64_t hits = MatchBytes(w, CR) | MatchBytes(w, LF);
  if (n < 8) hits &= (uint64_t{1} << (8 * n)) - 1;  // only the bytes just held count
  if (!hits) return n;
  // Narrow by halves: first 4 bytes, then 2, then 1.
  unsigned k = 0;
  if (!(hits & 0xFFFFFFFFULL)) { k += 4; hits >>= 32; }
  if (!(hits & 0xFFFFULL)) { k += 2; hits >>= 16; }
  if (!(hits & 0xFFULL)) { k += 1; }
  return k;
}
}  // namespace

CVLineReader::CVLineReader(std::shared_ptr<CVDataStreamIn> input) : input_(MakeDataLock(std::move(input))) {}

bool CVLineReader::ReadLine(const CVDataLock<CVDataStreamOut>& output) {
  unsigned char buf[8];
  unsigned n = lookAheadCount_;
  Unpack(lookAhead_, buf, n);
  const bool carried = n > 0;
  // Refill before dropping the previous terminator, so a CR LF split across reads counts once.
  if (n < 8) n += static_cast<unsigned>(input_->Read(buf + n, 8 - n));
  if (carried) {
    unsigned drop = (n >= 2 && buf[0] == CR && buf[1] == LF) ? 2 : 1;
    for (unsigned i = drop; i < n; ++i) buf[i - drop] = buf[i];
    n -= drop;
    if (n == 0) n = static_cast<unsigned>(input_->Read(buf, 8));
  }
  uint64_t word = Pack(buf, n);
  unsigned k = 0;
  while (n > 0 && (k = FindTerminator(word, n)) == n) {
    output->Write(buf, n);
    n = static_cast<unsigned>(input_->Read(buf, 8));
    word = Pack(buf, n);
  }
  if (n == 0) {
    lookAhead_ = 0;
    lookAheadCount_ = 0;
    return false;
  }
  if (k > 0) output->Write(buf, k);
  lookAhead_ = word >> (8 * k);
  lookAheadCount_ = n - k;
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
