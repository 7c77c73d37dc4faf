// Output naming helpers and the safe path component gate.
#include <gtest/gtest.h>

#include <unistd.h>
#include <unicode/translit.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/text/HanTransliteration.h"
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

TEST(CreateUniqueOutputFile, CreatesTheNameTheLookWouldGiveAndNothingElse) {
  cvtest::TempDir dir;
  const std::string base = dir.path().string();
  std::ofstream(dir / "Report.txt") << "kept";
  Touch(dir / "Report (1).txt");
  fs::create_directory(dir / "Box");
  fs::create_symlink(dir / "nowhere", dir / "Link.eml");
  fs::create_symlink(dir / "nowhere", dir / "Link (1).eml");
  struct Case {
    std::wstring name, extension;
    std::string leaf;
  } cases[] = {
      {L"Report", L"txt", "Report (2).txt"},
      {L"Box", L"", "Box (1)"},           // a folder has the name
      {L"Link", L"eml", "Link (2).eml"},  // dangling links are never followed
      {L"a/b", L"eml", "a_b.eml"},
      {L"Report", L"txt", "Report (3).txt"},  // the one made just before counts
  };
  for (const Case& c : cases) {
    const std::string looked = MakeUniqueOutputPath(base, c.name, c.extension);
    int fd = -2;
    const std::string made = CreateUniqueOutputFile(base, c.name, c.extension, fd);
    EXPECT_EQ(made, looked);
    EXPECT_EQ(Leaf(made), c.leaf);
    ASSERT_GE(fd, 0) << c.leaf;
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(fs::file_size(made), 1u);
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  std::ifstream kept(dir / "Report.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

  int fd = -2;
  EXPECT_EQ(CreateUniqueOutputFile(base + "/missing", L"x", L"eml", fd), "");
  EXPECT_EQ(fd, -1);
}

TEST(PendingOutputFile, HasNoVisibleNameUntilPublishedAndNeverTakesOneInUse) {
  cvtest::TempDir dir;
  const std::string base = dir.path().string();
  std::ofstream(dir / "Report.txt") << "kept";
  fs::create_symlink(dir / "nowhere", dir / "Link.eml");
  auto visible = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = visible();
  struct Case {
    std::wstring name, extension;
    std::string leaf;
  } cases[] = {
      {L"Report", L"txt", "Report (1).txt"},
      {L"Link", L"eml", "Link (1).eml"},  // a dangling link keeps its name, and is not followed
      {L"a/b", L"eml", "a_b.eml"},
      {L"Report", L"txt", "Report (2).txt"},
  };
  for (const Case& c : cases) {
    PendingOutputFile file;
    ASSERT_TRUE(CreatePendingOutputFile(base, file)) << std::strerror(errno);
    ASSERT_EQ(::write(file.fd, "whole", 5), 5);
    const std::vector<std::string> pending = visible();
    EXPECT_EQ(std::count(pending.begin(), pending.end(), c.leaf), 0) << "named before it is whole";
    const std::string named = PublishPendingOutputFile(file, base, c.name, c.extension);
    ::close(file.fd);
    EXPECT_EQ(Leaf(named), c.leaf);
    EXPECT_EQ(cvtest::ReadFileBytes(named), "whole");
  }
  // One given up leaves nothing, with a name or without.
  PendingOutputFile dropped;
  ASSERT_TRUE(CreatePendingOutputFile(base, dropped));
  ASSERT_EQ(::write(dropped.fd, "part", 4), 4);
  DiscardPendingOutputFile(dropped);
  ::close(dropped.fd);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, before.size() + 4);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Report.txt"), "kept");
  PendingOutputFile none;
  EXPECT_FALSE(CreatePendingOutputFile(base + "/missing", none));
  EXPECT_EQ(none.fd, -1);
}

TEST(WindowsSafeComponent, DeviceNamesAndTrailingDotsAndSpacesAreNotKept) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"CON", L"_CON"},           {L"con", L"_con"},         {L"nul.txt", L"_nul.txt"},
      {L"COM1", L"_COM1"},         {L"lpt9.eml", L"_lpt9.eml"}, {L"AUX .mbox", L"_AUX .mbox"},
      {L"CONOUT$", L"_CONOUT$"},   {L"Notes.", L"Notes"},     {L"Space  ", L"Space"},
      {L"dots. . .", L"dots"},     {L"...", L"_"},            {L"COM0", L"_COM0"},
      {L"COM10", L"COM10"},        {L"CONSOLE", L"CONSOLE"},  {L"Inbox", L"Inbox"},
      {L"a.b", L"a.b"},            {L"LPT", L"LPT"},          {L"nul.", L"_nul"},
      // Zero and the superscript digits are device numbers too; other superscripts are not.
      {L"lpt0.txt", L"_lpt0.txt"}, {L"COM\u00b9", L"_COM\u00b9"}, {L"com\u00b2.eml", L"_com\u00b2.eml"},
      {L"LPT\u00b3 ", L"_LPT\u00b3"}, {L"COM\u2074", L"COM\u2074"}, {L"CON\u00b9", L"CON\u00b9"},
      {L"COM\u00b9\u00b9", L"COM\u00b9\u00b9"}, {L"AUX\u00b9", L"AUX\u00b9"}, {L"COM\u0661", L"COM\u0661"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsSafeComponent(c.in), c.out) << CorvaneStringUtilities::WStringToUTF8(c.in);
  // A whole file name: the part before the first dot is what Windows looks at.
  cvtest::TempDir dir;
  const std::string base = dir.path().string();
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, L"nul.txt_1", L"eml")), "_nul.txt_1.eml");
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, L"CON", L"mbox")), "_CON.mbox");
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, L"Trailing. ", L"")), "Trailing");
  EXPECT_EQ(Leaf(MakeUniqueOutputPath(base, L"Report.", L"eml")), "Report..eml");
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

