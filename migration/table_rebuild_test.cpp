// The row copy between two embedded Firebird databases, and the table
// rebuild on Firebird, interrupted and run again, and on an in-memory fake of
// SQL Server (table_rebuild_mssql_test.cpp: the driver on a recording link).
#include "migration/table_rebuild.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/date_time.h"
#include "core/exceptions.h"
#include "data/sdb_middleware.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"
#include "migration/sql_script.h"
#include "migration/test_support/reference_fixture.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

using migration_test::Column;
using migration_test::CreateDatabase;
using migration_test::ExecOn;
using migration_test::OpenDatabase;
using migration_test::TestRoot;
using Rows = std::vector<String>;

// Creates a database file named after the running test plus `suffix` under TestRoot, so each test
// and each role (source, target) gets its own file; returns what CreateDatabase gives back, which
// the callers use as the file's path.
std::string NewDatabase(const std::string& suffix) {
  return CreateDatabase(TestRoot() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix +
                        ".fdb");
}

// Returns the count as text, taken from the first row of the query's only column, so callers
// compare with strings such as u"30" rather than numbers.
String Count(const std::string& path, const String& table) {
  return Column(path, u"select count(*) from " + table)[0];
}

// ---- the copy ----

class QueryCopy : public ::testing::Test {
 protected:
  // SRC has one column of each kind the copy treats differently: an integer ID that the filter
  // reads, text, and a binary blob. DST is not created here; each test creates it in the target
  // and copies with cqcNoCreate. The source query stays locked on the source connexion for the
  // whole test.
  void SetUp() override {
    FSourcePath = NewDatabase("_source");
    FTargetPath = NewDatabase("_target");
    ExecOn(FSourcePath, {u"create table SRC (ID bigint, NAME varchar(40), DATA blob sub_type 0)"});
    FSource = OpenDatabase(FSourcePath);
    FTarget = OpenDatabase(FTargetPath);
    FQuery.SetConnexion(FSource.get());
    FQuery.Lock();
  }
  // Undoes SetUp in reverse: the query is closed and unlocked and detached from its connexion
  // before either connexion is closed.
  void TearDown() override {
    if (FQuery.Active()) FQuery.Close();
    FQuery.UnLock();
    FQuery.SetConnexion(nullptr);
    FSource->Close();
    FTarget->Close();
  }
  // Row i gets ID i and the name 'name i', with a null blob, so IDs run 0..rows-1; every insert
  // goes through one ExecOn call.
  void FillSource(int rows) {
    std::vector<String> inserts;
    for (int i = 0; i < rows; ++i)
      inserts.push_back(Format(u"insert into SRC values (%d, 'name %d', null)", {i, i}));
    ExecOn(FSourcePath, inserts);
  }
  // Copies SRC into DST; the events seen go to FEvents.
  int32_t Copy(uint32_t options, const TQueryCopyProgressEvent& progress, const std::vector<int64_t>* filter = nullptr) {
    // Ordering by ID makes the inserted order, the percentages and the rows kept on cancel
    // predictable.
    FQuery.Open(u"select * from SRC order by ID");
    // The row total comes from a separate count on the source file, because the copy needs it up
    // front to turn rows into percentages.
    const int32_t total = std::stoi(U8(Count(FSourcePath, u"SRC")));
    // Starts at -1, so a call that never sets `copied` shows up as -1 instead of a plausible
    // count.
    int32_t copied = -1;
    TXStringList noIdentity;
    CopyQueryToTable(FQuery, *FTarget, u"DST", nullptr, filter, progress, options, noIdentity, copied, total,
                     u"Copie");
    // The copy may leave the query open; closing it here lets the next Copy call Open it again.
    if (FQuery.Active()) FQuery.Close();
    return copied;
  }
  TQueryCopyProgressEvent Recorder() {
    // Each event is stored as caption, a space, and the percent with at most two decimals, for
    // example "Completed. 100".
    return [this](const String& caption, bool&, float percent) {
      FEvents.push_back(caption + u" " + FormatFloat(u"0.##", percent));
    };
  }

  std::string FSourcePath, FTargetPath;
  std::unique_ptr<TSDBConnexion> FSource, FTarget;
  TSDBQuery FQuery;
  Rows FEvents;
};

// The target already holds one row and the source is empty: the copy still empties DST, steps over
// 0 rows, and reports only its completion at 100.
TEST_F(QueryCopy, ZeroRowsReportCompletion) {
  ExecOn(FTargetPath, {u"create table DST (ID bigint, NAME varchar(40), DATA blob sub_type 0)"});
  ExecOn(FTargetPath, {u"insert into DST values (1, 'old', null)"});
  EXPECT_EQ(Copy(cqcNoCreate | cqcCommitEvery1024, Recorder()), 0);
  EXPECT_EQ(FEvents, Rows{u"Completed. 100"});
  EXPECT_EQ(Count(FTargetPath, u"DST"), u"0");  // emptied
}

