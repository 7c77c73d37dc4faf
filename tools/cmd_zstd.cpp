// corvane-dev zstd: compresses or decompresses one file through the engine's zstd filters.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DevCommand.h"
#include "DevStreamFiles.h"
#include "core/io/ZStdFilters.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev zstd (-c|-d) IN OUT\n\n"
               "  -c  compress IN into one zstd frame in OUT\n"
               "  -d  decompress the zstd frame in IN into OUT\n\n"
               "OUT must not exist. Exits 1 when the data cannot be read, is damaged or cannot be\n"
               "written (what was decoded before the damage stays in OUT).\n");
  return code;
}

// Checks the arguments and IN, sets up the filter, and only then creates OUT and copies. Returns
// 64 for wrong usage, 1 for a failure and 0 on success.
int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout, 0);
  if (args.size() != 3 || (args[0] != "-c" && args[0] != "-d")) return Usage(stderr, 64);
  const std::string& in = args[1];
  const std::string& out = args[2];
  std::error_code ec;
  // The error_code overload reports a missing path as false instead of throwing; directories are
  // refused here too.
  if (!std::filesystem::is_regular_file(in, ec)) {
    std::fprintf(stderr, "corvane-dev zstd: %s is not a readable file\n", in.c_str());
    return 1;
  }
  // The chosen filter wraps this source and is itself an input stream, so one copy call below
  // serves both directions.
  std::shared_ptr<CVDataStreamIn> source = MakeSharedFileData(in);
  std::shared_ptr<CVDataStreamIn> filter;
  if (args[0] == "-c") filter = std::make_shared<ZStdCompressionFilter>(source);
  else filter = std::make_shared<ZStdDecompressionFilter>(source, 0);  // size unknown
  // Comes after the check of IN, so that a mistyped input name does not leave an empty OUT behind.
  if (!corvane_dev::CreateNewFile(out)) {
    std::fprintf(stderr, "corvane-dev zstd: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  // A failure here leaves OUT in place with whatever was written, so a rerun needs another name or
  // the file removed first.
  if (!corvane_dev::CopyToFile(filter, out)) {
    std::fprintf(stderr, "corvane-dev zstd: %s of %s failed\n", args[0] == "-c" ? "compression" : "decompression",
                 in.c_str());
    return 1;
  }
  return 0;
}

corvane_dev::DevCommandRegistrar reg({"zstd", "compress (-c) or decompress (-d) a file through the zstd filters", Run});

}  // namespace
