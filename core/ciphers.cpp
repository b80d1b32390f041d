/*
 * Implements the RC5-32/12 block cipher with ECB, CBC and OFB string modes, SHA3-256 and
 * AES-256-CTR through OpenSSL, and CRC-32 through zlib. The RC5 string functions pad or check the
 * length, then RC5Process keys a context on the stack, runs the mode block by block and erases the
 * round keys when it leaves. AESProtectString hashes the key text into the AES key, enciphers
 * through AES256CTR, and authenticates the blob with a second SHA3-256 over the key text and the
 * blob.
 */
#include "core/ciphers.h"

#include <zlib.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "core/exceptions.h"

namespace olvarn {

namespace {

uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void BurnBytes(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Erases the context on every road out of a string routine.
struct RC5ContextGuard {
  TRC5Context ctx;
  // The destructor runs on return and on an exception, so the round keys are erased on every exit
  // from RC5Process.
  ~RC5ContextGuard() { RC5Burn(ctx); }
};

void CheckRC5Mode(uint8_t mode) {
  Check(mode <= RC5ModeOFB, u"RC5: Invalid chaining mode");
}

void RC5Process(RawByteString& buf, const RawByteString& key, uint8_t mode, bool encrypt) {
  CheckRC5Mode(mode);
  RC5ContextGuard g;
  // An empty key passes a length of 0, which RC5Init rejects with an assertion.
  RC5Init(g.ctx, key.data(), static_cast<int>(std::min<size_t>(key.size(), 0x7FFFFFFF)));
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  // buf's size is a multiple of 8 here, because encryption pads it and decryption refuses other
  // sizes.
  for (size_t off = 0; off < buf.size(); off += 8) {
    uint8_t* b = p + off;
    switch (mode) {
      case RC5ModeECB:
        if (encrypt) RC5EncryptBlock(g.ctx, b);
        else RC5DecryptBlock(g.ctx, b);
        break;
      case RC5ModeCBC:
        if (encrypt) {
          // CBC encryption XORs the plain block with the previous cipher block (the zero vector at
          // first) and keeps the new cipher block as the next vector.
          PutLE32(b, GetLE32(b) ^ g.ctx.IV[0]);
          PutLE32(b + 4, GetLE32(b + 4) ^ g.ctx.IV[1]);
          RC5EncryptBlock(g.ctx, b);
          g.ctx.IV[0] = GetLE32(b);
          g.ctx.IV[1] = GetLE32(b + 4);
        } else {
          // The cipher block is saved before the in-place decryption overwrites it, because it
          // becomes the vector for the next block.
          uint32_t c0 = GetLE32(b), c1 = GetLE32(b + 4);
          RC5DecryptBlock(g.ctx, b);
          PutLE32(b, GetLE32(b) ^ g.ctx.IV[0]);
          PutLE32(b + 4, GetLE32(b + 4) ^ g.ctx.IV[1]);
          g.ctx.IV[0] = c0;
          g.ctx.IV[1] = c1;
        }
        break;
      // OFB enciphers the running vector into eight keystream bytes and XORs them into the data.
      // The data never enters the cipher, so the encrypt flag is not consulted and the same pass
      // also decrypts.
      case RC5ModeOFB: {
        uint8_t v[8];
        PutLE32(v, g.ctx.IV[0]);
        PutLE32(v + 4, g.ctx.IV[1]);
        RC5EncryptBlock(g.ctx, v);
        g.ctx.IV[0] = GetLE32(v);
        g.ctx.IV[1] = GetLE32(v + 4);
        for (int i = 0; i < 8; ++i) b[i] ^= v[i];
        BurnBytes(v, sizeof v);
        break;
      }
    }
  }
}

}  // namespace

// ---- RC5 ------------------------------------------------------------------

void RC5Init(TRC5Context& ctx, const void* key, int keyLength, const uint8_t* iv) {
  Check(keyLength >= 1 && keyLength <= 256, u"RC5: Key length must be between 1 and 256 bytes");
  // The key is copied into a zeroed 256-byte buffer and read as 64 little-endian words. Only the
  // first c words, one for each started 4 bytes, take part in the mixing: a 10-byte key gives c =
  // 3.
  uint8_t buf[256] = {};
  std::memcpy(buf, key, static_cast<size_t>(keyLength));
  uint32_t L[64];
  for (int i = 0; i < 64; ++i) L[i] = GetLE32(buf + 4 * i);
  const int c = (keyLength + 3) / 4;

  uint32_t* S = ctx.Key;
  S[0] = 0xB7E15163u;
  for (int i = 1; i < RC5KeyWords; ++i) S[i] = S[i - 1] + 0x9E3779B9u;

  uint32_t A = 0, B = 0;
  int i = 0, j = 0;
  // Makes three passes over the longer of S and L: 78 steps for keys up to 104 bytes, 192 for a
  // 256-byte key.
  for (int k = 0; k < 3 * std::max(RC5KeyWords, c); ++k) {
    A = S[i] = std::rotl(S[i] + A + B, 3);
    B = L[j] = std::rotl(L[j] + A + B, static_cast<int>((A + B) & 31));
    i = (i + 1) % RC5KeyWords;
    j = (j + 1) % c;
  }
  // The raw key copies are wiped, so only the mixed round keys remain in ctx.
  BurnBytes(buf, sizeof buf);
  BurnBytes(L, sizeof L);

  if (iv) {
    ctx.InitIV[0] = GetLE32(iv);
    ctx.InitIV[1] = GetLE32(iv + 4);
  } else {
    ctx.InitIV[0] = ctx.InitIV[1] = 0;
  }
  ctx.IV[0] = ctx.InitIV[0];
  ctx.IV[1] = ctx.InitIV[1];
}

void RC5Burn(TRC5Context& ctx) { BurnBytes(&ctx, sizeof ctx); }

void RC5EncryptBlock(const TRC5Context& ctx, uint8_t block[8]) {
  const uint32_t* S = ctx.Key;
  uint32_t A = GetLE32(block) + S[0];
  uint32_t B = GetLE32(block + 4) + S[1];
  // Each round XORs one half into the other, rotates by the other half's low five bits and adds
  // the next round-key word; decryption undoes the rounds from 12 down.
  for (int r = 1; r <= RC5Rounds; ++r) {
    A = std::rotl(A ^ B, static_cast<int>(B & 31)) + S[2 * r];
    B = std::rotl(B ^ A, static_cast<int>(A & 31)) + S[2 * r + 1];
  }
  PutLE32(block, A);
  PutLE32(block + 4, B);
}

void RC5DecryptBlock(const TRC5Context& ctx, uint8_t block[8]) {
  const uint32_t* S = ctx.Key;
  uint32_t A = GetLE32(block);
  uint32_t B = GetLE32(block + 4);
  for (int r = RC5Rounds; r >= 1; --r) {
    // This inverts one encryption step: subtract the key word, rotate right by the same amount,
    // then XOR, with B undone before A.
    B = std::rotr(B - S[2 * r + 1], static_cast<int>(A & 31)) ^ A;
    A = std::rotr(A - S[2 * r], static_cast<int>(B & 31)) ^ B;
  }
  PutLE32(block, A - S[0]);
  PutLE32(block + 4, B - S[1]);
}

RawByteString RC5EncryptString(const RawByteString& data, const RawByteString& key, uint8_t mode) {
  // The mode is checked before the empty test, so a bad mode raises even on empty data.
  CheckRC5Mode(mode);
  if (data.empty()) return {};
  RawByteString buf = data;
  // Rounds the length up to a multiple of 8: 5 bytes become 8, 8 stay 8, and 9 become 16.
  buf.resize((buf.size() + 7) / 8 * 8, '\0');
  RC5Process(buf, key, mode, true);
  return buf;
}

RawByteString RC5DecryptString(const RawByteString& data, const RawByteString& key, uint8_t mode) {
  CheckRC5Mode(mode);
  if (data.empty() || data.size() % 8 != 0) return {};
  RawByteString buf = data;
  RC5Process(buf, key, mode, false);
  return buf;
}

// ---- SHA3-256 ---------------------------------------------------------------

TSHA3_256::TSHA3_256() : FContext(EVP_MD_CTX_new()) {
  // A failed allocation or digest setup raises EOutOfMemory, so Update and Final work on a live
  // context.
  if (!FContext || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FContext), EVP_sha3_256(), nullptr) != 1)
    RaiseError(&EOutOfMemory::StaticClass(), u"SHA3-256 initialisation failed");
}