// DST starts empty, so cqcCommitEvery1024 may commit part way. Report k comes before row k is
// inserted, and Count sees only committed rows. At report 1 nothing is visible. At report 1024 the
// first 1024 rows are inserted but not yet committed, so 0 is visible. By report 1025 they are
// committed, so 1024 is visible. All 1030 are there at the end.
TEST_F(QueryCopy, CommitsBeforeRowsZeroAnd1024) {
  FillSource(1030);
  ExecOn(FTargetPath, {u"create table DST (ID bigint, NAME varchar(40), DATA blob sub_type 0)"});
  auto clock = std::make_shared<TManualClock>();
  auto oldClock = SetClock(clock);
  std::map<int, String> visible;  // row reported -> rows committed in the target then
  int reports = 0;
  const int32_t copied = Copy(cqcNoCreate | cqcCommitEvery1024, [&](const String& caption, bool&, float) {
    if (caption == u"Copie") {
      const int row = reports++;
      if (row == 1 || row == 1024 || row == 1025) visible[row] = Count(FTargetPath, u"DST");
    }
    clock->Advance(1500);  // every row reports
  });
  SetClock(oldClock);
  EXPECT_EQ(copied, 1030);
  EXPECT_EQ(reports, 1030);
  EXPECT_EQ(visible, (std::map<int, String>{{1, u"0"}, {1024, u"0"}, {1025, u"1024"}}));
  EXPECT_EQ(Count(FTargetPath, u"DST"), u"1030");
}

// DST holds two rows before the copy, so no intermediate commit is allowed even under
// cqcCommitEvery1024. The failure at report 1050 comes after more than 1024 rows, yet the rollback
// restores both old rows and leaves none of the copied ones.
TEST_F(QueryCopy, AFailedCopyKeepsTheRowsTheTargetHeld) {
  FillSource(1100);
  ExecOn(FTargetPath, {u"create table DST (ID bigint, NAME varchar(40), DATA blob sub_type 0)",
});
  ExecOn(FTargetPath, {u"insert into DST values (-1, 'kept', null)", u"insert into DST values (-2, 'kept', null)"});
  auto clock = std::make_shared<TManualClock>();
  auto oldClock = SetClock(clock);
  int reports = 0;
  EXPECT_THROW(Copy(cqcNoCreate | cqcCommitEvery1024,
                    [&](const String&, bool&, float) {
                      clock->Advance(1500);
                      if (++reports == 1050) throw EAbort(u"injected");
                    }),
               EAbort);
  SetClock(oldClock);
  EXPECT_EQ(Column(FTargetPath, u"select ID from DST order by ID"), (Rows{u"-2", u"-1"}));
}

// Setting cancel at the 4th report (percent 30 of 10 rows) stops before row 3. Rows 0..2 stay,
// `copied` is 3, and the completion event still follows.
TEST_F(QueryCopy, CancelKeepsTheRowsBeforeIt) {
  FillSource(10);
  ExecOn(FTargetPath, {u"create table DST (ID bigint, NAME varchar(40), DATA blob sub_type 0)"});
  auto clock = std::make_shared<TManualClock>();
  auto oldClock = SetClock(clock);
  int reports = 0;
  const int32_t copied = Copy(cqcNoCreate | cqcCommitEvery1024, [&](const String& caption, bool& cancel, float p) {
    clock->Advance(1500);
    FEvents.push_back(caption + u" " + FormatFloat(u"0.##", p));
    if (++reports == 4) cancel = true;
  }) ;
  SetClock(oldClock);
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(FEvents, (Rows{u"Copie 0", u"Copie 10", u"Copie 20", u"Copie 30", u"Completed. 100"}));
  EXPECT_EQ(Column(FTargetPath, u"select ID from DST order by ID"), (Rows{u"0", u"1", u"2"}));
}

TEST_F(QueryCopy, BinaryColumnsAndFilter) {
  // The length is passed explicitly so the bytes after the embedded zero byte stay part of the
  // value.
  RawByteString bytes("\x00\x01\xFF\x80 bin", 8);
  {
    auto cx = OpenDatabase(FSourcePath);
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    cx->StartTransaction();
    // Rows 1 and 3 get the bytes plus their own digit; row 2 gets a null blob, so both a value and
    // a null cross the copy.
    for (int id : {1, 2, 3}) {
      q.SetSQLText(u"insert into SRC values (:ID, 'x', :DATA)");
      q.ParamByName(u"ID").SetAsInt64(id);
      if (id == 2)
        q.ParamByName(u"DATA").SetNull();
      else
        q.ParamByName(u"DATA").SetAsBlob(bytes + char('0' + id));
      q.ExecSQL();
    }
    cx->Commit();
    q.UnLock();
  }
  ExecOn(FTargetPath, {u"create table DST (ID bigint, NAME varchar(40), DATA blob sub_type 0)"});
  const std::vector<int64_t> filter{1, 2};
  // The filter keeps IDs 1 and 2 only, but `copied` counts all 3 source rows stepped over,
  // including row 3 that was left out.
  EXPECT_EQ(Copy(cqcNoCreate, nullptr, &filter), 3);  // every source row is stepped over
  auto cx = OpenDatabase(FTargetPath);
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  cx->StartTransaction();
  // Read back through a fresh connexion: row 1's bytes must arrive unchanged, row 2 must stay
  // null, and row 3 must be absent.
  q.Open(u"select ID, DATA from DST order by ID");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.GetBlobField(u"DATA"), bytes + '1');
  q.Next();
  ASSERT_FALSE(q.Eof());
  EXPECT_TRUE(q.FieldByName(u"DATA").IsNull());
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  cx->Commit();
  q.UnLock();
}

