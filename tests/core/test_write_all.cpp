// The one write loop: every byte in order through writes that take part of their buffer, and
// a refusal told with its errno and the bytes that reached the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/io/WriteAll.h"

using CorvaneMIMEEngineCommon::WriteAll;

namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

}  // namespace

TEST(WriteAll, APipeSmallerThanTheBufferGetsEveryByteInOrderThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The smallest pipe the system allows: each write takes at most a page or so.
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string sent = Pattern(300000);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  });
  size_t written = 0;
  const bool ok = WriteAll(fds[1], sent.data(), sent.size(), &written);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, sent.size());
  EXPECT_TRUE(received == sent) << received.size() << " bytes received of " << sent.size();
}

TEST(WriteAll, RefusalsAreToldWithTheirErrnoAndTheBytesThatReachedTheFile) {
  struct Case {
    const char* what;
    int fd;
    int error;
  };
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "/dev/full";
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  for (const Case& c : {Case{"a disk with no room", full, ENOSPC}, Case{"a file opened to read", readOnly, EBADF},
                        Case{"no file", -1, EBADF}}) {
    SCOPED_TRACE(c.what);
    size_t written = 99;
    errno = 0;
    EXPECT_FALSE(WriteAll(c.fd, "abc", 3, &written));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(written, 0u);
  }
  ::close(full);
  ::close(readOnly);
  // Nothing to write is written whole, whatever the file.
  EXPECT_TRUE(WriteAll(-1, std::string()));
}
