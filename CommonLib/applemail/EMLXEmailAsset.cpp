#include "applemail/EMLXEmailAsset.h"

#include <gmime/gmime.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text/AsciiCase.h"
#include "applemail/EMLXDetachedParts.h"
#include "applemail/SourcePaths.h"
#include "convert/GMimeToPSTMessageConverter.h"
#include "convert/PSTMessageDraft.h"
#include "convert/MBOXQuoting.h"
#include "convert/MimeHeaderText.h"
#include "core/io/CVFileSystem.h"
#include "core/io/DataStream.h"
#include "core/io/FilesAhead.h"
#include "core/io/WriteAll.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/ItemTexts.h"
#include "core/runtime/ErrorStream.h"
#include "core/runtime/LargeBlocks.h"
#include "core/io/GMimeStreamCVData.h"
#include "core/io/GObjectPtr.h"
#include "convert/MimeHeaderBounds.h"
#include "core/text/OutputNaming.h"
#include "formats/MIMEBytesEmailAsset.h"
#include "core/text/TextEncoding.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;

namespace CorvaneMIMEEngineCommon {

const wchar_t kPartialDownloadWarning[] =
    L"\r\n(Warning: This email has been partially downloaded from server or it may have uncached "
    L"Attachments.)\uFEFF";
const wchar_t kBlankEMLXSummary[] = L"Skipped : Blank EMLX file: ";
const wchar_t kNoByteCountEMLXSummary[] = L"Skipped : Not a message file, its first line is not a byte count: ";

namespace {

constexpr uint64_t kMaxTrailerBytes = 16 << 20;

// A message up to this size is read into memory with its item (on a read-ahead worker, off
// the writer's thread) and written from there; a larger one is read from its file when
// written, so one huge message does not sit in memory whole.
constexpr int64_t kMaxHeldMessageBytes = 8 << 20;

// Buffers of large message files (kLargeBlockBytes and more), kept when freed for the next
// large file. The allocator maps such blocks apart and gives their pages back when they are
// freed, so each large file read into a new one met every page for the first time (a fault
// each, most of the page faults of an export) and handed them back after (a flush of every
// core's TLB). A few are kept instead, at most kKeptBytes of them, the largest first.
class LargeFileBuffers {
 public:
  static LargeFileBuffers& Instance() {
    static LargeFileBuffers* buffers = new LargeFileBuffers;  // never destroyed: freed at any exit
    return *buffers;
  }

  // An empty buffer that holds `n` bytes without growing: a kept one when one is large enough
  // (the smallest such), else a new one.
  UninitializedBytes Take(size_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->capacity() >= n && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
      if (best != kept_.end()) {
        UninitializedBytes buffer = std::move(*best);
        keptBytes_ -= buffer.capacity();
        kept_.erase(best);
        buffer.clear();
        return buffer;
      }
    }
    UninitializedBytes buffer;
    buffer.reserve(n);
    return buffer;
  }

  // Keeps a large buffer for the next large file, or frees it.
  void Give(UninitializedBytes&& buffer) {
    if (buffer.capacity() < kLargeBlockBytes || buffer.capacity() > kKeptBytes) return;
    std::vector<UninitializedBytes> dropped;  // freed after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    keptBytes_ += buffer.capacity();
    kept_.push_back(std::move(buffer));
    // The smallest go first: a large one serves every file up to its size.
    while (keptBytes_ > kKeptBytes) {
      auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
      keptBytes_ -= smallest->capacity();
      dropped.push_back(std::move(*smallest));
      kept_.erase(smallest);
    }
  }

  // `bytes` shared; the buffer comes back here when the last holder lets it go.
  std::shared_ptr<UninitializedBytes> Share(UninitializedBytes&& bytes) {
    return std::shared_ptr<UninitializedBytes>(new UninitializedBytes(std::move(bytes)), [](UninitializedBytes* done) {
      Instance().Give(std::move(*done));
      delete done;
    });
  }

