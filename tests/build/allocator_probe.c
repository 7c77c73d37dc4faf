/* Prints what the programs' allocator policy left in force once main runs. With jemalloc:
 * whether the first MiB of small blocks lies in pages populated ahead (no fault as they are written),
 * its setting for large blocks, its number of arenas, its delay before freed pages go back, whether
 * a freed block of a few MiB serves the next without faults and a larger one goes back, and
 * whether GLib's small blocks come from malloc (jemalloc counts what this thread allocates:
 * GLib's own slabs, once warm, take nothing from it). With glibc's malloc: whether a large
 * block is still mapped apart after a larger one was freed (glibc's own threshold would have
 * risen to that size and served it from the heap), and GLib's setting. */
#include <glib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#ifdef CV_PROBE_JEMALLOC
#include <jemalloc/jemalloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

static long minor_faults(void) {
  struct rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
}

/* The page faults taken to touch every page of a block of `bytes` allocated right after one of
 * the same size was touched and freed: none when the allocator kept the freed pages, some when
 * it gave them back to the system (one per huge page at the least). */
static long faults_of_next_block(size_t bytes) {
  volatile char* first = malloc(bytes);
  for (size_t i = 0; i < bytes; i += 4096) first[i] = 1;
  free((void*)first);
  const long before = minor_faults();
  volatile char* next = malloc(bytes);
  for (size_t i = 0; i < bytes; i += 4096) next[i] = 1;
  const long faults = minor_faults() - before;
  free((void*)next);
  return faults;
}

/* Whether the pages of the first MiB of small blocks are in memory before anything is written
 * to them (populated ahead, no page fault to come; all but a few: the tail of the allocator's
 * first region is not), "unsupported" where the system cannot
 * populate pages ahead (before Linux 5.14): nothing to check there. */
enum { kFirstBlocks = 4096, kFirstBlock = 256 };
static char* first_blocks[kFirstBlocks];
static const char* first_blocks_in_memory(void) {
#ifdef MADV_POPULATE_WRITE
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const int populated = page != MAP_FAILED && madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
  if (page != MAP_FAILED) munmap(page, 4096);
  if (!populated) return "unsupported";
#else
  return "unsupported";
#endif
  for (int i = 0; i < kFirstBlocks; ++i) first_blocks[i] = malloc(kFirstBlock);
  int absent = 0;
  for (int i = 0; i < kFirstBlocks; ++i) {
    unsigned char in = 0;
    void* at = (void*)((uintptr_t)first_blocks[i] & ~(uintptr_t)4095);
    if (mincore(at, 1, &in) != 0 || !(in & 1)) ++absent;
  }
  for (int i = 0; i < kFirstBlocks; ++i) free(first_blocks[i]);
  return absent < kFirstBlocks / 4 ? "yes" : "no";
}

static uint64_t thread_allocated(void) {
  uint64_t n = 0;
  size_t size = sizeof n;
  return mallctl("thread.allocated", &n, &size, NULL, 0) == 0 ? n : UINT64_MAX;
}

int main(void) {
  const char* first = first_blocks_in_memory();
  printf("first MiB of small blocks in memory before written=%s\n", first);
  size_t threshold = 0, size = sizeof threshold;
  if (mallctl("opt.oversize_threshold", &threshold, &size, NULL, 0) != 0) threshold = 0;
  printf("oversize_threshold=%zu\n", threshold);
  unsigned arenas = 0;
  size = sizeof arenas;
  if (mallctl("opt.narenas", &arenas, &size, NULL, 0) != 0) arenas = 0;
  printf("narenas=%u\n", arenas);
  ssize_t decay = 0;
  size = sizeof decay;
  if (mallctl("opt.dirty_decay_ms", &decay, &size, NULL, 0) != 0) decay = -2;
  printf("dirty_decay_ms=%zd\n", decay);
  printf("1.5 MiB block kept for the next=%s\n", faults_of_next_block(3u << 19) < 16 ? "yes" : "no");
  printf("8 MiB block given back=%s\n", faults_of_next_block(8u << 20) > 0 ? "yes" : "no");

  enum { kRounds = 1000, kBlock = 24 };
  g_slice_free1(kBlock, g_slice_alloc(kBlock));
  const uint64_t before = thread_allocated();
  for (int i = 0; i < kRounds; ++i) g_slice_free1(kBlock, g_slice_alloc(kBlock));
  const uint64_t after = thread_allocated();
  printf("glib small blocks from malloc=%s\n", after - before >= (uint64_t)kRounds * kBlock ? "yes" : "no");
  return 0;
}
#else
#include <malloc.h>

int main(void) {
  void* larger = malloc(8u << 20);
  ((volatile char*)larger)[0] = 1;
  free(larger);
  void* large = malloc(2u << 20);
  ((volatile char*)large)[0] = 1;
  const struct mallinfo2 info = mallinfo2();
  printf("large block mapped apart=%s\n", info.hblkhd >= (2u << 20) ? "yes" : "no");
  free(large);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  printf("glib small blocks from malloc=%s\n", g_slice_get_config(G_SLICE_CONFIG_ALWAYS_MALLOC) ? "yes" : "no");
#pragma GCC diagnostic pop
  return 0;
}
#endif
