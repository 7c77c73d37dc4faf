// corvane-export: exports an Apple Mail library, a mailbox archive or a tree of EML/MBOX files
// into Outlook PST files, MBOX files, a mailbox archive or EML files, as the window's export
// run does.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RunSummary.h"
#include "SourceStores.h"
#include "applemail/AppleAssetFolder.h"
#include "applemail/AppleMailStoreHelper.h"
#include "TerminalProgress.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/EngineStartup.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "pststore/PSTTestHooks.h"

using namespace CorvaneMIMEEngineCommon;
using namespace corvane_export;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace {

void PrintHelp(std::FILE* to) {
  std::fprintf(to,
               "Usage: corvane-export --source PATH --list\n"
               "  or:  corvane-export --source PATH --out DIR [OPTION]...\n"
               "  or:  corvane-export --version\n"
               "\n"
               "Exports the mail of PATH into a new folder \"Apple Mail Export\" (or \"Apple Mail Export (n)\"\n"
               "when that exists) inside DIR, with the log \"Detailed Log Report.txt\" beside the output.\n"
               "\n"
               "PATH is an Apple Mail library folder (~/Library/Mail: an Envelope Index, or the mailbox\n"
               "folders of Apple Mail versions 1 and 2), an Apple Mail mailbox archive, a folder of EML\n"
               "files or of MBOX files, one MBOX file, or an Outlook PST or OST file (read only: its mail,\n"
               "contacts, calendar, tasks and notes go to the general formats, journal entries only to PST).\n"
               "Contacts (\".vcf\") and calendar files (\".ics\")\n"
               "in a folder are read too: with mbox, eml and applemail they go to the subfolders\n"
               "\"Contacts\", \"Calendar\" and \"Tasks\"; PST output counts them as not converted.\n"
               "\n"
               "At the end the export prints a summary: how it ended, the items written, written with\n"
               "warnings and failed (the log counts the items written with warnings among the failed),\n"
               "the elapsed time, the output folder and the log's path. A run that fails or is cancelled\n"
               "says so on standard error too, with the log's path and each folder not read.\n"
               "\n"
               "Without --verbose the engine's \"ERROR: \" lines are kept in the file \"Engine Errors.txt\"\n"
               "beside the log, which the summary names when there were any; when no output folder was\n"
               "made, a note says how many there were. Conditions that stop the run are always printed.\n"
               "\n"
               "Ctrl-C (or SIGTERM, SIGHUP) stops the export cleanly: what was written so far stays\n"
               "complete. One that comes before the export began ends with status 1 (\"cancelled\").\n"
               "\n"
               "Options:\n"
               "  --source PATH     what to export\n"
               "  --list            print the source's folders (full path, tab, item count, messages for\n"
               "                    mailbox files too; -1 when not counted or not read) and exit; folders that\n"
               "                    share a path get a third column, tab, their identifier; control\n"
               "                    characters in names are shown escaped (\\n, \\r, \\x1b); a folder that\n"
               "                    cannot be read (a link out of the source, no permission), or whose\n"
               "                    subfolders cannot be read, is named on standard error (exit 2),\n"
               "                    and so is a folder or source read with a warning (exit 3)\n"
               "  --out DIR         the folder to write into; created when missing\n"
               "  --format FORMAT   applemail (Apple Mail mailbox archive, the default), mbox, eml or\n"
               "                    eml-thunderbird, all mail in the subfolder \"Mails\"; pst, Outlook\n"
               "                    PST files \"Apple Mail Export.pst\" holding the library's folder tree;\n"
               "                    or rge, the archive package \"Apple Mail Export.rge\" (mail as mbox\n"
               "                    files below Mail, contacts below Contacts, events below Calendar)\n"
               "  --max-pst-gib N   with --format pst: start a new file (\"Apple Mail Export (1).pst\", ...)\n"
               "                    once a file has reached N gibibytes; 0, the default, for no limit\n"
               "  --folder F        export only folder F (its full path as --list prints it, or its\n"
               "                    identifier) and the folders below it; every folder of that path\n"
               "                    when several share it; may be repeated, unlike every other option\n"
               "  --skip-empty      leave out folders that hold no items (nor have a folder below that\n"
               "                    does); without it every chosen folder is written, empty ones too\n"
               "  --accounts DIR    the accounts folder of the library (default: \"Accounts\" beside the\n"
               "                    library folder when present, else ~/Library/Accounts)\n"
               "  --progress        print one progress line per item on standard error (not with --quiet)\n"
               "  --quiet           print only errors and the summary's paths, no progress (progress is\n"
               "                    left out anyway when standard error is no terminal)\n"
               "  --report          print the whole report of the run (every folder's counts and the\n"
               "                    warnings) before the summary\n"
               "  --verbose         print the engine's \"ERROR: \" lines on standard error as they come\n"
               "  --version         print the version and build date and exit\n"
               "  --help            print this help and exit\n"
               "\n"
               "Exit status:\n"
               "  0                 succeeded\n"
               "  1                 cancelled\n"
               "  2                 failed\n"
               "  3                 completed with warnings\n"
               "  64                bad arguments\n"
               "  66                the source is missing or does not open\n"
               "  73                the output folder cannot be made\n"
               "\n"
               "Files:\n"
               "  Detailed Log Report.txt\n"
               "                    the log of the run, in the output folder beside what was written\n"
               "  Engine Errors.txt\n"
               "                    the engine's \"ERROR: \" lines of a run without --verbose, beside the log\n"
               "\n"
               "See also:\n"
               "  corvane-mail-export(1), the same export in a window\n");
}

void PrintVersion() {
  std::shared_ptr<IAppInfo> info = MakeBuildAppInfo();
  const std::time_t built = static_cast<std::time_t>(info->GetBuildDate());
  std::tm utc{};
  char date[32] = "unknown";
  if (gmtime_r(&built, &utc)) std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  std::printf("corvane-export (%s) %s\nBuild %lld, built %s\n", info->GetAppName().c_str(),
              info->GetVersionString().c_str(), static_cast<long long>(info->GetBuildNumber()), date);
}

// A path or name as it is printed: control characters escaped.
std::string Shown(const std::string& text) { return EscapeControlCharactersUTF8(text); }

int Usage(const std::string& message) {
  std::fprintf(stderr, "corvane-export: %s (see --help)\n", Shown(message).c_str());
  return kExitUsage;
}

bool ParseFormat(const std::string& text, ExportTargetFormat& format) {
  if (text == "pst") format = kTargetPST;
  else if (text == "applemail") format = kTargetMailboxArchive;
  else if (text == "mbox") format = kTargetMBOX;
  else if (text == "eml") format = kTargetEML;
  else if (text == "eml-thunderbird") format = kTargetEMLThunderbird;
  else if (text == "rge") format = kTargetArchivePackage;
  else return false;
  return true;
}

// A whole decimal number up to `max`.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// The folders a --folder value names among the folders the tree shows: every folder whose
// path (as stored, or as --list prints it) or identifier it is, for folders may share a path.
std::vector<std::shared_ptr<IAssetFolder>> FindFolders(const std::shared_ptr<IAssetFolder>& root,
                                                       const std::string& wanted) {
  std::vector<std::shared_ptr<IAssetFolder>> found;
  const std::string wantedPath = Trimmed(wanted);
  ForEachSelectableFolder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
    const std::string path = WStringToUTF8(folder->GetFullPath());
    if (Trimmed(path) == wantedPath || Trimmed(EscapeControlCharactersUTF8(path)) == wantedPath ||
        folder->GetFolderUID() == wanted)
      found.push_back(folder);
  });
  return found;
}

