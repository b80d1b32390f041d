/*
 * Tests name resolution against a table of inputs, then TSocketTCP over a connected pair of
 * loopback sockets. The socket tests cover sending with a trace hook, would-block receives,
 * peeking, streaming a large buffer with progress, failure once the peer is gone, and handing the
 * handle back. The file ends by loading the SSL binding by name, checking its entry points,
 * unloading it and restoring the names.
 */
#include "net/net_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/streams.h"
#include "net/socket_tcp.h"
#include "net/ssl_binding.h"

namespace olvarn {
namespace {

TEST(NetUtils, ResolveHostPortTable) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"LOCALHOST:tavor", u"127.0.0.1:1341"},
      {u"localhost:SDB", u"127.0.0.1:3562"},
      {u"127.0.0.1", u"127.0.0.1"},
      {u"10.1.2.3:80", u"10.1.2.3:80"},
      {u"localhost:65535", u"127.0.0.1:65535"},
      {u"localhost:65536", u""},            // outside the port range
      {u"localhost:no-such-service-x", u""},  // an unknown port gives nothing usable
      {u"[::1]:80", u""},                   // not resolvable by the IPv4 lookup
      {u"", u""},
      {u":80", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveHostPort(c.in), c.out);
}

TEST(NetUtils, ResolveHostAndPorts) {
  EXPECT_EQ(ResolveHost(u"LocalHost"), "127.0.0.1");
  EXPECT_EQ(ResolveHost(u"1.2.3.4"), "1.2.3.4");
  // A part above 255 is not an address: it is looked up as a name (and fails).
  EXPECT_EQ(ResolveHost(u"1.2.3.256"), "");
  EXPECT_EQ(ResolveHost(u"no-such-host.invalid"), "");
  EXPECT_EQ(PortFromName(u"8080"), 8080);
  EXPECT_EQ(PortFromName(u"Tavor"), 1341);
  EXPECT_EQ(PortFromName(u"bogus-service-name"), -1);
  EXPECT_EQ(PortFromName(u"99999"), -1);
  EXPECT_EQ(PortFromName(u""), -1);
}

// A connected pair of loopback sockets.
struct TPair {
  int listener = -1, client = -1, server = -1;
  sockaddr_in peer{};
  // Binding to port 0 lets the system choose a port, which getsockname reads back for connect. The
  // accepted end and its peer address are then given to TSocketTCP.
  TPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    len = sizeof peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  }
  // The server end is left to the tests; the first test closes it itself after SurrenderHandle.
  ~TPair() {
    ::close(listener);
    ::close(client);
  }
};

