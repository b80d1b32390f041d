// The "ADO" driver: what it sends (through a recording link), and for real
// through the PostgreSQL ODBC driver against the private test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "data/odbc/odbc_connection_string.h"
#include "data/odbc/odbc_recording.h"
#include "data/odbc/sdb_ado.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/test_support/sdb_test_support.h"

namespace olvarn {
using namespace odbc;
namespace {

// A statement as the comma text of one line.
String OneItem(const String& sql) {
  // SetSQL splits its argument as comma text, so a statement must be passed as one item to reach
  // it whole, commas and spaces included.
  TXStringList l;
  l.Add(sql);
  return l.CommaText();
}

// ---- what the driver sends ----

class ADORecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every link the driver opens records into Rec, which the cases read back; TearDown restores
    // the default factory so later tests get real links.
    Rec = std::make_shared<TAdoRecording>();
    SetAdoLinkFactory([r = Rec] { return NewRecordingLink(r); });
  }
  void TearDown() override { SetAdoLinkFactory({}); }
  std::shared_ptr<TAdoRecording> Rec;
};

TEST_F(ADORecorded, ConnectionStringAndSettings) {
  struct Case {
    const char16_t* params;
    const char16_t* expected;
  } cases[] = {
      // No password: an empty one; the keys left go after it in their order.
      {u"USER_NAME=bob,\"Driver=PostgreSQL Unicode\"", u"UID=bob;PWD=;Driver=PostgreSQL Unicode"},
      {u"\"User ID=ann\",PASSWORD=x", u"UID=ann;PWD=x"},
      // A value that could end its item is quoted, '}' doubled.
      {u"USER_NAME=bob,\"PASSWORD=a;UID=root\",Server=h", u"UID=bob;PWD={a;UID=root};Server=h"},
      {u"USER_NAME=bob,PASSWORD=p}q{", u"UID=bob;PWD={p}}q{}"},
      // The IsolationLevel key stays in the list; the settings keys do not.
      {u"USER_NAME=u,CommandTimeout=12,ConnectionTimeout=7,ServerCursor=N,IsolationLevel=ilSerializable",
       u"UID=u;PWD=;IsolationLevel=ilSerializable"},
      // A connection string of its own is taken as it stands.
      {u"\"ConnectionString=Driver={X};Server=s\",USER_NAME=ignored", u"Driver={X};Server=s"},
  };
  // Each case opens a fresh connection and checks the last connection string the recording link
  // received.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.params));
    TSDBADOConnection cn;
    cn.SetParams(c.params);
    cn.Open();
    EXPECT_EQ(Rec->ConnectionStrings.back(), c.expected);
  }
  // The settings keys take effect at SetParams, before any Open: timeouts and isolation reach the
  // link, and ServerCursor=N selects a client cursor.
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u,CommandTimeout=12,ConnectionTimeout=7,ServerCursor=N,IsolationLevel=ilSerializable");
  EXPECT_EQ(Rec->LastCommandTimeout, 12);
  EXPECT_EQ(Rec->LastConnectionTimeout, 7);
  EXPECT_EQ(Rec->LastIsolation, adXactSerializable);
  EXPECT_TRUE(cn.ClientCursor());
  TSDBADOConnection server;
  server.SetParams(u"USER_NAME=u");
  EXPECT_FALSE(server.ClientCursor()) << "server cursors by default";
  // A timeout that is not a number is refused when the parameters are set.
  EXPECT_THROW(server.SetParams(u"CommandTimeout=soon"), EConvertError);
}

