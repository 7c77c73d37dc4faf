#include "core/text/OutputNaming.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "core/text/AsciiCase.h"
#include "core/text/HanTransliteration.h"
#include "core/text/TextEncoding.h"
#include "core/text/UnicodeStringUTF8.h"

namespace fs = std::filesystem;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::ValidUTF8SequenceAt;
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

// Titles are made ASCII by ICU's "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC;
// [:^Ascii:] Remove;". ICU runs each step of such a chain over the whole text in turn, so it is
// made as two transliterators, the first step and the others: what the first makes of most
// titles is ASCII and accented Latin letters, and the others' (Latin-ASCII alone has hundreds of
// rules to make ready) are then not needed.
constexpr char kToLatinID[] = "Any-Latin";
constexpr char kLatinToASCIIID[] = "Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;";

// Latin letters with diacritics (the Latin-1 Supplement, Latin Extended-A and -B and Latin
// Extended Additional blocks) whose canonical decomposition is one ASCII letter and nonspacing
// marks: the transliteration turns each into that letter, whatever stands around it (the tests
// hold every one to ICU's answer in context). A title of ASCII and such letters, the most
// common title outside ASCII, needs no transliterator: making the first one reads ICU's whole
// registry, and ICU's rules are slow beside a table look-up.
class AccentedLatinLetters {
 public:
  static const AccentedLatinLetters& Instance() {
    static const AccentedLatinLetters letters;
    return letters;
  }

  // The ASCII letter `c` becomes; 0 when `c` is none of these letters.
  char ASCIIOf(wchar_t c) const {
    const auto u = static_cast<uint32_t>(c);
    if (u >= kLatinFirst && u < kLatinEnd) return latin_[u - kLatinFirst];
    if (u >= kAdditionalFirst && u < kAdditionalEnd) return additional_[u - kAdditionalFirst];
    return 0;
  }

 private:
  static constexpr uint32_t kLatinFirst = 0xA0, kLatinEnd = 0x250;
  static constexpr uint32_t kAdditionalFirst = 0x1E00, kAdditionalEnd = 0x1F00;

  AccentedLatinLetters() {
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
bool AccentedLatinToASCII(const std::wstring& text, std::wstring& out) {
  const AccentedLatinLetters& letters = AccentedLatinLetters::Instance();
  out.clear();
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) < 0x80) {
      out.push_back(c);
    } else if (const char ascii = letters.ASCIIOf(c)) {
      out.push_back(ascii);
    } else {
      return false;
    }
  }
  return true;
}

// This thread's transliterator for one of the two steps (ICU's are not safe to use on two
// threads at once); null when ICU cannot make one. The first step's is made again once the
// Chinese characters' rules have grown past those it was made with (see CoverHanCharacters);
// `hanRules` 0 for the other steps, which never read Chinese characters.
class ThreadTransliterator {
 public:
  explicit ThreadTransliterator(const char* id) : id_(id) {}

  icu::Transliterator* For(uint64_t hanRules) {
    if (!asked_ || hanRules != madeWith_) {
      UErrorCode status = U_ZERO_ERROR;
      made_.reset(icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id_), UTRANS_FORWARD, status));
      if (U_FAILURE(status)) made_.reset();
      madeWith_ = hanRules;
      asked_ = true;  // one ICU could not make is asked for again when the rules change
    }
    return made_.get();
  }

 private:
  const char* const id_;
  bool asked_ = false;
  uint64_t madeWith_ = 0;
  std::unique_ptr<icu::Transliterator> made_;
};

bool IsClassicSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

bool IsWindowsDeviceName(const std::wstring& name) {
  std::wstring_view wide(name);
  wide = wide.substr(0, wide.find(L'.'));
  while (!wide.empty() && wide.back() == L' ') wide.remove_suffix(1);
  // Every file name is asked: a stem longer than the longest device name is none.
  if (wide.size() > 7) return false;
  // COM and LPT take a digit 0-9, or a superscript one, two or three (Latin-1's ¹ ² ³, which
  // Windows counts among the digits here).
  const bool superscript =
      wide.size() == 4 && (wide.back() == L'\u00b9' || wide.back() == L'\u00b2' || wide.back() == L'\u00b3');
  if (superscript) wide.remove_suffix(1);
  // Device names are ASCII otherwise: anything else is none.
  std::string stem;
  for (wchar_t c : wide) {
    if (c <= 0 || c >= 0x80) return false;
    stem += static_cast<char>(c);
  }
  const bool comOrLPT = StartsWithIgnoreCase(stem, "COM") || StartsWithIgnoreCase(stem, "LPT");
  if (superscript) return stem.size() == 3 && comOrLPT;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsIgnoreCase(stem, device)) return true;
  return stem.size() == 4 && comOrLPT && stem[3] >= '0' && stem[3] <= '9';
}