 private:
  // Enough for a few of the usual large messages, little beside the read-ahead's 16 MiB.
  static constexpr size_t kKeptBytes = 8 << 20;
  std::mutex mutex_;
  std::vector<UninitializedBytes> kept_;
  size_t keptBytes_ = 0;
};

// The bytes of one open file. A file of usual size is read whole with one call when opened
// and answered from memory; a larger one is read where asked, so a huge message is never
// held whole.
class FileBytes {
 public:
  // Only a regular file is read: a pipe or device in its place would block the open or never
  // end. The open does not wait for a pipe's writer, and what it opened is then checked, so
  // nothing can be put in the file's place between a check and the open.
  // `fd`: the file open already (taken over), or -1; `fdSize`: its size when the caller
  // found it a regular file, or -1.
  FileBytes(const std::string& path, int fd, int64_t fdSize)
      : fd_(fd >= 0 ? fd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st;
    if (fd >= 0 && fdSize >= 0) {
      st.st_size = static_cast<off_t>(fdSize);
    } else if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
      Close();
      return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > kMaxWholeFileBytes) return;
    // In a large file the first line (the byte count) is read apart first, so the message
    // after it lands at the start of a buffer of its own and is handed over without being
    // moved; in a small one moving it costs less than the second read.
    if (size_ >= kReadLineApartBytes) {
      char head[kHeadBytes];
      const size_t got = ReadFromFile(0, head, sizeof head);
      const std::string_view view(head, got);
      const size_t lineEnd = view.find_first_of("\r\n");
      // A CR last in the head may be followed by an LF: the line is then read with the rest.
      if (got == sizeof head && lineEnd != std::string_view::npos && lineEnd + 1 < got) {
        base_ = lineEnd + 1 + (view[lineEnd] == '\r' && view[lineEnd + 1] == '\n');
        head_.assign(head, base_);
      }
    }
    if (size_ - base_ >= kLargeBlockBytes) whole_ = LargeFileBuffers::Instance().Take(static_cast<size_t>(size_ - base_));
    whole_.resize(static_cast<size_t>(size_ - base_));
    // A file that shrank since its size was taken is what could be read of it.
    size_ = base_ + ReadFromFile(base_, whole_.data(), whole_.size());
    whole_.resize(static_cast<size_t>(size_ - base_));
    isWhole_ = true;
  }
  ~FileBytes() {
    Close();
    LargeFileBuffers::Instance().Give(std::move(whole_));
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Size() const { return size_; }

  // The first line (without its LF, CR or CR LF) into `line`; the offset after its line end,
  // or the size of the file when it has none.
  uint64_t FirstLine(std::string& line) {
    if (base_) {
      // Read apart when the file was opened, its line end included.
      line.assign(head_, 0, head_.find_first_of("\r\n"));
      return base_;
    }
    line.clear();
    uint64_t offset = 0;
    char chunk[4096];
    while (offset < size_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, size_ - offset));
      const char* bytes = isWhole_ ? reinterpret_cast<const char*>(whole_.data()) + offset : chunk;
      if (!isWhole_ && ReadFromFile(offset, chunk, n) != n) break;
      const std::string_view view(bytes, isWhole_ ? static_cast<size_t>(size_ - offset) : n);
      const size_t lineEnd = view.find_first_of("\r\n");
      line.append(view.substr(0, lineEnd));
      if (lineEnd == std::string_view::npos) {
        offset += view.size();
        continue;
      }
      offset += lineEnd + 1;
      if (view[lineEnd] == '\r' && offset < size_) {
        char next = 0;
        if (Read(offset, &next, 1) && next == '\n') ++offset;
      }
      return offset;
    }
    return size_;
  }

  // `n` bytes at `offset` into `out`; false when the file has not that many there.
  bool Read(uint64_t offset, void* out, size_t n) {
    if (offset > size_ || n > size_ - offset) return false;
    if (isWhole_ && offset >= base_) {
      if (n) std::memcpy(out, whole_.data() + (offset - base_), n);
      return true;
    }
    return ReadFromFile(offset, out, n) == n;
  }

  // `n` bytes at `offset` into `out`, as Read; a file read whole gives up its buffer for them
  // (no second copy of the message in memory), so nothing can be read after.
  bool Take(uint64_t offset, size_t n, UninitializedBytes& out) {
    if (!isWhole_) {
      out.resize(n);
      return Read(offset, out.data(), n);
    }
    if (offset > size_ || n > size_ - offset || offset < base_) return false;
    whole_.erase(whole_.begin(), whole_.begin() + static_cast<std::ptrdiff_t>(offset - base_));
    whole_.resize(n);
    out.swap(whole_);
    isWhole_ = false;
    size_ = 0;
    return true;
  }

 private:
  // Files up to this size (a message that may be held and its property list) are read whole.
  static constexpr uint64_t kMaxWholeFileBytes = kMaxHeldMessageBytes + (64 << 10);
  // Files from this size have their first line read apart, within the first kHeadBytes.
  static constexpr uint64_t kReadLineApartBytes = 64 << 10;
  static constexpr size_t kHeadBytes = 256;

  size_t ReadFromFile(uint64_t offset, void* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  uint64_t size_ = 0;
  bool isWhole_ = false;
  // whole_ holds the file from base_ on; the bytes before it (the first line, when read
  // apart) are in head_.
  uint64_t base_ = 0;
  std::string head_;
  UninitializedBytes whole_;  // read over, never zero-filled first
};

constexpr uint64_t kNoPropertyList = UINT64_MAX;

// Whether the bytes of [at, end) open an XML property list (blanks before it allowed): the
// trailer Apple Mail writes after the message. Nothing after the message is no list, and not
// a lie either.
bool BeginsPropertyList(FileBytes& source, uint64_t at, uint64_t end) {
  if (at >= end) return true;
  char head[64];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof head, end - at));
  if (!source.Read(at, head, n)) return false;
  std::string_view view(head, n);
  const size_t first = view.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  view.remove_prefix(first);
  return view.rfind("<?xml", 0) == 0 || view.rfind("<!DOCTYPE plist", 0) == 0 || view.rfind("<plist", 0) == 0;
}

