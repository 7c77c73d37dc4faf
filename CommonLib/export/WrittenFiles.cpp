#include "export/WrittenFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr size_t kBlock = size_t{1} << 16;
// A file's packed word: the place of its name (block * kBlock + offset, 40 bits), its device
// (23 bits: a run writes to one disk or a few) and whether its first item was warned.
constexpr int kPlaceShift = 24;
constexpr uint64_t kDeviceMask = (uint64_t{1} << 23) - 1;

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

// The files' names, each after its folder's number and ended by '\0', in blocks of kBlock bytes
// (a name longer than a block has a block of its own).
class WrittenFiles::Names {
 public:
  uint64_t Add(uint32_t folder, std::string_view name) {
    const size_t size = sizeof folder + name.size() + 1;
    if (blocks_.empty() || used_ + size > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(std::max(size, kBlock)));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, &folder, sizeof folder);
    std::memcpy(at + sizeof folder, name.data(), name.size());
    at[sizeof folder + name.size()] = '\0';
    const uint64_t place = uint64_t{blocks_.size() - 1} * kBlock + used_;
    used_ += size;
    // A name that took a block of its own fills it.
    if (size > kBlock) used_ = kBlock;
    return place;
  }
  uint32_t Folder(uint64_t place) const {
    uint32_t folder;
    std::memcpy(&folder, At(place), sizeof folder);
    return folder;
  }
  std::string_view Name(uint64_t place) const { return std::string_view(At(place) + sizeof(uint32_t)); }
  size_t Bytes() const { return blocks_.size() * kBlock + blocks_.capacity() * sizeof(void*); }

 private:
  const char* At(uint64_t place) const { return blocks_[place / kBlock].get() + place % kBlock; }
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
};

// The notes of files in order, in blocks of a fixed number.
class WrittenFiles::Records {
 public:
  static constexpr size_t kPerBlock = kBlock / sizeof(File);
  uint64_t Add(const File& file) {
    if (size_ % kPerBlock == 0) blocks_.push_back(std::make_unique<File[]>(kPerBlock));
    blocks_.back()[size_ % kPerBlock] = file;
    return size_++;
  }
  const File& operator[](uint64_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  uint64_t Size() const { return size_; }
  size_t Bytes() const { return blocks_.size() * kBlock + blocks_.capacity() * sizeof(void*); }

 private:
  std::vector<std::unique_ptr<File[]>> blocks_;
  uint64_t size_ = 0;
};

WrittenFiles::WrittenFiles() : names_(std::make_unique<Names>()), files_(std::make_unique<Records>()) {}

WrittenFiles::~WrittenFiles() = default;

uint64_t WrittenFiles::DeviceIndex(uint64_t device) {
  for (size_t i = devices_.size(); i-- > 0;)
    if (devices_[i] == device) return i;
  devices_.push_back(device);
  return devices_.size() - 1;
}

uint32_t WrittenFiles::FolderOf(uint64_t file) const { return names_->Folder((*files_)[file].packed >> kPlaceShift); }

std::string_view WrittenFiles::NameOf(uint64_t file) const { return names_->Name((*files_)[file].packed >> kPlaceShift); }

WrittenFiles::Counts WrittenFiles::CountsOf(uint64_t file) const {
  if (const auto found = counts_.find(file); found != counts_.end()) return found->second;
  return (*files_)[file].packed & 1 ? Counts{0, 1} : Counts{1, 0};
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
  if (folder && folder->last != 0 && NameOf(folder->last - 1) == name) {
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
          for (uint64_t i = 0; i < files_->Size(); ++i)
            if (FolderOf(i) == found->second && NameOf(i) == name) {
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
  File file;
  file.inode = inode;
  file.packed = names_->Add(folderIndex, name) << kPlaceShift | (DeviceIndex(device) & kDeviceMask) << 1 |
                (warned ? 1 : 0);
  folder->last = files_->Add(file) + 1;
}

void WrittenFiles::Check(const std::function<void(const Gone&)>& visit) {
  std::vector<uint64_t> order(files_->Size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto compare = [this](uint64_t a, uint64_t b) {
    return CompareJoined(folders_[FolderOf(a)].prefix, NameOf(a), folders_[FolderOf(b)].prefix, NameOf(b));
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
    int fd = -1;
    bool listed = false;
    uint64_t device = 0;
    std::vector<std::pair<std::string, uint64_t>> files;
    void Close() {
      if (fd >= 0) ::close(fd);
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
      alignas(8) char buffer[1 << 15];
      for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0) {
          files.clear();
          return;  // each file is looked up
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          if (entry->d_type == DT_REG) files.emplace_back(entry->d_name, static_cast<uint64_t>(entry->d_ino));
          at += entry->d_reclen;
        }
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
    const File& first = (*files_)[order[i]];
    Counts counts = CountsOf(order[i]);
    size_t next = i + 1;
    for (; next < order.size() && compare(order[i], order[next]) == 0; ++next) {
      const Counts again = CountsOf(order[next]);
      counts.written += again.written;
      counts.warned += again.warned;
    }
    const uint32_t folderIndex = FolderOf(order[i]);
    std::string path = folders_[folderIndex].prefix;
    path += NameOf(order[i]);
    // Each folder is opened once for the files in it and listed: a file it holds as noted costs
    // no call of its own (an lstat of each whole path walked all its folders again, for each of
    // thousands of files). Any other is looked up in the folder, or where the folder cannot be
    // opened by the lstat of its path, as it always was.
    if (folderIndex != open.index && !folders_[folderIndex].prefix.empty()) {
      open.Close();
      open.index = folderIndex;
      open.Open(folders_[folderIndex].prefix);
    }
    const bool inFolder = folderIndex == open.index && open.fd >= 0 && !NameOf(order[i]).empty();
    const uint64_t device = devices_[(first.packed >> 1) & kDeviceMask];
    if (inFolder && open.Holds(NameOf(order[i]), first.inode, device)) {
      i = next;
      continue;
    }
    struct stat st {};
    int error = -1;
    const int looked = inFolder ? ::fstatat(open.fd, path.c_str() + folders_[folderIndex].prefix.size(), &st,
                                            AT_SYMLINK_NOFOLLOW)
                                : ::lstat(path.c_str(), &st);
    if (looked != 0)
      error = errno;
    else if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != first.inode)
      error = 0;
    if (error >= 0) visit(Gone{path, error, counts.written, counts.warned});
    i = next;
  }
  folders_ = {};
  folderAt_.clear();
  devices_ = {};
  names_ = std::make_unique<Names>();
  files_ = std::make_unique<Records>();
  counts_ = {};
  refused_.path.clear();
  refused_.file = 0;
}

size_t WrittenFiles::BytesHeld() const {
  // A node of a map: its links and colour, its key and value.
  constexpr size_t kMapNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(uint32_t);
  size_t bytes = names_->Bytes() + files_->Bytes() + folders_.capacity() * sizeof(Folder) +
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
