#include "applemail/SourcePaths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace CorvaneMIMEEngineCommon {

std::string CanonicalSourcePath(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return {};
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsWithinFolder(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  if (root == "/") return path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool IsRegularSourceFile(const std::string& path) {
  // stat() itself: asked once per message, a path object cost more than the call.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFileInside(const std::string& path, const std::string& canonicalRoot) {
  return IsRegularSourceFile(path) && IsWithinFolder(CanonicalSourcePath(path), canonicalRoot);
}

bool IsDirectoryInside(const std::string& path, const std::string& canonicalRoot) {
  std::error_code ec;
  return fs::is_directory(fs::status(fs::path(path), ec)) &&
         IsWithinFolder(CanonicalSourcePath(path), canonicalRoot);
}

void SourceFileChecker::SetRoot(std::string canonicalRoot) {
  hasRoot_ = !canonicalRoot.empty();
  for (Part& part : parts_) {
    std::lock_guard<std::mutex> lock(part.mutex);
    part.root = canonicalRoot;
    part.folders.clear();
  }
}

bool SourceFileChecker::WithinRoot(const std::string& folder, const std::string& resolved) {
  Part& part = PartOf(folder);
  std::lock_guard<std::mutex> lock(part.mutex);
  return IsWithinFolder(resolved, part.root);
}

std::string SourceFileChecker::ResolvedFolder(const std::string& folder) {
  Part& part = PartOf(folder);
  {
    std::lock_guard<std::mutex> lock(part.mutex);
    const auto it = part.folders.find(folder);
    if (it != part.folders.end()) return it->second;
  }
  // A directory that is no link, in a folder resolved before, is that folder's resolved path
  // and its name: one look at it, not a resolution of every component of its path (a failed
  // readlink each) for each folder of a library. The looks are made without the lock: the
  // read-ahead workers check their files at once, each in folders of its own.
  std::string resolved;
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < folder.size()) {
    const std::string name = folder.substr(slash + 1);
    struct stat st;
    if (name != "." && name != ".." && folder[slash - 1] != '/' && ::lstat(folder.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      const std::string parent = ResolvedFolder(folder.substr(0, slash));
      if (!parent.empty()) resolved = parent == "/" ? "/" + name : parent + "/" + name;
    }
  }
  if (resolved.empty()) resolved = CanonicalSourcePath(folder);
  std::lock_guard<std::mutex> lock(part.mutex);
  // A library's folders resolved once each, bounded all the same: the parents of the folders
  // resolved next are resolved again, a look each.
  constexpr size_t kMaxFolders = 4096;
  if (part.folders.size() >= kMaxFolders / kParts) part.folders.clear();
  part.folders.emplace(folder, resolved);
  return resolved;
}

std::string SourceFileChecker::Resolved(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return ResolvedFolder(trimmed);
}

bool SourceFileChecker::IsOpenedFileInside(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (!hasRoot_) return false;
  const std::string directory = path.substr(0, slash);
  const std::string folder = ResolvedFolder(directory);
  return !folder.empty() && WithinRoot(directory, folder == "/" ? "/" + name : folder + "/" + name);
}

bool SourceFileChecker::IsDirectoryInside(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!hasRoot_) return false;
  const std::string resolved = ResolvedFolder(folder);
  return !resolved.empty() && WithinRoot(folder, resolved);
}

bool SourceFileChecker::IsRegularFileInside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool plainName = slash != std::string::npos && slash != 0 && !name.empty() && name != "." && name != "..";
  std::error_code ec;
  const fs::file_status own = plainName ? fs::symlink_status(fs::path(path), ec) : fs::file_status();
  if (!hasRoot_) return false;
  if (!plainName || fs::is_symlink(own)) return IsRegularSourceFile(path) && WithinRoot(path, CanonicalSourcePath(path));
  if (!fs::is_regular_file(own)) return false;
  const std::string directory = path.substr(0, slash);
  const std::string folder = ResolvedFolder(directory);
  return !folder.empty() && WithinRoot(directory, folder == "/" ? "/" + name : folder + "/" + name);
}

}  // namespace CorvaneMIMEEngineCommon
