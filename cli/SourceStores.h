#pragma once
// Which store reads the folder or file given as --source: a PST or OST file, an Apple Mail
// library with an Envelope Index, a mailbox archive, a folder-layout library of Apple Mail version 1 or 2, an
// EML tree or MBOX files, and the contacts (".vcf") and calendar files (".ics") of a folder.
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace corvane_export {

struct OpenedSource {
  std::shared_ptr<CorvaneMIMEEngineCommon::IAssetStoreMutable> store;  // open; empty on failure
  // Every open store of the source, `store` first (a folder may hold mail, contacts and
  // calendar files, each read by its own store).
  std::vector<std::shared_ptr<CorvaneMIMEEngineCommon::IAssetStoreMutable>> stores;
  int exitCode = 0;       // non-zero when there is no store
  std::string error;      // why, for the user
  // A note about the source for the log (a library whose accounts folder is not there).
  std::string note;
  // The Apple Mail libraries below the source whose Envelope Index its reading leaves aside
  // (a home folder or a backup given as the source): warnings of the source, for --list and
  // the export alike.
  std::vector<std::wstring> sourceWarnings;
};

// `accountsFolder` (may be empty) is where the library's accounts database lives.
OpenedSource OpenSourceStore(const std::string& path, const std::string& accountsFolder,
                             const CorvaneMIMEEngineCommon::CancelablePtr& cancel);

// Exit codes besides the run's status (0 to 3).
enum ExitCode : int {
  kExitUsage = 64,          // bad arguments
  kExitSourceMissing = 66,  // the source does not exist or does not open
  kExitCannotCreate = 73,   // the output folder cannot be made
  kExitWriteError = 74,     // standard output could not be written (a run that else succeeded)
};

}  // namespace corvane_export
