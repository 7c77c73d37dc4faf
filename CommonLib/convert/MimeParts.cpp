#include "convert/MimeParts.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MailTextCodecs.h"
#include "convert/MimeHeaderBounds.h"
#include "convert/MimeHeaderText.h"
#include "core/text/AsciiCase.h"
#include "core/io/GObjectPtr.h"
#include "core/io/UninitializedBytes.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

std::vector<unsigned char> StreamBytes(GMimeStream* mem) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (!array || array->len == 0) return {};
  return std::vector<unsigned char>(array->data, array->data + array->len);
}

// A Content-Type field whose type is not "type/subtype" (RFC 2045 section 5.2); GMime reads
// it as application/octet-stream.
bool HasInvalidContentType(GMimeObject* part) {
  std::string raw;
  if (!FirstHeaderRaw(part, "Content-Type", raw)) return false;
  std::string_view type(raw);
  type = type.substr(0, type.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  const size_t slash = type.find('/');
  return slash == std::string_view::npos || slash == 0 || slash + 1 == type.size();
}

// The charset of a text part: its parameter; for a part whose Content-Type is invalid, the
// parameter as written, else US-ASCII, the default RFC 2045 gives such a part.
std::string TextCharsetOf(GMimeObject* part) {
  std::string raw, charset;
  if (const char* named = g_mime_object_get_content_type_parameter(part, "charset")) charset = named;
  else if (!HasInvalidContentType(part) || !FirstHeaderRaw(part, "Content-Type", raw) ||
           !FindHeaderParameter(raw, "charset", charset))
    return {};
  // An RFC 2231 language ("utf-8*en") is no part of the charset's name.
  return charset.substr(0, charset.find('*'));
}

bool IsInlinePart(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (!disposition) return true;
  const char* value = g_mime_content_disposition_get_disposition(disposition);
  return !value || !*value || EqualsIgnoreCase(value, "inline");
}

bool IsFormattedBodyType(GMimeContentType* type) {
  return g_mime_content_type_is_type(type, "text", "html") || g_mime_content_type_is_type(type, "text", "enriched") ||
         g_mime_content_type_is_type(type, "text", "richtext") || g_mime_content_type_is_type(type, "text", "rtf");
}

bool IsPlainBodyType(GMimeContentType* type) {
  if (g_mime_content_type_is_type(type, "text", "plain")) return true;
  const char* subtype = g_mime_content_type_get_media_subtype(type);
  return g_mime_content_type_is_type(type, "text", "*") && (!subtype || !*subtype);
}

// A multipart whose boundary is missing, cut short or never used has no children, and GMime
// leaves the whole text in its preamble. That text is the message, so it becomes a text part
// rather than vanishing.
GMimeObjectRef TextPartOfChildlessMultipart(GMimeObject* part) {
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  const char* preamble = g_mime_multipart_get_prologue(multipart);
  if (g_mime_multipart_get_count(multipart) != 0 || !preamble || !*preamble) return {};
  GMimeObjectRef text = ShareGObject(GMIME_OBJECT(g_mime_part_new_with_type("text", "plain")));
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(preamble, std::strlen(preamble)));
  GObjectPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(text.get()), content.get());
  return text;
}

// The bytes of the content's stream as stored, read in one go into `out`; false when the
// stream cannot be read to its end.
template <class Bytes>
bool ReadStoredContent(GMimeDataWrapper* content, Bytes& out) {
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream || g_mime_stream_reset(stream) == -1) return false;
  const gint64 length = g_mime_stream_length(stream);
  size_t size = 0;
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  for (;;) {
    // The stated length read, one small read tells whether more follows.
    char probe[512];
    const bool full = size == out.size();
    char* into = full ? probe : reinterpret_cast<char*>(out.data()) + size;
    const ssize_t got = g_mime_stream_read(stream, into, full ? sizeof probe : out.size() - size);
    // GMime's file streams answer -1 once at their bound.
    if (got < 0 && g_mime_stream_eos(stream)) break;
    if (got < 0) return false;
    if (got == 0) break;
    if (full) {
      out.resize(std::max<size_t>(2 * size, size + static_cast<size_t>(got)));
      std::memcpy(reinterpret_cast<char*>(out.data()) + size, probe, static_cast<size_t>(got));
    }
    size += static_cast<size_t>(got);
  }
  out.resize(size);
  return true;
}

