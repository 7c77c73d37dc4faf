#include "convert/MBOXQuoting.h"

#include <gmime/gmime.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string_view>

#include "convert/ChunkedCharsetConverter.h"
#include "convert/MimeHeaderText.h"
#include "core/text/AsciiCase.h"
#include "core/io/GObjectPtr.h"
#include "core/text/DateTimeUtils.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// True when the line, after its leading '>' bytes, begins with "From ".
bool IsFromLineAfterQuotes(const char* line, std::size_t length) {
  std::size_t i = 0;
  while (i < length && line[i] == '>') ++i;
  return length - i >= 5 && std::memcmp(line + i, "From ", 5) == 0;
}

// The start of the first line after `from` (an LF at or after `from` ends the line before it)
// that begins with 'F' or '>', or `end`. Looked for 16 bytes at a time: in the usual message
// few lines begin so, and a look for each line's end, or for each "From " in the text, cost
// several times more.
const char* NextLineStartingWithFOrQuote(const char* from, const char* end) {
  typedef unsigned char Bytes16 __attribute__((vector_size(16)));
  typedef std::uint64_t Words2 __attribute__((vector_size(16)));
  const char* at = from;
  // Each step looks at the bytes at..at+15 and the byte after each (at+1..at+16).
  for (; end - at > 16; at += 16) {
    Bytes16 here;
    Bytes16 next;
    std::memcpy(&here, at, 16);
    std::memcpy(&next, at + 1, 16);
    const Bytes16 hit = (here == '\n') & ((next == 'F') | (next == '>'));
    Words2 words;
    std::memcpy(&words, &hit, 16);
    if ((words[0] | words[1]) != 0) break;
  }
  for (; end - at > 1; ++at) {
    if (at[0] == '\n' && (at[1] == 'F' || at[1] == '>')) return at + 1;
  }
  return end;
}

// Reads a value in fixed chunks from its start and quotes it; `convert` turns each chunk into
// the text to quote (an empty chunk with `last` set ends the value).
template <class Convert>
void QuoteStream(std::istream& source, std::size_t chunkSize, std::ostream& os, Convert convert) {
  source.clear();
  source.seekg(0);
  std::string chunk(chunkSize, '\0');
  MBOXQuoteState state;
  for (;;) {
    source.read(chunk.data(), static_cast<std::streamsize>(chunkSize));
    const std::size_t got = static_cast<std::size_t>(source.gcount());
    if (got == 0) break;
    const std::string text = convert(chunk.data(), got, false);
    QuoteFromLines(text.data(), text.size(), false, state, os);
  }
  // The end is only known after a read that found nothing; a value that fills its last read
  // exactly must still have its held-back tail written.
  const std::string tail = convert(nullptr, 0, true);
  QuoteFromLines(tail.data(), tail.size(), true, state, os);
  os.flush();
}

}  // namespace

namespace {

std::string SynthesizedReceivedLineAt(std::int64_t when) {
  return "Received: (Synthesized by Corvane MIME Converter Same as Date. Ignore in case of forensic analysis.); " +
         FormatRFC822Date(&when, nullptr) + "\n";
}

}  // namespace

void WriteSynthesizedReceived(GMimeMessage* message, std::ostream& os) { os << SynthesizedReceivedLine(message); }

std::string SynthesizedReceivedLine(GMimeMessage* message) {
  if (!message) return {};
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  bool spfFirst = false;
  for (int i = 0; i < count; ++i) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
    if (!name) continue;
    if (EqualsIgnoreCase(name, "Received-SPF")) {
      spfFirst = true;
      break;
    }
    if (EqualsIgnoreCase(name, "Received")) break;
  }
  if (!spfFirst) return {};
  std::int64_t when = 0;
  if (!MessageDate(GMIME_OBJECT(message), when)) return {};
  return SynthesizedReceivedLineAt(when);
}

