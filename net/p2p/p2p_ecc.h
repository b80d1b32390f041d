// The machine's P-256 keys for the peer-to-peer link: a static pair kept per
// user and program in a 0600 key file of the user's configuration folder, an
// ephemeral pair made anew in every process, the 130-byte key payload (static
// key, ephemeral key, signature of the ephemeral key by the static one), its
// verification, and the ECDH shared secret.
#pragma once

#include "core/types.h"

namespace olvarn {

constexpr size_t kECCPublicKeySize = 33;
constexpr size_t kECCKeyPayloadSize = 130;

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
