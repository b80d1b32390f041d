// The statements of the 1.30 to 1.31 modules on the engines that do not run
// here (Oracle, Microsoft SQL Server), read back from the recording driver.
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "migration/test_support/recording_engine.h"
#include "tools/rendak/mm_add_fields.h"
#include "tools/rendak/mm_add_time_stamp_task.h"
#include "tools/rendak/mm_plage_parameters.h"
#include "tools/rendak/mm_process_index64.h"
#include "tools/rendak/mm_watcher_i4_compat.h"

namespace olvarn {
namespace {

using namespace migration_test;
using Texts = std::vector<String>;

// The statements the module's check and apply execute, and the apply's answer.
template <class M>
Texts Statements(TDBEngine engine, bool check = true) {
  // Main and Archive connexions of the recording driver for the given engine. Executed gives back
  // the statements they received, in order.
  TRecordingDatabases dbs(engine);
  M module;
  module.MainDB = dbs.Main.get();
  module.ArchiveDB = dbs.Archive.get();
  // A no-op progress handler; captions are not checked in these tests.
  module.OnProgress = [](const String&, float) {};
  // With check false only the apply's statements are recorded, and the check's answer is not
  // tested.
  if (check) {
    EXPECT_EQ(U8(module.CheckIfModuleCanBeApplied()), "");
  }
  // An empty answer is expected, so a refused statement fails the test here as well as changing
  // the returned list.
  EXPECT_EQ(U8(module.ApplyModule()), "");
  return dbs.Executed();
}

TEST(RendakTexts, TimeStampColumns) {
  // On Oracle each table gets DATE, a fill, MODIFY NOT NULL, then its index, in that order.
  // OF_EXECUTIONS falls back to CURRENT_TIMESTAMP, and EXEC_OPE_HISTORY fills only rows still
  // NULL.
  EXPECT_EQ(Statements<TMMAddFields>(dbOracle),
            (Texts{u"ALTER TABLE OF_EXECUTIONS ADD TIME_STAMP DATE",
                   u"UPDATE OF_EXECUTIONS SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT, CURRENT_TIMESTAMP)",
                   u"ALTER TABLE OF_EXECUTIONS MODIFY TIME_STAMP NOT NULL",
                   u"create index OF_EXECUTIONS_TIME_STAMP_IDX on OF_EXECUTIONS (TIME_STAMP)",
                   u"ALTER TABLE EXEC_OF_HISTORY ADD TIME_STAMP DATE",
                   u"UPDATE EXEC_OF_HISTORY SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT)",
                   u"ALTER TABLE EXEC_OF_HISTORY MODIFY TIME_STAMP NOT NULL",
                   u"create index EXEC_OF_HISTORY_TIME_STAMP_IDX on EXEC_OF_HISTORY (TIME_STAMP)",
                   u"ALTER TABLE EXEC_OPE_HISTORY ADD TIME_STAMP DATE",
                   u"UPDATE EXEC_OPE_HISTORY SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT) where TIME_STAMP is null",
                   u"ALTER TABLE EXEC_OPE_HISTORY MODIFY TIME_STAMP NOT NULL",
                   u"create index EXEC_OPE_HISTO_TIME_STAMP_IDX on EXEC_OPE_HISTORY (TIME_STAMP)"}));
  // SQL Server keeps the DDATE domain both in the add and in the ALTER COLUMN that sets NOT NULL.
  EXPECT_EQ(Statements<TMMAddTimeStampTask>(dbMSSQLServer),
            (Texts{u"ALTER TABLE TASK_HISTORY ADD TIME_STAMP DDATE",
                   u"UPDATE TASK_HISTORY SET TIME_STAMP=COALESCE(DATE_CLOTURE, DATE_CREATION)",
                   u"ALTER TABLE TASK_HISTORY ALTER COLUMN TIME_STAMP DDATE NOT NULL",
                   u"create index TASK_HISTORY_TIME_STAMP_IDX on TASK_HISTORY (TIME_STAMP)"}));
}

TEST(RendakTexts, ColumnChanges) {
  // On Oracle the watcher change is a single modify to nullable; the check is skipped.
  EXPECT_EQ(Statements<TMMWatcherI4Compat>(dbOracle, false), Texts{u"alter table WATCHER modify (IS_ACTIVE null)"});
  EXPECT_EQ(Statements<TMMPlageParameters>(dbOracle), Texts{u"ALTER TABLE CALENDAR_PLAGES ADD DATA BLOB"});
  EXPECT_EQ(Statements<TMMPlageParameters>(dbMSSQLServer), Texts{u"ALTER TABLE CALENDAR_PLAGES ADD DATA DOBJECT"});
  // Oracle's integers are 64 bits wide already.
  EXPECT_EQ(Statements<TMMProcessIndex64>(dbOracle), Texts{});
  // On SQL Server the rename goes through sp_rename. It is followed by a new DKEY column, the
  // copy, and the drop of the old column.
  EXPECT_EQ(Statements<TMMProcessIndex64>(dbMSSQLServer, false),
            (Texts{u"EXEC [sp_rename] 'PROCESS_IDX.INT_VALUE', 'INT_VALUE_OLD', 'COLUMN'",
                   u"ALTER TABLE PROCESS_IDX ADD INT_VALUE DKEY", u"update PROCESS_IDX set INT_VALUE=INT_VALUE_OLD",
                   u"alter table PROCESS_IDX drop column INT_VALUE_OLD"}));
}

// A refused statement ends the module: nothing after it runs.
TEST(RendakTexts, ARefusedStatementEndsTheModule) {
  TRecordingDatabases dbs(dbMSSQLServer);
  TMMProcessIndex64 module;
  module.MainDB = dbs.Main.get();
  module.ArchiveDB = dbs.Archive.get();
  module.OnProgress = [](const String&, float) {};
  {
    // The fake driver is shared, so FailExec is set under its lock. The expected answer shows that
    // the first statement, the rename, is the one refused.
    std::lock_guard g(testsupport::FakeDriverLock());
    testsupport::FakeDriver().FailExec = 1;
  }
  // The answer is built from the session caption, the driver's error and the refused statement,
  // joined by CRLF.
  EXPECT_EQ(U8(module.ApplyModule()),
            "Rename field, SQL Failed:\r\nException, statement refused\r\n"
            "EXEC [sp_rename] 'PROCESS_IDX.INT_VALUE', 'INT_VALUE_OLD', 'COLUMN'");
  // The refused statement is not recorded, and nothing after it runs.
  EXPECT_TRUE(dbs.Executed().empty());
}

}  // namespace
}  // namespace olvarn
