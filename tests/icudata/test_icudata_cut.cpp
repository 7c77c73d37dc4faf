// corvane-export links ICU data whose transliteration bundle is cut to what it can reach
// (tools/icudata): every transliteration it makes must come out as with ICU's whole data.
// Each side runs in a child process of its own, the cut one handing ICU the cut package
// before ICU reads any data; the parent compares what they wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/unistr.h>
#include <unicode/ures.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace {

constexpr char kChain[] = "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;";

struct Closer {
  void operator()(UResourceBundle* bundle) const { ures_close(bundle); }
};
using Bundle = std::unique_ptr<UResourceBundle, Closer>;

// Printable ASCII as is, everything else as \x{...}: one case per line.
std::string Shown(const icu::UnicodeString& s) {
  std::string out;
  char buf[16];
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const UChar32 c = s.char32At(i);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Every resource of translit/root, a line each, by path.
void DumpBundle(UResourceBundle* r, const std::string& path, std::ostream& out) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string here = path + "/" + (ures_getKey(r) ? ures_getKey(r) : "");
  const UResType type = ures_getType(r);
  if (type == URES_STRING) {
    int32_t length = 0;
    const UChar* s = ures_getString(r, &length, &status);
    out << here << "\t" << Shown(icu::UnicodeString(s, length)) << "\n";
    return;
  }
  out << here << "\t" << type << "\n";
  for (int32_t i = 0; i < ures_getSize(r); ++i) {
    Bundle child(ures_getByIndex(r, i, nullptr, &status));
    DumpBundle(child.get(), here, out);
  }
}

// Characters of each script (by its Script property), spread over its range.
std::map<UScriptCode, std::vector<UChar32>> ScriptSamples(size_t each) {
  std::map<UScriptCode, std::vector<UChar32>> all;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_charType(c) == U_UNASSIGNED || u_charType(c) == U_PRIVATE_USE_CHAR || u_charType(c) == U_SURROGATE)
      continue;
    UErrorCode status = U_ZERO_ERROR;
    all[uscript_getScript(c, &status)].push_back(c);
  }
  std::map<UScriptCode, std::vector<UChar32>> samples;
  for (auto& [script, chars] : all) {
    std::vector<UChar32>& picked = samples[script];
    const size_t step = std::max<size_t>(1, chars.size() / each);
    for (size_t i = 0; i < chars.size() && picked.size() < each; i += step) picked.push_back(chars[i]);
  }
  return samples;
}

// Short real sentences in scripts ICU romanises, and mixed titles.
const char* const kSentences[] = {
    "Отчёт за неделю", "Съезд — «Итоги» 2024", "Добрый день, коллеги!", "Звіт про роботу",
    "Έκθεση για την εβδομάδα", "Αθήνα æß ☃ Москва", "Τι κάνεις;", "会議の議事録",
    "ありがとうございます", "テスト メッセージ", "東京都の天気予報", "北京欢迎你", "會議記錄與討論",
    "안녕하세요 회의록입니다", "한국어 테스트", "สวัสดีครับ การประชุม", "ภาษาไทย",
    "مرحبا بكم في الاجتماع", "تقرير الأسبوع", "שלום עולם", "דוח שבועי", "नमस्ते दुनिया",
    "बैठक का विवरण", "আমার সোনার বাংলা", "வணக்கம் உலகம்", "నమస్కారం", "ನಮಸ್ಕಾರ", "നമസ്കാരം",
    "ਸਤ ਸ੍ਰੀ ਅਕਾਲ", "નમસ્તે", "ନମସ୍କାର", "გამარჯობა მსოფლიო", "Բարեւ աշխարհ", "ሰላም ለዓለም",
    "ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ", "ᓀᐦᐃᔭᐍᐏᐣ", "ܫܠܡܐ", "ދިވެހި", "ꦧꦱꦗꦮ", "ᠮᠣᠩᠭᠣᠯ", "Réunion 北京 Κρήτη",
    "ﾃｽﾄ ｶﾀｶﾅ", "ＡＢＣ　全角", "Ǆemal ǈubljana ǋ", "ſtraße Œuvre Ångström Ħ",
};

