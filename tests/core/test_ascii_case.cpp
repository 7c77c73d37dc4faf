// ASCII case of protocol words: A-Z and a-z only, whatever the locale; other bytes exactly.
#include <gtest/gtest.h>

#include <string>

#include "core/text/AsciiCase.h"
#include "core/text/NameMatching.h"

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

TEST(AsciiCase, WideEndings) {
  struct Case {
    const wchar_t* text;
    const wchar_t* suffix;
    bool ends;
  } cases[] = {
      {L"Invite.ICS", L".ics", true},
      {L"notes.Txt", L".txt", true},
      {L".ics", L".ics", true},
      {L"ics", L".ics", false},
      {L"Invite.ics ", L".ics", false},
      // Only ASCII letters fold: a dotless or dotted capital I is no "i", the Kelvin sign no "k".
      {L"Invite.\u0130CS", L".ics", false},
      {L"file.\u212A", L".k", false},
      {L"Stra\u00dfe.EML", L".eml", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EndsWithIgnoreCase(c.text, c.suffix), c.ends) << c.text;
}

// Names as HFS+ and APFS compare them: case and Unicode normalisation ignored, nothing else.
TEST(LooseNameKey, CaseAndNormalisationOnly) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Inbox", "INBOX", true},
      {"R\xC3\xA9union", "Re\xCC\x81union", true},   // NFC and NFD
      {"R\xC3\x89UNION", "re\xCC\x81union", true},  // both at once
      {"Stra\xC3\x9F" "e", "STRASSE", false},       // full folding would merge these; the file systems do not
      {"Reunion", "R\xC3\xA9union", false},
      {"4.EMLX", "4.emlx", true},
      {"a\xFF", "A\xFF", true},  // not UTF-8: its ASCII letters folded
      {"a\xFF", "a\xFE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LooseNameKey(c.a) == LooseNameKey(c.b), c.same) << c.a << " / " << c.b;
}