// Where the property list after the message begins: the last "<?xml" at the start of a line,
// after the message's first byte, with "<plist" after it, within the file's last
// kMaxTrailerBytes (a list is a few hundred bytes), in a file that ends with "</plist>" and
// blanks: a list quoted in a message whose own list is gone is part of that message, not its
// end. kNoPropertyList when there is none.
uint64_t FindPropertyList(FileBytes& source, uint64_t start, uint64_t end) {
  if (end <= start + 1) return kNoPropertyList;
  const uint64_t from = std::max<uint64_t>(start + 1, end > kMaxTrailerBytes ? end - kMaxTrailerBytes : 0);
  std::string tail(static_cast<size_t>(end - from), '\0');
  if (!source.Read(from, tail.data(), tail.size())) return kNoPropertyList;
  const size_t last = tail.find_last_not_of(" \t\r\n");
  constexpr std::string_view kClose = "</plist>";
  if (last == std::string::npos || last + 1 < kClose.size() ||
      tail.compare(last + 1 - kClose.size(), kClose.size(), kClose) != 0)
    return kNoPropertyList;
  const size_t lastPlist = tail.rfind("<plist", last + 1 - kClose.size());
  if (lastPlist == std::string::npos) return kNoPropertyList;
  for (size_t at = tail.rfind("<?xml", lastPlist); at != std::string::npos; at = at ? tail.rfind("<?xml", at - 1) : std::string::npos) {
    // The line end before it is in the tail, or is the byte before the tail.
    char before = 0;
    if (at > 0) before = tail[at - 1];
    else if (!source.Read(from - 1, &before, 1)) return kNoPropertyList;
    if (before == '\n' || before == '\r') return from + at;
  }
  return kNoPropertyList;
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool ParseInt64(const std::string& s, int64_t& value) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  return begin != end && ec == std::errc() && ptr == end;
}

// The file name without ".emlx" and without a ".partial" before it.
std::string StemOfMessageFile(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dropSuffix = [&name](std::string_view suffix) {
    if (name.size() > suffix.size() && EqualsIgnoreCase(std::string_view(name).substr(name.size() - suffix.size()), suffix))
      name.resize(name.size() - suffix.size());
  };
  dropSuffix(".emlx");
  dropSuffix(".partial");
  return name;
}

// Whether a detached part may be named anywhere in the message: the name of its header, in
// any case, anywhere in the bytes. A message without it has no part to put back, so its
// parsed body is never needed to write it as MIME or mbox.
bool MayNameDetachedPart(const unsigned char* data, size_t size) {
  constexpr std::string_view name(kDetachedHeader);
  const unsigned char* const end = data + size;
  // The name's first '-' is its second byte.
  for (const unsigned char* p = data + 1; p < end;) {
    p = static_cast<const unsigned char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
    if (!p) return false;
    if (static_cast<size_t>(end - p) + 1 >= name.size() &&
        EqualsIgnoreCase(std::string_view(reinterpret_cast<const char*>(p - 1), name.size()), name))
      return true;
    ++p;
  }
  return false;
}

// The message's own header block of `stream` (read from its start): its bytes up to and with
// the first empty line, or all of them when there is none. The parser reads a message's header
// up to its first empty line at the latest, so what it makes of this header block alone is
// what it makes of the header of the whole. Null when the stream could not be read.
GMimeStream* TopHeaderBlock(GMimeStream* stream) {
  std::string header;
  size_t scanned = 0;  // where the search for an empty line goes on
  char chunk[4096];
  for (;;) {
    const ssize_t got = g_mime_stream_read(stream, chunk, sizeof chunk);
    if (got < 0) return nullptr;
    if (got == 0) break;
    header.append(chunk, static_cast<size_t>(got));
    size_t end = std::string::npos;
    size_t i = scanned;
    for (; i < header.size(); ++i) {
      // An empty line starts the stream or follows an LF.
      if (i > 0 && header[i - 1] != '\n') continue;
      if (header[i] == '\n') {
        end = i + 1;
        break;
      }
      if (header[i] == '\r') {
        if (i + 1 == header.size()) break;  // may begin a CR LF: looked at again with the next bytes
        if (header[i + 1] == '\n') {
          end = i + 2;
          break;
        }
      }
    }
    if (end != std::string::npos) {
      header.resize(end);
      break;
    }
    scanned = i;
  }
  return g_mime_stream_mem_new_with_buffer(header.data(), header.size());
}

