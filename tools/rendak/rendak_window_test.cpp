// The Rendak window on the offscreen platform, run as its user would on an
// embedded Firebird installation at 1.30, with screenshots.
#include <gtest/gtest.h>

#include <QListWidget>
#include <filesystem>

#include "core/code_page.h"
#include "core/file_utils.h"
#include "data/sdb_aliases.h"
#include "migration/test_support/migration_window_driver.h"
#include "tools/rendak/fixture/rendak_fixture.h"
#include "tools/rendak/rendak_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using Rows = std::vector<String>;

class RendakWindow : public ::testing::Test {
 protected:
  // Freeing the aliases first keeps aliases loaded by an earlier test out of this one.
  void SetUp() override { FreeSDBAliases(); }
  void TearDown() override {
    FreeSDBAliases();
    // The migration log in the temp folder is removed so that no later test finds the one this
    // test left.
    std::filesystem::remove(Utf16ToUtf8(GetTempFolder() + kMigrationLogName));
    Site.reset();
  }
  // Shows the window with the Rendak variant and plays the script. It copies the rows of the
  // module list while the driver, and so its form, still exists. Aliases are freed before and
  // after each run, so every run, and every query the test makes afterwards, starts without
  // aliases left by earlier code.
  TMigrationWindowResult RunWindow(const TMigrationWindowScript& script) {
    FreeSDBAliases();
    TMigrationWindowDriver driver;
    driver.Show(RendakMigrationVariant());
    TMigrationWindowResult r = driver.Run(script);
    // Cleared so that a second run in the same test replaces the rows instead of adding to them.
    Modules.clear();
    for (int i = 0; i < driver.Form->LBModules->count(); ++i)
      Modules.push_back(driver.Form->LBModules->item(i)->text().toStdString());
    FreeSDBAliases();
    return r;
  }
  // The version marker, for example DB_COMPATv1.30 before a run, DB_COMPATv1.31 after a success,
  // and Migra_DB_COMPATv1.30 after a module failed during the run.
  Rows Marker() { return Column(*Site->Main, u"select NOM from SYS_VALUES where NOM like '%COMPAT%'"); }
  // True when any text contains part; an empty list gives false.
  static bool Has(const std::vector<String>& texts, const String& part) {
    for (const String& t : texts)
      if (t.find(part) != String::npos) return true;
    return false;
  }

  std::unique_ptr<TTavorSite> Site;
  std::vector<std::string> Modules;  // the rows of the module list
};

TEST_F(RendakWindow, MigratesThenRefusesASecondRun) {
  Site = rendak_test::MakeRendakSite("window");
  // Declares DB_Pimlow as applied; after the migration the module text is expected to be empty.
  ExecOn(*Site->Main, {u"insert into SYS_VALUES (ID, NOM, DATA) values (60, 'DBModules', 'DB_Pimlow=ok')"});
  const TMigrationWindowResult r = RunWindow({.Screenshots = "rendak_success"});
  EXPECT_EQ(r.Outcome, moSucceeded);
  // The streamed message is evaluated only when the expectation fails, so front() is reached only
  // on a non-empty list.
  EXPECT_TRUE(r.Errors.empty()) << U8(r.Errors.front());
  // The module list, in the order the window shows it.
  EXPECT_EQ(Modules, (std::vector<std::string>{"WatcherI4Compat", "AddFields", "AddTimeStampTask", "GammeStates",
                                               "ObjectStore", "PlageParameters", "ProcessIndex64"}));
  EXPECT_TRUE(Has(r.LogLines, u"Verifying TMMProcessIndex64... Done."));
  // The log is expected in the installation's folder, not in the temp folder.
  EXPECT_EQ(r.LogFile, Utf8ToUtf16(Site->Folder) + kMigrationLogName);
  EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.31"});
  EXPECT_EQ(ModulesText(*Site->Main), u"");
  EXPECT_EQ(Column(*Site->Main, u"select TRANSITION from STATES where ID = 58"), Rows{u"44 45"});
  // The second start finds 1.31: refused, nothing changed.
  const TMigrationWindowResult again = RunWindow({.Screenshots = "rendak_refused"});
  // The marker is now 1.31 while the run expects 1.30, so the second start is refused.
  EXPECT_EQ(again.Outcome, moVersionRefused);
  EXPECT_TRUE(Has(again.LogLines, u"Incorrect DB version, expected DB_COMPATv1.30, found DB_COMPATv1.31"));
  EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.31"});
}

TEST_F(RendakWindow, AFailedModuleIsShownAndKeepsTheValues) {
  Site = rendak_test::MakeRendakSite("window-failed");
  ExecOn(*Site->Main, {u"CREATE EXCEPTION E_REFUSED 'refused by the test'"});
  // The trigger makes every update of PROCESS_IDX raise, so the module TMMProcessIndex64 fails.
  ExecOn(*Site->Main,
         {u"CREATE TRIGGER PROCESS_IDX_REFUSE FOR PROCESS_IDX BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END"});
  const TMigrationWindowResult r = RunWindow({.Screenshots = "rendak_failed"});
  EXPECT_EQ(r.Outcome, moApplyFailed);
  EXPECT_TRUE(Has(r.Errors, u"TMMProcessIndex64:\r\n\r\nUpdate and drop, SQL Failed:")) << U8(r.Errors.front());
  // The run stopped partway, so the marker keeps its Migra_ prefix.
  EXPECT_EQ(Marker(), Rows{u"Migra_DB_COMPATv1.30"});
  // The old 32-bit values, including both ends of the range and a null, are still there.
  EXPECT_EQ(Column(*Site->Main, u"select INT_VALUE_OLD from PROCESS_IDX order by ID"),
            (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
}

// In neither case does the user give the go-ahead. Without a backup the run never starts, and with
// no confirmation it stops at the question, so the marker and state 58 must stay as they were.
TEST_F(RendakWindow, NothingChangesWithoutTheUsersYes) {
  struct Case {
    const char* name;
    TMigrationWindowScript script;
    TMigrationOutcome outcome;
  } cases[] = {
      {"no-backup", {.Backup = false}, moNotStarted},
      {"cancelled", {.Confirmation = std::nullopt, .Screenshots = "rendak_cancelled"}, moNotConfirmed},
  };
  Site = rendak_test::MakeRendakSite("window-no");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunWindow(c.script).Outcome, c.outcome);
    EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.30"});
    EXPECT_EQ(Column(*Site->Main, u"select count(*) from STATES where ID = 58"), Rows{u"0"});
  }
}

TEST_F(RendakWindow, AMissingArchiveIsSaid) {
  Site = rendak_test::MakeRendakSite("window-missing");
  // Deleting the archive database file makes the archive connexion fail to open.
  std::filesystem::remove(Site->Archive->ServerShown());
  const TMigrationWindowResult r = RunWindow({.Screenshots = "rendak_missing"});
  // The failure goes to the program's crash window, after the log says why.
  EXPECT_EQ(r.Outcome, moException);
  // Raised shows that the exception reached the program's handler rather than ending as a module
  // result.
  EXPECT_TRUE(r.Raised);
  EXPECT_TRUE(Has(r.LogLines, u"Cannot open the connexion \"TavorArchive\""));
  EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.30"});
}

}  // namespace
}  // namespace olvarn
