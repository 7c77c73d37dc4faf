#pragma once
// Mail addresses of header values as (display name, address) pairs. GMime stays out of this
// header.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _InternetAddressList InternetAddressList;
typedef struct _GMimeObject GMimeObject;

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
// The recipients of every header of that name (To, Cc, Bcc), read as a mail program meant
// them: ',' and ';' both separate addresses, a group stands for its members (an empty group
// for none), an address without angle brackets after a name is found in the text (the text is
// its display name), a local part is kept as written. Each piece of text in which no address
// could be read is kept as a display name (and its own address) and added to `unread`.
std::vector<AddressPair> RecipientPairsOfHeaders(GMimeObject* object, const char* name, std::vector<std::wstring>& unread);
// An item of an address list that is a plain address ("a.b@example.org"), or a name of ASCII
// letters and digits in words apart by one space before one in angle brackets ("Alex Martin
// <a.b@example.org>"): the pair GMime's parser gives for it, read without building its objects.
// False for anything else (quotes, comments, encoded words, IDN domains...), left to the parser.
bool PlainAddressItem(std::string_view item, AddressPair& pair);
// The mail addresses found in free text, in order.
std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text);

}  // namespace CorvaneMIMEEngineCommon
