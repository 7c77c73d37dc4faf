#include "pst/ndb/database.h"

#include <algorithm>
#include <limits>

#include "pst/ndb/database_impl.h"

namespace cvpst {

std::recursive_mutex& engine_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

file::file(const std::string& path, bool read_only) : m_path(path) {
  m_file = std::fopen(path.c_str(), read_only ? "rb" : "r+b");
  if (!m_file) throw std::runtime_error("fopen failed");
  if (fseeko(m_file, 0, SEEK_END) == 0) {
    off_t end = ftello(m_file);
    if (end > 0) m_size = static_cast<ulonglong>(end);
  }
}

file::~file() {
  if (m_file) {
    std::fflush(m_file);
    std::fclose(m_file);
  }
}

size_t file::read(std::vector<unsigned char>& buffer, ulonglong location) {
  if (location > static_cast<ulonglong>(std::numeric_limits<off_t>::max()) ||
      fseeko(m_file, static_cast<off_t>(location), SEEK_SET) != 0)
    throw std::out_of_range("fseek failed");
  size_t n = std::fread(buffer.data(), 1, buffer.size(), m_file);
  if (n != buffer.size()) throw std::out_of_range("fread failed");
  return n;
}

size_t file::write(const std::vector<unsigned char>& buffer, ulonglong location) {
  if (location > static_cast<ulonglong>(std::numeric_limits<off_t>::max()) ||
      fseeko(m_file, static_cast<off_t>(location), SEEK_SET) != 0)
    throw std::out_of_range("fseek failed");
  size_t n = std::fwrite(buffer.data(), 1, buffer.size(), m_file);
  if (n != buffer.size()) throw std::out_of_range("fwrite failed");
  m_size = std::max<ulonglong>(m_size, location + n);
  return n;
}

void file::flush() {
  if (std::fflush(m_file) != 0) throw std::runtime_error("fflush failed");
}

namespace {

std::string to_utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

template <typename T>
shared_db_ptr try_open(const std::shared_ptr<file>& f) {
  try {
    return std::make_shared<database_impl<T>>(f);
  } catch (const invalid_format&) {
    return nullptr;
  }
}

}  // namespace

shared_db_ptr open_database(const std::string& utf8_path, bool read_only) {
  return open_database(std::make_shared<file>(utf8_path, read_only));
}

shared_db_ptr open_database(const std::shared_ptr<file>& f) {
  if (auto db = try_open<unsigned int>(f)) return db;
  if (auto db = try_open<unsigned long long>(f)) return db;
  return try_open<ost2013_type>(f);
}

shared_db_ptr open_database(const std::wstring& path, bool read_only) {
  return open_database(to_utf8(path), read_only);
}

}  // namespace cvpst
