#include "convert/HeaderText.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "convert/LenientUTF8.h"
#include "convert/MailTextCodecs.h"
#include "core/io/GMimeStreamCVData.h"
#include "core/text/AsciiCase.h"
#include "core/text/Base64Digit.h"
#include "core/text/HexDigit.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool IsFoldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void AppendCodePoint(char32_t cp, std::string& out) {
  out += CorvaneStringUtilities::WStringToUTF8(std::wstring(1, static_cast<wchar_t>(cp)));
}

// Raw 8-bit text: well-formed UTF-8 as it is, any other byte as its Latin-1 character; NUL,
// which would end the text for C-string readers, as U+FFFD.
void AppendLenientUTF8(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Most header text is plain ASCII: copied a run at a time.
    std::size_t plain = i;
    while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) - 1u < 0x7Fu) ++plain;
    if (plain > i) {
      out.append(bytes.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = UTF8SequenceLength(bytes, i);
    if (c == 0) AppendCodePoint(0xFFFD, out);
    else if (c < 0x80 || n > 1) out.append(bytes.substr(i, n));
    else AppendCodePoint(c, out);
    i += n;
  }
}

// glibc loads the module of a charset when the first converter for it opens and unloads it
// when the last one closes. We convert with ICU, but GMime's parser still opens and closes a
// converter for every encoded word it decodes, so each message naming a legacy charset mapped
// and unmapped a shared library (a dlopen, a dlclose and a flush of every core's TLB each
// time). One converter kept open per charset label we meet keeps its module loaded for the run. Bounded: a file naming many labels pins the first few.
void KeepCharsetModuleLoaded(const std::string& label) {
  constexpr std::size_t kMostLabels = 64;
  if (label.empty() || label.size() > 40 || label == "utf-8") return;
  // Only what a charset's name is made of reaches glibc's name parser.
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':')) return;
  // Each thread remembers the labels it has seen, so the shared set is asked once per label: a
  // plain per-thread cache, since which modules stay loaded changes no text.
  thread_local std::set<std::string> seen;
  if (seen.size() >= kMostLabels || !seen.insert(label).second) return;
  static std::mutex mutex;
  // Never closed nor destroyed: each handle only holds its module, for the whole process.
  static auto& kept = *new std::map<std::string, iconv_t>;
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= kMostLabels || kept.count(label)) return;
  // Through GMime's names, which are the ones its parser opens ("gb2312" is GBK to it); its
  // table of names is made when it starts (done already wherever its parser runs).
  InitializeGMime();
  kept.emplace(label, g_mime_iconv_open("UTF-8", label.c_str()));  // (iconv_t)-1 when unknown
}

// The charset label without an RFC 2231 language ("utf-8*en"), lower case; the labels read as
// windows-1252 (core/text/TextEncoding.h) as "us-ascii" or "windows-1252".
std::string CharsetLabel(std::string_view label) {
  std::string out = AsciiLower(std::string(label.substr(0, label.find('*'))));
  KeepCharsetModuleLoaded(out);
  if (CorvaneStringUtilities::IsUSASCIILabel(out)) return "us-ascii";
  if (CorvaneStringUtilities::IsWindows1252Label(out)) return "windows-1252";
  return out;
}

// ISO 2022's final bytes of an escape sequence: anything else (a line end after "ESC (") is
// no designation, and the decoder must see it as the error it is.
bool IsFinalByte(char c) { return c >= 0x30 && c <= 0x7E; }

// Length of an ISO 2022 designation of the G0 set at s[i] (ESC ( F, ESC $ F, ESC $ ( F), or 0.
std::size_t G0DesignationLength(std::string_view s, std::size_t i) {
  if (s[i] != '\x1B' || i + 2 >= s.size()) return 0;
  if (s[i + 1] == '(') return IsFinalByte(s[i + 2]) ? 3 : 0;
  if (s[i + 1] != '$') return 0;
  if (s[i + 2] != '(') return IsFinalByte(s[i + 2]) ? 3 : 0;
  return i + 3 < s.size() && IsFinalByte(s[i + 3]) ? 4 : 0;
}

