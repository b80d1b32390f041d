#include "core/synlz.h"

#include <cstdint>
#include <cstring>

#include "core/exceptions.h"

namespace olvarn {

namespace {

constexpr int kSlots = 4096;
constexpr size_t kMaxMatch = 273;
// The most output one input byte can carry: a 3-byte long match gives 273.
constexpr size_t kMaxExpansion = 91;
// A whole group: its control word and 32 items of at most 3 bytes each (and
// 8 bytes the literal copies may read past them), and the most output 32
// items make.
constexpr size_t kGroupIn = 4 + 32 * 3 + 8;
constexpr size_t kGroupOut = 32 * kMaxMatch;
// Bytes the decoder may write past the end of a copy (8-byte steps).
constexpr size_t kSlack = 16;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The slot of the three bytes whose little-endian word (with any fourth
// byte) is x.
inline unsigned HashOf(uint32_t x) {
  x &= 0xFFFFFF;
  return (x ^ (x >> 12)) & 0xFFF;
}

inline unsigned Hash(const uint8_t* p) {
  return HashOf(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "SynLZ reads words little-endian");

// The encoder into out, which holds the worst case. Returns the bytes
// written, or 0 when giving up: once the output passes limit, or when the
// first probe bytes of input gave no gain at all.
size_t Encode(const uint8_t* in, size_t N, uint8_t* out, size_t limit, size_t probe) {
  uint8_t* o = out;
  if (N < 32768) {
    *o++ = uint8_t(N);
    *o++ = uint8_t(N >> 8);
  } else {
    *o++ = uint8_t(N);
    *o++ = uint8_t(0x80 | ((N >> 8) & 0x7F));
    *o++ = uint8_t(N >> 15);
    *o++ = uint8_t(N >> 23);
  }
  uint8_t* ctrlAt = o;
  o += 4;
  uint32_t ctrl = 0;
  unsigned k = 0;
  uint32_t slot[kSlots];
  std::memset(slot, 0xFF, sizeof slot);
  size_t p = 0;
  size_t check = probe ? probe : SIZE_MAX;
  if (N >= 11) {
    const size_t last = N - 11;
    while (p <= last) {
      const uint32_t x = Load32(in + p);
      const unsigned h = HashOf(x);
      const uint32_t c = slot[h];
      slot[h] = uint32_t(p);
      if (c != kUnset && p - c >= 3 && ((Load32(in + c) ^ x) & 0xFFFFFF) == 0) {
        size_t cap = N - p - 1;
        if (cap > kMaxMatch) cap = kMaxMatch;
        size_t L = 3;
        // Eight bytes at a time while they lie inside the input.
        while (L + 8 <= cap) {
          const uint64_t d = Load64(in + c + L) ^ Load64(in + p + L);
          if (d) {
            L += size_t(__builtin_ctzll(d)) >> 3;
            goto found;
          }
          L += 8;
        }
        while (L < cap && in[c + L] == in[p + L]) ++L;
      found:
        if (L <= 17) {
          const unsigned w = (h << 4) | unsigned(L - 2);
          o[0] = uint8_t(w);
          o[1] = uint8_t(w >> 8);
          o += 2;
        } else {
          const unsigned w = h << 4;
          o[0] = uint8_t(w);
          o[1] = uint8_t(w >> 8);
          o[2] = uint8_t(L - 18);
          o += 3;
        }
        ctrl |= 1u << k;
        p += L;
      } else {
        *o++ = in[p++];
      }
      if (++k == 32) {
        Store32(ctrlAt, ctrl);
        ctrlAt = o;
        o += 4;
        ctrl = 0;
        k = 0;
        if (size_t(o - out) > limit) return 0;
        if (p >= check) {
          if (size_t(o - out) >= p) return 0;
          check = SIZE_MAX;
        }
      }
    }
  }
  for (; p < N; ++p) {
    *o++ = in[p];
    if (++k == 32) {
      Store32(ctrlAt, ctrl);
      ctrlAt = o;
      o += 4;
      ctrl = 0;
      k = 0;
    }
  }
  Store32(ctrlAt, ctrl);
  const size_t n = size_t(o - out);
  return n > limit ? 0 : n;
}

size_t WorstCase(size_t N) { return 4 + N + 4 * (N / 32 + 1); }

}  // namespace

RawByteString SynLZCompress(std::string_view data) {
  Check(data.size() <= SynLZMaxLength, u"SynLZCompress : input too large");
  const size_t N = data.size();
  if (N == 0) return RawByteString(2, '\0');
  RawByteString out(WorstCase(N), '\0');
  const size_t n = Encode(reinterpret_cast<const uint8_t*>(data.data()), N, reinterpret_cast<uint8_t*>(out.data()),
                          SIZE_MAX, 0);
  out.resize(n);
  return out;
}

std::optional<RawByteString> SynLZCompressBelow(std::string_view data, size_t limit, size_t probe) {
  Check(data.size() <= SynLZMaxLength, u"SynLZCompress : input too large");
  const size_t N = data.size();
  if (N == 0) return limit >= 2 ? std::optional<RawByteString>(RawByteString(2, '\0')) : std::nullopt;
  RawByteString out(WorstCase(N), '\0');
  const size_t n = Encode(reinterpret_cast<const uint8_t*>(data.data()), N, reinterpret_cast<uint8_t*>(out.data()),
                          limit, probe);
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<size_t> SynLZUncompressedLength(std::string_view data) {
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  if (data.size() < 2) return std::nullopt;
  const unsigned a = s[0] | unsigned(s[1]) << 8;
  if (!(a & 0x8000)) return a;
  if (data.size() < 4) return std::nullopt;
  const unsigned b = s[2] | unsigned(s[3]) << 8;
  return size_t(a & 0x7FFF) | size_t(b) << 15;
}

std::optional<RawByteString> SynLZDecompress(std::string_view data) {
  const auto N0 = SynLZUncompressedLength(data);
  if (!N0) return std::nullopt;
  const size_t N = *N0;
  if (N == 0) return RawByteString();
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  size_t i = (s[1] & 0x80) ? 4 : 2;
  if (N > (size - i) * kMaxExpansion) return std::nullopt;

  // Room past the end for the 8-byte copies and word loads; cut off at the end.
  RawByteString result(N + kSlack, '\0');
  auto* out = reinterpret_cast<uint8_t*>(result.data());
  uint32_t slot[kSlots];
  std::memset(slot, 0xFF, sizeof slot);
  size_t n = 0, P = 0;

  while (i < size) {
    if (size - i >= kGroupIn && N - n >= kGroupOut) {
      // A whole group fits in what is left of both sides: no bounds checks
      // but the slot's.
      uint32_t ctrl = Load32(s + i);
      i += 4;
      unsigned left = 32;
      while (left) {
        if (!(ctrl & 1)) {
          // A run of literals: copied at once, their positions added after.
          unsigned run = ctrl ? unsigned(__builtin_ctz(ctrl)) : left;
          if (run > left) run = left;
          for (unsigned j = 0; j < run; j += 8) std::memcpy(out + n + j, s + i + j, 8);
          // The hashes inside the run are taken from the input, not from the
          // bytes just stored (no load waits on those stores).
          const size_t runStart = n;
          n += run;
          for (; P < runStart && P + 3 <= n; ++P) slot[HashOf(Load32(out + P))] = uint32_t(P);
          const uint8_t* from = s + i - runStart;
          for (; P + 3 <= n; ++P) slot[HashOf(Load32(from + P))] = uint32_t(P);
          i += run;
          left -= run;
          ctrl = run < 32 ? ctrl >> run : 0;
          continue;
        }
        const unsigned w = s[i] | unsigned(s[i + 1]) << 8;
        size_t len = w & 0xF;
        if (len == 0) {
          len = size_t(s[i + 2]) + 18;
          i += 3;
        } else {
          len += 2;
          i += 2;
        }
        const uint32_t src = slot[w >> 4];
        if (src >= n) return std::nullopt;  // unset, or not yet written
        const size_t n0 = n;
        const size_t dist = n - src;
        uint8_t* d = out + n;
        const uint8_t* f = out + src;
        if (dist >= 8) {
          for (size_t j = 0; j < len; j += 8) std::memcpy(d + j, f + j, 8);
        } else {
          for (size_t j = 0; j < len; ++j) d[j] = f[j];  // overlap repeats
        }
        n += len;
        for (; P <= n0; ++P) slot[HashOf(Load32(out + P))] = uint32_t(P);
        P = n0 + len;
        ctrl >>= 1;
        --left;
      }
      continue;
    }
    if (size - i < 4) return std::nullopt;
    const uint32_t ctrl = Load32(s + i);
    i += 4;
    for (unsigned bit = 0; bit < 32 && i < size; ++bit) {
      if (!(ctrl & (1u << bit))) {
        if (n >= N) return std::nullopt;
        out[n++] = s[i++];
        if (i == size) break;
        if (P + 3 <= n) {
          slot[Hash(out + P)] = uint32_t(P);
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
      const uint32_t src = slot[w >> 4];
      if (src >= n || N - n < len) return std::nullopt;
      const size_t n0 = n;
      for (size_t j = 0; j < len; ++j) out[n + j] = out[size_t(src) + j];  // overlap repeats
      n += len;
      if (i == size) break;
      for (; P <= n0; ++P) slot[Hash(out + P)] = uint32_t(P);
      P = n0 + len;
    }
  }
  if (n != N) return std::nullopt;
  result.resize(N);
  return result;
}

}  // namespace olvarn
