/*
 * Turns the bytes of a PST or OST file into checked header values, B-tree pages and blocks, and
 * hands out new ids. The constructor loads and checks the header, whose in-memory copy then
 * supplies the tree roots, the end of file and the id counters. A lookup starts at a cached root
 * page and yields a block_info or node_info; block reads go from there to an image checked against
 * its trailer, then to a typed block. Blocks not yet written are found in the pending maps or the
 * parent context before the file is tried. File access and the id counters are guarded by the
 * engine mutex, the cached roots by m_db_mutex.
 */
#include "pst/ndb/database_impl.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "core/runtime/ErrorStream.h"
#include "pst/ndb/node.h"

namespace cvpst {

namespace {

// Largest node index: the index and the 5 type bits share 32 bits.
constexpr unsigned int max_nid_index = 0x07FFFFFF;

// True when [address, address + size) does not end past limit (no overflow on the way).
bool fits_below(ulonglong address, ulonglong size, ulonglong limit) {
  // The first test must come first: it keeps limit - address from wrapping below zero. Adding
  // instead could wrap: address 0xFFFFFFFFFFFFFFF0 plus size 0x200 gives 0x1F0, which would pass
  // for a small offset.
  return address <= limit && size <= limit - address;
}

}  // namespace

// The header is loaded whole and checked before the object can be used, so the other methods index
// m_header without testing its size. A bad header throws out of the constructor and no database
// object comes to exist.
template <typename T>
database_impl<T>::database_impl(const std::shared_ptr<file>& f) : m_file(f) {
  m_header.resize(layout().header_size);
  {
    // The lock spans just the file access; check_header below needs only m_header, which no other
    // thread can see yet.
    std::lock_guard<std::recursive_mutex> guard(engine_mutex());
    m_file->read(m_header, 0);
  }
  check_header();
}

// The version is tested before the CRCs, so a file opened with the wrong template type is reported
// as invalid_format and not as damage. Unlike a wrong CRC on a page or block, a wrong header CRC
// is fatal, since the roots and counters are taken from here.
template <typename T>
void database_impl<T>::check_header() {
  const ndb_layout& L = layout();
  unsigned short ver = DecodeFixed16(&m_header[h_wVer]);
  if constexpr (std::is_same_v<T, unsigned int>) {
    if (ver >= wver_unicode) throw invalid_format();
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    // Clearing the two low bits accepts a run of four version numbers starting at wver_unicode.
    if ((ver & ~3u) != wver_unicode) throw invalid_format();
  } else {
    if (ver < wver_ost2013) throw invalid_format();
  }
  unsigned int partial = crc32_pst(&m_header[h_crc_start], h_crc_partial_size);
  // Only layouts with wide ids carry the second, longer CRC; for the others the 0 is never
  // compared.
  unsigned int full = L.wide_ids ? crc32_pst(&m_header[h_crc_start], h_crc_full_size) : 0;
  unsigned int stored_partial = DecodeFixed32(&m_header[h_dwCRCPartial]);
  if (partial != stored_partial) throw crc_fail("header dwCRCPartial failure", 0, 0, partial, stored_partial);
  if (L.wide_ids) {
    unsigned int stored_full = DecodeFixed32(&m_header[h_dwCRCFull]);
    if (full != stored_full) throw crc_fail("header dwCRCFull failure", 0, 0, full, stored_full);
  }
}

// Reads an id-sized header field, 8 bytes in wide layouts and 4 otherwise, always widened to
// ulonglong. Fixed 32-bit fields such as the rgnid counters must not be read through it.
template <typename T>
ulonglong database_impl<T>::header_u(uint32_t offset) const {
  return get_id_field(&m_header[offset], layout().wide_ids);
}

// Writes to the image passed in and not to m_header by itself, so the same code can patch the
// in-memory header and a copy read from disk. The CRCs of the image are stale afterwards until
// seal_header runs.
template <typename T>
void database_impl<T>::set_header_u(std::vector<unsigned char>& image, uint32_t offset, ulonglong value) const {
  put_id_field(&image[offset], layout().wide_ids, value);
}

template <typename T>
ulonglong database_impl<T>::file_eof() const {
  // The header's end of file, but never beyond the bytes the file really has.
  return std::min<ulonglong>(header_u(layout().h_ibFileEof), m_file->size());
}

template <typename T>
ulonglong database_impl<T>::get_opened_size() const {
  return m_file ? m_file->size() : 0;
}

template <typename T>
unsigned short database_impl<T>::get_file_version() const {
  return DecodeFixed16(&m_header[h_wVer]);
}

template <typename T>
unsigned short database_impl<T>::get_client_version() const {
  return DecodeFixed16(&m_header[h_wVerClient]);
}

// The values come from the in-memory header, so ids handed out since the last header write already
// show in the counters.
template <typename T>
header_values database_impl<T>::get_header_values() const {
  const ndb_layout& L = layout();
  header_values h;
  h.wVer = get_file_version();
  h.wVerClient = get_client_version();
  h.bCryptMethod = crypt_method();
  h.bidNextB = header_u(L.h_bidNextB);
  h.bidNextP = header_u(L.h_bidNextP);
  h.dwUnique = DecodeFixed32(&m_header[L.h_dwUnique]);
  // One 4-byte counter for each of the 32 node types, in narrow and wide layouts alike.
  for (int i = 0; i < 32; ++i) h.rgnid[i] = DecodeFixed32(&m_header[L.h_rgnid + 4 * i]);
  h.root = get_root_info();
  // A root reference is a page id followed by its address, each w bytes wide, so the address
  // starts w bytes after the id.
  uint32_t w = L.wide_ids ? 8 : 4;
  h.nbt_root = {header_u(L.h_brefNbt), header_u(L.h_brefNbt + w)};
  h.bbt_root = {header_u(L.h_brefBbt), header_u(L.h_brefBbt + w)};
  return h;
}

// ---- damage met while reading ----------------------------------------------------------

namespace {
// Counted per thread, so a caller can compare the count before and after its own work without
// seeing faults met by other threads, and no lock is needed.
thread_local unsigned long long t_read_faults = 0;

// Reports and counts a mismatch but never throws; the caller goes on with the page as it was read.
void check_page_crc(const std::vector<unsigned char>& page, const page_info& pi, const ndb_layout& L) {
  const unsigned int stored = DecodeFixed32(&page[L.p_dwCRC]);
  const unsigned int computed = crc32_pst(page.data(), L.page_crc_span);
  if (computed == stored) return;
  ++t_read_faults;
  CorvaneMIMEEngineCommon::ErrorPrintf("ERROR: B-tree page 0x%llx at offset %llu has a wrong CRC (stored %08x, computed %08x); its "
              "data is used as read\n",
              static_cast<unsigned long long>(pi.id), static_cast<unsigned long long>(pi.address), stored, computed);
}
}  // namespace

void count_read_fault() { ++t_read_faults; }

// The count covers more than block CRCs: wrong page CRCs and page levels that disagree with the
// parent's go into it too.
unsigned long long block_crc_faults_on_this_thread() { return t_read_faults; }

// Remembers the count on construction and puts it back on destruction, so faults met in between
// leave no trace in the count, though their messages are still printed. With a count of 3 and two
// faults inside the scope, it goes to 5 and back to 3. The object must be destroyed on the thread
// that made it, because the counter is per thread.
read_faults_set_aside::read_faults_set_aside() : m_count(t_read_faults) {}
read_faults_set_aside::~read_faults_set_aside() { t_read_faults = m_count; }

// ---- pages ------------------------------------------------------------------------------

template <typename T>
std::vector<unsigned char> database_impl<T>::read_page(const page_info& pi) {
  const ndb_layout& L = layout();
  // The address comes from a header or parent page that may be damaged, so it is tested before any
  // read.
  if (!fits_below(pi.address, L.page_size, file_eof()))
    throw unexpected_page("nonsensical page location; past eof");
  std::vector<unsigned char> buffer(L.page_size);
  {
    std::lock_guard<std::recursive_mutex> guard(engine_mutex());
    m_file->read(buffer, pi.address);
  }
  // The trailer repeats what the reference claims. Comparing the ids catches a reference whose
  // target has since been overwritten by another page.
  ulonglong bid = get_id_field(&buffer[L.p_bid], L.wide_ids);
  if (bid != pi.id) throw unexpected_page("wrong page id");
  // The page type is stored twice in the trailer; two different values mean the trailer itself is
  // damaged, whichever one is right.
  if (buffer[L.p_ptype] != buffer[L.p_ptypeRepeat]) throw database_corrupt("ptype != ptype repeat?");
  // The signature is computed from both id and address, so a page with the right id that sits at
  // the wrong place in the file is still refused.
  unsigned short sig = compute_sig(bid, pi.address);
  unsigned short stored = DecodeFixed16(&buffer[L.p_wSig]);
  if (sig != stored) throw sig_mismatch("page sig mismatch", pi.address, pi.id, sig, stored);
  return buffer;
}

// The bytes go out exactly as given: the trailer with its id, signature and CRC must already be
// filled in, or read_page will refuse the page later.
template <typename T>
size_t database_impl<T>::write_page(const page_info& pi, const std::vector<unsigned char>& bytes) {
  const ndb_layout& L = layout();
  // The limit is the header's end of file and not file_eof(), so a page may lie past the bytes the
  // file has so far. The in-memory header must therefore be raised before pages in new space are
  // written.
  if (!fits_below(pi.address, L.page_size, header_u(L.h_ibFileEof)))
    throw unexpected_page("nonsensical page location; past eof");
  // Pages of 4096 bytes start 0x400 past a 4096 boundary: for 0x1400, adding 0xC00 gives 0x2000,
  // which passes. Smaller pages need a multiple of 512.
  bool aligned = L.page_size == 4096 ? ((pi.address + 0xC00) & 0xFFF) == 0 : (pi.address & 0x1FF) == 0;
  if (!aligned) throw unexpected_page("nonsensical page location; not sector aligned");
  if (bytes.size() != L.page_size) throw unexpected_page("nonsensical page data");
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  return m_file->write(bytes, pi.address);
}

// Shared reader for both trees. A want_level of 0 demands a leaf, 1 demands any level above 0, and
// -1 takes either; the static casts in the typed readers below depend on that test. A parent_level
// above 0 turns on the check of the child's level against its parent's.
template <typename T>
template <typename K, typename V>
std::shared_ptr<bt_page<K, V>> database_impl<T>::read_bt_page(const page_info& pi, int want_level, int parent_level) {
  // The key width tells the trees apart: block ids are 8 bytes in memory for every layout, node
  // ids 4.
  constexpr bool is_bbt = sizeof(K) == 8;
  const char* type_error = is_bbt ? "page_type != page_type_bbt" : "page_type != page_type_nbt";
  const ndb_layout& L = layout();
  std::vector<unsigned char> buffer = read_page(pi);
  // Feeds release_clean_pages, which compares this count with its limit and then restarts it.
  ++m_pages_read;
  // A B-tree page of a source file is checked as its blocks are: a wrong CRC is reported, and
  // the page is used as read (refusing it would lose every node or block below it).
  if (m_file->read_only()) check_page_crc(buffer, pi, L);
  if (buffer[L.p_ptype] != (is_bbt ? page_type_bbt : page_type_nbt)) throw unexpected_page(type_error);

  // The entry count is 16 bits wide in some layouts and one byte in others, which moves the level
  // byte from three to five bytes past the start of the count.
  const unsigned char* tail = &buffer[L.bt_cEnt];
  size_t count = L.bt_cEnt16 ? DecodeFixed16(tail) : tail[0];
  unsigned short level = L.bt_cEnt16 ? tail[5] : tail[3];
  if ((want_level == 0 && level != 0) || (want_level == 1 && level == 0)) throw unexpected_page(type_error);
  // A child below a parent of level `parent_level`: its own level byte is taken where it can be
  // right (below the parent's), else the page is read at the level the tree implies (a child
  // claiming to be a nonleaf below a level-1 parent is a leaf), so that every lookup goes down.
  // Either way a level that disagrees with the parent's is named, and the file is read.
  if (parent_level > 0 && level + 1 != parent_level) {
    // Below a level 2 parent, a child claiming level 0 is taken at its word, while one claiming 3
    // is read as level 1. Below a level 1 parent, a claim of 1 becomes 0. The level used is thus
    // always lower than the parent's, so a descent cannot loop.
    const unsigned short read_as = level < parent_level ? level : static_cast<unsigned short>(parent_level - 1);
    count_read_fault();
    CorvaneMIMEEngineCommon::ErrorPrintf(
        "ERROR: B-tree page 0x%llx at offset %llu says level %u below a page of level %d; read as level %u\n",
        static_cast<unsigned long long>(pi.id), static_cast<unsigned long long>(pi.address), level, parent_level,
        read_as);
    level = read_as;
  }

  // The stored cEnt is not trusted: it must fit the page, and a nonleaf page needs a child.
  size_t entry_size = level == 0 ? (is_bbt ? L.bbt_leaf_entry : L.nbt_leaf_entry) : L.nonleaf_entry;
  // The capacity depends on the level settled above, because leaf and nonleaf entries differ in
  // size. An empty leaf is accepted, as an empty tree has one.
  size_t capacity = level == 0 ? (is_bbt ? L.bbt_leaf_max : L.nbt_leaf_max) : L.nonleaf_max;
  if (count > capacity || (level != 0 && count == 0)) throw unexpected_page("nonsensical page entry count");

  // Needs the database to be owned by a shared_ptr already, so pages cannot be read from within
  // the constructor.
  shared_db_ptr self = shared_from_this();
  const bool w = L.wide_ids;
  if (level == 0) {
    std::vector<std::pair<K, V>> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* e = &buffer[i * entry_size];
      // An entry is the block id, its address and a 16-bit size, followed by the reference count.
      // With wide ids the size is at 16 and the count at 18; with narrow ids they are at 8 and 10.
      if constexpr (is_bbt) {
        block_info bi;
        bi.id = get_id_field(e, w);
        bi.address = get_id_field(e + (w ? 8 : 4), w);
        bi.size = DecodeFixed16(e + (w ? 16 : 8));
        // Compressing layouts store a second size between the stored size and the reference count,
        // which pushes the count to 20. Elsewhere both sizes are made equal, and read_block_image
        // takes equal sizes to mean that nothing needs inflating.
        if (L.compression) {
          bi.inflated_size = DecodeFixed16(e + 18);
          bi.ref_count = DecodeFixed16(e + 20);
        } else {
          bi.inflated_size = bi.size;
          bi.ref_count = DecodeFixed16(e + (w ? 18 : 10));
        }
        entries.emplace_back(bi.id, bi);
      } else {
        node_info ni;
        // Node ids have 32 bits in every layout. With wide ids the next field still starts at 8,
        // so the upper half of the slot is skipped.
        ni.id = DecodeFixed32(e);
        ni.data_bid = get_id_field(e + (w ? 8 : 4), w);
        ni.sub_bid = get_id_field(e + (w ? 16 : 8), w);
        ni.parent_id = DecodeFixed32(e + (w ? 24 : 12));
        entries.emplace_back(ni.id, ni);
      }
    }
    return std::make_shared<bt_leaf_page<K, V>>(self, pi, std::move(entries), capacity);
  }
  std::vector<std::pair<K, page_info>> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = &buffer[i * entry_size];
    // Keys of nonleaf entries take a full id slot in both trees; for the node tree the cast
    // narrows it to the 32-bit node id.
    K key = static_cast<K>(get_id_field(e, w));
    page_info child{get_id_field(e + (w ? 8 : 4), w), get_id_field(e + (w ? 16 : 8), w)};
    entries.emplace_back(key, child);
  }
  return std::make_shared<bt_nonleaf_page<K, V>>(self, pi, level, std::move(entries), capacity);
}

