// Kolvane end to end on embedded Firebird and on PostgreSQL, main and archive
// on the same engine or on different ones; the texts of the engines that do
// not run here through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "data/sdb_aliases.h"
#include "migration/test_support/recording_engine.h"
#include "migration/test_support/tavor_engines.h"
#include "migration/updater_run.h"
#include "tools/kolvane/kolvane_updater.h"
#include "tools/kolvane/mm_kolvane.h"

namespace olvarn {
namespace {

using namespace migration_test;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The three tables the module makes in the archive.
const std::vector<String> kSpoolerTables = {u"MESSAGE_ROUTES", u"SPOOLER", u"SPOOLER_LOG"};

class KolvaneRun : public TUpdaterSiteTest {
 protected:
  KolvaneRun() : TUpdaterSiteTest(KolvaneUpdaterConstants()) {}
  void ExpectNoSpoolerTable() {
    // Each spooler name is checked on its own, and the name is shown when one is found.
    for (const String& t : kSpoolerTables) EXPECT_THAT(TableNames(*Site->Archive), Not(Contains(t))) << U8(t);
  }
  String CreateSequenceSQL(const String& name) const {
    // Firebird makes generators and the other engines make sequences; the tests use this to take a
    // generator's name before the run.
    return Site->Archive->Engine() == dbFireBird ? u"CREATE GENERATOR " + name : u"CREATE SEQUENCE " + name;
  }
};

TEST_P(KolvaneRun, AcceptedVersionsCreateTheSpoolerInTheArchive) {
  for (const char16_t* version : {u"1.31", u"1.32"}) {
    SCOPED_TRACE(U8(version));
    // substr(2) drops "1.", so the installations are named kolvane-31 and kolvane-32.
    Make("kolvane-" + U8(version).substr(2), version);
    ASSERT_NO_THROW(RunUpdate());
    EXPECT_THAT(TableNames(*Site->Archive), IsSupersetOf(kSpoolerTables));
    // The main database gets no spooler table.
    EXPECT_THAT(TableNames(*Site->Main), Not(Contains(u"SPOOLER")));
    EXPECT_THAT(IndexNames(*Site->Archive, u"SPOOLER"),
                IsSupersetOf({u"SPOOLER_STATUS_ROUTE_IDX", u"SPOOLER_LAST_IDX", u"IFK_SPOOLER_ROUTE_ID"}));
    EXPECT_THAT(IndexNames(*Site->Archive, u"SPOOLER_LOG"), Contains(u"SPOOLER_LOG_IDX"));
    // Each generator exists in the archive only.
    for (const char16_t* gen : {u"GEN_MESSAGE_ROUTES_ID", u"GEN_SPOOLER_ID", u"GEN_SPOOLER_LOG_ID"}) {
      EXPECT_TRUE(SequenceExists(*Site->Archive, gen)) << U8(gen);
      EXPECT_FALSE(SequenceExists(*Site->Main, gen)) << U8(gen);
    }
    // The routes and the spooled messages hold together.
    ExecOn(*Site->Archive,
           {u"insert into MESSAGE_ROUTES (ID, NOM, DESCRIPTION, STATUS, DATA, PROTOCOL, RETRY_COUNT, RETRY_DELAY) "
            u"values (1, 'smtp', 'Mail', 0, 'x', 'SMTP', 3, '60')",
            u"insert into SPOOLER (ID, STATUS, DATA, CREATION_DATE, LAST_STATUS_CHANGE, ROUTE_ID, RECIPIENT, "
            u"DESCRIPTION, SEND_COUNT, NEXT_SEND_DATE) values (1, 0, 'x', '2026-01-01 00:00:00', "
            u"'2026-01-01 00:00:00', 1, 'a@b', 'first', 0, '2026-01-01 00:00:00')"});
    // SPOOLER_ID 99 has no SPOOLER row, so the foreign key refuses the log row.
    EXPECT_THROW(ExecOn(*Site->Archive, {u"insert into SPOOLER_LOG (ID, SPOOLER_ID, STATUS, TIME_STAMP, "
                                         u"DESCRIPTION) values (1, 99, 0, '2026-01-01 00:00:00', 'no such message')"}),
                 Exception);
    // The run declares the module in the main database's DBModules row.
    EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Kolvane=ok");
  }
}

TEST_P(KolvaneRun, RefusalsLeaveTheArchiveAsItWas) {
  struct Case {
    const char* name;
    const char16_t* version;
    const char16_t* modules;  // DBModules text, or none
    const char16_t* message;
  } cases[] = {
      {"kolvane-v130", u"1.30", nullptr,
       u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31 or v1.32,\r\nbut a "
       u"\"DB_COMPATv1.30\"."},
      {"kolvane-declared", u"1.31", u"DB_Ostrel=ok,DB_Kolvane=ok", u"DB_Kolvane Module already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name, c.version);
    // A DBModules row is added only for the case that declares modules.
    if (c.modules)
      ExecOn(*Site->Main,
             {u"insert into sys_values (id, nom, data) values (5, 'DBModules', '" + String(c.modules) + u"')"});
    // Each refusal comes with its exact message, and no spooler table is left behind.
    EXPECT_EQ(U8(FailureOfRun()), U8(c.message));
    ExpectNoSpoolerTable();
  }
}

TEST_P(KolvaneRun, AppliedButNotDeclaredIsVerifiedAndDeclared) {
  Make("kolvane-undeclared");
  RunUpdate();
  // Deleting the declaration leaves the tables in place with no DBModules row.
  ExecOn(*Site->Main, {u"delete from sys_values where nom = 'DBModules'"});
  EXPECT_NO_THROW(RunUpdate());
  // The second run finds the tables, logs that it is verifying them, and declares the module
  // instead of failing.
  EXPECT_TRUE(Log.Contains(u"DB_Kolvane: module already applied, not declared; verifying it"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Kolvane=ok");
}

TEST_P(KolvaneRun, PartOfTheTablesStopsTheRunNamingThem) {
  Make("kolvane-partly");
  // A lower-case name counts as the table.
  ExecOn(*Site->Archive, {u"CREATE TABLE \"spooler\" (ID INTEGER)"});
  // TableExists ignores case, so "spooler" counts as SPOOLER, and the check names the two missing
  // tables in list order.
  EXPECT_EQ(U8(FailureOfRun()),
            "Check: The archive database already has SPOOLER but not MESSAGE_ROUTES, SPOOLER_LOG: the spooler "
            "tables are only partly there");
  EXPECT_THAT(TableNames(*Site->Archive), Not(Contains(u"MESSAGE_ROUTES")));
  // A refused check writes no declaration.
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
}

TEST_P(KolvaneRun, AFailedStatementLeavesTheArchiveAsItWas) {
  Make("kolvane-failing");
  // The third session's generator is made beforehand, so its creation fails in that session.
  ExecOn(*Site->Archive, {CreateSequenceSQL(u"GEN_SPOOLER_LOG_ID")});
  const String failure = FailureOfRun();
  // The failing statement is the generator's, and it comes last in the answer.
  EXPECT_TRUE(failure.starts_with(u"Apply: Create SPOOLER_LOG, SQL Failed:\r\n")) << U8(failure);
  EXPECT_TRUE(failure.ends_with(CreateSequenceSQL(u"GEN_SPOOLER_LOG_ID"))) << U8(failure);
  // Nothing stays from the two earlier sessions, because all three ran in one transaction that was
  // not committed.
  ExpectNoSpoolerTable();
  EXPECT_FALSE(SequenceExists(*Site->Archive, u"GEN_SPOOLER_ID"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
}

// The module's catalogue questions on real databases.
TEST_P(KolvaneRun, TableExistsAndDBIsUnicode) {
  Make("kolvane-methods");
  // A table and a view on it let the test tell the two apart.
  ExecOn(*Site->Archive, {u"CREATE TABLE SPOOLER (ID INTEGER)", u"CREATE VIEW V_SPOOLER AS SELECT ID FROM SPOOLER"});
  // Firebird keeps a quoted lower-case name apart: two tables match "spooler".
  if (Site->Archive->Engine() == dbFireBird) ExecOn(*Site->Archive, {u"CREATE TABLE \"spooler\" (ID INTEGER)"});
  auto mainCx = Site->Main->Open();
  auto archiveCx = Site->Archive->Open();
  TMMKolvane module;
  module.MainDB = mainCx.get();
  module.ArchiveDB = archiveCx.get();
  // Every spelling finds SPOOLER in the archive and nothing in the main database.
  for (const char16_t* name : {u"SPOOLER", u"spooler", u"Spooler"}) {
    EXPECT_TRUE(module.TableExists(mdbArchive, name)) << U8(name);
    EXPECT_FALSE(module.TableExists(mdbMain, name)) << U8(name);
  }
  // The lookup ignores case in the main database too.
  EXPECT_TRUE(module.TableExists(mdbMain, u"sys_values"));
  // A view is not a table.
  EXPECT_FALSE(module.TableExists(mdbArchive, u"V_SPOOLER"));
  // The fixture's Firebird databases are in UTF8; PostgreSQL is never "unicode" here.
  const bool firebirdMain = Site->Main->Engine() == dbFireBird;
  // With no argument, DBIsUnicode asks about the main database, and FUnicode then holds the same
  // answer as 1 or 0.
  EXPECT_EQ(module.DBIsUnicode(), firebirdMain);
  EXPECT_EQ(module.FUnicode, firebirdMain ? 1 : 0);
  EXPECT_EQ(module.DBIsUnicode(mdbArchive), Site->Archive->Engine() == dbFireBird);
}

INSTANTIATE_TEST_SUITE_P(Engines, KolvaneRun, EnginePairs(true), EnginePairName);

// ---- engines that do not run here ----

std::vector<String> AppliedStatements(TDBEngine engine) {
  // Runs the module against recording databases of the given engine and returns the statements
  // they received, in order.
  TRecordingDatabases dbs(engine);
  TMMKolvane module;
  module.MainDB = dbs.Main.get();
  module.ArchiveDB = dbs.Archive.get();
  module.OnProgress = [](const String&, float) {};
  // No recorded statement fails, so the answer is empty.
  EXPECT_EQ(U8(module.ApplyModule()), "");
  return dbs.Executed();
}

TEST(KolvaneTexts, SQLServerEmulatesTheGeneratorsWithRows) {
  const std::vector<String> executed = AppliedStatements(dbMSSQLServer);
  // Twelve statements: three tables, two foreign keys, three generators and four indexes.
  ASSERT_EQ(executed.size(), 12u);
  EXPECT_EQ(U8(executed[0]),
            "CREATE TABLE MESSAGE_ROUTES ( ID DKEY NOT NULL PRIMARY KEY, NOM DNOM NOT NULL, DESCRIPTION DDESCRIPTION "
            "NOT NULL, STATUS INTEGER NOT NULL, DATA DOBJECT NOT NULL, PROTOCOL DNOM NOT NULL, METERING DOBJECT, "
            "RETRY_COUNT INTEGER NOT NULL, RETRY_DELAY DDESCRIPTION NOT NULL )");
  // The tag's date is ISO text whatever the locale, then a braced GUID.
  const std::string head = "INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('";
  // In the shape, d stands for a decimal digit and h for a hex digit; any other character must
  // match itself.
  const std::string shape = "dddd-dd-dd dd:dd:dd_{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}";
  std::vector<std::string> generators;
  for (const String& s : executed) {
    const std::string text = U8(s);
    // Only the generator rows are examined; rfind at position 0 tests for the prefix.
    if (text.rfind(head, 0) != 0) continue;
    // The name ends where the counter 0 begins.
    const size_t nameEnd = text.find("', 0, '", head.size());
    ASSERT_NE(nameEnd, std::string::npos) << text;
    // Adding 7 skips the separator "', 0, '" itself.
    const std::string tag = text.substr(nameEnd + 7);
    // The tag is the 58-character shape followed by "');", 61 characters in all.
    ASSERT_EQ(tag.size(), shape.size() + 3) << text;
    EXPECT_EQ(tag.substr(shape.size()), "');") << text;
    for (size_t i = 0; i < shape.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(tag[i]);
      const bool ok = shape[i] == 'd' ? std::isdigit(c) != 0 : shape[i] == 'h' ? std::isxdigit(c) != 0 : c == shape[i];
      EXPECT_TRUE(ok) << text << " at " << i;
    }
    // Collects the names in statement order for the final comparison.
    generators.push_back(text.substr(head.size(), nameEnd - head.size()));
  }
  EXPECT_EQ(generators, (std::vector<std::string>{"GEN_MESSAGE_ROUTES_ID", "GEN_SPOOLER_ID", "GEN_SPOOLER_LOG_ID"}));
  // The log's index is the last of the twelve statements.
  EXPECT_EQ(U8(executed[11]), "CREATE INDEX SPOOLER_LOG_IDX ON SPOOLER_LOG (SPOOLER_ID)");
}

// On Oracle each table ends with ROWDEPENDENCIES, and each generator is a CREATE SEQUENCE with
// NOCACHE ORDER.
TEST(KolvaneTexts, OracleTablesAndSequences) {
  const std::vector<String> executed = AppliedStatements(dbOracle);
  ASSERT_EQ(executed.size(), 12u);
  EXPECT_EQ(U8(executed[0]),
            "CREATE TABLE MESSAGE_ROUTES ( ID INTEGER NOT NULL PRIMARY KEY, NOM VARCHAR2(64 CHAR) NOT NULL, "
            "DESCRIPTION VARCHAR2(255 CHAR) NOT NULL, STATUS INTEGER NOT NULL, DATA BLOB NOT NULL, PROTOCOL VARCHAR2(64 "
            "CHAR) NOT NULL, METERING BLOB, RETRY_COUNT INTEGER NOT NULL, RETRY_DELAY VARCHAR2(255 CHAR) NOT NULL ) "
            "ROWDEPENDENCIES");
  EXPECT_EQ(U8(executed[1]), "CREATE SEQUENCE GEN_MESSAGE_ROUTES_ID NOCACHE ORDER");
  EXPECT_TRUE(executed[2].ends_with(u" ) ROWDEPENDENCIES")) << U8(executed[2]);
  EXPECT_EQ(U8(executed[3]),
            "ALTER TABLE SPOOLER ADD CONSTRAINT FK_SPOOLER_ROUTE_ID FOREIGN KEY(ROUTE_ID) REFERENCES MESSAGE_ROUTES");
  EXPECT_EQ(U8(executed[4]), "CREATE SEQUENCE GEN_SPOOLER_ID NOCACHE ORDER");
  // The index statements are those of every engine.
  EXPECT_EQ(U8(executed[5]), "CREATE INDEX SPOOLER_STATUS_ROUTE_IDX ON SPOOLER (STATUS, ROUTE_ID)");
  // executed[6], the SPOOLER_LAST_IDX statement, is not checked here.
  EXPECT_EQ(U8(executed[7]), "CREATE INDEX IFK_SPOOLER_ROUTE_ID ON SPOOLER(ROUTE_ID)");
  EXPECT_EQ(U8(executed[8]),
            "CREATE TABLE SPOOLER_LOG ( ID INTEGER NOT NULL PRIMARY KEY, SPOOLER_ID INTEGER NOT NULL, STATUS INTEGER "
            "NOT NULL, TIME_STAMP DATE NOT NULL, DESCRIPTION VARCHAR2(255 CHAR) NOT NULL, DETAILS BLOB ) "
            "ROWDEPENDENCIES");
  EXPECT_EQ(U8(executed[10]), "CREATE SEQUENCE GEN_SPOOLER_LOG_ID NOCACHE ORDER");
}

}  // namespace
}  // namespace olvarn
