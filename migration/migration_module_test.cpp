// The module base on embedded Firebird databases: statement sessions, the
// existence tests and the commit of both databases.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/exceptions.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"

namespace olvarn {
namespace {

using namespace migration_test;

// A module whose three steps all answer the empty text, so the tests drive only the base class's
// sessions, locked queries, existence tests and commits.
class TProbeModule : public TMigrationModule {
 public:
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

// Each test gets a fresh installation named "module" whose main and archive databases are bound to
// the probe module; every progress report the base sends is recorded, in call order, in Statuses
// and Progress.
class MigrationModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Install = std::make_unique<TTavorInstallation>("module");
    Databases = std::make_unique<TModuleDatabases>(*Install, Module, [this](const String& status, float percent) {
      Statuses.push_back(status);
      Progress.push_back(percent);
    });
    // Raw pointers to connexions owned by Databases; they are valid only until TearDown resets it.
    Main = Databases->Main.get();
    Archive = Databases->Archive.get();
  }
  void TearDown() override {
    // The databases, built from *Install, are released before the installation they were opened
    // on.
    Databases.reset();
    Install.reset();
  }

  // Declared first, so it is constructed before and destroyed after every other member of the
  // fixture.
  TLogCapture Log;
  std::unique_ptr<TTavorInstallation> Install;
  TProbeModule Module;
  std::unique_ptr<TModuleDatabases> Databases;
  TSDBConnexion* Main = nullptr;
  TSDBConnexion* Archive = nullptr;
  std::vector<String> Statuses;
  std::vector<float> Progress;
};

// Builds an insert of row id with OWNER 5; for example, Insert(10) gives "insert into CONTAINER
// (ID, OWNER) values (10, 5)".
String Insert(int id) { return u"insert into CONTAINER (ID, OWNER) values (" + IntToStr(id) + u", 5)"; }
// A statement the engine refuses (the key exists already).
const String kDuplicate = u"insert into CONTAINER (ID, OWNER) values (1, 6)";

// Each case runs one session on the main database and checks the progress percents, the status
// text, the failure text and which rows exist afterwards. For "four statements" from 20 to 40
// there is one report at the start and one after each statement, stepping (40 - 20) / 4 = 5. A
// required failure jumps straight to the end: 0 then 100. In "failure after work" the step is 10,
// so 50 and 60 are reported before the failure jumps to 80.
TEST_F(MigrationModuleTest, SessionRules) {
  struct Case {
    const char* what;
    std::vector<String> statements;
    // The percent range the session spreads its statements over.
    float from, to;
    std::vector<float> progress;
    // Empty: the session answers the empty text; else the failing statement.
    String failed;
    std::vector<int> rowsAdded;  // ids that must be there after the session
    std::vector<int> rowsMissing;
  } cases[] = {
      {"four statements", {Insert(10), Insert(11), Insert(12), Insert(13)}, 20, 40, {20, 25, 30, 35, 40}, {},
       {10, 11, 12, 13}, {}},
      {"empty session", {}, 20, 40, {40}, {}, {}, {}},
      {"optional failure", {Insert(20), u"?" + kDuplicate, Insert(21)}, 0, 30, {0, 10, 20, 30}, {}, {20, 21}, {}},
      // The first required failure ends the session: what follows it is not run.
      {"required failures", {kDuplicate, Insert(30), kDuplicate, Insert(31)}, 0, 100, {0, 100}, kDuplicate, {},
       {30, 31}},
      {"failure after work", {Insert(40), kDuplicate, Insert(41)}, 50, 80, {50, 60, 80}, kDuplicate, {40}, {41}},
  };
  // Every case shares one module and one database, so each case uses ids of its own; rows from
  // earlier cases stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Progress.clear();
    Statuses.clear();
    // The session name is the status of every progress report and the head of any failure text.
    Module.BeginExecSQLSession(mdbMain, u"Probe");
    for (const String& s : c.statements) Module.ExecSQL(s);
    const String result = Module.EndExecSQLSession(c.from, c.to);
    // Ending a session closes it whether or not a statement failed.
    EXPECT_FALSE(Module.SessionOpen());
    EXPECT_EQ(Progress, c.progress);
    for (const String& s : Statuses) EXPECT_EQ(U8(s), "Probe");
    if (c.failed.empty()) {
      EXPECT_EQ(U8(result), "");
    } else {
      const String head = u"Probe, SQL Failed:\r\n";
      // ASSERT ends the whole test here, since a wrong head makes the checks that follow
      // meaningless.
      ASSERT_EQ(result.substr(0, head.size()), head) << U8(result);
      // "<class>, <message>" CR LF "<statement>", and no final CR LF.
      EXPECT_EQ(result.substr(result.size() - c.failed.size() - 2), u"\r\n" + c.failed) << U8(result);
      EXPECT_TRUE(result.substr(head.size()).starts_with(u"EFDBFireBirdError, ")) << U8(result);
      // The capture is cumulative over the cases, so this holds from the first case that logged a
      // skip.
      EXPECT_TRUE(Log.Contains(u"Probe, SQL Skipped: "));
    }
    // Rows are counted through the module's own locked query on the main database, in the same
    // connexion the session used.
    auto q = Module.LockedQuery(mdbMain);
    auto count = [&q](int id) {
      // Each count opens and closes the query, so the next id can reuse it.
      q->Open(u"select count(*) from CONTAINER where ID=" + IntToStr(id));
      const int n = q->FieldByIndex(0)->AsInteger();
      q->Close();
      return n;
    };
    for (int id : c.rowsAdded) EXPECT_EQ(count(id), 1) << id;
    for (int id : c.rowsMissing) EXPECT_EQ(count(id), 0) << id;
  }
  // The optional statement's failure is logged as written, with its "?".
  EXPECT_TRUE(Log.Contains(u"Probe, SQL Failed: ?" + kDuplicate));
}

