// The road of a multi-module migration run on embedded Firebird databases,
// with stub modules whose answers come from a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/file_utils.h"
#include "data/sdb_aliases.h"
#include "migration/migration_run.h"
#include "migration/migration_test_support.h"
#include "migration/session_stub_module.h"
#include "migration/test_support/stub_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;

// The dialogs of a run, answered from the case.
struct TDialogs {
  // The answer every question dialog gets; the road test sets it from the case's backup flag, and
  // the case that answers false ends as moNotStarted with one information dialog and no log.
  bool Backup = true;
  // Texts of each kind of dialog, in the order the run showed them.
  std::vector<String> Errors, Informations, Questions;
  // Installs hooks that capture this object, so it must outlive the run that calls them; that is
  // why copying is deleted below.
  TDialogs() {
    TDialogHooks hooks;
    // The question hook ignores its flag and number arguments, keeps the text and answers Backup
    // for every question.
    hooks.QuestionDlg = [this](const String& text, bool, int32_t) {
      Questions.push_back(text);
      return Backup;
    };
    hooks.ErrorDlg = [this](const String& text) { Errors.push_back(text); };
    hooks.InformationDlg = [this](const String& text) { Informations.push_back(text); };
    SetDialogHooks(hooks);
  }
  // Clears the hooks with an empty set so that no later dialog calls into this destroyed object.
  ~TDialogs() { SetDialogHooks({}); }
  TDialogs(const TDialogs&) = delete;
  TDialogs& operator=(const TDialogs&) = delete;
};

// One row of the road table, filled by aggregate initialization in field order, so a row that
// stops early keeps the defaults of the rest: "marker in other case" stops at logLines, leaving
// journal and both row lists empty and logWritten true.
struct TRunCase {
  const char* name;
  std::vector<TStubScript> modules;
  bool backup = true;
  // What the confirmation box answers; only "oui" exactly confirms, since "Oui" and " oui" both
  // end as moNotConfirmed.
  String typed = u"oui";
  // Statements on the main database before the run.
  std::vector<String> setup = {};
  // The outcome Execute must end with; several checks after the run also depend on it.
  TMigrationOutcome outcome;
  // The NOM of the DB_COMPAT row after the run.
  String marker;
  // Lines the log must hold (without their time stamp), in this order.
  std::vector<String> logLines = {};
  // Calls of the modules, in order.
  std::vector<String> journal = {};
  // Containers of the modules' statements left in each database.
  std::vector<String> mainRows = {}, archiveRows = {};
  // Whether a migration log file must exist after the run; the rows that end before confirmation
  // set it false.
  bool logWritten = true;
};

// IDs above 100 put these rows in what Containers reads, and each OWNER becomes its label: kRow1
// reads back as "M1".
const String kRow1 = u"insert into CONTAINER (ID, OWNER) values (101, 1)";
const String kRow2 = u"insert into CONTAINER (ID, OWNER) values (102, 2)";
const String kRow3 = u"insert into CONTAINER (ID, OWNER) values (103, 3)";

// A stub script with no failure set: Check, Apply and Verify keep their defaults, and the two
// lists are the statements given for the main and the archive database.
TStubScript Module(const String& name, std::vector<String> mainSQL = {}, std::vector<String> archiveSQL = {}) {
  TStubScript s;
  s.ClassName = name;
  s.MainSQL = std::move(mainSQL);
  s.ArchiveSQL = std::move(archiveSQL);
  return s;
}

// Takes the script by value, lets change edit the copy and returns it, so a table row can alter
// one field inline.
template <class F>
TStubScript With(TStubScript s, F change) {
  change(s);
  return s;
}

// Drops the time stamp and its separator from each line, so expected lines can be written without
// a time.
std::vector<String> Stripped(const std::vector<String>& lines) {
  std::vector<String> r;
  for (const String& l : lines) r.push_back(l.substr(20));  // "dd/mm/yy hh:nn:ss - "
  return r;
}

// True when wanted is a subsequence of lines: other lines may lie between, but the order holds and
// each line matches at most one wanted entry. Example: lines {a, x, b} with wanted {a, b} moves at
// to 1, then 2, and answers true; wanted {b, a} stops at 1 and answers false. An empty wanted
// always matches, and a wanted line given twice needs two equal lines.
bool HasInOrder(const std::vector<String>& lines, const std::vector<String>& wanted) {
  size_t at = 0;
  for (const String& l : lines)
    if (at < wanted.size() && l == wanted[at]) ++at;
  return at == wanted.size();
}