// A text field, and a parameter that refuses text and records bytes.
class TTextField : public TSDBField {
 public:
  // A field that always reports type string and never null; its text is whatever the test puts in
  // Value.
  TSDBFieldType DataType() override { return SDBftString; }
  String FieldName() override { return u"NAME"; }
  bool IsNull() override { return false; }
  String AsString() override { return Value; }
  String Value;
};

class TRefusingParam : public TSDBParam {
 public:
  // Refusing text makes AssignTolerantValue fall back to writing bytes. SetAsBlob records the
  // bytes turned back into text, behind "blob:", so the round trip can be compared.
  void SetAsString(const String&) override { throw EConvertError(u"refused"); }
  void SetAsInteger(int32_t) override {}
  void SetAsInt64(int64_t) override {}
  void SetAsFloat(double) override {}
  void SetAsDateTime(TDateTime) override {}
  void SetAsBlob(const RawByteString& v) override { Value = u"blob:" + AnsiToString(v); }
  void SetAsCurrency(Currency) override {}
  String ParamName() override { return u"NAME"; }
  void SetNull() override {}
  void SetType(TSDBFieldType) override {}
  String Value;
};

TEST(QueryCopyTolerant, TextTheCodePageCannotHoldIsRefused) {
  TTextField field;
  TRefusingParam param;
  // The first text is expected to fit the system code page and to come back whole through the byte
  // fallback.
  field.Value = u"Zo\u00EB \u20AC";
  EXPECT_TRUE(AssignTolerantValue(field, param));
  EXPECT_EQ(param.Value, u"blob:Zo\u00EB \u20AC");
  // The second text is expected not to fit. The call must raise, and the parameter must stay
  // untouched rather than receive a lossy value.
  field.Value = u"\u65E5\u672C";
  param.Value.clear();
  EXPECT_THROW(AssignTolerantValue(field, param), ESDBException);
  EXPECT_EQ(param.Value, u"");
}

TEST(QueryCopyNames, QuotingAndSkippedColumns) {
  // The same name is quoted upper case on Firebird, lower case on PostgreSQL and as written on SQL
  // Server. The skipped-column rule holds only on SQL Server, ignores case, and needs the whole
  // prefix.
  EXPECT_EQ(QuotedTableName(dbFireBird, u"tmp_Orders"), u"\"TMP_ORDERS\"");
  EXPECT_EQ(QuotedTableName(dbPostgreSQL, u"tmp_Orders"), u"\"tmp_orders\"");
  EXPECT_EQ(QuotedTableName(dbMSSQLServer, u"tmp_Orders"), u"\"tmp_Orders\"");
  EXPECT_TRUE(IsUpperCIAIColumn(dbMSSQLServer, u"upper_ci_ai_NAME"));
  EXPECT_FALSE(IsUpperCIAIColumn(dbFireBird, u"UPPER_CI_AI_NAME"));
  EXPECT_FALSE(IsUpperCIAIColumn(dbMSSQLServer, u"UPPER_CI_A"));
  EXPECT_EQ(QueryCopyTypeName(SDBftInt64), u"Int64");
}

// ---- the rebuild ----

class TableRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    FPath = NewDatabase("");
    FModel = std::make_unique<TDBGen>();
    // The model's domains match those created in the database below, so the rebuilt table can use
    // the same domain names.
    testsupport::AddDomain(*FModel, u"DOM_ID", u"integer64");
    testsupport::AddDomain(*FModel, u"DOM_NAME", u"VARCHAR(50)");
    TDBTable* customer = testsupport::AddTable(*FModel, u"CUSTOMER");
    testsupport::AddField(*customer, u"ID", u"DOM_ID", "PNA");
    testsupport::AddField(*customer, u"NAME", u"DOM_NAME", "N");
    testsupport::AddIndex(*customer, u"IDX_CUSTOMER_NAME", {u"NAME"});
    ExecOn(FPath, {u"CREATE DOMAIN DOM_ID AS BIGINT", u"CREATE DOMAIN DOM_NAME AS VARCHAR(50)"});
    FCx = OpenDatabase(FPath);
    {
      // The installed table, with its auto-increment.
      TSDBQuery q;
      q.SetConnexion(FCx.get());
      TSDBSQLScript script;
      script.SetQuery(&q);
      // Installs CUSTOMER from the model's own Firebird script, with the auto-increment trigger
      // that the rebuild must remove.
      script.Script().SetText(customer->GenBodyScript(dbFireBird, true, false));
      q.Lock();
      FCx->StartTransaction();
      script.ProcessScript(false, {}, false);
      FCx->Commit();
      q.UnLock();
    }
    // ORDERS references CUSTOMER, so the rebuild has to drop this incoming foreign key before
    // dropping CUSTOMER and restore it afterwards.
    ExecOn(FPath, {u"CREATE TABLE ORDERS (ID BIGINT NOT NULL PRIMARY KEY, CUSTOMER_ID BIGINT)"});
    ExecOn(FPath, {u"ALTER TABLE ORDERS ADD CONSTRAINT FK_ORDERS_CUSTOMER FOREIGN KEY (CUSTOMER_ID) "
                   u"REFERENCES CUSTOMER"});
    std::vector<String> fill;
    // Names only are inserted, so the 30 IDs come from the auto-increment (1 to 30). The order
    // points at customer 7 and so constrains the data the rebuild restores.
    for (int i = 1; i <= 30; ++i) fill.push_back(Format(u"insert into CUSTOMER (NAME) values ('c%d')", {i}));
    fill.push_back(u"insert into ORDERS values (1, 7)");
    ExecOn(FPath, fill);
  }
  void TearDown() override { FCx->Close(); }

  // Six observations: the CUSTOMER row count, its min-max ID, its user triggers, the foreign keys
  // of ORDERS, the table list, and the first user index of CUSTOMER.
  Rows State() {
    return {Count(FPath, u"CUSTOMER"),
            Column(FPath, u"select min(ID) || '-' || max(ID) from CUSTOMER")[0],
            Column(FPath, u"select count(*) from RDB$TRIGGERS where RDB$RELATION_NAME = 'CUSTOMER' and "
                          u"RDB$SYSTEM_FLAG = 0")[0],
            FCx->ForeignKeyDefs(u"ORDERS"), FCx->TableNames(false),
            Column(FPath, u"select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$RELATION_NAME = 'CUSTOMER' and "
                          u"RDB$INDEX_NAME not starting with 'RDB$'")[0]};
  }

  std::string FPath;
  std::unique_ptr<TDBGen> FModel;
  std::unique_ptr<TSDBConnexion> FCx;
};

