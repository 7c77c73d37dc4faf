#include "convert/AddressParsing.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <regex>
#include <string_view>

#include "convert/HeaderText.h"
#include "convert/LenientUTF8.h"
#include "convert/MimeHeaderText.h"
#include "core/io/GObjectPtr.h"
#include "core/text/AsciiCase.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// Groups inside groups are not mail syntax; a parser that builds them still stops here.
constexpr int kMaxGroupDepth = 4;

void AddPairsOfList(InternetAddressList* list, std::vector<AddressPair>& out, int depth) {
  if (!list || !IS_INTERNET_ADDRESS_LIST(list)) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (!address) continue;
    std::wstring name = LenientUTF8ToWString(internet_address_get_name(address));
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.emplace_back(name, LenientUTF8ToWString(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
      continue;
    }
    // A group stands for its members: an empty one ("undisclosed-recipients:;") names nobody.
    InternetAddressList* members = INTERNET_ADDRESS_IS_GROUP(address)
                                       ? internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))
                                       : nullptr;
    if (members && depth < kMaxGroupDepth) AddPairsOfList(members, out, depth + 1);
  }
}

}  // namespace

std::vector<AddressPair> AddressPairsOfList(InternetAddressList* list) {
  std::vector<AddressPair> out;
  AddPairsOfList(list, out, 0);
  return out;
}

std::vector<AddressPair> ParseAddressList(const std::string& utf8Value) {
  GObjectPtr<InternetAddressList> list(ParseAddressListValue(utf8Value));
  return AddressPairsOfList(list.get());
}

void NormalizeNameAndAddress(std::wstring& name, std::wstring& address, bool extractFromName) {
  auto trim = [](std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::iswspace(static_cast<wint_t>(s[b]))) ++b;
    while (e > b && std::iswspace(static_cast<wint_t>(s[e - 1]))) --e;
    s.erase(e);
    s.erase(0, b);
  };
  trim(name);
  trim(address);
  if (name.empty() && !address.empty()) name = address;
  if (!address.empty()) return;
  if (!name.empty()) {
    if (extractFromName) {
      std::vector<std::wstring> found = ExtractEmailAddresses(name);
      if (!found.empty()) address = found.front();
    }
    if (address.empty()) address = name;
    return;
  }
  name = L"-";
  address = L"-";
}

std::vector<std::wstring> ExtractEmailAddresses(const std::wstring& text) {
  static const std::wregex pattern(
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?");
  std::vector<std::wstring> out;
  for (std::wsregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back(it->str());
  return out;
}

}  // namespace CorvaneMIMEEngineCommon

namespace CorvaneMIMEEngineCommon {

namespace {

std::string TrimmedBlanks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

bool IsOnlyCommentsAndBlanks(std::string_view text) {
  int comment = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (comment > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++comment;
      else if (c == ')') --comment;
    } else if (c == '(') {
      ++comment;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return comment == 0;
}

namespace {

// The items of an address list value: split at ',' and ';' outside quotes, comments and angle
// brackets; a group ("name: a, b;") gives its members and nothing of its own. A quote that is
// never closed is taken as an ordinary character, so the addresses after it still split.
void SplitAddressItems(std::string_view value, std::vector<std::string>& items) {
  for (const bool quotesCount : {true, false}) {
    std::vector<std::string> out;
    std::string item;
    bool quoted = false, inGroup = false;
    int comment = 0, angle = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '\\' && (quoted || comment > 0) && i + 1 < value.size()) {
        item += c;
        item += value[++i];
        continue;
      }
      if (quoted) {
        quoted = c != '"';
      } else if (c == '"' && quotesCount && comment == 0) {
        quoted = true;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')' && comment > 0) {
        --comment;
      } else if (comment == 0 && c == '<') {
        ++angle;
      } else if (comment == 0 && c == '>' && angle > 0) {
        --angle;
      } else if (comment == 0 && angle == 0 && (c == ',' || c == ';')) {
        out.push_back(std::move(item));
        item.clear();
        if (c == ';') inGroup = false;
        continue;
      } else if (comment == 0 && angle == 0 && c == ':' && !inGroup && item.find('@') == std::string::npos) {
        // The group's name is no address; its members follow.
        item.clear();
        inGroup = true;
        continue;
      }
      item += c;
    }
    if (quoted && quotesCount) continue;  // read again with quotes as ordinary characters
    out.push_back(std::move(item));
    for (std::string& piece : out)
      if (!IsOnlyCommentsAndBlanks(piece)) items.push_back(TrimmedBlanks(piece));
    return;
  }
}

// A display name as written: its quotes taken away, its encoded words decoded.
std::wstring NameText(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') continue;
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return DecodeHeaderTextWide(TrimmedBlanks(plain));
}

bool BalancedQuotes(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && quoted) ++i;
    else if (text[i] == '"') quoted = !quoted;
  }
  return !quoted;
}

// The address as written in an item: between its angle brackets, else the item itself when it
// is one word.
std::string WrittenAddress(std::string_view item) {
  const size_t open = item.rfind('<');
  const size_t close = open == std::string_view::npos ? open : item.find('>', open);
  if (close != std::string_view::npos) return TrimmedBlanks(item.substr(open + 1, close - open - 1));
  if (item.find_first_of(" \t\"()<>") == std::string_view::npos) return std::string(item);
  return {};
}

// One item of a list: the pairs it gives (one, or one per address found in text that is no
// address) and whether it could be read as addresses or as a name.
bool ReadAddressItem(const std::string& item, std::vector<AddressPair>& out) {
  // Most items are plain: GMime's objects for each cost more than the rest of the message's
  // headers.
  if (AddressPair pair; PlainAddressItem(item, pair)) {
    out.push_back(std::move(pair));
    return true;
  }
  const std::string written = WrittenAddress(item);
  if (BalancedQuotes(item)) {
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, JoinEncodedWordRuns(item).c_str()));
    const std::vector<AddressPair> pairs = list ? AddressPairsOfList(list.get()) : std::vector<AddressPair>();
    // One mailbox with a real address, or an address without a domain that stands alone or in
    // brackets ("root", "<postmaster>"); not a name whose words GMime took apart ("see below").
    if (pairs.size() == 1 && !pairs.front().second.empty() &&
        (pairs.front().second.find(L'@') != std::wstring::npos || item.find('<') != std::string::npos ||
         item.find_first_of(" \t") == std::string::npos)) {
      AddressPair pair = pairs.front();
      // An encoded word is no part of a local part: the address stays as written.
      if (written.find("=?") != std::string::npos) pair.second = LenientUTF8ToWString(written);
      out.push_back(std::move(pair));
      return true;
    }
  }
  if (!written.empty() && item.find('<') != std::string::npos) {
    out.emplace_back(NameText(item.substr(0, item.rfind('<'))), LenientUTF8ToWString(written));
    return true;
  }
  const std::wstring text = NameText(item);
  const std::vector<std::wstring> found = ExtractEmailAddresses(text);
  if (found.size() == 1) {
    // "Joe Smith joe@example.org": the text is the name, as for the sender.
    out.emplace_back(found.front() == text ? std::wstring() : text, found.front());
    return true;
  }
  if (found.size() > 1) {
    for (const std::wstring& address : found) out.emplace_back(std::wstring(), address);
    return false;
  }
  out.emplace_back(text, std::wstring());
  // A phrase of words and no address ("Mary Smith") is read whole, as a name: the converter
  // keeps it as one and warns. Other text that holds no address is unread.
  return text.find_first_of(L" \t") != std::wstring::npos && text.find_first_of(L"@<>") == std::wstring::npos;
}

}  // namespace

