/*
 * Manages this machine's P-256 identity for the peer-to-peer link. A static key pair is read from,
 * or created in, an INI-style key file. A fresh ephemeral pair is made on each load, and the
 * static key signs it. The two public keys and that signature form the 130-byte payload that peers
 * check with VerifyStaticAndEphemeral. ECCSharedSecret runs ECDH between the ephemeral private key
 * and a peer key. One reader-writer lock guards the loaded keys and both result caches: lookups
 * take it shared, while loading and cache writes take it exclusively. Functions that need the keys
 * call EnsureLoaded first, outside any lock of their own, since the lock is not recursive.
 */
#include "net/p2p/p2p_ecc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <xxhash.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/base64.h"
#include "core/ciphers.h"
#include "core/exceptions.h"
#include "core/str_utils.h"
#include "net/p2p/p2p_private_file.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// The characters '-' and '_' at the end are never reached by P2PHashText, whose index tops out at
// 61.
constexpr char kHashAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

[[noreturn]] void CryptoFail(const char* what) { throw Exception(UTF8ToString(what)); }

PKey Generate() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) CryptoFail("ECC key generation failed");
  return k;
}

RawByteString PublicOf(EVP_PKEY* k) {
  unsigned char buf[80];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1)
    CryptoFail("ECC key export failed");
  // Compresses an uncompressed point: prefix 2 or 3 by the parity of y's last byte, followed by
  // the 32 bytes of x, for 33 bytes in all.
  if (len == 65 && buf[0] == 4) {
    // Uncompressed point: keep x and the parity of y.
    RawByteString out(1, char(2 + (buf[64] & 1)));
    out.append(reinterpret_cast<char*>(buf) + 1, 32);
    return out;
  }
  // Any other form is accepted only if it already has the 33-byte compressed length.
  if (len != kECCPublicKeySize) CryptoFail("ECC key export failed");
  return RawByteString(reinterpret_cast<char*>(buf), len);
}

RawByteString PrivateOf(EVP_PKEY* k) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) CryptoFail("ECC key export failed");
  RawByteString out(32, '\0');
  // Big-endian and left-padded with zeros to 32 bytes; a key too large for 32 bytes gives -1 and
  // fails.
  const int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_clear_free(bn);
  if (ok != 32) CryptoFail("ECC key export failed");
  return out;
}

// A key from its raw parts; the private part may be empty. nullptr when the
// bytes are no point of the curve.
PKey FromRaw(const RawByteString& pub, const RawByteString& priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  BIGNUM* bn = nullptr;
  // "prime256v1" is OpenSSL's name for P-256, the curve Generate uses.
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (!priv.empty()) {
    bn = BN_secure_new();
    BN_bin2bn(reinterpret_cast<const unsigned char*>(priv.data()), int(priv.size()), bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* key = nullptr;
  PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The private scalar is cleared as it is freed, also when no private part was given and bn is
  // null.
  BN_clear_free(bn);
  return PKey(key);
}

RawByteString SignDigest(EVP_PKEY* k, const RawByteString& digest) {
  PCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  unsigned char der[128];
  size_t derLen = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &derLen, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    CryptoFail("ECDSA signing failed");
  // OpenSSL signs in DER form. The signature is converted to a fixed 64 bytes: r then s, each
  // big-endian and padded to 32 bytes.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
  if (!sig) CryptoFail("ECDSA signing failed");
  RawByteString out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

bool VerifyDigest(EVP_PKEY* k, const RawByteString& digest, std::string_view sig64) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Reads the fixed r and s halves. The caller must pass at least 64 bytes.
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig64.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig64.data()) + 32, 32, nullptr);
  // After a successful set0, sig owns r and s; on any failure they are freed here one by one.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // Rebuilds DER from r and s because EVP_PKEY_verify expects DER.
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  PCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, size_t(derLen), reinterpret_cast<const unsigned char*>(digest.data()),
                                  digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The process-wide key state: the static public key and its hash text, the ephemeral pair with its
// private part, and the signed payload built from them.
struct TMachineKeys {
  bool Loaded = false;
  RawByteString StaticPublic;
  String StaticHash;
  PKey Ephemeral;
  RawByteString Payload;
};

std::shared_mutex& EccLock() {
  static std::shared_mutex m;
  return m;
}
TMachineKeys& Keys() {
  static TMachineKeys k;
  return k;
}
TSharedSecretCache& SecretCache() {
  static TSharedSecretCache c;
  return c;
}
TStaticAndEphemeralCache& VerifiedCache() {
  static TStaticAndEphemeralCache c;
  return c;
}

// Returns the rest of the first line that starts with "key=", ignoring sections and a trailing CR.
// Returns empty when no line matches; "public=" does not match the "pubkeyhash=" line.
RawByteString IniValue(const RawByteString& ini, const char* key) {
  size_t pos = 0;
  const std::string k = std::string(key) + "=";
  while (pos < ini.size()) {
    size_t eol = ini.find('\n', pos);
    if (eol == std::string::npos) eol = ini.size();
    std::string line = ini.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, k.size(), k) == 0) return line.substr(k.size());
    pos = eol + 1;
  }
  return {};
}

