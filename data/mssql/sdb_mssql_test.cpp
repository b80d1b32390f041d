// The SQL Server driver: the statement rewriting, what the driver sends
// through a recording link, and a real server when OLVARN_MSSQL_CONNECTION
// names one (alias parameters as comma text).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/code_page.h"
#include "core/format.h"
#include "core/test_support/wait.h"
#include "data/mssql/mssql_rewrite.h"
#include "data/mssql/sdb_mssql.h"
#include "data/odbc/odbc_connection_string.h"
#include "data/odbc/odbc_recording.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"

namespace olvarn {
using namespace odbc;
namespace {

// ---- the rewriting ----

TEST(MSSQLRewrite, EveryStep) {
  // Each case gives the input, the plus mode and the whole MSSQLRewrite output. Parameter names
  // such as :p are upper-cased along with the keywords.
  struct Case {
    const char16_t* in;
    bool plus;
    const char16_t* out;
  } cases[] = {
      // The case and literal pass alone.
      {u"select name from t where a = 'x' and [Mixed Case] = :p", false,
       u"SELECT NAME FROM T WHERE A = N'x' AND [Mixed Case] = :P"},
      {u"select \"Quoted\" from t", false, u"SELECT \"QUOTED\" FROM T"},
      {u"select 'it''s', '' from t", false, u"SELECT N'it''s', N'' FROM T"},
      {u"select N'x', n'y' from t", false, u"SELECT N'x', N'y' FROM T"},
      {u"select 'caf\u00E9' from t", false, u"SELECT N'caf\u00E9' FROM T"},
      // Comments are copied as they are: an apostrophe in one opens nothing.
      {u"select a -- don't\nfrom t where b = 'x'", false, u"SELECT A -- don't\nFROM T WHERE B = N'x'"},
      {u"select /* it's [x */ a from t where b = 'y'", false, u"SELECT /* it's [x */ A FROM T WHERE B = N'y'"},
      // with recursive, only at the very start.
      {u"with recursive r as (select 1) select * from r", false, u"WITH R AS (SELECT 1) SELECT * FROM R"},
      {u" with recursive r as (select 1) select * from r", false, u" WITH RECURSIVE R AS (SELECT 1) SELECT * FROM R"},
      // Concatenation.
      {u"select a || b from t", false, u"SELECT CONCAT(A, B) FROM T"},
      {u"select a || ' ' || b from t", false, u"SELECT CONCAT(A, N' ', B) FROM T"},
      {u"select upper(x) || y from t", false, u"SELECT CONCAT(UPPER(X), Y) FROM T"},
      {u"select a || b, c from t", false, u"SELECT CONCAT(A, B), C FROM T"},
      {u"select a || (b) || c from t", false, u"SELECT CONCAT(A, (B), C) FROM T"},
      {u"select 'a' || b", true, u"SELECT N'a'+ B"},
      {u"select a || b -- two\nfrom t", false, u"SELECT CONCAT(A, B) FROM T"},
      // RETURNING becomes OUTPUT, before WHERE.
      {u"update t set a = 1 where id = 2 returning a", false, u"UPDATE T SET A = 1 OUTPUT INSERTED.A WHERE ID = 2 "},
      {u"update t set a = 1 returning a, b", false, u"UPDATE T SET A = 1 OUTPUT INSERTED.A, INSERTED.B"},
      {u"update t set a = 1 returning a, deleted.b", false, u"UPDATE T SET A = 1 OUTPUT INSERTED.A, DELETED.B"},
      {u"update t set a = 'returning' where id = 2", false, u"UPDATE T SET A = N'returning' WHERE ID = 2"},
      {u"update t set a = (select returning from u)", false, u"UPDATE T SET A = (SELECT RETURNING FROM U)"},
  };
  // SCOPED_TRACE puts the input into any failure message, so the failing case can be told apart
  // from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.in));
    EXPECT_EQ(MSSQLRewrite(c.in, c.plus), c.out);
  }
}

// An || that follows no operand is refused, not sent to the server as text.
TEST(MSSQLRewrite, UnsupportedConcatenationRaises) {
  // One input opens with ||, and in the other || comes right after a comma; neither has a left
  // operand.
  for (const char16_t* sql : {u"|| a", u"select f(a), || b from t"}) {
    SCOPED_TRACE(U8(sql));
    try {
      MSSQLRewrite(sql, false);
      ADD_FAILURE() << "rewritten";
    } catch (const EMSSQLConcatException& e) {
      EXPECT_EQ(e.Message(), u"Unsupported \"||\" syntax");
    }
  }
}

// The match is exact and case-sensitive, so BIGINT and datetime2 both come back UNKNOWN.
TEST(MSSQLNames, TypeTable) {
  EXPECT_EQ(MSSQLFieldDefTypeName(u"bigint"), u"INT64");
  EXPECT_EQ(MSSQLFieldDefTypeName(u"bit"), u"INTEGER");
  EXPECT_EQ(MSSQLFieldDefTypeName(u"nvarchar"), u"STRING");
  EXPECT_EQ(MSSQLFieldDefTypeName(u"image"), u"BLOB");
  EXPECT_EQ(MSSQLFieldDefTypeName(u"datetime2"), u"UNKNOWN");
  EXPECT_EQ(MSSQLFieldDefTypeName(u"BIGINT"), u"UNKNOWN");
}

// ---- through a recording link ----

class MSSQLRecorded : public ::testing::Test {
 protected:
  // Every ADO link made during a test is a recording link sharing Rec, and Answer below supplies
  // its result sets. TearDown clears the factory again.
  void SetUp() override {
    Rec = std::make_shared<TAdoRecording>();
    Rec->Answer = [this](const String& sql, const std::vector<TAdoParameter>& params) {
      return Answer(sql, params);
    };
    SetAdoLinkFactory([r = Rec] { return NewRecordingLink(r); });
  }
  void TearDown() override { SetAdoLinkFactory({}); }

