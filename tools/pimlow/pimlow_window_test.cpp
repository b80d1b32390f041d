// The Pimlow window on the offscreen platform, on each engine: its texts, the
// questions, the run from the Start button and what it leaves; screenshots
// under $OLVARN_SCREENSHOTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration/test_support/updater_window_cases.h"
#include "tools/pimlow/pimlow_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

class PimlowWindow : public TUpdaterWindowTest {
 protected:
  PimlowWindow() : TUpdaterWindowTest(PimlowUpdaterConstants(), "pimlow") {}
};

TEST_P(PimlowWindow, RunsFromTheStartButton) {
  ExpectRunFromTheStartButton(
      "Pimlow", "DB_Pimlow update utility",
      "This utility will perform the creation of additionnal DB Structures for Pimlow. \r\n"
      "If the database is not a v1.31, this utility will report an error and do nothing more.",
      [&] { EXPECT_THAT(IndexNames(*Site->Main, u"ORDRE_FAB"), ::testing::Contains(u"ORDRE_FAB_DATE_DEMARRAGE_IDX")); }, "DB_Pimlow=ok");
}

TEST_P(PimlowWindow, ARefusedVersionIsReported) {
  ExpectARefusedVersion(u"1.32", u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a \"DB_COMPATv1.32\".");
}

INSTANTIATE_TEST_SUITE_P(Engines, PimlowWindow, EnginePairs(false), EnginePairName);

}  // namespace
}  // namespace olvarn
