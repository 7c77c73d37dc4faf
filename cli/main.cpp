// corvane-export: exports an Apple Mail library, a mailbox archive or a tree of EML/MBOX files
// into Outlook PST files, MBOX files, a mailbox archive or EML files, as the window's export
// run does.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RunSummary.h"
#include "SourceStores.h"
#include "applemail/AppleMailStoreHelper.h"
#include "TerminalProgress.h"
#include "core/runtime/AppInfo.h"
#include "core/runtime/EngineStartup.h"
#include "core/runtime/StandardStreams.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "export/SourceExport.h"
#include "pststore/PSTTestHooks.h"
#include "formats/FileTreeAssetStore.h"

using namespace CorvaneMIMEEngineCommon;
using namespace corvane_export;
using CorvaneStringUtilities::UTF8ToWString;
using CorvaneStringUtilities::WStringToUTF8;

namespace {

// A name or text from outside as it is printed: control characters escaped.
std::string Shown(const std::string& text) { return EscapeControlCharactersUTF8(text); }
// A file-system path as it is printed: as it is, or in a form that pastes back into a shell.
std::string ShownPath(const std::string& path) { return ShellQuotedPath(path); }
// An argument as the user typed it, quoted.
std::string ShownArgument(const std::string& arg) {
  const std::string shown = ShellQuotedPath(arg);
  return shown == arg ? "'" + arg + "'" : shown;
}

// A message of the engine or the source's opening on one line: the paths inside it in their
// pasting form, the rest with its controls escaped and its line breaks made spaces.
std::string ShownMessage(const std::string& message, const std::vector<std::string>& paths) {
  std::string text;
  size_t at = 0;
  while (at < message.size()) {
    size_t next = std::string::npos, length = 0;
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      const size_t found = message.find(path, at);
      if (found < next || (found == next && found != std::string::npos && path.size() > length))
        next = found, length = path.size();
    }
    std::string piece = message.substr(at, next == std::string::npos ? std::string::npos : next - at);
    for (char& c : piece)
      if (c == '\n') c = ' ';
    text += Shown(piece);
    if (next == std::string::npos) break;
    text += ShownPath(message.substr(next, length));
    at = next + length;
  }
  // Paragraph breaks made spaces leave runs of them.
  std::string single;
  for (char c : text)
    if (c != ' ' || single.empty() || single.back() != ' ') single += c;
  return single;
}

// One line on standard error, as command-line tools write them: "corvane-export: " and the
// text, whose names were made printable by whoever built it.
void Error(const std::string& text) { std::fprintf(stderr, "corvane-export: %s\n", text.c_str()); }

int Usage(const std::string& message) {
  Error(message + " (see --help)");
  return kExitUsage;
}

// Standard output, whose writes are checked as GNU tools check theirs: a full disk or any
// other failure is said on standard error and changes the exit status; a reader that went away
// (a closed pipe) ends the program quietly, as SIGPIPE would.
class StandardOutput {
 public:
  // False once a write failed: there is no point in writing more.
  bool Write(const std::string& text) {
    if (error_ != 0) return false;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
      error_ = errno ? errno : EIO;
      return false;
    }
    return true;
  }
  // The exit status once everything is written: `status`, or kExitWriteError for a run that
  // would have ended with 0. Does not return after a closed pipe.
  int Finish(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 && error_ == 0) error_ = errno ? errno : EIO;
    if (error_ == 0) return status;
    if (error_ == EPIPE) {
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
    }
    Error(std::string("write error: ") + std::strerror(error_));
    return status == 0 ? kExitWriteError : status;
  }

 private:
  int error_ = 0;
};

StandardOutput standardOutput;

