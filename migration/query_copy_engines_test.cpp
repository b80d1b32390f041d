// The row copy between two different engines: embedded Firebird and the
// PostgreSQL test server, in both directions. Every case has databases of its
// own (Firebird files of the process's folder, PostgreSQL databases named
// after the process).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "data/test_support/fdb_server_database.h"
#include "migration/table_rebuild.h"
#include "migration/test_support/tavor_engines.h"

namespace olvarn {
namespace {

using migration_test::Column;
using migration_test::ExecOn;
using migration_test::ITavorEngine;  // named by OLVARN_REQUIRE_ENGINES
using migration_test::TEnginePair;
using migration_test::TTavorDatabase;
using Rows = std::vector<String>;

// One row of the copied table.
struct TRow {
  int64_t ID = 0;
  // An empty optional stands for SQL null, so an empty string and a null value stay distinct when
  // rows are compared.
  std::optional<String> Name;
  std::optional<RawByteString> Data;
  // The defaulted equality compares all three members, so EXPECT_EQ on row vectors compares every
  // field in order.
  bool operator==(const TRow&) const = default;
};

// The hook gtest uses to print a TRow in failure messages; only the first 12 bytes of Data are
// shown in hex, so the large value does not flood the output.
void PrintTo(const TRow& r, std::ostream* os) {
  *os << r.ID << "|" << (r.Name ? U8(*r.Name) : "<null>") << "|";
  if (!r.Data) {
    *os << "<null>";
    return;
  }
  *os << r.Data->size() << " bytes:";
  for (size_t i = 0; i < r.Data->size() && i < 12; ++i)
    *os << " " << std::hex << static_cast<int>(static_cast<uint8_t>((*r.Data)[i])) << std::dec;
}

String TableDDL(TDBEngine engine, const String& name) {
  // The same three columns on both engines; only the binary type differs, bytea on PostgreSQL and
  // a binary blob (sub_type 0) on Firebird.
  return u"create table " + name +
         (engine == dbPostgreSQL ? u" (ID bigint, NAME varchar(40), DATA bytea)"
                                 : u" (ID bigint, NAME varchar(40), DATA blob sub_type 0)");
}

// Writes the rows in one transaction, values as parameters.
void Insert(TSDBConnexion& cx, const String& table, const std::vector<TRow>& rows) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  // The query is locked before the transaction starts, and the single Commit after the loop makes
  // all rows visible at once.
  cx.StartTransaction();
  q.SetSQLText(u"insert into " + table + u" (ID, NAME, DATA) values (:ID, :NAME, :DATA)");
  for (const TRow& r : rows) {
    q.ParamByName(u"ID").SetAsInt64(r.ID);
    // Each parameter is set on every row, to null when the optional is empty.
    if (r.Name)
      q.ParamByName(u"NAME").SetAsString(*r.Name);
    else
      q.ParamByName(u"NAME").SetNull();
    if (r.Data)
      q.ParamByName(u"DATA").SetAsBlob(*r.Data);
    else
      q.ParamByName(u"DATA").SetNull();
    q.ExecSQL();
  }
  cx.Commit();
  q.UnLock();
}

std::vector<TRow> ReadRows(TSDBConnexion& cx, const String& table) {
  std::vector<TRow> rows;
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  cx.StartTransaction();
  // Ordered by ID so the result can be compared with an expected vector element by element.
  q.Open(u"select ID, NAME, DATA from " + table + u" order by ID");
  for (; !q.Eof(); q.Next()) {
    TRow r;
    r.ID = q.FieldByName(u"ID").AsInt64();
    // Fields are read only when not null, so a null leaves the optional empty as in the inserted
    // row.
    if (!q.FieldByName(u"NAME").IsNull()) r.Name = q.GetStringField(u"NAME");
    if (!q.FieldByName(u"DATA").IsNull()) r.Data = q.GetBlobField(u"DATA");
    rows.push_back(std::move(r));
  }
  if (q.Active()) q.Close();
  cx.Commit();
  q.UnLock();
  return rows;
}

std::vector<TRow> Numbered(int from, int count) {
  std::vector<TRow> rows;
  // IDs run from `from` to from + count − 1, each named after its ID and with null Data;
  // Numbered(-2, 2) gives IDs −2 and −1.
  for (int i = from; i < from + count; ++i) rows.push_back({i, Format(u"name %d", {i}), std::nullopt});
  return rows;
}

// Source and target of one case: Main is the source's engine, Archive the
// target's. SRC is made on the source; DST on the target unless a case
// leaves it to the copy.
class CrossEngineCopy : public ::testing::TestWithParam<TEnginePair> {
 protected:
  void SetUp() override {
    OLVARN_REQUIRE_ENGINES(GetParam());
    FSourceDB = GetParam().Main->NewDatabase("src");
    FTargetDB = GetParam().Archive->NewDatabase("dst");
    // SRC is created through ExecOn before the case's two connexions are opened.
    ExecOn(*FSourceDB, {TableDDL(FSourceDB->Engine(), u"SRC")});
    FSource = FSourceDB->Open();
    FTarget = FTargetDB->Open();
    FQuery.SetConnexion(FSource.get());
    // The query stays on the source connexion and locked for the whole case; TearDown undoes this
    // in reverse order before closing the connexions.
    FQuery.Lock();
  }
  void TearDown() override {
    if (FQuery.Active()) FQuery.Close();
    if (FQuery.Locked()) FQuery.UnLock();
    FQuery.SetConnexion(nullptr);
    if (FSource) FSource->Close();
    if (FTarget) FTarget->Close();
    SetClock(FOldClock);
  }
  // Kept apart from SetUp because some cases test a copy that has to create DST itself.
  void MakeTarget() { ExecOn(*FTargetDB, {TableDDL(FTargetDB->Engine(), u"DST")}); }
  // A manual clock that the progress event moves on, so every row reports.
  std::shared_ptr<TManualClock> ManualClock() {
    auto clock = std::make_shared<TManualClock>();
    FOldClock = SetClock(clock);
    return clock;
  }
  // Returns what CopyQueryToTable reported as copied; it starts at −1, so a copy that never sets
  // it shows. The total passed is the row count of SRC, read through another connexion and parsed
  // from its text.
  int32_t Copy(uint32_t options, const TQueryCopyProgressEvent& progress, const std::vector<int64_t>* filter = nullptr,
               const std::vector<int64_t>* deleteIDs = nullptr, const String& select = u"select * from SRC order by ID") {
    FQuery.Open(select);
    const int32_t total = std::stoi(U8(Column(*FSourceDB, u"select count(*) from SRC")[0]));
    int32_t copied = -1;
    TXStringList noIdentity;
    try {
      CopyQueryToTable(FQuery, *FTarget, u"DST", deleteIDs, filter, progress, options, noIdentity, copied, total,
                       u"Copie");
    } catch (...) {
      // The query is closed before the exception goes on, so a later Copy in the same case can
      // open it again.
      if (FQuery.Active()) FQuery.Close();
      throw;
    }
    if (FQuery.Active()) FQuery.Close();
    return copied;
  }
  // Counted through another connexion than FTarget, so only rows the copy has committed are seen.
  String TargetCount() { return Column(*FTargetDB, u"select count(*) from DST")[0]; }