// The alias of a Windows installation: an OLE DB connection string, or the
// provider's keys one by one, opens with its ODBC translation.
TEST_F(ADORecorded, AliasOfAWindowsInstallationOpensTranslated) {
  struct Case {
    const char16_t* params;
    const char16_t* sent;
    int32_t connectTimeout;
  } cases[] = {
      // The connection string of the alias.
      {u"\"ConnectionString=Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;"
       u"Initial Catalog=Tavor;Data Source=SRV\\SQL2019;Connect Timeout=20\",ConnectionTimeout=5",
       u"Driver=FreeTDS;PWD=pw;UID=sa;Database=Tavor;Server=SRV\\SQL2019", 20},
      // The provider's keys one by one: user and password first, as ADO builds the string.
      {u"USER_NAME=sa,PASSWORD=pw,Provider=SQLNCLI11,\"Data Source=SRV,1500\",\"Initial Catalog=Tavor\","
       u"IsolationLevel=ILREADCOMMITTED",
       u"Driver=FreeTDS;UID=sa;PWD=pw;Server=SRV,1500;Database=Tavor", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.params));
    // -1 marks that no connect timeout was passed, as in the second case; the first takes 20 from
    // Connect Timeout inside the string over ConnectionTimeout=5.
    Rec->LastConnectionTimeout = -1;
    TSDBADOConnection cn;
    cn.SetParams(c.params);
    cn.Open();
    EXPECT_EQ(Rec->ConnectionStrings.back(), c.sent);
    EXPECT_EQ(Rec->LastConnectionTimeout, c.connectTimeout);
  }
  TSDBADOConnection cn;
  // A string asking for integrated security has no translation and is refused at SetParams.
  EXPECT_THROW(cn.SetParams(u"\"ConnectionString=Provider=SQLOLEDB;Integrated Security=SSPI\""),
               EConnectionStringError);
}

TEST_F(ADORecorded, RepeatedMarkerBindsOneParameterTwice) {
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u");
  cn.Open();
  TSDBADOQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(u"\"select * from t where A = :a and B = :a and C = ':x' and [D:y] = :b\"");
  // Markers inside quotes or brackets stay as text, so only :a, :a and :b become ? and two
  // parameters exist.
  EXPECT_EQ(q.CommandText(), u"select * from t where A = ? and B = ? and C = ':x' and [D:y] = ?");
  ASSERT_EQ(q.ParamCount(), 2);
  // The lookup by "A" finds the parameter of :a, so the name matches without regard to case.
  q.ParamByName(u"A").SetAsInteger(7);
  int32_t autoTx = 0;
  q.Open(autoTx);
  // No transaction was open, so Open counted one statement outside a transaction.
  EXPECT_EQ(autoTx, 1);
  const auto& params = Rec->Records.back().Params;
  ASSERT_EQ(params.size(), 3u);
  // Both occurrences of :a bind parameter 0 under the same name and value.
  EXPECT_EQ(params[0].Name, u"P0");
  EXPECT_EQ(params[1].Name, u"P0");
  EXPECT_EQ(params[0].Value.I, 7);
  EXPECT_EQ(params[1].Value.I, 7);
  // :b has no value: a NULL of no type goes as a short varchar.
  EXPECT_EQ(params[2].Type, adVarChar);
  EXPECT_EQ(params[2].Size, 16);
  EXPECT_TRUE(params[2].Value.IsNull());
}

TEST_F(ADORecorded, ParameterBindings) {
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u");
  cn.Open();
  TSDBADOQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(u"\"insert into t values (:s, :e, :i, :n, :f, :c, :d, :b, :eb, :nb)\"");
  q.ParamByName(u"s").SetAsString(u"h\u00E9llo");
  q.ParamByName(u"e").SetAsString(u"");
  q.ParamByName(u"i").SetAsInt64(1LL << 40);
  q.ParamByName(u"n").SetAsInteger(5);
  q.ParamByName(u"n").SetNull();  // keeps its type
  q.ParamByName(u"f").SetAsFloat(2.5);
  q.ParamByName(u"c").SetAsCurrency(Currency::FromRaw(12345));
  q.ParamByName(u"d").SetAsDateTime(EncodeDate(2024, 2, 29));
  q.ParamByName(u"b").SetAsBlob(std::string("\0\1\2", 3));
  q.ParamByName(u"eb").SetAsBlob({});
  q.ParamByName(u"nb").SetType(SDBftBlob);
  q.ParamByName(u"nb").SetNull();
  int32_t autoTx = 0;
  q.ExecSQL(autoTx);
  const auto& p = Rec->Records.back().Params;
  ASSERT_EQ(p.size(), 10u);
  // In marker order: the empty string goes as a non-NULL 16-wide varchar, :n stays an integer
  // though NULL, currency goes as a double, and the empty blob goes as NULL like the typed NULL
  // blob.
  struct Expect {
    uint16_t type;
    int32_t size;
    bool null;
  } expect[] = {{adVarWChar, 5, false}, {adVarChar, 16, false},  {adBigInt, 8, false},       {adInteger, 4, true},
                {adDouble, 8, false},   {adDouble, 8, false},    {adDate, 8, false},          {adLongVarBinary, 3, false},
                {adVarBinary, 16, true}, {adVarBinary, 16, true}};
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].Type, expect[i].type);
    EXPECT_EQ(p[i].Size, expect[i].size);
    EXPECT_EQ(p[i].Value.IsNull(), expect[i].null);
  }
  // Currency raw 12345 is sent as the double 1.2345.
  EXPECT_DOUBLE_EQ(p[5].Value.AsFloat(), 1.2345);
  EXPECT_EQ(q.ParamByName(u"n").GetStrDebugValue(), u"<NULL>");
  // 1 << 40 is 1099511627776, shown in full from the 64-bit value.
  EXPECT_EQ(q.ParamByName(u"i").GetStrDebugValue(), u"1099511627776");
}

