/* Prints what the programs' allocator settings leave in force once main runs: jemalloc's
 * setting for large blocks, its number of arenas, its delay before freed pages go back, and
 * whether a freed block of a few MiB serves the next without faults while a larger one goes
 * back. */
#include <jemalloc/jemalloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>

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

int main(void) {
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
  return 0;
}