  std::unique_ptr<IAdoRowset> Answer(const String& sql, const std::vector<TAdoParameter>& params) {
    // Statements arrive as the driver sends them, after rewriting: upper-cased, with N'...'
    // literals and ? markers. An empty Version answers with no row, and that fails DoOpen.
    if (sql == u"SELECT @@VERSION") {
      if (Version.empty()) return RowsOf(u"V", {});
      return RowsOf(u"V", {TAdoValue::Text(Version)});
    }
    // The probe from SequencesMode; one row means the _SEQUENCES table exists.
    if (sql.find(u"WHERE NAME=N'_SEQUENCES'") != String::npos)
      return RowsOf(u"X", SequenceTable ? std::vector<TAdoValue>{TAdoValue::Int(0)} : std::vector<TAdoValue>{});
    if (sql.rfind(u"SELECT COUNTER, TAG FROM _SEQUENCES", 0) == 0) {
      // Only ORDERS has a row, and the name arrives upper-cased from ReadSequenceRow. The tag's
      // trailing space is there for SequenceProps to trim.
      if (params.at(0).Value.AsText() != u"ORDERS") return RowsOf(u"COUNTER", {});
      return std::make_unique<TAdoMemoryRowset>(
          std::vector<TAdoMemoryRowset::Column>{{u"COUNTER", adBigInt}, {u"TAG", adVarWChar}},
          std::vector<std::vector<TAdoValue>>{{TAdoValue::Int(Counter), TAdoValue::Text(u"stamp ")}});
    }
    // The update's first parameter is COUNTER, kept so the tests can check what was written.
    if (sql.rfind(u"UPDATE _SEQUENCES", 0) == 0) Counter = params.at(0).Value.AsInt64();
    // Server sequences advance the same Counter, so from 10 the next three values are 11, 12 and
    // 13.
    if (sql.rfind(u"SELECT NEXT VALUE FOR", 0) == 0) return RowsOf(u"N", {TAdoValue::Int(++Counter)});
    if (Canned) return Canned(sql);
    return nullptr;
  }

  std::unique_ptr<TSDBMSSQLConnection> Open(const String& params) {
    auto cn = std::make_unique<TSDBMSSQLConnection>();
    cn->SetParams(params);
    cn->Open();
    return cn;
  }

