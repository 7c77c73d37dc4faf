#include "core/text/MimeHeaderBounds.h"

#include <gmime/gmime.h>

#include <utility>
#include <vector>

#include "core/io/GObjectPtr.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// A field name is printable ASCII without ':' (RFC 5322); a line that starts otherwise, and
// is no folded continuation, ends the header block as it does for the parser.
bool FieldNameByte(unsigned char c) { return c > 32 && c < 127 && c != ':'; }

}  // namespace

_GMimeStream* BoundHeaderBlock(_GMimeStream* message, bool& cut) {
  cut = false;
  GMimeStream* stream = message;
  const gint64 origin = g_mime_stream_tell(stream);
  if (origin < 0) {
    g_object_ref(stream);
    return stream;
  }
  // Byte ranges of header kept before each line left out, in the stream's own positions;
  // what follows the last line left out is kept to the end of the stream.
  std::vector<std::pair<gint64, gint64>> keep;
  gint64 at = origin, lineStart = origin, keptStart = origin, keptBytes = 0;
  bool lineOpen = false;         // inside a line whose first byte was seen
  bool nameDone = false;         // the line's field name has ended (':' or a folded line)
  bool dropping = false;         // the line in hand is left out
  bool previousDropped = false;  // its folded lines go with it
  bool blockFull = false;        // every later line is left out
  bool headerEnded = false;
  char buffer[64 * 1024];
  while (!headerEnded) {
    const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i, ++at) {
      const auto c = static_cast<unsigned char>(buffer[i]);
      if (!lineOpen) {
        const bool folded = c == ' ' || c == '\t';
        // An empty line (LF or CR LF), or one that starts no field, ends the header block.
        if (c == '\n' || c == '\r' || (!folded && !FieldNameByte(c))) {
          headerEnded = true;
          break;
        }
        lineOpen = true;
        lineStart = at;
        nameDone = folded;
        dropping = blockFull || (folded && previousDropped);
        if (dropping && lineStart > keptStart) keep.emplace_back(keptStart, lineStart);
      } else if (!nameDone && c == ':') {
        nameDone = true;
      }
      const gint64 lineLength = at + 1 - lineStart;
      if (!dropping && (lineLength > static_cast<gint64>(kMaxHeaderLineBytes) ||
                        keptBytes + lineLength > static_cast<gint64>(kMaxHeaderBlockBytes))) {
        dropping = true;
        if (keptBytes + lineLength > static_cast<gint64>(kMaxHeaderBlockBytes)) blockFull = true;
        if (lineStart > keptStart) keep.emplace_back(keptStart, lineStart);
      }
      if (c == '\n') {
        if (dropping) keptStart = at + 1;
        else keptBytes += lineLength;
        cut = cut || dropping;
        previousDropped = dropping;
        lineOpen = false;
      }
    }
  }
  // A line still being left out when the stream ended was the last thing in it.
  if (lineOpen && dropping) {
    cut = true;
    keptStart = at;
  }
  g_mime_stream_seek(stream, origin, GMIME_STREAM_SEEK_SET);
  if (!cut) {
    g_object_ref(stream);
    return stream;
  }
  GMimeStream* joined = g_mime_stream_cat_new();
  // To the end of `message`, which may be a window on a larger stream.
  keep.emplace_back(keptStart, stream->bound_end);
  for (const auto& [from, to] : keep) {
    GObjectPtr<GMimeStream> part(g_mime_stream_substream(stream, from, to));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined), part.get());
  }
  return joined;
}

}  // namespace CorvaneMIMEEngineCommon
