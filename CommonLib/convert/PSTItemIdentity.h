#pragma once
// Identities made up for a PST item (an event's UID, a missing Message-ID), derived from what
// the file stores, so that two exports of one file give the same values.
#include <cstdint>
#include <string>
#include <vector>

namespace cvpst {
class message;
}

namespace CorvaneMIMEEngineCommon {

// What names the item for good: the store's record key and the item's entry id (store record
// key and node id), as text. `within` is the name of the item that holds an embedded message
// (empty for an item of a folder): an embedded message's node id is its container's own.
std::string PSTItemIdentityName(const cvpst::message& message, const std::string& within = std::string());

// The `within` of a message: the identity name of the message whose attachment holds it (and
// so on up), empty for an item of a folder. The same on every export of one source, copies
// to PST included, since it is made from the source's chain of messages.
std::string PSTEnclosingIdentityName(const cvpst::message& message);

// A name-based UUID of PSTItemIdentityName.
std::string PSTItemStableUUID(const cvpst::message& message, const std::string& within = std::string());

// The Message-ID made up for a message without one: "<" the UUID "@" its node id ">".
std::string PSTMadeUpMessageId(const cvpst::message& message, const std::string& within = std::string());

// The UID of a calendar item from its global object id (the clean one, or the full one with
// its instance date zeroed), empty when the item has neither: the UID embedded in the id's
// "vCal-Uid" form, else the whole id as upper-case hex.
std::string UIDFromGlobalObjectId(const std::vector<unsigned char>& id, bool clean);

}  // namespace CorvaneMIMEEngineCommon
