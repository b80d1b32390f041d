// The SQL Server driver: the statement rewriting, what the driver sends
// through a recording link, and a real server when OLVARN_MSSQL_CONNECTION
// names one (alias parameters as comma text).
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/format.h"
#include "data/mssql/mssql_rewrite.h"
#include "data/mssql/sdb_mssql.h"
#include "data/odbc/odbc_recording.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"

namespace olvarn {
using namespace odbc;
namespace {

// ---- the rewriting ----

TEST(MSSQLRewrite, EveryStep) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.in));
    EXPECT_EQ(MSSQLRewrite(c.in, c.plus), c.out);
  }
}

// An || that follows no operand is refused, not sent to the server as text.
TEST(MSSQLRewrite, UnsupportedConcatenationRaises) {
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
  void SetUp() override {
    Rec = std::make_shared<TAdoRecording>();
    Rec->Answer = [this](const String& sql, const std::vector<TAdoParameter>& params) {
      return Answer(sql, params);
    };
    SetAdoLinkFactory([r = Rec] { return NewRecordingLink(r); });
  }
  void TearDown() override { SetAdoLinkFactory({}); }

  std::unique_ptr<IAdoRowset> Answer(const String& sql, const std::vector<TAdoParameter>& params) {
    if (sql == u"SELECT @@VERSION") {
      if (Version.empty()) return RowsOf(u"V", {});
      return RowsOf(u"V", {TAdoValue::Text(Version)});
    }
    if (sql.find(u"WHERE NAME=N'_SEQUENCES'") != String::npos)
      return RowsOf(u"X", SequenceTable ? std::vector<TAdoValue>{TAdoValue::Int(0)} : std::vector<TAdoValue>{});
    if (sql.rfind(u"SELECT COUNTER, TAG FROM _SEQUENCES", 0) == 0) {
      if (params.at(0).Value.AsText() != u"ORDERS") return RowsOf(u"COUNTER", {});
      return std::make_unique<TAdoMemoryRowset>(
          std::vector<TAdoMemoryRowset::Column>{{u"COUNTER", adBigInt}, {u"TAG", adVarWChar}},
          std::vector<std::vector<TAdoValue>>{{TAdoValue::Int(Counter), TAdoValue::Text(u"stamp ")}});
    }
    if (sql.rfind(u"UPDATE _SEQUENCES", 0) == 0) Counter = params.at(0).Value.AsInt64();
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
      {u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa",
       u"Driver=FreeTDS;Persist Security Info=False;UID=sa;Server=db1;Database=Sales"},
      {u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa,\"PASSWORD=a;b}\",\"PROVIDER=ODBC Driver 18 for SQL Server\"",
       u"Driver=ODBC Driver 18 for SQL Server;PWD={a;b}}};Persist Security Info=False;UID=sa;Server=db1;"
       u"Database=Sales"},
      {u"SERVER_NAME=db1,DATABASE_NAME=S,USER_NAME=u,UseEncryptionForData=Strict,TrustServerCertificate=False,"
       u"HostNameInCertificate=db1.example,ServerCertificate=/etc/ssl/db1.pem",
       u"Driver=FreeTDS;Persist Security Info=False;UID=u;Server=db1;Database=S;Encrypt=Strict;"
       u"TrustServerCertificate=False;HostNameInCertificate=db1.example;ServerCertificate=/etc/ssl/db1.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.params));
    auto cn = Open(c.params);
    EXPECT_EQ(Rec->ConnectionStrings.back(), c.expected);
    EXPECT_EQ(Rec->LastCommandTimeout, 0);
    EXPECT_EQ(Rec->LastConnectionTimeout, 90);
  }
  auto cn = Open(u"SERVER_NAME=db1,DATABASE_NAME=Sales,USER_NAME=sa,IsolationLevel=ILSERIALIZABLE,ServerCursor=N");
  EXPECT_EQ(cn->DBLocationString(), u"sa@db1/Sales");
  EXPECT_EQ(cn->DBEngine(), dbMSSQLServer);
  EXPECT_EQ(Rec->LastIsolation, adXactSerializable);
  EXPECT_TRUE(cn->ClientCursor());
}

TEST_F(MSSQLRecorded, VersionAndLockTimeout) {
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_FALSE(cn->Is2008());
  EXPECT_EQ(Rec->Statements(), std::vector<String>{u"SELECT @@VERSION"}) << "no lock time-out without the key";
  Rec->Clear();
  cn = Open(u"SERVER_NAME=s,USER_NAME=u,LOCK_TIMEOUT=5");
  EXPECT_EQ(Rec->Statements(), (std::vector<String>{u"SELECT @@VERSION", u"SET LOCK_TIMEOUT 5000"}));
  Rec->Clear();
  cn->SetLockTimeout(0);
  EXPECT_EQ(Rec->Statements(), std::vector<String>{u"SET LOCK_TIMEOUT -1"});
  // 2008: concatenation with +, sequences in the table.
  Version = u"microsoft sql server 2008 R2 (SP2)";
  SequenceTable = false;
  cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_TRUE(cn->Is2008());
  EXPECT_EQ(cn->SequencesMode(), mssqlsmTable);
  TSDBMSSQLQuery q;
  q.SetConnexion(cn.get());
  q.SetSQL(u"\"select 'a' || b from t where c = :c\"");
  EXPECT_EQ(q.CommandText(), u"SELECT N'a'+ B FROM T WHERE C = ?");
  // No row for the version: the connection does not open.
  Version.clear();
  TSDBMSSQLConnection none;
  none.SetParams(u"SERVER_NAME=s");
  EXPECT_THROW(none.Open(), EAssertionFailed);
}

TEST_F(MSSQLRecorded, TableModeSequences) {
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_EQ(cn->SequencesMode(), mssqlsmTable);
  Rec->Clear();
  auto values = cn->SequenceGenerate(u"orders", 3);
  EXPECT_EQ(*values, (std::vector<int64_t>{11, 12, 13}));
  EXPECT_EQ(Counter, 13);
  const auto st = Rec->Statements();
  ASSERT_EQ(st.size(), 3u) << "the sequences connection opens (version), reads with a lock, writes";
  EXPECT_EQ(st[1], u"SELECT COUNTER, TAG FROM _SEQUENCES WITH (UPDLOCK,ROWLOCK) WHERE SEQUENCE_NAME=?");
  EXPECT_EQ(st[2], u"UPDATE _SEQUENCES SET COUNTER=?, TAG=? WHERE SEQUENCE_NAME=?");
  EXPECT_EQ(Rec->Records.back().What, u"CommitTrans");
  EXPECT_EQ(Rec->ConnectionStrings.size(), 1u) << "generation opened a connection of its own";
  EXPECT_EQ(cn->SequenceProps(u"ORDERS"), u"VALEUR=13,ID=stamp");
  // An unknown name fails at once, with the name.
  Rec->Clear();
  try {
    cn->SequenceGenerate(u"nope", 1);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Generation error on sequence \"nope\" : Unknown Sequence");
  }
  EXPECT_EQ(Rec->Statements().size(), 1u) << "a single attempt";
  EXPECT_EQ(Rec->Records.back().What, u"RollbackTrans");
  cn->SequenceSet(u"orders", 100);
  EXPECT_EQ(Counter, 100);
  EXPECT_THROW(cn->SequenceSet(u"nope", 5), Exception);
  EXPECT_EQ(Counter, 100);
}