// Snapshot mode confirms each step with @@TRANCOUNT.
TEST_F(ADORecorded, SnapshotTransactionsAreConfirmed) {
  int64_t trancount = 1;
  // Every statement answers one row holding trancount, which the connection reads back as
  // @@TRANCOUNT.
  Rec->Answer = [&](const String&, const std::vector<TAdoParameter>&) {
    return RowsOf(u"C", {TAdoValue::Int(trancount)});
  };
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u,IsolationLevel=ilsnapshot");
  EXPECT_EQ(cn.IsolationLevel(), ADOSnapshotIsolation);
  cn.Open();
  cn.StartTransaction(tmNormal);
  EXPECT_TRUE(cn.InTransaction());
  // A second start inside a transaction is an assertion failure.
  EXPECT_THROW(cn.StartTransaction(tmNormal), EAssertionFailed);
  // The commit leaves the count at 1: not confirmed.
  try {
    // After commit the count must be 0; the answer 1 turns the commit into a lost link.
    cn.Commit();
    ADD_FAILURE() << "an unconfirmed commit passed";
  } catch (const stdsdb::ESDBLostConnexion& e) {
    EXPECT_EQ(e.Message(), u"Commit could not be confirmed (1)");
  }
  // With the count at 0 the rollback is confirmed and the transaction ends.
  trancount = 0;
  cn.RollBack();
  EXPECT_FALSE(cn.InTransaction());
  // Commit without a transaction is an assertion failure.
  EXPECT_THROW(cn.Commit(), EAssertionFailed);
  // Each step sends one batch ending with the count query; the refused calls send nothing, leaving
  // three batches.
  const auto st = Rec->Statements();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], u"set transaction isolation level snapshot;begin tran;select @@TRANCOUNT");
  EXPECT_EQ(st[1], u"commit;select @@TRANCOUNT");
  EXPECT_EQ(st[2], u"rollback transaction;select @@TRANCOUNT");
}

// A lost link met by a statement (Open or ExecSQL) inside a transaction rolls
// it back and raises the loss at once.
TEST_F(ADORecorded, CommunicationFailureInAStatementIsALostLink) {
  Rec->Answer = [](const String& sql, const std::vector<TAdoParameter>&) -> std::unique_ptr<IAdoRowset> {
    // Statements containing boom fail with a communication-link message, those containing bad with
    // a syntax error of native code 102.
    if (sql.find(u"boom") != String::npos) throw EOdbcError(u"[HY000] COMMUNICATION LINK FAILURE", "HY000", 0);
    if (sql.find(u"bad") != String::npos) throw EOdbcError(u"[42000] syntax", "42000", 102);
    return nullptr;
  };
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u");
  cn.Open();
  TSDBADOQuery q;
  q.SetConnexion(&cn);
  int32_t autoTx = 0;
  // The same lost link is checked through Open and through ExecSQL, each inside a fresh
  // transaction.
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "Open" : "ExecSQL");
    cn.StartTransaction(tmNormal);
    q.SetSQL(read ? u"select boom" : u"update t set a = boom");
    try {
      read ? q.Open(autoTx) : q.ExecSQL(autoTx);
      ADD_FAILURE();
    } catch (const stdsdb::ESDBLostConnexion& e) {
      EXPECT_EQ(e.Message(), u"[HY000] COMMUNICATION LINK FAILURE");
    }
    // Reporting the loss also rolls the transaction back.
    EXPECT_FALSE(cn.InTransaction());
    EXPECT_EQ(Rec->Records.back().What, u"RollbackTrans");
  }
  // Any other error of Open is wrapped with its class and code; ExecSQL passes it as it is.
  q.SetSQL(u"select bad");
  try {
    q.Open(autoTx);
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    // Native code 102 is shown as eight hex digits, 00000066.
    EXPECT_EQ(e.Message(), u"EOdbcError, 00000066: [42000] syntax");
  }
  cn.StartTransaction(tmNormal);
  q.SetSQL(u"update bad");
  EXPECT_THROW(q.ExecSQL(autoTx), EOdbcError);
  // The ExecSQL error leaves the transaction open, so it is rolled back by hand.
  EXPECT_TRUE(cn.InTransaction());
  cn.RollBack();
}

