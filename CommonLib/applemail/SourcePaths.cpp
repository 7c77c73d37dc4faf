#include "applemail/SourcePaths.h"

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
  std::error_code ec;
  return fs::is_regular_file(fs::status(fs::path(path), ec));
}

bool IsRegularFileInside(const std::string& path, const std::string& canonicalRoot) {
  return IsRegularSourceFile(path) && IsWithinFolder(CanonicalSourcePath(path), canonicalRoot);
}

bool IsDirectoryInside(const std::string& path, const std::string& canonicalRoot) {
  std::error_code ec;
  return fs::is_directory(fs::status(fs::path(path), ec)) &&
         IsWithinFolder(CanonicalSourcePath(path), canonicalRoot);
}

}  // namespace CorvaneMIMEEngineCommon
