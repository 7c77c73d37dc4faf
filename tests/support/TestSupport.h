#pragma once
// Helpers shared by every test binary.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace cvtest {

// The checkout's root and the build folder.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// ../shared/fixtures beside the checkout; empty when it is absent (tests then skip).
std::filesystem::path SharedFixturesDir();

// A fresh folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output (standard error goes to the test's own)
};

// Runs a shell command line and collects its standard output.
CommandResult RunCommand(const std::string& commandLine);

// Quotes one argument for /bin/sh.
std::string ShellQuote(const std::string& arg);

// True when an executable with this name is on PATH.
bool HaveProgram(const std::string& name);

std::string ReadFileBytes(const std::filesystem::path& p);
void WriteFileBytes(const std::filesystem::path& p, const std::string& bytes);

// Sends the engine's error stream to a temporary file for one scope.
class CapturedErrors {
 public:
  CapturedErrors();
  ~CapturedErrors();
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;
  std::string Text();  // everything written so far

 private:
  std::FILE* file_;
};

}  // namespace cvtest
