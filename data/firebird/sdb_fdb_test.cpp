// The Firebird driver (connection, query, fields, parameters): the pure
// rewrites and checks, then the embedded engine on database files in a
// private temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <memory>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/firebird/sdb_fdb_connection.h"
#include "data/firebird/sdb_fdb_query.h"
#include "data/sdb_aliases.h"
#include "data/sdb_middleware.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"
#include "platform/paths.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

// Every file the tests write outside a database goes under this sandbox folder: the settings file
// of the program folder and the aliases file.
std::string DriverFolder() { return testsupport::FirebirdSandboxFolder(); }

// Creates a database file with the given character set and returns its path, which the tests pass
// as SERVER_NAME.
std::string NewDatabase(const std::string& name, const char* charset) {
  return testsupport::NewFirebirdDatabase(name, charset);
}

// The statement as the facade hands it over: the comma text of its lines.
String Lines(const String& sql) {
  // TXStringList splits the text at its line breaks and CommaText joins the lines back. SetSQL
  // keeps them as separate lines, so the two-line UTF8 statement further down shows as two entries
  // of Query().SQL().
  TXStringList l;
  l.SetText(sql);
  return l.CommaText();
}

// ---- without the engine ----

TEST(FDBDriverRules, LocationStrings) {
  const String host = GetWindowsComputerName();
  struct Case {
    const char16_t* name;
    String expected;
  } cases[] = {
      {u"srv:c:\\db\\x.fdb", u"srv:c:\\db\\x.fdb"},
      {u"C:\\DB\\X.FDB", host + u":c:\\db\\x.fdb"},
      {u"\\\\Srv\\d:\\data\\x.fdb", u"srv:d:\\data\\x.fdb"},
      {u"\\\\Srv", u"srv:"},
      {u"localhost:c:\\x.fdb", host + u":c:\\x.fdb"},
      {u"127.0.0.1:/data/x.fdb", host + u":/data/x.fdb"},
      {u"./base.fdb", u"FirebirdEmbedded:./base.fdb"},
      {u"Server", u"server:"},
  };
  for (const auto& c : cases) EXPECT_EQ(FDBLocationString(c.name), c.expected) << U8(c.name);
}

TEST(FDBDriverRules, IdentifiersAreCheckedBeforeSplicing) {
  // Plain names, names with $ and digits, and quoted names with a doubled quote come back
  // unchanged. An empty name, a leading digit, any punctuation that would end the name early, and
  // unbalanced quotes throw.
  for (const char16_t* ok : {u"GEN_ID_T", u"g$1", u"\"My gen\"", u"\"a\"\"b\""})
    EXPECT_EQ(CheckedFDBIdentifier(ok), String(ok));
  for (const char16_t* bad : {u"", u"1GEN", u"G; drop table t", u"G,0) from rdb$database --", u"\"a\"b\"", u"\""})
    EXPECT_THROW(CheckedFDBIdentifier(bad), stdsdb::ESDBException) << U8(bad);
}

TEST(FDBDriverRules, CollateUpperArguments) {
  struct Case {
    std::vector<String> in, out;
  } cases[] = {
      {{u"where UPPER(name) like UPPER(:p) and x = 'UPPER(a)'"},
       {u"where UPPER((name) COLLATE UNICODE_CI_AI) like UPPER(:p) and x = 'UPPER(a)'"}},
      {{u"select * from t", u"where upper(a.b) = 'X'"}, {u"select * from t", u"where upper((a.b) COLLATE UNICODE_CI_AI) = 'X'"}},
      {{u"where UPPER(name collate UNICODE) = :p"}, {u"where UPPER(name collate UNICODE) = :p"}},
      {{u"where UPPER(name = :p"}, {u"where UPPER(name = :p"}},
      {{u"where UPPER( 'abc') = x"}, {u"where UPPER( 'abc') = x"}},
      {{u"where UPPER(coalesce(a, b)) = 1"}, {u"where UPPER((coalesce(a, b)) COLLATE UNICODE_CI_AI) = 1"}},
      // A comment keeps its line, so the rest of the statement stays live, and
      // an UPPER( inside a comment or a quoted name is not touched.
      {{u"select * from t -- UPPER(x) isn't used", u"where UPPER(b) = 'a'"},
       {u"select * from t -- UPPER(x) isn't used", u"where UPPER((b) COLLATE UNICODE_CI_AI) = 'a'"}},
      {{u"select \"UPPER(q)\" from t /* UPPER(c) */ where UPPER(d)=1"},
       {u"select \"UPPER(q)\" from t /* UPPER(c) */ where UPPER((d) COLLATE UNICODE_CI_AI)=1"}},
  };
  // Each case's lines are copied and rewritten in place. The cases keep a parameter argument, a
  // string literal, an existing collation and an unclosed UPPER( as they are, and wrap a nested
  // call such as coalesce(a, b) whole.
  for (auto& c : cases) {
    std::vector<String> lines = c.in;
    CollateUpperArguments(lines);
    EXPECT_EQ(lines, c.out) << U8(c.in[0]);
  }
}

