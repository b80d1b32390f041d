// Nodes on loopback: identification, the AES link, refused peers, frames
// replayed and reflected, static routes, the remote crypt packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_services.h"
#include "core/compression.h"
#include "core/main_thread_queue.h"
#include "core/test_support/wait.h"
#include "net/p2p/p2p_cipher.h"
#include "net/p2p/p2p_crypt.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/p2p_static_routes.h"
#include "net/p2p/p2p_test_support.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

// Reaches into a connection that is never started (batching).
struct TP2PConnectionAccess {
  static void Prepare(TP2PConnectionThread& c, TPeerToPeer* node) {
    c.FPeerToPeer = node;
    c.FEncryptionMode = TP2PEncryptionMode::emXorShift;
    c.FStatus = csIdentificationSent | csIdentificationReceived;
  }
  static void Queue(TP2PConnectionThread& c, RawByteString data) { c.FPacketsToSend.push_back(std::move(data)); }
  static bool Batch(TP2PConnectionThread& c) { return c.BuildBatch(); }
  static RawByteString TakeBatch(TP2PConnectionThread& c) {
    RawByteString b;
    b.swap(c.FBatch);
    return b;
  }
  static size_t Queued(TP2PConnectionThread& c) { return c.FPacketsToSend.size(); }
};

// A packet run on the main thread, for the closing test.
class TPOTestMainThread : public TP2PPacketObject {
  OLVARN_CLASS(TPOTestMainThread)
 public:
  void Execute() override { ++Executed; }
  static inline std::atomic<int> Executed{0};
};
OLVARN_IMPLEMENT_CLASS(TPOTestMainThread, TP2PPacketObject)

