#include "pst/ndb/allocation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cvpst {

// ---- AMap pages -------------------------------------------------------------------------

amap_page::amap_page(const shared_db_ptr& db, const page_info& pi, std::vector<unsigned char> map,
                     const section_geometry& geometry)
    : page(db, pi), m_map(std::move(map)), m_geometry(geometry) {
  if (m_map.size() < amap_map_bytes) m_map.resize(amap_map_bytes, 0xFF);
  for (ulonglong u = 0; u < amap_units; ++u)
    if (!unit_used(u)) ++m_free_units;
  while (m_first_free < amap_units && unit_used(m_first_free)) ++m_first_free;
}

ulonglong amap_page::get_unit_index(ulonglong location) const {
  ulonglong n = m_geometry.section_of(location);
  if (n == ~0ull || m_geometry.section_address(n) != get_address())
    throw std::invalid_argument("location not corresponding to current page");
  return (location - get_address()) / m_geometry.unit;
}

ulonglong amap_page::get_unit_count(ulonglong size) const {
  return size / m_geometry.unit + (size % m_geometry.unit ? 1 : 0);
}

std::pair<ulonglong, ulonglong> amap_page::checked_range(ulonglong location, ulonglong size) const {
  ulonglong i = get_unit_index(location);
  ulonglong n = get_unit_count(size);
  if (i < 8) throw std::invalid_argument("invalid location address");
  if (i + n > amap_units) throw std::invalid_argument("size crossing data section boundary");
  return {i, n};
}

void amap_page::set_units(ulonglong first, ulonglong count, bool used) {
  // Single units up to a byte boundary, then whole bytes, then the units left.
  const ulonglong end = first + count;
  ulonglong u = first;
  auto one = [&](ulonglong unit) {
    unsigned char bit = static_cast<unsigned char>(0x80 >> (unit % 8));
    if (used) m_map[unit / 8] |= bit;
    else m_map[unit / 8] &= static_cast<unsigned char>(~bit);
  };
  for (; u < end && u % 8 != 0; ++u) one(u);
  if (end - u >= 8) {
    const ulonglong bytes = (end - u) / 8;
    std::memset(&m_map[u / 8], used ? 0xFF : 0x00, bytes);
    u += 8 * bytes;
  }
  for (; u < end; ++u) one(u);
  if (count == 0) return;
  m_unwritten = true;
  if (!used) {
    m_first_free = std::min(m_first_free, first);
    m_no_run = 0;
    std::fill(std::begin(m_run_hint), std::end(m_run_hint), 0);
  } else if (first <= m_first_free && m_first_free < first + count) {
    // Walks whole used bytes at once: the hint only ever moves past units in use.
    ulonglong u = first + count;
    while (u < amap_units && u % 8 != 0 && unit_used(u)) ++u;
    while (u < amap_units && m_map[u / 8] == 0xFF) u += 8;
    while (u < amap_units && unit_used(u)) ++u;
    m_first_free = std::min(u, amap_units);
  }
}

void amap_page::mark_allocated(ulonglong location, ulonglong size) {
  auto [i, n] = checked_range(location, size);
  // Units already in use are counted once: a rebuild may mark overlapping extents.
  for (ulonglong u = i; u < i + n; ++u)
    if (!unit_used(u)) --m_free_units;
  set_units(i, n, true);
}

void amap_page::free(ulonglong location, ulonglong size) {
  auto [i, n] = checked_range(location, size);
  if (n == 0) return;
  for (ulonglong u = i; u < i + n; ++u)
    if (!unit_used(u)) throw std::invalid_argument("invalid location.");
  set_units(i, n, false);
  m_free_units += n;
}

