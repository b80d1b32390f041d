// The client layer against the embedded engine, on database files in a
// private temporary folder (no server).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/streams.h"
#include "data/firebird/fdb_blob.h"
#include "data/firebird/fdb_database.h"
#include "data/firebird/fdb_database_info.h"
#include "data/firebird/fdb_sql.h"
#include "data/test_support/fdb_sandbox.h"
#include "platform/paths.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

// The embedded engine works in the test process's own sandbox folder.
std::string SandboxFolder() { return testsupport::FirebirdSandboxFolder(); }

// Creates a database file and returns its path.
std::string CreateDatabase(const std::string& name, const char* charset, int dialect = 3) {
  return testsupport::NewFirebirdDatabase(name, charset, dialect);
}

// Each test holds one attachment and one transaction. Open replaces both, and TearDown frees them.
class FDBEngine : public ::testing::Test {
 protected:
  void Open(const std::string& path, TFDBCharset charset = TFDBCharset::charNONE) {
    DB = std::make_unique<TFDBDatabase>();
    DB->SetDatabaseName(U16(path));
    DB->Params().Add(u"user_name=SYSDBA");
    // lc_ctype tells the server the connection's character set, and SetCharset tells the client
    // how to decode text. UTF-8 tests need both.
    if (charset == TFDBCharset::charUTF8) DB->Params().Add(u"lc_ctype=UTF8");
    DB->SetCharset(charset);
    TR = std::make_unique<TFDBTransaction>();
    // Setting the default database links TR and DB both ways, so TR is counted among DB's
    // transactions.
    TR->SetDefaultDatabase(DB.get());
    // The attach comes last because attachment parameters are refused once the database is
    // attached.
    DB->Open();
  }
  // Runs one statement in its own committed transaction.
  void Exec(const String& sql) {
    // A transaction is started and committed here only when none is active. Otherwise the
    // statement joins the test's open transaction, and the test decides whether it is committed or
    // rolled back.
    bool started = !TR->InTransaction();
    if (started) TR->StartTransaction();
    TFDBSQL q;
    q.SetDatabase(DB.get());
    q.SetTransaction(TR.get());
    q.SetSQLText(sql);
    q.ExecQuery();
    q.Close();
    if (started) TR->Commit();
  }
  int32_t Count(const String& table) {
    bool started = !TR->InTransaction();
    if (started) TR->StartTransaction();
    TFDBSQL q(DB.get());
    q.SetTransaction(TR.get());
    q.SetSQLText(u"select count(*) from " + table);
    q.ExecQuery();
    // The count is read from the first row, which ExecQuery already fetched.
    int32_t n = q.Fields(0).AsInteger();
    q.Close();
    if (started) TR->Commit();
    return n;
  }
  void TearDown() override {
    // TR is freed while DB still exists, because freeing a transaction takes it out of its
    // database's list.
    TR.reset();
    DB.reset();
  }
  std::unique_ptr<TFDBDatabase> DB;
  std::unique_ptr<TFDBTransaction> TR;
};

TEST_F(FDBEngine, AttachDialectAndInformation) {
  Open(CreateDatabase("info.fdb", "NONE"));
  EXPECT_TRUE(DB->Connected());
  // No client library sits beside the test program, so the system's client serves this process.
  EXPECT_FALSE(EmbeddedClientInUse());  // the system's client, not a copy beside the program
  EXPECT_EQ(DB->DBSQLDialect(), 3);
  EXPECT_EQ(DB->SQLDialect(), 3);
  EXPECT_FALSE(DB->IsReadOnly());
  TFDBDatabaseInfo info;
  info.SetDatabase(DB.get());
  EXPECT_GE(info.ODSMajorVersion(), 12);
  EXPECT_GT(info.PageSize(), 0);
  EXPECT_FALSE(info.Version().empty());
  EXPECT_NE(info.DBFileName().find(u"info.fdb"), String::npos);
  EXPECT_GE(info.UserNames().Count(), 1);
  EXPECT_GE(info.ReadSeqCount()->Count(), 0);

  // Text of a client error code, used by the refusals checked below.
  EXPECT_EQ(ClientErrorText(fdbeDatabaseOpen), u"Cannot perform operation -- DB is currently open");
  EXPECT_THROW(DB->Params().Add(u"password=x"), EFDBClientError);
  EXPECT_THROW(DB->Params().SetText(u"password=x"), EFDBClientError);
  // Only user_name is listed, because charset NONE adds no lc_ctype line.
  EXPECT_EQ(DB->Params().Count(), 1);  // a refused change leaves the list as it was
  EXPECT_THROW(DB->SetDatabaseName(u"/elsewhere.fdb"), EFDBClientError);
  EXPECT_THROW(DB->SetSQLDialect(4), EFDBClientError);
  DB->Close();
  // Once detached, the database dialect reads as 1.
  EXPECT_EQ(DB->DBSQLDialect(), 1);
  EXPECT_THROW(DB->CheckActive(), EFDBClientError);
}