// LF not preceded by CR becomes CR LF.
template <class Bytes>
void MakeLineEndsCRLF(Bytes& text) {
  const char* data = reinterpret_cast<const char*>(text.data());
  auto nextLF = [&text, data](size_t from) {
    const void* at = from < text.size() ? std::memchr(data + from, '\n', text.size() - from) : nullptr;
    return at ? static_cast<size_t>(static_cast<const char*>(at) - data) : std::string::npos;
  };
  size_t bare = 0;
  for (size_t i = nextLF(0); i != std::string::npos; i = nextLF(i + 1))
    if (i == 0 || data[i - 1] != '\r') ++bare;
  if (!bare) return;
  Bytes out;
  out.reserve(text.size() + bare);
  size_t done = 0;
  for (size_t i = nextLF(0); i != std::string::npos; i = nextLF(i + 1)) {
    if (i > 0 && data[i - 1] == '\r') continue;
    out.insert(out.end(), text.begin() + done, text.begin() + i);
    out.push_back('\r');
    out.push_back('\n');
    done = i + 1;
  }
  out.insert(out.end(), text.begin() + done, text.end());
  text = std::move(out);
}

// The content with its transfer encoding undone, decoded straight from the stored bytes
// into `out` (no chain of GMime streams and buffers in between). False when that is not done
// here: another encoding (uuencode) or an unreadable stream, which GMime's filters then decode.
// With `notBase64` (text), base64 that is plainly something else is kept as it is and sets it;
// base64 followed by lines that are none (Base64TextLength) is decoded without them and sets
// `footer`. With `crlfLines`, content sent as lines (no transfer encoding, 7bit, 8bit, quoted-printable)
// has each line end a CR LF, as it was mailed.
template <class Bytes>
bool DecodeStoredContent(GMimeDataWrapper* content, Bytes& out, bool* cut = nullptr, bool* notBase64 = nullptr,
                         bool crlfLines = false, bool* footer = nullptr) {
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
      if (!ReadStoredContent(content, out)) return false;
      if (crlfLines) MakeLineEndsCRLF(out);
      return true;
    case GMIME_CONTENT_ENCODING_BINARY:
      return ReadStoredContent(content, out);
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      break;
    default:
      return false;
  }
  // The stored text is read into a buffer the thread keeps for the next part (given back
  // when large), so the decoded bytes get a block of their own size: a draft holds them until
  // they are written. A plain scratch buffer: every call fills it before reading it, so its
  // growth writes no zeros first (on a large attachment a pass over fresh pages).
  thread_local UninitializedBytes stored;
  struct Release {
    ~Release() {
      if (stored.capacity() > (1u << 20)) UninitializedBytes().swap(stored);
    }
  } release;
  if (!ReadStoredContent(content, stored)) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(stored.data());
  size_t base64Length = stored.size();
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 && notBase64) {
    base64Length = Base64TextLength(reinterpret_cast<const char*>(text), stored.size());
    if (base64Length == 0 && !stored.empty()) {
      *notBase64 = true;
      out.assign(stored.begin(), stored.end());
      return true;
    }
    if (base64Length < stored.size() && footer) *footer = true;
  }
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
    out.resize(base64Length / 4 * 3 + 3);
    out.resize(DecodeBase64(text, base64Length, reinterpret_cast<unsigned char*>(out.data()), cut));
  } else {
    // Quoted-printable never grows: each byte is itself or part of an escape. A CR given before
    // each bare LF of the encoded text makes its hard line breaks CR LF and leaves an encoded
    // LF ("=0A") a byte of the content.
    size_t bare = 0;
    if (crlfLines)
      for (size_t i = 0; i < stored.size(); ++i) bare += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    out.resize(stored.size() + bare);
    int state = 0;
    guint32 save = 0;
    auto* into = reinterpret_cast<unsigned char*>(out.data());
    size_t written = 0, done = 0;
    static const unsigned char kCR = '\r';
    for (size_t i = 0; bare && i < stored.size(); ++i) {
      if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
      written += g_mime_encoding_quoted_decode_step(text + done, i - done, into + written, &state, &save);
      written += g_mime_encoding_quoted_decode_step(&kCR, 1, into + written, &state, &save);
      done = i;
    }
    written += g_mime_encoding_quoted_decode_step(text + done, stored.size() - done, into + written, &state, &save);
    out.resize(written);
  }
  return true;
}

