// Output naming helpers and the safe path component gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
std::string Leaf(const std::string& path) { return fs::path(path).filename().string(); }
}  // namespace

TEST(MakeUniqueOutputPath, FirstFreeCounterWinsWithAndWithoutExtension) {
  cvtest::TempDir dir;
  const std::string base = dir.path().string();
  EXPECT_EQ(MakeUniqueOutputPath(base, L"Report", L"txt"), base + "/Report.txt");
  Touch(dir / "Report.txt");
  Touch(dir / "Report (1).txt");
  Touch(dir / "Report (5).txt");
  EXPECT_EQ(MakeUniqueOutputPath(base, L"Report", L"txt"), base + "/Report (2).txt");

  // Folders count as taken too; an empty extension never adds a full stop.
  fs::create_directory(dir / "Apple Mail Export");
  EXPECT_EQ(MakeUniqueOutputPath(base, L"Apple Mail Export", L""), base + "/Apple Mail Export (1)");
  fs::create_directory(dir / "Apple Mail Export (1)");
  EXPECT_EQ(MakeUniqueOutputPath(base + "/", L"Apple Mail Export", L""),
            base + "/Apple Mail Export (2)");

  // A dangling symbolic link is taken: writing through it would land elsewhere.
  fs::create_symlink(dir / "nowhere", dir / "Link.eml");
  EXPECT_EQ(MakeUniqueOutputPath(base, L"Link", L"eml"), base + "/Link (1).eml");
}

TEST(MakeUniqueOutputPath, ContentNamesBecomeSafeSingleComponents) {
  cvtest::TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    std::wstring name;
    std::string leaf;
  } cases[] = {
      {L"../x", ".._x.eml"},
      {L"a/b", "a_b.eml"},
      {L"", "Untitled.eml"},
      {L".", "_..eml"},
      {L"..", "_...eml"},
      {L"tab\there\nNUL" + std::wstring(1, L'\0') + L"end", "tab_here_NUL_end.eml"},
      {L"Caf\u00e9", "Caf\xC3\xA9.eml"},  // letters outside ASCII are kept (UTF-8)
  };
  for (const Case& c : cases) {
    std::string path = MakeUniqueOutputPath(base, c.name, L"eml");
    EXPECT_EQ(fs::path(path).parent_path(), dir.path()) << path;
    EXPECT_EQ(Leaf(path), c.leaf);
  }
  // 300 characters are cut so that name, counter and extension fit one file-name component.
  std::string longPath = MakeUniqueOutputPath(base, std::wstring(300, L'r'), L"eml");
  EXPECT_EQ(fs::path(longPath).parent_path(), dir.path());
  EXPECT_EQ(Leaf(longPath), std::string(kMaxPathComponentBytes, 'r') + ".eml");
  Touch(longPath);  // the file system accepts it
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, std::wstring(300, L'r'), L"eml")),
            std::string(kMaxPathComponentBytes, 'r') + " (1).eml");
  // A hostile extension cannot add a component either.
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, L"m", L"/../../etc")), "m._.._.._etc");
}