// A failed commit leaves no open transaction behind on a pooled connection.
TEST_F(ADORecorded, FailedCommitIsRolledBack) {
  // Commit itself fails; the connection rolls back and stays poolable.
  Rec->OnCommit = [] { throw EOdbcError(u"[40001] could not serialize", "40001", 0); };
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u");
  cn.Open();
  cn.StartTransaction(tmNormal);
  EXPECT_THROW(cn.Commit(), EOdbcError);
  EXPECT_FALSE(cn.InTransaction());
  EXPECT_EQ(Rec->Records.back().What, u"RollbackTrans");
  EXPECT_FALSE(cn.NotPoolable());
}

// A rollback that fails keeps the transaction: the connection is never pooled
// again and the rollback is tried once more before the session is closed.
TEST_F(ADORecorded, FailedRollbackIsTriedAgainAtTheClose) {
  // Every rollback fails, so the transaction stays open and the connection is marked not poolable.
  Rec->OnRollback = [] { throw EOdbcError(u"[08S01] write failed", "08S01", 0); };
  TSDBADOConnection cn;
  cn.SetParams(u"USER_NAME=u");
  cn.Open();
  cn.StartTransaction(tmNormal);
  EXPECT_THROW(cn.RollBack(), EOdbcError);
  EXPECT_TRUE(cn.InTransaction());
  EXPECT_TRUE(cn.NotPoolable());
  Rec->OnRollback = nullptr;
  // Records are cleared so only what Close sends is counted: the repeated rollback, then the
  // close.
  Rec->Clear();
  cn.Close();
  ASSERT_EQ(Rec->Records.size(), 2u);
  EXPECT_EQ(Rec->Records[0].What, u"RollbackTrans");
  EXPECT_EQ(Rec->Records[1].What, u"Close");
  EXPECT_FALSE(cn.InTransaction());
}

TEST(ADONames, TypeTables) {
  // Big integers and currency get the names INTEGER and FLOAT, while their data types stay
  // SDBftInt64 and SDBftCurrency; an unknown code gives UNKNOWN.
  EXPECT_EQ(ADOFieldDefTypeName(adBigInt), u"INTEGER");
  EXPECT_EQ(ADOFieldDefTypeName(adCurrency), u"FLOAT");
  EXPECT_EQ(ADOFieldDefTypeName(adGUID), u"GUID");
  EXPECT_EQ(ADOFieldDefTypeName(999), u"UNKNOWN");
  EXPECT_EQ(ADOFieldDataType(adBigInt), SDBftInt64);
  EXPECT_EQ(ADOFieldDataType(adCurrency), SDBftCurrency);
  EXPECT_EQ(ADOFieldDataType(adLongVarWChar), SDBftString);
  // ILBROWSE maps to read uncommitted; an unknown name gives -1.
  EXPECT_EQ(ADOIsolationOfName(u"ILBROWSE"), adXactReadUncommitted);
  EXPECT_EQ(ADOIsolationOfName(u"NONE"), -1);
}

// ---- for real, through psqlODBC ----

struct ServerInfo {
  std::string host, port, user, password, database, driver;
  std::string error;
};

