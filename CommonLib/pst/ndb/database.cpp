#include "pst/ndb/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <system_error>
#include <unordered_map>

#include "core/text/TextEncoding.h"
#include "pst/ndb/database_impl.h"

namespace cvpst {

std::recursive_mutex& engine_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Chunks of a multiple of every device block size, up to 8 MiB in all: a commit reads back
// the B-tree pages and blocks it wrote, and a source file is read page by page. A file opened
// only to be read takes small chunks: its pages and blocks lie scattered over the whole file,
// and every chunk evicted and read again would otherwise copy 64 KiB for a 512-byte page. It
// keeps 256 KiB of them: a reader reads each message's blocks once, the pages it goes back to
// stay, and every read-ahead worker has a handle of its own (a large cache each would fault in
// fresh memory for nearly every chunk read, to save a few reads, each cheaper than the faults).
struct file::chunk_cache {
  chunk_cache(ulonglong size, ulonglong total_size)
      : chunk_size(size), max_chunks(static_cast<size_t>(total_size / size)) {}
  const ulonglong chunk_size;
  const size_t max_chunks;

  struct chunk {
    ulonglong index;
    std::vector<unsigned char> bytes;
  };
  std::list<chunk> lru;  // most recently used first
  std::unordered_map<ulonglong, std::list<chunk>::iterator> by_index;