namespace {

using p2ptest::TLogCatcher;
using p2ptest::TTestNode;
using testing_support::WaitUntil;

// What a connection was like when it ended.
struct TEndWatch {
  std::atomic<bool> Ended{false}, WasIdentified{false};
  void Watch(TP2PConnectionThread* c) {
    c->DestroyNotification(this, [this](TP2PConnectionThread& conn) {
      WasIdentified = conn.IdentificationReceived();
      Ended = true;
    });
  }
};

TP2PConnectionThread* ServerSideOf(TTestNode& n) {
  for (auto* c : n.Node->Connections())
    if (c->ServerSide() && c->IdentificationReceived()) return c;
  return nullptr;
}

TEST(P2PNode, TwoNodesReachAESWithDefaultSettings) {
  SetMainThread();
  TTestNode a(u"alpha"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  EXPECT_TRUE(c->Encrypted());
  EXPECT_TRUE(c->InitiatedLocally());
  EXPECT_EQ(c->RemotePubKeyHash(), MachineECCPubKeyHash());
  EXPECT_EQ(c->ConnectedToMachineName(), u"127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return ServerSideOf(b) != nullptr; }));
  TP2PConnectionThread* s = ServerSideOf(b);
  EXPECT_TRUE(s->Encrypted());
  EXPECT_EQ(s->ConnectedToMachineName(), u"alpha");
  EXPECT_EQ(b.Node->FindConnectionByMachineName(u"ALPHA"), s);
  // The accepting side learns where the peer listens.
  EXPECT_EQ(b.Node->ResolveMachineAddress(u"Alpha", false), a.Address());

  // AES payloads both ways: a request and its reply, a ping and its pong.
  TPOInfoRequest r;
  r.Info = "LocalTime";
  ASSERT_TRUE(c->Send(r));
  ASSERT_TRUE(WaitUntil([&] { return !a.Node->MachineLocalTimes().empty(); }));
  EXPECT_EQ(a.Node->MachineLocalTimes()[0].rfind(u"127.0.0.1=", 0), 0u);
  c->Ping();
  ASSERT_TRUE(WaitUntil([&] { return c->LastPingLatency() >= 0; }));
  // Ping pace agreed by both ends.
  c->SetMaxPingAge(600);
  ASSERT_TRUE(WaitUntil([&] { return s->MaxPingAge() == 600; }));
  EXPECT_GT(c->TotalBytesSent(), 0);
  EXPECT_GT(s->TotalBytesReceived(), 0);
}

// Connection threads are raised to nice -20 where the process may raise
// priorities (else it is logged and they go on); a peer's beep sounds the
// beep the program installed.
TEST(P2PNode, ConnectionThreadsRaisedAndBeepsSoundThroughTheHook) {
  SetMainThread();
  TLogCatcher log;
  std::atomic<int> beeps{0};
  SetBeepHook([&] { ++beeps; });
  TTestNode a(u"alpha"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  std::atomic<int> nice{100};
  c->RegisterIdleEvent(&nice, [&](TP2PConnectionThread&) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    return false;
  });
  ASSERT_TRUE(WaitUntil([&] { return nice != 100; }));
  c->UnRegisterIdleEvent(&nice);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NICE, &limit);
  if (::geteuid() == 0 || limit.rlim_cur >= 40)
    EXPECT_EQ(nice, -20);
  else
    EXPECT_TRUE(log.Contains("the priority of the connection threads cannot be raised")) << log.All();
  TPOBeep beep;
  ASSERT_TRUE(c->Send(beep));
  EXPECT_TRUE(WaitUntil([&] { return beeps == 1; }));
  SetBeepHook({});
}

// The names a connection's thread bears, in the order they appeared, as read
// back from the kernel on the thread itself.
struct TThreadNames {
  std::mutex Lock;
  std::vector<std::string> Seen;
  void Watch(TP2PConnectionThread* c) {
    c->RegisterIdleEvent(this, [this](TP2PConnectionThread&) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard g(Lock);
      if (Seen.empty() || Seen.back() != buf) Seen.emplace_back(buf);
      return false;
    });
  }
  std::vector<std::string> Names() {
    std::lock_guard g(Lock);
    return Seen;
  }
};

// A connection's thread is named "P2PConn-", the node's machine name and the
// peer's address, then "P2P-" and the peer's name once it has identified
// itself; the kernel keeps 15 bytes, cut before a character that does not fit.
TEST(P2PNode, ConnectionThreadsAreNamedForDebuggers) {
  SetMainThread();
  TThreadNames outgoing, incoming;  // outlive the nodes, which end every connection
  TTestNode a(u"zo\u00e9-station"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), false, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  outgoing.Watch(c);
  c->Start();
  ASSERT_TRUE(c->WaitIdentified(30000));
  ASSERT_TRUE(WaitUntil([&] { return ServerSideOf(b) != nullptr; }));
  incoming.Watch(ServerSideOf(b));
  ASSERT_TRUE(WaitUntil([&] { return outgoing.Names().size() == 2 && !incoming.Names().empty(); }));
  // "P2PConn-zoé-station(127.0.0.1:port)"; the peer is known by the address it was reached at.
  EXPECT_EQ(outgoing.Names(), (std::vector<std::string>{"P2PConn-zo\xc3\xa9-st", "P2P-127.0.0.1"}));
  // "P2P-zoé-station"
  EXPECT_EQ(incoming.Names(), (std::vector<std::string>{"P2P-zo\xc3\xa9-statio"}));
}

TEST(P2PNode, AnotherConnectionKeyFailsTheFirstAESPayload) {
  SetMainThread();
  TLogCatcher log;
  TTestNode a(u"alpha"), b(u"beta");
  TEndWatch w;
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), false, TP2PEncryptionMode::emECC_AES, "other key");
  ASSERT_NE(c, nullptr);
  w.Watch(c);
  c->Start();
  // Each end pings as soon as it has identified its peer: the first AES
  // payload, which the other end cannot check.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Integrity check failed."); })) << log.All();
  ASSERT_TRUE(WaitUntil([&] { return w.Ended.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return b.Node->ConnectionCount() == 0; }));
}

TEST(P2PNode, RefusedPeersNeverIdentify) {
  SetMainThread();
  TTestNode a(u"alpha"), b(u"beta");
  struct Case {
    const char* what;
    TP2PEncryptionMode mode;
    std::vector<String> allowed;
    String pinned;
  };
  const Case cases[] = {
      {"scrambled peer to an AES node", TP2PEncryptionMode::emXorShift, {}, {}},
      {"key outside the allow list", TP2PEncryptionMode::emECC_AES, {u"SomeOtherMachineKey123"}, {}},
      {"server key not the pinned one", TP2PEncryptionMode::emECC_AES, {}, u"NotTheServerKeyHash123"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    b.Node->SetAllowedKeyHashes(k.allowed);
    TEndWatch w;
    TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), false, k.mode, {});
    ASSERT_NE(c, nullptr);
    w.Watch(c);
    c->SetExpectedPeerKeyHash(k.pinned);
    TPOInfoRequest r;  // must never reach the server
    r.Info = "LocalTime";
    c->Send(r);
    c->Start();
    ASSERT_TRUE(WaitUntil([&] { return w.Ended.load(); }));
    EXPECT_FALSE(w.WasIdentified);
    EXPECT_TRUE(a.Node->MachineLocalTimes().empty());
  }
  // The right key in the allow list is let in.
  b.Node->SetAllowedKeyHashes({MachineECCPubKeyHash()});
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), false, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  c->SetExpectedPeerKeyHash(MachineECCPubKeyHash());
  c->Start();
  EXPECT_TRUE(c->WaitIdentified(30000));
}

