#pragma once
// What corvane-export makes of the engine's opening of a source (source/SourceOpening.h): the
// exit codes besides the run's status.
#include "source/SourceOpening.h"

namespace corvane_export {

// Exit codes besides the run's status (0 to 3).
enum ExitCode : int {
  kExitUsage = 64,          // bad arguments
  kExitSourceMissing = 66,  // the source does not exist or does not open
  kExitCannotCreate = 73,   // the output folder cannot be made
  kExitWriteError = 74,     // standard output could not be written (a run that else succeeded)
};

// The exit status of a source that did not open: 1 when the opening was cancelled, else 66.
inline int ExitCodeOfFailure(const CorvaneMIMEEngineCommon::OpenedSource& source) {
  return source.failure == CorvaneMIMEEngineCommon::SourceOpenFailure::kCancelled ? 1 : kExitSourceMissing;
}

}  // namespace corvane_export
