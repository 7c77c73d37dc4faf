#include "convert/OneOffEntryID.h"

#include <cstdint>
#include <iterator>

#include "core/io/Coding.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

constexpr unsigned char kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};

void AppendUTF16Z(std::vector<unsigned char>& out, const std::vector<unsigned char>& units) {
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::vector<unsigned char> BuildOneOffEntryIDFromUTF16(const std::vector<unsigned char>& displayName,
                                                       const std::vector<unsigned char>& addressType,
                                                       const std::vector<unsigned char>& address) {
  std::vector<unsigned char> out;
  out.reserve(24 + displayName.size() + addressType.size() + address.size() + 6);
  out.resize(4, 0);
  out.insert(out.end(), std::begin(kOneOffProvider), std::end(kOneOffProvider));
  out.push_back(0x00);  // version
  out.push_back(0x00);
  out.push_back(0x00);  // flags 0x8000: Unicode strings
  out.push_back(0x80);
  AppendUTF16Z(out, displayName);
  AppendUTF16Z(out, addressType);
  AppendUTF16Z(out, address);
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
  std::vector<unsigned char> out;
  PutFixed32(out, static_cast<uint32_t>(entryIds.size()));
  PutFixed32(out, static_cast<uint32_t>(entries.size()));
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

}  // namespace CorvaneMIMEEngineCommon
