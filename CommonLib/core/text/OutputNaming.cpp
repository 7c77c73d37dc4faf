#include "core/text/OutputNaming.h"

#include <fcntl.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text/HanTransliteration.h"
#include "core/text/TextEncoding.h"
#include "core/text/UnicodeStringUTF8.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace CorvaneMIMEEngineCommon {
namespace {

constexpr size_t kMaxExtensionBytes = 32;

size_t UTF8Length(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) return 1;
  if (u < 0x800) return 2;
  if (u < 0x10000) return 3;
  return 4;
}

bool IsUnsafeCharacter(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  return u == '/' || u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0xD800 && u <= 0xDFFF) ||
         u > 0x10FFFF;
}

// "/", NUL, control characters and values that are no character become "_"; the text is cut
// to maxBytes of UTF-8 at a character boundary.
std::wstring ReplaceUnsafe(const std::wstring& text, size_t maxBytes) {
  std::wstring out;
  size_t bytes = 0;
  for (wchar_t c : text) {
    if (IsUnsafeCharacter(c)) c = L'_';
    size_t n = UTF8Length(c);
    if (bytes + n > maxBytes) break;
    bytes += n;
    out.push_back(c);
  }
  return out;
}

std::wstring SafeOrEmpty(const std::wstring& name) {
  std::wstring out = ReplaceUnsafe(name, kMaxPathComponentBytes);
  if (out == L"." || out == L"..") out.insert(out.begin(), L'_');
  return out;
}

// Threads asking for a transliterator at the same moment would each read ICU's data for the
// steps: one at a time, and the others build theirs from what ICU kept.
std::mutex& CreatingTransliterators() {
  static std::mutex creating;
  return creating;
}

std::unique_ptr<icu::Transliterator> MakeASCIITransliterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
      icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;"),
      UTRANS_FORWARD, status));
  if (U_FAILURE(status)) made.reset();
  return made;
}

// Latin letters with diacritics (the Latin-1 Supplement, Latin Extended-A and -B and Latin
// Extended Additional blocks) whose canonical decomposition is one ASCII letter and nonspacing
// marks: the transliteration turns each into that letter, whatever stands around it (the tests
// hold every one to ICU's answer in context). A title of ASCII and such letters, the most
// common title outside ASCII, needs no transliterator, for whose first one ICU reads its
// whole registry (some 15 ms of CPU), nor the tens of microseconds ICU's rules take a title.
class PlainLatinLetters {
 public:
  static const PlainLatinLetters& Instance() {
    static const PlainLatinLetters letters;
    return letters;
  }

  // The ASCII letter `c` becomes; 0 when it is not one of these letters.
  char ASCIIOf(wchar_t c) const {
    const auto u = static_cast<uint32_t>(c);
    if (u >= kLatinFirst && u < kLatinEnd) return latin_[u - kLatinFirst];
    if (u >= kAdditionalFirst && u < kAdditionalEnd) return additional_[u - kAdditionalFirst];
    return 0;
  }

 private:
  static constexpr uint32_t kLatinFirst = 0xA0, kLatinEnd = 0x250;
  static constexpr uint32_t kAdditionalFirst = 0x1E00, kAdditionalEnd = 0x1F00;

  PlainLatinLetters() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !nfd) return;  // every title goes to the transliteration
    for (uint32_t u = kLatinFirst; u < kLatinEnd; ++u) latin_[u - kLatinFirst] = Letter(*nfd, u);
    for (uint32_t u = kAdditionalFirst; u < kAdditionalEnd; ++u) additional_[u - kAdditionalFirst] = Letter(*nfd, u);
  }

  static char Letter(const icu::Normalizer2& nfd, uint32_t u) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd.normalize(icu::UnicodeString(static_cast<UChar32>(u)), status);
    if (U_FAILURE(status)) return 0;
    char letter = 0;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
      const UChar32 part = decomposed.char32At(i);
      if (u_charType(part) == U_NON_SPACING_MARK) continue;
      const bool asciiLetter = (part >= 'A' && part <= 'Z') || (part >= 'a' && part <= 'z');
      if (!asciiLetter || letter) return 0;
      letter = static_cast<char>(part);
    }
    return letter;
  }

  char latin_[kLatinEnd - kLatinFirst] = {};
  char additional_[kAdditionalEnd - kAdditionalFirst] = {};
};

