// A plain, byte-at-a-time SynLZ encoder and decoder, written straight from
// the format's rules: the tests check the library's codec against it byte for
// byte, and the benchmark shows how far the library's codec is ahead of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/synlz.h"

namespace olvarn::testing_support {

namespace synlz_reference {
// One slot per 12-bit hash. A match token stores the slot number, not an offset, so the decoder
// rebuilds the table from the bytes it has already written.
constexpr int kSlots = 4096;
// 273 is the longest match a 3-byte token can state: 18 plus a length byte of 255.
constexpr size_t kMaxMatch = 273;
// The most output one input byte can carry: a 3-byte long match gives 273.
constexpr size_t kMaxExpansion = 91;

// Reads the three bytes at p little-endian and folds them to 12 bits.
inline unsigned Hash(const uint8_t* p) {
  const uint32_t x = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  return (x ^ (x >> 12)) & 0xFFF;
}

inline void PutLE16(RawByteString& out, unsigned v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}

inline void PutLE32At(RawByteString& out, size_t at, uint32_t v) {
  out[at] = char(v & 0xFF);
  out[at + 1] = char((v >> 8) & 0xFF);
  out[at + 2] = char((v >> 16) & 0xFF);
  out[at + 3] = char((v >> 24) & 0xFF);
}

}  // namespace synlz_reference

inline RawByteString ReferenceSynLZCompress(std::string_view data) {
  const size_t N = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  RawByteString out;
  // Empty input becomes a two-byte zero length with no control word.
  if (N == 0) return RawByteString(2, '\0');
  out.reserve(4 + N + 4 * (N / 32 + 1));
  // Lengths from 32768 up take two 16-bit words, with the top bit set in the first. For example,
  // 40000 gives 0x8000|7232, then 1.
  if (N < 32768) {
    synlz_reference::PutLE16(out, unsigned(N));
  } else {
    synlz_reference::PutLE16(out, 0x8000u | unsigned(N & 0x7FFF));
    synlz_reference::PutLE16(out, unsigned(N >> 15));
  }

  // Each 4-byte control word is reserved ahead of its 32 items and filled in once full. Bit k is
  // set when item k is a match and clear when it is a literal.
  size_t ctrlPos = out.size();
  out.append(4, '\0');
  uint32_t ctrl = 0;
  unsigned k = 0;
  auto counted = [&] {
    if (++k == 32) {
      synlz_reference::PutLE32At(out, ctrlPos, ctrl);
      ctrlPos = out.size();
      out.append(4, '\0');
      ctrl = 0;
      k = 0;
    }
  };

  int32_t slot[synlz_reference::kSlots];
  std::memset(slot, 0xFF, sizeof slot);  // -1: unset
  size_t p = 0;
  // Matches are tried only while at least 11 bytes remain, and the cap keeps a match from reaching
  // the last byte, so the tail is always literal.
  if (N >= 11) {
    while (p <= N - 11) {
      const unsigned h = synlz_reference::Hash(in + p);
      const int32_t c = slot[h];
      slot[h] = int32_t(p);
      // A candidate needs a distance of at least 3 and three equal bytes, because different
      // positions can share a hash.
      if (c >= 0 && p - size_t(c) >= 3 && std::memcmp(in + c, in + p, 3) == 0) {
        size_t L = 3;
        size_t cap = N - p - 1;
        if (cap > synlz_reference::kMaxMatch) cap = synlz_reference::kMaxMatch;
        while (L < cap && in[size_t(c) + L] == in[p + L]) ++L;
        // Lengths 3 to 17 fit the low nibble as L-2. Longer ones store nibble 0 and then a byte of
        // L-18, so 100 gives a byte of 82.
        if (L <= 17) {
          synlz_reference::PutLE16(out, (h << 4) | unsigned(L - 2));
        } else {
          synlz_reference::PutLE16(out, h << 4);
          out += char(L - 18);
        }
        ctrl |= 1u << k;
        p += L;
      } else {
        out += char(in[p]);
        ++p;
      }
      counted();
    }
  }
  for (; p < N; ++p) {
    out += char(in[p]);
    counted();
  }
  synlz_reference::PutLE32At(out, ctrlPos, ctrl);
  return out;
}

inline std::optional<RawByteString> ReferenceSynLZDecompress(std::string_view data) {
  const auto N0 = olvarn::SynLZUncompressedLength(data);
  if (!N0) return std::nullopt;
  const size_t N = *N0;
  if (N == 0) return RawByteString();
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  size_t i = (s[1] & 0x80) ? 4 : 2;
  // One input byte yields at most 91 output bytes, so a header claiming more is refused before N
  // bytes are allocated. With 10 payload bytes, at most 910 are allowed.
  if (N > (size - i) * synlz_reference::kMaxExpansion) return std::nullopt;

  RawByteString result(N, '\0');
  auto* out = reinterpret_cast<uint8_t*>(result.data());
  int32_t slot[synlz_reference::kSlots];
  std::memset(slot, 0xFF, sizeof slot);
  size_t n = 0, P = 0;

  while (i < size) {
    if (size - i < 4) return std::nullopt;
    const uint32_t ctrl = uint32_t(s[i]) | uint32_t(s[i + 1]) << 8 | uint32_t(s[i + 2]) << 16 |
                          uint32_t(s[i + 3]) << 24;
    i += 4;
    for (unsigned bit = 0; bit < 32 && i < size; ++bit) {
      if (!(ctrl & (1u << bit))) {
        if (n >= N) return std::nullopt;
        out[n++] = s[i++];
        // A literal that is the last input byte ends the stream without hashing.
        if (i == size) break;
        // A position is hashed only once three bytes from it have been written.
        if (P + 3 <= n) {
          slot[synlz_reference::Hash(out + P)] = int32_t(P);
          ++P;
        }
        continue;
      }
      if (size - i < 2) return std::nullopt;
      const unsigned w = s[i] | unsigned(s[i + 1]) << 8;
      i += 2;
      size_t len = w & 0xF;
      if (len == 0) {
        if (i == size) return std::nullopt;
        len = size_t(s[i++]) + 18;
      } else {
        len += 2;
      }
      const int32_t src = slot[w >> 4];
      // The slot must be set and point before the write position, and the match must fit in what N
      // still leaves.
      if (src < 0 || size_t(src) >= n || N - n < len) return std::nullopt;
      const size_t n0 = n;
      if (n - size_t(src) >= len) {
        std::memcpy(out + n, out + src, len);
      } else {
        // The source may overlap the bytes being written. Copying byte by byte then repeats the
        // pattern: distance 3 and length 7 write abcabca after abc.
        for (size_t j = 0; j < len; ++j) out[n + j] = out[size_t(src) + j];  // overlap repeats
      }
      n += len;
      if (i == size) break;
      // Positions up to the match start are hashed, then P skips the matched bytes, which are
      // never hashed.
      for (; P <= n0; ++P) slot[synlz_reference::Hash(out + P)] = int32_t(P);
      P = n0 + len;
    }
  }
  // A stream that yields fewer than N bytes is refused.
  if (n != N) return std::nullopt;
  return result;
}

}  // namespace olvarn::testing_support