// The length of a held message's header block: its bytes up to and with the first empty line;
// npos when it has none.
size_t HeaderBlockLength(const unsigned char* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t end = std::string::npos;
  if (size > 0 && text[0] == '\n') end = 1;
  else if (size > 1 && text[0] == '\r' && text[1] == '\n') end = 2;
  for (const char* lf = text; end == std::string::npos;) {
    lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<size_t>(text + size - lf)));
    if (!lf || lf + 1 >= text + size) break;
    if (lf[1] == '\n') end = static_cast<size_t>(lf - text) + 2;
    else if (lf[1] == '\r' && lf + 2 < text + size && lf[2] == '\n') end = static_cast<size_t>(lf - text) + 3;
    ++lf;
  }
  return end;
}

// The message made from the header block alone of a message held in memory: its bytes up to
// the first empty line, bounded (BoundHeaderBlock), and of that the header block the bounds
// leave. Null when the bytes have no empty line, or the parser makes no message of it: the
// message is then read whole.
//
// The bounds see the same header: they treat a header line by line as it comes, and the bytes
// given them hold an LF (the empty line's), as the whole message then does within the first
// 64 KiB they look at for line ends; their other look at the whole, a missing line break
// after a closing boundary line at the message's end, touches no header.
//
// A header block holding a NUL byte is read whole too: the parser does not read such a block
// alone as it reads it in the whole (after an mbox separator line with a NUL in it, it makes a
// message of the header alone and none of the whole).
std::shared_ptr<GMimeMessage> ParseHeaderAlone(const unsigned char* data, size_t size) {
  const size_t end = HeaderBlockLength(data, size);
  if (end == std::string::npos || std::memchr(data, 0, end) != nullptr) return nullptr;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data), end));
  bool cut = false;
  bool repaired = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut, repaired));
  GObjectPtr<GMimeStream> header(bounded ? TopHeaderBlock(bounded.get()) : nullptr);
  if (!header) return nullptr;
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(header.get()));
  return ShareGObject(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

void ReadPlistDictionary(const pugi::xml_document& document, std::map<std::string, std::string>& values) {
  pugi::xml_node dict = document.child("plist").child("dict");
  for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element || std::string_view(node.name()) != "key") continue;
    pugi::xml_node value = node.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    values[node.text().get()] = value ? value.text().get() : "";
    if (value) node = value;
  }
}

