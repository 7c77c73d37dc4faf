#pragma once
// Facts about the hosting application (name, version, build, data folder, domain, support
// address), reached by the engine through one process-wide holder.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class IAppInfo {
 public:
  virtual ~IAppInfo() = default;
  virtual std::string GetAppName() = 0;
  virtual std::string GetProductDomain() = 0;    // host name, no scheme or path
  virtual std::string GetVersionString() = 0;    // marketing version
  virtual std::int64_t GetBuildNumber() = 0;
  virtual std::string GetAppDataFolder() = 0;    // full path
  virtual std::int64_t GetBuildDate() = 0;       // seconds since 1970-01-01 UTC
  virtual std::string GetSupportAddress() = 0;   // e-mail address
};

namespace CorvaneMIMEEngineCommon {

// The holder is written once at start-up on the main thread, before other threads exist,
// and only read afterwards; it has no lock.
std::shared_ptr<IAppInfo>& GetAppInfoHolder();
void SetAppInfo(std::shared_ptr<IAppInfo>& holder, const std::shared_ptr<IAppInfo>& info);
std::shared_ptr<IAppInfo> CopyAppInfo(const std::shared_ptr<IAppInfo>& holder);

// Build-time constants of the product.
std::string GetBundleAppName();
std::string GetBundleVersionString();
std::int64_t GetBundleBuildNumber();

// The last "."-separated piece's leading integer ("2.4.1503" -> 1503; no digits -> 0).
std::int64_t ParseBuildNumber(std::string_view version);

// User folders (XDG): 0 the data folder standing in for the Library folder
// ($XDG_DATA_HOME or ~/.local/share), 1 the same for application support, anything else the
// Documents folder (XDG_DOCUMENTS_DIR or ~/Documents). Empty when there is no home folder.
std::string GetStandardDirectory(std::int32_t selector);
std::string GetLibraryDirectory();

// The engine's own IAppInfo from the build constants; its data folder is
// GetLibraryDirectory()/Corvane/<application name>.
std::shared_ptr<IAppInfo> MakeBuildAppInfo();

}  // namespace CorvaneMIMEEngineCommon
