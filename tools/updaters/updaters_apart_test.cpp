// The installation written apart from the code (migration/testdata/apart/)
// taken through the four single-module updaters in their windows on the
// offscreen platform, on embedded Firebird and on the PostgreSQL test server:
// Ostrel, Pimlow, Dessary and Kolvane one after the other, each checked right
// after it ran; the installation's variants, each with the programs that show
// what it is for; and the installation in a folder whose name is not ASCII,
// on both Firebird roads. After every start the whole installation is read
// again: what the program had to change, and every other row byte for byte.
// Screenshots: $OLVARN_SCREENSHOTS/updaters_apart_*.png.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QPushButton>

#include "data/sdb_aliases.h"
#include "migration/test_support/updater_window_driver.h"
#include "tools/dessary/dessary_updater.h"
#include "tools/kolvane/kolvane_updater.h"
#include "tools/ostrel/ostrel_updater.h"
#include "tools/pimlow/pimlow_updater.h"
#include "tools/updaters/apart_installation.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace updaters_test;

// A program, and what its successful run must do to the installation.
struct TProgram {
  const char* Tool;
  TUpdaterConstants (*Constants)();
  void (*Applied)(TApartState&, const TTavorDatabase&);
};
const TProgram kOstrel{"ostrel", &OstrelUpdaterConstants, &OstrelApplied};
const TProgram kPimlow{"pimlow", &PimlowUpdaterConstants, &PimlowApplied};
const TProgram kDessary{"dessary", &DessaryUpdaterConstants,
                        [](TApartState& s, const TTavorDatabase&) { DessaryApplied(s); }};
const TProgram kKolvane{"kolvane", &KolvaneUpdaterConstants,
                        [](TApartState& s, const TTavorDatabase&) { KolvaneApplied(s); }};

const char16_t kNoMarkerTwoVersions[] =
    u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31 or v1.32,\r\nbut a \"\".";
const char16_t kNoMarkerOneVersion[] = u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a \"\".";

// What one start of a program showed: the questions, the failures it logged,
// the progress label ("<hidden>" when hidden) and the buttons.
struct TWindowRun {
  std::vector<String> Questions, Failures;
  String Progress;
  bool StartEnabled = false, ExitEnabled = false;
};

// Starts the program in its window and drives it as its user would: Start,
// yes to the backup question, the default password.
TWindowRun RunInWindow(const TProgram& program, const TLogCapture& log, const std::string& shot) {
  TUpdaterWindowDriver window(log);
  const size_t before = window.Failures().size();
  window.Show(program.Constants());
  window.Run();
  TWindowRun r;
  r.Questions = window.Questions;
  const std::vector<String> failures = window.Failures();
  r.Failures.assign(failures.begin() + static_cast<std::ptrdiff_t>(before), failures.end());
  r.Progress = window.Form->LAProgress->isVisible() ? TUpdaterWindowDriver::Text(window.Form->LAProgress) : u"<hidden>";
  r.StartEnabled = window.Form->BUStart->isEnabled();
  r.ExitEnabled = window.Form->ACExit->isEnabled();
  window.Screenshot(shot);
  return r;
}

// A run that succeeded shows the end of the declaration and leaves Start off;
// one that failed logged its one failure, hid the label and gave Exit back.
// Both asked the backup and the password questions.
void ExpectRun(const TWindowRun& r, const String& failure, bool failurePrefix = false) {
  EXPECT_EQ(r.Questions, (std::vector<String>{kBackupQuestion, kDefaultPasswordQuestion}));
  EXPECT_TRUE(r.ExitEnabled);
  if (failure.empty()) {
    EXPECT_EQ(r.Failures, std::vector<String>{});
    EXPECT_EQ(U8(r.Progress), "Module Declaration Successfull.");
    EXPECT_FALSE(r.StartEnabled);
    return;
  }
  ASSERT_EQ(r.Failures.size(), 1u) << U8(r.Failures.empty() ? String() : r.Failures.back());
  if (failurePrefix)
    EXPECT_TRUE(r.Failures[0].starts_with(u"Update failed : " + failure)) << U8(r.Failures[0]);
  else
    EXPECT_EQ(U8(r.Failures[0]), U8(u"Update failed : " + failure));
  EXPECT_EQ(U8(r.Progress), "<hidden>");
}

