// The Oracle driver through the fake client library (test_support/fake_oci.cpp),
// loaded by the driver's own binding: logon, transactions, statements, binds,
// rows, LOBs, errors and the catalogue.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "data/oracle/oci_client.h"
#include "data/oracle/ora_sql.h"
#include "data/oracle/sdb_ora_connection.h"
#include "data/oracle/sdb_ora_query.h"
#include "data/oracle/test_support/fake_oci_state.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "platform/dynlib.h"

namespace olvarn {
namespace {

using fakeoci::TColumn;
using fakeoci::TRow;

// Loads the fake client library once per process and returns the state it records into, so the
// tests script and read the same TState the driver's calls reach. If loading throws, the static
// stays uninitialised and the next call tries again.
fakeoci::TState& Fake() {
  static fakeoci::TState* state = [] {
    void* h = platform::LoadLibrary(OLVARN_FAKE_OCI);
    if (!h) throw std::runtime_error(platform::LastLibraryError());
    auto get = reinterpret_cast<fakeoci::TState* (*)()>(platform::GetProcAddress(h, "FakeOCIState"));
    return get();
  }();
  return *state;
}

// Column type codes for scripted answers; the fake hands them back unchanged as a column's data
// type when the driver describes a result.
enum : uint16_t { kVarchar = 1, kNumber = 2, kLong = 8, kDate = 12, kBlob = 113, kTimestamp = 187 };

// Appends a scripted result: the fake answers any executed statement whose upper-cased text
// contains the upper-cased match, taking the first such answer in script order, so an earlier
// answer shadows a later one with an overlapping match.
void Answer(const std::string& match, std::vector<TColumn> columns, std::vector<TRow> rows) {
  fakeoci::TAnswer a;
  a.Match = match;
  a.Columns = std::move(columns);
  a.Rows = std::move(rows);
  Fake().Answers.push_back(std::move(a));
}

// Scripts a failure for matching statements, reported as "ORA-" plus the code padded to five
// digits. The default of -1 never runs out, since the fake counts down only positive values and
// skips an answer only at zero.
void AnswerError(const std::string& match, int32_t code, const std::string& text, int times = -1) {
  fakeoci::TAnswer a;
  a.Match = match;
  a.ErrorCode = code;
  a.ErrorText = text;
  a.Times = times;
  Fake().Answers.push_back(std::move(a));
}

// True when this exact line is anywhere in the fake's log.
bool Logged(const std::string& line) {
  auto& log = Fake().Log;
  return std::find(log.begin(), log.end(), line) != log.end();
}

// The statements executed, in order.
std::vector<std::string> Executed() {
  std::vector<std::string> s;
  for (auto& e : Fake().Executions) s.push_back(e.Sql);
  return s;
}

// Finds a bind of a recorded execution by name. The fake stores names upper-cased and without the
// colon, so callers pass "ID" rather than ":id"; null when nothing was bound under that name.
const fakeoci::TBindRecord* BindOf(const fakeoci::TExecution& e, const std::string& name) {
  for (auto& b : e.Binds)
    if (b.Name == name) return &b;
  return nullptr;
}

// Connection parameters as comma text: the HOME_PATH item is quoted whole so the build's directory
// stays one item, and any extra items follow after a comma.
String FakeParams(const String& extra = {}) {
  String s = u"SERVER_NAME=db1,USER_NAME=Scott,PASSWORD=tiger,\"HOME_PATH=" + U16(OLVARN_FAKE_OCI_DIR) + u"\"";
  return extra.empty() ? s : s + u"," + extra;
}

class OraFake : public ::testing::Test {
 protected:
  // The fake's state is one process-wide object, so each test starts from a reset script, log and
  // counters.
  void SetUp() override { Fake().Reset(); }

  // Open loads the client library from HOME_PATH and runs the logon, so a scripted logon error
  // surfaces here.
  std::unique_ptr<TSDBORAConnection> Connect(const String& extra = {}) {
    auto c = std::make_unique<TSDBORAConnection>();
    c->SetParams(FakeParams(extra));
    c->Open();
    return c;
  }

  // A query on the connection with the statement as SetSQL gets it (one line).
  std::unique_ptr<TSDBORAQuery> Query(TSDBORAConnection& c, const String& sql) {
    auto q = std::make_unique<TSDBORAQuery>();
    q->SetConnexion(&c);
    q->SetStatement(sql);
    return q;
  }

