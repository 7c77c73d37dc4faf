#pragma once
// Shared by the corvane-dev commands that push files through the engine's data streams.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/io/DataStream.h"

namespace corvane_dev {

// Claims a new, empty file at `path`; false (and errno set) when it exists or cannot be made.
inline bool CreateNewFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// `path` itself when free, else "stem (2).ext", "stem (3).ext", ... (claimed atomically).
inline std::filesystem::path ClaimUniquePath(const std::filesystem::path& path) {
  if (CreateNewFile(path)) return path;
  for (int n = 2; n < 10000; ++n) {
    auto candidate = path.parent_path() / (path.stem().string() + " (" + std::to_string(n) + ")" +
                                           path.extension().string());
    if (CreateNewFile(candidate)) return candidate;
  }
  return {};
}

// Copies a stream into a file that the caller has just created; true when every byte arrived.
inline bool CopyToFile(const std::shared_ptr<CorvaneMIMEEngineCommon::CVDataStreamIn>& input,
                       const std::filesystem::path& path) {
  return CorvaneMIMEEngineCommon::CopyDataStream(input, CorvaneMIMEEngineCommon::MakeSharedFileData(path.string()));
}

}  // namespace corvane_dev
