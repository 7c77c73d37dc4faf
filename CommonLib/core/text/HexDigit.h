// The value of one hexadecimal digit, shared by the decoders of quoted-printable text,
// percent-encoded parameters, content lines and RTF's hex escapes.
#pragma once

namespace CorvaneMIMEEngineCommon {

// 0..15 for 0-9, a-f and A-F; -1 for anything else.
constexpr int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace CorvaneMIMEEngineCommon
