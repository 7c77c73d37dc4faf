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

// The address pairs of a header value; a group gives one pair per member (an empty group
// none). Unparsable text gives none.
std::vector<AddressPair> ParseAddressList(const std::string& utf8Value);
// The pairs of a parsed list (null gives none); groups as in ParseAddressList.
std::vector<AddressPair> AddressPairsOfList(InternetAddressList* list);
// True for text of blanks and comments only ("", "(none)"): folding white space, which names
// nobody (RFC 5322 section 3.2.2).
bool IsOnlyCommentsAndBlanks(std::string_view text);
// Trims both; a missing name becomes the address, a missing address the name (or, when
// `extractFromName`, the first address found in it); both missing give "-" and "-".
void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extractFromName);
// The recipients of every header of that name (To, Cc, Bcc), read as a mail program meant
// them: ',' and ';' both separate addresses, a group stands for its members (an empty group
// for none), an address without angle brackets after a name is found in the text (the text is
// its display name), a local part is kept as written. Each piece of text in which no address
// could be read is kept as a display name (and its own address) and added to `unread`; a piece
// of comments alone is no recipient.
std::vector<AddressPair> RecipientPairsOfHeaders(GMimeObject* object, const char* name, std::vector<std::wstring>& unread);
// The one rule of a plain mailbox, read without GMime's parser and written without its writer
// (GMime's objects for it cost more than the rest of a message's headers): "local@domain" with
// a local part of dot-separated atoms and a domain of labels of ASCII letters, digits and
// hyphens, none an IDN label ("xn--"), which GMime parses into the very same address and writes
// back as it is; alone, or after a display name of atoms apart by one space, in double quotes
// or not, and one space ("Alex Martin <a.b@example.org>", "\"O'Neil\" <o@example.ie>"). No atom
// holds '=' or '?', so no encoded word is read. False for anything else (comments, encoded
// words, specials, blanks around the item...), left to the parser.
bool IsPlainAddress(std::string_view address);
// `name` ("" when there is none) and `address` point into `item`.
bool PlainMailbox(std::string_view item, std::string_view& name, std::string_view& address);
// PlainMailbox's name and address as the pair GMime's parser gives for the item.
bool PlainAddressItem(std::string_view item, AddressPair& pair);
// The mail addresses found in free text, in order.
std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text);

}  // namespace CorvaneMIMEEngineCommon
