#include "core/io/DataStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/runtime/ErrorStream.h"

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

namespace detail {
int64_t SaturatedAdd(int64_t base, int64_t offset) {
  int64_t r;
  if (__builtin_add_overflow(base, offset, &r))
    return offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
}  // namespace detail

uint64_t CVDataStreamOut::WriteLocked(const void* buffer, uint64_t length) {
  Lock();
  struct Unlocker {
    CVDataStreamOut* s;
    ~Unlocker() { s->Unlock(); }
  } unlocker{this};
  return Write(buffer, length);
}

// ---- CVFileData ----

CVFileData::CVFileData(const std::string& path) : path_(path) {
  fs::file_status st = fs::status(path_);  // raises when the path cannot be examined
  if (fs::exists(st)) size_ = fs::file_size(path_);  // raises for a non-regular file
}

CVFileData::CVFileData(const std::string& path, int fd) : path_(path) {
  if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "CVFileData: cannot take over " + path_);
  fd_ = fd;
  mode_ = Mode::Update;
}

CVFileData::~CVFileData() {
  if (fd_ >= 0) {
    WritePending();
    ::close(fd_);
  }
  if (file_) std::fclose(file_);
}

std::shared_ptr<CVFileData> MakeSharedFileData(const std::string& path) {
  return std::make_shared<CVFileData>(path);
}

std::shared_ptr<CVFileData> MakeSharedFileData(const std::string& path, int fd) {
  return std::make_shared<CVFileData>(path, fd);
}

// Opens (or reopens for update) the handle. Reads need only read access; writes open the
// file for update, creating it when missing but never truncating it.
bool CVFileData::OpenFor(Mode wanted) {
  if (mode_ == Mode::Update || mode_ == wanted) return true;
  FILE* f = nullptr;
  if (wanted == Mode::ReadOnly) {
    f = std::fopen(path_.c_str(), "rb");
  } else {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f = ::fdopen(fd, "rb+");
      if (!f) ::close(fd);
    }
  }
  if (!f) {
    ErrorPrintf("ERROR: CVFileData - fopen failed to open file - %s\n", path_.c_str());
    return false;
  }
  if (file_) std::fclose(file_);
  file_ = f;
  mode_ = wanted;
  handlePos_ = -1;
  readFailed_ = false;
  return true;
}

// Moves the handle to the stored position when it is elsewhere or when the direction of
// transfer changes (C stdio requires a positioning call between reads and writes).
bool CVFileData::PositionHandle(bool forWrite) {
  if (handlePos_ != position_ || lastWasWrite_ != forWrite) {
    if (fseeko(file_, static_cast<off_t>(position_), SEEK_SET) != 0) {
      handlePos_ = -1;
      return false;
    }
    handlePos_ = position_;
  }
  lastWasWrite_ = forWrite;
  return true;
}

uint64_t CVFileData::Read(void* buffer, uint64_t length) {
  if (fd_ >= 0) return ReadFromDescriptor(buffer, length);
  if (!OpenFor(Mode::ReadOnly)) {
    readFailed_ = true;
    return 0;
  }
  if (length == 0) return 0;
  if (!PositionHandle(false)) {
    readFailed_ = true;
    return 0;
  }
  size_t n = std::fread(buffer, 1, static_cast<size_t>(length), file_);
  if (n < length && std::ferror(file_)) {
    readFailed_ = true;
    std::clearerr(file_);
    handlePos_ = -1;
  }
  position_ += static_cast<int64_t>(n);
  if (handlePos_ >= 0) handlePos_ = position_;
  return n;
}

uint64_t CVFileData::Write(const void* buffer, uint64_t length) {
  if (fd_ >= 0) return WriteToDescriptor(buffer, length);
  if (!OpenFor(Mode::Update)) return 0;
  if (length == 0) return 0;
  size_t n = 0;
  errno = 0;
  if (PositionHandle(true)) n = std::fwrite(buffer, 1, static_cast<size_t>(length), file_);
  if (n < length) {
    if (!writeErrno_) writeErrno_ = errno ? errno : ENOSPC;
    ErrorPrintf("ERROR: CVFileData - fwrite wrote incomplete data to file - %s\n", path_.c_str());
    std::clearerr(file_);
    handlePos_ = -1;
  }
  position_ += static_cast<int64_t>(n);
  if (handlePos_ >= 0) handlePos_ = position_;
  if (static_cast<uint64_t>(position_) > size_) size_ = static_cast<uint64_t>(position_);
  return n;
}

int64_t CVFileData::Seek(int64_t offset, int32_t whence) {
  int64_t pos;
  switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = detail::SaturatedAdd(position_, offset); break;
    case 2: pos = detail::SaturatedAdd(static_cast<int64_t>(size_), offset); break;
    default: pos = 0; break;
  }
  if (pos < 0) pos = 0;
  position_ = pos;  // the handle follows before the next transfer
  return pos;
}

bool CVFileData::Flush() {
  if (fd_ >= 0) return WritePending();
  if (mode_ != Mode::Update) return true;  // nothing written, nothing to flush
  if (std::fflush(file_) == 0) return true;
  if (!writeErrno_) writeErrno_ = errno;
  return false;
}

namespace {
// Writes up to this size are gathered (a MIME writer hands over a few bytes at a time).
constexpr size_t kGatheredWriteBytes = 64 * 1024;
}  // namespace

