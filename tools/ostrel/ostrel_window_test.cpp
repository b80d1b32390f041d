// The Ostrel window on the offscreen platform, on each engine: its texts, the
// questions, the run from the Start button and what it leaves; screenshots
// under $OLVARN_SCREENSHOTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/test_support/updater_window_cases.h"
#include "tools/ostrel/ostrel_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

class OstrelWindow : public TUpdaterWindowTest {
 protected:
  OstrelWindow() : TUpdaterWindowTest(OstrelUpdaterConstants(), "ostrel") {}
};

TEST_P(OstrelWindow, RunsFromTheStartButton) {
  ExpectRunFromTheStartButton(
      "Ostrel", "DB_Ostrel update utility",
      "This utility will perform the creation of additionnal DB Structures for Ostrel. \r\n"
      "If the database is not a v1.31, this utility will report an error and do nothing more.",
      [&] { EXPECT_THAT(IndexNames(*Site->Main, u"DOCUMENTS"), ::testing::Contains(u"DOC_RUD_CI_IDX")); }, "DB_Ostrel=ok");
}

TEST_P(OstrelWindow, ARefusedVersionIsReported) {
  ExpectARefusedVersion(u"1.32", u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a \"DB_COMPATv1.32\".");
}

INSTANTIATE_TEST_SUITE_P(Engines, OstrelWindow, EnginePairs(false), EnginePairName);

}  // namespace
}  // namespace olvarn
