#include "convert/AddressParsing.h"

#include <gmime/gmime.h>

#include <cwctype>
#include <regex>

#include "convert/LenientUTF8.h"
#include "convert/MimeHeaderText.h"
#include "core/io/GObjectPtr.h"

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
    // A group stands for its members; only an empty group keeps its own text as the address.
    InternetAddressList* members = INTERNET_ADDRESS_IS_GROUP(address)
                                       ? internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))
                                       : nullptr;
    const size_t before = out.size();
    if (members && depth < kMaxGroupDepth) AddPairsOfList(members, out, depth + 1);
    if (out.size() == before)
      out.emplace_back(name, LenientUTF8ToWString(TakeGString(internet_address_to_string(address, nullptr, FALSE))));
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