// A lost link is judged by the status codes of the error, not by its words.
TEST(FDBDriverRules, LostConnexionStatusCodes) {
  // A connection that was never opened is enough: CheckLostConnexion only inspects the exception
  // it is given.
  TSDBFDBConnection cn;
  auto error = [](std::vector<int32_t> codes, const char16_t* message) {
    // Every error here carries SQLCODE -902 and its first status code as the main code, so the
    // verdict can only come from the list set by SetStatusCodes.
    EFDBFireBirdError e(-902, codes.empty() ? 0 : codes[0], message);
    e.SetStatusCodes(std::move(codes));
    return e;
  };
  struct Case {
    Exception* error;
    bool lost;
  };
  EFDBFireBirdError network = error({isc_network_error, isc_net_read_err}, u"SQLCODE: -902\r\nUnable to complete network request to host \"srv\"");
  EFDBFireBirdError badHandle = error({isc_bad_db_handle}, u"SQLCODE: -904\r\ninvalid database handle (no active connection)");
  EFDBFireBirdError reading = error({isc_net_read_err}, u"SQLCODE: -902\r\nError reading data from the connection");
  EFDBFireBirdError writing = error({isc_net_write_err}, u"SQLCODE: -902\r\nError writing data to the connection");
  EFDBFireBirdError killed = error({isc_att_shutdown}, u"SQLCODE: -902\r\nconnection shutdown");
  // The lost-link code counts even when it is second in the list.
  EFDBFireBirdError second = error({isc_random, isc_conn_lost}, u"SQLCODE: -902\r\nsomething\r\nConnection lost");
  EFDBFireBirdError shutdown = error({isc_shutdown}, u"SQLCODE: -902\r\ndatabase x shutdown");
  // The message contains the word "network", but no status code marks a lost link, so this one
  // must not count as lost.
  EFDBFireBirdError table = error({isc_dsql_error, isc_dsql_relation_err}, u"SQLCODE: -204\r\nTable unknown network");
  // Neither a client-layer error nor a plain Exception with network words has Firebird status
  // codes, so neither counts as lost.
  EFDBClientError client(fdbeDatabaseClosed, 0, u"Cannot perform operation -- DB is not open");
  Exception words(u"Error writing data to the network");
  Case cases[] = {{&network, true},   {&badHandle, true}, {&reading, true}, {&writing, true},
                  {&killed, true},    {&second, true},    {&shutdown, true}, {&table, false},
                  {&client, false},   {&words, false}};
  // A lost case must raise ESDBLostConnexion with the original message unchanged; any other case
  // must pass without raising.
  for (const auto& c : cases) {
    if (c.lost) {
      try {
        cn.CheckLostConnexion(*c.error);
        ADD_FAILURE() << U8(c.error->Message());
      } catch (const stdsdb::ESDBLostConnexion& lost) {
        EXPECT_EQ(lost.Message(), c.error->Message());
      }
    } else {
      EXPECT_NO_THROW(cn.CheckLostConnexion(*c.error)) << U8(c.error->Message());
    }
  }
}

TEST(FDBDriverRules, SetParamsFillsAttachmentAndTransactionParameters) {
  // The default password comes from the installation's settings file.
  std::string folder = DriverFolder() + "program/";
  fs::create_directories(folder);
  {
    // The settings file is named after the running program's file name with ".ini" and sits in the
    // overridden program folder. ResetSettingsState makes the next read see it.
    std::ofstream ini(folder + fs::path(platform::ProgramPath()).filename().string() + ".ini");
    ini << "[FDB]\nDefaultPassword=pondlarch\n";
  }
  platform::SetProgramFolderOverride(folder);
  ResetSettingsState();
  TSDBFDBConnection cn;
  cn.SetParams(u"SERVER_NAME=srv:c:\\db\\x.fdb");
  // The override is undone right after SetParams, and the settings are reset again so that later
  // tests read the real program folder. The password read during SetParams stays in the attachment
  // parameters.
  platform::SetProgramFolderOverride("");
  ResetSettingsState();
  EXPECT_EQ(cn.DataBase()->DatabaseName(), u"srv:c:\\db\\x.fdb");
  // No USER_NAME was given, so the default user is filled in.
  EXPECT_EQ(cn.DataBase()->Params().GetValue(u"USER_NAME"), u"SYSDBA");
  EXPECT_EQ(cn.DataBase()->Params().GetValue(u"PASSWORD"), u"pondlarch");
  EXPECT_EQ(cn.DBLocationString(), u"srv:c:\\db\\x.fdb");
  EXPECT_EQ(cn.LastParams(), u"SERVER_NAME=srv:c:\\db\\x.fdb");

  // User, password and role given by the caller win over the defaults. The peer-to-peer, query-log
  // and SERVER_NAME items stay out of the attachment parameters; SERVER_NAME becomes the database
  // name instead.
  cn.SetParams(u"SERVER_NAME=a.fdb,USER_NAME=bob,PASSWORD=pw,P2PServer=x,p2pPort=1,QueryLogDB=q,sql_role_name=R");
  const TFDBParamList& p = cn.DataBase()->Params();
  EXPECT_EQ(p.GetValue(u"USER_NAME"), u"bob");
  EXPECT_EQ(p.GetValue(u"PASSWORD"), u"pw");
  EXPECT_EQ(p.GetValue(u"sql_role_name"), u"R");
  EXPECT_LT(p.IndexOfName(u"P2PServer"), 0);
  EXPECT_LT(p.IndexOfName(u"p2pPort"), 0);
  EXPECT_LT(p.IndexOfName(u"QueryLogDB"), 0);
  EXPECT_LT(p.IndexOfName(u"SERVER_NAME"), 0);

  // Zero, a non-number and a negative value give no lock_timeout at all. Positive values are kept
  // as written, even above what the block can carry.
  struct Timeout {
    const char16_t* item;
    const char16_t* expected;  // nullptr: no lock_timeout
  } timeouts[] = {{u"LOCK_TIMEOUT=0", nullptr}, {u"LOCK_TIMEOUT=abc", nullptr}, {u"LOCK_TIMEOUT=-3", nullptr},
                  {u"LOCK_TIMEOUT=100", u"100"}, {u"LOCK_TIMEOUT=100000", u"100000"}};
  for (const auto& t : timeouts) {
    cn.SetParams(String(u"SERVER_NAME=a.fdb,") + t.item);
    const TFDBParamList& tp = cn.Transaction()->Params();
    if (t.expected) {
      EXPECT_EQ(tp.GetValue(u"lock_timeout"), t.expected);
    } else {
      EXPECT_LT(tp.IndexOfName(u"lock_timeout"), 0) << U8(t.item);
    }
  }
  // The block caps the lock time-out at 65535 (isc_tpb_lock_timeout, two bytes).
  RawByteString tpb = BuildTPB(cn.Transaction()->Params());
  EXPECT_NE(tpb.find(RawByteString("\x15\x02\xff\xff", 4)), RawByteString::npos);
}

TEST(FDBDriverRules, Registration) {
  // Static, so the captureless lambda can reach it and still convert to the plain function pointer
  // that RegisterFirebirdMiddlewares takes.
  static std::vector<std::pair<String, String>> seen;
  seen.clear();
  RegisterFirebirdMiddlewares([](const String& name, TClass cn, TClass q) {
    EXPECT_EQ(String(q->Name), u"TSDBFDBQuery");
    seen.emplace_back(name, String(cn->Name));
  });
  ASSERT_EQ(seen.size(), 2u);
  // The order is fixed: IBX first, then FDB.
  EXPECT_EQ(seen[0], std::make_pair(String(u"IBX"), String(u"TSDBIBXConnexion")));
  EXPECT_EQ(seen[1], std::make_pair(String(u"FDB"), String(u"TSDBFDBConnection")));
  // Each of the two connection classes documents its aliases with its own text.
  EXPECT_NE(TSDBIBXConnexion().HTMLAliasDocumentation(), TSDBFDBConnection().HTMLAliasDocumentation());
}