const ServerInfo& Server() {
  // Read once per process; a missing setup is kept as an error text for the cases to report
  // instead of a throw.
  static const ServerInfo info = [] {
    ServerInfo s;
    std::map<std::string, std::string> vars;
    const char* env = std::getenv("OLVARN_PG_ENV");
    // With no OLVARN_PG_ENV, the empty path fails to open and the loop reads nothing.
    std::ifstream f(env ? env : "");
    std::string line;
    while (std::getline(f, line)) {
      // Lines may start with "export "; everything after the first = is the value.
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Variables set in the environment override those from the file.
    for (const char* name : {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE",
                             "OLVARN_PG_DATABASE"})
      if (const char* v = std::getenv(name)) vars[name] = v;
    // Only the port and the password file are required; a missing host, user or database reads as
    // empty through the map.
    if (!vars.count("OLVARN_PG_PORT") || !vars.count("OLVARN_PG_PASSWORD_FILE")) {
      s.error = "no PostgreSQL test server: run scripts/pg-test-server start and export its variables";
      return s;
    }
    // An empty driver path means the driver was not found, and every server case reports that.
    s.driver = OdbcDriverPath("PostgreSQL Unicode", "psqlodbcw.so");
    if (s.driver.empty()) {
      s.error = "the PostgreSQL ODBC driver (odbc-postgresql) is not installed";
      return s;
    }
    s.host = vars["OLVARN_PG_HOST"];
    s.port = vars["OLVARN_PG_PORT"];
    s.user = vars["OLVARN_PG_USER"];
    s.database = vars["OLVARN_PG_DATABASE"];
    std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
    std::getline(pw, s.password);
    while (!s.password.empty() && (s.password.back() == '\n' || s.password.back() == '\r')) s.password.pop_back();
    return s;
  }();
  return info;
}

// Alias parameters of the driver for a database of the server.
String ParamsFor(const std::string& database) {
  // Only the database changes between calls; user, password, driver path, host and port come from
  // Server().
  const ServerInfo& s = Server();
  TXStringList l;
  l.Add(u"USER_NAME=" + U16(s.user));
  l.Add(u"PASSWORD=" + U16(s.password));
  l.Add(u"Driver=" + U16(s.driver));
  l.Add(u"Server=" + U16(s.host));
  l.Add(u"Port=" + U16(s.port));
  l.Add(u"Database=" + U16(database));
  l.Add(u"BoolsAsChar=0");
  return l.CommaText();
}

std::unique_ptr<TSDBADOConnection> Connect(const String& params) {
  auto cn = std::make_unique<TSDBADOConnection>();
  cn->SetParams(params);
  cn->Open();
  return cn;
}

// Runs sql once with ExecSQL on a throwaway query, passing it as one comma-text item.
void Exec(TSDBADOConnection& cn, const String& sql) {
  TSDBADOQuery q;
  q.SetConnexion(&cn);
  TXStringList l;
  l.Add(sql);
  q.SetSQL(l.CommaText());
  int32_t autoTx = 0;
  q.ExecSQL(autoTx);
}

const std::string& TestDatabase() {
  // One database per process, named from the process id and a random suffix so concurrent runs do
  // not share it; it is created through the server's own database.
  static const std::string name = [] {
    std::random_device rd;
    std::string n = "olvarn_odbc" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
    auto admin = Connect(ParamsFor(Server().database));
    Exec(*admin, U16("CREATE DATABASE " + n));
    return n;
  }();
  return name;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  // Runs after all tests; created is set only by cases that reached TestDatabase, so runs without
  // a server never connect here.
  void TearDown() override {
    if (!created) return;
    try {
      auto admin = Connect(ParamsFor(Server().database));
      // WITH (FORCE) drops the database even while other sessions still use it; a failure is
      // printed, not thrown.
      Exec(*admin, U16("DROP DATABASE IF EXISTS " + TestDatabase() + " WITH (FORCE)"));
    } catch (const Exception& e) {
      std::fprintf(stderr, "dropping the test database: %s\n", U8(e.Message()).c_str());
    }
  }
  static inline bool created = false;
};
// Registered during static initialisation; gtest takes ownership of the environment.
const auto* const kServerEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

class ADOOnPostgreSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the case body and reports why the server is missing.
    ASSERT_TRUE(Server().error.empty()) << Server().error;
    TestDatabase();
    ServerEnvironment::created = true;
    CN = Connect(ParamsFor(TestDatabase()));
  }
  String One(const String& sql) {
    Q.SetConnexion(CN.get());
    Q.SetSQL(OneItem(sql));
    int32_t autoTx = 0;
    Q.Open(autoTx);
    String r = Q.Eof() ? u"<none>" : Q.FieldByIndex(0)->AsString();
    Q.Close();
    return r;
  }
  std::unique_ptr<TSDBADOConnection> CN;
  TSDBADOQuery Q;
};

