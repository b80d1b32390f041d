// The "P2PProxy" middleware end to end: an alias of SDBAliases.ini reaching
// a Firebird database through a proxy server on the other end of a link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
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
    // The flag is static because SetUp runs before every test while the middleware needs
    // registering only once per process.
    static bool registered = false;
    if (!registered) {
      RegisterP2PProxyMiddleware();
      registered = true;
    }
    Engine.NewConnexion();  // registers the Firebird driver, creates the database
    Folder = testsupport::ProcessSubFolder("proxy");
    // Starts each test with only the three base aliases; a test that needs another alias calls
    // WriteAliases again with its text.
    WriteAliases({});
    TSDBProxyServerOptions options;
    options.AllowedPeers = {kClientKey};
    options.MaintenanceFile = UTF8ToString(Folder + "criticalstop.txt");
    SetSDBProxyServerOptions(options);
    SetSDBProxyConnector([this](const TSDBProxyTarget& target) -> std::shared_ptr<ISDBProxyLink> {
      if (target.Server != u"127.0.0.1:3562") return nullptr;
      auto [client, server] = TSDBProxyPipeEnd::Create({u"client-pc", ClientKey}, {u"server", u"SERVERHASH"});
      std::lock_guard<std::mutex> g(PipesLock);
      // Both ends are kept so TearDown can end every link and wait for it, and so tests can reach
      // the server end through LastServerEnd.
      Pipes.push_back({client, server});
      return client;
    });
    // "recreate" empties T for each test; its seven columns give one of each field kind the proxy
    // carries, which EveryFieldKindMatchesTheDirectDriver compares.
    Exec(u"recreate table T (ID integer not null primary key, NAME varchar(40), BIG bigint, "
         u"F double precision, D timestamp, B blob sub_type 0, C numeric(18,4))");
  }

  void TearDown() override {
    // Aliases are freed first, before their links are ended under them.
    FreeSDBAliases();
    {
      std::lock_guard<std::mutex> g(PipesLock);
      // Only client ends are terminated; the wait below still requires both ends of each pipe to
      // finish.
      for (auto& p : Pipes) p.first->Terminate();
    }
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(PipesLock);
      for (auto& p : Pipes)
        if (!p.first->Finished() || !p.second->Finished()) return false;
      return true;
    }));
    // Waiting for zero live server connections keeps one test's connections from leaking into the
    // counts of the next.
    EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
    SetSDBProxyConnector({});
    SetSDBProxyTraceLog(nullptr);
  }

  void WriteAliases(const std::string& extra) {
    AliasFile = Folder + "SDBAliases.ini";
    // Binary mode keeps the "\r\n" line ends exactly as written.
    std::ofstream out(AliasFile, std::ios::binary | std::ios::trunc);
    out << "[FBLOCAL]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << Engine.DatabasePath() << "\r\nUSER_NAME=SYSDBA\r\n"
        << "[P2PFB]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.1\r\nDBParams=FBLOCAL\r\n"
        << "[P2PNOWHERE]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.2\r\nDBParams=FBLOCAL\r\n"
        << extra;
    out.close();
    // Freed before loading so connexions of the previous alias set do not stay in use.
    FreeSDBAliases();
    LoadSDBAliases(UTF8ToString(AliasFile));
  }

  // Runs a statement on a fresh direct connexion, never through the proxy, as SetUp does for the
  // table definition.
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

  // Returns the connexion of any alias, by default the proxied P2PFB, opening it on first use;
  // later calls get the same opened connexion.
  TSDBConnexion& Proxy(const char16_t* alias = u"P2PFB") {
    TSDBConnexion* cx = SDBAliasConnexion(alias);
    EXPECT_NE(cx, nullptr);
    if (!cx->Opened()) cx->Open();
    return *cx;
  }

  void AllowForwarding() {
    // Starts from the current options so the allow list and maintenance file set in SetUp are
    // kept.
    TSDBProxyServerOptions options = SDBProxyServerOptions();
    options.Forwarding = true;
    SetSDBProxyServerOptions(options);
  }
  // A whole parameter list of the database, with a password, sent as it is.
  String ForwardedParams(const String& password) {
    // The inner parameter list is quoted so its commas stay inside the DBParams value; the
    // password lets tests check that it never shows in messages or traces.
    return u"P2PServer=127.0.0.1,\"DBParams=MIDDLEWARE=FDB,SERVER_NAME=" + UTF8ToString(Engine.DatabasePath()) +
           u",USER_NAME=SYSDBA,PASSWORD=" + password + u"\"";
  }

  std::shared_ptr<TSDBProxyPipeEnd> LastServerEnd() {
    std::lock_guard<std::mutex> g(PipesLock);
    // The server end of the most recently created link, the one the last open used; nullptr before
    // any.
    return Pipes.empty() ? nullptr : Pipes.back().second;
  }

  testsupport::TFirebirdEngine Engine{"proxy.fdb"};
  std::string Folder, AliasFile;
  String ClientKey = kClientKey;
  std::mutex PipesLock;
  // Every link pair the connector or a test created, guarded by PipesLock since the connector and
  // the tests both touch it.
  std::vector<std::pair<std::shared_ptr<TSDBProxyPipeEnd>, std::shared_ptr<TSDBProxyPipeEnd>>> Pipes;
};

