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
#ifndef CV_PROGRAM_JEMALLOC
  glibc_large_blocks_apart();
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
#pragma GCC diagnostic pop
}

__attribute__((section(".preinit_array"), used)) static void (*const cv_preinit_allocator)(int, char**, char**) =
    program_allocator_policy;
