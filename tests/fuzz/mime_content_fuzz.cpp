// Fuzz target for the content readers: a part's bytes and text decoded straight from its
// stored bytes (our base64 decoder, GMime's quoted-printable step and charset filter in one
// pass, our CRLF line ends), and the top part as a signed entity, must equal GMime's filter
// streams. The input is decoded as base64
// on its own, then parsed as a message; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MimeContentReference.h"
#include "convert/MailTextCodecs.h"
#include "convert/MimeHeaderText.h"
#include "convert/MimeParts.h"

namespace {

void CollectLeaf(GMimeObject*, GMimeObject* part, gpointer data) {
  if (GMIME_IS_PART(part)) static_cast<std::vector<GMimeObject*>*>(data)->push_back(part);
}

// A Content-Type without "type/subtype" is read as text/plain with the charset its raw header
// names, which GMime's parameters do not give: the reference has no charset for such a part,
// so its text is compared only where the type is valid (the rule has tests of its own).
bool ValidContentType(GMimeObject* part) {
  std::string raw;
  if (!CorvaneMIMEEngineCommon::FirstHeaderRaw(part, "Content-Type", raw)) return true;
  std::string type = raw.substr(0, raw.find(';'));
  const size_t first = type.find_first_not_of(" \t\r\n");
  const size_t last = type.find_last_not_of(" \t\r\n");
  type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
  const size_t slash = type.find('/');
  return slash != std::string::npos && slash != 0 && slash + 1 != type.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaneMIMEEngineCommon;
  cvfuzz::Startup();
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string own = input;
  own.resize(DecodeBase64(reinterpret_cast<const unsigned char*>(own.data()), own.size(),
                         reinterpret_cast<unsigned char*>(own.data())));
  // Into a buffer of its own, with no more room than promised.
  std::vector<unsigned char> apart(input.size() / 4 * 3 + 3);
  apart.resize(DecodeBase64(data, size, apart.data()));
  if (own != std::string(apart.begin(), apart.end())) std::abort();
  if (own != cvreference::GMimeBase64(input)) std::abort();

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(input.data(), input.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return 0;
  std::vector<GMimeObject*> parts;
  g_mime_message_foreach(message, CollectLeaf, &parts);
  for (GMimeObject* part : parts) {
    const std::vector<unsigned char> bytes = GetDecodedContent(part);
    if (std::string(bytes.begin(), bytes.end()) != cvreference::GMimeContent(part, false, false)) std::abort();
    if (!ValidContentType(part)) continue;
    for (bool crlf : {false, true})
      if (GetTextPartAsUTF8(part, crlf) != cvreference::GMimeContent(part, true, crlf)) std::abort();
  }
  // The top part as the signed entity of an S/MIME message is kept.
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) {
    std::string contentType;
    FirstHeaderRaw(top, "Content-Type", contentType);
    const std::vector<unsigned char> entity = GetEntityWithContentTypeCRLF(top);
    if (std::string(entity.begin(), entity.end()) != cvreference::GMimeEntityCRLF(top, contentType)) std::abort();
  }
  g_object_unref(message);
  return 0;
}