// Aliases are freed on both sides of each test so that every test reads the alias file of its own
// installation.
class MigrationRunTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeSDBAliases(); }
  void TearDown() override {
    FreeSDBAliases();
    // Removes the log left in the private folder, so FindMigrationLog in the next test does not
    // find this one.
    std::filesystem::remove(Utf16ToUtf8(GetTempFolder() + kMigrationLogName));
  }
  // Collects the error log's lines for the whole test; the stop and password tests search them.
  TLogCapture ErrorLog;
};

// One label per module row, "M" followed by OWNER, in ID order; rows at or below ID 100 are left
// out, and the archive row with OWNER 0 would read "M0".
std::vector<String> Containers(const std::string& path) {
  return Column(path, u"select 'M' || OWNER from CONTAINER where ID > 100 order by ID");
}

// Runs each case on a fresh installation at 1.29 and checks the outcome, the log, the module
// calls, the marker and the rows each database kept.
TEST_F(MigrationRunTest, RoadOfOneRun) {
  const auto alreadyApplied = [](TStubScript& s) { s.Check = u"Module already applied"; };
  // Across the rows the marker stays DB_COMPATv1.29 while the run fails before the apply pass,
  // reads Migra_DB_COMPATv1.29 once applying began and a module failed, and becomes DB_COMPATv1.30
  // only on success. In "apply fails" TMMOne's rows stay in both databases, TMMTwo's go back and
  // TMMThree is never applied.
  const std::vector<TRunCase> cases = {
      {"no backup", {Module(u"TMMOne")}, false, u"oui", {}, moNotStarted, u"DB_COMPATv1.29", {}, {}, {}, {}, false},
      {"typed Oui", {Module(u"TMMOne")}, true, u"Oui", {}, moNotConfirmed, u"DB_COMPATv1.29",
       {u"Starting migration", u"Opening main DB", u"Opening archive DB"}, {}, {}, {}, false},
      {"typed with a blank", {Module(u"TMMOne")}, true, u" oui", {}, moNotConfirmed, u"DB_COMPATv1.29", {}, {}, {}, {},
       false},
      {"marker in other case", {Module(u"TMMOne")}, true, u"oui",
       {u"update sys_values set nom='DB_COMPATV1.29' where nom='DB_COMPATv1.29'"}, moVersionRefused,
       u"DB_COMPATV1.29",
       {u"Incorrect DB version, expected DB_COMPATv1.29, found DB_COMPATV1.29", u"Version de la base incorrecte!"}},
      {"no marker", {Module(u"TMMOne")}, true, u"oui", {u"delete from sys_values where nom like 'DB_COMPAT%'"},
       moVersionRefused, u"<none>", {u"Partial migration or incorrect DB detected"}},
      {"check fails",
       {Module(u"TMMOne"), With(Module(u"TMMTwo"), [](TStubScript& s) { s.Check = u"no table X"; }), Module(u"TMMThree")},
       true, u"oui", {}, moCheckFailed, u"DB_COMPATv1.29",
       {u"Verifying applyability", u"Checking applyability for TMMOne... Done.",
        u"Checking applyability for TMMTwo... Failed:", u"no table X", u"Migration abandonn\u00E9e."},
       {u"TMMOne.check", u"TMMTwo.check"}},
      {"already applied in other case",
       {With(Module(u"TMMOne"), [](TStubScript& s) { s.Check = u"module already applied"; })}, true, u"oui", {},
       moCheckFailed, u"DB_COMPATv1.29", {u"Checking applyability for TMMOne... Failed:"}, {u"TMMOne.check"}},
      {"apply fails",
       {Module(u"TMMOne", {kRow1}, {kRow1}),
        With(Module(u"TMMTwo", {kRow2}, {kRow2}), [](TStubScript& s) { s.Apply = u"cannot"; }),
        Module(u"TMMThree", {kRow3})},
       true, u"oui", {}, moApplyFailed, u"Migra_DB_COMPATv1.29",
       {u"Performing TMMOne... Done.", u"Performing TMMTwo... Failed:", u"cannot",
        u"TMMTwo rolled back on the main and the archive database", u"Echec de la migration."},
       {u"TMMOne.check", u"TMMTwo.check", u"TMMThree.check", u"TMMOne.apply", u"TMMTwo.apply"},
       {u"M1"}, {u"M1"}},
      {"apply fails after the module's own commit",
       {With(Module(u"TMMOne", {kRow1}, {kRow1}), [](TStubScript& s) {
          // The stub commits partway through its apply and then fails, so only the work after that
          // commit can go back and M1 stays in both databases.
          s.CommitMidway = true;
          s.Apply = u"late";
        })},
       true, u"oui", {}, moApplyFailed, u"Migra_DB_COMPATv1.29",
       {u"Performing TMMOne... Failed:", u"late",
        u"TMMOne: its work since its last commit rolled back on the main and the archive database"},
       {u"TMMOne.check", u"TMMOne.apply"}, {u"M1"}, {u"M1"}},
      {"verify fails",
       {Module(u"TMMOne", {kRow1}), With(Module(u"TMMTwo"), [](TStubScript& s) { s.Verify = u"missing"; })}, true,
       u"oui", {}, moVerifyFailed, u"Migra_DB_COMPATv1.29",
       {u"Verifying TMMOne... Done.", u"Verifying TMMTwo... Failed:", u"missing", u"Echec de la migration."},
       {u"TMMOne.check", u"TMMTwo.check", u"TMMOne.apply", u"TMMTwo.apply", u"TMMOne.verify", u"TMMTwo.verify"},
       {u"M1"}},
      {"success, one module already applied",
       {Module(u"TMMOne", {kRow1}, {kRow1}), With(Module(u"TMMTwo", {kRow2}), alreadyApplied)}, true, u"oui", {},
       moSucceeded, u"DB_COMPATv1.30",
       {u"Starting migration", u"Checking applyability for TMMTwo... Module already applied",
        u"Performing TMMTwo... Skipped", u"Verifying TMMTwo... Done.", u"Migration R\u00E9ussie."},
       {u"TMMOne.check", u"TMMTwo.check", u"TMMOne.apply", u"TMMOne.verify", u"TMMTwo.verify"},
       {u"M1"}, {u"M1"}},
  };
  // Numbers the installation folders ("road1", "road2", ...) so that no two cases share databases.
  int n = 0;
  for (const TRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install("road" + std::to_string(++n), u"1.29");
    // A non-empty DBModules row; the last check expects it emptied after a success and untouched
    // after any other outcome.
    ExecOn(install.MainPath, {u"insert into sys_values(id, nom, data) values(60, 'DBModules', 'DB_Kolvane=ok')"});
    if (!c.setup.empty()) ExecOn(install.MainPath, c.setup);
    // The hooks must be in place before the run shows its first dialog.
    TDialogs dialogs;
    dialogs.Backup = c.backup;
    // Shared with the stub modules, whose calls it records as "Class.check", "Class.apply" or
    // "Class.verify".
    auto journal = std::make_shared<std::vector<String>>();
    // The 1.29 to 1.30 variant, matching the installation's version.
    TMigrationVariant variant = SulveyVariant();
    variant.Modules = StubModules(c.modules, journal);
    {
      // The braces destroy the run before the aliases are freed and the databases are read on
      // connexions of our own.
      TMigrationRun run(variant);
      std::vector<String> prompts;
      // Records each prompt as "title|default" and answers the case's typed text.
      run.InputBox = [&](const String& title, const String&, const String& def) {
        prompts.push_back(title + u"|" + def);
        return c.typed;
      };
      run.Execute();
      EXPECT_EQ(run.Outcome(), c.outcome);
      EXPECT_TRUE(HasInOrder(Stripped(run.LogLines()), c.logLines));
      EXPECT_EQ(*journal, c.journal);
      const String logFile = FindMigrationLog();
      // An empty path from FindMigrationLog means no log file was written.
      EXPECT_EQ(!logFile.empty(), c.logWritten);
      if (c.logWritten) {
        // Written beside the program, which the installation points at its own folder.
        EXPECT_EQ(logFile, Utf8ToUtf16(install.Folder) + kMigrationLogName);
        // A fresh folder has no earlier record, so the file holds just the run's lines, each ended
        // by CRLF, in UTF-8.
        EXPECT_EQ(ReadRawFile(logFile), Utf16ToUtf8([&] {
                    String t;
                    for (const String& l : run.LogLines()) t += l + u"\r\n";
                    return t;
                  }()));
      }
      // A refused backup shows one information dialog and logs nothing.
      if (c.outcome == moNotStarted) {
        EXPECT_EQ(dialogs.Informations, std::vector<String>{u"Merci de r\u00E9aliser une sauvegarde."});
        EXPECT_TRUE(run.LogLines().empty());
      }
      if (c.outcome == moNotConfirmed) {
        // The confirmation box was shown once, with "non" as its default.
        EXPECT_EQ(prompts, std::vector<String>{u"Migration base de donn\u00E9es|non"});
      }
    }
    // Frees the run's aliases before the databases are read directly.
    FreeSDBAliases();
    const std::vector<String> marker = Column(install.MainPath, u"select NOM from sys_values where nom like '%COMPAT%'");
    EXPECT_EQ(marker.empty() ? String(u"<none>") : marker[0], c.marker);
    EXPECT_EQ(Containers(install.MainPath), c.mainRows);
    EXPECT_EQ(Containers(install.ArchivePath), c.archiveRows);
    EXPECT_EQ(ModulesText(install.MainPath), c.outcome == moSucceeded ? String(u"") : String(u"DB_Kolvane=ok"));
  }
}

