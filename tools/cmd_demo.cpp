// corvane-dev demo: runs the byte-stream layer and the export log over the project's own
// sources until the export pipeline exists. Each source file becomes one zstd file under
// OUTDIR/sources, with an entry in OUTDIR/"Detailed Log Report.txt" and a compressed copy of
// that log beside it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "DevCommand.h"
#include "DevStreamFiles.h"
#include "core/runtime/Logger.h"
#include "core/text/TextEncoding.h"
#include "core/io/ZStdFilters.h"

namespace fs = std::filesystem;
using namespace CorvaneMIMEEngineCommon;

namespace {

// Picks a source folder, lists its regular files, and streams each one through a compression
// filter into a mirrored path under OUTDIR/sources. A file that fails is logged and counted while
// the loop goes on, and the totals close the log. The compressed copy of the log is made after
// that closing entry, and a failure there also makes the exit code 1.
int Usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: corvane-dev demo [--src DIR] OUTDIR\n\n"
               "Compresses every file under DIR (default: ./CommonLib, else the CommonLib folder of\n"
               "the checkout that holds this program) into OUTDIR/sources/*.zst, logs each file in\n"
               "OUTDIR/\"Detailed Log Report.txt\" and writes its compressed copy\n"
               "\"Detailed Log Report.txt.zst\". Existing files are never overwritten.\n");
  return code;
}

// Tries the current directory first, then climbs from the folder of the running program. An empty
// result means neither worked, which Run turns into an error message.
fs::path DefaultSourceDir() {
  std::error_code ec;
  if (fs::is_directory("CommonLib", ec)) return fs::absolute("CommonLib");
  // build/<kind>/tools/corvane-dev -> <checkout>/CommonLib
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program at /w/build/release/tools the folders tried are that one, /w/build/release,
    // /w/build and /w; the file system root itself is not tried.
    for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
      if (fs::is_directory(p / "CommonLib", ec)) return p / "CommonLib";
  }
  return {};
}

std::wstring Wide(const std::string& s) { return CorvaneStringUtilities::UTF8ToWString(s); }

int Run(const std::vector<std::string>& args) {
  fs::path src, outDir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return Usage(stdout, 0);
    if (args[i] == "--src" && i + 1 < args.size()) src = args[++i];
    else if (outDir.empty() && !args[i].starts_with("-")) outDir = args[i];
    else return Usage(stderr, 64);
  }
  if (outDir.empty()) return Usage(stderr, 64);
  if (src.empty()) src = DefaultSourceDir();
  std::error_code ec;
  if (src.empty() || !fs::is_directory(src, ec)) {
    std::fprintf(stderr, "corvane-dev demo: no source folder (give --src DIR)\n");
    return 1;
  }
  fs::create_directories(outDir / "sources");

  // Regular files only; symbolic links are not followed.
  std::vector<fs::path> files;
  // The list is complete before the first output file is written, so files made by this run are
  // not picked up when OUTDIR lies inside the source folder.
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file()) files.push_back(it->path());
  // Directory iteration has no defined order; sorting keeps the log entries in the same order from
  // run to run.
  std::sort(files.begin(), files.end());

  fs::path logPath = outDir / "Detailed Log Report.txt";
  auto logger = std::make_shared<CorvaneLogger>(logPath.string(), false, 0);
  logger->Log(L"Compressing " + Wide(std::to_string(files.size())) + L" files from " + Wide(src.string()), true, true);
  int failures = 0;
  uint64_t totalIn = 0, totalOut = 0;
  for (const auto& file : files) {
    fs::path rel = fs::relative(file, src);
    fs::path target = outDir / "sources" / rel;
    fs::create_directories(target.parent_path());
    // The suffix goes after the whole name, so a.h and a.cpp get different targets. An empty path
    // back means no name was claimed, and the file counts as failed.
    target = corvane_dev::ClaimUniquePath(target.string() + ".zst");
    bool ok = !target.empty() &&
              corvane_dev::CopyToFile(std::make_shared<ZStdCompressionFilter>(MakeSharedFileData(file.string())), target);
    uint64_t in = fs::file_size(file, ec), out = target.empty() ? 0 : fs::file_size(target, ec);
    std::wstring entry = Wide(rel.string()) + L": " + Wide(std::to_string(in)) + L" -> " + Wide(std::to_string(out)) +
                         L" bytes";
    if (!ok) {
      ++failures;
      entry = L"FAILED " + Wide(rel.string());
    }
    logger->Log(entry, !ok, true);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", ok ? target.c_str() : file.c_str());
    totalIn += in;
    totalOut += out;
  }
  logger->Log(L"Done: " + Wide(std::to_string(files.size() - failures)) + L" files compressed, " +
                  Wide(std::to_string(failures)) + L" failed, " + Wide(std::to_string(totalIn)) + L" -> " +
                  Wide(std::to_string(totalOut)) + L" bytes",
              true, true);

  auto compressed = logger->GetCompressedLog();
  fs::path zlog = corvane_dev::ClaimUniquePath(logPath.string() + ".zst");
  bool logOk = compressed && !zlog.empty();
  // Rewinds the stream so that the copy starts at its first byte. The lock covers just the seek
  // and is released at the end of this block.
  if (logOk) {
    auto lock = MakeDataLock(compressed);
    std::dynamic_pointer_cast<CVDataSeekable>(compressed)->Seek(0, 0);
  }
  logOk = logOk && corvane_dev::CopyToFile(compressed, zlog);
  std::printf("wrote %s\n%s %s\n", logPath.c_str(), logOk ? "wrote" : "FAILED", zlog.c_str());
  std::printf("%s", CorvaneStringUtilities::WStringToUTF8(logger->BriefReport()).c_str());
  return failures == 0 && logOk ? 0 : 1;
}

corvane_dev::DevCommandRegistrar reg({"demo", "compress the project's sources and write an export log", Run});

}  // namespace
