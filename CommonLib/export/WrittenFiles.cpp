#include "export/WrittenFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

namespace {

std::string_view NameIn(const std::string& names, uint32_t at) { return std::string_view(names.c_str() + at); }

// Orders `a1 + a2` against `b1 + b2` as std::string orders the joined texts, without joining them.
int CompareJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  const std::string_view a[2] = {a1, a2};
  const std::string_view b[2] = {b1, b2};
  size_t ai = 0, bi = 0, ao = 0, bo = 0;
  for (;;) {
    while (ai < 2 && ao == a[ai].size()) ++ai, ao = 0;
    while (bi < 2 && bo == b[bi].size()) ++bi, bo = 0;
    if (ai == 2 || bi == 2) return (ai == 2 ? 0 : 1) - (bi == 2 ? 0 : 1);
    const size_t n = std::min(a[ai].size() - ao, b[bi].size() - bo);
    if (const int c = std::char_traits<char>::compare(a[ai].data() + ao, b[bi].data() + bo, n); c != 0) return c;
    ao += n;
    bo += n;
  }
}

}  // namespace

uint32_t WrittenFiles::DeviceIndex(uint64_t device) {
  // A run writes to one disk or a few.
  for (size_t i = devices_.size(); i-- > 0;)
    if (devices_[i] == device) return static_cast<uint32_t>(i);
  devices_.push_back(device);
  return static_cast<uint32_t>(devices_.size() - 1);
}

std::string WrittenFiles::PathOf(const Folder& folder, const File& file) const {
  std::string path = folder.prefix;
  path += NameIn(folder.names, file.nameAt);
  return path;
}

void WrittenFiles::Note(const std::string& path, bool warned, bool known, uint64_t device, uint64_t inode) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view prefix(path.data(), nameStart);
  const std::string_view name(path.data() + nameStart, path.size() - nameStart);
  Folder* folder = nullptr;
  if (const auto found = folderAt_.find(prefix); found != folderAt_.end()) folder = &folders_[found->second];
  // The same file as the last one noted in its folder: an MBOX or PST file takes item after item.
  if (folder && !folder->files.empty() && NameIn(folder->names, folder->files.back().nameAt) == name) {
    File& file = folder->files.back();
    ++(warned ? file.warned : file.written);
    return;
  }
  if (!known) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A file noted before keeps the file it had then: only its count grows.
      if (folder)
        for (File& file : folder->files)
          if (NameIn(folder->names, file.nameAt) == name) {
            ++(warned ? file.warned : file.written);
            return;
          }
      return;
    }
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
  }
  // A file noted before and since others is noted again: Check counts it with its first note.
  if (!folder || folder->names.size() + name.size() + 1 > std::numeric_limits<uint32_t>::max()) {
    folders_.emplace_back();
    folders_.back().prefix.assign(prefix);
    folderAt_.insert_or_assign(std::string(prefix), static_cast<uint32_t>(folders_.size() - 1));
    folder = &folders_.back();
  }
  File file;
  file.inode = inode;
  file.nameAt = static_cast<uint32_t>(folder->names.size());
  file.device = DeviceIndex(device);
  ++(warned ? file.warned : file.written);
  folder->names.append(name);
  folder->names.push_back('\0');
  folder->files.push_back(file);
  ++files_;
}

void WrittenFiles::Check(const std::function<void(const Gone&)>& visit) {
  struct At {
    uint32_t folder;
    uint32_t file;
  };
  std::vector<At> order;
  order.reserve(files_);
  for (size_t f = 0; f < folders_.size(); ++f)
    for (size_t i = 0; i < folders_[f].files.size(); ++i)
      order.push_back({static_cast<uint32_t>(f), static_cast<uint32_t>(i)});
  const auto compare = [this](const At& a, const At& b) {
    const Folder& fa = folders_[a.folder];
    const Folder& fb = folders_[b.folder];
    return CompareJoined(fa.prefix, NameIn(fa.names, fa.files[a.file].nameAt), fb.prefix,
                         NameIn(fb.names, fb.files[b.file].nameAt));
  };
  // In the order of the paths; a path noted more than once, first as it was first noted.
  std::sort(order.begin(), order.end(), [&](const At& a, const At& b) {
    const int c = compare(a, b);
    if (c != 0) return c < 0;
    return a.folder != b.folder ? a.folder < b.folder : a.file < b.file;
  });
  for (size_t i = 0; i < order.size();) {
    const Folder& folder = folders_[order[i].folder];
    const File& first = folder.files[order[i].file];
    int64_t written = first.written;
    int64_t warned = first.warned;
    size_t next = i + 1;
    for (; next < order.size() && compare(order[i], order[next]) == 0; ++next) {
      const File& again = folders_[order[next].folder].files[order[next].file];
      written += again.written;
      warned += again.warned;
    }
    const std::string path = PathOf(folder, first);
    struct stat st {};
    int error = -1;
    if (::lstat(path.c_str(), &st) != 0)
      error = errno;
    else if (static_cast<uint64_t>(st.st_dev) != devices_[first.device] || static_cast<uint64_t>(st.st_ino) != first.inode)
      error = 0;
    if (error >= 0) visit(Gone{path, error, written, warned});
    i = next;
  }
  folders_ = {};
  folderAt_.clear();
  devices_ = {};
  files_ = 0;
}

size_t WrittenFiles::BytesHeld() const {
  // A map node: its links and colour, the key and the value.
  constexpr size_t kMapNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(uint32_t);
  size_t bytes = folders_.capacity() * sizeof(Folder) + devices_.capacity() * sizeof(uint64_t);
  for (const Folder& folder : folders_) {
    bytes += folder.names.capacity() + folder.files.capacity() * sizeof(File) + kMapNode;
    // The prefix, here and as the map's key, where it is longer than a string holds in itself.
    if (folder.prefix.capacity() > 15) bytes += 2 * (folder.prefix.capacity() + 1);
  }
  return bytes;
}

}  // namespace CorvaneMIMEEngineCommon
