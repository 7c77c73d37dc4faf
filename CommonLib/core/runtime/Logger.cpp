#include "core/runtime/Logger.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/runtime/ErrorStream.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/UUID.h"
#include "core/io/FilesAhead.h"
#include "core/io/WriteAll.h"
#include "core/io/ZStdFilters.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr char kBOM[] = "\xEF\xBB\xBF";

// Writes all of `bytes`; the part a disk without room refused is written once more when files
// kept ahead were dropped for it (the log takes what a run without workers has room for).
bool WriteLogBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  if (WriteAll(fd, bytes.data(), bytes.size(), &done)) return true;
  const int error = errno;
  if (!FilesAhead::RoomRefused(error)) {
    errno = error;
    return false;
  }
  return WriteAll(fd, bytes.data() + done, bytes.size() - done);
}
constexpr size_t kBOMSize = 3;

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
  // Appended piece by piece: GCC 12 warns of an overlapping copy in "literal" + a new string
  // (-Wrestrict, a false positive).
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += GenerateUUIDString();
  fs::path temp = target.parent_path() / name;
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

// The local time as "%F %T", for a line that says when something happened to the log.
std::string ClockTime() {
  std::string stamp = TimeStamp();
  if (!stamp.empty() && stamp.back() == '\t') stamp.pop_back();
  return stamp.empty() ? std::string("an unknown time") : stamp;
}


// Opens the log at `path` as the file it must be: the path itself, never a link (which would
// put the log's lines outside the output folder, or create a file where a dangling one points),
// and a regular file, never a FIFO or a device, whose open or writes would block the run where
// no stop reaches it. -1 with `reason` set when the path is anything else.
int OpenRegularLog(const std::string& path, int flags, std::string& reason) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    // A FIFO without a reader answers ENXIO to a write open that does not wait.
    struct stat st;
    if (error == ELOOP || error == ENXIO ||
        (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
      reason = error == ELOOP ? "it is a symbolic link, not the log" : "it is not a regular file";
    else
      reason = std::strerror(error);
    return -1;
  }
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    reason = !statted ? std::strerror(errno) : S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "it is not a regular file";
    ::close(fd);
    return -1;
  }
  // Writes to a regular file never wait for a reader; the flag only kept the open from waiting.
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// A stream on the log opened as OpenRegularLog opens it; null when it cannot be.
FilePtr OpenRegularLogStream(const std::string& path, int flags, const char* mode) {
  std::string reason;
  const int fd = OpenRegularLog(path, flags, reason);
  if (fd < 0) return nullptr;
  FilePtr f(::fdopen(fd, mode));
  if (!f) ::close(fd);
  return f;
}

}  // namespace

CorvaneLogger::CorvaneLogger(const std::string& logPath, bool timestamps, int64_t sizeLimit)
    : logPath_(logPath), timestamps_(timestamps), sizeLimit_(sizeLimit) {
  (void)fs::symlink_status(logPath_);  // raises for a path that cannot be examined at all
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t size = 0;
  // A log that cannot be opened is noted with the first entry meant for it.
  if (!OpenLogFile(size)) return;
  if (size == 0) {
    if (!WriteLogBytes(logFd_, std::string(kBOM, kBOMSize))) NoteWriteFailure(errno);
    return;
  }
  FilePtr f = OpenRegularLogStream(logPath_, O_RDONLY, "rb");
  if (!f) return;
  char head[kBOMSize];
  if (std::fread(head, 1, kBOMSize, f.get()) == kBOMSize && std::memcmp(head, kBOM, kBOMSize) == 0) return;
  // The rewritten log is another file: the next entry opens it afresh.
  CloseLogFile();
  RewriteLog(logPath_, f.get(), 0);
}

void CorvaneLogger::TrimLogFile() {
  if (sizeLimit_ <= 0) return;
  FilePtr f = OpenRegularLogStream(logPath_, O_RDONLY, "rb");
  struct stat st;
  if (!f || ::fstat(::fileno(f.get()), &st) != 0) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (static_cast<double>(size) <= static_cast<double>(sizeLimit_) * 1.2) return;
  uint64_t from = SkipPastLineFeed(f.get(), size - static_cast<uint64_t>(sizeLimit_));
  RewriteLog(logPath_, f.get(), from);
}

