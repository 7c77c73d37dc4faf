#pragma once
// Compressed RTF (PR_RTF_COMPRESSED): the LZFu decompressor, the analysis that finds the
// pictures embedded in the RTF and the rewrite that cuts them out behind a visible placeholder,
// so that the pictures can travel as attachment parts of a MIME message.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// Raised for a damaged stream header; what() is one of the three fixed texts.
class CompressedRTFError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One picture found in the RTF.
struct RTFPictureEntry {
  enum Kind { Plain = 0, ShpPict = 1, NonShpPict = 2 };
  std::string extension;  // "png", "jpg", ...; empty when the picture type is unknown
  std::string blipTag;    // what follows "bliptag" in \bliptagN, e.g. "-12345"; may be empty
  size_t dataStart = 0;   // the picture's data (hexadecimal text, or bytes after \binN)
  size_t dataLength = 0;
  size_t groupStart = 0;  // the region to cut: from its "{" through its "}"
  size_t groupLength = 0;
  int kind = Plain;
  bool binary = false;
};

// A picture cut out of the RTF, to be written as an attachment.
struct RTFPictureObject {
  std::string fileName;     // "Image <tag>.<extension>"
  std::string contentType;  // "application/<extension>"
  std::vector<unsigned char> data;
  bool hexadecimal = true;  // data is hexadecimal text (false after \binN)
};

// The CRC of a compressed-RTF stream over the bytes after its header (CRC-32 table, started
// from 0, without final inversion).
uint32_t CompressedRTFCRC(const unsigned char* data, size_t size);

// Decompresses an LZFu stream (or copies an uncompressed MELA one) and lists its pictures.
// Throws CompressedRTFError for a stream shorter than its header, a size field that does not
// match the stream, or a CRC that does not match. An unknown compression type gives no RTF
// and no pictures. Damage after a valid header ends the output early, never reads outside.
void DecompressRTF(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& rtf,
                   std::vector<RTFPictureEntry>& pictures);

// The pictures of the RTF, from the offsets of the letter "p" of its \pict control words.
void ExtractRTFPictures(const std::vector<unsigned char>& rtf, const std::vector<uint32_t>& positions,
                        std::vector<RTFPictureEntry>& pictures);

// Writes the RTF with every picture replaced by "{\rtfltr\fs16 <<< Attachment : NAME >>>}" and
// appends an object per picture name not yet in `objects`. A \nonshppict alternative that
// follows a \shppict picture is removed without a placeholder of its own.
void ReplaceRTFAttachmentPlaceholders(const std::vector<unsigned char>& rtf,
                                      const std::vector<RTFPictureEntry>& pictures,
                                      std::vector<unsigned char>& out, std::vector<RTFPictureObject>& objects);

}  // namespace CorvaneMIMEEngineCommon
