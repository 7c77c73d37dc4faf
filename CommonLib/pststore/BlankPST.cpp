#include "pststore/BlankPST.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "EmptyPSTTemplate.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/ZStdFilters.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Waits until what was written to `path` is on the disk: "" or the system's reason (its
// number in `error`).
std::string SyncPath(const std::string& path, int flags, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    error = errno;
    return std::strerror(error);
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  error = result == 0 ? 0 : errno;
  ::close(fd);
  return result == 0 ? std::string() : std::strerror(error);
}

}  // namespace

bool CreatePSTFromTemplate(const std::string& path) { return CreatePSTFromTemplate(path, nullptr); }

bool CreatePSTFromTemplate(const std::string& path, BlankPSTFailure* failure) {
  using Frame = std::array<unsigned char, kEmptyPSTTemplateSize>;
  // The array is static: the stream only borrows it.
  std::shared_ptr<Frame> frame(const_cast<Frame*>(&EmptyPSTTemplate), [](Frame*) {});
  int error = 0;
  std::string reason;
  bool created = false;
  // Made exclusively: an existing file (or a link) is never written into.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    error = errno;
    reason = error == EEXIST ? "the file exists already" : std::strerror(error);
  } else {
    created = true;
    try {
      auto source = std::make_shared<CVFixedArrayData<kEmptyPSTTemplateSize>>(frame);
      auto filter = std::make_shared<ZStdDecompressionFilter>(source, 0);
      auto file = MakeSharedFileData(path, fd);
      const bool copied = CopyDataStream(filter, file);
      const bool flushed = file->Flush();
      if (!copied || !flushed) {
        error = file->WriteErrno() ? file->WriteErrno() : EIO;
        reason = std::strerror(error);
      }
    } catch (const std::system_error& e) {
      error = e.code().value();
      reason = e.what();
    } catch (const std::exception& e) {
      error = EIO;
      reason = e.what();
    }
  }
  // The new file's bytes, then its name in the folder, are on the disk before the first
  // save's header can be: after a power loss the file is there whole, or not at all.
  if (reason.empty()) {
    reason = SyncPath(path, 0, error);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (reason.empty()) reason = SyncPath(folder.empty() ? "." : folder.string(), O_DIRECTORY, error);
  }
  if (reason.empty()) return true;
  ErrorPrintf("ERROR: CreatePSTFromTemplate - cannot write the blank PST %s: %s\n", path.c_str(), reason.c_str());
  std::error_code ec;
  if (created) std::filesystem::remove(path, ec);  // this call's own partial file
  if (failure) {
    failure->error = error ? error : EIO;
    failure->reason = reason;
  }
  return false;
}

}  // namespace CorvaneMIMEEngineCommon
