#pragma once
// Folder creation for output stores. Every folder these functions create gets the permissions
// 0770 (owner and group read, write and search; others nothing).
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace CVFileSystem {

// The scheme of a path; the engine only makes the local file system (kind 0).
class CVPathTraits {
 public:
  explicit CVPathTraits(int32_t kind) : kind(kind) {}
  virtual ~CVPathTraits() = default;
  virtual bool IsFileSystem() const { return false; }

  int32_t kind;
};

class CVPathTraitsFile : public CVPathTraits {
 public:
  CVPathTraitsFile() : CVPathTraits(0) {}
  bool IsFileSystem() const override { return true; }
};

struct Path {
  std::shared_ptr<CVPathTraits> scheme;  // may be empty
  std::string path;                      // local path in UTF-8
};

// A local file-system path value.
Path FilePath(const std::string& path);

// True only when this call created the folder (its parent must exist). Problems are written
// as "ERROR: " lines to the engine's error stream; nothing is thrown.
bool CreateFolder(const Path& path);

// The same, quiet: `error` takes the reason when the folder could not be made (an existing
// folder is no error: false with `error` clear).
bool CreateFolder(const Path& path, std::error_code& error);

// Creates the folder and its missing parents; true when it is a directory after the call.
// Only the last folder gets 0770, and only when this call created it.
bool CreateFolderTree(const Path& path);
// The same, quiet: `error` takes the reason when it is not a directory after the call.
bool CreateFolderTree(const Path& path, std::error_code& error);

// A new folder only this user may open (0700) in the system's temporary folder (TMPDIR),
// named "corvane-PURPOSE-PID-" and six random characters, so that one a killed run leaves
// behind says whose it is and can be told from a live one. Its path, or "" when none could be
// made (said on the error stream, and in `why`, naming the temporary folder, when given).
std::string CreatePrivateTemporaryFolder(const std::string& purpose, std::string* why = nullptr);

// Removes what killed runs left in the temporary folder: this user's folders made by
// CreatePrivateTemporaryFolder whose process is gone, and folders of the older name without
// a process id ("corvane-attachments-" or "corvane-db-" and six characters) untouched for a day (a live run keeps
// such a folder for seconds). Links and other users' folders are left alone. Returns how
// many were removed; a folder that could not be removed is said on the error stream.
int RemoveStaleTemporaryFolders();

}  // namespace CVFileSystem
