/* Prints what the programs' start-up left for GLib and for the programs they open: the
 * G_SLICE this image started with (what GLib read while it loaded), the two environment
 * variables now, and the arguments. GLib has no call that tells its slice setting. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* started_with_g_slice(void) {
  static char env[1 << 16];
  FILE* f = fopen("/proc/self/environ", "rb");
  if (!f) return "(no /proc)";
  size_t n = fread(env, 1, sizeof env - 1, f);
  fclose(f);
  env[n] = 0;
  for (size_t i = 0; i < n; i += strlen(env + i) + 1)
    if (strncmp(env + i, "G_SLICE=", 8) == 0) return env + i + 8;
  return "(unset)";
}

int main(int argc, char** argv) {
  printf("started with G_SLICE=%s\n", started_with_g_slice());
  const char* slice = getenv("G_SLICE");
  const char* marker = getenv("CORVANE_GLIB_SLICE_RESTARTED");
  printf("G_SLICE=%s\n", slice ? slice : "(unset)");
  printf("marker=%s\n", marker ? marker : "(unset)");
  for (int i = 1; i < argc; ++i) printf("arg=%s\n", argv[i]);
  return 0;
}
