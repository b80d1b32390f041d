// The whole Rendak migration, without its window, on an embedded Firebird
// installation at 1.30: the markers, the DBModules row and the log; a refused
// statement in the last module and what it leaves.
#include <gtest/gtest.h>

#include "core/app_services.h"
#include "core/code_page.h"
#include "data/sdb_aliases.h"
#include "tools/rendak/fixture/rendak_fixture.h"
#include "tools/rendak/rendak_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using Rows = std::vector<String>;

// Runs the whole variant through TMigrationRun with the dialogs replaced, and keeps the error
// texts and log lines for the tests to read.
class RendakRun : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeSDBAliases();
    TDialogHooks hooks;
    // Every question is answered yes and information boxes are dropped, so the run never waits for
    // input. Error texts go to Errors.
    hooks.QuestionDlg = [](const String&, bool, int32_t) { return true; };
    hooks.ErrorDlg = [this](const String& text) { Errors.push_back(text); };
    hooks.InformationDlg = [](const String&) {};
    SetDialogHooks(hooks);
  }
  void TearDown() override {
    // The hooks are cleared here because the error hook captures this fixture, which is destroyed
    // after the test.
    SetDialogHooks({});
    FreeSDBAliases();
    Site.reset();
  }
  // The run as the program makes it, the confirmation typed.
  TMigrationOutcome RunMigration() {
    FreeSDBAliases();
    TMigrationRun run(RendakMigrationVariant());
    run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
    run.Execute();
    Lines.clear();
    for (const String& l : run.LogLines()) Lines.push_back(l.substr(20));  // without "dd/mm/yy hh:nn:ss - "
    const TMigrationOutcome outcome = run.Outcome();
    return outcome;
  }
  Rows Marker() { return Column(*Site->Main, u"select NOM from SYS_VALUES where NOM like '%COMPAT%'"); }
  bool Logged(const String& line) { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }

  std::unique_ptr<TTavorSite> Site;
  std::vector<String> Errors, Lines;
};

TEST_F(RendakRun, BringsTheInstallationTo131) {
  Site = rendak_test::MakeRendakSite("run");
  // A DBModules row is already present; the run is expected to leave exactly one such row.
  ExecOn(*Site->Main, {u"insert into SYS_VALUES (ID, NOM, DATA) values (60, 'DBModules', 'DB_Ostrel=ok')"});
  EXPECT_EQ(RunMigration(), moSucceeded);
  // The streamed message is evaluated only when the expectation fails, that is when Errors is
  // non-empty, so front() has an element.
  EXPECT_TRUE(Errors.empty()) << U8(Errors.front());
  for (const char16_t* m : {u"TMMWatcherI4Compat", u"TMMAddFields", u"TMMAddTimeStampTask", u"TMMGammeStates",
                            u"TMMObjectStore", u"TMMPlageParameters", u"TMMProcessIndex64"}) {
    EXPECT_TRUE(Logged(u"Performing " + String(m) + u"... Done.")) << U8(m);
    EXPECT_TRUE(Logged(u"Verifying " + String(m) + u"... Done.")) << U8(m);
  }
  // Marker lists the SYS_VALUES names containing COMPAT; after the run exactly one row remains,
  // the 1.31 one.
  EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.31"});
  EXPECT_EQ(ModulesText(*Site->Main), u"");
  EXPECT_EQ(Column(*Site->Main, u"select count(*) from SYS_VALUES where NOM = 'DBModules'"), Rows{u"1"});
  EXPECT_EQ(Column(*Site->Main, u"select INT_VALUE from PROCESS_IDX order by ID"),
            (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
  // A second run finds 1.31 and changes nothing.
  EXPECT_EQ(RunMigration(), moVersionRefused);
  EXPECT_EQ(Marker(), Rows{u"DB_COMPATv1.31"});
}

TEST_F(RendakRun, ARefusedCopyStopsTheRunWithTheOldValues) {
  Site = rendak_test::MakeRendakSite("run-refused");
  // The exception and the trigger go in separate ExecOn calls, so the exception exists before the
  // trigger names it.
  ExecOn(*Site->Main, {u"CREATE EXCEPTION E_REFUSED 'refused by the test'"});
  ExecOn(*Site->Main,
         {u"CREATE TRIGGER PROCESS_IDX_REFUSE FOR PROCESS_IDX BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END"});
  // Every update of PROCESS_IDX is refused, so the last module fails at its update step while the
  // modules before it stay committed.
  EXPECT_EQ(RunMigration(), moApplyFailed);
  EXPECT_TRUE(Logged(u"Performing TMMProcessIndex64... Failed:"));
  ASSERT_FALSE(Errors.empty());
  EXPECT_NE(Errors.front().find(u"Update and drop, SQL Failed:"), String::npos) << U8(Errors.front());
  // The marker keeps its Migra_ 1.30 form and is not replaced by the 1.31 one.
  EXPECT_EQ(Marker(), Rows{u"Migra_DB_COMPATv1.30"});
  // The modules before it are there; the values wait in the renamed column.
  EXPECT_EQ(Column(*Site->Main, u"select count(*) from STATES where ID = 58"), Rows{u"1"});
  // The 32-bit extremes, zero and NULL are all still held by the renamed column.
  EXPECT_EQ(Column(*Site->Main, u"select INT_VALUE_OLD from PROCESS_IDX order by ID"),
            (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
}

}  // namespace
}  // namespace olvarn
