// corvane-dev: developer commands over the engine (dumpers, generators, converters for tests).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/EngineStartup.h"
#include "core/runtime/StandardStreams.h"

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

namespace {

int RunCommand(int argc, char** argv) {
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

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream is /dev/null that refuses its use,
  // not the number of the next file opened, which would take what is printed.
  CorvaneMIMEEngineCommon::OpenClosedStandardDescriptors();
  // What a command printed and could not write is a failure, not a success.
  return CorvaneMIMEEngineCommon::StatusAfterStandardOutput(RunCommand(argc, argv), "corvane-dev");
}