// The caller must hold the lock exclusively.
void LoadLocked(const String& fileName) {
  TMachineKeys& keys = Keys();
  // Cached ECDH results belong to the old ephemeral key, which this load replaces.
  SecretCache().Clear();
  const std::string path = StringToUTF8(fileName.empty() ? MachineECCKeyFileName() : fileName);
  RawByteString ini, pub, priv;
  if (p2p::ReadPrivateFile(path, ini)) {
    pub = MIMEDecode(IniValue(ini, "public"));
    priv = MIMEDecode(IniValue(ini, "private"));
  }
  PKey stat;
  // Both parts must have the right size and form a valid key pair; otherwise a new static pair is
  // generated.
  if (pub.size() == kECCPublicKeySize && priv.size() == 32) stat = FromRaw(pub, priv);
  if (!stat) {
    stat = Generate();
    pub = PublicOf(stat.get());
    priv = PrivateOf(stat.get());
    // A file that was missing or unreadable is overwritten here, and the previous static identity
    // is replaced.
    RawByteString out = "[ECC]\npubkeyhash=" + StringToUTF8(ECCPubKeyHash(pub)) + "\npublic=" + MIMEEncode(pub) +
                        "\nprivate=" + MIMEEncode(priv) + "\n";
    p2p::WritePrivateFile(path, out);
    OPENSSL_cleanse(out.data(), out.size());
  }
  // Clears the private scalar and the file text; from here on, the static private key exists only
  // inside stat.
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(ini.data(), ini.size());
  keys.StaticPublic = pub;
  keys.StaticHash = ECCPubKeyHash(pub);
  keys.Ephemeral = Generate();
  const RawByteString eph = PublicOf(keys.Ephemeral.get());
  TStaticAndEphemeralData data;
  // Both copies are exactly 33 bytes: pub passed the size check or came from PublicOf, and so did
  // eph.
  std::memcpy(data.StaticKey, pub.data(), sizeof data.StaticKey);
  std::memcpy(data.EphemeralKey, eph.data(), sizeof data.EphemeralKey);
  // The signature binds the new ephemeral key to the static identity; peers verify it in
  // VerifyStaticAndEphemeral.
  const RawByteString signature = SignDigest(stat.get(), SHA3_256(eph));
  std::memcpy(data.Signature, signature.data(), sizeof data.Signature);
  keys.Payload = data.Payload();
  keys.Loaded = true;
}

void EnsureLoaded() {
  {
    std::shared_lock lock(EccLock());
    if (Keys().Loaded) return;
  }
  std::unique_lock lock(EccLock());
  // Checked again under the exclusive lock because another thread may have loaded the keys in the
  // meantime.
  if (!Keys().Loaded) LoadLocked({});
}

}  // namespace

String P2PHashText(std::string_view bytes) {
  String out;
  out.reserve(bytes.size());
  // Maps 0..255 onto indexes 0..61: byte 0 gives 'A', 128 gives 'f' (index 31), and 255 gives '9'
  // (index 61).
  for (unsigned char b : bytes) out += char16_t(kHashAlphabet[(b * 62) / 256]);
  return out;
}

String ECCPubKeyHash(const RawByteString& publicKey) {
  if (publicKey.size() != kECCPublicKeySize) return {};
  return P2PHashText(std::string_view(SHA3_256(publicKey)).substr(0, 22));
}

