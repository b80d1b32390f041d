// Ostrel end to end on embedded Firebird and on PostgreSQL; the texts of the
// engines that do not run here through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "data/test_support/sdb_test_support.h"
#include "migration/test_support/recording_engine.h"
#include "migration/test_support/tavor_engines.h"
#include "tools/ostrel/mm_ostrel.h"
#include "tools/ostrel/ostrel_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;
using ::testing::Contains;
using ::testing::Not;

// The shared head of the version refusal; each case appends the quoted list of markers found.
const char16_t kVersionRefused[] = u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a ";

class OstrelRun : public TUpdaterSiteTest {
 protected:
  OstrelRun() : TUpdaterSiteTest(OstrelUpdaterConstants()) {}
  // Only names starting with DOC_ are kept, so other indexes on DOCUMENTS do not change the
  // comparisons.
  std::vector<String> DocumentIndexes() {
    std::vector<String> names;
    for (const String& n : IndexNames(*Site->Main, u"DOCUMENTS"))
      if (n.starts_with(u"DOC_")) names.push_back(n);
    return names;
  }
  bool Firebird() const { return Site->Main->Engine() == dbFireBird; }
};

TEST_P(OstrelRun, ReplacesTheDocumentIndex) {
  Make("ostrel");
  ASSERT_NO_THROW(RunUpdate());
  EXPECT_EQ(DocumentIndexes(), std::vector<String>{u"DOC_RUD_CI_IDX"});
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Ostrel=ok");
  // The archive's DOCUMENTS keeps the old index, because only the main database is touched.
  EXPECT_THAT(IndexNames(*Site->Archive, u"DOCUMENTS"), Contains(u"DOC_RUC_CI_IDX"));
  // Unique except on Firebird.
  const std::vector<String> duplicate = {u"insert into DOCUMENTS (ID, RUD) values (3, 'DOC-A1')"};
  // 'DOC-A1' differs only in case from an existing reference. Firebird's computed index is not
  // unique, so it lets the row in.
  if (Firebird())
    EXPECT_NO_THROW(ExecOn(*Site->Main, duplicate));
  else
    EXPECT_THROW(ExecOn(*Site->Main, duplicate), Exception);
}

TEST_P(OstrelRun, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    const char16_t* version;
    std::vector<String> prepare;
    String message;
  } cases[] = {
      {"ostrel-v132", u"1.32", {}, kVersionRefused + String(u"\"DB_COMPATv1.32\".")},
      {"ostrel-no-marker", u"1.31", {u"delete from sys_values where nom like 'DB_COMPAT%'"},
       kVersionRefused + String(u"\"\".")},
      // Two markers: the database is in no clear state, whichever comes first.
      {"ostrel-two-markers", u"1.31", {u"insert into sys_values (id, nom) values (7, 'DB_COMPATv1.30')"},
       kVersionRefused + String(u"\"DB_COMPATv1.30, DB_COMPATv1.31\".")},
      {"ostrel-declared", u"1.31", {u"insert into sys_values (id, nom, data) values (5, 'DBModules', 'DB_Ostrel=ok')"},
       u"DB_Ostrel Module already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name, c.version);
    if (!c.prepare.empty()) ExecOn(*Site->Main, c.prepare);
    EXPECT_EQ(U8(FailureOfRun()), U8(c.message));
    // The old index survives every refusal.
    EXPECT_EQ(DocumentIndexes(), std::vector<String>{u"DOC_RUC_CI_IDX"});
  }
}

