#include "net/p2p/sha256.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <x86intrin.h>

#include <cstring>
#include <mutex>

#include "core/date_time.h"
#include "core/exceptions.h"

namespace olvarn {

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void SHA256Init(TSHA256Context& ctx) {
  static constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx.State, H0, sizeof H0);
  ctx.LenLo = ctx.LenHi = 0;
  std::memset(ctx.Buffer, 0, sizeof ctx.Buffer);
  ctx.Index = 0;
}

void SHA256Compress(TSHA256Context& ctx) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t(ctx.Buffer[4 * i]) << 24) | (uint32_t(ctx.Buffer[4 * i + 1]) << 16) |
           (uint32_t(ctx.Buffer[4 * i + 2]) << 8) | ctx.Buffer[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx.State[0], b = ctx.State[1], c = ctx.State[2], d = ctx.State[3];
  uint32_t e = ctx.State[4], f = ctx.State[5], g = ctx.State[6], h = ctx.State[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx.State[0] += a;
  ctx.State[1] += b;
  ctx.State[2] += c;
  ctx.State[3] += d;
  ctx.State[4] += e;
  ctx.State[5] += f;
  ctx.State[6] += g;
  ctx.State[7] += h;
}

void SHA256Update(TSHA256Context& ctx, const void* data, size_t length) {
  if (!data) return;
  const uint64_t bits = uint64_t(length) * 8;
  const uint32_t lo = ctx.LenLo + uint32_t(bits);
  ctx.LenHi += uint32_t(bits >> 32) + (lo < ctx.LenLo ? 1 : 0);
  ctx.LenLo = lo;
  auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t n = std::min<size_t>(64 - ctx.Index, length);
    std::memcpy(ctx.Buffer + ctx.Index, p, n);
    ctx.Index += uint32_t(n);
    p += n;
    length -= n;
    if (ctx.Index == 64) {
      SHA256Compress(ctx);
      ctx.Index = 0;
    }
  }
}

void SHA256Final(TSHA256Context& ctx, TSHA256Digest& digest) {
  ctx.Buffer[ctx.Index] = 0x80;
  std::memset(ctx.Buffer + ctx.Index + 1, 0, 63 - ctx.Index);
  if (ctx.Index >= 56) {
    SHA256Compress(ctx);
    std::memset(ctx.Buffer, 0, 56);
  }
  for (int i = 0; i < 4; ++i) {
    ctx.Buffer[56 + i] = uint8_t(ctx.LenHi >> (24 - 8 * i));
    ctx.Buffer[60 + i] = uint8_t(ctx.LenLo >> (24 - 8 * i));
  }
  SHA256Compress(ctx);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(ctx.State[i] >> (24 - 8 * j));
  SHA256Init(ctx);
}

void SHA256Buffer(TSHA256Context& ctx, const void* data, size_t length, TSHA256Digest& digest) {
  SHA256Init(ctx);
  SHA256Update(ctx, data, length);
  SHA256Final(ctx, digest);
}

void SHA256String(const RawByteString& data, TSHA256Digest& digest) {
  TSHA256Context ctx;
  SHA256Buffer(ctx, data.data(), data.size(), digest);
}

void KeyedSHA256(const RawByteString& key, const void* data, size_t length, TSHA256Digest& digest) {
  if (key.size() > 32) throw EAssertionFailed(u"KeyedSHA256: the key is longer than 32 bytes");
  uint8_t pad[32];
  TSHA256Context ctx;
  TSHA256Digest inner;
  for (size_t i = 0; i < 32; ++i) pad[i] = uint8_t((i < key.size() ? uint8_t(key[i]) : 0) ^ 0x36);
  SHA256Init(ctx);
  SHA256Update(ctx, pad, 32);
  SHA256Update(ctx, data, length);
  SHA256Final(ctx, inner);
  for (size_t i = 0; i < 32; ++i) pad[i] = uint8_t((i < key.size() ? uint8_t(key[i]) : 0) ^ 0x5C);
  SHA256Init(ctx);
  SHA256Update(ctx, pad, 32);
  SHA256Update(ctx, inner.data(), 32);
  SHA256Final(ctx, digest);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner.data(), inner.size());
}

void HMACSHA256Block32(const RawByteString& key, const uint8_t data[32], TSHA256Digest& digest) {
  KeyedSHA256(key, data, 32, digest);
}

bool VerifyKeyedProof(const RawByteString& key, const uint8_t challenge[32], const uint8_t proof[32]) {
  TSHA256Digest expected;
  HMACSHA256Block32(key, challenge, expected);
  return CRYPTO_memcmp(expected.data(), proof, 32) == 0;
}

uint64_t ReadTimeStampCounter() { return __rdtsc(); }

namespace {
std::mutex& PoolLock() {
  static std::mutex m;
  return m;
}
RawByteString& Pool() {
  static RawByteString p;
  return p;
}
}  // namespace

RawByteString CryptoRandomBytes(int32_t n) {
  if (n <= 0) return {};
  RawByteString result;
  {
    std::lock_guard lock(PoolLock());
    RawByteString& pool = Pool();
    if (pool.size() < size_t(n)) {
      const size_t size = std::max<size_t>(size_t(2) * size_t(n), 1024);
      pool.resize(size);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()), int(size)) != 1) {
        OPENSSL_cleanse(pool.data(), pool.size());
        pool.clear();
        throw EOSError(u"CryptoRandomBytes: the system random source failed");
      }
    }
    const size_t start = pool.size() - size_t(n);
    result.assign(pool, start, size_t(n));
    OPENSSL_cleanse(pool.data() + start, size_t(n));
    pool.resize(start);
  }
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  x ^= ReadTimeStampCounter();
  x ^= uint32_t(GetTickCount64());
  if (x == 0) x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 4 <= result.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint32_t w;
    std::memcpy(&w, result.data() + i, 4);
    w ^= uint32_t(x);
    std::memcpy(result.data() + i, &w, 4);
  }
  return result;
}

size_t CryptoRandomPoolSize() {
  std::lock_guard lock(PoolLock());
  return Pool().size();
}

}  // namespace olvarn