// The bytes of a stateful ISO 2022 charset without the designations that another follows at
// once: adjacent encoded words each end by shifting back to ASCII and the next starts by
// shifting out again, and a decoder that reads such back-to-back shifts as an error (as the
// WHATWG decoder of ISO-2022-JP does) would put U+FFFD between the words.
std::string WithoutRedundantDesignations(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = G0DesignationLength(bytes, i);
    if (n && i + n < bytes.size() && G0DesignationLength(bytes, i + n)) {
      i += n;  // the next designation replaces this one before any character
      continue;
    }
    const std::size_t step = n ? n : 1;
    out.append(bytes.substr(i, step));
    i += step;
  }
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const std::string& charset) {
  if (charset.empty()) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

bool IsKnownCharset(const std::string& charset) { return OpenConverter(charset) != nullptr; }

// The bytes in a charset ICU decodes (not one of the windows-1252 labels) as UTF-16; invalid
// bytes become U+FFFD. False for a charset ICU does not know.
bool CharsetToUnicode(const std::string& charset, std::string_view bytes, icu::UnicodeString& text) {
  ConverterPtr converter = OpenConverter(charset);
  if (!converter) return false;
  std::string stateless;
  if (charset.compare(0, 9, "iso-2022-") == 0 || charset.compare(0, 9, "csiso2022") == 0) {
    stateless = WithoutRedundantDesignations(bytes);
    bytes = stateless;
  }
  UErrorCode status = U_ZERO_ERROR;
  text = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  return !U_FAILURE(status);
}

// The bytes in that charset as UTF-8; invalid bytes become U+FFFD, and so does NUL unless kept.
// False for an unknown charset.
bool CharsetToUTF8(const std::string& charset, std::string_view bytes, std::string& out, bool keepNul = false) {
  std::string utf8;
  if (charset == "us-ascii") {
    utf8 = CorvaneStringUtilities::UTF8OrWindows1252ToUTF8(bytes);
  } else if (charset == "windows-1252") {
    utf8 = CorvaneStringUtilities::Windows1252ToUTF8(bytes);
  } else {
    icu::UnicodeString text;
    if (!CharsetToUnicode(charset, bytes, text)) return false;
    text.toUTF8String(utf8);
  }
  if (keepNul) {
    if (out.empty()) out = std::move(utf8);
    else out += utf8;
    return true;
  }
  for (char c : utf8) {
    if (c == '\0') out += "\xEF\xBF\xBD";  // NUL would end the text for C-string readers
    else out += c;
  }
  return true;
}

}  // namespace

bool CharsetTextToUTF8(std::string_view label, std::string_view bytes, std::string& out) {
  return CharsetToUTF8(CharsetLabel(label), bytes, out, true);
}

bool CharsetTextToUTF16LE(std::string_view label, std::string_view bytes, bool crlf, cvpst::utf16le_text& out,
                          bool* nulReplaced) {
  const std::string charset = CharsetLabel(label);
  if (charset == "us-ascii" || charset == "windows-1252") return false;
  icu::UnicodeString text;
  if (!CharsetToUnicode(charset, bytes, text)) return false;
  out = UTF16UnitsToUTF16LE(text.getBuffer(), static_cast<size_t>(text.length()), crlf, nulReplaced);
  return true;
}