// ---- on the embedded engine ----

class FDBDriver : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It creates the NONE database and its schema, running each DDL
  // statement through a query of its own outside any caller transaction, with a throwaway counter.
  static void SetUpTestSuite() {
    Path = NewDatabase("driver.fdb", "NONE");
    TSDBFDBConnection cn;
    cn.SetParams(u"SERVER_NAME=" + U16(Path));
    cn.Open();
    for (const char16_t* ddl : {
             u"create table PARENT (ID integer not null primary key, CODE varchar(10) not null, constraint "
             u"UQ_CODE unique (CODE))",
             u"create table KINDS (ID integer not null, I integer, S smallint, B bigint, D double precision, "
             u"F float, N92 numeric(9,2), N184 numeric(18,4), N182 numeric(18,2), N41 numeric(4,1), "
             u"N94 numeric(9,4), V varchar(50), C char(3), TS timestamp, DT date, TM time, BL blob sub_type 0, "
             u"MEMO blob sub_type 1, PARENT_ID integer references PARENT(ID))",
             u"create descending index IX_KINDS_V on KINDS (V, C)",
             u"create index IX_KINDS_EXPR on KINDS computed by (upper(V))",
             u"create generator GEN_KINDS",
             u"create trigger TR_KINDS for KINDS before insert as begin new.I = coalesce(new.I, 0); end",
         }) {
      TSDBFDBQuery q;
      q.SetConnexion(&cn);
      q.SetSQL(Lines(ddl));
      int32_t n = 0;
      q.ExecSQL(n);
    }
    cn.Close();
  }

  // Each test gets a fresh connection, and the rows of KINDS are deleted so that every test starts
  // from an empty table.
  void SetUp() override {
    CN = std::make_unique<TSDBFDBConnection>();
    CN->SetParams(u"SERVER_NAME=" + U16(Path));
    CN->Open();
    Exec(u"delete from KINDS");
  }
  // The queries go first: each keeps a raw pointer to CN, which must still exist when they close.
  void TearDown() override {
    Q.reset();
    Q2.reset();
    CN.reset();
  }
  std::unique_ptr<TSDBFDBQuery> NewQuery(const String& sql) {
    auto q = std::make_unique<TSDBFDBQuery>();
    q->SetConnexion(CN.get());
    q->SetSQL(Lines(sql));
    return q;
  }
  // The query lives only for this call and is destroyed right after ExecSQL; its transaction
  // counter is thrown away.
  void Exec(const String& sql) {
    int32_t n = 0;
    NewQuery(sql)->ExecSQL(n);
  }
  // Returns the first column of the first row as text, or "<eof>" when there is no row, and closes
  // the query before returning.
  String Scalar(const String& sql) {
    auto q = NewQuery(sql);
    int32_t n = 0;
    q->Open(n);
    String v = q->Eof() ? String(u"<eof>") : q->FieldByIndex(0)->AsString();
    q->Close();
    return v;
  }

  // One database path for the whole suite, set by SetUpTestSuite.
  static inline std::string Path;
  std::unique_ptr<TSDBFDBConnection> CN;
  std::unique_ptr<TSDBFDBQuery> Q, Q2;
};

TEST_F(FDBDriver, OpenReadsCharsetAndAttachmentState) {
  EXPECT_TRUE(CN->Connected());
  EXPECT_EQ(CN->CharsetName(), u"NONE");
  EXPECT_EQ(CN->DBEngine(), dbFireBird);
  EXPECT_EQ(CN->DataBase()->Charset(), TFDBCharset::charNONE);
  CN->Close();
  EXPECT_FALSE(CN->Connected());
  // The charset name survives Close; the test of CloseBrokenConnexion further down shows that one
  // clears it.
  EXPECT_EQ(CN->CharsetName(), u"NONE");  // read once per connection object
}

TEST_F(FDBDriver, AttachErrors) {
  TSDBFDBConnection none;
  none.SetParams(u"USER_NAME=SYSDBA");
  try {
    none.Open();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Database name is missing");
  }
  // A failed open leaves the connection id at 0.
  EXPECT_EQ(none.ConnectionID(), 0);
  TSDBFDBConnection ro;
  // READ_ONLY is handed on as an attachment item, and the client layer rejects it by name.
  ro.SetParams(u"SERVER_NAME=" + U16(Path) + u",READ_ONLY=1");
  try {
    ro.Open();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"DPB Constant (READ_ONLY) is unknown");
  }
}

TEST_F(FDBDriver, TransactionsAndSavepoints) {
  CN->StartTransaction(tmNormal);
  Exec(u"insert into KINDS (ID) values (1)");
  CN->RollBack();
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"0");

  CN->StartTransaction(tmNormal);
  Exec(u"insert into KINDS (ID) values (1)");
  // Savepoint names are numbered SDBSP_1, SDBSP_2 and so on, and the numbering goes on after a
  // rollback to a savepoint. Rolling back to SDBSP_1 drops row 2, so the commit keeps rows 1 and
  // 3.
  EXPECT_EQ(CN->SavePoint(), u"SDBSP_1");
  Exec(u"insert into KINDS (ID) values (2)");
  CN->RollbackToSavePoint(u"SDBSP_1");
  String sp = CN->SavePoint();
  EXPECT_EQ(sp, u"SDBSP_2");
  Exec(u"insert into KINDS (ID) values (3)");
  CN->ReleaseSavePoint(sp);
  CN->Commit();
  EXPECT_EQ(Scalar(u"select cast(list(ID) as varchar(50)) from (select ID from KINDS order by ID)"), u"1,3");

  // Outside any transaction, SavePoint throws instead of starting one.
  try {
    CN->SavePoint();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Transaction is not active");
  }
}