CorvaneLogger::~CorvaneLogger() {
  try {
    FlushLocked();
  } catch (...) {
    // nothing lost: only memory for the byte-order mark can fail here, and GetWriteFailure,
    // which flushes, has told the run's end of every write before.
  }
  CloseLogFile();
}

void CorvaneLogger::CloseLogFile() {
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

bool CorvaneLogger::OpenLogFile(uint64_t& size) {
  struct stat st;
  // One look at the path (itself, not where a link there leads) tells whether the open
  // descriptor still is the log.
  if (logFd_ >= 0 && ::lstat(logPath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == logDevice_ &&
      static_cast<uint64_t>(st.st_ino) == logInode_) {
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // The log this run wrote is no longer at its path: what it holds stays where it went, and the
  // file the entries go to from here on cannot pass for the whole log.
  if (logFd_ >= 0) {
    const bool removed = ::lstat(logPath_.c_str(), &st) != 0 && errno == ENOENT;
    lost_ = removed ? "removed" : "replaced";
  }
  CloseLogFile();
  std::string reason;
  const int fd = OpenRegularLog(logPath_, O_WRONLY | O_APPEND | O_CREAT, reason);
  if (fd < 0) {
    openFailure_ = reason;
    if (!lost_.empty() && writeFailure_.empty())
      writeFailure_ = logPath_ + ": the log was " + lost_ + " during the run and cannot be written again (" + reason +
                      "); the entries after that are in no file";
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    openFailure_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  logFd_ = fd;
  logDevice_ = static_cast<uint64_t>(st.st_dev);
  logInode_ = static_cast<uint64_t>(st.st_ino);
  size = static_cast<uint64_t>(st.st_size);
  if (!lost_.empty()) {
    if (writeFailure_.empty())
      writeFailure_ =
          logPath_ + ": the log was " + lost_ + " during the run; the file there holds only what came after";
    // Its first line says where it begins, so no one takes it for the run's whole log.
    std::string line = size == 0 ? std::string(kBOM, kBOMSize) : std::string();
    line += "WARNING : This log continues one that was " + lost_ + " during the run, at " + ClockTime() +
            ": the entries before this line are not in this file.\r\n";
    lost_.clear();
    if (!WriteLogBytes(logFd_, line)) NoteWriteFailure(errno);
    size += line.size();
  }
  return true;
}

void CorvaneLogger::CheckLogFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
  struct stat st;
  if (logFd_ >= 0 && ::lstat(logPath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == logDevice_ &&
      static_cast<uint64_t>(st.st_ino) == logInode_)
    return;
  if (!writeFailure_.empty()) return;
  if (logFd_ < 0) {
    writeFailure_ = logPath_ + ": " + (openFailure_.empty() ? std::string("the log could not be opened") : openFailure_);
    return;
  }
  const bool removed = ::lstat(logPath_.c_str(), &st) != 0 && errno == ENOENT;
  writeFailure_ = logPath_ + ": the log was " + (removed ? "removed" : "replaced") + " at the end of the run";
}

void CorvaneLogger::NoteWriteFailure(int error) {
  if (writeFailure_.empty()) writeFailure_ = logPath_ + ": " + std::strerror(error);
}

void CorvaneLogger::NoteOpenFailure() {
  if (writeFailure_.empty()) writeFailure_ = logPath_ + ": " + openFailure_;
}

std::wstring CorvaneLogger::BriefReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return UTF8ToWString(brief_);
}

std::wstring CorvaneLogger::TakeBriefReport() {
  std::string brief;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    brief.swap(brief_);
  }
  return UTF8ToWString(brief);
}

size_t CorvaneLogger::BriefReportCapacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return brief_.capacity();
}

std::string CorvaneLogger::GetWriteFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
  return writeFailure_;
}

namespace {

// An entry as the log holds it: escaped, its lines kept, every line ended by CRLF as the lines
// between entries are (an entry's own text may break its lines with LF alone).
void AppendLogText(std::string& out, const std::wstring& text) {
  const size_t start = out.size();
  AppendEscapedUTF8(out, text, ControlEscape::kKeepLines);
  size_t bare = 0;
  for (size_t i = out.find('\n', start); i != std::string::npos; i = out.find('\n', i + 1))
    if (i == start || out[i - 1] != '\r') ++bare;
  if (bare == 0) return;
  // Widened in place from the end: each bare LF gets its CR, the text between moves whole.
  size_t from = out.size();
  out.resize(out.size() + bare);
  size_t to = out.size();
  while (bare > 0) {
    const size_t lf = out.rfind('\n', from - 1);
    const size_t after = lf + 1;
    to -= from - after;
    std::memmove(&out[to], &out[after], from - after);
    out[--to] = '\n';
    if (lf == start || out[lf - 1] != '\r') {
      out[--to] = '\r';
      --bare;
    }
    from = lf;
  }
}

}  // namespace