TEST(SocketTCP, TransfersTraceAndSurrender) {
  TPair p;
  ASSERT_GE(p.server, 0);
  {
    TSocketTCP s(nullptr, p.peer, p.server);
    EXPECT_EQ(s.RemoteIP(), u"127.0.0.1");
    std::string traced;
    s.OnRawSend = [&](TSocketTCP&, const RawByteString& d) { traced += d; };
    int err = -1;
    // Send reports the byte count and a zero error, and passes the same bytes to OnRawSend.
    EXPECT_EQ(s.Send("ping", 4, err), 4);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(traced, "ping");
    char buf[16];
    char got[4];
    ASSERT_EQ(::recv(p.client, got, 4, MSG_WAITALL), 4);
    // Nothing to read yet: would-block, not an error.
    EXPECT_EQ(s.Recv(buf, sizeof buf, err), 0);
    EXPECT_TRUE(TSocketTCP::IsWouldBlock(err));
    ::send(p.client, "pong", 4, 0);
    s.Wait(20000);
    // Peek returns the four bytes and the following Recv returns them again, so peeking leaves
    // them queued.
    EXPECT_EQ(s.Peek(buf, sizeof buf, err), 4);
    EXPECT_EQ(s.Recv(buf, sizeof buf, err), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // An empty stream is sent at once.
    EXPECT_TRUE(s.WriteToSocket(TReadOnlyStream::Create(RawByteString()), 1000));
    s.SurrenderHandle();
    EXPECT_EQ(s.Handle(), -1);
  }
  // The handle outlived the object.
  EXPECT_EQ(::send(p.server, "x", 1, MSG_NOSIGNAL), 1);
  ::close(p.server);
}

TEST(SocketTCP, WriteToSocketLargeStreamAndClosedPeer) {
  TPair p;
  TSocketTCP s(nullptr, p.peer, p.server);
  const std::string big(1 << 20, 'q');
  // The reader drains the client at the same time, so the megabyte can pass through the socket
  // buffers while WriteToSocket is still sending.
  std::thread reader([&] {
    std::string all;
    char buf[65536];
    while (all.size() < big.size()) {
      const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(all, big);
  });
  int64_t last = -1;
  EXPECT_TRUE(s.WriteToSocket(TReadOnlyStream::Create(big), 20000,
                              [&](int64_t sent, int64_t total, void*) {
                                EXPECT_EQ(total, static_cast<int64_t>(big.size()));
                                last = sent;
                              }));
  reader.join();
  // The last progress call reports the whole size as sent.
  EXPECT_EQ(last, static_cast<int64_t>(big.size()));
  // A peer that went away: the send fails without a signal.
  ::close(p.client);
  // A fresh unconnected socket replaces the closed one, so TPair's destructor closes a live
  // descriptor.
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = true;
  // Early writes can still succeed into local buffers, so up to 50 are tried until one fails.
  for (int i = 0; i < 50 && ok; ++i) ok = s.WriteToSocket(TReadOnlyStream::Create(std::string(65536, 'z')), 2000);
  EXPECT_FALSE(ok);
}

TEST(SSLBinding, LoadsBySystemNameAndUnloads) {
  // A relative path is refused: the binding loads only by name or absolute path.
  SetSSLLibraryNames(u"./libcrypto.so.3", u"./libssl.so.3", u"");
  EXPECT_FALSE(LoadSSLLibrary());
  EXPECT_FALSE(IsSSLLoaded());
  // The missing second name falls back to the third, which loads.
  SetSSLLibraryNames(u"libcrypto.so.3", u"no-such-libssl.so", u"libssl.so.3");
  ASSERT_TRUE(LoadSSLLibrary());  // through the second choice
  EXPECT_TRUE(IsSSLLoaded());
  // Loading again while already loaded still reports success.
  EXPECT_TRUE(LoadSSLLibrary());
  EXPECT_NE(SSLEntryPoint("SSL_CTX_new"), nullptr);
  EXPECT_NE(SSLEntryPoint("TLS_method"), nullptr);
  EXPECT_NE(SSLEntryPoint("ERR_get_error"), nullptr);
  // These two older method entry points are expected to be absent from the loaded library.
  EXPECT_EQ(SSLEntryPoint("SSLv3_method"), nullptr);
  EXPECT_EQ(SSLEntryPoint("SSLv2_method"), nullptr);
  // The resolved path is absolute even though the library was loaded by name.
  EXPECT_EQ(SSLLibraryPath().front(), u'/');
  EXPECT_NE(SSLCryptoLibraryPath().find(u"libcrypto"), String::npos);
  EXPECT_TRUE(UnloadSSLLibrary());
  EXPECT_FALSE(IsSSLLoaded());
  EXPECT_EQ(SSLEntryPoint("SSL_CTX_new"), nullptr);
  // Unloading drops every bound entry point, and a second unload still reports success.
  EXPECT_EQ(SSLBoundEntryPointCount(), 0);
  EXPECT_TRUE(UnloadSSLLibrary());
  // Sets the names back to system library names for any later test.
  SetSSLLibraryNames(u"libcrypto.so.3", u"libssl.so.3", u"libssl.so");
}

}  // namespace
}  // namespace olvarn
