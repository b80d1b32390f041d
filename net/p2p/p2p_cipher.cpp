/*
 * Protects peer-to-peer payloads in one of two forms. The scrambled form writes a little-endian
 * seed word, then the data XORed with a xorshift stream started from that seed, then the low byte
 * of xxHash32 over all bytes before it. TP2PAES derives a key and a hash key for each direction
 * from the agreed values. It encrypts with AES-256 in CTR mode under a fresh random 16-byte IV and
 * appends a 16-byte tag over IV, ciphertext, hash key and a frame counter. The sender's counter
 * and the receiver's counter must advance together, so frames have to be decrypted in the order
 * they were encrypted. EncryptP2PPayload and DecryptP2PPayload choose the form by whether a cipher
 * is given.
 */
#include "net/p2p/p2p_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>

#include "core/ciphers.h"
#include "core/exceptions.h"
#include "net/p2p/sha256.h"

namespace olvarn {

namespace {

constexpr uint32_t kScrambleMultiplier = 0x9E3779B1u;
constexpr char kKeyLabel[6] = {'V', 'Y', 'X', 'A', 'E', 'S'};

// Two-word xorshift generator; each Next shifts X out, moves Y into X and returns the new Y.
struct TXorShift {
  uint32_t X, Y;
  explicit TXorShift(uint32_t seed) {
    // The 64-bit product spreads the seed over both state words: its low half becomes X and its
    // high half becomes Y.
    const uint64_t s = uint64_t(seed) * kScrambleMultiplier;
    X = uint32_t(s);
    Y = uint32_t(s >> 32);
  }
  uint32_t Next() {
    const uint32_t t = X ^ (X << 10);
    X = Y;
    Y = (Y ^ (Y >> 10)) ^ (t ^ (t >> 13));
    return Y;
  }
};

// Works in place and is its own inverse, so scrambling and unscrambling both call it with the same
// seed.
void XorStream(uint32_t seed, char* data, size_t size) {
  TXorShift gen(seed);
  size_t i = 0;
  // Whole 4-byte groups use one generator word each, low byte first. For 6 bytes, bytes 0 to 3
  // take one word and bytes 4 and 5 take the low bytes of two more words.
  for (; i + 4 <= size; i += 4) {
    const uint32_t w = gen.Next();
    for (int j = 0; j < 4; ++j) data[i + size_t(j)] = char(uint8_t(data[i + size_t(j)]) ^ uint8_t(w >> (8 * j)));
  }
  for (; i < size; ++i) data[i] = char(uint8_t(data[i]) ^ uint8_t(gen.Next()));
}

[[noreturn]] void IntegrityFailed() { throw Exception(u"Integrity check failed."); }

// The counter goes into the hash as 8 little-endian bytes, so the same ciphertext gives a
// different tag for each frame number.
RawByteString Tag(const char* ciphertext, size_t size, const RawByteString& hashKey, int64_t counter) {
  char c[8];
  for (int i = 0; i < 8; ++i) c[i] = char(uint8_t(uint64_t(counter) >> (8 * i)));
  TSHA3_256 h;
  h.Update(ciphertext, size);
  h.Update(hashKey.data(), hashKey.size());
  h.Update(c, 8);
  // Only the first 16 bytes of the 32-byte digest are kept; Decrypt compares exactly these 16.
  return h.Final().substr(0, 16);
}

// CTR mode is symmetric, so this one routine both encrypts and decrypts. in and out may be the
// same buffer, as Encrypt uses it.
bool AESCTR(const RawByteString& key, const unsigned char* iv, const unsigned char* in, size_t size,
            unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // The chain stops at the first failing step. The context is freed whichever step failed.
  const bool ok = ctx &&
                  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()), iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, in, int(size)) == 1 && EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

RawByteString ScrambleXorShift(const RawByteString& data, uint32_t seed) {
  if (data.empty()) return {};
  // Layout is 4 seed bytes, the data, and 1 check byte; 3 bytes of data give 8 bytes out.
  RawByteString out(4 + data.size() + 1, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char(uint8_t(seed >> (8 * i)));
  std::memcpy(out.data() + 4, data.data(), data.size());
  XorStream(seed, out.data() + 4, data.size());
  // The check byte covers the seed bytes as well as the scrambled data.
  out.back() = char(uint8_t(XXH32(out.data(), out.size() - 1, 0)));
  return out;
}

RawByteString ScrambleXorShift(const RawByteString& data) {
  // The seed comes from the time-stamp counter, so repeated calls on the same data give different
  // output.
  return ScrambleXorShift(data, uint32_t(uint32_t(ReadTimeStampCounter()) * kScrambleMultiplier));
}

bool UnscrambleXorShift(const RawByteString& data, RawByteString& plain) {
  plain.clear();
  // 5 bytes is the seed word plus the check byte; exactly 5 bytes passes and yields an empty
  // plain.
  if (data.size() < 5) return false;
  if (uint8_t(data.back()) != uint8_t(XXH32(data.data(), data.size() - 1, 0))) return false;
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed |= uint32_t(uint8_t(data[size_t(i)])) << (8 * i);
  // Skips the 4 seed bytes and drops the check byte: 8 bytes in give 3 bytes out.
  plain.assign(data, 4, data.size() - 5);
  XorStream(seed, plain.data(), plain.size());
  return true;
}

TP2PAES::TP2PAES(const RawByteString& connectionKey, const RawByteString& sharedSecret,
                               const RawByteString& nonce, bool initiator) {
  RawByteString keys[2], hashKeys[2];
  for (int d = 0; d < 2; ++d) {
    // The direction digit ('0' or '1') makes the two keys differ even though both ends hash the
    // same inputs.
    keys[d] = SHA3_256(RawByteString(kKeyLabel, 6) + char('0' + d) + connectionKey + sharedSecret + nonce);
    hashKeys[d] = SHA3_256(connectionKey + keys[d] + nonce);
  }
  // The initiator sends with index 0 and receives with index 1, and the other end does the
  // reverse. Both ends must pass opposite initiator values, or neither can read the other.
  const int mine = initiator ? 0 : 1;
  FSendKey = keys[mine];
  FSendHashKey = hashKeys[mine];
  FReceiveKey = keys[1 - mine];
  FReceiveHashKey = hashKeys[1 - mine];
  // Clears the local copies once the members hold the keys.
  for (auto* k : {&keys[0], &keys[1], &hashKeys[0], &hashKeys[1]}) OPENSSL_cleanse(k->data(), k->size());
}

TP2PAES::~TP2PAES() {
  for (auto* k : {&FSendKey, &FReceiveKey, &FSendHashKey, &FReceiveHashKey}) OPENSSL_cleanse(k->data(), k->size());
}

RawByteString TP2PAES::Encrypt(const RawByteString& plain) {
  // The pad is always between 1 and 16 bytes: 5 bytes of plain get 11 pad bytes, and 16 bytes get
  // a whole block of 16.
  const size_t pad = 16 - plain.size() % 16;
  RawByteString out = CryptoRandomBytes(16);
  out.reserve(16 + plain.size() + pad + 16);
  out += plain;
  out.append(pad, char(pad));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The random prefix serves as the CTR initial counter block and stays in clear. The rest is
  // encrypted in place after it.
  if (!AESCTR(FSendKey, o, o + 16, out.size() - 16, o + 16)) throw Exception(u"AES encryption failed");
  // The tag covers IV and ciphertext. A 5-byte plain ends as 16 + 16 + 16 = 48 bytes.
  out += Tag(out.data(), out.size(), FSendHashKey, FSendCounter);
  ++FSendCounter;
  return out;
}

RawByteString TP2PAES::Decrypt(const RawByteString& payload) {
  if (payload.size() < 16) IntegrityFailed();
  const size_t bodySize = payload.size() - 16;
  const RawByteString expected = Tag(payload.data(), bodySize, FReceiveHashKey, FReceiveCounter);
  // The counter advances whether or not the tag then matches.
  ++FReceiveCounter;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(expected.data(), payload.data() + bodySize, 16) != 0) IntegrityFailed();
  // The body must hold the IV plus at least one whole block.
  if (bodySize < 32 || bodySize % 16 != 0) throw Exception(u"Invalid AES padding");
  RawByteString plain(bodySize - 16, '\0');
  auto* b = reinterpret_cast<const unsigned char*>(payload.data());
  if (!AESCTR(FReceiveKey, b, b + 16, plain.size(), reinterpret_cast<unsigned char*>(plain.data())))
    throw Exception(u"AES decryption failed");
  // The last decrypted byte gives the pad length, and every pad byte must equal it.
  const size_t pad = uint8_t(plain.back());
  if (pad == 0 || pad > 16) throw Exception(u"Invalid AES padding");
  for (size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (uint8_t(plain[i]) != pad) throw Exception(u"Invalid AES padding");
  plain.resize(plain.size() - pad);
  return plain;
}

RawByteString EncryptP2PPayload(TP2PAES* cipher, const RawByteString& payload) {
  return cipher ? cipher->Encrypt(payload) : ScrambleXorShift(payload);
}

RawByteString DecryptP2PPayload(TP2PAES* cipher, const RawByteString& payload) {
  if (cipher) return cipher->Decrypt(payload);
  // An empty payload passes as empty, even though a scrambled non-empty payload is never shorter
  // than 6 bytes.
  if (payload.empty()) return {};
  RawByteString plain;
  // A well-formed frame that unscrambles to nothing is also treated as an integrity failure.
  if (!UnscrambleXorShift(payload, plain) || plain.empty()) IntegrityFailed();
  return plain;
}

}  // namespace olvarn
