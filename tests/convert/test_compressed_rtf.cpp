/*
 * Builds compressed-RTF streams byte by byte and checks the text, the picture positions and the
 * attachment placeholders that come out of them. A stream is a 16-byte header of four
 * little-endian numbers (size, raw size, type, CRC) and a body. LZFuStream turns tokens into a
 * body and fills in a correct size and CRC, so that tests of a damaged body get past the header
 * checks. Replace runs the whole path: encode, decompress while collecting picture positions, then
 * put placeholders where the pictures were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/CompressedRTF.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

using Bytes = std::vector<unsigned char>;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One token of a hand-made LZFu stream: a literal byte, or a copy of `length` bytes starting
// `distance` bytes before the write position.
struct Token {
  unsigned char literal = 0;
  size_t distance = 0;
  // 0 marks a literal. Copies must be 2 to 17 bytes long, because the stream holds length - 2 in
  // four bits.
  size_t length = 0;
};

std::vector<Token> Literals(const std::string& s) {
  std::vector<Token> tokens;
  for (unsigned char c : s) tokens.push_back({c, 0, 0});
  return tokens;
}

// A complete stream (header with a correct size and CRC) from tokens; the window position of
// the first written byte is 207, after the preset dictionary. The end marker is a reference to
// the write position itself.
Bytes LZFuStream(std::vector<Token> tokens, uint32_t rawSize, bool endMarker = true) {
  if (endMarker) tokens.push_back({0, 0, 2});
  Bytes body;
  size_t w = 207;
  for (size_t i = 0; i < tokens.size(); i += 8) {
    // The control byte comes before its eight tokens but is known only after them, so a zero is
    // written first and its bits are set later. An index is kept, as push_back may move the bytes.
    const size_t controlAt = body.size();
    body.push_back(0);
    for (size_t k = 0; k < 8 && i + k < tokens.size(); ++k) {
      const Token& t = tokens[i + k];
      if (t.length == 0) {
        body.push_back(t.literal);
        ++w;
      } else {
        body[controlAt] |= static_cast<unsigned char>(1u << k);
        // A reference is 12 bits of window position and 4 bits of length - 2, high byte first,
        // unlike the header. With w = 227, distance 10 and length 3 this is 217 << 4 | 1 = 0xD91,
        // the bytes 0D 91.
        const unsigned word = unsigned(((w - t.distance) & 0xFFF) << 4 | (t.length - 2));
        body.push_back(static_cast<unsigned char>(word >> 8));
        body.push_back(static_cast<unsigned char>(word & 0xFF));
        w += t.length;
      }
    }
  }
  Bytes stream;
  // The size field counts the body and the 12 header bytes behind it, so it is 4 less than the
  // whole stream. The CRC further down covers the body alone.
  PutLE32(stream, uint32_t(body.size() + 12));
  PutLE32(stream, rawSize);
  PutLE32(stream, 0x75465A4C);
  PutLE32(stream, CompressedRTFCRC(body.data(), body.size()));
  stream.insert(stream.end(), body.begin(), body.end());
  return stream;
}

Bytes LZFuOf(const std::string& rtf) { return LZFuStream(Literals(rtf), uint32_t(rtf.size())); }

// The two example streams published with the compressed RTF format.
const Bytes kSimpleExample = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5,
                              0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42,
                              0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0,
                              0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
// In the body, the control byte 41 has bits 0 and 6 set. Reference 00 04 copies 6 bytes from
// position 0, the "{\rtf1" of the preset dictionary; a space and WXYZ bring the position to 207 +
// 11 = 218. Reference 0D 6E then copies 16 bytes from position 214, only 4 of which exist when the
// copy starts, so it has to run byte by byte. After "}" the position is 235, and 0E B0 names 235
// itself: the end.
const Bytes kOverlapExample = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
                               0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};

TEST(CompressedRTF, PublishedExamplesDecodeExactly) {
  const struct {
    const Bytes* stream;
    std::string rtf;
  } cases[] = {
      {&kSimpleExample, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
      // A reference that overlaps its own output repeats the four letters.
      {&kOverlapExample, "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
  };
  for (const auto& c : cases) {
    Bytes rtf;
    std::vector<RTFPictureEntry> pictures;
    DecompressRTF(*c.stream, rtf, pictures);
    EXPECT_EQ(Text(rtf), c.rtf);
    EXPECT_TRUE(pictures.empty());
  }
}

TEST(CompressedRTF, DamagedHeadersRaiseTheirTexts) {
  Bytes shortStream(kSimpleExample.begin(), kSimpleExample.begin() + 15);
  Bytes sizeTooLarge = kSimpleExample;
  sizeTooLarge[0] += 1;
  Bytes sizeTooSmall = kSimpleExample;
  sizeTooSmall[0] -= 1;
  Bytes sizeWrapped = kSimpleExample;  // 0xFFFFFFFF + 5 must not wrap round to the stream size
  sizeWrapped[0] = sizeWrapped[1] = sizeWrapped[2] = sizeWrapped[3] = 0xFF;
  Bytes flipped = kSimpleExample;
  flipped[20] ^= 0x01;
  Bytes lastFlipped = kSimpleExample;
  // The last byte is part of the end marker 0F A0 and adds no text, but the CRC has to cover it as
  // well.
  lastFlipped.back() ^= 0x80;
  const struct {
    const char* name;
    Bytes stream;
    std::string text;
  } cases[] = {
      {"empty", {}, "Invalid compressed-RTF header"},
      {"15 bytes", shortStream, "Invalid compressed-RTF header"},
      {"size one too large", sizeTooLarge, "compressed-RTF data size mismatch"},
      {"size one too small", sizeTooSmall, "compressed-RTF data size mismatch"},
      {"size all ones", sizeWrapped, "compressed-RTF data size mismatch"},
      {"byte after header flipped", flipped, "compressed-RTF CRC32 failed"},
      {"last byte flipped", lastFlipped, "compressed-RTF CRC32 failed"},
  };
  for (const auto& c : cases) {
    // Starts with a byte in it, so the emptiness check after the exception shows that old content
    // was cleared.
    Bytes rtf{'x'};
    std::vector<RTFPictureEntry> pictures;
    try {
      DecompressRTF(c.stream, rtf, pictures);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const CompressedRTFError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
    EXPECT_TRUE(rtf.empty()) << c.name;
  }
}

Bytes Stream(uint32_t rawSize, uint32_t type, uint32_t crc, const std::string& body) {
  Bytes s;
  PutLE32(s, uint32_t(body.size() + 12));
  PutLE32(s, rawSize);
  PutLE32(s, type);
  PutLE32(s, crc);
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

TEST(CompressedRTF, UncompressedAndUnknownTypes) {
  // For an uncompressed body RAWSIZE can only shorten the text: 6 leaves "{\rtf1", while
  // 0xFFFFFFFF gives just the bytes that are there. An unknown type gives empty text and no
  // exception.
  const std::string body = "{\\rtf1 plain {\\pict\\pngblip 00}}";
  const struct {
    const char* name;
    Bytes stream;
    std::string rtf;
  } cases[] = {
      {"MELA, CRC 0", Stream(uint32_t(body.size()), 0x414C454D, 0, body), body},
      // The CRC is not checked for uncompressed streams.
      {"MELA, any CRC", Stream(uint32_t(body.size()), 0x414C454D, 0x12345678, body), body},
      {"MELA shorter than RAWSIZE", Stream(0xFFFFFFFF, 0x414C454D, 0, body), body},
      {"MELA longer than RAWSIZE", Stream(6, 0x414C454D, 0, body), body.substr(0, 6)},
      {"unknown type", Stream(uint32_t(body.size()), 0x58585858, 0, body), ""},
  };
  for (const auto& c : cases) {
    Bytes rtf;
    std::vector<RTFPictureEntry> pictures;
    DecompressRTF(c.stream, rtf, pictures);
    EXPECT_EQ(Text(rtf), c.rtf) << c.name;
  }
}

TEST(CompressedRTF, DamagedLZFuDataStopsWithTheTextSoFar) {
  const std::string rtf = "{\\rtf1 hello}";
  Bytes noEndMarker = LZFuStream(Literals(rtf), uint32_t(rtf.size()) + 50, false);
  std::vector<Token> unwritten = Literals("{\\rtf1 ab");
  // The write position is 207 + 9 = 216 here, and 216 - 400 wraps in the 4096-byte window to 3912,
  // which nothing has filled. Decoding stops there, so the c behind it must not appear.
  unwritten.push_back({0, 400, 5});  // reaches before the start of the window
  unwritten.push_back({'c', 0, 0});
  std::vector<Token> cutReference = Literals("{\\rtf1 ab");
  cutReference.push_back({0, 2, 4});
  Bytes truncated = LZFuStream(cutReference, 100, false);
  truncated.pop_back();  // the reference loses its second byte; fix size and CRC
  const uint32_t crc = CompressedRTFCRC(truncated.data() + 16, truncated.size() - 16);
  for (int i = 0; i < 4; ++i) {
    // The stream is now 28 bytes long, so the size field becomes 24. With the old size or CRC the
    // header checks would throw before the cut reference is reached.
    truncated[i] = static_cast<unsigned char>((truncated.size() - 4) >> (8 * i));
    truncated[12 + i] = static_cast<unsigned char>(crc >> (8 * i));
  }
  const struct {
    const char* name;
    Bytes stream;
    std::string rtf;
  } cases[] = {
      {"input ends before RAWSIZE", noEndMarker, rtf},
      {"RAWSIZE far beyond what the input can hold", LZFuStream(Literals(rtf), 0xFFFFFFFF), rtf},
      {"reference to bytes never written", LZFuStream(unwritten, 100), "{\\rtf1 ab"},
      {"reference cut by the end of the input", truncated, "{\\rtf1 ab"},
      {"RAWSIZE shorter than the text", LZFuStream(Literals(rtf), 5), rtf.substr(0, 5)},
      {"RAWSIZE 0", LZFuStream(Literals(rtf), 0), ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::vector<RTFPictureEntry> pictures;
    DecompressRTF(c.stream, out, pictures);
    EXPECT_EQ(Text(out), c.rtf) << c.name;
  }
}

std::string Decompressed(const Bytes& stream, std::vector<RTFPictureEntry>& pictures) {
  Bytes rtf;
  DecompressRTF(stream, rtf, pictures);
  return Text(rtf);
}

TEST(CompressedRTF, PictWordIsFoundInLiteralsAndCopiesOnly) {
  // "{\pict " is written, then "{\pi" and a copy of "ct " from the first word.
  std::vector<Token> split = Literals("{\\rtf1{\\pict 00}{\\pi");
  // The copy reaches back to "ct " of the first group, so the second \pict is made partly of
  // literals and partly of a copy, and the search has to see it across that boundary.
  split.push_back({0, 10, 3});
  split.push_back({'1', 0, 0});
  split.push_back({'}', 0, 0});
  split.push_back({'}', 0, 0});
  std::vector<RTFPictureEntry> pictures;
  const std::string rtf = Decompressed(LZFuStream(split, 100), pictures);
  ASSERT_EQ(rtf, "{\\rtf1{\\pict 00}{\\pict 1}}");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(rtf.substr(pictures[1].dataStart, pictures[1].dataLength), "1");

  const struct {
    const char* rtf;
    // A picture needs \pict as a whole word followed by a space, a line break, a backslash or an
    // opening brace; longer words that begin with it, such as \pictwgoal, do not count.
    size_t count;
  } words[] = {
      {"{\\rtf1{\\pictwgoal100 x}}", 0},
      {"{\\rtf1{\\picture x}}", 0},
      {"{\\rtf1{\\pict\\picw10 ab}}", 1},
      {"{\\rtf1{\\pict{\\*\\blipuid 1}ab}}", 1},
      {"{\\rtf1{\\pict\r\nab}}", 1},
      {"{\\rtf1{\\pict}}", 0},  // "}" does not end the word as a picture start
  };
  for (const auto& w : words) {
    pictures.clear();
    Decompressed(LZFuOf(w.rtf), pictures);
    EXPECT_EQ(pictures.size(), w.count) << w.rtf;
  }
}

struct Replaced {
  std::string rtf;
  std::vector<RTFPictureObject> objects;
};

// The entries hold offsets into the decompressed text, so rtf and pictures have to come from the
// same DecompressRTF call.
Replaced Replace(const std::string& source) {
  std::vector<RTFPictureEntry> pictures;
  Bytes rtf;
  DecompressRTF(LZFuOf(source), rtf, pictures);
  Replaced r;
  Bytes out;
  ReplaceRTFAttachmentPlaceholders(rtf, pictures, out, r.objects);
  r.rtf = Text(out);
  return r;
}

std::string Placeholder(const std::string& name) { return "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}"; }

TEST(CompressedRTF, ShapePictureAndItsAlternativeBecomeOnePlaceholder) {
  const std::string shp = "{\\*\\shppict{\\pict{\\*\\picprop x}\\picw10\\pngblip\\bliptag-77 89504e47\r\n0d0a}}";
  const std::string nonshp = "{\\nonshppict{\\pict\\picw10\\wmetafile8 0100090000}}";
  const Replaced r = Replace("{\\rtf1 before " + shp + nonshp + " after}");
  EXPECT_EQ(r.rtf, "{\\rtf1 before " + Placeholder("Image -77.png") + " after}");
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].fileName, "Image -77.png");
  EXPECT_EQ(r.objects[0].contentType, "application/png");
  // Hexadecimal data is handed over as it stands in the text, line break included; the flag below
  // tells the receiver that it still has to be decoded.
  EXPECT_EQ(Text(r.objects[0].data), "89504e47\r\n0d0a");
  EXPECT_TRUE(r.objects[0].hexadecimal);

  // With a line break between the two groups, each group is still cut by its own extent.
  const Replaced spaced = Replace("{\\rtf1 " + shp + "\r\n" + nonshp + "}");
  EXPECT_EQ(spaced.rtf, "{\\rtf1 " + Placeholder("Image -77.png") + "\r\n}");
  EXPECT_EQ(spaced.objects.size(), 1u);
}

TEST(CompressedRTF, PictureNamesAndPlaceholders) {
  const auto shp = [](const std::string& words, const std::string& data) {
    return "{\\*\\shppict{\\pict" + words + " " + data + "}}";
  };
  const struct {
    const char* name;
    std::string rtf;
    std::string expected;
    std::vector<std::string> objects;
  } cases[] = {
      {"same tag twice: one object, two placeholders",
       "{\\rtf1 " + shp("\\jpegblip\\bliptag5", "ffd8") + "x" + shp("\\jpegblip\\bliptag5", "ffd8") + "}",
       "{\\rtf1 " + Placeholder("Image 5.jpg") + "x" + Placeholder("Image 5.jpg") + "}",
       {"Image 5.jpg"}},
      {"pictures without tags are numbered",
       "{\\rtf1 " + shp("\\pngblip", "01") + shp("\\pngblip", "02") + "}",
       "{\\rtf1 " + Placeholder("Image 1.png") + Placeholder("Image 2.png") + "}",
       {"Image 1.png", "Image 2.png"}},
      {"plain picture group after a closed group",
       "{\\rtf1{\\b x}{\\pict\\emfblip\\bliptag9 0100}}",
       "{\\rtf1{\\b x}" + Placeholder("Image 9.emf") + "}",
       {"Image 9.emf"}},
      {"last extension word wins; macpict",
       "{\\rtf1 {\\pict\\wmetafile8\\macpict\\bliptag1 00}}",
       "{\\rtf1 " + Placeholder("Image 1.pict") + "}",
       {"Image 1.pict"}},
      {"picture not the first group of its wrapper is cut alone",
       "{\\rtf1{\\*\\shppict{\\*\\blipuid 12}{\\pict\\pngblip\\bliptag3 00}}}",
       "{\\rtf1{\\*\\shppict{\\*\\blipuid 12}" + Placeholder("Image 3.png") + "}}",
       {"Image 3.png"}},
      {"a lone alternative picture keeps its placeholder",
       "{\\rtf1{\\nonshppict{\\pict\\dibitmap0\\bliptag4 00}}}",
       "{\\rtf1" + Placeholder("Image 4.emf") + "}",
       {"Image 4.emf"}},
  };
  // A name is "Image ", the number from \bliptag or else a running number, and an extension from
  // the format word. The cut takes in the \shppict or \nonshppict wrapper only if the picture is
  // its first group; with \blipuid in front, the wrapper and \blipuid stay.
  for (const auto& c : cases) {
    const Replaced r = Replace(c.rtf);
    EXPECT_EQ(r.rtf, c.expected) << c.name;
    std::vector<std::string> names;
    for (const auto& o : r.objects) names.push_back(o.fileName);
    EXPECT_EQ(names, c.objects) << c.name;
  }
}

// \bin data is counted in bytes, so the braces in the 4 bytes "{}\x" neither open nor close a
// group, and the next brace ends the picture. The second count is beyond 64 bits: it has to be cut
// to the data left, "ab", and must not wrap.
TEST(CompressedRTF, BinaryPictureData) {
  const struct {
    const char* name;
    std::string rtf;
    std::string data;
    std::string expected;
  } cases[] = {
      {"binary data with braces inside", "{\\rtf1{\\pict\\pngblip\\bliptag2\\bin4 {}\\x}tail}",
       "{}\\x", "{\\rtf1" + Placeholder("Image 2.png") + "tail}"},
      // The count runs past the end: the data stops at the end of the RTF.
      {"count beyond the end", "{\\rtf1{\\pict\\pngblip\\bliptag2\\bin99999999999999999999 ab", "ab",
       "{\\rtf1" + Placeholder("Image 2.png")},
  };
  for (const auto& c : cases) {
    const Replaced r = Replace(c.rtf);
    EXPECT_EQ(r.rtf, c.expected) << c.name;
    ASSERT_EQ(r.objects.size(), 1u) << c.name;
    EXPECT_EQ(Text(r.objects[0].data), c.data) << c.name;
    EXPECT_FALSE(r.objects[0].hexadecimal) << c.name;
  }
}

TEST(CompressedRTF, HostileNestingAndPositionsAreSafe) {
  std::string deep = "{\\rtf1{\\*\\shppict{\\pict\\pngblip\\bliptag1 ";
  for (int i = 0; i < 5000; ++i) deep += "{";
  Bytes rtf(deep.begin(), deep.end());
  std::vector<RTFPictureEntry> pictures;
  // Positions given from outside may point anywhere.
  ExtractRTFPictures(rtf, {0, 1, 2, 19, uint32_t(rtf.size()), 0xFFFFFFFF}, pictures);
  // Position 19 is the p of \pict: "{\rtf1" takes 0 to 5, "{\*\shppict" 6 to 16, the brace 17 and
  // the backslash 18. The other positions must be dropped without reading past the end.
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].kind, RTFPictureEntry::ShpPict);
  EXPECT_EQ(pictures[0].groupStart + pictures[0].groupLength, rtf.size());

  // Overlapping regions are not copied backwards.
  std::vector<RTFPictureEntry> overlapping(2);
  // The first region covers bytes 7 to 106 and the second, 9 to 11, lies inside it. After the
  // first one copying goes on at 107, so going back to 9 would repeat text; the second is passed
  // over.
  overlapping[0].groupStart = 7;
  overlapping[0].groupLength = 100;
  overlapping[1].groupStart = 9;
  overlapping[1].groupLength = 3;
  Bytes out;
  std::vector<RTFPictureObject> objects;
  ReplaceRTFAttachmentPlaceholders(rtf, overlapping, out, objects);
  EXPECT_EQ(Text(out), "{\\rtf1{" + Placeholder("Image 1.") + deep.substr(107));
  EXPECT_EQ(objects.size(), 1u);
}

}  // namespace