const struct TitleCase {
  std::wstring in;
  std::wstring out;
} kTitleCases[] = {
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

TEST(MakeASCIIFileName, TransliterationAndReplacementTable) {
  for (const TitleCase& c : kTitleCases) EXPECT_EQ(MakeASCIIFileName(c.in), c.out);
}

TEST(MakeASCIIFileName, TitlesAnswerTheSameOnSeveralThreads) {
  std::vector<std::vector<std::wstring>> answers(3);
  std::vector<std::thread> threads;
  for (auto& out : answers)
    threads.emplace_back([&out] {
      for (const TitleCase& c : kTitleCases) out.push_back(MakeASCIIFileName(c.in));
    });
  for (std::thread& t : threads) t.join();
  for (const auto& out : answers) {
    ASSERT_EQ(out.size(), std::size(kTitleCases));
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], kTitleCases[i].out) << i;
  }
}

TEST(MakeASCIIFileName, ThreadsAskingAtOnceAnswerRight) {
  // Threads that each need ICU at the same moment, each with its own transliterator. Distinct
  // titles, so that no thread answers from the ones it remembers.
  constexpr int kThreads = 4, kTitles = 300;
  std::mutex mutex;
  std::condition_variable go;
  int ready = 0;
  std::vector<std::vector<std::wstring>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++ready == kThreads) go.notify_all();
        go.wait(lock, [&] { return ready == kThreads; });
      }
      for (int i = 0; i < kTitles; ++i)
        answers[t].push_back(MakeASCIIFileName(L"\u041e\u0442\u0447\u0451\u0442 " + std::to_wstring(i * kThreads + t)));
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTitles; ++i) EXPECT_EQ(answers[t][i], L"Otcet " + std::to_wstring(i * kThreads + t));
}

