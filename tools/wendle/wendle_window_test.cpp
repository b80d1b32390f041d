// Wendle end to end in its window on the offscreen platform: the fixture
// installation at 1.28 migrated by the ten modules, then a second start.
#include <gtest/gtest.h>

#include "migration/test_support/migration_window_driver.h"
#include "tools/wendle/fixture/wendle_fixture.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using V = std::vector<String>;

TEST(WendleWindow, MigratesTheInstallationTo129) {
  TLogCapture log;
  wendle_test::TWendleInstallation site("wendle-window");
  const TMigrationWindowResult r = RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "wendle_fixture"});
  String lines;
  for (const String& l : r.LogLines) lines += l + u"\n";
  ASSERT_EQ(r.Outcome, moSucceeded) << U8(r.FinalStatus) << "\n" << U8(lines);
  EXPECT_EQ(U8(r.FinalStatus), "Migration R\u00E9ussie !");
  EXPECT_EQ(Column(site.MainPath, u"select NOM from SYS_VALUES where NOM like 'DB_COMPAT%'"), V{u"DB_COMPATv1.29"});
  // What the modules did is there.
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME starting 'ADD_'"),
            V{u"3"});  // DOCUMENTS, ARC_VALUES and Q_ACTIVE keep theirs in the main database
  EXPECT_EQ(Column(site.ArchivePath, u"select count(*) from Q_ACTIVE where ID<>RECORD"), V{u"0"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from STATES where ID between 47 and 56"), V{u"10"});
  EXPECT_EQ(Column(site.MainPath, u"select TRANSITION from STATES where ID=48"), V{u"47 49 55 56"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME='ATTENDUS_PROGRESS'"),
            V{u"1"});
  EXPECT_EQ(Column(site.MainPath,
                   u"select count(*) from RDB$INDICES where trim(RDB$INDEX_NAME) like 'XLIST_IDX_%_JOIN_IDX'"),
            V{u"3"});

  // A second start finds the installation at 1.29 and changes nothing.
  const TMigrationWindowResult again =
      RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "wendle_second_start"});
  EXPECT_EQ(again.Outcome, moVersionRefused) << U8(again.FinalStatus);
  EXPECT_EQ(Column(site.MainPath, u"select NOM from SYS_VALUES where NOM like 'DB_COMPAT%'"), V{u"DB_COMPATv1.29"});
}

}  // namespace
}  // namespace olvarn