// A database in a folder whose name is not ASCII: the file name reaches the
// engine as the file system spells it, and is read back the same.
TEST_F(FDBEngine, DatabaseInAFolderWithNonAsciiCharacters) {
  // The folder name holds non-ASCII characters, carried as narrow-string bytes.
  const std::string folder = "chemin \u00E9t\u00E9 \u20AC/";
  fs::create_directories(SandboxFolder() + folder);
  // Both connection charsets are tried, because the file name must not depend on the text encoding
  // of the connection.
  for (const char* charset : {"NONE", "UTF8"}) {
    SCOPED_TRACE(charset);
    const std::string path = CreateDatabase(folder + "client-" + charset + ".fdb", charset);
    ASSERT_TRUE(fs::is_regular_file(path));
    Open(path, std::string_view(charset) == "UTF8" ? TFDBCharset::charUTF8 : TFDBCharset::charNONE);
    Exec(u"create table ROWS_HERE (ID integer)");
    Exec(u"insert into ROWS_HERE values (1)");
    EXPECT_EQ(Count(u"ROWS_HERE"), 1);
    TFDBDatabaseInfo info;
    info.SetDatabase(DB.get());
    const std::string shown = U8(info.DBFileName());
    // Only the end of the path is compared, since the engine reports the full path it opened.
    EXPECT_TRUE(shown.ends_with(folder + "client-" + charset + ".fdb")) << shown;
    // Called by hand so that the next round's Open starts from new objects, with TR freed before
    // DB.
    TearDown();
  }
}

