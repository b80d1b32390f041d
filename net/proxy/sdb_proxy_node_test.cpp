// The proxy on real peer-to-peer nodes on loopback: a "P2PProxy" alias
// opening a Firebird database through a proxy server node.
#include "net/proxy/sdb_proxy_node.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/main_thread_queue.h"
#include "core/test_support/wait.h"
#include "data/sdb_aliases.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"
#include "net/p2p/p2p_cipher.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_known_peers.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/p2p_test_support.h"
#include "net/proxy/sdb_p2p_proxy.h"
#include "net/proxy/sdb_proxy_server.h"

namespace olvarn {
struct TP2PConnectionAccess {
  static void SetNodeKey(TPeerToPeer& node, const RawByteString& key) { node.FConnectionKey = key; }
};

namespace {

using testing_support::WaitUntil;

TEST(SDBProxyNode, AliasThroughAProxyServerNodeOnLoopback) {
  SetMainThread();
  testsupport::TFirebirdEngine engine("node.fdb");
  engine.NewConnexion();
  RegisterP2PProxyMiddleware();
  ServeSDBProxyRequestsOnNode();
  // The server first: FindPeerToPeer gives the first node, the client's.
  p2ptest::TTestNode client(u"client"), server(u"server");
  UseSDBProxyClientOverNode();
  const std::string folder = testsupport::ProcessSubFolder("node");
  std::ofstream(folder + "SDBAliases.ini")
      << "[FBLOCAL]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << engine.DatabasePath() << "\r\nUSER_NAME=SYSDBA\r\n"
      << "[P2PFB]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=" << StringToUTF8(server.Address()) << "\r\nDBParams=FBLOCAL\r\n"
      << "P2PServerPubKeyHash=" << StringToUTF8(MachineECCPubKeyHash()) << "\r\n";
  LoadSDBAliases(UTF8ToString(folder + "SDBAliases.ini"));
  TSDBProxyServerOptions options;
  options.AllowedPeers = {MachineECCPubKeyHash()};
  SetSDBProxyServerOptions(options);
  {
    TSDBConnexion* cx = SDBAliasConnexion(u"P2PFB");
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx);
    q.Lock();
    q.SetSQLText(u"recreate table N (ID integer, NAME varchar(20))");
    q.ExecSQL();
    q.SetSQLText(u"insert into N values (:ID, :NAME)");
    q.ParamByName(u"ID").SetAsInteger(1);
    q.ParamByName(u"NAME").SetAsString(u"\u00E9t\u00E9");
    q.ExecSQL();
    q.SetSQLText(u"select ID, NAME from N");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName(u"NAME").AsString(), u"\u00E9t\u00E9");
    q.Close();
    q.UnLock();
    EXPECT_EQ(cx->DBEngine(), dbFireBird);

    // The link dropped: the driver connection reports it lost.
    TSDBP2PConnection direct;
    direct.SetParams(u"P2PServer=" + server.Address() + u",DBParams=FBLOCAL");
    direct.Open();
    server.Node->CloseAllConnections();
    ASSERT_TRUE(WaitUntil([&] { return !direct.Connected(); }));
    EXPECT_THROW(direct.TableNames(false), stdsdb::ESDBLostConnexion);
    direct.CloseBrokenConnexion();
  }
  FreeSDBAliases();
  EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  // The ended links' traffic is in the server's totals.
  const TSDBProxyServerTotals totals = SDBProxyServerTotals();
  EXPECT_GE(totals.Connections, 2);
  EXPECT_GT(totals.BytesSent, 1000);
  EXPECT_GT(totals.BytesReceived, 500);
  SetSDBProxyConnector({});
}

// The proxy's static route request is registered and travels as the base
// request does, under its own class name.
TEST(SDBProxyNode, StaticRouteRequestOfTheProxy) {
  ASSERT_EQ(GetClass(u"TPOSDBStaticRouteRequest"), &TPOSDBStaticRouteRequest::StaticClass());
  EXPECT_TRUE(TPOSDBStaticRouteRequest::StaticClass().InheritsFrom(&TPOStaticRouteRequest::StaticClass()));
  TPOSDBStaticRouteRequest sdb;
  TPOStaticRouteRequest base;
  for (TPOStaticRouteRequest* r : {static_cast<TPOStaticRouteRequest*>(&sdb), &base}) {
    r->Action = u"Establish";
    r->StaticRouteRequestGUID = u"{00000000-0000-0000-0000-000000000002}";
    r->SetCompression(TP2PCompression::p2pcNone);
  }
  const RawByteString a = sdb.Serialize(), b = base.Serialize();
  const std::string sdbName = "TPOSDBStaticRouteRequest", baseName = "TPOStaticRouteRequest";
  EXPECT_EQ(a.substr(a.find(sdbName) + sdbName.size()), b.substr(b.find(baseName) + baseName.size()));
  auto back = ReadP2PPacket(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ClassType(), &TPOSDBStaticRouteRequest::StaticClass());
  EXPECT_EQ(static_cast<TPOStaticRouteRequest*>(back.get())->StaticRouteRequestGUID, sdb.StaticRouteRequestGUID);
}