TEST(MakeSafePathComponent, Table) {
  struct Case {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"Inbox", L"Inbox"},
      {L"", L"Untitled"},
      {L".", L"_."},
      {L"..", L"_.."},
      {L"...", L"..."},
      {L"/", L"_"},
      {L"../../etc/passwd", L".._.._etc_passwd"},
      {std::wstring(1, L'\0'), L"_"},
      {L"a\x7f" L"b\x85" L"c", L"a_b_c"},
      {L"\U0001F600", L"\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeSafePathComponent(c.in), c.out);
  EXPECT_EQ(MakeSafePathComponent(L"", L"Message"), L"Message");
  EXPECT_EQ(MakeSafePathComponent(L"", L""), L"_");
  // The cut counts UTF-8 bytes and falls between characters: 50 four-byte characters.
  std::wstring emoji(100, L'\U0001F600');
  EXPECT_EQ(MakeSafePathComponent(emoji), std::wstring(50, L'\U0001F600'));
  EXPECT_EQ(MakeSafePathComponentUTF8("a/b"), "a_b");
  EXPECT_EQ(MakeSafePathComponentUTF8(".."), "_..");
}

TEST(MakeASCIIFileName, TransliterationAndReplacementTable) {
  struct Case {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"\u041c\u043e\u0441\u043a\u0432\u0430", L"Moskva"},           // Cyrillic
      {L"\u0391\u03b8\u03ae\u03bd\u03b1", L"Athena"},                  // Greek
      {L"\u5317\u4eac", L"bei jing"},                                  // Han
      {L"Cr\u00e8me br\u00fbl\u00e9e", L"Creme brulee"},
      {L"\U0001F600\U0001F389", L""},                                  // only emoji
      {L".hidden", L"_.hidden"},
      {L" .hidden", L".hidden"},  // the dot rule runs before trimming
      {L"a/b:c", L"a\u2215b_c"},
      {L"\\<>|?\"*~'", L"_________"},
      {L"  padded\t\r\n", L"padded"},
      {L"in\tside", L"in_side"},  // control characters inside never reach a file name
      {std::wstring(L"nul") + L'\0' + L"byte", L"nul_byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeASCIIFileName(c.in), c.out);
}

TEST(MakeASCIIFileName, AsciiTitlesAnswerAsThroughTheTransliteration) {
  // A leading letter with an accent sends the same text through ICU: every ASCII code point,
  // alone and all together, must come out as it does without it.
  std::wstring all;
  for (wchar_t c = 0; c < 0x80; ++c) {
    all.push_back(c);
    const std::wstring text = std::wstring(L"a") + c + L"z";
    EXPECT_EQ(MakeASCIIFileName(L"\u00e9" + text), MakeASCIIFileName(L"e" + text)) << static_cast<int>(c);
  }
  EXPECT_EQ(MakeASCIIFileName(L"\u00e9" + all), MakeASCIIFileName(L"e" + all));
}

TEST(MakeASCIIFileName, RepeatedTitlesAnswerTheSame) {
  // Asked again, after many other titles, and after one too long to be remembered.
  const std::wstring title = L"R\u00e9union \u5317\u4eac";
  EXPECT_EQ(MakeASCIIFileName(title), L"Reunion bei jing");
  EXPECT_EQ(MakeASCIIFileName(title), L"Reunion bei jing");
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(MakeASCIIFileName(L"\u00e9t\u00e9 " + std::to_wstring(i)), L"ete " + std::to_wstring(i));
  EXPECT_EQ(MakeASCIIFileName(std::wstring(300, L'\u00e9')), std::wstring(125, L'e') + L"...");
  EXPECT_EQ(MakeASCIIFileName(std::wstring(300, L'\u00e9')), std::wstring(125, L'e') + L"...");
  EXPECT_EQ(MakeASCIIFileName(title), L"Reunion bei jing");
}

TEST(MakeASCIIFileName, LengthIsCutTo128WithThreeDots) {
  std::wstring t200(200, L'x'), t129(129, L'y'), t128(128, L'z');
  EXPECT_EQ(MakeASCIIFileName(t200), std::wstring(125, L'x') + L"...");
  EXPECT_EQ(MakeASCIIFileName(t129), std::wstring(125, L'y') + L"...");
  EXPECT_EQ(MakeASCIIFileName(t128), t128);
}

TEST(ReplaceSuffixWithLetterNumber, LettersAndRange) {
  EXPECT_EQ(ReplaceSuffixWithLetterNumber(L"OUTLOOKEXPORTEDADR00000000", 123),
            L"OUTLOOKEXPORTEDADR00000BCD");
  EXPECT_EQ(ReplaceSuffixWithLetterNumber(L"ID000", 0), L"ID00A");
  EXPECT_EQ(ReplaceSuffixWithLetterNumber(L"00000000", 9999999), L"0JJJJJJJ");
  EXPECT_EQ(ReplaceSuffixWithLetterNumber(L"123", 45), L"1EF");
  EXPECT_THROW(ReplaceSuffixWithLetterNumber(L"00000000", 10000000), std::out_of_range);
  EXPECT_THROW(ReplaceSuffixWithLetterNumber(L"00000000", -1), std::out_of_range);
  EXPECT_THROW(ReplaceSuffixWithLetterNumber(L"00", 123), std::out_of_range);
}

TEST(AppendWidePathComponent, Table) {
  struct Case {
    std::string path;
    std::wstring component;
    std::string out;
  } cases[] = {
      {"/a/", L"b", "/a/b"}, {"/a", L"b", "/a/b"}, {"/a", L"/b", "/a/b"},
      {"", L"b", "b"},       {"/a", L"", "/a"},    {"/a", L"\u00e9", "/a/\xC3\xA9"},
  };
  for (Case c : cases) {
    std::string& result = AppendWidePathComponent(c.path, c.component);
    EXPECT_EQ(&result, &c.path);
    EXPECT_EQ(c.path, c.out);
  }
}

TEST(PathStringToWString, ConvertsUTF8) {
  EXPECT_EQ(PathStringToWString(""), L"");
  EXPECT_EQ(PathStringToWString("/x/\xC3\xA9t\xC3\xA9"), L"/x/\u00e9t\u00e9");
}