// Takes a leaf or a nonleaf page, which a root needs: a small tree may consist of one leaf.
template <typename T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_page(const page_info& pi) {
  return read_bt_page<ulonglong, block_info>(pi, -1);
}

template <typename T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_page(const page_info& pi) {
  return read_bt_page<unsigned int, node_info>(pi, -1);
}

// Used for going down a tree: passing the parent's level lets a child with a wrong level byte be
// reported and read instead of breaking the lookup.
template <typename T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_child_page(const page_info& pi, int parent_level) {
  return read_bt_page<ulonglong, block_info>(pi, -1, parent_level);
}

template <typename T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_child_page(const page_info& pi, int parent_level) {
  return read_bt_page<unsigned int, node_info>(pi, -1, parent_level);
}

// The cast is unchecked, but want_level 0 has already made read_bt_page throw for anything other
// than a leaf. The other three typed readers rely on the same test.
template <typename T>
std::shared_ptr<nbt_leaf_page> database_impl<T>::read_nbt_leaf_page(const page_info& pi) {
  return std::static_pointer_cast<nbt_leaf_page>(read_bt_page<unsigned int, node_info>(pi, 0));
}

template <typename T>
std::shared_ptr<bbt_leaf_page> database_impl<T>::read_bbt_leaf_page(const page_info& pi) {
  return std::static_pointer_cast<bbt_leaf_page>(read_bt_page<ulonglong, block_info>(pi, 0));
}

