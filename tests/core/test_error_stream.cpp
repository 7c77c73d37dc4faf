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
