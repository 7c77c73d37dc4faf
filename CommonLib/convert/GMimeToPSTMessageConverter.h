#pragma once
// Fills one new PST message from one parsed MIME message: header-mapped properties, senders,
// recipients with one-off entry ids, bodies, attachments and embedded messages, and the
// S/MIME forms of signed and PKCS#7 mail. The conversion makes a draft of the message
// (PSTMessageDraft.h), which a read-ahead worker can make ahead; writing it fills the message.
// GMime stays out of this header.
#include <functional>
#include <memory>
#include <string>

#include "convert/ConvertResult.h"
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
class ICancelable;

// Security kinds of a message's top-level part.
inline constexpr int kSecurityPlain = 0;
inline constexpr int kSecuritySigned = 1;
inline constexpr int kSecurityPKCS7 = 2;

class GMimeToPSTMessageConverter {
 public:
  // `file` (not owned) resolves the named properties; it must outlive the converter.
  explicit GMimeToPSTMessageConverter(cvpst::pst* file) : file_(file) {}
  virtual ~GMimeToPSTMessageConverter() = default;

  // kOK, kWithProblems, or kNoMessage for a null message (nothing written).
  virtual ConvertResult Convert(GMimeMessage* message, const std::shared_ptr<cvpst::message>& target);

  // Writes `ahead`, a draft of the message made before (PSTMessageDraft.h, consumed), when it
  // suits the target: made for its nesting depth, with named properties exactly when the
  // converter has a file. Else converts as Convert does the message `message` gives, asked
  // for only then.
  ConvertResult ConvertFromDraft(const std::function<GMimeMessage*()>& message, PSTMessageDraft&& ahead,
                                 const std::shared_ptr<cvpst::message>& target);

  // The draft of the message for a target at that nesting depth (0: a folder's message), with
  // named properties when `named` (a file to resolve them will be given). Touches no file: safe
  // on any thread, one converter per thread. A null message gives a draft of no steps with
  // result ConvertResult::kNoMessage. With `cancel` (the run's), a stop reaches a draft in
  // progress at its next attached message: the draft keeps RunCanceled, which its write throws.
  static PSTMessageDraft Draft(GMimeMessage* message, int depth, bool named,
                               const std::shared_ptr<ICancelable>& cancel = nullptr);

 private:
  struct Drafting;
  cvpst::pst* file_;
};

// Parses MIME text with the default parser options and converts it into target with a
// converter over `file`; Convert's result (ConvertResult::kNoMessage when GMime builds no message).
// Header lines beyond the bounds of convert/MimeHeaderBounds.h are left out, with an error line,
// and a message otherwise converted answers ConvertResult::kWithProblems.
ConvertResult ConvertMIMEBytes(const std::string& bytes, cvpst::pst* file, const std::shared_ptr<cvpst::message>& target);

}  // namespace CorvaneMIMEEngineCommon