TEST_F(FDBDriver, AutomaticTransactionIsSharedAndEndsWithTheLastQuery) {
  Exec(u"insert into KINDS (ID) values (1)");
  Exec(u"insert into KINDS (ID) values (2)");
  int32_t autoTx = 0;
  Q = NewQuery(u"select ID from KINDS order by ID");
  Q2 = NewQuery(u"select count(*) from KINDS");
  // The first Open starts the automatic transaction and the second joins it. The counter shows one
  // transaction was started, while AutoCount shows two queries inside it.
  Q->Open(autoTx);
  EXPECT_TRUE(CN->AutoStartedTrans());
  Q2->Open(autoTx);
  EXPECT_EQ(autoTx, 1);
  EXPECT_EQ(CN->AutoCount(), 2);
  // A statement run while the automatic transaction is open joins it.
  Exec(u"insert into KINDS (ID) values (3)");
  Q->Close();
  Q->Close();  // a second close must not end the transaction under Q2
  EXPECT_TRUE(CN->InTransaction());
  EXPECT_EQ(CN->AutoCount(), 1);
  // Q2's row was produced before the third insert, so it still reads 2.
  EXPECT_EQ(Q2->FieldByIndex(0)->AsInteger(), 2);
  Q2->Close();
  // Closing the last query inside commits the automatic transaction and clears its flag.
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_FALSE(CN->AutoStartedTrans());
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"3");  // committed

  // The caller's StartTransaction adopts an open automatic transaction.
  Q->Open(autoTx);
  // The automatic transaction becomes the caller's: closing Q no longer ends it, and only the
  // caller's Commit does.
  CN->StartTransaction(tmReadOnly);
  EXPECT_FALSE(CN->AutoStartedTrans());
  Exec(u"insert into KINDS (ID) values (4)");
  Q->Close();
  EXPECT_TRUE(CN->InTransaction());
  CN->Commit();
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"4");

  // A failed open that leaves no query inside rolls the automatic transaction back.
  Q2 = NewQuery(u"select * from NO_SUCH_TABLE");
  // The failing query was the only one inside, so no automatic transaction is left behind.
  EXPECT_THROW(Q2->Open(autoTx), EFDBError);
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_FALSE(CN->AutoStartedTrans());

  // BeforeRelease commits what a query left open.
  Q->Open(autoTx);
  Exec(u"insert into KINDS (ID) values (5)");
  CN->BeforeRelease();
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"5");
}

TEST_F(FDBDriver, CloseCommitsAutomaticWorkButNotAnUnfinishedTransaction) {
  int32_t autoTx = 0;
  Q = NewQuery(u"select ID from KINDS");
  Q->Open(autoTx);
  Exec(u"insert into KINDS (ID) values (1)");
  Q->Close();  // last query: committed
  Q->Open(autoTx);
  Exec(u"insert into KINDS (ID) values (2)");
  // Destroying the open query without Close leaves the automatic transaction open until the
  // connection closes.
  Q.reset();
  CN->Close();  // automatic work is committed on close
  CN->Open();
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"2");
  CN->StartTransaction(tmNormal);
  Exec(u"insert into KINDS (ID) values (3)");
  CN->Close();  // the caller never committed: nothing is kept
  CN->Open();
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"2");
}