// `text` with each of those letters as its ASCII letter; false when it holds another character
// outside ASCII.
bool PlainLatinToASCII(const std::wstring& text, std::wstring& out) {
  const PlainLatinLetters& letters = PlainLatinLetters::Instance();
  out.clear();
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) < 0x80) {
      out.push_back(c);
    } else if (const char letter = letters.ASCIIOf(c)) {
      out.push_back(static_cast<wchar_t>(letter));
    } else {
      return false;
    }
  }
  return true;
}

// ICU transliterators are not safe to use on two threads at once: a thread borrows one for
// each title. They are shared rather than one per thread because each keeps, once used, what
// it made for a script (the Chinese rules' copy alone takes milliseconds): a run of a few
// threads mostly finds one already made. Those made before the Chinese characters' rules last
// grew (see CoverHanCharacters) are not lent again.
class TransliteratorPool {
 public:
  static TransliteratorPool& Instance() {
    static TransliteratorPool pool;
    return pool;
  }

  // Null when ICU cannot make one.
  std::unique_ptr<icu::Transliterator> Borrow(uint64_t hanRules) {
    bool failed = false;
    if (std::unique_ptr<icu::Transliterator> idle = TakeIdle(hanRules, failed)) return idle;
    if (failed) return nullptr;
    std::lock_guard<std::mutex> creating(CreatingTransliterators());
    // One may have come back while this thread waited (the readying thread's among them).
    if (std::unique_ptr<icu::Transliterator> idle = TakeIdle(hanRules, failed)) return idle;
    std::unique_ptr<icu::Transliterator> made = MakeASCIITransliterator();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!made) failed_ = true;
    return made;
  }

  // `madeWith` is the rules' number it was borrowed for. Callers that hold
  // CreatingTransliterators() may return one too.
  void Return(std::unique_ptr<icu::Transliterator> transliterator, uint64_t madeWith) {
    if (!transliterator) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Follow(madeWith);
    if (madeWith == generation_) idle_.push_back(std::move(transliterator));
  }

 private:
  std::unique_ptr<icu::Transliterator> TakeIdle(uint64_t hanRules, bool& failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    Follow(hanRules);
    failed = failed_;
    if (idle_.empty()) return nullptr;
    std::unique_ptr<icu::Transliterator> lent = std::move(idle_.back());
    idle_.pop_back();
    return lent;
  }

  // A newer number drops the transliterators made before it; an older one changes nothing
  // (rules grown since still answer for the characters it covered).
  void Follow(uint64_t hanRules) {
    if (hanRules <= generation_) return;
    generation_ = hanRules;
    idle_.clear();
  }

  std::mutex mutex_;
  uint64_t generation_ = 0;
  bool failed_ = false;
  std::vector<std::unique_ptr<icu::Transliterator>> idle_;
};

// The thread StartReadyingASCIIFileNames starts; a run that ends before it has is held until
// it has.
struct ReadyingThread {
  std::thread thread;
  ~ReadyingThread() {
    if (thread.joinable()) thread.join();
  }
};

bool IsClassicSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

std::wstring MakeSafePathComponent(const std::wstring& name, const std::wstring& fallback) {
  std::wstring out = SafeOrEmpty(name);
  if (out.empty()) out = SafeOrEmpty(fallback);
  if (out.empty()) out = L"_";
  return out;
}