void PrintHelp() {
  standardOutput.Write(
      "Usage: corvane-export --source PATH --list\n"
      "  or:  corvane-export --source PATH --out DIR [OPTION]...\n"
      "  or:  corvane-export --version\n"
      "\n"
      "Exports the mail of PATH into a new folder \"Apple Mail Export\" (or\n"
      "\"Apple Mail Export (n)\" when that exists) inside DIR, with the log\n"
      "\"Detailed Log Report.txt\" beside the output.\n"
      "\n"
      "PATH is an Apple Mail library folder (~/Library/Mail: an Envelope Index, or\n"
      "the mailbox folders of Apple Mail versions 1 and 2), an Apple Mail mailbox\n"
      "archive, a folder of EML files or of MBOX files, one MBOX file, or an Outlook\n"
      "PST or OST file (read only: its mail, contacts, calendar, tasks and notes go\n"
      "to the general formats, journal entries only to PST). Contacts (\".vcf\") and\n"
      "calendar files (\".ics\") in a folder are read too: with mbox, eml and\n"
      "applemail they go to the subfolders \"Contacts\", \"Calendar\" and \"Tasks\"; PST\n"
      "output counts them as not converted.\n"
      "\n"
      "At the end the export prints a summary: how it ended, the items written,\n"
      "written with warnings and failed (the log counts the items written with\n"
      "warnings among the failed), the elapsed time, the output folder and the log's\n"
      "path. A cancelled run says what it did not export: \"Items written: N of\n"
      "TOTAL\", \"Not exported: M\" and the folders it never reached. A run that\n"
      "fails or is cancelled says so on standard error too, with the log's path and\n"
      "each folder not read.\n"
      "\n"
      "Without --verbose the engine's \"ERROR: \" lines are kept in the file\n"
      "\"Engine Errors.txt\" beside the log, which the summary names when there were\n"
      "any; when no output folder was made, a note says how many there were.\n"
      "Conditions that stop the run are always printed.\n"
      "\n"
      "Names are printed with their control characters and bidirectional controls\n"
      "escaped (\\n, \\r, \\x1b, \\u202e); a path that holds such characters, or bytes\n"
      "that are no UTF-8, is printed in the shell's $'...' form, which pastes back.\n"
      "\n"
      "Ctrl-C (or SIGTERM, SIGHUP) stops the export cleanly: what was written so far\n"
      "stays complete. One that comes before the export began ends with status 1\n"
      "(\"cancelled\"). Further Ctrl-C, SIGTERM or SIGHUP while the stop finishes\n"
      "(the PST's last commit, the merged contacts and calendar files, the log's last\n"
      "lines) do not cut it short; SIGKILL ends the program at once: a PST holds the\n"
      "items the log names above the \"begun\" line of its last save \"on the disk\",\n"
      "an mbox's last entry may be cut, and an .eml gets its name only once it is\n"
      "whole. A merged Contacts.vcf or Calendar.ics reads (after an in-place join,\n"
      "below, once cut as its record says); the objects not yet joined to it wait\n"
      "beside it in a hidden file of whole objects of its own kind\n"
      "(.Calendar.ics.waiting): rename that to a .ics or .vcf name and import it, or\n"
      "append it to the merged file (cat .Calendar.ics.waiting >> Calendar.ics),\n"
      "and delete a .Calendar.ics.joined beside it, a copy not finished. A\n"
      ".Calendar.ics.joined with no waiting file is the merged file whole: move it\n"
      "over Calendar.ics. On a disk without room for the joined copy the objects\n"
      "are put in place; a kill leaves a record (.Calendar.ics.joining, made empty\n"
      "with the waiting file) whose lines give each file's size in whole objects,\n"
      "every object once: cut each file so, delete one whose size is 0 (a merged\n"
      "file that held no items of its own), and delete the record (while read -r n\n"
      "f; do if [ \"$n\" -gt 0 ]; then truncate -s \"$n\" -- \"$f\"; else rm -f --\n"
      "\"$f\"; fi; done < .Calendar.ics.joining && rm .Calendar.ics.joining): a\n"
      "merged file left then reads.\n"
      "A reader of standard output that goes away (a closed pipe) ends the\n"
      "program quietly, as SIGPIPE does.\n"
      "\n"
      "Options take their value as the next argument or after \"=\" (--format=pst);\n"
      "\"--\" ends the options. Each option may be given once, but --folder.\n"
      "\n"
      "Options:\n"
      "  --source PATH     what to export\n"
      "  --list            print the source's folders (full path, tab, item count,\n"
      "                    messages for mailbox files too; -1 when not counted or not\n"
      "                    read) and exit; folders that share a path get a third\n"
      "                    column, tab, their identifier; a folder that cannot be read\n"
      "                    (a link out of the source, no permission), or whose\n"
      "                    subfolders cannot be read, is named on standard error\n"
      "                    (exit 2), and so is a folder or source read with a warning\n"
      "                    (exit 3)\n"
      "  --out DIR         the folder to write into; created when missing\n"
      "  --format FORMAT   applemail (Apple Mail mailbox archive, the default), mbox,\n"
      "                    eml or eml-thunderbird, all mail in the subfolder \"Mails\";\n"
      "                    pst, Outlook PST files \"Apple Mail Export.pst\" holding the\n"
      "                    library's folder tree; or rge, the archive package\n"
      "                    \"Apple Mail Export.rge\" (mail as mbox files below Mail,\n"
      "                    contacts below Contacts, events below Calendar)\n"
      "  --max-pst-gib N   with --format pst: start a new file\n"
      "                    (\"Apple Mail Export (1).pst\", ...) once a file has\n"
      "                    reached N gibibytes; 0, the default, for no limit\n"
      "  --folder F        export only folder F (its full path as --list prints it,\n"
      "                    or its identifier) and the folders below it; every\n"
      "                    folder of that path when several share it; may be\n"
      "                    repeated\n"
      "  --skip-empty      leave out folders that hold no items (nor have a folder\n"
      "                    below that does); without it every chosen folder is\n"
      "                    written, empty ones too\n"
      "  --accounts DIR    the accounts folder of the library (default: \"Accounts\"\n"
      "                    beside the library folder when present, else\n"
      "                    ~/Library/Accounts)\n"
      "  --progress        print one progress line per item on standard error (not\n"
      "                    with --quiet)\n"
      "  --quiet           print only errors and the summary's paths, no progress\n"
      "                    (progress is left out anyway when standard error is no\n"
      "                    terminal)\n"
      "  --report          print the whole report of the run (every folder's counts\n"
      "                    and the warnings) before the summary\n"
      "  --verbose         print the engine's \"ERROR: \" lines on standard error as\n"
      "                    they come\n"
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
      "  74                standard output could not be written (after a run or\n"
      "                    listing that else ended with 0)\n"
      "\n"
      "Files:\n"
      "  Detailed Log Report.txt\n"
      "                    the log of the run, in the output folder beside what was\n"
      "                    written\n"
      "  Engine Errors.txt\n"
      "                    the engine's \"ERROR: \" lines of a run without --verbose,\n"
      "                    beside the log\n"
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
  standardOutput.Write("corvane-export (" + info->GetAppName() + ") " + info->GetVersionString() + "\nBuild " +
            std::to_string(static_cast<long long>(info->GetBuildNumber())) + ", built " + date + "\n");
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

void PrintUTF8Lines(const std::wstring& text) {
  std::string utf8 = WStringToUTF8(EscapeControlCharacters(text, ControlEscape::kKeepLines));
  std::string clean;
  clean.reserve(utf8.size());
  for (char c : utf8)
    if (c != '\r') clean.push_back(c);
  standardOutput.Write(clean);
}

// What the command line asks for.
struct Options {
  std::string source, out, accounts;
  std::vector<std::string> folders;  // --folder values, in order
  ExportTargetFormat format = kTargetMailboxArchive;
  bool list = false, skipEmpty = false, progressLines = false, quiet = false, report = false, verbose = false;
  PSTOutputOptions pst;
  ExportFaultHook fault;  // the test build's --test-fault; empty otherwise
};

#ifdef CV_TEST_HOOKS
// --test-fault POINT:N[+],...: the run's Nth pass of POINT (and with "+" every later one)
// fails as an allocation that finds no memory does. Empty when the text is not of that form.
ExportFaultHook ParseFaults(const std::string& text) {
  struct Fault {
    std::string point;
    uint64_t at = 0;
    bool onward = false;
  };
  std::vector<Fault> faults;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string item = text.substr(start, comma - start);
    start = comma + 1;
    Fault fault;
    if (!item.empty() && item.back() == '+') {
      fault.onward = true;
      item.pop_back();
    }
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || !ParseCount(item.substr(colon + 1), UINT64_MAX, fault.at) ||
        fault.at == 0)
      return {};
    fault.point = item.substr(0, colon);
    faults.push_back(std::move(fault));
  }
  auto passes = std::make_shared<std::map<std::string, uint64_t>>();
  return [faults, passes](const char* point) {
    const uint64_t pass = ++(*passes)[point];
    for (const Fault& fault : faults)
      if (fault.point == point && (pass == fault.at || (fault.onward && pass > fault.at))) throw std::bad_alloc();
  };
}
#endif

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
  // The options that take a value; every option but --folder is taken once, for a second one
  // would else win over the first in silence.
  static const std::set<std::string> kTakesValue = {
      "--source", "--out", "--accounts", "--format", "--folder", "--max-pst-gib",
#ifdef CV_TEST_HOOKS
      "--test-max-pst-bytes", "--test-commit-blocks", "--test-fail-item", "--test-writable-bytes", "--test-fault",
      "--test-kill-join", "--test-join-room",
#endif
  };
  static const std::set<std::string> kFlags = {"--list",  "--skip-empty", "--progress", "--quiet",
                                               "--report", "--verbose",   "--help",     "-h",
                                               "--version"};
  std::set<std::string> given;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      // No operands are taken: every input is named by an option.
      return Usage("unexpected argument " + ShownArgument(arg) + "; paths are given with --source and --out");
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" is "--name value".
    std::optional<std::string> inlineValue;
    if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
    }
    const bool takesValue = kTakesValue.count(arg) > 0;
    if (!takesValue && !kFlags.count(arg)) return Usage("unknown argument " + ShownArgument(argv[i]));
    if (!takesValue && inlineValue) return Usage(arg + " takes no value");
    if (arg != "--folder" && !given.insert(arg == "-h" ? "--help" : arg).second) {
      if (arg == "--source") return Usage("--source may be given once; a second --source conflicts with the first");
      return Usage(arg + " may be given once");
    }
    std::string text;
    // The option's value; false when there is none. An empty value names nothing and is refused
    // alike for every option.
    auto value = [&](std::string& target) {
      if (inlineValue) {
        target = *inlineValue;
      } else {
        if (i + 1 >= argc) return false;
        target = argv[++i];
      }
      return true;
    };
    if (takesValue) {
      if (!value(text)) {
        static const std::map<std::string, std::string> kWants = {
            {"--source", "a path"}, {"--out", "a folder"}, {"--accounts", "a folder"},
            {"--folder", "a folder path"}, {"--format", "a format"}};
        const auto wants = kWants.find(arg);
        return Usage(arg + " needs " + (wants != kWants.end() ? wants->second : std::string("a number")));
      }
      if (text.empty()) return Usage(arg + " takes a value, not an empty text");
    }
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return standardOutput.Finish(0);
    } else if (arg == "--version") {
      PrintVersion();
      return standardOutput.Finish(0);
    } else if (arg == "--source") {
      options.source = text;
    } else if (arg == "--out") {
      options.out = text;
    } else if (arg == "--accounts") {
      options.accounts = text;
    } else if (arg == "--folder") {
      options.folders.push_back(text);
    } else if (arg == "--format") {
      if (!ParseFormat(text, options.format))
        return Usage("--format takes applemail, mbox, eml, eml-thunderbird, rge or pst");
      formatText = text;
    } else if (arg == "--max-pst-gib") {
      uint64_t gib = 0;
      // The limit is counted in bytes in 64 bits.
      if (!ParseCount(text, UINT64_MAX >> 30, gib)) return Usage("--max-pst-gib takes a whole number of gibibytes");
      pst.sizeLimit = PSTSizeLimitFromGiB(gib);
      maxPSTGiven = true;
#ifdef CV_TEST_HOOKS
    } else if (arg == "--test-max-pst-bytes") {
      // Options of the test build only (CV_TEST_HOOKS): the PST size limit in bytes, the
      // commit threshold in data blocks, an item whose conversion fails, a disk that fills.
      if (!ParseCount(text, UINT64_MAX, pst.sizeLimit)) return Usage("--test-max-pst-bytes takes bytes");
    } else if (arg == "--test-commit-blocks") {
      uint64_t blocks = 0;
      if (!ParseCount(text, UINT32_MAX, blocks) || blocks == 0)
        return Usage("--test-commit-blocks takes a number of blocks");
      pst.commitThreshold = static_cast<size_t>(blocks);
    } else if (arg == "--test-fail-item") {
      uint64_t item = 0;
      if (!ParseCount(text, INT64_MAX, item)) return Usage("--test-fail-item takes an item number");
      failingItem = static_cast<int64_t>(item);
    } else if (arg == "--test-writable-bytes") {
      // A full disk: the PST files take this many bytes in all, then refuse writes.
      if (!ParseCount(text, UINT64_MAX, writableBytes) || writableBytes == 0)
        return Usage("--test-writable-bytes takes a number of bytes");
    } else if (arg == "--test-fault") {
      options.fault = ParseFaults(text);
      if (!options.fault) return Usage("--test-fault takes POINT:N[+],...");
    } else if (arg == "--test-kill-join") {
      // A kill in the join of a merged file: after its Nth write, where the joined file takes
      // its hidden name, once it has it, or once the waiting file is gone.
      // In place: once its record is made, once a batch is on the disk, once the record says so.
      uint64_t writes = 0;
      if (text == "rename") SetJoinKillPointForTests(-1);
      else if (text == "named") SetJoinKillPointForTests(-2);
      else if (text == "committed") SetJoinKillPointForTests(-3);
      else if (text == "record") SetJoinKillPointForTests(-4);
      else if (text == "batch") SetJoinKillPointForTests(-5);
      else if (text == "recorded") SetJoinKillPointForTests(-6);
      else if (ParseCount(text, INT64_MAX, writes) && writes > 0) SetJoinKillPointForTests(static_cast<int64_t>(writes));
      else
        return Usage("--test-kill-join takes a number of writes, \"rename\", \"named\", \"committed\", \"record\", "
                     "\"batch\" or \"recorded\"");
    } else if (arg == "--test-join-room") {
      // A small disk for the join of a merged file: no room for a copy, batches of this size.
      uint64_t bytes = 0;
      if (!ParseCount(text, UINT64_MAX, bytes) || bytes == 0) return Usage("--test-join-room takes a number of bytes");
      SetJoinRoomForTests(bytes);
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
    }
  }
  if (options.source.empty()) return Usage("--source is required");
  if (options.list && !options.out.empty()) return Usage("--list conflicts with --out: --list writes nothing");
  if (options.list && !formatText.empty()) return Usage("--list conflicts with --format: --list writes nothing");
  if (options.list && maxPSTGiven) return Usage("--list conflicts with --max-pst-gib: --list writes nothing");
  // Options that would change nothing: named rather than dropped in silence.
  if (options.list && !options.folders.empty())
    return Usage("--list conflicts with --folder: --list prints every folder");
  if (options.list && options.skipEmpty) return Usage("--list conflicts with --skip-empty: --list prints every folder");
  if (options.list && options.report) return Usage("--list conflicts with --report: --list exports nothing");
  if (options.quiet && options.progressLines) return Usage("--quiet conflicts with --progress");
  if (maxPSTGiven && options.format != kTargetPST) {
    if (formatText.empty()) return Usage("--max-pst-gib applies to --format pst only");
    return Usage("--max-pst-gib conflicts with --format " + formatText + ": it applies to --format pst only");
  }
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