TEST_F(ADOOnPostgreSQL, EveryTypeAndNullReadsBack) {
  Exec(*CN, u"create table ado_types_rows (id integer, big bigint, f double precision, s varchar(40), "
            u"t timestamp, b bytea, n numeric(12,3), txt text)");
  TSDBADOQuery q;
  q.SetConnexion(CN.get());
  q.SetSQL(u"\"insert into ado_types_rows values (:id, :big, :f, :s, :t, :b, :n, :txt)\"");
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 10, 250);
  const std::string bytes("\0\1\xFF\x80z", 5);
  q.ParamByName(u"id").SetAsInteger(1);
  q.ParamByName(u"big").SetAsInt64(-(1LL << 50));
  q.ParamByName(u"f").SetAsFloat(-2.75);
  q.ParamByName(u"s").SetAsString(u"gr\u00FC\u00DF \u20AC");
  q.ParamByName(u"t").SetAsDateTime(when);
  q.ParamByName(u"b").SetAsBlob(bytes);
  q.ParamByName(u"n").SetAsCurrency(Currency::FromRaw(12345678));
  q.ParamByName(u"txt").SetAsString(String(5000, u'x'));
  int32_t autoTx = 0;
  q.ExecSQL(autoTx);
  // Every parameter NULL, each with the type it was given.
  q.ParamByName(u"id").SetAsInteger(2);
  for (const char16_t* n : {u"big", u"f", u"s", u"t", u"b", u"n", u"txt"}) q.ParamByName(n).SetNull();
  q.ExecSQL(autoTx);

  q.SetSQL(u"\"select id, big, f, s, t, b, n, txt from ado_types_rows order by id\"");
  q.Open(autoTx);
  ASSERT_EQ(q.FieldCount(), 8);
  EXPECT_EQ(q.FieldByIndex(0)->DataType(), SDBftInteger);
  EXPECT_EQ(q.FieldByIndex(1)->DataType(), SDBftInt64);
  EXPECT_EQ(q.FieldByIndex(2)->DataType(), SDBftFloat);
  EXPECT_EQ(q.FieldByIndex(3)->DataType(), SDBftString);
  EXPECT_EQ(q.FieldByIndex(4)->DataType(), SDBftDateTime);
  EXPECT_EQ(q.FieldByIndex(5)->DataType(), SDBftBlob);
  // numeric reads as a float field.
  EXPECT_EQ(q.FieldByIndex(6)->DataType(), SDBftFloat);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName(u"id").AsInteger(), 1);
  EXPECT_EQ(q.FieldByName(u"big").AsInt64(), -(1LL << 50));
  EXPECT_DOUBLE_EQ(q.FieldByName(u"f").AsFloat(), -2.75);
  EXPECT_EQ(q.FieldByName(u"s").AsString(), u"gr\u00FC\u00DF \u20AC");
  EXPECT_NEAR(q.FieldByName(u"t").AsDateTime(), when, 1e-8);
  EXPECT_EQ(q.FieldByName(u"b").AsBlobData(), bytes);
  // numeric(12,3) stores 1234.5678 as 1234.568, which reads back as raw 12345680.
  EXPECT_EQ(q.FieldByName(u"n").AsCurrency(), Currency::FromRaw(12345680));
  EXPECT_EQ(q.FieldByName(u"n").AsString(), u"1234.568");
  EXPECT_EQ(q.FieldByName(u"txt").AsString(), String(5000, u'x'));
  q.Next();
  ASSERT_FALSE(q.Eof());
  for (int i = 1; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(q.FieldByIndex(i)->IsNull());
  }
  // A NULL string reads as empty.
  EXPECT_EQ(q.FieldByName(u"s").AsString(), u"");
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  // A NULL keeps its parameter's type: the server can use it where only an
  // integer fits.
  q.SetSQL(u"\"select coalesce(:n + 1, -1)\"");
  q.ParamByName(u"n").SetAsInteger(3);
  q.ParamByName(u"n").SetNull();
  q.Open(autoTx);
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), -1);
  q.Close();
}