class UpdatersApart : public ::testing::TestWithParam<TEnginePair> {
 protected:
  void SetUp() override {
    OLVARN_REQUIRE_ENGINES(GetParam());
    FreeSDBAliases();
  }
  void TearDown() override {
    FreeSDBAliases();
    Site.reset();
  }
  // A new installation (the previous one goes).
  void Make(const std::string& name, const std::vector<std::string>& mainFiles,
            const std::vector<std::string>& archiveFiles = {}) {
    FreeSDBAliases();
    Site.reset();
    Site = MakeApartSite(name, *GetParam().Main, mainFiles, archiveFiles);
  }
  std::string Shot(const std::string& what, const TProgram& program) const {
    return "updaters_apart_" + what + "_" + program.Tool + "_" + GetParam().Main->Name();
  }
  // Runs a program that must succeed, and what it did to the state. Dessary's
  // time stamp must be its run's, in every row, and stays that after it.
  void RunApplied(const TProgram& program, const std::string& what, TApartState& state) {
    const TTavorDatabase& main = *Site->Main;
    const String before = DatabaseNow(main);
    ExpectRun(RunInWindow(program, Log, Shot(what, program)), {});
    program.Applied(state, main);
    if (&program == &kDessary) {
      const String after = DatabaseNow(main);
      const std::vector<String> stamps = Column(main, u"select distinct cast(TIME_STAMP as varchar(30)) from CONTAINER");
      ASSERT_EQ(stamps.size(), 1u);
      EXPECT_EQ(Column(main, u"select count(*) from CONTAINER where TIME_STAMP between cast('" + before +
                                 u"' as timestamp) and cast('" + after + u"' as timestamp)"),
                std::vector<String>{u"5"})
          << U8(stamps[0] + u" not in " + before + u" .. " + after);
      ContainerStamp = stamps[0];
    }
  }

  TLogCapture Log;
  std::unique_ptr<TTavorSite> Site;
  String ContainerStamp;
};

TEST_P(UpdatersApart, OstrelPimlowDessaryKolvaneOneAfterTheOther) {
  Make("apart-four", {"dbmodules_row.sql"});
  TApartState state = Installed(*Site->Main);
  ExpectState(*Site, state);
  for (const TProgram* program : {&kOstrel, &kPimlow, &kDessary, &kKolvane}) {
    SCOPED_TRACE(program->Tool);
    RunApplied(*program, "four", state);
    ExpectState(*Site, state, ContainerStamp);
  }
}

// One installation (main.sql and archive.sql with the files named), the
// state those files make from the installation's, the programs started on it
// one after the other (the failure each must report; none for a success),
// and the state after them.
struct TRunExpected {
  const TProgram* Program;
  String Failure;
  bool FailurePrefix = false;
};
struct TVariantCase {
  const char* Name = nullptr;
  std::vector<std::string> Main = {}, Archive = {};
  std::function<void(TApartState&, const TTavorDatabase&)> Loaded = {};
  std::vector<TRunExpected> Runs = {};
  // The state after the runs, beside what the successful ones did.
  std::function<void(TApartState&)> After = [](TApartState&) {};
  bool PostgreSQLOnly = false;
};

class UpdatersApartVariants : public UpdatersApart {
 protected:
  void RunCases(const std::vector<TVariantCase>& cases) {
    for (const TVariantCase& c : cases) {
      if (c.PostgreSQLOnly && GetParam().Main->Name() != "pgSQL") continue;
      SCOPED_TRACE(c.Name);
      Make(std::string("apart-") + c.Name, c.Main, c.Archive);
      TApartState state = Installed(*Site->Main);
      c.Loaded(state, *Site->Main);
      ExpectState(*Site, state);
      ContainerStamp.clear();
      for (const TRunExpected& run : c.Runs) {
        SCOPED_TRACE(run.Program->Tool);
        if (run.Failure.empty())
          RunApplied(*run.Program, c.Name, state);
        else
          ExpectRun(RunInWindow(*run.Program, Log, Shot(c.Name, *run.Program)), run.Failure, run.FailurePrefix);
      }
      c.After(state);
      ExpectState(*Site, state, ContainerStamp);
    }
  }
};