void PrintUTF8Lines(std::FILE* to, const std::wstring& text) {
  std::string utf8 = WStringToUTF8(EscapeControlCharacters(text, ControlEscape::kKeepLines));
  std::string clean;
  clean.reserve(utf8.size());
  for (char c : utf8)
    if (c != '\r') clean.push_back(c);
  std::fputs(clean.c_str(), to);
}

// What the command line asks for.
struct Options {
  std::string source, out, accounts;
  std::vector<std::string> folders;  // --folder values, in order
  ExportTargetFormat format = kTargetMailboxArchive;
  bool list = false, skipEmpty = false, progressLines = false, quiet = false, report = false, verbose = false;
  PSTOutputOptions pst;
};

// Reads the arguments into `options`: -1 to go on, else the exit status (after --help,
// --version or a bad argument, which is named on standard error).
int ParseArguments(int argc, char** argv, Options& options) {
  PSTOutputOptions& pst = options.pst;
#ifdef CV_TEST_HOOKS
  int64_t failingItem = 0;
  uint64_t writableBytes = 0;
#endif
  // Options that conflict with others are named together, not overridden in silence.
  bool maxPSTGiven = false;
  std::string formatText;
  // Every option that takes one value (all but --folder) is taken once: a second one would
  // otherwise win over the first in silence.
  static const std::set<std::string> kOneValue = {"--source", "--out", "--accounts", "--format", "--max-pst-gib",
                                                  "--test-max-pst-bytes", "--test-commit-blocks", "--test-fail-item",
                                                  "--test-writable-bytes"};
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    if (kOneValue.count(arg) && !given.insert(arg).second) {
      if (arg == "--source") return Usage("--source may be given once; a second --source conflicts with the first");
      return Usage(arg + " may be given once");
    }
    std::string text;
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout);
      return 0;
    } else if (arg == "--version") {
      PrintVersion();
      return 0;
    } else if (arg == "--source") {
      if (!value(options.source)) return Usage("--source needs a path");
    } else if (arg == "--out") {
      if (!value(options.out)) return Usage("--out needs a folder");
    } else if (arg == "--accounts") {
      if (!value(options.accounts)) return Usage("--accounts needs a folder");
    } else if (arg == "--folder") {
      if (!value(text)) return Usage("--folder needs a folder path");
      options.folders.push_back(text);
    } else if (arg == "--format") {
      if (!value(text) || !ParseFormat(text, options.format))
        return Usage("--format takes applemail, mbox, eml, eml-thunderbird, rge or pst");
      formatText = text;
    } else if (arg == "--max-pst-gib") {
      uint64_t gib = 0;
      // The limit is counted in bytes in 64 bits.
      if (!value(text) || !ParseCount(text, UINT64_MAX >> 30, gib))
        return Usage("--max-pst-gib takes a whole number of gibibytes");
      pst.sizeLimit = PSTSizeLimitFromGiB(gib);
      maxPSTGiven = true;
#ifdef CV_TEST_HOOKS
    } else if (arg == "--test-max-pst-bytes") {
      // Options of the test build only (CV_TEST_HOOKS): the PST size limit in bytes, the
      // commit threshold in data blocks, an item whose conversion fails, a disk that fills.
      if (!value(text) || !ParseCount(text, UINT64_MAX, pst.sizeLimit)) return Usage("--test-max-pst-bytes takes bytes");
    } else if (arg == "--test-commit-blocks") {
      uint64_t blocks = 0;
      if (!value(text) || !ParseCount(text, UINT32_MAX, blocks) || blocks == 0)
        return Usage("--test-commit-blocks takes a number of blocks");
      pst.commitThreshold = static_cast<size_t>(blocks);
    } else if (arg == "--test-fail-item") {
      uint64_t item = 0;
      if (!value(text) || !ParseCount(text, INT64_MAX, item)) return Usage("--test-fail-item takes an item number");
      failingItem = static_cast<int64_t>(item);
    } else if (arg == "--test-writable-bytes") {
      // A full disk: the PST files take this many bytes in all, then refuse writes.
      if (!value(text) || !ParseCount(text, UINT64_MAX, writableBytes) || writableBytes == 0)
        return Usage("--test-writable-bytes takes a number of bytes");
#endif
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--skip-empty") {
      options.skipEmpty = true;
    } else if (arg == "--progress") {
      options.progressLines = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--report") {
      options.report = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  if (options.source.empty()) return Usage("--source is required");
  if (options.list && !options.out.empty()) return Usage("--list conflicts with --out: --list writes nothing");
  if (options.list && !formatText.empty()) return Usage("--list conflicts with --format: --list writes nothing");
  // Options that would change nothing: named rather than dropped in silence.
  if (options.list && !options.folders.empty())
    return Usage("--list conflicts with --folder: --list prints every folder");
  if (options.list && options.skipEmpty) return Usage("--list conflicts with --skip-empty: --list prints every folder");
  if (options.list && options.report) return Usage("--list conflicts with --report: --list exports nothing");
  if (options.quiet && options.progressLines) return Usage("--quiet conflicts with --progress");
  if (maxPSTGiven && options.format != kTargetPST)
    return Usage("--max-pst-gib conflicts with --format " + (formatText.empty() ? std::string("applemail") : formatText) +
                 ": it applies to --format pst only");
  if (!options.list && options.out.empty()) return Usage("--out is required");
#ifdef CV_TEST_HOOKS
  pst.writeWrapper = MakePSTTestHooks(failingItem, writableBytes);
#endif
  return -1;
}

