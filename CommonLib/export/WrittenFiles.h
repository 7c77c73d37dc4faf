#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// The files a run wrote items into, each as it was when first written (device and inode), with
// the items counted there as written and as written with a warning, for the check at the run's
// end that each path still names its file. An EML export writes one file per message, so a
// file costs little: its name and a small record, neither copied as the notes grow; its
// folder's path is kept once, and the counts of a file that takes more than one item (an MBOX
// or PST file) apart.
class WrittenFiles {
 public:
  WrittenFiles();
  ~WrittenFiles();
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;

  // Notes one more item in the file at `path`. The first note of a path fixes its file: the one
  // the writer's descriptor found (`known`: `device`, `inode`), else the one lstat finds now; a
  // path that names no regular file then (a target that is no file of its own) is not noted.
  void Note(const std::string& path, bool warned, bool known, uint64_t device, uint64_t inode);

  // One item noted in the file at `path` is lost already, counted as failed by whoever found
  // that: Check does not count it again.
  void Forget(const std::string& path, bool warned);

  // The writer put a whole new file at `path`, in place of the one noted (a merged file joined
  // into a new one): the check takes the file the path names now.
  void Renew(const std::string& path);

  // A noted file the path no longer names.
  struct Gone {
    const std::string& path;
    int error;  // lstat's errno; 0 when the path names another file (replaced)
    int64_t written;
    int64_t warned;
  };
  // Looks at every noted file in the order of their paths and hands each one gone or replaced to
  // `visit`, then forgets them all.
  void Check(const std::function<void(const Gone&)>& visit);

  // The bytes held for the notes, for the memory they cost.
  size_t BytesHeld() const;

 private:
  // One note of a new file.
  struct File {
    uint64_t inode = 0;
    const char* name = nullptr;  // in names_, ended by '\0'
    uint32_t folder = 0;         // in folders_
    uint16_t device = 0;         // in devices_: a run writes to one disk or a few
    bool warned = false;         // its first item
  };
  struct Folder {
    std::string prefix;  // the path up to and with its last '/' ("" when it has none)
    uint64_t last = 0;   // its file noted last, plus one (0: none)
  };
  struct Counts {
    int64_t written = 0;
    int64_t warned = 0;
  };
  // The files' names, one after another in blocks that never move, so a record points at its
  // name and a new name copies none of the others.
  class NameArena {
   public:
    const char* Add(std::string_view name);
    size_t Bytes() const { return bytes_; }

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;  // of the last block
    size_t left_ = 0;  // in the last block
    size_t bytes_ = 0;
  };

  uint16_t DeviceIndex(uint64_t device);
  Counts CountsOf(uint64_t file) const;
  void Add(uint64_t file, bool warned);

  std::vector<Folder> folders_;
  std::map<std::string, uint32_t, std::less<>> folderAt_;  // by prefix
  std::vector<uint64_t> devices_;
  NameArena names_;
  std::deque<File> files_;
  // The items of a path forgotten since they were noted.
  std::map<std::string, Counts, std::less<>> forgotten_;
  // The files that took more than one item: all their counts.
  std::unordered_map<uint64_t, Counts> counts_;
  // The last path noted that names no regular file, and the file noted before under it (plus
  // one; 0: none): its items are counted without a search of every note each time.
  struct {
    std::string path;
    uint64_t file = 0;
  } refused_;
};

}  // namespace CorvaneMIMEEngineCommon
