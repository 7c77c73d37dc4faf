#include "convert/MimeHeaderBounds.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/AsciiCase.h"
#include "core/io/GObjectPtr.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// A field name is printable ASCII without ':' (RFC 5322).
bool FieldNameByte(unsigned char c) { return c > 32 && c < 127 && c != ':'; }

// A header field line: a field name, blanks allowed before its colon (RFC 5322's obsolete
// syntax). A line that is neither this nor a folded continuation begins the body, as Python's
// e-mail reader takes it: GMime's parser would drop it, and the text after it in its part.
bool IsFieldLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && FieldNameByte(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// What of a line is kept to look at: enough of a header line for its Content-Type, enough of
// a body line for a boundary (RFC 2046 allows 70 characters; damaged mail uses more).
constexpr size_t kHeaderPrefixBytes = 64 * 1024;
constexpr size_t kBodyPrefixBytes = 1024;
// Multiparts followed inside one another: every "--" line is compared with each open
// boundary, so a hostile nesting would cost its depth per line. Deeper parts are left to the
// parser unbounded.
constexpr size_t kMaxOpenMultiparts = 64;

std::string_view WithoutTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The value of a line of the field of that name; false for a line of another field.
bool FieldValue(std::string_view line, std::string_view name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (!EqualsIgnoreCase(WithoutTrailingSpace(line.substr(0, colon)), name)) return false;
  value = line.substr(colon + 1);
  return true;
}

// The value of a "Content-Type:" line; false for a line of another field.
bool ContentTypeValue(std::string_view line, std::string_view& value) { return FieldValue(line, "content-type", value); }

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at)
    if (EqualsIgnoreCase(text.substr(at, word.size()), word)) return true;
  return false;
}

// Walks the message line by line, following its MIME structure far enough to know which lines
// are header lines, and notes the byte ranges that stay.
class HeaderBoundsScanner {
 public:
  // One piece of the stream given to the parser: bytes [from, to) of the message, or `text`.
  struct Piece {
    gint64 from, to;
    const char* text;
  };

  explicit HeaderBoundsScanner(gint64 origin) : keptStart_(origin) {}

  size_t PrefixLimit() const { return inHeader_ ? kHeaderPrefixBytes : kBodyPrefixBytes; }

  // One line: where it starts, its whole length (with its line break), its first bytes and
  // whether it ends in CR LF.
  void Line(gint64 start, gint64 length, std::string_view prefix, bool crlf) {
    const bool whole = static_cast<gint64>(prefix.size()) == length;
    const bool previousBareLF = previousBareLF_;
    previousBareLF_ = !crlf && length > 0 && (!whole || prefix.back() == '\n');
    if (!open_.empty() && whole && Boundary(prefix)) {
      // The line break before a boundary line belongs to it (RFC 2046 5.1.1). After a boundary
      // line ending in CR LF, GMime's parser takes two bytes for that break: a line ending in
      // LF alone before it would lose its last byte of content. The parser is given the CR.
      if (crlf && previousBareLF && start > keptStart_) {
        keep_.push_back({keptStart_, start - 1, nullptr});
        keep_.push_back({0, 0, "\r"});
        keptStart_ = start - 1;
        rewritten_ = true;
      }
      return;
    }
    if (inHeader_ && HeaderLine(start, length, prefix)) return;
    // A body line: nothing to bound.
  }

  bool Cut() const { return cut_; }
  bool Repaired() const { return repaired_; }
  // Something the parser would misread was written another way (a NUL in a header line, a
  // boundary parameter ending in blanks); nothing to warn of.
  bool Rewritten() const { return rewritten_; }
  // Past every header block there can be: in a body outside any multipart no line starts
  // another, so the rest need not be read.
  bool Done() const { return !inHeader_ && open_.empty(); }

  // The pieces kept and added; the last runs from `end` to the end of the stream.
  std::vector<Piece> Kept(gint64 end) {
    keep_.push_back({keptStart_, end, nullptr});
    return std::move(keep_);
  }

