// The container-parameters module on an embedded Firebird database.
#include <gtest/gtest.h>

#include "migration/migration_test_support.h"
#include "tools/dessary/mm_dessary.h"

namespace olvarn {
namespace {

using namespace migration_test;

// Each test gets a new installation. Connect records every progress call as the status followed by
// the percent times ten, truncated, so 74.5 becomes "745".
class MMDessaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Install = std::make_unique<TTavorInstallation>("dessary-module");
  }
  void Connect() {
    Databases = std::make_unique<TModuleDatabases>(*Install, Module, [this](const String& status, float percent) {
      Steps.push_back(U8(status) + " " + std::to_string(static_cast<int>(percent * 10)));
    });
    Main = Databases->Main.get();
  }
  // Closes the module's databases before the installation is destroyed.
  void TearDown() override { Databases.reset(); }
  std::vector<String> Columns() {
    // Each column reads as NAME:flag in position order; the flag is 1 for NOT NULL and 0 where
    // Firebird stores no flag.
    return Column(Install->MainPath,
                  u"select trim(RDB$FIELD_NAME) || ':' || coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS "
                  u"where RDB$RELATION_NAME = 'CONTAINER' order by RDB$FIELD_POSITION");
  }

  std::unique_ptr<TTavorInstallation> Install;
  TMMDessary Module;
  std::unique_ptr<TModuleDatabases> Databases;
  TSDBConnexion* Main = nullptr;
  std::vector<std::string> Steps;
};

TEST_F(MMDessaryTest, AppliesInOrderWithCommitsBetweenSteps) {
  Connect();
  EXPECT_EQ(U8(Module.CheckIfModuleCanBeApplied()), "");
  EXPECT_EQ(U8(Module.ApplyModule()), "");
  // Each session reports its start and its end; the four statements of part 2 step by 3.5 from 71
  // to 85.
  const std::vector<std::string> expected = {
      "Create DATA field 0", "Create DATA field 200", "Create TIME_STAMP field 200", "Create TIME_STAMP field 400",
      "UPDATE TIME_STAMP field 400", "UPDATE TIME_STAMP field 700", "ALTER CONSTRAINT TIME_STAMP field 700",
      "ALTER CONSTRAINT TIME_STAMP field 710", "Create NOT NULL TIME_STAMP constraint (part 2) 710",
      "Create NOT NULL TIME_STAMP constraint (part 2) 745", "Create NOT NULL TIME_STAMP constraint (part 2) 780",
      "Create NOT NULL TIME_STAMP constraint (part 2) 815", "Create NOT NULL TIME_STAMP constraint (part 2) 850",
      "Create CONTAINER TIME_STAMP index 850", "Create CONTAINER TIME_STAMP index 1000"};
  EXPECT_EQ(Steps, expected);
  // Everything up to step 8 was committed by the module; the index (step 10)
  // waits for the caller's commit.
  Main->Rollback();
  Main->StartTransaction(tmNormal);
  // TIME_STAMP, renamed from TS, ends up last and NOT NULL.
  EXPECT_EQ(Columns(), (std::vector<String>{u"ID:1", u"OWNER:0", u"DATA:0", u"TIME_STAMP:1"}));
  EXPECT_EQ(Column(Install->MainPath, u"select count(*) from CONTAINER where TIME_STAMP is null"),
            std::vector<String>{u"0"});
  // The rollback removed the uncommitted index, and the check names it.
  EXPECT_EQ(U8(Module.CheckIfModuleAppliedCorrectly()), "CONTAINER_TIME_STAMP_IDX creation failed");
}

TEST_F(MMDessaryTest, AnAppliedDatabaseIsLeftAlone) {
  Connect();
  ASSERT_EQ(U8(Module.ApplyModule()), "");
  // The caller's commit keeps the index, so every part is found and the module then counts as
  // applied.
  Main->Commit();
  Main->StartTransaction(tmNormal);
  EXPECT_EQ(U8(Module.CheckIfModuleAppliedCorrectly()), "");
  EXPECT_EQ(U8(Module.CheckIfModuleCanBeApplied()), "Module already applied");
}

TEST_F(MMDessaryTest, AFailingIndexCreationIsReportedAndVerified) {
  // The name is taken by an index of another table.
  ExecOn(Install->MainPath, {u"create index CONTAINER_TIME_STAMP_IDX on SYS_VALUES (NOM)"});
  Connect();
  // The taken name sits on SYS_VALUES, and IndexExists asks about CONTAINER, so the module is
  // still allowed to run.
  EXPECT_EQ(U8(Module.CheckIfModuleCanBeApplied()), "");
  const String answer = Module.ApplyModule();
  const String head = u"Create CONTAINER TIME_STAMP index, SQL Failed:\r\n";
  // A session's failure reads as its name, ", SQL Failed:", a line break, the error, a line break
  // and the statement.
  ASSERT_EQ(answer.substr(0, head.size()), head) << U8(answer);
  EXPECT_TRUE(answer.ends_with(u"\r\ncreate index CONTAINER_TIME_STAMP_IDX on CONTAINER (TIME_STAMP)"));
  Main->Commit();
  Main->StartTransaction(tmNormal);
  // The failure is reported, and the verification then finds no index on CONTAINER.
  EXPECT_EQ(U8(Module.CheckIfModuleAppliedCorrectly()), "CONTAINER_TIME_STAMP_IDX creation failed");
}

TEST_F(MMDessaryTest, AFailedStepIsNeverFollowedByACommit) {
  // Without the domain the time stamp column cannot be made (step 2).
  ExecOn(Install->MainPath, {u"drop domain DDATE"});
  Connect();
  // Step 1 succeeded and adds nothing to the answer, so the answer opens with step 2.
  const String answer = Module.ApplyModule();
  // Every later step still ran and reported; each session's result starts a line.
  const String second = u"Create TIME_STAMP field, SQL Failed:\r\n";
  ASSERT_TRUE(answer.starts_with(second)) << U8(answer);
  // The UPDATE fails next because TIME_STAMP was never made, and its report directly follows the
  // statement of step 2.
  EXPECT_NE(answer.find(u"ALTER TABLE CONTAINER ADD TIME_STAMP DDATE\r\nUPDATE TIME_STAMP field, SQL Failed:\r\n"),
            String::npos)
      << U8(answer);
  EXPECT_NE(answer.find(u"\r\nCreate CONTAINER TIME_STAMP index, SQL Failed:\r\n"), String::npos) << U8(answer);
  // The DATA column of step 1 was not committed behind the failure: the
  // caller's rollback leaves CONTAINER as it was.
  Main->Rollback();
  Main->StartTransaction(tmNormal);
  // Only the original columns remain, because DATA went with the rollback.
  EXPECT_EQ(Columns(), (std::vector<String>{u"ID:1", u"OWNER:0"}));
}

}  // namespace
}  // namespace olvarn