// Two hex digits per byte, so "\x00\x01\xFF" gives "0001FF"; blobs compare as text this way.
String BytesText(const RawByteString& b) {
  String out;
  for (unsigned char c : b) out += IntToHex(c, 2);
  return out;
}

// Inserts rows id to id+rows-1 with the same value in every column but ID and NAME, reusing one
// statement and rebinding its parameters for each row.
void Insert(TSDBConnexion& cx, int id, int rows = 1) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  q.SetSQLText(u"insert into T (ID, NAME, BIG, F, D, B, C) values (:ID, :NAME, :BIG, :F, :D, :B, :C)");
  for (int i = 0; i < rows; ++i) {
    q.ParamByName(u"ID").SetAsInteger(id + i);
    q.ParamByName(u"NAME").SetAsString(u"n\u00E9" + IntToStr(id + i));
    // 2^40 does not fit 32 bits, so BIG checks that 64-bit values survive the link.
    q.ParamByName(u"BIG").SetAsInt64(int64_t(1) << 40);
    q.ParamByName(u"F").SetAsFloat(2.5);
    q.ParamByName(u"D").SetAsDateTime(46000.5);
    q.ParamByName(u"B").SetAsBlob(RawByteString("\x00\x01\xFF", 3));
    // Raw 123456 is 12.3456, four decimal places, as FieldConversions shows.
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
    // Row 2 sets only ID, so its six other columns check that nulls travel as nulls.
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
        // Each field is compared as name, type code and value text, so a differing type code fails
        // even when the values print alike.
        String v = f->IsNull() ? u"<null>" : f->DataType() == SDBftBlob ? BytesText(f->AsBlobData()) : f->AsString();
        out.push_back(f->FieldName() + u":" + IntToStr(f->DataType()) + u"=" + v);
      }
      q.Next();
    }
    q.CloseUnLock();
    return out;
  };
  const std::vector<String> expected = read(direct);
  // 14 is two rows of seven columns.
  ASSERT_EQ(expected.size(), 14u);
  EXPECT_EQ(read(Proxy()), expected);
}

// Turns SQL lines into a string list's comma text, the form these tests hand to
// TSDBP2PQuery::SetSQL.
String StringsCommaText(const String& text) {
  TXStringList lines;
  lines.SetText(text);
  return lines.CommaText();
}

int CountRows(TSDBConnexion& cx, const String& sql) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.LockOpen(sql);
  int n = 0;
  while (!q.Eof()) {
    ++n;
    q.Next();
  }
  q.CloseUnLock();
  return n;
}

// Returns the class name and message of a raised Exception, or "no error", so tests can match
// parts of the text; exceptions of other types pass through.
String ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.ClassName() + u": " + e.Message();
  }
  return u"no error";
}

bool Holds(const String& text, const char16_t* part) { return text.find(part) != String::npos; }

TEST_F(SDBProxy, TransactionCommitsAndRollsBack) {
  TSDBConnexion& cx = Proxy();
  TSDBConnexion& direct = Proxy(u"FBLOCAL");
  cx.StartTransaction();
  Insert(cx, 10, 3);
  cx.Rollback();
  // The rollback leaves none of IDs 10 to 12, as seen by the direct connexion.
  EXPECT_EQ(CountRows(direct, u"select ID from T"), 0);
  cx.StartTransaction();
  Insert(cx, 20, 2);
  cx.Commit();
  // Only IDs 20 and 21 are committed.
  EXPECT_EQ(CountRows(direct, u"select ID from T"), 2);
  // A transaction with no statement commits without waiting.
  cx.StartTransaction();
  cx.Commit();
  // The count goes through the proxy itself, showing the connection still serves queries after the
  // empty transaction.
  EXPECT_EQ(CountRows(cx, u"select ID from T where ID >= 20"), 2);
}

TEST_F(SDBProxy, AsyncStatementFailureRefusesTheCommit) {
  TSDBConnexion& direct = Proxy(u"FBLOCAL");
  // A bare TSDBP2PConnection rather than the alias facade, so inside its transaction statements
  // are sent without waiting for their results.
  TSDBP2PConnection c;
  c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
  c.Open();
  c.StartTransaction(tmNormal);
  auto exec = [&](const String& sql) {
    TSDBP2PQuery q;
    q.SetConnexion(&c);
    q.SetSQL(StringsCommaText(sql));
    int32_t tx = 0;
    q.ExecSQL(tx);  // inside a transaction: returns without waiting
  };
  exec(u"insert into T (ID) values (1)");
  exec(u"insert into T (ID) values (1)");  // duplicate key, fails on the server
  // The statement's error is raised by the commit (or by the close after it,
  // whichever comes when the error has arrived), and nothing is committed.
  const String error = ErrorOf([&] { c.Commit(); }) + ErrorOf([&] { c.Close(); });
  EXPECT_TRUE(Holds(error, u"ESDBP2PRemoteException")) << StringToUTF8(error);
  EXPECT_TRUE(Holds(error, u"PRIMARY or UNIQUE KEY")) << StringToUTF8(error);
  // Closed only if the failed commit or close left it connected.
  if (c.Connected()) c.Close();
  EXPECT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  // Not even the first insert, which succeeded, is committed.
  EXPECT_EQ(CountRows(direct, u"select ID from T"), 0);
}

