/*
 * Supplies the application's name, version, build number and folders from build constants, the
 * environment and the user's account, and holds the process-wide IAppInfo pointer. Folder lookups
 * run from GetStandardDirectory through the XDG helpers down to HomeFolder, and an empty string
 * passed back up means that no folder could be determined. BuildAppInfo only forwards to these
 * functions, so code without an IAppInfo gets the same values. The holder starts out null and
 * stays so until SetAppInfo stores an object.
 */
#include "core/runtime/AppInfo.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "BuildInfo.h"
#include "core/text/DateTimeUtils.h"

namespace CorvaneMIMEEngineCommon {
namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvValue("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit, hence the fixed size. The entry's strings
  // live in this buffer, so pw_dir must be copied into the returned string before the function
  // ends.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

// XDG base folders must be absolute; relative values are ignored as the XDG rules say.
std::string XdgFolder(const char* variable, const char* homeRelative) {
  std::string value = EnvValue(variable);
  if (!value.empty() && value[0] == '/') return value;
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / homeRelative).string();
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs ("$HOME/Documents" or an absolute path).
std::string DocumentsFolder() {
  std::string home = HomeFolder();
  std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  if (!config.empty()) {
    std::ifstream in(std::filesystem::path(config) / "user-dirs.dirs");
    const std::string key = "XDG_DOCUMENTS_DIR=";
    for (std::string line; std::getline(in, line);) {
      // Only a line that starts with the key counts, so commented-out or indented entries are
      // passed over.
      if (line.compare(0, key.size(), key) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // With home "/home/ann", "$HOME/Mail" becomes "/home/ann/Mail". Without a home the text
      // stays as it is, fails the absolute-path test below, and the search goes on with the next
      // line.
      if (value.compare(0, 5, "$HOME") == 0 && !home.empty()) value = home + value.substr(5);
      if (!value.empty() && value[0] == '/') return value;
    }
  }
  if (home.empty()) return {};
  return (std::filesystem::path(home) / "Documents").string();
}

class BuildAppInfo final : public IAppInfo {
 public:
  std::string GetAppName() override { return GetBundleAppName(); }
  std::string GetProductDomain() override { return CV_PRODUCT_DOMAIN; }
  std::string GetVersionString() override { return GetBundleVersionString(); }
  std::int64_t GetBuildNumber() override { return GetBundleBuildNumber(); }
  std::string GetAppDataFolder() override {
    std::string library = GetLibraryDirectory();
    // Stop here on an empty library folder, otherwise the joined path would be relative to the
    // working directory.
    if (library.empty()) return {};
    return (std::filesystem::path(library) / "Corvane" / GetAppName()).string();
  }
  // The build constant is the configure date in ISO form.
  std::int64_t GetBuildDate() override { return ParseDateWithPattern(CV_BUILD_DATE, "yyyy-MM-dd"); }
  std::string GetSupportAddress() override { return CV_SUPPORT_ADDRESS; }
};

}  // namespace

std::shared_ptr<IAppInfo>& GetAppInfoHolder() {
  // Created on the first call, so it is usable even from other static initializers.
  static std::shared_ptr<IAppInfo> holder;
  return holder;
}

void SetAppInfo(std::shared_ptr<IAppInfo>& holder, const std::shared_ptr<IAppInfo>& info) { holder = info; }

// The returned copy shares ownership, so the object outlives a later replacement in the holder.
std::shared_ptr<IAppInfo> CopyAppInfo(const std::shared_ptr<IAppInfo>& holder) { return holder; }

std::string GetBundleAppName() { return CV_APP_NAME; }
std::string GetBundleVersionString() { return CV_APP_VERSION; }
std::int64_t GetBundleBuildNumber() { return ParseBuildNumber(CV_BUILD_NUMBER); }

std::int64_t ParseBuildNumber(std::string_view version) {
  size_t dot = version.rfind('.');
  std::string_view last = dot == std::string_view::npos ? version : version.substr(dot + 1);
  size_t i = 0;
  while (i < last.size() && std::isspace(static_cast<unsigned char>(last[i]))) ++i;
  bool negative = false;
  if (i < last.size() && (last[i] == '+' || last[i] == '-')) negative = last[i++] == '-';
  std::int64_t value = 0;
  for (; i < last.size() && std::isdigit(static_cast<unsigned char>(last[i])); ++i) {
    int digit = last[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits exactly, while 8 saturates.
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;  // saturate
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string GetStandardDirectory(std::int32_t selector) {
  if (selector == 0 || selector == 1) return XdgFolder("XDG_DATA_HOME", ".local/share");
  return DocumentsFolder();
}

std::string GetLibraryDirectory() { return GetStandardDirectory(0); }

std::shared_ptr<IAppInfo> MakeBuildAppInfo() { return std::make_shared<BuildAppInfo>(); }

}  // namespace CorvaneMIMEEngineCommon