 private:
  struct Multipart {
    std::string boundary;
    bool digest;
  };

  void StartHeaderBlock(bool attachedMessageByDefault) {
    inHeader_ = true;
    blockLines_ = 0;
    keptBytes_ = 0;
    blockFull_ = false;
    previousDropped_ = false;
    capturing_ = false;
    encoded_ = false;
    contentType_.clear();
    contentTypeWhole_ = false;
    seenContentType_ = false;
    seenEncoding_ = false;
    previousRepeated_ = false;
    attachedMessageByDefault_ = attachedMessageByDefault;
  }

  // A boundary line of an open multipart starts its next part or closes it (with the ones
  // opened inside it, whose closing lines a damaged message may lack).
  bool Boundary(std::string_view line) {
    line = WithoutTrailingSpace(line);
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') return false;
    line.remove_prefix(2);
    for (size_t i = open_.size(); i-- > 0;) {
      const std::string& boundary = open_[i].boundary;
      if (line.size() < boundary.size() || line.compare(0, boundary.size(), boundary) != 0) continue;
      const std::string_view rest = line.substr(boundary.size());
      if (rest.empty()) {
        const bool digest = open_[i].digest;
        open_.resize(i + 1);
        StartHeaderBlock(digest);
        inPart_ = true;
        return true;
      }
      if (rest == "--") {
        open_.resize(i);
        inHeader_ = false;
        return true;
      }
    }
    return false;
  }

  // A line met inside a header block; false when it ends the block and is a body line.
  bool HeaderLine(gint64 start, gint64 length, std::string_view prefix) {
    const auto c = prefix.empty() ? 0 : static_cast<unsigned char>(prefix[0]);
    const bool folded = c == ' ' || c == '\t';
    const bool first = blockLines_++ == 0;
    // An empty line (LF or CR LF) ends the header block.
    if (c == '\n' || c == '\r') {
      EndHeaderBlock();
      return true;
    }
    // The mbox separator an EML file may begin with is no field; the parser passes over it.
    const bool separator = first && !inPart_ && prefix.compare(0, 5, "From ") == 0;
    if (!folded && !separator && !IsFieldLine(prefix)) {
      // The body begins here: the parser is given the empty line the message lacks.
      keep_.push_back({keptStart_, start, nullptr});
      keep_.push_back({0, 0, previousCRLF_ ? "\r\n" : "\n"});
      keptStart_ = start;
      repaired_ = true;
      EndHeaderBlock();
      return false;
    }
    previousCRLF_ = length >= 2 && prefix.size() == static_cast<size_t>(length) && prefix[prefix.size() - 2] == '\r';
    // A block that begins with a folded line continues no field: the line is left out.
    if (folded && (first || leadingDropped_)) {
      if (start > keptStart_) keep_.push_back({keptStart_, start, nullptr});
      keptStart_ = start + length;
      repaired_ = leadingDropped_ = true;
      return true;
    }
    leadingDropped_ = false;
    // A repeated Content-Type or Content-Transfer-Encoding field: the first counts, as Python
    // reads it and as the block's structure was found here (GMime would take the last). The
    // later one, its folded lines too, is left out of what the parser is given.
    std::string_view ignored;
    const bool repeated = folded ? previousRepeated_
                                 : (seenContentType_ && ContentTypeValue(prefix, ignored)) ||
                                       (seenEncoding_ && FieldValue(prefix, "content-transfer-encoding", ignored));
    previousRepeated_ = repeated;
    if (repeated) {
      if (start > keptStart_) keep_.push_back({keptStart_, start, nullptr});
      keptStart_ = start + length;
      rewritten_ = true;
      capturing_ = false;
      return true;
    }
    // GMime's parser passes over the separator but crashes on one whose NUL was written another
    // way below (found by fuzzing: "From x\r\0\n"). Nothing of the line reaches the message, so
    // such a line is left out whole.
    if (separator && prefix.find('\0') != std::string_view::npos) {
      if (start > keptStart_) keep_.push_back({keptStart_, start, nullptr});
      keptStart_ = start + length;
      rewritten_ = true;
      return true;
    }
    bool dropping = blockFull_ || (folded && previousDropped_);
    if (!dropping && (length > static_cast<gint64>(kMaxHeaderLineBytes) ||
                      keptBytes_ + length > static_cast<gint64>(kMaxHeaderBlockBytes))) {
      dropping = true;
      // The block is full when it reached its bound before the line reached its own: a long
      // line alone leaves the lines after it in.
      const gint64 seen = std::min(length, static_cast<gint64>(kMaxHeaderLineBytes) + 1);
      if (keptBytes_ + seen > static_cast<gint64>(kMaxHeaderBlockBytes)) blockFull_ = true;
    }
    if (dropping) {
      if (start > keptStart_) keep_.push_back({keptStart_, start, nullptr});
      keptStart_ = start + length;
      cut_ = true;
      capturing_ = false;
    } else {
      keptBytes_ += length;
      // GMime's header values end at a NUL: the text after it would be lost.
      for (size_t nul = prefix.find('\0'); nul != std::string_view::npos; nul = prefix.find('\0', nul + 1)) {
        keep_.push_back({keptStart_, start + static_cast<gint64>(nul), nullptr});
        keep_.push_back({0, 0, "\xEF\xBF\xBD"});
        keptStart_ = start + static_cast<gint64>(nul) + 1;
        rewritten_ = true;
      }
      std::string_view value;
      if (folded) {
        if (capturing_) {
          contentType_.append(prefix);
          contentTypeEnd_ = start + length;
        }
      } else if ((capturing_ = ContentTypeValue(prefix, value))) {
        seenContentType_ = true;
        contentType_.assign(value);
        contentTypeStart_ = start;
        contentTypeEnd_ = start + length;
        contentTypeWhole_ = prefix.size() == static_cast<size_t>(length);
      } else if (FieldValue(prefix, "content-transfer-encoding", value)) {
        seenEncoding_ = true;
        const std::string_view encoding = WithoutTrailingSpace(value);
        encoded_ = ContainsIgnoreCase(encoding, "base64") || ContainsIgnoreCase(encoding, "quoted-printable");
      }
    }
    previousDropped_ = dropping;
    return true;
  }