// A raw TCP client of a node's port.
struct TRawPeer {
  int Fd = -1;
  explicit TRawPeer(int port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  }
  explicit TRawPeer(int fd, bool) : Fd(fd) {}
  ~TRawPeer() {
    if (Fd >= 0) ::close(Fd);
  }
  void Write(const RawByteString& s) const { ASSERT_EQ(::send(Fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Exactly n bytes, or fewer when the peer closed or the time ran out.
  RawByteString Read(size_t n, int timeoutMs = 30000) const {
    RawByteString out;
    while (out.size() < n) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      char buf[4096];
      const ssize_t got = ::recv(Fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  RawByteString ReadFrame() const {
    const RawByteString len = Read(4);
    if (len.size() < 4) return {};
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(len[size_t(i)])) << (8 * i);
    return Read(n);
  }
  bool ClosedByPeer() const {
    for (;;) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      const ssize_t got = ::recv(Fd, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
  }
};

RawByteString Frame(const RawByteString& payload) {
  RawByteString out;
  for (int i = 0; i < 4; ++i) out += char(uint8_t(payload.size() >> (8 * i)));
  return out + payload;
}

TEST(P2PNode, AcceptingSideFirstBytesAndFirstFrameCap) {
  SetMainThread();
  TLogCatcher log;
  TTestNode b(u"beta");
  TRawPeer peer(b.Server->ActualPort());
  peer.Write("VYX-P2P");
  ASSERT_EQ(peer.Read(7), "VYX-P2P");
  const RawByteString frame = peer.ReadFrame();
  auto id = ReadP2PPacket(DecryptP2PPayload(nullptr, frame));
  ASSERT_TRUE(id);
  auto* ident = dynamic_cast<TPOIdentification*>(id.get());
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->MachineName, "");
  EXPECT_EQ(ident->Port, 0);
  EXPECT_EQ(ident->Nonce.size(), 16u);
  EXPECT_EQ(ident->PubKey.size(), kECCKeyPayloadSize);
  EXPECT_FALSE(ident->SenderSynchronizeExecution());
  // Before identification a frame of 128 KiB is refused at its length.
  peer.Write(Frame(std::string(0x20000, 'x')).substr(0, 4));
  EXPECT_TRUE(peer.ClosedByPeer());
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("Input packet is too long."); })) << log.All();
}

// However busy a peer keeps its connection, it has 3 s to identify itself:
// empty frames and packets of an unknown class are packets before the
// identification too, and the deadline is checked whatever arrives.
TEST(P2PNode, UnidentifiedPeerCannotOutstayTheIdentificationDeadline) {
  SetMainThread();
  TTestNode b(u"beta");
  RawByteString unknown = TPOPing().Serialize();
  ASSERT_EQ(unknown.substr(0, 3), "RAW");
  unknown.replace(unknown.find("TPOPing"), 7, "TPOPinX");
  struct Case {
    const char* what;
    RawByteString frame;
  };
  const Case cases[] = {
      {"empty frames", Frame("")},
      {"frames of an unknown class", Frame(ScrambleXorShift(unknown))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TRawPeer peer(b.Server->ActualPort());
    ASSERT_EQ(::fcntl(peer.Fd, F_SETFL, ::fcntl(peer.Fd, F_GETFL) | O_NONBLOCK), 0);
    // Frames back to back, 64 KiB at a time, for 30 s at most.
    RawByteString burst = "VYX-P2P";
    while (burst.size() < 65536) burst += k.frame;
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t at = 0;
    while (!closed && std::chrono::steady_clock::now() < until) {
      pollfd p{peer.Fd, POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[4096];
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(peer.Fd, buf, sizeof buf, 0) == 0) closed = true;
      if (!(p.revents & POLLOUT)) continue;
      const ssize_t n = ::send(peer.Fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed = true;
      if (n > 0) at = (at + size_t(n)) % burst.size();
      if (at == 0) at = 7;  // the signature once
    }
    EXPECT_TRUE(closed);
  }
}

TEST(P2PNode, ConnectingSideFirstBytes) {
  SetMainThread();
  TTestNode a(u"alpha");
  int port = 0;
  const int lfd = p2ptest::ListenOnLoopback(port);
  ASSERT_GE(lfd, 0);
  TP2PConnectionThread* c = a.Node->ConnectToMachine(u"127.0.0.1:" + UTF8ToString(std::to_string(port)), true,
                                                     TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  TRawPeer peer(::accept(lfd, nullptr, nullptr), true);
  ::close(lfd);
  const RawByteString head = peer.Read(11);
  ASSERT_EQ(head.size(), 11u);
  EXPECT_EQ(head.substr(0, 7), "VYX-P2P");
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(head[size_t(7 + i)])) << (8 * i);
  const RawByteString frame = peer.Read(n);
  auto id = ReadP2PPacket(DecryptP2PPayload(nullptr, frame));
  ASSERT_TRUE(id);
  auto* ident = dynamic_cast<TPOIdentification*>(id.get());
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->MachineName, "alpha");
  EXPECT_EQ(ident->Port, a.Server->ActualPort());
  EXPECT_TRUE(ident->Nonce.empty());
  EXPECT_EQ(ident->PubKey.size(), kECCKeyPayloadSize);
}

// The identification of a peer written by hand (same process, so the same
// machine keys as the node), and the cipher of its AES link.
std::unique_ptr<TP2PAES> HandShake(TRawPeer& peer) {
  TPOIdentification mine;
  mine.MachineName = "raw";
  mine.PubKey = GetP2PPublicKeyPayload();
  peer.Write("VYX-P2P" + Frame(ScrambleXorShift(mine.Serialize())));
  if (peer.Read(7) != "VYX-P2P") return nullptr;
  auto theirs = ReadP2PPacket(DecryptP2PPayload(nullptr, peer.ReadFrame()));
  auto* id = dynamic_cast<TPOIdentification*>(theirs.get());
  if (!id) return nullptr;
  String hash;
  RawByteString eph;
  if (!VerifyStaticAndEphemeral(id->PubKey, hash, eph)) return nullptr;
  return std::make_unique<TP2PAES>(RawByteString(), ECCSharedSecret(eph), id->Nonce, true);
}

// Records that decompress to far more than their frame ("bombs") end the
// connection once they pass the limit, before the output is made: before the
// identification four times the first frame's 64 KiB, after it the node's
// MaxRecordLength.
TEST(P2PNode, RecordsThatExpandPastTheirLimitEndTheConnection) {
  SetMainThread();
  TTestNode b(u"beta");
  b.Node->MaxRecordLength = 1 << 20;
  const RawByteString bomb = CompressString(RawByteString(size_t(32) << 20, '\0'), 0, cfDeflate9);
  ASSERT_LT(bomb.size(), size_t(kP2PMaxFirstFrameLength));
  {
    SCOPED_TRACE("before the identification");
    TLogCatcher log;
    TRawPeer peer(b.Server->ActualPort());
    peer.Write("VYX-P2P" + Frame(ScrambleXorShift(bomb)));
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("DeCompressString : output larger than 262144 bytes."); }))
        << log.All();
  }
  {
    SCOPED_TRACE("after the identification");
    TLogCatcher log;
    TRawPeer peer(b.Server->ActualPort());
    auto cipher = HandShake(peer);
    ASSERT_TRUE(cipher);
    peer.Write(Frame(cipher->Encrypt(bomb)));
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("DeCompressString : output larger than 1048576 bytes."); }))
        << log.All();
  }
  {
    SCOPED_TRACE("the older stream, whose unreadable packets are otherwise only logged");
    TLogCatcher log;
    b.Node->SetLegacyStream(true);
    TRawPeer peer(b.Server->ActualPort());
    TP2PLegacyFrame frame;
    frame.Number = "1";
    frame.ClassName = "TPOIdentification";
    frame.Payload = bomb;
    peer.Write(WriteP2PLegacyFrame(frame));
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("DeCompressString : output larger than 262144 bytes."); }))
        << log.All();
    EXPECT_FALSE(log.Contains("P2P-Packet PacketReceived")) << log.All();
    b.Node->SetLegacyStream(false);
  }
}

