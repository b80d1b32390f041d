// The Kolvane window on the offscreen platform, on each engine: its texts, the
// questions, the run from the Start button and what it leaves; screenshots
// under $OLVARN_SCREENSHOTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/test_support/updater_window_cases.h"
#include "tools/kolvane/kolvane_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

class KolvaneWindow : public TUpdaterWindowTest {
 protected:
  KolvaneWindow() : TUpdaterWindowTest(KolvaneUpdaterConstants(), "kolvane") {}
};

TEST_P(KolvaneWindow, RunsFromTheStartButton) {
  ExpectRunFromTheStartButton(
      "Kolvane", "DB_Kolvane update utility",
      "This utility will perform the creation of additionnal DB Structures for DB_Kolvane. \r\n"
      "If the database is not a v1.31 or v1.32, this utility will report an error and do nothing more.",
      [&] { EXPECT_THAT(IndexNames(*Site->Archive, u"SPOOLER_LOG"), ::testing::Contains(u"SPOOLER_LOG_IDX")); }, "DB_Kolvane=ok");
}

TEST_P(KolvaneWindow, ARefusedVersionIsReported) {
  ExpectARefusedVersion(u"1.30", u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31 or v1.32,\r\nbut a \"DB_COMPATv1.30\".");
}

INSTANTIATE_TEST_SUITE_P(Engines, KolvaneWindow, EnginePairs(false), EnginePairName);

}  // namespace
}  // namespace olvarn