  // A boundary parameter ending in blanks ("abc  "), whose delimiter lines mail programs write
  // without them: GMime finds no part, Python strips the blanks. The parser is given the field
  // with the quoted boundary without its blanks, where the field is whole and nothing of the
  // block after it was left out.
  void TrimBoundary(std::string& boundary) {
    size_t end = boundary.size();
    while (end > 0 && (boundary[end - 1] == ' ' || boundary[end - 1] == '\t')) --end;
    if (end == boundary.size() || end == 0) return;
    const std::string quoted = "\"" + boundary + "\"";
    boundary.resize(end);
    const size_t at = contentType_.find(quoted);
    if (at == std::string::npos || !contentTypeWhole_ || keptStart_ > contentTypeStart_) return;
    std::string field = "Content-Type:" + contentType_;
    field.replace(at + 13, quoted.size(), "\"" + boundary + "\"");
    owned_.push_back(std::move(field));
    keep_.push_back({keptStart_, contentTypeStart_, nullptr});
    keep_.push_back({0, 0, owned_.back().c_str()});
    keptStart_ = contentTypeEnd_;
    rewritten_ = true;
  }

  // The part's type says what follows: the parts of a multipart, an attached message's own
  // header block, or body lines.
  void EndHeaderBlock() {
    inHeader_ = false;
    const std::string_view text = WithoutTrailingSpace(contentType_);
    // A type that names neither a multipart nor a message is body text either way, unless it
    // does not parse inside a digest: parsed only when it matters, as most parts are leaves.
    if (!attachedMessageByDefault_ && !text.empty() && !ContainsIgnoreCase(text, "multipart") &&
        !ContainsIgnoreCase(text, "message"))
      return;
    GObjectPtr<GMimeContentType> type(
        text.empty() ? nullptr
                     : g_mime_content_type_parse(g_mime_parser_options_get_default(), std::string(text).c_str()));
    if (type && g_mime_content_type_is_type(type.get(), "multipart", "*")) {
      const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
      std::string own = boundary ? boundary : "";
      TrimBoundary(own);
      if (!own.empty() && open_.size() < kMaxOpenMultiparts)
        open_.push_back({own, g_mime_content_type_is_type(type.get(), "multipart", "digest") != FALSE});
      return;
    }
    const bool attachedMessage =
        type ? (g_mime_content_type_is_type(type.get(), "message", "rfc822") ||
                g_mime_content_type_is_type(type.get(), "message", "news") ||
                g_mime_content_type_is_type(type.get(), "message", "global"))
             : attachedMessageByDefault_;
    // An attached message sent encoded is no header block in the text: its lines are base64 or
    // quoted-printable, read once decoded.
    if (attachedMessage && !encoded_) {
      StartHeaderBlock(false);
      inPart_ = false;
    }
  }

