/*
 * Gives tests scratch folders, shell commands, whole-file reads and writes, and a capture of the
 * engine's error stream. TempDir and CapturedErrors undo their set-up in their destructors, so
 * they must outlive whatever uses the folder or stream. File helpers throw on failure, while
 * RunCommand reports it through exitCode.
 */
#include "TestSupport.h"

#include "core/runtime/ErrorStream.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace cvtest {

fs::path SourceDir() { return fs::path(CV_SOURCE_DIR); }
fs::path BinaryDir() { return fs::path(CV_BINARY_DIR); }

fs::path SharedFixturesDir() {
  if (const char* env = std::getenv("CV_SHARED_FIXTURES")) {
    if (fs::is_directory(env)) return fs::path(env);
  }
  fs::path p = SourceDir().parent_path() / "shared" / "fixtures";
  std::error_code ec;
  return fs::is_directory(p, ec) ? p : fs::path();
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("cvtest-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // A name already taken gives false, so the next attempt draws new random numbers.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("TempDir: cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added before the walk steps into the folder, so even one of mode 000 can be
    // listed. Links are skipped because the change would reach their target, perhaps outside
    // path_.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult r;
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  int status = pclose(pipe);
  // -1 also stands for a command ended by a signal; a failed popen keeps the default -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    // A quote can't be escaped inside single quotes, so it closes, adds \' and reopens: a'b
    // becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name) + " >/dev/null 2>&1").exitCode == 0;
}

std::string ReadFileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

CapturedErrors::CapturedErrors() : file_(std::tmpfile()) {
  if (!file_) throw std::runtime_error("CapturedErrors: no temporary file");
  CorvaneMIMEEngineCommon::SetErrorStream(file_);
}

CapturedErrors::~CapturedErrors() {
  // Detached before the close, so the engine never holds a closed stream.
  CorvaneMIMEEngineCommon::SetErrorStream(nullptr);
  std::fclose(file_);
}

std::string CapturedErrors::Text() {
  // Buffered writes must reach the file before reading; reading to the end leaves later writes
  // appending.
  std::fflush(file_);
  std::rewind(file_);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace cvtest
