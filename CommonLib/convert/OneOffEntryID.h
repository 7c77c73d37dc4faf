#pragma once
// Entry ids of addresses that are in no address book ([MS-OXCDATA] one-off entry ids) and the
// flat lists that carry several of them (reply-to).
#include <string>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// The one-off entry id with Unicode strings.
std::vector<unsigned char> BuildOneOffEntryID(const std::wstring& displayName, const std::wstring& addressType,
                                              const std::wstring& address);
// The same from the three strings in UTF-16LE already (no terminator), as a caller that
// stores them too has them.
std::vector<unsigned char> BuildOneOffEntryIDFromUTF16(const std::vector<unsigned char>& displayName,
                                                       const std::vector<unsigned char>& addressType,
                                                       const std::vector<unsigned char>& address);
// The FlatEntryList of entry ids, each FlatEntry padded to 4 bytes.
std::vector<unsigned char> BuildFlatEntryList(const std::vector<std::vector<unsigned char>>& entryIds);

}  // namespace CorvaneMIMEEngineCommon