std::string MakeSafePathComponentUTF8(const std::string& utf8Name, const std::string& fallback) {
  return WStringToUTF8(MakeSafePathComponent(UTF8ToWString(utf8Name), UTF8ToWString(fallback)));
}

std::string& AppendWidePathComponent(std::string& path, const std::wstring& component) {
  if (component.empty()) return path;
  bool addedSeparator = false;
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
    addedSeparator = true;
  }
  const size_t separatorAt = path.size() - 1;
  path += WStringToUTF8(component);
  if (addedSeparator && component.front() == L'/') path.erase(separatorAt, 1);
  return path;
}

namespace {

enum class NameTry { kTaken, kInUse, kFailed };

// The first of "name[.extension]", "name (1)[.extension]", ... in baseFolder that `take`
// takes; "" when it fails on one.
template <class Take>
std::string FirstFreeOutputPath(const std::string& baseFolder, const std::wstring& name,
                                const std::wstring& extension, Take take) {
  const std::wstring safeName = MakeSafePathComponent(name);
  const std::wstring safeExtension = ReplaceUnsafe(extension, kMaxExtensionBytes);
  const std::wstring suffix = safeExtension.empty() ? std::wstring() : L"." + safeExtension;

  std::string path = baseFolder;
  AppendWidePathComponent(path, safeName + suffix);
  for (int64_t n = 1;; ++n) {
    switch (take(path)) {
      case NameTry::kTaken: return path;
      case NameTry::kFailed: return {};
      case NameTry::kInUse: break;
    }
    if (n == std::numeric_limits<int64_t>::max())
      throw std::overflow_error("MakeUniqueOutputPath : no free name");
    path = baseFolder;
    AppendWidePathComponent(path, safeName + L" (" + std::to_wstring(n) + L")" + suffix);
  }
}

}  // namespace

std::string MakeUniqueOutputPath(const std::string& baseFolder, const std::wstring& name,
                                 const std::wstring& extension) {
  return FirstFreeOutputPath(baseFolder, name, extension, [](const std::string& path) {
    // symlink_status: a dangling link is taken, or writing the new name would follow it.
    return fs::exists(fs::symlink_status(fs::path(path))) ? NameTry::kInUse : NameTry::kTaken;
  });
}

std::string CreateUniqueOutputFile(const std::string& baseFolder, const std::wstring& name,
                                   const std::wstring& extension, int& fd) {
  fd = -1;
  // Creating exclusively is the test: a name in use, even by a dangling link, fails with
  // EEXIST, and no other writer can take the name between a look and the creation.
  return FirstFreeOutputPath(baseFolder, name, extension, [&fd](const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return NameTry::kTaken;
    return errno == EEXIST ? NameTry::kInUse : NameTry::kFailed;
  });
}

void StartReadyingASCIIFileNames() {
  // Made before the thread's holder, so that they outlive it.
  CreatingTransliterators();
  TransliteratorPool::Instance();
  static ReadyingThread readying;
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      readying.thread = std::thread([] {
        // The first title borrows this one; ICU keeps what it read for it (its list of
        // transliterators, the rules of each step), and makes more from that in a fraction
        // of a millisecond.
        std::lock_guard<std::mutex> lock(CreatingTransliterators());
        TransliteratorPool::Instance().Return(MakeASCIITransliterator(), 0);
      });
    } catch (const std::system_error&) {
      // nothing lost: no thread to spare; the first title makes it ready, as without this call.
    }
  });
}

