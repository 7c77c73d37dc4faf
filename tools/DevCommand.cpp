#include "DevCommand.h"

#include <algorithm>

namespace corvane_dev {
namespace {
std::vector<DevCommand>& Registry() {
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

}  // namespace corvane_dev
