#pragma once
// The byte-stream layer: every byte moved between a source, a converter and an output goes
// through these objects. Contract: lock the object (through CVDataLock), read or write at its
// one current position, release. Read/Write/Seek/GetSize/Flush never lock by themselves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace CorvaneMIMEEngineCommon {

class CVLockable {
 public:
  // Blocks until the object's mutex is held; a failing lock raises std::system_error.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual ~CVLockable() = default;
};

class CVDataStreamIn : public virtual CVLockable {
 public:
  // Total size in bytes; 0 when the object cannot tell.
  virtual uint64_t GetSize() = 0;
  // Bytes read; 0 at the end or on failure.
  virtual uint64_t Read(void* buffer, uint64_t length) = 0;
  // True once a read has failed (as opposed to reaching the end), so that a reader that got 0
  // can tell a damaged or unreadable source from a complete one.
  virtual bool ReadFailed() const { return false; }
};

// whence: 0 from the start, 1 from the current position, 2 from the end.
class CVDataSeekable : public virtual CVLockable {
 public:
  virtual int64_t Seek(int64_t offset, int32_t whence) = 0;
};

class CVDataReadable : public CVDataStreamIn, public virtual CVDataSeekable {};

class CVDataStreamOut : public virtual CVLockable {
 public:
  virtual uint64_t Write(const void* buffer, uint64_t length) = 0;
  // True when everything reached its destination.
  virtual bool Flush() = 0;
  // Lock, Write, Unlock (also when Write raises); answers Write's count.
  uint64_t WriteLocked(const void* buffer, uint64_t length);
};

class CVDataWritable : public CVDataStreamOut, public virtual CVDataSeekable {};

class CVDataReadWrite : public CVDataReadable, public CVDataWritable {};

// A file through C standard I/O. Opened on first use: reads open it read-only (a read-only
// source stays readable), writes open it for update or create it; an existing file is never
// truncated, writes overwrite it in place from the current position.
class CVFileData : public CVDataReadWrite {
 public:
  // Raises std::filesystem::filesystem_error when the path cannot be examined or exists but
  // is not a regular file.
  explicit CVFileData(const std::string& path);
  // Takes over `fd`: a new, empty file just created at `path`, open for reading and writing
  // (closed here when it cannot be taken, and then std::system_error is raised). Its writes
  // are gathered here and go out with positioned writes: no C stream, and no system call to
  // learn what the creator already knows.
  CVFileData(const std::string& path, int fd);
  ~CVFileData() override;
  CVFileData(const CVFileData&) = delete;
  CVFileData& operator=(const CVFileData&) = delete;

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  uint64_t GetSize() override { return size_; }
  uint64_t Read(void* buffer, uint64_t length) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  uint64_t Write(const void* buffer, uint64_t length) override;
  bool Flush() override;
  bool ReadFailed() const override { return readFailed_; }
  // The system's error number of the first write it refused (0 for none).
  int WriteErrno() const { return writeErrno_; }

  const std::string& GetPath() const { return path_; }

 private:
  enum class Mode { Closed, ReadOnly, Update };
  bool OpenFor(Mode wanted);
  bool PositionHandle(bool forWrite);
  // For a taken-over descriptor.
  uint64_t WriteToDescriptor(const void* buffer, uint64_t length);
  uint64_t ReadFromDescriptor(void* buffer, uint64_t length);
  bool WritePending();
  void ReportShortWrite() const;
  size_t WriteAt(const unsigned char* data, size_t length, int64_t at);

  std::string path_;
  int64_t position_ = 0;
  uint64_t size_ = 0;
  FILE* file_ = nullptr;
  std::mutex mutex_;
  Mode mode_ = Mode::Closed;
  int64_t handlePos_ = -1;   // where the handle stands; -1 unknown
  bool lastWasWrite_ = false;
  bool readFailed_ = false;
  int writeErrno_ = 0;
  int fd_ = -1;                          // a taken-over descriptor, used instead of file_
  std::vector<unsigned char> pending_;   // written bytes not yet handed to the system...
  int64_t pendingAt_ = 0;                // ...which belong at this offset
};

std::shared_ptr<CVFileData> MakeSharedFileData(const std::string& path);
std::shared_ptr<CVFileData> MakeSharedFileData(const std::string& path, int fd);

namespace detail {
// base + offset without overflow, saturated to the int64 range.
int64_t SaturatedAdd(int64_t base, int64_t offset);
template <class C> struct IsFixedArray : std::false_type {};
template <size_t N> struct IsFixedArray<std::array<unsigned char, N>> : std::true_type {};
template <class C> struct IsByteVector : std::false_type {};
template <class A> struct IsByteVector<std::vector<unsigned char, A>> : std::true_type {};
}  // namespace detail

// An in-memory stream over a shared container (not copied). With a byte vector it is the
// engine's growable memory stream; with a fixed byte array it reads and writes within the
// array's size (the embedded blank PST template is one such array).
template <class C>
class CVContainerData : public CVDataReadWrite {
  static_assert(detail::IsByteVector<C>::value || detail::IsFixedArray<C>::value,
                "CVContainerData holds a byte vector (any allocator) or a fixed byte array");

 public:
  explicit CVContainerData(std::shared_ptr<C> container) : container_(std::move(container)) {}

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  uint64_t GetSize() override { return container_->size(); }

  uint64_t Read(void* buffer, uint64_t length) override {
    uint64_t size = container_->size();
    if (position_ >= size) return 0;
    uint64_t n = std::min(length, size - position_);
    std::memcpy(buffer, container_->data() + position_, n);
    position_ += n;
    return n;
  }