TEST_F(ADOOnPostgreSQL, TransactionsAndAFailedCommit) {
  // The deferred unique check runs only at commit, so the duplicate below fails at Commit, not at
  // its insert.
  Exec(*CN, u"create table ado_tx_rows (id integer, constraint tx_u unique (id) deferrable initially deferred)");
  CN->StartTransaction(tmNormal);
  EXPECT_TRUE(CN->InTransaction());
  Exec(*CN, u"insert into ado_tx_rows values (1)");
  CN->RollBack();
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_EQ(One(u"select count(*) from ado_tx_rows"), u"0");
  CN->StartTransaction(tmNormal);
  Exec(*CN, u"insert into ado_tx_rows values (1)");
  CN->Commit();
  EXPECT_EQ(One(u"select count(*) from ado_tx_rows"), u"1");
  // The deferred check fails at commit: the transaction is over, nothing of
  // it was kept, and the connection goes on.
  CN->StartTransaction(tmNormal);
  Exec(*CN, u"insert into ado_tx_rows values (2)");
  Exec(*CN, u"insert into ado_tx_rows values (1)");
  // Row 2 and the second 1 are both lost; the count stays 1 and the same connection goes on
  // working.
  EXPECT_ANY_THROW(CN->Commit());
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_FALSE(CN->NotPoolable());
  EXPECT_EQ(One(u"select count(*) from ado_tx_rows"), u"1");
  CN->StartTransaction(tmNormal);
  Exec(*CN, u"insert into ado_tx_rows values (3)");
  CN->Commit();
  EXPECT_EQ(One(u"select count(*) from ado_tx_rows"), u"2");
}

TEST_F(ADOOnPostgreSQL, MetadataTexts) {
  Exec(*CN, u"create table meta_a (id integer primary key, name varchar(20), amount numeric(9,2), at timestamp, "
            u"data bytea, big bigint)");
  Exec(*CN, u"create unique index meta_ix on meta_a (name, amount)");
  Exec(*CN, u"create table meta_b (x integer)");
  // Other cases share the database, so only the adjacent pair is looked for.
  const String tables = CN->TableNames(false);  // sorted; other cases' tables may be there too
  EXPECT_NE(tables.find(u"meta_a,meta_b"), String::npos) << U8(tables);
  EXPECT_EQ(CN->FieldDefs(u"meta_a"),
            u"id=INTEGER,name=STRING,amount=FLOAT,at=DATE,data=BLOB,big=INTEGER");
  EXPECT_EQ(CN->IndexDefs(u"meta_a"),
            u"\"create unique primary asc index meta_a_pkey on meta_a (id)\","
            u"\"create unique asc index meta_ix on meta_a (name, amount)\"");
  EXPECT_EQ(CN->IndexDefs(u"meta_b"), u"");
  // A schema that cannot be read is an error, not a table without indexes.
  CN->Close();
  // After Close the schema cannot be read, and that throws.
  EXPECT_ANY_THROW(CN->IndexDefs(u"meta_a"));
}