EMLXEmailAsset::EMLXEmailAsset(const std::string& path, const std::string& libraryRoot, MailForm form, int fd,
                               int64_t fdSize)
    : path_(path) {
  FileBytes source(path, fd, fdSize);
  if (!source.IsOpen()) return;

  std::string line;
  const uint64_t start = source.FirstLine(line);
  int64_t count = 0;
  if (!ParseInt64(Trim(line), count)) {
    WriteErrorText("ERROR: BadCast: On mimeSize in EMLXEmailAsset\n");
    count = 0;
    lacksByteCount_ = true;
  }
  const uint64_t end = source.Size();
  fileBytes_ = end;
  // The bytes after the message are its property list. When they are not, the count lies (a
  // copy that turned LF into CR LF, a hand-edited file): the message runs up to where the
  // property list begins, with a warning. A file with no property list anywhere keeps its
  // count: nothing tells where else its message would end.
  std::wstring countReason;
  if (count > 0) {
    const uint64_t given = static_cast<uint64_t>(count);
    if (given > end - start || !BeginsPropertyList(source, start + given, end)) {
      const uint64_t plistAt = FindPropertyList(source, start, end);
      const uint64_t found = plistAt == kNoPropertyList ? 0 : plistAt - start;
      if (found > 0 && found != given) {
        countReason = PathStringToWString("Its first line gives " + std::to_string(given) +
                                          " bytes where the message has " + std::to_string(found) +
                                          " up to its property list; written as found");
        count = static_cast<int64_t>(found);
      }
    }
  }
  // A count that is negative or runs past the end is clamped: the message is then incomplete.
  if (count < 0 || static_cast<uint64_t>(count) > end - start) {
    count = std::clamp<int64_t>(count, 0, static_cast<int64_t>(end - start));
    assetFlags_ |= kAssetFlagIncomplete;
  }
  if (lacksByteCount_) {
    // No message file at all, nor one Apple Mail has yet to download: named with the reason an
    // index mailbox gives for it.
    previewText_ += kNoByteCountEMLXSummary;
    previewText_ += EscapeControlCharacters(PathStringToWString(path));
  } else if (count == 0) {
    previewText_ += kBlankEMLXSummary;
    previewText_ += EscapeControlCharacters(PathStringToWString(path));
    assetFlags_ |= kAssetFlagIncomplete;
  }

  // The property list after the message: only its "flags" (bit 0: read) matters. Apple's are
  // a few hundred bytes; a huge remainder (a damaged count) is not a property list.
  const uint64_t trailerStart = start + static_cast<uint64_t>(count);
  std::string trailer;
  if (end - trailerStart <= kMaxTrailerBytes) {
    trailer.resize(end - trailerStart);
    if (!source.Read(trailerStart, trailer.data(), trailer.size())) trailer.clear();
  }
  pugi::xml_document plist;
  if (!trailer.empty() && plist.load_buffer(trailer.data(), trailer.size())) {
    std::map<std::string, std::string> values;
    ReadPlistDictionary(plist, values);
    auto flags = values.find("flags");
    if (flags != values.end() && (std::strtoull(flags->second.c_str(), nullptr, 10) & 1))
      assetFlags_ |= kAssetFlagRead;
  }

  // A message that may be held is read once, and GMime parses those very bytes: no second
  // open and read of the file. A larger one (or one that cannot be read whole) is parsed
  // from the file.
  std::shared_ptr<UninitializedBytes> held;
  if (count > 0 && count <= kMaxHeldMessageBytes) {
    UninitializedBytes bytes;
    if (source.Take(start, static_cast<size_t>(count), bytes))
      held = bytes.capacity() >= kLargeBlockBytes ? LargeFileBuffers::Instance().Share(std::move(bytes))
                                                  : std::make_shared<UninitializedBytes>(std::move(bytes));
  }
  // A header beyond bounds is damage: the parser is given the message without it.
  bool headerCut = false;
  bool headerRepaired = false;
  auto parse = [&](GMimeStream* stream) {
    if (!stream) return;
    GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream, headerCut, headerRepaired));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
    message_ = ShareGObject(g_mime_parser_construct_message(parser.get(), nullptr));
  };
  // MIME and mbox write a message that has no detached part as the file's bytes, and take
  // only its header (summary, date, a synthesized Received line) from the parsed message:
  // for those the parser is given the header alone, and the body is parsed only when asked
  // for (WholeMessage).
  if (held && (form == MailForm::kMIME || form == MailForm::kMBOX) && !MayNameDetachedPart(held->data(), held->size())) {
    // A plain header block (the usual one) is read without the parser: its fields give the
    // summary and what an mbox entry takes from the header, as the parsed header would, and
    // the message is then as one whose parsed header was let go (PrepareAhead).
    const size_t headerLength = HeaderBlockLength(held->data(), held->size());
    std::vector<HeaderFieldText> fields;
    if (headerLength != std::string::npos &&
        SplitPlainHeaderBlock(std::string_view(reinterpret_cast<const char*>(held->data()), headerLength), fields)) {
      int64_t seconds = 0;
      if (!MessageDate(fields, seconds)) seconds = 0;
      std::string messageId;
      MessageIdText(fields, messageId);
      SetSummary(MessageSenderText(fields), seconds, messageId, DecodedHeaderText(fields, "Subject"));
      if (form == MailForm::kMBOX) mboxHead_ = MBOXHead{seconds, SynthesizedReceivedLine(fields)};
      messageBytes_ = {static_cast<uint64_t>(start), static_cast<uint64_t>(count)};
      messageData_ = std::move(held);
      headerOnly_ = true;
      messageLetGo_ = true;
      parsed_ = 1;
    } else {
      message_ = ParseHeaderAlone(held->data(), held->size());
      headerOnly_ = message_ != nullptr;
    }
  }
  if (headerOnly_) {
    // Read whole when asked: what the bounds say of the message's header blocks is said then.
  } else if (held) {
    GObjectPtr<GMimeStream> stream(
        GMimeStreamCVData::Create(std::make_shared<CVContainerData<UninitializedBytes>>(held)));
    parse(stream.get());
  } else if (count > 0) {
    GObjectPtr<GMimeStream> file(g_mime_stream_file_open(path.c_str(), "rb", nullptr));
    if (file) {
      GObjectPtr<GMimeStream> window(g_mime_stream_substream(file.get(), static_cast<gint64>(start),
                                                              static_cast<gint64>(start) + count));
      parse(window.get());
    }
  }

  if (message_) {
    GMimeObject* top = g_mime_message_get_mime_part(message_.get());
    // GMime files a non-Content header of the top-level part under the message, where the
    // walk below would miss it and lose the detached body of a single-part message.
    if (top && g_mime_object_get_header(GMIME_OBJECT(message_.get()), kDetachedHeader)) {
      g_mime_object_remove_header(GMIME_OBJECT(message_.get()), kDetachedHeader);
      if (!g_mime_object_get_header(top, kDetachedHeader)) g_mime_object_append_header(top, kDetachedHeader, "0", nullptr);
    }
    std::vector<int> partPath;
    bool touched = false;
    DetachedPlaces places([&] {
      fs::path messageDir = fs::path(path).parent_path();
      std::string root = libraryRoot.empty() ? DetachedPartsRoot(messageDir) : libraryRoot;
      return DetachedPlaces::Places{StemOfMessageFile(path), std::move(messageDir), std::move(root)};
    });
    if (RestoreParts(top, partPath, places, touched))
      assetFlags_ |= kAssetFlagIncomplete;
    // A message without detached parts is written as the very bytes of the file: GMime's
    // writer would change details such as the blank line after a nested closing boundary,
    // and would leave out a header line the parser was not given.
    if (!touched) {
      messageBytes_ = {static_cast<uint64_t>(start), static_cast<uint64_t>(count)};
      messageData_ = std::move(held);
    }
    noHeaders_ = g_mime_object_get_header_list(GMIME_OBJECT(message_.get())) == nullptr;
    parsed_ = 1;
    BuildSummary();
  }
  if (assetFlags_ & kAssetFlagIncomplete) previewText_ += kPartialDownloadWarning;
  // Not a download Apple Mail left undone: the file's own words, after the summary's warning.
  if (!countReason.empty() && parsed_) WarnFor(countReason);
  if (headerCut && (!message_ || messageBytes_ == std::nullopt)) {
    // Written as what is left, with a warning: the header lines left out are lost.
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kDamagedHeaderWarning;
  } else if (headerCut) {
    // MIME and mbox copy the file's bytes whole; only the PST message lacks the lines.
    headerCutForPST_ = true;
  }
  // The copy formats keep the bytes; the PST message is made from the lenient reading.
  headerRepairedForPST_ = headerRepaired && message_;
}

