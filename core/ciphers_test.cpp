/*
 * Known-answer and property tests for the cipher helpers: CRC-32 and SHA3-256 against fixed
 * digests, and RC5 in ECB against reference blocks. Further tests cover RC5 padding, lengths,
 * chaining modes and assertion errors, and the AES blob, whose layout is rebuilt with OpenSSL
 * directly and which must reject any altered or truncated copy.
 */
#include "core/ciphers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/exceptions.h"
#include "core/test_support/hex.h"

namespace olvarn {
namespace {

using testing_support::ToLowerHex;
using testing_support::FromHex;


TEST(CRC32, KnownAnswersAndContinuation) {
  // Empty input and a null buffer of length 0 both leave the starting value 0.
  EXPECT_EQ(CRC32OfString("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32OfString(""), 0u);
  EXPECT_EQ(CRC32OfBuffer(nullptr, 0), 0u);
  // Feeding a CRC back in equals hashing the joined bytes, and 0 is the starting value.
  EXPECT_EQ(CRC32Update(CRC32OfString("abc"), "def", 3), CRC32OfString("abcdef"));
  EXPECT_EQ(CRC32Update(0, "abcdef", 6), CRC32OfString("abcdef"));
}

TEST(SHA3_256, KnownAnswersAndPieces) {
  EXPECT_EQ(ToLowerHex(SHA3_256(""), ""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(SHA3_256Hex("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  TSHA3_256 h;
  h.Update("a", 1);
  h.Update("bc", 2);
  EXPECT_EQ(h.Final(), SHA3_256("abc"));
  EXPECT_EQ(h.Final(), SHA3_256(""));  // starts over after Final
}

TEST(RC5, KnownAnswerBlocks) {
  // RC5-32/12/16 reference vectors; each ciphertext is the next plaintext.
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
      {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
      {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
      {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
  };
  for (const auto& c : cases) {
    const RawByteString key = FromHex(c.key), plain = FromHex(c.plain);
    // An 8-byte block gets no padding, so the ECB output is exactly the reference block.
    EXPECT_EQ(ToLowerHex(RC5EncryptString(plain, key, RC5ModeECB), ""), c.cipher);
    EXPECT_EQ(ToLowerHex(RC5DecryptString(FromHex(c.cipher), key, RC5ModeECB), ""), c.plain);
  }
}

TEST(RC5, PaddingAndLengths) {
  const RawByteString key = "secret key";
  for (uint8_t mode : {RC5ModeECB, RC5ModeCBC, RC5ModeOFB}) {
    const RawByteString c = RC5EncryptString("hello", key, mode);
    ASSERT_EQ(c.size(), 8u);
    // Five bytes are zero-padded to one block, and decryption keeps the three zero bytes.
    EXPECT_EQ(RC5DecryptString(c, key, mode), RawByteString("hello\0\0\0", 8));
    const RawByteString long_ = "0123456789abcdef0123456789abcdefXYZ";
    // 35 bytes become 40, so only the first 35 decrypted bytes are compared.
    EXPECT_EQ(RC5DecryptString(RC5EncryptString(long_, key, mode), key, mode).substr(0, long_.size()), long_);
    EXPECT_EQ(RC5EncryptString("12345678", key, mode).size(), 8u);
    EXPECT_EQ(RC5EncryptString("", key, mode), "");
    // Seven bytes are not a whole block, so decryption refuses them.
    EXPECT_EQ(RC5DecryptString("1234567", key, mode), "");
    EXPECT_EQ(RC5DecryptString("", key, mode), "");
  }
}

TEST(RC5, ChainingModes) {
  const RawByteString key = "k", twoBlocks = "SAMEBLOKSAMEBLOK";
  const RawByteString ecb = RC5EncryptString(twoBlocks, key, RC5ModeECB);
  // ECB enciphers equal blocks to equal blocks.
  EXPECT_EQ(ecb.substr(0, 8), ecb.substr(8));
  const RawByteString cbc = RC5EncryptString(twoBlocks, key, RC5ModeCBC);
  EXPECT_NE(cbc.substr(0, 8), cbc.substr(8));
  // CBC with a zero vector starts like ECB; its second block is E[P xor C1].
  EXPECT_EQ(cbc.substr(0, 8), ecb.substr(0, 8));
  const RawByteString ofb = RC5EncryptString(twoBlocks, key, RC5ModeOFB);
  EXPECT_NE(ofb.substr(0, 8), ofb.substr(8));
  // Each call restarts from the zero vector and OFB only XORs a keystream, so encrypting the
  // ciphertext again gives back the text.
  EXPECT_EQ(RC5EncryptString(ofb, key, RC5ModeOFB), twoBlocks);  // OFB is its own inverse
}

TEST(RC5, ProgrammingErrorsAreAssertions) {
  TRC5Context ctx;
  // Lengths 0 and 257 are outside 1..256; 256 is accepted.
  EXPECT_THROW(RC5Init(ctx, "", 0), EAssertionFailed);
  RawByteString big(257, 'k');
  EXPECT_THROW(RC5Init(ctx, big.data(), 257), EAssertionFailed);
  EXPECT_NO_THROW(RC5Init(ctx, big.data(), 256));
  // An empty key string reaches RC5Init with length 0.
  EXPECT_THROW(RC5EncryptString("data", "", RC5ModeECB), EAssertionFailed);
  // Modes above 2 are rejected, in decryption as well.
  EXPECT_THROW(RC5EncryptString("data", "key", 3), EAssertionFailed);
  EXPECT_THROW(RC5DecryptString("12345678", "key", 7), EAssertionFailed);
  RC5Burn(ctx);
  EXPECT_EQ(ctx.Key[0], 0u);
}

TEST(AESProtect, BlobLayout) {
  const RawByteString key = "key text", data = "x";
  const RawByteString blob = AESProtectString(data, key, 1);
  ASSERT_EQ(blob.size(), 64u);  // vector, one padded block, digest
  const RawByteString body = blob.substr(0, 32);
  // The trailing digest is SHA3-256 over the key text followed by the vector and the ciphertext.
  EXPECT_EQ(blob.substr(32), SHA3_256(key + body));
  // AES-256-CTR under SHA3-256(key) with the leading vector gives the
  // PKCS#7-padded data.
  const RawByteString aesKey = SHA3_256(key);
  unsigned char plain[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(aesKey.data()),
                     reinterpret_cast<const unsigned char*>(body.data()));
  EVP_DecryptUpdate(ctx, plain, &n, reinterpret_cast<const unsigned char*>(body.data() + 16), 16);
  EVP_CIPHER_CTX_free(ctx);
  // One byte of data is padded with fifteen bytes of value 15.
  EXPECT_EQ(RawByteString(reinterpret_cast<char*>(plain), 16), "x" + RawByteString(15, '\x0f'));
  // A fresh vector each time.
  EXPECT_NE(AESProtectString(data, key, 1).substr(0, 16), blob.substr(0, 16));
  // Sixteen bytes get a whole pad block: 16 + 32 + 32 = 80.
  EXPECT_EQ(AESProtectString(RawByteString(16, 'a'), key, 1).size(), 16u + 32 + 32);
  EXPECT_EQ(AESProtectString("", key, 1), "");
}

TEST(AESProtect, UnprotectChecksEverything) {
  const RawByteString key = "key text", data = "the data to protect, longer than one block";
  const RawByteString blob = AESProtectString(data, key, 1);
  EXPECT_EQ(AESProtectString(blob, key, 0), data);
  EXPECT_EQ(AESProtectString(blob, "other key", 0), "");
  // Flipping one bit anywhere, in the vector, the ciphertext or the digest, makes the digest check
  // fail.
  for (size_t i = 0; i < blob.size(); ++i) {
    RawByteString bad = blob;
    bad[i] = char(bad[i] ^ 1);
    EXPECT_EQ(AESProtectString(bad, key, 0), "") << "byte " << i;
  }
  // 47 and 50 bytes are not multiples of 16, so both are rejected before hashing.
  EXPECT_EQ(AESProtectString(blob.substr(0, 47), key, 0), "");
  EXPECT_EQ(AESProtectString(blob.substr(0, 50), key, 0), "");
  EXPECT_EQ(AESProtectString("", key, 0), "");
  // A digest-valid blob whose padding is wrong.
  const RawByteString noCipher(16, 'v');
  // Traced: 48 bytes pass the length and digest checks, but nothing lies between the vector and
  // the digest, so the result is '' before any padding is read.
  EXPECT_EQ(AESProtectString(noCipher + SHA3_256(key + noCipher), key, 0), "");
}

}  // namespace
}  // namespace olvarn
