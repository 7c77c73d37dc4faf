/*
 * Collects commands that register themselves through DevCommandRegistrar objects, and hands them
 * out sorted by name.
 */
#include "DevCommand.h"

#include <algorithm>
#include <cstdio>

namespace corvane_dev {
namespace {
std::vector<DevCommand>& Registry() {
  // Built on first use, so registrars in other files can run in any static initialisation order.
  static std::vector<DevCommand> commands;
  return commands;
}
}  // namespace

const std::vector<DevCommand>& Commands() {
  auto& c = Registry();
  std::sort(c.begin(), c.end(), [](const DevCommand& a, const DevCommand& b) { return a.name < b.name; });
  return c;
}

DevCommandRegistrar::DevCommandRegistrar(DevCommand command) { Registry().push_back(std::move(command)); }

int CheckOnePathArgument(const std::vector<std::string>& args, const char* help) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(help, stdout);
    return 0;
  }
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::fputs(help, stderr);
    return 2;
  }
  // Negative means go on; 0 and 2 are exit codes.
  return -1;
}

}  // namespace corvane_dev
