#pragma once
// A source named one level above an Apple Mail library: the "Library" folder that holds "Mail"
// (and "Accounts") in place of "Library/Mail" itself. Such a folder still reads as mailbox
// folders, but without the library's Envelope Index; the fronts say so with this note.
#include <string>

namespace CorvaneMIMEEngineCommon {

// "" unless `sourcePath` is a folder without an Envelope Index of its own whose "Mail" folder
// holds one; then the path of that "Mail" folder.
std::string UnusedLibraryBelow(const std::string& sourcePath);

// The note for the user (and the log) when UnusedLibraryBelow finds a library, naming "…/Mail"
// (control characters escaped); "" when it finds none.
std::wstring UnusedLibraryBelowNote(const std::string& sourcePath);

// The same note for the library folder `mail` found anywhere below a source.
std::wstring LibraryBelowNote(const std::string& mail);

}  // namespace CorvaneMIMEEngineCommon