TEST(P2PNode, ReplayedReflectedAndUnidentifiedFramesAreRefused) {
  SetMainThread();
  TTestNode b(u"beta");
  auto handshake = HandShake;
  struct Case {
    const char* what;
    bool reflect;
  };
  for (const Case& k : {Case{"replayed", false}, Case{"reflected", true}}) {
    SCOPED_TRACE(k.what);
    TLogCatcher log;
    TRawPeer peer(b.Server->ActualPort());
    auto cipher = handshake(peer);
    ASSERT_TRUE(cipher);
    const RawByteString ping = Frame(cipher->Encrypt(TPOPing().Serialize()));
    peer.Write(ping);
    // The node may ping first: read up to its pong.
    RawByteString pong;
    for (int i = 0; i < 5 && pong.empty(); ++i) {
      const RawByteString f = peer.ReadFrame();
      auto back = ReadP2PPacket(cipher->Decrypt(f));
      ASSERT_TRUE(back);
      if (back->ClassName() == u"TPOPong") pong = f;
    }
    ASSERT_FALSE(pong.empty());
    peer.Write(k.reflect ? Frame(pong) : ping);
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Integrity check failed."); })) << log.All();
  }
  // A packet other than the identification, before it.
  TLogCatcher log;
  TRawPeer peer(b.Server->ActualPort());
  peer.Write("VYX-P2P" + Frame(ScrambleXorShift(TPOPing().Serialize())));
  EXPECT_TRUE(peer.ClosedByPeer());
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("Packet received before the identification"); })) << log.All();
}