  // Passed by reference to Open and ExecSQL; each test gets a new fixture object, so it starts at
  // zero, and BindsOfEachKind shows the driver setting it to 1 after a statement committed on its
  // own.
  int32_t AutoTx = 0;
};

// ---- the library ----

TEST_F(OraFake, AbsentLibraryNamesItAndTheSettings) {
  TSDBORAConnection c;
  // HOME_PATH names a directory without the library, so Open fails before any logon; the message
  // must name the full library path, the setting and the ClientLibrary parameter.
  c.SetParams(u"SERVER_NAME=db1,USER_NAME=a,HOME_PATH=/nonexistent/oracle");
  try {
    c.Open();
    FAIL();
  } catch (const EOraClientError& e) {
    EXPECT_NE(e.Message().find(u"/nonexistent/oracle/libclntsh.so"), String::npos) << U8(e.Message());
    EXPECT_NE(e.Message().find(u"HOME_PATH"), String::npos);
    EXPECT_NE(e.Message().find(u"ClientLibrary"), String::npos);
  }
  EXPECT_FALSE(c.Connected());
  // Without HOME_PATH, ORA_HOME=2 also ends in the client error.
  c.SetParams(u"SERVER_NAME=db1,ORA_HOME=2");
  EXPECT_THROW(c.Open(), EOraClientError);
}

TEST_F(OraFake, LogonSendsTheSettingsAndFreesEveryHandle) {
  // The count is taken before the block so that destroying the connection at its end can be
  // checked to free every handle it allocated.
  int before = Fake().LiveHandles;
  {
    // The CHARSET item reaches the environment creation as a character set id, which the fake
    // records only when nonzero.
    auto c = Connect(u"CHARSET=AL32UTF8");
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(Fake().Link, "db1");
    EXPECT_EQ(Fake().User, "Scott");
    EXPECT_EQ(Fake().Password, "tiger");
    EXPECT_EQ(Fake().Credentials, oci::kCredentialsDatabase);
    EXPECT_EQ(Fake().Charset, oci::kCharsetAL32UTF8);
    EXPECT_TRUE(c->Session()->Utf8());
    // The owner is the logon name upper-cased (Scott gives SCOTT), while the location string uses
    // it lower-cased after the server name.
    EXPECT_EQ(c->SessionOwner(), u"SCOTT");
    EXPECT_EQ(c->DBLocationString(), u"db1:scott");
    auto executed = Executed();
    // Exactly two session statements run after logon, in this order.
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[0], "alter session set query_rewrite_enabled = true");
    EXPECT_EQ(executed[1], "alter session set query_rewrite_integrity = trusted");
    c->Close();
    EXPECT_FALSE(c->Connected());
    EXPECT_TRUE(Logged("LOGOFF"));
  }
  EXPECT_EQ(Fake().LiveHandles, before);
}

TEST_F(OraFake, FailedLogonLeavesTheConnectionClosed) {
  // The fake fails the session start with "ORA-01017: ", the text and a trailing newline; the
  // driver's message carries no trailing newline.
  Fake().LogonErrorCode = 1017;
  Fake().LogonErrorText = "invalid username/password; logon denied";
  TSDBORAConnection c;
  c.SetParams(FakeParams());
  try {
    c.Open();
    FAIL();
  } catch (const EOraError& e) {
    EXPECT_EQ(e.ErrorCode, 1017);
    EXPECT_EQ(e.Message(), u"ORA-01017: invalid username/password; logon denied");
  }
  EXPECT_FALSE(c.Connected());
  // A failing session statement is logged, not raised.
  Fake().LogonErrorCode = 0;
  // The fake upper-cases the statement before matching, so this hits the first session statement;
  // Open still succeeds.
  AnswerError("QUERY_REWRITE_ENABLED", 2248, "invalid option for ALTER SESSION");
  c.Open();
  EXPECT_TRUE(c.Connected());
}

TEST_F(OraFake, OperatingSystemLogonAsksTheServerForTheOwner) {
  // With no USER_NAME the logon uses external credentials and the owner comes from this query
  // rather than from the parameters.
  Answer("SELECT USER FROM DUAL", {{"USER", kVarchar, 30}}, {{"OPS$ADMIN"}});
  Answer("FROM ALL_TABLES", {{"OWNER", kVarchar, 30}, {"TABLE_NAME", kVarchar, 30}},
         {{"OPS$ADMIN", "B"}, {"HR", "EMP"}, {"ops$admin", "A"}});
  auto c = std::make_unique<TSDBORAConnection>();
  c->SetParams(u"SERVER_NAME=db1,\"HOME_PATH=" + U16(OLVARN_FAKE_OCI_DIR) + u"\"");
  c->Open();
  EXPECT_EQ(Fake().Credentials, oci::kCredentialsExternal);
  EXPECT_EQ(c->SessionOwner(), u"OPS$ADMIN");
  // Rows of the session owner lose their prefix whatever its case (OPS$ADMIN.B gives B,
  // ops$admin.A gives A), other owners keep theirs (HR.EMP), and the list comes sorted.
  EXPECT_EQ(c->TableNames(true), u"A,B,HR.EMP");
}

// ---- transactions ----

TEST_F(OraFake, TransactionsAndSavepoints) {
  auto c = Connect(u"ISOLATION=serializable");
  // Cleared after logon, so the log shows only the transaction's own calls, starting with the
  // COMMIT that StartTransaction issues first.
  Fake().Log.clear();
  c->StartTransaction(tmNormal);
  EXPECT_TRUE(c->InTransaction());
  String sp = c->SavePoint();
  // The first savepoint of the connection is numbered 1.
  EXPECT_EQ(sp, u"SDBSP_1");
  c->RollbackToSavePoint(sp);
  // A name that is not a plain savepoint name is refused before reaching the server: the expected
  // log holds a single rollback to.
  EXPECT_THROW(c->RollbackToSavePoint(u"SDBSP_1; drop table t"), ESDBException);
  // Starting a second transaction while one is open is an assertion failure.
  EXPECT_THROW(c->StartTransaction(tmNormal), EAssertionFailed);
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
  const std::vector<std::string> expected = {
      "COMMIT", "EXEC set transaction isolation level serializable", "EXEC savepoint SDBSP_1",
      "EXEC rollback to SDBSP_1", "COMMIT"};
  EXPECT_EQ(Fake().Log, expected);
  // Once committed, Commit and RollBack both assert, Commit with this exact message.
  try {
    c->Commit();
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), u"Pas en transaction");
  }
  EXPECT_THROW(c->RollBack(), EAssertionFailed);
}