// The server and its client on two nodes in front of an embedded database.
struct TNodeProxy {
  testsupport::TFirebirdEngine Engine;
  p2ptest::TTestNode Client{u"client"}, Server{u"server"};
  std::string Folder;
  explicit TNodeProxy(const char* name) : Engine((std::string(name) + ".fdb").c_str()) {
    SetMainThread();
    Engine.NewConnexion();  // registers the Firebird driver, creates the database
    RegisterP2PProxyMiddleware();
    ServeSDBProxyRequestsOnNode();
    UseSDBProxyClientOverNode();
    Folder = testsupport::ProcessSubFolder(name);
    std::ofstream(Folder + "SDBAliases.ini") << "[FBLOCAL]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << Engine.DatabasePath()
                                             << "\r\nUSER_NAME=SYSDBA\r\n";
    LoadSDBAliases(UTF8ToString(Folder + "SDBAliases.ini"));
  }
  ~TNodeProxy() {
    FreeSDBAliases();
    EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
    SetSDBProxyConnector({});
  }
  static void Allow(const std::vector<String>& peers, const char16_t* version = u"v3.00") {
    TSDBProxyServerOptions options;
    options.AllowedPeers = peers;
    options.ProtocolVersion = version;
    SetSDBProxyServerOptions(options);
  }
  String Params(const String& extra) const { return u"P2PServer=" + Server.Address() + u",DBParams=FBLOCAL" + extra; }
  // The error of an open and, when it opened, of writing a row; "" when both worked.
  static String OpenAndWrite(TSDBP2PConnection& c) {
    try {
      c.SetTimeOut(10);
      c.Open();
      TSDBP2PQuery q;
      q.SetConnexion(&c);
      q.SetSQL(u"insert into N (ID) values (1)");
      int32_t tx = 0;
      q.ExecSQL(tx);
      c.Close();
    } catch (const Exception& e) {
      return e.Message();
    }
    return {};
  }
  int Rows() {
    auto cx = Engine.NewConnexion();
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    q.SetSQLText(u"select count(*) from N");
    q.Open();
    const int n = q.FieldByIndex(0)->AsInteger();
    q.Close();
    q.UnLock();
    return n;
  }
  void CreateTable() {
    auto cx = Engine.NewConnexion();
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    q.SetSQLText(u"recreate table N (ID integer)");
    q.ExecSQL();
    q.UnLock();
  }
};

bool Holds(const String& text, const String& part) { return text.find(part) != String::npos; }

TEST(SDBProxyNode, OwnCredentialsDoNotOpenTheProxiedDatabase) {
  TNodeProxy p("node-access");
  p.CreateTable();
  // A peer outside the allow list, whatever it brings.
  TNodeProxy::Allow({u"SOMEONEELSE"});
  for (const char16_t* own : {u"", u",USER_NAME=SYSDBA,PASSWORD=anything", u",USER_NAME=SYSDBA,PASSWORD=masterkey"}) {
    TSDBP2PConnection c;
    c.SetParams(p.Params(own));
    const String error = TNodeProxy::OpenAndWrite(c);
    EXPECT_TRUE(Holds(error, u"P2P peer not allowed")) << StringToUTF8(own) << ": " << StringToUTF8(error);
  }
  // An allowed peer with credentials of its own, which the embedded engine would not check.
  TNodeProxy::Allow({MachineECCPubKeyHash()});
  {
    TSDBP2PConnection c;
    c.SetParams(p.Params(u",USER_NAME=SYSDBA,PASSWORD=anything"));
    EXPECT_TRUE(Holds(TNodeProxy::OpenAndWrite(c), u"Own credentials refused for alias \"FBLOCAL\""));
  }
  EXPECT_EQ(p.Rows(), 0);
  // The allowed peer with the alias's own credentials writes.
  TSDBP2PConnection c;
  c.SetParams(p.Params(u""));
  EXPECT_EQ(TNodeProxy::OpenAndWrite(c), u"");
  EXPECT_EQ(p.Rows(), 1);
}

