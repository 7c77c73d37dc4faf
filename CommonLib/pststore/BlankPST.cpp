#include "pststore/BlankPST.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "EmptyPSTTemplate.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/ZStdFilters.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Waits until what was written to `path` is on the disk: "" or the system's reason.
std::string SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::strerror(errno);
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  return result == 0 ? std::string() : std::strerror(error);
}

}  // namespace

bool CreatePSTFromTemplate(const std::string& path) {
  using Frame = std::array<unsigned char, kEmptyPSTTemplateSize>;
  // The array is static: the stream only borrows it.
  std::shared_ptr<Frame> frame(const_cast<Frame*>(&EmptyPSTTemplate), [](Frame*) {});
  bool ok = false;
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  try {
    auto source = std::make_shared<CVFixedArrayData<kEmptyPSTTemplateSize>>(frame);
    auto filter = std::make_shared<ZStdDecompressionFilter>(source, 0);
    auto file = MakeSharedFileData(path);
    ok = !existed && CopyDataStream(filter, file);
    file.reset();
    // The new file's bytes, then its name in the folder, are on the disk before the first
    // save's header can be: after a power loss the file is there whole, or not at all.
    if (ok) {
      std::string reason = SyncPath(path, 0);
      const std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (reason.empty()) reason = SyncPath(folder.empty() ? "." : folder.string(), O_DIRECTORY);
      if (!reason.empty()) {
        ErrorPrintf("ERROR: CreatePSTFromTemplate - %s: %s\n", path.c_str(), reason.c_str());
        ok = false;
      }
    }
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: CreatePSTFromTemplate - %s\n", e.what());
  }
  if (!ok) {
    if (existed)
      ErrorPrintf("ERROR: CreatePSTFromTemplate - %s exists already\n", path.c_str());
    else
      std::filesystem::remove(path, ec);
    ErrorPrintf("ERROR: CreatePSTFromTemplate - cannot write the blank PST %s\n", path.c_str());
  }
  return ok;
}

}  // namespace CorvaneMIMEEngineCommon
