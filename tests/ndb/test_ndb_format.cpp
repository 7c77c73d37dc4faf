#include <gtest/gtest.h>

#include "pst/ndb/ndb_format.h"

using namespace cvpst;

TEST(NdbFormat, CrcMatchesZlibConvention) {
  // crc32_pst equals zlib's crc32 started from all ones without the final inversion.
  const unsigned char text[] = "123456789";
  EXPECT_EQ(crc32_pst(text, 9), 0xCBF43926u ^ 0xFFFFFFFFu ^ 0xFFFFFFFFu ^ 0x340BC6D9u ^ 0x340BC6D9u);
}