TEST_F(SDBProxy, DroppedLinkRaisesLostConnexionAndTheFacadeRecovers) {
  AllowForwarding();
  TSDBP2PConnection c;
  c.SetParams(ForwardedParams(u"secret"));
  c.Open();
  // One round trip proves the forwarded open worked before the link is cut.
  EXPECT_EQ(c.DBEngine(), dbFireBird);
  // Ending the server end makes the link drop as seen from the client.
  LastServerEnd()->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  try {
    c.TableNames(false);
    FAIL() << "no error";
  } catch (const stdsdb::ESDBLostConnexion& e) {
    // The message names the server with its port but never the forwarded password.
    EXPECT_TRUE(Holds(e.Message(), u"P2P Connection Lost.")) << StringToUTF8(e.Message());
    EXPECT_TRUE(Holds(e.Message(), u"P2PServer=127.0.0.1:3562"));
    EXPECT_FALSE(Holds(e.Message(), u"secret"));
  }
  // The broken connexion is closed before the object goes away.
  c.CloseBrokenConnexion();

  // Through the facade the lost link is replaced and the statement run once more.
  TSDBConnexion& cx = Proxy();
  Insert(cx, 1);
  // The link is cut again after the insert; the count still succeeding shows the facade opened a
  // new link through the connector and reran the query.
  LastServerEnd()->Terminate();
  EXPECT_EQ(CountRows(cx, u"select ID from T"), 1);
}

TEST_F(SDBProxy, PeerOutsideTheAllowListIsRefused) {
  // Changed before any open, so the connector's new pipe presents a key missing from the allow
  // list.
  ClientKey = u"SOMEONEELSE";
  AllowForwarding();
  // Credentials of its own admit nobody, neither to an alias nor forwarded.
  for (const String& params : {String(u"P2PServer=127.0.0.1,DBParams=FBLOCAL"),
                               String(u"P2PServer=127.0.0.1,DBParams=FBLOCAL,USER_NAME=SYSDBA,PASSWORD=any"),
                               ForwardedParams(u"any")}) {
    TSDBP2PConnection c;
    c.SetParams(params);
    EXPECT_TRUE(Holds(ErrorOf([&] { c.Open(); }), u"P2P peer not allowed")) << StringToUTF8(params);
    EXPECT_FALSE(c.Connected());
  }
}

// The embedded engine checks no password: credentials a peer brings for such
// an alias would open it whatever they are, so they are refused.
TEST_F(SDBProxy, OwnCredentialsAreRefusedWhereTheDatabaseChecksNone) {
  // A user and password, a password alone and a user alone all count as credentials of the peer's
  // own.
  for (const char16_t* own : {u",USER_NAME=SYSDBA,PASSWORD=any", u",PASSWORD=any", u",USER_NAME=OTHER"}) {
    TSDBP2PConnection c;
    c.SetParams(String(u"P2PServer=127.0.0.1,DBParams=FBLOCAL") + own);
    EXPECT_TRUE(Holds(ErrorOf([&] { c.Open(); }),
                      u"Own credentials refused for alias \"FBLOCAL\": its database checks no credentials"))
        << StringToUTF8(own);
  }
  // The same alias without credentials opens.
  TSDBP2PConnection plain;
  plain.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
  plain.Open();
  EXPECT_EQ(plain.DBEngine(), dbFireBird);
  plain.Close();
}

// The error a refused open's server still sends for its last round trip comes
// on a link that is gone: it is not raised by the connection's next call.
TEST_F(SDBProxy, RepliesOfAnEarlierLinkAreDropped) {
  TSDBP2PConnection c;
  auto [client, server] = TSDBProxyPipeEnd::Create({u"client-pc", ClientKey}, {u"server", u"SERVERHASH"});
  TPOSDBReply late;
  // ConnexionID carries the address of the client connection object, so this late reply is
  // addressed to c while coming on a link c never opened.
  late.ConnexionID = static_cast<int64_t>(reinterpret_cast<intptr_t>(&c));
  late.Reply = "Exception";
  late.Data = "ESDBP2PException, SDB not connected.\n";
  ExecuteSDBReply(*client, late);
  // Neither raises: the late exception must not be kept for c's next call.
  EXPECT_NO_THROW(EXPECT_FALSE(c.Connected()));
  client->Terminate();
  server->Terminate();
}

TEST_F(SDBProxy, ParameterListsNeedForwarding) {
  TSDBP2PConnection c;
  // A full parameter list instead of an alias name, refused while Forwarding is off.
  c.SetParams(u"P2PServer=127.0.0.1,\"DBParams=MIDDLEWARE=FDB,SERVER_NAME=" + UTF8ToString(Engine.DatabasePath()) +
              u",USER_NAME=SYSDBA\"");
  EXPECT_TRUE(Holds(ErrorOf([&] { c.Open(); }), u"P2P Via Forwarding not allowed"));
  TSDBProxyServerOptions options = SDBProxyServerOptions();
  options.Forwarding = true;
  SetSDBProxyServerOptions(options);
  // The same object opens once Forwarding is on: the earlier refusal left it reusable.
  c.Open();
  EXPECT_EQ(c.DBEngine(), dbFireBird);
  c.Close();
  // Unknown server and unknown alias.
  TSDBP2PConnection far;
  far.SetParams(u"P2PServer=127.0.0.2,DBParams=FBLOCAL");
  // The connector returns nullptr for this server, which gives the connect error.
  EXPECT_TRUE(Holds(ErrorOf([&] { far.Open(); }), u"Unable to connect \"127.0.0.2:3562\""));
  TSDBP2PConnection unknown;
  unknown.SetParams(u"P2PServer=127.0.0.1,DBParams=NOSUCHALIAS");
  EXPECT_TRUE(Holds(ErrorOf([&] { unknown.Open(); }), u"Unknown SDB alias name \"NOSUCHALIAS\""));
}