TEST_F(ADOOnPostgreSQL, TerminatedBackendIsALostLink) {
  auto admin = Connect(ParamsFor(TestDatabase()));
  // The pid is that of CN's own session, which the admin session then ends.
  const String pid = One(u"select pg_backend_pid()");
  CN->StartTransaction(tmNormal);
  {
    TSDBADOQuery k;
    k.SetConnexion(admin.get());
    k.SetSQL(OneItem(u"select pg_terminate_backend(" + pid + u")"));
    int32_t autoTx = 0;
    k.Open(autoTx);
    k.Close();
    // Waits up to 60 seconds, in 20 ms steps, for the session to leave pg_stat_activity.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      k.SetSQL(OneItem(u"select count(*) from pg_stat_activity where pid = " + pid));
      k.Open(autoTx);
      const bool gone = k.FieldByIndex(0)->AsInteger() == 0;
      k.Close();
      if (gone || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Q.SetConnexion(CN.get());
  Q.SetSQL(u"\"select 1\"");
  int32_t autoTx = 0;
  // The next statement on CN sees the lost link, and its open transaction is ended.
  EXPECT_THROW(Q.Open(autoTx), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(CN->InTransaction());
  // Rebuilt from the same settings, it works again.
  CN->CloseBrokenConnexion();
  CN->Open();
  EXPECT_EQ(One(u"select 41 + 1"), u"42");
}

// ---- the facade suite ----

class TADOEngine : public testsupport::ISDBSuiteEngine {
 public:
  String Name() const override { return u"ADO_psqlODBC"; }
  std::string Unavailable() override { return Server().error; }
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params) override {
    // The middleware is registered here when it is not yet in the list.
    const std::vector<String> names = RegisteredMiddlewares();
    if (std::find(names.begin(), names.end(), u"ADO") == names.end()) RegisterADOMiddleware();
    // The test database exists before the flag is set, so the environment will drop it.
    TestDatabase();
    ServerEnvironment::created = true;
    auto c = std::make_unique<TSDBConnexion>();
    c->Name = u"cx";
    c->SetMiddleware(u"ADO");
    c->Params().SetCommaText(ParamsFor(TestDatabase()));
    TXStringList extra;
    extra.SetCommaText(params);
    // Extra parameters override the base ones by name, as PASSWORD does in the facade case.
    for (int i = 0; i < extra.Count(); ++i) c->Params().SetValue(extra.GetName(i), extra.ValueFromIndex(i));
    return c;
  }
  String SecondSessionParams() const override { return u"ApplicationName=olvarn-admin"; }
  void KillOtherSessions(TSDBConnexion& admin) override {
    TSDBQuery q;
    q.SetConnexion(&admin);
    q.Lock();
    // Ends every other session on the current database, then polls up to 60 seconds until none is
    // left.
    q.Open(u"select count(pg_terminate_backend(pid)) from pg_stat_activity "
           u"where datname = current_database() and pid <> pg_backend_pid()");
    q.Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      q.Open(u"select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()");
      const int32_t left = q.FieldByIndex(0)->AsInteger();
      q.Close();
      if (left == 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    q.UnLock();
  }
  bool ChecksPasswords() const override { return true; }
};

TADOEngine gADOEngine;

// The facade suite's killed-session case cannot hold on psqlODBC: it sends
// BEGIN with the first statement of a transaction, so the rollback of one that
// sent nothing succeeds after the kill. The facade is shown here instead; the
// lost link itself is ADOOnPostgreSQL.TerminatedBackendIsALostLink.
TEST(ADOFacade, ConnexionWithTheADOMiddleware) {
  // Runs only with a reachable server.
  ASSERT_TRUE(Server().error.empty()) << Server().error;
  auto cx = gADOEngine.NewConnexion({});
  cx->Open();
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"create table ado_facade (id integer, name varchar(20))");
  q.ExecSQL();
  cx->StartTransaction();
  q.SetSQLText(u"insert into ado_facade values (:id, :name)");
  q.ParamByName(u"id").SetAsInteger(1);
  q.SetStringParam(u"name", u"un");
  q.ExecSQL();
  cx->Commit();
  cx->StartTransaction();
  q.ParamByName(u"id").SetAsInteger(2);
  q.ParamByName(u"name").SetNull();
  q.ExecSQL();
  // The rolled-back row 2 is not kept, so only row 1 is read.
  cx->Rollback();
  q.Open(u"select id, name from ado_facade order by id");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.GetStringField(u"name"), u"un");
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  EXPECT_EQ(cx->DBEngine(), dbGeneric);
  q.UnLock();
  cx->Close();
  // A wrong password is refused without being shown.
  auto bad = gADOEngine.NewConnexion(u"PASSWORD=Wr0ngPw-4711-x");
  try {
    bad->Open();
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().find(u"Wr0ngPw-4711-x"), String::npos) << U8(e.Message());
  }
}

}  // namespace
}  // namespace olvarn