TEST_F(OraFake, IsolationStatementOnlyForReadWriteTransactions) {
  // Each case opens a fresh connection with an isolation setting: "delayed" sends nothing, a
  // quoted padded name is trimmed and lower-cased, and a read-only transaction ignores the
  // isolation.
  struct Case {
    const char16_t* Isolation;
    TSDBTransactionMode Mode;
    std::vector<std::string> Executed;
  } cases[] = {
      {u"ISOLATION=delayed", tmNormal, {}},
      {u"\"ISOLATION= Read Committed \"", tmNormal, {"set transaction isolation level read committed"}},
      {u"ISOLATION=serializable", tmReadOnly, {"set transaction read only"}},
  };
  for (const Case& k : cases) {
    auto c = Connect(k.Isolation);
    // Cleared after logon to leave out the two session statements; commits and rollbacks go to the
    // log, not here.
    Fake().Executions.clear();
    c->StartTransaction(k.Mode);
    EXPECT_EQ(Executed(), k.Executed) << U8(k.Isolation);
    c->RollBack();
  }
}

TEST_F(OraFake, CloseInATransactionRollsBack) {
  auto c = Connect();
  c->StartTransaction(tmNormal);
  Fake().Log.clear();
  // Closing with an open transaction rolls it back before logging off.
  c->Close();
  const std::vector<std::string> expected = {"ROLLBACK", "LOGOFF"};
  EXPECT_EQ(Fake().Log, expected);
}

// A rollback that fails keeps the transaction; the close tries it again and,
// when it still fails, drops the link instead of ending the session.
TEST_F(OraFake, FailedRollbackIsKeptThenTheSessionDropped) {
  auto c = Connect();
  c->StartTransaction(tmNormal);
  // Every rollback now fails; the fake still logs each attempt before failing it.
  Fake().RollbackErrorCode = 30036;
  Fake().Log.clear();
  EXPECT_THROW(c->RollBack(), Exception);
  EXPECT_TRUE(c->InTransaction());
  EXPECT_TRUE(c->NotPoolable());
  try {
    c->Close();
    ADD_FAILURE() << "the close did not report the dropped session";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"the session was dropped: ORA-30036"), String::npos) << e.what();
  }
  // Three rollback attempts and no LOGOFF: the session was never ended, yet the connection reports
  // itself closed and out of transaction.
  EXPECT_EQ(Fake().Log, (std::vector<std::string>{"ROLLBACK", "ROLLBACK", "ROLLBACK"}));
  EXPECT_FALSE(c->Connected());
  EXPECT_FALSE(c->InTransaction());
}

TEST_F(OraFake, LostLinkBecomesLostConnexionAfterARollback) {
  auto c = Connect();
  // Any statement reading T1 now fails with this code, which the driver turns into a lost
  // connexion.
  AnswerError("FROM T1", 3113, "end-of-file on communication channel");
  c->StartTransaction(tmNormal);
  Fake().Log.clear();
  auto q = Query(*c, u"select * from t1");
  // Open fails with the lost-connexion exception after the driver rolls back the open transaction.
  EXPECT_THROW(q->Open(AutoTx), stdsdb::ESDBLostConnexion);
  EXPECT_TRUE(Logged("ROLLBACK"));
  EXPECT_FALSE(c->InTransaction());
  // The same through ExecSQL.
  auto u = Query(*c, u"delete from t1");
  EXPECT_THROW(u->ExecSQL(AutoTx), stdsdb::ESDBLostConnexion);
  // The broken session is replaced by a new logon.
  Fake().Log.clear();
  // Logs off and logs on again with the same user, leaving the connection open.
  c->CloseBrokenConnexion();
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(Fake().Log, (std::vector<std::string>{"LOGOFF", "LOGON Scott"}));
  // A query of the old logon is prepared again on the new one.
  Fake().Answers.clear();
  Answer("FROM T1", {{"X", kVarchar, 10}}, {{"back"}});
  q->Open(AutoTx);
  EXPECT_EQ(q->FieldByIndex(0)->AsString(), u"back");
}

