#pragma once
// Fills one new PST message from one parsed MIME message: header-mapped properties, senders,
// recipients with one-off entry ids, bodies, attachments and embedded messages, and the
// S/MIME forms of signed and PKCS#7 mail. The conversion makes a draft of the message
// (PSTMessageDraft.h), which a read-ahead worker can make ahead; writing it fills the message.
// GMime stays out of this header.
#include <memory>
#include <string>

#include "pst/ltp/prop_tags.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace cvpst {
class pst;
class message;
class named_prop;
}  // namespace cvpst

namespace CorvaneMIMEEngineCommon {

struct MimePartLists;
struct PSTMessageDraft;

// Results of GMimeToPSTMessageConverter::Convert.
inline constexpr int kConvertOK = 0;
// Written, but without something of the message: a part or embedded message that could not be
// converted, a date that could not be read, a sender field without an address (each named by an
// "ERROR: " line on the error stream). The callers keep the message and warn the item.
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
  virtual ~GMimeToPSTMessageConverter() = default;

  // kConvertOK, kConvertWithProblems, or kConvertNoMessage for a null message (nothing written).
  // `fromFile` is set by the EML and MBOX items and read by no step.
  virtual int Convert(GMimeMessage* message, const std::shared_ptr<cvpst::message>& target, bool fromFile);

  // Writes `ahead`, a draft of `message` made before (PSTMessageDraft.h, consumed), when it
  // suits the target: made for its nesting depth, with named properties exactly when the
  // converter has a file. Else converts as Convert does.
  int ConvertFromDraft(GMimeMessage* message, PSTMessageDraft&& ahead, const std::shared_ptr<cvpst::message>& target);

  // The draft of the message for a target at that nesting depth (0: a folder's message), with
  // named properties when `named` (a file to resolve them will be given). Touches no file: safe
  // on any thread, one converter per thread. A null message gives a draft of no steps with
  // result kConvertNoMessage.
  static PSTMessageDraft Draft(GMimeMessage* message, int depth, bool named);

 private:
  struct Drafting;
  cvpst::pst* file_;
};

// Parses MIME text with the default parser options and converts it into target with a
// converter over `file`; Convert's result (kConvertNoMessage when GMime builds no message).
// Header lines beyond the bounds of core/text/MimeHeaderBounds.h are left out, with an error line,
// and a message otherwise converted answers kConvertWithProblems.
int ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target);

}  // namespace CorvaneMIMEEngineCommon
