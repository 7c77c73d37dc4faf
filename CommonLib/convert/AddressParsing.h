#pragma once
// Mail addresses of header values as (display name, address) pairs. GMime stays out of this
// header.
#include <string>
#include <utility>
#include <vector>

typedef struct _InternetAddressList InternetAddressList;

namespace CorvaneMIMEEngineCommon {

using AddressPair = std::pair<std::wstring, std::wstring>;  // display name, address

// The address pairs of a header value; a group gives one pair per member (an empty group one
// pair holding the group's text). Unparsable text gives none.
std::vector<AddressPair> ParseAddressList(const std::string& utf8Value);
// The pairs of a parsed list (null gives none); groups as in ParseAddressList.
std::vector<AddressPair> AddressPairsOfList(InternetAddressList* list);
// Trims both; a missing name becomes the address, a missing address the name (or, when
// `extractFromName`, the first address found in it); both missing give "-" and "-".
void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extractFromName);
// The mail addresses found in free text, in order.
std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text);

}  // namespace CorvaneMIMEEngineCommon
