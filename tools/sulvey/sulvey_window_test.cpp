// Sulvey end to end in its window on the offscreen platform: the fixture
// installation at 1.29 migrated by the ten modules, then a second start.
#include <gtest/gtest.h>

#include "migration/test_support/migration_window_driver.h"
#include "tools/sulvey/sulvey_fixture.h"
#include "tools/sulvey/sulvey_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;

TEST(SulveyWindow, MigratesTheInstallationTo130) {
  TLogCapture log;
  sulvey_test::TSulveyInstallation site("sulvey-window");
  const TMigrationWindowResult r = RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_fixture"});
  String lines;
  for (const String& l : r.LogLines) lines += l + u"\n";
  ASSERT_EQ(r.Outcome, moSucceeded) << U8(r.FinalStatus) << "\n" << U8(lines);
  // The marker lives in the main database.
  EXPECT_EQ(Column(site.MainPath, u"select NOM from SYS_VALUES where NOM like 'DB_COMPAT%'"),
            std::vector<String>{u"DB_COMPATv1.30"});
  EXPECT_EQ(Column(site.MainPath, u"select coalesce(DATA, '<null>') from SYS_VALUES where NOM='DBModules'"),
            std::vector<String>{});
  // What the modules did is there, committed.
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME='XLIST_DATA' "
                                  u"and RDB$FIELD_NAME='LIGHT_DATA_BLOB'"),
            std::vector<String>{u"0"});
  // Every stored list is in its new form, the one without light data too.
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from XLIST_DATA where LIGHT_DATA is null and HEAVY_DATA is null"),
            std::vector<String>{u"0"});
  EXPECT_EQ(Column(site.MainPath, u"select TRANSITION from STATES where ID=57"), std::vector<String>{u"17"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from DOCUMENTS where APPROVAL_HASH is not null"),
            std::vector<String>{u"2"});
  EXPECT_EQ(Column(site.ArchivePath, u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME='BLOCKCHAIN'"),
            std::vector<String>{u"1"});

  // A second start finds the installation at 1.30 and changes nothing.
  const TMigrationWindowResult again =
      RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_second_start"});
  EXPECT_EQ(again.Outcome, moVersionRefused) << U8(again.FinalStatus);
}

}  // namespace
}  // namespace olvarn