std::wstring WindowsSafeComponent(std::wstring component) {
  while (!component.empty() && (component.back() == L'.' || component.back() == L' ')) component.pop_back();
  if (component.empty()) return L"_";
  if (IsWindowsDeviceName(component)) component.insert(component.begin(), L'_');
  return component;
}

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
  std::wstring safeName = MakeSafePathComponent(name);
  const std::wstring safeExtension = ReplaceUnsafe(extension, kMaxExtensionBytes);
  const std::wstring suffix = safeExtension.empty() ? std::wstring() : L"." + safeExtension;
  // The whole name as Windows file systems take it: "nul.txt_1.eml" is a device there, and
  // a name without an extension may not end in a dot or a space.
  if (suffix.empty()) safeName = WindowsSafeComponent(safeName);
  else if (IsWindowsDeviceName(safeName)) safeName.insert(safeName.begin(), L'_');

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

bool CreateUnnamedOutputFile(const std::string& baseFolder, PendingOutputFile& file) {
  file = PendingOutputFile();
  // Named later through /proc/self/fd, so only where that is there to name it by.
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  if (!procFds) {
    errno = EOPNOTSUPP;
    return false;
  }
  file.fd = ::open(baseFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  return file.fd >= 0;
}

bool CreatePendingOutputFile(const std::string& baseFolder, PendingOutputFile& file) {
  if (CreateUnnamedOutputFile(baseFolder, file)) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  static std::atomic<uint64_t> counter{0};
  for (int tries = 0; tries < 1000; ++tries) {
    std::string path = baseFolder;
    AppendWidePathComponent(path, L".corvane-" + std::to_wstring(::getpid()) + L"-" +
                                      std::to_wstring(counter.fetch_add(1)) + L".part");
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file.fd >= 0) {
      file.tempPath = std::move(path);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool PlacePendingOutputFile(PendingOutputFile& file, const std::string& path) {
  int r;
  if (file.tempPath.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    r = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    // Never over a name in use: a rename that refuses to replace, else a link (which never
    // replaces) and the temporary name's removal.
    r = ::renameat2(AT_FDCWD, file.tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      r = ::link(file.tempPath.c_str(), path.c_str());
      if (r == 0) ::unlink(file.tempPath.c_str());
    }
  }
  if (r != 0) return false;
  file.tempPath.clear();
  return true;
}

std::string PublishPendingOutputFile(PendingOutputFile& file, const std::string& baseFolder,
                                     const std::wstring& name, const std::wstring& extension) {
  int error = 0;
  const std::string path = FirstFreeOutputPath(baseFolder, name, extension, [&](const std::string& candidate) {
    if (PlacePendingOutputFile(file, candidate)) return NameTry::kTaken;
    error = errno;
    return errno == EEXIST ? NameTry::kInUse : NameTry::kFailed;
  });
  if (path.empty()) {
    errno = error ? error : EIO;
    return {};
  }
  return path;
}

void DiscardPendingOutputFile(PendingOutputFile& file) {
  if (!file.tempPath.empty()) ::unlink(file.tempPath.c_str());
  file.tempPath.clear();
}

std::wstring MakeASCIIFileName(std::wstring text) {
  std::wstring result;
  // ASCII comes out of the transliteration as it went in (every code point checked): most
  // titles need not pay for ICU's rule matching.
  const bool ascii = std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<uint32_t>(c) < 0x80; });
  if (ascii) {
    result = std::move(text);
  } else if (std::wstring plain; AccentedLatinToASCII(text, plain)) {
    result = std::move(plain);  // the transliteration's very answer
  } else {
    // ICU's rules are slow beside the rest of a title's work, and titles repeat (a thread's
    // replies, a list's subjects): each thread remembers a few hundred short ones. A plain
    // per-thread cache: a title's name depends on the title alone.
    thread_local std::unordered_map<std::wstring, std::wstring> recent;
    auto known = recent.find(text);
    if (known != recent.end()) {
      result = known->second;
    } else {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(WStringToUTF8(text));
      const uint64_t hanRules = CoverHanCharacters(u);
      thread_local ThreadTransliterator toLatin(kToLatinID), toASCII(kLatinToASCIIID);
      bool made = false;
      if (icu::Transliterator* first = toLatin.For(hanRules)) {
        first->transliterate(u);
        std::string utf8;
        const std::wstring romanised = UTF8ToWString(UnicodeStringToUTF8(u, utf8));
        // Romanised Cyrillic, Greek, Chinese or kana mostly are ASCII and accented Latin
        // letters: the other steps' very answer without them.
        made = AccentedLatinToASCII(romanised, result);
        if (!made) {
          if (icu::Transliterator* others = toASCII.For(0)) {
            others->transliterate(u);
            utf8.clear();
            result = UTF8ToWString(UnicodeStringToUTF8(u, utf8));
            made = true;
          }
        }
      }
      if (made) {
        if (recent.size() >= 256) recent.clear();
        if (text.size() <= 256) recent.emplace(std::move(text), result);
      } else {
        result.clear();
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

namespace {

// The characters escaped (unless kept as a line's), and those kept in kKeepLines mode.
// The bidirectional controls (marks, embeddings, overrides, isolates) reorder what a terminal
// or viewer shows around them: a name could pass for another, so they are shown as escapes too.
bool IsBidiControl(uint32_t code) {
  return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}
bool IsEscapedCode(uint32_t code) {
  return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 ||
         IsBidiControl(code);
}
bool KeptAsLine(const std::wstring& text, size_t i) {
  const wchar_t c = text[i];
  return c == L'\n' || c == L'\t' || (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n');
}

}  // namespace

std::wstring EscapeControlCharacters(const std::wstring& name, ControlEscape mode) {
  std::wstring out;
  AppendEscaped(out, name, mode);
  return out;
}

namespace {
constexpr size_t kShortenedRun = 8;
}  // namespace

void AppendEscaped(std::wstring& out, const std::wstring& name, ControlEscape mode) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  const bool keepLines = mode == ControlEscape::kKeepLines;
  // Most texts (every log entry passes here) hold nothing to escape: the run of characters
  // that stay as they are is found first and copied whole.
  size_t clean = 0;
  while (clean < name.size() && !IsEscapedCode(static_cast<uint32_t>(name[clean]))) ++clean;
  if (clean == name.size()) {
    out += name;
    return;
  }
  out.reserve(out.size() + name.size() + 8);
  out.append(name, 0, clean);
  for (size_t i = clean; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const uint32_t code = static_cast<uint32_t>(c);
    if (keepLines && KeptAsLine(name, i)) {
      out += c;
      continue;
    }
    if (c == L'\n') {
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
    } else if (code == 0x2028 || code == 0x2029 || IsBidiControl(code)) {
      out += L"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
    } else {
      out += c;
      continue;
    }
    // A long run of one escaped character (the NUL padding a crash leaves) is written once,
    // with its count: the line stays one a reader can take in.
    size_t run = 1;
    while (i + run < name.size() && name[i + run] == c && !(keepLines && KeptAsLine(name, i + run))) ++run;
    if (run >= kShortenedRun) {
      out += L" (" + std::to_wstring(run) + L" times)";
      i += run - 1;
    }
  }
}

void AppendEscapedUTF8(std::string& out, const std::wstring& text, ControlEscape mode) {
  const bool keepLines = mode == ControlEscape::kKeepLines;
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t code = static_cast<uint32_t>(text[i]);
    if (code >= 0x20 && code < 0x7f) continue;
    if (keepLines && KeptAsLine(text, i)) continue;
    if (IsEscapedCode(code)) {
      out += WStringToUTF8(EscapeControlCharacters(text, mode));
      return;
    }
    ascii = false;
  }
  if (!ascii) {
    out += WStringToUTF8(text);
    return;
  }
  const size_t start = out.size();
  out.resize(start + text.size());
  char* p = out.data() + start;
  for (wchar_t c : text) *p++ = static_cast<char>(c);
}

std::string EscapeControlCharactersUTF8(const std::string& utf8Name, ControlEscape mode) {
  return WStringToUTF8(EscapeControlCharacters(UTF8ToWString(utf8Name), mode));
}

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when there is none.
size_t UTF8SequenceAt(const std::string& text, size_t at, uint32_t& code) {
  return ValidUTF8SequenceAt(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, code);
}

}  // namespace

std::string ShellQuotedPath(const std::string& path) {
  bool plain = true;
  for (size_t i = 0; i < path.size() && plain;) {
    uint32_t code = 0;
    const size_t length = UTF8SequenceAt(path, i, code);
    plain = length > 0 && !IsEscapedCode(code);
    i += length;
  }
  if (plain) return path;
  static const char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Letters of other scripts stay readable; a control, or a byte that is no UTF-8, is given
      // as its bytes, which paste back the same in any locale.
      uint32_t code = 0;
      const size_t length = UTF8SequenceAt(path, i, code);
      if (length > 1 && !IsEscapedCode(code)) {
        out.append(path, i, length);
        i += length - 1;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '\'';
  return out;
}

std::wstring PathStringToWString(const std::string& path) {
  if (path.empty()) return {};
  return UTF8ToWString(path);
}

}  // namespace CorvaneMIMEEngineCommon
