/* The programs' allocator: jemalloc's settings, and GLib's small blocks from it too.
 * Linked into the programs of a build without sanitizers. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* Read by jemalloc before the first allocation.
 * - Blocks of 1 MiB and more (an .emlx read whole, a decoded attachment, up to 32 MiB) come
 *   from jemalloc's arena for large requests, which gives their pages back when they are freed.
 *   Kept in the threads' arenas, as by default, they stayed after each large message and raised
 *   an export's peak by 10 to 20 MB.
 * - Freed pages go back to the system after 1 s instead of 10 s: 8 MB less at the peak of a
 *   100,000-message export, at no cost in time that could be measured. */
const char* malloc_conf = "oversize_threshold:1048576,dirty_decay_ms:1000";

/* GLib 2.74 keeps its own slab allocator for small blocks (every GObject of GMime's trees, its
 * lists and hash tables) unless G_SLICE=always-malloc is in the environment when it loads: its
 * own start-up code already allocates from it. On top of jemalloc, the slabs cost an export a
 * twentieth of its CPU. So the program starts itself again, once, with the variable set (same
 * process, same arguments), and takes it out again once GLib has read it, so that programs it
 * opens do not inherit it. Left alone: a G_SLICE the user set, a run under valgrind (GLib takes
 * malloc there by itself, and a new image would leave the tool), and a program not started as
 * itself (through the dynamic loader, or from a file since replaced). */
static const char kRestarted[] = "CORVANE_GLIB_SLICE_RESTARTED";

/* The file this code was mapped from is the one /proc/self/exe names. */
static int started_as_itself(const char* exe) {
  struct stat st;
  if (stat(exe, &st) != 0) return 0;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  const unsigned long here = (unsigned long)(void*)&started_as_itself;
  char line[PATH_MAX + 128];
  int same = 0;
  while (fgets(line, sizeof line, maps)) {
    unsigned long from, to, ino;
    unsigned int major_no, minor_no;
    if (sscanf(line, "%lx-%lx %*s %*s %x:%x %lu", &from, &to, &major_no, &minor_no, &ino) != 5) continue;
    if (here < from || here >= to) continue;
    same = ino == (unsigned long)st.st_ino && makedev(major_no, minor_no) == st.st_dev;
    break;
  }
  fclose(maps);
  return same;
}

__attribute__((constructor)) static void glib_slices_from_malloc(int argc, char** argv, char** envp) {
  (void)argc;
  (void)envp;
  if (getenv(kRestarted) != NULL) {
    unsetenv(kRestarted);
    unsetenv("G_SLICE");
    return;
  }
  if (getenv("G_SLICE") != NULL || argv == NULL) return;
  const char* preload = getenv("LD_PRELOAD");
  if (preload != NULL && strstr(preload, "vgpreload") != NULL) return;
  static const char exe[] = "/proc/self/exe";
  if (!started_as_itself(exe)) return;
  if (setenv("G_SLICE", "always-malloc", 1) != 0 || setenv(kRestarted, "1", 1) != 0) return;
  execv(exe, argv);
  unsetenv(kRestarted);
  unsetenv("G_SLICE");
}