namespace {

// The atom characters (RFC 5322 atext) but '=' and '?', with which an encoded word could begin.
bool IsPlainAtomByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-/^_`{|}~", c) != nullptr);
}

}  // namespace

bool IsPlainAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
  const std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (const char c : local)
    if (c != '.' && !IsPlainAtomByte(c)) return false;
  for (size_t from = 0; from <= domain.size();) {
    const size_t dot = std::min(domain.find('.', from), domain.size());
    const std::string_view label = domain.substr(from, dot - from);
    if (label.empty() || StartsWithIgnoreCase(label, "xn--")) return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    from = dot + 1;
  }
  return true;
}

bool PlainMailbox(std::string_view item, std::string_view& name, std::string_view& address) {
  if (item.empty()) return false;
  if (item.back() != '>') {
    if (!IsPlainAddress(item)) return false;
    name = {};
    address = item;
    return true;
  }
  const size_t open = item.rfind(" <");
  if (open == std::string_view::npos || open == 0) return false;
  std::string_view words = item.substr(0, open);
  if (words.size() >= 2 && words.front() == '"' && words.back() == '"') words = words.substr(1, words.size() - 2);
  if (words.empty() || words.front() == ' ' || words.back() == ' ' || words.find("  ") != std::string_view::npos)
    return false;
  for (const char c : words)
    if (c != ' ' && !IsPlainAtomByte(c)) return false;
  const std::string_view within = item.substr(open + 2, item.size() - open - 3);
  if (!IsPlainAddress(within)) return false;
  name = words;
  address = within;
  return true;
}

bool PlainAddressItem(std::string_view item, AddressPair& pair) {
  std::string_view name, address;
  if (!PlainMailbox(item, name, address)) return false;
  pair = {std::wstring(name.begin(), name.end()), std::wstring(address.begin(), address.end())};
  return true;
}

std::vector<AddressPair> RecipientPairsOfHeaders(GMimeObject* object, const char* name, std::vector<std::wstring>& unread) {
  std::vector<AddressPair> out;
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* headerName = header ? g_mime_header_get_name(header) : nullptr;
    if (!headerName || g_ascii_strcasecmp(headerName, name) != 0) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    SplitAddressItems(raw ? TakeGString(g_mime_utils_header_unfold(raw)) : std::string(), items);
  }
  for (const std::string& item : items)
    if (!ReadAddressItem(item, out)) unread.push_back(NameText(item));
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