template <typename T>
std::shared_ptr<nbt_nonleaf_page> database_impl<T>::read_nbt_nonleaf_page(const page_info& pi) {
  return std::static_pointer_cast<nbt_nonleaf_page>(read_bt_page<unsigned int, node_info>(pi, 1));
}

template <typename T>
std::shared_ptr<bbt_nonleaf_page> database_impl<T>::read_bbt_nonleaf_page(const page_info& pi) {
  return std::static_pointer_cast<bbt_nonleaf_page>(read_bt_page<ulonglong, block_info>(pi, 1));
}

// The root is read once and then shared by all lookups. If the read throws, m_bbt_root stays empty
// and the next call tries again. The file is read with m_db_mutex held, so the engine mutex is
// taken inside it here.
template <typename T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_root() {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  if (!m_bbt_root) {
    uint32_t w = layout().wide_ids ? 8 : 4;
    m_bbt_root = read_bbt_page({header_u(layout().h_brefBbt), header_u(layout().h_brefBbt + w)});
  }
  return m_bbt_root;
}

template <typename T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_root() {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  if (!m_nbt_root) {
    uint32_t w = layout().wide_ids ? 8 : 4;
    m_nbt_root = read_nbt_page({header_u(layout().h_brefNbt), header_u(layout().h_brefNbt + w)});
  }
  return m_nbt_root;
}

