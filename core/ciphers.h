// Small cryptographic building blocks on byte strings: the RC5 block cipher
// with three chaining modes, the authenticated AES blob protection, CRC-32 and
// SHA3-256 (OpenSSL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types.h"

namespace olvarn {

// ---- RC5-32/12/b ----------------------------------------------------------

constexpr int RC5Rounds = 12;
constexpr int RC5KeyWords = 2 * RC5Rounds + 2;  // 26 round-key words

// Chaining modes of RC5EncryptString / RC5DecryptString.
constexpr uint8_t RC5ModeECB = 0;
constexpr uint8_t RC5ModeCBC = 1;
constexpr uint8_t RC5ModeOFB = 2;

struct TRC5Context {
  uint32_t Key[RC5KeyWords];  // round keys S[0..25]
  uint32_t InitIV[2];         // initial chaining block
  uint32_t IV[2];             // current chaining block
};

// Key schedule. keyLength must be 1..256 (EAssertionFailed otherwise); iv, when
// given, is 8 bytes, else both chaining blocks are zero.
void RC5Init(TRC5Context& ctx, const void* key, int keyLength, const uint8_t* iv = nullptr);
// Fills the context with zeros (volatile writes, not optimised away).
void RC5Burn(TRC5Context& ctx);
// One 64-bit block in place, two little-endian 32-bit words.
void RC5EncryptBlock(const TRC5Context& ctx, uint8_t block[8]);
void RC5DecryptBlock(const TRC5Context& ctx, uint8_t block[8]);

// Pads with zero bytes to a multiple of 8 and enciphers in the mode. '' for ''.
RawByteString RC5EncryptString(const RawByteString& data, const RawByteString& key, uint8_t mode);
// '' when data is empty or not a multiple of 8; the zero padding stays.
RawByteString RC5DecryptString(const RawByteString& data, const RawByteString& key, uint8_t mode);

// ---- AES blob protection ----------------------------------------------------

// mode 0 unprotects, any other mode protects. Protected form: 16-byte IV,
// AES-256-CTR of the PKCS#7-padded data under SHA3-256(key text), then
// SHA3-256(key text + everything before it). Unprotecting anything that fails
// a check gives '' (the digest is checked before deciphering).
RawByteString AESProtectString(const RawByteString& data, const RawByteString& keyText, int mode);

// ---- CRC-32 (reflected, polynomial 0xEDB88320, as zlib) ---------------------

uint32_t CRC32OfBuffer(const void* data, size_t length);
uint32_t CRC32OfString(std::string_view data);
// Continues a CRC: CRC32Update(CRC32OfString(a), b) == CRC32OfString(a + b).
uint32_t CRC32Update(uint32_t crc, const void* data, size_t length);

// ---- SHA3-256 ----------------------------------------------------------------

constexpr size_t SHA3_256Size = 32;

// The 32-byte digest of the bytes.
RawByteString SHA3_256(std::string_view data);
// Lower-case hexadecimal (64 characters) of the digest.
RawByteString SHA3_256Hex(std::string_view data);

// Incremental SHA3-256 for data that arrives in pieces (blob segments).
class TSHA3_256 {
 public:
  TSHA3_256();
  ~TSHA3_256();
  TSHA3_256(const TSHA3_256&) = delete;
  TSHA3_256& operator=(const TSHA3_256&) = delete;

  void Update(const void* data, size_t length);
  // The digest of everything fed so far; the object starts over afterwards.
  RawByteString Final();

 private:
  void* FContext;  // EVP_MD_CTX
};

}  // namespace olvarn