// Three ways out of a scope holding a locked query. The count of "ReleaseLockedQuery: " log lines
// grows by one only on the two ways that leave the select open.
TEST_F(MigrationModuleTest, LockedQueryIsGivenBackOnEveryRoadOut) {
  enum TRoad { rdEnd, rdEarlyReturn, rdException };
  // The early return and the exception leave the select open: the unlock of
  // an open query fails, and that failure is logged, never raised.
  auto leave = [this](TRoad road) {
    auto q = Module.LockedQuery(mdbMain);
    q->Open(u"select count(*) from CONTAINER");
    if (road == rdEarlyReturn) return 1;
    if (road == rdException) throw Exception(u"the first failure");
    q->Close();
    return 0;
  };
  auto unlockFailures = [this] {
    // The whole capture is scanned each time; only the difference between before and after is
    // compared.
    const std::vector<String> lines = Log.Log();
    return std::count_if(lines.begin(), lines.end(),
                         [](const String& l) { return l.find(u"ReleaseLockedQuery: ") != String::npos; });
  };
  for (TRoad road : {rdEnd, rdEarlyReturn, rdException}) {
    SCOPED_TRACE(static_cast<int>(road));
    const auto before = unlockFailures();
    if (road == rdException) {
      try {
        leave(road);
        // Reached only if leave returns instead of throwing.
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(U8(e.Message()), "the first failure");
      }
    } else {
      EXPECT_EQ(leave(road), road == rdEarlyReturn ? 1 : 0);
    }
    // rdEnd closes the query first, so its release adds no failure line.
    EXPECT_EQ(unlockFailures() - before, road == rdEnd ? 0 : 1);
    // No locked query is left on the connexion: it can be closed.
    EXPECT_NO_THROW(Main->Close());
    // Reopened, with a transaction, so the next road starts on a usable connexion.
    Main->Open();
    Main->StartTransaction(tmNormal);
  }
}

// A second Begin throws EAssertionFailed and leaves the outer session open, on the archive; that
// session still ends with the empty text. With no session open, ExecSQL and End both throw.
TEST_F(MigrationModuleTest, SessionsNeitherNestNorRunWithoutOne) {
  Module.BeginExecSQLSession(mdbArchive, u"Outer");
  EXPECT_EQ(Module.CurrentSessionMainDB(), mdbArchive);
  EXPECT_THROW(Module.BeginExecSQLSession(mdbMain, u"Inner"), EAssertionFailed);
  EXPECT_EQ(Module.EndExecSQLSession(0, 100), u"");
  EXPECT_THROW(Module.ExecSQL(u"select 1 from rdb$database"), EAssertionFailed);
  EXPECT_THROW(Module.EndExecSQLSession(0, 100), EAssertionFailed);
}