  int64_t Seek(int64_t offset, int32_t whence) override {
    int64_t size = static_cast<int64_t>(container_->size());
    int64_t pos;
    switch (whence) {
      case 0: pos = offset; break;
      case 1: pos = detail::SaturatedAdd(static_cast<int64_t>(position_), offset); break;
      case 2: pos = detail::SaturatedAdd(size, offset); break;
      default: return static_cast<int64_t>(position_);
    }
    if (pos < 0) pos = 0;
    if constexpr (detail::IsFixedArray<C>::value) {
      pos = std::min(pos, size);
    } else {
      // Seeking past the end grows the vector with zero bytes.
      if (pos > size) container_->resize(static_cast<size_t>(pos), 0);
    }
    position_ = static_cast<uint64_t>(pos);
    return pos;
  }

  uint64_t Write(const void* buffer, uint64_t length) override {
    if constexpr (detail::IsFixedArray<C>::value) {
      uint64_t size = container_->size();
      if (position_ >= size) return 0;
      length = std::min(length, size - position_);
    } else {
      if (position_ + length > container_->size()) container_->resize(static_cast<size_t>(position_ + length), 0);
    }
    if (length) std::memcpy(container_->data() + position_, buffer, length);
    position_ += length;
    return length;
  }

  bool Flush() override { return true; }

  const std::shared_ptr<C>& GetContainer() const { return container_; }

 private:
  std::shared_ptr<C> container_;
  uint64_t position_ = 0;
  std::mutex mutex_;
};

using CVMemoryData = CVContainerData<std::vector<unsigned char>>;
template <size_t N>
using CVFixedArrayData = CVContainerData<std::array<unsigned char, N>>;

// Wraps a shared byte vector (not copied) as an in-memory stream at position 0.
std::shared_ptr<CVMemoryData> MakeMemoryStream(std::shared_ptr<std::vector<unsigned char>> vector);

// A window [offset, offset + length) onto another readable object. It has no position or
// mutex of its own: it locks and moves its source. Windows over windows collapse onto the
// innermost source.
class CVSubDataReadable : public CVDataReadable {
 public:
  static constexpr uint64_t kToEnd = ~uint64_t{0};
  // length kToEnd: up to the end of the source. A window that starts past the end is empty.
  CVSubDataReadable(std::shared_ptr<CVDataReadable> source, uint64_t offset, uint64_t length);

  void Lock() override { source_->Lock(); }
  void Unlock() override { source_->Unlock(); }
  uint64_t GetSize() override { return length_; }
  uint64_t Read(void* buffer, uint64_t length) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  bool ReadFailed() const override { return source_->ReadFailed(); }

 private:
  std::shared_ptr<CVDataReadable> source_;
  uint64_t offset_;
  uint64_t length_;
};

// Appends whatever is written to a string the creator owns (it must outlive this object).
class CVStringData : public CVDataStreamOut {
 public:
  explicit CVStringData(std::string* target) : target_(target) {}
  void Lock() override {}
  void Unlock() override {}
  uint64_t Write(const void* buffer, uint64_t length) override {
    target_->append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    return length;
  }
  bool Flush() override { return true; }

 private:
  std::string* target_;
};

template <class T>
class CVDataLock;

// Holds one object locked from construction until the last holder of this lock goes.
template <>
class CVDataLock<CVLockable> {
 public:
  explicit CVDataLock(std::shared_ptr<CVLockable> target) : target_(std::move(target)) { target_->Lock(); }
  ~CVDataLock() noexcept { target_->Unlock(); }  // an exception here ends the process
  CVDataLock(const CVDataLock&) = delete;
  CVDataLock& operator=(const CVDataLock&) = delete;
  const std::shared_ptr<CVLockable>& Target() const { return target_; }

 private:
  std::shared_ptr<CVLockable> target_;
};

using CVBaseLock = CVDataLock<CVLockable>;

// A typed handle on a locked object; copies share the one underlying lock.
template <class T>
class CVDataLock {
 public:
  // A typed view of an object that is already locked; the target is empty when the object
  // is not a T.
  explicit CVDataLock(std::shared_ptr<CVBaseLock> base)
      : target_(std::dynamic_pointer_cast<T>(base->Target())), base_(std::move(base)) {}
  CVDataLock(std::shared_ptr<T> target, std::shared_ptr<CVBaseLock> base)
      : target_(std::move(target)), base_(std::move(base)) {}

  T* operator->() const { return target_.get(); }
  T& operator*() const { return *target_; }
  explicit operator bool() const { return static_cast<bool>(target_); }
  const std::shared_ptr<T>& Target() const { return target_; }
  const std::shared_ptr<CVBaseLock>& BaseLock() const { return base_; }

 private:
  std::shared_ptr<T> target_;
  std::shared_ptr<CVBaseLock> base_;
};

// Locks the target (not null) and answers a handle that keeps it locked.
template <class T>
CVDataLock<T> MakeDataLock(std::shared_ptr<T> target) {
  std::shared_ptr<CVLockable> lockable = target;
  auto base = std::make_shared<CVBaseLock>(std::move(lockable));
  return CVDataLock<T>(std::move(target), std::move(base));
}

// Called with each chunk's byte count; answering true stops the copy.
using CVCopyCallback = std::function<bool(uint64_t)>;

// Copies input to output in 4096-byte steps, input locked before output. False on a null
// argument, a short write, a stop from the callback, a failed read, a failed flush, or a
// total that differs from the input's size (a size of 0 or all ones means unknown).
bool CopyDataStream(const std::shared_ptr<CVDataStreamIn>& input, const std::shared_ptr<CVDataStreamOut>& output,
                    const CVCopyCallback& callback = {});

}  // namespace CorvaneMIMEEngineCommon