// A client library beside the program is the embedded one: attachments then
// ask for the engine provider only. Run in a fresh process, before anything
// else has loaded the library.
TEST(FDBEmbeddedDeathTest, CopyBesideTheProgramIsEmbedded) {
  // The threadsafe style runs the test body in a freshly started process, so no client library is
  // loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* h = dlopen("libfbclient.so.2", RTLD_NOW);
        link_map* map = nullptr;
        if (!h || dlinfo(h, RTLD_DI_LINKMAP, &map) != 0) std::_Exit(2);
        std::string program = SandboxFolder() + "program/";
        fs::create_directories(program);
        fs::create_symlink(map->l_name, program + FirebirdEmbeddedLibraryName);
        platform::SetProgramFolderOverride(program);
        if (!TryLoadFirebirdClient() || !EmbeddedClientInUse()) std::_Exit(3);
        std::string path = CreateDatabase("embedded.fdb", "NONE");
        TFDBDatabase db;
        db.SetDatabaseName(U16(path));
        db.Params().Add(u"user_name=SYSDBA");
        db.Open();
        if (db.Params().GetValue(u"config") != u"Providers = Engine12") std::_Exit(4);
        db.Close();
        db.Open();  // the line is kept, not added twice
        if (db.Params().Count() != 2) std::_Exit(5);
        // The engine alone serves the embedded client: a server name is not tried on the network.
        db.Close();
        db.SetDatabaseName(U16("localhost:" + path));
        try {
          // A host-prefixed name must fail, because the embedded client has no network provider.
          db.Open();
          std::_Exit(6);
        } catch (const EFDBFireBirdError& e) {
          // Any Firebird error will do, as long as it does not mention the network.
          if (e.Message().find(u"network") != String::npos) std::_Exit(7);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FDBEngine, DialectOneDatabaseLowersTheStatementDialect) {
  Open(CreateDatabase("d1.fdb", "NONE", 1));
  EXPECT_EQ(DB->DBSQLDialect(), 1);
  EXPECT_EQ(DB->SQLDialect(), 1);
}

TEST_F(FDBEngine, ServerErrorsCarrySQLCodeAndLines) {
  // With no database name, Open fails on the client side before any library call.
  EXPECT_THROW(
      {
        TFDBDatabase db;
        db.Open();
      },
      EFDBClientError);  // no database name
  Open(CreateDatabase("err.fdb", "NONE"));
  TR->StartTransaction();
  TFDBSQL q(DB.get());
  q.SetSQLText(u"select * from no_such_table");
  try {
    q.ExecQuery();
    FAIL();
  } catch (const EFDBFireBirdError& e) {
    EXPECT_EQ(e.SQLCode(), -204);
    // rfind with position 0 tests that the message starts with the SQLCODE line.
    EXPECT_EQ(e.Message().rfind(u"SQLCODE: -204\r\n", 0), 0u) << U8(e.Message());
    EXPECT_NE(e.Message().find(u"NO_SUCH_TABLE"), String::npos);
    // The engine's final full stop is removed from the last message.
    EXPECT_NE(e.Message().back(), u'.');
    EXPECT_GT(e.FDBErrorCode(), 0);
  }
  EXPECT_FALSE(q.Prepared());  // a failed prepare leaves no handle
  // The last message loses its full stop; each message is a line of its own.
  ISC_STATUS crafted[] = {isc_arg_gds, isc_random, isc_arg_string,
                          reinterpret_cast<ISC_STATUS>("Something went wrong."), isc_arg_end};
  // The crafted vector is copied into the shared status vector, which RaiseStatusError reads to
  // build its exception.
  std::memcpy(StatusVector(), crafted, sizeof(crafted));
  try {
    RaiseStatusError();
  } catch (const EFDBFireBirdError& e) {
    // The full stop of "Something went wrong." is dropped, and the SQLCODE line comes first.
    EXPECT_EQ(e.Message(), u"SQLCODE: " + IntToStr(e.SQLCode()) + u"\r\nSomething went wrong");
    EXPECT_EQ(e.FDBErrorCode(), isc_random);
  }
  TR->Commit();
  Exec(u"create table secret (a integer)");
  // A permission error (-551) is its own class, outside EFDBFireBirdError.
  TFDBDatabase other;
  other.SetDatabaseName(DB->DatabaseName());
  other.Params().Add(u"user_name=NOBODY");
  other.Open();
  TFDBTransaction t2;
  t2.SetDefaultDatabase(&other);
  t2.StartTransaction();
  TFDBSQL s(&other);
  s.SetSQLText(u"select * from secret");
  bool caughtAsFirebird = false;
  try {
    // The inner handler must not catch the error. Only the outer EFDBError handler should see the
    // role error.
    try {
      s.ExecQuery();
    } catch (const EFDBFireBirdError& e) {
      ADD_FAILURE() << U8(e.Message());
      caughtAsFirebird = true;
    }
  } catch (const EFDBError& e) {
    EXPECT_EQ(e.ClassName(), u"EFDBFireBirdRoleError");
    EXPECT_EQ(e.SQLCode(), -551);
  }
  EXPECT_FALSE(caughtAsFirebird);
}

TEST_F(FDBEngine, TransactionsCommitRollbackAndSavepoints) {
  Open(CreateDatabase("tr.fdb", "NONE"));
  Exec(u"create table t (a integer)");
  TR->StartTransaction();
  // Transaction parameters and a second start are both refused while the transaction is active.
  EXPECT_THROW(TR->Params().Add(u"read"), EFDBClientError);
  EXPECT_THROW(TR->StartTransaction(), EFDBClientError);
  // Exec joins the active transaction, so the insert is committed by TR->Commit below.
  Exec(u"insert into t values (1)");
  TR->Commit();
  EXPECT_EQ(Count(u"t"), 1);

  TR->StartTransaction();
  Exec(u"insert into t values (2)");
  TR->Rollback();
  EXPECT_EQ(Count(u"t"), 1);

  TR->StartTransaction();
  Exec(u"savepoint s1");
  Exec(u"insert into t values (3)");
  // Rolling back to s1 undoes row 3 and keeps row 4, so the table holds rows 1 and 4.
  Exec(u"rollback to savepoint s1");
  Exec(u"insert into t values (4)");
  Exec(u"release savepoint s1");
  TR->Commit();
  EXPECT_EQ(Count(u"t"), 2);

  // Parameters apply at the next start; read-only starts send no block.
  TR->Params().Assign({u"read_committed", u"rec_version", u"nowait", u"write"});
  TR->StartTransaction();
  Exec(u"insert into t values (5)");
  TR->Commit();
  TR->StartTransaction(true);
  // Rows 1, 4 and 5 are visible to the read-only transaction.
  EXPECT_EQ(Count(u"t"), 3);
  TR->Commit();
  // There is nothing left to commit, so the call is refused.
  EXPECT_THROW(TR->Commit(), EFDBClientError);
}

TEST_F(FDBEngine, LinksAndOneTransactionOverTwoDatabases) {
  Open(CreateDatabase("links1.fdb", "NONE"));
  TFDBDatabase second;
  second.SetDatabaseName(U16(CreateDatabase("links2.fdb", "NONE")));
  second.Params().Add(u"user_name=SYSDBA");
  second.Open();
  // Of DB's transactions, only TR qualifies as the default: the internal one is skipped.
  EXPECT_EQ(DB->FindDefaultTransaction(), TR.get());  // the internal transaction is never the default
  EXPECT_EQ(TR->FindDefaultDatabase(), DB.get());
  TFDBTransaction both;
  both.AddDatabase(DB.get());
  // Linking from the database side also adds the database to the transaction, so both now has 2
  // databases.
  second.AddTransaction(&both);  // either side makes the link for both
  EXPECT_EQ(both.DatabaseCount(), 2);
  EXPECT_GE(DB->FindTransaction(&both), 0);
  Exec(u"create table t (a integer)");
  {
    TFDBSQL ddl(&second);
    // DDL on the second database runs in that database's own internal transaction, because Exec
    // works only on DB.
    second.InternalTransaction()->StartTransaction();
    ddl.SetTransaction(second.InternalTransaction());
    ddl.SetSQLText(u"create table u (a integer)");
    ddl.ExecQuery();
    second.InternalTransaction()->Commit();
  }
  // A single start covers both attachments, and one commit commits the inserts into t and u
  // together.
  both.StartTransaction();
  TFDBSQL a(DB.get());
  a.SetTransaction(&both);
  a.SetSQLText(u"insert into t values (1)");
  a.ExecQuery();
  TFDBSQL b(&second);
  b.SetTransaction(&both);
  b.SetSQLText(u"insert into u values (2)");
  b.ExecQuery();
  both.Commit();
  EXPECT_EQ(Count(u"t"), 1);

  // Removing a link removes its mirror; freed slots are reused.
  int32_t slot = DB->FindTransaction(&both);
  // Removing the link from the database side also removes the database from both's list.
  DB->RemoveTransaction(slot);
  EXPECT_EQ(both.FindDatabase(DB.get()), -1);
  EXPECT_EQ(both.DatabaseCount(), 1);
  // The freed slot is reused, so the new link gets the same index.
  EXPECT_EQ(DB->AddTransaction(&both), slot);
  EXPECT_GE(both.FindDatabase(DB.get()), 0);
  {
    TFDBTransaction shortLived;
    shortLived.SetDefaultDatabase(&second);
    // The count is 3: the internal transaction, both, and shortLived.
    EXPECT_EQ(second.TransactionCount(), 3);
  }
  EXPECT_EQ(second.TransactionCount(), 2);  // a freed transaction leaves the list
  both.RemoveDatabases();
  EXPECT_EQ(both.DatabaseCount(), 0);
  EXPECT_EQ(DB->FindTransaction(&both), -1);
  // A transaction with no databases cannot start.
  EXPECT_THROW(both.StartTransaction(), EFDBClientError);  // no databases listed
}

TEST_F(FDBEngine, UnfinishedWorkIsRolledBackOnCloseAndFree) {
  std::string path = CreateDatabase("unfinished.fdb", "NONE");
  Open(path);
  Exec(u"create table t (a integer)");
  TR->StartTransaction();
  Exec(u"insert into t values (1)");
  // TR's default action is rollback, so closing the database discards the insert of 1, and the
  // count below is 0.
  DB->Close();  // ends the active transaction: half-done work is not committed
  EXPECT_FALSE(TR->InTransaction());
  DB->Open();
  EXPECT_EQ(Count(u"t"), 0);

  auto tr = std::make_unique<TFDBTransaction>();
  tr->SetDefaultDatabase(DB.get());
  tr->StartTransaction();
  {
    TFDBSQL q(DB.get());
    q.SetTransaction(tr.get());
    q.SetSQLText(u"insert into t values (2)");
    q.ExecQuery();
  }
  // Freeing an active transaction rolls back its insert of 2.
  tr.reset();  // freed while active
  EXPECT_EQ(Count(u"t"), 0);
  // The freed transaction is gone from the list, which leaves TR and the internal transaction.
  EXPECT_EQ(DB->TransactionCount(), 2);  // TR and the internal transaction

  // A caller who asks for commit as the default action gets it.
  TR->SetDefaultAction(TTransactionAction::TACommit);
  TR->StartTransaction();
  Exec(u"insert into t values (3)");
  // With commit as the default action, the close commits row 3, so the count is 1.
  DB->Close();
  DB->Open();
  EXPECT_EQ(Count(u"t"), 1);
}

TEST_F(FDBEngine, FieldAndParameterKinds) {
  Open(CreateDatabase("kinds.fdb", "NONE"));
  Exec(u"create table k (s smallint, i integer, b bigint, n numeric(9,2), m numeric(18,4), d double precision, "
       u"f float, v varchar(10), c char(5), dt date, tm time, ts timestamp, bl blob sub_type 0)");
  TR->StartTransaction();
  TFDBSQL ins(DB.get());
  ins.SetSQLText(u"insert into k values (:s, :i, :b, :n, :m, :d, :f, :v, :c, :dt, :tm, :ts, :bl)");
  ins.ParamByName(u"s").SetAsInteger(-7);
  ins.ParamByName(u"i").SetAsInteger(2000000000);
  ins.ParamByName(u"b").SetAsInt64(9000000000000000000LL);
  // The raw value is scaled by 10000: 1234500 is 123.45, and -12345678 is -1234.5678.
  ins.ParamByName(u"n").SetAsCurrency(Currency::FromRaw(1234500));
  ins.ParamByName(u"m").SetAsCurrency(Currency::FromRaw(-12345678));
  ins.ParamByName(u"d").SetAsDouble(2.5);
  ins.ParamByName(u"f").SetAsDouble(0.25);
  ins.ParamByName(u"v").SetAsString(u"hello");
  ins.ParamByName(u"c").SetAsString(u"ab");
  ins.ParamByName(u"dt").SetAsDateTime(EncodeDate(2024, 2, 29));
  ins.ParamByName(u"tm").SetAsDateTime(EncodeTime(13, 14, 15, 250));
  // The day before 1899-12-30 at 06:00.
  ins.ParamByName(u"ts").SetAsDateTime(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0));
  // The explicit length keeps the zero byte inside the blob's 10 bytes.
  ins.ParamByName(u"bl").SetAsBlob(std::string_view("bytes\0here", 10));
  try {
    // An 11-character value is refused as soon as it is set into VARCHAR(10), before any
    // execution.
    ins.ParamByName(u"v").SetAsString(u"12345678901");
    FAIL();
  } catch (const EFDBClientError& e) {
    EXPECT_EQ(e.Message(), u"Trying to store a string of length 11 into a field that can only contain 10");
  }
  EXPECT_THROW(ins.ParamByName(u"i").SetAsString(u"1"), Exception);  // not a text parameter
  EXPECT_THROW(ins.ParamByName(u"nope"), EFDBClientError);
  ins.ExecQuery();
  EXPECT_EQ(ins.RowsAffected(), 1);
  // The second row has n = -0.05, with every other listed parameter NULL.
  ins.ParamByName(u"n").SetAsCurrency(Currency::FromRaw(-500));
  for (const char16_t* p : {u"s", u"i", u"b", u"m", u"d", u"f", u"v", u"c", u"dt", u"tm", u"ts", u"bl"})
    ins.ParamByName(p).SetIsNull(true);
  ins.ExecQuery();

  TFDBSQL q(DB.get());
  // Sorting by n descending puts the 123.45 row first.
  q.SetSQLText(u"select k.*, cast('2024-03-01 10:20:30.456' as timestamp) ms from k order by n desc");
  q.ExecQuery();
  EXPECT_EQ(q.UniqueRelationName(), u"K");  // a computed column names no relation
  EXPECT_EQ(q.FieldByName(u"s").AsInteger(), -7);
  EXPECT_EQ(q.FieldByName(u"s").AsString(), u"-7");
  EXPECT_EQ(q.FieldByName(u"i").AsInteger(), 2000000000);
  EXPECT_EQ(q.FieldByName(u"b").AsInt64(), 9000000000000000000LL);
  TFDBXSQLVAR& n = q.FieldByName(u"N");
  EXPECT_EQ(n.SQLScale(), -2);
  // The scaled value 123.45 gives 123 as an integer.
  EXPECT_EQ(n.AsInteger(), 123);
  EXPECT_EQ(n.AsDouble(), 123.45);
  EXPECT_EQ(n.AsCurrency(), Currency::FromRaw(1234500));
  EXPECT_EQ(n.AsString(), u"123.45");
  EXPECT_EQ(q.FieldByName(u"m").AsCurrency(), Currency::FromRaw(-12345678));
  EXPECT_EQ(q.FieldByName(u"d").AsDouble(), 2.5);
  EXPECT_EQ(q.FieldByName(u"f").AsDouble(), 0.25);
  EXPECT_EQ(q.FieldByName(u"v").AsString(), u"hello");
  EXPECT_EQ(q.FieldByName(u"c").AsString(), u"ab");  // CHAR padding removed
  // Size keeps the declared width of 5 even though AsString strips the padding.
  EXPECT_EQ(q.FieldByName(u"c").Size(), 5);
  EXPECT_EQ(q.FieldByName(u"dt").AsDateTime(), EncodeDate(2024, 2, 29));
  EXPECT_NEAR(q.FieldByName(u"tm").AsDateTime(), EncodeTime(13, 14, 15, 250), 1e-9);
  // Before 1899-12-30 the time part counts backwards from the day.
  EXPECT_DOUBLE_EQ(q.FieldByName(u"ts").AsDateTime(), EncodeDate(1899, 12, 29) - 0.25);
  // Milliseconds survive both ways (the server keeps 1/10000 s).
  EXPECT_DOUBLE_EQ(q.FieldByName(u"ms").AsDateTime(), EncodeDateTime(2024, 3, 1, 10, 20, 30, 456));
  EXPECT_EQ(q.FieldByName(u"bl").AsBlob(), RawByteString("bytes\0here", 10));
  // A binary blob refuses AsString, and a date refuses AsInteger.
  EXPECT_THROW(q.FieldByName(u"bl").AsString(), Exception);
  EXPECT_THROW(q.FieldByName(u"dt").AsInteger(), EFDBClientError);
  EXPECT_THROW(q.Fields(99), EFDBClientError);
  EXPECT_EQ(q.FieldIndex(u"nothing"), -1);

  ASSERT_NE(q.Next(), nullptr);  // the row with NULLs
  EXPECT_EQ(q.FieldByName(u"n").AsCurrency(), Currency::FromRaw(-500));  // -0.05
  for (const char16_t* p : {u"s", u"i", u"b", u"m", u"d", u"v", u"c", u"dt", u"ts", u"bl"}) {
    EXPECT_TRUE(q.FieldByName(p).IsNull()) << U8(p);
  }
  // NULL fields read as 0 and as empty text.
  EXPECT_EQ(q.FieldByName(u"i").AsInteger(), 0);
  EXPECT_EQ(q.FieldByName(u"v").AsString(), u"");
  EXPECT_EQ(q.FieldByName(u"bl").AsBlob(), "");
  EXPECT_EQ(q.FieldByName(u"bl").AsBlobCRC32(), 0u);
  EXPECT_EQ(q.Next(), nullptr);
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.Next(), nullptr);  // past the end: no error
  // Both rows have been read.
  EXPECT_EQ(q.RecordCount(), 2);
  q.Close();
  TR->Commit();
}