// A message part sent with a transfer encoding (base64, quoted-printable) is a leaf to GMime:
// its content decoded and parsed, as a message part of its own; null when it holds no message.
GMimeObjectRef ParsedMessagePart(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!type || !(g_mime_content_type_is_type(type, "message", "rfc822") ||
                 g_mime_content_type_is_type(type, "message", "global") ||
                 g_mime_content_type_is_type(type, "message", "news")))
    return nullptr;
  const std::vector<unsigned char> bytes = GetDecodedContent(part);
  if (bytes.empty()) return nullptr;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  bool cut = false;
  GObjectPtr<GMimeStream> bounded(BoundHeaderBlock(stream.get(), cut));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(bounded.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  if (!message) return nullptr;
  GMimeMessagePart* wrapped = g_mime_message_part_new_with_message(g_mime_content_type_get_media_subtype(type), message.get());
  return wrapped ? ShareGObject(GMIME_OBJECT(wrapped)) : nullptr;
}

}  // namespace

void ClassifyMimePart(GMimeObject* /*parent*/, GMimeObject* part, void* data) {
  auto* lists = static_cast<MimePartLists*>(data);
  if (!part) return;
  if (GMIME_IS_MULTIPART(part)) {
    if (GMimeContentType* type = g_mime_object_get_content_type(part);
        type && g_mime_content_type_is_type(type, "multipart", "signed"))
      lists->nestedSignedPart = true;
    if (GMimeObjectRef text = TextPartOfChildlessMultipart(part)) {
      if (!lists->plainPart)
        lists->plainPart = std::move(text);
      else
        lists->inlineParts.push_back(std::move(text));
    }
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool isInline = IsInlinePart(part);
  if (isInline && type && GMIME_IS_PART(part)) {
    // A part whose type cannot be read is text/plain (RFC 2045 section 5.2) for the body choice.
    if (!lists->plainPart && (IsPlainBodyType(type) || HasInvalidContentType(part))) {
      lists->plainPart = RefGObject(part);
      return;
    }
    if (!lists->formattedPart && IsFormattedBodyType(type)) {
      lists->formattedPart = RefGObject(part);
      return;
    }
  }
  // Every kind of message part (rfc822, global, news) is an embedded message, whatever its
  // transfer encoding.
  if (GMIME_IS_MESSAGE_PART(part)) {
    lists->embeddedParts.push_back(RefGObject(part));
    return;
  }
  if (GMIME_IS_PART(part))
    if (GMimeObjectRef message = ParsedMessagePart(part)) {
      lists->embeddedParts.push_back(std::move(message));
      return;
    }
  // The PGP/MIME control part stands in for the body only where there is no text body.
  if (type && g_mime_content_type_is_type(type, "application", "pgp-encrypted") && !lists->plainPart) {
    lists->plainPart = RefGObject(part);
    return;
  }
  if (GMIME_IS_PART(part)) (isInline ? lists->inlineParts : lists->attachmentParts).push_back(RefGObject(part));
}

std::vector<unsigned char> GetDecodedContent(GMimeObject* part, bool* cut, bool crlfLines, bool* notBase64,
                                             bool* footer) {
  if (!part || !GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  // Lines are text's (RFC 2046 4.1.1): a part of any other type keeps the bytes it was sent
  // with, whatever its transfer encoding says.
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
  const bool text = !type || (media && EqualsIgnoreCase(media, "text"));
  std::vector<unsigned char> bytes;
  if (DecodeStoredContent(content, bytes, cut, text ? notBase64 : nullptr, crlfLines && text, footer)) return bytes;
  GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  return StreamBytes(mem.get());
}

namespace {

// The part's content with its transfer encoding undone; false when it has none.
bool PartText(GMimeObject* part, std::string& text, TextPartNotes* notes) {
  if (!part || !GMIME_IS_PART(part)) return false;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return false;
  if (!DecodeStoredContent(content, text, notes ? &notes->base64Cut : nullptr, notes ? &notes->notBase64 : nullptr,
                           false, notes ? &notes->base64Footer : nullptr)) {
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    if (array && array->len) text.assign(reinterpret_cast<const char*>(array->data), array->len);
  }
  return true;
}

// The part's text (PartText) in its charset as UTF-8.
std::string PartTextAsUTF8(std::string text, const std::string& charset, bool crlf, TextPartNotes* notes) {
  // Through the lookup header text uses (convert/HeaderText.h), so a label reads the same in a
  // subject and in a body. A label nothing knows keeps the bytes, as windows-1252 text.
  if (!EqualsIgnoreCase(charset, "utf-8")) {
    std::string utf8;
    if (!CharsetTextToUTF8(charset, text, utf8)) {
      utf8 = CorvaneStringUtilities::Windows1252ToUTF8(text);
      if (notes) notes->unknownCharset = true;
    }
    text = std::move(utf8);
  }
  if (crlf) MakeLineEndsCRLF(text);
  return text;
}

}  // namespace

std::string GetTextPartAsUTF8(GMimeObject* part, bool crlf, TextPartNotes* notes) {
  std::string text;
  if (!PartText(part, text, notes)) return {};
  return PartTextAsUTF8(std::move(text), TextCharsetOf(part), crlf, notes);
}

namespace {

// A read of the stream; 0 at its end, where GMime's file streams answer -1 once at their bound.
ssize_t ReadToEnd(GMimeStream* stream, char* buffer, size_t size) {
  const ssize_t got = g_mime_stream_read(stream, buffer, size);
  return got < 0 && g_mime_stream_eos(stream) ? 0 : got;
}

// Whether the base64 text of a stream longer than its sample ends in a footer: its last
// kFooterWindow bytes (and the one before, to tell whether they begin a line) are read. A stream
// whose end cannot be reached answers true, so that the general way, which sees the whole text,
// judges it.
bool FooterAtStreamEnd(GMimeStream* stream) {
  if (g_mime_stream_reset(stream) == -1) return true;
  const gint64 begin = g_mime_stream_tell(stream);
  const gint64 length = g_mime_stream_length(stream);
  if (begin < 0 || length < 0) return true;
  char tail[kFooterWindow + 1];
  const gint64 from = length > static_cast<gint64>(sizeof tail) ? length - static_cast<gint64>(sizeof tail) : 0;
  if (g_mime_stream_seek(stream, begin + from, GMIME_STREAM_SEEK_SET) != begin + from) return true;
  size_t have = 0;
  while (have < sizeof tail) {
    const ssize_t got = ReadToEnd(stream, tail + have, sizeof tail - have);
    if (got < 0) return true;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return Base64EndBeforeFooter(tail, have) > 0;
}

}  // namespace

namespace {

// A part's stored text with its transfer encoding undone, read chunk by chunk. A text made
// later keeps it, with a reference to the part (which keeps the stream).
struct StoredTextReader {
  std::shared_ptr<GMimeObject> part;
  GMimeStream* stream = nullptr;
  bool stored = false;
  bool base64 = false;
  bool cut = false;  // the base64 text ended in an unfinished group
  int state = 0;
  guint32 save = 0;
  // Stored bytes, read into uncleared memory: every read fills what is decoded.
  std::unique_ptr<unsigned char[]> raw;
  size_t rawSize = 0;

  bool Rewind() {
    state = 0;
    save = 0;
    return g_mime_stream_reset(stream) != -1;
  }
  long long Read(char* buffer, size_t size) {
    if (stored) return static_cast<long long>(ReadToEnd(stream, buffer, size));
    // Half the room in stored bytes: their decoded form is never longer, with what a decoder
    // carries over. A chunk that decodes to nothing is followed by the next.
    if (rawSize != size / 2) {
      rawSize = size / 2;
      raw.reset(new unsigned char[rawSize]);
    }
    for (;;) {
      const ssize_t got = ReadToEnd(stream, reinterpret_cast<char*>(raw.get()), rawSize);
      if (got == 0 && base64 && (state == 2 || state == 3)) {
        // Cut short: the whole bytes of the last group are kept, as DecodeBase64 keeps them.
        size_t n = 0;
        if (state == 2) buffer[n++] = static_cast<char>(save >> 4);
        if (state == 3) {
          buffer[n++] = static_cast<char>(save >> 10);
          buffer[n++] = static_cast<char>(save >> 2);
        }
        state = 0;
        cut = true;
        return static_cast<long long>(n);
      }
      if (got == 0 && base64 && state == 1) cut = true;
      if (got <= 0) return static_cast<long long>(got);
      auto* into = reinterpret_cast<unsigned char*>(buffer);
      const size_t n =
          base64 ? g_mime_encoding_base64_decode_step(raw.get(), static_cast<size_t>(got), into, &state, &save)
                 : g_mime_encoding_quoted_decode_step(raw.get(), static_cast<size_t>(got), into, &state, &save);
      if (n > 0) return static_cast<long long>(n);
    }
  }
};

// Texts from this size on (UTF-16LE bytes, more than one extended block of a PST value holds)
// are made when written, into the file's blocks as they fill: never whole in memory.
constexpr size_t kTextMadeLaterFrom = 8 * 1024 * 1024;

}  // namespace

void GetTextPartAsUTF16LE(GMimeObject* part, bool crlf, cvpst::utf16le_text& out, TextPartNotes* notes) {
  bool* nulReplaced = notes ? &notes->nulReplaced : nullptr;
  GMimeDataWrapper* content =
      part && GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
  GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  const GMimeContentEncoding encoding =
      content ? g_mime_data_wrapper_get_encoding(content) : GMIME_CONTENT_ENCODING_DEFAULT;
  bool base64 = encoding == GMIME_CONTENT_ENCODING_BASE64;
  const bool quoted = encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  bool stored = encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
                encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
  if (stream && base64 && notes) {
    // Text said to be base64 that plainly is not is read as it is stored.
    char sample[4096];
    if (g_mime_stream_reset(stream) != -1) {
      const ssize_t got = ReadToEnd(stream, sample, sizeof sample);
      const size_t length = got >= 0 ? Base64TextLength(sample, static_cast<size_t>(got)) : 1;
      if (length == 0 && got > 0) {
        notes->notBase64 = true;
        base64 = false;
        stored = true;
      } else if (got >= 0 && length < static_cast<size_t>(got)) {
        // Base64 followed by a footer: read the general way, which leaves the footer out.
        base64 = false;
      } else if (got == static_cast<ssize_t>(sizeof sample) && FooterAtStreamEnd(stream)) {
        base64 = false;  // the footer of a longer body, at its end
      }
    }
  }
  // A UTF-8 text is the stored bytes with their transfer encoding undone: GetTextPartAsUTF8
  // changes them only by its line ends. The decoders keep their state between chunks, as
  // GMime's own filters do.
  if (stream && (stored || base64 || quoted) && EqualsIgnoreCase(TextCharsetOf(part), "utf-8")) {
    auto reader = std::make_shared<StoredTextReader>();
    reader->part = RefGObject(part);
    reader->stream = stream;
    reader->stored = stored;
    reader->base64 = base64;
    auto rewind = [reader] { return reader->Rewind(); };
    auto read = [reader](char* buffer, size_t size) { return reader->Read(buffer, size); };
    if (LenientUTF8ToUTF16LELater(rewind, read, crlf, kTextMadeLaterFrom, out, nulReplaced)) {
      if (notes && reader->cut) notes->base64Cut = true;
      return;
    }
    // A stream that cannot be read twice alike is read the general way.
  }
  std::string text;
  if (!PartText(part, text, notes)) {
    out = cvpst::utf16le_text{};
    return;
  }
  // A charset ICU reads goes to UTF-16 once, not through UTF-8 and back.
  const std::string charset = TextCharsetOf(part);
  if (!EqualsIgnoreCase(charset, "utf-8") && CharsetTextToUTF16LE(charset, text, crlf, out, nulReplaced)) return;
  out = LenientUTF8ToUTF16LE(PartTextAsUTF8(std::move(text), charset, crlf, notes), nulReplaced);
}

std::vector<unsigned char> GetEntityWithContentTypeCRLF(GMimeObject* part) {
  // GMime keeps the preamble's own LF line ends whatever the newline format, so everything
  // is given CRLF line ends after (the signed parts are CRLF text for the signature anyway);
  // the header is the raw Content-Type field, written here, then the blank line and the
  // content as the source holds it (preamble, boundaries, parts, epilogue).
  std::string contentType;
  FirstHeaderRaw(part, "Content-Type", contentType);
  std::string entity = "Content-Type:" + contentType;
  if (entity.back() != '\n') entity += '\n';
  // The blank line that ends the header: without it a multipart with no preamble would have
  // its first boundary read as a header line.
  entity += '\n';
  GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
  std::unique_ptr<GMimeFormatOptions, void (*)(GMimeFormatOptions*)> options(
      g_mime_format_options_clone(g_mime_format_options_get_default()), g_mime_format_options_free);
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_content_to_stream(part, options.get(), mem.get());
  const GByteArray* content = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  // The header and the content go into the entity in one pass, each LF not preceded by CR
  // given its CR (the header ends with LF, so the content's first byte follows no CR).
  const std::string_view pieces[2] = {
      entity, content && content->len ? std::string_view(reinterpret_cast<const char*>(content->data), content->len)
                                      : std::string_view()};
  size_t bare = 0;
  char before = 0;
  for (std::string_view piece : pieces) {
    for (size_t i = piece.find('\n'); i != std::string_view::npos; i = piece.find('\n', i + 1))
      if ((i == 0 ? before : piece[i - 1]) != '\r') ++bare;
    if (!piece.empty()) before = piece.back();
  }
  // Its room taken once and filled by appending: a signed message's whole content is not
  // first written as zeros.
  std::vector<unsigned char> out;
  out.reserve(pieces[0].size() + pieces[1].size() + bare);
  before = 0;
  for (std::string_view piece : pieces) {
    size_t done = 0;
    for (size_t i = piece.find('\n'); i != std::string_view::npos; i = piece.find('\n', i + 1)) {
      if ((i == 0 ? before : piece[i - 1]) == '\r') continue;
      out.insert(out.end(), piece.data() + done, piece.data() + i);
      out.push_back('\r');
      out.push_back('\n');
      done = i + 1;
    }
    out.insert(out.end(), piece.data() + done, piece.data() + piece.size());
    if (!piece.empty()) before = piece.back();
  }
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