// After a rebuild: the same 30 rows with IDs 1-30, no trigger left, the foreign key back, no
// temporary table remaining, and the index re-created.
const Rows kRebuilt{u"30", u"1-30", u"0", u"\"FK_ORDERS_CUSTOMER (CUSTOMER_ID) references CUSTOMER\"",
                    u"CUSTOMER,ORDERS", u"IDX_CUSTOMER_NAME"};

TEST_F(TableRebuild, RebuildsWithoutAutoIncrementAndKeepsRowsAndForeignKeys) {
  const Rows before = State();
  EXPECT_EQ(before[2], u"1");  // the auto-increment trigger
  Rows captions;
  // Consecutive duplicate captions are folded, so the list shows one copy into the temporary table
  // and one copy back, each followed by its completion.
  RebuildTableFromReference(*FCx, FModel.get(), u"CUSTOMER", [&](const String& caption, bool&, float) {
    if (captions.empty() || captions.back() != caption) captions.push_back(caption);
  });
  EXPECT_EQ(State(), kRebuilt);
  EXPECT_EQ(captions, (Rows{u"Archivage des donn\u00E9es de CUSTOMER", u"Completed.",
                            u"Reprise des donn\u00E9es de CUSTOMER", u"Completed."}));
}

// A table the reference does not describe, or describes without one of its
// columns, is refused before anything changes.
TEST_F(TableRebuild, TableTheModelDoesNotDescribeChangesNothing) {
  const Rows before = State();
  TDBGen empty;
  TDBGen withoutName;
  testsupport::AddDomain(withoutName, u"DOM_ID", u"integer64");
  // The model's CUSTOMER has only ID while the live table also has NAME, which gives the "lacks:
  // NAME;" message.
  testsupport::AddField(*testsupport::AddTable(withoutName, u"CUSTOMER"), u"ID", u"DOM_ID", "PNA");
  struct Case {
    const char* what;
    const TDBGen* model;
    const char16_t* message;
  } cases[] = {{"no model", nullptr, u"not in the reference structure"},
               {"not in the model", &empty, u"not in the reference structure"},
               {"a column the model lacks", &withoutName, u"lacks: NAME;"}};
  // State is compared after each case, so any change by a refused run is caught, not just a
  // missing exception.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      RebuildTableFromReference(*FCx, c.model, u"CUSTOMER", nullptr);
      ADD_FAILURE() << "rebuilt";
    } catch (const ESDBException& e) {
      EXPECT_NE(e.Message().find(c.message), String::npos) << U8(e.Message());
      EXPECT_NE(e.Message().find(u"CUSTOMER"), String::npos) << U8(e.Message());
    }
    EXPECT_EQ(State(), before);
  }
}

TEST_F(TableRebuild, AnIncompleteCopyDropsNothing) {
  const Rows before = State();
  int reports = 0;
  auto clock = std::make_shared<TManualClock>();
  auto oldClock = SetClock(clock);
  EXPECT_THROW(RebuildTableFromReference(*FCx, FModel.get(), u"CUSTOMER",
                                         [&](const String&, bool& cancel, float) {
                                           clock->Advance(1500);
                                           // Cancels at the 5th report, after 4 rows reached the
                                           // temporary copy. The rebuild raises because that copy
                                           // is short, and CUSTOMER keeps its 30 rows.
                                           cancel = ++reports == 5;
                                         }),
               ESDBException);
  SetClock(oldClock);
  EXPECT_EQ(Count(FPath, u"CUSTOMER"), u"30");
  EXPECT_EQ(Count(FPath, u"TMP_CUSTOMER"), u"4");
  // The next run goes through.
  RebuildTableFromReference(*FCx, FModel.get(), u"CUSTOMER", nullptr);
  EXPECT_EQ(State(), kRebuilt);
}

