#include "pst/ndb/ndb_format.h"

#include <zlib.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cvpst {

const ndb_layout ansi_layout = {
    .name = "ANSI", .wide_ids = false, .header_size = 512,
    // header offsets
    .h_bidNextB = 24, .h_bidNextP = 28, .h_dwUnique = 32, .h_rgnid = 36, .h_ibFileEof = 168, .h_ibAMapLast = 172,
    .h_cbAMapFree = 176, .h_cbPMapFree = 180, .h_brefNbt = 184, .h_brefBbt = 192, .h_fAMapValid = 200,
    .h_bCryptMethod = 461,
    // pages
    .page_size = 512, .page_crc_span = 500, .p_ptype = 500, .p_ptypeRepeat = 501, .p_wSig = 502, .p_dwCRC = 508,
    .p_bid = 504,
    // B-tree pages: cEnt, entry sizes, entries per page
    .bt_cEnt = 496, .bt_cEnt16 = false, .bbt_leaf_entry = 12, .nbt_leaf_entry = 16, .nonleaf_entry = 12,
    .bbt_leaf_max = 41, .nbt_leaf_max = 31, .nonleaf_max = 41,
    // blocks
    .block_trailer = 12, .block_align = 64, .max_block = 8192, .b_cb = 12, .b_wSig = 10, .b_bid = 8, .b_dwCRC = 4,
    .external_max = 8180, .xblock_max = 2043,
    // extended and subnode blocks
    .id_width = 4, .sub_header = 4, .sl_max = 681, .si_max = 1021, .compression = false
};

const ndb_layout unicode_layout = {
    .name = "Unicode", .wide_ids = true, .header_size = 568,
    // header offsets
    .h_bidNextB = 516, .h_bidNextP = 32, .h_dwUnique = 40, .h_rgnid = 44, .h_ibFileEof = 184, .h_ibAMapLast = 192,
    .h_cbAMapFree = 200, .h_cbPMapFree = 208, .h_brefNbt = 216, .h_brefBbt = 232, .h_fAMapValid = 248,
    .h_bCryptMethod = 513,
    // pages
    .page_size = 512, .page_crc_span = 496, .p_ptype = 496, .p_ptypeRepeat = 497, .p_wSig = 498, .p_dwCRC = 500,
    .p_bid = 504,
    // B-tree pages: cEnt, entry sizes, entries per page
    .bt_cEnt = 488, .bt_cEnt16 = false, .bbt_leaf_entry = 24, .nbt_leaf_entry = 32, .nonleaf_entry = 24,
    .bbt_leaf_max = 20, .nbt_leaf_max = 15, .nonleaf_max = 20,
    // blocks
    .block_trailer = 16, .block_align = 64, .max_block = 8192, .b_cb = 16, .b_wSig = 14, .b_bid = 8, .b_dwCRC = 12,
    .external_max = 8176, .xblock_max = 1021,
    // extended and subnode blocks
    .id_width = 8, .sub_header = 8, .sl_max = 340, .si_max = 510, .compression = false
};

const ndb_layout ost2013_layout = {
    .name = "OST 2013", .wide_ids = true, .header_size = 568,
    // header offsets
    .h_bidNextB = 516, .h_bidNextP = 32, .h_dwUnique = 40, .h_rgnid = 44, .h_ibFileEof = 184, .h_ibAMapLast = 192,
    .h_cbAMapFree = 200, .h_cbPMapFree = 208, .h_brefNbt = 216, .h_brefBbt = 232, .h_fAMapValid = 248,
    .h_bCryptMethod = 513,
    // pages
    .page_size = 4096, .page_crc_span = 4072, .p_ptype = 4072, .p_ptypeRepeat = 4073, .p_wSig = 4074, .p_dwCRC = 4076,
    .p_bid = 4080,
    // B-tree pages: cEnt, entry sizes, entries per page
    .bt_cEnt = 4056, .bt_cEnt16 = true, .bbt_leaf_entry = 24, .nbt_leaf_entry = 32, .nonleaf_entry = 24,
    .bbt_leaf_max = 169, .nbt_leaf_max = 126, .nonleaf_max = 169,
    // blocks
    .block_trailer = 24, .block_align = 512, .max_block = 65536, .b_cb = 24, .b_wSig = 22, .b_bid = 16, .b_dwCRC = 20,
    .external_max = 65512, .xblock_max = 8188,
    // extended and subnode blocks
    .id_width = 8, .sub_header = 8, .sl_max = 2729, .si_max = 4094, .compression = true
};