TEST_F(OraFake, OtherErrorsCarryTheStatement) {
  auto c = Connect();
  // Other server errors stay EOraError, with the statement text appended after a CR LF, and leave
  // the query closed.
  AnswerError("FROM NOPE", 942, "table or view does not exist");
  auto q = Query(*c, u"select * from nope");
  try {
    q->Open(AutoTx);
    FAIL();
  } catch (const EOraError& e) {
    EXPECT_EQ(e.ErrorCode, 942);
    EXPECT_EQ(e.Message(), u"ORA-00942: table or view does not exist\r\nselect * from nope");
  }
  EXPECT_FALSE(q->Active());
}

// ---- queries and fields ----

TEST_F(OraFake, FieldsOfEachKind) {
  auto c = Connect();
  // Each column gives name, type code, size and, for numbers, precision and scale; row values are
  // text, std::nullopt for NULL.
  Answer("FROM KINDS",
         {{"NAME", kVarchar, 40},
          {"N", kNumber, 22, 9, 0},
          {"F", kNumber, 22, 12, 2},
          {"D", kDate, 7},
          {"BIG", kNumber, 22, 38, 0},
          {"TS", kTimestamp, 11}},
         {{"abc", "-5", "12.25", "2024-03-01 10:20:30", "5000000000", "x"},
          {"\xA4$%^\xF7\xB5!&\xB2~", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
          {"\xBF$%^\xBF\xB5!&\xB2~", "7", "0", "1899-12-30 00:00:00", "1", "x"}});
  auto q = Query(*c, u"select * from kinds");
  q->Open(AutoTx);
  ASSERT_EQ(q->FieldCount(), 6);
  // Precision 9 scale 0 reads as an integer, scale 2 as a float, DATE as a date-time, precision 38
  // as a 64-bit integer and TIMESTAMP as unknown.
  const TSDBFieldType kinds[] = {SDBftString, SDBftInteger, SDBftFloat, SDBftDateTime, SDBftInt64, SDBftUnknown};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q->FieldByIndex(i)->DataType(), kinds[i]) << i;
  EXPECT_EQ(q->FieldByName(u"name").AsString(), u"abc");
  EXPECT_EQ(q->FieldByName(u"N").AsInt64(), -5);
  EXPECT_DOUBLE_EQ(q->FieldByName(u"F").AsFloat(), 12.25);
  // The currency keeps four decimal places: 12.25 × 10000 = 122500.
  EXPECT_EQ(q->FieldByName(u"F").AsCurrency().Value, 122500);
  // The fake encodes the text into the seven DATE bytes and the driver decodes them back.
  EXPECT_DOUBLE_EQ(q->FieldByName(u"D").AsDateTime(), EncodeDateTime(2024, 3, 1, 10, 20, 30, 0));
  EXPECT_EQ(q->FieldByName(u"BIG").AsInt64(), 5000000000);
  EXPECT_THROW(q->FieldByName(u"BIG").AsInteger(), EConvertError);  // no silent truncation
  // A field of unknown type cannot be read as text.
  EXPECT_THROW(q->FieldByName(u"TS").AsString(), EAssertionFailed);
  q->Next();
  // The marker and its degraded form read as empty texts.
  EXPECT_EQ(q->FieldByName(u"NAME").AsString(), u"");
  // A NULL number reads as zero while reporting IsNull.
  EXPECT_TRUE(q->FieldByName(u"N").IsNull());
  EXPECT_EQ(q->FieldByName(u"N").AsInteger(), 0);
  q->Next();
  EXPECT_EQ(q->FieldByName(u"NAME").AsString(), u"");
  // The third row is still current; Eof comes only after moving past it.
  EXPECT_FALSE(q->Eof());
  q->Next();
  EXPECT_TRUE(q->Eof());
  q->Close();
  EXPECT_FALSE(q->Active());
}

TEST_F(OraFake, RowsArriveInBatchesSizedByTheRecord) {
  auto c = Connect();
  std::vector<TRow> rows;
  // 700 rows of one 100-byte text column, more than one fetch batch.
  for (int i = 0; i < 700; ++i) rows.push_back({std::to_string(i)});
  Answer("FROM WIDE", {{"V", kVarchar, 100}}, rows);
  auto q = Query(*c, u"select v from wide");
  q->Open(AutoTx);
  // The driver sizes its batch from the record's width: 656 rows for this column, so the rows
  // arrive in two fetches.
  EXPECT_EQ(Fake().LastFetchRows, 656u);
  int n = 0;
  for (; !q->Eof(); q->Next()) EXPECT_EQ(q->FieldByIndex(0)->AsString(), IntToStr(n++));
  EXPECT_EQ(n, 700);
  q->Close();
  // MaxRowCount caps the batch at 10 rows but not the result: all 700 rows still arrive, over
  // several fetches.
  q->MaxRowCount = 10;
  q->Open(AutoTx);
  EXPECT_EQ(Fake().LastFetchRows, 10u);
  for (n = 0; !q->Eof(); q->Next()) ++n;
  EXPECT_EQ(n, 700);
}

