#include "core/runtime/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace CorvaneMIMEEngineCommon {

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one, as the lower ones are open by now.
    const int opened = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY));
    if (opened != fd) _exit(71);
  }
}

int StatusAfterStandardOutput(int status, const char* program) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return status;
  const int error = !flushed && errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
  return status == 0 ? 74 : status;
}

}  // namespace CorvaneMIMEEngineCommon
