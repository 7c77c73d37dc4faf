#pragma once
// The form an export writes its e-mail items in. Read-ahead workers prepare the next items in
// it while the writer is busy with the ones before; the run sets it once, from its output.

namespace CorvaneMIMEEngineCommon {

enum class MailForm {
  kNone,  // not known (a walk outside an export run): items are read, not prepared for a form
  kMIME,  // a message file each
  kMBOX,  // entries of mbox files
  kPST,   // PST messages
};

}  // namespace CorvaneMIMEEngineCommon
