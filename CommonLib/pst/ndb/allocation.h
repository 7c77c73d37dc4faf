#pragma once
// File-space bookkeeping of a PST (MS-PST allocation pages): AMap, PMap, FMap, FPMap and DList
// pages, and the allocation map that hands out, marks and frees space and grows the file.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pst/ndb/ndb_format.h"
#include "pst/ndb/page.h"

namespace cvpst {

inline constexpr ulonglong first_amap_address = 0x4400;
inline constexpr ulonglong dlist_address = 0x4200;
inline constexpr ulonglong amap_units = 3968;  // allocation units one AMap page describes
inline constexpr size_t amap_map_bytes = 496;

// Data section numbers and map-page placement of the PST layouts (64-byte units, 0x3E000-byte
// sections, 512-byte pages).
struct section_geometry {
  ulonglong unit = 64;
  ulonglong section = 0x3E000;
  ulonglong page = 512;

  ulonglong section_address(ulonglong n) const { return first_amap_address + n * section; }
  // The section a location belongs to; the start of a section counts to the one before it.
  // Returns ~0 for a location at or before the first section's start.
  ulonglong section_of(ulonglong location) const {
    if (location <= first_amap_address) return ~0ull;
    ulonglong rel = location - first_amap_address;
    if (rel % section == 0) return rel / section - 1;
    return rel / section;
  }
  bool has_pmap(ulonglong n) const { return n % 8 == 0; }
  bool has_fmap(ulonglong n) const { return n >= 128 && (n - 128) % 496 == 0; }
  ulonglong round(ulonglong size) const { return (size + unit - 1) & ~(unit - 1); }
};

class amap_page : public page {
 public:
  amap_page(const shared_db_ptr& db, const page_info& pi, std::vector<unsigned char> map,
            const section_geometry& geometry);

  ulonglong get_unit_index(ulonglong location) const;
  ulonglong get_unit_count(ulonglong size) const;
  ulonglong get_free_space() const { return m_free_units * m_geometry.unit; }
  ulonglong get_free_units() const { return m_free_units; }
  void mark_allocated(ulonglong location, ulonglong size);
  void free(ulonglong location, ulonglong size);
  // Finds and marks space (a whole aligned page with the page flag); 0 when there is none.
  ulonglong alloc(ulonglong size, bool is_page);
  const std::vector<unsigned char>& get_map() const { return m_map; }
  bool unit_free(ulonglong u) const { return u < amap_units && !unit_used(u); }
  // Whether the map differs from what the file holds at the page's place: a page made in
  // memory does until it is written; one read from the file, from its first change on.
  bool is_unwritten() const { return m_unwritten; }
  void set_written(bool written) { m_unwritten = !written; }

 private:
  bool unit_used(ulonglong u) const { return (m_map[u / 8] >> (7 - u % 8)) & 1; }
  void set_units(ulonglong first, ulonglong count, bool used);
  // The first unit of the first run of n free units; amap_units when none.
  ulonglong first_free_run(ulonglong n) const;
  // Unit index and count of a range, checked against the section.
  std::pair<ulonglong, ulonglong> checked_range(ulonglong location, ulonglong size) const;

  std::vector<unsigned char> m_map;
  ulonglong m_free_units = 0;
  section_geometry m_geometry;
  // Every unit below this one is in use: first-fit searches start here, not at the section's
  // start, so a section that fills from the front is not rescanned from the front each time.
  ulonglong m_first_free = 8;
  // The smallest run of units a search found no room for since space was last freed (0:
  // none): a larger or equal request fails at once, as the map has not gained room since.
  ulonglong m_no_run = 0;
  // For runs of 1, 2, 4 ... 128 units: no free run at least that long starts below this unit.
  // Searches for n units start past the hint of the largest such length not above n; a found
  // run raises the hints of the lengths not below n; any free clears them.
  static constexpr size_t run_classes = 8;
  ulonglong m_run_hint[run_classes] = {};
  bool m_unwritten = true;
};

class dlist_page : public page {
 public:
  dlist_page(const shared_db_ptr& db, unsigned char flags, ulonglong current_page,
             const std::vector<uint32_t>& entries);

