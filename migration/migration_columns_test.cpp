// Column changes in place and the single-value readers, on embedded Firebird
// databases; the other engines' statements through the recording driver.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/format.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"
#include "migration/test_support/recording_engine.h"

namespace olvarn {
namespace {

using namespace migration_test;

class TColumnModule : public TMigrationModule {
 public:
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

class MigrationColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    Install = std::make_unique<TTavorInstallation>("columns");
    ExecOn(Install->MainPath, {u"create table COLS (ID DKEY not null primary key, A DNOM, V DNOM not null, "
                               u"W DDESCRIPTION)",
                               u"create table EMPTY_COLS (ID DKEY not null primary key, V DNOM, W DNOM)"});
    Open();
  }
  void TearDown() override {
    Databases.reset();
    Install.reset();
  }
  void Open() {
    Databases.reset();
    Databases = std::make_unique<TModuleDatabases>(*Install, Module, [](const String&, float) {});
  }
  void Fill(const std::vector<String>& rows) {
    for (const String& r : rows) ASSERT_TRUE(Module.ExecSQLSuccessful(mdbMain, r));
    Module.Commit();
  }
  // "<position> <null flag> <domain>" of a column, read on a connexion of our own.
  String Shape(const String& table, const String& column) {
    auto rows = Column(Install->MainPath,
                       u"select RDB$FIELD_POSITION || ' ' || coalesce(RDB$NULL_FLAG, 0) || ' ' || "
                       u"trim(RDB$FIELD_SOURCE) from RDB$RELATION_FIELDS where RDB$RELATION_NAME='" +
                           table + u"' and RDB$FIELD_NAME='" + column + u"'");
    return rows.empty() ? String(u"<none>") : rows[0];
  }
  std::vector<String> Values(const String& column) {
    return Column(Install->MainPath, u"select coalesce(" + column + u", '<null>') from COLS order by ID");
  }