TEST_P(OstrelRun, TheNewIndexIsWhatCounts) {
  struct Case {
    const char* name;
    const char16_t* prepare;
    std::vector<String> indexes;  // after the run
  } cases[] = {
      // Made already (the old one is left alone): verified and declared.
      {"ostrel-made", u"CREATE INDEX DOC_RUD_CI_IDX ON DOCUMENTS (ID)", {u"DOC_RUC_CI_IDX", u"DOC_RUD_CI_IDX"}},
      // Neither index: the new one is made.
      {"ostrel-none", u"DROP INDEX DOC_RUC_CI_IDX", {u"DOC_RUD_CI_IDX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name);
    ExecOn(*Site->Main, {c.prepare});
    // FailureOfRun gives "<no failure>" when the run succeeds.
    EXPECT_EQ(U8(FailureOfRun()), "<no failure>");
    // In the made case only the name matters: the index is on ID, yet it counts as applied.
    EXPECT_EQ(DocumentIndexes(), c.indexes);
    EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Ostrel=ok");
  }
}

TEST_P(OstrelRun, AFailedCreationKeepsTheOldIndex) {
  struct Case {
    const char* name;
    const char16_t* prepare;
    bool onFirebird;
  } cases[] = {
      // The name is taken by an index of another table.
      {"ostrel-name-taken", u"CREATE INDEX DOC_RUD_CI_IDX ON ORDRE_FAB (ID)", true},
      // Two references that differ only in case cannot stand under a unique index.
      {"ostrel-duplicates", u"insert into DOCUMENTS (ID, RUD) values (3, 'DOC-A1')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name);
    // The duplicates case is skipped on Firebird, where the index is not unique and its creation
    // would succeed; the installation is still made first.
    if (Firebird() && !c.onFirebird) continue;
    ExecOn(*Site->Main, {c.prepare});
    const String failure = FailureOfRun();
    // The run puts "Apply: " in front of the module's answer.
    EXPECT_TRUE(failure.starts_with(u"Apply: create DOC_RUD_CI_IDX index, SQL Failed:\r\n")) << U8(failure);
    EXPECT_TRUE(Log.Contains(u"ExecSQL Failed: CREATE ")) << U8(failure);
    // The drop was rolled back along with the failed creation, so the old index is still there.
    EXPECT_EQ(DocumentIndexes(), std::vector<String>{u"DOC_RUC_CI_IDX"});
    // No declaration is written for a failed run.
    EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OstrelRun, EnginePairs(false), EnginePairName);

// ---- engines that do not run here ----

TEST(OstrelTexts, UniqueIndexAndItsFailure) {
  // SQL Server and Oracle get the same unique-index text.
  for (TDBEngine engine : {dbMSSQLServer, dbOracle}) {
    SCOPED_TRACE(static_cast<int>(engine));
    TRecordingDatabases dbs(engine);
    TLogCapture log;
    TMMOstrel module;
    module.MainDB = dbs.Main.get();
    module.ArchiveDB = dbs.Archive.get();
    module.OnProgress = [](const String&, float) {};
    // The flag is set directly rather than by CheckIfModuleCanBeApplied, so the drop is sent
    // first.
    module.FExistIndexDOC_RUC_CI_IDX = true;
    EXPECT_EQ(U8(module.ApplyModule()), "");
    EXPECT_EQ(dbs.Executed(), (std::vector<String>{u"drop index DOC_RUC_CI_IDX",
                                                   u"CREATE UNIQUE INDEX DOC_RUD_CI_IDX ON DOCUMENTS (UPPER(RUD))"}));
    // A refused creation is the module's failure, with the statement.
    {
      std::lock_guard g(testsupport::FakeDriverLock());
      // Under the driver's lock, the recording driver is told to refuse one statement.
      testsupport::FakeDriver().FailExec = 1;
    }
    // Without the old index no drop is sent, so the refused statement is the CREATE.
    module.FExistIndexDOC_RUC_CI_IDX = false;
    EXPECT_EQ(U8(module.ApplyModule()),
              "create DOC_RUD_CI_IDX index, SQL Failed:\r\nException, statement refused\r\n"
              "CREATE UNIQUE INDEX DOC_RUD_CI_IDX ON DOCUMENTS (UPPER(RUD))");
    // The refusal is also logged, with the statement and the driver's message.
    EXPECT_TRUE(log.Contains(u"ExecSQL Failed: CREATE UNIQUE INDEX DOC_RUD_CI_IDX ON DOCUMENTS (UPPER(RUD))\r\n"
                             u"Exception, statement refused"));
  }
}

}  // namespace
}  // namespace olvarn