// TMMTwo throws during apply: Execute passes the exception on, TMMOne's main row stays, TMMTwo's
// rows go back, and the log is still written.
TEST_F(MigrationRunTest, AnExceptionInAModuleRollsItBackAndWritesTheLog) {
  TTavorInstallation install("exception", u"1.29");
  TDialogs dialogs;
  auto journal = std::make_shared<std::vector<String>>();
  TMigrationVariant variant = SulveyVariant();
  variant.Modules = StubModules(
      {Module(u"TMMOne", {kRow1}), With(Module(u"TMMTwo", {kRow2}, {kRow2}), [](TStubScript& s) { s.ThrowInApply = true; })},
      journal);
  std::vector<String> lines;
  {
    TMigrationRun run(variant);
    run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
    EXPECT_THROW(run.Execute(), EStubModuleFailure);
    EXPECT_EQ(run.Outcome(), moException);
    lines = Stripped(run.LogLines());
    // The exception's text is expected twice in the log, after the module's line.
    EXPECT_TRUE(HasInOrder(lines, {u"Performing TMMTwo... Exception:", u"EStubModuleFailure, apply exploded",
                                   u"EStubModuleFailure, apply exploded"}));
    // No final status is set when the run ends with an exception.
    EXPECT_TRUE(run.FinalStatus().empty());
  }
  EXPECT_FALSE(FindMigrationLog().empty());
  FreeSDBAliases();
  EXPECT_EQ(Containers(install.MainPath), std::vector<String>{u"M1"});
  // Empty because TMMOne has no archive statements and TMMTwo's were rolled back.
  EXPECT_TRUE(Containers(install.ArchivePath).empty());
  EXPECT_EQ(Column(install.MainPath, u"select NOM from sys_values where nom like '%COMPAT%'"),
            std::vector<String>{u"Migra_DB_COMPATv1.29"});
}