TEST_F(SDBProxy, LargeResultStreamsInChunksAndRowLimit) {
  TSDBConnexion& direct = Proxy(u"FBLOCAL");
  {
    TSDBQuery q;
    q.SetConnexion(&direct);
    direct.StartTransaction();
    q.Lock();
    q.SetSQLText(u"insert into T (ID, NAME) values (:ID, :NAME)");
    // 1000 rows, IDs 0 to 999, with 40-letter names cycling through a to z, in one transaction.
    for (int i = 0; i < 1000; ++i) {
      q.ParamByName(u"ID").SetAsInteger(i);
      q.ParamByName(u"NAME").SetAsString(String(40, u'a' + i % 26));
      q.ExecSQL();
    }
    q.UnLock();
    direct.Commit();
  }
  TSDBConnexion& cx = Proxy();
  EXPECT_EQ(CountRows(cx, u"select ID from T"), 1000);
  auto server = LastServerEnd();
  // Recording starts here so only the replies to the join below are counted.
  server->Record = true;
  // about 550 KiB of rows (91 bytes each): one open reply and two or three more chunks
  EXPECT_EQ(CountRows(cx, u"select a.NAME, b.NAME, a.ID from T a join T b on b.ID < 6"), 6000);
  int opens = 0, chunks = 0;
  for (const auto& [kind, bytes] : server->Sent()) {
    TPOSDBReply r = DecodeReply(bytes);
    opens += r.Reply == "OpenQuery";
    chunks += r.Reply == "QueryData";
  }
  EXPECT_EQ(opens, 1);
  EXPECT_GE(chunks, 2);
  EXPECT_LE(chunks, 3);
  // A row limit of 10.
  TSDBQuery q;
  q.SetConnexion(&cx);
  // The row limit is counted on the server, FMaxRowCount against FRowsSent, so only 10 rows come
  // back.
  q.MaxRowCount = 10;
  q.LockOpen(u"select ID from T order by ID");
  int n = 0;
  while (!q.Eof()) {
    ++n;
    q.Next();
  }
  q.CloseUnLock();
  EXPECT_EQ(n, 10);
  // A query closed before its end stops the stream; the link stays usable.
  TSDBQuery early;
  early.SetConnexion(&cx);
  // 8000 rows, of which one is read before closing.
  early.LockOpen(u"select a.NAME from T a join T b on b.ID < 8");
  early.Next();
  early.CloseUnLock();
  // IDs 0 to 4: the next query on the link gets its own rows, not leftovers of the stopped stream.
  EXPECT_EQ(CountRows(cx, u"select ID from T where ID < 5"), 5);
}

TEST_F(SDBProxy, RemoteErrorCarriesClassMessageNameAndStatement) {
  TSDBConnexion& cx = Proxy();
  TSDBQuery q;
  q.SetConnexion(&cx);
  // The query's name prefixes the remote message, as "Q1: ".
  q.Name = u"Q1";
  const String error = ErrorOf([&] { q.LockOpen(u"select * from NO_SUCH_TABLE"); });
  EXPECT_TRUE(Holds(error, u"Q1: ")) << StringToUTF8(error);
  EXPECT_TRUE(Holds(error, u"<<select * from NO_SUCH_TABLE")) << StringToUTF8(error);
  // The error must come as an ordinary remote exception, not a crash report.
  EXPECT_FALSE(Holds(error, u"\"Application\"")) << StringToUTF8(error);  // no crash report
  // The connection goes on.
  EXPECT_EQ(CountRows(cx, u"select ID from T"), 0);
}

TEST_F(SDBProxy, MaintenanceFileStopsNewOpens) {
  // The file's text is the reason shown to the client.
  std::ofstream(Folder + "criticalstop.txt") << "back at noon";
  // Retried until the refusal with the file's text shows, in case the server does not see the new
  // file at once.
  EXPECT_TRUE(WaitUntil([&] {
    TSDBP2PConnection c;
    c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
    return Holds(ErrorOf([&] { c.Open(); }), u"maintenance en cours :\r\nback at noon");
  }));
  ::unlink((Folder + "criticalstop.txt").c_str());
  EXPECT_TRUE(WaitUntil([&] {
    TSDBP2PConnection c;
    c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
    return ErrorOf([&] { c.Open(); c.Close(); }) == u"no error";
  }));
}