namespace {

// The three parts of the MS-PST mpbbCrypt table: mpbbR, mpbbS and mpbbI (the inverse of mpbbR).
const unsigned char mpbbR[256] = {
    65, 54, 19, 98, 168, 33, 110, 187, 244, 22, 204, 4, 127, 100, 232, 93,
    30, 242, 203, 42, 116, 197, 94, 53, 210, 149, 71, 158, 150, 45, 154, 136,
    76, 125, 132, 63, 219, 172, 49, 182, 72, 95, 246, 196, 216, 57, 139, 231,
    35, 59, 56, 142, 200, 193, 223, 37, 177, 32, 165, 70, 96, 78, 156, 251,
    170, 211, 86, 81, 69, 124, 85, 0, 7, 201, 43, 157, 133, 155, 9, 160,
    143, 173, 179, 15, 99, 171, 137, 75, 215, 167, 21, 90, 113, 102, 66, 191,
    38, 74, 107, 152, 250, 234, 119, 83, 178, 112, 5, 44, 253, 89, 58, 134,
    126, 206, 6, 235, 130, 120, 87, 199, 141, 67, 175, 180, 28, 212, 91, 205,
    226, 233, 39, 79, 195, 8, 114, 128, 207, 176, 239, 245, 40, 109, 190, 48,
    77, 52, 146, 213, 14, 60, 34, 50, 229, 228, 249, 159, 194, 209, 10, 129,
    18, 225, 238, 145, 131, 118, 227, 151, 230, 97, 138, 23, 121, 164, 183, 220,
    144, 122, 92, 140, 2, 166, 202, 105, 222, 80, 26, 17, 147, 185, 82, 135,
    88, 252, 237, 29, 55, 73, 27, 106, 224, 41, 51, 153, 189, 108, 217, 148,
    243, 64, 84, 111, 240, 198, 115, 184, 214, 62, 101, 24, 68, 31, 221, 103,
    16, 241, 12, 25, 236, 174, 3, 161, 20, 123, 169, 11, 255, 248, 163, 192,
    162, 1, 247, 46, 188, 36, 104, 117, 13, 254, 186, 47, 181, 208, 218, 61};

const unsigned char mpbbS[256] = {
    20, 83, 15, 86, 179, 200, 122, 156, 235, 101, 72, 23, 22, 21, 159, 2,
    204, 84, 124, 131, 0, 13, 12, 11, 162, 98, 168, 118, 219, 217, 237, 199,
    197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154, 150, 113, 102, 195,
    99, 153, 184, 221, 115, 146, 142, 132, 125, 165, 94, 209, 93, 147, 177, 87,
    81, 80, 128, 137, 82, 148, 79, 78, 10, 107, 188, 141, 127, 110, 71, 70,
    65, 64, 68, 1, 17, 203, 3, 63, 247, 244, 225, 169, 143, 60, 58, 249,
    251, 240, 25, 48, 130, 9, 46, 201, 157, 160, 134, 73, 238, 111, 77, 109,
    196, 45, 129, 52, 37, 135, 27, 136, 170, 252, 6, 161, 18, 56, 253, 76,
    66, 114, 100, 19, 55, 36, 106, 117, 119, 67, 255, 230, 180, 75, 54, 92,
    228, 216, 53, 61, 69, 185, 44, 236, 183, 49, 43, 41, 7, 104, 163, 14,
    105, 123, 24, 158, 33, 57, 190, 40, 26, 91, 120, 245, 35, 202, 42, 176,
    175, 62, 254, 4, 140, 231, 229, 152, 50, 149, 211, 246, 74, 232, 166, 234,
    233, 243, 213, 47, 112, 32, 242, 31, 5, 103, 173, 85, 16, 206, 205, 227,
    39, 59, 218, 186, 215, 194, 38, 212, 145, 29, 210, 28, 34, 51, 248, 250,
    241, 90, 239, 207, 144, 182, 139, 181, 189, 192, 191, 8, 151, 30, 108, 226,
    97, 224, 198, 193, 89, 171, 187, 88, 222, 95, 223, 96, 121, 126, 178, 138};

const unsigned char mpbbI[256] = {
    71, 241, 180, 230, 11, 106, 114, 72, 133, 78, 158, 235, 226, 248, 148, 83,
    224, 187, 160, 2, 232, 90, 9, 171, 219, 227, 186, 198, 124, 195, 16, 221,
    57, 5, 150, 48, 245, 55, 96, 130, 140, 201, 19, 74, 107, 29, 243, 251,
    143, 38, 151, 202, 145, 23, 1, 196, 50, 45, 110, 49, 149, 255, 217, 35,
    209, 0, 94, 121, 220, 68, 59, 26, 40, 197, 97, 87, 32, 144, 61, 131,
    185, 67, 190, 103, 210, 70, 66, 118, 192, 109, 91, 126, 178, 15, 22, 41,
    60, 169, 3, 84, 13, 218, 93, 223, 246, 183, 199, 98, 205, 141, 6, 211,
    105, 92, 134, 214, 20, 247, 165, 102, 117, 172, 177, 233, 69, 33, 112, 12,
    135, 159, 116, 164, 34, 76, 111, 191, 31, 86, 170, 46, 179, 120, 51, 80,
    176, 163, 146, 188, 207, 25, 28, 167, 99, 203, 30, 77, 62, 75, 27, 155,
    79, 231, 240, 238, 173, 58, 181, 89, 4, 234, 64, 85, 37, 81, 229, 122,
    137, 56, 104, 82, 123, 252, 39, 174, 215, 189, 250, 7, 244, 204, 142, 95,
    239, 53, 156, 132, 43, 21, 213, 119, 52, 73, 182, 18, 10, 127, 113, 136,
    253, 157, 24, 65, 125, 147, 216, 88, 44, 206, 254, 36, 175, 222, 184, 54,
    200, 161, 128, 166, 153, 152, 168, 47, 14, 129, 101, 115, 228, 194, 162, 138,
    212, 225, 17, 208, 8, 139, 42, 242, 237, 154, 100, 63, 193, 108, 249, 236};

}  // namespace

