#include "convert/PropertyStreamWriters.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "convert/ChunkedCharsetConverter.h"
#include "convert/MailTextCodecs.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Fills buffer from the stream up to its size, over as many reads as it takes; the number of
// bytes read, short only at the end of the value.
std::size_t ReadChunk(cvpst::hnid_stream_device& in, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::streamsize n = in.read(buffer.data() + filled, static_cast<std::streamsize>(buffer.size() - filled));
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Reads the stream in chunks of chunkSize and hands every chunk, converted from source to
// target, to sink; the converter's last call flushes a character left incomplete at the end.
template <typename Sink>
void ForEachConvertedChunk(cvpst::hnid_stream_device& in, std::size_t chunkSize, const TextEncodingPtr& source,
                           const TextEncodingPtr& target, Sink&& sink) {
  ChunkedCharsetConverter converter(source, target);
  std::vector<char> buffer(chunkSize);
  for (;;) {
    const std::size_t n = ReadChunk(in, buffer);
    const bool last = n < chunkSize;
    const std::string converted = converter.Convert(buffer.data(), n, last);
    if (!converted.empty()) sink(converted);
    if (last) break;
  }
}

void CopyStream(cvpst::hnid_stream_device& in, std::ostream& out) {
  std::vector<char> buffer(1024);
  for (std::size_t n; (n = ReadChunk(in, buffer)) > 0;) out.write(buffer.data(), static_cast<std::streamsize>(n));
}

}  // namespace

void WriteRawStream(cvpst::hnid_stream_device& in, std::ostream& out) { CopyStream(in, out); }

void WriteBodyStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out,
                     const TextEncodingPtr& target) {
  ForEachConvertedChunk(in, 1024, source, target, [&](const std::string& text) { out << text; });
}

void WriteQuotedPrintableStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out,
                                const TextEncodingPtr& target) {
  in.seek(0, 0);
  if (in.size() == 0) {
    out << "=0D=0A";
    return;
  }
  QuotedPrintableLines lines;
  std::string encoded, token;
  ForEachConvertedChunk(in, 512, source, target, [&](const std::string& text) {
    encoded.clear();
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      std::size_t consumed = 1;
      token.clear();
      if (c >= 33 && c <= 126 && c != '=') {
        token = static_cast<char>(c);
      } else {
        // Each converted chunk holds whole characters, so a UTF-8 sequence never straddles two.
        consumed = UTF8SequenceLength(text, i);
        QuotedPrintableLines::AppendEscapes(std::string_view(text).substr(i, consumed), token);
      }
      lines.Put(token, encoded);
      i += consumed;
    }
    out << encoded;
  });
}

void WriteBase64Stream(cvpst::hnid_stream_device& in, std::ostream& out, std::string_view newline) {
  constexpr std::size_t kGroup = 57;  // 76 base64 characters
  in.seek(0, 0);
  std::vector<char> buffer(1000 * kGroup);
  for (;;) {
    const std::size_t n = ReadChunk(in, buffer);
    for (std::size_t i = 0; i < n; i += kGroup) {
      const std::size_t length = std::min(kGroup, n - i);
      out << EncodeBase64(buffer.data() + i, length);
      if (length == kGroup) out << newline;
    }
    if (n < buffer.size()) break;
  }
}

bool WriteFoldedTextStream(cvpst::hnid_stream_device& in, const TextEncodingPtr& source, std::ostream& out) {
  in.seek(0, 0);
  const cvpst::ulonglong size = in.size();
  if (size == 0) return false;
  if (size <= 8) {
    // A value of only NULs and line breaks (an empty body with its terminator) writes nothing.
    std::vector<char> head(static_cast<std::size_t>(size));
    const std::size_t n = ReadChunk(in, head);
    if (std::all_of(head.begin(), head.begin() + n, [](char c) { return c == 0 || c == '\r' || c == '\n'; })) {
      return false;
    }
    in.seek(0, 0);
  }
  ContentLineTextWriter writer(true);
  std::string escaped;
  ForEachConvertedChunk(in, 512, source, CorvaneStringUtilities::TextEncodingInfo::UTF8(),
                        [&](const std::string& text) {
                          escaped.clear();
                          writer.Append(text, escaped);
                          out << escaped;
                        });
  return true;
}

void AppendPropertyText(std::string& out, const cvpst::const_property_object& obj, unsigned int tag, bool escape) {
  if (!cvpst::has_prop(obj, tag)) return;
  const std::wstring value = cvpst::read_prop<std::wstring>(obj, tag);
  if (value.empty()) return;
  const std::string utf8 = CorvaneStringUtilities::WStringToUTF8(value);
  if (escape) {
    AppendContentLineText(utf8, false, out);
  } else {
    out += utf8;
  }
}

}  // namespace CorvaneMIMEEngineCommon