TEST_F(MigrationModuleTest, ExistenceTestsMatchWholeNames) {
  Module.BeginExecSQLSession(mdbMain, u"Index");
  Module.ExecSQL(u"alter table CONTAINER add METADATA DNOM");
  Module.ExecSQL(u"create index CONTAINER_OWNER_IDX on CONTAINER (OWNER)");
  ASSERT_EQ(Module.EndExecSQLSession(0, 100), u"");
  // Committed before the existence tests look the new column and index up.
  Module.Commit();
  // METADATA is a column; DATA is not.
  EXPECT_TRUE(Module.FieldExists(mdbMain, u"CONTAINER", u"metadata"));
  EXPECT_FALSE(Module.FieldExists(mdbMain, u"CONTAINER", u"DATA"));
  EXPECT_FALSE(Module.FieldExists(mdbMain, u"CONTAINER", u"OWNE"));
  EXPECT_TRUE(Module.IndexExists(mdbMain, u"CONTAINER", u"container_owner_idx"));
  EXPECT_FALSE(Module.IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_OWNER"));
  // The index was created on the main database only.
  EXPECT_FALSE(Module.IndexExists(mdbArchive, u"CONTAINER", u"CONTAINER_OWNER_IDX"));
  // A failing select answers false and is logged with its statement and CR LF.
  EXPECT_FALSE(Module.OpenSQLSuccessful(mdbMain, u"select DATA from CONTAINER"));
  EXPECT_TRUE(Log.Contains(u"OpenSQL Failed: select DATA from CONTAINER\r\n"));
  EXPECT_TRUE(Module.DBisInterbase());
  EXPECT_FALSE(Module.DBisOracle());
}

// After Commit both connexions are in a transaction again. Rolling the archive back does not undo
// row 50, which Column reads from the archive file.
TEST_F(MigrationModuleTest, CommitKeepsBothDatabasesInATransaction) {
  Module.BeginExecSQLSession(mdbArchive, u"Archive row");
  Module.ExecSQL(Insert(50));
  ASSERT_EQ(Module.EndExecSQLSession(0, 100), u"");
  Module.Commit();
  EXPECT_TRUE(Main->InTransaction());
  EXPECT_TRUE(Archive->InTransaction());
  Archive->Rollback();
  EXPECT_EQ(Column(Install->ArchivePath, u"select OWNER from CONTAINER where ID=50"), std::vector<String>{u"5"});
}

TEST_F(MigrationModuleTest, NoCommitFollowsAFailedSession) {
  // A module of three steps with a commit after each: the second fails.
  String result;
  int committed = 0;
  // Counts each commit the base performs, so skipped commits show as a count below three.
  Module.OnCommitted = [&] { ++committed; };
  // In step 2, kDuplicate fails first, so Insert(61) never runs; step 3's Insert(62) runs but is
  // never committed.
  const std::vector<std::vector<String>> steps = {{Insert(60)}, {kDuplicate, Insert(61)}, {Insert(62)}};
  for (size_t i = 0; i < steps.size(); ++i) {
    Module.BeginExecSQLSession(mdbMain, u"Step " + IntToStr(static_cast<int>(i + 1)));
    for (const String& sql : steps[i]) Module.ExecSQL(sql);
    // Only failing sessions add text, so the result starts with step 2's failure.
    TMigrationModule::AddSessionResult(result, Module.EndExecSQLSession(0, 100));
    Module.Commit();
  }
  // Only the commit before the failure happened; the third step still ran.
  EXPECT_EQ(committed, 1);
  EXPECT_TRUE(Module.SessionFailed());
  EXPECT_TRUE(Log.Contains(u"Commit skipped: an earlier session failed"));
  // Column reads the file, and sees neither 61 nor 62.
  EXPECT_EQ(Column(Install->MainPath, u"select count(*) from CONTAINER where ID in (61, 62)"),
            std::vector<String>{u"0"});
  // After the rollback, the main connexion too sees only the committed row 60.
  Main->Rollback();
  EXPECT_EQ(Column(Install->MainPath, u"select ID from CONTAINER where ID >= 60 order by ID"),
            std::vector<String>{u"60"});
  EXPECT_TRUE(result.starts_with(u"Step 2, SQL Failed:\r\n")) << U8(result);
}

// AddSessionResult joins the non-empty parts with CR LF between them and drops empty parts, so two
// empty parts give the empty text.
TEST(MigrationModuleResults, SessionResultsAreSeparated) {
  struct Case {
    std::vector<String> parts;
    const char* joined;
  } cases[] = {
      {{}, ""},
      {{u"", u""}, ""},
      {{u"A, SQL Failed:\r\nE, m\r\nx"}, "A, SQL Failed:\r\nE, m\r\nx"},
      {{u"A, SQL Failed:\r\nE, m\r\nx", u"", u"B, SQL Failed:\r\nE, n\r\ny"},
       "A, SQL Failed:\r\nE, m\r\nx\r\nB, SQL Failed:\r\nE, n\r\ny"},
  };
  for (const Case& c : cases) {
    String result;
    for (const String& p : c.parts) TMigrationModule::AddSessionResult(result, p);
    EXPECT_EQ(U8(result), c.joined);
  }
}

// A skipped session reports its name and its end percent once, logs ", skipped: already done" and
// does not count as a failure. OpenSQLValue answers the first field as text, and the empty text
// when there is no row or the select fails; a failure is logged.
TEST_F(MigrationModuleTest, SkippedSessionsReportTheirEnd) {
  Module.SkipSession(u"Done before", 40);
  EXPECT_EQ(Progress, std::vector<float>{40});
  EXPECT_EQ(Statuses, std::vector<String>{u"Done before"});
  EXPECT_TRUE(Log.Contains(u"Done before, skipped: already done"));
  EXPECT_FALSE(Module.SessionFailed());
  EXPECT_EQ(U8(Module.OpenSQLValue(mdbMain, u"select OWNER from CONTAINER where ID = 2")), "4294967296");
  EXPECT_EQ(U8(Module.OpenSQLValue(mdbMain, u"select OWNER from CONTAINER where ID = 99")), "");
  EXPECT_EQ(U8(Module.OpenSQLValue(mdbMain, u"select NOPE from CONTAINER")), "");
  EXPECT_TRUE(Log.Contains(u"OpenSQL Failed: select NOPE from CONTAINER"));
}

}  // namespace
}  // namespace olvarn
