// corvane-dev app-info: prints the application information that start-up registered.
#include <cstdio>

#include "DevCommand.h"
#include "core/runtime/AppInfo.h"
#include "core/text/DateTimeUtils.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Copies the application information out of the shared holder and prints one tab-separated line
// for each value. It takes no arguments: a lone --help or -h prints the usage on standard output
// with status 0, and anything else prints the same text on standard error with status 64. Missing
// information ends with status 1.
int Run(const std::vector<std::string>& args) {
  if (!args.empty()) {
    bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
    std::fprintf(help ? stdout : stderr,
                 "usage: corvane-dev app-info\n\n"
                 "Prints one \"key<TAB>value\" line each for name, version, build, build-date (ISO),\n"
                 "data-folder, domain and support, as registered at start-up.\n");
    return help ? 0 : 64;
  }
  auto info = CopyAppInfo(GetAppInfoHolder());
  if (!info) {
    std::fprintf(stderr, "corvane-dev app-info: no application information registered\n");
    return 1;
  }
  std::int64_t buildDate = info->GetBuildDate();
  char date[32];
  // FormatISODate takes the date by address, hence the local variable, and writes its text into
  // the 32-byte buffer.
  FormatISODate(&buildDate, date, sizeof date);
  std::printf("name\t%s\nversion\t%s\nbuild\t%lld\nbuild-date\t%s\ndata-folder\t%s\ndomain\t%s\nsupport\t%s\n",
              info->GetAppName().c_str(), info->GetVersionString().c_str(),
              static_cast<long long>(info->GetBuildNumber()), date, info->GetAppDataFolder().c_str(),
              info->GetProductDomain().c_str(), info->GetSupportAddress().c_str());
  return 0;
}

corvane_dev::DevCommandRegistrar registrar({"app-info", "print the registered application information", Run});

}  // namespace
