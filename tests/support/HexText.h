#pragma once
// Bytes as hex text and back: how the tests print bytes, and how they trade them with the
// Python checkers.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace cvtest {

// Two lowercase digits per byte, for a std::string, std::string_view or
// std::vector<unsigned char>.
template <class Bytes>
std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size(bytes) * 2);
  for (const auto b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes of hex text (either case) as a std::string or std::vector<unsigned char>; a last odd
// character is ignored, so a lone "-" (the checkers' empty field) gives no bytes. Throws
// std::invalid_argument on a pair that is not hex.
template <class Bytes = std::string>
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<typename Bytes::value_type>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace cvtest