TEST_F(FDBDriver, FieldAndParameterKinds) {
  Q = NewQuery(
      u"insert into KINDS (ID, I, S, B, D, F, N92, N184, N182, N41, N94, V, C, TS, DT, TM, BL, MEMO) values (:id, "
      u":i, :s, :b, :d, :f, :n92, :n184, :n182, :n41, :n94, :v, :c, :ts, :dt, :tm, :bl, :memo)");
  // Eighteen distinct names give eighteen parameters.
  EXPECT_EQ(Q->ParamCount(), 18);
  TDateTime ts = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 7, 250);
  Q->ParamByName(u"id").SetAsInteger(1);
  // The upper-case name finds the parameter declared as ":i": names match regardless of case.
  Q->ParamByName(u"I").SetAsInteger(-2147483647);
  Q->ParamByName(u"s").SetAsInteger(-32000);
  Q->ParamByName(u"b").SetAsInt64(9000000000000000001LL);
  Q->ParamByName(u"d").SetAsFloat(1.0 / 3.0);
  Q->ParamByName(u"f").SetAsFloat(2.5);
  Q->ParamByName(u"n92").SetAsFloat(1234567.89);
  // Currency holds ten-thousandths: -123456789012345 / 10000 = -12345678901.2345.
  Q->ParamByName(u"n184").SetAsCurrency(Currency{-123456789012345});  // -12345678901.2345
  Q->ParamByName(u"n182").SetAsFloat(-0.07);
  Q->ParamByName(u"n41").SetAsFloat(-99.9);
  Q->ParamByName(u"n94").SetAsCurrency(Currency{123456789});  // 12345.6789
  Q->ParamByName(u"v").SetAsString(u"\u00E9t\u00E9 ok");
  Q->ParamByName(u"c").SetAsString(u"ab");
  Q->ParamByName(u"ts").SetAsDateTime(ts);
  Q->ParamByName(u"dt").SetAsDate(ts);
  Q->ParamByName(u"tm").SetAsTime(ts);
  // The explicit length 10 keeps the leading NUL: three control bytes plus the seven characters of
  // " binary".
  RawByteString bytes("\0\x01\xff binary", 10);
  Q->ParamByName(u"bl").SetAsBlob(bytes);  // outside a transaction: written inside ExecSQL's own
  Q->ParamByName(u"memo").SetAsBlob("memo text");
  int32_t autoTx = 0;
  Q->ExecSQL(autoTx);
  // ExecSQL started an automatic transaction of its own, counted once, and ended it before
  // returning.
  EXPECT_EQ(autoTx, 1);
  EXPECT_FALSE(CN->InTransaction());

  // Every parameter NULL, the blobs by an empty value.
  Q = NewQuery(u"insert into KINDS (ID, I, V, TS, BL) values (2, :i, :v, :ts, :bl)");
  Q->ParamByName(u"i").SetNull();
  Q->ParamByName(u"v").SetNull();
  Q->ParamByName(u"ts").SetDateTime(0);
  // An empty blob value, like a zero date-time, is read back as NULL in row 2.
  Q->ParamByName(u"bl").SetAsBlob({});
  EXPECT_EQ(Q->ParamByName(u"i").GetStrDebugValue(), u"<NULL>");
  Q->ExecSQL(autoTx);

  Q = NewQuery(u"select * from KINDS order by ID");
  Q->Open(autoTx);
  // A null text means the column's value is checked separately below, not by its string form.
  struct Column {
    const char16_t* name;
    TSDBFieldType type;
    const char16_t* text;
  } columns[] = {
      {u"I", SDBftInteger, u"-2147483647"},
      {u"S", SDBftInteger, u"-32000"},
      {u"B", SDBftInt64, u"9000000000000000001"},
      {u"D", SDBftFloat, nullptr},
      {u"F", SDBftFloat, u"2.5"},
      {u"N92", SDBftFloat, u"1234567.89"},  // INTEGER storage with a scale keeps its fraction
      {u"N184", SDBftCurrency, u"-12345678901.2345"},
      {u"N182", SDBftFloat, u"-0.07"},
      {u"N41", SDBftFloat, u"-99.9"},  // SMALLINT storage
      {u"N94", SDBftCurrency, u"12345.6789"},
      {u"V", SDBftString, u"\u00E9t\u00E9 ok"},
      {u"C", SDBftString, u"ab"},
      {u"TS", SDBftDateTime, nullptr},
      {u"BL", SDBftBlob, nullptr},
      {u"MEMO", SDBftBlob, nullptr},
  };
  for (const auto& c : columns) {
    // The values come from row 1, where every listed column was set.
    TSDBField& f = Q->FieldByName(c.name);
    EXPECT_EQ(f.DataType(), c.type) << U8(c.name);
    EXPECT_FALSE(f.IsNull()) << U8(c.name);
    if (c.text) {
      EXPECT_EQ(f.AsString(), c.text) << U8(c.name);
    }
  }
  EXPECT_DOUBLE_EQ(Q->FieldByName(u"D").AsFloat(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(Q->FieldByName(u"N92").AsFloat(), 1234567.89);
  EXPECT_EQ(Q->FieldByName(u"N184").AsCurrency().Value, -123456789012345);
  EXPECT_EQ(Q->FieldByName(u"B").AsInt64(), 9000000000000000001LL);
  EXPECT_NEAR(Q->FieldByName(u"TS").AsDateTime(), ts, 1e-9);  // milliseconds kept
  EXPECT_EQ(Q->FieldByName(u"DT").AsDateTime(), EncodeDate(2024, 2, 29));
  EXPECT_NEAR(Q->FieldByName(u"TM").AsDateTime(), EncodeTime(13, 45, 7, 250), 1e-9);
  EXPECT_EQ(Q->FieldByName(u"BL").AsBlobData(), bytes);
  EXPECT_EQ(Q->FieldByName(u"MEMO").AsBlobData(), "memo text");
  // The driver's CRC32 and SHA3 must equal what the base class computes from the same blob data.
  EXPECT_EQ(Q->FieldByName(u"BL").AsBlobCRC32(), Q->FieldByName(u"BL").TSDBField::AsBlobCRC32());
  EXPECT_EQ(Q->FieldByName(u"BL").AsBlobSHA3(), Q->FieldByName(u"BL").TSDBField::AsBlobSHA3());
  Q->Next();
  ASSERT_FALSE(Q->Eof());
  // Row 2 never sets S, N92 or MEMO, and gives TS a zero date-time and BL an empty value: all of
  // them read NULL.
  for (const char16_t* n : {u"S", u"V", u"TS", u"BL", u"N92", u"MEMO"}) EXPECT_TRUE(Q->FieldByName(n).IsNull()) << U8(n);
  EXPECT_EQ(Q->FieldByName(u"ID").AsInteger(), 2);
  Q->Next();
  EXPECT_TRUE(Q->Eof());
  Q->Close();
  EXPECT_FALSE(CN->InTransaction());
}

TEST_F(FDBDriver, ParameterLists) {
  // Without ":" nothing is described (the statement stays unprepared).
  Q = NewQuery(u"select ID from KINDS");
  EXPECT_EQ(Q->ParamCount(), 0);
  // A statement without ":" has no parameters, so the query never prepares it just to describe
  // them.
  EXPECT_FALSE(Q->Prepared());
  // One parameter for a repeated name; setting it fills every position.
  Exec(u"insert into KINDS (ID, I) values (7, 7)");
  Q = NewQuery(u"select count(*) from KINDS where ID = :a or I = :a");
  ASSERT_EQ(Q->ParamCount(), 1);
  // The parameter's name is reported in upper case.
  EXPECT_EQ(Q->ParamByIndex(0)->ParamName(), u"A");
  // Lookup by name and by index give the same object, so one SetAsInteger fills both positions of
  // ":a".
  EXPECT_EQ(Q->FindParam(u"a"), Q->ParamByIndex(0));
  Q->ParamByName(u"a").SetAsInteger(7);
  EXPECT_EQ(Q->ParamByName(u"a").GetStrDebugValue(), u"7");
  int32_t autoTx = 0;
  Q->Open(autoTx);
  EXPECT_EQ(Q->FieldByIndex(0)->AsInteger(), 1);
  Q->Close();
  // Type errors of parameters.
  Q = NewQuery(u"update KINDS set I = :i, V = :v where ID = 7");
  try {
    // The type error is raised when the value is set, before anything runs.
    Q->ParamByName(u"i").SetAsString(u"1");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Param \"I\" isn't string!");
  }
  try {
    Q->ParamByName(u"v").SetAsBlob("x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Param \"V\" isn't blob!");
  }
  // A "?" placeholder is refused by the client layer.
  Q = NewQuery(u"select ID from KINDS where ID = ?");
  // The client layer refuses the "?" placeholder, and the failure leaves no automatic transaction
  // open.
  EXPECT_THROW(Q->ExecSQL(autoTx), EFDBClientError);
  EXPECT_FALSE(CN->InTransaction());
}

TEST_F(FDBDriver, RowLimitBecomesSelectFirst) {
  for (int i = 1; i <= 3; ++i) Exec(Format(u"insert into KINDS (ID) values (%d)", {i}));
  struct Case {
    uint32_t limit;
    const char16_t* sql;
    const char16_t* sent;
  } cases[] = {
      {50, u"select * from KINDS", u"select first 50 * from KINDS"},
      {50, u"   select * from KINDS", u"select first 50 * from KINDS"},
      {50, u"SELECT FIRST 5 * FROM KINDS", u"SELECT FIRST 5 * FROM KINDS"},
      {50, u"update KINDS set I = 1", u"update KINDS set I = 1"},
      {0, u"select * from KINDS", u"select * from KINDS"},
  };
  // The cases trim leading spaces, keep a FIRST the statement already has, leave other statements
  // alone, and make no change when the limit is 0.
  for (const auto& c : cases) {
    Q = std::make_unique<TSDBFDBQuery>();
    Q->SetConnexion(CN.get());
    Q->MaxRowCount = c.limit;
    Q->SetSQL(Lines(c.sql));
    ASSERT_EQ(Q->Query().SQL().size(), 1u);
    EXPECT_EQ(Q->Query().SQL()[0], c.sent) << U8(c.sql);
  }
  // The rewrite depends on the connection reporting support for "select first".
  EXPECT_EQ(CN->SupportsSelectFirst(), 1);
  Q = std::make_unique<TSDBFDBQuery>();
  Q->SetConnexion(CN.get());
  Q->MaxRowCount = 2;
  Q->SetSQL(Lines(u"select ID from KINDS order by ID"));
  // Three rows exist, so a limit of 2 must stop the loop after two rows.
  int32_t autoTx = 0, rows = 0;
  for (Q->Open(autoTx); !Q->Eof(); Q->Next()) ++rows;
  Q->Close();
  EXPECT_EQ(rows, 2);
}