namespace {

#if defined(__x86_64__)
// The CRC of whole 16-byte chunks (at least four) by carry-less multiplication: the running
// value is folded forward 64 bytes at a time in four lanes, the lanes into one, and reduced to
// 32 bits at the end (Barrett). Several times faster than zlib's table code on block data, which
// every block written goes through. The constants are powers of x modulo the polynomial, in the
// bit-reflected order the CRC uses.
#define CV_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

CV_CRC_TARGET inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lane folded over 128 bits and the next 16 bytes added.
CV_CRC_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

CV_CRC_TARGET uint32_t crc32_folded(const unsigned char* data, size_t size, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    x1 = fold(x1, k1k2, load(data));
    x2 = fold(x2, k1k2, load(data + 16));
    x3 = fold(x3, k1k2, load(data + 32));
    x4 = fold(x4, k1k2, load(data + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold(x1, k3k4, load(data));

  // 128 bits to 64, then to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), _mm_srli_si128(x1, 4));
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

#undef CV_CRC_TARGET

bool cpu_folds_crc() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

// The same polynomial as zlib's CRC-32, without its inversions before and after: whole 16-byte
// chunks are folded where the processor multiplies without carries, the rest goes through
// zlib's word-at-a-time code (several times faster than a byte table).
unsigned int crc32_pst(const unsigned char* data, size_t size, unsigned int start) {
  // zlib answers 0 for a null buffer: nothing to add leaves the running value as it is.
  if (size == 0) return start;
#if defined(__x86_64__)
  if (size >= 64 && cpu_folds_crc()) {
    const size_t whole = size & ~size_t{15};
    start = crc32_folded(data, whole, start);
    data += whole;
    size -= whole;
    if (size == 0) return start;
  }
#endif
  return static_cast<unsigned int>(crc32_z(~start & 0xFFFFFFFFUL, data, size) ^ 0xFFFFFFFFUL);
}

namespace {

// Each byte of in replaced by its table entry into out (which may be in), eight at a time: all
// eight read before any is written, so the compiler need not reload after each store (a byte
// store may alias anything). (Sixteen 256-bit byte shuffles per 32 bytes ran at less than half
// this speed here.)
#if defined(__x86_64__)
#define CV_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// 64 bytes at a time where the processor permutes bytes across a 512-bit register: two 128-entry
// lookups (the byte's low seven bits pick the entry) and its top bit picks between them. The
// tail goes through the plain loop.
CV_VBMI_TARGET size_t substitute_wide(const unsigned char* table, unsigned char* out, const unsigned char* in,
                                      size_t size) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const __m512i idx = _mm512_loadu_si512(in + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, idx, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, idx, t3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high));
  }
  return i;
}

#undef CV_VBMI_TARGET

bool cpu_permutes_bytes() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi");
  return supported;
}
#endif

void substitute(const unsigned char* table, unsigned char* out, const unsigned char* in, size_t size) {
  size_t i = 0;
#if defined(__x86_64__)
  if (size >= 64 && cpu_permutes_bytes()) i = substitute_wide(table, out, in, size);
#endif
  for (; i + 8 <= size; i += 8) {
    const unsigned char* p = in + i;
    const unsigned char b0 = table[p[0]], b1 = table[p[1]], b2 = table[p[2]], b3 = table[p[3]];
    const unsigned char b4 = table[p[4]], b5 = table[p[5]], b6 = table[p[6]], b7 = table[p[7]];
    unsigned char* q = out + i;
    q[0] = b0, q[1] = b1, q[2] = b2, q[3] = b3, q[4] = b4, q[5] = b5, q[6] = b6, q[7] = b7;
  }
  for (; i < size; ++i) out[i] = table[in[i]];
}

}  // namespace