TEST_F(OraFake, BlobValuesAndTheirDigest) {
  auto c = Connect();
  std::string doc(5000, '\0');
  // 5000 bytes of varying values, more than MaxBlobSize.
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i * 7);
  Answer("FROM DOCS", {{"DOC", kBlob, 4000}, {"NOTES", kLong, 0}}, {{doc, "long text"}, {std::nullopt, std::nullopt}});
  auto q = Query(*c, u"select doc, notes from docs");
  // Only the first 1000 bytes are kept as the field's data, while the digest covers the whole
  // 5000-byte value.
  q->MaxBlobSize = 1000;
  q->Open(AutoTx);
  TSDBField& f = q->FieldByName(u"DOC");
  EXPECT_EQ(f.DataType(), SDBftBlob);
  EXPECT_EQ(f.AsBlobData(), doc.substr(0, 1000));
  EXPECT_EQ(f.AsBlobSHA3(), SHA3_256(doc));
  // A LONG column is read as blob data too.
  EXPECT_EQ(q->FieldByName(u"NOTES").AsBlobData(), "long text");
  EXPECT_THROW(f.AsString(), EAssertionFailed);
  q->Next();
  // On the NULL row the data is empty and the digest is that of the empty string.
  EXPECT_EQ(f.AsBlobData(), "");
  EXPECT_EQ(f.AsBlobSHA3(), SHA3_256(""));
}

// ---- parameters and the statement text ----

TEST_F(OraFake, StatementTextByParameterKinds) {
  auto c = Connect();
  Fake().Executions.clear();
  // Numbers only: sent exactly as given.
  auto q = std::make_unique<TSDBORAQuery>();
  q->SetConnexion(c.get());
  // SetSQL takes comma text, one item per line; the driver joins the lines with CR LF and ends the
  // text with one.
  q->SetSQL(u"\"select a from t\",\"where  id = :ID and nom = ''\"");
  q->ParamByName(u"id").SetAsInteger(4);
  q->ExecSQL(AutoTx);
  EXPECT_EQ(Fake().Executions.back().Sql, "select a from t\r\nwhere  id = :ID and nom = ''\r\n");
  EXPECT_EQ(BindOf(Fake().Executions.back(), "ID")->Value, "4");
  // A text parameter: normalised, the empty literal replaced by the marker.
  q->ParamByName(u"id").SetAsString(u"");
  q->ExecSQL(AutoTx);
  EXPECT_EQ(Fake().Executions.back().Sql, "SELECT A FROM T WHERE ID = :ID AND NOM = '\xA4$%^\xF7\xB5!&\xB2~'");
  EXPECT_EQ(BindOf(Fake().Executions.back(), "ID")->Value, "\xA4$%^\xF7\xB5!&\xB2~");
  // EmptyStringNull: the empty text travels as it is (an UPDATE without BLOB keeps its text).
  auto n = Connect(u"EmptyStringNull=Y");
  auto q2 = Query(*n, u"update t set nom = :NOM where nom = ''");
  q2->ParamByName(u"NOM").SetAsString(u"");
  q2->ExecSQL(AutoTx);
  EXPECT_EQ(Fake().Executions.back().Sql, "update t set nom = :NOM where nom = ''");
  EXPECT_EQ(BindOf(Fake().Executions.back(), "NOM")->Value, "");
}

TEST_F(OraFake, BindsOfEachKind) {
  auto c = Connect();
  auto q = Query(*c, u"insert into t (a, b, c, d, e, f) values (:A, :B, :C, :D, :E, :F)");
  // Each setter yields a bind the fake renders as text: integers in decimal, floats with up to 15
  // significant digits, dates as year-month-day and time.
  q->ParamByName(u"A").SetAsInt64(-9000000000);
  q->ParamByName(u"B").SetAsFloat(1.5);
  q->ParamByName(u"C").SetAsDateTime(EncodeDateTime(2023, 12, 31, 8, 0, 1, 0));
  // Raw 12345 is 1.2345, four decimal places.
  q->ParamByName(u"D").SetAsCurrency(Currency::FromRaw(12345));
  q->ParamByName(u"E").SetAsInteger(3);
  q->ParamByName(u"F").SetAsInteger(3);
  // SetNull after a value binds with the NULL indicator.
  q->ParamByName(u"F").SetNull();
  q->ExecSQL(AutoTx);
  const auto& e = Fake().Executions.back();
  EXPECT_EQ(BindOf(e, "A")->Value, "-9000000000");
  EXPECT_EQ(BindOf(e, "B")->Value, "1.5");
  EXPECT_EQ(BindOf(e, "C")->Value, "2023-12-31 08:00:01");
  EXPECT_EQ(BindOf(e, "D")->Value, "1.2345");
  EXPECT_EQ(BindOf(e, "E")->Value, "3");
  EXPECT_TRUE(BindOf(e, "F")->Null);
  // Outside a transaction every statement is committed on its own.
  EXPECT_EQ(Fake().Log.back(), "COMMIT");
  EXPECT_EQ(AutoTx, 1);
}