// The engine's lines, kept aside without --verbose, are counted on standard error when they
// have no file to go to.
void NoteEngineLines(EngineErrorCapture* engineErrors) {
  const long lines = engineErrors ? engineErrors->LineCount() : 0;
  if (lines > 0)
    std::fprintf(stderr, "corvane-export: the engine reported %ld error line%s; --verbose shows %s\n", lines,
                 lines == 1 ? "" : "s", lines == 1 ? "it" : "them");
}

// A folder's count as --list prints it: its items, -1 when unknown or not read (a folder not
// read holds nothing the export writes). An mbox file is counted in messages, as the export
// counts it, not in the bytes its progress runs in.
long long ListedCount(IAssetFolder& folder) {
  if (!folder.GetUnreadReason().empty()) return -1;
  const auto mbox = dynamic_cast<MBOXAssetFolder*>(&folder);
  if (!mbox || dynamic_cast<AppleMailMboxFileMailbox*>(&folder) || folder.GetItemCount() < 0)
    return static_cast<long long>(folder.GetItemCount());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(mbox->GetDataFilePath(), ec)) return 0;
  std::string error;
  const int64_t messages = AppleMailMboxFileMailbox::CountMessages(mbox->GetDataFilePath(), error);
  return error.empty() ? messages : -1;
}

