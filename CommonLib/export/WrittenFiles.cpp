#include "export/WrittenFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr size_t kNameBlock = size_t{1} << 16;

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

const char* WrittenFiles::NameArena::Add(std::string_view name) {
  const size_t size = name.size() + 1;
  if (size > left_) {
    // A name longer than a block has a block of its own.
    const size_t block = std::max(size, kNameBlock);
    blocks_.push_back(std::make_unique<char[]>(block));
    bytes_ += block;
    used_ = 0;
    left_ = block;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  used_ += size;
  left_ -= size;
  return at;
}

WrittenFiles::WrittenFiles() = default;

WrittenFiles::~WrittenFiles() = default;

uint16_t WrittenFiles::DeviceIndex(uint64_t device) {
  for (size_t i = devices_.size(); i-- > 0;)
    if (devices_[i] == device) return static_cast<uint16_t>(i);
  if (devices_.size() > UINT16_MAX) throw std::length_error("more devices written to than a run keeps apart");
  devices_.push_back(device);
  return static_cast<uint16_t>(devices_.size() - 1);
}

WrittenFiles::Counts WrittenFiles::CountsOf(uint64_t file) const {
  if (const auto found = counts_.find(file); found != counts_.end()) return found->second;
  return files_[file].warned ? Counts{0, 1} : Counts{1, 0};
}

void WrittenFiles::Add(uint64_t file, bool warned) {
  auto counts = counts_.find(file);
  if (counts == counts_.end()) counts = counts_.emplace(file, CountsOf(file)).first;
  ++(warned ? counts->second.warned : counts->second.written);
}

void WrittenFiles::Note(const std::string& path, bool warned, bool known, uint64_t device, uint64_t inode) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view prefix(path.data(), nameStart);
  const std::string_view name(path.data() + nameStart, path.size() - nameStart);
  const auto found = folderAt_.find(prefix);
  Folder* folder = found == folderAt_.end() ? nullptr : &folders_[found->second];
  // The same file as the last one noted in its folder: an MBOX or PST file takes item after item.
  if (folder && folder->last != 0 && std::string_view(files_[folder->last - 1].name) == name) {
    Add(folder->last - 1, warned);
    return;
  }
  if (!known) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A file noted before keeps the file it had then: only its count grows.
      if (folder && folder->last != 0) {
        if (refused_.path != path) {
          refused_.path = path;
          refused_.file = 0;
          for (uint64_t i = 0; i < files_.size(); ++i)
            if (files_[i].folder == found->second && std::string_view(files_[i].name) == name) {
              refused_.file = i + 1;
              break;
            }
        }
        if (refused_.file != 0) Add(refused_.file - 1, warned);
      }
      return;
    }
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
  }
  uint32_t folderIndex;
  if (folder) {
    folderIndex = found->second;
  } else {
    folderIndex = static_cast<uint32_t>(folders_.size());
    folders_.push_back({std::string(prefix), 0});
    folderAt_.emplace(std::string(prefix), folderIndex);
    folder = &folders_.back();
  }
  // A file noted before and since others is noted again: Check counts it with its first note.
  if (refused_.path == path) refused_.path.clear();
  const uint16_t deviceIndex = DeviceIndex(device);
  files_.push_back(File{inode, names_.Add(name), folderIndex, deviceIndex, warned});
  folder->last = files_.size();
}

void WrittenFiles::Renew(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto found = folderAt_.find(std::string_view(path.data(), nameStart));
  struct stat st {};
  if (found == folderAt_.end() || ::lstat(path.c_str(), &st) != 0) return;  // Check names what is gone
  const std::string_view name(path.data() + nameStart, path.size() - nameStart);
  const uint16_t device = DeviceIndex(static_cast<uint64_t>(st.st_dev));
  for (File& file : files_)
    if (file.folder == found->second && std::string_view(file.name) == name) {
      file.inode = static_cast<uint64_t>(st.st_ino);
      file.device = device;
    }
}

void WrittenFiles::Forget(const std::string& path, bool warned) {
  Counts& counts = forgotten_[path];
  ++(warned ? counts.warned : counts.written);
}

