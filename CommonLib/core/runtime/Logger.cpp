#include "core/runtime/Logger.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <vector>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/UUID.h"
#include "core/io/ZStdFilters.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr char kBOM[] = "\xEF\xBB\xBF";
constexpr size_t kBOMSize = 3;

// The brief report's compact form: a character's value in groups of 7 bits, lowest first,
// each byte but the last with its top bit set.
void AppendCompact(std::string& out, const std::wstring& text) {
  for (const wchar_t c : text) {
    uint32_t value = static_cast<uint32_t>(c);
    while (value >= 0x80) {
      out += static_cast<char>(static_cast<unsigned char>(value & 0x7F) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
  }
}

// The characters of the compact form, which may end in the middle of one: `value` and `shift`
// carry it over to the next piece.
void FromCompact(const char* data, size_t size, std::wstring& text, uint32_t& value, unsigned& shift) {
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if (byte & 0x80) {
      shift += 7;
      continue;
    }
    text += static_cast<wchar_t>(value);
    value = 0;
    shift = 0;
  }
}

// Closes a C stream when it goes out of scope.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The offset just past the next line feed at or after `pos`, or the end of the file.
uint64_t SkipPastLineFeed(FILE* f, uint64_t pos) {
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return pos;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    ++pos;
    if (c == '\n') break;
  }
  return pos;
}

// Replaces the log by the byte-order mark followed by its bytes from `keepFrom` on. The new
// content goes to a private temporary file beside the log that is renamed over it, so a
// failure at any step leaves the log as it was.
void RewriteLog(const std::string& logPath, FILE* log, uint64_t keepFrom) {
  fs::path target(logPath);
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + GenerateUUIDString());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FilePtr out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    ::unlink(temp.c_str());
    return;
  }
  bool ok = std::fwrite(kBOM, 1, kBOMSize, out.get()) == kBOMSize &&
            fseeko(log, static_cast<off_t>(keepFrom), SEEK_SET) == 0;
  char buffer[4096];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, log)) > 0) ok = std::fwrite(buffer, 1, n, out.get()) == n;
  ok = ok && !std::ferror(log);
  // The rewritten log keeps the permissions the log had.
  struct stat st;
  if (ok && ::fstat(::fileno(log), &st) == 0) ::fchmod(::fileno(out.get()), st.st_mode & 07777);
  ok = std::fflush(out.get()) == 0 && ok;
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), logPath.c_str()) != 0) ::unlink(temp.c_str());
}

// "%F %r\t" of the local time in the C locale, whatever the user's locale.
std::string TimeStamp() {
  char buffer[64] = {0};
  std::time_t now = std::time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return {};
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!c) return {};
  strftime_l(buffer, sizeof buffer, "%F %r\t", &local, c);
  freelocale(c);
  return buffer;
}

}  // namespace

CorvaneLogger::CorvaneLogger(const std::string& logPath, bool timestamps, int64_t sizeLimit)
    : logPath_(logPath), timestamps_(timestamps), sizeLimit_(sizeLimit) {
  fs::file_status st = fs::status(logPath_);  // raises for anything but a missing file
  if (!fs::exists(st)) {
    FilePtr f(std::fopen(logPath_.c_str(), "ab"));
    if (f) std::fwrite(kBOM, 1, kBOMSize, f.get());
    return;
  }
  FilePtr f(std::fopen(logPath_.c_str(), "rb+"));
  if (!f) return;
  char head[kBOMSize];
  if (std::fread(head, 1, kBOMSize, f.get()) == kBOMSize && std::memcmp(head, kBOM, kBOMSize) == 0) return;
  RewriteLog(logPath_, f.get(), 0);
}

void CorvaneLogger::TrimLogFile() {
  if (sizeLimit_ <= 0) return;
  if (!fs::exists(fs::status(logPath_))) return;
  uint64_t size = fs::file_size(logPath_);  // raises for a path that is not a regular file
  if (static_cast<double>(size) <= static_cast<double>(sizeLimit_) * 1.2) return;
  FilePtr f(std::fopen(logPath_.c_str(), "rb"));
  if (!f) return;
  uint64_t from = SkipPastLineFeed(f.get(), size - static_cast<uint64_t>(sizeLimit_));
  RewriteLog(logPath_, f.get(), from);
}

CorvaneLogger::~CorvaneLogger() {
  CloseLogFile();
  ReleaseBrief();
}

void CorvaneLogger::AppendToBrief(const std::string& entry) {
  // A piece is filled up to its size and never grows: an entry that does not fit begins the
  // next one.
  if (brief_.empty() || brief_.back().capacity - brief_.back().size < entry.size()) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t capacity = (std::max(kBriefPiece, entry.size()) + page - 1) / page * page;
    brief_.reserve(brief_.size() + 1);  // the push below cannot fail and lose the mapping
    void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    brief_.push_back(BriefPiece{static_cast<char*>(data), 0, capacity});
  }
  BriefPiece& piece = brief_.back();
  std::memcpy(piece.data + piece.size, entry.data(), entry.size());
  piece.size += entry.size();
}

void CorvaneLogger::ReleaseBrief() noexcept {
  for (const BriefPiece& piece : brief_) ::munmap(piece.data, piece.capacity);
  brief_.clear();
}