class OraBlobTable : public OraFake {
 protected:
  void SetUp() override {
    OraFake::SetUp();
    Answer("FROM ALL_TAB_COLUMNS", {{"COLUMN_NAME", kVarchar, 30}, {"DATA_TYPE", kVarchar, 30},
                                    {"DATA_LENGTH", kNumber, 22, 9, 0}, {"DATA_PRECISION", kNumber, 22, 9, 0},
                                    {"DATA_SCALE", kNumber, 22, 9, 0}, {"CHAR_LENGTH", kNumber, 22, 9, 0}},
           {{"ID", "NUMBER", "22", "9", "0", "0"}, {"DOC", "BLOB", "4000", std::nullopt, std::nullopt, "0"}});
    C = Connect();
  }
  std::unique_ptr<TSDBORAConnection> C;
};

TEST_F(OraBlobTable, InsertWritesTheBlobAfterTheStatement) {
  auto q = Query(*C, u"insert into t (id, doc) values (:id, :doc)");
  q->ParamByName(u"id").SetAsInteger(1);
  q->ParamByName(u"doc").SetAsBlob("\x01\x02payload");
  // The column lookup runs before the log is cleared, so the log below holds only the insert.
  ASSERT_TRUE(C->IsBlobColumn(u"T", u"DOC"));
  Fake().Log.clear();
  q->ExecSQL(AutoTx);
  // EMPTY_BLOB() takes the place of the BLOB value and the RETURNING clause hands its locator back
  // in the DOC bind.
  EXPECT_EQ(Fake().Executions.back().Sql, "INSERT INTO T(ID, DOC) VALUES(:ID,EMPTY_BLOB()) RETURNING  DOC INTO  :DOC");
  EXPECT_EQ(BindOf(Fake().Executions.back(), "DOC")->Value, "<locator>");
  // The LOB write follows the execution and precedes the commit; the fake labels it with the bind
  // whose locator it received.
  const std::vector<std::string> expected = {
      "EXEC INSERT INTO T(ID, DOC) VALUES(:ID,EMPTY_BLOB()) RETURNING  DOC INTO  :DOC",
      "LOBWRITE DOC=\x01\x02payload", "COMMIT"};
  EXPECT_EQ(Fake().Log, expected);
  // NULL next: rewritten again, NULL in the text and nothing bound for it.
  q->ParamByName(u"doc").SetNull();
  q->ExecSQL(AutoTx);
  EXPECT_EQ(Fake().Executions.back().Sql, "INSERT INTO T(ID, DOC) VALUES(:ID,NULL)");
  EXPECT_EQ(BindOf(Fake().Executions.back(), "DOC"), nullptr);
  // A text after NULL: rewritten once more, written as its UTF-8 bytes.
  q->ParamByName(u"doc").SetAsString(u"caf\u00E9");
  q->ExecSQL(AutoTx);
  EXPECT_EQ(Fake().Log.back(), "COMMIT");
  // é is written as its two UTF-8 bytes, just before the commit.
  EXPECT_EQ(Fake().Log[Fake().Log.size() - 2], "LOBWRITE DOC=caf\xC3\xA9");
}

TEST_F(OraBlobTable, UpdateMatchingNoRowIsDone) {
  AnswerError("RETURNING DOC INTO", 22275, "invalid LOB locator specified");
  // An UPDATE setting a BLOB is rewritten to EMPTY_BLOB() with a RETURNING clause for the locator,
  // with the spacing checked below.
  auto q = Query(*C, u"update t set doc = :doc where id = :id");
  q->ParamByName(u"doc").SetAsBlob("x");
  q->ParamByName(u"id").SetAsInteger(99);
  EXPECT_NO_THROW(q->ExecSQL(AutoTx));
  EXPECT_EQ(Fake().Executions.back().Sql, "UPDATE T SET DOC =EMPTY_BLOB() WHERE ID = :ID RETURNING DOC  INTO  :DOC ");
  // Elsewhere the error is the caller's.
  AnswerError("PLAIN", 22275, "invalid LOB locator specified");
  // The anonymous block has no BLOB, so the scripted error reaches the caller as EOraError.
  auto p = Query(*C, u"begin plain(:x); end;");
  p->ParamByName(u"x").SetAsInteger(1);
  EXPECT_THROW(p->ExecSQL(AutoTx), EOraError);
}

TEST_F(OraBlobTable, FailedLobWriteLeavesNoHalfRow) {
  auto q = Query(*C, u"insert into t (id, doc) values (:id, :doc)");
  q->ParamByName(u"id").SetAsInteger(1);
  q->ParamByName(u"doc").SetAsBlob("abc");
  // The insert executes; the LOB write after it fails with this code.
  Fake().LobWriteErrorCode = 1691;
  Fake().Log.clear();
  EXPECT_THROW(q->ExecSQL(AutoTx), EOraError);
  // The row with an empty BLOB is not committed: the statement's work is rolled back.
  EXPECT_TRUE(Logged("ROLLBACK"));
  EXPECT_FALSE(Logged("COMMIT"));
}

// ---- catalogue ----