TEST(SDBProxyNode, ClientRemembersTheServerKeyAndRefusesAnother) {
  TNodeProxy p("node-known");
  p.CreateTable();
  const String first = MachineECCPubKeyHash();
  TNodeProxy::Allow({first});
  {
    TSDBP2PConnection c;
    c.SetParams(p.Params(u""));
    ASSERT_EQ(TNodeProxy::OpenAndWrite(c), u"");
  }
  EXPECT_EQ(P2PKnownPeerKey(p.Server.Address()), first);
  const std::string file = P2PKnownPeersFileName();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another key answers at the address (the process's keys are those of both nodes).
  LoadMachineECCKeys(UTF8ToString(p.Folder + "other.ecc.ini"));
  const String second = MachineECCPubKeyHash();
  ASSERT_NE(second, first);
  TNodeProxy::Allow({second});
  {
    TSDBP2PConnection c;
    c.SetParams(p.Params(u""));
    const String error = TNodeProxy::OpenAndWrite(c);
    EXPECT_TRUE(Holds(error, UTF8ToString(file))) << StringToUTF8(error);
    EXPECT_TRUE(Holds(error, u"remove the line of \"" + p.Server.Address() + u"\"")) << StringToUTF8(error);
    EXPECT_TRUE(Holds(error, second)) << StringToUTF8(error);
  }
  EXPECT_EQ(p.Rows(), 1);
  // A key pinned by the alias wins over the file.
  {
    TSDBP2PConnection c;
    c.SetParams(p.Params(u",P2PServerPubKeyHash=" + second));
    EXPECT_EQ(TNodeProxy::OpenAndWrite(c), u"");
  }
  // Removing the line accepts the key shown next, and remembers it.
  std::ofstream(file, std::ios::trunc).close();
  {
    TSDBP2PConnection c;
    c.SetParams(p.Params(u""));
    EXPECT_EQ(TNodeProxy::OpenAndWrite(c), u"");
  }
  EXPECT_EQ(P2PKnownPeerKey(p.Server.Address()), second);
  EXPECT_EQ(p.Rows(), 3);
}

// A server written by hand that speaks the scrambled form and shows no key,
// as a node in "XorShift" mode does: it answers the client's identification
// with its own and keeps every frame the client sends after it.
class TKeylessServer {
 public:
  TKeylessServer() {
    FListen = p2ptest::ListenOnLoopback(FPort);
    EXPECT_GE(FListen, 0);
    FThread = std::thread([this] { Serve(); });
  }
  ~TKeylessServer() {
    Join();
    ::close(FListen);
  }
  String Address() const { return u"127.0.0.1:" + UTF8ToString(std::to_string(FPort)); }
  // The frames after the client's identification, once the client has gone.
  std::vector<RawByteString> FramesAfterTheIdentification() {
    Join();
    return FFrames;
  }

 private:
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  void Serve() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto left = [&] {
      return int(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    pollfd a{FListen, POLLIN, 0};
    if (::poll(&a, 1, left()) <= 0) return;
    const int fd = ::accept(FListen, nullptr, nullptr);
    RawByteString input;
    size_t at = 7;  // after "VYX-P2P"
    bool answered = false;
    while (left() > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left()) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      input.append(buf, size_t(n));
      while (input.size() >= at + 4) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(input[at + size_t(i)])) << (8 * i);
        if (input.size() < at + 4 + len) break;
        if (answered) FFrames.push_back(input.substr(at + 4, len));
        at += 4 + len;
        if (!answered) {
          TPOIdentification mine;  // no key, no nonce
          const RawByteString frame = ScrambleXorShift(mine.Serialize());
          RawByteString out = "VYX-P2P";
          for (int i = 0; i < 4; ++i) out += char(uint8_t(frame.size() >> (8 * i)));
          out += frame;
          EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
          answered = true;
        }
      }
    }
    ::close(fd);
  }
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<RawByteString> FFrames;
};

