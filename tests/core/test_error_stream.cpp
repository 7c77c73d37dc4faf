#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime/ErrorStream.h"

using namespace CorvaneMIMEEngineCommon;

TEST(ErrorStream, WritesLinesAsGivenAndFlushes) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_NE(mem, nullptr);
  SetErrorStream(mem);
  WriteErrorText("ERROR: first\n");
  ErrorPrintf("ERROR: %s - %d\n", "second", 2);
  // Flushed at once: the text is visible without closing the stream.
  EXPECT_EQ(std::string(buf, len), "ERROR: first\nERROR: second - 2\n");
  SetErrorStream(nullptr);
  std::fclose(mem);
  std::free(buf);
  EXPECT_EQ(GetErrorStream(), stderr);
}

TEST(ErrorStream, ControlCharactersOfTheTextsAreEscapedLineEndsKept) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_NE(mem, nullptr);
  SetErrorStream(mem);
  // A date or a file name from a message, as the engine's lines quote them.
  ErrorPrintf("ERROR: MIME : Invalid date format : %s\n", "\x1b]0;x\x07\x1b[2J\x7f\xc2\x9b\rX");
  // Bytes that are no UTF-8 at all.
  WriteErrorText("ERROR: bad \x9b\xff\x1b\n");
  EXPECT_EQ(std::string(buf, len),
            "ERROR: MIME : Invalid date format : \\x1b]0;x\\x07\\x1b[2J\\x7f\\u009b\\rX\n"
            "ERROR: bad \xef\xbf\xbd\xef\xbf\xbd\\x1b\n");
  SetErrorStream(nullptr);
  std::fclose(mem);
  std::free(buf);
}
