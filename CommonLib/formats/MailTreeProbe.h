#pragma once
// What kind of plain mail-file tree a folder is, for the fronts that open a source folder
// the user names without saying its kind.
#include <string>

namespace CorvaneMIMEEngineCommon {

class SourceListings;

enum class MailTreeKind { None, EML, MBOX };

// EML when an ".eml" file is met in a breadth-first look, MBOX when only non-empty mbox
// files are met, None otherwise. The look walks the whole tree (until every kind was seen),
// follows no symbolic links and counts only regular files.
MailTreeKind ProbeMailTree(const std::string& folder);

// The same look, which also tells whether the tree holds contacts (".vcf") or calendar files
// (".ics"), read by stores of their own beside the mail store.
struct FileTreeProbe {
  MailTreeKind mail = MailTreeKind::None;
  // Non-empty mbox files were met as well, whatever `mail` says: a tree of ".eml" files that
  // also holds mbox files is read by both stores, so that neither kind is left out.
  bool mboxFiles = false;
  bool contacts = false;
  bool calendars = false;
};
// `listings`: the opening's, when it lends them (the loads of the stores that follow list no
// directory again).
FileTreeProbe ProbeFileTree(const std::string& folder, SourceListings* listings = nullptr);

}  // namespace CorvaneMIMEEngineCommon
