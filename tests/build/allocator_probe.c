/* Prints what the programs' allocator set-up left in force once main runs: jemalloc's setting
 * for large blocks, and whether GLib's small blocks come from malloc (jemalloc counts what this
 * thread allocates: GLib's own slabs, once warm, take nothing from it). */
#include <glib.h>
#include <jemalloc/jemalloc.h>
#include <stdint.h>
#include <stdio.h>

static uint64_t thread_allocated(void) {
  uint64_t n = 0;
  size_t size = sizeof n;
  return mallctl("thread.allocated", &n, &size, NULL, 0) == 0 ? n : UINT64_MAX;
}

int main(void) {
  size_t threshold = 0, size = sizeof threshold;
  if (mallctl("opt.oversize_threshold", &threshold, &size, NULL, 0) != 0) threshold = 0;
  printf("oversize_threshold=%zu\n", threshold);

  enum { kRounds = 1000, kBlock = 24 };
  g_slice_free1(kBlock, g_slice_alloc(kBlock));
  const uint64_t before = thread_allocated();
  for (int i = 0; i < kRounds; ++i) g_slice_free1(kBlock, g_slice_alloc(kBlock));
  const uint64_t after = thread_allocated();
  printf("glib small blocks from malloc=%s\n", after - before >= (uint64_t)kRounds * kBlock ? "yes" : "no");
  return 0;
}