size_t CVFileData::WriteAt(const unsigned char* data, size_t length, int64_t at) {
  size_t written = 0;
  while (written < length) {
    const ssize_t n = ::pwrite(fd_, data + written, length - written, static_cast<off_t>(at) + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and says no more means the disk has no room left.
      if (!writeErrno_) writeErrno_ = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

void CVFileData::ReportShortWrite() const {
  ErrorPrintf("ERROR: CVFileData - fwrite wrote incomplete data to file - %s\n", path_.c_str());
}

// False, and reported, when the system took only part of the gathered bytes (they are dropped).
bool CVFileData::WritePending() {
  if (pending_.empty()) return true;
  const bool whole = WriteAt(pending_.data(), pending_.size(), pendingAt_) == pending_.size();
  pending_.clear();
  if (!whole) ReportShortWrite();
  return whole;
}

uint64_t CVFileData::WriteToDescriptor(const void* buffer, uint64_t length) {
  if (length == 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint64_t n = length;
  const bool follows = !pending_.empty() && position_ == pendingAt_ + static_cast<int64_t>(pending_.size());
  if ((!pending_.empty() && !follows) || pending_.size() + length > kGatheredWriteBytes) {
    if (!WritePending()) n = 0;
  }
  if (n != 0) {
    if (length >= kGatheredWriteBytes) {
      n = WriteAt(bytes, static_cast<size_t>(length), position_);
      if (n < length) ReportShortWrite();
    } else {
      if (pending_.empty()) pendingAt_ = position_;
      pending_.insert(pending_.end(), bytes, bytes + length);
    }
  }
  position_ += static_cast<int64_t>(n);
  if (static_cast<uint64_t>(position_) > size_) size_ = static_cast<uint64_t>(position_);
  return n;
}

uint64_t CVFileData::ReadFromDescriptor(void* buffer, uint64_t length) {
  if (length == 0) return 0;
  if (!WritePending()) {
    readFailed_ = true;
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, bytes + done, static_cast<size_t>(length - done), static_cast<off_t>(position_ + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed_ = true;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

// ---- memory streams ----

std::shared_ptr<CVMemoryData> MakeMemoryStream(std::shared_ptr<std::vector<unsigned char>> vector) {
  return std::make_shared<CVMemoryData>(std::move(vector));
}

// ---- CVSubDataReadable ----

CVSubDataReadable::CVSubDataReadable(std::shared_ptr<CVDataReadable> source, uint64_t offset, uint64_t length)
    : source_(std::move(source)), offset_(offset), length_(length) {
  if (auto inner = std::dynamic_pointer_cast<CVSubDataReadable>(source_)) {
    offset_ += inner->offset_;
    source_ = inner->source_;
  }
  if (length_ == kToEnd) {
    uint64_t size = source_->GetSize();
    length_ = offset_ < size ? size - offset_ : 0;  // a window past the end is empty
  }
  // Keep every absolute position representable as a signed 64-bit offset.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  offset_ = std::min(offset_, kMax);
  length_ = std::min(length_, kMax - offset_);
}

int64_t CVSubDataReadable::Seek(int64_t offset, int32_t whence) {
  const int64_t start = static_cast<int64_t>(offset_);
  const int64_t end = start + static_cast<int64_t>(length_);
  int64_t pos;
  switch (whence) {
    case 0: pos = detail::SaturatedAdd(start, offset); break;
    case 1: pos = detail::SaturatedAdd(source_->Seek(0, 1), offset); break;
    case 2: pos = detail::SaturatedAdd(end, offset); break;
    default: pos = start; break;
  }
  pos = std::clamp(pos, start, end);
  // A window only reads: never move its source past the source's end (a memory stream would
  // grow with zero bytes).
  uint64_t sourceSize = source_->GetSize();
  int64_t limit = sourceSize > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sourceSize);
  source_->Seek(std::min(pos, limit), 0);
  return pos - start;
}

uint64_t CVSubDataReadable::Read(void* buffer, uint64_t length) {
  uint64_t p = static_cast<uint64_t>(Seek(0, 1));  // pulls a moved source back into the window
  uint64_t n = std::min(length, length_ - p);
  if (n == 0) return 0;
  return source_->Read(buffer, n);
}

// ---- copying ----

bool CopyDataStream(const std::shared_ptr<CVDataStreamIn>& input, const std::shared_ptr<CVDataStreamOut>& output,
                    const CVCopyCallback& callback) {
  if (!input || !output) return false;
  auto in = MakeDataLock(input);
  auto out = MakeDataLock(output);
  unsigned char buffer[4096];
  uint64_t total = 0;
  for (;;) {
    uint64_t n = in->Read(buffer, sizeof buffer);
    if (n == 0) break;
    if (out->Write(buffer, n) != n) return false;
    if (callback && callback(n)) return false;
    total += n;
  }
  if (in->ReadFailed()) return false;
  if (!out->Flush()) return false;
  // 0 and all ones both mean the input cannot tell its size (a decompression filter made
  // with a size of -1); the read status above then decides.
  uint64_t size = in->GetSize();
  return size == 0 || size == ~uint64_t{0} || total == size;
}

}  // namespace CorvaneMIMEEngineCommon