std::string SynthesizedReceivedLine(const std::vector<HeaderFieldText>& fields) {
  bool spfFirst = false;
  for (const HeaderFieldText& field : fields) {
    if (EqualsIgnoreCase(field.name, "Received-SPF")) {
      spfFirst = true;
      break;
    }
    if (EqualsIgnoreCase(field.name, "Received")) break;
  }
  std::int64_t when = 0;
  if (!spfFirst || !MessageDate(fields, when)) return {};
  return SynthesizedReceivedLineAt(when);
}

void SplitLines(const char* begin, const char* end, std::vector<unsigned char>& out) {
  const char* line = begin;
  while (line < end) {
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    const char* lineEnd = lf ? lf : end;
    std::size_t kept = 0;
    for (const char* p = line; p < lineEnd; ++p) {
      if (*p != '\r') {
        out.push_back(static_cast<unsigned char>(*p));
        ++kept;
      }
    }
    if (kept == 0) return;  // the empty line that ends the header block
    out.push_back('\r');
    out.push_back('\n');
    line = lf ? lf + 1 : end;
  }
}

void WriteSynthesizedReceivedForText(const char* begin, const char* end, std::ostream& os) {
  std::vector<unsigned char> headerBlock;
  SplitLines(begin, end, headerBlock);
  // No header line at all (empty text, or text opening with the blank line): nothing to look at.
  if (headerBlock.empty()) return;
  GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(headerBlock.data()), headerBlock.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (message) WriteSynthesizedReceived(message.get(), os);
}

namespace {

// The line loop of WriteMessageToMBOX over any source of lines: `next(line)` gives the next
// line without its end and whether a line end followed it (false: the input ran out).
template <class NextLine>
bool QuoteMessageLines(NextLine next, uint64_t size, const std::string* received, std::ostream& os) {
  std::string out;
  bool headerParsed = received != nullptr;
  if (size > 0 && size < (uint64_t{1} << 31)) out.reserve(static_cast<std::size_t>(size) + 64);
  if (received) os << *received;
  std::string_view line;
  bool inHeader = true;
  for (;;) {
    const bool ended = next(line);
    if (!ended && line.empty()) break;
    if (!headerParsed && line.empty()) {
      WriteSynthesizedReceivedForText(out.data(), out.data() + out.size(), os);
      headerParsed = true;
    }
    if (line.empty()) inHeader = false;
    const std::size_t blanks = inHeader ? ObsoleteFromBlanks(line.data(), line.size()) : 0;
    if (blanks > 0) {
      out += "From";
      line.remove_prefix(4 + blanks);
    } else if (IsFromLineAfterQuotes(line.data(), line.size())) {
      out += '>';
    }
    out += line;
    if (!ended) break;
    out += '\n';
  }
  // A message that is all header block has no empty line to end it.
  if (!headerParsed) WriteSynthesizedReceivedForText(out.data(), out.data() + out.size(), os);
  os.write(out.data(), static_cast<std::streamsize>(out.size()));
  return out.empty() || out.back() == '\n';
}

}  // namespace

