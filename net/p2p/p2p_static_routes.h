// Static routes: a peer asked on an existing connection opens a connection
// back to the requesting machine ("Establish"), announces it on the new
// connection ("Incoming") and both ends confirm it ("Acquit").
#pragma once

#include "core/types.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

class TPOStaticRouteRequest : public TP2PPacketObject {
  OLVARN_CLASS(TPOStaticRouteRequest)
 public:
  TPOStaticRouteRequest() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  String Action;                    // "Establish", "Incoming", "Failed", "Acquit"
  String StaticRouteRequestGUID;    // a GUID text in braces
};

// Asks the peer reached by target (machine name or address) to connect back;
// blocks up to timeoutMs (60 s by default). nullptr without a node, without
// an existing connection to the target, or when no connection came back.
TP2PConnectionThread* RequestStaticRoute(const String& target, TPeerToPeer* node = nullptr,
                                         uint32_t timeoutMs = 60000);

}  // namespace olvarn
