// The 64-bit record identifier carried as the tag of string-list items, in
// object lists and in stored objects.
#pragma once

#include <charconv>
#include <compare>
#include <cstdint>

#include "core/types.h"

namespace olvarn {

struct TID64 {
  int64_t ID = 0;

  friend bool operator==(TID64 a, TID64 b) { return a.ID == b.ID; }
  friend auto operator<=>(TID64 a, TID64 b) { return a.ID <=> b.ID; }

  // The text form is the decimal of ID.
  String ToString() const {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, ID);
    return String(buf, r.ptr);
  }
};
static_assert(sizeof(TID64) == 8);

constexpr TID64 MakeID64(int64_t id) { return TID64{id}; }

}  // namespace olvarn
