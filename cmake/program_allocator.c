/* The programs' allocator: jemalloc's settings, and GLib's small blocks taken from it too.
 * Linked into the programs of a build without sanitizers. */
#include <glib.h>

/* Read by jemalloc before the first allocation.
 * - Blocks of 1 MiB and more (an .emlx read whole, a decoded attachment, up to 32 MiB) come
 *   from jemalloc's arena for large requests, which gives their pages back when they are freed.
 *   Kept in the threads' arenas, as by default, they stayed after each large message and raised
 *   an export's peak by 10 to 20 MB.
 * - Freed pages go back to the system after 1 s instead of 10 s: 8 MB less at the peak of a
 *   100,000-message export, at no cost in time that could be measured. */
const char* malloc_conf = "oversize_threshold:1048576,dirty_decay_ms:1000";

/* GLib 2.74 keeps its own slabs for small blocks (every GObject of GMime's trees, its lists and
 * hash tables); on top of jemalloc they cost an export about a twentieth of its CPU. Its setting
 * must be made before the first such block, and the libraries' own start-up code (GObject's type
 * system) already takes some: an executable's pre-initialisers run before any library's
 * constructor, with the libraries loaded and relocated. A G_SLICE in the environment is still
 * read on top of this. GLib 2.76 and later take these blocks from malloc anyway. */
static void glib_small_blocks_from_malloc(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
#pragma GCC diagnostic pop
}

__attribute__((section(".preinit_array"), used)) static void (*const cv_preinit_glib)(int, char**, char**) =
    glib_small_blocks_from_malloc;