namespace {

// Base64 with or without padding; false for characters outside the alphabet, text after the
// padding, or a dangling sixth of a byte.
bool DecodeBase64Word(std::string_view text, std::string& out) {
  uint32_t bits = 0;
  int count = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = Base64DigitValue(text[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  if (count == 1) return false;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return true;
}

// RFC 2047 Q: '_' is a space, "=XX" a byte; an '=' without two hexadecimal digits is broken.
bool DecodeQWord(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexDigitValue(static_cast<unsigned char>(text[i + 1])), lo = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// One piece of a header value: plain text, an encoded word that decodes (its charset and bytes),
// or the form of one that does not (unknown charset, broken encoding), which reads as text.
enum class PieceKind { kText, kWord, kBroken };
struct Piece {
  PieceKind kind = PieceKind::kText;
  std::string_view raw;
  std::string charset;
  std::string bytes;
};

// Length of an "=?charset?X?text?=" form at s[i], or 0. The text may hold spaces (seen in the
// wild) but not the end of a line.
std::size_t EncodedWordLength(std::string_view s, std::size_t i, std::string_view& charset, char& encoding,
                              std::string_view& text) {
  if (s.compare(i, 2, "=?") != 0) return 0;
  std::size_t p = i + 2;
  const std::size_t charsetStart = p;
  while (p < s.size() && s[p] != '?' && !IsFoldSpace(s[p])) ++p;
  if (p + 2 >= s.size() || s[p] != '?' || s[p + 2] != '?') return 0;
  charset = s.substr(charsetStart, p - charsetStart);
  encoding = s[p + 1];
  const std::size_t textStart = p + 3;
  const std::size_t end = s.find("?=", textStart);
  if (end == std::string_view::npos) return 0;
  text = s.substr(textStart, end - textStart);
  if (text.find_first_of("\r\n") != std::string_view::npos) return 0;
  return end + 2 - i;
}

std::vector<Piece> SplitPieces(std::string_view s) {
  std::vector<Piece> pieces;
  std::size_t textStart = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::string_view charset, text;
    char encoding = 0;
    const std::size_t length = EncodedWordLength(s, i, charset, encoding, text);
    if (length == 0) {
      ++i;
      continue;
    }
    Piece piece;
    piece.kind = PieceKind::kWord;
    piece.raw = s.substr(i, length);
    piece.charset = CharsetLabel(charset);
    bool decoded = false;
    if (encoding == 'B' || encoding == 'b') decoded = DecodeBase64Word(text, piece.bytes);
    else if (encoding == 'Q' || encoding == 'q') decoded = DecodeQWord(text, piece.bytes);
    if (!decoded || !IsKnownCharset(piece.charset)) piece.kind = PieceKind::kBroken;
    if (i > textStart) pieces.push_back(Piece{PieceKind::kText, s.substr(textStart, i - textStart), {}, {}});
    pieces.push_back(std::move(piece));
    i += length;
    textStart = i;
  }
  if (textStart < s.size()) pieces.push_back(Piece{PieceKind::kText, s.substr(textStart), {}, {}});
  return pieces;
}

bool OnlyFoldSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsFoldSpace); }

// Walks the pieces as DecodeHeaderText describes: `text` receives plain text, `run` each run of
// adjacent words as its decoded UTF-8.
template <typename TextFn, typename RunFn>
void WalkRuns(const std::vector<Piece>& pieces, TextFn text, RunFn run) {
  std::string decoded, pendingCharset, pendingBytes;
  bool inRun = false;
  auto flushCharset = [&] {
    if (!pendingBytes.empty() && !CharsetToUTF8(pendingCharset, pendingBytes, decoded))
      AppendLenientUTF8(pendingBytes, decoded);
    pendingBytes.clear();
  };
  auto endRun = [&] {
    if (!inRun) return;
    flushCharset();
    run(decoded);
    decoded.clear();
    inRun = false;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    if (piece.kind != PieceKind::kWord) {
      // White space between two words belongs to neither.
      if (inRun && k + 1 < pieces.size() && pieces[k + 1].kind == PieceKind::kWord && OnlyFoldSpace(piece.raw))
        continue;
      endRun();
      text(piece.raw);
      continue;
    }
    if (inRun && piece.charset != pendingCharset) flushCharset();
    inRun = true;
    pendingCharset = piece.charset;
    pendingBytes += piece.bytes;
  }
  endRun();
}

std::string Unfold(std::string_view raw) {
  // Most values are one line: copied whole.
  if (raw.empty()) return {};
  if (!std::memchr(raw.data(), '\n', raw.size()) && !std::memchr(raw.data(), '\r', raw.size())) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigitValue(static_cast<unsigned char>(s[i + 1])), lo = HexDigitValue(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsFoldSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsFoldSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One name=value item as written: its attribute split into name, section and '*' mark.
struct RawParameter {
  std::string name;
  int section = -1;  // -1 without a section number
  bool extended = false;
  std::string value;
};

std::vector<RawParameter> SplitParameters(std::string_view s) {
  std::vector<RawParameter> out;
  std::size_t i = 0;
  // Skip the first item (type/subtype or disposition), minding quoted text.
  bool quoted = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == '\\' && quoted) ++i;
    else if (s[i] == ';' && !quoted) break;
  }
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ';' || IsFoldSpace(s[i]))) ++i;
    const std::size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    if (i >= s.size() || s[i] != '=') continue;  // no value: skipped
    std::string attribute = AsciiLower(std::string(Trim(s.substr(nameStart, i - nameStart))));
    ++i;
    while (i < s.size() && IsFoldSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      while (i < s.size() && s[i] != ';') ++i;  // anything after the closing quote is dropped
    } else {
      const std::size_t valueStart = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(Trim(s.substr(valueStart, i - valueStart)));
    }
    RawParameter p;
    p.value = std::move(value);
    if (!attribute.empty() && attribute.back() == '*') {
      p.extended = true;
      attribute.pop_back();
    }
    const std::size_t star = attribute.find('*');
    if (star != std::string::npos) {
      const std::string digits = attribute.substr(star + 1);
      // ASCII digits only, whatever the locale or the sign of a byte above 0x7F.
      const bool numbered = !digits.empty() && digits.size() <= 6 &&
                            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (numbered) {
        p.section = std::stoi(digits);
        attribute.resize(star);
      }
    }
    p.name = std::move(attribute);
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