// A stop asked while the run goes (the user closed the window and said
// "Oui") is honoured at the next statement boundary: the current module's
// transactions go back (Sulvey, Rendak), what Wendle's module did stays, the
// outcome is logged, and the process would end with a failure status.
TEST_F(MigrationRunTest, AStopEndsTheRunAtTheNextStatement) {
  // variant points at one of the variant factories, so that each case builds a fresh variant.
  struct Case {
    const char* name;
    TMigrationVariant (*variant)();
    String version;
    TMigrationPhase stopIn;
    String marker;
    std::vector<String> mainRows, archiveRows, logLines;
  };
  // Only TMMTwo's archive statement; its label would be "M4".
  const String row4 = u"insert into CONTAINER (ID, OWNER) values (104, 4)";
  // Wendle's variant has ApplyTransactions false, so after a stop TMMTwo's first main statement
  // stays (M2) and no rollback line is logged; Sulvey's rolls TMMTwo back on both databases.
  const std::vector<Case> cases = {
      {"check pass", &SulveyVariant, u"1.29", mpCheck, u"DB_COMPATv1.29", {}, {},
       {u"Checking applyability for TMMOne... Done.", u"Migration stopped by the user in the check pass, module TMMTwo",
        u"Migration interrompue."}},
      {"second statement of Sulvey's second module", &SulveyVariant, u"1.29", mpApply, u"Migra_DB_COMPATv1.29",
       {u"M1"}, {u"M1"},
       {u"Performing TMMOne... Done.", u"Performing TMMTwo... Stopped.",
        u"TMMTwo rolled back on the main and the archive database",
        u"Migration stopped by the user in the apply pass, module TMMTwo", u"Migration interrompue."}},
      {"second statement of Wendle's second module", &WendleVariant, u"1.28", mpApply, u"Migra_DB_COMPATv1.28",
       {u"M1", u"M2"}, {u"M1"},
       {u"Performing TMMOne... Done.", u"Performing TMMTwo... Stopped.",
        u"Migration stopped by the user in the apply pass, module TMMTwo", u"Migration interrompue."}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wendle's source marker is DB_COMPATv1.28, hence its installation at 1.28.
    TTavorInstallation install("stop" + std::to_string(++n), c.version);
    TDialogs dialogs;
    TMigrationVariant variant = c.variant();
    variant.Modules = {
        [&] { return std::make_unique<TSessionStubModule>(u"TMMOne", std::vector<String>{kRow1}, std::vector<String>{kRow1}); },
        [&] {
          return std::make_unique<TSessionStubModule>(u"TMMTwo", std::vector<String>{kRow2, kRow3},
                                                      std::vector<String>{row4});
        }};
    TMigrationRun run(variant);
    run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
    // Counts progress reports during the second module's apply pass; the stop is asked at the
    // second of them.
    int reports = 0;
    // The window's close, at the second statement of the second module (or
    // when the check pass reaches it).
    run.OnProgress = [&](const String&, float) {
      // Fires in the apply pass whatever the case; in the check case the run already ended in the
      // check pass, so it never gets there.
      if (run.CurrentPass() == mpApply && run.CurrentModule() == run.Modules()[1].get() && ++reports == 2) {
        EXPECT_TRUE(run.Running());
        run.RequestStop();
      }
    };
    // Stops the check case when the check pass moves on to the second module, after TMMOne's check
    // is done.
    run.OnModulesChanged = [&] {
      if (c.stopIn == mpCheck && run.CurrentPass() == mpCheck && run.CurrentModule() == run.Modules()[1].get())
        run.RequestStop();
    };
    run.Execute();
    EXPECT_FALSE(run.Running());
    EXPECT_EQ(run.Outcome(), moStopped);
    // A stopped run makes the process end with status 1.
    EXPECT_EQ(MigrationExitCode(run.Outcome()), 1);
    EXPECT_EQ(run.FinalStatus(), u"Migration interrompue.");
    // On failure, prints the last log line.
    EXPECT_TRUE(HasInOrder(Stripped(run.LogLines()), c.logLines)) << Utf16ToUtf8(run.LogLines().back());
    EXPECT_TRUE(dialogs.Errors.empty());
    EXPECT_TRUE(ErrorLog.Contains(u"Migration stopped by the user"));
    EXPECT_FALSE(FindMigrationLog().empty());
    // Frees the aliases before the databases are read directly.
    FreeSDBAliases();
    EXPECT_EQ(Column(install.MainPath, u"select NOM from sys_values where nom like '%COMPAT%'"),
              std::vector<String>{c.marker});
    EXPECT_EQ(Containers(install.MainPath), c.mainRows);
    EXPECT_EQ(Containers(install.ArchivePath), c.archiveRows);
  }
}

// Status 0 for a refused backup or a success only; every other listed outcome gives 1.
TEST(MigrationExitCodes, OnlyASuccessOrNoRunEndsWithZero) {
  for (TMigrationOutcome o : {moNotStarted, moSucceeded}) EXPECT_EQ(MigrationExitCode(o), 0) << o;
  for (TMigrationOutcome o : {moVersionRefused, moNotConfirmed, moNoPassword, moCheckFailed, moApplyFailed,
                              moArchiveCommitFailed, moVerifyFailed, moException, moStopped})
    EXPECT_EQ(MigrationExitCode(o), 1) << o;
}

// The archive's commit is made to fail after the main one: the outcome must say what was committed
// where and must not claim a rollback.
TEST_F(MigrationRunTest, AnArchiveCommitFailureAfterTheMainCommitIsSaidSo) {
  TTavorInstallation install("archive-commit", u"1.29");
  TDialogs dialogs;
  auto journal = std::make_shared<std::vector<String>>();
  TMigrationVariant variant = SulveyVariant();
  // The archive statement uses ID 201, so Containers would read it back as "M0".
  variant.Modules = StubModules({Module(u"TMMOne", {kRow1}, {u"insert into CONTAINER (ID, OWNER) values (201, 0)"})},
                                journal);
  TMigrationRun run(variant);
  run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
  // The archive's transaction goes away between the apply and its commit,
  // so that its commit fails after the main one went through.
  bool closedArchive = false;
  run.OnModulesChanged = [&] {
    // Acts once, in the apply pass, at the first modules change where the first row no longer has
    // its Module set; rolling the archive connexion back leaves the run's archive commit nothing
    // to commit.
    if (run.CurrentPass() == mpApply && run.Rows()[0].Module == nullptr && !closedArchive) {
      closedArchive = true;
      run.Modules()[0]->ArchiveDB->Rollback();
    }
  };
  run.Execute();
  EXPECT_TRUE(closedArchive);
  EXPECT_EQ(run.Outcome(), moArchiveCommitFailed);
  // The French final status names the module as committed on the main database.
  EXPECT_NE(run.FinalStatus().find(u"TMMOne valid\u00E9 sur la base principale"), String::npos);
  EXPECT_TRUE(HasInOrder(Stripped(run.LogLines()),
                         {u"TMMOne committed on the main database; the commit of the archive database failed"}));
  // No log line may claim a rollback, since the main database kept the module's work.
  for (const String& l : run.LogLines()) EXPECT_EQ(l.find(u"rolled back"), String::npos) << Utf16ToUtf8(l);
  FreeSDBAliases();
  // The main commit went through, so M1 stays.
  EXPECT_EQ(Containers(install.MainPath), std::vector<String>{u"M1"});
}

// With an empty alias password the run takes the settings' default password, or asks the user when
// that is empty; a cancelled question ends as moNoPassword. Neither password may reach the log
// file or the error log.
TEST_F(MigrationRunTest, AnEmptyPasswordComesFromTheSettingsOrTheUser) {
  struct Case {
    const char* name;
    String settingsPassword;
    std::optional<String> typed;
    bool asked;
    TMigrationOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"from the settings", u"s3cret-setting", std::nullopt, false, moSucceeded},
      {"asked", u"", u"typed-s3cret", true, moSucceeded},
      {"asked and cancelled", u"", std::nullopt, true, moNoPassword},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install("password" + std::to_string(++n), u"1.29");
    // Writes the settings file with the case's default password; the installation had written its
    // own.
    install.WriteSettings(c.settingsPassword);
    // Makes the settings be read again from the file just written.
    ResetSettingsState();
    FreeSDBAliases();
    TDialogs dialogs;
    TMigrationVariant variant = SulveyVariant();
    variant.Modules = StubModules({Module(u"TMMOne")}, std::make_shared<std::vector<String>>());
    TMigrationRun run(variant);
    run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
    bool asked = false;
    run.AskPassword = [&]() -> std::optional<String> {
      asked = true;
      return c.typed;
    };
    run.Execute();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(run.Outcome(), c.outcome);
    // The password the connexion should carry: the typed one when the case has one, otherwise the
    // settings one.
    const String used = c.typed ? *c.typed : c.settingsPassword;
    if (c.outcome == moSucceeded) {
      // The run's alias connexion took that password and SYSDBA as its user.
      EXPECT_EQ(SDBAliasConnexion(u"Tavor")->Params().GetValue(u"Password"), used);
      EXPECT_EQ(SDBAliasConnexion(u"Tavor")->Params().GetValue(u"User_Name"), u"SYSDBA");
    }
    // Even a run ended for lack of password leaves a log file.
    const RawByteString file = ReadRawFile(FindMigrationLog());
    EXPECT_FALSE(file.empty());
    // Both secrets are checked in every case, not only the one the case used.
    for (const String& secret : {String(u"s3cret-setting"), String(u"typed-s3cret")}) {
      EXPECT_EQ(file.find(Utf16ToUtf8(secret)), std::string::npos);
      EXPECT_FALSE(ErrorLog.Contains(secret));
    }
    FreeSDBAliases();
  }
}

