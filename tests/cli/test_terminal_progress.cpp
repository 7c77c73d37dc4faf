// The progress line's width on a terminal: characters counted by Unicode's tables.
#include <gtest/gtest.h>

#include <string>

#include "TerminalProgress.h"
#include "core/text/TextEncoding.h"

namespace {

using corvane_export::FitToColumns;

// Columns of the text FitToColumns returns, counting the widths the case gives for its pieces.
TEST(TerminalWidth, EmojiWideCharactersAndMarksByUnicodesTables) {
  const struct {
    const wchar_t* text;
    int columns;
    const wchar_t* kept;  // what fits; the rest of the columns are spaces
    int padding;
  } cases[] = {
      // Emoji drawn as pictures take two columns: ✅ ⭐ ⚡ ☕ 🚀 🪐.
      {L"\u2705\u2b50\u26a1\u2615\U0001f680\U0001fa90", 12, L"\u2705\u2b50\u26a1\u2615\U0001f680\U0001fa90", 0},
      {L"\u2705\u2b50\u26a1\u2615\U0001f680\U0001fa90", 7, L"\u2705\u2b50\u26a1", 1},
      {L"a\U0001fa90b", 2, L"a", 1},
      // Emoji shown as text by default (☺, ©) take one.
      {L"\u263a\u00a9x", 3, L"\u263a\u00a9x", 0},
      // Combining and enclosing marks, format characters and joiners take none; the soft
      // hyphen, drawn as a hyphen, one.
      {L"e\u0301a\u0308o\u20dd\u200d\u200b\ufe0fz", 4, L"e\u0301a\u0308o\u20dd\u200d\u200b\ufe0fz", 0},
      {L"a\u00adb", 3, L"a\u00adb", 0},
      {L"\u0928\u0947\u0e01\u0e31x", 3, L"\u0928\u0947\u0e01\u0e31x", 0},
      // Hangul syllables and leading jamo are wide, the jamo that join them take none.
      {L"\ud55c\u1100\u1161\u11a8", 4, L"\ud55c\u1100\u1161\u11a8", 0},
      // East Asian wide and full-width characters; one that no longer fits is left out whole.
      {L"\u4f1a\u8b70\uff21", 5, L"\u4f1a\u8b70", 1},
      {L"x\u4f1a", 2, L"x", 1},
      {L"", 3, L"", 3},
  };
  for (const auto& c : cases) {
    const std::string expected = CorvaneStringUtilities::WStringToUTF8(c.kept) + std::string(c.padding, ' ');
    EXPECT_EQ(FitToColumns(c.text, c.columns), expected) << CorvaneStringUtilities::WStringToUTF8(c.text);
  }
}

}  // namespace
