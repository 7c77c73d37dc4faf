/*
 * Calls write on the remaining bytes until none are left or a call fails; size 0 succeeds without
 * a call.
 */
#include "core/io/WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace CorvaneMIMEEngineCommon {

bool WriteAll(int fd, const char* data, size_t size, size_t* written) {
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 leaves errno unset, so the caller would see a stale value.
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

}  // namespace CorvaneMIMEEngineCommon