TEST_F(SDBProxy, TraceWritesMaskedOneLineEntries) {
  TLogRotate log;
  log.FileName = Folder + "trace.log";
  log.Open();
  // Installed before the open so every request of the connection is traced.
  SetSDBProxyTraceLog(&log);
  {
    TSDBP2PConnection c;
    AllowForwarding();
    c.SetParams(ForwardedParams(u"s3cr3t"));
    c.Open();
    c.StartTransaction(tmNormal);
    TSDBP2PQuery q;
    q.SetConnexion(&c);
    q.DebugSynchMode = true;
    q.SetSQL(StringsCommaText(u"insert into T (ID, NAME)\r\nvalues (:ID,\r\n:NAME)"));
    q.ParamByName(u"ID").SetAsInteger(7);
    q.ParamByName(u"NAME").SetAsString(u"x");
    int32_t tx = 0;
    q.ExecSQL(tx);
    c.Commit();
    c.Close();
  }
  ASSERT_TRUE(WaitUntil([] { return SDBProxyServerConnectionCount() == 0; }));
  SetSDBProxyTraceLog(nullptr);
  log.Close();
  std::ifstream in(log.FileName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  // The forwarded password never reaches the trace.
  EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
  EXPECT_NE(t.find("C ,["), std::string::npos) << t;
  EXPECT_NE(t.find(", From: client-pc, Open :FDB  "), std::string::npos) << t;
  EXPECT_NE(t.find(", transaction: "), std::string::npos) << t;
  EXPECT_NE(t.find("StartTransaction\r\n"), std::string::npos) << t;
  // Each entry keeps to one line: every line break of the statement becomes two spaces, and the
  // parameters follow as name=value pairs.
  EXPECT_NE(t.find("\"Exec :insert into T (ID, NAME)  values (:ID,  :NAME)  \", ID=7,NAME=x\r\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find(", Close\r\n"), std::string::npos) << t;
  struct stat st {};
  ASSERT_EQ(::stat(log.FileName.c_str(), &st), 0);
  // The trace file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SDBProxy, VaccineRefusesProbesOutsideQuotes) {
  TSDBP2PConnection c;
  c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
  c.Open();
  // A "$" inside quotes passes.
  c.CheckSQLVaccine(u"select RDB$RELATION_NAME from RDB$RELATIONS where X = '$'");
  c.CheckSQLVaccine(u" select $1");
  // A "$" probe outside quotes in an ordinary statement is refused as a syntax error.
  EXPECT_TRUE(Holds(ErrorOf([&] { c.CheckSQLVaccine(u"select $1 from T"); }), u"SQL Syntax Error"));
  c.Close();
}

TEST(SDBProxyQuery, SetSQLFindsParameters) {
  struct Case {
    const char16_t* sql;
    std::vector<String> params;
  } cases[] = {
      {u"select * from T where A=:A and B = :b", {u"A", u"b"}},
      {u"select ':x', [a:y] from T where C=:c and D=:C", {u"c"}},
      {u"select ::name, :name from T", {u"name"}},
      {u"update T set A=:A*2,B=(:B)", {u"A", u"B"}},
  };
  for (const Case& c : cases) {
    TSDBP2PQuery q;
    q.SetSQL(StringsCommaText(c.sql));
    std::vector<String> got;
    for (int32_t i = 0; i < q.ParamCount(); ++i) got.push_back(q.ParamByIndex(i)->ParamName());
    EXPECT_EQ(got, c.params) << StringToUTF8(c.sql);
  }
}

TEST(SDBProxyQuery, FieldConversions) {
  auto field = [](TSDBFieldType type, const RawByteString& bytes) {
    // Builds a field of the given kind in the Unicode field format and fills it from the given
    // bytes.
    auto f = NewSDBP2PField(u"F", type, sdbffUnicode);
    TReadOnlyStream s(bytes);
    f->ReadFromStream(s);
    return f;
  };
  // A zero byte followed by the 8 bytes of the value in memory order, the layout these cases feed
  // ReadFromStream.
  auto i64 = [](int64_t v) { return RawByteString(1, '\0') + RawByteString(reinterpret_cast<char*>(&v), 8); };
  // 2^31 is one above the largest 32-bit integer, so it must raise instead of wrapping.
  EXPECT_THROW(field(SDBftInt64, i64(2147483648LL))->AsInteger(), stdsdb::ESDBException);
  EXPECT_EQ(field(SDBftInt64, i64(-2147483648LL))->AsInteger(), INT32_MIN);
  // A first byte of 1 makes the field null; AsInteger of a null field gives 0.
  auto nullInt = field(SDBftInteger, RawByteString(1, '\1'));
  EXPECT_TRUE(nullInt->IsNull());
  EXPECT_EQ(nullInt->AsInteger(), 0);
  double half = 2.5;
  // The float 2.5 comes back as the integer 2.
  EXPECT_EQ(field(SDBftFloat, RawByteString(1, '\0') + RawByteString(reinterpret_cast<char*>(&half), 8))->AsInteger(), 2);
  // Raw currency 123456 prints with four decimal places as 12.3456.
  EXPECT_EQ(field(SDBftCurrency, i64(123456))->AsString(), u"12.3456");
  EXPECT_EQ(field(SDBftString, RawByteString("\x03\x02hi", 4))->AsString(), u"hi");

  // One class per kind code of the header, in the order of the codes; a code
  // that cannot be read is a string.
  const char16_t* classes[] = {u"TSDBP2PUnknownField", u"TSDBP2PStringField",   u"TSDBP2PIntegerField",
                               u"TSDBP2PFloatField",   u"TSDBP2PDateTimeField", u"TSDBP2PBlobField",
                               u"TSDBP2PCurrencyField", u"TSDBP2PInt64Field"};
  // Each field is a name=code pair; code 9, unknown to the reader, is the ninth field.
  auto header = ReadFieldHeader("U=0,S=1,I=2,F=3,D=4,B=5,C=6,L=7,X=9", sdbffUnicode);
  ASSERT_EQ(header.size(), 9u);
  // Codes 0 to 7 each map to their own class and to a DataType equal to the code.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(header[i]->ClassName(), classes[i]);
    EXPECT_EQ(int(header[i]->DataType()), int(i));
  }
  EXPECT_EQ(header[8]->ClassName(), u"TSDBP2PStringField");
  EXPECT_EQ(header[8]->FieldName(), u"X");
  // An unknown kind's text is always ANSI, a string's follows the format.
  EXPECT_EQ(field(SDBftUnknown, RawByteString("\0\2\0\0\0hi", 7))->AsString(), u"hi");

  // Values a server may send that do not fit the type asked for raise the
  // conversion error, never a wrapped or undefined number.
  auto f64 = [](double v) { return RawByteString(1, '\0') + RawByteString(reinterpret_cast<char*>(&v), 8); };
  struct Case {
    const char* what;
    TSDBFieldType type;
    RawByteString bytes;
    int conversion;  // 0 AsInt64, 1 AsInteger, 2 AsCurrency
  } outOfRange[] = {
      {"float above 2^63", SDBftFloat, f64(1e300), 0},
      {"float 2^63", SDBftFloat, f64(9223372036854775808.0), 0},
      {"not a number", SDBftFloat, f64(std::nan("")), 0},
      {"date far away", SDBftDateTime, f64(-1e19), 0},
      {"float above 2^31", SDBftFloat, f64(3e9), 1},
      {"currency above 2^31 units", SDBftCurrency, i64(int64_t(3e9) * 10000), 1},
      {"int64 times 10000", SDBftInt64, i64(INT64_MAX), 2},
      {"int64 just above the currency range", SDBftInt64, i64(922337203685478LL), 2},
      {"float above the currency range", SDBftFloat, f64(1e15), 2},
  };
  // Every case must raise EConvertError, or EOverflow when the source is a float; no value may be
  // returned.
  for (const Case& c : outOfRange) {
    auto f = field(c.type, c.bytes);
    try {
      if (c.conversion == 0) f->AsInt64();
      if (c.conversion == 1) f->AsInteger();
      if (c.conversion == 2) f->AsCurrency();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EConvertError&) {
    } catch (const EOverflow&) {
      EXPECT_EQ(c.type, SDBftFloat) << c.what;
    }
  }
  // Large values that fit convert exactly.
  EXPECT_EQ(field(SDBftInt64, i64(922337203685477LL))->AsCurrency().Value, 9223372036854770000LL);
  // -2^63 is exactly representable as a double and is the smallest int64.
  EXPECT_EQ(field(SDBftFloat, f64(-9223372036854775808.0))->AsInt64(), INT64_MIN);
  // INT64_MAX raw is 922337203685477.5807 units, giving 922337203685478.
  EXPECT_EQ(field(SDBftCurrency, i64(INT64_MAX))->AsInt64(), 922337203685478LL);
  // Raw -25000 is -2.5 units, which gives -2.
  EXPECT_EQ(field(SDBftCurrency, i64(-25000))->AsInt64(), -2);
  // Raw 12345678901234565 is 1234567890123.4565 units, which gives 1234567890123.
  EXPECT_EQ(field(SDBftCurrency, i64(12345678901234565LL))->AsInt64(), 1234567890123LL);
}

// Drives the server with raw OpenDB requests on one pipe, all with ConnexionID 1: each refusal
// must leave that id free for the next open.
TEST_F(SDBProxy, FailedOpenLeavesTheLinkFreeToOpenAgain) {
  auto [client, server] = TSDBProxyPipeEnd::Create({u"client-pc", ClientKey}, {u"server", u"SERVERHASH"});
  {
    std::lock_guard<std::mutex> g(PipesLock);
    Pipes.push_back({client, server});
  }
  server->Record = true;
  auto replyOf = [&](size_t index) -> std::optional<TPOSDBReply> {
    auto sent = server->Sent();
    if (sent.size() <= index) return std::nullopt;
    return DecodeReply(sent[index].second);
  };
  struct Case {
    const char* data;
    const char* reply;
    const char16_t* text;
  } cases[] = {
      {"v3.01FBLOCAL", "Exception", u"Incompatible P2PProxy version."},
      {"v3.00", "Exception", u"Empty params"},
      {"v3.00NOSUCH", "Exception", u"Unknown SDB alias name \"NOSUCH\""},
      {"v3.00FBLOCAL", "OpenDB", u"v3.00"},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    TPOSDBRequest open;
    open.ConnexionID = 1;
    open.Request = "OpenDB";
    open.Data = c.data;
    ASSERT_TRUE(client->SendRequest(open));
    // Each request adds one reply, so the reply at position index belongs to this case.
    ASSERT_TRUE(WaitUntil([&] { return replyOf(index).has_value(); })) << c.data;
    TPOSDBReply r = *replyOf(index++);
    EXPECT_EQ(r.Reply, c.reply) << c.data;
    EXPECT_TRUE(Holds(UTF8ToString(r.Data), c.text)) << r.Data;
  }
}

TEST_F(SDBProxy, AStaleReplyNeverAnswersAnotherRequest) {
  TSDBP2PConnection c;
  c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL");
  c.Open();
  TPOSDBReply stale;
  stale.ConnexionID = static_cast<int64_t>(reinterpret_cast<intptr_t>(&c));
  // A reply for c with a QueryIter chosen to match none of the requests c sends next, delivered on
  // c's link.
  stale.QueryIter = 0x7FFFFFFF;
  stale.Reply = "DBLocationString";
  stale.Data = "stale";
  ExecuteSDBReply(*LastServerEnd(), stale);
  // DBLocationString must wait for its own reply rather than take the stale one.
  EXPECT_NE(c.DBLocationString(), u"stale");
  c.Close();
}

void ExecNoWait(TSDBP2PConnection& c, const String& sql) {
  TSDBP2PQuery q;
  q.SetConnexion(&c);
  q.SetSQL(StringsCommaText(sql));
  int32_t tx = 0;
  q.ExecSQL(tx);
}

// Replaces the allow list with the one peer given, besides setting the protocol version.
void SetProtocolVersion(const char16_t* version, const String& allowedPeer) {
  TSDBProxyServerOptions options = SDBProxyServerOptions();
  options.ProtocolVersion = version;
  options.AllowedPeers = {allowedPeer};
  SetSDBProxyServerOptions(options);
}

TEST_F(SDBProxy, SavePointsOfTheNewerProtocol) {
  SetProtocolVersion(u"v3.10", ClientKey);
  TSDBConnexion& direct = Proxy(u"FBLOCAL");
  TSDBP2PConnection c;
  // ServerVersion=3.10 makes the client ask for protocol v3.10.
  c.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL,ServerVersion=3.10");
  c.Open();
  EXPECT_EQ(c.ServerVersion(), u"v3.10");
  // Raised by the client before any request: a plain ESDBP2PException, not a remote one.
  EXPECT_EQ(ErrorOf([&] { c.RollbackToSavePoint(u"SP"); }), u"ESDBP2PException: Not in transaction");
  c.StartTransaction(tmSerializable);  // not an Oracle engine: a normal transaction
  ExecNoWait(c, u"insert into T (ID) values (1)");
  const String first = c.SavePoint();
  ExecNoWait(c, u"insert into T (ID) values (2)");
  // Undoes row 2 only.
  c.RollbackToSavePoint(first);
  const String second = c.SavePoint();
  ExecNoWait(c, u"insert into T (ID) values (3)");
  c.ReleaseSavePoint(second);
  // A savepoint already released is the server's error.
  EXPECT_TRUE(Holds(ErrorOf([&] { c.RollbackToSavePoint(second); }), u"ESDBP2PRemoteException"));
  c.Commit();
  c.Close();
  EXPECT_EQ(CountRows(direct, u"select ID from T where ID in (1, 3)"), 2);
  // Rows 1 and 3, kept by the savepoints, are the only rows.
  EXPECT_EQ(CountRows(direct, u"select ID from T"), 2);
}

TEST_F(SDBProxy, ServerVersionsAndTheRequestsTheyServe) {
  struct Case {
    const char16_t* server;
    const char16_t* clientKey;  // ServerVersion of the alias, empty: none
    const char16_t* error;      // of the open, empty: opens
  };
  const Case cases[] = {
      {u"v3.00", u"", u""},
      {u"v3.00", u"3.10", u"Incompatible P2PProxy version."},
      {u"v3.10", u"", u""},
      {u"v3.10", u"3.10", u""},
      {u"v2.20", u"", u"Incompatible P2PProxy version."},
      {u"v2.20", u"2.20", u""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(StringToUTF8(String(k.server) + u" " + k.clientKey));
    SetProtocolVersion(k.server, ClientKey);
    TSDBP2PConnection c;
    String params = u"P2PServer=127.0.0.1,DBParams=FBLOCAL";
    if (*k.clientKey) params += String(u",ServerVersion=") + k.clientKey;
    c.SetParams(params);
    const String error = ErrorOf([&] { c.Open(); });
    if (*k.error) {
      EXPECT_TRUE(Holds(error, k.error)) << StringToUTF8(error);
      continue;
    }
    ASSERT_EQ(error, u"no error");
    EXPECT_EQ(c.ServerVersion(), k.server);
    c.StartTransaction(tmNormal);
    ExecNoWait(c, u"insert into T (ID) values (7)");
    // Only v3.10 serves savepoint release; any other version is refused by the client, naming the
    // server's version.
    if (String(k.server) != u"v3.10") {
      EXPECT_EQ(ErrorOf([&] { c.ReleaseSavePoint(u"SP"); }),
                u"ESDBP2PException: Server (" + String(k.server) + u") does not support ReleaseSavePoint");
    }
    c.RollBack();
    if (String(k.server) == u"v2.20") {
      // The older server does not serve the crypt requests: the wait is bounded.
      c.SetTimeOut(1);
      EXPECT_TRUE(Holds(ErrorOf([&] { c.Encrypt("data", true); }), u"Timed out"));
    }
    c.Close();
  }
  // Every statement served is suggested to the slowest-queries list.
  bool found = false;
  for (const auto& q : SDBProxyTopQueries().Entries())
    found = found || (Trim(q.SQLText) == u"insert into T (ID) values (7)" && q.RemoteHost == u"client-pc" && q.Middleware == u"FDB");
  String seen;
  for (const auto& q : SDBProxyTopQueries().Entries()) seen += q.RemoteHost + u"|" + q.Middleware + u"|" + q.SQLText + u"\n";
  EXPECT_TRUE(found) << StringToUTF8(seen);
  TSDBP2PConnection bad;
  // "3.1" is not an accepted ServerVersion, so SetParams itself raises.
  EXPECT_TRUE(Holds(ErrorOf([&] { bad.SetParams(u"P2PServer=127.0.0.1,DBParams=FBLOCAL,ServerVersion=3.1"); }),
                    u"Invalid ServerVersion in alias"));
}

TEST(SDBProxyTopQueries, SlowestFirstTwentyAtMostOldOnesDropped) {
  TSDBP2PTopQueries t;
  const TDateTime now = 46000.0;
  // Durations 0 to 24 seconds; a full list of 20 keeps q24 down to q5.
  for (int i = 0; i < 25; ++i) t.Suggest(u"host", u"FDB", i, u"q" + IntToStr(i), now);
  auto e = t.Entries();
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e.front().SQLText, u"q24");
  EXPECT_EQ(e.back().SQLText, u"q5");
  // No faster than the fastest of a full list: not kept; an equal one goes
  // after it, past the end.
  t.Suggest(u"host", u"FDB", 5, u"again5", now);
  t.Suggest(u"host", u"FDB", 3, u"q3b", now);
  EXPECT_EQ(t.Entries().back().SQLText, u"q5");
  // An equal duration goes after the entries as slow as it.
  t.Suggest(u"host", u"FDB", 10, u"second10", now);
  e = t.Entries();
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e[14].SQLText, u"q10");
  EXPECT_EQ(e[15].SQLText, u"second10");
  EXPECT_EQ(e.back().SQLText, u"q6");
  EXPECT_EQ(e.front().TimeStamp, now);
  // Three days later the old entries are gone.
  t.Suggest(u"other", u"PG", 1, u"late", now + 3.5);
  e = t.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].RemoteHost, u"other");
}