// The client checks the server's key before any request carrying the
// alias's credentials leaves, also when the link is not encrypted: a server
// that shows no key where one is pinned or remembered gets nothing after the
// identification.
TEST(SDBProxyNode, ServerWithoutTheKnownKeyGetsNothingAfterTheIdentification) {
  SetMainThread();
  p2ptest::TTestNode client(u"client");
  UseSDBProxyClientOverNode();
  struct Case {
    const char* what;
    bool pinned;
    const char16_t* error;
  };
  const Case cases[] = {
      {"key pinned in the alias", true, u"shows no public key, not the pinned"},
      {"key remembered in the known-peers file", false, u"shows no public key, not the key remembered"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TKeylessServer server;
    String extra;
    if (k.pinned) {
      extra = u",P2PServerPubKeyHash=" + MachineECCPubKeyHash();
    } else {
      ASSERT_EQ(P2PKnownPeerKeyCheck(server.Address())(MachineECCPubKeyHash()), u"");  // remembered
    }
    TSDBP2PConnection c;
    c.SetParams(u"P2PServer=" + server.Address() + u",DBParams=FBLOCAL,P2PEncryption=none,USER_NAME=SYSDBA," +
                u"PASSWORD=masterkey" + extra);
    c.SetTimeOut(10);
    String error;
    try {
      c.Open();
    } catch (const Exception& e) {
      error = e.Message();
    }
    EXPECT_TRUE(Holds(error, k.error)) << StringToUTF8(error);
    if (!k.pinned) {
      EXPECT_TRUE(Holds(error, UTF8ToString(P2PKnownPeersFileName()))) << StringToUTF8(error);
    }
    EXPECT_TRUE(server.FramesAfterTheIdentification().empty());
  }
  SetSDBProxyConnector({});
}

// A static route's server connects back to the client: its key is checked
// before the open request leaves too, not only on the reply.
TEST(SDBProxyNode, StaticRouteServerKeyIsCheckedBeforeTheOpenRequest) {
  TNodeProxy p("node-route");
  TNodeProxy::Allow({MachineECCPubKeyHash()});
  TP2PConnectionThread* existing =
      p.Client.Node->ConnectToMachine(p.Server.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(existing, nullptr);
  ASSERT_TRUE(existing->WaitIdentified(30000));
  const int64_t served = SDBProxyServerTotals().Connections;
  {
    TSDBP2PConnection c;
    c.SetParams(u"P2PStaticRoute=" + p.Server.Address() + u",DBParams=FBLOCAL,P2PServerPubKeyHash=NotTheServerKey");
    const String error = TNodeProxy::OpenAndWrite(c);
    EXPECT_TRUE(Holds(error, u"is not the pinned \"NotTheServerKey\"")) << StringToUTF8(error);
  }
  // The server never had a request of that client.
  EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  EXPECT_EQ(SDBProxyServerTotals().Connections, served);
  // The right key pinned: the route serves.
  p.CreateTable();
  TSDBP2PConnection c;
  c.SetParams(u"P2PStaticRoute=" + p.Server.Address() + u",DBParams=FBLOCAL,P2PServerPubKeyHash=" +
              MachineECCPubKeyHash());
  EXPECT_EQ(TNodeProxy::OpenAndWrite(c), u"");
  EXPECT_EQ(p.Rows(), 1);
}

TEST(SDBProxyNode, OlderProtocolOverTheOlderStream) {
  TNodeProxy p("node-old");
  for (auto* n : {p.Client.Node.get(), p.Server.Node.get()}) n->SetLegacyStream(true);
  TP2PConnectionAccess::SetNodeKey(*p.Server.Node, "old-shared-key");
  // An older peer has no public key: it is known by the key it proved.
  TNodeProxy::Allow({P2PLegacyKeyIdentity("old-shared-key")}, u"v2.20");
  const String base = p.Params(u",ServerVersion=2.20");
  {
    p2ptest::TLogCatcher log;
    TSDBP2PConnection c;
    c.SetParams(base + u",P2PConnectionKey=old-shared-key");
    try {
      c.Open();
    } catch (const Exception& e) {
      FAIL() << StringToUTF8(e.Message()) << log.All();
    }
    EXPECT_EQ(c.ServerVersion(), u"v2.20");
    EXPECT_EQ(c.DBEngine(), dbFireBird);
    EXPECT_NE(c.DBLocationString(), u"");
    c.Close();
  }
  struct Case {
    const char16_t* extra;
    const char16_t* error;
  };
  const Case cases[] = {
      {u",P2PConnectionKey=another-key", u""},
      {u",P2PConnectionKey=old-shared-key,USER_NAME=SYSDBA,PASSWORD=masterkey", u"Own credentials refused"},
      {u",P2PConnectionKey=old-shared-key,P2PServerPubKeyHash=ABC", u""},
  };
  for (const Case& k : cases) {
    TSDBP2PConnection c;
    c.SetParams(base + k.extra);
    String error = u"no error";
    try {
      c.SetTimeOut(5);
      c.Open();
    } catch (const Exception& e) {
      error = e.Message();
    }
    EXPECT_NE(error, u"no error") << StringToUTF8(k.extra);
    if (*k.error) {
      EXPECT_NE(error.find(k.error), String::npos) << StringToUTF8(error);
    }
  }
  // Another key proved, or none: outside the allow list.
  TNodeProxy::Allow({P2PLegacyKeyIdentity("another-key")}, u"v2.20");
  TSDBP2PConnection c;
  c.SetParams(base + u",P2PConnectionKey=old-shared-key,USER_NAME=SYSDBA,PASSWORD=masterkey");
  c.SetTimeOut(5);
  EXPECT_TRUE(Holds(TNodeProxy::OpenAndWrite(c), u"P2P peer not allowed"));
}

}  // namespace
}  // namespace olvarn
