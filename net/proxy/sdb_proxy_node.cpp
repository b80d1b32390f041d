/*
 * Connects the SDB proxy to the peer-to-peer node. Each connection thread gets one TNodeLink, kept
 * in GLinks, which passes sends, idle callbacks and destroy callbacks to the thread under the
 * link's own lock. When the thread ends, its destroy notification removes the link from GLinks and
 * forgets the thread, so later calls on the link send nothing and return empty values. Incoming
 * request and reply packets look up the same link through SDBProxyNodeLink, then hand their record
 * to ExecuteSDBRequest or ExecuteSDBReply. ConnectThroughNode opens a link, by static route or by
 * a direct connection, and checks the server's key before the open request can leave;
 * UseSDBProxyClientOverNode installs it as the connector.
 */
#include "net/proxy/sdb_proxy_node.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/binary_filer.h"
#include "net/p2p/p2p_known_peers.h"
#include "net/p2p/p2p_static_routes.h"

namespace olvarn {

// Not registered at start: only a program that serves SDB requests registers
// it (ServeSDBProxyRequestsOnNode); elsewhere the packet is an unknown class.
const TClassInfo& TPOSDBRequestPacket::StaticClass() {
  static const TClassInfo info{u"TPOSDBRequest", &TP2PPacketObject::StaticClass(),
                               detail::FactoryOf<TPOSDBRequestPacket>(), nullptr};
  return info;
}
OLVARN_IMPLEMENT_CLASS_NAMED(TPOSDBReplyPacket, TP2PPacketObject, "TPOSDBReply")
OLVARN_IMPLEMENT_CLASS(TPOSDBStaticRouteRequest, TPOStaticRouteRequest)

namespace {

// Any value other than the three named ones, p2pcFast included, maps to the node's fast
// compression.
TP2PCompression NodeCompression(TSDBProxyCompression c) {
  switch (c) {
    case p2pcHigh: return TP2PCompression::p2pcHigh;
    case p2pcSynLZ: return TP2PCompression::p2pcSynLZ;
    case p2pcNone: return TP2PCompression::p2pcNone;
    default: return TP2PCompression::p2pcFast;
  }
}

// Shared by all links and pre-incremented, so the first ID is 1 and 0 never names a link.
std::atomic<int64_t> GNextLinkID{0};

class TNodeLink : public ISDBProxyLink {
 public:
  explicit TNodeLink(TP2PConnectionThread& c) : FConnection(&c), FID(++GNextLinkID) {}

  bool SendRequest(const TPOSDBRequest& request) override {
    auto p = std::make_unique<TPOSDBRequestPacket>();
    p->Record = request;
    return Send(std::move(p));
  }
  bool SendReply(TPOSDBReply reply) override {
    auto p = std::make_unique<TPOSDBReplyPacket>();
    p->SetCompression(NodeCompression(reply.Compression));
    p->SetDelayedSend(reply.DelayedSend);
    p->Record = std::move(reply);
    return Send(std::move(p));
  }
  // False once Forget has run, as well as when the thread is terminated.
  bool Alive() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection && !FConnection->Terminated();
  }
  void Terminate() override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection) FConnection->Terminate();
  }
  int64_t LinkID() override { return FID; }
  String PeerMachineName() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection ? FConnection->ConnectedToMachineName() : String();
  }
  String PeerKeyHash() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection ? FConnection->RemotePubKeyHash() : String();
  }
  String RefusalReason() override {
    std::lock_guard<std::mutex> g(FLock);
    // After Forget the thread is gone, so this returns the reason that was saved at that moment.
    return FConnection ? FConnection->RefusalReason() : FRefusalReason;
  }
  int64_t BytesSent() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection ? FConnection->TotalBytesSent() : 0;
  }
  int64_t BytesReceived() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection ? FConnection->TotalBytesReceived() : 0;
  }
  void SetMaxPingAge(float seconds) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection) FConnection->SetMaxPingAge(seconds);
  }
  void RegisterIdleEvent(const void* owner, std::function<bool()> callback) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection)
      FConnection->RegisterIdleEvent(owner, [cb = std::move(callback)](TP2PConnectionThread&) { return cb(); });
  }
  void UnRegisterIdleEvent(const void* owner) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection) FConnection->UnRegisterIdleEvent(owner);
  }
  void DestroyNotification(const void* owner, std::function<void()> callback) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection)
      FConnection->DestroyNotification(owner, [cb = std::move(callback)](TP2PConnectionThread&) { cb(); });
  }
  void RemoveDestroyNotification(const void* owner) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection) FConnection->RemoveDestroyNotification(owner);
  }
  // Run by the destroy notification. It saves the refusal reason, then drops the thread pointer,
  // so every later call sends nothing and returns empty or zero.
  void Forget() {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection) FRefusalReason = FConnection->RefusalReason();
    FConnection = nullptr;
  }

 private:
  // Done under FLock, so Forget cannot drop the thread between the null check and the send.
  bool Send(std::unique_ptr<TP2PPacketObject> packet) {
    std::lock_guard<std::mutex> g(FLock);
    return FConnection && FConnection->Send(std::move(packet));
  }
  std::mutex FLock;
  TP2PConnectionThread* FConnection;
  String FRefusalReason;
  int64_t FID;
};

