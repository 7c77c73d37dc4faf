// corvane-dev: developer commands over the engine (dumpers, generators, converters for tests).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/EngineStartup.h"

using namespace corvane_dev;

static void PrintHelp() {
  std::printf("usage: corvane-dev COMMAND [ARGS...]\n\n"
              "Developer commands of Corvane Mail Export. 'corvane-dev COMMAND --help' describes one;\n"
              "'corvane-dev --version' prints the version.\n\n"
              "commands:\n");
  for (const auto& c : Commands()) std::printf("  %-14s %s\n", c.name.c_str(), c.summary.c_str());
}

static void PrintVersion() {
  const auto info = CorvaneMIMEEngineCommon::MakeBuildAppInfo();
  std::printf("corvane-dev (%s) %s\nBuild %lld\n", info->GetAppName().c_str(), info->GetVersionString().c_str(),
              static_cast<long long>(info->GetBuildNumber()));
}

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
      !std::strcmp(argv[1], "help")) {
    PrintHelp();
    return argc < 2 ? 64 : 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    PrintVersion();
    return 0;
  }
  CorvaneMIMEEngineCommon::EngineStartup("corvane-dev");
  std::string name = argv[1];
  for (const auto& c : Commands()) {
    if (c.name != name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
      return c.run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane-dev %s: %s\n", name.c_str(), e.what());
      return 2;
    }
  }
  std::fprintf(stderr, "corvane-dev: unknown command '%s' (see --help)\n", name.c_str());
  return 64;
}
