#pragma once
// GMime's own way to a part's content, through its filter streams: the reference the content
// readers of convert/MimeParts.h are held to (in the unit tests and the mime_content fuzz target).
#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <string>

namespace cvreference {

// The bytes a memory stream holds; the stream is released.
inline std::string TakeMemoryBytes(GMimeStream* mem) {
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out = bytes && bytes->len ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
  g_object_unref(mem);
  return out;
}

// Bytes as ICU's windows-1252 reads them (the five bytes the code page leaves unassigned as
// their C1 characters, as WHATWG does), in UTF-8.
inline std::string ICUWindows1252(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("windows-1252", &status);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  ucnv_close(converter);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Bytes in that charset as ICU reads them, in UTF-8; false for a charset ICU does not know.
inline bool ICUCharset(const char* charset, const std::string& bytes, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset, &status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  ucnv_close(converter);
  out.clear();
  text.toUTF8String(out);
  return true;
}

// ISO 2022 text with each G0 designation that another follows at once left out: the engine
// reads back-to-back shifts (adjacent encoded words, a shift back and out again in a body) as
// one, where ICU's decoder would put U+FFFD between them.
inline std::string OneDesignationAtATime(const std::string& bytes) {
  const auto final = [](char c) { return c >= 0x30 && c <= 0x7E; };
  const auto length = [&](size_t i) -> size_t {
    if (bytes[i] != '\x1B' || i + 2 >= bytes.size()) return 0;
    if (bytes[i + 1] == '(') return final(bytes[i + 2]) ? 3 : 0;
    if (bytes[i + 1] != '$') return 0;
    if (bytes[i + 2] != '(') return final(bytes[i + 2]) ? 3 : 0;
    return i + 3 < bytes.size() && final(bytes[i + 3]) ? 4 : 0;
  };
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = length(i);
    if (n && i + n < bytes.size() && length(i + n)) {
      i += n;
      continue;
    }
    out.append(bytes, i, n ? n : 1);
    i += n ? n : 1;
  }
  return out;
}

// Labels read as windows-1252 (those of the WHATWG Encoding Standard).
inline bool ReadAsWindows1252(const char* charset) {
  for (const char* label : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                            "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                            "us-ascii", "windows-1252", "x-cp1252"})
    if (!g_ascii_strcasecmp(charset, label)) return true;
  return false;
}

// GMime's base64 decoding of the whole text in one step, with the whole bytes of a last group
// cut short (two or three characters, no '=') kept, which GMime drops.
inline std::string GMimeBase64(const std::string& text) {
  std::string out(text.size() + 8, '\0');
  int state = 0;
  guint32 save = 0;
  size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  if (state == 2) out[n++] = static_cast<char>(save >> 4);
  if (state == 3) {
    out[n++] = static_cast<char>(save >> 10);
    out[n++] = static_cast<char>(save >> 2);
  }
  out.resize(n);
  return out;
}

// The part's content decoded; with `text`, also converted from its charset: none or US-ASCII
// as UTF-8 where GLib finds UTF-8 and windows-1252 elsewhere, the other windows-1252 labels
// through ICU, UTF-8 as it is, any other charset through ICU's aliases (as header text), a
// charset ICU does not know as windows-1252; with `crlf`, given CRLF line ends.
inline std::string GMimeContent(GMimeObject* part, bool text, bool crlf) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  const char* named = g_mime_object_get_content_type_parameter(part, "charset");
  // A label with an RFC 2231 language ("utf-8*en") names the charset before the '*'.
  const std::string label = named ? std::string(named).substr(0, std::string(named).find('*')) : std::string();
  const char* charset = named ? label.c_str() : nullptr;
  const bool ascii = !charset || !*charset || !g_ascii_strcasecmp(charset, "us-ascii") ||
                     !g_ascii_strcasecmp(charset, "ascii") || !g_ascii_strcasecmp(charset, "ansi_x3.4-1968");
  const bool windows1252 = !ascii && ReadAsWindows1252(charset);
  std::string out;
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    // Base64 through GMime's decoder with the whole bytes of a group cut short kept.
    GMimeStream* stored = g_mime_stream_mem_new();
    g_mime_stream_reset(g_mime_data_wrapper_get_stream(content));
    g_mime_stream_write_to_stream(g_mime_data_wrapper_get_stream(content), stored);
    g_mime_stream_reset(g_mime_data_wrapper_get_stream(content));
    out = GMimeBase64(TakeMemoryBytes(stored));
  } else {
    GMimeStream* mem = g_mime_stream_mem_new();
    GMimeStream* filtered = g_mime_stream_filter_new(mem);
    g_mime_data_wrapper_write_to_stream(content, filtered);
    g_mime_stream_flush(filtered);
    g_object_unref(filtered);
    out = TakeMemoryBytes(mem);
  }
  if (text && windows1252) out = ICUWindows1252(out);
  if (text && !ascii && !windows1252 && g_ascii_strcasecmp(charset, "utf-8")) {
    std::string converted;
    const bool iso2022 = !g_ascii_strncasecmp(charset, "iso-2022-", 9) || !g_ascii_strncasecmp(charset, "csiso2022", 9);
    const std::string bytes = iso2022 ? OneDesignationAtATime(out) : out;
    out = ICUCharset(charset, bytes, converted) ? converted : ICUWindows1252(out);
  }
  if (text && ascii) {
    std::string mixed;
    for (const char* p = out.data(), *end = out.data() + out.size(); p < end;) {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      if (static_cast<unsigned char>(*p) >= 0x80 && c < 0x80000000u) {
        const char* next = g_utf8_next_char(p);
        mixed.append(p, next);
        p = next;
      } else if (static_cast<unsigned char>(*p) >= 0x80) {
        mixed += ICUWindows1252(std::string(1, *p++));
      } else {
        mixed += *p++;
      }
    }
    out = std::move(mixed);
  }
  if (text && crlf) {
    GMimeStream* lines = g_mime_stream_mem_new();
    GMimeStream* dos = g_mime_stream_filter_new(lines);
    GMimeFilter* filter = g_mime_filter_unix2dos_new(FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(dos), filter);
    g_object_unref(filter);
    g_mime_stream_write(dos, out.data(), out.size());
    g_mime_stream_flush(dos);
    g_object_unref(dos);
    out = TakeMemoryBytes(lines);
  }
  return out;
}

// The part as a signed entity through GMime's CRLF filter: its raw Content-Type field (the
// text after the colon as given) as its only header, the blank line that ends a header, then
// its content written in DOS newlines.
inline std::string GMimeEntityCRLF(GMimeObject* part, const std::string& rawContentType) {
  std::string header = "Content-Type:" + rawContentType;
  if (header.back() != '\n') header += '\n';
  header += '\n';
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


}  // namespace cvreference