TEST(MakeASCIIFileName, AsciiTitlesAnswerAsThroughTheTransliteration) {
  // A leading snowman (a symbol the transliteration drops; letters with accents no longer go
  // to ICU) sends the same text through ICU: every ASCII code point, alone and all together,
  // must come out as it does without it.
  std::wstring all;
  for (wchar_t c = 0; c < 0x80; ++c) {
    all.push_back(c);
    const std::wstring text = std::wstring(L"a") + c + L"z";
    EXPECT_EQ(MakeASCIIFileName(L"\u2603e" + text), MakeASCIIFileName(L"e" + text)) << static_cast<int>(c);
  }
  EXPECT_EQ(MakeASCIIFileName(L"\u2603e" + all), MakeASCIIFileName(L"e" + all));
}

// ICU's whole transliteration of titles, made again whenever the Chinese rules have grown: a
// transliterator that has read Chinese characters holds the rules registered then.
class ICUWholeChain {
 public:
  std::wstring operator()(const std::wstring& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(CorvaneStringUtilities::WStringToUTF8(text));
    const uint64_t hanRules = CoverHanCharacters(u);
    if (!icu_ || hanRules != madeWith_) {
      UErrorCode status = U_ZERO_ERROR;
      icu_.reset(icu::Transliterator::createInstance(
          icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;"),
          UTRANS_FORWARD, status));
      if (U_FAILURE(status)) icu_.reset();
      madeWith_ = hanRules;
    }
    if (!icu_) return L"(no transliterator)";
    icu_->transliterate(u);
    std::string utf8;
    return CorvaneStringUtilities::UTF8ToWString(u.toUTF8String(utf8));
  }

 private:
  std::unique_ptr<icu::Transliterator> icu_;
  uint64_t madeWith_ = 0;
};

// Latin letters with diacritics are made ASCII without ICU's transliterator, the other Latin
// letters, punctuation and symbols ("ß", "Æ", "\u2014", "\u00a9", pictographs, emoji) through
// it: each character of these blocks must come out as ICU's rules make it, alone, doubled,
// beside its neighbours in the code chart and inside ASCII text of either case, and a title
// that also holds another script goes to ICU.
TEST(MakeASCIIFileName, LatinLettersWithDiacriticsAnswerAsICU) {
  ICUWholeChain viaICU;
  const std::wstring contexts[][2] = {{L"", L""},     {L"a", L"b"},     {L"A", L"B"},   {L"", L"x"},
                                      {L"", L"X"},    {L"x", L""},      {L"X", L""},    {L"1 ", L" 2"},
                                      {L"ab", L"cd"}, {L"AB", L"CD"},   {L"", L". "},   {L"Re", L"union"}};
  size_t plain = 0;
  // Latin letters, then punctuation, currency, letterlike and technical signs, arrows, shapes,
  // symbols and dingbats, variation selectors, and the planes' pictographs and emoji.
  const std::pair<wchar_t, wchar_t> kRanges[] = {
      {0xA0, 0x250},   {0x1E00, 0x1F00}, {0x2000, 0x2070}, {0x20A0, 0x20C1},  {0x2100, 0x2200},
      {0x2300, 0x2400}, {0x25A0, 0x27C0}, {0x2B00, 0x2C00}, {0xFE00, 0xFE10}, {0x1F000, 0x1FB00}};
  for (const auto& [first, end] : kRanges) {
    for (wchar_t c = first; c < end; ++c) {
      const std::wstring alone(1, c);
      const std::wstring icuAlone = viaICU(alone);
      // Letters outside the plain set go to ICU anyway; those in it answer without it.
      for (const auto& [before, after] : contexts) {
        const std::wstring neighbours = {static_cast<wchar_t>(c > first ? c - 1 : c), c,
                                         static_cast<wchar_t>(c + 1 < end ? c + 1 : c)};
        for (const std::wstring& middle : {alone, alone + alone, neighbours}) {
          const std::wstring title = L"t" + before + middle + after;
          EXPECT_EQ(MakeASCIIFileName(title), MakeASCIIFileName(viaICU(title)))
              << std::hex << static_cast<int>(c) << " in " << CorvaneStringUtilities::WStringToUTF8(title);
        }
      }
      if (icuAlone.size() == 1) ++plain;
    }
  }
  EXPECT_GT(plain, 400u);  // most of the blocks are such letters
  EXPECT_EQ(MakeASCIIFileName(L"R\u00e9union \u041e\u0442\u0447\u0451\u0442"), L"Reunion Otcet");
}

