// Wendle in its window on the installation written apart from the code
// (fixture/apart/): the whole run checked module by module, then a second
// start; and the installation whose active forms cannot all be remapped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "migration/test_support/migration_window_driver.h"
#include "tools/wendle/fixture/apart/wendle_apart.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace wendle_test;
using V = std::vector<String>;

std::string FileBytes(const String& path) {
  std::ifstream in(Utf16ToUtf8(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char16_t kMarker[] = u"select NOM from SYS_VALUES where NOM like '%DB_COMPAT%'";

TEST(WendleApart, MigratesTheInstallationModuleByModule) {
  TLogCapture log;
  TWendleApartInstallation site("wendle-apart");
  const TMigrationWindowResult r = RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "wendle_apart"});
  ASSERT_EQ(r.Outcome, moSucceeded) << U8(r.FinalStatus) << "\n" << U8(JoinedLines(r.LogLines));
  EXPECT_EQ(U8(r.FinalStatus), "Migration R\u00E9ussie !");
  EXPECT_TRUE(r.Questions.empty() && r.Errors.empty()) << U8(JoinedLines(r.Errors));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.29"});
  // The archive keeps its tables' state only; the marker lives in the main database.
  ExpectRows(site.MainPath, site.ArchivePath, WendleApartMigrated());
  EXPECT_EQ(Blobs(site.MainPath, kApartValuesSQL), WendleApartValues());

  // DocBackups is declared, FormulairesActifs only named with an empty value.
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Checking applyability for TMMDocBackups... Module already applied"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Performing TMMDocBackups... Skipped"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Performing TMMFormulairesActifs... Done."));
  // The statements that may fail failed on the data and went to the error log only.
  for (const char16_t* failed :
       {u"?ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_CODE_MAGASIN_DEST",
        u"?ALTER TABLE ATTENDUS ADD DT_FIN DDATE", u"?ALTER TABLE ATTENDUS DROP CONSTRAINT FK_ATTENDUS_CODE_MAG_DEST",
        u"?ALTER TABLE EXPEDITIONS ADD CONSTRAINT FK_EXPEDITIONS_TRANSPORTEUR",
        u"?update q_active set id=record where record=3", u"Index XLIST_IDX_FLOAT_JOIN_IDX already exists"})
    EXPECT_TRUE(log.Contains(failed)) << U8(failed);
  // The migration log beside the program: UTF-8, CR LF, ending with the status.
  EXPECT_EQ(r.LogFile, Utf8ToUtf16(site.Folder) + kMigrationLogName);
  const std::string logText = FileBytes(r.LogFile);
  EXPECT_TRUE(logText.ends_with(" - Migration R\xC3\xA9ussie !\r\n")) << logText;

  // A second start finds 1.29 and changes nothing.
  const TMigrationWindowResult again =
      RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "wendle_apart_again"});
  EXPECT_EQ(again.Outcome, moVersionRefused);
  EXPECT_TRUE(HasLogLine(again.LogLines, u"Incorrect DB version, expected DB_COMPATv1.28, found DB_COMPATv1.29"));
  EXPECT_EQ(again.Errors, V{u"Version de la base incorrecte!"});
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.29"});
}

// The rows (40,41) and (41,40) hold each other's target ID: the descending
// move of 41 fails and ends the session, and the run stops there. Without
// transactions the modules before stay applied; no row of Q_ACTIVE is lost.
TEST(WendleApart, SwappedActiveFormsStopTheRunWithoutLosingARow) {
  TLogCapture log;
  TWendleApartInstallation site("wendle-apart-swapped", true);
  const TMigrationWindowResult r =
      RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "wendle_apart_swapped"});
  EXPECT_EQ(r.Outcome, moApplyFailed) << U8(JoinedLines(r.LogLines));
  EXPECT_EQ(U8(r.FinalStatus), "Echec de la migration.");
  ASSERT_EQ(r.Errors.size(), 2u) << U8(JoinedLines(r.Errors));
  EXPECT_TRUE(r.Errors[0].starts_with(
      u"Echec lors de la r\u00E9alisation de TMMFormulairesActifs:\r\n\r\nUpdate ID from RecordID, SQL Failed:"))
      << U8(r.Errors[0]);
  EXPECT_NE(r.Errors[0].find(u"update q_active set id=record where id<>record and record=41"), String::npos);
  EXPECT_TRUE(r.Errors[1].starts_with(u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de la migration,"));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"Migra_DB_COMPATv1.28"});

  // Every row is there with its RECORD. The session stopped at the failed
  // move of 41, so the later moves (40, 20, 7, 4, 3) were skipped: 7 and 20
  // had moved in the ascending pass, 3 and 4 stay where they were.
  EXPECT_EQ(Column(site.ArchivePath, u"select " + JoinedColumns({u"ID", u"RECORD"}) + u" from Q_ACTIVE order by ID"),
            (V{u"1:1", u"2:3", u"3:4", u"7:7", u"20:20", u"30:<null>", u"40:41", u"41:40", u"4294967300:4294967300"}));
  EXPECT_TRUE(log.Contains(u"Update ID from RecordID, SQL Skipped: update q_active set id=record where id<>record and "
                           u"record=3"));
  // The modules before it stay applied; the two after it never ran.
  EXPECT_EQ(Column(site.MainPath, kApartTriggers), V{u"ADD_DOC_BACKUPS_ID"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'ATTENDUS_PROGRESS'"),
            V{u"0"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$INDICES where RDB$INDEX_NAME = 'XLIST_IDX_INT_JOIN_IDX'"),
            V{u"0"});
}

}  // namespace
}  // namespace olvarn
