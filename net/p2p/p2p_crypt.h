// The machine secret: 64 random bytes kept, protected, in a 0600 file of the
// per-user state folder, and the remote crypt packets that let a peer have
// data protected or unprotected with this machine's secret.
#pragma once

#include "core/types.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

// The 64-byte secret, read or created on first use.
RawByteString GetMachineP2PSecret();
// The secret file of this program and user.
String MachineP2PSecretFileName();
// Forgets the secret kept in memory (tests: the next use reads the file).
void ResetMachineP2PSecret();
// The core library's keyed protection of the data under the machine secret;
// unprotecting data that fails its check gives an empty result. Registered as
// the P2PCryptData hook of core/net_services.h.
RawByteString MachineP2PCryptData(const RawByteString& data, bool encrypt);

class TPOCrypt : public TP2PPacketObject {
  OLVARN_CLASS(TPOCrypt)
 public:
  TPOCrypt() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  RawByteString Data;
  int64_t DataTag = 0;
  bool Encrypt = false;
};
// Not registered by default (a peer could use this machine as an oracle of
// its secret): a program that serves it calls RegisterP2PCryptRequest.
class TPOCryptRequest : public TPOCrypt {
  OLVARN_CLASS(TPOCryptRequest)
 public:
  void Execute() override;
};
class TPOCryptResponse : public TPOCrypt {
  OLVARN_CLASS(TPOCryptResponse)
 public:
  void Execute() override;
};
void RegisterP2PCryptRequest();

// Sends a crypt request on the connection and waits for its response; empty
// when none came within the time.
RawByteString RemoteP2PCryptData(TP2PConnectionThread& connection, const RawByteString& data, bool encrypt,
                                 uint32_t timeoutMs);

}  // namespace olvarn
