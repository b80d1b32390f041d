// The proxy on real peer-to-peer nodes on loopback: a "P2PProxy" alias
// opening a Firebird database through a proxy server node.
#include "net/proxy/sdb_proxy_node.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/main_thread_queue.h"
#include "core/test_support/wait.h"
#include "data/sdb_aliases.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"
#include "net/p2p/p2p_ecc.h"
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

TEST(SDBProxyNode, OlderProtocolOverTheOlderStream) {
  SetMainThread();
  testsupport::TFirebirdEngine engine("node-old.fdb");
  engine.NewConnexion();
  RegisterP2PProxyMiddleware();
  ServeSDBProxyRequestsOnNode();
  p2ptest::TTestNode client(u"client"), server(u"server");
  for (auto* n : {client.Node.get(), server.Node.get()}) n->SetLegacyStream(true);
  TP2PConnectionAccess::SetNodeKey(*server.Node, "old-shared-key");
  UseSDBProxyClientOverNode();
  TSDBProxyServerOptions options;
  options.ProtocolVersion = u"v2.20";
  options.AllowedPeers = {u"SOMEONEELSE"};
  SetSDBProxyServerOptions(options);
  const String base = u"P2PServer=" + server.Address() + u",DBParams=FBLOCAL,ServerVersion=2.20";
  const std::string folder = testsupport::ProcessSubFolder("node-old");
  std::ofstream(folder + "SDBAliases.ini") << "[FBLOCAL]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << engine.DatabasePath()
                                           << "\r\nUSER_NAME=SYSDBA\r\n";
  LoadSDBAliases(UTF8ToString(folder + "SDBAliases.ini"));
  {
    // An older peer has no key to be allowed by: it brings its own credentials.
    p2ptest::TLogCatcher log;
    TSDBP2PConnection c;
    c.SetParams(base + u",P2PConnectionKey=old-shared-key,USER_NAME=SYSDBA,PASSWORD=masterkey");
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
      {u",P2PConnectionKey=another-key,USER_NAME=SYSDBA,PASSWORD=masterkey", u""},
      {u",P2PConnectionKey=old-shared-key", u"P2P peer not allowed"},
      {u",P2PConnectionKey=old-shared-key,USER_NAME=SYSDBA,PASSWORD=masterkey,P2PServerPubKeyHash=ABC", u""},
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
  FreeSDBAliases();
  EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  SetSDBProxyConnector({});
}

}  // namespace
}  // namespace olvarn
