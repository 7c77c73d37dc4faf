/* The process's allocator settings, linked into every program (corvane-export, the window,
 * corvane-dev) by cv_use_program_allocator in builds with jemalloc (CV_JEMALLOC, the default;
 * builds with sanitizers bring their own allocator). The engine sets none: what a program links
 * decides.
 *
 * An export allocates and frees a few hundred small blocks per message on two threads at once
 * (GMime's trees, property bags, blocks handed from the read-ahead to the writer); jemalloc
 * serves them for a fraction of what glibc's malloc costs. jemalloc reads this string as it
 * starts; MALLOC_CONF in the environment is read on top of it.
 * - oversize_threshold: blocks from 2 MiB on come from jemalloc's arena for large requests,
 *   which gives their pages back as soon as they are freed: kept in the threads' arena they
 *   raised an export's peak after each large message. Smaller large blocks stay in the arena
 *   for the next large message and go back after the delay below, as any other.
 * - dirty_decay_ms: freed pages go back after 3 s (10 s by default: a long export's peak), not
 *   sooner, since each return flushes every core's TLB.
 * - narenas: one arena for every thread. With one per thread each folder's read-ahead workers
 *   took arenas of their own, purged whole (an madvise per extent) when their last thread ended;
 *   the threads' caches still serve most blocks without the arena's lock. */
const char* malloc_conf = "oversize_threshold:2097152,dirty_decay_ms:3000,narenas:1";
