// The Ostrel window on the offscreen platform, on each engine: its texts, the
// questions, the run from the Start button and what it leaves; screenshots
// under $OLVARN_SCREENSHOTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "core/code_page.h"
#include "migration/test_support/tavor_engines.h"
#include "migration/test_support/updater_window_driver.h"
#include "tools/ostrel/ostrel_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

class OstrelWindow : public TUpdaterSiteTest {
 protected:
  OstrelWindow() : TUpdaterSiteTest(OstrelUpdaterConstants()) {}
  std::string Shot(const char* step) const { return "ostrel_" + std::string(step) + "_" + EnginePairName({GetParam(), 0}); }
};

TEST_P(OstrelWindow, RunsFromTheStartButton) {
  Make("ostrel-window");
  TUpdaterWindowDriver window(Log);
  EXPECT_EQ(TForm1(OstrelUpdaterConstants()).windowTitle().toStdString(), "Ostrel");
  window.Show(OstrelUpdaterConstants());
  EXPECT_EQ(window.Form->windowTitle().toStdString(), "DB_Ostrel update utility");
  EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->Label1)),
            "This utility will perform the creation of additionnal DB Structures for Ostrel. \r\n"
            "If the database is not a v1.31, this utility will report an error and do nothing more.");
  window.Screenshot(Shot("before"));
  window.Run();
  EXPECT_EQ(window.Questions, (std::vector<String>{kBackupQuestion, kDefaultPasswordQuestion}));
  EXPECT_EQ(window.Failures(), std::vector<String>{});
  EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->LAProgress)), "Module Declaration Successfull.");
  EXPECT_EQ(window.Form->ProgressBar->value(), 100);
  EXPECT_FALSE(window.Form->BUStart->isEnabled());
  window.Screenshot(Shot("after"));
  EXPECT_THAT(IndexNames(*Site->Main, u"DOCUMENTS"), ::testing::Contains(u"DOC_RUD_CI_IDX"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Ostrel=ok");
}

TEST_P(OstrelWindow, ARefusedVersionIsReported) {
  Make("ostrel-window-refused", u"1.32");
  TUpdaterWindowDriver window(Log);
  window.Show(OstrelUpdaterConstants());
  window.Run();
  EXPECT_EQ(window.Failures(), std::vector<String>{u"Update failed : " + String(u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31,\r\nbut a \"DB_COMPATv1.32\".")});
  EXPECT_FALSE(window.Form->LAProgress->isVisible());
  EXPECT_TRUE(window.Form->ACExit->isEnabled());
  window.Screenshot(Shot("refused"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
}

INSTANTIATE_TEST_SUITE_P(Engines, OstrelWindow, EnginePairs(false), EnginePairName);

}  // namespace
}  // namespace olvarn