// The connections the HTTP server hands over stay under the node's limits,
// from one address and in all: the HTTP server no longer counts them.
TEST(P2PNode, HandedOverConnectionsStayUnderTheNodeLimits) {
  SetMainThread();
  TLogCatcher log;
  TTestNode b(u"beta"), a(u"alpha"), c(u"gamma", u"127.0.0.2");
  b.Node->MaxConnPerIP = 3;
  b.Node->MaxConn = 5;
  std::vector<String> debug;
  std::mutex debugLock;
  b.Server->OnHTTPDebugLogEvent = [&](THTTPServer&, const String& msg) {
    std::lock_guard g(debugLock);
    debug.push_back(msg);
  };
  struct Case {
    TTestNode* from;
    int accepted;
  };
  for (const Case& k : {Case{&a, 3}, Case{&c, 2}}) {
    SCOPED_TRACE(StringToUTF8(k.from->Node->MachineName()));
    for (int i = 0; i <= k.accepted; ++i) {
      TEndWatch w;
      TP2PConnectionThread* link = k.from->Node->ConnectToMachine(b.Address(), false, TP2PEncryptionMode::emECC_AES, {});
      ASSERT_NE(link, nullptr);
      w.Watch(link);
      link->Start();
      if (i < k.accepted) {
        EXPECT_TRUE(link->WaitIdentified(30000)) << i;
        link->RemoveDestroyNotification(&w);
      } else {
        EXPECT_TRUE(WaitUntil([&] { return w.Ended.load(); })) << "one more";
        EXPECT_FALSE(w.WasIdentified);
        if (!w.Ended) link->RemoveDestroyNotification(&w);
      }
    }
  }
  size_t served = 0;
  for (auto* x : b.Node->Connections()) served += x->ServerSide();
  EXPECT_EQ(served, 5u);
  std::lock_guard g(debugLock);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), u"Too many P2P connexions from 127.0.0.1 -> close"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), u"Too many P2P connexions -> close (requester:127.0.0.2)"), 1);
}

TEST(P2PNode, StaticRouteComesBackAndIsAcquitted) {
  SetMainThread();
  TTestNode a(u"alpha"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  TP2PConnectionThread* route = RequestStaticRoute(b.Address(), a.Node.get(), 30000);
  ASSERT_NE(route, nullptr);
  EXPECT_NE(route, c);
  EXPECT_TRUE(route->ServerSide());
  // On the asked peer the reverse connection loses its purge deadline once acquitted.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto* x : b.Node->Connections())
      if (x->InitiatedLocally()) return x->IdentificationReceived() && x->AutoPurgeTime() == 0;
    return false;
  }));
  // No connection to an unknown target: nothing is sent, nothing comes back.
  EXPECT_EQ(RequestStaticRoute(u"nowhere-known", a.Node.get(), 1000), nullptr);
}