TEST_F(FDBDriver, ExplainQueryPlan) {
  Exec(u"insert into KINDS (ID) values (1)");
  // The prefix is found regardless of case, leading spaces and a line break after it.
  for (const char16_t* sql : {u"explain query plan select * from KINDS where ID = 1",
                              u"  EXPLAIN QUERY PLAN\r\nselect * from KINDS where ID = 1"}) {
    Q = NewQuery(sql);
    int32_t autoTx = 0;
    Q->Open(autoTx);
    // Only the plan report is produced: the client statement is prepared, never run.
    EXPECT_FALSE(Q->Query().Open());  // not executed
    ASSERT_EQ(Q->FieldCount(), 1);
    TSDBField& f = Q->FieldByName(u"QUERY_PLAN");
    EXPECT_EQ(f.DataType(), SDBftString);
    EXPECT_NE(f.AsString().find(u"KINDS NATURAL"), String::npos) << U8(f.AsString());
    EXPECT_TRUE(Q->Active());
    EXPECT_FALSE(Q->Eof());
    Q->Next();
    EXPECT_TRUE(Q->Eof());
    Q->Close();
    // Opened again after Close, the statement runs.
    Q->Open(autoTx);
    EXPECT_EQ(Q->FieldByName(u"ID").AsInteger(), 1);
    Q->Close();
    // Each spelling ends with no transaction left, so the next one starts from the same state.
    CN->BeforeRelease();
    EXPECT_FALSE(CN->InTransaction());
  }
}

TEST_F(FDBDriver, Metadata) {
  // Only user tables when false; system tables such as RDB$RELATIONS are included when true.
  EXPECT_EQ(CN->TableNames(false), u"KINDS,PARENT");
  EXPECT_NE(CN->TableNames(true).find(u"RDB$RELATIONS"), String::npos);
  // Definitions containing a comma are quoted, as comma text requires. numeric(18,4) and
  // numeric(9,4) are listed as CURRENCY while numeric(18,2) stays NUMERIC, smallint is listed as
  // INTEGER and char(3) as VARCHAR(3).
  EXPECT_EQ(CN->FieldDefs(u"kinds"),
            u"ID=INTEGER,I=INTEGER,S=INTEGER,B=INT64,D=FLOAT,F=FLOAT,\"N92=NUMERIC(9,2)\",N184=CURRENCY,"
            u"\"N182=NUMERIC(18,2)\",\"N41=NUMERIC(4,1)\",N94=CURRENCY,V=VARCHAR(50),C=VARCHAR(3),TS=TIMESTAMP,"
            u"DT=DATE,TM=TIME,BL=BLOB,MEMO=MEMO,PARENT_ID=INTEGER");
  String idx = CN->IndexDefs(u"KINDS");
  EXPECT_NE(idx.find(u"\"IX_KINDS_V=CREATE DESCENDING INDEX IX_KINDS_V ON KINDS(V,C)\""), String::npos) << U8(idx);
  EXPECT_NE(idx.find(u"\"IX_KINDS_EXPR=CREATE INDEX IX_KINDS_EXPR ON KINDS COMPUTED BY (upper(V))\""), String::npos)
      << U8(idx);
  EXPECT_NE(CN->IndexDefs(u"PARENT").find(u"CREATE UNIQUE INDEX"), String::npos);
  String fk = CN->ForeignKeyDefs(u"KINDS");
  EXPECT_NE(fk.find(u" (PARENT_ID) references PARENT"), String::npos) << U8(fk);
  EXPECT_EQ(CN->ReferencedByTables(u"PARENT"), u"KINDS");
  // The two NOT NULL checks come first, then the unique constraint.
  EXPECT_EQ(CN->CheckConstraintsDefs(u"PARENT"), u"\"(CODE) NOT NULL\",\"(ID) NOT NULL\",\"(CODE) UNIQUE\"");
  String tr = CN->TriggersDefs(u"KINDS");
  EXPECT_EQ(tr.rfind(u"\"TR_KINDS=as begin", 0), 0u) << U8(tr);
  EXPECT_EQ(CN->SequenceNames(false), u"GEN_KINDS");
  EXPECT_FALSE(CN->InTransaction());
  // A table name is a value, never part of the statement.
  EXPECT_EQ(CN->FieldDefs(u"KINDS' or ''='"), u"");
  EXPECT_EQ(CN->IndexDefs(u"X' or 1=1 --"), u"");
  EXPECT_EQ(CN->ReferencedByTables(u"PARENT' or 'a'='a"), u"");
  // Inside a caller's transaction the metadata reads leave it open.
  CN->StartTransaction(tmNormal);
  EXPECT_EQ(CN->TableNames(false), u"KINDS,PARENT");
  EXPECT_TRUE(CN->InTransaction());
  CN->Commit();
}