String MachineECCKeyFileName() {
  const String h = P2PHashText(SHA3_256(platform::ProgramPath()));
  // Takes 21 characters, positions 11 to 31, of the 32-character hash text.
  return UTF8ToString(platform::UserConfigFolder()) + u"/ecc/" + h.substr(11, 21) + u".ecc.ini";
}

void LoadMachineECCKeys(const String& fileName) {
  std::unique_lock lock(EccLock());
  // Only a reload without a file name is skipped; a given file name always reloads, even when the
  // keys are already loaded.
  if (Keys().Loaded && fileName.empty()) return;
  LoadLocked(fileName);
}

RawByteString GetP2PPublicKeyPayload() {
  EnsureLoaded();
  std::shared_lock lock(EccLock());
  return Keys().Payload;
}

String MachineECCPubKeyHash() {
  EnsureLoaded();
  std::shared_lock lock(EccLock());
  return Keys().StaticHash;
}

bool TStaticAndEphemeralData::FromPayload(std::string_view payload, TStaticAndEphemeralData& data) {
  if (payload.size() != kECCKeyPayloadSize) return false;
  // A plain byte copy works because the struct holds only byte arrays and its size equals the
  // payload length.
  std::memcpy(&data, payload.data(), kECCKeyPayloadSize);
  return true;
}

RawByteString TStaticAndEphemeralData::Payload() const {
  return RawByteString(reinterpret_cast<const char*>(this), kECCKeyPayloadSize);
}

template <class TEntry>
size_t TP2PKeyCache<TEntry>::THash::operator()(const RawByteString& key) const {
  return XXH32(key.data(), key.size(), 0);
}
// Explicit instantiations are needed because THash's operator is defined only in this unit.
template class TP2PKeyCache<TSharedSecretEntry>;
template class TP2PKeyCache<TStaticAndEphemeralEntry>;

bool VerifyStaticAndEphemeral(const RawByteString& payload, String& keyHash, RawByteString& ephemeral) {
  TStaticAndEphemeralData data;
  if (!TStaticAndEphemeralData::FromPayload(payload, data)) return false;
  {
    std::shared_lock lock(EccLock());
    if (const TStaticAndEphemeralEntry* known = VerifiedCache().Find(payload)) {
      keyHash = known->PubKeyHash;
      ephemeral = known->Ephemeral;
      return true;
    }
  }
  const RawByteString stat(reinterpret_cast<const char*>(data.StaticKey), sizeof data.StaticKey);
  const RawByteString eph(reinterpret_cast<const char*>(data.EphemeralKey), sizeof data.EphemeralKey);
  PKey k = FromRaw(stat, {});
  // The ephemeral key is parsed only to check that it is a valid point; the parsed result is
  // discarded.
  if (!k || !FromRaw(eph, {})) return false;
  if (!VerifyDigest(k.get(), SHA3_256(eph),
                    std::string_view(reinterpret_cast<const char*>(data.Signature), sizeof data.Signature)))
    return false;
  keyHash = ECCPubKeyHash(stat);
  ephemeral = eph;
  // Two threads may verify the same payload at once; the second Add simply overwrites the same
  // entry.
  std::unique_lock lock(EccLock());
  VerifiedCache().Add(payload, TStaticAndEphemeralEntry{keyHash, eph});
  return true;
}

RawByteString ECCSharedSecret(const RawByteString& peerKey) {
  if (peerKey.size() != kECCPublicKeySize) throw Exception(u"Invalid pubkey length");
  {
    std::shared_lock lock(EccLock());
    // The cache is keyed by the peer key only. It stays valid because every reload of the
    // ephemeral key clears it.
    if (const TSharedSecretEntry* known = SecretCache().Find(peerKey)) return known->SharedSecret;
  }
  // Called before the exclusive lock below, because EnsureLoaded takes the same lock itself.
  EnsureLoaded();
  PKey peer = FromRaw(peerKey, {});
  if (!peer) throw Exception(u"ECDH failed");
  // Exclusive because the derive uses the shared ephemeral key and then writes to the cache.
  std::unique_lock lock(EccLock());
  PCtx ctx(EVP_PKEY_CTX_new(Keys().Ephemeral.get(), nullptr));
  RawByteString secret(32, '\0');
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32)
    throw Exception(u"ECDH failed");
  SecretCache().Add(peerKey, TSharedSecretEntry{secret});
  return secret;
}

}  // namespace olvarn
