// The format's checksum, signature and block encodings.
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <vector>

#include "pst/ndb/ndb_format.h"

using namespace cvpst;

TEST(NdbFormat, CrcIsZlibCrcWithoutItsInversions) {
  std::vector<unsigned char> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  for (size_t len : {0u, 1u, 9u, 471u, 1000u}) {
    unsigned long z = crc32(0xFFFFFFFFUL, data.data(), static_cast<uInt>(len)) ^ 0xFFFFFFFFUL;
    EXPECT_EQ(crc32_pst(data.data(), len), z) << len;
  }
  EXPECT_EQ(crc32_pst(data.data(), 0), 0u);
  EXPECT_EQ(crc32_pst(nullptr, 0, 0x1234u), 0x1234u);  // an empty vector's data() may be null
  // A running value carries on: two pieces give the CRC of the whole.
  for (size_t cut : {1u, 471u, 999u})
    EXPECT_EQ(crc32_pst(data.data() + cut, data.size() - cut, crc32_pst(data.data(), cut)),
              crc32_pst(data.data(), data.size())) << cut;
}

// Long runs are folded 16 bytes at a time and the rest goes through zlib: every length around
// the steps (64 bytes to start, 16 after), any alignment and any running value give zlib's CRC.
TEST(NdbFormat, CrcOfLongRunsEqualsZlibAtEveryStep) {
  std::vector<unsigned char> data(8192 + 64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  for (size_t len : {15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 191u, 500u, 8176u, 8180u, 8192u})
    for (size_t skew : {0u, 1u, 7u})
      for (unsigned int start : {0u, 0x1234u, 0xFFFFFFFFu}) {
        const unsigned char* p = data.data() + skew;
        unsigned long z = crc32(~start & 0xFFFFFFFFUL, p, static_cast<uInt>(len)) ^ 0xFFFFFFFFUL;
        EXPECT_EQ(crc32_pst(p, len, start), z) << len << " " << skew << " " << start;
      }
}

TEST(NdbFormat, SignatureFoldsIdXorAddress) {
  EXPECT_EQ(compute_sig(0x10, 0x4600), 0x4610);
  EXPECT_EQ(compute_sig(0x12345678, 0), 0x1234 ^ 0x5678);
  // Only the low 32 bits count.
  EXPECT_EQ(compute_sig(0x100000010ULL, 0x4600), 0x4610);
  EXPECT_EQ(compute_sig(0x4400, 0x4400), 0);
}

// Whole runs are encoded 64 or eight bytes at a time, the rest one by one: every length around
// the steps gives what the bytes encoded one at a time give.
TEST(NdbFormat, PermutationOfARunEqualsThatOfItsBytes) {
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 71u, 127u, 128u, 200u, 8176u}) {
    std::vector<unsigned char> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 131 + 17);
    auto one_by_one = data;
    for (unsigned char& b : one_by_one) permute_encode(&b, 1);
    auto run = data;
    permute_encode(run.data(), run.size());
    EXPECT_EQ(run, one_by_one) << len;
    for (unsigned char& b : one_by_one) permute_decode(&b, 1);
    permute_decode(run.data(), run.size());
    EXPECT_EQ(run, one_by_one) << len;
    EXPECT_EQ(run, data) << len;
    // Into a separate buffer (a block image), leaving the source as it was.
    std::vector<unsigned char> image(len + 1, 0xEE);
    encode_block_data_into(crypt_permute, image.data(), data.data(), len, 0);
    for (unsigned char& b : one_by_one) permute_encode(&b, 1);
    EXPECT_TRUE(std::equal(one_by_one.begin(), one_by_one.end(), image.begin())) << len;
    EXPECT_EQ(image[len], 0xEE) << len;
  }
}

TEST(NdbFormat, EncodingsRoundTripEveryByte) {
  std::vector<unsigned char> all(256);
  std::iota(all.begin(), all.end(), 0);
  auto data = all;
  permute_encode(data.data(), data.size());
  EXPECT_NE(data, all);
  // The permutation is a bijection: every byte value appears once.
  auto sorted = data;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, all);
  permute_decode(data.data(), data.size());
  EXPECT_EQ(data, all);

  for (uint32_t key : {0u, 1u, 0x10000u, 0xDEADBEEFu}) {
    data = all;
    cyclic_crypt(data.data(), data.size(), key);
    EXPECT_NE(data, all) << key;
    cyclic_crypt(data.data(), data.size(), key);
    EXPECT_EQ(data, all) << key;
  }
  // The key is the low 32 bits of the block id.
  auto a = all, b = all;
  encode_block_data(crypt_cyclic, a.data(), a.size(), 0x1'0000'0044ULL);
  encode_block_data(crypt_cyclic, b.data(), b.size(), 0x44ULL);
  EXPECT_EQ(a, b);
  // Unknown methods leave the bytes alone.
  a = all;
  decode_block_data(7, a.data(), a.size(), 4);
  EXPECT_EQ(a, all);
}

TEST(NdbFormat, BlockDiskSizes) {
  EXPECT_EQ(ansi_layout.aligned_block_size(0), 64u);
  EXPECT_EQ(ansi_layout.aligned_block_size(52), 64u);
  EXPECT_EQ(ansi_layout.aligned_block_size(53), 128u);
  EXPECT_EQ(ansi_layout.aligned_block_size(8180), 8192u);
  EXPECT_EQ(unicode_layout.aligned_block_size(48), 64u);
  EXPECT_EQ(unicode_layout.aligned_block_size(49), 128u);
  EXPECT_EQ(unicode_layout.aligned_block_size(8176), 8192u);
  EXPECT_EQ(ost2013_layout.aligned_block_size(488), 512u);
  EXPECT_EQ(ost2013_layout.aligned_block_size(489), 1024u);
  EXPECT_EQ(ansi_layout.level1_max(), 16711740u);
  EXPECT_EQ(unicode_layout.level1_max(), 8347696u);
  EXPECT_EQ(ost2013_layout.level1_max(), 536412256u);
  EXPECT_EQ(ansi_layout.level2_max(), 34142084820ULL);
  // An extended block's ids fill a whole block after its 8-byte header.
  for (const ndb_layout* l : {&ansi_layout, &unicode_layout, &ost2013_layout})
    EXPECT_EQ(l->xblock_max, (l->external_max - 8) / l->id_width) << l->name;
}