TEST_F(SDBProxy, QueryLogEntriesOfStatementsThatSucceeded) {
  // FBLOG names LOGDB as its query-log database; FBLOCAL names none, so its connections log
  // nothing.
  WriteAliases("[FBLOG]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" + Engine.DatabasePath() +
               "\r\nUSER_NAME=SYSDBA\r\nQueryLogDB=LOGDB\r\n");
  SetProtocolVersion(u"v3.00", ClientKey);
  std::mutex lock;
  std::vector<String> prepared, posted, events;
  TSDBProxyQueryLog log;
  // Records "database:statement:ID" when a statement is prepared for logging; the returned call
  // records the same text once the statement has succeeded.
  log.PrepareExecSQL = [&](const String& db, const String& sql, const TSDBP2PParamList& params) {
    std::lock_guard<std::mutex> g(lock);
    String text = db + u":" + Trim(sql);
    if (TSDBP2PParam* id = ParamByName(params, u"ID")) text += u":" + id->DirectValue().AsString();
    prepared.push_back(text);
    return std::function<void()>([&lock, &posted, text] {
      std::lock_guard<std::mutex> g(lock);
      posted.push_back(text);
    });
  };
  log.LogTransaction = [&](const String& db, const String& event) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(db + u":" + event);
  };
  SetSDBProxyQueryLog(log);
  auto exec = [](TSDBP2PConnection& c, int id, bool bypass) {
    TSDBP2PQuery q;
    q.SetConnexion(&c);
    q.BypassQueryLog = bypass;
    q.SetSQL(StringsCommaText(u"insert into T (ID) values (:ID)"));
    q.ParamByName(u"ID").SetAsInteger(id);
    int32_t tx = 0;
    q.ExecSQL(tx);
  };
  // For each alias: an insert, the same insert failing on its duplicate key, an insert that
  // bypasses the log, then an empty transaction.
  for (const char16_t* alias : {u"FBLOG", u"FBLOCAL"}) {
    TSDBP2PConnection c;
    c.SetParams(String(u"P2PServer=127.0.0.1,DBParams=") + alias);
    c.Open();
    exec(c, alias == String(u"FBLOG") ? 1 : 11, false);
    EXPECT_NE(ErrorOf([&] { exec(c, alias == String(u"FBLOG") ? 1 : 11, false); }), u"no error");  // duplicate key
    exec(c, alias == String(u"FBLOG") ? 2 : 12, true);
    c.StartTransaction(tmNormal);
    c.Commit();
    c.Close();
  }
  // Removed before the captured lists and lock go out of scope.
  SetSDBProxyQueryLog({});
  std::lock_guard<std::mutex> g(lock);
  const std::vector<String> wantPrepared = {u"LOGDB:insert into T (ID) values (:ID):1",
                                            u"LOGDB:insert into T (ID) values (:ID):1"};
  // Only FBLOG's two inserts of ID 1 are prepared: the bypassed ID 2 is not, and FBLOCAL has no
  // log database.
  EXPECT_EQ(prepared, wantPrepared);
  // The duplicate failed, so only the first insert's entries are posted.
  EXPECT_EQ(posted, std::vector<String>{u"LOGDB:insert into T (ID) values (:ID):1"});
  const std::vector<String> wantEvents = {u"LOGDB:StartTransaction", u"LOGDB:Commit"};
  EXPECT_EQ(events, wantEvents);
}

}  // namespace
}  // namespace olvarn
