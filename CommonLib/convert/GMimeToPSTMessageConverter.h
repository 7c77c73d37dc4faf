#pragma once
// Fills one new PST message from one parsed MIME message: header-mapped properties, senders,
// recipients with one-off entry ids, bodies, attachments and embedded messages, and the
// S/MIME forms of signed and PKCS#7 mail. GMime stays out of this header.
#include <memory>
#include <string>

#include "pst/ltp/prop_tags.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace cvpst {
class pst;
class message;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

struct MimePartLists;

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
  unsigned short ResolveNamedId(bool byName, unsigned int lid, const std::wstring& name, const cvpst::guid& guid);
  // The PS_INTERNET_HEADERS "content-type" string property of the file.
  cvpst::prop_tag ContentTypeTag();
  void WriteNamedLongProperty(const std::shared_ptr<cvpst::message>& target, unsigned int lid,
                              const cvpst::guid& guid, unsigned int value);

  cvpst::pst* file_;
  // Set when this converter added a name to the file's named-property map.
  bool mapChanged_ = false;
  int depth_ = 0;
};

// Parses MIME text with the default parser options and converts it into target with a
// converter over `file`; Convert's result (kConvertNoMessage when GMime builds no message).
// Header lines beyond the bounds of core/text/MimeHeaderBounds.h are left out, with an error line,
// and a message otherwise converted answers kConvertWithProblems.
int ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target);

}  // namespace CorvaneMIMEEngineCommon
