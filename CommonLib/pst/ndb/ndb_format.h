#pragma once
// On-disk constants of the three layouts (ANSI PST, Unicode PST, OST 2013), the format CRC,
// the page/block signature and the two block encodings of MS-PST.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/io/Coding.h"
#include "pst/ndb/ndb_types.h"

namespace cvpst {

// Tag type of the OST 2013 layout (4 KiB pages, 64 KiB blocks, zlib-compressed blocks).
struct ost2013_type {};

struct ndb_layout {
  const char* name;
  bool wide_ids;                // 64-bit block and page ids on disk
  uint32_t header_size;         // bytes of the header image read at open
  // header offsets
  uint32_t h_bidNextB, h_bidNextP, h_dwUnique, h_rgnid, h_ibFileEof, h_ibAMapLast, h_cbAMapFree,
      h_cbPMapFree, h_brefNbt, h_brefBbt, h_fAMapValid, h_bCryptMethod;
  // pages
  uint32_t page_size;
  uint32_t page_crc_span;       // bytes before the trailer
  uint32_t p_ptype, p_ptypeRepeat, p_wSig, p_dwCRC, p_bid;
  uint32_t bt_cEnt;             // offset of cEnt; cEntMax, cbEnt, cLevel follow
  bool bt_cEnt16;               // cEnt and cEntMax are 16-bit
  uint32_t bbt_leaf_entry, nbt_leaf_entry, nonleaf_entry;
  uint32_t bbt_leaf_max, nbt_leaf_max, nonleaf_max;
  // blocks
  uint32_t block_trailer;
  uint32_t block_align;
  uint32_t max_block;           // largest aligned block image
  uint32_t b_cb, b_wSig, b_bid, b_dwCRC;  // trailer offsets counted back from the end
  uint64_t external_max;        // data bytes of one external block
  uint64_t xblock_max;          // children of one extended block
  uint32_t id_width;            // bytes of one block id in XBLOCK/SLBLOCK/SIBLOCK
  uint32_t sub_header;          // bytes before the entries of SLBLOCK/SIBLOCK
  uint64_t sl_max, si_max;
  bool compression;             // zlib blocks (stored size differs from inflated size)

  uint64_t level1_max() const { return external_max * xblock_max; }
  uint64_t level2_max() const { return level1_max() * xblock_max; }
  uint64_t aligned_block_size(uint64_t cb) const {
    return (cb + block_trailer + block_align - 1) & ~static_cast<uint64_t>(block_align - 1);
  }
};

extern const ndb_layout ansi_layout;
extern const ndb_layout unicode_layout;
extern const ndb_layout ost2013_layout;

template <typename T> const ndb_layout& layout_of();
template <> inline const ndb_layout& layout_of<unsigned int>() { return ansi_layout; }
template <> inline const ndb_layout& layout_of<unsigned long long>() { return unicode_layout; }
template <> inline const ndb_layout& layout_of<ost2013_type>() { return ost2013_layout; }

// Header fields at the same offset in every layout (the others are in ndb_layout).
inline constexpr uint32_t h_dwCRCPartial = 4;
inline constexpr uint32_t h_wVer = 10;
inline constexpr uint32_t h_wVerClient = 12;
// Both header CRCs start at wMagicClient: the partial one covers 471 bytes, the full one (wide
// layouts only, stored at 524) 516.
inline constexpr uint32_t h_crc_start = 8;
inline constexpr uint32_t h_crc_partial_size = 471;
inline constexpr uint32_t h_crc_full_size = 516;
inline constexpr uint32_t h_dwCRCFull = 524;
// wVer of each layout: ANSI below 20, Unicode 20 to 23, OST 2013 from 36.
inline constexpr unsigned short wver_unicode = 20;
inline constexpr unsigned short wver_ost2013 = 36;

// The header of an extended block (XBLOCK, XXBLOCK) and of a subnode block (SLBLOCK, SIBLOCK):
// btype, cLevel, cEnt, then lcbTotal in extended blocks, whose ids start at xblock_ids.
inline constexpr uint32_t bh_btype = 0;
inline constexpr uint32_t bh_cLevel = 1;
inline constexpr uint32_t bh_cEnt = 2;
inline constexpr uint32_t bh_lcbTotal = 4;
inline constexpr uint32_t xblock_ids = 8;
inline constexpr unsigned char btype_extended = 1;
inline constexpr unsigned char btype_subnode = 2;

// Page types (the ptype byte of a page trailer).
enum page_type : unsigned char {
  page_type_bbt = 0x80,
  page_type_nbt = 0x81,
  page_type_fmap = 0x82,
  page_type_pmap = 0x83,
  page_type_amap = 0x84,
  page_type_fpmap = 0x85,
  page_type_dlist = 0x86,
};

// MS-PST CRC: reflected CRC-32 (0xEDB88320), start 0, no final inversion.
unsigned int crc32_pst(const unsigned char* data, size_t size, unsigned int start = 0);

// 16-bit signature of a page or block: fold the low 32 bits of id XOR address.
inline unsigned short compute_sig(ulonglong id, ulonglong address) {
  uint32_t w = static_cast<uint32_t>(id ^ address);
  return static_cast<unsigned short>((w >> 16) ^ (w & 0xFFFF));
}

// Block encodings by the header's bCryptMethod.
enum crypt_method : unsigned char { crypt_none = 0, crypt_permute = 1, crypt_cyclic = 2 };
void permute_decode(unsigned char* data, size_t size);
void permute_encode(unsigned char* data, size_t size);
// The cyclic routine is its own inverse; the key is the low 32 bits of the block id.
void cyclic_crypt(unsigned char* data, size_t size, uint32_t key);
void decode_block_data(unsigned char method, unsigned char* data, size_t size, block_id id);
void encode_block_data(unsigned char method, unsigned char* data, size_t size, block_id id);
// The same from data into out (size bytes each; out may be data), in one pass.
void encode_block_data_into(unsigned char method, unsigned char* out, const unsigned char* data, size_t size,
                            block_id id);

// Little-endian field access on byte images, shared with the rest of the engine.
using CorvaneMIMEEngineCommon::DecodeFixed16;
using CorvaneMIMEEngineCommon::DecodeFixed32;
using CorvaneMIMEEngineCommon::DecodeFixed64;
using CorvaneMIMEEngineCommon::EncodeFixed16;
using CorvaneMIMEEngineCommon::EncodeFixed32;
using CorvaneMIMEEngineCommon::EncodeFixed64;
using CorvaneMIMEEngineCommon::PutFixed16;
using CorvaneMIMEEngineCommon::PutFixed32;
using CorvaneMIMEEngineCommon::PutFixed64;

// A block or page id field: 4 bytes in ANSI files, 8 otherwise.
inline ulonglong get_id_field(const unsigned char* p, bool wide) {
  return wide ? DecodeFixed64(p) : DecodeFixed32(p);
}
inline void put_id_field(unsigned char* p, bool wide, ulonglong id) {
  if (wide) EncodeFixed64(p, id);
  else EncodeFixed32(p, static_cast<uint32_t>(id));
}

}  // namespace cvpst
