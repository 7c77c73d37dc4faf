#include "core/runtime/EngineStartup.h"

#include <malloc.h>

#include <mutex>

#include "core/runtime/AppInfo.h"
#include "core/io/GMimeStreamCVData.h"

namespace CorvaneMIMEEngineCommon {

void EngineStartup(const char* /*frontName*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    // These tune glibc's malloc, which serves a program built with CV_JEMALLOC=OFF and the
    // test binaries of a build without sanitizers; where jemalloc serves, they do nothing.
    // A fixed threshold: glibc would otherwise raise it to the size of each large block freed
    // (an .emlx read whole, a decoded attachment, up to 32 MiB), after which such blocks stay
    // in the threads' heaps and a long export's peak memory climbs with the messages' sizes.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Fixing it also fixes the trim threshold at 128 KiB: the heaps' free tops went back to the
    // system after nearly every large message and were faulted in again for the next (twice
    // the page faults). Up to 16 MiB of free top stays with each heap (a few MB more at the
    // peak of a long run).
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    InitializeGMime();
    // A front with its own IAppInfo stores it after this call, still before other threads start.
    if (!CopyAppInfo(GetAppInfoHolder())) SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());
  });
}

}  // namespace CorvaneMIMEEngineCommon