struct Transliterators {
  std::unique_ptr<icu::Transliterator> toLatin, chain;
};

Transliterators Make(std::string& error) {
  Transliterators t;
  UErrorCode status = U_ZERO_ERROR;
  t.toLatin.reset(icu::Transliterator::createInstance("Any-Latin", UTRANS_FORWARD, status));
  if (U_FAILURE(status)) error += std::string("Any-Latin: ") + u_errorName(status) + "\n";
  status = U_ZERO_ERROR;
  t.chain.reset(icu::Transliterator::createInstance(kChain, UTRANS_FORWARD, status));
  if (U_FAILURE(status)) error += std::string("chain: ") + u_errorName(status) + "\n";
  return t;
}

// One case, a line: with `quiet`, only when either answer is not what a character nothing
// applies to would give (itself; for the chain, itself if ASCII, else nothing), which both
// sides decide alike when they answer alike.
void Case(Transliterators& t, const std::string& name, const icu::UnicodeString& text, std::ostream& out,
          bool quiet = false) {
  icu::UnicodeString latin(text), ascii(text);
  t.toLatin->transliterate(latin);
  t.chain->transliterate(ascii);
  if (quiet && latin == text) {
    bool isAscii = true;
    for (int32_t i = 0; i < text.length(); ++i) isAscii = isAscii && text[i] < 0x80;
    if (ascii == (isAscii ? text : icu::UnicodeString())) return;
  }
  out << name << "\t" << Shown(text) << "\t" << Shown(latin) << "\t" << Shown(ascii) << "\n";
}

// What one side writes: its bundle, then every case.
// Hands ICU the package at `path` as its data, before ICU reads any: in a child only.
bool UsePackage(const std::string& path) {
  static std::string data;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (data.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  udata_setCommonData(data.data(), &status);
  return U_SUCCESS(status);
}

bool WriteSide(const std::string& cutData, const std::string& outPath) {
  if (!cutData.empty() && !UsePackage(cutData)) return false;
  std::ofstream out(outPath, std::ios::binary);
  UErrorCode status = U_ZERO_ERROR;
  Bundle root(ures_openDirect(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "translit", "root", &status));
  if (U_FAILURE(status)) return false;
  DumpBundle(root.get(), "", out);
  out << "--\n";

  std::string error;
  Transliterators t = Make(error);
  if (!error.empty()) {
    out << error;
    return false;
  }
  // Every character alone (surrogates as the lone code units they are). Code points of no
  // script (unassigned, private use) go in runs of up to 256: ICU looks for a transliterator
  // from "Unknown" once per run, and that search is most of the test's time.
  icu::UnicodeString noScript;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const int8_t type = u_charType(c);
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR) {
      noScript.append(c);
      if (noScript.countChar32() < 256 && c < 0x10FFFF) continue;
    }
    if (!noScript.isEmpty()) {
      Case(t, "unassigned", noScript, out, true);
      noScript.remove();
    }
    if (type != U_UNASSIGNED && type != U_PRIVATE_USE_CHAR) Case(t, "alone", icu::UnicodeString(c), out, true);
  }

  // Pairs of characters of every two scripts, and runs across each boundary.
  const auto samples = ScriptSamples(8);
  for (const auto& [a, fromA] : samples) {
    for (const auto& [b, fromB] : samples) {
      icu::UnicodeString pair, run;
      pair.append(fromA.front()).append(fromB.front());
      for (UChar32 c : fromA) run.append(c);
      run.append(u' ');
      for (UChar32 c : fromB) run.append(c);
      Case(t, "pair", pair, out);
      Case(t, "run", run, out);
    }
  }
  // Random mixes of the samples with spaces, digits, punctuation and Latin.
  std::vector<UChar32> pool = {' ', ' ', '-', '.', '1', '9', 'a', 'Z', 0xE9, 0x2014};
  for (const auto& [script, chars] : samples) pool.insert(pool.end(), chars.begin(), chars.end());
  std::mt19937 random(71);
  for (int i = 0; i < 20000; ++i) {
    icu::UnicodeString mix;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j) mix.append(pool[random() % pool.size()]);
    Case(t, "mix", mix, out);
  }
  for (const char* sentence : kSentences) Case(t, "sentence", icu::UnicodeString::fromUTF8(sentence), out);

  // The product's own way, with its cut Chinese rules registered over ICU's.
  for (const char* sentence : kSentences)
    out << "name\t" << sentence << "\t" << WStringToUTF8(MakeASCIIFileName(UTF8ToWString(sentence))) << "\n";
  for (int i = 0; i < 2000; ++i) {
    icu::UnicodeString mix;
    for (int j = 0, length = 1 + static_cast<int>(random() % 10); j < length; ++j)
      mix.append(pool[random() % pool.size()]);
    std::string utf8;
    mix.toUTF8String(utf8);
    out << "name\t" << Shown(mix) << "\t" << WStringToUTF8(MakeASCIIFileName(UTF8ToWString(utf8))) << "\n";
  }
  out.close();
  return static_cast<bool>(out);
}

