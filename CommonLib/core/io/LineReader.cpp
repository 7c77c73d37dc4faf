#include "core/io/LineReader.h"

#include <algorithm>
#include <cstring>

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

uint64_t CVLineReader::Next(unsigned char* buffer, uint64_t length) {
  if (rereadAt_ >= reread_.size()) return input_->Read(buffer, length);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, reread_.size() - rereadAt_));
  std::memcpy(buffer, reread_.data() + rereadAt_, n);
  rereadAt_ += n;
  if (rereadAt_ == reread_.size()) {
    reread_.clear();
    rereadAt_ = 0;
  }
  return n;
}

void CVLineReader::EndLineEarlier(std::string rest) {
  unsigned char buf[8];
  Unpack(lookAhead_, buf, lookAheadCount_);
  rest.append(reinterpret_cast<const char*>(buf), lookAheadCount_);
  rest.append(reread_, rereadAt_);
  reread_ = std::move(rest);
  rereadAt_ = 0;
  lookAheadCount_ = static_cast<unsigned>(Next(buf, 8));
  lookAhead_ = Pack(buf, lookAheadCount_);
}

unsigned CVLineReader::TakeLookAhead(unsigned char (&buf)[8]) {
  unsigned n = lookAheadCount_;
  Unpack(lookAhead_, buf, n);
  const bool carried = n > 0;
  // Refill before dropping the previous terminator, so a CR LF split across reads counts once.
  if (n < 8) n += static_cast<unsigned>(Next(buf + n, 8 - n));
  if (carried) {
    unsigned drop = (n >= 2 && buf[0] == CR && buf[1] == LF) ? 2 : 1;
    for (unsigned i = drop; i < n; ++i) buf[i - drop] = buf[i];
    n -= drop;
    if (n == 0) n = static_cast<unsigned>(Next(buf, 8));
  }
  return n;
}

CVLineReader::LineEnd CVLineReader::LastLineEnd() {
  if (lookAheadCount_ == 0) return LineEnd::kNone;
  unsigned char buf[8];
  unsigned n = lookAheadCount_;
  Unpack(lookAhead_, buf, n);
  if (buf[0] == LF) return LineEnd::kLF;
  // Whether an LF follows the CR may still be unread.
  if (n == 1) {
    n += static_cast<unsigned>(Next(buf + 1, 7));
    lookAhead_ = Pack(buf, n);
    lookAheadCount_ = n;
  }
  return n >= 2 && buf[1] == LF ? LineEnd::kCRLF : LineEnd::kCR;
}

bool CVLineReader::ReadLFLine(const CVDataLock<CVDataStreamOut>& output) {
  static const unsigned char kCRs[8] = {CR, CR, CR, CR, CR, CR, CR, CR};
  unsigned char buf[8];
  unsigned n = TakeLookAhead(buf);
  // CRs read and not written yet: with the LF after them they are the line's end (CR LF, or the
  // CRs a converter doubled), before any other byte they are text.
  uint64_t heldCRs = 0;
  const auto release = [&] {
    for (; heldCRs > 0; heldCRs -= std::min<uint64_t>(heldCRs, 8)) output->Write(kCRs, std::min<uint64_t>(heldCRs, 8));
  };
  for (;;) {
    if (n == 0) n = static_cast<unsigned>(Next(buf, 8));
    if (n == 0) {
      release();
      lookAhead_ = 0;
      lookAheadCount_ = 0;
      return false;
    }
    const auto* lf = static_cast<const unsigned char*>(std::memchr(buf, LF, n));
    const unsigned k = lf ? static_cast<unsigned>(lf - buf) : n;
    unsigned text = k;
    while (text > 0 && buf[text - 1] == CR) --text;
    if (text > 0) {
      release();
      output->Write(buf, text);
    }
    heldCRs += k - text;
    if (!lf) {
      n = 0;
      continue;
    }
    lookAhead_ = Pack(buf + k, n - k);
    lookAheadCount_ = n - k;
    return true;
  }
}

bool CVLineReader::ReadLine(const CVDataLock<CVDataStreamOut>& output) {
  if (!loneCREndsLine_) return ReadLFLine(output);
  unsigned char buf[8];
  unsigned n = TakeLookAhead(buf);
  uint64_t word = Pack(buf, n);
  unsigned k = 0;
  while (n > 0 && (k = FindTerminator(word, n)) == n) {
    output->Write(buf, n);
    n = static_cast<unsigned>(Next(buf, 8));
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