// --list: one tree, whatever the number of stores that read the source (a folder that holds
// mail and contact files is one line with the items of both). Folders of one store that share
// a path (two accounts of one name) each get their own line, with their identifier as a third
// column. Names are printed with their control characters escaped. The exit status: 2 when a
// folder, or the subfolders of one, could not be read, 3 when a folder or the source was read
// with a warning, else 0.
int ListFolders(const std::vector<std::shared_ptr<IAssetFolder>>& roots, const OpenedSource& opened) {
  int status = 0;
  // What the export names as read with a warning of the source as a whole, --list names too.
  for (const std::wstring& warning : opened.sourceWarnings) {
    std::fprintf(stderr, "corvane-export: %s\n", WStringToUTF8(EscapeControlCharacters(warning)).c_str());
    status = ExportCompletedWithWarnings;
  }
  // A folder that several stores read (mail, contacts, calendars) is named once.
  std::set<std::string> named;
  const auto name = [&named](const std::string& line) {
    if (named.insert(line).second) std::fputs(line.c_str(), stderr);
  };
  struct Line {
    std::string path;  // escaped
    long long count;
    std::string identifier;  // only for a path that folders of one store share
  };
  // Which paths name more than one folder of one store.
  std::set<std::string> shared;
  for (const auto& root : roots) {
    std::set<std::string> seen;
    ForEachSelectableFolder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
      if (folder->GetFolderType() == kFolderTypeRoot) return;
      const std::string path = WStringToUTF8(folder->GetFullPath());
      if (!seen.insert(path).second) shared.insert(path);
    });
  }
  std::vector<Line> lines;
  std::map<std::string, size_t> lineOf;
  for (const auto& root : roots)
    ForEachSelectableFolder(root, [&](const std::shared_ptr<IAssetFolder>& folder) {
      const std::string path = WStringToUTF8(folder->GetFullPath());
      const std::string shown = EscapeControlCharactersUTF8(path);
      if (folder->GetFolderType() != kFolderTypeRoot) {
        const long long count = ListedCount(*folder);
        if (shared.count(path)) {
          lines.push_back({shown, count, EscapeControlCharactersUTF8(folder->GetFolderUID())});
        } else if (auto [at, added] = lineOf.emplace(path, lines.size()); added) {
          lines.push_back({shown, count, {}});
        } else if (count >= 0) {
          long long& total = lines[at->second].count;
          total = total < 0 ? count : total + count;
        }
      }
      // Read through a fallback (a loop not entered again, a table the node database
      // completes): named as the export names it, and the listing is not a plain success.
      if (const std::wstring warning = folder->GetReadWarning(); !warning.empty()) {
        name("corvane-export: " + shown + " was read with a warning: " + WStringToUTF8(EscapeControlCharacters(warning)) +
             "\n");
        if (status == 0) status = ExportCompletedWithWarnings;
      }
      if (const std::wstring unread = folder->GetUnreadReason(); !unread.empty()) {
        name("corvane-export: the folder " + shown + " could not be read: " +
             WStringToUTF8(EscapeControlCharacters(unread)) + "\n");
        status = ExportFailed;
      }
      const std::wstring damage = folder->GetSubFolderReadError();
      if (damage.empty()) return;
      name("corvane-export: the subfolders of " + shown + " could not be read: " +
           WStringToUTF8(EscapeControlCharacters(damage)) + "\n");
      status = ExportFailed;
    });
  // What the stores say of the source as a whole (a file shorter than its header says).
  std::set<IAssetStore*> stores;
  for (const auto& root : roots) {
    std::shared_ptr<IAssetStore> store = root ? root->GetAssetStore() : nullptr;
    if (!store || !stores.insert(store.get()).second) continue;
    for (const std::wstring& warning : store->GetReadWarnings()) {
      std::fprintf(stderr, "corvane-export: %s was read with a warning: %s\n",
                   EscapeControlCharactersUTF8(store->GetLocation()).c_str(),
                   WStringToUTF8(EscapeControlCharacters(warning)).c_str());
      if (status == 0) status = ExportCompletedWithWarnings;
    }
  }
  for (const Line& line : lines) {
    if (line.identifier.empty())
      std::printf("%s\t%lld\n", line.path.c_str(), line.count);
    else
      std::printf("%s\t%lld\t%s\n", line.path.c_str(), line.count, line.identifier.c_str());
  }
  return status;
}