void permute_decode(unsigned char* data, size_t size) { substitute(mpbbI, data, data, size); }

void permute_encode(unsigned char* data, size_t size) { substitute(mpbbR, data, data, size); }

void cyclic_crypt(unsigned char* data, size_t size, uint32_t key) {
  uint32_t w = (key ^ (key >> 16)) & 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    unsigned char b = data[i];
    b = mpbbR[(b + w) & 0xFF];
    b = mpbbS[(b + (w >> 8)) & 0xFF];
    b = mpbbI[(b - (w >> 8)) & 0xFF];
    b = static_cast<unsigned char>((b - w) & 0xFF);
    data[i] = b;
    w = (w + 1) & 0xFFFF;
  }
}

void decode_block_data(unsigned char method, unsigned char* data, size_t size, block_id id) {
  if (method == crypt_permute) permute_decode(data, size);
  else if (method == crypt_cyclic) cyclic_crypt(data, size, static_cast<uint32_t>(id));
}

void encode_block_data(unsigned char method, unsigned char* data, size_t size, block_id id) {
  if (method == crypt_permute) permute_encode(data, size);
  else if (method == crypt_cyclic) cyclic_crypt(data, size, static_cast<uint32_t>(id));
}

void encode_block_data_into(unsigned char method, unsigned char* out, const unsigned char* data, size_t size,
                            block_id id) {
  if (method == crypt_permute) {
    substitute(mpbbR, out, data, size);
    return;
  }
  if (size != 0) std::memcpy(out, data, size);
  encode_block_data(method, out, size, id);
}

}  // namespace cvpst
