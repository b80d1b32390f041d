// Hexadecimal views of byte strings for the tests' expected values.
#pragma once

#include <string>
#include <string_view>

#include "core/types.h"

namespace olvarn::testing_support {

// The bytes written as hexadecimal digit pairs; anything that is not a
// hexadecimal digit (spaces, line breaks) is skipped.
inline RawByteString FromHex(std::string_view hex) {
  RawByteString out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// "0A FF 01": upper-case pairs separated by spaces.
inline std::string ToHex(std::string_view bytes, std::string_view separator = " ",
                         const char* digits = "0123456789ABCDEF") {
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += separator;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// "0a ff 01" (or "0aff01" with an empty separator): lower-case pairs.
inline std::string ToLowerHex(std::string_view bytes, std::string_view separator = " ") {
  return ToHex(bytes, separator, "0123456789abcdef");
}

}  // namespace olvarn::testing_support
