#pragma once
// The census of a source folder: after its stores are made, every file of mail, cards or
// calendars under it that no store reads (".emlx", ".eml", a file that begins with an mbox
// "From " line, ".vcf", ".ics") is read by a store of its own, in a folder named after where it
// was found and read with a warning that says so; what cannot be read there (a folder that
// cannot be listed, nested too deeply, a file that cannot be opened) is a folder not read.
// A shape of library that no store foresaw then costs a line in the log, never mail.
//
// The census walks the source once, with the listings its opening made. Files below a
// mailbox's "Attachments" folder that belong to a message a store reads are parts of it, not
// items; hidden names are never read, but what they hold is named.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/AssetInterfaces.h"

namespace CorvaneMIMEEngineCommon {

class SourceListings;

struct SourceCensus {
  // Open stores (mail, contacts, calendars, each only when it has something) holding what no
  // other store reads; every folder of theirs with items carries its warning or its reason.
  std::vector<std::shared_ptr<IAssetStoreMutable>> stores;
  // The paths found (files, and folders that could not be read), in walk order: for tests and
  // for the log of a front that wants them.
  std::vector<std::string> found;
  // The "Mail" folders below the source that hold an Apple Mail library (an Envelope Index)
  // the source's reading leaves aside: named to the user (LibraryBelowNote).
  std::vector<std::string> librariesBelow;
  // The hidden files and folders (names beginning with ".") that hold mail, cards or events,
  // one line each with what they hold: not read, but named. AppleDouble files ("._N.emlx")
  // are no mail and are not named.
  std::vector<std::string> hidden;
  // The messages an Envelope Index lists in a mailbox its table of mailboxes does not hold,
  // whose files are not in the library: one line per such mailbox, with their count.
  std::vector<std::string> indexRows;
  int32_t status = 0;  // 0; 1 when cancelled, 2 when the folders found could not be made (then no stores)
};

// `location` is the source folder as the stores were given it; `stores` are its open stores.
// `unreadReason`, when not empty, is why what is found is not read: it is named as a folder
// not read, with that reason and its count, in place of being read.
SourceCensus TakeSourceCensus(const std::string& location,
                              const std::vector<std::shared_ptr<IAssetStoreMutable>>& stores,
                              SourceListings* listings, const CancelablePtr& cancel,
                              const std::string& unreadReason = {});

// The folder is one mailbox of a library (a name with a mailbox extension, holding "Messages"
// or a UUID-named folder), not a library or an archive (whose one mailbox holds a file "mbox").
bool IsOneMailboxFolder(const std::string& path, SourceListings* listings);

}  // namespace CorvaneMIMEEngineCommon
