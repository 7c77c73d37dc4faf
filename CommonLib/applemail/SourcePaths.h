#pragma once
// Checks made before the Apple Mail source opens a file: what it opens must be a regular file
// (a named pipe or device would block or never end), and what lies in the library must stay
// there once symbolic links are resolved, so no link carries an outside file into the export.
#include <map>
#include <mutex>
#include <string>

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
  explicit SourceFileChecker(std::string canonicalRoot = {}) : root_(std::move(canonicalRoot)) {}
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
  std::string Root();
  std::string ResolvedFolder(const std::string& folder);

  std::mutex mutex_;
  std::string root_;
  std::map<std::string, std::string> folders_;  // folder as given -> resolved ("" unresolvable)
};

}  // namespace CorvaneMIMEEngineCommon