TEST_F(FDBEngine, RepeatedParametersAndColumnNames) {
  Open(CreateDatabase("names.fdb", "NONE"));
  Exec(u"create table t (a integer, b integer)");
  Exec(u"insert into t values (1, 5)");
  Exec(u"insert into t values (5, 2)");
  Exec(u"insert into t values (3, 3)");
  TR->StartTransaction();
  TFDBSQL q(DB.get());
  // The repeated :a counts as two parameters, both named A. Setting it by name fills both.
  q.SetSQLText(u"select a x, b x, a+b, a-b from t where a = :a or b = :a order by a");
  EXPECT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.Params()[0].Name(), u"A");
  EXPECT_EQ(q.Params()[1].Name(), u"A");
  q.ParamByName(u"a").SetAsInteger(5);  // both positions
  q.ExecQuery();
  // The second X becomes X2, and the unnamed expressions are named ADD and SUBTRACT. Rows with a =
  // 5 or b = 5 are (1,5) and (5,2).
  EXPECT_EQ(q.Current().Names(), (std::vector<String>{u"X", u"X2", u"ADD", u"SUBTRACT"}));
  EXPECT_EQ(q.FieldByName(u"x").AsInteger(), 1);
  ASSERT_NE(q.Next(), nullptr);
  EXPECT_EQ(q.FieldByName(u"x").AsInteger(), 5);
  EXPECT_EQ(q.Next(), nullptr);
  q.Close();
  // The plan is still available after Close.
  EXPECT_FALSE(q.Plan().empty());

  TFDBSQL u(DB.get());
  u.SetSQLText(u"select t.a from t where a = 3");
  u.ExecQuery();
  EXPECT_EQ(u.UniqueRelationName(), u"T");
  u.Close();

  struct Change {
    const char16_t* sql;
    int32_t rows;
  } changes[] = {{u"update t set b = 0 where a > 1", 2}, {u"delete from t where a = 5", 1},
                 {u"insert into t values (9, 9)", 1}};
  for (const Change& c : changes) {
    TFDBSQL w(DB.get());
    w.SetSQLText(c.sql);
    w.ExecQuery();
    EXPECT_EQ(w.RowsAffected(), c.rows) << U8(c.sql);
  }

  TFDBSQL e(DB.get());
  e.SetSQLText(u"");
  // Empty SQL text is refused by the client.
  EXPECT_THROW(e.ExecQuery(), EFDBClientError);
  TR->Commit();
}