namespace {

// Files made ahead and not yet handed over, in the whole process: each holds a descriptor, and
// the writer must still find descriptors for its own files. At most a quarter of the
// process's limit, and never more than the read-ahead queues hold (32 per worker and 32).
int MaxMIMEFilesAhead() {
  static const int most = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 4, 256));
  }();
  return most;
}

}  // namespace

EMLXEmailAsset::~EMLXEmailAsset() {
  if (!mimeMade_) return;
  // nothing lost: a file made ahead for an item that is not written (stepped over, a stopped
  // run) has no name; it goes with its descriptor (unless dropped already).
  if (const int fd = FilesAhead::Take(&mimeFd_); fd >= 0) ::close(fd);
}

bool EMLXEmailAsset::PrepareMIMEFile(const std::string& folder) {
  // Only the held bytes are written ahead, as WriteMIME writes them: what is rendered from
  // the parsed message is left to the writer.
  if (mimeMade_ || !HasMessage() || !messageData_) return false;
  if (!FilesAhead::Reserve(MaxMIMEFilesAhead())) return false;
  // Only a file without a name is made ahead: a hidden name would wait in the output folder
  // for its turn, and a run killed meanwhile would leave it there. Where none can be made the
  // writer writes the item.
  PendingOutputFile pending;
  if (!CreateUnnamedOutputFile(folder, pending)) {
    if (FilesAhead::IsOutOfRoom(errno)) FilesAhead::Stop();
    FilesAhead::Release();
    return false;
  }
  const std::size_t envelope =
      EnvelopeLineLength(reinterpret_cast<const char*>(messageData_->data()), messageData_->size());
  const bool ok = WriteAll(pending.fd, reinterpret_cast<const char*>(messageData_->data()) + envelope,
                           messageData_->size() - envelope);
  // A disk without room makes no more files ahead: the writer, meeting it too, drops the ones
  // kept and writes the items itself, so the item the disk refuses is the one a run without
  // workers meets.
  if (!ok && FilesAhead::IsOutOfRoom(errno)) FilesAhead::Stop();
  mimeFd_ = pending.fd;
  if (!ok || !FilesAhead::Keep(&mimeFd_)) {
    // nothing lost: the writer writes the item itself, and names any refusal of the disk.
    ::close(pending.fd);
    mimeFd_ = -1;
    FilesAhead::Release();
    return false;
  }
  mimeMade_ = true;
  return true;
}

bool EMLXEmailAsset::TakeMIMEFile(int& fd, std::string& hiddenPath) {
  if (!mimeMade_) return false;
  mimeMade_ = false;  // handed over once, or dropped since it was made
  hiddenPath.clear();
  fd = FilesAhead::Take(&mimeFd_);
  return fd >= 0;
}

namespace {

// The held bytes of a message parsed as the item's reading parses them (bounded header block).
std::shared_ptr<GMimeMessage> ParseHeldMessage(const std::shared_ptr<UninitializedBytes>& data, bool& cut,
                                               bool& repaired) {
  GObjectPtr<GMimeStream> stream(
      data ? GMimeStreamCVData::Create(std::make_shared<CVContainerData<UninitializedBytes>>(data)) : nullptr);
  GObjectPtr<GMimeStream> bounded(stream ? BoundHeaderBlock(stream.get(), cut, repaired) : nullptr);
  GObjectPtr<GMimeParser> parser(bounded ? g_mime_parser_new_with_stream(bounded.get()) : nullptr);
  return parser ? ShareGObject(g_mime_parser_construct_message(parser.get(), nullptr)) : nullptr;
}

}  // namespace

