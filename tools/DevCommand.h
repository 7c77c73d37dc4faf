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

// The arguments of a command that takes one file: --help prints the help and answers 0; anything
// but one path (not an option) prints it on the error stream and answers 2; else -1, go on.
int CheckOnePathArgument(const std::vector<std::string>& args, const char* help);

}  // namespace corvane_dev
