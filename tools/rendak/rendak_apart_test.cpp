// Rendak in its window on the installation written apart from the code
// (fixture/apart/): the whole run checked module by module, then a second
// start; and the history row without any date, whose failed fill stops the
// run with nothing lost.
#include <gtest/gtest.h>


#include "migration/test_support/migration_window_driver.h"
#include "tools/rendak/fixture/apart/rendak_apart.h"
#include "tools/rendak/rendak_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace rendak_test;
using V = std::vector<String>;

const char16_t kMarker[] = u"select NOM from SYS_VALUES where NOM like '%DB_COMPAT%'";
const char16_t kNow[] = u"select cast(current_timestamp as varchar(24)) from RDB$DATABASE";
const char16_t kWatcherDomain[] =
    u"select trim(RDB$FIELD_SOURCE) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'WATCHER'";

TEST(RendakApart, MigratesTheInstallationModuleByModule) {
  TLogCapture log;
  TRendakApartInstallation site("rendak-apart");
  const V domain = Column(site.MainPath, kWatcherDomain);
  const String before = Column(site.MainPath, kNow)[0];
  const TMigrationWindowResult r = RunMigrationWindow(RendakMigrationVariant(), {.Screenshots = "rendak_apart"});
  const String after = Column(site.MainPath, kNow)[0];
  ASSERT_EQ(r.Outcome, moSucceeded) << U8(r.FinalStatus) << "\n" << U8(JoinedLines(r.LogLines));
  EXPECT_EQ(U8(r.FinalStatus), "Migration R\u00E9ussie.");
  EXPECT_TRUE(r.Errors.empty()) << U8(JoinedLines(r.Errors));
  EXPECT_EQ(r.Questions, V{u"Avez-vous bien r\u00E9alis\u00E9 une sauvegarde ?"});
  EXPECT_EQ(r.ConfirmationTitle, u"Migration base de donn\u00E9es");
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.31"});
  ExpectRows(site.MainPath, site.ArchivePath, RendakApartModules(before, after));
  // The column made nullable keeps its domain.
  EXPECT_EQ(Column(site.MainPath, kWatcherDomain), domain);

  // What this installation holds besides: the rows the modules leave alone.
  ExpectRows(site.MainPath, site.ArchivePath,
             {{"SYS_VALUES", false,
               u"select " + JoinedColumns({u"ID", u"NOM", u"octet_length(DATA)"}) + u" from SYS_VALUES order by ID",
               {u"1:DB_COMPATv1.31:<null>", u"2:DBModules:<null>", u"4294967296:Autre r\u00E9glage:2"}},
              {"4 GammeStates: the lot states", false,
               u"select " + JoinedColumns({u"ID", u"NOM", u"DATA_CLASS", u"TRANSITION"}) +
                   u" from STATES where ID not in (44, 45, 46, 58) order by ID",
               {u"16:Disponible:4294967298:17 57", u"57:En cours:4294967298:17"}},
              {"classes", false, u"select " + JoinedColumns({u"ID", u"CLASS_NAME"}) + u" from Q_CLASSES order by ID",
               {u"4294967298:TLotState", u"4294967299:TGammesState"}}});
  EXPECT_EQ(Blobs(site.MainPath, u"select DATA from SYS_VALUES where ID = 4294967296"),
            std::vector<RawByteString>{RawByteString("\0\xFF", 2)});

  const TMigrationWindowResult again =
      RunMigrationWindow(RendakMigrationVariant(), {.Screenshots = "rendak_apart_again"});
  EXPECT_EQ(again.Outcome, moVersionRefused);
  EXPECT_TRUE(HasLogLine(again.LogLines, u"Incorrect DB version, expected DB_COMPATv1.30, found DB_COMPATv1.31"));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.31"});
}

// A row of EXEC_OPE_HISTORY without any date keeps a NULL time stamp after
// the fill, so the copy into the NOT NULL column fails: the session stops
// before the old column is dropped, the module's open transaction is rolled
// back, and the run ends with the marker of a migration under way. What was
// committed before stays; no date and no filled time stamp is lost.
TEST(RendakApart, HistoryWithoutDatesStopsTheRunWithNothingLost) {
  TLogCapture log;
  TRendakApartInstallation site("rendak-apart-no-dates", true);
  const TMigrationWindowResult r =
      RunMigrationWindow(RendakMigrationVariant(), {.Screenshots = "rendak_apart_no_dates"});
  EXPECT_EQ(r.Outcome, moApplyFailed) << U8(JoinedLines(r.LogLines));
  EXPECT_EQ(U8(r.FinalStatus), "Echec de la migration.");
  ASSERT_EQ(r.Errors.size(), 2u) << U8(JoinedLines(r.Errors));
  EXPECT_TRUE(r.Errors[0].starts_with(u"Echec lors de la r\u00E9alisation de TMMAddFields:\r\n\r\nCreate NOT NULL "
                                      u"TIME_STAMP constraint (part 2), SQL Failed:"))
      << U8(r.Errors[0]);
  EXPECT_NE(r.Errors[0].find(u"update EXEC_OPE_HISTORY set TS=TIME_STAMP"), String::npos);
  EXPECT_TRUE(r.Errors[1].starts_with(u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de la migration,"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"TMMAddFields rolled back on the main and the archive database"));
  EXPECT_TRUE(log.Contains(u"SQL Skipped: alter table EXEC_OPE_HISTORY drop TIME_STAMP"));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"Migra_DB_COMPATv1.30"});

  ExpectRows(
      site.MainPath, site.ArchivePath,
      {// The dates and the time stamps filled are all there; the not-null copy
       // TS made before the failed copy stays beside them.
       {"EXEC_OPE_HISTORY columns", true, CatalogColumns(u"EXEC_OPE_HISTORY"),
        {u"DATE_FIN:DDATE:0:", u"DATE_DEBUT:DDATE:0:", u"TIME_STAMP:DDATE:0:", u"TS:35/0:1:default current_timestamp"}},
       {"EXEC_OPE_HISTORY rows", true, ApartTimeStamps(u"EXEC_OPE_HISTORY", u"DATE_FIN", u"DATE_DEBUT"),
        {u"<null>:<null>:<null>", u"<null>:2016-07-02 00:00:00.0000:2016-07-02 00:00:00.0000",
         u"2016-07-01 01:02:03.0400:2016-07-01 00:00:00.0000:2016-07-01 01:02:03.0400"}},
       // WatcherI4Compat and the first two tables of AddFields were committed.
       {"WATCHER nullable", false,
        u"select coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'WATCHER'", {u"0"}},
       {"OF_EXECUTIONS done", false, CatalogIndexes(u"OF_EXECUTIONS"),
        {u"OF_EXECUTIONS_TIME_STAMP_IDX:0:0:TIME_STAMP"}},
       {"EXEC_OF_HISTORY done", true, CatalogIndexes(u"EXEC_OF_HISTORY"),
        {u"EXEC_OF_HISTORY_TIME_STAMP_IDX:0:0:TIME_STAMP"}},
       // The modules after it never ran.
       {"TASK_HISTORY untouched", false, CatalogColumns(u"TASK_HISTORY"),
        {u"DATE_CLOTURE:DDATE:0:", u"DATE_CREATION:DDATE:0:"}},
       {"no state 58", false, u"select count(*) from STATES where ID = 58", {u"0"}},
       {"PROCESS_IDX untouched", false, u"select " + JoinedColumns({u"INT_VALUE"}) + u" from PROCESS_IDX order by 1",
        {u"-2147483648", u"0", u"2147483647", u"42", u"<null>"}}});
}

}  // namespace
}  // namespace olvarn
