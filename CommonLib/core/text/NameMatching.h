#pragma once
// Names as a file system that ignores case and Unicode normalisation compares them (HFS+ and
// APFS, where an Apple Mail library is made): "Inbox" and "INBOX", "Réunion" in NFC and NFD.
#include <string>
#include <string_view>

namespace CorvaneMIMEEngineCommon {

// The key two such names share: the NFC form of the name's case fold. Bytes that are not
// UTF-8 are compared as they are, their ASCII letters folded.
std::string LooseNameKey(std::string_view name);

}  // namespace CorvaneMIMEEngineCommon
