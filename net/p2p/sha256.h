// SHA-256 (FIPS 180-2, computed by OpenSSL), the keyed SHA-256 of the older peer-to-peer stream
// (HMAC-like, with a 32-byte pad block and the key never hashed first), and a
// process-wide pool of random bytes from the system's cryptographic source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/types.h"

struct evp_md_ctx_st;

namespace olvarn {

using TSHA256Digest = std::array<uint8_t, 32>;

// A digest in progress (OpenSSL's SHA-256). SHA256Init starts it anew.
class TSHA256Context {
 public:
  TSHA256Context();
  ~TSHA256Context();
  TSHA256Context(const TSHA256Context&) = delete;
  TSHA256Context& operator=(const TSHA256Context&) = delete;
  evp_md_ctx_st* Handle() const { return FHandle; }

 private:
  evp_md_ctx_st* FHandle;
};

void SHA256Init(TSHA256Context& ctx);
// A null data pointer adds nothing.
void SHA256Update(TSHA256Context& ctx, const void* data, size_t length);
// Writes the digest and starts the context anew.
void SHA256Final(TSHA256Context& ctx, TSHA256Digest& digest);
void SHA256Buffer(TSHA256Context& ctx, const void* data, size_t length, TSHA256Digest& digest);
void SHA256String(const RawByteString& data, TSHA256Digest& digest);

// Keys longer than 32 bytes do not fit the pad block and raise EAssertionFailed.
void KeyedSHA256(const RawByteString& key, const void* data, size_t length, TSHA256Digest& digest);
void HMACSHA256Block32(const RawByteString& key, const uint8_t data[32], TSHA256Digest& digest);
// The older identification's proof: true when proof = HMACSHA256Block32(key,
// challenge), compared in constant time.
bool VerifyKeyedProof(const RawByteString& key, const uint8_t challenge[32], const uint8_t proof[32]);

// n random bytes taken from the end of the pool (refilled to max(2n, 1024)
// bytes from the system source when short), whitened by a xorshift stream.
// Raises EOSError when the system source fails.
RawByteString CryptoRandomBytes(int32_t n);
// Bytes left in the pool (tests).
size_t CryptoRandomPoolSize();
uint64_t ReadTimeStampCounter();

}  // namespace olvarn
