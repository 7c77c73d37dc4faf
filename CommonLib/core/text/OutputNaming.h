#pragma once
// Names of output files and folders: safe single path components, ASCII file names made from
// display text, unique paths beside existing files, and letter numbers for identifiers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace CorvaneMIMEEngineCommon {

// Longest path component, in UTF-8 bytes, that MakeSafePathComponent answers; leaves room
// for a " (n)" counter and an extension within the usual 255-byte file-name limit.
constexpr size_t kMaxPathComponentBytes = 200;

// The one gate for every name that comes from content (subjects, folder names, attachment
// names, database values) before it becomes a path component: "/", NUL and control
// characters become "_"; the result is cut to kMaxPathComponentBytes (whole characters);
// "" becomes the fallback ("_" when that is unusable too); "." and ".." get a "_" in front.
std::wstring MakeSafePathComponent(const std::wstring& name,
                                   const std::wstring& fallback = L"Untitled");
std::string MakeSafePathComponentUTF8(const std::string& utf8Name,
                                      const std::string& fallback = "Untitled");

// Appends one component with a "/" between (no doubled separator); an empty component leaves
// the path unchanged. A plain path join: content names go through MakeSafePathComponent.
std::string& AppendWidePathComponent(std::string& path, const std::wstring& component);

// True for a name Windows takes for a device whatever its case and extension: CON, PRN, AUX,
// NUL, COM0-COM9, COM¹-COM³, LPT0-LPT9, LPT¹-LPT³, CONIN$, CONOUT$ ("nul.txt", "COM1 .eml"
// and "con.txt_1.eml" too: the part before the first dot counts).
bool IsWindowsDeviceName(const std::wstring& name);
// A whole path component that Windows file systems (NTFS, exFAT, where mail programs on
// Windows read the output) take as it is: trailing dots and spaces dropped ("_" when nothing is
// left), a device name given a "_" in front.
std::wstring WindowsSafeComponent(std::wstring component);

// A path in `baseFolder` that did not exist when it was checked: name[.extension], else
// "name (n)[.extension]" for the smallest free n from 1. The name and extension are made
// safe first (Windows device names and trailing dots included), so the result is always one
// component inside baseFolder. A symbolic link
// (even a dangling one) counts as existing. Raises std::filesystem::filesystem_error when
// the folder cannot be examined.
std::string MakeUniqueOutputPath(const std::string& baseFolder, const std::wstring& name,
                                 const std::wstring& extension);

// Creates the file MakeUniqueOutputPath would name, exclusively, never opening one that
// exists (no link followed), and leaves it open for reading and writing: `fd` takes its
// descriptor (the caller's to close). "" and -1 when no file could be created in the folder.
std::string CreateUniqueOutputFile(const std::string& baseFolder, const std::wstring& name,
                                   const std::wstring& extension, int& fd);

// A file of one output item while it is written: it gets its real name only when whole, so a
// run killed part way leaves no file under a message's name that is not whole. Where the file
// system allows it the file has no name at all until then (nothing is left behind); elsewhere
// it has a hidden temporary name in its folder (".corvane-PID-N.part").
struct PendingOutputFile {
  int fd = -1;           // open for reading and writing; the caller's to close
  std::string tempPath;  // the hidden name, "" for a file without a name
};
// Makes the pending file in `baseFolder`; false (errno set) when none can be made there.
bool CreatePendingOutputFile(const std::string& baseFolder, PendingOutputFile& file);
// The same, only as a file without a name (EOPNOTSUPP, EISDIR or EINVAL where the file system
// makes none): nothing of it is left behind when the process ends before it is named.
bool CreateUnnamedOutputFile(const std::string& baseFolder, PendingOutputFile& file);
// Gives the whole pending file the name `path`, never over a name in use (a dangling link
// included): true, or false with errno set (EEXIST when the name is taken). Its descriptor stays open.
bool PlacePendingOutputFile(PendingOutputFile& file, const std::string& path);
// Gives the whole pending file the name CreateUniqueOutputFile would have made, never taking
// one in use (a dangling link included): the path, or "" with errno set. Its descriptor stays
// open.
std::string PublishPendingOutputFile(PendingOutputFile& file, const std::string& baseFolder, const std::wstring& name,
                                     const std::wstring& extension);
// A pending file that will not be published: its hidden name goes (the descriptor stays the
// caller's to close).
void DiscardPendingOutputFile(PendingOutputFile& file);

// Display text in any script to an ASCII file name (plus U+2215 for "/"): romanised,
// accents stripped, at most 128 characters, reserved characters replaced, surrounding white
// space trimmed; control characters left inside become "_". May be empty.
std::wstring MakeASCIIFileName(std::wstring text);

// Copy of `text` whose last characters spell `number` with the letters A-J for 0-9
// ("...00000000" with 123 gives "...00000BCD"). Raises std::out_of_range for a number outside
// 0..9,999,999 or a text shorter than the number's digits.
std::wstring ReplaceSuffixWithLetterNumber(const std::wstring& text, int32_t number);

// A text from a message or a file name as it is printed (lists, the terminal, the log, the
// engine's error lines): control characters escaped, so it stays on one line and cannot move a
// terminal's cursor: "\n", "\r", "\t", "\xNN" for the other C0 controls and DEL, "\u00NN" for
// the C1 controls; U+2028 and U+2029 as "\u2028" and "\u2029". Exported items keep their text
// as it is: only what is printed or logged passes here.
//
// A run of 8 or more of one escaped character is written once, followed by " (N times)".
//
// kKeepLines is for whole texts whose lines are meant (a log entry, an error line): "\n", "\r\n"
// and tabs stay, every other control is escaped as above, a lone "\r" too.
enum class ControlEscape { kOneLine, kKeepLines };
std::wstring EscapeControlCharacters(const std::wstring& name, ControlEscape mode = ControlEscape::kOneLine);
std::string EscapeControlCharactersUTF8(const std::string& utf8Name, ControlEscape mode = ControlEscape::kOneLine);
// Appends EscapeControlCharacters(text, mode) to `out`, without the copy.
void AppendEscaped(std::wstring& out, const std::wstring& text, ControlEscape mode = ControlEscape::kOneLine);
// Appends WStringToUTF8(EscapeControlCharacters(text, mode)) to `out`, without the copies
// when nothing in `text` is escaped (as in nearly every log entry).
void AppendEscapedUTF8(std::string& out, const std::wstring& text, ControlEscape mode);

// A file-system path (bytes, UTF-8 or not) as it is printed for a user who pastes it back into
// a shell: as it is when it is valid UTF-8 and holds nothing EscapeControlCharacters escapes;
// else in the shell's $'...' form, each byte outside printable ASCII as "\xNN" (so that it
// gives the same bytes in any locale), "\n", "\r", "\t" as such, and "\\" and "\'" for the
// backslash and quote.
std::string ShellQuotedPath(const std::string& path);

// A narrow (UTF-8) file-system path as a wide string; "" gives "".
std::wstring PathStringToWString(const std::string& path);

}  // namespace CorvaneMIMEEngineCommon