TEST(P2PNode, RemoteCryptRequestAnsweredWithThePeerSecret) {
  SetMainThread();
  RegisterP2PCryptRequest();
  TTestNode a(u"alpha"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  const RawByteString sealed = RemoteP2PCryptData(*c, "payload", true, 30000);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(MachineP2PCryptData(sealed, false), "payload");
  EXPECT_EQ(RemoteP2PCryptData(*c, sealed, false, 30000), "payload");
  // Data not sealed by that machine: an empty answer, not an error on the wire.
  EXPECT_EQ(RemoteP2PCryptData(*c, std::string(64, 'q'), false, 30000), "");
  EXPECT_TRUE(c->IdentificationReceived());
  UnRegisterClass(&TPOCryptRequest::StaticClass());
}

TEST(P2PNode, ClosingServesTheMainThreadSoNoConnectionWaitsForever) {
  SetMainThread();
  TTestNode a(u"alpha");
  auto b = std::make_unique<TTestNode>(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b->Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  TPOTestMainThread p;
  ASSERT_TRUE(c->Send(p));
  // b's connection thread now waits for the main thread, which is busy here.
  ASSERT_TRUE(WaitUntil([] { return PendingMessageCount() > 0; }));
  b->Node->SetActive(false);
  EXPECT_EQ(b->Node->ConnectionCount(), 0u);
  b.reset();
  ProcessPendingMessages();
}

TEST(P2PNode, KnownMachinesAndInactiveNode) {
  SetMainThread();
  TLogCatcher log;
  TTestNode a(u"Alpha");
  EXPECT_EQ(FindPeerToPeer(u"Alpha"), a.Node.get());
  EXPECT_EQ(a.Node->ResolveMachineAddress(u"LOCALHOST", false), a.Address());
  EXPECT_EQ(a.Node->ResolveMachineAddress(u"alpha", false).empty(), false);
  a.Node->MergeKnownMachines({u"=x", u"no equal sign", u"Gamma=10.0.0.7:99"});
  EXPECT_EQ(a.Node->ResolveMachineAddress(u"GAMMA", false), u"10.0.0.7:99");
  for (const String& l : a.Node->KnownMachines()) EXPECT_NE(l[0], u'=');
  EXPECT_EQ(a.Node->ResolveMachineAddress(u"127.0.0.1:1234", false), u"127.0.0.1:1234");
  a.Node->SetMainServers({u"delta=10.0.0.9"});
  EXPECT_EQ(a.Node->ResolveMachineAddress(u"Delta", false), u"10.0.0.9");
  EXPECT_EQ(a.Node->GetInfo(u"What"), std::vector<String>{u"Unknown info \"What\""});
  a.Node->SetActive(false);
  EXPECT_EQ(a.Node->CreateNewConnection(TP2PEncryptionMode::emECC_AES), nullptr);
  EXPECT_TRUE(log.Contains("TPeerToPeer.CreateNewConnection not Active \"Alpha\", \"Alpha\"")) << log.All();
}

TEST(P2PNode, BatchesStopOncePast0x1FFFFBytes) {
  SetMainThread();
  TTestNode a(u"alpha");
  TP2PConnectionThread c;
  TP2PConnectionAccess::Prepare(c, a.Node.get());
  // Scrambled payloads of 20000 bytes: 6 frames are 120024 bytes, 7 go past.
  for (int i = 0; i < 10; ++i) TP2PConnectionAccess::Queue(c, std::string(19995, char('a' + i)));
  ASSERT_TRUE(TP2PConnectionAccess::Batch(c));
  EXPECT_EQ(TP2PConnectionAccess::TakeBatch(c).size(), 7u * 20004u);
  EXPECT_EQ(TP2PConnectionAccess::Queued(c), 3u);
  ASSERT_TRUE(TP2PConnectionAccess::Batch(c));
  EXPECT_EQ(TP2PConnectionAccess::TakeBatch(c).size(), 3u * 20004u);
  EXPECT_FALSE(TP2PConnectionAccess::Batch(c));
}

}  // namespace
}  // namespace olvarn
