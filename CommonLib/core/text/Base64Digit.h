// The value of one base64 digit (RFC 4648 alphabet), shared by the decoders that read
// encoded words, content lines and other mail text.
#pragma once

namespace CorvaneMIMEEngineCommon {

// 0..63 for a digit of the alphabet, -1 for anything else ('=' included).
constexpr int Base64DigitValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace CorvaneMIMEEngineCommon