// Bounds the memory held by cached pages: nothing happens until more than max_read pages were read
// since the last release. With a limit of 1000, a count of 1000 returns and 1001 releases.
template <typename T>
void database_impl<T>::release_clean_pages(size_t max_read) {
  std::lock_guard<std::recursive_mutex> guard(m_db_mutex);
  // Nested contexts share page objects, and a tree one of them holds may name places that
  // another's commits have since freed: only a context alone with its trees forgets pages.
  if (m_parent || m_context_refs > 1 || m_pages_read <= max_read) return;
  m_pages_read = 0;
  // A root that is a leaf has no children, and the cast then gives null. The root pages themselves
  // stay cached.
  if (auto np = std::dynamic_pointer_cast<nbt_nonleaf_page>(m_nbt_root)) np->release_clean_children();
  if (auto np = std::dynamic_pointer_cast<bbt_nonleaf_page>(m_bbt_root)) np->release_clean_children();
}

// ---- lookups ----------------------------------------------------------------------------

template <typename T>
node database_impl<T>::lookup_node(node_id id) {
  shared_db_ptr self = shared_from_this();
  return make_node_from_info(self, lookup_node_info(id));
}

// Goes through the cached root, so the first lookup also pays for reading it.
template <typename T>
node_info database_impl<T>::lookup_node_info(node_id id) {
  return read_nbt_root()->lookup(id);
}

template <typename T>
block_info database_impl<T>::lookup_block_info(block_id id) {
  // Id 0 stands for "no block" and is never searched for; the external and subnode readers turn it
  // into an empty block.
  if (id == 0) return block_info{};
  // The lowest bit is not part of the key, so 0x125 is looked up as 0x124. block_exists masks it
  // the same way, and the two must stay in step.
  return read_bbt_root()->lookup(id & ~static_cast<block_id>(1));
}

template <typename T>
bool database_impl<T>::node_exists(node_id id) {
  return read_nbt_root()->contains(id);
}

// Id 0 counts as existing, which matches lookup_block_info returning an empty block_info for it
// without an error.
template <typename T>
bool database_impl<T>::block_exists(block_id id) {
  return id == 0 || read_bbt_root()->contains(id & ~static_cast<block_id>(1));
}

// ---- blocks -----------------------------------------------------------------------------

namespace {
// The CRC covers the bi.size bytes as stored, before inflation and without padding or trailer.
// Like the page check it reports and counts but does not throw.
void check_block_crc(const unsigned char* data, const block_info& bi, unsigned int stored) {
  const unsigned int computed = crc32_pst(data, bi.size);
  if (computed == stored) return;
  ++t_read_faults;
  CorvaneMIMEEngineCommon::ErrorPrintf("ERROR: Block 0x%llx at offset %llu has a wrong CRC (stored %08x, computed %08x); its data is used as "
              "read\n",
              static_cast<unsigned long long>(bi.id), static_cast<unsigned long long>(bi.address), stored, computed);
}
}  // namespace

// Returns the block's bytes, still encoded, after matching the trailer with the tree entry. What
// follows the data depends on the path taken: an inflated image ends with the data, an uninflated
// one still carries padding and trailer. Callers must go by bi.inflated_size and never by the size
// of the vector.
template <typename T>
std::vector<unsigned char> database_impl<T>::read_block_image(const block_info& bi) {
  const ndb_layout& L = layout();
  // The aligned size takes in the trailer, which ends the last aligned unit. The test against
  // max_block comes before the allocation, so a damaged size cannot ask for a huge buffer.
  ulonglong aligned = L.aligned_block_size(bi.size);
  if (aligned > L.max_block) throw unexpected_block("nonsensical block size");
  if (!fits_below(bi.address, aligned, file_eof())) throw unexpected_block("nonsensical block location; past eof");
  std::vector<unsigned char> buffer(static_cast<size_t>(aligned));
  {
    std::lock_guard<std::recursive_mutex> guard(engine_mutex());
    m_file->read(buffer, bi.address);
  }
  // Trailer fields are found by counting back from the end, since their distance from the start
  // changes with the size of the data.
  const unsigned char* end = buffer.data() + buffer.size();
  ulonglong bid = get_id_field(end - L.b_bid, L.wide_ids);
  if (bid != bi.id) throw unexpected_block("wrong block id");
  // The size is kept in both the tree entry and the trailer; if they differ, there is no telling
  // where the data ends.
  if (DecodeFixed16(end - L.b_cb) != bi.size) throw unexpected_block("wrong block size");
  unsigned short sig = compute_sig(bid, bi.address);
  unsigned short stored = DecodeFixed16(end - L.b_wSig);
  if (sig != stored) throw sig_mismatch("block sig mismatch", bi.address, bi.id, sig, stored);
  if (m_file->read_only()) check_block_crc(buffer.data(), bi, DecodeFixed32(end - L.b_dwCRC));

  // Differing sizes are the only sign that a block is compressed. The output buffer gets exactly
  // the size the tree promises, and uncompress sets dest_len to what it really produced.
  if (L.compression && bi.inflated_size != bi.size) {
    std::vector<unsigned char> inflated(bi.inflated_size);
    uLongf dest_len = static_cast<uLongf>(inflated.size());
    int rc = uncompress(inflated.data(), &dest_len, buffer.data(), static_cast<uLong>(bi.size));
    // A short or failed inflation would leave the block's tail undefined: refuse it.
    if (rc != Z_OK || dest_len != inflated.size()) throw unexpected_block("block decompression failed");
    return inflated;
  }
  return buffer;
}