TEST_F(TableRebuild, ResumesAfterAFailureAtEachStage) {
  // The second pass fails on a table that the first pass's rerun has already rebuilt. Resuming is
  // therefore checked both with and without the auto-increment present.
  for (const String stage : {u"Archivage", u"Reprise"}) {
    SCOPED_TRACE(U8(stage));
    EXPECT_THROW(RebuildTableFromReference(*FCx, FModel.get(), u"CUSTOMER",
                                           [&](const String& caption, bool&, float) {
                                             // Fails at the first progress report of the stage
                                             // whose caption begins with `stage`, so everything up
                                             // to that copy has already run.
                                             if (caption.rfind(stage, 0) == 0) throw EAbort(u"injected");
                                           }),
                 EAbort);
    // The foreign key is gone for now; the statement that restores it is kept.
    EXPECT_EQ(FCx->ForeignKeyDefs(u"ORDERS"), u"");
    // The table name is quoted because it contains '$'. Its single row is the statement that
    // re-creates FK_ORDERS_CUSTOMER.
    EXPECT_EQ(Count(FPath, u"\"TMP_CUSTOMER$FK\""), u"1");
    RebuildTableFromReference(*FCx, FModel.get(), u"CUSTOMER", nullptr);
    EXPECT_EQ(State(), kRebuilt);
  }
}

// ---- the rebuild's statements on Microsoft SQL Server (an in-memory fake) ----

// What the fake server holds: tables with their row counts, the foreign keys
// of the referencing tables, and every statement executed with its values.
struct TFakeServer {
  // Keys are upper case because the fake query upper-cases the statement before extracting a table
  // name. Counts change only through the statements ExecSQL recognises.
  std::map<String, int64_t> Rows;  // table (upper case) -> rows
  // What the foreign-key listing returns, and only while ORDERS exists. Dropping the constraint
  // empties it; adding the constraint puts it back.
  std::vector<std::pair<String, String>> IncomingKeys{{u"FK_ORDERS_CUSTOMER", u"ORDERS"}};
  std::vector<String> Executed;
  std::vector<String> KeptStatements;  // the rows of tmp_CUSTOMER$FK
  // Matched against the statement as sent, not upper-cased. It is cleared when it fires, so a
  // rerun succeeds.
  String FailOn;                       // a statement prefix that fails once
};
// One shared instance is reachable from the connection and query objects that the middleware
// registry creates. SetUp resets it before each test.
TFakeServer& Server() {
  static TFakeServer server;
  return server;
}

class TFakeSQLServerField : public TSDBField {
 public:
  TFakeSQLServerField(String name, TSDBFieldType type) : FName(std::move(name)), FType(type) {}
  TSDBFieldType DataType() override { return FType; }
  String FieldName() override { return FName; }
  bool IsNull() override { return false; }
  String AsString() override { return Value; }
  // Parses the text value, so an ID or count placed in Value as text reads back as a number.
  int64_t AsInt64() override { return std::stoll(U8(Value)); }
  int32_t AsInteger() override { return static_cast<int32_t>(AsInt64()); }
  String Value;

 private:
  String FName;
  TSDBFieldType FType;
};

class TFakeSQLServerParam : public TSDBParam {
 public:
  explicit TFakeSQLServerParam(String name) : FName(std::move(name)) {}
  void SetAsString(const String& v) override { Value = v; }
  void SetAsInteger(int32_t v) override { Value = IntToStr(v); }
  void SetAsInt64(int64_t v) override { Value = IntToStr(v); }
  void SetAsFloat(double v) override { Value = FloatToStr(v); }
  void SetAsDateTime(TDateTime v) override { Value = FloatToStr(v); }
  // Values are stored as text so ExecSQL can append them to the logged statement; null shows as
  // "<NULL>".
  void SetAsBlob(const RawByteString& v) override { Value = U16(v); }
  void SetAsCurrency(Currency v) override { Value = IntToStr(v.Value); }
  String ParamName() override { return FName; }
  void SetNull() override { Value = u"<NULL>"; }
  void SetType(TSDBFieldType) override {}
  String Value;

 private:
  String FName;
};

class TFakeSQLServerConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TFakeSQLServerConnection)
 public:
  void DoOpen() override { FConnected = true; }
  void DoClose() override { FConnected = false; }
  bool Connected() override { return FConnected; }
  void StartTransaction(TSDBTransactionMode) override { FInTx = true; }
  // Commits and rollbacks go into the log as markers, which Statements() filters out.
  void Commit() override {
    Server().Executed.push_back(u"<commit>");
    FInTx = false;
  }
  void RollBack() override {
    Server().Executed.push_back(u"<rollback>");
    FInTx = false;
  }
  bool InTransaction() override { return FInTx; }
  void SetParams(const String&) override {}
  TDBEngine DBEngine() override { return dbMSSQLServer; }
  // The table list is the set of keys in Rows, so creating and dropping tables through ExecSQL is
  // reflected here.
  String TableNames(bool) override {
    TXStringList names;
    for (const auto& [name, rows] : Server().Rows) names.Add(name);
    return names.CommaText();
  }
  String IndexDefs(const String&) override { return {}; }
  String FieldDefs(const String&) override { return {}; }
  String ForeignKeyDefs(const String& table) override {
    // Also lists FK_OTHER, which references another table; StatementSequence shows it is neither
    // dropped nor kept for re-creation.
    return SameText(table, u"ORDERS") ? u"\"FK_ORDERS_CUSTOMER (CUSTOMER_ID) references CUSTOMER\",\"FK_OTHER (X) "
                                        u"references OTHER\""
                                      : u"";
  }
  bool FConnected = false, FInTx = false;
};
OLVARN_IMPLEMENT_CLASS(TFakeSQLServerConnection, TCustomSDBConnection)

class TFakeSQLServerQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TFakeSQLServerQuery)
 public:
  void SetConnexion(TCustomSDBConnection* c) override { FCx = c; }
  TCustomSDBConnection* GetConnexion() override { return FCx; }
  // The statement arrives as comma text; its lines are joined with single spaces, which is the
  // form kColumns and the expected statements are written in.
  void SetSQL(const String& commaText) override {
    TXStringList lines;
    lines.SetCommaText(commaText);
    FSQL.clear();
    for (int i = 0; i < lines.Count(); ++i) FSQL += (i > 0 ? u" " : u"") + lines[i];
    ClearParams();
  }
  void DescribeParams() override {
    // Adds one parameter for each ':' followed by letters, digits or '_', in order of appearance.
    // A name that appears twice gives two parameters.
    for (size_t at = FSQL.find(u':'); at != String::npos; at = FSQL.find(u':', at + 1)) {
      size_t end = at + 1;
      while (end < FSQL.size() && ((FSQL[end] < 128 && std::isalnum(static_cast<int>(FSQL[end]))) || FSQL[end] == u'_')) ++end;
      AddParam(std::make_unique<TFakeSQLServerParam>(FSQL.substr(at + 1, end - at - 1)));
    }
  }
  // Answers a query by its upper-cased prefix. Any statement not recognised raises, so an
  // unexpected read fails the test.
  void Open(int32_t&) override {
    ClearFields();
    FRow = 0;
    FRows.clear();
    FActive = true;
    TFakeServer& server = Server();
    const String upper = AnsiUpperCase(FSQL);
    if (upper.find(u"[SYS].[FOREIGN_KEYS]") != String::npos) {
      Columns({{u"FK_NAME", SDBftString}, {u"TB_NAME", SDBftString}});
      if (server.Rows.count(u"ORDERS") != 0)
        for (const auto& [fk, table] : server.IncomingKeys) FRows.push_back({fk, table});
    } else if (upper.rfind(u"SELECT COUNT(*) NB FROM ", 0) == 0) {
      Columns({{u"nb", SDBftInt64}});
      // 24 is the length of "SELECT COUNT(*) NB FROM ", so the table name starts right after it.
      FRows.push_back({IntToStr(server.Rows.at(TableOf(upper, 24)))});
    } else if (upper.rfind(u"SELECT IDENT_CURRENT('", 0) == 0) {
      Columns({{u"COUNTER", SDBftInt64}});
      // A counter above 2^31 checks that it is carried as 64 bits up to the queued sequence row.
      FRows.push_back({u"5000000000"});  // past 32 bits
    } else if (upper.rfind(u"SELECT STMT FROM ", 0) == 0) {
      Columns({{u"STMT", SDBftString}});
      for (const String& stmt : server.KeptStatements) FRows.push_back({stmt});
    } else if (upper.rfind(u"SELECT * FROM ", 0) == 0) {
      // Every table read returns ID, NAME and a computed UPPER_CI_AI_NAME, with rows 1..n where n
      // is the table's count. For example, with 3 rows the values are 1/n1/N1 to 3/n3/N3.
      Columns({{u"ID", SDBftInt64}, {u"NAME", SDBftString}, {u"UPPER_CI_AI_NAME", SDBftString}});
      for (int64_t i = 1; i <= server.Rows.at(TableOf(upper, 14)); ++i)
        FRows.push_back({IntToStr(i), u"n" + IntToStr(i), u"N" + IntToStr(i)});
    } else {
      throw Exception(u"fake server: cannot open " + FSQL);
    }
    Load();
  }
  void Close() override { FActive = false; }
  void Next() override {
    ++FRow;
    Load();
  }
  bool Eof() override { return FRow >= FRows.size(); }
  void ExecSQL(int32_t&) override {
    TFakeServer& server = Server();
    String line = FSQL;
    // The logged line is the SQL followed by " |value" for each parameter in order, as in "... |1
    // |n1".
    for (int i = 0; i < ParamCount(); ++i)
      line += u" |" + static_cast<TFakeSQLServerParam*>(ParamByIndex(i))->Value;
    // The failing statement is neither logged nor applied, so the rows and keys stay as they were
    // before it.
    if (!server.FailOn.empty() && FSQL.rfind(server.FailOn, 0) == 0) {
      server.FailOn.clear();
      throw Exception(u"fake server: refused");
    }
    const String upper = AnsiUpperCase(FSQL);
    if (upper.rfind(u"INSERT INTO \"", 0) == 0) {
      // Rows are counted, not listed.
      ++server.Rows[TableOf(upper, 13)];
      // The row is counted before this check, but only the first two inserts per table are logged.
      // With 3 rows the count reaches 3 while the expected list shows two inserts.
      if (server.Rows[TableOf(upper, 13)] > 2) return;
    } else if (upper.rfind(u"INSERT INTO TMP_CUSTOMER$FK", 0) == 0) {
      // Inserts into the unquoted tmp_CUSTOMER$FK are not counted, so that table stays at 0 in
      // Rows while its statements are kept here.
      server.KeptStatements.push_back(static_cast<TFakeSQLServerParam*>(FindParam(u"STMT"))->Value);
    }
    server.Executed.push_back(line);
    // Offsets 13, 11 and 13 are the lengths of "CREATE TABLE ", "DROP TABLE " and "DELETE FROM
    // \"". TableOf also steps over an opening quote.
    if (upper.rfind(u"CREATE TABLE ", 0) == 0) server.Rows[TableOf(upper, 13)] = 0;
    if (upper.rfind(u"DROP TABLE ", 0) == 0) server.Rows.erase(TableOf(upper, 11));
    if (upper.rfind(u"DELETE FROM \"", 0) == 0) server.Rows[TableOf(upper, 13)] = 0;
    if (upper.rfind(u"DROP TABLE TMP_CUSTOMER$FK", 0) == 0) server.KeptStatements.clear();
    if (upper.rfind(u"ALTER TABLE ORDERS DROP CONSTRAINT ", 0) == 0) server.IncomingKeys.clear();
    if (upper.rfind(u"ALTER TABLE ORDERS ADD CONSTRAINT ", 0) == 0)
      server.IncomingKeys = {{u"FK_ORDERS_CUSTOMER", u"ORDERS"}};
  }
  bool Active() override { return FActive; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return false; }

 private:
  // Takes the name from `from` up to the next space, quote or parenthesis, skipping one opening
  // quote. For "SELECT * FROM TMP_CUSTOMER" at offset 14 it returns TMP_CUSTOMER.
  static String TableOf(const String& upper, size_t from) {
    if (from < upper.size() && upper[from] == u'"') ++from;
    const size_t end = upper.find_first_of(u" \"(", from);
    return upper.substr(from, end == String::npos ? String::npos : end - from);
  }
  void Columns(std::initializer_list<std::pair<const char16_t*, TSDBFieldType>> columns) {
    FFields.clear();
    for (const auto& [name, type] : columns) {
      auto f = std::make_unique<TFakeSQLServerField>(name, type);
      FFields.push_back(f.get());
      AddField(std::move(f));
    }
  }
  // Copies the current row into the fields; past the last row the fields keep their previous
  // values.
  void Load() {
    if (FRow < FRows.size())
      for (size_t i = 0; i < FFields.size(); ++i) FFields[i]->Value = FRows[FRow][i];
  }
  TCustomSDBConnection* FCx = nullptr;
  String FSQL;
  std::vector<TFakeSQLServerField*> FFields;
  std::vector<std::vector<String>> FRows;
  size_t FRow = 0;
  bool FActive = false;
};
OLVARN_IMPLEMENT_CLASS(TFakeSQLServerQuery, TCustomSDBQuery)

class TableRebuildSQLServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The middleware registry is process-wide, so the fake is registered only once even though
    // SetUp runs for every test.
    std::call_once(once, [] {
      RegisterMiddleware(u"FAKEMSSQL", &TFakeSQLServerConnection::StaticClass(),
                         &TFakeSQLServerQuery::StaticClass());
    });
    Server() = TFakeServer();
    // CUSTOMER starts with 3 rows and ORDERS exists, so the foreign-key listing returns
    // FK_ORDERS_CUSTOMER.
    Server().Rows = {{u"CUSTOMER", 3}, {u"ORDERS", 1}};
    FModel = std::make_unique<TDBGen>();
    testsupport::AddDomain(*FModel, u"DOM_ID", u"integer64");
    testsupport::AddDomain(*FModel, u"DOM_NAME", u"VARCHAR(50)");
    TDBTable* customer = testsupport::AddTable(*FModel, u"CUSTOMER");
    testsupport::AddField(*customer, u"ID", u"DOM_ID", "PNA");
    testsupport::AddField(*customer, u"NAME", u"DOM_NAME", "N");
    FCx.SetMiddleware(u"FAKEMSSQL");
    FCx.Params().SetCommaText(u"DATABASE=tavor");
    FCx.Open();
  }
  void TearDown() override { FCx.Close(); }
  // The statements executed, without the commits and rollbacks.
  std::vector<String> Statements() const {
    std::vector<String> r;
    for (const String& e : Server().Executed)
      if (e != u"<commit>" && e != u"<rollback>") r.push_back(e);
    return r;
  }

  std::unique_ptr<TDBGen> FModel;
  TSDBConnexion FCx;
};

// The reference structure's creation statement, without the auto-increment
// (no IDENTITY); the statement's lines as the driver joins them.
const String kColumns = u" (    ID DOM_ID NOT NULL PRIMARY KEY,    NAME DOM_NAME NOT NULL    )";

TEST_F(TableRebuildSQLServer, StatementSequence) {
  // The expected order: keep the re-creation statement, drop the key, copy into tmp_CUSTOMER, drop
  // and create CUSTOMER, copy back, drop tmp_CUSTOMER, restore the key, then drop the kept
  // statements.
  RebuildTableFromReference(FCx, FModel.get(), u"CUSTOMER", nullptr);
  const String keep = u"ALTER TABLE ORDERS ADD CONSTRAINT FK_ORDERS_CUSTOMER FOREIGN KEY(CUSTOMER_ID) references CUSTOMER";
  const std::vector<String> expected{
      u"CREATE TABLE tmp_CUSTOMER$FK (N INTEGER, STMT VARCHAR(2000))",
      u"INSERT INTO tmp_CUSTOMER$FK (N, STMT) VALUES (:N, :STMT) |0 |" + keep,
      u"ALTER TABLE ORDERS DROP CONSTRAINT FK_ORDERS_CUSTOMER",
      u"CREATE TABLE tmp_CUSTOMER" + kColumns,
      u"Delete from \"tmp_CUSTOMER\"",
      // The computed column of SQL Server is neither listed nor read.
      u"insert into \"tmp_CUSTOMER\" ( ID, NAME) values( :ID, :NAME) |1 |n1",
      u"insert into \"tmp_CUSTOMER\" ( ID, NAME) values( :ID, :NAME) |2 |n2",
      u"DROP TABLE CUSTOMER",
      u"CREATE TABLE CUSTOMER" + kColumns,
      u"Delete from \"CUSTOMER\"",
      u"insert into \"CUSTOMER\" ( ID, NAME) values( :ID, :NAME) |1 |n1",
      u"insert into \"CUSTOMER\" ( ID, NAME) values( :ID, :NAME) |2 |n2",
      u"DROP TABLE tmp_CUSTOMER",
      keep,
      u"DROP TABLE tmp_CUSTOMER$FK",
  };
  EXPECT_EQ(Statements(), expected);
  // Both copies carried all 3 rows, even though only two inserts per table are logged, and no
  // temporary table remains.
  EXPECT_EQ(Server().Rows, (std::map<String, int64_t>{{u"CUSTOMER", 3}, {u"ORDERS", 1}}));
}

