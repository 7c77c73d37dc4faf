#pragma once
// What converting one MIME message into a PST message came to. The values are printed by the
// developer commands (`corvane-dev mime2pst`), so they stay as they are.

namespace CorvaneMIMEEngineCommon {

enum class ConvertResult : int {
  kOK = 0,
  // Written, but without something of the message: a part or embedded message that could not
  // be converted, a date that could not be read, a sender field without an address (each named
  // by an "ERROR: " line on the error stream). The callers keep the message and warn the item.
  kWithProblems = 1,
  // No message: nothing was written.
  kNoMessage = 2,
};

}  // namespace CorvaneMIMEEngineCommon
