/* jemalloc's settings for the programs, read before the first allocation.
 *
 * - Blocks of 1 MiB and more (an .emlx read whole, a decoded attachment, up to 32 MiB) come
 *   from jemalloc's arena for large requests, which gives their pages back when they are freed.
 *   Kept in the threads' arenas, as by default, they stayed after each large message and raised
 *   an export's peak by 10 to 20 MB.
 * - Freed pages go back to the system after 1 s instead of 10 s: 8 MB less at the peak of a
 *   100,000-message export, at no cost in time that could be measured. */
const char* malloc_conf = "oversize_threshold:1048576,dirty_decay_ms:1000";
