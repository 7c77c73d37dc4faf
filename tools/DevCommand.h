#pragma once
// Subcommands of corvane-dev. A command file defines one static DevCommandRegistrar.
#include <string>
#include <vector>

namespace corvane_dev {

struct DevCommand {
  std::string name;
  std::string summary;                         // one line for --help
  int (*run)(const std::vector<std::string>& args);  // args exclude the command name
};

const std::vector<DevCommand>& Commands();

struct DevCommandRegistrar {
  explicit DevCommandRegistrar(DevCommand command);
};

}  // namespace corvane_dev