  chunk* find(ulonglong index) {
    auto it = by_index.find(index);
    if (it == by_index.end()) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return &*it->second;
  }
  // A full cache hands the least recently used chunk's buffer to the new one: a source read
  // from end to end would otherwise allocate and clear 64 KiB for every chunk. Only a caller that
  // does not overwrite all of it asks for zeros.
  chunk& insert(ulonglong index, bool zeroed) {
    if (by_index.size() >= max_chunks) {
      by_index.erase(lru.back().index);
      lru.splice(lru.begin(), lru, std::prev(lru.end()));
      lru.front().index = index;
      if (zeroed) std::fill(lru.front().bytes.begin(), lru.front().bytes.end(), 0);
    } else {
      lru.push_front(chunk{index, std::vector<unsigned char>(chunk_size, 0)});
    }
    by_index[index] = lru.begin();
    return lru.front();
  }
};

write_error system_write_error(int error) { return write_error(std::string("fwrite failed: ") + std::strerror(error)); }

namespace {

bool fits_off_t(ulonglong location, size_t size) {
  const auto max = static_cast<ulonglong>(std::numeric_limits<off_t>::max());
  return location <= max && size <= max - location;
}

}  // namespace

file::file(const std::string& path, bool read_only, ulonglong scanned_size)
    : m_read_only(read_only),
      m_path(path),
      m_cache(read_only ? std::make_unique<chunk_cache>(8 * 1024, 256 * 1024)
                        : std::make_unique<chunk_cache>(64 * 1024, 8 * 1024 * 1024)) {
  m_fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (m_fd < 0) throw std::runtime_error("fopen failed");
  struct stat st {};
  if (::fstat(m_fd, &st) == 0 && st.st_size > 0) m_size = static_cast<ulonglong>(st.st_size);
  if (read_only && scanned_size > 0) m_size = scanned_size;
}

file::~file() {
  // Writes still combined when a commit stopped part-way go out as they would have uncombined.
  try {
    flush();
  } catch (const std::exception&) {
    // nothing lost: only a commit combines writes, and one that stopped reports its own failure
    // while the header still names the trees before it; the end of a commit that failed on its
    // thread was thrown to whoever waited for it (the PST store waits before it lets a file go).
  }
  if (m_finisher.joinable()) m_finisher.join();
  if (m_fd >= 0) ::close(m_fd);
}

size_t file::read(std::vector<unsigned char>& buffer, ulonglong location) {
  if (!fits_off_t(location, buffer.size())) throw std::out_of_range("fseek failed");
  // What is read back is what was written, combined or not.
  if (!m_run.empty() && location < m_run_start + m_run.size() && m_run_start < location + buffer.size()) flush();
  if (location + buffer.size() > m_size) throw std::out_of_range("fread failed");
  const ulonglong cs = m_cache->chunk_size;
  size_t done = 0;
  while (done < buffer.size()) {
    const ulonglong at = location + done;
    const ulonglong index = at / cs;
    chunk_cache::chunk* c = m_cache->find(index);
    if (!c) {
      // One read for the whole chunk; what lies past the end of the file reads as zeros.
      c = &m_cache->insert(index, false);
      size_t got = 0;
      while (got < cs) {
        ssize_t n = ::pread(m_fd, c->bytes.data() + got, cs - got, static_cast<off_t>(index * cs + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          m_cache->by_index.erase(index);
          m_cache->lru.pop_front();
          throw std::out_of_range("fread failed");
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      // A source that ends before the size it had when it was opened was cut short meanwhile:
      // what stood after its end is gone, and zeros in its place would pass for damage.
      if (m_read_only && got < cs && index * cs + got < m_size) {
        m_cache->by_index.erase(index);
        m_cache->lru.pop_front();
        struct stat st {};
        const ulonglong ended = ::fstat(m_fd, &st) == 0 ? static_cast<ulonglong>(st.st_size) : index * cs + got;
        throw database_corrupt(m_path + " was cut short while it was read (it ended at " + std::to_string(ended) +
                               " of " + std::to_string(m_size) + " bytes)");
      }
      std::fill(c->bytes.begin() + static_cast<std::ptrdiff_t>(got), c->bytes.end(), 0);
      // The header a commit ending on its thread has not written yet is read as written.
      if (index * cs < m_finish_end && m_finisher.joinable()) {
        std::lock_guard<std::mutex> guard(m_finish_mutex);
        const size_t from = static_cast<size_t>(index * cs);
        const size_t to = std::min<size_t>(static_cast<size_t>(m_finish_end), static_cast<size_t>((index + 1) * cs));
        std::memcpy(c->bytes.data(), m_finish_image.data() + from, to - from);
      }
    }
    const size_t offset = static_cast<size_t>(at - index * cs);
    const size_t n = std::min<size_t>(cs - offset, buffer.size() - done);
    std::memcpy(buffer.data() + done, c->bytes.data() + offset, n);
    done += n;
  }
  return done;
}

size_t file::write(const std::vector<unsigned char>& buffer, ulonglong location) {
  if (!fits_off_t(location, buffer.size())) throw std::out_of_range("fseek failed");
  // A new header while a commit ends on its thread (the file grew, and says its map is to be
  // rebuilt): that thread writes it in place of the one it was given, after the same wait.
  if (m_finisher.joinable() && location == 0 && buffer.size() == m_finish_end && !m_combine) {
    std::lock_guard<std::mutex> guard(m_finish_mutex);
    if (m_finish_open) {
      m_finish_image = buffer;
      ++m_finish_version;
      cache_written(buffer.data(), buffer.size(), location, m_size);
      return buffer.size();
    }
  }
  if (m_finisher.joinable() || m_finish_error) wait_finished();
  if (!m_combine) {
    write_through(buffer.data(), buffer.size(), location);
    return buffer.size();
  }
  constexpr size_t max_run = 1024 * 1024;
  const bool continues = !m_run.empty() && location == m_run_start + m_run.size();
  if (!continues || m_run.size() + buffer.size() > max_run) {
    flush();
    m_run_start = location;
  }
  m_run.insert(m_run.end(), buffer.begin(), buffer.end());
  return buffer.size();
}

void file::write_through(const unsigned char* data, size_t size, ulonglong location) {
  size_t written = 0;
  int error = 0;
  while (written < size) {
    ssize_t n = ::pwrite(m_fd, data + written, size - written, static_cast<off_t>(location + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and says no more means the disk has no room left.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  const ulonglong old_size = m_size;
  cache_written(data, written, location, old_size);
  if (written != size) {
    // A full disk takes part of a write that grows the file: the part is taken back.
    if (location + written > old_size && ::ftruncate(m_fd, static_cast<off_t>(old_size)) != 0)
      m_size = std::max<ulonglong>(m_size, location + written);
    throw system_write_error(error);
  }
  m_size = std::max<ulonglong>(m_size, location + written);
}

void file::cache_written(const unsigned char* data, size_t written, ulonglong location, ulonglong old_size) {
  // The cached chunks follow the file: what was written lands in them, whole or in part.
  const ulonglong cs = m_cache->chunk_size;
  for (ulonglong done = 0; done < written;) {
    const ulonglong at = location + done;
    const ulonglong index = at / cs;
    const size_t offset = static_cast<size_t>(at - index * cs);
    const size_t n = std::min<size_t>(cs - offset, written - done);
    chunk_cache::chunk* c = m_cache->find(index);
    // A chunk wholly past the old end holds nothing but this write: it is known without a read.
    // One the write fills whole is not kept: a commit's long runs of new blocks are not read
    // back, and copying them in cost the writer's thread a copy of every byte written and evicted chunks that are.
    if (!c && index * cs >= old_size && n != cs) c = &m_cache->insert(index, true);
    if (c) std::memcpy(c->bytes.data() + offset, data + done, n);
    done += n;
  }
}

void file::write_bytes(const unsigned char* data, size_t size, ulonglong location) {
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(m_fd, data + written, size - written, static_cast<off_t>(location + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw system_write_error(n < 0 ? errno : ENOSPC);
    written += static_cast<size_t>(n);
  }
}

void file::grow(ulonglong location, ulonglong bytes) {
  if (bytes == 0) return;
  if (!fits_off_t(location, bytes)) throw std::out_of_range("fseek failed");
  // New space past the end does not wait for the end of a commit (no header names it); zeros
  // written over bytes already there do, as every write.
  // Bytes already there (a file longer than its header said, or writes not yet handed to the
  // system) are overwritten with zeros, as the space's old content must not show.
  if (location < size()) {
    file::write(std::vector<unsigned char>(static_cast<size_t>(bytes), 0), location);
    return;
  }
  int result;
  do {
    result = ::fallocate(m_fd, 0, static_cast<off_t>(location), static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
      // A file system without it (some network and FUSE ones): the zeros are written.
      file::write(std::vector<unsigned char>(static_cast<size_t>(bytes), 0), location);
      return;
    }
    // A full disk may have given part of the space: the file keeps the length it had.
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && static_cast<ulonglong>(st.st_size) > m_size)
      (void)!::ftruncate(m_fd, static_cast<off_t>(m_size));
    throw system_write_error(error);
  }
  // Cached chunks that reach into the new space read zeros there, as the file does.
  const ulonglong cs = m_cache->chunk_size;
  for (ulonglong index = location / cs; index * cs < location + bytes; ++index) {
    chunk_cache::chunk* c = m_cache->find(index);
    if (!c) continue;
    const ulonglong from = std::max(location, index * cs) - index * cs;
    const ulonglong to = std::min(location + bytes, (index + 1) * cs) - index * cs;
    std::fill(c->bytes.begin() + static_cast<std::ptrdiff_t>(from), c->bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
  }
  m_size = std::max<ulonglong>(m_size, location + bytes);
}

void file::flush() {
  if (m_finisher.joinable() || m_finish_error) wait_finished();
  if (m_run.empty()) return;
  std::vector<unsigned char> run;
  run.swap(m_run);
  write_through(run.data(), run.size(), m_run_start);
  // The buffer is kept for the next run: a commit writes many.
  run.clear();
  m_run.swap(run);
}

void file::sync() {
  flush();
  sync_data();
}

void file::sync_data() {
  int result;
  do {
    result = ::fdatasync(m_fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw system_write_error(errno);
}

void file::finish_later(const std::vector<unsigned char>& image, ulonglong location) {
  if (!fits_off_t(location, image.size())) throw std::out_of_range("fseek failed");
  flush();  // waits for the one before, too
  cache_written(image.data(), image.size(), location, m_size);
  m_finish_end = location + image.size();
  m_finish_image = image;
  m_finish_open = true;
  // Set once a header was written and waited for: from then on the commit is on the disk, and
  // a failure (of a header given meanwhile) is one of what follows it.
  auto durable = std::make_shared<bool>(false);
  auto finish = [this, location, durable] {
    sync_data();
    // Each header given meanwhile replaces the one before; the last is on the disk at the end.
    for (;;) {
      std::vector<unsigned char> header;
      unsigned version = 0;
      {
        std::lock_guard<std::mutex> guard(m_finish_mutex);
        header = m_finish_image;
        version = m_finish_version;
      }
      write_bytes(header.data(), header.size(), location);
      sync_data();
      *durable = true;
      std::lock_guard<std::mutex> guard(m_finish_mutex);
      if (version == m_finish_version) {
        m_finish_open = false;
        return;
      }
    }
  };
  try {
    m_finisher = std::thread([this, finish, durable] {
      try {
        finish();
      } catch (...) {
        // Kept for the owner's thread, which throws it when it waits (wait_finished), and so
        // does every later write.
        std::exception_ptr error = std::current_exception();
        if (*durable) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            error = std::make_exception_ptr(write_error_after_commit(e.what()));
          } catch (...) {
            // nothing lost: an error of no known kind is kept as it is, the commit then counted
            // as failed with it, which loses no item the file holds unnamed.
          }
        }
        std::lock_guard<std::mutex> guard(m_finish_mutex);
        m_finish_open = false;
        m_finish_error = error;
      }
    });
  } catch (const std::system_error&) {
    // nothing lost: no thread to be had, so it is done here, its failure thrown here.
    m_finish_open = false;
    sync_data();
    write_bytes(image.data(), image.size(), location);
    sync_data();
  }
}

void file::wait_finished() {
  if (m_finisher.joinable()) m_finisher.join();
  if (m_finish_error) std::rethrow_exception(m_finish_error);
}

void file::set_write_combining(bool on) {
  if (!on) {
    flush();
    // Between commits the buffer holds nothing: its memory goes back.
    std::vector<unsigned char>().swap(m_run);
  }
  m_combine = on;
}

namespace {

template <typename T>
shared_db_ptr try_open(const std::shared_ptr<file>& f) {
  try {
    return std::make_shared<database_impl<T>>(f);
  } catch (const invalid_format&) {
    return nullptr;  // nothing lost: not this layout; the caller says the file is none it reads
  }
}

}  // namespace

shared_db_ptr open_database(const std::string& utf8_path, bool read_only) {
  return open_database(std::make_shared<file>(utf8_path, read_only));
}

shared_db_ptr open_database_again(const std::string& utf8_path, ulonglong scanned_size) {
  return open_database(std::make_shared<file>(utf8_path, true, scanned_size));
}

shared_db_ptr open_database(const std::shared_ptr<file>& f) {
  if (auto db = try_open<unsigned int>(f)) return db;
  if (auto db = try_open<unsigned long long>(f)) return db;
  return try_open<ost2013_type>(f);
}

shared_db_ptr open_database(const std::wstring& path, bool read_only) {
  return open_database(CorvaneStringUtilities::WStringToUTF8(path), read_only);
}

}  // namespace cvpst