ulonglong amap_page::alloc(ulonglong size, bool is_page) {
  ulonglong n = get_unit_count(size);
  if (n > m_free_units) return 0;
  if (is_page) {
    for (size_t j = 1; j < amap_map_bytes; ++j) {
      if (m_map[j] == 0) {
        set_units(8 * j, 8, true);
        m_free_units -= 8;
        return get_address() + 8 * j * m_geometry.unit;
      }
    }
    return 0;
  }
  if (n == 0) {
    // Size 0: the first free unit, nothing marked.
    return m_first_free < amap_units ? get_address() + m_first_free * m_geometry.unit : 0;
  }
  if (m_no_run != 0 && n >= m_no_run) return 0;
  const ulonglong s = first_free_run(n);
  if (s == amap_units) {
    m_no_run = m_no_run == 0 ? n : std::min(m_no_run, n);
    return 0;
  }
  set_units(s, n, true);
  // No run of n or more units starts below s, and none starts inside the units just taken.
  for (size_t c = 0; c < run_classes; ++c)
    if ((1ull << c) >= n) m_run_hint[c] = std::max(m_run_hint[c], s + n);
  m_free_units -= n;
  return get_address() + s * m_geometry.unit;
}

// First fit, 64 units at a time: a word all in use or all free is passed in one step, and the
// free runs inside a word are found by counting leading bits, not unit by unit.
ulonglong amap_page::first_free_run(ulonglong n) const {
  static_assert(amap_units % 64 == 0);
  size_t c = 0;
  while (c + 1 < run_classes && (2ull << c) <= n) ++c;
  const ulonglong from = std::max(m_first_free, m_run_hint[c]);
  ulonglong run = 0, run_start = 0;
  for (ulonglong base = from & ~63ull; base < amap_units; base += 64) {
    uint64_t used = 0;
    for (size_t b = 0; b < 8; ++b) used = used << 8 | m_map[base / 8 + b];  // the first unit at the top
    // Units before the search's start count as used: a run starts there at the earliest (one
    // that began before it is shorter than n, or the hint would lie further down).
    if (base < from) used |= ~0ull << (64 - (from - base));
    uint64_t free = ~used;
    unsigned pos = 0;
    while (pos < 64) {
      const uint64_t rest = free << pos;
      if (rest == 0) {
        run = 0;
        break;
      }
      const unsigned gap = static_cast<unsigned>(__builtin_clzll(rest));  // units in use
      if (gap != 0) {
        run = 0;
        pos += gap;
        continue;
      }
      const uint64_t inverted = ~rest;
      const unsigned len = inverted == 0 ? 64 - pos : std::min<unsigned>(__builtin_clzll(inverted), 64 - pos);
      if (run == 0) run_start = base + pos;
      run += len;
      if (run >= n) return run_start;
      pos += len;
      if (pos < 64) run = 0;
    }
  }
  return amap_units;
}

// ---- DList ------------------------------------------------------------------------------

dlist_page::dlist_page(const shared_db_ptr& db, unsigned char flags, ulonglong current_page,
                       const std::vector<uint32_t>& entries)
    : page(db, page_info{dlist_address, dlist_address}), m_flags(flags), m_current_page(current_page) {
  for (uint32_t e : entries) set_free_units(e & 0xFFFFF, e >> 20);
}

void dlist_page::set_free_units(ulonglong section, ulonglong free_units) {
  auto it = m_by_section.find(section);
  if (it == m_by_section.end()) {
    m_by_section[section] = m_by_free.emplace(free_units, section);
  } else {
    // Every allocation changes one section's count: its entry moves without a new node.
    auto entry = m_by_free.extract(it->second);
    entry.key() = free_units;
    it->second = m_by_free.insert(std::move(entry));
  }
  m_current_page = std::prev(m_by_free.end())->second;
}

void dlist_page::forget(ulonglong section) {
  auto it = m_by_section.find(section);
  if (it == m_by_section.end()) return;
  m_by_free.erase(it->second);
  m_by_section.erase(it);
  if (!m_by_free.empty()) m_current_page = std::prev(m_by_free.end())->second;
}

std::vector<uint32_t> dlist_page::entries(size_t limit) const {
  std::vector<uint32_t> out;
  out.reserve(std::min(limit, m_by_free.size()));
  for (auto it = m_by_free.rbegin(); it != m_by_free.rend() && out.size() < limit; ++it)
    out.push_back(static_cast<uint32_t>((it->second & 0xFFFFF) | (std::min<ulonglong>(it->first, 0xFFF) << 20)));
  return out;
}