TEST_F(FDBEngine, ProcedureWithNullOutputHasNoRow) {
  Open(CreateDatabase("proc.fdb", "NONE"));
  // The procedure sets y only when x > 0, so for other values y stays NULL.
  Exec(u"create procedure p (x integer) returns (y integer) as begin if (x > 0) then y = x * 2; end");
  TR->StartTransaction();
  TFDBSQL q(DB.get());
  q.SetSQLText(u"execute procedure p :x");
  q.ParamByName(u"x").SetAsInteger(21);
  q.ExecQuery();
  // With x = 21 the single row holds 42.
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.Fields(0).AsInteger(), 42);
  EXPECT_EQ(q.Next(), nullptr);
  q.Close();
  q.ParamByName(u"x").SetAsInteger(0);
  q.ExecQuery();
  // With x = 0, y stays NULL and the query yields no row.
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecordCount(), 0);
  q.Close();
  TR->Commit();
}

TEST_F(FDBEngine, Utf8CharsetTextRoundTripAndInvalidBytes) {
  std::string path = CreateDatabase("utf8.fdb", "UTF8");
  Open(path, TFDBCharset::charUTF8);
  Exec(u"create table u (v varchar(10))");
  TR->StartTransaction();
  TFDBSQL ins(DB.get());
  ins.SetSQLText(u"insert into u values (:v)");
  // The LIKE with a non-ASCII prefix shows that the server received the text as UTF-8.
  ins.ParamByName(u"v").SetAsString(u"\u00e9t\u00e9 \u20ac");
  ins.ExecQuery();
  TFDBSQL q(DB.get());
  q.SetSQLText(u"select v, cast(x'C328' as varchar(2) character set octets) bad from u where v like '\u00e9%'");
  q.ExecQuery();
  EXPECT_EQ(q.FieldByName(u"v").AsString(), u"\u00e9t\u00e9 \u20ac");
  // Bytes that are not UTF-8 are an error, never an empty value.
  EXPECT_THROW(q.FieldByName(u"bad").AsString(), EConvertError);
  q.Close();
  TR->Commit();
}

