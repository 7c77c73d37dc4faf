#include "core/io/CVFileSystem.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/runtime/ErrorStream.h"

namespace fs = std::filesystem;
using CorvaneMIMEEngineCommon::ErrorPrintf;

namespace CVFileSystem {
namespace {

constexpr fs::perms kFolderPerms = fs::perms::owner_all | fs::perms::group_all;

// True when the path is a non-empty local file-system path. Kind 1 and a missing scheme are
// refused quietly; any other kind with the operation's unsupported-scheme line.
bool IsLocalPath(const Path& path, const char* operation) {
  if (!path.scheme || path.scheme->kind == 1) return false;
  if (path.scheme->kind != 0) {
    ErrorPrintf("ERROR: CVFileSystem : %s - Unsupported scheme for operation\n", operation);
    return false;
  }
  return !path.path.empty();
}

// Only folders this call created are changed: an existing folder (the user's own output
// folder, say) keeps the permissions its owner gave it.
void SetFolderPermissions(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, kFolderPerms, fs::perm_options::replace, ec);
  if (ec) ErrorPrintf("ERROR: Unable to change permission on folder - %s\n", ec.message().c_str());
}

}  // namespace

Path FilePath(const std::string& path) { return Path{std::make_shared<CVPathTraitsFile>(), path}; }

bool CreateFolder(const Path& path) {
  if (!IsLocalPath(path, "CreateFolder")) return false;
  std::error_code ec;
  const fs::path p(path.path);
  bool created = fs::create_directory(p, ec);
  if (ec) {
    ErrorPrintf("ERROR: Unable to create directory - %s\n", ec.message().c_str());
    return false;
  }
  if (created) SetFolderPermissions(p);
  return created;
}

bool CreateFolder(const Path& path, std::error_code& error) {
  error.clear();
  if (!IsLocalPath(path, "CreateFolder")) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const fs::path p(path.path);
  const bool created = fs::create_directory(p, error);
  if (created) SetFolderPermissions(p);
  return created && !error;
}

bool CreateFolderTree(const Path& path, std::error_code& error) {
  error.clear();
  if (!IsLocalPath(path, "CreateFolderTree")) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const fs::path p(path.path);
  const bool created = fs::create_directories(p, error);
  if (error) return false;
  if (created) SetFolderPermissions(p);
  if (fs::is_directory(p, error)) return true;
  if (!error) error = std::make_error_code(std::errc::not_a_directory);
  return false;
}

bool CreateFolderTree(const Path& path) {
  if (!IsLocalPath(path, "CreateFolderTree")) return false;
  const fs::path p(path.path);
  std::error_code ec;
  // True only when the last folder did not exist before (create_directories answers false
  // when the path was already there).
  bool created = fs::create_directories(p, ec);
  if (ec) {
    ErrorPrintf("ERROR: Unable to create directories - %s\n", ec.message().c_str());
    return false;
  }
  if (created) {
    SetFolderPermissions(p);
    return true;
  }
  return fs::is_directory(p, ec);
}

std::string CreatePrivateTemporaryFolder(const std::string& purpose) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    ErrorPrintf("ERROR: No temporary folder - %s\n", ec.message().c_str());
    return {};
  }
  std::string pattern = (base / ("corvane-" + purpose + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    ErrorPrintf("ERROR: Unable to create a temporary folder in %s - %s\n", base.c_str(), std::strerror(errno));
    return {};
  }
  return pattern;
}

}  // namespace CVFileSystem
