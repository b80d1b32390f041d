// The smaller or larger of two 64-bit integers as a 32-bit integer; a chosen
// value outside the 32-bit range raises ERangeError.
#pragma once

#include <cstdint>
#include <limits>

#include "core/exceptions.h"

namespace olvarn {

inline int32_t CheckedInt32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw ERangeError(u"Range check error");
  return static_cast<int32_t>(v);
}

inline int32_t IntMin(int64_t a, int64_t b) { return CheckedInt32(a < b ? a : b); }
inline int32_t IntMax(int64_t a, int64_t b) { return CheckedInt32(b < a ? a : b); }

}  // namespace olvarn