// Once the run is confirmed each line reaches the file when it is logged: a
// run that stops there leaves its log up to its last step. At the end the
// file holds the earlier record, a blank line and the run's lines, in the
// code page the file was begun in.
TEST_F(MigrationRunTest, TheLogIsWrittenAsTheRunGoes) {
  // A run appends to an older record written before it, and the file is read mid-run while the
  // second module applies.
  TTavorInstallation install("live-log", u"1.29");
  const String file = Utf8ToUtf16(install.Folder) + kMigrationLogName;
  const RawByteString earlier = "Migration R\xE9ussie.\r\n";  // an older version's, in Windows-1252
  // Written before the run so that the run appends to it.
  WriteRawFile(file, earlier);
  TDialogs dialogs;
  TMigrationVariant variant = SulveyVariant();
  variant.Modules = {
      [] { return std::make_unique<TSessionStubModule>(u"TMMOne", std::vector<String>{kRow1}, std::vector<String>{}); },
      [] { return std::make_unique<TSessionStubModule>(u"TMMTwo", std::vector<String>{kRow2}, std::vector<String>{}); }};
  TMigrationRun run(variant);
  run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
  RawByteString duringSecond;
  // Takes one snapshot of the file, at the first progress report of the second module's apply.
  run.OnProgress = [&](const String&, float) {
    if (run.CurrentPass() == mpApply && run.CurrentModule() == run.Modules()[1].get() && duringSecond.empty())
      duringSecond = ReadRawFile(file);
  };
  run.Execute();
  ASSERT_EQ(run.Outcome(), moSucceeded);
  String lines;
  for (const String& l : run.LogLines()) lines += l + u"\r\n";
  // The run's part is converted with StringToAnsi because the file began in Windows-1252, and a
  // blank line separates it from the earlier record.
  EXPECT_EQ(ReadRawFile(file), earlier + StringToAnsi(u"\r\n" + lines));
  // The snapshot must already hold more than the earlier record.
  ASSERT_GT(duringSecond.size(), earlier.size());
  EXPECT_NE(duringSecond.find("Performing TMMOne... Done.\r\n"), std::string::npos) << duringSecond;
  // The module in progress ends the file: its line begun with its start's
  // time stamp, which its end then completes.
  const std::string begun = duringSecond.substr(duringSecond.rfind("\r\n") + 2);
  EXPECT_TRUE(begun.ends_with(" - Performing TMMTwo... ")) << duringSecond;
  const std::vector<String>& all = run.LogLines();
  // The finished line equals the begun text plus "Done.", so its time stamp was written when the
  // module began.
  EXPECT_NE(std::find(all.begin(), all.end(), Utf8ToUtf16(begun) + u"Done."), all.end()) << begun;
}