TSHA3_256::~TSHA3_256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FContext)); }

void TSHA3_256::Update(const void* data, size_t length) {
  if (length) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FContext), data, length);
}

RawByteString TSHA3_256::Final() {
  RawByteString digest(SHA3_256Size, '\0');
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(FContext);
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &len);
  // Re-initialising after finalising lets the same object hash fresh data from empty.
  EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
  return digest;
}

RawByteString SHA3_256(std::string_view data) {
  RawByteString digest(SHA3_256Size, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
             EVP_sha3_256(), nullptr);
  return digest;
}

RawByteString SHA3_256Hex(std::string_view data) {
  static const char hex[] = "0123456789abcdef";
  RawByteString d = SHA3_256(data), out;
  out.reserve(2 * d.size());
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ---- AES blob protection ----------------------------------------------------

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CTR (128-bit big-endian counter starting at the vector); the same
// operation enciphers and deciphers. False on an OpenSSL failure.
bool AES256CTR(const RawByteString& key, const unsigned char* iv, const unsigned char* in, size_t n,
               unsigned char* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
    return false;
  size_t done = 0;
  while (done < n) {
    // EVP_EncryptUpdate takes an int length, so input goes in slices of at most 2^30 bytes; in CTR
    // the output length must equal the input length, which outl checks.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, in + done, chunk) != 1 || outl != chunk)
      return false;
    done += static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace

RawByteString AESProtectString(const RawByteString& data, const RawByteString& keyText, int mode) {
  constexpr size_t kIV = 16, kBlock = 16;
  // The 32-byte SHA3-256 of the key text is the AES-256 key; KeyBurner wipes it on every return
  // and raise.
  RawByteString key = SHA3_256(keyText);
  struct KeyBurner {
    RawByteString& k;
    ~KeyBurner() { BurnBytes(k.data(), k.size()); }
  } burner{key};

  if (mode != 0) {
    if (data.empty()) return {};
    // PKCS#7 always adds 1 to 16 bytes holding the pad value. Sixteen bytes of data therefore get
    // a whole block of 0x10, and the original length can always be recovered.
    size_t pad = kBlock - data.size() % kBlock;
    RawByteString plain = data;
    plain.append(pad, static_cast<char>(pad));
    RawByteString out(kIV + plain.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The vector is written straight into the first 16 bytes of the output, and the ciphertext
    // follows it.
    if (RAND_bytes(o, kIV) != 1) RaiseError(&EOSError::StaticClass(), u"AESProtectString : no random source");
    bool ok = AES256CTR(key, o, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o + kIV);
    BurnBytes(plain.data(), plain.size());
    if (!ok) RaiseError(&Exception::StaticClass(), u"AESProtectString : cipher failure");
    TSHA3_256 h;
    // The digest covers the key text, the vector and the ciphertext, so changing any of them, or
    // unprotecting with another key, fails the check.
    h.Update(keyText.data(), keyText.size());
    h.Update(out.data(), out.size());
    out += h.Final();
    return out;
  }

  // A protected blob is 16 + 16k + 32 bytes, so shorter or misaligned input is rejected without
  // being read.
  if (data.size() < kIV + SHA3_256Size || data.size() % kBlock != 0) return {};
  const size_t body = data.size() - SHA3_256Size;
  TSHA3_256 h;
  h.Update(keyText.data(), keyText.size());
  h.Update(data.data(), body);
  RawByteString digest = h.Final();
  // A constant-time comparison of the stored digest; only a blob that matches is deciphered.
  if (CRYPTO_memcmp(digest.data(), data.data() + body, SHA3_256Size) != 0) return {};
  const size_t cipherLen = body - kIV;
  if (cipherLen == 0) return {};
  RawByteString plain(cipherLen, '\0');
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!AES256CTR(key, in, in + kIV, cipherLen, reinterpret_cast<unsigned char*>(plain.data())))
    return {};
  // The last byte gives the pad length, and every pad byte must equal it; otherwise the deciphered
  // text is wiped and '' is returned.
  const unsigned pad = static_cast<unsigned char>(plain.back());
  bool padOk = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; padOk && i < pad; ++i)
    padOk = static_cast<unsigned char>(plain[cipherLen - 1 - i]) == pad;
  if (!padOk) {
    BurnBytes(plain.data(), plain.size());
    return {};
  }
  plain.resize(cipherLen - pad);
  return plain;
}

// ---- CRC-32 -------------------------------------------------------------------

// zlib's CRC-32 is the same reflected CRC (polynomial 0xEDB88320, inverted at
// both ends) and continues a CRC the same way; its length is 32 bits, so long
// buffers go in slices.
uint32_t CRC32Update(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (length > 0) {
    const uInt slice = static_cast<uInt>(std::min<size_t>(length, 0x40000000));
    value = crc32(value, p, slice);
    p += slice;
    length -= slice;
  }
  return static_cast<uint32_t>(value);
}

uint32_t CRC32OfBuffer(const void* data, size_t length) { return CRC32Update(0, data, length); }

uint32_t CRC32OfString(std::string_view data) { return CRC32Update(0, data.data(), data.size()); }

}  // namespace olvarn
