// The run of a single-module updater without a window, on embedded Firebird
// databases, with modules made for the test.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "data/sdb_aliases.h"
#include "migration/migration_test_support.h"
#include "migration/updater_run.h"

namespace olvarn {
namespace {

using namespace migration_test;

// A module whose steps are given by the test.
class TScriptedModule : public TMigrationModule {
  OLVARN_CLASS(TScriptedModule)
 public:
  std::function<String(TScriptedModule&)> Check, Apply, Verify;
  String CheckIfModuleCanBeApplied() override { return Check ? Check(*this) : String(); }
  String ApplyModule() override { return Apply ? Apply(*this) : String(); }
  String CheckIfModuleAppliedCorrectly() override { return Verify ? Verify(*this) : String(); }
};

OLVARN_IMPLEMENT_CLASS(TScriptedModule, TMigrationModule)

class UpdaterRunTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeSDBAliases(); }
  void TearDown() override {
    FreeSDBAliases();
    Install.reset();
  }
  TUpdaterConstants Constants() {
    TUpdaterConstants c;
    c.FormCaption = u"Probe";
    c.ModuleKey = u"DB_Probe";
    c.VersionText = u"1.31";
    c.Version1 = u"1.31";
    c.Version2 = u"1.32";
    c.CreateModule = [this] {
      auto m = std::make_unique<TScriptedModule>();
      m->Check = Check;
      m->Apply = Apply;
      m->Verify = Verify;
      ++Created;
      return std::unique_ptr<TMigrationModule>(std::move(m));
    };
    return c;
  }
  static String Session(TScriptedModule& m, const String& name, const std::vector<String>& statements) {
    m.BeginExecSQLSession(mdbMain, name);
    for (const String& s : statements) m.ExecSQL(s);
    return m.EndExecSQLSession(0, 100);
  }
  void ExpectClosed() {
    EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
    EXPECT_FALSE(SDBAliasConnexion(u"TavorArchive")->Opened());
  }

  TLogCapture Log;
  std::unique_ptr<TTavorInstallation> Install;
  std::function<String(TScriptedModule&)> Check, Apply, Verify;
  int Created = 0;
};

TEST_F(UpdaterRunTest, AnAppliedButUndeclaredModuleIsVerifiedAndDeclared) {
  Install = std::make_unique<TTavorInstallation>("run-undeclared");
  bool applied = false, verified = false;
  Check = [](TScriptedModule&) { return String(kModuleAlreadyApplied); };
  Apply = [&](TScriptedModule&) {
    applied = true;
    return String();
  };
  Verify = [&](TScriptedModule&) {
    verified = true;
    return String();
  };
  std::vector<String> statuses;
  TUpdaterRun run(Constants());
  run.OnStatus = [&](const String& s) { statuses.push_back(s); };
  run.Execute(kTestDefaultPassword, kTestDefaultPassword);
  EXPECT_FALSE(applied);
  EXPECT_TRUE(verified);
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Probe=ok");
  EXPECT_EQ(statuses, (std::vector<String>{u"Apply TScriptedModule Transformation...",
                                           u"Write DB_Probe Module Declaration...", u"DB_Probe Module created.",
                                           u"DB Tavor Closed.", u"Module Declaration Successfull."}));
  ExpectClosed();
}

TEST_F(UpdaterRunTest, FailuresRollBackWhatIsNotCommittedAndClose) {
  const String insert = u"insert into CONTAINER (ID, OWNER) values (70, 1)";
  struct Case {
    const char* name;
    bool cancelAtProgress;
    const char16_t* verify;  // answer of the verification
    const char* message;
  } cases[] = {
      {"run-cancel", true, u"", "Update cancelled by the user"},
      {"run-verify", false, u"probe missing", "Verify: probe missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install = std::make_unique<TTavorInstallation>(c.name);
    TUpdaterRun run(Constants());
    Apply = [&](TScriptedModule& m) { return Session(m, u"Probe", {insert}); };
    Verify = [&](TScriptedModule&) { return String(c.verify); };
    // The cancel comes while the module reports its last progress.
    run.OnProgress = [&](const String&, float percent) {
      if (c.cancelAtProgress && percent == 100) run.RequestCancel();
    };
    try {
      run.Execute(kTestDefaultPassword, kTestDefaultPassword);
      ADD_FAILURE() << "the run went through";
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), c.message);
      EXPECT_EQ(c.cancelAtProgress, dynamic_cast<const EUpdateCancelled*>(&e) != nullptr);
    }
    // A cancel before the commit takes the row back; a failed verification
    // comes after the commit of what was applied.
    EXPECT_EQ(Column(Install->MainPath, u"select count(*) from CONTAINER where ID = 70"),
              std::vector<String>{c.cancelAtProgress ? u"0" : u"1"});
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");
    ExpectClosed();
  }
}

TEST_F(UpdaterRunTest, ACancelBeforeTheStartMakesNoConnexion) {
  Install = std::make_unique<TTavorInstallation>("run-cancel-first");
  TUpdaterRun run(Constants());
  run.RequestCancel();
  EXPECT_THROW(run.Execute(kTestDefaultPassword, kTestDefaultPassword), EUpdateCancelled);
  EXPECT_EQ(Created, 0);
  ExpectClosed();
}

// A stop that lands once the declaration is committed finds a complete
// update: it ends as a success, while one before that commit is honoured.
TEST_F(UpdaterRunTest, AStopAfterTheDeclarationsCommitIsNoFailure) {
  Install = std::make_unique<TTavorInstallation>("run-stop-after-declaration");
  std::vector<String> statuses;
  TUpdaterRun run(Constants());
  int commits = 0;
  // The first commit ends the apply step, the second the declaration.
  run.OnCommitted = [&] {
    if (++commits == 2) run.RequestCancel();
  };
  run.OnStatus = [&](const String& s) { statuses.push_back(s); };
  EXPECT_NO_THROW(run.Execute(kTestDefaultPassword, kTestDefaultPassword));
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Probe=ok");
  EXPECT_EQ(statuses.back(), u"Module Declaration Successfull.");
  ExpectClosed();
}

// A stop is honoured at the next statement the module issues, also in a loop
// that reports no progress and takes each failure as its own.
TEST_F(UpdaterRunTest, AStopIsHonouredAtTheModulesNextStatement) {
  Install = std::make_unique<TTavorInstallation>("run-stop-statement");
  TUpdaterRun* running = nullptr;
  int issued = 0;
  Apply = [&](TScriptedModule& m) {
    auto query = m.LockedQuery(mdbMain);
    for (int i = 0; i < 1000; ++i) {
      if (i == 3) running->RequestCancel();
      try {
        query->SetSQLText(u"update CONTAINER set OWNER = OWNER where ID = 0");
        query->ExecSQL();
        ++issued;
      } catch (const Exception&) {
        break;
      }
    }
    return String(u"rows failed");
  };
  TUpdaterRun run(Constants());
  running = &run;
  EXPECT_THROW(run.Execute(kTestDefaultPassword, kTestDefaultPassword), EUpdateCancelled);
  EXPECT_EQ(issued, 3);
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");
  ExpectClosed();
}

}  // namespace
}  // namespace olvarn
