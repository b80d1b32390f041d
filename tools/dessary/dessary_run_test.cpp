// The Dessary run without a window: a run stopped after any of its commits
// (as a killed program stops) is completed by the next run.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "data/sdb_aliases.h"
#include "migration/migration_test_support.h"
#include "migration/updater_run.h"
#include "tools/dessary/dessary_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

// The stop of the process after a commit.
class EInterrupted : public Exception {
  OLVARN_EXCEPTION_BODY(EInterrupted, Exception)
};

class DessaryRunTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeSDBAliases(); }
  void TearDown() override {
    FreeSDBAliases();
    Install.reset();
  }
  // Runs until the given commit (1 = the first one), then stops; 0 runs to the end.
  // Answers the number of commits made.
  int RunStoppingAfter(int commit) {
    FreeSDBAliases();
    TUpdaterRun run(DessaryUpdaterConstants());
    int commits = 0;
    run.OnCommitted = [&] {
      if (++commits == commit) throw EInterrupted(u"stopped after commit " + IntToStr(commit));
    };
    run.Execute(kTestDefaultPassword, kTestDefaultPassword);
    return commits;
  }
  std::vector<String> Structure() {
    std::vector<String> s =
        Column(Install->MainPath,
               u"select trim(RDB$FIELD_NAME) || ':' || coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS "
               u"where RDB$RELATION_NAME = 'CONTAINER' order by RDB$FIELD_POSITION");
    for (const String& i :
         Column(Install->MainPath, u"select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$RELATION_NAME = "
                                   u"'CONTAINER' and RDB$INDEX_NAME not starting with 'RDB$' order by 1"))
      s.push_back(u"index " + i);
    return s;
  }

  TLogCapture Log;
  std::unique_ptr<TTavorInstallation> Install;
};

const std::vector<String> kFinal = {u"ID:1", u"OWNER:0", u"DATA:0", u"TIME_STAMP:1",
                                    u"index CONTAINER_TIME_STAMP_IDX"};

TEST_F(DessaryRunTest, AnInterruptedRunIsCompletedByTheNext) {
  Install = std::make_unique<TTavorInstallation>("run-whole");
  const int commits = RunStoppingAfter(0);
  // Four commits of the module, the one after it and the declaration's.
  ASSERT_EQ(commits, 6);
  EXPECT_EQ(Structure(), kFinal);
  const std::vector<String> stamps =
      Column(Install->MainPath, u"select count(*) from CONTAINER where TIME_STAMP is not null");
  for (int stop = 1; stop < commits; ++stop) {
    SCOPED_TRACE(stop);
    TearDown();
    SetUp();
    Install = std::make_unique<TTavorInstallation>("run-stop-" + std::to_string(stop));
    EXPECT_THROW(RunStoppingAfter(stop), EInterrupted);
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");
    // The second run finds part of the work done and completes it.
    EXPECT_NO_THROW(RunStoppingAfter(0));
    EXPECT_EQ(Structure(), kFinal);
    EXPECT_EQ(Column(Install->MainPath, u"select count(*) from CONTAINER where TIME_STAMP is not null"), stamps);
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Dessary=ok");
    EXPECT_TRUE(Log.Contains(u", skipped: already done"));
  }
  // Stopped after the declaration, the run had done everything: the next one refuses.
  TearDown();
  SetUp();
  Install = std::make_unique<TTavorInstallation>("run-stop-last");
  EXPECT_THROW(RunStoppingAfter(commits), EInterrupted);
  try {
    RunStoppingAfter(0);
    ADD_FAILURE() << "a declared module ran again";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "DB_Dessary Module already exists");
  }
  EXPECT_EQ(Structure(), kFinal);
}

TEST_F(DessaryRunTest, TimeStampsOfAnEarlierRunAreKept) {
  Install = std::make_unique<TTavorInstallation>("run-stamps");
  // Stopped after the time stamps were given (second commit).
  EXPECT_THROW(RunStoppingAfter(2), EInterrupted);
  ExecOn(Install->MainPath, {u"update CONTAINER set TIME_STAMP = '2001-02-03 04:05:06'"});
  RunStoppingAfter(0);
  EXPECT_EQ(Column(Install->MainPath, u"select distinct cast(TIME_STAMP as varchar(30)) from CONTAINER"),
            std::vector<String>{u"2001-02-03 04:05:06.0000"});
}

}  // namespace
}  // namespace olvarn