// The RFC 2231 value of one parameter's sections (sorted by number; an unnumbered extended
// value is section 0).
std::string JoinSections(std::vector<const RawParameter*> sections) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const RawParameter* a, const RawParameter* b) { return a->section < b->section; });
  std::string charset, bytes;
  bool first = true;
  for (const RawParameter* p : sections) {
    std::string_view value = p->value;
    if (p->extended && first) {
      const std::size_t q1 = value.find('\'');
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = CharsetLabel(value.substr(0, q1));
        value.remove_prefix(q2 + 1);
      }
    }
    first = false;
    bytes += p->extended ? PercentDecode(value) : std::string(value);
  }
  std::string out;
  if (charset.empty() || !CharsetToUTF8(charset, bytes, out)) {
    out.clear();
    AppendLenientUTF8(bytes, out);
  }
  return out;
}

}  // namespace

std::string DecodeHeaderText(std::string_view raw, bool* unknownCharset) {
  const std::string unfolded = Unfold(raw);
  std::string out;
  // Without the start of an encoded word the whole is one piece of plain text.
  if (unfolded.find("=?") == std::string::npos) {
    AppendLenientUTF8(unfolded, out);
  } else {
    const std::vector<Piece> pieces = SplitPieces(unfolded);
    WalkRuns(
        pieces, [&](std::string_view text) { AppendLenientUTF8(text, out); },
        [&](const std::string& decoded) { out += decoded; });
    if (unknownCharset)
      for (const Piece& piece : pieces)
        if (piece.kind == PieceKind::kBroken && !piece.charset.empty() && !IsKnownCharset(piece.charset))
          *unknownCharset = true;
  }
  return out;
}

std::wstring DecodeHeaderTextWide(std::string_view raw) {
  return CorvaneStringUtilities::UTF8ToWString(DecodeHeaderText(raw));
}

std::string JoinEncodedWordRuns(std::string_view raw) {
  std::string unfolded = Unfold(raw);
  if (unfolded.find("=?") == std::string::npos) return unfolded;  // no word to join
  const std::vector<Piece> pieces = SplitPieces(unfolded);
  std::string out;
  for (std::size_t k = 0; k < pieces.size();) {
    if (pieces[k].kind == PieceKind::kText) {
      out.append(pieces[k].raw);
      ++k;
      continue;
    }
    // A group: words and word forms that do not decode, apart by white space only. Those that
    // do not decode go into the word too, or GMime would decode them its own way.
    std::size_t last = k;
    for (std::size_t j = k + 1; j < pieces.size(); ++j) {
      if (pieces[j].kind != PieceKind::kText) last = j;
      else if (!OnlyFoldSpace(pieces[j].raw)) break;
    }
    const char* begin = pieces[k].raw.data();
    const char* end = pieces[last].raw.data() + pieces[last].raw.size();
    const std::string decoded = DecodeHeaderText(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    // An empty group stays a word, so the text on either side does not run together.
    out += "=?UTF-8?B?";
    out += EncodeBase64(decoded.data(), decoded.size());
    out += "?=";
    k = last + 1;
  }
  return out;
}

std::vector<HeaderParameter> ParseHeaderParameters(std::string_view raw) {
  const std::string unfolded = Unfold(raw);
  const std::vector<RawParameter> items = SplitParameters(unfolded);
  std::vector<HeaderParameter> out;
  std::vector<std::string> order;
  std::map<std::string, std::vector<const RawParameter*>> plain, extended;
  for (const RawParameter& p : items) {
    if (!plain.count(p.name) && !extended.count(p.name)) order.push_back(p.name);
    (p.extended || p.section >= 0 ? extended : plain)[p.name].push_back(&p);
  }
  for (const std::string& name : order) {
    auto ext = extended.find(name);
    if (ext != extended.end()) out.push_back({name, JoinSections(ext->second)});
    else out.push_back({name, DecodeHeaderText(plain[name].front()->value)});
  }
  return out;
}

bool FindHeaderParameter(std::string_view raw, std::string_view name, std::string& value) {
  const std::string wanted = AsciiLower(std::string(name));
  for (HeaderParameter& p : ParseHeaderParameters(raw))
    if (p.name == wanted) {
      value = std::move(p.value);
      return true;
    }
  return false;
}

}  // namespace CorvaneMIMEEngineCommon
