// ASCII case of protocol words: A-Z and a-z only, whatever the locale; other bytes exactly.
#include <gtest/gtest.h>

#include <string>

#include "core/text/AsciiCase.h"

using namespace CorvaneMIMEEngineCommon;

TEST(AsciiCase, ComparesLettersOnlyWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Received-SPF", "received-spf", true},
      {"MBOX", "mbox", true},
      {"", "", true},
      {"mbox", "mbox ", false},
      // Bytes above 0x7F are not letters here, whatever a Latin-1 locale would say.
      {"\xc4x", "\xe4x", false},
      {"\xc4X", "\xc4x", true},
      // Neighbours of the letter ranges do not fold onto them.
      {"@[`{", "`{@[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(std::string(c.a), c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
  EXPECT_FALSE(EqualsIgnoreCase(static_cast<const char*>(nullptr), ""));
  EXPECT_TRUE(StartsWithIgnoreCase(".DS_Store-1", ".ds_store"));
  EXPECT_FALSE(StartsWithIgnoreCase(".DS", ".ds_store"));
}

TEST(AsciiCase, LowersLettersOnly) {
  EXPECT_EQ(AsciiLower(std::string("Content-TYPE: \xc4\xd6@[Z")), "content-type: \xc4\xd6@[z");
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiUpper('q'), 'Q');
  EXPECT_EQ(AsciiUpper('\xe4'), '\xe4');
}