TEST_F(OraFake, FieldDefsMapsTheNumberTypes) {
  // A table named without owner is described from USER_TAB_COLUMNS.
  Answer("FROM USER_TAB_COLUMNS", {{"COLUMN_NAME", kVarchar, 30}, {"DATA_TYPE", kVarchar, 30},
                                   {"DATA_LENGTH", kNumber, 22, 9, 0}, {"DATA_PRECISION", kNumber, 22, 9, 0},
                                   {"DATA_SCALE", kNumber, 22, 9, 0}, {"CHAR_LENGTH", kNumber, 22, 9, 0}},
         {{"A", "NUMBER", "22", "9", "0", "0"},
          {"B", "NUMBER", "22", "10", "0", "0"},
          {"C", "NUMBER", "22", "19", "0", "0"},
          {"D", "NUMBER", "22", "20", "0", "0"},
          {"E", "NUMBER", "22", "38", "0", "0"},
          {"F", "NUMBER", "22", std::nullopt, std::nullopt, "0"},
          {"G", "NUMBER", "22", "12", "2", "0"},
          {"H", "VARCHAR2", "200", std::nullopt, std::nullopt, "50"},
          {"I", "RAW", "16", std::nullopt, std::nullopt, "0"},
          {"J", "TIMESTAMP(6)", "11", std::nullopt, "6", "0"}});
  auto c = Connect();
  // NUMBER maps by precision: 9, 38 and none give INTEGER, 10 and 19 INT64, 20 FLOAT; with a scale
  // it stays NUMBER(12,2), quoted for its comma. VARCHAR2 takes CHAR_LENGTH (50, not 200), RAW
  // takes DATA_LENGTH.
  EXPECT_EQ(c->FieldDefs(u"t'x"),
            u"A=INTEGER,B=INT64,C=INT64,D=FLOAT,E=INTEGER,F=INTEGER,\"G=NUMBER(12,2)\",H=VARCHAR2(50),I=RAW(16),"
            u"J=TIMESTAMP(6)");
  // The name travels as a bound value, never inside the statement.
  const auto& e = Fake().Executions.back();
  EXPECT_EQ(e.Sql.find("t'x"), std::string::npos);
  // The name is bound upper-cased: t'x gives T'X.
  EXPECT_EQ(BindOf(e, "NAME")->Value, "T'X");
}

TEST_F(OraFake, TablesIndexesAndKeys) {
  // An answer serves every matching query, so the one column list below is used for each index.
  Answer("FROM USER_TABLES", {{"TABLE_NAME", kVarchar, 30}}, {{"B"}, {"A"}});
  Answer("FROM USER_INDEXES", {{"INDEX_NAME", kVarchar, 30}, {"UNIQUENESS", kVarchar, 9}, {"INDEX_TYPE", kVarchar, 27}},
         {{"I", "UNIQUE", "NORMAL"}, {"SYS_LOB1", "UNIQUE", "LOB"}, {"BM", "NONUNIQUE", "BITMAP"},
          {"FX", "NONUNIQUE", "FUNCTION-BASED NORMAL"}});
  Answer("FROM USER_IND_COLUMNS", {{"COLUMN_NAME", kVarchar, 30}, {"COLUMN_EXPRESSION", kLong, 0},
                                   {"DESCEND", kVarchar, 4}},
         {{"A", std::nullopt, "ASC"}, {"SYS_NC1$", "\"UPPER(B)\"", "DESC"}});
  Answer("USER_CONS_COLUMNS CC WHERE", {{"COLUMN_NAME", kVarchar, 30}}, {});
  Answer("FROM USER_SEQUENCES", {{"SEQUENCE_NAME", kVarchar, 30}}, {{"S2"}, {"S1"}});
  auto c = Connect();
  EXPECT_EQ(c->TableNames(false), u"A,B");
  EXPECT_EQ(c->SequenceNames(false), u"S1,S2");
  // The LOB index is left out; the others come sorted by name, with BITMAP and UNIQUE taken from
  // the catalogue and the function-based index written as a plain index.
  EXPECT_EQ(c->IndexDefs(u"t"),
            u"\"BM=CREATE BITMAP INDEX SCOTT.BM ON SCOTT.T (A ASC, UPPER(B) DESC)\","
            u"\"FX=CREATE INDEX SCOTT.FX ON SCOTT.T (A ASC, UPPER(B) DESC)\","
            u"\"I=CREATE UNIQUE INDEX SCOTT.I ON SCOTT.T (A ASC, UPPER(B) DESC)\"");
  // With no key columns the definition keeps empty parentheses.
  EXPECT_EQ(c->PrimaryKeyDef(u"t"), u"PRIMARY KEY ()");
  // A failing index query is logged and gives nothing.
  AnswerError("FROM ALL_INDEXES", 942, "table or view does not exist");
  EXPECT_EQ(c->IndexDefs(u"hr.t"), u"");
}