TEST_F(TableRebuildSQLServer, ResumeAfterAFailedCreation) {
  // Fails right after CUSTOMER was dropped: its rows exist only in TMP_CUSTOMER, and the key's
  // statement only in tmp_CUSTOMER$FK.
  Server().FailOn = u"CREATE TABLE CUSTOMER";
  EXPECT_THROW(RebuildTableFromReference(FCx, FModel.get(), u"CUSTOMER", nullptr), Exception);
  EXPECT_EQ(Server().Rows, (std::map<String, int64_t>{{u"ORDERS", 1}, {u"TMP_CUSTOMER", 3}, {u"TMP_CUSTOMER$FK", 0}}));
  Server().Executed.clear();
  RebuildTableFromReference(FCx, FModel.get(), u"CUSTOMER", nullptr);
  // No foreign key left to drop; the kept statement restores it.
  const std::vector<String> statements = Statements();
  ASSERT_FALSE(statements.empty());
  // The rerun starts by creating CUSTOMER. The earlier drop emptied IncomingKeys, so no key is
  // listed, kept or dropped again.
  EXPECT_EQ(statements.front(), u"CREATE TABLE CUSTOMER" + kColumns);
  // The statement before last is the kept one; the last drops the table that held it.
  EXPECT_EQ(statements[statements.size() - 2],
            u"ALTER TABLE ORDERS ADD CONSTRAINT FK_ORDERS_CUSTOMER FOREIGN KEY(CUSTOMER_ID) references CUSTOMER");
  EXPECT_EQ(Server().Rows, (std::map<String, int64_t>{{u"CUSTOMER", 3}, {u"ORDERS", 1}}));
}

// A module with nothing of its own, used only to reach DropAutoIncrement and the SQL session of
// TMigrationModule.
class TRebuildProbe : public TMigrationModule {
 public:
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

TEST_F(TableRebuildSQLServer, DropAutoIncrementRebuildsAtOnceAndQueuesTheSequenceRow) {
  // Supplies the model as a reference file under the name given to FMainRefDBDName, which is where
  // DropAutoIncrement looks for the table's entry.
  migration_test::TReferenceArchiveScope refs(
      {{u"DBD", {{u"Tavor-v1.29.dbd", FModel->SaveToString()}}}});
  TRebuildProbe module;
  module.MainDB = &FCx;
  module.ArchiveDB = &FCx;
  module.FMainRefDBDName = u"Tavor-v1.29.dbd";
  std::vector<String> progress;
  module.OnProgress = [&](const String& status, float) { progress.push_back(status); };
  module.BeginExecSQLSession(mdbMain, u"Identity");
  module.DropAutoIncrement(mdbMain, u"CUSTOMER");
  // Rebuilt at once; the sequence statements wait for the session's end.
  ASSERT_FALSE(Statements().empty());
  // The rebuild has already run in full during DropAutoIncrement, and its progress captions
  // reached OnProgress.
  EXPECT_EQ(Statements().back(), u"DROP TABLE tmp_CUSTOMER$FK");
  EXPECT_NE(std::find(progress.begin(), progress.end(), u"Reprise des donn\u00E9es de CUSTOMER"), progress.end());
  Server().Executed.clear();
  EXPECT_EQ(module.EndExecSQLSession(0, 100), u"");
  const std::vector<String> queued = Statements();
  // Only the sequence row waits for the session's end: it is deleted and then inserted with the
  // fake counter 5000000000. Only the start of the insert is compared, up to the TAG value.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], u"DELETE FROM _SEQUENCES WHERE SEQUENCE_NAME='GEN_CUSTOMER_ID'");
  EXPECT_EQ(queued[1].rfind(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('GEN_CUSTOMER_ID', "
                            u"5000000000, '",
                            0),
            0u)
      << U8(queued[1]);

  // Without a reference entry for the table nothing is dropped.
  TRebuildProbe bare;
  bare.MainDB = &FCx;
  bare.ArchiveDB = &FCx;
  bare.OnProgress = [](const String&, float) {};
  bare.BeginExecSQLSession(mdbMain, u"Identity");
  Server().Executed.clear();
  EXPECT_THROW(bare.DropAutoIncrement(mdbMain, u"CUSTOMER"), ESDBException);
  EXPECT_TRUE(Statements().empty());
}

}  // namespace
}  // namespace olvarn
