#include "convert/CompressedRTF.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "core/io/Coding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// The preset dictionary every LZFu stream starts from.
constexpr char kPresetDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kDictionarySize = sizeof(kPresetDictionary) - 1;
static_assert(kDictionarySize == 207, "the preset dictionary holds 207 bytes");

constexpr size_t kHeaderSize = 16;
constexpr uint32_t kTypeCompressed = 0x75465A4C;    // "LZFu"
constexpr uint32_t kTypeUncompressed = 0x414C454D;  // "MELA"
constexpr size_t kWindowMask = 0xFFF;
// Deeper nesting than this is skipped rather than parsed, so hostile RTF cannot exhaust the stack.
constexpr int kMaxGroupDepth = 64;

}  // namespace

uint32_t CompressedRTFCRC(const unsigned char* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;  // this format starts from 0 and applies no final inversion
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsEscapable(unsigned char c) { return c == '\\' || c == '{' || c == '}'; }

// Finds the \pict control word while bytes are written, so the RTF need not be scanned again.
class PictWordMatcher {
 public:
  explicit PictWordMatcher(std::vector<uint32_t>& positions) : positions_(positions) {}
  void Feed(unsigned char b, size_t offset) {
    static constexpr char kWord[] = "\\pict";
    if (matched_ == 5) {
      // Only a delimiter makes the word \pict; \pictwgoal and the like are other words.
      if (b == '\\' || b == '{' || IsSpace(b)) positions_.push_back(uint32_t(offset - 4));
      matched_ = b == '\\' ? 1 : 0;
    } else if (b == static_cast<unsigned char>(kWord[matched_])) {
      ++matched_;
    } else {
      matched_ = b == '\\' ? 1 : 0;
    }
  }

 private:
  std::vector<uint32_t>& positions_;
  int matched_ = 0;  // characters of "\pict" seen so far
};

void DecompressLZFu(const std::vector<unsigned char>& in, uint32_t rawSize, std::vector<unsigned char>& rtf,
                    std::vector<uint32_t>& positions) {
  // Every input byte expands to at most 8.5 output bytes (a control byte and eight references
  // of 17 bytes each), so a RAWSIZE beyond that only asks for memory that can never be filled.
  const uint64_t bodySize = in.size() - kHeaderSize;
  const uint64_t capacity = std::min<uint64_t>(rawSize, bodySize * 9);
  std::vector<unsigned char> out(kDictionarySize + size_t(capacity));
  std::memcpy(out.data(), kPresetDictionary, kDictionarySize);
  const size_t end = out.size();
  size_t w = kDictionarySize;
  size_t r = kHeaderSize;
  PictWordMatcher matcher(positions);
  auto put = [&](unsigned char b) {
    out[w] = b;
    matcher.Feed(b, w - kDictionarySize);
    ++w;
  };
  bool done = false;
  while (!done && w < end && r < in.size()) {
    const unsigned char control = in[r++];
    for (int bit = 0; bit < 8 && w < end; ++bit) {
      if ((control >> bit & 1) == 0) {
        if (r >= in.size()) {
          done = true;
          break;
        }
        put(in[r++]);
        continue;
      }
      if (r + 2 > in.size()) {
        done = true;
        break;
      }
      const size_t word = DecodeBigEndian(in.data() + r, 2);
      r += 2;
      const size_t offset = word >> 4;
      const size_t length = (word & 0xF) + 2;
      const size_t distance = (w - offset) & kWindowMask;
      // A reference to the write position itself marks the end; one before the start of the
      // buffer names window bytes that were never written.
      if (distance == 0 || distance > w) {
        done = true;
        break;
      }
      size_t src = w - distance;
      for (size_t k = 0; k < length && w < end; ++k) put(out[src++]);
    }
  }
  rtf.assign(out.begin() + kDictionarySize, out.begin() + w);
}

// One parsed RTF group.
struct RTFGroup {
  std::vector<std::unique_ptr<RTFGroup>> children;
  std::vector<std::pair<std::string, bool>> words;  // word with its parameter; true after "\*"
  size_t dataStart = 0;
  size_t dataLength = 0;
  size_t groupStart = 0;
  size_t groupLength = 0;
  bool binary = false;
};

// Reads one control word or symbol after its backslash: letters with an optional signed
// number (a following space belongs to the word), or one non-letter character.
std::string ReadControlWord(const std::vector<unsigned char>& rtf, size_t& pos) {
  const size_t n = rtf.size();
  const size_t start = pos;
  if (pos < n && IsAlpha(rtf[pos])) {
    while (pos < n && IsAlpha(rtf[pos])) ++pos;
    if (pos + 1 < n && rtf[pos] == '-' && IsDigit(rtf[pos + 1])) ++pos;
    while (pos < n && IsDigit(rtf[pos])) ++pos;
    std::string word(rtf.begin() + start, rtf.begin() + pos);
    if (pos < n && IsSpace(rtf[pos])) ++pos;
    return word;
  }
  if (pos < n && !IsEscapable(rtf[pos])) {
    // \'hh carries two hexadecimal digits.
    const size_t extra = rtf[pos] == '\'' ? std::min<size_t>(2, n - pos - 1) : 0;
    pos += 1 + extra;
    return std::string(rtf.begin() + start, rtf.begin() + pos);
  }
  return {};
}

// Reads the first control word of the group whose "{" is at `open`, with its "\*" flag.
std::string FirstControlWord(const std::vector<unsigned char>& rtf, size_t open) {
  size_t pos = open + 1;
  const size_t n = rtf.size();
  while (pos < n && IsSpace(rtf[pos])) ++pos;
  if (pos >= n || rtf[pos] != '\\') return {};
  ++pos;
  if (pos < n && rtf[pos] == '*') {
    ++pos;
    while (pos < n && IsSpace(rtf[pos])) ++pos;
    if (pos < n && rtf[pos] == '\\') ++pos;
  }
  return ReadControlWord(rtf, pos);
}

// Steps over the group whose "{" is at pos, without building it.
void SkipGroup(const std::vector<unsigned char>& rtf, size_t& pos) {
  int depth = 0;
  while (pos < rtf.size()) {
    const unsigned char c = rtf[pos++];
    if (c == '\\') {
      if (pos < rtf.size()) ++pos;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return;
    }
  }
}

// Parses the group whose "{" is at `open`; an unclosed group ends at the end of the RTF.
void ParseGroup(const std::vector<unsigned char>& rtf, size_t open, RTFGroup& group, size_t& pos, int depth) {
  const size_t n = rtf.size();
  group.groupStart = open;
  pos = open + 1;
  while (pos < n) {
    const unsigned char c = rtf[pos];
    if (IsSpace(c)) {
      ++pos;
    } else if (c == '\\' && !(pos + 1 < n && IsEscapable(rtf[pos + 1]))) {
      ++pos;
      while (pos < n && IsSpace(rtf[pos])) ++pos;
      bool starred = false;
      if (pos < n && rtf[pos] == '*') {
        starred = true;
        ++pos;
        while (pos < n && IsSpace(rtf[pos])) ++pos;
        if (pos < n && rtf[pos] == '\\') ++pos;
      }
      std::string word = ReadControlWord(rtf, pos);
      if (word.size() > 3 && word.compare(0, 3, "bin") == 0 &&
          std::all_of(word.begin() + 3, word.end(), [](char d) { return IsDigit(d); })) {
        // The data of \binN never reaches past the end of the RTF.
        uint64_t count = 0;
        for (size_t k = 3; k < word.size() && count <= n; ++k) count = count * 10 + uint64_t(word[k] - '0');
        group.dataStart = pos;
        group.dataLength = size_t(std::min<uint64_t>(count, n - pos));
        group.binary = true;
        pos += group.dataLength;
      } else if (!word.empty()) {
        group.words.emplace_back(std::move(word), starred);
      }
    } else if (c == '{') {
      if (depth >= kMaxGroupDepth) {
        SkipGroup(rtf, pos);
        continue;
      }
      auto child = std::make_unique<RTFGroup>();
      ParseGroup(rtf, pos, *child, pos, depth + 1);
      group.children.push_back(std::move(child));
    } else if (c == '}') {
      ++pos;
      group.groupLength = pos - open;
      return;
    } else {
      const size_t start = pos;
      while (pos < n) {
        const unsigned char d = rtf[pos];
        if (d == '{' || d == '}') break;
        if (d == '\\') {
          if (pos + 1 < n && IsEscapable(rtf[pos + 1])) {
            pos += 2;
            continue;
          }
          break;
        }
        ++pos;
      }
      group.dataStart = start;
      group.dataLength = pos - start;
      group.binary = false;
    }
  }
  group.groupLength = n - open;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void DescribePicture(const RTFGroup& pict, RTFPictureEntry& entry) {
  static const std::pair<const char*, const char*> kExtensions[] = {
      {"wmetafile", "wmf"}, {"pngblip", "png"},   {"jpegblip", "jpg"}, {"macpict", "pict"},
      {"emfblip", "emf"},   {"pmmetafile", "emf"}, {"dibitmap", "emf"},
  };
  for (const auto& [word, starred] : pict.words) {
    (void)starred;
    for (const auto& [key, extension] : kExtensions) {
      if (StartsWith(word, key)) entry.extension = extension;
    }
    if (StartsWith(word, "bliptag")) entry.blipTag = word.substr(7);
  }
  entry.dataStart = pict.dataStart;
  entry.dataLength = pict.dataLength;
  entry.binary = pict.binary;
}

std::string PictureName(const RTFPictureEntry& entry, const std::vector<RTFPictureObject>& objects) {
  auto taken = [&](const std::string& name) {
    return std::any_of(objects.begin(), objects.end(), [&](const RTFPictureObject& o) { return o.fileName == name; });
  };
  if (!entry.blipTag.empty()) return "Image " + entry.blipTag + "." + entry.extension;
  // Pictures without a tag are numbered so that each keeps its own attachment.
  for (size_t number = objects.size() + 1;; ++number) {
    std::string name = "Image " + std::to_string(number) + "." + entry.extension;
    if (!taken(name)) return name;
  }
}

}  // namespace

void DecompressRTF(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& rtf,
                   std::vector<RTFPictureEntry>& pictures) {
  rtf.clear();
  pictures.clear();
  if (compressed.size() < kHeaderSize) throw CompressedRTFError("Invalid compressed-RTF header");
  const unsigned char* header = compressed.data();
  const uint32_t compSize = DecodeFixed32(header);
  const uint32_t rawSize = DecodeFixed32(header + 4);
  const uint32_t compType = DecodeFixed32(header + 8);
  const uint32_t crc = DecodeFixed32(header + 12);
  if (uint64_t(compSize) != uint64_t(compressed.size()) - 4) throw CompressedRTFError("compressed-RTF data size mismatch");

  std::vector<uint32_t> positions;
  if (compType == kTypeCompressed) {
    if (CompressedRTFCRC(header + kHeaderSize, compressed.size() - kHeaderSize) != crc)
      throw CompressedRTFError("compressed-RTF CRC32 failed");
    DecompressLZFu(compressed, rawSize, rtf, positions);
  } else if (compType == kTypeUncompressed) {
    const size_t count = size_t(std::min<uint64_t>(rawSize, compressed.size() - kHeaderSize));
    rtf.assign(compressed.begin() + kHeaderSize, compressed.begin() + kHeaderSize + count);
  } else {
    return;
  }
  ExtractRTFPictures(rtf, positions, pictures);
}

void ExtractRTFPictures(const std::vector<unsigned char>& rtf, const std::vector<uint32_t>& positions,
                        std::vector<RTFPictureEntry>& pictures) {
  for (const uint32_t p : positions) {
    // The picture group is the group that \pict opens: "{" then (white space and) "\pict".
    if (p < 2 || p >= rtf.size() || rtf[p - 1] != '\\') continue;
    size_t open = p - 2;
    while (open > 0 && IsSpace(rtf[open])) --open;
    if (rtf[open] != '{') continue;

    RTFGroup pict;
    size_t end = 0;
    ParseGroup(rtf, open, pict, end, 1);
    if (pict.words.empty() || pict.words.front().first != "pict") continue;

    RTFPictureEntry entry;
    DescribePicture(pict, entry);
    entry.kind = RTFPictureEntry::Plain;
    entry.groupStart = pict.groupStart;
    entry.groupLength = pict.groupLength;

    // A \shppict or \nonshppict group whose first child is this picture is cut as a whole.
    size_t j = open;
    while (j > 0 && rtf[j - 1] != '{' && rtf[j - 1] != '}') --j;
    if (j > 0 && rtf[j - 1] == '{') {
      const size_t wrapperOpen = j - 1;
      const std::string first = FirstControlWord(rtf, wrapperOpen);
      if (first == "shppict" || first == "nonshppict") {
        RTFGroup wrapper;
        ParseGroup(rtf, wrapperOpen, wrapper, end, 1);
        if (!wrapper.children.empty() && wrapper.children.front()->groupStart == open) {
          entry.kind = first == "shppict" ? RTFPictureEntry::ShpPict : RTFPictureEntry::NonShpPict;
          entry.groupStart = wrapper.groupStart;
          entry.groupLength = wrapper.groupLength;
        }
      }
    }
    pictures.push_back(std::move(entry));
  }
}

void ReplaceRTFAttachmentPlaceholders(const std::vector<unsigned char>& rtf,
                                      const std::vector<RTFPictureEntry>& pictures,
                                      std::vector<unsigned char>& out, std::vector<RTFPictureObject>& objects) {
  out.clear();
  size_t cursor = 0;
  const size_t n = rtf.size();
  for (size_t i = 0; i < pictures.size(); ++i) {
    const RTFPictureEntry& entry = pictures[i];
    const size_t start = std::min(entry.groupStart, n);
    const size_t length = std::min(entry.groupLength, n - start);
    // Overlapping regions (a picture inside one already cut) are never copied backwards.
    if (start < cursor) continue;
    out.insert(out.end(), rtf.begin() + cursor, rtf.begin() + start);
    cursor = start + length;
    // The \nonshppict alternative of a \shppict picture only goes: the placeholder stands for both.
    if (entry.kind == RTFPictureEntry::NonShpPict && i > 0 && pictures[i - 1].kind == RTFPictureEntry::ShpPict) continue;

    const std::string name = PictureName(entry, objects);
    const bool known = std::any_of(objects.begin(), objects.end(),
                                   [&](const RTFPictureObject& o) { return o.fileName == name; });
    if (!known) {
      RTFPictureObject object;
      object.fileName = name;
      object.contentType = "application/" + entry.extension;
      const size_t dataStart = std::min(entry.dataStart, n);
      const size_t dataLength = std::min(entry.dataLength, n - dataStart);
      object.data.assign(rtf.begin() + dataStart, rtf.begin() + dataStart + dataLength);
      object.hexadecimal = !entry.binary;
      objects.push_back(std::move(object));
    }
    const std::string placeholder = "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}";
    out.insert(out.end(), placeholder.begin(), placeholder.end());
  }
  out.insert(out.end(), rtf.begin() + cursor, rtf.end());
}

}  // namespace CorvaneMIMEEngineCommon
