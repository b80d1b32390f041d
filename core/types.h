// Basic value types shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn {

// Text is UTF-16, as everywhere in the system; byte strings carry data, UTF-8 or
// text in the system code page.
using String = std::u16string;
using StringView = std::u16string_view;
using RawByteString = std::string;
using AnsiString = std::string;
using UTF8String = std::string;
using TBytes = std::vector<uint8_t>;
using TStringDynArray = std::vector<String>;

using Integer = int32_t;
using Cardinal = uint32_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using Word = uint16_t;
using Byte = uint8_t;

// Days since 1899-12-30; the time of day is the fraction.
using TDateTime = double;

// A fixed-point number: a signed 64-bit count of 1/10000.
struct Currency {
  int64_t Value = 0;  // the amount times 10000

  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  static Currency FromDouble(double d);  // rounded half to even at the 4th decimal
  double ToDouble() const { return static_cast<double>(Value) / 10000.0; }
  friend bool operator==(Currency a, Currency b) { return a.Value == b.Value; }
  friend auto operator<=>(Currency a, Currency b) { return a.Value <=> b.Value; }
};

// A GUID in the platform's memory layout (little-endian 32/16/16 fields).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  friend bool operator==(const TGUID&, const TGUID&) = default;
  bool IsEmpty() const { return *this == TGUID{}; }
};

// UTF-16 literal helper for code that builds texts from ASCII constants.
inline String ToString16(std::string_view ascii) { return String(ascii.begin(), ascii.end()); }

}  // namespace olvarn