TEST_F(FDBDriver, Sequences) {
  CN->SequenceSet(u"GEN_KINDS", 10);
  // A count of 0 still returns a vector, an empty one. After SequenceSet to 10, a count of 3 gives
  // 11, 12 and 13.
  auto none = CN->SequenceGenerate(u"GEN_KINDS", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto values = CN->SequenceGenerate(u"GEN_KINDS", 3);
  EXPECT_EQ(*values, (std::vector<int64_t>{11, 12, 13}));
  String props = CN->SequenceProps(u"GEN_KINDS");
  EXPECT_EQ(props.rfind(u"ID=", 0), 0u) << U8(props);
  // VALEUR reports the last value handed out, 13.
  EXPECT_NE(props.find(u",VALEUR=13"), String::npos) << U8(props);
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_THROW(CN->SequenceGenerate(u"GEN_KINDS, 1000) from rdb$database --", 1), stdsdb::ESDBException);
  EXPECT_THROW(CN->SequenceSet(u"GEN_KINDS to 0; drop table KINDS", 1), stdsdb::ESDBException);
  EXPECT_THROW(CN->SequenceProps(u"GEN_KINDS,0) from rdb$database --"), stdsdb::ESDBException);
  // The three refused names did not advance the generator: the next value is 14.
  EXPECT_EQ(CN->SequenceGenerate(u"GEN_KINDS", 1)->at(0), 14);
  // The last values a 64-bit generator gives.
  CN->SequenceSet(u"GEN_KINDS", INT64_MAX - 3);
  EXPECT_EQ(*CN->SequenceGenerate(u"GEN_KINDS", 2), (std::vector<int64_t>{INT64_MAX - 2, INT64_MAX - 1}));
  EXPECT_EQ(*CN->SequenceGenerate(u"GEN_KINDS", 1), (std::vector<int64_t>{INT64_MAX}));
}

TEST_F(FDBDriver, CloseBrokenConnexionRecreatesTheAttachment) {
  int32_t autoTx = 0;
  Q = NewQuery(u"select ID from KINDS");
  Q->Open(autoTx);
  Q.reset();
  // The open automatic transaction is dropped with the attachment. The charset name is cleared,
  // unlike after Close, but the database name is kept, so Open can attach again.
  CN->CloseBrokenConnexion();
  EXPECT_FALSE(CN->Connected());
  EXPECT_TRUE(CN->CharsetName().empty());
  EXPECT_FALSE(CN->AutoStartedTrans());
  EXPECT_EQ(CN->DataBase()->DatabaseName(), U16(Path));
  CN->Open();
  // SetUp emptied KINDS and nothing was inserted since.
  EXPECT_EQ(Scalar(u"select count(*) from KINDS"), u"0");
}

TEST_F(FDBDriver, LostAttachmentIsReportedAsLostConnexionAndRecreated) {
  // The attachment ends behind the driver's back, as when the server goes away.
  isc_db_handle stale = CN->DataBase()->Handle();
  ASSERT_EQ(FDB().isc_detach_database(StatusVector(), &stale), 0);
  // Starting a transaction, opening, executing and reading metadata each report the lost link as
  // ESDBLostConnexion.
  EXPECT_THROW(CN->StartTransaction(tmNormal), stdsdb::ESDBLostConnexion);
  int32_t autoTx = 0;
  Q = NewQuery(u"select ID from KINDS");
  EXPECT_THROW(Q->Open(autoTx), stdsdb::ESDBLostConnexion);
  EXPECT_THROW(Q->ExecSQL(autoTx), stdsdb::ESDBLostConnexion);
  EXPECT_THROW(CN->TableNames(false), stdsdb::ESDBLostConnexion);
  Q.reset();
  CN->CloseBrokenConnexion();  // logged, never raised
  CN->Open();
  EXPECT_EQ(CN->TableNames(false), u"KINDS,PARENT");
}

TEST(FDBDriverUtf8, ReattachesWithLcCtypeAndCollatesUpper) {
  std::string path = NewDatabase("utf8.fdb", "UTF8");
  TSDBFDBConnection cn;
  cn.SetParams(u"SERVER_NAME=" + U16(path));
  cn.Open();
  EXPECT_EQ(cn.CharsetName(), u"UTF8");
  EXPECT_EQ(cn.DataBase()->Charset(), TFDBCharset::charUTF8);
  // A UTF8 database is attached again with lc_ctype set to UTF8.
  EXPECT_EQ(cn.DataBase()->Params().GetValue(u"isc_dpb_lc_ctype"), u"UTF8");
  int32_t autoTx = 0;
  auto run = [&](const String& sql) {
    TSDBFDBQuery q;
    q.SetConnexion(&cn);
    q.SetSQL(Lines(sql));
    q.ExecSQL(autoTx);
  };
  run(u"create table T (NAME varchar(20))");
  run(u"insert into T values ('\u00C9l\u00E9onore')");
  TSDBFDBQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(Lines(u"select NAME from T -- any comment\r\nwhere UPPER(NAME) = UPPER(:p)"));
  // The comment keeps the first line to itself; only the second line is rewritten, and UPPER(:p)
  // stays as it is.
  ASSERT_EQ(q.Query().SQL().size(), 2u);
  EXPECT_EQ(q.Query().SQL()[1], u"where UPPER((NAME) COLLATE UNICODE_CI_AI) = UPPER(:p)");
  // The unaccented lower-case value finds the accented, capitalised name through the collation
  // added to UPPER's argument.
  q.ParamByName(u"p").SetAsString(u"eleonore");
  q.Open(autoTx);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByIndex(0)->AsString(), u"\u00C9l\u00E9onore");
  q.Close();
  cn.Close();
}

// Texts read into one variable row after row (the fast path of AsStringVar):
// a shorter value after a longer one, NULL and empty, a CHAR's padding, in a
// UTF8 and in a NONE (system code page) database.
TEST(FDBDriverTexts, OneVariableTakesEveryRowWhole) {
  for (const char* charset : {"UTF8", "NONE"}) {
    SCOPED_TRACE(charset);
    std::string path = NewDatabase(std::string("texts-") + charset + ".fdb", charset);
    TSDBFDBConnection cn;
    cn.SetParams(u"SERVER_NAME=" + U16(path));
    cn.Open();
    int32_t autoTx = 0;
    auto run = [&](const String& sql) {
      TSDBFDBQuery q;
      q.SetConnexion(&cn);
      q.SetSQL(Lines(sql));
      q.ExecSQL(autoTx);
    };
    run(u"create table T (ID integer, V varchar(30), C char(6))");
    const std::vector<std::pair<const char16_t*, const char16_t*>> rows = {
        {u"\u00C9l\u00E9onore \u20AC and more", u"ab"}, {u"x", u"abcdef"}, {nullptr, nullptr}, {u"", u""}, {u"\u0153uf", u"\u00E9"}};
    TSDBFDBQuery ins;
    ins.SetConnexion(&cn);
    ins.SetSQL(Lines(u"insert into T values (:id, :v, :c)"));
    for (size_t i = 0; i < rows.size(); ++i) {
      ins.ParamByName(u"id").SetAsInteger(static_cast<int32_t>(i));
      if (rows[i].first) ins.ParamByName(u"v").SetAsString(rows[i].first); else ins.ParamByName(u"v").SetNull();
      if (rows[i].second) ins.ParamByName(u"c").SetAsString(rows[i].second); else ins.ParamByName(u"c").SetNull();
      ins.ExecSQL(autoTx);
    }
    TSDBFDBQuery q;
    q.SetConnexion(&cn);
    q.SetSQL(Lines(u"select V, C from T order by ID"));
    q.Open(autoTx);
    // Both variables start with stale text, so every row must overwrite them whole, including a
    // shorter value after a longer one.
    String v = u"left over from before", c = v;
    for (const auto& row : rows) {
      ASSERT_FALSE(q.Eof());
      q.FieldByIndex(0)->AsStringVar(v);
      q.FieldByIndex(1)->AsStringVar(c);
      EXPECT_EQ(v, row.first ? String(row.first) : String());
      // A NULL and an empty string both read back as an empty string, and a CHAR(6) value comes
      // back without its padding.
      EXPECT_EQ(c, row.second ? String(row.second) : String());
      EXPECT_EQ(v, q.FieldByIndex(0)->AsString());
      q.Next();
    }
    EXPECT_TRUE(q.Eof());
    q.Close();
    cn.Close();
  }
}

