#pragma once
// GMime's own way to a part's content, through its filter streams: the reference the content
// readers of convert/MimeParts.h are held to (in the unit tests and the mime_content fuzz target).
#include <gmime/gmime.h>

#include <string>

namespace cvreference {

// The bytes a memory stream holds; the stream is released.
inline std::string TakeMemoryBytes(GMimeStream* mem) {
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out = bytes && bytes->len ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
  g_object_unref(mem);
  return out;
}

// The part's content decoded; with `text`, also converted from its charset (unless UTF-8 or
// US-ASCII) and, with `crlf`, given CRLF line ends.
inline std::string GMimeContent(GMimeObject* part, bool text, bool crlf) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  auto add = [filtered](GMimeFilter* filter) {
    if (!filter) return;
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
    g_object_unref(filter);
  };
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (text && charset && *charset && g_ascii_strcasecmp(charset, "utf-8") && g_ascii_strcasecmp(charset, "us-ascii"))
    add(g_mime_filter_charset_new(charset, "UTF-8"));
  if (text && crlf) add(g_mime_filter_unix2dos_new(FALSE));
  g_mime_data_wrapper_write_to_stream(content, filtered);
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
  return TakeMemoryBytes(mem);
}

// The part as a signed entity through GMime's CRLF filter: its raw Content-Type field (the
// text after the colon as given) as its only header, then its content written in DOS newlines.
inline std::string GMimeEntityCRLF(GMimeObject* part, const std::string& rawContentType) {
  std::string header = "Content-Type:" + rawContentType;
  if (header.back() != '\n') header += '\n';
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  GMimeFilter* crlf = g_mime_filter_unix2dos_new(FALSE);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), crlf);
  g_object_unref(crlf);
  GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_stream_write_string(filtered, header.c_str());
  g_mime_object_write_content_to_stream(part, options, filtered);
  g_mime_stream_flush(filtered);
  g_mime_format_options_free(options);
  g_object_unref(filtered);
  return TakeMemoryBytes(mem);
}

// GMime's base64 decoding of the whole text in one step, flushed.
inline std::string GMimeBase64(const std::string& text) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
  std::string out(text.size() + 8, '\0');
  out.resize(g_mime_encoding_flush(&state, text.data(), text.size(), out.data()));
  return out;
}

}  // namespace cvreference