// Titles in other scripts go through ICU's first step alone, and through the others only when
// its answer holds more than ASCII and the letters answered without ICU: every character of
// these blocks, alone, between letters of either case and beside its neighbours in the code
// chart, must come out as from ICU's whole chain. (Chinese characters: see the Han tests.)
TEST(MakeASCIIFileName, OtherScriptsAnswerAsICUsWholeChain) {
  ICUWholeChain viaICU;
  const struct {
    const char* name;
    wchar_t first, end;
  } kBlocks[] = {
      {"IPA and modifier letters", 0x250, 0x300}, {"combining marks", 0x300, 0x370},
      {"Greek", 0x370, 0x400},                    {"Cyrillic", 0x400, 0x530},
      {"Armenian", 0x531, 0x590},                 {"Hebrew", 0x591, 0x600},
      {"Arabic", 0x600, 0x700},                   {"Devanagari", 0x900, 0x980},
      {"Thai", 0xE01, 0xE5C},                     {"Georgian", 0x10A0, 0x1100},
      {"Cyrillic Extended-C", 0x1C80, 0x1C89},    {"Greek Extended", 0x1F00, 0x2000},
      {"punctuation", 0x2010, 0x2070},            {"letterlike symbols", 0x2100, 0x2150},
      {"CJK symbols", 0x3000, 0x3040},            {"Hiragana", 0x3041, 0x30A0},
      {"Katakana", 0x30A0, 0x3100},               {"Hangul", 0xAC00, 0xAD00},
      {"fullwidth forms", 0xFF01, 0xFF70},
  };
  const std::wstring contexts[][2] = {{L"", L""}, {L"a", L"b"}, {L"A", L"B"}, {L"1 ", L"x"}};
  size_t checked = 0;
  for (const auto& block : kBlocks) {
    for (wchar_t c = block.first; c < block.end; ++c) {
      std::vector<std::wstring> titles;
      for (const auto& [before, after] : contexts) titles.push_back(before + c + after);
      titles.push_back({static_cast<wchar_t>(c - 1), c, static_cast<wchar_t>(c + 1)});
      for (const std::wstring& title : titles) {
        EXPECT_EQ(MakeASCIIFileName(title), MakeASCIIFileName(viaICU(title)))
            << block.name << " " << std::hex << static_cast<int>(c) << " in "
            << CorvaneStringUtilities::WStringToUTF8(title);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 12000u);
  // Mixed titles, and the case where the first step leaves marks and symbols for the others.
  for (const std::wstring title : {L"Отчёт за неделю",
                                   L"Съезд — «Итоги»",
                                   L"Αθήνα æß ☃ Москва",
                                   L"ありがとう テスト 한국어 ไทย",
                                   L"شكرا שלום कमल ქართული"})
    EXPECT_EQ(MakeASCIIFileName(title), MakeASCIIFileName(viaICU(title))) << CorvaneStringUtilities::WStringToUTF8(title);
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

// Chinese titles as ICU's whole Han rule set romanises them (answers taken from ICU before the
// rules were cut to the characters met): rules with context, compatibility ideographs that
// reach the rules in their NFKC form, Han among kana, Hangul, Latin and punctuation.
const struct HanCase {
  std::wstring in;
  std::wstring out;
} kHanCases[] = {
    {L"\u91cd\u5e86\u5927\u5b66", L"chong qing da xue"},  // 重 before 庆 reads chong
    {L"\u91cd \u5e86", L"chong qing"},
    {L"\u85cf\u6587", L"zang wen"},  // 藏 before 文 reads zang, else cang
    {L"\u897f\u85cf", L"xi cang"},
    {L"\u6c88\u9633", L"shen yang"},
    {L"\u79d8\u9c81", L"bi lu"},
    {L"\u3220\u4f1a\u8bae", L"(yi) hui yi"},  // parenthesised ideograph one
    {L"\uf900\uf95c", L"qi le"},               // compatibility ideographs
    {L"\U0002F800\u4e00", L"li yi"},
    {L"\U00020000\U0002A6D6", L"he"},
    {L"\u3007\u3006", L"ling"},
    {L"\u4f1a\u8b70\u306e\u8b70\u4e8b\u9332", L"hui yino yi shi lu"},
    {L"\u4e2d\u6587abc\u4e2d\u6587", L"zhong wenabc zhong wen"},
    {L"\u4f60\u597d\uff0c\u4e16\u754c\u3002", L"ni hao, shi jie."},
    {L"Re: \u9879\u76ee\u300c\u661f\u300d\u8fdb\u5ea6", L"Re_ xiang mu xing jin du"},
    {L"\u6771\u4eac\u30bf\u30ef\u30fc", L"dong jingtawa"},
    {L"\ud55c\uad6d\uc5b4 \u6f22\u5b57", L"hangug-eo han zi"},
    {L"\u7b2c\uff11\u56de", L"di1hui"},
    {L"\u5317\u4eac\u3001\u4e0a\u6d77", L"bei jing, shang hai"},
};

TEST(MakeASCIIFileName, ChineseTitlesAnswerAsICUsWholeRules) {
  // A thread whose transliterator was made while the rules knew only 北京 must not go on with
  // those rules once titles with other characters have come: it runs the table after this one.
  std::mutex mutex;
  std::condition_variable turn;
  bool early = false, mainDone = false;
  std::vector<std::wstring> fromEarly;
  std::thread earlyThread([&] {
    EXPECT_EQ(MakeASCIIFileName(L"\u5317\u4eac"), L"bei jing");
    std::unique_lock<std::mutex> lock(mutex);
    early = true;
    turn.notify_all();
    turn.wait(lock, [&] { return mainDone; });
    for (const HanCase& c : kHanCases) fromEarly.push_back(MakeASCIIFileName(c.in));
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [&] { return early; });
  }
  for (const HanCase& c : kHanCases) EXPECT_EQ(MakeASCIIFileName(c.in), c.out);
  {
    std::lock_guard<std::mutex> lock(mutex);
    mainDone = true;
    turn.notify_all();
  }
  earlyThread.join();
  ASSERT_EQ(fromEarly.size(), std::size(kHanCases));
  for (size_t i = 0; i < fromEarly.size(); ++i) EXPECT_EQ(fromEarly[i], kHanCases[i].out) << i;
  // A thread made afterwards answers the same.
  std::thread([&] {
    for (const HanCase& c : kHanCases) EXPECT_EQ(MakeASCIIFileName(c.in), c.out);
  }).join();
}

TEST(HanLatinRules, CutRulesAnswerAsTheWholeSetForEveryCharacter) {
  // Without them the titles are still right, but each run pays for ICU's whole rule set.
  const HanLatinRules* rules = HanLatinRules::Load();
  ASSERT_TRUE(rules) << "ICU's Han rules are not in the form HanLatinRules reads";
  auto make = [](const icu::UnicodeString& ruleText) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createFromRules(u"Test-Han", ruleText, UTRANS_FORWARD, where, status));
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return t;
  };
  const std::unique_ptr<icu::Transliterator> whole = make(rules->AllRules());
  ASSERT_TRUE(whole);
  // Every character a rule reads, and every ideograph or compatibility form that reaches the
  // rules as another, in slices, with spaces and Latin letters among them for the spacing
  // rules and the rules with context.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet all(u"[[:Ideographic:][:sc=Han:][\u3192-\u319f\u3220-\u3247\u3280-\u32b0\u32c0-\u32cb"
                      u"\u3358-\u3370\u337b-\u337f\u33e0-\u33fe\U0001F210-\U0001F251]]",
                      status);
  ASSERT_TRUE(U_SUCCESS(status));
  all.addAll(rules->Characters());
  icu::UnicodeString slice;
  int32_t count = 0, slices = 0;
  auto check = [&] {
    slice += u"\u91cd\u5e86 \u85cf \u6587x\u6c88\u9633";
    icu::UnicodeString expected(slice), actual(slice);
    whole->transliterate(expected);
    const std::unique_ptr<icu::Transliterator> cut = make(rules->RulesFor(rules->CharactersReadIn(slice)));
    ASSERT_TRUE(cut);
    cut->transliterate(actual);
    EXPECT_EQ(actual, expected) << "slice " << slices;
    slice.remove();
    ++slices;
  };
  for (int32_t i = 0; i < all.getRangeCount(); ++i) {
    for (UChar32 c = all.getRangeStart(i); c <= all.getRangeEnd(i); ++c) {
      slice.append(c);
      if (++count % 5 == 0) slice.append(u' ');
      if (count % 11 == 0) slice.append(u'a');
      if (count % 2048 == 0) check();
    }
  }
  check();
  EXPECT_GT(slices, 10);
}

