/* The process's allocator policy, one for every program (corvane-export, the window,
 * corvane-dev), linked into each by cv_use_program_allocator in builds without sanitizers, which
 * bring their own allocator. The engine sets none: what a program links decides.
 *
 * An export allocates and frees a few hundred small blocks per message on two threads at once
 * (GMime's trees, property bags, blocks handed from the read-ahead to the writer): with glibc's
 * malloc that was a sixth of the CPU, with jemalloc a fraction, at about the same peak. So the
 * programs link jemalloc (CV_JEMALLOC, the default); a build without it sets glibc's malloc
 * instead. Either way large blocks (CV_LARGE_BLOCK_BYTES and more: an .emlx read whole, a
 * decoded attachment, up to 32 MiB) are given back to the system (jemalloc: the largest at once,
 * the others after a short while), and GLib takes its small blocks from malloc. */
#include <glib.h>

#include "core/runtime/LargeBlocks.h"

#define CV_TEXT_OF(x) #x
#define CV_TEXT(x) CV_TEXT_OF(x)

#ifdef CV_PROGRAM_JEMALLOC
#include <jemalloc/jemalloc.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

extern char** environ;

/* From this size on jemalloc gives a block's pages back as soon as it is freed. */
#define CV_JEMALLOC_EAGER_BYTES 2097152

/* Read by jemalloc before the first allocation.
 * - Blocks of CV_JEMALLOC_EAGER_BYTES and more come from jemalloc's arena for large requests,
 *   which gives their pages back when they are freed. Kept in the threads' arenas, as by default,
 *   they stayed after each large message and raised an export's peak by 10 to 20 MB. Large
 *   blocks below that size (a large message's text, its decoded copies) stay in the arena and go
 *   back after the delay below like any other: given back at once (from 1 MiB, as before) they
 *   were faulted in again page by page for the next large message, some 11,000 page faults of a
 *   10,000-message PST export (page faults are dear on a virtual machine). Kept up to 4 MiB they
 *   saved 18,000, but the peak of 100,000 messages (73 MB) rose by 5 to 23 MB with the moment
 *   the delay ran out.
 * - Freed pages go back to the system after 3 s instead of 10 s: a few MB less at the peak of a
 *   long export. After 1 s (as before) a PST export of 10,000 messages made some 3,000 more
 *   madvise calls, each flushing every core's TLB: twice the system time, at 1 to 2 MB less
 *   peak.
 * - One arena for every thread. With one per thread, each folder's read-ahead workers took
 *   arenas of their own, and when the last thread of an arena ends jemalloc purges all of it at
 *   once: a madvise per extent, each flushing the TLB of every core, a sixth of a PST export's
 *   samples. The threads' caches still serve most blocks without the arena's locks. */
const char* malloc_conf = "oversize_threshold:" CV_TEXT(CV_JEMALLOC_EAGER_BYTES) ",dirty_decay_ms:3000,narenas:1";

/* Memory the allocator maps is populated (MADV_POPULATE_WRITE: every page at once), not left to
 * fault in a page at a time as it is first written: on a virtual machine a page fault costs 7 to
 * 15 us of the process's time, a page populated about 1 us, and a PST source of 2,000 messages
 * exported to EML took some 1,350 page faults, 800 of them in the allocator's first few MB.
 * - The arena's first CV_JEMALLOC_POPULATED_BYTES taken from the system are populated as they
 *   are mapped (its own requests, page-aligned; the allocator's bookkeeping asks for
 *   huge-page-aligned blocks, mostly never touched, and is left as it is): its first growth of
 *   2.5 MiB. More (6 MiB) saved no further faults and held 2 MB more at 10,000 messages.
 * - The region the arena maps as it starts, before any of this can be set, is taken in
 *   CV_JEMALLOC_WARM_PIECE blocks up to CV_JEMALLOC_WARM_BYTES (what it has left: it keeps a
 *   few hundred KB of its first 2 MiB), populated and freed: the blocks that follow reuse them.
 * Every program fills that much in its first moments anyway; a short run (--help) holds some
 * 4 MB more. A system without MADV_POPULATE_WRITE (before Linux 5.14) refuses it, and the pages
 * fault in as before. */
#define CV_JEMALLOC_POPULATED_BYTES (5u << 19)
#define CV_JEMALLOC_WARM_BYTES (1792u << 10)
#define CV_JEMALLOC_WARM_PIECE (256u << 10)