// The folders to export, in export order: every folder of the source, or those that the
// --folder values name and the folders below them, each once. False with the first value that
// names no folder in `missing`.
bool SelectFolders(const std::vector<std::shared_ptr<IAssetFolder>>& roots, const Options& options,
                   std::vector<std::shared_ptr<IAssetFolder>>& selected, std::string& missing) {
  if (options.folders.empty()) {
    for (const auto& root : roots)
      for (const auto& f : CollectExportFolders(root, options.skipEmpty)) selected.push_back(f);
    return true;
  }
  std::set<IAssetFolder*> chosen;
  for (const std::string& wanted : options.folders) {
    // The folder as every store of the source has it: its mail, its contacts, its events.
    std::vector<std::shared_ptr<IAssetFolder>> found;
    for (const auto& root : roots)
      for (const auto& folder : FindFolders(root, wanted)) found.push_back(folder);
    if (found.empty()) {
      missing = wanted;
      return false;
    }
    for (const auto& folder : found)
      for (const auto& f : CollectExportFolders(folder, options.skipEmpty))
        if (chosen.insert(f.get()).second) selected.push_back(f);
  }
  return true;
}

// The end of a run: its summary (and with --report the whole report) on standard output, the
// engine's lines kept beside the log; the exit status.
int ReportRun(const Options& options, const ExportRunOutcome& outcome, double elapsedSeconds,
              EngineErrorCapture* engineErrors) {
  if (!outcome.started) {
    std::fprintf(stderr, "corvane-export: %s\n", Shown(outcome.errorMessage).c_str());
    NoteEngineLines(engineErrors);
    return outcome.outputInsideSource ? kExitUsage : kExitCannotCreate;
  }
  SummaryFacts facts;
  facts.outcome = &outcome;
  facts.elapsedSeconds = elapsedSeconds;
  facts.quiet = options.quiet;
  if (engineErrors && engineErrors->LineCount() > 0) {
    std::string error;
    facts.engineErrorsPath = engineErrors->KeepIn(outcome.outputFolder, error);
    if (facts.engineErrorsPath.empty()) {
      std::fprintf(stderr, "corvane-export: the engine's error lines could not be kept in %s\n", Shown(error).c_str());
      NoteEngineLines(engineErrors);
    }
  }
  // What the log may not show whole: the output's refusal and the log's own.
  if (!outcome.result.outputFailure.empty())
    std::fprintf(stderr, "corvane-export: the output failed: %s\n",
                 Shown(WStringToUTF8(outcome.result.outputFailure)).c_str());
  if (!outcome.logFailure.empty())
    std::fprintf(stderr, "corvane-export: the log could not be written whole: %s\n", Shown(outcome.logFailure).c_str());
  if (options.report) PrintUTF8Lines(stdout, outcome.briefReport);
  std::fputs(FormatSummary(facts).c_str(), stdout);
  std::fflush(stdout);
  // A run that did not succeed says so on standard error too, after the summary.
  std::fputs(FormatOutcomeDiagnostics(facts).c_str(), stderr);
  return outcome.result.status;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a signal during the start-up (which takes a while on a loaded machine) stops
  // the run as one during the export does, with its documented status, not by the default action.
  InstallInterruptHandler();
  // The elapsed time counts the source's scan too: it is part of the wait.
  const auto started = std::chrono::steady_clock::now();
  Options options;
  if (const int status = ParseArguments(argc, argv, options); status >= 0) return status;

  // The engine's lines go to the terminal only when asked for; else they are kept for the
  // output folder (or counted, when there is none).
  std::unique_ptr<EngineErrorCapture> engineErrors;
  if (!options.verbose) engineErrors = std::make_unique<EngineErrorCapture>();

  EngineStartup("corvane-export");
  SetAppInfo(GetAppInfoHolder(), MakeBuildAppInfo());

  const auto mode = options.quiet           ? TerminalProgressPresenter::Mode::Quiet
                    : options.progressLines ? TerminalProgressPresenter::Mode::Lines
                    : isatty(STDERR_FILENO) ? TerminalProgressPresenter::Mode::Bar
                                            : TerminalProgressPresenter::Mode::Quiet;
  if (!options.accounts.empty()) {
    // Named on purpose: a folder that is not there is refused as a missing source is.
    std::error_code accountsError;
    const std::filesystem::file_status accountsStatus = std::filesystem::status(options.accounts, accountsError);
    if (!std::filesystem::is_directory(accountsStatus)) {
      if (std::filesystem::exists(accountsStatus))
        std::fprintf(stderr, "corvane-export: the accounts folder %s is not a folder\n", Shown(options.accounts).c_str());
      else
        std::fprintf(stderr, "corvane-export: the accounts folder %s does not exist%s\n", Shown(options.accounts).c_str(),
                     accountsError && accountsError != std::errc::no_such_file_or_directory
                         ? (" or cannot be read: " + accountsError.message()).c_str()
                         : "");
      return kExitSourceMissing;
    }
  }
  // The log names the source's files by the paths given here: absolute ones, whatever folder
  // the command ran in. (A path that cannot be made absolute is kept as given.)
  for (std::string* path : {&options.source, &options.accounts}) {
    std::error_code absoluteError;
    if (path->empty()) continue;
    const std::filesystem::path absolute = std::filesystem::absolute(*path, absoluteError);
    if (absoluteError) continue;
    // "." steps are left out; ".." ones stay, for a link before them leads elsewhere.
    std::filesystem::path shown;
    for (const auto& part : absolute)
      if (part != ".") shown /= part;
    *path = shown.string();
  }
  if (options.accounts.empty()) options.accounts = AppleMailStoreHelper::AccountsFolderBeside(options.source);

  // The presenter's cancel flag also stops a long source scan.
  auto presenter = std::make_shared<TerminalProgressPresenter>(mode, true, stderr);
  OpenedSource opened = OpenSourceStore(options.source, options.accounts, presenter);
  const auto closeStores = [&opened] {
    for (const auto& s : opened.stores) s->Close(nullptr, nullptr);
  };
  // Stopped before the export began: nothing was written, and the status says so.
  const auto cancelled = [&] {
    closeStores();
    std::fprintf(stderr, "corvane-export: cancelled before the export began\n");
    NoteEngineLines(engineErrors.get());
    return static_cast<int>(ExportCanceled);
  };
  if (InterruptRequested()) return cancelled();
  if (!opened.store) {
    std::fprintf(stderr, "corvane-export: %s\n", Shown(opened.error).c_str());
    NoteEngineLines(engineErrors.get());
    return opened.exitCode;
  }
  std::vector<std::shared_ptr<IAssetFolder>> roots;
  for (const auto& s : opened.stores) roots.push_back(s->GetRootFolder(kFolderTypeRoot));

  if (options.list) {
    const int status = ListFolders(roots, opened);
    closeStores();
    std::fflush(stdout);
    NoteEngineLines(engineErrors.get());
    return status;
  }

  ExportRunRequest request;
  std::string missing;
  if (!SelectFolders(roots, options, request.folders, missing)) {
    closeStores();
    const int status = Usage("the source has no folder '" + missing + "'; --list shows them");
    NoteEngineLines(engineErrors.get());
    return status;
  }
  presenter = std::make_shared<TerminalProgressPresenter>(mode, !StoreCountsBytes(opened.store->GetStoreType()), stderr);
  request.presenter = presenter;
  request.cancel = presenter;
  request.targetFormat = options.format;
  request.pst = options.pst;
  request.sourcePath = options.source;
  if (!opened.note.empty()) request.logNotes.push_back(UTF8ToWString(opened.note));
  for (const std::wstring& warning : opened.sourceWarnings) request.sourceWarnings.push_back(warning);
  std::error_code ec;
  const std::filesystem::path absoluteOut = std::filesystem::absolute(options.out, ec);
  request.chosenFolder = ec ? options.out : absoluteOut.lexically_normal().string();

  if (InterruptRequested()) return cancelled();
  const ExportRunOutcome outcome = RunExport(request);
  presenter->Finish();
  closeStores();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return ReportRun(options, outcome, elapsed.count(), engineErrors.get());
}
