#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// The files a run wrote items into, each as it was when first written (device and inode), with
// the items counted there as written and as written with a warning, for the check at the run's
// end that each path still names its file. An EML export writes one file per message, so a
// file costs little: its name once in its folder's list of names and 32 bytes beside it; the
// folder's path is kept once.
class WrittenFiles {
 public:
  // Notes one more item in the file at `path`. The first note of a path fixes its file: the one
  // the writer's descriptor found (`known`: `device`, `inode`), else the one lstat finds now; a
  // path that names no regular file then (a target that is no file of its own) is not noted.
  void Note(const std::string& path, bool warned, bool known, uint64_t device, uint64_t inode);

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

  // The bytes held for the notes (the capacity of their containers), for the memory they cost.
  size_t BytesHeld() const;

 private:
  struct File {
    uint64_t inode = 0;
    uint32_t nameAt = 0;  // in its folder's names, which end each name with '\0'
    uint32_t device = 0;  // in devices_
    int64_t written = 0;
    int64_t warned = 0;
  };
  struct Folder {
    std::string prefix;  // the path up to and with its last '/' ("" when it has none)
    std::string names;
    std::vector<File> files;
  };
  uint32_t DeviceIndex(uint64_t device);
  std::string PathOf(const Folder& folder, const File& file) const;

  std::vector<Folder> folders_;
  std::map<std::string, uint32_t, std::less<>> folderAt_;  // by prefix
  std::vector<uint64_t> devices_;
  size_t files_ = 0;  // notes of a new file (a file noted again after others counts again)
};

}  // namespace CorvaneMIMEEngineCommon