  void set_free_units(ulonglong section, ulonglong free_units);
  unsigned char get_flags() const { return m_flags; }
  ulonglong get_current_page() const { return m_current_page; }
  // Entries most free first (among equal counts the one set last first), as section | count << 20;
  // the first `limit` of them (the page holds at most 119, the file may have thousands of sections).
  std::vector<uint32_t> entries(size_t limit = SIZE_MAX) const;
  // The first listed section with at least that many free units, else the current page.
  ulonglong choose_section(ulonglong units) const;
  // Asks take(section) of up to limit listed sections with at least that many free units, most
  // free first, until it answers non-zero; that answer, or 0. A take that answers 0 changes no
  // count.
  template <typename Take>
  ulonglong first_of_candidates(ulonglong units, size_t limit, const Take& take) const {
    size_t asked = 0;
    for (auto it = m_by_free.end(); it != m_by_free.begin() && asked < limit; ++asked) {
      --it;
      if (it->first < units) break;
      if (ulonglong got = take(it->second)) return got;
    }
    return 0;
  }
  bool lists(ulonglong section) const { return m_by_section.count(section) != 0; }
  void forget(ulonglong section);
  void set_current_page(ulonglong section) { m_current_page = section; }

 private:
  unsigned char m_flags;
  ulonglong m_current_page;
  std::multimap<ulonglong, ulonglong> m_by_free;
  std::map<ulonglong, std::multimap<ulonglong, ulonglong>::iterator> m_by_section;
};

// Constant map pages: PMap (every page marked), FMap (all zero) and FPMap (every page marked).
class const_map_page : public page {
 public:
  const_map_page(const shared_db_ptr& db, const page_info& pi, page_type type) : page(db, pi), m_type(type) {}
  page_type get_type() const { return m_type; }
  unsigned char fill() const { return m_type == page_type_fmap ? 0x00 : 0xFF; }

 private:
  page_type m_type;
};
using pmap_page = const_map_page;
using fmap_page = const_map_page;
using fpmap_page = const_map_page;

class allocation_map {
 public:
  // Loads the DList and every AMap page; a map the header calls invalid is rebuilt from the
  // file's B-trees at once, so that nothing is ever allocated from stale bits.
  explicit allocation_map(const shared_db_ptr& db);

  ulonglong alloc(ulonglong size, bool is_page);
  void free(ulonglong location, ulonglong size);
  void mark_allocated(ulonglong location, ulonglong size);
  // Space that the last committed trees still use: freed only once a new header is written.
  void free_after_commit(ulonglong location, ulonglong size);
  void apply_deferred_frees();
  // Undoes apply_deferred_frees when the commit that applied them failed: the extents are
  // taken again and wait for the next commit.
  void retake(const std::vector<std::pair<ulonglong, ulonglong>>& extents);
  const std::vector<std::pair<ulonglong, ulonglong>>& deferred_frees() const { return m_deferred; }
  // The parts of the extent that are free now, as (location, bytes), in order.
  std::vector<std::pair<ulonglong, ulonglong>> free_parts(ulonglong location, ulonglong size);

  void ensure_valid();
  // Marks the map invalid in the file header (not in memory) before a commit writes anything.
  void begin_update();
  void write_pages(bool final);
  // The map pages of a commit, header untouched: the caller's one header write names the new
  // trees and these root fields (the map valid again) together, after everything else.
  root_info write_pages_for_commit();
  bool is_valid() const { return m_root.fAMapValid == 2; }
  root_info get_root_info() const { return m_root; }
  ulonglong get_amap_page_count() const { return m_amap_count; }

 private:
  shared_db_ptr db() const { return shared_db_ptr(m_db); }
  void load_dlist();
  void load_amap_page(ulonglong section);
  amap_page& page_of_section(ulonglong section);
  ulonglong grow_and_alloc(ulonglong size, bool is_page);
  void write_map_pages();
  void rebuild();
  void store_root(unsigned char valid);

  weak_db_ptr m_db;
  section_geometry m_geometry;
  std::vector<std::shared_ptr<amap_page>> m_amap_pages;
  std::map<ulonglong, size_t> m_loaded;
  ulonglong m_last_section = ~0ull;  // the section page_of_section found last (~0: none)
  size_t m_last_index = 0;
  ulonglong m_amap_count = 0;
  root_info m_root;
  std::shared_ptr<dlist_page> m_dlist;
  std::vector<std::shared_ptr<pmap_page>> m_pmap_pages;
  std::vector<std::shared_ptr<fmap_page>> m_fmap_pages;
  std::vector<std::pair<ulonglong, ulonglong>> m_deferred;
};

}  // namespace cvpst