  std::shared_ptr<TAdoRecording> Rec;
  // Not a 2008 banner, so Is2008 is false and concatenation uses concat.
  String Version = u"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5";
  bool SequenceTable = true;
  int64_t Counter = 10;
  std::function<std::unique_ptr<IAdoRowset>(const String&)> Canned;
};

TEST_F(MSSQLRecorded, ConnectionStrings) {
  struct Case {
    const char16_t* params;
    const char16_t* expected;
  } cases[] = {
      {u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa", u"Driver=FreeTDS;UID=sa;Server=db1;Database=Sales"},
      {u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa,\"PASSWORD=a;b}\",\"PROVIDER=ODBC Driver 18 for SQL Server\"",
       u"Driver=ODBC Driver 18 for SQL Server;PWD={a;b}}};UID=sa;Server=db1;Database=Sales"},
      {u"SERVER_NAME=db1,DATABASE_NAME=S,USER_NAME=u,UseEncryptionForData=Strict,TrustServerCertificate=False,"
       u"HostNameInCertificate=db1.example,ServerCertificate=/etc/ssl/db1.pem,"
       u"\"PROVIDER=ODBC Driver 18 for SQL Server\"",
       u"Driver=ODBC Driver 18 for SQL Server;UID=u;Server=db1;Database=S;Encrypt=strict;"
       u"TrustServerCertificate=no;HostNameInCertificate=db1.example;ServerCertificate=/etc/ssl/db1.pem"},
      // The alias of a Windows installation: SQL Server's OLE DB provider, a named instance.
      {u"SERVER_NAME=SRV\\SQL2019,DATABASE_NAME=Tavor,USER_NAME=sa,PASSWORD=pw,PROVIDER=SQLOLEDB,"
       u"UseEncryptionForData=True,TrustServerCertificate=True",
       u"Driver=FreeTDS;PWD=pw;UID=sa;Server=SRV\\SQL2019;Database=Tavor;Encryption=require"},
      {u"SERVER_NAME=SRV,DATABASE_NAME=Tavor,USER_NAME=sa,PROVIDER=MSOLEDBSQL,UseEncryptionForData=False",
       u"Driver=FreeTDS;UID=sa;Server=SRV;Database=Tavor;Encryption=request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.params));
    // Open also sends SELECT @@VERSION to the recording, and ConnectionStrings.back() is the
    // string of the latest connect.
    auto cn = Open(c.params);
    EXPECT_EQ(Rec->ConnectionStrings.back(), c.expected);
    EXPECT_EQ(Rec->LastCommandTimeout, 0);
    EXPECT_EQ(Rec->LastConnectionTimeout, 90);
  }
  // What FreeTDS cannot do is refused, not weakened.
  TSDBMSSQLConnection strict;
  // Raised by SetParams itself, before any connect is tried.
  EXPECT_THROW(strict.SetParams(u"SERVER_NAME=db1,USER_NAME=u,UseEncryptionForData=Strict"), EConnectionStringError);
  // IsolationLevel and ServerCursor pass through SetParams untouched: ILSERIALIZABLE reaches the
  // link as serializable, and ServerCursor=N leaves client cursors on.
  auto cn = Open(u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa,IsolationLevel=ILSERIALIZABLE,ServerCursor=N");
  EXPECT_EQ(cn->DBLocationString(), u"sa@db1/Sales");
  EXPECT_EQ(cn->DBEngine(), dbMSSQLServer);
  EXPECT_EQ(Rec->LastIsolation, adXactSerializable);
  EXPECT_TRUE(cn->ClientCursor());
}

TEST_F(MSSQLRecorded, VersionAndLockTimeout) {
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_FALSE(cn->Is2008());
  // Without LOCK_TIMEOUT the open sends only the version query.
  EXPECT_EQ(Rec->Statements(), std::vector<String>{u"SELECT @@VERSION"}) << "no lock time-out without the key";
  Rec->Clear();
  cn = Open(u"SERVER_NAME=s,USER_NAME=u,LOCK_TIMEOUT=5");
  // Five seconds becomes 5000 milliseconds, sent right after the version query.
  EXPECT_EQ(Rec->Statements(), (std::vector<String>{u"SELECT @@VERSION", u"SET LOCK_TIMEOUT 5000"}));
  Rec->Clear();
  // Zero sends -1, as SetLockTimeout does for any value of 0 or less.
  cn->SetLockTimeout(0);
  EXPECT_EQ(Rec->Statements(), std::vector<String>{u"SET LOCK_TIMEOUT -1"});
  // 2008: concatenation with +, sequences in the table.
  Version = u"microsoft sql server 2008 R2 (SP2)";
  SequenceTable = false;
  // No _SEQUENCES table, yet the mode is table: on 2008 the probe is never run.
  cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_TRUE(cn->Is2008());
  EXPECT_EQ(cn->SequencesMode(), mssqlsmTable);
  TSDBMSSQLQuery q;
  q.SetConnexion(cn.get());
  // SetSQL takes comma text, hence the outer quotes. The command text shows + in place of || and ?
  // in place of :c.
  q.SetSQL(u"\"select 'a' || b from t where c = :c\"");
  EXPECT_EQ(q.CommandText(), u"SELECT N'a'+ B FROM T WHERE C = ?");
  // No row for the version: the connection does not open.
  Version.clear();
  TSDBMSSQLConnection none;
  none.SetParams(u"SERVER_NAME=s");
  // The version query's missing row trips the Check in DoOpen.
  EXPECT_THROW(none.Open(), EAssertionFailed);
}

TEST_F(MSSQLRecorded, TableModeSequences) {
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_EQ(cn->SequencesMode(), mssqlsmTable);
  Rec->Clear();
  // The name goes in lower-case and is matched as ORDERS.
  auto values = cn->SequenceGenerate(u"orders", 3);
  EXPECT_EQ(*values, (std::vector<int64_t>{11, 12, 13}));
  EXPECT_EQ(Counter, 13);
  const auto st = Rec->Statements();
  ASSERT_EQ(st.size(), 3u) << "the sequences connection opens (version), reads with a lock, writes";
  EXPECT_EQ(st[1], u"SELECT COUNTER, TAG FROM _SEQUENCES WITH (UPDLOCK,ROWLOCK) WHERE SEQUENCE_NAME=?");
  EXPECT_EQ(st[2], u"UPDATE _SEQUENCES SET COUNTER=?, TAG=? WHERE SEQUENCE_NAME=?");
  EXPECT_EQ(Rec->Records.back().What, u"CommitTrans");
  // Only the sequences connection connected after Clear, because the main connection was already
  // open.
  EXPECT_EQ(Rec->ConnectionStrings.size(), 1u) << "generation opened a connection of its own";
  // The ORDERS row now holds 13, and its tag "stamp " comes back trimmed.
  EXPECT_EQ(cn->SequenceProps(u"ORDERS"), u"VALEUR=13,ID=stamp");
  // An unknown name fails at once, with the name.
  Rec->Clear();
  try {
    cn->SequenceGenerate(u"nope", 1);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Generation error on sequence \"nope\" : Unknown Sequence");
  }
  // Only the locked read was sent: an unknown name is not retried and nothing is written.
  EXPECT_EQ(Rec->Statements().size(), 1u) << "a single attempt";
  EXPECT_EQ(Rec->Records.back().What, u"RollbackTrans");
  // SequenceSet reads the row, then writes 100 as the counter.
  cn->SequenceSet(u"orders", 100);
  EXPECT_EQ(Counter, 100);
  // An unknown name raises before any write, so Counter keeps 100.
  EXPECT_THROW(cn->SequenceSet(u"nope", 5), Exception);
  EXPECT_EQ(Counter, 100);
}

TEST_F(MSSQLRecorded, ServerSequences) {
  SequenceTable = false;
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_EQ(cn->SequencesMode(), mssqlsmSequence);
  Rec->Clear();
  // Names keep their case inside the brackets, and each value is fetched by a statement of its
  // own.
  EXPECT_EQ(*cn->SequenceGenerate(u"Orders", 3), (std::vector<int64_t>{11, 12, 13}));
  EXPECT_EQ(Rec->Statements(), std::vector<String>(3, u"SELECT NEXT VALUE FOR [Orders]"));
  // nb 0 sends nothing and returns an empty vector.
  EXPECT_TRUE(cn->SequenceGenerate(u"Orders", 0)->empty());
  cn->SequenceSet(u"Orders", 42);
  EXPECT_EQ(Rec->Statements().back(), u"ALTER SEQUENCE [Orders] RESTART WITH 42");
  // Any name containing ']' is refused before a statement is built, by both generate and set.
  for (const char16_t* bad : {u"x]; drop table t --", u"a]"}) {
    SCOPED_TRACE(U8(bad));
    try {
      cn->SequenceGenerate(bad, 1);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid sequence \"" + String(bad) + u"\"");
    }
    EXPECT_THROW(cn->SequenceSet(bad, 1), Exception);
  }
}

TEST_F(MSSQLRecorded, MetadataTexts) {
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  Canned = [](const String& sql) -> std::unique_ptr<IAdoRowset> {
    if (sql.find(u"[sys].[indexes]") != String::npos) {
      auto row = [](const char16_t* ix, int unique, const char16_t* field, int desc) {
        return std::vector<TAdoValue>{TAdoValue::Text(ix), TAdoValue::Int(unique), TAdoValue::Text(field),
                                      TAdoValue::Int(desc)};
      };
      return std::make_unique<TAdoMemoryRowset>(
          std::vector<TAdoMemoryRowset::Column>{{u"index_name", adVarWChar},
                                                {u"is_unique", adBoolean},
                                                {u"field_name", adVarWChar},
                                                {u"is_descending_key", adBoolean}},
          std::vector<std::vector<TAdoValue>>{row(u"IX_A", 0, u"A", 1), row(u"IX_A", 0, u"B", 0),
                                              row(u"PK_T", 1, u"ID", 0)});
    }
    // The same three names answer both TableNames calls, and the method's filter makes the
    // difference between them.
    if (sql.find(u"SELECT NAME FROM [sys].[tables]") != String::npos)
      return RowsOf(u"NAME", {TAdoValue::Text(u"A"), TAdoValue::Text(u"_SEQUENCES"), TAdoValue::Text(u"sysdiagrams")});
    return nullptr;
  };
  EXPECT_EQ(cn->IndexDefs(u"T"), u"\"IX_A= CREATE INDEX IX_A ON T (A DESC, B)\",\"PK_T= CREATE UNIQUE INDEX PK_T ON T (ID)\"");
  // The table name reached the bound parameter of the index query.
  EXPECT_EQ(Rec->Records.back().Params.at(0).Value.AsText(), u"T");
  EXPECT_EQ(cn->TableNames(false), u"A");
  EXPECT_EQ(cn->TableNames(true), u"A,_SEQUENCES");
  Canned = {};
  // With no rowset there is no row, and so no index text.
  EXPECT_EQ(cn->IndexDefs(u"T"), u"");
  EXPECT_EQ(cn->TriggersDefs(u"T"), u"");
  const String sp = cn->SavePoint();
  // The savepoint name reaches the server upper-cased by the rewriting.
  EXPECT_EQ(Rec->Statements().back(), u"SAVE TRANSACTION " + UpperCase(sp));
  // The space and ';' fail IsPlainName, so no statement is sent.
  EXPECT_THROW(cn->RollbackToSavePoint(u"x; drop table t"), ESDBException);
}

// ---- through the facade ----

TEST(MSSQLFacade, AliasOpensUpToTheNetworkConnect) {
  const std::vector<String> names = RegisteredMiddlewares();
  // Registers MSSQL only when the middleware is not already registered, for example by the linked
  // part.
  if (std::find(names.begin(), names.end(), u"MSSQL") == names.end()) RegisterMSSQLMiddleware();
  TSDBConnexion cx;
  cx.SetMiddleware(u"MSSQL");
  // Nothing listens on this loopback port.
  cx.Params().SetCommaText(u"SERVER_NAME=127.0.0.1,DATABASE_NAME=none,USER_NAME=u,PASSWORD=secret-9-pw");
  // The failure may come from Open or from the first query; either way its message must not carry
  // the password.
  try {
    cx.Open();
    TSDBQuery q;
    q.SetConnexion(&cx);
    q.Lock();
    q.Open(u"select 1");
    ADD_FAILURE() << "connected to nothing";
  } catch (const Exception& e) {
    EXPECT_FALSE(e.Message().empty());
    EXPECT_EQ(e.Message().find(u"secret-9-pw"), String::npos) << U8(e.Message());
    std::printf("the error: %s\n", U8(e.Message()).c_str());
  }
}

// ---- what FreeTDS makes of the translated strings ----

// A loopback address of its own (127.x.y.z), so that the fixed port of SQL
// Server's browser service is free for this test, and a TCP port on it that
// keeps the first bytes a client sends, then hangs up.
class TLoopbackServer {
 public:
  // Tries up to 20 random 127.x.y.z addresses until one takes both a TCP listener and UDP port
  // 1434. When none does, Port stays 0 and Ready is false.
  TLoopbackServer() {
    std::random_device seed;
    std::mt19937 r(seed());
    for (int attempt = 0; attempt < 20 && FBrowser < 0; ++attempt) {
      Address = "127." + std::to_string(1 + r() % 254) + "." + std::to_string(r() % 256) + "." +
                std::to_string(1 + r() % 254);
      FListener = Socket(SOCK_STREAM, 0);
      if (FListener < 0) continue;
      FBrowser = Socket(SOCK_DGRAM, 1434);
      if (FBrowser < 0) ::close(FListener), FListener = -1;
    }
    if (FListener < 0) return;
    ::listen(FListener, 4);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &n);
    // The listener was bound to port 0, so the kernel picked the port; getsockname reads it back.
    Port = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TLoopbackServer() {
    // The serve loop notices FStop within one 50 ms poll, so the thread is joined before its
    // sockets are closed.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    for (int fd : {FListener, FBrowser})
      if (fd >= 0) ::close(fd);
  }
  bool Ready() const { return Port != 0; }
  std::string FirstBytes() {
    std::lock_guard g(FLock);
    return FFirst;
  }
  std::string BrowserRequest() {
    std::lock_guard g(FLock);
    return FRequest;
  }

  std::string Address;
  uint16_t Port = 0;
  std::string Instance = "TAVOR";

 private:
  // Binds a new socket to Address and `port`, where port 0 lets the kernel choose. When the bind
  // fails, for example because 1434 is taken on that address, the socket is closed and -1
  // returned.
  int Socket(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, Address.c_str(), &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Answers the browser's question for our instance with our TCP port, and
  // keeps what a client connected to that port sent first.
  void Serve() {
    while (!FStop) {
      pollfd p[2] = {{FListener, POLLIN, 0}, {FBrowser, POLLIN, 0}};
      // A 50 ms poll, so a stop request is seen promptly even when no client comes.
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[1].revents & POLLIN) {
        char q[512];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t k = ::recvfrom(FBrowser, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (k > 0) {
          {
            std::lock_guard g(FLock);
            // The latest request is kept, so the test can check which instance the client asked
            // for.
            FRequest.assign(q, static_cast<size_t>(k));
          }
          // The reply names Instance with our TCP port, so a client asking for TAVOR is sent on to
          // Port.
          const std::string text = "ServerName;SRV;InstanceName;" + Instance +
                                   ";IsClustered;No;Version;15.0.2000.5;tcp;" + std::to_string(Port) + ";;";
          // A leading byte, then the text length in two bytes with the low byte first, then the
          // text.
          std::string reply = "\x05";
          reply += static_cast<char>(text.size() & 0xFF);
          reply += static_cast<char>(text.size() >> 8);
          reply += text;
          ::sendto(FBrowser, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
      }
      if (p[0].revents & POLLIN) {
        // Each client is read once, up to 64 bytes within 10 seconds, and is then hung up on,
        // which makes its open fail.
        const int c = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char b[64];
        pollfd in{c, POLLIN, 0};
        const ssize_t k = ::poll(&in, 1, 10000) > 0 ? ::recv(c, b, sizeof b, 0) : 0;
        if (k > 0) {
          std::lock_guard g(FLock);
          // Only the first client's bytes are kept.
          if (FFirst.empty()) FFirst.assign(b, static_cast<size_t>(k));
        }
        ::close(c);
      }
    }
  }
  int FListener = -1, FBrowser = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FLock;
  std::string FFirst, FRequest;
};

// The alias forms of a Windows installation reach the server they name
// through the real FreeTDS driver: "host,port", and "host\instance" through
// SQL Server's browser service. The server here hangs up after the first
// packet, so the open fails, but that packet is FreeTDS's pre-login (0x12).
TEST(MSSQLFreeTDS, TranslatedAliasesReachTheirServer) {
  // `open` connects to the loopback server in one alias form. viaBrowser marks the case that must
  // first ask UDP 1434 for the instance's port.
  struct Case {
    const char* what;
    std::function<void(const String& host, const String& port, const String& instance)> open;
    bool viaBrowser;
  } cases[] = {
      {"SQL Server alias, host,port",
       [](const String& host, const String& port, const String&) {
         TSDBMSSQLConnection cn;
         cn.SetParams(u"\"SERVER_NAME=" + host + u"," + port +
                      u"\",DATABASE_NAME=Tavor,USER_NAME=sa,PASSWORD=pw,PROVIDER=SQLOLEDB");
         cn.Open();
       },
       false},
      {"SQL Server alias, host\\instance",
       [](const String& host, const String&, const String& instance) {
         TSDBMSSQLConnection cn;
         cn.SetParams(u"SERVER_NAME=" + host + u"\\" + instance +
                      u",DATABASE_NAME=Tavor,USER_NAME=sa,PASSWORD=pw,PROVIDER=SQLNCLI11");
         cn.Open();
       },
       true},
      {"ADO alias, OLE DB connection string",
       [](const String& host, const String& port, const String&) {
         TSDBADOConnection cn;
         cn.SetParams(u"\"ConnectionString=Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;"
                      u"Initial Catalog=Tavor;Data Source=" +
                      host + u"," + port + u";Connect Timeout=20\"");
         cn.Open();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLoopbackServer server;
    if (!server.Ready()) GTEST_SKIP() << "no loopback address with a free UDP port 1434";
    // The open must fail, since the server hangs up. What is checked is what reached the server.
    EXPECT_THROW(c.open(U16(server.Address), U16(std::to_string(server.Port)), U16(server.Instance)), Exception);
    // The serving thread may record the bytes after the open has already failed, hence the wait.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !server.FirstBytes().empty(); }));
    EXPECT_EQ(server.FirstBytes()[0], '\x12') << "not a TDS pre-login";
    // The instance was asked of the browser: CLNT_UCAST_INST (4) and its name.
    if (c.viaBrowser) {
      EXPECT_EQ(server.BrowserRequest().substr(0, 1 + server.Instance.size()), "\x04" + server.Instance);
    }
  }
}

// ---- a real server ----

TEST(MSSQLServer, RoundTrip) {
  // Skipped unless the environment variable holds alias parameters for a server.
  const char* params = std::getenv("OLVARN_MSSQL_CONNECTION");
  if (!params || !*params)
    GTEST_SKIP() << "no SQL Server: set OLVARN_MSSQL_CONNECTION to the alias parameters of one "
                    "(SERVER_NAME=...,DATABASE_NAME=...,USER_NAME=...,PASSWORD=...)";
  TSDBMSSQLConnection cn;
  cn.SetParams(U16(params));
  cn.Open();
  TSDBMSSQLQuery q;
  q.SetConnexion(&cn);
  // Concatenation with a non-ASCII parameter, which depends on the N-prefixed literal and on the
  // rewriting to concat.
  q.SetSQL(u"\"select 'a' || :b as v\"");
  q.ParamByName(u"b").SetAsString(u"\u00E9");
  int32_t autoTx = 0;
  q.Open(autoTx);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByIndex(0)->AsString(), u"a\u00E9");
  q.Close();
  cn.StartTransaction(tmNormal);
  const String sp = cn.SavePoint();
  // Rolling back to the savepoint leaves the transaction open on the server, so RollBack is still
  // needed to end it.
  cn.RollbackToSavePoint(sp);
  cn.RollBack();
  EXPECT_FALSE(cn.InTransaction());
}

}  // namespace
}  // namespace olvarn
