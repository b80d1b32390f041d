// A "P2PProxy" alias reaching a PostgreSQL database (the private test server)
// through a proxy server on the other end of a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/format.h"
#include "core/str_utils.h"
#include "core/test_support/wait.h"
#include "data/postgresql/sdb_pg_connection.h"
#include "data/sdb_aliases.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/test_support/sdb_test_support.h"
#include "net/proxy/sdb_p2p_proxy.h"
#include "net/proxy/sdb_proxy_server.h"
#include "net/proxy/test_support/sdb_proxy_pipe.h"

namespace olvarn {
namespace {

// The server's variables: OLVARN_PG_*, else the env file of the server script.
std::map<std::string, std::string> ServerVariables() {
  // Reads KEY=VALUE lines from the file named by OLVARN_PG_ENV and drops a leading "export ". When
  // the variable is unset, the empty path fails to open and nothing is read.
  std::map<std::string, std::string> vars;
  const char* env = std::getenv("OLVARN_PG_ENV");
  std::ifstream f(env ? env : "");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Variables set in the environment override the file's values.
  for (const char* name : {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE",
                           "OLVARN_PG_DATABASE"})
    if (const char* v = std::getenv(name)) vars[name] = v;
  return vars;
}

TEST(SDBProxyPG, AliasThroughTheProxyMatchesTheDirectDriver) {
  auto vars = ServerVariables();
  // Without a port the test is skipped rather than failed.
  if (!vars.count("OLVARN_PG_PORT")) GTEST_SKIP() << "no PostgreSQL test server (scripts/pg-test-server start)";
  std::string password;
  // Only the first whitespace-delimited token of the password file is used.
  std::ifstream(vars["OLVARN_PG_PASSWORD_FILE"]) >> password;
  const std::vector<String> names = RegisteredMiddlewares();
  // Registers the PostgreSQL middleware only when "PGSQL" is not already registered, for example
  // by an earlier test in the same process.
  if (std::find(names.begin(), names.end(), u"PGSQL") == names.end()) RegisterPostgreSQLMiddleware();
  RegisterP2PProxyMiddleware();
  const std::string folder = testsupport::ProcessSubFolder("proxy-pg");
  const std::string aliases = folder + "SDBAliases.ini";
  {
    std::ofstream f(aliases, std::ios::binary);
    // Defines two aliases. PGBASE goes straight to the server. P2PPG uses the P2PProxy middleware
    // and names PGBASE in DBParams.
    f << "[PGBASE]\r\nMIDDLEWARE=pgSQL\r\nSERVER=" << vars["OLVARN_PG_HOST"] << "\r\nPORT=" << vars["OLVARN_PG_PORT"]
      << "\r\nDATABASE=" << vars["OLVARN_PG_DATABASE"] << "\r\nUSER_NAME=" << vars["OLVARN_PG_USER"]
      << "\r\nPASSWORD=" << password << "\r\n"
      << "[P2PPG]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.1\r\nDBParams=PGBASE\r\n";
  }
  ::chmod(aliases.c_str(), 0600);
  LoadSDBAliases(UTF8ToString(aliases));
  TSDBProxyServerOptions options;
  // Only a peer identified as CLIENT is accepted, and the client pipe end created below carries
  // that name.
  options.AllowedPeers = {u"CLIENT"};
  SetSDBProxyServerOptions(options);
  std::vector<std::shared_ptr<testsupport::TSDBProxyPipeEnd>> ends;
  std::mutex endsLock;
  // Each proxy connection gets an in-process pipe pair in place of a network link. Both ends are
  // kept under the lock so the test can terminate them at the end.
  SetSDBProxyConnector([&](const TSDBProxyTarget&) -> std::shared_ptr<ISDBProxyLink> {
    auto [c, s] = testsupport::TSDBProxyPipeEnd::Create({u"client", u"CLIENT"}, {u"server", u"SERVER"});
    std::lock_guard<std::mutex> g(endsLock);
    ends.push_back(c);
    ends.push_back(s);
    return c;
  });
  // The process id in the table name keeps concurrent runs against the same server apart.
  const String table = u"proxy_t" + IntToStr(::getpid());
  TSDBConnexion* direct = SDBAliasConnexion(u"PGBASE");
  TSDBConnexion* proxy = SDBAliasConnexion(u"P2PPG");
  direct->Open();
  proxy->Open();
  EXPECT_EQ(proxy->DBEngine(), dbPostgreSQL);
  auto exec = [](TSDBConnexion* cx, const String& sql) {
    TSDBQuery q;
    q.SetConnexion(cx);
    q.Lock();
    q.SetSQLText(sql);
    q.ExecSQL();
    q.UnLock();
  };
  exec(proxy, u"create table " + table +
                  u" (id integer, name varchar(40), big bigint, f double precision, d timestamp, b bytea, "
                  u"c numeric(18,4))");
  proxy->StartTransaction();
  {
    TSDBQuery q;
    q.SetConnexion(proxy);
    q.Lock();
    q.SetSQLText(u"insert into " + table + u" values (:id, :name, :big, :f, :d, :b, :c)");
    q.ParamByName(u"id").SetAsInteger(1);
    // The text includes accented letters and a character outside the Basic Multilingual Plane,
    // which takes a surrogate pair in UTF-16.
    q.ParamByName(u"name").SetAsString(u"\u00E9t\u00E9 \U0001F600");
    q.ParamByName(u"big").SetAsInt64(int64_t(1) << 40);
    q.ParamByName(u"f").SetAsFloat(2.5);
    q.ParamByName(u"d").SetAsDateTime(46000.5);
    q.ParamByName(u"b").SetAsBlob(RawByteString("\x00\x01\xFF", 3));
    q.ParamByName(u"c").SetAsCurrency(Currency::FromRaw(123456));
    q.ExecSQL();
    q.ParamByName(u"id").SetAsInteger(2);
    // The second row sets only id and leaves every other column null, so nulls of each type cross
    // the link.
    for (const char16_t* p : {u"name", u"big", u"f", u"d", u"b", u"c"}) q.ParamByName(p).SetNull();
    q.ExecSQL();
    q.UnLock();
  }
  proxy->Commit();
  auto read = [&](TSDBConnexion* cx) {
    TSDBQuery q;
    q.SetConnexion(cx);
    // Each field becomes name:type=value, with blobs shown as their byte count and nulls as
    // "<null>".
    q.LockOpen(u"select * from " + table + u" order by id");
    std::vector<String> out;
    for (; !q.Eof(); q.Next())
      for (int32_t i = 0; i < q.FieldsCount(); ++i) {
        TSDBField* f = q.FieldByIndex(i);
        String v = f->IsNull() ? String(u"<null>")
                   : f->DataType() == SDBftBlob ? IntToStr(static_cast<int64_t>(f->AsBlobData().size()))
                                                : f->AsString();
        out.push_back(f->FieldName() + u":" + IntToStr(f->DataType()) + u"=" + v);
      }
    q.CloseUnLock();
    return out;
  };
  const std::vector<String> expected = read(direct);
  // Two rows of seven columns give 14 entries.
  EXPECT_EQ(expected.size(), 14u);
  // Through the proxy, names, types and values must match the direct driver exactly.
  EXPECT_EQ(read(proxy), expected);
  exec(direct, u"drop table " + table);
  FreeSDBAliases();
  // Terminating the pipe ends closes the proxy server's connections, and the wait confirms their
  // count drops to zero.
  for (auto& e : ends) e->Terminate();
  EXPECT_TRUE(testing_support::WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  // Clears the connector so later tests in the process do not get pipe links.
  SetSDBProxyConnector({});
}

}  // namespace
}  // namespace olvarn