TEST_F(FDBEngine, BlobsAcrossSegmentsDigestsAndLimits) {
  Open(CreateDatabase("blob.fdb", "NONE"));
  Exec(u"create table b (id integer, data blob sub_type 0)");
  RawByteString big(200000, '\0');
  // Every byte has a set value, so a misplaced segment would change the length, CRC or digest
  // comparisons.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  TR->StartTransaction();
  TFDBSQL ins(DB.get());
  ins.SetSQLText(u"insert into b values (:id, :data)");
  ins.ParamByName(u"id").SetAsInteger(1);
  ins.ParamByName(u"data").SetAsBlob(big);
  ins.ExecQuery();
  ins.ParamByName(u"id").SetAsInteger(2);
  ins.ParamByName(u"data").SetAsBlob("");
  ins.ExecQuery();
  TR->Commit();

  TR->StartTransaction();
  TFDBSQL q(DB.get());
  q.SetSQLText(u"select data from b order by id");
  q.ExecQuery();
  TFDBXSQLVAR& v = q.Fields(0);
  // The length is read without fetching the content.
  EXPECT_EQ(v.AsBlobLength(), 200000);
  EXPECT_TRUE(v.AsBlob() == big);
  EXPECT_EQ(v.AsBlobCRC32(), crc32(0, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size())));
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(big.data(), big.size(), digest, &n, EVP_sha3_256(), nullptr);
  EXPECT_EQ(v.AsBlobSHA3(), RawByteString(reinterpret_cast<char*>(digest), 32));
  q.MaxBlobSize = 100000;  // stops at the first segment boundary past the limit
  // Reading stops at a segment boundary, so the result is a whole number of segments.
  EXPECT_EQ(v.AsBlob().size(), 2u * FDBBlobSegmentSize);

  TFDBBlobStream stream;
  stream.SetDatabase(DB.get());
  stream.SetTransaction(TR.get());
  stream.SetMode(TFDBBlobStreamMode::bsmRead);
  stream.SetBlobID(v.AsQuad());
  // Seeking to the end gives the size, and reading from there returns 0 bytes.
  EXPECT_EQ(stream.Seek(0, soEnd), 200000);
  char buffer[16];
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 0);
  stream.Seek(10, soBeginning);
  EXPECT_EQ(stream.Read(buffer, 4), 4);
  EXPECT_EQ(RawByteString(buffer, 4), big.substr(10, 4));
  EXPECT_EQ(ClientErrorText(fdbeBlobCannotBeWritten), u"Blob stream cannot be written");
  try {
    stream.Write("x", 1);
    FAIL();
  } catch (const EFDBClientError& e) {
    // The client error code is carried as the SQLCode.
    EXPECT_EQ(e.SQLCode(), fdbeBlobCannotBeWritten);
  }

  // A stream written in pieces becomes a new blob in the transaction.
  TMemoryStream source;
  source.WriteBuffer(big);
  TFDBBlobStream out;
  out.SetDatabase(DB.get());
  out.SetTransaction(TR.get());
  out.SetMode(TFDBBlobStreamMode::bsmWrite);
  // The source's bytes go into the new blob, and the tail is appended after seeking to the end.
  out.LoadFromStream(source);
  out.Seek(0, soEnd);
  out.Write("tail", 4);
  // A stream in write mode refuses reads.
  EXPECT_THROW(out.Read(buffer, 1), EFDBClientError);
  // Finalize ends the written blob, so its BlobID can be opened for reading.
  out.Finalize();
  TFDBBlobStream back;
  back.SetDatabase(DB.get());
  back.SetTransaction(TR.get());
  back.SetMode(TFDBBlobStreamMode::bsmRead);
  back.SetBlobID(out.BlobID());
  // 200000 bytes from the source plus the 4-byte tail.
  EXPECT_EQ(back.Size(), 200004);
  EXPECT_EQ(back.BlobNumSegments(), 4);
  EXPECT_EQ(back.BlobMaxSegmentSize(), FDBBlobSegmentSize);
  EXPECT_TRUE(back.Content() == big + "tail");

  ASSERT_NE(q.Next(), nullptr);
  // The second row's empty blob has length 0, CRC 0, and the SHA3 of no bytes.
  EXPECT_EQ(v.AsBlobLength(), 0);
  EXPECT_EQ(v.AsBlob(), "");
  EXPECT_EQ(v.AsBlobCRC32(), 0u);
  EVP_Digest("", 0, digest, &n, EVP_sha3_256(), nullptr);
  EXPECT_EQ(v.AsBlobSHA3(), RawByteString(reinterpret_cast<char*>(digest), 32));
  q.Close();
  TR->Commit();
}

}  // namespace
}  // namespace olvarn