// Starts one side in a child.
pid_t StartSide(const std::string& cutData, const std::string& outPath) {
  const pid_t child = fork();
  if (child == 0) _exit(WriteSide(cutData, outPath) ? 0 : 1);
  return child;
}

// True when the side wrote everything.
bool Finished(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(ICUDataCut, TransliteratesAsTheWholeData) {
  cvtest::TempDir dir;
  const std::string whole = (dir / "whole").string(), cut = (dir / "cut").string();
  const pid_t wholeSide = StartSide("", whole), cutSide = StartSide(CV_ICUDATA_CUT_DAT, cut);
  const bool wholeDone = Finished(wholeSide), cutDone = Finished(cutSide);
  const std::vector<std::string> a = Lines(whole), b = Lines(cut);
  ASSERT_TRUE(wholeDone) << (a.empty() ? "" : a.back());
  ASSERT_TRUE(cutDone) << CV_ICUDATA_CUT_DAT << ": " << (b.empty() ? "" : b.back());

  // The bundles: the cut one has fewer rule-based transliterators, each as in the whole
  // data, and every other resource alike.
  auto split = [](const std::vector<std::string>& lines, std::vector<std::string>& bundle) {
    size_t i = 0;
    for (; i < lines.size() && lines[i] != "--"; ++i) bundle.push_back(lines[i]);
    return i + 1;
  };
  std::vector<std::string> bundleA, bundleB;
  const size_t startA = split(a, bundleA), startB = split(b, bundleB);
  const std::string ids = "//RuleBasedTransliteratorIDs\t";
  std::string countA, countB;
  std::map<std::string, std::vector<std::string>> entriesA;
  std::vector<std::string> othersA, othersB;
  auto entryOf = [](const std::string& line) {
    // "//RuleBasedTransliteratorIDs/<id>/..." where <id> may itself hold a slash: the entry is
    // what precedes its kind.
    static const std::string prefix = "//RuleBasedTransliteratorIDs/";
    if (line.rfind(prefix, 0) != 0) return std::string();
    std::string path = line.substr(prefix.size(), line.find('\t') - prefix.size());
    for (const char* kind : {"/alias", "/file", "/internal"})
      if (size_t at = path.find(kind); at != std::string::npos) path.resize(at);
    return path;
  };
  for (const std::string& line : bundleA) {
    if (line.rfind(ids, 0) == 0) countA = line;
    else if (std::string e = entryOf(line); !e.empty()) entriesA[e].push_back(line);
    else othersA.push_back(line);
  }
  std::map<std::string, std::vector<std::string>> entriesB;
  for (const std::string& line : bundleB) {
    if (line.rfind(ids, 0) == 0) countB = line;
    else if (std::string e = entryOf(line); !e.empty()) entriesB[e].push_back(line);
    else othersB.push_back(line);
  }
  EXPECT_EQ(othersA, othersB);
  EXPECT_LT(entriesB.size(), entriesA.size() / 2) << countA << " / " << countB;
  EXPECT_GT(entriesB.size(), 100u);
  for (const auto& [id, lines] : entriesB) EXPECT_TRUE(lines == entriesA[id]) << "entry " << id << " differs";

  // Every case alike.
  ASSERT_EQ(a.size() - startA, b.size() - startB);
  size_t differing = 0;
  for (size_t i = 0; i < a.size() - startA; ++i) {
    if (a[startA + i] == b[startB + i]) continue;
    if (++differing <= 20) ADD_FAILURE() << "whole: " << a[startA + i] << "\ncut:   " << b[startB + i];
  }
  EXPECT_EQ(differing, 0u);
  // Most characters of the scripts with transliterators to Latin answer something of their own.
  EXPECT_GT(a.size() - startA, 100000u + 20000u);
}

namespace {

// Text of many scripts, made through each transliterator kept.
constexpr char kEveryScript[] =
    "Abc \xC3\x84\xC3\x96 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7 "
    "\xE6\xBC\xA2\xE5\xAD\x97 \xE3\x81\xB2\xE3\x82\x89 \xE3\x82\xAB\xE3\x82\xBF \xE3\x84\x85\xE3\x84\x86\xE3\x84\x87 "
    "\xED\x95\x9C\xEA\xB5\xAD \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D "
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 \xE0\xB8\xAA\xE0\xB8\xA7 123 ni3 hao3";

// Each id `keys` names (one a line) made forward, in that order: its status, and what it
// makes of kEveryScript. With the cut package first when `cutData` is given.
bool WriteInstances(const std::string& cutData, const std::string& keys, const std::string& outPath) {
  if (!cutData.empty() && !UsePackage(cutData)) return false;
  std::ofstream out(outPath, std::ios::binary);
  for (const std::string& key : Lines(keys)) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(key), UTRANS_FORWARD, where, status));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(kEveryScript);
    if (t && U_SUCCESS(status)) t->transliterate(text);
    out << key << "\t" << u_errorName(status) << "\t" << Shown(text) << "\n";
  }
  out.close();
  return static_cast<bool>(out);
}