std::mutex GLinksLock;
// One link per connection thread, so every packet of a thread reaches the same link object and the
// same LinkID.
std::map<TP2PConnectionThread*, std::shared_ptr<TNodeLink>> GLinks;

// The check of the server's key: the key pinned by the alias, else the key
// this user's programs saw first at that address.
TP2PConnectionThread::TPeerKeyCheck ServerKeyCheck(const TSDBProxyTarget& target, const String& address) {
  return target.ServerPubKeyHash.empty() ? P2PKnownPeerKeyCheck(address) : P2PPinnedKeyCheck(target.ServerPubKeyHash);
}

std::shared_ptr<ISDBProxyLink> ConnectThroughNode(const TSDBProxyTarget& target) {
  TPeerToPeer* node = FindPeerToPeer();
  Check(node != nullptr, u"No peer-to-peer node in this process");
  if (!target.StaticRoute.empty()) {
    // The route's peer connects back to us and has identified itself when
    // the connection is returned: its key is checked now, before the open
    // request (with the alias's credentials) can leave.
    TP2PConnectionThread* routed = RequestStaticRoute(target.StaticRoute, node);
    if (!routed) return nullptr;
    std::shared_ptr<ISDBProxyLink> link = SDBProxyNodeLink(*routed);
    // The check returns the refusal text, or empty when the key is accepted. A refused peer still
    // yields the link, and its RefusalReason then carries that text.
    const String refusal = ServerKeyCheck(target, target.StaticRoute)(routed->RemotePubKeyHash());
    if (!refusal.empty()) routed->RefusePeer(refusal);
    return link;
  }
  // Encrypted targets use ECC-AES; P2PEncryption=none uses XorShift.
  TP2PConnectionThread* c = node->ConnectToMachine(
      target.Server, false, target.Encrypted ? TP2PEncryptionMode::emECC_AES : TP2PEncryptionMode::emXorShift,
      target.ConnectionKey);
  if (!c) return nullptr;
  // The server's key is checked at its identification, before the open
  // request leaves, with or without encryption.
  c->SetPeerKeyCheck(ServerKeyCheck(target, target.Server));
  // Made before Start, so the link and its destroy notification exist before the thread can run a
  // packet or end.
  std::shared_ptr<ISDBProxyLink> link = SDBProxyNodeLink(*c);
  c->Start();
  return link;
}

}  // namespace

std::shared_ptr<ISDBProxyLink> SDBProxyNodeLink(TP2PConnectionThread& connection) {
  std::lock_guard<std::mutex> g(GLinksLock);
  auto it = GLinks.find(&connection);
  // An existing link is shared rather than replaced, so its LinkID stays the same.
  if (it != GLinks.end()) return it->second;
  auto link = std::make_shared<TNodeLink>(connection);
  GLinks[&connection] = link;
  // Registered first, so it runs last: the others still reach the connection.
  connection.DestroyNotification(&GLinks, [](TP2PConnectionThread& c) {
    std::shared_ptr<TNodeLink> gone;
    {
      std::lock_guard<std::mutex> lock(GLinksLock);
      auto found = GLinks.find(&c);
      // Nothing to do when the link has already left the map.
      if (found == GLinks.end()) return;
      gone = found->second;
      GLinks.erase(found);
    }
    // The shared pointer held in gone keeps the link alive for Forget after its map entry is
    // erased. Any other holder sees a dead link from then on.
    gone->Forget();
  });
  return link;
}

// The base packet fields come first, then the record; ReadFromFiler reads them in the same order.
void TPOSDBRequestPacket::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  Record.WriteRecord(writer);
}
void TPOSDBRequestPacket::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  Record.ReadRecord(reader);
}
void TPOSDBRequestPacket::Execute() {
  // A packet without a connection thread has no link to answer on, so it is dropped.
  if (!Connection()) return;
  std::shared_ptr<ISDBProxyLink> link = SDBProxyNodeLink(*Connection());
  ExecuteSDBRequest(*link, Record);
}

void TPOSDBReplyPacket::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  Record.WriteRecord(writer);
}
void TPOSDBReplyPacket::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  Record.ReadRecord(reader);
}
void TPOSDBReplyPacket::Execute() {
  if (!Connection()) return;
  std::shared_ptr<ISDBProxyLink> link = SDBProxyNodeLink(*Connection());
  ExecuteSDBReply(*link, Record);
}

// The reply class is registered so that incoming replies can be created; the connector then lets
// "P2PProxy" connections open.
void UseSDBProxyClientOverNode() {
  RegisterClass(&TPOSDBReplyPacket::StaticClass());
  SetSDBProxyConnector(&ConnectThroughNode);
}

void ServeSDBProxyRequestsOnNode() { RegisterClass(&TPOSDBRequestPacket::StaticClass()); }

}  // namespace olvarn
