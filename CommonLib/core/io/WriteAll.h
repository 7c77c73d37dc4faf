#pragma once
// The one loop that writes a whole buffer to a file descriptor: a write may take part of what
// it is given, and one interrupted by a signal is made again.
#include <cstddef>
#include <string>

namespace CorvaneMIMEEngineCommon {

// Writes all `size` bytes of `data` to `fd` at its offset. False with errno set when the file
// takes no more; a write that takes nothing and says no more is a disk with no room left
// (ENOSPC). `written`, when given, counts the bytes that reached the file, also on failure.
bool WriteAll(int fd, const char* data, size_t size, size_t* written = nullptr);
inline bool WriteAll(int fd, const std::string& bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

}  // namespace CorvaneMIMEEngineCommon