TEST(HanLatinRules, NoCharacterBelowTheFirstHanRelatedOneIsRead) {
  const HanLatinRules* rules = HanLatinRules::Load();
  ASSERT_TRUE(rules);
  icu::UnicodeString below;
  for (UChar32 c = 0x80; c < kFirstHanRelated; ++c) below.append(c);
  EXPECT_TRUE(rules->CharactersReadIn(below).isEmpty());
}

TEST(HanLatinRules, RulesChangeOnlyForCharactersNotMetBefore) {
  ASSERT_TRUE(HanLatinRules::Load());
  const uint64_t before = CoverHanCharacters(u"\u9f98");  // 龘
  EXPECT_EQ(CoverHanCharacters(u"\u9f98\u9f98"), before);
  EXPECT_EQ(CoverHanCharacters(u"Cr\u00e8me \u0411 \u30c6\u30b9\u30c8"), before);  // no Han
  // A character not met before makes new rules (this process meets far too few for the
  // whole set to be registered instead).
  const uint64_t after = CoverHanCharacters(u"\u9f98\u9f49");  // 龘 and one more
  EXPECT_NE(after, before);
  EXPECT_EQ(CoverHanCharacters(u"\u9f49"), after);
}

TEST(HanLatinRules, ManyChineseTitlesAnswerAsTheWholeSetThroughEveryGrowth) {
  // Titles of characters never met before make the rules grow, title by title, until the
  // whole set is registered; each answers as ICU's whole rules with the same later steps do.
  // (After this test the rules no longer change in this process.)
  const HanLatinRules* rules = HanLatinRules::Load();
  ASSERT_TRUE(rules);
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  const std::unique_ptr<icu::Transliterator> whole(icu::Transliterator::createFromRules(
      u"Test-Whole", rules->AllRules() + u"::Latin-ASCII;::NFD;::[:Nonspacing Mark:] Remove;::NFC;::[:^Ascii:] Remove;",
      UTRANS_FORWARD, where, status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  const icu::UnicodeSet han = rules->Characters();
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int title = 0; title < 300; ++title) {
    icu::UnicodeString text;
    for (int i = 0; i < 8; ++i) text.append(han.charAt(static_cast<int32_t>((next() >> 8) % han.size())));
    icu::UnicodeString expected(text);
    whole->transliterate(expected);
    std::string utf8;
    expected.trim().toUTF8String(utf8);
    std::string in;
    text.toUTF8String(in);
    EXPECT_EQ(CorvaneStringUtilities::WStringToUTF8(MakeASCIIFileName(CorvaneStringUtilities::UTF8ToWString(in))), utf8) << "title " << title;
  }
  // The whole set is registered by now: even every character at once changes nothing.
  icu::UnicodeString every;
  for (int32_t i = 0; i < han.size(); ++i) every.append(han.charAt(i));
  const uint64_t now = CoverHanCharacters(u"\u4e00");
  EXPECT_EQ(CoverHanCharacters(every), now);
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

TEST(EscapeControlCharacters, Table) {
  using enum ControlEscape;
  struct Case {
    std::wstring in;
    ControlEscape mode;
    std::wstring out;
  };
  const Case cases[] = {
      {L"plain \u00e9\u4e2d", kOneLine, L"plain \u00e9\u4e2d"},
      {L"\x1b]0;title\x07\x1b[2J", kOneLine, L"\\x1b]0;title\\x07\\x1b[2J"},
      {L"a\nb\rc\td", kOneLine, L"a\\nb\\rc\\td"},
      {L"del\x7f c1\u009b\u0080 sep\u2028", kOneLine, L"del\\x7f c1\\u009b\\u0080 sep\\u2028"},
      // Whole texts keep their lines and tabs; a lone carriage return would overwrite a line.
      {L"one\r\ntwo\nthree\tfour", kKeepLines, L"one\r\ntwo\nthree\tfour"},
      {L"over\rwrite\x1b[31m\u009b\x07\x7f\r", kKeepLines, L"over\\rwrite\\x1b[31m\\u009b\\x07\\x7f\\r"},
      // Escaping twice changes nothing more.
      {L"\\x1b\\u009b", kOneLine, L"\\x1b\\u009b"},
      // Where the run of characters kept as they are ends: at the start, inside, at the last
      // character; a line end just after it, a lone carriage return last; none at all.
      {L"", kOneLine, L""},
      {L"\u00a0\u009f\U0010FFFF", kOneLine, L"\u00a0\\u009f\U0010FFFF"},
      {L"\x01" L"abc", kKeepLines, L"\\x01abc"},
      {L"abc\r\ndef", kKeepLines, L"abc\r\ndef"},
      {L"abc\r\ndef", kOneLine, L"abc\\r\\ndef"},
      {L"abc def\r", kKeepLines, L"abc def\\r"},
      {L"abc def\u2029", kOneLine, L"abc def\\u2029"},
      {L"\u00a0 ~ \u00ff \u2027 \u2030", kOneLine, L"\u00a0 ~ \u00ff \u2027 \u2030"},
      // A run of one escaped character (NUL padding) is written once with its count; shorter
      // runs and lines kept as lines are written in full.
      {L"END:VCARD" + std::wstring(2048, L'\0') + L"BEGIN", kOneLine, L"END:VCARD\\x00 (2048 times)BEGIN"},
      {std::wstring(7, L'\x01') + L"|" + std::wstring(8, L'\t'), kOneLine,
       L"\\x01\\x01\\x01\\x01\\x01\\x01\\x01|\\t (8 times)"},
      {L"a\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nb", kKeepLines, L"a\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nb"},
      // The bidirectional controls would reorder the text around them: "gpj.exe" shown as
      // "exe.jpg". Letters of right-to-left scripts stay as they are.
      {L"inv\u202egpj.exe", kOneLine, L"inv\\u202egpj.exe"},
      {L"\u061c\u200e\u200f\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u0627\u05d0\u2065\u206a", kKeepLines,
       L"\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \u0627\u05d0\u2065\u206a"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in, c.mode), c.out);
  EXPECT_EQ(EscapeControlCharactersUTF8("\x1b[1m\xc2\x9b", kOneLine), "\\x1b[1m\\u009b");
}

// A path printed for pasting: as it is when nothing in it needs escaping, else in the $'...'
// form; bash gives back the very bytes of every such form.
TEST(ShellQuotedPath, PastesBackIntoAShell) {
  struct Case {
    std::string path, shown;
  };
  const Case cases[] = {
      {"/home/ana/Mail Export/Caf\xc3\xa9 \xe4\xb8\xad", "/home/ana/Mail Export/Caf\xc3\xa9 \xe4\xb8\xad"},
      {"it's a \\ $HOME", "it's a \\ $HOME"},
      // Bytes that are no UTF-8 (a Latin-1 name, a cut sequence, an overlong form, a surrogate).
      {"/tmp/caf\xe9/x", "$'/tmp/caf\\xe9/x'"},
      {"cut\xe4\xb8", "$'cut\\xe4\\xb8'"},
      {"\xc0\xaf \xed\xa0\x80", "$'\\xc0\\xaf \\xed\\xa0\\x80'"},
      // Controls, C1 and bidirectional ones as their bytes; the quote and backslash escaped;
      // letters stay.
      {"a\nb\tc\r\x1b[1m it's \\ \xc3\xa9\xe9", "$'a\\nb\\tc\\r\\x1b[1m it\\'s \\\\ \xc3\xa9\\xe9'"},
      {"inv\xe2\x80\xaegpj.exe \xc2\x9b", "$'inv\\xe2\\x80\\xaegpj.exe \\xc2\\x9b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuotedPath(c.path), c.shown);
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to paste the paths into";
  for (const Case& c : cases) {
    if (c.shown[0] != '$') continue;
    // The shown form is what a user pastes: bash reads it from a script as typed.
    const std::filesystem::path script = std::filesystem::path(::testing::TempDir()) / "paste.sh";
    std::ofstream(script, std::ios::binary) << "printf %s " << c.shown << "\n";
    std::FILE* pipe = popen(("LC_ALL=C /bin/bash " + script.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) got.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(got, c.path) << c.shown;
  }
}

// The log's one-pass form gives the bytes of escaping and then encoding: every code point of
// the first 0x3000 and around the surrogates and the top, alone, between ASCII letters and after
// a carriage return, in both modes, appended to what the line already holds.
TEST(EscapeControlCharacters, AppendedUTF8IsTheEscapedTextEncoded) {
  std::vector<std::wstring> texts = {L"", L"plain subject", L"one\r\ntwo\nthree\tfour", L"\r", L"a\r",
                                     L"\r\r\n", L"\u0422\u0435\u043a\u0441\u0442 \u4f1a\u8b70", L"x\u2028y\u2029"};
  std::vector<uint32_t> codes;
  for (uint32_t c = 0; c < 0x3000; ++c) codes.push_back(c);
  for (uint32_t c = 0xd7f0; c < 0xe010; ++c) codes.push_back(c);
  for (uint32_t c : {0xfffdu, 0xffffu, 0x10000u, 0x1f600u, 0x10ffffu, 0x110000u, 0x7fffffffu, 0xffffffffu})
    codes.push_back(c);
  for (uint32_t c : codes) {
    const std::wstring one(1, static_cast<wchar_t>(c));
    texts.push_back(one);
    texts.push_back(L"ab" + one + L"cd");
    texts.push_back(L"\r" + one);
  }
  for (ControlEscape mode : {ControlEscape::kOneLine, ControlEscape::kKeepLines}) {
    for (const std::wstring& text : texts) {
      std::string line = "kept ";
      AppendEscapedUTF8(line, text, mode);
      ASSERT_EQ(line, "kept " + CorvaneStringUtilities::WStringToUTF8(EscapeControlCharacters(text, mode)))
          << "first code " << (text.empty() ? 0 : static_cast<uint32_t>(text[0]));
      // Appended to a text that ends in a carriage return: only `text`'s own lines are kept.
      std::wstring wide = L"kept\r";
      AppendEscaped(wide, text, mode);
      ASSERT_EQ(wide, L"kept\r" + EscapeControlCharacters(text, mode))
          << "first code " << (text.empty() ? 0 : static_cast<uint32_t>(text[0]));
    }
  }
}