std::wstring MakeASCIIFileName(std::wstring text) {
  std::wstring result;
  // ASCII comes out of the transliteration as it went in (every code point checked): most
  // titles need not pay for ICU's rule matching.
  const bool ascii = std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<uint32_t>(c) < 0x80; });
  if (ascii) {
    result = std::move(text);
  } else if (std::wstring plain; PlainLatinToASCII(text, plain)) {
    result = std::move(plain);  // the transliteration's very answer
  } else {
    // ICU takes tens of microseconds for one title, and titles repeat (a thread's replies, a
    // list's subjects): each thread remembers a few hundred short ones.
    thread_local std::unordered_map<std::wstring, std::wstring> recent;
    auto known = recent.find(text);
    if (known != recent.end()) {
      result = known->second;
    } else {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(WStringToUTF8(text));
      const uint64_t hanRules = CoverHanCharacters(u);
      if (std::unique_ptr<icu::Transliterator> translit = TransliteratorPool::Instance().Borrow(hanRules)) {
        translit->transliterate(u);
        TransliteratorPool::Instance().Return(std::move(translit), hanRules);
        std::string utf8;
        result = UTF8ToWString(UnicodeStringToUTF8(u, utf8));
        if (recent.size() >= 256) recent.clear();
        if (text.size() <= 256) recent.emplace(std::move(text), result);
      } else {
        for (wchar_t c : text)  // without ICU's data: keep what already is ASCII
          if (static_cast<uint32_t>(c) < 0x80) result.push_back(c);
      }
    }
  }

  if (!result.empty() && result.front() == L'.') result.insert(result.begin(), L'_');
  if (result.size() > 128) result = result.substr(0, 125) + L"...";

  for (wchar_t& c : result) {
    switch (c) {
      case L'/':
        c = L'\u2215';
        break;
      case L':': case L'\\': case L'<': case L'>': case L'|':
      case L'?': case L'"': case L'*': case L'~': case L'\'':
        c = L'_';
        break;
      default:
        break;
    }
  }

  size_t first = 0, last = result.size();
  while (first < last && IsClassicSpace(result[first])) ++first;
  while (last > first && IsClassicSpace(result[last - 1])) --last;
  result = result.substr(first, last - first);

  // Control characters (NUL among them) inside the name never reach a file name.
  for (wchar_t& c : result)
    if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F) c = L'_';
  return result;
}

std::wstring ReplaceSuffixWithLetterNumber(const std::wstring& text, int32_t number) {
  if (number < 0 || number > 9999999)
    throw std::out_of_range("ReplaceSuffixWithLetterNumber : number out of range");
  std::wstring letters = std::to_wstring(number);
  for (wchar_t& c : letters) c = static_cast<wchar_t>(c + 17);  // '0'..'9' -> 'A'..'J'
  if (text.size() < letters.size())
    throw std::out_of_range("ReplaceSuffixWithLetterNumber : text too short");
  std::wstring out = text;
  out.replace(out.size() - letters.size(), letters.size(), letters);
  return out;
}

std::wstring EscapeControlCharacters(const std::wstring& name, ControlEscape mode) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  const bool keepLines = mode == ControlEscape::kKeepLines;
  std::wstring out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const uint32_t code = static_cast<uint32_t>(c);
    if (keepLines && (c == L'\n' || c == L'\t' || (c == L'\r' && i + 1 < name.size() && name[i + 1] == L'\n'))) {
      out += c;
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (code < 0x20 || code == 0x7f) {
      out += L"\\x";
      out += kHex[(code >> 4) & 0xf];
      out += kHex[code & 0xf];
    } else if (code >= 0x80 && code <= 0x9f) {
      // As the character it is, not as a byte: "\x9b" would read as part of its UTF-8 form.
      out += L"\\u00";
      out += kHex[(code >> 4) & 0xf];
      out += kHex[code & 0xf];
    } else if (code == 0x2028 || code == 0x2029) {
      out += code == 0x2028 ? L"\\u2028" : L"\\u2029";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeControlCharactersUTF8(const std::string& utf8Name, ControlEscape mode) {
  return WStringToUTF8(EscapeControlCharacters(UTF8ToWString(utf8Name), mode));
}

std::wstring PathStringToWString(const std::string& path) {
  if (path.empty()) return {};
  return UTF8ToWString(path);
}

}  // namespace CorvaneMIMEEngineCommon