// A log file that stops taking lines while a module is in progress: the run
// goes on, and the record its end begins elsewhere holds that module's line
// whole, followed by the rest of the run.
TEST_F(MigrationRunTest, ALogThatStopsTakingLinesMidModuleEndsElsewhereWhole) {
  // The file beside the program stops taking appends once the apply pass starts; the run must
  // still succeed and carry on in the private folder.
  TTavorInstallation install("log-stops", u"1.29");
  const String beside = Utf8ToUtf16(install.Folder) + kMigrationLogName;
  TDialogs dialogs;
  TMigrationVariant variant = SulveyVariant();
  variant.Modules = {
      [] { return std::make_unique<TSessionStubModule>(u"TMMOne", std::vector<String>{kRow1}, std::vector<String>{}); }};
  TMigrationRun run(variant);
  run.InputBox = [](const String&, const String&, const String&) { return String(u"oui"); };
  // Optional so that the limit is set only once and can be lifted before the files are read.
  std::optional<TFileSizeLimit> limit;
  run.OnProgress = [&](const String&, float) {
    // Acts only at the first progress report of the apply pass.
    if (run.CurrentPass() != mpApply || limit) return;
    // From here on the file beside the program refuses every append.
    std::filesystem::resize_file(Utf16ToUtf8(beside), 2 * TFileSizeLimit::kLimit);
    limit.emplace();
  };
  run.Execute();
  // Lifts the file-size limit before anything is read or removed.
  limit.reset();
  ASSERT_EQ(run.Outcome(), moSucceeded);
  const String privateFile = GetTempFolder() + kMigrationLogName;
  // The run now points at the private folder's log.
  EXPECT_EQ(run.LogFile(), privateFile);
  const RawByteString rest = ReadRawFile(privateFile);
  const std::vector<String>& lines = run.LogLines();
  const auto performing = std::find_if(lines.begin(), lines.end(), [](const String& l) {
    return l.find(u"Performing TMMOne... ") != String::npos;
  });
  ASSERT_NE(performing, lines.end());
  String expected;
  for (auto l = performing; l != lines.end(); ++l) expected += *l + u"\r\n";
  // The private file holds the module's whole line and every later one, nothing earlier; TearDown
  // left it absent.
  EXPECT_EQ(rest, Utf16ToUtf8(expected));
  EXPECT_TRUE(Stripped({*performing})[0] == u"Performing TMMOne... Done.");
  // The failed append was reported in the error log.
  EXPECT_TRUE(ErrorLog.Contains(u"Couldn't append to the migration log"));
  // Removes the oversized sparse file beside the program.
  std::filesystem::remove(Utf16ToUtf8(beside));
}