  TLogCapture Log;
  std::unique_ptr<TTavorInstallation> Install;
  TColumnModule Module;
  std::unique_ptr<TModuleDatabases> Databases;
};

TEST_F(MigrationColumns, Readers) {
  Fill({u"insert into COLS (ID, A, V) values (3, 'x', 'a')", u"insert into COLS (ID, A, V) values (7, null, 'b')"});
  EXPECT_EQ(Module.OpenSQLGetInteger(mdbMain, u"select count(*) from COLS"), 2);
  EXPECT_EQ(Module.OpenSQLGetInteger(mdbMain, u"select max(ID) from EMPTY_COLS"), 0);  // NULL
  EXPECT_EQ(Module.OpenSQLGetIntegers(mdbMain, u"select ID from COLS order by ID")->GetAsText(), u"3;7");
  EXPECT_EQ(Module.OpenSQLGetString(mdbMain, u"select V from COLS order by ID"), u"a");
  EXPECT_EQ(Module.OpenSQLGetString(mdbMain, u"select A from COLS where ID=7"), u"");
  EXPECT_EQ(Module.OpenSQLGetString(mdbMain, u"select V from COLS where ID=0"), u"");
  EXPECT_EQ(Module.OpenSQLReadInteger(mdbArchive, u"select count(*) from CONTAINER"), 2);

  // A failing select reads as nothing in the quiet forms, and raises in the others.
  const String bad = u"select NO_SUCH from COLS";
  EXPECT_EQ(Module.OpenSQLGetInteger(mdbMain, bad), 0);
  EXPECT_EQ(Module.OpenSQLGetIntegers(mdbMain, bad)->Count(), 0);
  EXPECT_EQ(Module.OpenSQLGetString(mdbMain, bad), u"");
  EXPECT_TRUE(Log.Contains(u"OpenSQL Failed: " + bad + u"\r\n"));
  EXPECT_THROW(Module.OpenSQLReadInteger(mdbMain, bad), Exception);
  EXPECT_THROW(Module.OpenSQLReadIntegers(mdbMain, bad), Exception);
  EXPECT_THROW(Module.OpenSQLReadString(mdbMain, bad), Exception);
  // A value that is no integer fails after rows were read: nothing of them is kept.
  EXPECT_EQ(Module.OpenSQLGetIntegers(mdbMain, u"select iif(ID=3, '3', 'x') from COLS order by ID")->Count(), 0);

  EXPECT_EQ(Module.FieldType(mdbMain, u"COLS", u"W"), u"VARCHAR(255)");
  EXPECT_EQ(Module.FieldType(mdbMain, u"COLS", u"v"), u"VARCHAR(64)");
  EXPECT_EQ(Module.FieldType(mdbMain, u"COLS", u"NOPE"), u"");
}

TEST_F(MigrationColumns, NullabilityOnFirebird) {
  // An empty table: the column is dropped and added again, at its place.
  EXPECT_EQ(U8(Module.ExecSetNotNullConstraint(mdbMain, u"EMPTY_COLS", u"V", true, u"'-'")), "");
  Module.Commit();
  EXPECT_EQ(U8(Shape(u"EMPTY_COLS", u"V")), "1 1 DNOM");
  EXPECT_FALSE(Log.Contains(u"V_tmp"));

  Fill({u"insert into COLS (ID, A, V, W) values (1, 'a1', 'v1', 'w1')",
        u"insert into COLS (ID, A, V, W) values (2, null, 'v2', null)"});
  // Rows: the values are copied; the column keeps its domain and position.
  EXPECT_EQ(U8(Module.ExecSetNotNullConstraint(mdbMain, u"COLS", u"V", false, {})), "");
  Module.Commit();
  EXPECT_EQ(U8(Shape(u"COLS", u"V")), "2 0 DNOM");
  EXPECT_EQ(Values(u"V"), (std::vector<String>{u"v1", u"v2"}));
  EXPECT_EQ(U8(Shape(u"COLS", u"V_TMP")), "<none>");

  // A null value cannot go into the not-null copy: the copy fails, its source
  // is not dropped and keeps its values.
  const String failure = Module.ExecSetNotNullConstraint(mdbMain, u"COLS", u"A", true, u"'?'");
  EXPECT_TRUE(failure.starts_with(u"ExecSetNotNullConstraint, SQL Failed:\r\n")) << U8(failure);
  EXPECT_TRUE(failure.ends_with(u"\r\nupdate COLS set A_tmp=A")) << U8(failure);
  EXPECT_FALSE(Log.Contains(u"drop A"));
  Databases->Main->Rollback();
  EXPECT_EQ(Values(u"A"), (std::vector<String>{u"a1", u"<null>"}));
  EXPECT_EQ(U8(Shape(u"COLS", u"A")), "1 0 DNOM");

  // Once the data allows it, a second call takes over the copy column left behind.
  Databases->Main->StartTransaction(tmNormal);
  Fill({u"update COLS set A='a2' where ID=2"});
  EXPECT_EQ(U8(Module.ExecSetNotNullConstraint(mdbMain, u"COLS", u"A", true, u"'?'")), "");
  Module.Commit();
  EXPECT_TRUE(Log.Contains(u"COLS.A_tmp of an earlier call dropped"));
  EXPECT_EQ(U8(Shape(u"COLS", u"A")), "1 1 DNOM");
  EXPECT_EQ(Values(u"A"), (std::vector<String>{u"a1", u"a2"}));
  EXPECT_EQ(Column(Install->MainPath, u"select iif(RDB$DEFAULT_SOURCE is null, '<none>', 'set') from RDB$RELATION_FIELDS "
                                      u"where RDB$RELATION_NAME='COLS' and RDB$FIELD_NAME='A'"),
            std::vector<String>{u"<none>"});

  // Interrupted after the drop of the column: only the rename of the copy is left.
  Fill({u"alter table EMPTY_COLS add W_TMP DNOM"});
  Fill({u"alter table EMPTY_COLS drop W"});
  EXPECT_EQ(U8(Module.ExecSetNotNullConstraint(mdbMain, u"EMPTY_COLS", u"W", false, {})), "");
  Module.Commit();
  // Its old place is not known any more: it stays behind the other columns.
  EXPECT_EQ(U8(Shape(u"EMPTY_COLS", u"W")), "3 0 DNOM");

  EXPECT_EQ(U8(Module.ExecSetNotNullConstraint(mdbMain, u"COLS", u"NOPE", true, u"0")),
            "ExecSetNotNullConstraint: no column COLS.NOPE");
}

// The statements of the engines that do not run here.
TEST(MigrationColumnTexts, OtherEngines) {
  struct Case {
    TDBEngine engine;
    std::vector<String> expected;
  } cases[] = {
      {dbMSSQLServer,
       {u"EXEC [sp_rename] 'XLIST_DATA.LIGHT_DATA', 'LIGHT_DATA_BLOB', 'COLUMN'",
        u"alter table XLIST_DATA drop column LIGHT_DATA_BLOB", u"alter table T alter column C VARCHAR(64) not null",
        u"alter table T alter column C VARCHAR(64) null"}},
      {dbOracle,
       {u"ALTER TABLE XLIST_DATA RENAME COLUMN LIGHT_DATA to LIGHT_DATA_BLOB",
        u"alter table XLIST_DATA drop column LIGHT_DATA_BLOB", u"alter table T modify (C not null)",
        u"alter table T modify (C null)"}},
      {dbFireBird,
       {u"ALTER TABLE XLIST_DATA ALTER COLUMN LIGHT_DATA to LIGHT_DATA_BLOB", u"alter table XLIST_DATA drop LIGHT_DATA_BLOB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.engine));
    TRecordingDatabases dbs(c.engine);
    TRecordingDatabases::SetFieldDefs(u"ID=INT64,C=VARCHAR(64)");
    TLogCapture log;
    TColumnModule module;
    module.MainDB = dbs.Main.get();
    module.ArchiveDB = dbs.Archive.get();
    module.OnProgress = [](const String&, float) {};
    module.BeginExecSQLSession(mdbMain, u"Columns");
    module.ExecRenameField(u"XLIST_DATA", u"LIGHT_DATA", u"LIGHT_DATA_BLOB");
    module.ExecDeleteField(u"XLIST_DATA", u"LIGHT_DATA_BLOB");
    EXPECT_EQ(U8(module.EndExecSQLSession(0, 100)), "");
    if (c.engine != dbFireBird) {
      EXPECT_EQ(U8(module.ExecSetNotNullConstraint(mdbMain, u"T", u"C", true, u"0")), "");
      EXPECT_EQ(U8(module.ExecSetNotNullConstraint(mdbArchive, u"T", u"C", false, {})), "");
    }
    EXPECT_EQ(dbs.Executed(), c.expected);
    if (c.engine == dbMSSQLServer) {
      // A column the table lacks has no type to keep: nothing runs.
      EXPECT_EQ(U8(module.ExecSetNotNullConstraint(mdbMain, u"T", u"NOPE", true, u"0")),
                "ExecSetNotNullConstraint: no column T.NOPE");
      {
        std::lock_guard g(testsupport::FakeDriverLock());
        testsupport::FakeDriver().FailExec = 1;
      }
      EXPECT_EQ(U8(module.ExecSetNotNullConstraint(mdbMain, u"T", u"C", true, u"0")),
                "ExecSetNotNullConstraint, SQL Failed:\r\nException, statement refused\r\n"
                "alter table T alter column C VARCHAR(64) not null");
    }
  }
}

}  // namespace
}  // namespace olvarn
