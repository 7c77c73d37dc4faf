// corvane-dev blank-pst: writes the program's blank Unicode PST to a new file.
#include <cstdio>
#include <string>
#include <vector>

#include "DevCommand.h"
#include "pststore/BlankPST.h"

namespace {

// Checks for a single path argument and hands it to CreatePSTFromTemplate, whose success or
// failure becomes exit status 0 or 1.
const char* kHelp =
    "usage: corvane-dev blank-pst OUT.pst\n\n"
    "Writes the blank Unicode PST that every PST the program writes starts from. OUT.pst must\n"
    "not exist. Exit status 0 when written; 1 when it cannot be written (nothing is left behind);\n"
    "2 on a usage error.\n";

int Run(const std::vector<std::string>& args) {
  // Help gives 0 and a wrong argument 2, both returned here; -1 means args holds exactly one path,
  // so args[0] exists below.
  if (int status = corvane_dev::CheckOnePathArgument(args, kHelp); status >= 0) return status;
  return CorvaneMIMEEngineCommon::CreatePSTFromTemplate(args[0]) ? 0 : 1;
}

corvane_dev::DevCommandRegistrar registrar({"blank-pst", "write the blank Unicode PST to a new file", Run});

}  // namespace
