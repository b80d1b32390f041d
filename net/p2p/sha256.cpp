/*
 * Wraps OpenSSL's EVP SHA-256 in an owning context object and free functions, builds a two-pass
 * keyed hash on them, and hands out random bytes from a shared, mutex-guarded pool. A
 * TSHA256Context owns one EVP digest context. SHA256Init, SHA256Update and SHA256Final drive it,
 * and Final re-initialises it so the same context can hash again at once. KeyedSHA256 runs two
 * such passes over an inner and an outer pad, and VerifyKeyedProof compares its result in constant
 * time. CryptoRandomBytes takes bytes off the end of the pool, refilling it from RAND_bytes when
 * it is short, then XORs them with a xorshift stream.
 */
#include "net/p2p/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <x86intrin.h>

#include <cstring>
#include <mutex>

#include "core/date_time.h"
#include "core/exceptions.h"

namespace olvarn {

namespace {
[[noreturn]] void DigestFailed() { throw Exception(u"SHA-256 failed"); }
}  // namespace

TSHA256Context::TSHA256Context() : FHandle(EVP_MD_CTX_new()) {
  // The handle is freed here because a constructor that throws never gets its destructor run.
  if (!FHandle || EVP_DigestInit_ex(FHandle, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(FHandle);
    DigestFailed();
  }
}

TSHA256Context::~TSHA256Context() { EVP_MD_CTX_free(FHandle); }

void SHA256Init(TSHA256Context& ctx) {
  if (EVP_DigestInit_ex(ctx.Handle(), EVP_sha256(), nullptr) != 1) DigestFailed();
}

void SHA256Update(TSHA256Context& ctx, const void* data, size_t length) {
  if (!data || length == 0) return;
  if (EVP_DigestUpdate(ctx.Handle(), data, length) != 1) DigestFailed();
}

void SHA256Final(TSHA256Context& ctx, TSHA256Digest& digest) {
  unsigned int n = 0;
  // Any reported length other than 32 counts as failure, as does an EVP error.
  if (EVP_DigestFinal_ex(ctx.Handle(), digest.data(), &n) != 1 || n != digest.size()) DigestFailed();
  SHA256Init(ctx);
}

void SHA256Buffer(TSHA256Context& ctx, const void* data, size_t length, TSHA256Digest& digest) {
  SHA256Init(ctx);
  SHA256Update(ctx, data, length);
  SHA256Final(ctx, digest);
}

void SHA256String(const RawByteString& data, TSHA256Digest& digest) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 || n != digest.size())
    DigestFailed();
}

void KeyedSHA256(const RawByteString& key, const void* data, size_t length, TSHA256Digest& digest) {
  if (key.size() > 32) throw EAssertionFailed(u"KeyedSHA256: the key is longer than 32 bytes");
  uint8_t pad[32];
  TSHA256Context ctx;
  TSHA256Digest inner;
  // Key bytes, zero-padded to 32, are XORed with 0x36 to form the inner block; a 3-byte key leaves
  // pad[3..31] equal to 0x36.
  for (size_t i = 0; i < 32; ++i) pad[i] = uint8_t((i < key.size() ? uint8_t(key[i]) : 0) ^ 0x36);
  SHA256Init(ctx);
  SHA256Update(ctx, pad, 32);
  SHA256Update(ctx, data, length);
  SHA256Final(ctx, inner);
  // The outer block uses 0x5C the same way, and the outer pass hashes it followed by the 32-byte
  // inner digest.
  for (size_t i = 0; i < 32; ++i) pad[i] = uint8_t((i < key.size() ? uint8_t(key[i]) : 0) ^ 0x5C);
  SHA256Init(ctx);
  SHA256Update(ctx, pad, 32);
  SHA256Update(ctx, inner.data(), 32);
  SHA256Final(ctx, digest);
  // Wipes the key-derived pad and the intermediate digest from the stack.
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner.data(), inner.size());
}

void HMACSHA256Block32(const RawByteString& key, const uint8_t data[32], TSHA256Digest& digest) {
  KeyedSHA256(key, data, 32, digest);
}

bool VerifyKeyedProof(const RawByteString& key, const uint8_t challenge[32], const uint8_t proof[32]) {
  TSHA256Digest expected;
  HMACSHA256Block32(key, challenge, expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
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
      // For n=10 the refill is 1024 bytes, and for n=1000 it is 2000. RAND_bytes overwrites the
      // whole buffer, including bytes left from before.
      const size_t size = std::max<size_t>(size_t(2) * size_t(n), 1024);
      pool.resize(size);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()), int(size)) != 1) {
        // On failure the partly filled pool is wiped and emptied, so the next call refills from
        // nothing.
        OPENSSL_cleanse(pool.data(), pool.size());
        pool.clear();
        throw EOSError(u"CryptoRandomBytes: the system random source failed");
      }
    }
    // Bytes come from the tail, then are wiped and cut off, so each pool byte is handed out once.
    const size_t start = pool.size() - size_t(n);
    result.assign(pool, start, size_t(n));
    OPENSSL_cleanse(pool.data() + start, size_t(n));
    pool.resize(start);
  }
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seed mixes monotonic nanoseconds, the time-stamp counter and the low 32 bits of the tick
  // count.
  uint64_t x = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  x ^= ReadTimeStampCounter();
  x ^= uint32_t(GetTickCount64());
  // A zero state stays zero under xorshift, so a fixed nonzero seed replaces it.
  if (x == 0) x = 0x9E3779B97F4A7C15ull;
  // Only whole 4-byte words are XORed. With n=6, the last 2 bytes are returned as drawn from the
  // pool.
  for (size_t i = 0; i + 4 <= result.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint32_t w;
    // memcpy reads and writes the word without needing aligned access.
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