// The facade on a real database, reached through an alias of SDBAliases.ini.
TEST(FDBDriverFacade, AliasConnexionTransactionsAndQueries) {
  try {
    // The registration throws when the names are already in the registry.
    RegisterFirebirdMiddlewares();
  } catch (const Exception&) {  // already registered by an earlier test of this process
  }
  std::string path = NewDatabase("facade.fdb", "NONE");
  std::string aliases = DriverFolder() + "SDBAliases.ini";
  {
    std::ofstream f(aliases, std::ios::binary);
    // The alias names the FDB middleware, the new database and the user; no password is given.
    f << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << path << "\r\nUSER_NAME=SYSDBA\r\n";
  }
  ::chmod(aliases.c_str(), 0600);
  LoadSDBAliases(U16(aliases));
  TSDBConnexion* cx = SDBAliasConnexion(u"Tavor");
  ASSERT_NE(cx, nullptr);
  cx->Open();
  {
    TSDBQuery q;
    // The alias was defined as "Tavor": the lookup matches it regardless of case.
    q.SetAlias(u"tavor");
    q.Lock();
    q.SetSQLText(u"create table FAC (ID integer, NAME varchar(20), AMOUNT numeric(9,2))");
    q.ExecSQL();
    cx->StartTransaction();
    q.SetSQLText(u"insert into FAC values (:id, :name, :amount)");
    q.ParamByName(u"id").SetAsInteger(1);
    q.SetStringParam(u"name", u"un");
    q.ParamByName(u"amount").SetAsFloat(12.34);
    q.ExecSQL();
    cx->Commit();
    cx->StartTransaction();
    q.ParamByName(u"id").SetAsInteger(2);
    // Row 2 is inserted in a transaction that is rolled back, so only row 1 is read back.
    q.ExecSQL();
    cx->Rollback();
    q.Open(u"select ID, NAME, AMOUNT from FAC");
    int rows = 0;
    for (; !q.Eof(); q.Next()) {
      ++rows;
      EXPECT_EQ(q.GetStringField(u"NAME"), u"un");
      // numeric(9,2) is reported as a float field.
      EXPECT_EQ(q.FieldByName(u"AMOUNT").DataType(), SDBftFloat);
      EXPECT_DOUBLE_EQ(q.FieldByName(u"AMOUNT").AsFloat(), 12.34);
    }
    q.Close();
    EXPECT_EQ(rows, 1);
    q.UnLock();
  }
  cx->Close();
  // The aliases are freed before the middleware names they use are unregistered.
  FreeSDBAliases();
  UnregisterFirebirdMiddlewares();
}

// A program that ends without freeing anything: the alias connexion's
// unfinished transaction is rolled back and the process ends normally.
TEST(FDBDriverFacadeExitDeathTest, AliasConnexionClosedAtTheEndOfTheProcess) {
  // The threadsafe style runs the test binary again in the child. That is why the path travels in
  // an environment variable: the child reuses the parent's database instead of creating its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the parent's database.
  const char* inherited = ::getenv("OLVARN_TEST_EXIT_DB");
  const std::string path = inherited ? std::string(inherited) : NewDatabase("exit.fdb", "NONE");
  if (!inherited) {
    TSDBFDBConnection cn;
    cn.SetParams(u"SERVER_NAME=" + U16(path));
    cn.Open();
    TSDBFDBQuery q;
    q.SetConnexion(&cn);
    q.SetSQL(Lines(u"create table E (ID integer)"));
    int32_t n = 0;
    q.ExecSQL(n);
    cn.Close();
    ::setenv("OLVARN_TEST_EXIT_DB", path.c_str(), 1);
  }
  // The child registers FDB only when it is missing, opens the alias and starts a transaction. It
  // inserts one row, leaks its query and exits with code 0 without committing or freeing anything.
  EXPECT_EXIT(
      {
        const std::vector<String> names = RegisteredMiddlewares();
        if (std::find(names.begin(), names.end(), u"FDB") == names.end()) RegisterFirebirdMiddlewares();
        const std::string aliases = testsupport::ProcessSubFolder("exit") + "SDBAliases.ini";
        {
          std::ofstream f(aliases, std::ios::binary);
          f << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << path << "\r\nUSER_NAME=SYSDBA\r\n";
        }
        ::chmod(aliases.c_str(), 0600);
        LoadSDBAliases(U16(aliases));
        TSDBConnexion* cx = SDBAliasConnexion(u"Tavor");
        cx->Open();
        cx->StartTransaction();
        auto* q = new TSDBQuery;  // left to the end of the process, as a program may
        q->SetAlias(u"Tavor");
        q->Lock();
        q->SetSQLText(u"insert into E values (1)");
        q->ExecSQL();
        q->UnLock();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("OLVARN_TEST_EXIT_DB");
  // Back in the parent, a fresh connection counts the rows left by the child.
  TSDBFDBConnection cn;
  cn.SetParams(u"SERVER_NAME=" + U16(path));
  cn.Open();
  TSDBFDBQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(Lines(u"select count(*) from E"));
  int32_t n = 0;
  q.Open(n);
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 0) << "the unfinished transaction was rolled back";
  q.Close();
  cn.Close();
}

}  // namespace
}  // namespace olvarn
