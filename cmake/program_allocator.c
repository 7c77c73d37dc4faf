/* jemalloc's settings for the programs, read before the first allocation.
 *
 * Blocks of 1 MiB and more (an .emlx read whole, a decoded attachment, up to 32 MiB) come from
 * jemalloc's arena for large requests, which gives their pages back when they are freed. Kept
 * in the threads' arenas, as by default, they stayed for seconds after each large message and
 * raised an export's peak by 10 to 15 MB. */
const char* malloc_conf = "oversize_threshold:1048576";
