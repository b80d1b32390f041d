/*
 * Carries the static-route handshake between two nodes. RequestStaticRoute sends an "Establish"
 * request with a fresh GUID on an existing connection, registers that GUID in a process-wide
 * pending list, and polls the list. The peer's Execute opens a connection back and sends
 * "Incoming" on it, or "Failed" on the original. The requester's Execute, on "Incoming", records
 * the new connection against the GUID and answers "Acquit", which clears the auto-purge time of
 * the connection it arrives on. The pending list is shared across threads and touched only under
 * PendingLock, and RequestStaticRoute removes its own entry on every path after registering it.
 */
#include "net/p2p/p2p_static_routes.h"

#include <mutex>
#include <thread>
#include <vector>

#include "core/app_settings.h"
#include "core/binary_filer.h"
#include "core/date_time.h"
#include "net/net_utils.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TPOStaticRouteRequest, TP2PPacketObject)

namespace {

// One outstanding request. Connection stays null until an "Incoming" packet carrying the same GUID
// arrives.
struct TPending {
  String GUID;
  TP2PConnectionThread* Connection = nullptr;
};
// These are function-local statics, so the lock and the list exist before first use whatever the
// static initialisation order.
std::mutex& PendingLock() {
  static std::mutex m;
  return m;
}
std::vector<TPending>& Pending() {
  static std::vector<TPending> v;
  return v;
}

}  // namespace

void InitP2PStaticRoutesUnit() {}

void TPOStaticRouteRequest::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteString(u"Action", Action);
  writer.WriteString(u"StaticRouteRequest", StaticRouteRequestGUID);
}

void TPOStaticRouteRequest::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(&TPOStaticRouteRequest::StaticClass(), v);
  Action = reader.ReadString(u"Action");
  StaticRouteRequestGUID = reader.ReadString(u"StaticRouteRequest");
}

// Runs on the receiving end. A packet with no connection, or whose connection has no node, is
// ignored.
void TPOStaticRouteRequest::Execute() {
  TP2PConnectionThread* conn = FConnection;
  TPeerToPeer* node = conn ? conn->PeerToPeer() : nullptr;
  if (!node) return;
  if (Action == u"Establish") {
    TP2PConnectionThread* back =
        node->ConnectToMachine(conn->RemoteIPPort(), false, TP2PEncryptionMode::emECC_AES, conn->ConnectionKey());
    if (back) {
      Action = u"Incoming";
      // With Now() counted in days, 60/86400 is one minute. The back connection is purged after
      // that unless an "Acquit" arriving on it resets the time to 0.
      back->SetAutoPurgeTime(Now() + 60.0 / 86400.0);
      // The request object is reused, so its GUID travels back unchanged under the new action.
      back->Send(*this);
      back->Start();
    } else {
      Action = u"Failed";
      conn->Send(*this);
    }
  } else if (Action == u"Failed") {
    std::lock_guard lock(PendingLock());
    std::erase_if(Pending(), [this](const TPending& p) { return p.GUID == StaticRouteRequestGUID; });
  } else if (Action == u"Incoming") {
    bool pending = false;
    {
      std::lock_guard lock(PendingLock());
      // Only an entry still waiting takes the connection. A repeated "Incoming", or one whose GUID
      // was already removed (timed out or failed), gets no "Acquit" and the back connection is
      // left to its purge time.
      for (auto& p : Pending())
        if (p.GUID == StaticRouteRequestGUID && !p.Connection) {
          p.Connection = conn;
          pending = true;
        }
    }
    if (pending) {
      Action = u"Acquit";
      conn->Send(*this);
    }
  } else if (Action == u"Acquit") {
    conn->SetAutoPurgeTime(0);
  }
}

TP2PConnectionThread* RequestStaticRoute(const String& target, TPeerToPeer* node, uint32_t timeoutMs) {
  if (!node) node = FindPeerToPeer();
  if (!node) return nullptr;
  // The target is tried as a machine name, then as an address, then in its resolved host:port
  // form.
  TP2PConnectionThread* existing = node->FindConnectionByMachineName(target);
  if (!existing) existing = node->FindConnectionByAddress(target);
  if (!existing) {
    const String resolved = ResolveHostPort(target);
    if (!resolved.empty()) existing = node->FindConnectionByAddress(resolved);
  }
  if (!existing) return nullptr;
  TPOStaticRouteRequest request;
  request.Action = u"Establish";
  request.StaticRouteRequestGUID = NewGUIDString();
  {
    std::lock_guard lock(PendingLock());
    Pending().push_back({request.StaticRouteRequestGUID, nullptr});
  }
  TP2PConnectionThread* result = nullptr;
  // If this send fails there is no wait, and the entry is removed below.
  if (existing->Send(request)) {
    const uint64_t t0 = GetTickCount64();
    // Unsigned tick difference, polled every 10 ms. With the default 60000 the loop gives up after
    // about a minute without an answer.
    while (!result && GetTickCount64() - t0 < timeoutMs) {
      {
        std::lock_guard lock(PendingLock());
        bool found = false;
        for (auto& p : Pending())
          if (p.GUID == request.StaticRouteRequestGUID) {
            found = true;
            result = p.Connection;
          }
        if (!found) break;  // the peer answered "Failed"
      }
      if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (result) {
    // The same GUID is acquitted on the original connection as well.
    request.Action = u"Acquit";
    existing->Send(request);
  }
  std::lock_guard lock(PendingLock());
  std::erase_if(Pending(), [&](const TPending& p) { return p.GUID == request.StaticRouteRequestGUID; });
  return result;
}

}  // namespace olvarn
