#pragma once
// Helpers of the conversion tests: hex text for the Python checkers and running them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HexText.h"
#include "TestSupport.h"

// The checkers' hex field: "-" stands for no bytes.
inline std::string Hex(const std::string& bytes) { return bytes.empty() ? "-" : cvtest::ToHex(bytes); }

inline bool HavePython() { return std::filesystem::exists("/usr/bin/python3"); }

#define CV_REQUIRE_PYTHON() \
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed"

// Runs tests/e2e/codec_check.py with the arguments (already quoted); its standard output.
inline std::string RunChecker(const std::string& args) {
  const auto script = cvtest::SourceDir() / "tests" / "e2e" / "codec_check.py";
  return cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote(script.string()) + " " + args).output;
}
