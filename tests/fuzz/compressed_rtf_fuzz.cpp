// The compressed-RTF decompressor, picture analysis and placeholder rewrite on arbitrary bytes.
// Input whose first byte is odd is a stream body behind a header made valid here (RAWSIZE from
// the next four bytes), so that mutations reach the decompressor instead of the CRC test;
// other input is taken as a whole stream, header included.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/CompressedRTF.h"

using namespace CorvaneMIMEEngineCommon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> stream;
  if (size >= 5 && (data[0] & 1)) {
    const std::vector<unsigned char> body(data + 5, data + size);
    const uint32_t fields[4] = {uint32_t(body.size() + 12),
                                uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                                    uint32_t(data[4]) << 24,
                                (data[0] & 2) ? 0x414C454Du : 0x75465A4Cu, CompressedRTFCRC(body.data(), body.size())};
    for (uint32_t f : fields)
      for (int i = 0; i < 4; ++i) stream.push_back(static_cast<unsigned char>(f >> (8 * i)));
    stream.insert(stream.end(), body.begin(), body.end());
  } else {
    stream.assign(data, data + size);
  }
  std::vector<unsigned char> rtf;
  std::vector<RTFPictureEntry> pictures;
  try {
    DecompressRTF(stream, rtf, pictures);
  } catch (const CompressedRTFError&) {
    return 0;
  }
  std::vector<unsigned char> out;
  std::vector<RTFPictureObject> objects;
  ReplaceRTFAttachmentPlaceholders(rtf, pictures, out, objects);
  return 0;
}