ulonglong dlist_page::choose_section(ulonglong units) const {
  auto it = m_by_free.lower_bound(units);
  return it != m_by_free.end() ? it->second : m_current_page;
}

// ---- allocation map ---------------------------------------------------------------------

allocation_map::allocation_map(const shared_db_ptr& db) : m_db(db) {
  m_root = db->get_root_info();
  if (m_root.ibAMapLast < first_amap_address) throw unexpected_page("nonsensical page location; past eof");
  m_amap_count = (m_root.ibAMapLast - first_amap_address) / m_geometry.section + 1;
  load_dlist();
  if (m_root.fAMapValid != 2) {
    rebuild();
    return;
  }
  for (ulonglong i = 0; i < m_amap_count; ++i) load_amap_page(i);
}

void allocation_map::load_dlist() {
  try {
    m_dlist = db()->read_dlist_page();
  } catch (const unexpected_page&) {
    // nothing lost: the density list only speeds up allocation; a fresh one is made.
    m_dlist = db()->create_dlist_page();
  }
  // Entries naming sections the file does not have would send allocations past its end.
  std::vector<ulonglong> stale;
  for (uint32_t e : m_dlist->entries())
    if ((e & 0xFFFFF) >= m_amap_count) stale.push_back(e & 0xFFFFF);
  for (ulonglong s : stale) m_dlist->forget(s);
  if (m_dlist->get_current_page() >= m_amap_count) m_dlist->set_current_page(0);
}

void allocation_map::load_amap_page(ulonglong section) {
  ulonglong a = m_geometry.section_address(section);
  if (a > m_root.ibAMapLast || m_loaded.count(section)) return;
  m_amap_pages.push_back(db()->read_amap_page({a, a}));
  m_amap_pages.back()->set_written(true);
  m_loaded[section] = m_amap_pages.size() - 1;
}

amap_page& allocation_map::page_of_section(ulonglong section) {
  if (section == ~0ull || section >= m_amap_count) throw unexpected_page("nonsensical page location; past eof");
  // Allocations come in runs on one section: the last page found is asked for first.
  if (section == m_last_section) return *m_amap_pages[m_last_index];
  load_amap_page(section);
  m_last_index = m_loaded.at(section);
  m_last_section = section;
  return *m_amap_pages[m_last_index];
}

ulonglong allocation_map::alloc(ulonglong size, bool is_page) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  if (size > m_geometry.section - m_geometry.page)
    throw std::invalid_argument("size crossing data section boundary");
  ulonglong units = size / m_geometry.unit + (size % m_geometry.unit ? 1 : 0);
  ulonglong rounded = is_page ? m_geometry.page : m_geometry.round(size);
  // The section with the fewest free units that can hold the request (units against units),
  // then the section with the most.
  auto try_section = [&](ulonglong section) -> ulonglong {
    if (section >= m_amap_count) return 0;
    amap_page& p = page_of_section(section);
    ulonglong location = p.alloc(is_page ? m_geometry.page : size, is_page);
    if (location != 0) {
      m_dlist->set_free_units(section, p.get_free_units());
      m_root.cbAMapFree -= std::min(m_root.cbAMapFree, rounded);
    }
    return location;
  };
  const ulonglong chosen = m_dlist->choose_section(is_page ? 8 : units);
  if (ulonglong location = try_section(chosen)) return location;
  // A section whose free units are scattered may hold no run of the size: a few of the sections
  // with the most free units are tried before the file grows by a whole section.
  const ulonglong location = m_dlist->first_of_candidates(
      is_page ? 8 : units, 16, [&](ulonglong s) { return s != chosen ? try_section(s) : 0; });
  return location != 0 ? location : grow_and_alloc(size, is_page);
}