GMimeMessage* EMLXEmailAsset::WholeMessage() {
  if (messageLetGo_ && !headerOnly_) {
    // Let go after the PST draft was made: read again as it was read then. What that reading
    // had to warn of was noted then (and warned once), so the flags stay as they are.
    messageLetGo_ = false;
    bool cut = false;
    bool repaired = false;
    message_ = ParseHeldMessage(messageData_, cut, repaired);
    return message_.get();
  }
  // A header read alone and let go is read whole below, as it would have been.
  messageLetGo_ = false;
  if (!headerOnly_) return message_.get();
  headerOnly_ = false;
  // Read with the header alone only when the message was held and names no detached part:
  // the whole is those bytes, parsed as the item's reading parses them, with nothing to put
  // back.
  bool cut = false;
  bool repaired = false;
  message_ = ParseHeldMessage(messageData_, cut, repaired);
  // As the whole reading of a message written from its bytes leaves them: a header line left
  // out, or a header read the lenient way, concerns only the PST message.
  headerCutForPST_ = cut && message_;
  headerRepairedForPST_ = repaired && message_;
  return message_.get();
}

std::wstring EMLXEmailAsset::GetLogName() { return PathStringToWString(path_); }

void EMLXEmailAsset::BuildSummary() {
  GMimeMessage* message = message_.get();
  if (!message) return;
  const std::string senderText = MessageSenderText(GMIME_OBJECT(message));
  int64_t seconds = 0;
  if (!MessageDate(GMIME_OBJECT(message), seconds)) seconds = 0;
  std::string messageId;
  MessageIdText(GMIME_OBJECT(message), messageId);
  SetSummary(senderText, seconds, messageId, DecodedHeaderText(GMIME_OBJECT(message), "Subject"));
}

void EMLXEmailAsset::SetSummary(const std::string& senderText, int64_t seconds, const std::string& messageId,
                                const std::wstring& subjectText) {
  previewText_ += MailPreviewText(UTF8ToWString(senderText), UTF8ToWString(FormatRFC822Date(&seconds, nullptr)),
                                  subjectText);
  itemId_ = messageId;
  SetFileTitleFrom(subjectText);
}

bool EMLXEmailAsset::WriteMIME(const std::shared_ptr<CVDataStreamOut>& out) {
  if (!HasMessage() || !out) return false;
  if (messageData_) {
    const std::size_t envelope =
        EnvelopeLineLength(reinterpret_cast<const char*>(messageData_->data()), messageData_->size());
    const std::size_t size = messageData_->size() - envelope;
    CVDataLock<CVDataStreamOut> lock = MakeDataLock<CVDataStreamOut>(out);
    return lock->Write(messageData_->data() + envelope, size) == size && lock->Flush();
  }
  if (messageBytes_) {
    try {
      const std::shared_ptr<CVDataReadable> file = MakeSharedFileData(path_);
      // The envelope line a message file may begin with is no part of the message.
      char start[4096];
      std::size_t envelope = 0;
      {
        auto head = std::make_shared<CVSubDataReadable>(file, messageBytes_->first, messageBytes_->second);
        const auto in = MakeDataLock(head);
        const uint64_t got = in->Read(start, sizeof start);
        envelope = EnvelopeLineLength(start, static_cast<std::size_t>(got), got < sizeof start);
      }
      auto window = std::make_shared<CVSubDataReadable>(file, messageBytes_->first + envelope,
                                                        messageBytes_->second - envelope);
      // The look at the start moved the file: the copy starts at the window's start.
      window->Seek(0, 0);
      return CopyDataStream(window, out);
    } catch (const std::exception&) {
      // nothing lost: the file went away since it was read; false fails the item, which the
      // run names and counts.
      return false;
    }
  }
  GObjectPtr<GMimeStream> stream(GMimeStreamCVData::Create(out));
  if (!stream) return false;
  const bool written = g_mime_object_write_to_stream(GMIME_OBJECT(message_.get()), nullptr, stream.get()) != -1;
  stream.reset();
  CVDataLock<CVDataStreamOut> lock = MakeDataLock<CVDataStreamOut>(out);
  return lock->Flush() && written;
}