TEST_F(MSSQLRecorded, ServerSequences) {
  SequenceTable = false;
  auto cn = Open(u"SERVER_NAME=s,USER_NAME=u");
  EXPECT_EQ(cn->SequencesMode(), mssqlsmSequence);
  Rec->Clear();
  EXPECT_EQ(*cn->SequenceGenerate(u"Orders", 3), (std::vector<int64_t>{11, 12, 13}));
  EXPECT_EQ(Rec->Statements(), std::vector<String>(3, u"SELECT NEXT VALUE FOR [Orders]"));
  EXPECT_TRUE(cn->SequenceGenerate(u"Orders", 0)->empty());
  cn->SequenceSet(u"Orders", 42);
  EXPECT_EQ(Rec->Statements().back(), u"ALTER SEQUENCE [Orders] RESTART WITH 42");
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
    if (sql.find(u"SELECT NAME FROM [sys].[tables]") != String::npos)
      return RowsOf(u"NAME", {TAdoValue::Text(u"A"), TAdoValue::Text(u"_SEQUENCES"), TAdoValue::Text(u"sysdiagrams")});
    return nullptr;
  };
  EXPECT_EQ(cn->IndexDefs(u"T"), u"\"IX_A= CREATE INDEX IX_A ON T (A DESC, B)\",\"PK_T= CREATE UNIQUE INDEX PK_T ON T (ID)\"");
  EXPECT_EQ(Rec->Records.back().Params.at(0).Value.AsText(), u"T");
  EXPECT_EQ(cn->TableNames(false), u"A");
  EXPECT_EQ(cn->TableNames(true), u"A,_SEQUENCES");
  Canned = {};
  EXPECT_EQ(cn->IndexDefs(u"T"), u"");
  EXPECT_EQ(cn->TriggersDefs(u"T"), u"");
  const String sp = cn->SavePoint();
  EXPECT_EQ(Rec->Statements().back(), u"SAVE TRANSACTION " + UpperCase(sp));
  EXPECT_THROW(cn->RollbackToSavePoint(u"x; drop table t"), ESDBException);
}

// ---- through the facade ----

TEST(MSSQLFacade, AliasOpensUpToTheNetworkConnect) {
  const std::vector<String> names = RegisteredMiddlewares();
  if (std::find(names.begin(), names.end(), u"MSSQL") == names.end()) RegisterMSSQLMiddleware();
  TSDBConnexion cx;
  cx.SetMiddleware(u"MSSQL");
  // Nothing listens on this loopback port.
  cx.Params().SetCommaText(u"SERVER_NAME=127.0.0.1,DATABASE_NAME=none,USER_NAME=u,PASSWORD=secret-9-pw");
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

// ---- a real server ----

TEST(MSSQLServer, RoundTrip) {
  const char* params = std::getenv("OLVARN_MSSQL_CONNECTION");
  if (!params || !*params)
    GTEST_SKIP() << "no SQL Server: set OLVARN_MSSQL_CONNECTION to the alias parameters of one "
                    "(SERVER_NAME=...,DATABASE_NAME=...,USER_NAME=...,PASSWORD=...)";
  TSDBMSSQLConnection cn;
  cn.SetParams(U16(params));
  cn.Open();
  TSDBMSSQLQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(u"\"select 'a' || :b as v\"");
  q.ParamByName(u"b").SetAsString(u"\u00E9");
  int32_t autoTx = 0;
  q.Open(autoTx);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByIndex(0)->AsString(), u"a\u00E9");
  q.Close();
  cn.StartTransaction(tmNormal);
  const String sp = cn.SavePoint();
  cn.RollbackToSavePoint(sp);
  cn.RollBack();
  EXPECT_FALSE(cn.InTransaction());
}

}  // namespace
}  // namespace olvarn
