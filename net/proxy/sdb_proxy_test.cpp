// The "P2PProxy" middleware end to end: an alias of SDBAliases.ini reaching
// a Firebird database through a proxy server on the other end of a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/format.h"
#include "core/str_utils.h"
#include "core/test_support/wait.h"
#include "data/sdb_aliases.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"
#include "net/proxy/sdb_p2p_proxy.h"
#include "net/proxy/sdb_proxy_server.h"
#include "net/proxy/sdb_proxy_trace.h"
#include "net/proxy/test_support/sdb_proxy_pipe.h"

namespace olvarn {
namespace {

using testing_support::WaitUntil;
using testsupport::TSDBProxyPipeEnd;

constexpr const char16_t* kClientKey = u"C11E47KEYHASH";

class SDBProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = false;
    if (!registered) {
      RegisterP2PProxyMiddleware();
      registered = true;
    }
    Engine.NewConnexion();  // registers the Firebird driver, creates the database
    Folder = testsupport::ProcessSubFolder("proxy");
    WriteAliases({});
    TSDBProxyServerOptions options;
    options.AllowedPeers = {kClientKey};
    options.MaintenanceFile = UTF8ToString(Folder + "criticalstop.txt");
    SetSDBProxyServerOptions(options);
    SetSDBProxyConnector([this](const TSDBProxyTarget& target) -> std::shared_ptr<ISDBProxyLink> {
      if (target.Server != u"127.0.0.1:3562") return nullptr;
      auto [client, server] = TSDBProxyPipeEnd::Create({u"client-pc", ClientKey}, {u"server", u"SERVERHASH"});
      std::lock_guard<std::mutex> g(PipesLock);
      Pipes.push_back({client, server});
      return client;
    });
    Exec(u"recreate table T (ID integer not null primary key, NAME varchar(40), BIG bigint, "
         u"F double precision, D timestamp, B blob sub_type 0, C numeric(18,4))");
  }

  void TearDown() override {
    FreeSDBAliases();
    {
      std::lock_guard<std::mutex> g(PipesLock);
      for (auto& p : Pipes) p.first->Terminate();
    }
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(PipesLock);
      for (auto& p : Pipes)
        if (!p.first->Finished() || !p.second->Finished()) return false;
      return true;
    }));
    EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
    SetSDBProxyConnector({});
    SetSDBProxyTraceLog(nullptr);
  }

  void WriteAliases(const std::string& extra) {
    AliasFile = Folder + "SDBAliases.ini";
    std::ofstream out(AliasFile, std::ios::binary | std::ios::trunc);
    out << "[FBLOCAL]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << Engine.DatabasePath() << "\r\nUSER_NAME=SYSDBA\r\n"
        << "[P2PFB]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.1\r\nDBParams=FBLOCAL\r\n"
        << "[P2PNOWHERE]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.2\r\nDBParams=FBLOCAL\r\n"
        << "[P2PFORWARD]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.1\r\n"
        << "DBParams=\"MIDDLEWARE=FDB,SERVER_NAME=" << Engine.DatabasePath() << ",USER_NAME=SYSDBA\"\r\n"
        << extra;
    out.close();
    FreeSDBAliases();
    LoadSDBAliases(UTF8ToString(AliasFile));
  }

  void Exec(const String& sql) {
    auto cx = Engine.NewConnexion();
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    q.SetSQLText(sql);
    q.ExecSQL();
    q.UnLock();
  }

  TSDBConnexion& Proxy(const char16_t* alias = u"P2PFB") {
    TSDBConnexion* cx = SDBAliasConnexion(alias);
    EXPECT_NE(cx, nullptr);
    if (!cx->Opened()) cx->Open();
    return *cx;
  }

  std::shared_ptr<TSDBProxyPipeEnd> LastServerEnd() {
    std::lock_guard<std::mutex> g(PipesLock);
    return Pipes.empty() ? nullptr : Pipes.back().second;
  }

  testsupport::TFirebirdEngine Engine{"proxy.fdb"};
  std::string Folder, AliasFile;
  String ClientKey = kClientKey;
  std::mutex PipesLock;
  std::vector<std::pair<std::shared_ptr<TSDBProxyPipeEnd>, std::shared_ptr<TSDBProxyPipeEnd>>> Pipes;
};

String BytesText(const RawByteString& b) {
  String out;
  for (unsigned char c : b) out += IntToHex(c, 2);
  return out;
}

void Insert(TSDBConnexion& cx, int id, int rows = 1) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  q.SetSQLText(u"insert into T (ID, NAME, BIG, F, D, B, C) values (:ID, :NAME, :BIG, :F, :D, :B, :C)");
  for (int i = 0; i < rows; ++i) {
    q.ParamByName(u"ID").SetAsInteger(id + i);
    q.ParamByName(u"NAME").SetAsString(u"n\u00E9" + IntToStr(id + i));
    q.ParamByName(u"BIG").SetAsInt64(int64_t(1) << 40);
    q.ParamByName(u"F").SetAsFloat(2.5);
    q.ParamByName(u"D").SetAsDateTime(46000.5);
    q.ParamByName(u"B").SetAsBlob(RawByteString("\x00\x01\xFF", 3));
    q.ParamByName(u"C").SetAsCurrency(Currency::FromRaw(123456));
    q.ExecSQL();
  }
  q.UnLock();
}

TEST_F(SDBProxy, EveryFieldKindMatchesTheDirectDriver) {
  TSDBConnexion& direct = Proxy(u"FBLOCAL");
  Insert(direct, 1);
  {
    TSDBQuery q;
    q.SetConnexion(&direct);
    q.Lock();
    q.SetSQLText(u"insert into T (ID) values (2)");
    q.ExecSQL();
    q.UnLock();
  }
  auto read = [](TSDBConnexion& cx) {
    TSDBQuery q;
    q.SetConnexion(&cx);
    q.LockOpen(u"select * from T order by ID");
    std::vector<String> out;
    while (!q.Eof()) {
      for (int32_t i = 0; i < q.FieldsCount(); ++i) {
        TSDBField* f = q.FieldByIndex(i);
        String v = f->IsNull() ? u"<null>" : f->DataType() == SDBftBlob ? BytesText(f->AsBlobData()) : f->AsString();
        out.push_back(f->FieldName() + u":" + IntToStr(f->DataType()) + u"=" + v);
      }
      q.Next();
    }
    q.CloseUnLock();
    return out;
  };
  const std::vector<String> expected = read(direct);
  ASSERT_EQ(expected.size(), 14u);
  EXPECT_EQ(read(Proxy()), expected);
}

}  // namespace
}  // namespace olvarn
