#pragma once
// The parts of a parsed MIME message sorted by their role in a PST message (plain body,
// formatted body, attachments, inline parts, embedded messages), and the content of a part as
// bytes or UTF-8 text. GMime stays out of this header.
#include <memory>
#include <string>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace cvpst {
struct utf16le_text;
}

namespace CorvaneMIMEEngineCommon {

// A GMime object with one reference of its own.
using GMimeObjectRef = std::shared_ptr<GMimeObject>;

// The leaf parts of a plain message, sorted by ClassifyMimePart, each list in document order.
struct MimePartLists {
  GMimeObjectRef plainPart;
  GMimeObjectRef formattedPart;
  std::vector<GMimeObjectRef> attachmentParts;
  std::vector<GMimeObjectRef> inlineParts;
  std::vector<GMimeObjectRef> embeddedParts;
  // A multipart/signed met while filing: the top-level one is kept whole by its caller, so
  // this one lies below and is filed part by part, out of its signature's reach.
  bool nestedSignedPart = false;
};

// Files one part of g_mime_message_foreach into the MimePartLists given as user data.
void ClassifyMimePart(GMimeObject* parent, GMimeObject* part, void* lists);

// What reading a text part met that the item's warning names.
struct TextPartNotes {
  bool unknownCharset = false;  // a charset nothing knows: read as windows-1252
  bool nulReplaced = false;     // a NUL in the text, written as U+FFFD (GetTextPartAsUTF16LE)
  bool base64Cut = false;       // base64 cut short: the whole bytes it holds were kept
  bool notBase64 = false;       // said to be base64 and plainly not (LooksLikeBase64): kept as it is
  bool base64Footer = false;    // base64 followed by lines that are none: decoded without them
};

// The part's content with its transfer encoding removed, as UTF-8 (from its charset, read as
// header text reads it), LF made CRLF when asked. Empty when the part has no content. A
// charset nothing knows reads as windows-1252; `notes` says what was met.
std::string GetTextPartAsUTF8(GMimeObject* part, bool crlf, TextPartNotes* notes = nullptr);
// The same text as the UTF-16LE of a PST string property, read as LenientUTF8ToUTF16LE reads
// it. A UTF-8 part stored without a transfer encoding (most bodies) is converted straight from
// its stored bytes in chunks, so a body of many megabytes is never held as UTF-8 beside its
// UTF-16LE; from 8 MiB of UTF-16LE on, that text is only measured here and made when it is
// written (utf16le_text::later), which the part must outlive. A NUL in the text is U+FFFD there
// (readers that take the value as a C string would end it at the NUL).
void GetTextPartAsUTF16LE(GMimeObject* part, bool crlf, cvpst::utf16le_text& out, TextPartNotes* notes = nullptr);
// The part's content with its transfer encoding removed. Base64 cut short gives the whole bytes
// it holds and sets `cut`. With `crlfLines`, the text of a text part sent as lines (no transfer
// encoding, 7bit, 8bit, quoted-printable) has every line end a CR LF, the form in which it was
// mailed (RFC 2045 2.7, 2.8, 6.7; RFC 2046 4.1.1), whether its source kept CR LF or stores lines
// with LF alone (an mbox file); base64 and binary content, and parts of other types, stay the
// bytes that were sent. With `notBase64`, a text part said to be base64 that plainly is not
// (LooksLikeBase64) is kept as it is and sets it, as a body is; base64 followed by lines that are
// none is decoded without them and sets `footer`.
std::vector<unsigned char> GetDecodedContent(GMimeObject* part, bool* cut = nullptr, bool crlfLines = false,
                                             bool* notBase64 = nullptr, bool* footer = nullptr);
// The part as a signed entity is kept: its raw Content-Type field as its only header, then its
// content, all in CRLF lines.
std::vector<unsigned char> GetEntityWithContentTypeCRLF(GMimeObject* part);

}  // namespace CorvaneMIMEEngineCommon