// The ids of the cut package's rule-based transliterators, a line each.
bool WriteCutKeys(const std::string& cutData, const std::string& outPath) {
  if (!UsePackage(cutData)) return false;
  UErrorCode status = U_ZERO_ERROR;
  Bundle root(ures_openDirect(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "translit", "root", &status));
  Bundle ids(ures_getByKey(root.get(), "RuleBasedTransliteratorIDs", nullptr, &status));
  if (U_FAILURE(status)) return false;
  std::ofstream out(outPath, std::ios::binary);
  for (int32_t i = 0, n = ures_getSize(ids.get()); i < n; ++i) {
    UErrorCode each = U_ZERO_ERROR;
    Bundle entry(ures_getByIndex(ids.get(), i, nullptr, &each));
    if (U_FAILURE(each)) return false;
    out << ures_getKey(entry.get()) << "\n";
  }
  out.close();
  return static_cast<bool>(out);
}

template <class Work>
bool InChild(Work work) {
  const pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  return Finished(child);
}

}  // namespace

TEST(ICUDataCut, EveryTransliteratorKeptIsMadeAsFromTheWholeData) {
  // A kept transliterator that calls one cut away (in a "::" step, or in a replacement such as
  // "&Pinyin-NumericPinyin($1)") cannot be made from the cut package: each is made on both
  // sides, in the same order, and must answer alike.
  cvtest::TempDir dir;
  const std::string keys = (dir / "keys").string(), whole = (dir / "whole").string(), cut = (dir / "cut").string();
  ASSERT_TRUE(InChild([&] { return WriteCutKeys(CV_ICUDATA_CUT_DAT, keys); }));
  ASSERT_GT(Lines(keys).size(), 100u);
  ASSERT_TRUE(InChild([&] { return WriteInstances("", keys, whole); }));
  ASSERT_TRUE(InChild([&] { return WriteInstances(CV_ICUDATA_CUT_DAT, keys, cut); }));
  const std::vector<std::string> a = Lines(whole), b = Lines(cut);
  ASSERT_EQ(a.size(), b.size());
  size_t made = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i], b[i]);
    if (a[i].find("\tU_ZERO_ERROR\t") != std::string::npos) ++made;
  }
  EXPECT_GT(made, a.size() / 2);  // some ids fail with the whole data too (an alias to a locale form)
}