ulonglong allocation_map::grow_and_alloc(ulonglong size, bool is_page) {
  auto ctx = db();
  ulonglong rounded = is_page ? m_geometry.page : m_geometry.round(size);
  for (;;) {
    ulonglong section = m_amap_count;
    ulonglong a = m_geometry.section_address(section);
    auto page = ctx->create_amap_page({a, a});
    ulonglong map_pages_bytes = 0;
    std::shared_ptr<pmap_page> pmap;
    std::shared_ptr<fmap_page> fmap;
    if (m_geometry.has_pmap(section)) {
      pmap = std::make_shared<const_map_page>(ctx, page_info{a + m_geometry.page, a + m_geometry.page}, page_type_pmap);
      map_pages_bytes += m_geometry.page;
    }
    if (m_geometry.has_fmap(section)) {
      ulonglong f = a + 2 * m_geometry.page;
      fmap = std::make_shared<const_map_page>(ctx, page_info{f, f}, page_type_fmap);
      map_pages_bytes += m_geometry.page;
    }
    // The file grows first: the header it writes names the map invalid, so that a crash before
    // the next write-back leaves a file whose map is rebuilt when it is opened again.
    root_info grown = m_root;
    grown.ibAMapLast = a;
    grown.ibFileEof = a + m_geometry.section;
    // The section's space taken at once; its zeros are not written through the page cache
    // before the blocks that fill it.
    ctx->grow_file(a, grown.ibFileEof - a);
    grown.cbAMapFree += m_geometry.section - m_geometry.page - map_pages_bytes;
    m_root = grown;
    store_root(0);
    m_amap_pages.push_back(page);
    m_loaded[section] = m_amap_pages.size() - 1;
    ++m_amap_count;
    if (pmap) m_pmap_pages.push_back(pmap);
    if (fmap) m_fmap_pages.push_back(fmap);
    ulonglong location = page->alloc(is_page ? m_geometry.page : size, is_page);
    m_dlist->set_free_units(section, page->get_free_units());
    if (location != 0) {
      m_root.cbAMapFree -= std::min(m_root.cbAMapFree, rounded);
      return location;
    }
  }
}

void allocation_map::mark_allocated(ulonglong location, ulonglong size) {
  ulonglong n = m_geometry.section_of(location);
  amap_page& p = page_of_section(n);
  ulonglong before = p.get_free_units();
  p.mark_allocated(location, size);
  m_dlist->set_free_units(n, p.get_free_units());
  m_root.cbAMapFree -= std::min(m_root.cbAMapFree, (before - p.get_free_units()) * m_geometry.unit);
}

void allocation_map::free(ulonglong location, ulonglong size) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  if (location == 0) return;
  ulonglong n = m_geometry.section_of(location);
  amap_page& p = page_of_section(n);
  p.free(location, size);
  m_dlist->set_free_units(n, p.get_free_units());
  m_root.cbAMapFree += m_geometry.round(size);
}

void allocation_map::free_after_commit(ulonglong location, ulonglong size) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  if (location != 0) m_deferred.emplace_back(location, size);
}

void allocation_map::apply_deferred_frees() {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  // Sorted and unique: a released extent is freed once however often it was reported.
  std::sort(m_deferred.begin(), m_deferred.end());
  m_deferred.erase(std::unique(m_deferred.begin(), m_deferred.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   m_deferred.end());
  while (!m_deferred.empty()) {
    auto [location, size] = m_deferred.back();
    m_deferred.pop_back();
    free(location, size);
  }
}

std::vector<std::pair<ulonglong, ulonglong>> allocation_map::free_parts(ulonglong location, ulonglong size) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  std::vector<std::pair<ulonglong, ulonglong>> parts;
  if (location == 0 || size == 0) return parts;
  const ulonglong section = m_geometry.section_of(location);
  if (section == ~0ull || section >= m_amap_count) return parts;
  amap_page& p = page_of_section(section);
  const ulonglong first = p.get_unit_index(location);
  const ulonglong count = p.get_unit_count(size);
  for (ulonglong u = first; u < first + count; ++u) {
    if (!p.unit_free(u)) continue;
    const ulonglong at = p.get_address() + u * m_geometry.unit;
    if (!parts.empty() && parts.back().first + parts.back().second == at) parts.back().second += m_geometry.unit;
    else parts.emplace_back(at, m_geometry.unit);
  }
  return parts;
}