bool WriteMessageToMBOX(const std::shared_ptr<CVDataStreamIn>& source, GMimeMessage* message, std::ostream& os) {
  // The entry is built whole in memory anyway, and which line ends the message has is known only
  // from all of it: it is read first.
  std::vector<unsigned char> bytes;
  {
    const auto in = MakeDataLock(source);
    const uint64_t size = in->GetSize();
    if (size > 0 && size < (uint64_t{1} << 31)) bytes.reserve(static_cast<std::size_t>(size));
    unsigned char chunk[16 * 1024];
    for (uint64_t got; (got = in->Read(chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return WriteMessageToMBOX(bytes.data(), bytes.size(), message, os);
}

namespace {

// WriteMessageToMBOX with the synthesized Received line made already from the parsed header
// (maybe empty), or null when the header block is to be parsed here.
bool WriteMessageLinesToMBOX(const unsigned char* data, std::size_t size, const std::string* received,
                             std::ostream& os) {
  const std::size_t envelope = EnvelopeLineLength(reinterpret_cast<const char*>(data), size);
  data += envelope;
  size -= envelope;
  const char* p = reinterpret_cast<const char*>(data);
  const char* const end = p + size;
  if (received && (size == 0 || !std::memchr(p, '\r', size))) {
    // LF line ends only: the entry is the message itself with a '>' before each "From " line,
    // written straight from the bytes in as few writes as there are such lines.
    os << *received;
    const char* written = p;
    // The header block ends at the first empty line.
    const std::size_t blank = size > 0 && *p == '\n' ? 0 : std::string_view(p, size).find("\n\n");
    const char* const headerEnd = blank == std::string_view::npos ? end : p + blank;
    // Each line that may be a "From " line: the first, and each one after an LF that begins
    // with 'F' or '>'.
    for (const char* line = p; line < end; line = NextLineStartingWithFOrQuote(line, end)) {
      const std::size_t blanks =
          line < headerEnd ? ObsoleteFromBlanks(line, static_cast<std::size_t>(end - line)) : 0;
      if (blanks > 0) {
        os.write(written, static_cast<std::streamsize>(line + 4 - written));
        written = line + 4 + blanks;
      } else if (IsFromLineAfterQuotes(line, static_cast<std::size_t>(end - line))) {
        os.write(written, static_cast<std::streamsize>(line - written));
        os.put('>');
        written = line;
      }
    }
    os.write(written, static_cast<std::streamsize>(end - written));
    return size == 0 || end[-1] == '\n';
  }
  // A message that holds an LF has lines that end in LF (CR LF, or the CRs a converter doubled,
  // before it): any other CR is text of its line, kept. One without has lines that end in CR
  // alone (old Mac OS), or CR LF.
  const bool lfLines = size > 0 && std::memchr(p, '\n', size);
  return QuoteMessageLines(
      [&](std::string_view& line) {
        if (lfLines) {
          const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
          const char* textEnd = lf ? lf : end;
          while (lf && textEnd > p && textEnd[-1] == '\r') --textEnd;
          line = std::string_view(p, static_cast<std::size_t>(textEnd - p));
          p = lf ? lf + 1 : end;
          return lf != nullptr;
        }
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
        line = std::string_view(p, static_cast<std::size_t>(lineEnd - p));
        if (lineEnd == end) {
          p = end;
          return false;
        }
        p = lineEnd + 1;
        if (*lineEnd == '\r' && p < end && *p == '\n') ++p;
        return true;
      },
      size, received, os);
}

}  // namespace

bool WriteMessageToMBOX(const unsigned char* data, std::size_t size, GMimeMessage* message, std::ostream& os) {
  if (!message) return WriteMessageLinesToMBOX(data, size, nullptr, os);
  const std::string received = SynthesizedReceivedLine(message);
  return WriteMessageLinesToMBOX(data, size, &received, os);
}

bool WriteMessageToMBOX(const unsigned char* data, std::size_t size, const std::string& received, std::ostream& os) {
  return WriteMessageLinesToMBOX(data, size, &received, os);
}

void EndMBOXEntry(bool endsInLineEnd, std::ostream& os) { os << (endsInLineEnd ? "\n" : "\n\n"); }

std::ostream& QuoteFromLines(const char* data, std::size_t length, bool flush, MBOXQuoteState& s, std::ostream& os) {
  auto writePending = [&] {
    if (s.quoteNeeded) os.put('>');
    s.quoteNeeded = false;
    os.write(s.pendingLine.data(), static_cast<std::streamsize>(s.pendingLine.size()));
    s.pendingLine.clear();
  };
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    // The LF of a CR LF pair belongs to the line end the CR began; so a CR LF at the very end
    // of the text is left to the caller like a lone LF.
    if (b == '\n' && s.previous == '\r') {
      s.previous = b;
      continue;
    }
    if (s.lineEnded) {
      writePending();
      os.put('\n');
      s.atLineStart = true;
      s.lineEnded = false;
    }
    const unsigned char prev = s.previous;
    switch (b) {
      case '\n':
      case '\r': s.lineEnded = true; break;
      case '>':
      case 'F': s.atLineStart = s.atLineStart && (prev == '\n' || prev == '\r' || prev == '>'); break;
      case 'r': s.atLineStart = s.atLineStart && prev == 'F'; break;
      case 'o': s.atLineStart = s.atLineStart && prev == 'r'; break;
      case 'm': s.atLineStart = s.atLineStart && prev == 'o'; break;
      case ' ':
        if (s.atLineStart && prev == 'm') s.quoteNeeded = true;
        s.atLineStart = false;
        break;
      default: s.atLineStart = false;
    }
    if (b != '\r' && b != '\n') s.pendingLine += static_cast<char>(b);
    s.previous = b;
  }
  // A pending line that may still become a "From " line waits for the next chunk.
  if ((!s.atLineStart || flush) && !s.pendingLine.empty()) writePending();
  os.flush();
  return os;
}

void WriteMBOXQuotedStream(std::istream& source, const CorvaneStringUtilities::TextEncodingInfoPtr& sourceEncoding,
                           std::ostream& os, const CorvaneStringUtilities::TextEncodingInfoPtr& targetEncoding) {
  ChunkedCharsetConverter converter(sourceEncoding, targetEncoding);
  QuoteStream(source, 5700, os, [&](const char* data, std::size_t length, bool last) {
    return converter.Convert(data, length, last);
  });
}

void WriteMBOXQuotedRawStream(std::istream& source, std::ostream& os) {
  QuoteStream(source, 57000, os, [](const char* data, std::size_t length, bool) {
    return std::string(data ? data : "", length);
  });
}

std::size_t EnvelopeLineLength(const char* text, std::size_t length, bool atEnd) {
  if (length < 5 || std::memcmp(text, "From ", 5) != 0) return 0;
  std::size_t i = 4;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < length && text[i] == ':') return 0;
  while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
  if (i == length) return atEnd ? length : 0;
  if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') ++i;
  return i + 1;
}

std::size_t ObsoleteFromBlanks(const char* line, std::size_t length) {
  if (length < 6 || std::memcmp(line, "From", 4) != 0) return 0;
  std::size_t i = 4;
  while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i > 4 && i < length && line[i] == ':' ? i - 4 : 0;
}

bool WriteQuotedEntryText(const char* text, std::size_t size, std::ostream& os) {
  const char* const end = text + size;
  const char* written = text;
  // Only the header block: in the text such a line is text, and stays quoted.
  for (const char* line = text; line < end;) {
    if (*line == '\n' || (*line == '\r' && line + 1 < end && line[1] == '\n')) break;
    const std::size_t blanks =
        *line == '>' ? ObsoleteFromBlanks(line + 1, static_cast<std::size_t>(end - line - 1)) : 0;
    if (blanks > 0) {
      os.write(written, line - written);
      os << "From";
      written = line + 5 + blanks;
    }
    const void* lf = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    line = lf ? static_cast<const char*>(lf) + 1 : end;
  }
  os.write(written, end - written);
  return size == 0 || end[-1] == '\n';
}

bool IsQuotedFromLine(const char* line, std::size_t length) {
  return length > 0 && line[0] == '>' && IsFromLineAfterQuotes(line, length);
}

bool CopyMBOXMessageUnquoted(const char* text, std::size_t length, const std::shared_ptr<CVDataStreamOut>& destination) {
  const auto out = MakeDataLock(destination);
  bool complete = true;
  std::size_t start = 0;
  while (start < length) {
    const char* lf = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
    const std::size_t next = lf ? static_cast<std::size_t>(lf - text) + 1 : length;
    std::size_t end = lf ? next - 1 : length;
    if (lf && end > start && text[end - 1] == '\r') --end;
    const std::size_t skip = IsQuotedFromLine(text + start, end - start) ? 1 : 0;
    const std::size_t count = end - start - skip;
    if (out->Write(text + start + skip, count) != count || out->Write("\r\n", 2) != 2) complete = false;
    start = next;
  }
  return complete;
}

}  // namespace CorvaneMIMEEngineCommon