// The DBModules rows that read differently: a NULL one is written over, one
// in the system code page comes back in UTF-8 with its mark, any value that
// is not empty declares (in any letter case), a row of 200 KB is read and
// written whole, and without a row one is inserted with the next identifier.
TEST_P(UpdatersApartVariants, DBModulesRowsReadAsWritten) {
  RunCases({
      {.Name = "null",
       .Main = {"dbmodules_null.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.Modules = "<null>"; },
       .Runs = {{&kPimlow, {}}}},
      {.Name = "ansi",
       .Main = {"dbmodules_ansi.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.Modules = "DB_Caf\xE9=\x80ok,DB_UniqueUnits=ok"; },
       .Runs = {{&kDessary, {}}},
       .After = [](TApartState& s) {
         s.Modules = kBOM + Bytes(u"DB_Caf\u00E9=\u20ACok,DB_UniqueUnits=ok,DB_Dessary=ok");
       }},
      {.Name = "declared",
       .Main = {"dbmodules_declared.sql"},
       .Loaded =
           [](TApartState& s, const TTavorDatabase&) {
             s.Modules = kBOM + "db_dessary=ok,DB_KOLVANE=ok,Db_Ostrel=ok,db_pimlow=ok";
           },
       .Runs = {{&kDessary, u"DB_Dessary Module already exists"},
                {&kKolvane, u"DB_Kolvane Module already exists"},
                {&kOstrel, u"DB_Ostrel Module already exists"},
                {&kPimlow, u"DB_Pimlow Module already exists"}}},
      {.Name = "valueno",
       .Main = {"dbmodules_valueno.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.Modules = kBOM + "DB_Other=ok,DB_Pimlow=no"; },
       .Runs = {{&kPimlow, u"DB_Pimlow Module already exists"}}},
      {.Name = "big",
       .Main = {"dbmodules_big.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.Modules = BigModules(); },
       .Runs = {{&kOstrel, {}}}},
      {.Name = "norow",
       .Main = {"dbmodules_norow.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.Modules = "<no row>"; },
       .Runs = {{&kOstrel, {}}},
       .After = [](TApartState& s) { s.ModulesId = s.Generator = u"4294967338"; }},
  });
}

// The installations the modules' edge cases name.
TEST_P(UpdatersApartVariants, EdgeInstallations) {
  RunCases({
      // Without the old index Ostrel still lacks its new one: it makes it and
      // declares the module (it does not answer "Module already applied").
      {.Name = "noold",
       .Main = {"dbmodules_row.sql", "noold.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.DocumentIndexes.clear(); },
       .Runs = {{&kOstrel, {}}}},
      {.Name = "nodatedem",
       .Main = {"dbmodules_row.sql", "nodatedem.sql"},
       .Loaded =
           [](TApartState& s, const TTavorDatabase& db) {
             s.DateDemarrage = false;
             s.OrdreFab = V(6, Stamp(db, u"2024-01-01 00:00:00"));
             s.OrdreFab.push_back(Stamp(db, u"2024-06-30 23:59:59"));
           },
       .Runs = {{&kPimlow, u"Verify: ORDRE_FAB_DATE_DEMARRAGE_IDX creation failed"}}},
      {.Name = "nomarker",
       .Main = {"dbmodules_row.sql", "nomarker.sql"},
       .Loaded =
           [](TApartState& s, const TTavorDatabase&) {
             s.SysValues.erase(s.SysValues.begin());
             s.SysValuesData.erase(s.SysValuesData.begin());
           },
       .Runs = {{&kDessary, kNoMarkerTwoVersions}, {&kOstrel, kNoMarkerOneVersion}}},
      // SPOOLER alone: the spooler tables are only partly there, and Kolvane
      // says so and makes nothing.
      {.Name = "spooler_only",
       .Main = {"dbmodules_row.sql"},
       .Archive = {"archive_spooler_only.sql"},
       .Loaded = [](TApartState& s, const TTavorDatabase&) { s.ArchiveTables = {u"DOCUMENTS", u"SPOOLER"}; },
       .Runs = {{&kKolvane, u"Check: The archive database already has SPOOLER but not MESSAGE_ROUTES, SPOOLER_LOG: "
                            u"the spooler tables are only partly there"}}},
      // The unique index cannot be made on two equal upper-cased references:
      // the apply fails, and the drop of the old index is rolled back with it.
      {.Name = "dupes",
       .Main = {"dbmodules_row.sql", "dupes.sql"},
       .Loaded =
           [](TApartState& s, const TTavorDatabase&) {
             s.Documents.insert(s.Documents.begin() + 9, u"11:doc-0001:1:1:4:<null>:<null>");
           },
       .Runs = {{&kOstrel, u"Apply: create DOC_RUD_CI_IDX index, SQL Failed:\r\n", true}},
       .PostgreSQLOnly = true},
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, UpdatersApart,
                         ::testing::Values(TEnginePair{&FirebirdEngine(), &FirebirdEngine()},
                                           TEnginePair{&PostgreSQLEngine(), &PostgreSQLEngine()}),
                         EnginePairName);
INSTANTIATE_TEST_SUITE_P(Engines, UpdatersApartVariants,
                         ::testing::Values(TEnginePair{&FirebirdEngine(), &FirebirdEngine()},
                                           TEnginePair{&PostgreSQLEngine(), &PostgreSQLEngine()}),
                         EnginePairName);

// The installation in a folder named "chemin été €": its database files on
// this machine, or on the Firebird server under that folder of its data.
class UpdatersApartFolder : public UpdatersApart {};

TEST_P(UpdatersApartFolder, DessaryRunsOnAnInstallationInANonAsciiFolder) {
  Make("chemin \u00E9t\u00E9 \u20AC/tavor", {"dbmodules_row.sql"});
  EXPECT_NE(Site->Main->ServerShown().find("chemin \u00E9t\u00E9 \u20AC/"), std::string::npos)
      << Site->Main->ServerShown();
  TApartState state = Installed(*Site->Main);
  ExpectState(*Site, state);
  RunApplied(kDessary, "folder", state);
  ExpectState(*Site, state, ContainerStamp);
}

INSTANTIATE_TEST_SUITE_P(Engines, UpdatersApartFolder,
                         ::testing::Values(TEnginePair{&FirebirdEngine(), &FirebirdEngine()},
                                           TEnginePair{&FirebirdServerEngine(), &FirebirdServerEngine()}),
                         EnginePairName);

}  // namespace
}  // namespace olvarn
