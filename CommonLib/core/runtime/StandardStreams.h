#pragma once
// Standard descriptors a program was started without.

namespace CorvaneMIMEEngineCommon {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, the way it makes every use
// fail: standard input write-only (a read fails), standard output and error read-only (a write
// fails, so a closed standard output is a write error rather than output that vanishes). Else
// the first file the program opens (a scratch file, the log) would take the free number and
// receive what is printed. Called first thing in main, before anything opens a file. Async-signal
// safe and allocation free; a descriptor that cannot be opened ends the program with status 71
// (EX_OSERR), for it cannot run safely without.
void OpenClosedStandardDescriptors();

// The exit status of a program about to end with `status` once its standard output is flushed:
// `status`, or 74 (EX_IOERR) for one that would have ended with 0 when a write failed (a closed
// or full standard output), said on standard error as "PROGRAM: write error: REASON".
int StatusAfterStandardOutput(int status, const char* program);

}  // namespace CorvaneMIMEEngineCommon