  std::vector<Piece> keep_;  // what is kept before each line left out or empty line added
  gint64 keptStart_;
  bool cut_ = false;
  bool repaired_ = false;         // a header block was read leniently (see HeaderLine)
  bool rewritten_ = false;        // see Rewritten()
  std::deque<std::string> owned_;  // texts of pieces made here (stable addresses)
  gint64 contentTypeStart_ = 0, contentTypeEnd_ = 0;  // the block's Content-Type field, folded lines too
  bool contentTypeWhole_ = false;  // its first line was seen whole
  int blockLines_ = 0;            // lines of the header block in hand so far
  bool leadingDropped_ = false;   // the block's leading folded lines are being left out
  bool previousCRLF_ = false;     // the last header line ended in CR LF
  bool inPart_ = false;           // the header block in hand is a part's, not a message's
  std::vector<Multipart> open_;  // the multiparts around the line in hand, innermost last
  bool inHeader_ = true;         // the message's own header block comes first
  gint64 keptBytes_ = 0;
  bool blockFull_ = false;        // every later line of the block is left out
  bool previousDropped_ = false;  // its folded lines go with it
  bool capturing_ = false;        // inside a Content-Type field
  bool seenContentType_ = false;  // the block's Content-Type field was met
  bool seenEncoding_ = false;     // its Content-Transfer-Encoding field was met
  bool previousRepeated_ = false; // the line before repeats one of them: its folded lines go too
  bool previousBareLF_ = false;   // the line before ended in LF alone
  bool encoded_ = false;          // the block names a base64 or quoted-printable encoding
  std::string contentType_;
  bool attachedMessageByDefault_ = false;  // a part of a multipart/digest
};

// Whether `text` holds a boundary parameter whose value is `boundary` (boundary=X or
// boundary="X", any case, blanks around '=').
bool DeclaresBoundaryAt(std::string_view text, size_t at, std::string_view boundary) {
  const size_t end = at + boundary.size();
  if (end < text.size() && text[end] != '"' && text[end] != ';' && text[end] != ' ' && text[end] != '\t' &&
      text[end] != '\r' && text[end] != '\n')
    return false;
  size_t i = at;
  if (i > 0 && text[i - 1] == '"') --i;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == 0 || text[i - 1] != '=') return false;
  --i;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  return i >= 8 && EqualsIgnoreCase(text.substr(i - 8, 8), "boundary");
}

// Whether the message from `origin` declares `boundary` in a boundary parameter.
bool DeclaresBoundary(GMimeStream* stream, gint64 origin, std::string_view boundary) {
  if (g_mime_stream_seek(stream, origin, GMIME_STREAM_SEEK_SET) < 0) return false;
  const size_t keep = boundary.size() + 32;  // enough before a match to see "boundary ="
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) return false;
    const size_t searchFrom = text.size() > keep ? text.size() - keep : 0;
    text.append(buffer, static_cast<size_t>(n));
    for (size_t at = text.find(boundary, searchFrom); at != std::string::npos; at = text.find(boundary, at + 1))
      if (at + boundary.size() < text.size() && DeclaresBoundaryAt(text, at, boundary)) return true;
    if (text.size() > 2 * keep) text.erase(0, text.size() - keep);
  }
}