void WrittenFiles::Check(const std::function<void(const Gone&)>& visit) {
  std::vector<uint64_t> order(files_.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto compare = [this](uint64_t a, uint64_t b) {
    return CompareJoined(folders_[files_[a].folder].prefix, files_[a].name, folders_[files_[b].folder].prefix,
                         files_[b].name);
  };
  // In the order of the paths; a path noted more than once, first as it was first noted.
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  // The folder being looked at, and its regular files by name as a listing of it gives them
  // with their inodes: the files it holds unchanged need no call each.
  struct OpenFolder {
    uint32_t index = UINT32_MAX;
    DIR* dir = nullptr;
    int fd = -1;  // the listing's, or one that only looks up names in the folder
    bool listed = false;
    uint64_t device = 0;
    std::vector<std::pair<std::string, uint64_t>> files;
    void Close() {
      if (dir) ::closedir(dir);
      else if (fd >= 0) ::close(fd);
      dir = nullptr;
      fd = -1;
      listed = false;
      files.clear();
    }
    void Open(const std::string& prefix) {
      // Listing the folder leaves its time of last access as it was where the system lets us.
      fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        // A folder that may be entered but not listed: each file is looked up.
        fd = ::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) return;
      device = static_cast<uint64_t>(st.st_dev);
      dir = ::fdopendir(fd);  // owns fd from here on
      if (!dir) return;
      for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_type == DT_REG) files.emplace_back(entry->d_name, static_cast<uint64_t>(entry->d_ino));
      }
      if (errno != 0) {
        files.clear();
        return;  // each file is looked up
      }
      std::sort(files.begin(), files.end());
      listed = true;
    }
    // True when the listing shows `name` as the regular file `inode` on `fileDevice`: the file
    // the note fixed. Otherwise the path is looked up (gone, replaced, or a listing that does
    // not give the inode the file's lstat would).
    bool Holds(std::string_view name, uint64_t inode, uint64_t fileDevice) const {
      if (!listed || fileDevice != device) return false;
      const auto found = std::lower_bound(files.begin(), files.end(), name,
                                          [](const auto& file, std::string_view n) { return file.first < n; });
      return found != files.end() && found->first == name && found->second == inode;
    }
    ~OpenFolder() { Close(); }
  } open;
  for (size_t i = 0; i < order.size();) {
    const File& first = files_[order[i]];
    Counts counts = CountsOf(order[i]);
    size_t next = i + 1;
    for (; next < order.size() && compare(order[i], order[next]) == 0; ++next) {
      const Counts again = CountsOf(order[next]);
      counts.written += again.written;
      counts.warned += again.warned;
    }
    const std::string& prefix = folders_[first.folder].prefix;
    const std::string_view name(first.name);
    std::string path = prefix;
    path += name;
    // Each folder is opened once for the files in it and listed: a file it holds as noted costs
    // no call of its own (an lstat of each whole path walked all its folders again, for each of
    // thousands of files). Any other is looked up in the folder, or where the folder cannot be
    // opened by the lstat of its path, as it always was.
    if (const auto forgotten = forgotten_.find(path); forgotten != forgotten_.end()) {
      counts.written = std::max<int64_t>(0, counts.written - forgotten->second.written);
      counts.warned = std::max<int64_t>(0, counts.warned - forgotten->second.warned);
      // Every item of the file is counted as lost already.
      if (counts.written == 0 && counts.warned == 0) {
        i = next;
        continue;
      }
    }
    if (first.folder != open.index && !prefix.empty()) {
      open.Close();
      open.index = first.folder;
      open.Open(prefix);
    }
    const bool inFolder = first.folder == open.index && open.fd >= 0 && !name.empty();
    const uint64_t device = devices_[first.device];
    if (inFolder && open.Holds(name, first.inode, device)) {
      i = next;
      continue;
    }
    struct stat st {};
    int error = -1;
    const int looked = inFolder ? ::fstatat(open.fd, first.name, &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st);
    if (looked != 0)
      error = errno;
    else if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != first.inode)
      error = 0;
    if (error >= 0) visit(Gone{path, error, counts.written, counts.warned});
    i = next;
  }
  folders_ = std::vector<Folder>();
  folderAt_.clear();
  devices_ = std::vector<uint64_t>();
  names_ = NameArena();
  files_ = std::deque<File>();
  counts_ = std::unordered_map<uint64_t, Counts>();
  forgotten_.clear();
  refused_.path.clear();
  refused_.file = 0;
}

size_t WrittenFiles::BytesHeld() const {
  // A node of a map: its links and colour, its key and value.
  constexpr size_t kMapNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(uint32_t);
  size_t bytes = names_.Bytes() + files_.size() * sizeof(File) + folders_.capacity() * sizeof(Folder) +
                 devices_.capacity() * sizeof(uint64_t) + refused_.path.capacity() +
                 counts_.size() * (sizeof(void*) + sizeof(uint64_t) + sizeof(Counts)) +
                 counts_.bucket_count() * sizeof(void*);
  for (const Folder& folder : folders_) {
    bytes += kMapNode;
    // The prefix, here and as the map's key, where it is longer than a string holds in itself.
    if (folder.prefix.capacity() > 15) bytes += 2 * (folder.prefix.capacity() + 1);
  }
  return bytes;
}

}  // namespace CorvaneMIMEEngineCommon
