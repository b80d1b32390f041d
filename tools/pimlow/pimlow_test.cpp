// Pimlow end to end on embedded Firebird and on PostgreSQL; the text of the
// engines that do not run here through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "migration/test_support/recording_engine.h"
#include "migration/test_support/tavor_engines.h"
#include "tools/pimlow/mm_pimlow.h"
#include "tools/pimlow/pimlow_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;
using ::testing::Contains;
using ::testing::Not;

// The index name the module creates; each test checks the ORDRE_FAB index listing for it.
const char16_t kIndex[] = u"ORDRE_FAB_DATE_DEMARRAGE_IDX";

// Parameterised by engine pair. Each test builds its own site with Make, then runs the updater
// with the Pimlow constants on it.
class PimlowRun : public TUpdaterSiteTest {
 protected:
  PimlowRun() : TUpdaterSiteTest(PimlowUpdaterConstants()) {}
};

// Only the main database may get the index, not the archive, and the module list must then read
// exactly DB_Pimlow=ok.
TEST_P(PimlowRun, AddsTheStartDateIndex) {
  Make("pimlow");
  ASSERT_NO_THROW(RunUpdate());
  EXPECT_THAT(IndexNames(*Site->Main, u"ORDRE_FAB"), Contains(kIndex));
  EXPECT_THAT(IndexNames(*Site->Archive, u"ORDRE_FAB"), Not(Contains(kIndex)));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Pimlow=ok");
}

// Each refusal (a wrong version, or the module already declared) must give its exact message and
// leave ORDRE_FAB without the index.
TEST_P(PimlowRun, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    const char16_t* version;
    const char16_t* modules;
    const char16_t* message;
  } cases[] = {
      {"pimlow-v132", u"1.32", nullptr,
       u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a \"DB_COMPATv1.32\"."},
      {"pimlow-declared", u"1.31", u"DB_Pimlow=ok", u"DB_Pimlow Module already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name, c.version);
    // Declares the module beforehand by writing the DBModules row (id 5) directly, so the run
    // finds DB_Pimlow=ok and refuses.
    if (c.modules)
      ExecOn(*Site->Main,
             {u"insert into sys_values (id, nom, data) values (5, 'DBModules', '" + String(c.modules) + u"')"});
    EXPECT_EQ(U8(FailureOfRun()), U8(c.message));
    EXPECT_THAT(IndexNames(*Site->Main, u"ORDRE_FAB"), Not(Contains(kIndex)));
  }
}

// An index created by hand makes the check answer already-applied. Because the module is not
// declared, the run still verifies it, ends without failure and declares DB_Pimlow=ok.
TEST_P(PimlowRun, AnIndexAlreadyThereIsVerifiedAndDeclared) {
  Make("pimlow-there");
  ExecOn(*Site->Main, {u"CREATE INDEX ordre_fab_date_demarrage_idx ON ORDRE_FAB (DATE_DEMARRAGE)"});
  EXPECT_EQ(U8(FailureOfRun()), "<no failure>");
  EXPECT_TRUE(Log.Contains(u"DB_Pimlow: module already applied, not declared; verifying it"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Pimlow=ok");
}

// Dropping DATE_DEMARRAGE makes the creation fail. The failure appears only through the
// verification, under the Verify: prefix, and no module row is written.
TEST_P(PimlowRun, AFailedCreationFailsTheVerification) {
  Make("pimlow-no-column");
  ExecOn(*Site->Main, {u"ALTER TABLE ORDRE_FAB DROP DATE_DEMARRAGE"});
  const String failure = FailureOfRun();
  // The creation's failure is only logged: the verification finds the index missing.
  EXPECT_EQ(U8(failure), "Verify: ORDRE_FAB_DATE_DEMARRAGE_IDX creation failed");
  EXPECT_THAT(IndexNames(*Site->Main, u"ORDRE_FAB"), Not(Contains(kIndex)));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
}

// Runs every PimlowRun test once for each pair from EnginePairs(false), named by EnginePairName.
INSTANTIATE_TEST_SUITE_P(Engines, PimlowRun, EnginePairs(false), EnginePairName);

// MS SQL Server and Oracle do not run here. The recording driver captures the statements, so the
// test checks the plain CREATE INDEX text and that the apply returns an empty answer.
TEST(PimlowTexts, PlainIndexOnTheOtherEngines) {
  for (TDBEngine engine : {dbMSSQLServer, dbOracle}) {
    TRecordingDatabases dbs(engine);
    TMMPimlow module;
    module.MainDB = dbs.Main.get();
    module.ArchiveDB = dbs.Archive.get();
    // The module runs outside the updater, so its databases and a do-nothing progress callback are
    // wired in by hand.
    module.OnProgress = [](const String&, float) {};
    EXPECT_EQ(U8(module.ApplyModule()), "");
    EXPECT_EQ(dbs.Executed(),
              std::vector<String>{u"CREATE INDEX ORDRE_FAB_DATE_DEMARRAGE_IDX ON ORDRE_FAB (DATE_DEMARRAGE)"});
  }
}

}  // namespace
}  // namespace olvarn