// True when the message ends with a boundary line without a line break after a line that ends
// in CR LF. GMime's parser drops the CR before such a line only when the line ends in CR LF
// itself, so the last part would keep a CR that belongs to the boundary (RFC 2046 section
// 5.1.1). A line that only looks like one (no boundary parameter names it) is left alone.
bool EndsInBoundaryWithoutLineBreak(GMimeStream* stream, gint64 origin) {
  const gint64 end = g_mime_stream_seek(stream, 0, GMIME_STREAM_SEEK_END);
  if (end <= origin) return false;
  // RFC 2046 allows boundaries of 70 characters; damaged mail uses more.
  const gint64 tailStart = std::max(origin, end - static_cast<gint64>(kBodyPrefixBytes));
  std::string tail(static_cast<size_t>(end - tailStart), '\0');
  if (g_mime_stream_seek(stream, tailStart, GMIME_STREAM_SEEK_SET) != tailStart) return false;
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = g_mime_stream_read(stream, tail.data() + got, tail.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  if (tail.empty() || tail.back() == '\n') return false;
  const size_t lastBreak = tail.rfind('\n');
  if (lastBreak == std::string::npos || lastBreak == 0 || tail[lastBreak - 1] != '\r') return false;
  std::string_view line = std::string_view(tail).substr(lastBreak + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.size() < 3 || line.compare(0, 2, "--") != 0) return false;
  line.remove_prefix(2);
  if (DeclaresBoundary(stream, origin, line)) return true;
  // A closing line: the boundary without its two closing hyphens.
  return line.size() > 2 && line.compare(line.size() - 2, 2, "--") == 0 &&
         DeclaresBoundary(stream, origin, line.substr(0, line.size() - 2));
}

// The stream with a CR LF after its end, as a new reference.
GMimeStream* WithClosingLineBreak(GMimeStream* stream) {
  GMimeStream* joined = g_mime_stream_cat_new();
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined), stream);
  GObjectPtr<GMimeStream> lineBreak(g_mime_stream_mem_new_with_buffer("\r\n", 2));
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined), lineBreak.get());
  return joined;
}

// A message whose lines end in CR alone (no LF in its first 64 KiB, a CR there): a copy with
// each CR that no LF follows made an LF, as a new reference; else null. The parser knows no
// other line end than LF.
GMimeStream* WithLFLineEnds(GMimeStream* stream, gint64 origin) {
  char head[64 * 1024];
  const ssize_t n = g_mime_stream_read(stream, head, sizeof head);
  g_mime_stream_seek(stream, origin, GMIME_STREAM_SEEK_SET);
  if (n <= 0 || std::memchr(head, '\n', static_cast<size_t>(n)) || !std::memchr(head, '\r', static_cast<size_t>(n)))
    return nullptr;
  GMimeStream* copy = g_mime_stream_mem_new();
  std::string chunk;
  char buffer[64 * 1024];
  bool crPending = false;  // the last byte read was a CR, made an LF unless an LF follows
  for (ssize_t got; (got = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0;) {
    chunk.clear();
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (crPending) chunk += c == '\n' ? '\r' : '\n';
      crPending = c == '\r';
      if (!crPending) chunk += c;
    }
    g_mime_stream_write(copy, chunk.data(), chunk.size());
  }
  if (crPending) g_mime_stream_write(copy, "\n", 1);
  g_mime_stream_seek(stream, origin, GMIME_STREAM_SEEK_SET);
  g_mime_stream_seek(copy, 0, GMIME_STREAM_SEEK_SET);
  return copy;
}

