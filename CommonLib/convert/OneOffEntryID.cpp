#include "convert/OneOffEntryID.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/io/Coding.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr unsigned char kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};

}  // namespace

std::vector<unsigned char> BuildOneOffEntryIDFromUTF16(const std::vector<unsigned char>& displayName,
                                                       const std::vector<unsigned char>& addressType,
                                                       const std::vector<unsigned char>& address) {
  // Sized once and copied into, never grown: GCC 12 takes the growth of a vector of a size it
  // knows for a copy out of bounds (-Warray-bounds, a false positive).
  std::vector<unsigned char> out(24 + displayName.size() + addressType.size() + address.size() + 6, 0);
  std::copy(std::begin(kOneOffProvider), std::end(kOneOffProvider), out.begin() + 4);
  out[20] = 0x00;  // version
  out[21] = 0x00;
  out[22] = 0x00;  // flags 0x8000: Unicode strings
  out[23] = 0x80;
  // Each string with its UTF-16 NUL (the zeros already there).
  auto at = out.begin() + 24;
  for (const std::vector<unsigned char>* units : {&displayName, &addressType, &address})
    at = std::copy(units->begin(), units->end(), at) + 2;
  return out;
}

std::vector<unsigned char> BuildOneOffEntryID(const std::wstring& displayName, const std::wstring& addressType,
                                              const std::wstring& address) {
  using CorvaneStringUtilities::WStringToUTF16LEBytes;
  return BuildOneOffEntryIDFromUTF16(WStringToUTF16LEBytes(displayName), WStringToUTF16LEBytes(addressType),
                                     WStringToUTF16LEBytes(address));
}

std::vector<unsigned char> BuildFlatEntryList(const std::vector<std::vector<unsigned char>>& entryIds) {
  std::vector<unsigned char> entries;
  for (const auto& id : entryIds) {
    PutFixed32(entries, static_cast<uint32_t>(id.size()));
    entries.insert(entries.end(), id.begin(), id.end());
    while (entries.size() % 4 != 0) entries.push_back(0);
  }
  // The counts go in front of the entries, not the entries after the counts: GCC 12 takes an
  // insert at the end of a vector of a size it knows for a copy out of bounds (-Warray-bounds,
  // a false positive).
  std::vector<unsigned char> out;
  out.reserve(8 + entries.size());
  PutFixed32(out, static_cast<uint32_t>(entryIds.size()));
  PutFixed32(out, static_cast<uint32_t>(entries.size()));
  entries.insert(entries.begin(), out.begin(), out.end());
  return entries;
}

}  // namespace CorvaneMIMEEngineCommon
