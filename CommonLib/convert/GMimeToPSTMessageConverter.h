#pragma once
// Fills one new PST message from one parsed MIME message: header-mapped properties, senders,
// recipients with one-off entry ids, bodies, attachments and embedded messages, and the
// S/MIME forms of signed and PKCS#7 mail. GMime stays out of this header.
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _InternetAddressList InternetAddressList;

namespace cvpst {
using prop_tag = unsigned int;
class pst;
class message;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

// Results of GMimeToPSTMessageConverter::Convert.
inline constexpr int kConvertOK = 0;
// Written, but some part or embedded message could not be converted (each one is named by an
// "ERROR: " line on the error stream). The callers count the item as not converted.
inline constexpr int kConvertWithProblems = 1;
// No message: nothing was written.
inline constexpr int kConvertNoMessage = 2;

// Security kinds of a message's top-level part.
inline constexpr int kSecurityPlain = 0;
inline constexpr int kSecuritySigned = 1;
inline constexpr int kSecurityPKCS7 = 2;

// A GMime object with one reference of its own.
using GMimeObjectRef = std::shared_ptr<GMimeObject>;
GMimeObjectRef RefGMimeObject(GMimeObject* object);

// The leaf parts of a plain message, sorted by ClassifyMimePart, each list in document order.
struct MimePartLists {
  GMimeObjectRef plainPart;
  GMimeObjectRef formattedPart;
  std::vector<GMimeObjectRef> attachmentParts;
  std::vector<GMimeObjectRef> inlineParts;
  std::vector<GMimeObjectRef> embeddedParts;
};

// One by-value attachment for AddAttachment.
struct AttachmentRequest {
  std::wstring fileName;
  std::wstring contentLocation;
  std::wstring contentId;
  std::wstring longFileName;
  std::wstring displayName;
  std::wstring mimeTag;
  std::vector<unsigned char> data;
  std::wstring extension;
};

using AddressPair = std::pair<std::wstring, std::wstring>;  // display name, address

class GMimeToPSTMessageConverter {
 public:
  // `file` (not owned) resolves the named properties; it must outlive the converter.
  explicit GMimeToPSTMessageConverter(cvpst::pst* file) : file_(file) {}

  // kConvertOK, kConvertWithProblems, or kConvertNoMessage for a null message (nothing written).
  // `fromFile` is set by the EML and MBOX items and read by no step.
  virtual int Convert(GMimeMessage* message, const std::shared_ptr<cvpst::message>& target, bool fromFile);
  virtual int GetSecurityKind(GMimeMessage* message);
  virtual int ConvertMultipartSigned(GMimeMessage* message, const std::shared_ptr<cvpst::message>& target);
  virtual int ConvertPKCS7Mime(GMimeMessage* message, const std::shared_ptr<cvpst::message>& target);
  virtual int ConvertParts(GMimeMessage* message, MimePartLists& parts, const std::shared_ptr<cvpst::message>& target);

  // The header table, senders, delivered-to, reply-to, recipients and the two PSETID_Common
  // values. Always true.
  bool ConvertHeaders(GMimeObject* message, const std::shared_ptr<cvpst::message>& target);
  // Bodies of the message; a problem (a formatted body kept only as an attachment) gives false.
  bool ConvertBodies(MimePartLists& parts, const std::shared_ptr<cvpst::message>& target);
  // Inline parts, attachment parts, then embedded messages; false when one could not be converted.
  bool ConvertAttachments(MimePartLists& parts, const std::shared_ptr<cvpst::message>& target);

 private:
  bool AddEmbeddedMessage(const std::shared_ptr<cvpst::message>& target, GMimeObject* messagePart);
  unsigned short ResolveNamedId(bool byName, unsigned int lid, const std::wstring& name, const unsigned char* guid);
  // The PS_INTERNET_HEADERS "content-type" string property of the file.
  cvpst::prop_tag ContentTypeTag();
  void WriteNamedLongProperty(const std::shared_ptr<cvpst::message>& target, unsigned int lid,
                              const unsigned char* guid, unsigned int value);

  cvpst::pst* file_;
  // Set when this converter added a name to the file's named-property map.
  bool mapChanged_ = false;
  int depth_ = 0;
};

// Parses MIME text with the default parser options and converts it into target with a
// converter over `file`; Convert's result (kConvertNoMessage when GMime builds no message).
int ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target);

// ---- pieces the converter is made of (public for the tests and the other converters) ----

// Files one part of g_mime_message_foreach into the MimePartLists given as user data.
void ClassifyMimePart(GMimeObject* parent, GMimeObject* part, void* lists);

// The [MS-OXCDATA] one-off entry id with Unicode strings.
std::vector<unsigned char> BuildOneOffEntryID(const std::wstring& displayName, const std::wstring& addressType,
                                              const std::wstring& address);
// The [MS-OXCDATA] FlatEntryList of entry ids, each FlatEntry padded to 4 bytes.
std::vector<unsigned char> BuildFlatEntryList(const std::vector<std::vector<unsigned char>>& entryIds);

// The address pairs of a header value; a group gives one pair per member (an empty group one
// pair holding the group's text). Unparsable text gives none.
std::vector<AddressPair> ParseAddressList(const std::string& utf8Value);
// The pairs of a parsed list (null gives none); groups as in ParseAddressList.
std::vector<AddressPair> AddressPairsOfList(InternetAddressList* list);
void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extractFromName);
std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text);

// One recipient row (row id = rows before + 1); its row index.
unsigned long long AddSMTPRecipient(const std::shared_ptr<cvpst::message>& target, const std::wstring& displayName,
                                    int recipientType, const std::wstring& address, const std::wstring& addressType);
// One row per address of the list; the display list ("name;" per address).
std::wstring AddRecipientList(const std::shared_ptr<cvpst::message>& target, InternetAddressList* list,
                              int recipientType);
void AddAttachment(const std::shared_ptr<cvpst::message>& target, const AttachmentRequest& request);

// The part's content with its transfer encoding removed, as UTF-8 (from its charset), LF made
// CRLF when asked. Empty when the part has no content.
std::string GetTextPartAsUTF8(GMimeObject* part, bool crlf);
// The part's content with its transfer encoding removed.
std::vector<unsigned char> GetDecodedContent(GMimeObject* part);

// UTF-8 to wide text where every byte that does not start a valid UTF-8 sequence is taken as
// the Latin-1 character of that value, so no text is lost.
std::wstring LenientUTF8ToWString(const std::string& text);
// A header name lower-cased in ASCII, whatever the locale.
std::string AsciiLower(std::string text);

}  // namespace CorvaneMIMEEngineCommon