// Checks the log's placement without a run: runs gather in one file, an unwritable or linked spot
// beside the program sends it to the private folder, and the file keeps the code page it began in.
TEST_F(MigrationRunTest, TheLogGathersRunsAndFallsBackToThePrivateFolder) {
  TTavorInstallation install("log", u"1.31");
  const String beside = Utf8ToUtf16(install.Folder) + kMigrationLogName;
  const String privateFile = GetTempFolder() + kMigrationLogName;
  // Two runs on one machine: one file, the runs separated by a blank line.
  EXPECT_EQ(WriteMigrationLog({u"a"}), beside);
  EXPECT_EQ(WriteMigrationLog({u"b", u"c"}), beside);
  // A blank line separates the two runs.
  EXPECT_EQ(ReadRawFile(beside), "a\r\n\r\nb\r\nc\r\n");
  std::filesystem::remove(Utf16ToUtf8(beside));
  // Where the file beside the program cannot be written, the private folder
  // takes it, and a link there is never followed.
  std::filesystem::create_directory(Utf16ToUtf8(beside));
  EXPECT_EQ(WriteMigrationLog({u"d"}), privateFile);
  EXPECT_EQ(FindMigrationLog(), privateFile);
  std::filesystem::remove(Utf16ToUtf8(beside));
  const std::string target = install.Folder + "elsewhere.txt";
  // A link whose target does not exist yet.
  std::filesystem::create_symlink(target, Utf16ToUtf8(beside));
  EXPECT_EQ(WriteMigrationLog({u"e"}), privateFile);
  // The target was not created, so the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(target));
  // The private file gathered both fallback runs, separated by a blank line.
  EXPECT_EQ(ReadRawFile(privateFile), "d\r\n\r\ne\r\n");
  EXPECT_EQ(FindMigrationLog(), privateFile);
  std::filesystem::remove(Utf16ToUtf8(privateFile));
  std::filesystem::remove(Utf16ToUtf8(beside));
  // With both files gone, no log is found and the path is empty.
  EXPECT_EQ(FindMigrationLog(), u"");
  // The log is UTF-8; a log an older version wrote in Windows-1252 keeps that
  // code page, so that the file never mixes two.
  EXPECT_EQ(WriteMigrationLog({u"Migration R\u00E9ussie."}), beside);
  EXPECT_EQ(ReadRawFile(beside), "Migration R\xC3\xA9ussie.\r\n");
  // Replaces it with a record in Windows-1252.
  WriteRawFile(beside, "Migration R\xE9ussie.\r\n");
  WriteMigrationLog({u"Echec \u00E0 l'\u00E9tape"});
  // The new run's text follows that file's code page.
  EXPECT_EQ(ReadRawFile(beside), "Migration R\xE9ussie.\r\n\r\nEchec \xE0 l'\xE9tape\r\n");
  std::filesystem::remove(Utf16ToUtf8(beside));
}

