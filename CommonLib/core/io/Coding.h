// Little-endian fixed-width integers in byte images: read from and write to a byte pointer, or
// append to a byte buffer. The file formats the engine reads and writes (PST, its tables and
// streams) store integers this way whatever the host's byte order. Callers check bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// The low `width` bytes (at most 8) of a little-endian integer.
inline uint64_t DecodeLittleEndian(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Writes the low `width` bytes (at most 8) of value, least significant first.
inline void EncodeLittleEndian(unsigned char* p, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The `width` bytes (at most 8) of a big-endian integer: the words of compressed RTF, the groups
// of base64.
inline uint64_t DecodeBigEndian(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

inline uint16_t DecodeFixed16(const unsigned char* p) { return static_cast<uint16_t>(DecodeLittleEndian(p, 2)); }
inline uint32_t DecodeFixed32(const unsigned char* p) { return static_cast<uint32_t>(DecodeLittleEndian(p, 4)); }
inline uint64_t DecodeFixed64(const unsigned char* p) { return DecodeLittleEndian(p, 8); }

inline void EncodeFixed16(unsigned char* p, uint16_t value) { EncodeLittleEndian(p, 2, value); }
inline void EncodeFixed32(unsigned char* p, uint32_t value) { EncodeLittleEndian(p, 4, value); }
inline void EncodeFixed64(unsigned char* p, uint64_t value) { EncodeLittleEndian(p, 8, value); }

inline void PutFixed16(std::vector<unsigned char>& dst, uint16_t value) {
  dst.resize(dst.size() + 2);
  EncodeFixed16(dst.data() + dst.size() - 2, value);
}
inline void PutFixed32(std::vector<unsigned char>& dst, uint32_t value) {
  dst.resize(dst.size() + 4);
  EncodeFixed32(dst.data() + dst.size() - 4, value);
}
inline void PutFixed64(std::vector<unsigned char>& dst, uint64_t value) {
  dst.resize(dst.size() + 8);
  EncodeFixed64(dst.data() + dst.size() - 8, value);
}

}  // namespace CorvaneMIMEEngineCommon