  std::unique_ptr<TTavorDatabase> FSourceDB, FTargetDB;
  std::unique_ptr<TSDBConnexion> FSource, FTarget;
  TSDBQuery FQuery;
  std::shared_ptr<IClock> FOldClock = SetClock(nullptr);
};

TEST_P(CrossEngineCopy, ZeroRowsEmptyTheTargetAndComplete) {
  // DST starts with one row; the empty source still leaves DST empty, and the only event is the
  // final one at 100 percent.
  MakeTarget();
  Insert(*FTarget, u"DST", Numbered(1, 1));
  Rows events;
  EXPECT_EQ(Copy(cqcTolerant | cqcNoCreate | cqcCommitEvery1024,
                 [&](const String& caption, bool&, float percent) {
                   events.push_back(caption + u" " + FormatFloat(u"0.##", percent));
                 }),
            0);
  EXPECT_EQ(events, Rows{u"Completed. 100"});
  EXPECT_EQ(TargetCount(), u"0");
}

TEST_P(CrossEngineCopy, CommitsBeforeRowsZeroAnd1024) {
  // Each event moves the clock 1.5 s so that every row reports; one Copie event per row makes row
  // reach 1030.
  Insert(*FSource, u"SRC", Numbered(0, 1030));
  MakeTarget();
  auto clock = ManualClock();
  std::map<int, String> visible;  // row about to be copied -> rows another connexion sees
  int row = 0;
  const int32_t copied = Copy(cqcNoCreate | cqcCommitEvery1024, [&](const String& caption, bool&, float) {
    if (caption == u"Copie") {
      if (row == 1 || row == 1024 || row == 1025) visible[row] = TargetCount();
      ++row;
    }
    clock->Advance(1500);
  });
  EXPECT_EQ(copied, 1030);
  EXPECT_EQ(row, 1030);
  // At event 1 and event 1024 nothing is visible yet, at event 1025 rows 0 to 1023 are: the commit
  // falls between the report of row 1024 and that of row 1025.
  EXPECT_EQ(visible, (std::map<int, String>{{1, u"0"}, {1024, u"0"}, {1025, u"1024"}}));
  EXPECT_EQ(TargetCount(), u"1030");
}

TEST_P(CrossEngineCopy, AFailedCopyKeepsTheRowsTheTargetHeld) {
  Insert(*FSource, u"SRC", Numbered(0, 1100));
  MakeTarget();
  // DST holds IDs −2 and −1 before the copy.
  Insert(*FTarget, u"DST", Numbered(-2, 2));
  auto clock = ManualClock();
  int reports = 0;
  EXPECT_THROW(Copy(cqcTolerant | cqcNoCreate | cqcCommitEvery1024,
                    [&](const String&, bool&, float) {
                      clock->Advance(1500);
                      // The 1050th report comes after the 1024-row commit point, yet DST
                      // afterwards holds exactly its two earlier rows: neither the emptying nor
                      // the committed batch remains.
                      if (++reports == 1050) throw EAbort(u"injected");
                    }),
               EAbort);
  EXPECT_EQ(ReadRows(*FTarget, u"DST"), Numbered(-2, 2));
  // The target connexion is usable again: the next copy goes through.
  EXPECT_EQ(Copy(cqcNoCreate | cqcCommitEvery1024, nullptr), 1100);
  // 1100, not 1102: the successful copy also drops the two earlier rows.
  EXPECT_EQ(TargetCount(), u"1100");
}

TEST_P(CrossEngineCopy, CancelKeepsTheRowsBeforeIt) {
  Insert(*FSource, u"SRC", Numbered(0, 10));
  MakeTarget();
  auto clock = ManualClock();
  Rows events;
  const int32_t copied = Copy(cqcNoCreate | cqcCommitEvery1024, [&](const String& caption, bool& cancel, float p) {
    clock->Advance(1500);
    events.push_back(caption + u" " + FormatFloat(u"0.##", p));
    // Cancel is set on the fourth event, the one reporting 30 percent before row 3, so rows 0 to 2
    // are kept and the final event still follows.
    cancel = events.size() == 4;
  });
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(events, (Rows{u"Copie 0", u"Copie 10", u"Copie 20", u"Copie 30", u"Completed. 100"}));
  EXPECT_EQ(ReadRows(*FTarget, u"DST"), Numbered(0, 3));
}

TEST_P(CrossEngineCopy, BinaryColumnsArriveByteForByte) {
  // Over 3 MiB with each byte computed from its index, so a truncated or shifted copy does not
  // compare equal.
  RawByteString large(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  const std::vector<TRow> rows{
      {1, u"not text", RawByteString("\xFF\xFE\x80\xC3\x28 \xF5", 7)},
      {2, u"zero byte", RawByteString("ab\0cd\0", 6)},
      {3, u"large", large},
      {4, std::nullopt, std::nullopt},
      {5, u"Zo\u00EB \u65E5\u672C \u20AC", RawByteString("\x00", 1)},
  };
  Insert(*FSource, u"SRC", rows);
  // The second pass copies into a DST that already holds the five rows and must still end with
  // exactly those rows.
  for (uint32_t options : {cqcNoCreate, cqcNoCreate | cqcTolerant | cqcCommitEvery1024}) {
    SCOPED_TRACE(options);
    if (options == cqcNoCreate) MakeTarget();
    EXPECT_EQ(Copy(options, nullptr), 5);
    EXPECT_EQ(ReadRows(*FTarget, u"DST"), rows);
  }
}

TEST_P(CrossEngineCopy, DeleteIDsAreWrittenBesideTheFilteredRows) {
  Insert(*FSource, u"SRC", Numbered(1, 4));
  MakeTarget();
  const std::vector<int64_t> filter{2, 4};
  // 1 << 40 = 1099511627776, an ID outside the 32-bit range, checks that the identifiers keep 64
  // bits.
  const std::vector<int64_t> deleteIDs{3, int64_t(1) << 40};
  // A failed copy leaves no table of identifiers behind, so the next one can
  // make it.
  EXPECT_THROW(Copy(cqcNoCreate, [](const String&, bool&, float) { throw EAbort(u"injected"); }, &filter, &deleteIDs),
               EAbort);
  EXPECT_EQ(migration_test::TableNames(*FTargetDB), Rows{u"DST"});
  // The call reports 4 while DST receives only rows 2 and 4 of the filter.
  EXPECT_EQ(Copy(cqcNoCreate | cqcCommitEvery1024, nullptr, &filter, &deleteIDs), 4);
  std::vector<TRow> expected = Numbered(2, 1);
  expected.push_back(Numbered(4, 1)[0]);
  EXPECT_EQ(ReadRows(*FTarget, u"DST"), expected);
  // The identifier table's name is quoted for the target's engine before use in SQL.
  const String deleteTable = QuotedTableName(FTargetDB->Engine(), u"DST$delete");
  EXPECT_EQ(Column(*FTargetDB, u"select id from " + deleteTable + u" order by id"), (Rows{u"3", u"1099511627776"}));
}

TEST_P(CrossEngineCopy, CreatesTheTargetTable) {
  // The column types that both engines know under the created names: an
  // integer ID (the primary key) and a float.
  ExecOn(*FSourceDB, {u"create table NUMS (ID integer, AMOUNT double precision)"});
  ExecOn(*FSourceDB, {u"insert into NUMS values (1, 2.5)", u"insert into NUMS values (2, -0.125)"});
  FQuery.Open(u"select * from NUMS order by ID");
  int32_t copied = -1;
  TXStringList noIdentity;
  CopyQueryToTable(FQuery, *FTarget, u"NUMS", nullptr, nullptr, nullptr, cqcIDPrimaryKey, noIdentity, copied, 2,
                   u"Copie");
  FQuery.Close();
  EXPECT_EQ(copied, 2);
  EXPECT_EQ(Column(*FTargetDB, u"select ID from NUMS order by ID"), (Rows{u"1", u"2"}));
  // Multiplying by 1000 gives integers, so both engines return 2500 and −125 as text without a
  // float format to compare.
  EXPECT_EQ(Column(*FTargetDB, u"select AMOUNT * 1000 from NUMS order by ID"), (Rows{u"2500", u"-125"}));
  // The primary key refuses a second ID 1.
  EXPECT_THROW(ExecOn(*FTargetDB, {u"insert into NUMS values (1, 0)"}), Exception);
}

TEST_P(CrossEngineCopy, ACreationTheTargetRefusesLeavesNothing) {
  // "Int64" is no type name of either engine.
  Insert(*FSource, u"SRC", Numbered(1, 2));
  // Options 0 ask the copy to create DST, which the target refuses, and no table is left behind.
  EXPECT_THROW(Copy(0, nullptr), Exception);
  EXPECT_EQ(migration_test::TableNames(*FTargetDB), Rows{});
}

// Each case runs twice, Firebird to PostgreSQL and back, named by EnginePairName.
INSTANTIATE_TEST_SUITE_P(Directions, CrossEngineCopy,
                         ::testing::Values(TEnginePair{&migration_test::FirebirdEngine(),
                                                       &migration_test::PostgreSQLEngine()},
                                           TEnginePair{&migration_test::PostgreSQLEngine(),
                                                       &migration_test::FirebirdEngine()}),
                         migration_test::EnginePairName);

// ---- text that the target's code page cannot hold ----

// A PostgreSQL source (UTF-8) and single-byte Firebird targets: a database
// whose character set is WIN1252, and a WIN1252 column of a UTF8 database.
TEST(CrossEngineCopyCodePage, TextTheTargetCannotHoldIsRefused) {
  auto& pg = migration_test::PostgreSQLEngine();
  // An unavailable PostgreSQL server fails the case with its reason rather than skipping it.
  if (const std::string why = pg.Unavailable(); !why.empty()) GTEST_FAIL() << why;
  auto sourceDB = pg.NewDatabase("src");
  ExecOn(*sourceDB, {TableDDL(dbPostgreSQL, u"SRC")});
  auto source = sourceDB->Open();
  Insert(*source, u"SRC", {{1, u"Zo\u00EB \u20AC", std::nullopt}});

  struct TCase {
    const char* Name;
    const char* Charset;
    const char16_t* NameColumn;
  };
  for (const TCase& c : {TCase{"win1252_database", "WIN1252", u"varchar(40)"},
                         TCase{"win1252_column", "UTF8", u"varchar(40) character set WIN1252"}}) {
    SCOPED_TRACE(c.Name);
    const std::string path = migration_test::TestRoot() + "codepage_" + c.Name + ".fdb";
    // The file of an earlier run is removed so the database is always created fresh with the
    // case's character set.
    std::filesystem::remove(path);
    testsupport::CreateServerDatabase(path, "", c.Charset);
    migration_test::ExecOn(path, {u"create table DST (ID bigint, NAME " + String(c.NameColumn) + u", DATA blob)"});
    // Row −1 is absent from every later read, so each copy empties DST before writing.
    migration_test::ExecOn(path, {u"insert into DST (ID, NAME) values (-1, 'kept')"});
    auto target = migration_test::OpenDatabase(path);
    TSDBQuery q;
    q.SetConnexion(source.get());
    q.Lock();
    TXStringList noIdentity;
    int32_t copied = -1;
    // Both passes run on the same DST and still leave one row: ë and € exist in WIN1252.
    for (uint32_t tolerant : {0u, cqcTolerant}) {
      // What the code page holds arrives as it was.
      q.Open(u"select * from SRC order by ID");
      CopyQueryToTable(q, *target, u"DST", nullptr, nullptr, nullptr, cqcNoCreate | tolerant, noIdentity, copied, 1,
                       u"Copie");
      if (q.Active()) q.Close();
      EXPECT_EQ(ReadRows(*target, u"DST"), (std::vector<TRow>{{1, u"Zo\u00EB \u20AC", std::nullopt}}));
    }
    // Row 2 carries characters that WIN1252 cannot hold, so the copy fails even in tolerant mode.
    ExecOn(*sourceDB, {u"insert into SRC (ID, NAME) values (2, 'x \u65E5\u672C')"});
    for (uint32_t tolerant : {0u, cqcTolerant}) {
      q.Open(u"select * from SRC order by ID");
      EXPECT_THROW(CopyQueryToTable(q, *target, u"DST", nullptr, nullptr, nullptr, cqcNoCreate | tolerant, noIdentity,
                                    copied, 2, u"Copie"),
                   Exception);
      if (q.Active()) q.Close();
      // Nothing lost, nothing changed.
      EXPECT_EQ(ReadRows(*target, u"DST"), (std::vector<TRow>{{1, u"Zo\u00EB \u20AC", std::nullopt}}));
    }
    // Row 2 is removed so the next case starts with a source holding only row 1.
    ExecOn(*sourceDB, {u"delete from SRC where ID = 2"});
    q.UnLock();
    target->Close();
  }
  source->Close();
}

// A Firebird text blob read as a binary value reaches a PostgreSQL text
// column as its text, not as the escaped form of its bytes.
TEST(CrossEngineCopyText, AFirebirdTextBlobArrivesAsText) {
  auto& pg = migration_test::PostgreSQLEngine();
  if (const std::string why = pg.Unavailable(); !why.empty()) GTEST_FAIL() << why;
  auto sourceDB = migration_test::FirebirdEngine().NewDatabase("memo_src");
  auto targetDB = pg.NewDatabase("memo_dst");
  ExecOn(*sourceDB, {u"create table SRC (ID bigint, MEMO blob sub_type text)"});
  // Row 2 checks an empty memo next to the non-ASCII one.
  ExecOn(*sourceDB, {u"insert into SRC values (1, 'Zo\u00EB \u20AC \u65E5\u672C')", u"insert into SRC values (2, '')"});
  ExecOn(*targetDB, {u"create table DST (ID bigint, MEMO text)"});
  auto source = sourceDB->Open();
  auto target = targetDB->Open();
  TSDBQuery q;
  q.SetConnexion(source.get());
  q.Lock();
  q.Open(u"select * from SRC order by ID");
  TXStringList noIdentity;
  int32_t copied = -1;
  CopyQueryToTable(q, *target, u"DST", nullptr, nullptr, nullptr, cqcNoCreate, noIdentity, copied, 2, u"Copie");
  if (q.Active()) q.Close();
  q.UnLock();
  EXPECT_EQ(copied, 2);
  EXPECT_EQ(Column(*targetDB, u"select MEMO from DST order by ID"), (Rows{u"Zo\u00EB \u20AC \u65E5\u672C", u""}));
  source->Close();
  target->Close();
}

}  // namespace
}  // namespace olvarn