// Each variant's settings, from one row per variant; the variants come with no modules.
TEST(MigrationVariants, TheThreeProgramsFromOneTable) {
  struct Case {
    TMigrationVariant variant;
    String source, migration, target, versionLog, suffix, success, assertion;
    int line;
    bool refs, backup, confirm, transactions;
  };
  const std::vector<Case> cases = {
      {SulveyVariant(), u"DB_COMPATv1.29", u"Migra_DB_COMPATv1.29", u"DB_COMPATv1.30",
       u"Incorrect DB version, expected DB_COMPATv1.29, found ", u"29", u"Migration R\u00E9ussie.",
       u"MigrationTools\\v1.29 to v1.30\\FMigrationMain", 392, true, true, true, true},
      {RendakVariant(), u"DB_COMPATv1.30", u"Migra_DB_COMPATv1.30", u"DB_COMPATv1.31",
       u"Incorrect DB version, expected DB_COMPATv1.30, found ", u"30", u"Migration R\u00E9ussie.",
       u"MigrationTools\\v1.30 to v1.31\\FMigrationMain", 374, false, true, true, true},
      {WendleVariant(), u"DB_COMPATv1.28", u"Migra_DB_COMPATv1.28", u"DB_COMPATv1.29",
       u"Incorrect DB version, expected DB_COMPATv1.28, found ", u"28", u"Migration R\u00E9ussie !",
       u"MigrationTools\\v1.28 to v1.29\\FMigrationMain", 378, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.source));
    EXPECT_EQ(c.variant.SourceMarker, c.source);
    EXPECT_EQ(c.variant.MigrationMarker, c.migration);
    EXPECT_EQ(c.variant.TargetMarker, c.target);
    EXPECT_EQ(c.variant.VersionLogText(), c.versionLog);
    EXPECT_EQ(c.variant.ReferenceSuffix(), c.suffix);
    EXPECT_EQ(c.variant.SuccessStatus, c.success);
    EXPECT_EQ(c.variant.AssertionSource, c.assertion);
    EXPECT_EQ(c.variant.AssertionLine, c.line);
    EXPECT_EQ(c.variant.ReferenceDefinitions, c.refs);
    EXPECT_EQ(c.variant.BackupQuestion, c.backup);
    EXPECT_EQ(c.variant.TypedConfirmation, c.confirm);
    EXPECT_EQ(c.variant.ApplyTransactions, c.transactions);
    // Modules are filled by the caller, as the other tests do.
    EXPECT_TRUE(c.variant.Modules.empty());
  }
  // The Rendak welcome text names versions 30 and 31.
  EXPECT_NE(RendakVariant().WelcomeText.find(u"depuis la version 30 vers la version 31 (Tavor 2018 et +)"), String::npos);
  EXPECT_EQ(WendleVariant().HeaderText, u"Utilitaire de migration base 28 vers 29");
}

}  // namespace
}  // namespace olvarn