// A folder's count as --list prints it: the engine's count of its items, as the export counts
// them (an mbox file in messages, not in the bytes its progress runs in; a PST folder's contents
// table checked against its node database); -1 when unknown or not read (a folder not read
// holds nothing the export writes). `unlisted` says why a folder's items cannot be counted.
// Ctrl-C and SIGTERM (`cancel`) end a long count (an mbox file read to its end, a PST folder's
// rows checked against its node database).
long long ListedCount(IAssetFolder& folder, const CancelablePtr& cancel, std::wstring& unlisted) {
  std::string error;
  const int64_t count = CountFolderItems(folder, cancel, error);
  if (!error.empty()) unlisted = UTF8ToWString(error);
  return static_cast<long long>(count);
}

// --list: one tree, whatever the number of stores that read the source (a folder that holds
// mail and contact files is one line with the items of both). Folders of one store that share
// a path (two accounts of one name) each get their own line, with their identifier as a third
// column. Names are printed with their control characters escaped. The exit status: 2 when a
// folder, or the subfolders of one, could not be read, 3 when a folder or the source was read
// with a warning, else 0.
int ListFolders(const std::vector<std::shared_ptr<IAssetFolder>>& roots, const OpenedSource& opened,
                const CancelablePtr& cancel) {
  int status = 0;
  // What the export names as read with a warning of the source as a whole, --list names too.
  for (const std::wstring& warning : opened.warnings) {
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
      if (cancel->IsCanceled()) return;  // stopped: nothing is listed
      const std::string path = WStringToUTF8(folder->GetFullPath());
      const std::string shown = EscapeControlCharactersUTF8(path);
      if (folder->GetFolderType() != kFolderTypeRoot) {
        std::wstring unlisted;
        const long long count = ListedCount(*folder, cancel, unlisted);
        if (!unlisted.empty()) {
          name("corvane-export: the folder " + shown + " could not be read: its items could not be listed (" +
               WStringToUTF8(EscapeControlCharacters(unlisted)) + ")\n");
          status = ExportFailed;
        }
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
  if (cancel->IsCanceled()) return ExportCanceled;
  // A failed write ends the listing: the reader is gone or the disk is full.
  for (const Line& line : lines) {
    std::string text = line.path + "\t" + std::to_string(line.count);
    if (!line.identifier.empty()) text += "\t" + line.identifier;
    if (!standardOutput.Write(text + "\n")) break;
  }
  return status;
}

// The end of a run: its summary (and with --report the whole report) on standard output, the
// engine's lines kept beside the log; the exit status.
int ReportRun(const Options& options, uint64_t itemTotal,
              const ExportRunOutcome& outcome, double elapsedSeconds, EngineErrorCapture* engineErrors) {
  if (!outcome.started) {
    // The command line's own one-line form of the window's alert.
    if (outcome.outputInsideSource)
      Error("the output folder " + ShownPath(options.out) +
            " cannot be inside the source: it is the source " + ShownPath(outcome.refusedPath) +
            " or lies inside it");
    else if (!outcome.refusedPath.empty())
      Error(std::string(outcome.refusedPath == outcome.logPath ? "cannot make the log " : "cannot make the output folder ") +
            ShownPath(outcome.refusedPath) + ": " + Shown(outcome.refusalReason));
    else
      Error(ShownMessage(outcome.errorMessage, {options.out, outcome.outputFolder}));
    NoteEngineLines(engineErrors);
    return outcome.outputInsideSource ? kExitUsage : kExitCannotCreate;
  }
  SummaryFacts facts;
  facts.outcome = &outcome;
  facts.elapsedSeconds = elapsedSeconds;
  facts.quiet = options.quiet;
  if (outcome.result.status == ExportCanceled) facts.itemTotal = static_cast<int64_t>(itemTotal);
  if (engineErrors && engineErrors->LineCount() > 0) {
    std::string error;
    facts.engineErrorsPath = engineErrors->KeepIn(outcome.outputFolder, error);
    if (facts.engineErrorsPath.empty()) {
      Error("the engine's error lines could not be kept in " + ShownMessage(error, {outcome.outputFolder}));
      NoteEngineLines(engineErrors);
    }
  }
  // What the log may not show whole: the output's refusal and the log's own.
  if (!outcome.result.outputFailure.empty())
    Error("the output failed: " +
          ShownMessage(WStringToUTF8(outcome.result.outputFailure), {outcome.outputFolder}));
  if (!outcome.logFailure.empty())
    Error("the log could not be written whole: " + ShownMessage(outcome.logFailure, {outcome.logPath}));
  if (outcome.result.logIncomplete)
    Error("the log could not take every entry (out of memory): it does not name every item");
  if (outcome.reportLost) Error("the run's report could not be made (out of memory); the log holds it");
  if (options.report && !outcome.reportLost) PrintUTF8Lines(outcome.briefReport);
  standardOutput.Write(FormatSummary(facts));
  const int status = standardOutput.Finish(outcome.result.status);
  // A run that did not succeed says so on standard error too, after the summary.
  std::fputs(FormatOutcomeDiagnostics(facts).c_str(), stderr);
  return status;
}

// The summary when no memory is left to make it: the failed status and the counts, which add
// up as they always do, and the log's path.
int ReportRunWithoutMemory(const ExportRunOutcome& outcome) {
  const ExportResult& r = outcome.result;
  std::fflush(stdout);
  std::printf("Export failed.\nItems written: %lld\nWritten with warnings: %lld\nFailed: %lld\n",
              static_cast<long long>(r.processedCount), static_cast<long long>(r.warnedCount),
              static_cast<long long>(r.failedCount - r.warnedCount));
  if (r.skippedCount > 0) std::printf("Not converted: %lld\n", static_cast<long long>(r.skippedCount));
  std::fflush(stdout);
  std::fputs("corvane-export: out of memory while the summary was made; the log names each item that failed\n",
             stderr);
  return ExportFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard output or error is /dev/null that refuses
  // writes, not the number the engine's scratch file or the log would take next.
  OpenClosedStandardDescriptors();
  // Then: a signal during the start-up (which takes a while on a loaded machine) stops
  // the run as one during the export does, with its documented status, not by the default action.
  InstallInterruptHandler();
  // A closed pipe is seen as a failed write (EPIPE) rather than the end of the program: the
  // progress on standard error cannot cut an export short, and a listing or summary whose reader
  // went away ends quietly once the stores are closed (StandardOutput::Finish).
  std::signal(SIGPIPE, SIG_IGN);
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
        Error("the accounts folder " + ShownPath(options.accounts) + " is not a folder");
      else
        Error("the accounts folder " + ShownPath(options.accounts) + " does not exist" +
              (accountsError && accountsError != std::errc::no_such_file_or_directory
                   ? " or cannot be read: " + accountsError.message()
                   : std::string()));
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
  OpenedSource opened = OpenSource(options.source, options.accounts, presenter);
  const auto closeStores = [&opened] { opened.Close(); };
  // Stopped before the export began: nothing was written, and the status says so.
  const auto cancelled = [&] {
    closeStores();
    Error("cancelled before the export began");
    NoteEngineLines(engineErrors.get());
    return static_cast<int>(ExportCanceled);
  };
  if (InterruptRequested()) return cancelled();
  if (!opened.Opened()) {
    Error(ShownMessage(opened.failureReason, {options.source, options.accounts}));
    NoteEngineLines(engineErrors.get());
    return ExitCodeOfFailure(opened);
  }
  const std::vector<std::shared_ptr<IAssetFolder>> roots = opened.Roots();

  if (options.list) {
    const int status = ListFolders(roots, opened, presenter);
    if (status == ExportCanceled) {
      closeStores();
      Error("cancelled: the folders were not listed");
      NoteEngineLines(engineErrors.get());
      return status;
    }
    closeStores();
    NoteEngineLines(engineErrors.get());
    return standardOutput.Finish(status);
  }

  FolderChoice choice;
  choice.mode = options.folders.empty() ? FolderChoice::Mode::kAll : FolderChoice::Mode::kPaths;
  choice.paths = options.folders;
  choice.ignoreEmptyFolders = options.skipEmpty;
  // Ctrl-C and SIGTERM end the counts --skip-empty takes, as they end --list's.
  choice.cancel = presenter;
  FolderSelectionResult selection = SelectExportFolders(opened, choice);
  if (selection.stopped) return cancelled();
  if (!selection.missing.empty()) {
    closeStores();
    const int status = Usage("the source has no folder " + ShownArgument(selection.missing) + "; --list shows them");
    NoteEngineLines(engineErrors.get());
    return status;
  }
  ExportRunRequest request = ExportRunRequestFor(opened, std::move(selection.folders));
  presenter = std::make_shared<TerminalProgressPresenter>(mode, !opened.countsBytes, stderr);
  request.presenter = presenter;
  request.cancel = presenter;
  request.targetFormat = options.format;
  request.pst = options.pst;
  request.fault = options.fault;
  // The log names the source by the path given, not a link's target.
  request.sourcePath = options.source;
  std::error_code ec;
  const std::filesystem::path absoluteOut = std::filesystem::absolute(options.out, ec);
  request.chosenFolder = ec ? options.out : absoluteOut.lexically_normal().string();

  if (InterruptRequested()) return cancelled();
  const ExportRunOutcome outcome = RunExport(request);
  presenter->Finish();
  closeStores();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  try {
    return ReportRun(options, presenter->ItemTotal(), outcome, elapsed.count(), engineErrors.get());
  } catch (const std::bad_alloc&) {
    // Out of memory while the summary is made: it is printed from the counts alone, in the
    // buffers standard output has already.
    return ReportRunWithoutMemory(outcome);
  }
}
