// The SDB proxy on the peer-to-peer node: the packets "TPOSDBRequest" and
// "TPOSDBReply" carrying the proxy's records in the node's frames, the link
// over a node connection, and the connector that opens a "P2PProxy"
// connection through the process's node.
#pragma once

#include <memory>

#include "core/types.h"
#include "net/p2p/p2p_static_routes.h"
#include "net/p2p/peer_to_peer.h"
#include "net/proxy/sdb_proxy_link.h"

namespace olvarn {

class TPOSDBRequestPacket : public TP2PPacketObject {
  OLVARN_CLASS(TPOSDBRequestPacket)
 public:
  TPOSDBRequestPacket() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  TPOSDBRequest Record;
};

class TPOSDBReplyPacket : public TP2PPacketObject {
  OLVARN_CLASS(TPOSDBReplyPacket)
 public:
  TPOSDBReplyPacket() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  TPOSDBReply Record;
};

// The static route request of the proxy's own class: the same record and
// behaviour as TPOStaticRouteRequest, registered with the proxy's packets.
class TPOSDBStaticRouteRequest : public TPOStaticRouteRequest {
  OLVARN_CLASS(TPOSDBStaticRouteRequest)
};

// The link of a node connection (one per connection, created on first use).
std::shared_ptr<ISDBProxyLink> SDBProxyNodeLink(TP2PConnectionThread& connection);

// A client process: registers the reply packet and connects "P2PProxy"
// connections through the process's first node (FindPeerToPeer).
void UseSDBProxyClientOverNode();
// A server process: registers the request packet, so that its node serves
// SDB requests.
void ServeSDBProxyRequestsOnNode();

}  // namespace olvarn
