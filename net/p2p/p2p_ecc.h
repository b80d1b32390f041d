// The machine's P-256 keys for the peer-to-peer link: a static pair kept per
// user and program in a 0600 key file of the user's configuration folder, an
// ephemeral pair made anew in every process, the 130-byte key payload (static
// key, ephemeral key, signature of the ephemeral key by the static one), its
// verification, and the ECDH shared secret.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/types.h"

namespace olvarn {

constexpr size_t kECCPublicKeySize = 33;
constexpr size_t kECCKeyPayloadSize = 130;

// The 130-byte key payload of an identification.
struct TStaticAndEphemeralData {
  uint8_t StaticKey[33];
  uint8_t EphemeralKey[33];
  // ECDSA (r, s) by the static key over SHA3-256 of the ephemeral key.
  uint8_t Signature[64];
  // False for a payload of another length.
  static bool FromPayload(std::string_view payload, TStaticAndEphemeralData& data);
  RawByteString Payload() const;
};
static_assert(sizeof(TStaticAndEphemeralData) == kECCKeyPayloadSize);

// A process-wide cache of key results, keyed by key bytes hashed with
// xxHash32 (seed 0): at most 64 entries, emptied when a 65th would be added.
// The unit's reader-writer lock guards both caches.
template <class TEntry>
class TP2PKeyCache {
 public:
  static constexpr size_t kCapacity = 64;
  const TEntry* Find(const RawByteString& key) const {
    auto it = FEntries.find(key);
    return it == FEntries.end() ? nullptr : &it->second;
  }
  void Add(const RawByteString& key, TEntry entry) {
    if (FEntries.size() >= kCapacity && !FEntries.count(key)) FEntries.clear();
    FEntries[key] = std::move(entry);
  }
  void Clear() { FEntries.clear(); }
  size_t Count() const { return FEntries.size(); }

 private:
  struct THash {
    size_t operator()(const RawByteString& key) const;
  };
  std::unordered_map<RawByteString, TEntry, THash> FEntries;
};

// ECDH results by the peer's 33-byte key.
struct TSharedSecretEntry {
  RawByteString SharedSecret;  // 32 bytes
};
using TSharedSecretCache = TP2PKeyCache<TSharedSecretEntry>;
// Verified key payloads by their 130 bytes.
struct TStaticAndEphemeralEntry {
  String PubKeyHash;       // of the static key
  RawByteString Ephemeral;  // the ephemeral key, for the exchange
};
using TStaticAndEphemeralCache = TP2PKeyCache<TStaticAndEphemeralEntry>;

// Loads (or creates and stores) the static pair and makes the ephemeral one;
// once per process unless a file name is given, which reloads from that file.
void LoadMachineECCKeys(const String& fileName = {});
// The key file used when no file name is given.
String MachineECCKeyFileName();
RawByteString GetP2PPublicKeyPayload();
// The hash text of this machine's static public key.
String MachineECCPubKeyHash();
// 22 characters from SHA3-256 of a 33-byte key; empty for another length.
String ECCPubKeyHash(const RawByteString& publicKey);
// Checks the signature of a 130-byte key payload; on success gives the hash
// text of the static key and the ephemeral key.
bool VerifyStaticAndEphemeral(const RawByteString& payload, String& keyHash, RawByteString& ephemeral);
// ECDH of this process's ephemeral private key and the peer's 33-byte key.
// Raises "Invalid pubkey length" or "ECDH failed".
RawByteString ECCSharedSecret(const RawByteString& peerKey);
// n characters for n bytes: byte b gives character (b * 62) / 256 of the
// base-64 alphabet "A..Za..z0..9-_".
String P2PHashText(std::string_view bytes);

}  // namespace olvarn
