#pragma once
// JSON text for the machine-readable output of corvane-dev commands.
#include <cstdio>
#include <string>

#include "core/text/TextEncoding.h"

namespace corvane_dev {

// A JSON string literal of UTF-8 text (bytes above 0x7F are passed through).
inline std::string JSONString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline std::string JSONString(const std::wstring& text) {
  return JSONString(CorvaneStringUtilities::WStringToUTF8(text));
}

}  // namespace corvane_dev