static extent_hooks_t cv_system_extent_hooks;
static extent_hooks_t cv_populating_extent_hooks;
static size_t cv_bytes_to_populate = CV_JEMALLOC_POPULATED_BYTES;

static void cv_populate(void* start, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t from = ((uintptr_t)start + 4095) & ~(uintptr_t)4095;
  const uintptr_t to = ((uintptr_t)start + size) & ~(uintptr_t)4095;
  if (to > from) (void)madvise((void*)from, to - from, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)size;
#endif
}

static void* cv_populating_extent_alloc(extent_hooks_t* hooks, void* new_addr, size_t size, size_t alignment,
                                        bool* zero, bool* commit, unsigned arena_ind) {
  (void)hooks;
  void* addr = cv_system_extent_hooks.alloc(&cv_system_extent_hooks, new_addr, size, alignment, zero, commit, arena_ind);
  /* Only the arena's growth asks with page alignment, under its growth lock: never two at once. */
  if (addr && *commit && alignment <= 4096 && cv_bytes_to_populate > 0) {
    const size_t populated = size < cv_bytes_to_populate ? size : cv_bytes_to_populate;
    cv_bytes_to_populate -= populated;
    cv_populate(addr, populated);
  }
  return addr;
}

static void jemalloc_populate_first_pages(void) {
  extent_hooks_t* system = NULL;
  size_t size = sizeof(system);
  if (mallctl("arena.0.extent_hooks", &system, &size, NULL, 0) != 0 || !system) return;
  cv_system_extent_hooks = *system;
  cv_populating_extent_hooks = *system;
  cv_populating_extent_hooks.alloc = cv_populating_extent_alloc;
  extent_hooks_t* populating = &cv_populating_extent_hooks;
  if (mallctl("arena.0.extent_hooks", NULL, NULL, &populating, sizeof(populating)) != 0) return;
  void* pieces[CV_JEMALLOC_WARM_BYTES / CV_JEMALLOC_WARM_PIECE];
  size_t taken = 0;
  for (; taken < sizeof pieces / sizeof pieces[0]; ++taken) {
    pieces[taken] = malloc(CV_JEMALLOC_WARM_PIECE);
    if (!pieces[taken]) break;
    cv_populate(pieces[taken], CV_JEMALLOC_WARM_PIECE);
  }
  while (taken > 0) free(pieces[--taken]);
}
#else
#include <malloc.h>

/* Up to this much free top stays with each of glibc's heaps (a few MB more at the peak of a long
 * run): fixing the mmap threshold also fixes the trim threshold at 128 KiB, and then the heaps'
 * free tops went back to the system after nearly every large message and were faulted in again
 * for the next (twice the page faults). */
#define CV_GLIBC_TRIM_THRESHOLD (16 << 20)

/* A fixed threshold: glibc would otherwise raise it to the size of each large block freed, after
 * which such blocks stay in the threads' heaps and a long export's peak climbs with the
 * messages' sizes. */
static void glibc_large_blocks_apart(void) {
  mallopt(M_MMAP_THRESHOLD, CV_LARGE_BLOCK_BYTES);
  mallopt(M_TRIM_THRESHOLD, CV_GLIBC_TRIM_THRESHOLD);
}
#endif

/* GLib 2.74 keeps its own slabs for small blocks (every GObject of GMime's trees, its lists and
 * hash tables); on top of jemalloc they cost an export about a twentieth of its CPU. Its setting
 * must be made before the first such block, and the libraries' own start-up code (GObject's type
 * system) already takes some: an executable's pre-initialisers run before any library's
 * constructor, with the libraries loaded and relocated. A G_SLICE in the environment is still
 * read on top of this. GLib 2.76 and later take these blocks from malloc anyway. */
static void program_allocator_policy(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
#ifdef CV_PROGRAM_JEMALLOC
  /* jemalloc starts here, before the C library has set the environment it reads MALLOC_CONF
   * from (it does so as it starts); the environment is the one this function is given. */
  if (!environ) environ = envp;
  jemalloc_populate_first_pages();
#else
  glibc_large_blocks_apart();
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
#pragma GCC diagnostic pop
}

__attribute__((section(".preinit_array"), used)) static void (*const cv_preinit_allocator)(int, char**, char**) =
    program_allocator_policy;
