#include "core/io/CVFileSystem.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/io/FilesAhead.h"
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

// Makes a folder (`make` fills `ec`), once more when the disk refused it for want of room and
// files kept ahead were dropped: a run with workers makes the folders one without them makes.
template <class Make>
bool MadeWithRoom(std::error_code& ec, Make make) {
  bool made = make(ec);
  if (ec && CorvaneMIMEEngineCommon::FilesAhead::RoomRefused(ec.value())) {
    ec.clear();
    made = make(ec);
  }
  return made;
}

}  // namespace

Path FilePath(const std::string& path) { return Path{std::make_shared<CVPathTraitsFile>(), path}; }

bool CreateFolder(const Path& path) {
  if (!IsLocalPath(path, "CreateFolder")) return false;
  std::error_code ec;
  const fs::path p(path.path);
  bool created = MadeWithRoom(ec, [&](std::error_code& e) { return fs::create_directory(p, e); });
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
  const bool created = MadeWithRoom(error, [&](std::error_code& e) { return fs::create_directory(p, e); });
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
  const bool created = MadeWithRoom(error, [&](std::error_code& e) { return fs::create_directories(p, e); });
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
  bool created = MadeWithRoom(ec, [&](std::error_code& e) { return fs::create_directories(p, e); });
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

std::string CreatePrivateTemporaryFolder(const std::string& purpose, std::string* why) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    const char* named = std::getenv("TMPDIR");
    const std::string folder = named && *named ? named : "/tmp";
    ErrorPrintf("ERROR: No temporary folder %s - %s\n", folder.c_str(), ec.message().c_str());
    if (why) *why = "the temporary folder " + folder + " cannot be used (" + ec.message() + ")";
    return {};
  }
  std::string pattern =
      (base / ("corvane-" + purpose + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    const std::string reason = std::strerror(errno);
    ErrorPrintf("ERROR: Unable to create a temporary folder in %s - %s\n", base.c_str(), reason.c_str());
    if (why) *why = "no folder could be made in the temporary folder " + base.string() + " (" + reason + ")";
    return {};
  }
  return pattern;
}

namespace {

constexpr std::string_view kTemporaryPrefix = "corvane-";
constexpr std::size_t kRandomPart = 6;  // mkdtemp's XXXXXX

bool AllOf(std::string_view text, int (*test)(int)) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!test(static_cast<unsigned char>(c))) return false;
  return true;
}

// What a folder's name says of the run that made it: a process id, 0 for the older names
// without one, -1 for a name CreatePrivateTemporaryFolder does not make.
long MakerOf(std::string_view name) {
  if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) return -1;
  name.remove_prefix(kTemporaryPrefix.size());
  if (name.size() < kRandomPart + 2 || name[name.size() - kRandomPart - 1] != '-') return -1;
  if (!AllOf(name.substr(name.size() - kRandomPart), [](int c) { return std::isalnum(c); })) return -1;
  name.remove_suffix(kRandomPart + 1);
  long pid = 0;
  if (const std::size_t dash = name.rfind('-'); dash != std::string_view::npos) {
    const std::string_view digits = name.substr(dash + 1);
    if (!AllOf(digits, [](int c) { return std::isdigit(c); }) || digits.size() > 9) return -1;
    pid = std::stol(std::string(digits));
    if (pid <= 0) return -1;
    name = name.substr(0, dash);
  }
  if (pid > 0) return AllOf(name, [](int c) { return std::islower(c); }) ? pid : -1;
  // The older names are told apart from a user's own folders by the purposes they were made for.
  return name == "attachments" || name == "db" ? 0 : -1;
}

bool ProcessIsGone(long pid) {
  if (pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int RemoveStaleTemporaryFolders() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return 0;  // nothing lost: with no temporary folder there is nothing left to remove
  fs::directory_iterator it(base, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      ErrorPrintf("ERROR: Unable to look for folders left by killed runs in %s - %s\n", base.c_str(),
                  ec.message().c_str());
    return 0;
  }
  std::vector<fs::path> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (MakerOf(it->path().filename().string()) >= 0) found.push_back(it->path());
  const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  int removed = 0;
  for (const fs::path& folder : found) {
    const long pid = MakerOf(folder.filename().string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const bool stale = pid > 0 ? ProcessIsGone(pid) : fs::last_write_time(folder, ec) < dayAgo && !ec;
    if (!stale) continue;
    fs::remove_all(folder, ec);
    if (ec) {
      ErrorPrintf("ERROR: Unable to remove %s, left by a run that ended - %s\n", folder.c_str(), ec.message().c_str());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace CVFileSystem