GMimeStream* BoundedHeaderStream(GMimeStream* message, bool& cut, bool& repaired) {
  cut = false;
  repaired = false;
  GMimeStream* stream = message;
  gint64 origin = g_mime_stream_tell(stream);
  if (origin < 0) {
    g_object_ref(stream);
    return stream;
  }
  GObjectPtr<GMimeStream> lfCopy(WithLFLineEnds(stream, origin));
  if (lfCopy) {
    stream = lfCopy.get();
    origin = 0;
    repaired = true;
  }
  HeaderBoundsScanner scanner(origin);
  gint64 at = origin, lineStart = origin;
  std::string prefix;
  char before = 0;  // the byte before the segment in hand (the last of the buffer before)
  char buffer[64 * 1024];
  bool done = false;
  while (!done) {
    const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) break;
    const char* p = buffer;
    const char* const end = buffer + n;
    while (p < end && !done) {
      const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* segmentEnd = newline ? newline + 1 : end;
      const auto segment = static_cast<size_t>(segmentEnd - p);
      const bool crlf = newline && (segment >= 2 ? newline[-1] == '\r' : at > lineStart && before == '\r');
      if (newline && prefix.empty()) {
        // A whole line in the buffer is looked at where it lies.
        at += static_cast<gint64>(segment);
        scanner.Line(lineStart, at - lineStart, std::string_view(p, std::min(scanner.PrefixLimit(), segment)), crlf);
      } else {
        const size_t room = scanner.PrefixLimit() > prefix.size() ? scanner.PrefixLimit() - prefix.size() : 0;
        prefix.append(p, std::min(room, segment));
        at += static_cast<gint64>(segment);
        if (newline) {
          scanner.Line(lineStart, at - lineStart, prefix, crlf);
          prefix.clear();
        }
      }
      before = segmentEnd[-1];
      p = segmentEnd;
      if (newline) {
        lineStart = at;
        done = scanner.Done();
      }
    }
  }
  // A last line without a line break.
  if (!done && at > lineStart) scanner.Line(lineStart, at - lineStart, prefix, false);
  g_mime_stream_seek(stream, origin, GMIME_STREAM_SEEK_SET);
  cut = scanner.Cut();
  repaired = repaired || scanner.Repaired();
  if (!cut && !scanner.Repaired() && !scanner.Rewritten()) {
    g_object_ref(stream);
    return stream;
  }
  GMimeStream* joined = g_mime_stream_cat_new();
  // To the end of `message`, which may be a window on a larger stream.
  for (const auto& piece : scanner.Kept(stream->bound_end)) {
    GObjectPtr<GMimeStream> part;
    if (piece.text) {
      part.reset(g_mime_stream_mem_new_with_buffer(piece.text, std::strlen(piece.text)));
    } else {
      if (piece.to >= 0 && piece.to <= piece.from) continue;
      part.reset(g_mime_stream_substream(stream, piece.from, piece.to));
    }
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined), part.get());
  }
  return joined;
}

}  // namespace

_GMimeStream* BoundHeaderBlock(_GMimeStream* message, bool& cut) {
  bool repaired = false;
  return BoundHeaderBlock(message, cut, repaired);
}

_GMimeStream* BoundHeaderBlock(_GMimeStream* message, bool& cut, bool& repaired) {
  GMimeStream* bounded = BoundedHeaderStream(message, cut, repaired);
  const gint64 origin = g_mime_stream_tell(message);
  if (origin < 0) return bounded;
  const bool closeLine = EndsInBoundaryWithoutLineBreak(message, origin);
  g_mime_stream_seek(message, origin, GMIME_STREAM_SEEK_SET);
  if (!closeLine) return bounded;
  GObjectPtr<GMimeStream> owned(bounded);
  if (bounded != message) return WithClosingLineBreak(bounded);
  // From the position the message is read from, to its end.
  GObjectPtr<GMimeStream> rest(g_mime_stream_substream(message, origin, message->bound_end));
  return rest ? WithClosingLineBreak(rest.get()) : static_cast<GMimeStream*>(g_object_ref(message));
}

}  // namespace CorvaneMIMEEngineCommon