// The parent argument is the context the new block object will belong to, which need not be this
// one. This and the readers after it look the id up in the block tree and leave the checks to
// their _from_info counterparts.
template <typename T>
std::shared_ptr<block> database_impl<T>::read_block(const shared_db_ptr& parent, block_id bid) {
  return read_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<data_block> database_impl<T>::read_data_block(const shared_db_ptr& parent, block_id bid) {
  return read_data_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<extended_block> database_impl<T>::read_extended_block(const shared_db_ptr& parent, block_id bid) {
  return read_extended_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<external_block> database_impl<T>::read_external_block(const shared_db_ptr& parent, block_id bid) {
  return read_external_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<subnode_block> database_impl<T>::read_subnode_block(const shared_db_ptr& parent, block_id bid) {
  return read_subnode_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<subnode_leaf_block> database_impl<T>::read_subnode_leaf_block(const shared_db_ptr& parent,
                                                                              block_id bid) {
  return read_subnode_leaf_block_from_info(parent, lookup_block_info(bid));
}

template <typename T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::read_subnode_nonleaf_block(const shared_db_ptr& parent,
                                                                                    block_id bid) {
  return read_subnode_nonleaf_block_from_info(parent, lookup_block_info(bid));
}

// Finds out the kind of a block by trying. Only unexpected_block leads to the second attempt;
// exceptions not derived from it pass through. A subnode block in the file is read twice on this
// path, so a caller that knows the kind does better with the typed reader.
template <typename T>
std::shared_ptr<block> database_impl<T>::read_block_from_info(const shared_db_ptr& parent, const block_info& bi) {
  try {
    return read_data_block_from_info(parent, bi);
  } catch (const unexpected_block&) {
    // nothing lost: not a data block; read as the subnode block it then is (or that throws).
    return read_subnode_block_from_info(parent, bi);
  }
}

// Searches from newest to oldest: this context's pending blocks, then the parent's unwritten ones,
// then the file. The order matters because a block from an open batch may have no bytes in the
// file yet.
template <typename T>
std::shared_ptr<data_block> database_impl<T>::read_data_block_from_info(const shared_db_ptr& parent,
                                                                        const block_info& bi) {
  auto pending = m_pending_blocks.find(bi.id);
  // The pending object itself is returned and not a copy, so callers share its later edits.
  if (pending != m_pending_blocks.end()) return pending->second;
  if (m_parent) {
    // A block of the parent's batch, not in the file yet: a copy of it as a block of this
    // context (a block edits and saves through the context it belongs to).
    if (std::shared_ptr<data_block> b = m_parent->find_unwritten_data_block(bi.id)) {
      const ndb_layout& L = layout();
      // Only the child ids are copied, not the child blocks. The two capacities passed on must
      // match those in build_extended_block: a level 1 child is one external block, a level 2
      // child a full level 1 block of xblock_max pages.
      if (auto* x = as_extended(b.get())) {
        std::vector<block_id> ids(x->get_child_count());
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = x->get_child_block_id(i);
        const unsigned short level = x->get_level();
        return std::make_shared<extended_block>(parent, bi, level, x->get_total_size(),
                                                level == 1 ? L.external_max : L.level1_max(),
                                                level == 1 ? 1 : L.xblock_max, L.xblock_max, std::move(ids));
      }
      return std::make_shared<external_block>(parent, bi, L.external_max,
                                              static_cast<const external_block&>(*b).get_data());
    }
  }
  // The id alone says whether a block is internal. Anything else is plain data with no type byte
  // to test.
  if (!is_internal_bid(bi.id)) return read_external_block_from_info(parent, bi);
  std::vector<unsigned char> image = read_block_image(bi);
  // Subnode blocks are internal as well; this throw is what sends read_block_from_info on to the
  // subnode reader.
  if (image[bh_btype] != btype_extended) throw unexpected_block("extended block expected");
  return build_extended_block(parent, bi, image);
}

// Goes straight to the image in the file: the pending and unwritten blocks are searched only by
// read_data_block_from_info, so the block must have been written.
template <typename T>
std::shared_ptr<extended_block> database_impl<T>::read_extended_block_from_info(const shared_db_ptr& parent,
                                                                                const block_info& bi) {
  if (!is_internal_bid(bi.id)) throw unexpected_block("internal bid expected");
  return build_extended_block(parent, bi, read_block_image(bi));
}

// Checks the fixed header, the level, the count and the total against one another before building
// the block, because later code finds children by dividing offsets by the child capacity.
template <typename T>
std::shared_ptr<extended_block> database_impl<T>::build_extended_block(const shared_db_ptr& parent,
                                                                       const block_info& bi,
                                                                       const std::vector<unsigned char>& image) {
  const ndb_layout& L = layout();
  size_t data_size = bi.inflated_size;
  // Tested first, as the fixed fields read below must lie inside the data.
  if (data_size < xblock_ids) throw unexpected_block("nonsensical block size");
  if (image[bh_btype] != btype_extended) throw unexpected_block("extended block expected");
  unsigned short level = image[bh_cLevel];
  if (level != 1 && level != 2) throw unexpected_block("nonsensical extended block level");
  size_t count = DecodeFixed16(&image[bh_cEnt]);
  ulonglong total = DecodeFixed32(&image[bh_lcbTotal]);
  // The second half keeps the id array inside the data, so the loop below cannot run into padding
  // or trailer.
  if (count > L.xblock_max || xblock_ids + count * L.id_width > data_size)
    throw unexpected_block("nonsensical block entry count");
  // The number of children follows from rounding up: if the capacity were 100, a total of 250
  // would need (250 + 99) / 100 = 3, and a stored count of 2 or 4 would be refused.
  ulonglong capacity = level == 1 ? L.external_max : L.level1_max();
  // Every child but the last is full: the total decides how many children there are.
  if ((total + capacity - 1) / capacity != count) throw unexpected_block("nonsensical extended block size");
  std::vector<block_id> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = get_id_field(&image[xblock_ids + i * L.id_width], L.wide_ids);
  ulonglong pages_per_child = level == 1 ? 1 : L.xblock_max;
  return std::make_shared<extended_block>(parent, bi, level, total, capacity, pages_per_child, L.xblock_max,
                                          std::move(ids));
}

// Gives the decoded contents of one plain data block. The steps have a fixed order: the image is
// read and inflated, cut to the data, then decoded with the file's crypt method and the block id.
template <typename T>
std::shared_ptr<external_block> database_impl<T>::read_external_block_from_info(const shared_db_ptr& parent,
                                                                                const block_info& bi) {
  const ndb_layout& L = layout();
  if (bi.id == 0) return std::make_shared<external_block>(parent, block_info{}, L.external_max,
                                                          std::vector<unsigned char>{});
  if (is_internal_bid(bi.id)) throw unexpected_block("External BID expected");
  if (bi.inflated_size > L.external_max) throw unexpected_block("nonsensical block size");
  std::vector<unsigned char> image = read_block_image(bi);
  // Drops padding and trailer from an uninflated image; an inflated one already has this size.
  image.resize(bi.inflated_size);
  // The whole stream is decoded, also when it was inflated from fewer stored bytes.
  decode_block_data(crypt_method(), image.data(), image.size(), bi.id);
  return std::make_shared<external_block>(parent, bi, L.external_max, std::move(image));
}

// Level 0 holds subnode entries, level 1 points to level 0 blocks, and no deeper level is
// accepted. The subnode readers share this builder, so all of them get the same size checks.
template <typename T>
std::shared_ptr<subnode_block> database_impl<T>::build_subnode_block(const shared_db_ptr& parent,
                                                                     const block_info& bi,
                                                                     const std::vector<unsigned char>& image) {
  const ndb_layout& L = layout();
  size_t data_size = bi.inflated_size;
  if (data_size < L.sub_header) throw unexpected_block("nonsensical block size");
  if (image[bh_btype] != btype_subnode) throw unexpected_block("subnode block expected");
  unsigned short level = image[bh_cLevel];
  size_t count = DecodeFixed16(&image[bh_cEnt]);
  const size_t w = L.id_width;
  // A subnode block holds its entries and nothing else: a size that does not match the count
  // is a count that lies (one lowered would lose the last subnode, a recipient table say, in
  // silence).
  if (level == 0) {
    // The size must match exactly. If ids take 8 bytes and the header 8, two entries need 8 + 2 *
    // 24 = 56 bytes; a count of 1 in such a block gives 32 and is refused.
    if (count > L.sl_max || L.sub_header + count * 3 * w != data_size)
      throw unexpected_block("nonsensical block entry count");
    std::vector<std::pair<node_id, SLENTRY_INFO>> entries(count);
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* e = &image[L.sub_header + i * 3 * w];
      // An entry has three id-wide slots: the node id, its data block and its own subnode block.
      // The node id uses only the low 4 bytes of its slot.
      SLENTRY_INFO s{DecodeFixed32(e), get_id_field(e + w, L.wide_ids), get_id_field(e + 2 * w, L.wide_ids)};
      entries[i] = {s.id, s};
    }
    return std::make_shared<subnode_leaf_block>(parent, bi, std::move(entries), L.sl_max);
  }
  if (level != 1) throw unexpected_block("nonsensical subnode block level");
  // Unlike a leaf, a nonleaf block may not be empty: a lookup has to go down into some child.
  if (count == 0 || count > L.si_max || L.sub_header + count * 2 * w != data_size)
    throw unexpected_block("nonsensical block entry count");
  std::vector<std::pair<node_id, block_id>> entries(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = &image[L.sub_header + i * 2 * w];
    entries[i] = {DecodeFixed32(e), get_id_field(e + w, L.wide_ids)};
  }
  return std::make_shared<subnode_nonleaf_block>(parent, bi, std::move(entries), L.si_max);
}

// Uses the same order as read_data_block_from_info: pending, parent's unwritten, then file. Id 0
// gives an empty leaf, so a node without subnodes needs no special case in the caller.
template <typename T>
std::shared_ptr<subnode_block> database_impl<T>::read_subnode_block_from_info(const shared_db_ptr& parent,
                                                                              const block_info& bi) {
  if (bi.id == 0)
    return std::make_shared<subnode_leaf_block>(parent, block_info{},
                                                std::vector<std::pair<node_id, SLENTRY_INFO>>{}, layout().sl_max);
  auto pending = m_pending_subnode_blocks.find(bi.id);
  if (pending != m_pending_subnode_blocks.end()) return pending->second;
  if (m_parent) {
    // As for data blocks: a copy of the parent's unwritten block, as a block of this context.
    if (std::shared_ptr<subnode_block> b = m_parent->find_unwritten_subnode_block(bi.id)) {
      const ndb_layout& L = layout();
      if (auto nonleaf = as_nonleaf(b)) {
        // Copies keys and child ids only; the children are not copied along with it.
        std::vector<std::pair<node_id, block_id>> entries(nonleaf->num_values());
        for (size_t i = 0; i < entries.size(); ++i) entries[i] = nonleaf->get_entry(i);
        return std::make_shared<subnode_nonleaf_block>(parent, bi, std::move(entries), L.si_max);
      }
      const auto& leaf = static_cast<const subnode_leaf_block&>(*b);
      std::vector<std::pair<node_id, SLENTRY_INFO>> entries(leaf.num_values());
      for (size_t i = 0; i < entries.size(); ++i) entries[i] = {leaf.get_key(i), leaf.get_value(i)};
      return std::make_shared<subnode_leaf_block>(parent, bi, std::move(entries), L.sl_max);
    }
  }
  if (!is_internal_bid(bi.id)) throw unexpected_block("internal bid expected");
  return build_subnode_block(parent, bi, read_block_image(bi));
}

// For callers that need a leaf: the level is tested before building, which makes the unchecked
// cast valid. The block has to be in the file, as pending blocks are not searched.
template <typename T>
std::shared_ptr<subnode_leaf_block> database_impl<T>::read_subnode_leaf_block_from_info(
    const shared_db_ptr& parent, const block_info& bi) {
  if (!is_internal_bid(bi.id)) throw unexpected_block("internal bid expected");
  std::vector<unsigned char> image = read_block_image(bi);
  // The size test comes first, so that the level byte is known to belong to the data before it is
  // read.
  if (bi.inflated_size < 2 || image[bh_cLevel] != 0) throw unexpected_block("psub->level != 0");
  return std::static_pointer_cast<subnode_leaf_block>(build_subnode_block(parent, bi, image));
}

// The counterpart for nonleaf blocks. Here level 0 is refused, and build_subnode_block refuses
// anything above 1, so the cast can only meet a level 1 block.
template <typename T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::read_subnode_nonleaf_block_from_info(
    const shared_db_ptr& parent, const block_info& bi) {
  if (!is_internal_bid(bi.id)) throw unexpected_block("internal bid expected");
  std::vector<unsigned char> image = read_block_image(bi);
  if (bi.inflated_size < 2 || image[bh_cLevel] == 0) throw unexpected_block("psub->level == 1");
  return std::static_pointer_cast<subnode_nonleaf_block>(build_subnode_block(parent, bi, image));
}

// ---- new blocks -------------------------------------------------------------------------

template <typename T>
std::shared_ptr<external_block> database_impl<T>::create_external_block(const shared_db_ptr& parent, size_t size) {
  auto b = std::make_shared<external_block>(parent, layout().external_max, size);
  b->touch();
  return b;
}

// Puts a level 1 block on top of a single external block, for data that outgrows one block. The
// child object is passed along with its id, so it can be reached without a read from the file.
template <typename T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block_from_external(
    const shared_db_ptr& parent, const std::shared_ptr<external_block>& child) {
  const ndb_layout& L = layout();
  auto b = std::make_shared<extended_block>(parent, 1, child->get_total_size(), L.external_max, 1, L.xblock_max,
                                            std::vector<block_id>{child->get_id()},
                                            std::vector<std::shared_ptr<data_block>>{child});
  b->touch();
  return b;
}

// Adds the second and last level: the existing level 1 block becomes the first child, and each
// child now stands for up to level1_max bytes.
template <typename T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block_from_extended(
    const shared_db_ptr& parent, const std::shared_ptr<extended_block>& child) {
  const ndb_layout& L = layout();
  auto b = std::make_shared<extended_block>(parent, 2, child->get_total_size(), L.level1_max(), L.xblock_max,
                                            L.xblock_max, std::vector<block_id>{child->get_id()},
                                            std::vector<std::shared_ptr<data_block>>{child});
  b->touch();
  return b;
}

template <typename T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block_sized(const shared_db_ptr& parent,
                                                                              ulonglong size) {
  const ndb_layout& L = layout();
  // The total is stored in a 32-bit field of the block, as build_extended_block reads it, so a
  // larger size could not be recorded.
  if (size > std::numeric_limits<uint32_t>::max()) throw can_not_resize("size > max_size");
  bool level1 = size <= L.level1_max();
  ulonglong capacity = level1 ? L.external_max : L.level1_max();
  // Rounded up, as build_extended_block demands: with a capacity of 100, a size of 250 gives 3
  // children and a size of 0 gives none.
  size_t count = static_cast<size_t>((size + capacity - 1) / capacity);
  // The children start as id 0 with null pointers, so the block has its full size before any child
  // block exists.
  auto b = std::make_shared<extended_block>(parent, level1 ? 1 : 2, size, capacity, level1 ? 1 : L.xblock_max,
                                            L.xblock_max, std::vector<block_id>(count, 0),
                                            std::vector<std::shared_ptr<data_block>>(count));
  b->touch();
  return b;
}

// Each child is listed under its first key, so no child may be empty. The children are taken in
// the order given and are not sorted here, so the caller must pass them in ascending key order.
template <typename T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::create_subnode_nonleaf_block(
    const shared_db_ptr& parent, std::vector<std::shared_ptr<subnode_block>> children) {
  std::vector<std::pair<node_id, block_id>> entries;
  entries.reserve(children.size());
  // Has to run before the constructor call below, which moves the children away.
  for (const auto& child : children) entries.emplace_back(child->get_key(0), child->get_id());
  auto b = std::make_shared<subnode_nonleaf_block>(parent, std::move(entries), std::move(children), layout().si_max);
  b->touch();
  return b;
}

// ---- ids --------------------------------------------------------------------------------

template <typename T>
block_id database_impl<T>::alloc_bid(bool internal) {
  // Nested contexts pass the request up to the outermost one, so a single set of counters serves
  // them all and no id is given out twice. The other allocators do the same.
  if (m_parent) return m_parent->alloc_bid(internal);
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  // Steps of 4 leave the two low bits free: bit 1 marks an internal block, and bit 0 is ignored by
  // lookups. From a counter of 0x100 an external block gets 0x100 and an internal one asked for
  // next gets 0x104 | 2 = 0x106.
  block_id id = header_u(layout().h_bidNextB);
  // Changes the in-memory header only; the file keeps the old counter until a header carrying the
  // new one is written.
  set_header_u(m_header, layout().h_bidNextB, id + 4);
  return internal ? (id | 2) : id;
}

// Page ids have their own counter and go up by 1, since they carry no flag bits.
template <typename T>
block_id database_impl<T>::alloc_page_bid() {
  if (m_parent) return m_parent->alloc_page_bid();
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  block_id id = header_u(layout().h_bidNextP);
  set_header_u(m_header, layout().h_bidNextP, id + 1);
  return id;
}

template <typename T>
node_id database_impl<T>::alloc_nid(nid_type type) {
  if (m_parent) return m_parent->alloc_nid(type);
  // The type selects one of the 32 counters, so a larger value would address header bytes beyond
  // them.
  if (type >= 32) throw std::invalid_argument("invalid node type");
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  unsigned char* counter = &m_header[layout().h_rgnid + 4 * type];
  // The counter holds the last index given out, not the next one: at 5, this call stores 6 and
  // returns an id with index 6.
  uint32_t index = DecodeFixed32(counter);
  // Wrapping would hand out ids that are already in use.
  if (index >= max_nid_index) throw std::overflow_error("node id space exhausted");
  EncodeFixed32(counter, ++index);
  return make_nid(type, index);
}

// The caller picks the index and must know it to be free, as no lookup is made here.
template <typename T>
node_id database_impl<T>::alloc_nid_at(nid_type type, unsigned int index) {
  if (m_parent) return m_parent->alloc_nid_at(type, index);
  if (type >= 32) throw std::invalid_argument("invalid node type");
  if (index > max_nid_index) throw std::invalid_argument("node index out of range");
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  unsigned char* counter = &m_header[layout().h_rgnid + 4 * type];
  uint32_t value = DecodeFixed32(counter);
  // At the maximum the counter stays put instead of wrapping, and alloc_nid then refuses further
  // ids of this type.
  if (value < max_nid_index) EncodeFixed32(counter, value + 1);
  return make_nid(type, index);
}

// Undoes the latest allocations of one type, and only if nothing was allocated after them. With
// the counter at 12, giving back 10 to 12 sets it to 9; had 13 been handed out since, the result
// is false and nothing changes. The caller must have dropped all use of these ids.
template <typename T>
bool database_impl<T>::give_back_nids(nid_type type, unsigned int first, unsigned int last) {
  if (m_parent) return m_parent->give_back_nids(type, first, last);
  // A first index of 0 is refused because first - 1 would wrap round to the largest 32-bit value.
  if (type >= 32 || first == 0 || first > last) return false;
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  unsigned char* counter = &m_header[layout().h_rgnid + 4 * type];
  if (DecodeFixed32(counter) != last) return false;
  EncodeFixed32(counter, first - 1);
  return true;
}

// ---- raw access, root info --------------------------------------------------------------

template <typename T>
size_t database_impl<T>::read_raw(std::vector<unsigned char>& buffer, ulonglong location) {
  // Raw reads and writes make no checks of location, id, signature or CRC; those are left to the
  // caller.
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  return m_file->read(buffer, location);
}

template <typename T>
size_t database_impl<T>::write_raw(const std::vector<unsigned char>& buffer, ulonglong location) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  return m_file->write(buffer, location);
}

template <typename T>
void database_impl<T>::grow_file(ulonglong location, ulonglong size) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  m_file->grow(location, size);
}

template <typename T>
root_info database_impl<T>::get_root_info() const {
  const ndb_layout& L = layout();
  root_info r;
  r.fAMapValid = m_header[L.h_fAMapValid];
  r.ibAMapLast = header_u(L.h_ibAMapLast);
  r.ibFileEof = header_u(L.h_ibFileEof);
  r.cbAMapFree = header_u(L.h_cbAMapFree);
  r.cbPMapFree = header_u(L.h_cbPMapFree);
  return r;
}

// Updates the root fields in memory and on disk while leaving the rest of the disk header as it
// was. Writing m_header instead would also publish id counters raised since the last header write.
template <typename T>
void database_impl<T>::set_root_info(const root_info& info) {
  std::vector<unsigned char> image = read_disk_header();
  for (auto* target : {&m_header, &image}) put_root_info(*target, info);
  // For this file type the call ends here, before anything is written to the file.
  if constexpr (std::is_same_v<T, ost2013_type>) throw std::runtime_error("OST Writing NOT supported.");
  write_header(image);
}

// Changes the image without resealing it, so it must go through write_header or seal_header before
// it counts as a valid header.
template <typename T>
void database_impl<T>::put_root_info(std::vector<unsigned char>& image, const root_info& info) const {
  const ndb_layout& L = layout();
  set_header_u(image, L.h_ibAMapLast, info.ibAMapLast);
  set_header_u(image, L.h_ibFileEof, info.ibFileEof);
  set_header_u(image, L.h_cbAMapFree, info.cbAMapFree);
  set_header_u(image, L.h_cbPMapFree, info.cbPMapFree);
  image[L.h_fAMapValid] = static_cast<unsigned char>(info.fAMapValid);
}

// Returns what the file holds now, which can lag behind m_header.
template <typename T>
std::vector<unsigned char> database_impl<T>::read_disk_header() {
  std::vector<unsigned char> image(layout().header_size);
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  m_file->read(image, 0);
  return image;
}

// Must be the last change to an image before it is written: an edit to a covered field afterwards
// makes check_header throw the next time the file is opened.
template <typename T>
void database_impl<T>::seal_header(std::vector<unsigned char>& image) const {
  EncodeFixed32(&image[h_dwCRCPartial], crc32_pst(&image[h_crc_start], h_crc_partial_size));
  if (layout().wide_ids) EncodeFixed32(&image[h_dwCRCFull], crc32_pst(&image[h_crc_start], h_crc_full_size));
}

// Seals the caller's image in place, so its CRC fields change as well.
template <typename T>
void database_impl<T>::write_header(std::vector<unsigned char>& image) {
  seal_header(image);
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  m_file->write(image, 0);
}

template <typename T>
void database_impl<T>::wait_committed() {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  // The wait has to come before the zeroing: freed space is wiped only when the file has finished
  // the writes that stopped using it.
  m_file->wait_finished();
  if (!m_freed_unzeroed.empty()) zero_freed_space_after_commit(*get_allocation_map());
}

// Lets a caller keep the engine mutex across several calls. It is recursive, so the methods here
// can still take it on the same thread; every lock needs its own unlock, made by that thread.
template <typename T>
void database_impl<T>::lock() {
  engine_mutex().lock();
}

template <typename T>
void database_impl<T>::unlock() {
  engine_mutex().unlock();
}

// Only a hint to the caller, nothing is committed here. Pending and written blocks count together:
// 10000 gives false, 10001 true.
template <typename T>
bool database_impl<T>::needs_commit() const {
  return m_pending_blocks.size() + m_written_blocks.size() > 10000;
}

template <typename T>
std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo> database_impl<T>::get_text_encoding_info() const {
  return m_text_encoding;
}

template <typename T>
void database_impl<T>::set_text_encoding_info(
    const std::shared_ptr<CorvaneStringUtilities::TextEncodingInfo>& info) {
  m_text_encoding = info;
}

// The members database_write.cpp defines are instantiated there.
template class database_impl<unsigned int>;
// The member bodies live in this source file and not in the header, so other code can link only to
// the types listed here. A further type would need its own line, and check_header would treat it
// by its last branch.
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace cvpst