TEST_F(OraFake, ForeignKeysWithAReferenceOutOfSight) {
  Answer("FROM USER_CONSTRAINTS WHERE OWNER", {{"CONSTRAINT_NAME", kVarchar, 30}, {"R_CONSTRAINT_NAME", kVarchar, 30}},
         {{"FK_X", "PK_T2"}, {"FK_Y", "PK_GONE"}});
  Answer("FROM USER_CONS_COLUMNS WHERE CONSTRAINT_NAME", {{"COLUMN_NAME", kVarchar, 30}}, {{"A"}, {"B"}});
  Answer("FROM USER_CONSTRAINTS WHERE CONSTRAINT_NAME", {{"OWNER", kVarchar, 30}, {"TABLE_NAME", kVarchar, 30}},
         {{"SCOTT", "T2"}});
  // This answer serves only the first lookup of a referenced constraint; the second falls through
  // to the empty answer after it, since answers are tried in order.
  Fake().Answers.back().Times = 1;
  Answer("FROM USER_CONSTRAINTS WHERE CONSTRAINT_NAME", {{"OWNER", kVarchar, 30}, {"TABLE_NAME", kVarchar, 30}}, {});
  auto c = Connect();
  // PK_GONE is not found, so its reference has no table name; both keys take columns A, B from the
  // single columns answer.
  EXPECT_EQ(c->ForeignKeyDefs(u"t"), u"\"FK_X (A, B) REFERENCES T2(A, B)\",\"FK_Y (A, B) REFERENCES (A, B)\"");
}

TEST_F(OraFake, Sequences) {
  // The nextval answer gives 41 on every call.
  Answer("NEXTVAL FROM DUAL", {{"NEXTVAL", kNumber, 22}}, {{"41"}});
  Answer("FROM ALL_SEQUENCES", {{"MIN_VALUE", kVarchar, 40}, {"INCREMENT_BY", kVarchar, 40}, {"CYCLE_FLAG", kVarchar, 1},
                                {"CACHE_SIZE", kVarchar, 40}, {"LAST_NUMBER", kVarchar, 40}, {"MAX_VALUE", kVarchar, 40}},
         {{"1", "1", "N", "20", "12345678901234567890", "9999999999999999999999999999"}});
  auto c = Connect();
  Fake().Executions.clear();
  auto values = c->SequenceGenerate(u"SEQ_A", 3);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0], 41);
  // Three values take three separate nextval queries.
  EXPECT_EQ(Executed(), std::vector<std::string>(3, "select SEQ_A.nextval from dual"));
  EXPECT_TRUE(c->SequenceGenerate(u"SEQ_A", 0)->empty());
  // Properties read as text keep numbers beyond 64 bits digit for digit; LAST_NUMBER is given as
  // VALEUR.
  EXPECT_EQ(c->SequenceProps(u"seq_a"),
            u"VALEUR=12345678901234567890,VALEUR_MIN=1,VALEUR_MAX=9999999999999999999999999999,INCREMENT=1,"
            u"RECYCLE=N");
  Fake().Executions.clear();
  c->SequenceSet(u"SEQ_A", 42);
  EXPECT_EQ(Executed(), std::vector<std::string>{"alter sequence SEQ_A restart start with 42"});
  // Names are checked, never pasted as they come.
  EXPECT_THROW(c->SequenceSet(u"SEQ_A nocache; drop table t", 1), ESDBException);
  EXPECT_THROW(c->SequenceGenerate(u"dual; --", 1), ESDBException);
  // Only the restart statement was executed: the rejected names never reached the fake.
  EXPECT_EQ(Executed().size(), 1u);
}

TEST_F(OraBlobTable, IsBlobColumnIsCachedWithTrimmedNames) {
  // Four lookups, one catalogue query: names are trimmed and matched whatever their case, and a
  // column absent from the table is not a BLOB.
  size_t before = Fake().Executions.size();
  EXPECT_TRUE(C->IsBlobColumn(u"t", u" DOC "));
  EXPECT_TRUE(C->IsBlobColumn(u"T", u"DOC"));
  EXPECT_FALSE(C->IsBlobColumn(u"t", u"ID"));
  EXPECT_FALSE(C->IsBlobColumn(u"t", u"NOPE"));
  EXPECT_EQ(Fake().Executions.size(), before + 1);
}

// ---- through the facade ----

TEST_F(OraFake, AnAliasOfMiddlewareORAOpensThroughTheFacade) {
  // The registration runs once per process however often this test runs.
  static bool registered = [] {
    RegisterOracleMiddleware();
    return true;
  }();
  ASSERT_TRUE(registered);
  Answer("FROM DUAL", {{"X", kVarchar, 10}}, {{"hello"}});
  TSDBConnexion cx;
  // ORA selects the Oracle driver through the generic connexion.
  cx.SetMiddleware(u"ORA");
  TXStringList params;
  params.SetCommaText(FakeParams());
  cx.SetParams(params);
  cx.Open();
  EXPECT_EQ(cx.DBEngine(), dbOracle);
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.LockOpen(u"select x from dual");
  EXPECT_EQ(q.GetStringField(u"X"), u"hello");
  q.CloseUnLock();
  cx.Close();
}

}  // namespace
}  // namespace olvarn