namespace {

// An output stream's buffer that appends to a string: the mbox entry made on a worker.
class AppendToString : public std::streambuf {
 public:
  explicit AppendToString(std::string& to) : to_(to) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    to_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    to_.append(data, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string& to_;
};

}  // namespace

bool EMLXEmailAsset::WriteMBOXEntry(std::ostream& out) {
  if (mboxEntry_) {
    out.write(mboxEntry_->data(), static_cast<std::streamsize>(mboxEntry_->size()));
    out.flush();
    return static_cast<bool>(out);
  }
  if (!HasMessage()) return false;
  // What the entry takes from the parsed header was made ahead when the message was let go.
  const bool prepared = mboxHead_ && messageData_;
  if (!prepared && messageLetGo_ && !WholeMessage()) return false;
  // The whole message is rendered first, so a failure leaves no half entry behind; bytes
  // held already are that rendering.
  const unsigned char* data = messageData_ ? messageData_->data() : nullptr;
  size_t size = messageData_ ? messageData_->size() : 0;
  std::shared_ptr<std::vector<unsigned char>> rendered;
  if (!messageData_) {
    rendered = std::make_shared<std::vector<unsigned char>>();
    if (!WriteMIME(MakeMemoryStream(rendered))) return false;
    data = rendered->data();
    size = rendered->size();
  }
  int64_t seconds = 0;
  if (prepared) seconds = mboxHead_->seconds;
  else if (!MessageDate(GMIME_OBJECT(message_.get()), seconds)) seconds = 0;
  if (seconds == 0) seconds = static_cast<int64_t>(std::time(nullptr));
  out << MBOXSeparatorLine(seconds) << "\n";
  EndMBOXEntry(prepared ? WriteMessageToMBOX(data, size, mboxHead_->received, out)
                        : WriteMessageToMBOX(data, size, message_.get(), out),
               out);
  out.flush();
  return static_cast<bool>(out);
}

uint64_t EMLXEmailAsset::PrepareAhead(MailForm form, const std::shared_ptr<ICancelable>& cancel) {
  // A stopped run writes nothing more: nothing is prepared for it.
  if (cancel && cancel->IsCanceled()) return 0;
  if (form == MailForm::kPST) return DraftForPST(cancel);
  // Mbox takes from the parsed header only the date of the separator line and the Received
  // line it may synthesize: both are made here, on the worker, and the parsed header is freed
  // here too, as for MIME below.
  if (form == MailForm::kMBOX && headerOnly_ && messageData_ && message_) {
    MBOXHead head;
    if (!MessageDate(GMIME_OBJECT(message_.get()), head.seconds)) head.seconds = 0;
    head.received = SynthesizedReceivedLine(message_.get());
    mboxHead_ = std::move(head);
    message_.reset();
    messageLetGo_ = true;
  }
  // The entry itself is made here too, from the held bytes and what was taken from the
  // header: the writer's thread then only appends it, in the queue's order. Made as the
  // writer would make it, so the file does not depend on where it was made.
  // Only an entry of a small message: a large one would be a fresh block of memory made on a
  // worker and freed on the writer, whose pages cost the system more than the quoting saves.
  constexpr size_t kMaxEntryAheadBytes = 128 * 1024;
  if (form == MailForm::kMBOX && mboxHead_ && messageData_ && messageData_->size() < kMaxEntryAheadBytes) {
    std::string entry;
    entry.reserve(messageData_->size() + mboxHead_->received.size() + 64);
    AppendToString buffer(entry);
    std::ostream out(&buffer);
    if (WriteMBOXEntry(out)) {
      mboxEntry_ = std::move(entry);
      return mboxEntry_->capacity();
    }
    return 0;
  }
  if (form == MailForm::kMBOX) return 0;
  // MIME writes the held bytes of a message whose header alone was read, and takes nothing
  // from the parsed header after the reading: it is freed here, on the worker, rather than
  // with the item on the writer's thread, and read again in the rare case it is asked for.
  if (form == MailForm::kMIME && headerOnly_ && messageData_ && message_) {
    message_.reset();
    messageLetGo_ = true;
  }
  return 0;
}

uint64_t EMLXEmailAsset::DraftForPST(const std::shared_ptr<ICancelable>& cancel) {
  if (!WholeMessage()) return 0;
  pstDraft_ = std::make_unique<PSTMessageDraft>(GMimeToPSTMessageConverter::Draft(message_.get(), 0, true, cancel));
  // Its property context too, where the writer would make it from what is known here.
  MakePSTDraftImage(*pstDraft_);
  pstDraftUsed_ = false;
  // The writer needs only the draft: the parsed tree is freed here, on the worker, rather than
  // with the item on the writer's thread. It is read again from the held bytes in the rare
  // case it is asked for. Bytes are held only for a message nothing was put back into, so
  // reading them again makes the same tree.
  if (messageData_) {
    message_.reset();
    messageLetGo_ = true;
  }
  return pstDraft_->Bytes();
}

bool EMLXEmailAsset::CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) {
  // Used once; what is left of it is freed with the item, on the writer's thread.
  const bool drafted = pstDraft_ && !pstDraftUsed_;
  pstDraftUsed_ = pstDraftUsed_ || drafted;
  // No parsed message: nothing can be written, and an empty message is no success.
  if (!message || (drafted ? !HasMessage() : !WholeMessage())) return false;
  if (headerCutForPST_) {
    headerCutForPST_ = false;  // warned once
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kDamagedHeaderWarning;
  }
  if (headerRepairedForPST_) {
    headerRepairedForPST_ = false;  // warned once
    assetFlags_ |= kAssetFlagIncomplete;
    previewText_ += kLenientHeaderWarning;
  }
  GMimeToPSTMessageConverter converter(file.get());
  return KeepConvertedMessage(
      [&] {
        // The parsed message is read again only when the draft does not fit the target.
        return drafted ? converter.ConvertFromDraft([this] { return WholeMessage(); }, std::move(*pstDraft_), message)
                       : converter.Convert(message_.get(), message);
      },
      assetFlags_, previewText_, warningReason_);
}

}  // namespace CorvaneMIMEEngineCommon
