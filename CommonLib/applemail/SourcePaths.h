#pragma once
// Checks made before the Apple Mail source opens a file: what it opens must be a regular file
// (a named pipe or device would block or never end), and what lies in the library must stay
// there once symbolic links are resolved, so no link carries an outside file into the export.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace CorvaneMIMEEngineCommon {

// The path with every symbolic link, "." and ".." resolved and no trailing "/"; "" when it
// cannot be resolved.
std::string CanonicalSourcePath(const std::string& path);

// `path` is `root` or lies below it (both canonical; an empty root holds nothing).
bool IsWithinFolder(const std::string& path, const std::string& root);

// `path` leads (links followed) to a regular file.
bool IsRegularSourceFile(const std::string& path);

// A regular file whose resolved path lies inside `canonicalRoot`.
bool IsRegularFileInside(const std::string& path, const std::string& canonicalRoot);

// A directory whose resolved path lies inside `canonicalRoot`.
bool IsDirectoryInside(const std::string& path, const std::string& canonicalRoot);

// IsRegularFileInside for the many files of a few folders. Resolving a path reads every
// component of it (a readlink and a stat each); the files of one mailbox share their folders,
// so each folder is resolved once and a file that is no link itself is its resolved folder
// plus its name, known from one lstat. A file that is a link is resolved as a whole.
class SourceFileChecker {
 public:
  explicit SourceFileChecker(std::string canonicalRoot = {}) { SetRoot(std::move(canonicalRoot)); }
  SourceFileChecker(const SourceFileChecker&) = delete;
  SourceFileChecker& operator=(const SourceFileChecker&) = delete;

  void SetRoot(std::string canonicalRoot);
  bool IsRegularFileInside(const std::string& path);
  // The same for a file known to be a regular file and no link (opened without following one
  // and looked at): only its folder is checked.
  bool IsOpenedFileInside(const std::string& path);
  // IsDirectoryInside, from the folders resolved before: one look at a folder that is no link.
  bool IsDirectoryInside(const std::string& path);
  // CanonicalSourcePath of a folder, from the folders resolved before.
  std::string Resolved(const std::string& folder);

 private:
  // `resolved`, the resolved path of something in `folder`, lies within the root.
  bool WithinRoot(const std::string& folder, const std::string& resolved);
  std::string ResolvedFolder(const std::string& folder);

  // The read-ahead workers check their files at once, each message often in a folder of its
  // own: the folders resolved are kept in parts, each with its own lock and its copy of the root.
  static constexpr size_t kParts = 16;
  struct Part {
    std::mutex mutex;
    std::string root;
    std::unordered_map<std::string, std::string> folders;  // folder as given -> resolved ("" unresolvable)
  };
  Part& PartOf(const std::string& folder) { return parts_[std::hash<std::string>()(folder) % kParts]; }

  std::atomic<bool> hasRoot_{false};
  std::array<Part, kParts> parts_;
};

}  // namespace CorvaneMIMEEngineCommon