template <class TextOf, class ToMemoryOf>
void CorvaneLogger::WriteEntries(size_t count, TextOf textOf, ToMemoryOf toMemoryOf, bool toFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string stamp = timestamps_ ? TimeStamp() : std::string();
  // Entries carry subjects, senders and file names: whoever reads the log on a terminal (cat,
  // tail -f) or in the report gets their control characters escaped, the entries' lines kept.
  // Each entry is escaped once, for the report and the file alike.
  const bool wasEmpty = pending_.empty();
  const size_t pendingBefore = pending_.size();
  std::string memoryOnly;
  std::string& line = toFile ? pending_ : memoryOnly;
  try {
    for (size_t i = 0; i < count; ++i) {
      const size_t entryAt = line.size();
      line += stamp;
      AppendLogText(line, textOf(i));
      line += "\r\n";
      if (toMemoryOf(i)) brief_.append(line, entryAt, std::string::npos);
      if (!toFile) line.resize(entryAt);
    }
  } catch (...) {
    // An entry that could not be made whole (out of memory) takes its call's entries with it,
    // as a call writes all of them or none; the caller learns of it.
    if (toFile) pending_.resize(pendingBefore);
    throw;
  }
  if (!toFile || pending_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (wasEmpty) pendingSince_ = now;
  constexpr size_t kBatchBytes = 64 * 1024;
  if (!batched_ || pending_.size() >= kBatchBytes || now - pendingSince_ >= std::chrono::milliseconds(100))
    FlushLocked();
}

void CorvaneLogger::FlushLocked() {
  if (pending_.empty()) return;
  // One look at the path per write, not per entry; the size it reads decides on trimming.
  uint64_t size = 0;
  bool open = OpenLogFile(size);
  if (open && sizeLimit_ > 0 && static_cast<double>(size) > static_cast<double>(sizeLimit_) * 1.2) {
    CloseLogFile();
    TrimLogFile();
    open = OpenLogFile(size);
  }
  if (!open) {
    NoteOpenFailure();
    pending_.clear();
    return;
  }
  // A log removed during the run comes back as a well-formed log.
  if (size == 0) pending_.insert(0, kBOM, kBOMSize);
  // Written at once, unbuffered by the system's library: what is flushed is in the file.
  if (!WriteLogBytes(logFd_, pending_)) NoteWriteFailure(errno);
  pending_.clear();
}

void CorvaneLogger::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

void CorvaneLogger::SetBatched(bool batched) {
  std::lock_guard<std::mutex> lock(mutex_);
  batched_ = batched;
  if (!batched_) FlushLocked();
}

void CorvaneLogger::Log(const std::wstring& text, bool toMemory, bool toFile) {
  WriteEntries(1, [&](size_t) -> const std::wstring& { return text; }, [&](size_t) { return toMemory; }, toFile);
}

void CorvaneLogger::LogEntries(const LogEntry* entries, size_t count) {
  WriteEntries(
      count, [&](size_t i) -> const std::wstring& { return entries[i].text; },
      [&](size_t i) { return entries[i].toMemory; }, true);
}

std::shared_ptr<CVDataStreamIn> CorvaneLogger::GetCompressedLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
  std::string reason;
  const int fd = OpenRegularLog(logPath_, O_RDONLY, reason);
  if (fd < 0) {
    ErrorPrintf("ERROR: CorvaneLogger - cannot read the log file - %s: %s\n", logPath_.c_str(), reason.c_str());
    return nullptr;
  }
  auto filter = std::make_shared<ZStdCompressionFilter>(MakeSharedFileData(logPath_, fd));
  auto memory = MakeMemoryStream(std::make_shared<std::vector<unsigned char>>());
  if (!CopyDataStream(filter, memory)) {
    ErrorPrintf("ERROR: CorvaneLogger - cannot compress the log file - %s\n", logPath_.c_str());
    return nullptr;
  }
  return memory;
}

std::wstring CorvaneLogger::GetLogTail(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
  FilePtr f = OpenRegularLogStream(logPath_, O_RDONLY, "rb");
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
