// Integers in byte images: the byte order is the file formats', whatever the host's.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/io/Coding.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

const unsigned char kBytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};

TEST(Coding, FixedWidthsReadLeastSignificantByteFirst) {
  EXPECT_EQ(DecodeFixed16(kBytes), 0x0201u);
  EXPECT_EQ(DecodeFixed32(kBytes), 0x04030201u);
  EXPECT_EQ(DecodeFixed64(kBytes), 0xF807060504030201ull);

  unsigned char out[8] = {};
  EncodeFixed64(out, 0xF807060504030201ull);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 8), std::vector<unsigned char>(kBytes, kBytes + 8));
  EncodeFixed32(out, 0xAABBCCDDu);
  EncodeFixed16(out + 4, 0xEEFF);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
            (std::vector<unsigned char>{0xDD, 0xCC, 0xBB, 0xAA, 0xFF, 0xEE, 0x07, 0xF8}));
}

TEST(Coding, CellWidthsOneToEight) {
  for (size_t width = 1; width <= 8; ++width) {
    const uint64_t value = DecodeLittleEndian(kBytes, width);
    const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    EXPECT_EQ(value, 0xF807060504030201ull & mask) << width;
    unsigned char out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
    EncodeLittleEndian(out, width, 0xF807060504030201ull);  // the bytes past the width are left alone
    EXPECT_EQ(std::vector<unsigned char>(out, out + width), std::vector<unsigned char>(kBytes, kBytes + width));
    EXPECT_EQ(out[width], width == 8 ? 0x5A : 0) << width;
  }
  EXPECT_EQ(DecodeLittleEndian(kBytes, 0), 0u);
}

// Compressed RTF's words and base64's groups are big-endian: the first byte is the highest.
TEST(Coding, BigEndianReadsMostSignificantByteFirst) {
  struct Case {
    size_t width;
    uint64_t want;
  } cases[] = {{0, 0}, {1, 0x01}, {2, 0x0102}, {3, 0x010203}, {4, 0x01020304}, {8, 0x01020304050607F8ull}};
  for (const Case& c : cases) EXPECT_EQ(DecodeBigEndian(kBytes, c.width), c.want) << c.width;
  // A high bit in the last byte is no sign.
  EXPECT_EQ(DecodeBigEndian(kBytes + 7, 1), 0xF8u);
}

TEST(Coding, PutAppendsToTheBuffer) {
  std::vector<unsigned char> buffer = {0x99};
  PutFixed16(buffer, 0x0102);
  PutFixed32(buffer, 0x03040506u);
  PutFixed64(buffer, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(buffer, (std::vector<unsigned char>{0x99, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B,
                                                0x0A, 0x09, 0x08, 0x07}));
}

}  // namespace