void CorvaneLogger::CloseLogFile() {
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

bool CorvaneLogger::OpenLogFile(uint64_t& size) {
  struct stat st;
  // One stat of the path tells whether the open descriptor still is the log.
  if (logFd_ >= 0 && ::stat(logPath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == logDevice_ &&
      static_cast<uint64_t>(st.st_ino) == logInode_) {
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  CloseLogFile();
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    openErrno_ = errno;
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    openErrno_ = errno;
    ::close(fd);
    return false;
  }
  logFd_ = fd;
  logDevice_ = static_cast<uint64_t>(st.st_dev);
  logInode_ = static_cast<uint64_t>(st.st_ino);
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

void CorvaneLogger::NoteWriteFailure(int error) {
  if (writeFailure_.empty()) writeFailure_ = logPath_ + ": " + std::strerror(error);
}

std::wstring CorvaneLogger::BriefReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return WholeBrief(false);
}

std::wstring CorvaneLogger::TakeBriefReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return WholeBrief(true);
}

std::wstring CorvaneLogger::WholeBrief(bool release) {
  size_t count = 0;
  for (const BriefPiece& piece : brief_)
    for (size_t i = 0; i < piece.size; ++i)
      if ((static_cast<unsigned char>(piece.data[i]) & 0x80) == 0) ++count;
  std::wstring text;
  text.reserve(count);
  uint32_t value = 0;
  unsigned shift = 0;
  for (BriefPiece& piece : brief_) {
    FromCompact(piece.data, piece.size, text, value, shift);
    if (!release) continue;
    ::munmap(piece.data, piece.capacity);
    piece = BriefPiece{};
  }
  if (release) brief_.clear();
  return text;
}

size_t CorvaneLogger::BriefReportBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = 0;
  for (const BriefPiece& piece : brief_) bytes += piece.capacity;
  return bytes;
}

std::string CorvaneLogger::GetWriteFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeFailure_;
}

void CorvaneLogger::Log(const std::wstring& text, bool toMemory, bool toFile) { LogEntries(&text, 1, toMemory, toFile); }

void CorvaneLogger::LogEntries(const std::wstring* texts, size_t count, bool toMemory, bool toFile) {
  WriteEntries(texts, count, toMemory, nullptr, toFile);
}

void CorvaneLogger::LogGroup(const std::wstring* texts, const bool* toMemory, size_t count) {
  WriteEntries(texts, count, false, toMemory, true);
}

void CorvaneLogger::WriteEntries(const std::wstring* texts, size_t count, bool allToMemory, const bool* toMemory,
                                 bool toFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t size = 0;
  bool open = OpenLogFile(size);
  // The size the open already read decides on trimming, so an entry costs one stat.
  if (open && sizeLimit_ > 0 && static_cast<double>(size) > static_cast<double>(sizeLimit_) * 1.2) {
    CloseLogFile();
    TrimLogFile();
    open = OpenLogFile(size);
  } else if (!open) {
    TrimLogFile();  // keeps raising for a log path that is not a regular file
  }
  std::string stamp = timestamps_ ? TimeStamp() : std::string();
  // Entries carry subjects, senders and file names: whoever reads the log on a terminal (cat,
  // tail -f) or in the report gets their control characters escaped, the entries' lines kept.
  if (allToMemory || toMemory) {
    const std::wstring wideStamp = UTF8ToWString(stamp);
    std::string entry;
    for (size_t i = 0; i < count; ++i) {
      if (!allToMemory && !toMemory[i]) continue;
      entry.clear();
      AppendCompact(entry, wideStamp);
      AppendCompact(entry, EscapeControlCharacters(texts[i], ControlEscape::kKeepLines));
      entry += "\r\n";
      AppendToBrief(entry);
    }
  }
  if (toFile && !open) NoteWriteFailure(openErrno_);
  if (toFile && open) {
    // A log removed during the run comes back as a well-formed log.
    std::string line = size == 0 ? std::string(kBOM, kBOMSize) : std::string();
    for (size_t i = 0; i < count; ++i) {
      line += stamp;
      AppendEscapedUTF8(line, texts[i], ControlEscape::kKeepLines);
      line += "\r\n";
    }
    // Written at once, unbuffered: the lines are in the file before the next item starts.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(logFd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing and says no more means the disk has no room left.
        NoteWriteFailure(n < 0 ? errno : ENOSPC);
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
}

std::shared_ptr<CVDataStreamIn> CorvaneLogger::GetCompressedLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto filter = std::make_shared<ZStdCompressionFilter>(MakeSharedFileData(logPath_));
  auto memory = MakeMemoryStream(std::make_shared<std::vector<unsigned char>>());
  if (!CopyDataStream(filter, memory)) {
    ErrorPrintf("ERROR: CorvaneLogger - cannot compress the log file - %s\n", logPath_.c_str());
    return nullptr;
  }
  return memory;
}

std::wstring CorvaneLogger::GetLogTail(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  FilePtr f(std::fopen(logPath_.c_str(), "rb"));
  if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return {};
  off_t end = ftello(f.get());
  if (end < 0) return {};
  uint64_t size = static_cast<uint64_t>(end);
  uint64_t from;
  if (bytes < size) {
    from = SkipPastLineFeed(f.get(), size - bytes);  // start at the next whole line
  } else {
    // The tail covers the whole file: every entry, only the byte-order mark left out.
    char head[kBOMSize];
    from = (fseeko(f.get(), 0, SEEK_SET) == 0 && std::fread(head, 1, kBOMSize, f.get()) == kBOMSize && std::memcmp(head, kBOM, kBOMSize) == 0) ? kBOMSize : 0;
  }
  if (fseeko(f.get(), static_cast<off_t>(from), SEEK_SET) != 0) return {};
  std::string tail;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) tail.append(buffer, n);
  return UTF8ToWString(tail);
}

}  // namespace CorvaneMIMEEngineCommon
