#pragma once
// Checks made before the Apple Mail source opens a file: what it opens must be a regular file
// (a named pipe or device would block or never end), and what lies in the library must stay
// there once symbolic links are resolved, so no link carries an outside file into the export.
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

}  // namespace CorvaneMIMEEngineCommon