void allocation_map::retake(const std::vector<std::pair<ulonglong, ulonglong>>& extents) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  for (const auto& [location, size] : extents) {
    if (location == 0) continue;
    mark_allocated(location, m_geometry.round(size));
    m_deferred.emplace_back(location, size);
  }
}

void allocation_map::ensure_valid() {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  if (m_root.fAMapValid != 2) rebuild();
}

void allocation_map::begin_update() {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  store_root(0);
}

void allocation_map::store_root(unsigned char valid) {
  root_info r = m_root;
  r.fAMapValid = valid;
  db()->set_root_info(r);
}

void allocation_map::write_pages(bool final) {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  m_root.fAMapValid = 0;
  store_root(0);
  write_map_pages();
  if (final) {
    m_root.fAMapValid = 2;
    store_root(2);
  }
}

root_info allocation_map::write_pages_for_commit() {
  std::lock_guard<std::recursive_mutex> guard(engine_mutex());
  write_map_pages();
  m_root.fAMapValid = 2;
  return m_root;
}

void allocation_map::write_map_pages() {
  auto ctx = db();
  // Only the pages that changed: a commit would otherwise write one page per section of the
  // file, however few of them its blocks touched.
  for (const auto& p : m_amap_pages) {
    if (!p->is_unwritten()) continue;
    ctx->write_amap_page(p);
    p->set_written(true);
  }
  if (m_amap_pages.size() >= 1000) {
    m_amap_pages.clear();
    m_loaded.clear();
    m_last_section = ~0ull;
  }
  for (const auto& p : m_pmap_pages) ctx->write_pmap_page(p);
  m_pmap_pages.clear();
  for (const auto& p : m_fmap_pages) ctx->write_fmap_page(p);
  m_fmap_pages.clear();
  ctx->write_dlist_page(m_dlist);
}

void allocation_map::rebuild() {
  auto ctx = db();
  m_root.cbAMapFree = 0;
  m_root.cbPMapFree = 0;
  m_amap_pages.clear();
  m_loaded.clear();
  m_last_section = ~0ull;
  m_pmap_pages.clear();
  m_fmap_pages.clear();

  std::map<ulonglong, ulonglong> extents;
  ctx->collect_used_extents(extents);
  for (const auto& [location, size] : m_deferred) {
    auto& s = extents[location];
    s = std::max(s, size);
  }

  auto next = extents.begin();
  for (ulonglong i = 0; i < m_amap_count; ++i) {
    ulonglong a = m_geometry.section_address(i);
    m_amap_pages.push_back(ctx->create_amap_page({a, a}));
    m_loaded[i] = m_amap_pages.size() - 1;
    m_root.cbAMapFree += m_amap_pages.back()->get_free_space();
    m_root.ibAMapLast = a;
    m_dlist->set_free_units(i, m_amap_pages.back()->get_free_units());
    // Extents outside the sections (before the first, or past the last) mark nothing.
    while (next != extents.end() && m_geometry.section_of(next->first) < i) ++next;
    while (next != extents.end() && m_geometry.section_of(next->first) == i) {
      mark_allocated(next->first, next->second);
      ++next;
    }
    if (m_loaded.size() >= 1000) write_pages(false);
  }
  // Constant map pages of every section that has one; FPMap pages are not written, their
  // places being FMap pages in these layouts.
  for (ulonglong i = 0; i < m_amap_count; ++i) {
    ulonglong a = m_geometry.section_address(i);
    if (m_geometry.has_pmap(i))
      m_pmap_pages.push_back(std::make_shared<const_map_page>(
          ctx, page_info{a + m_geometry.page, a + m_geometry.page}, page_type_pmap));
    if (m_geometry.has_fmap(i))
      m_fmap_pages.push_back(std::make_shared<const_map_page>(
          ctx, page_info{a + 2 * m_geometry.page, a + 2 * m_geometry.page}, page_type_fmap));
    if (m_pmap_pages.size() >= 1000 || m_fmap_pages.size() >= 1000) write_pages(false);
  }
  write_pages(true);
}

}  // namespace cvpst
