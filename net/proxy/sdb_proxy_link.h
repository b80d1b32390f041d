// What the SDB proxy needs of one peer-to-peer connection, and the entry
// points through which a connection hands the proxy's packets over.
//
// The peer-to-peer node carries the packets in its frames; a connection
// executes the packets it receives one after the other on its own thread and
// runs its idle callbacks when fewer than two packets wait to be sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/object.h"
#include "core/types.h"
#include "net/proxy/sdb_proxy_protocol.h"

namespace olvarn {

class ISDBProxyLink {
 public:
  virtual ~ISDBProxyLink() = default;
  // Queue a packet; false (nothing sent) once the link is gone.
  virtual bool SendRequest(const TPOSDBRequest& request) = 0;
  // Takes the reply over (a result chunk is not copied again).
  virtual bool SendReply(TPOSDBReply reply) = 0;
  virtual bool Alive() = 0;
  // Ends the link; the destroy notifications run on its thread.
  virtual void Terminate() = 0;
  // Changes when the link is replaced by another one.
  virtual int64_t LinkID() = 0;
  // The peer's machine name and the hash of its static public key, as the
  // node authenticated them.
  virtual String PeerMachineName() = 0;
  virtual String PeerKeyHash() = 0;
  // Why the link refused its peer at the identification (a key that is not
  // the pinned or remembered one); empty otherwise.
  virtual String RefusalReason() { return {}; }
  virtual void SetMaxPingAge(float /*seconds*/) {}
  // Bytes the link has sent and received so far.
  virtual int64_t BytesSent() { return 0; }
  virtual int64_t BytesReceived() { return 0; }
  // Called on the link's thread when its send queue is short; true when it did something.
  virtual void RegisterIdleEvent(const void* owner, std::function<bool()> callback) = 0;
  virtual void UnRegisterIdleEvent(const void* owner) = 0;
  // Called once on the link's thread when it ends.
  virtual void DestroyNotification(const void* owner, std::function<void()> callback) = 0;
  virtual void RemoveDestroyNotification(const void* owner) = 0;
  // The server-side state of this link (owned through the destroy notification).
  TObject* TagObject = nullptr;
};

// A request that arrived on a link (server side; runs on the link's thread).
void ExecuteSDBRequest(ISDBProxyLink& link, TPOSDBRequest& request);
// A reply that arrived on a link (client side; runs on the link's thread).
void ExecuteSDBReply(ISDBProxyLink& link, TPOSDBReply& reply);

// How a "P2PProxy" connection reaches its server.
struct TSDBProxyTarget {
  String Server;         // host:port
  String StaticRoute;    // route name, or empty
  RawByteString ConnectionKey;
  bool Encrypted = true;  // false: P2PEncryption=none
  String ServerPubKeyHash;
};
// Opens a link to the server, or returns nullptr; raises for errors it can name.
using TSDBProxyConnector = std::function<std::shared_ptr<ISDBProxyLink>(const TSDBProxyTarget& target)>;
// The process's way to the servers (set by whoever runs a peer-to-peer node in
// the process). Without one a "P2PProxy" connection cannot open.
void SetSDBProxyConnector(TSDBProxyConnector connector);
TSDBProxyConnector SDBProxyConnector();

}  // namespace olvarn
